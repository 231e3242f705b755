/*
 * Builds the surroundings a volume test needs and makes configurations and mounts from them. The
 * constructor's order matters: the local store if asked for, the substituting layer over the
 * chosen store, the key, the two references, and formatting last, since it uses all of these.
 * Store() picks the outermost layer, and the references and configurations go through it.
 */
#include "testing/volume/volume_fixture.h"

#include <utility>

#include "base/error.h"
#include "crypto/suite.h"

namespace velmorfs::testing {

void PrintTo(StoreKind kind, std::ostream* os) {
  *os << (kind == StoreKind::kMemory ? "Memoire" : "Local");
}

VolumeFixture::VolumeFixture(VolumeSetup s) : setup(s) {
  if (setup.store == StoreKind::kLocal) {
    dir = std::make_unique<TempDir>("velmorfs-volume");
    auto l = store::NewLocal(dir->Join("store"), clock);
    if (!l) base::Fatal(l.error().Text());
    local = std::move(*l);
  }
  if (setup.substituting) {
    // The casts give both branches of the conditional one type; the two store classes have no
    // common one that the compiler would pick itself.
    substituting = std::make_unique<SubstitutingStore>(
        local != nullptr ? static_cast<store::Store&>(*local) : static_cast<store::Store&>(mem));
  }
  keys.Add(setup.generation);
  keys.SetCurrent(setup.generation);
  // Made only once the layers stand: before that, Store() would return the inner store and the
  // references would bypass the wrapper.
  ref = volume::NewRootRef(Store(), container, ctx);
  wal = volume::NewJournalRef(Store(), container, pseudonym, ctx);
  if (setup.format) Format();
}

VolumeFixture::~VolumeFixture() = default;

store::Store& VolumeFixture::Store() {
  if (substituting != nullptr) return *substituting;
  if (local != nullptr) return *local;
  return mem;
}

volume::Config VolumeFixture::Config() {
  volume::Config c;
  c.Suite = &crypto::DefaultSuite();
  c.Random = &random;
  c.Keys = &keys;
  c.Store = &Store();
  c.Ref = ref.get();
  // The reference is built in either case; the setup only decides whether the volume hears of it.
  if (setup.journalRef) c.JournalRef = wal.get();
  c.Salt = salt;
  if (setup.containerID) c.Conteneur = container;
  return c;
}

volume::Options VolumeFixture::Options() {
  volume::Options o;
  if (setup.manualClock) o.ClockSource = &clock;
  o.ReadAheadBlocks = setup.readAheadBlocks;
  o.ReadAheadCap = setup.readAheadCap;
  return o;
}

void VolumeFixture::Format() {
  if (base::Error err = volume::Format(ctx, Config())) base::Fatal(err.Text());
}

std::shared_ptr<volume::Volume> VolumeFixture::Mount() { return Mount(Config()); }

std::shared_ptr<volume::Volume> VolumeFixture::Mount(volume::Config c) {
  auto v = volume::Mount(ctx, std::move(c), Options());
  if (!v) base::Fatal(v.error().Text());
  return *v;
}

commit::RootValue VolumeFixture::Root() {
  if (local == nullptr) {
    auto p = mem.PeekRef(container);
    if (!p) base::Fatal("no root reference");
    return {p->Value, p->Sequence};
  }
  auto r = ref->Read();
  if (!r) base::Fatal(r.error().Text());
  return *r;
}

}  // namespace velmorfs::testing
