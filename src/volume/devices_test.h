#pragma once

// Several devices on one container, for the tests of what crosses between
// them: one in-memory store seen by each device through its own view
// (leases held as that device, calls counted and faulted per device), the
// same keys, salt, container and mailbox, one manual clock; each device its
// own pseudonym, journal reference, ML-DSA-65 key (superblock signer and
// verifier) and random source. Interleavings come from the plans of the
// views and of the shared store.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "crypto/mldsa65.h"
#include "crypto/suite.h"
#include "testing/fixed_random.h"
#include "testing/store/mem_device.h"
#include "testing/store/mem_store.h"
#include "testing/volume/test_keyring.h"
#include "volume/references.h"
#include "volume/volume.h"

namespace velmorfs::volume {

class devicesBench {
 public:
  static constexpr uint64_t kGen = 3;

  struct device {
    base::Bytes pseudonym;
    std::unique_ptr<testing::MemDevice> store;
    std::unique_ptr<testing::FixedRandom> random;
    std::unique_ptr<crypto::MLDSA65PrivateKey> key;
    std::unique_ptr<commit::RootRef> ref;
    std::unique_ptr<JournalRef> wal;
    std::shared_ptr<Volume> volume;  // null until mounted, and after a crash
  };

  // n devices; the container is formatted by the first.
  explicit devicesBench(size_t n) {
    keys.Add(kGen);
    keys.SetCurrent(kGen);
    shared.Leases().SetClock(clock);
    for (size_t i = 0; i < n; ++i) {
      auto d = std::make_unique<device>();
      d->pseudonym = base::Bytes(32, static_cast<uint8_t>(0xD0 + i));
      d->store = std::make_unique<testing::MemDevice>(shared, d->pseudonym);
      d->random = std::make_unique<testing::FixedRandom>(100 + i);
      auto key =
          crypto::MLDSA65PrivateKey::FromSeed(base::Bytes(32, static_cast<uint8_t>(0x50 + i)));
      if (!key) base::Fatal(key.error().Text());
      d->key = std::make_unique<crypto::MLDSA65PrivateKey>(std::move(*key));
      d->ref = NewRootRef(*d->store, container, ctx);
      d->wal = NewJournalRef(*d->store, container, d->pseudonym, ctx);
      devices.push_back(std::move(d));
    }
    if (base::Error err = Format(ctx, config(0))) base::Fatal(err.Text());
  }
  devicesBench(const devicesBench&) = delete;
  devicesBench& operator=(const devicesBench&) = delete;
  ~devicesBench() {
    // Volumes first: they use the views, references and keys.
    for (auto& d : devices) d->volume.reset();
  }

  device& operator[](size_t i) { return *devices.at(i); }

  Config config(size_t i) {
    device& d = *devices.at(i);
    Config c;
    c.Suite = &crypto::DefaultSuite();
    c.Random = d.random.get();
    c.Keys = &keys;
    c.Store = d.store.get();
    c.Ref = d.ref.get();
    c.JournalRef = d.wal.get();
    c.Salt = salt;
    c.Conteneur = container;
    const crypto::MLDSA65PrivateKey* key = d.key.get();
    c.SignerSuperbloc = [key](base::ByteView b) { return key->Sign(b, base::AsBytes(kContext)); };
    c.VerifierSuperbloc = [key](base::ByteView b, base::ByteView sig) {
      return crypto::MLDSA65Verify(key->PublicKey(), b, base::AsBytes(kContext), sig);
    };
    return c;
  }

  // Mounts device i, or mounts it again under the same identity.
  Volume& mount(size_t i) {
    base::Result<Volume*> v = tryMount(i);
    if (!v) base::Fatal(v.error().Text());
    return **v;
  }
  // The same, giving the mount's failure.
  base::Result<Volume*> tryMount(size_t i) {
    Options o;
    o.ClockSource = &clock;
    auto v = Mount(ctx, config(i), o);
    if (!v) return base::Fail(v.error());
    devices.at(i)->volume = std::move(*v);
    return devices.at(i)->volume.get();
  }
  // Drops device i's volume without Flush or Close, as a crash would.
  void crash(size_t i) { devices.at(i)->volume.reset(); }

  // The container's root reference and device i's journal reference, as
  // the store holds them (not counted).
  std::optional<store::RefValue> root() const { return shared.PeekRef(container); }
  std::optional<store::RefValue> journalOf(size_t i) const {
    return shared.PeekWAL(container, devices.at(i)->pseudonym);
  }

  base::ManualClock clock;
  base::Context ctx = base::Background(clock);
  testing::TestKeyring keys;
  testing::MemStore shared;
  const base::Bytes salt = base::Bytes(32, 0x3C);
  const base::Bytes container = base::Bytes(32, 0xC1);
  std::vector<std::unique_ptr<device>> devices;

 private:
  static constexpr std::string_view kContext = "velmorfs banc";
};

}  // namespace velmorfs::volume
