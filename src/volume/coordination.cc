/*
 * Forwards each coordination call to the mounted volume with the same arguments and hands its
 * answer back unchanged. The adapter holds only a reference to the volume, so it keeps no take,
 * lease or epoch of its own, and the volume must outlive it.
 */
#include "volume/coordination.h"

#include "volume/volume.h"

namespace velmorfs::volume {

base::Result<bool> VolumeCoordination::OuvrirEnEcriture(const base::Context& ctx, uint64_t nodeID) {
  return vol_.OuvrirEnEcriture(ctx, nodeID);
}
base::Error VolumeCoordination::Prendre(const base::Context& ctx, uint64_t nodeID) {
  return vol_.Prendre(ctx, nodeID);
}
base::Error VolumeCoordination::AcquerirBail(const base::Context& ctx, uint64_t nodeID) {
  return vol_.AcquerirBail(ctx, nodeID);
}
// No result comes back from this call, unlike RelacherBail, which reports an error.
void VolumeCoordination::Rendre(const base::Context& ctx, uint64_t nodeID, bool immediate) {
  vol_.Rendre(ctx, nodeID, immediate);
}
void VolumeCoordination::RendreApresPublication(const base::Context& ctx, uint64_t nodeID) {
  vol_.RendreApresPublication(ctx, nodeID);
}
bool VolumeCoordination::BailDetenu(uint64_t nodeID) { return vol_.BailDetenu(nodeID); }
bool VolumeCoordination::PriseValide(uint64_t nodeID) { return vol_.PriseValide(nodeID); }
base::Error VolumeCoordination::RelacherBail(const base::Context& ctx, uint64_t nodeID) {
  return vol_.RelacherBail(ctx, nodeID);
}
base::Error VolumeCoordination::VerifierLibre(const base::Context& ctx, uint64_t nodeID) {
  return vol_.VerifierLibre(ctx, nodeID);
}
base::Result<bool> VolumeCoordination::SaisirTemoinExistant(const base::Context& ctx,
                                                            uint64_t parent, std::string_view nom) {
  return vol_.SaisirTemoinExistant(ctx, parent, nom);
}
Epoque VolumeCoordination::EpoqueEcriture(uint64_t nodeID) const {
  return vol_.EpoqueEcriture(nodeID);
}
// `e` is the epoch recorded when the descriptor was opened, from EpoqueEcriture; passing a freshly
// read epoch instead would lose the point of comparison.
bool VolumeCoordination::EpoquePassee(uint64_t nodeID, Epoque e) const {
  return vol_.EpoquePassee(nodeID, e);
}

}  // namespace velmorfs::volume
