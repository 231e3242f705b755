#include "volume/remote_analysis.h"

#include <algorithm>
#include <map>
#include <utility>

#include "inode/inode.h"
#include "volume/table_diff.h"
#include "volume/trace.h"

namespace velmorfs::volume {
namespace {

constexpr int kPasChaineMax = 256;
// Publications older than this before the newest one analysed are history,
// not news.
constexpr base::Duration kRecul = std::chrono::minutes(10);
// A file younger than this when it changed was being made, not rewritten.
constexpr base::Duration kJeunesse = std::chrono::minutes(2);
constexpr size_t kDossiersMax = 256;

base::TimePoint heureDe(const commit::Superblock& sb) {
  return base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(
      std::chrono::seconds(sb.TimestampSec) + std::chrono::nanoseconds(sb.TimestampNsec)));
}

base::TimePoint instantInode(const inode::Timestamp& t) {
  return base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(
      std::chrono::seconds(t.Seconds) + std::chrono::nanoseconds(t.Nanos)));
}

bool toutNul(base::ByteView adresse) {
  return std::ranges::all_of(adresse, [](uint8_t b) { return b == 0; });
}

SignalDistant signalDe(GenreDistant genre, base::TimePoint le, uint64_t nodeID = 0,
                       base::TimePoint creeLe = {}, std::string ancien = {},
                       std::string nouveau = {}) {
  return SignalDistant{genre, le, nodeID, creeLe, std::move(ancien), std::move(nouveau)};
}

bool publicationRestauration(const commit::Superblock& sb) {
  return (sb.Features.Compat & commit::kCompatRestauration) != 0;
}

// The names of the live regular files of a listing, by NodeID.
void noterNoms(const std::vector<namespace_::Entry>& entrees,
               std::map<uint64_t, std::string>& noms) {
  for (const namespace_::Entry& e : entrees) {
    if (!e.IsDeleted() && e.Type == namespace_::kTypeFile) noms[e.NodeID] = e.Name;
  }
}

}  // namespace

remoteAnalysis::remoteAnalysis(PublishedTrees arbres, observateurs observateur)
    : arbres_(arbres),
      observateur_(std::move(observateur)),
      vie_(base::Background(arbres.horloge())) {
  auto [ctx, fin] = base::WithCancel(vie_);
  vie_ = std::move(ctx);
  finVie_ = std::move(fin);
}

remoteAnalysis::~remoteAnalysis() { arreter(); }

void remoteAnalysis::arreter() {
  {
    std::scoped_lock lock(distantMu);
    ferme_ = true;
    distantSuivant.reset();
  }
  finVie_();
  worker_.Wait();
}

void remoteAnalysis::waitIdle() {
  std::unique_lock lock(distantMu);
  idle_.wait(lock, [this] { return !distantEnCours; });
}

ObservateurDistant* remoteAnalysis::distant(std::shared_ptr<Observateur>& o) const {
  o = observateur_();
  return dynamic_cast<ObservateurDistant*>(o.get());
}

// --- Requests -----------------------------------------------------------------------

void remoteAnalysis::planifierAnalyse(base::ByteView depuis, base::ByteView jusqua) {
  std::shared_ptr<Observateur> o;
  if (distant(o) == nullptr || ferme_) return;
  travailDistant t{base::Bytes(depuis.begin(), depuis.end()),
                   base::Bytes(jusqua.begin(), jusqua.end())};
  std::scoped_lock lock(distantMu);
  if (ferme_) return;
  if (!distantEnCours && distantSuivant.has_value()) {
    // Left by a start the system refused: this one goes on from its head.
    t.depuis = std::move(distantSuivant->depuis);
    distantSuivant.reset();
  }
  if (distantEnCours) {
    // Coalesced: from the first waiting request's head to the last one's.
    if (distantSuivant.has_value()) {
      distantSuivant->jusqua = std::move(t.jusqua);
    } else {
      distantSuivant = std::move(t);
    }
    return;
  }
  distantEnCours = true;
  // The request is taken by the task, so a refused start keeps a copy.
  travailDistant garde = t;
  if (worker_.Go([this, t = std::move(t)](std::stop_token) mutable { travailler(std::move(t)); })) {
    // No thread: the next request analyses from this one's head.
    distantEnCours = false;
    distantSuivant = std::move(garde);
  }
}

void remoteAnalysis::travailler(travailDistant t) {
  for (;;) {
    analyserPublications(t);
    std::scoped_lock lock(distantMu);
    if (!distantSuivant.has_value() || ferme_) {
      distantEnCours = false;
      distantSuivant.reset();
      idle_.notify_all();
      return;
    }
    t = std::move(*distantSuivant);
    distantSuivant.reset();
  }
}

void remoteAnalysis::noterMaPublication(base::ByteView adresse) {
  base::Bytes a(adresse.begin(), adresse.end());
  std::scoped_lock lock(distantMu);
  if (!mesPublications.insert(a).second) return;
  mesPublicationsOrdre.push_back(std::move(a));
  if (mesPublicationsOrdre.size() > kMesPublicationsMax) {
    mesPublications.erase(mesPublicationsOrdre.front());
    mesPublicationsOrdre.pop_front();
  }
}

bool remoteAnalysis::estMaPublication(base::ByteView adresse) {
  std::scoped_lock lock(distantMu);
  return mesPublications.contains(base::Bytes(adresse.begin(), adresse.end()));
}

// --- The walk -----------------------------------------------------------------------

base::Result<std::vector<remoteAnalysis::publication>> remoteAnalysis::chaine(
    const base::Context& ctx, base::ByteView depuis, base::ByteView jusqua) {
  std::vector<publication> liste;
  base::Bytes addr(jusqua.begin(), jusqua.end());
  for (int pas = 0; pas <= kPasChaineMax && !addr.empty() && !toutNul(addr); ++pas) {
    base::Result<commit::Superblock> sb = arbres_.readSuperblock(ctx, addr);
    if (!sb) {
      if (liste.empty()) return base::Fail(sb.error());
      tracerDiff("chaine interrompue : {}", sb.error());
      break;
    }
    base::Bytes precedent = sb->PrevBlock;
    liste.push_back({addr, std::move(*sb)});
    if (std::ranges::equal(addr, depuis)) break;
    if (heureDe(liste.back().sb) < heureDe(liste.front().sb) - kRecul) break;
    addr = std::move(precedent);
  }
  std::ranges::reverse(liste);
  return liste;
}

void remoteAnalysis::analyserPublications(const travailDistant& t) {
  std::shared_ptr<Observateur> o;
  ObservateurDistant* obs = distant(o);
  if (obs == nullptr || ferme_) return;
  auto [ctx, annuler] = base::WithTimeout(vie_, kDureeAnalyse);
  const base::CancelOnExit fin{std::move(annuler)};
  base::Result<std::vector<publication>> liste = chaine(ctx, t.depuis, t.jusqua);
  if (!liste) {
    tracerDiff("chaine des publications : {}", liste.error());
    return;
  }
  if (liste->size() < 2) return;
  const base::TimePoint dernier = heureDe(liste->back().sb);
  for (size_t k = 1; k < liste->size(); ++k) {
    if (ferme_ || ctx.Err()) return;
    const publication& p = (*liste)[k - 1];
    const publication& s = (*liste)[k];
    // Restorations and key changes rewrite everything; history and this
    // device's own changes are no news.
    if (publicationRestauration(s.sb) || s.sb.TreeGeneration != p.sb.TreeGeneration ||
        heureDe(s.sb) < dernier - kRecul || estMaPublication(s.addr)) {
      continue;
    }
    signaux r = signauxPublication(ctx, p.sb, s.sb);
    if (r.err) tracerDiff("analyse d une publication : {}", r.err);
    if (!r.liste.empty() && !ferme_) obs->Distants(r.liste);
  }
}

// --- The signals of one publication ---------------------------------------------------

remoteAnalysis::signaux remoteAnalysis::signauxPublication(const base::Context& ctx,
                                                           const commit::Superblock& p,
                                                           const commit::Superblock& s) {
  const base::TimePoint le = heureDe(s);
  signaux r;
  base::Result<DifferenceTable> diff =
      DifferencierTable(arbres_, ctx, p.InodeRoot, s.InodeRoot, s.TreeGeneration, kChangementsMax);
  if (!diff) {
    r.err = diff.error();
    return r;
  }
  if (diff->Tronque) {
    const auto existants = std::ranges::count_if(diff->Changements, [](const ChangementTable& c) {
      return !c.Avant.empty() && !toutNul(c.Avant);
    });
    if (static_cast<size_t>(existants) > kChangementsMax) {
      r.liste.push_back(signalDe(GenreMassif, le));
      return r;
    }
  }
  auto lireInode = [&](base::ByteView addr, uint64_t generation) -> base::Result<inode::Inode> {
    VELMORFS_ASSIGN_OR_RETURN(const Plaintext clair,
                              arbres_.lireNoeud(ctx, addr, generation, false));
    return inode::Unmarshal(*clair);
  };
  auto ancien = [&](const inode::Inode& ino) {
    return ino.Created == inode::Timestamp{} || instantInode(ino.Created) < le - kJeunesse;
  };

  std::map<uint64_t, base::TimePoint> supprimes;  // NodeID -> creation time
  std::vector<uint64_t> dossiers;
  for (const ChangementTable& c : diff->Changements) {
    if (base::Error err = ctx.Err()) {
      r.err = err;
      return r;
    }
    if (c.Avant.empty() || toutNul(c.Avant)) continue;  // a creation
    if (toutNul(c.Apres)) {
      base::Result<inode::Inode> avant = lireInode(c.Avant, c.GenAvant);
      if (!avant || avant->Type != inode::Type::File) continue;
      if (ancien(*avant)) supprimes[c.NodeID] = instantInode(avant->Created);
      continue;
    }
    base::Result<inode::Inode> apres = lireInode(c.Apres, c.GenApres);
    if (!apres) continue;
    if (apres->Type == inode::Type::Directory) {
      if (dossiers.size() < kDossiersMax) dossiers.push_back(c.NodeID);
      continue;
    }
    if (apres->Type != inode::Type::File || !ancien(*apres) ||
        instantInode(apres->Modified) < le - kRecul) {
      continue;
    }
    base::Result<inode::Inode> avant = lireInode(c.Avant, c.GenAvant);
    if (!avant) continue;
    // Appending keeps the first block and does not shrink the file.
    if (avant->Direct[0] == apres->Direct[0] && apres->RealSize >= avant->RealSize) continue;
    r.liste.push_back(signalDe(GenreReecrit, le, c.NodeID, instantInode(apres->Created)));
  }

  std::map<uint64_t, std::string> anciensNoms, nouveauxNoms;
  for (const uint64_t d : dossiers) {
    if (ctx.Err()) break;
    if (auto l = arbres_.readdirFige(ctx, p.InodeRoot, p.TreeGeneration, d))
      noterNoms(*l, anciensNoms);
    if (auto l = arbres_.readdirFige(ctx, s.InodeRoot, s.TreeGeneration, d))
      noterNoms(*l, nouveauxNoms);
  }
  for (const auto& [node, creeLe] : supprimes) {
    const auto nom = anciensNoms.find(node);
    r.liste.push_back(signalDe(GenreSupprime, le, node, creeLe,
                               nom != anciensNoms.end() ? nom->second : std::string()));
  }
  for (const auto& [node, avant] : anciensNoms) {
    const auto apres = nouveauxNoms.find(node);
    if (apres == nouveauxNoms.end() || apres->second == avant || supprimes.contains(node)) continue;
    r.liste.push_back(signalDe(GenreRenomme, le, node, {}, avant, apres->second));
  }
  return r;
}

}  // namespace velmorfs::volume
