// Volume's services: each runs on the engine (internal.h), which holds the
// state, the locks and the helpers.

#include "volume/internal.h"

namespace velmorfs::volume {

// The engine is built first and handed to the Volume as its sole owner. If building it throws, no
// Volume comes into being and the exception reaches the caller. cfg is taken by value and moved
// on, so a caller that moves its Config in pays for no copy here.
std::shared_ptr<Volume> Volume::build(Config cfg, Options options) {
  return std::shared_ptr<Volume>(new Volume(std::make_unique<engine>(std::move(cfg), options)));
}

// e must not be null: the methods below dereference e_ without checking it. build meets this,
// since make_unique either returns an object or throws.
Volume::Volume(std::unique_ptr<engine> e) : e_(std::move(e)) {}

// Defaulted here rather than in the class, because destroying a unique_ptr to engine needs the
// complete type, which internal.h brings in. Nothing is closed or flushed at this level: what
// happens at the end is up to the engine's own destructor.
Volume::~Volume() = default;

// The reference is into the engine that v owns, so it must not be kept beyond v's life. The stress
// test goes through it to force a reload and to read the current head.
engine& internals(Volume& v) { return *v.e_; }

uint64_t Volume::Generation() const { return e_->Generation(); }

// Handled by the engine itself, unlike Fermer, which goes to the publication service; the two are
// separate entry points and not interchangeable.
base::Error Volume::Close(const base::Context& ctx) { return e_->Close(ctx); }

void Volume::TracerCache() { e_->TracerCache(); }

void Volume::SurRechargement(OnReloadFunc hook) { e_->sync().SurRechargement(std::move(hook)); }

base::Result<inode::Inode> Volume::InodeOf(const base::Context& ctx, uint64_t nodeID) {
  return e_->tree().InodeOf(ctx, nodeID);
}

// A name that is missing comes back as an error, not as a zero id: the stress test tells it from
// other failures by ErrNameNotFound before it creates the file.
base::Result<uint64_t> Volume::Lookup(const base::Context& ctx, uint64_t dir,
                                      std::string_view nom) {
  return e_->tree().Lookup(ctx, dir, nom);
}

base::Result<std::vector<namespace_::Entry>> Volume::Readdir(const base::Context& ctx,
                                                             uint64_t dir) {
  return e_->tree().Readdir(ctx, dir);
}

base::Result<EtatInode> Volume::EtatDansArbre(const base::Context& ctx, base::ByteView root,
                                              uint64_t generation, uint64_t nodeID) {
  return e_->tree().EtatDansArbre(ctx, root, generation, nodeID);
}

// The flag comes first, the text that goes with it second; the stress test prints the text when a
// mount unexpectedly has the flag set.
std::pair<bool, std::string> Volume::LectureSeule() const { return e_->notices().LectureSeule(); }

void Volume::Observer(std::shared_ptr<Observateur> o) { e_->notices().Observer(std::move(o)); }

base::Error Volume::AcquerirBail(const base::Context& ctx, uint64_t nodeID) {
  return e_->baux().AcquerirBail(ctx, nodeID);
}

bool Volume::BailDetenu(uint64_t nodeID) { return e_->baux().BailDetenu(nodeID); }

// The context is ignored and the result is a default Error whatever happens, so a caller can't
// learn from it how the release went.
base::Error Volume::RelacherBail(const base::Context&, uint64_t nodeID) {
  e_->baux().RelacherBail(nodeID);
  return {};
}

base::Error Volume::Prendre(const base::Context& ctx, uint64_t nodeID) {
  return e_->baux().Prendre(ctx, nodeID);
}

base::Result<bool> Volume::OuvrirEnEcriture(const base::Context& ctx, uint64_t nodeID) {
  return e_->baux().OuvrirEnEcriture(ctx, nodeID);
}

void Volume::Rendre(const base::Context&, uint64_t nodeID, bool immediate) {
  e_->baux().Rendre(nodeID, immediate);
}

// Goes to the engine and keeps the context, where Rendre goes straight to baux() and drops it.
void Volume::RendreApresPublication(const base::Context& ctx, uint64_t nodeID) {
  e_->RendreApresPublication(ctx, nodeID);
}

base::Error Volume::VerifierLibre(const base::Context& ctx, uint64_t nodeID) {
  return e_->baux().VerifierLibre(ctx, nodeID);
}

bool Volume::PriseValide(uint64_t nodeID) { return e_->baux().PriseValide(nodeID); }

base::Result<bool> Volume::SaisirTemoin(const base::Context& ctx, uint64_t parent,
                                        std::string_view nom) {
  return e_->temoins().SaisirTemoin(ctx, parent, nom);
}

// Unlike SaisirTemoin this runs on the engine, not on temoins() alone.
base::Result<bool> Volume::SaisirTemoinExistant(const base::Context& ctx, uint64_t parent,
                                                std::string_view nom) {
  return e_->SaisirTemoinExistant(ctx, parent, nom);
}

void Volume::ConfirmerTemoin(uint64_t parent, std::string_view nom) {
  e_->temoins().ConfirmerTemoin(parent, nom);
}

// The context is dropped, so cancelling it has no effect on this call; the same holds for
// RetirerDesTemoins.
void Volume::LacherTemoin(const base::Context&, uint64_t parent, std::string_view nom) {
  e_->temoins().LacherTemoin(parent, nom);
}

void Volume::RattacherAuxTemoins(const base::Context& ctx, uint64_t parent, std::string_view nom,
                                 uint64_t nodeID) {
  e_->temoins().RattacherAuxTemoins(ctx, parent, nom, nodeID);
}

void Volume::RetirerDesTemoins(const base::Context&, uint64_t nodeID) {
  e_->temoins().RetirerDesTemoins(nodeID);
}

IoCount Volume::ReadAt(const base::Context& ctx, uint64_t nodeID, std::span<uint8_t> buf,
                       uint64_t offset) {
  return e_->files().ReadAt(ctx, nodeID, buf, offset);
}

// data is only a view: the caller keeps its bytes alive and unchanged until the call returns. A
// failure is reported in the Err field of the IoCount, which has to be checked apart from the
// count.
IoCount Volume::WriteAt(const base::Context& ctx, uint64_t nodeID, base::ByteView data,
                        uint64_t offset) {
  return e_->files().WriteAt(ctx, nodeID, data, offset);
}

base::Error Volume::Setattr(const base::Context& ctx, uint64_t nodeID,
                            ChangementsAttributs changes) {
  return e_->files().Setattr(ctx, nodeID, std::move(changes));
}

base::Error Volume::Truncate(const base::Context& ctx, uint64_t nodeID, uint64_t taille) {
  return e_->files().Truncate(ctx, nodeID, taille);
}

base::Result<base::Bytes> Volume::Getxattr(const base::Context& ctx, uint64_t nodeID,
                                           std::string_view nom) {
  return e_->files().Getxattr(ctx, nodeID, nom);
}

base::Result<std::vector<std::string>> Volume::Listxattr(const base::Context& ctx,
                                                         uint64_t nodeID) {
  return e_->files().Listxattr(ctx, nodeID);
}

base::Error Volume::Setxattr(const base::Context& ctx, uint64_t nodeID, std::string_view nom,
                             base::ByteView valeur) {
  return e_->files().Setxattr(ctx, nodeID, nom, valeur);
}

base::Error Volume::Removexattr(const base::Context& ctx, uint64_t nodeID, std::string_view nom) {
  return e_->files().Removexattr(ctx, nodeID, nom);
}

// May fail with ErrNameAlreadyPresent even just after a Lookup found nothing, because a
// publication made on the way can bring the name in from another device. Callers look the name up
// again, as the stress test does; Mkdir can meet the same.
base::Result<uint64_t> Volume::Create(const base::Context& ctx, uint64_t parent,
                                      std::string_view nom) {
  return e_->names().Create(ctx, parent, nom);
}

base::Result<uint64_t> Volume::Mkdir(const base::Context& ctx, uint64_t parent,
                                     std::string_view nom) {
  return e_->names().Mkdir(ctx, parent, nom);
}

base::Error Volume::Unlink(const base::Context& ctx, uint64_t parent, std::string_view nom) {
  return e_->names().Unlink(ctx, parent, nom);
}

base::Error Volume::Rmdir(const base::Context& ctx, uint64_t parent, std::string_view nom) {
  return e_->names().Rmdir(ctx, parent, nom);
}

base::Error Volume::Rename(const base::Context& ctx, uint64_t oldParent, std::string_view oldName,
                           uint64_t newParent, std::string_view newName) {
  return e_->names().Rename(ctx, oldParent, oldName, newParent, newName);
}

base::Error Volume::RenameReplacing(const base::Context& ctx, uint64_t oldParent,
                                    std::string_view oldName, uint64_t newParent,
                                    std::string_view newName) {
  return e_->names().RenameReplacing(ctx, oldParent, oldName, newParent, newName);
}

// The stress test counts a device's writes as acknowledged after this as after Flush, but expects
// other devices to find them only after Flush.
base::Error Volume::RendreDurable(const base::Context& ctx) { return e_->pub().RendreDurable(ctx); }

bool Volume::NonDurable(const std::vector<uint64_t>& nodeIDs) {
  return e_->pub().NonDurable(nodeIDs);
}

base::Error Volume::Flush(const base::Context& ctx) { return e_->pub().Flush(ctx); }

base::Error Volume::FlushPeriodique(const base::Context& ctx) {
  return e_->pub().FlushPeriodique(ctx);
}

base::Error Volume::Fermer(const base::Context& ctx) { return e_->pub().Fermer(ctx); }

bool Volume::EnAttente(const std::vector<uint64_t>& nodeIDs) {
  return e_->pub().EnAttente(nodeIDs);
}
Unpublished Volume::UnpublishedState() { return e_->pub().UnpublishedState(); }

std::pair<store::Quota, base::TimePoint> Volume::Quota() const { return e_->espace().quota(); }

Capacity Volume::Espace() const { return e_->espace().valeur(); }

// Refreshing needs the engine and a context, while Quota and Espace above only read what espace()
// holds.
base::Error Volume::RafraichirQuota(const base::Context& ctx) { return e_->RafraichirQuota(ctx); }

// Returns nothing, so a caller that must know whether a refresh worked uses RafraichirQuota.
void Volume::EntretenirQuota(const base::Context& ctx) { e_->EntretenirQuota(ctx); }

Epoque Volume::EpoqueEcriture(uint64_t nodeID) const { return e_->ecartes().courante(nodeID); }

// e is compared for this nodeID, so it should be one that EpoqueEcriture gave for the same node.
bool Volume::EpoquePassee(uint64_t nodeID, Epoque e) const { return e_->ecartes().past(nodeID, e); }

// Neither a node nor an epoch is passed: the context is all the check receives from its caller.
base::Error Volume::VerifierDescripteur(const base::Context& ctx) const {
  return e_->ecartes().verifierAbandon(ctx);
}

}  // namespace velmorfs::volume
