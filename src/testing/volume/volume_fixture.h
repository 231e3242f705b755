#pragma once

// The formatted and mounted volume that the tests of the volume and of the
// front ends share: a container on the in-memory store (with its call
// counters and planned faults) or on the local directory store, the root
// and journal references over it, a manual clock, a fixed random source and
// a test key provider. Every choice has a default; a test changes only what
// it is about.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "commit/root_ref.h"
#include "store/local.h"
#include "testing/fixed_random.h"
#include "testing/store/mem_store.h"
#include "testing/temp_dir.h"
#include "testing/volume/substituting_store.h"
#include "testing/volume/test_keyring.h"
#include "volume/read_ahead.h"
#include "volume/references.h"
#include "volume/volume.h"

namespace velmorfs::testing {

enum class StoreKind { kMemory, kLocal };

// "Memoire" or "Local": how a test parameter of this kind prints, and so
// (through ::testing::PrintToStringParamName) the name of its instance.
void PrintTo(StoreKind kind, std::ostream* os);

// The key generation the container is formatted under, unless set.
inline constexpr uint64_t kDefaultGeneration = 3;

struct VolumeSetup {
  StoreKind store = StoreKind::kMemory;
  // Reads go through a SubstitutingStore over the store.
  bool substituting = false;
  // The configuration names this device's journal reference.
  bool journalRef = true;
  // The configuration carries the container identifier (quota readings).
  bool containerID = true;
  // The container is formatted when the fixture is made.
  bool format = true;
  // The volume runs on the fixture's manual clock (else the system's).
  bool manualClock = true;
  uint64_t generation = kDefaultGeneration;
  uint64_t seed = 11;
  uint8_t saltByte = 0x3C;
  uint8_t containerByte = 0xC1;
  uint8_t pseudonymByte = 0xD2;
  // What the volume fetches ahead of a sequential reader.
  size_t readAheadBlocks = volume::kReadAheadBlocks;
  size_t readAheadCap = volume::kReadAheadCap;
};

class VolumeFixture {
 public:
  explicit VolumeFixture(VolumeSetup setup = {});
  ~VolumeFixture();
  VolumeFixture(const VolumeFixture&) = delete;
  VolumeFixture& operator=(const VolumeFixture&) = delete;

  // The store the volume sees: the substituting wrapper when there is one.
  store::Store& Store();
  volume::Config Config();
  volume::Options Options();
  // Formats the container; a failure ends the test program.
  void Format();
  // Mounts the container; a failure ends the test program.
  std::shared_ptr<volume::Volume> Mount();
  std::shared_ptr<volume::Volume> Mount(volume::Config c);
  // The root reference as the store holds it (on the in-memory store,
  // without counting a call).
  commit::RootValue Root();

  const VolumeSetup setup;
  base::ManualClock clock;
  base::Context ctx = base::Background(clock);
  FixedRandom random{setup.seed};
  TestKeyring keys;
  MemStore mem;
  std::unique_ptr<TempDir> dir;  // the local store's parent; null on the in-memory store
  std::unique_ptr<store::Local> local;
  std::unique_ptr<SubstitutingStore> substituting;
  const base::Bytes salt = base::Bytes(32, setup.saltByte);
  const base::Bytes container = base::Bytes(32, setup.containerByte);
  const base::Bytes pseudonym = base::Bytes(32, setup.pseudonymByte);
  std::unique_ptr<commit::RootRef> ref;
  std::unique_ptr<volume::JournalRef> wal;
};

}  // namespace velmorfs::testing
