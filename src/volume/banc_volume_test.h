/*
 * Prepares a container once and mounts it as often as a test asks. The constructor chooses the
 * store, installs one tree key, builds both references over that store and then formats, using the
 * same config() that monter later mounts with. Successive mounts therefore share store, keys,
 * clock and random source. Volumes work on pointers into the bench, so the bench must outlive
 * them. Setup failures go to base::Fatal instead of being returned to the test.
 */
#pragma once

// A formatted container ready to mount, for the tests of mutations and
// publication: the in-memory store (with its call counters and planned
// faults) or the local directory store, the root and journal references
// over it, a manual clock, and a recording observer.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "store/local.h"
#include "testing/fixed_random.h"
#include "testing/mem_store.h"
#include "volume/banc_test.h"
#include "volume/references.h"
#include "volume/volume.h"

namespace velmorfs::volume {

enum class genreMagasin { kMemoire, kLocal };

class bancVolume {
 public:
  // The only generation given a key. It differs from 0, the provider's initial current generation,
  // so the constructor has to set both.
  static constexpr uint64_t kGen = 3;

  // `avecJournal`: the configuration names this device's journal reference.
  explicit bancVolume(genreMagasin m = genreMagasin::kMemoire, bool avecJournal = true)
      : avecJournal_(avecJournal) {
    if (m == genreMagasin::kLocal) {
      namespace fs = std::filesystem;
      // mkdtemp replaces the trailing X characters in place, hence a modifiable string; the final
      // path is known only after the call.
      std::string modele = (fs::temp_directory_path() / "velmorfs-banc-XXXXXX").string();
      if (::mkdtemp(modele.data()) == nullptr) base::Fatal("mkdtemp");
      dossier = modele;
      auto l = store::NewLocal((fs::path(dossier) / "magasin").string(), horloge);
      if (!l) base::Fatal(l.error().Text());
      local = std::move(*l);
    }
    // Keys and references must be in place before Format, because config() passes pointers to
    // them.
    cles.ajouter(kGen);
    cles.courante(kGen);
    ref = NewRootRef(magasin(), conteneur, ctx);
    wal = NewJournalRef(magasin(), conteneur, pseudonyme, ctx);
    if (base::Error err = Format(ctx, config())) base::Fatal(err.Text());
  }
  ~bancVolume() {
    // The path is empty on the in-memory store, which leaves nothing on disk.
    if (!dossier.empty()) std::filesystem::remove_all(dossier);
  }
  bancVolume(const bancVolume&) = delete;
  bancVolume& operator=(const bancVolume&) = delete;

  store::Store& magasin() {
    return local != nullptr ? static_cast<store::Store&>(*local) : static_cast<store::Store&>(mem);
  }

  Config config() {
    Config c;
    c.Suite = &crypto::DefaultSuite();
    c.Random = &alea;
    c.Keys = &cles;
    c.Store = &magasin();
    c.Ref = ref.get();
    // The journal reference is always built, but a volume sees it only when the configuration
    // names it.
    if (avecJournal_) c.JournalRef = wal.get();
    c.Salt = sel;
    c.Conteneur = conteneur;
    return c;
  }
  std::shared_ptr<Volume> monter() { return monter(config()); }
  // A test can start from config(), change a field, for example point Store at a
  // magasinSubstituant, and mount the result.
  std::shared_ptr<Volume> monter(Config c) {
    Options o;
    o.Horloge = &horloge;
    auto v = Mount(ctx, std::move(c), o);
    if (!v) base::Fatal(v.error().Text());
    return *v;
  }

  // The root reference as the store holds it (on the in-memory store,
  // without counting a call).
  commit::RootValue racine() {
    // Peeking keeps the call counters and the planned faults, which go by call number, undisturbed
    // by the test's own look.
    if (local == nullptr) {
      auto p = mem.PeekRef(conteneur);
      if (!p) base::Fatal("aucune racine");
      return {p->Value, p->Sequence};
    }
    auto r = ref->Read();
    if (!r) base::Fatal(r.error().Text());
    return *r;
  }

  // The context is built from the clock, so the clock comes first. The references come last and
  // are thus destroyed before the stores they work on.
  base::ManualClock horloge;
  base::Context ctx = base::Background(horloge);
  testing::FixedRandom alea{11};
  trousseauTest cles;
  testing::MemStore mem;
  std::string dossier;
  std::unique_ptr<store::Local> local;
  const base::Bytes sel = base::Bytes(32, 0x3C);
  const base::Bytes conteneur = base::Bytes(32, 0xC1);
  const base::Bytes pseudonyme = base::Bytes(32, 0xD2);
  std::unique_ptr<commit::RootRef> ref;
  std::unique_ptr<JournalRef> wal;

 private:
  bool avecJournal_;
};

// Records the file events it receives.
class observateurEnregistreur final : public Observateur {
 public:
  struct evenement {
    std::string quoi;
    uint64_t nodeID = 0;
    std::string nom;
    // Lets a test compare a whole recorded list with the expected one.
    bool operator==(const evenement&) const = default;
  };
  void Cree(uint64_t nodeID, std::string_view nom) override {
    noter({"cree", nodeID, std::string(nom)});
  }
  // The time and the bytes are dropped, and `nom` stays empty.
  void Reecrit(uint64_t nodeID, base::TimePoint, base::ByteView) override {
    noter({"reecrit", nodeID, {}});
  }
  void Renomme(uint64_t nodeID, std::string_view, std::string_view nouveau) override {
    // Only the new name is kept; an expected event must not carry the old one.
    noter({"renomme", nodeID, std::string(nouveau)});
  }
  void Supprime(uint64_t nodeID, std::string_view nom) override {
    noter({"supprime", nodeID, std::string(nom)});
  }
  // Returns a copy, so the test can examine it while further events arrive.
  std::vector<evenement> evenements() const {
    std::scoped_lock lock(mu_);
    return evenements_;
  }

 private:
  void noter(evenement e) {
    std::scoped_lock lock(mu_);
    evenements_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<evenement> evenements_;
};

}  // namespace velmorfs::volume
