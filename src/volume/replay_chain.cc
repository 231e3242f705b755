/*
 * Walks the superblock chain from the head back to the journal's base, then goes over the links
 * oldest first and compares, for the nodes the journal changes, their address in a link's table
 * with the one in the table before it. A link counts as this device's publication of the journal
 * when its signature is ours and it brings in a live address the journal recorded. What such links
 * published is gathered as bases; any obstacle drops the bases gathered so far and returns a
 * motive alone.
 */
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
bool withoutInode(base::ByteView addr) {
  return std::ranges::all_of(addr, [](uint8_t b) { return b == 0; });
}

// Per NodeID, the live addresses the journal's records give it.
std::map<uint64_t, std::set<base::Bytes>> adressesDuJournal(const commit::Journal& j) {
  std::map<uint64_t, std::set<base::Bytes>> v;
  for (const commit::JournalEntry& e : j.Entries) {
    for (const auto& [nodeID, addr] : e.Inodes) {
      // A node the journal only deletes gets no key here, so a deletion by itself can't match the
      // journal.
      if (!withoutInode(addr)) v[nodeID].insert(addr);
    }
  }
  return v;
}

etatReprise repli(std::string_view reason) {
  tracerReprise(reason);
  return etatReprise{{}, std::string(kReasonFallback)};
}

constexpr std::string_view kOutsideChain = "base du journal hors de la chaine";
constexpr std::string_view kUnreadableChain = "chaine illisible";

}  // namespace

void tracerReprise(std::string_view reason) {
  base::Log("[velmorfs] reprise du journal : {}", reason);
}

etatReprise analyserChaine(const chainReads& reads, const commit::Journal& j, base::ByteView tete) {
  base::Result<maillonChaine> base = reads.lireSuperblocAuteur(j.BaseRoot);
  if (!base) return repli("superbloc de base illisible");

  // Newest first.
  std::vector<maillonChaine> links;
  base::Bytes addr(tete.begin(), tete.end());
  while (!std::ranges::equal(addr, j.BaseRoot)) {
    // Tested before the read, so at most kLinksMax links are read. An empty or all-zero PrevBlock
    // means the chain ended without meeting the base.
    if (links.size() >= kLinksMax || withoutInode(addr)) return repli(kOutsideChain);
    base::Result<maillonChaine> m = reads.lireSuperblocAuteur(addr);
    if (!m) return repli(kUnreadableChain);
    // With a base at counter 10, a link at 10 is refused before its PrevBlock is followed.
    if (m->sb.CommitCounter <= base->sb.CommitCounter) return repli(kOutsideChain);
    addr = m->sb.PrevBlock;
    links.push_back(std::move(*m));
  }

  for (const maillonChaine& m : links) {
    if ((m.sb.Features.Compat & commit::kRestoreCompat) != 0) {
      tracerReprise("restauration dans la chaine");
      return etatReprise{{}, std::string(kRestoreReason)};
    }
  }

  const commit::Writes last = j.PendingInodes();
  const std::map<uint64_t, std::set<base::Bytes>> v = adressesDuJournal(j);
  auto inJournal = [&v](uint64_t n, const base::Bytes& addr) {
    const auto it = v.find(n);
    return it != v.end() && it->second.contains(addr);
  };

  etatReprise out;
  base::Bytes previous = base->sb.InodeRoot;
  for (auto m = links.rbegin(); m != links.rend(); ++m) {
    struct valeurs {
      base::Bytes ici;
      base::Bytes avant;
    };
    std::map<uint64_t, valeurs> read;
    for (const auto& [n, unused] : last) {
      base::Result<base::Bytes> ici =
          reads.adresseDansArbre(m->sb.InodeRoot, m->sb.TreeGeneration, n);
      base::Result<base::Bytes> avant = reads.adresseDansArbre(previous, m->sb.TreeGeneration, n);
      if (!ici || !avant) return repli(kUnreadableChain);
      read[n] = valeurs{std::move(*ici), std::move(*avant)};
    }

    bool touche = false;
    for (const auto& [n, x] : read) {
      // The address must change in this very link: one merely carried over from an earlier
      // publication doesn't make the link ours.
      if (!withoutInode(x.ici) && x.ici != x.avant && inJournal(n, x.ici)) touche = true;
    }
    const bool mine = touche && m->parMoi;

    for (const auto& [n, x] : read) {
      const bool present = !withoutInode(x.ici);
      if (present && inJournal(n, x.ici)) {
        if (mine) {
          out.bases[n] = x.ici;
          continue;
        }
        // Another device's link may carry a journal address only if one of our earlier links
        // published that same address.
        const auto known = out.bases.find(n);
        if (known == out.bases.end() || known->second != x.ici) {
          return repli("publication non attribuable");
        }
        continue;
      }
      if (!mine) continue;
      // A deletion is credited only inside a link already known as ours, and only if the journal's
      // final state for the node is also a deletion.
      if (!present && !withoutInode(x.avant) && withoutInode(last.at(n))) {
        out.bases[n] = RemovedMarker();
      } else if (present && x.ici != x.avant) {
        return repli("publication fusionnee non retrouvee dans le journal");
      }
    }
    previous = m->sb.InodeRoot;
  }
  return out;
}

}  // namespace velmorfs::volume
