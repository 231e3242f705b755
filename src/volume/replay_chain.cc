#include "volume/replay_chain.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "base/log.h"
#include "volume/volume.h"

namespace velmorfs::volume {

namespace {

// An empty address or the deleted marker: no live inode.
bool sansInode(base::ByteView addr) {
  return std::ranges::all_of(addr, [](uint8_t b) { return b == 0; });
}

// Per NodeID, the live addresses the journal's records give it.
std::map<uint64_t, std::set<base::Bytes>> adressesDuJournal(const commit::Journal& j) {
  std::map<uint64_t, std::set<base::Bytes>> v;
  for (const commit::JournalEntry& e : j.Entries) {
    for (const auto& [nodeID, addr] : e.Inodes) {
      if (!sansInode(addr)) v[nodeID].insert(addr);
    }
  }
  return v;
}

etatReprise repli(std::string_view raison) {
  tracerReprise(raison);
  return etatReprise{{}, std::string(kRepliMotif)};
}

constexpr std::string_view kHorsChaine = "base du journal hors de la chaine";
constexpr std::string_view kChaineIllisible = "chaine illisible";

}  // namespace

void tracerReprise(std::string_view raison) {
  base::Log("[velmorfs] reprise du journal : {}", raison);
}

etatReprise analyserChaine(const lecturesChaine& lectures, const commit::Journal& j,
                           base::ByteView tete) {
  base::Result<maillonChaine> base = lectures.lireSuperblocAuteur(j.BaseRoot);
  if (!base) return repli("superbloc de base illisible");

  // Newest first.
  std::vector<maillonChaine> maillons;
  base::Bytes addr(tete.begin(), tete.end());
  while (!std::ranges::equal(addr, j.BaseRoot)) {
    if (maillons.size() >= kMaillonsMax || sansInode(addr)) return repli(kHorsChaine);
    base::Result<maillonChaine> m = lectures.lireSuperblocAuteur(addr);
    if (!m) return repli(kChaineIllisible);
    if (m->sb.CommitCounter <= base->sb.CommitCounter) return repli(kHorsChaine);
    addr = m->sb.PrevBlock;
    maillons.push_back(std::move(*m));
  }

  for (const maillonChaine& m : maillons) {
    if ((m.sb.Features.Compat & commit::kCompatRestauration) != 0) {
      tracerReprise("restauration dans la chaine");
      return etatReprise{{}, std::string(kRestaurationMotif)};
    }
  }

  const commit::Writes derniers = j.PendingInodes();
  const std::map<uint64_t, std::set<base::Bytes>> v = adressesDuJournal(j);
  auto dansJournal = [&v](uint64_t n, const base::Bytes& addr) {
    const auto it = v.find(n);
    return it != v.end() && it->second.contains(addr);
  };

  etatReprise out;
  base::Bytes precedente = base->sb.InodeRoot;
  for (auto m = maillons.rbegin(); m != maillons.rend(); ++m) {
    struct valeurs {
      base::Bytes ici;
      base::Bytes avant;
    };
    std::map<uint64_t, valeurs> lues;
    for (const auto& [n, unused] : derniers) {
      base::Result<base::Bytes> ici =
          lectures.adresseDansArbre(m->sb.InodeRoot, m->sb.TreeGeneration, n);
      base::Result<base::Bytes> avant =
          lectures.adresseDansArbre(precedente, m->sb.TreeGeneration, n);
      if (!ici || !avant) return repli(kChaineIllisible);
      lues[n] = valeurs{std::move(*ici), std::move(*avant)};
    }

    bool touche = false;
    for (const auto& [n, x] : lues) {
      if (!sansInode(x.ici) && x.ici != x.avant && dansJournal(n, x.ici)) touche = true;
    }
    const bool mienne = touche && m->parMoi;

    for (const auto& [n, x] : lues) {
      const bool present = !sansInode(x.ici);
      if (present && dansJournal(n, x.ici)) {
        if (mienne) {
          out.bases[n] = x.ici;
          continue;
        }
        const auto connue = out.bases.find(n);
        if (connue == out.bases.end() || connue->second != x.ici) {
          return repli("publication non attribuable");
        }
        continue;
      }
      if (!mienne) continue;
      if (!present && !sansInode(x.avant) && sansInode(derniers.at(n))) {
        out.bases[n] = MarqueurSupprime();
      } else if (present && x.ici != x.avant) {
        return repli("publication fusionnee non retrouvee dans le journal");
      }
    }
    precedente = m->sb.InodeRoot;
  }
  return out;
}

}  // namespace velmorfs::volume
