#include "volume/volume.h"

#include "volume/errors.h"
#include "volume/published_trees.h"
#include "volume/remote_analysis.h"
#include "wake/subscription.h"

namespace velmorfs::volume {

const base::Bytes& MarqueurSupprime() {
  static const base::Bytes marqueur(48, 0);
  return marqueur;
}

std::shared_ptr<Volume> Volume::construire(Config cfg, Options options) {
  return std::shared_ptr<Volume>(new Volume(std::move(cfg), options));
}

Volume::Volume(Config c, const Options& options)
    : cfg(std::move(c)),
      horloge(options.Horloge != nullptr ? *options.Horloge : base::SystemClock()),
      structure(std::make_unique<cacheStructure>(options.CapaciteStructure)),
      superblocs(std::make_unique<cacheSuperblocs>(options.CapaciteSuperblocs)),
      enAttente(std::make_unique<cacheInodes>()),
      fileBlocs(std::make_unique<fileEcriture>(
          structure.get(),
          [this](const base::Error& err, int64_t octets) { espace.noterEnvoi(err, octets); },
          options.File)),
      distant(std::make_unique<remoteAnalysis>(PublishedTrees(*this),
                                               [this] { return observateurPose(); })),
      orphelinsCtx(base::Background(horloge)) {
  // The orphan work lives as long as the volume, not as long as the
  // context of whoever built it.
  auto [ctx, stop] = base::WithCancel(base::Background(horloge));
  orphelinsCtx = std::move(ctx);
  orphelinsStop = std::move(stop);
}

Volume::~Volume() {
  // Dropped without Close: the subscription and the analysis stop too.
  fermerReveil();
  arreterOrphelins();
  {
    std::scoped_lock lock(tachesMu);
    ferme = true;
  }
  distant->arreter();
  taches.RequestStop();
  taches.Wait();
}

// --- Current state ----------------------------------------------------------

std::pair<std::shared_ptr<const commit::Superblock>, base::Bytes> Volume::etat() const {
  std::shared_lock lock(muState);
  return {superblock, superblockAddr};
}

bool Volume::etatRemplace(const std::shared_ptr<const commit::Superblock>& sb) const {
  std::shared_lock lock(muState);
  return superblock != sb;
}

void Volume::poserEtat(std::shared_ptr<const commit::Superblock> sb, base::ByteView addr) {
  std::unique_lock lock(muState);
  superblock = std::move(sb);
  superblockAddr.assign(addr.begin(), addr.end());
  if (allocator != nullptr && superblock != nullptr && allocator->Peek() < superblock->NextNodeID) {
    allocator = inode::NewAllocatorFrom(superblock->NextNodeID);
  }
}

uint64_t Volume::Generation() const {
  auto [sb, addr] = etat();
  return sb != nullptr ? sb->TreeGeneration : 0;
}

// --- Background work --------------------------------------------------------

bool Volume::lancerTache(std::function<void(std::stop_token)> fn) {
  std::scoped_lock lock(tachesMu);
  if (ferme) return false;
  taches.Go(std::move(fn));
  return true;
}

bool Volume::lancerOrphelin(std::function<void(const base::Context&)> fn) {
  std::scoped_lock lock(orphelinsMu);
  if (orphelinsFerme) return false;
  orphelins.Go([fn = std::move(fn), ctx = orphelinsCtx](std::stop_token) { fn(ctx); });
  return true;
}

void Volume::arreterOrphelins() {
  {
    std::scoped_lock lock(orphelinsMu);
    orphelinsFerme = true;
  }
  orphelinsStop();
  orphelins.RequestStop();
  orphelins.Wait();
}

void Volume::oublierCaches(base::ByteView adresse) {
  superblocs->retirer(adresse);
  structure->retirer(adresse);
  fileBlocs->recents().retirer(adresse);
}

base::Error Volume::Close(const base::Context& ctx) {
  arreterOrphelins();
  fermerReveil();
  {
    std::scoped_lock lock(tachesMu);
    ferme = true;
  }
  distant->arreter();
  base::Error err = baux.fermer(ctx);
  taches.RequestStop();
  taches.Wait();
  return err;
}

// --- Traces -----------------------------------------------------------------

void Volume::TracerCache() {
  if (!PerfActif()) return;
  const cacheStructure::Stats s = structure->stats();
  const uint64_t total = s.succes + s.manques;
  if (total == 0) return;
  if (!structure->noterTrace(total)) return;
  tracerCacheStructure(s.succes, s.manques, s.entrees);
}

void Volume::SurRechargement(SurRechargementFunc hook) {
  std::scoped_lock lock(muWrite);
  surRechargement = std::move(hook);
}

// --- Cross-device coordination ----------------------------------------------

void Volume::planifierAnalyse(base::ByteView depuis, base::ByteView jusqua) {
  if (ferme) return;
  distant->planifierAnalyse(depuis, jusqua);
}

void Volume::noterMaPublication(base::ByteView adresse) { distant->noterMaPublication(adresse); }

std::unique_ptr<sessionRebasage> Volume::nouvelleSession(const base::Context&) {
  auto s = std::make_unique<sessionRebasage>();
  s->le = horloge.Now();
  return s;
}

void Volume::rendrePrisesPubliees() { baux.rendrePrisesPubliees(); }

void Volume::verifierTemoins() {
  if (ferme) return;
  auto [ctx, annuler] = base::WithTimeout(base::Background(horloge), lockWitnesses::kLimit);
  temoins.verifierTemoins(ctx);
  annuler();
}

base::Error Volume::AcquerirBail(const base::Context& ctx, uint64_t nodeID) {
  return baux.AcquerirBail(ctx, nodeID);
}

bool Volume::BailDetenu(uint64_t nodeID) { return baux.BailDetenu(nodeID); }

base::Error Volume::RelacherBail(const base::Context&, uint64_t nodeID) {
  baux.RelacherBail(nodeID);
  return {};
}

base::Error Volume::Prendre(const base::Context& ctx, uint64_t nodeID) {
  return baux.Prendre(ctx, nodeID);
}

base::Result<bool> Volume::OuvrirEnEcriture(const base::Context& ctx, uint64_t nodeID) {
  return baux.OuvrirEnEcriture(ctx, nodeID);
}

void Volume::Rendre(const base::Context&, uint64_t nodeID, bool immediat) {
  baux.Rendre(nodeID, immediat);
}

void Volume::RendreApresPublication(const base::Context&, uint64_t nodeID) {
  if (!baux.present()) return;
  // EnAttente takes the write lock and lets it go before muBaux is taken.
  baux.RendreApresPublication(nodeID, EnAttente({nodeID}));
}

base::Error Volume::VerifierLibre(const base::Context& ctx, uint64_t nodeID) {
  return baux.VerifierLibre(ctx, nodeID);
}

bool Volume::PriseValide(uint64_t nodeID) { return baux.PriseValide(nodeID); }

base::Result<bool> Volume::SaisirTemoin(const base::Context& ctx, uint64_t parent,
                                        std::string_view nom) {
  return temoins.SaisirTemoin(ctx, parent, nom);
}

base::Result<bool> Volume::SaisirTemoinExistant(const base::Context& ctx, uint64_t parent,
                                                std::string_view nom) {
  base::Result<bool> saisi = SaisirTemoin(ctx, parent, nom);
  if (saisi) ConfirmerTemoin(parent, nom);
  return saisi;
}

void Volume::ConfirmerTemoin(uint64_t parent, std::string_view nom) {
  temoins.ConfirmerTemoin(parent, nom);
}

void Volume::LacherTemoin(const base::Context&, uint64_t parent, std::string_view nom) {
  temoins.LacherTemoin(parent, nom);
}

void Volume::RattacherAuxTemoins(const base::Context& ctx, uint64_t parent, std::string_view nom,
                                 uint64_t nodeID) {
  temoins.RattacherAuxTemoins(ctx, parent, nom, nodeID);
}

void Volume::RetirerDesTemoins(const base::Context&, uint64_t nodeID) {
  temoins.RetirerDesTemoins(nodeID);
}

}  // namespace velmorfs::volume
