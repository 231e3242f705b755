#pragma once

// What the daemon gives the volume: its configuration, and the two small
// interfaces through which the volume reaches the daemon's references.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "commit/root_ref.h"
#include "commit/superblock.h"
#include "crypto/suite.h"
#include "keyring/provider.h"
#include "store/store.h"
#include "volume/cache.h"
#include "volume/read_ahead.h"
#include "volume/write_queue.h"

namespace velmorfs::volume {

// This device's intent-journal reference in the store. Its implementation
// keeps a context of its own, so the calls take none.
class JournalRef {
 public:
  virtual ~JournalRef() = default;
  // Replaces the reference if its sequence is still `expected` (0: it does
  // not exist yet); gives the new sequence.
  [[nodiscard]] virtual base::Result<uint64_t> CompareAndSwap(uint64_t expected,
                                                              base::ByteView addr) = 0;
  virtual base::Error Delete() = 0;
  // The journal block's address and the sequence; the store's
  // ErrReferenceNotFound when there is none.
  [[nodiscard]] virtual base::Result<store::RefValue> Read() = 0;
};

// The store's history of published roots.
class Historique {
 public:
  virtual ~Historique() = default;
  // This device's pseudonym, the author of its own publications.
  virtual base::Bytes Moi() = 0;
  // The recorded roots, newest first, at most `limit`.
  [[nodiscard]] virtual base::Result<std::vector<store::RacineConsignee>> Racines(
      const base::Context& ctx, int limit) = 0;
  // Brings blocks set aside since `depuis` back from quarantine; gives how
  // many.
  [[nodiscard]] virtual base::Result<int64_t> Ramener(const base::Context& ctx,
                                                      base::TimePoint depuis) = 0;
};

// What a history may also offer (asked for with dynamic_cast).
class HistoriqueDepuis {
 public:
  virtual ~HistoriqueDepuis() = default;
  struct Racines {
    std::vector<store::RacineConsignee> racines;  // newest first
    bool complete = false;                        // read down to `depuis` or to the history's end
  };
  // The roots published after `depuis`, at most `limit`.
  [[nodiscard]] virtual base::Result<Racines> RacinesDepuis(const base::Context& ctx,
                                                            base::TimePoint depuis, int limit) = 0;
};

// The volume's configuration, filled by the daemon. The objects it points
// to belong to the daemon and outlive the volume.
struct Config {
  const crypto::Suite* Suite = nullptr;
  crypto::Random* Random = nullptr;
  keyring::Provider* Keys = nullptr;
  store::Store* Store = nullptr;
  commit::RootRef* Ref = nullptr;
  // Absent: no intent journal, every change is published at once.
  volume::JournalRef* JournalRef = nullptr;
  base::Bytes Salt;
  // Absent: no history.
  volume::Historique* Historique = nullptr;
  // Absent: superblocks carry a zero signature.
  commit::Signer SignerSuperbloc;
  // Recognises this device's own publications.
  commit::Verifier VerifierSuperbloc;
  // The 32-byte container identifier; empty: no quota reads.
  base::Bytes Conteneur;
};

// Refuses a configuration that lacks what Mount and Format need, in this
// order: suite, random source, key provider, store, root reference, salt
// length.
base::Error checkConfig(const Config& cfg);

// What the daemon leaves at its defaults and tests change.
struct Options {
  base::Clock* ClockSource = nullptr;  // the system clock when null
  size_t StructureCapacity = kStructureCapacity;
  size_t SuperblockCapacity = kSuperblockCapacity;
  size_t ParsedCapacity = kParsedCapacity;
  capabilityQueue File;
  // Blocks fetched ahead of a sequential reader, and the sealed bytes that
  // may wait for it.
  size_t ReadAheadBlocks = kReadAheadBlocks;
  size_t ReadAheadCap = kReadAheadCap;
};

}  // namespace velmorfs::volume
