#pragma once

// What a front end that holds documents open asks of the coordination
// between devices: takes of a node's lease, the lease itself, lock-file
// witnesses and write epochs. `VolumeCoordination` answers it with the
// mounted volume's own operations; a front end's tests can put a scripted
// double in its place.

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "volume/write_epochs.h"

namespace velmorfs::volume {

class Coordination {
 public:
  virtual ~Coordination() = default;

  // Takes the node's lease and counts one take; false (no error) when the
  // store has no leases or its cap of held leases is reached. A refusal
  // wraps ErrDocumentOpenElsewhere (another device holds it) or
  // ErrUnavailableExclusion, and the store's error.
  virtual base::Result<bool> OuvrirEnEcriture(const base::Context& ctx, uint64_t nodeID) = 0;
  // Takes the node's lease and counts one take. A refusal wraps
  // ErrDocumentOpenElsewhere or ErrUnavailableExclusion, and the store's
  // error (store::ErrNotSupported for a store without leases).
  virtual base::Error Prendre(const base::Context& ctx, uint64_t nodeID) = 0;
  // Keeps the node's lease, or takes it again, without counting a take.
  virtual base::Error AcquerirBail(const base::Context& ctx, uint64_t nodeID) = 0;
  // Gives one take back; the last one releases the lease at once
  // (`immediate`) or a little later.
  virtual void Rendre(const base::Context& ctx, uint64_t nodeID, bool immediate) = 0;
  // Gives one take back, keeping the lease until the node's pending changes
  // are published.
  virtual void RendreApresPublication(const base::Context& ctx, uint64_t nodeID) = 0;
  // Whether this device holds the node's lease and has not lost it.
  virtual bool BailDetenu(uint64_t nodeID) = 0;
  // BailDetenu, or true when there is no lease manager.
  virtual bool PriseValide(uint64_t nodeID) = 0;
  // Schedules the release of the node's lease when no take holds it.
  virtual base::Error RelacherBail(const base::Context& ctx, uint64_t nodeID) = 0;
  // Fails with the refusal of OuvrirEnEcriture when another device holds
  // the node; takes nothing that stays.
  virtual base::Error VerifierLibre(const base::Context& ctx, uint64_t nodeID) = 0;
  // Takes the leases of the documents an existing lock-file witness
  // designates; fails when another device holds one of them.
  virtual base::Result<bool> SaisirTemoinExistant(const base::Context& ctx, uint64_t parent,
                                                  std::string_view nom) = 0;
  // The node's write epoch, which an open descriptor records.
  virtual Epoque EpoqueEcriture(uint64_t nodeID) const = 0;
  // Whether a descriptor opened at `e` was set aside as a conflict copy.
  virtual bool EpoquePassee(uint64_t nodeID, Epoque e) const = 0;
};

class Volume;

// The mounted volume's own lease, take, witness and epoch operations.
class VolumeCoordination final : public Coordination {
 public:
  explicit VolumeCoordination(Volume& vol) : vol_(vol) {}

  base::Result<bool> OuvrirEnEcriture(const base::Context& ctx, uint64_t nodeID) override;
  base::Error Prendre(const base::Context& ctx, uint64_t nodeID) override;
  base::Error AcquerirBail(const base::Context& ctx, uint64_t nodeID) override;
  void Rendre(const base::Context& ctx, uint64_t nodeID, bool immediate) override;
  void RendreApresPublication(const base::Context& ctx, uint64_t nodeID) override;
  bool BailDetenu(uint64_t nodeID) override;
  bool PriseValide(uint64_t nodeID) override;
  base::Error RelacherBail(const base::Context& ctx, uint64_t nodeID) override;
  base::Error VerifierLibre(const base::Context& ctx, uint64_t nodeID) override;
  base::Result<bool> SaisirTemoinExistant(const base::Context& ctx, uint64_t parent,
                                          std::string_view nom) override;
  Epoque EpoqueEcriture(uint64_t nodeID) const override;
  bool EpoquePassee(uint64_t nodeID, Epoque e) const override;

 private:
  Volume& vol_;
};

}  // namespace velmorfs::volume
