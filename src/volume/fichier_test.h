#pragma once

// For the tests of file contents and inode changes: a formatted container
// mounted with an intent-journal reference (so that a change stays pending
// until a flush), on the in-memory store or on the local directory store,
// and the helpers those tests share.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "crypto/suite.h"
#include "extent/indirect.h"
#include "inode/inode.h"
#include "store/local.h"
#include "testing/fixed_random.h"
#include "testing/mem_store.h"
#include "volume/acces_test.h"
#include "volume/banc_test.h"
#include "volume/references.h"
#include "volume/volume.h"

namespace velmorfs::volume::fichiers {

inline constexpr uint64_t kGen = 3;
inline constexpr uint64_t kB = 65536;

enum class Magasin { kMemoire, kLocal };

inline std::string nomMagasin(const ::testing::TestParamInfo<Magasin>& info) {
  return info.param == Magasin::kMemoire ? "Memoire" : "Local";
}

// Bytes that differ from one offset to the next and from one seed to
// another, so that a misplaced copy shows.
inline base::Bytes motif(size_t n, uint8_t graine) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 31 + i / 251 + graine) | 1);
  return b;
}

class Banc {
 public:
  explicit Banc(Magasin m = Magasin::kMemoire) {
    if (m == Magasin::kLocal) {
      std::string modele =
          (std::filesystem::temp_directory_path() / "velmorfs-fichiers-XXXXXX").string();
      if (::mkdtemp(modele.data()) == nullptr) base::Fatal("mkdtemp");
      dossier = modele;
      auto l = store::NewLocal((std::filesystem::path(dossier) / "magasin").string(), horloge);
      if (!l) base::Fatal(l.error().Text());
      local = std::move(*l);
    }
    magasin = std::make_unique<magasinSubstituant>(
        local != nullptr ? static_cast<store::Store&>(*local) : static_cast<store::Store&>(mem));
    cles.ajouter(kGen);
    cles.courante(kGen);
    ref = NewRootRef(*magasin, conteneur, ctx);
    wal = NewJournalRef(*magasin, conteneur, pseudonyme, ctx);
    if (base::Error err = Format(ctx, config())) base::Fatal(err.Text());
    v = monter();
  }
  ~Banc() {
    if (v != nullptr) (void)v->Close(ctx);
    v.reset();
    if (!dossier.empty()) std::filesystem::remove_all(dossier);
  }
  Banc(const Banc&) = delete;
  Banc& operator=(const Banc&) = delete;

  Config config() {
    Config c;
    c.Suite = &crypto::DefaultSuite();
    c.Random = &alea;
    c.Keys = &cles;
    c.Store = magasin.get();
    c.Ref = ref.get();
    c.JournalRef = wal.get();
    c.Salt = sel;
    return c;
  }
  std::shared_ptr<Volume> monter() {
    Options o;
    o.Horloge = &horloge;
    auto m = Mount(ctx, config(), o);
    if (!m) base::Fatal(m.error().Text());
    return *m;
  }
  // Publishes, closes and mounts the container again: nothing is left in
  // memory but what the store holds.
  void remonter() {
    ASSERT_FALSE(v->Flush(ctx)) << "flush";
    ASSERT_FALSE(v->Close(ctx));
    v = monter();
  }

  uint64_t creer(std::string_view nom = "f") {
    auto n = v->Create(ctx, inode::kRootNodeID, nom);
    if (!n) base::Fatal(n.error().Text());
    return *n;
  }
  void ecrire(uint64_t n, base::ByteView data, uint64_t offset) {
    const Compte c = v->WriteAt(ctx, n, data, offset);
    ASSERT_FALSE(c.Err) << c.Err.Text();
    ASSERT_EQ(c.N, data.size());
  }
  // Reads `longueur` bytes; the count read is the result's size.
  base::Bytes lire(uint64_t n, uint64_t offset, size_t longueur, base::Error* err = nullptr) {
    base::Bytes buf(longueur, 0xEE);
    const Compte c = v->ReadAt(ctx, n, buf, offset);
    if (err != nullptr) {
      *err = c.Err;
    } else {
      EXPECT_FALSE(c.Err) << c.Err.Text();
    }
    buf.resize(c.N);
    return buf;
  }
  inode::Inode inode(uint64_t n) {
    auto ino = v->InodeOf(ctx, n);
    if (!ino) base::Fatal(ino.error().Text());
    return *ino;
  }
  // The indirect block at an address, read as the volume reads it.
  extent::IndirectBlock indirect(base::ByteView adresse) {
    auto p = accesVolume::readNode(*v, adresse, kGen);
    if (!p) base::Fatal(p.error().Text());
    auto b = extent::UnmarshalIndirect(crypto::DefaultSuite(), **p);
    if (!b) base::Fatal(b.error().Text());
    return std::move(*b);
  }
  size_t enregistrements() {
    size_t n = 0;
    accesVolume::avecJournal(*v, [&](commit::Journal& j) { n = j.Entries.size(); });
    return n;
  }

  base::ManualClock horloge;
  base::Context ctx = base::Background(horloge);
  testing::FixedRandom alea{11};
  trousseauTest cles;
  testing::MemStore mem;
  std::string dossier;
  std::unique_ptr<store::Local> local;
  std::unique_ptr<magasinSubstituant> magasin;
  const base::Bytes sel = base::Bytes(32, 0x3C);
  const base::Bytes conteneur = base::Bytes(32, 0xC1);
  const base::Bytes pseudonyme = base::Bytes(32, 0xD2);
  std::unique_ptr<commit::RootRef> ref;
  std::unique_ptr<JournalRef> wal;
  std::shared_ptr<Volume> v;
};

// Pointers present in an indirect block, by index.
inline std::vector<int64_t> presents(const extent::IndirectBlock& b) {
  std::vector<int64_t> out;
  for (int64_t i = 0; i < b.Count(); ++i) {
    if (b.Get(i)) out.push_back(i);
  }
  return out;
}

}  // namespace velmorfs::volume::fichiers
