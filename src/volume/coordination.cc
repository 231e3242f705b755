#include "volume/coordination.h"

#include "volume/volume.h"

namespace velmorfs::volume {

base::Result<bool> CoordinationDuVolume::OuvrirEnEcriture(const base::Context& ctx,
                                                          uint64_t nodeID) {
  return vol_.OuvrirEnEcriture(ctx, nodeID);
}
base::Error CoordinationDuVolume::Prendre(const base::Context& ctx, uint64_t nodeID) {
  return vol_.Prendre(ctx, nodeID);
}
base::Error CoordinationDuVolume::AcquerirBail(const base::Context& ctx, uint64_t nodeID) {
  return vol_.AcquerirBail(ctx, nodeID);
}
void CoordinationDuVolume::Rendre(const base::Context& ctx, uint64_t nodeID, bool immediat) {
  vol_.Rendre(ctx, nodeID, immediat);
}
void CoordinationDuVolume::RendreApresPublication(const base::Context& ctx, uint64_t nodeID) {
  vol_.RendreApresPublication(ctx, nodeID);
}
bool CoordinationDuVolume::BailDetenu(uint64_t nodeID) { return vol_.BailDetenu(nodeID); }
bool CoordinationDuVolume::PriseValide(uint64_t nodeID) { return vol_.PriseValide(nodeID); }
base::Error CoordinationDuVolume::RelacherBail(const base::Context& ctx, uint64_t nodeID) {
  return vol_.RelacherBail(ctx, nodeID);
}
base::Error CoordinationDuVolume::VerifierLibre(const base::Context& ctx, uint64_t nodeID) {
  return vol_.VerifierLibre(ctx, nodeID);
}
base::Result<bool> CoordinationDuVolume::SaisirTemoinExistant(const base::Context& ctx,
                                                              uint64_t parent,
                                                              std::string_view nom) {
  return vol_.SaisirTemoinExistant(ctx, parent, nom);
}
Epoque CoordinationDuVolume::EpoqueEcriture(uint64_t nodeID) const {
  return vol_.EpoqueEcriture(nodeID);
}
bool CoordinationDuVolume::EpoquePassee(uint64_t nodeID, Epoque e) const {
  return vol_.EpoquePassee(nodeID, e);
}

}  // namespace velmorfs::volume
