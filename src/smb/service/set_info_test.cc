// SET_INFO through the file service: renames and what they replace,
// delete-at-close, end of file and allocation size, and the refusals.

#include <gtest/gtest.h>

#include <functional>

#include "base/log.h"
#include "smb/service/service_fixture_test.h"
#include "volume/trace.h"

namespace velmorfs::smb {
namespace {

using namespace fixture;

constexpr uint8_t kRenommage = 10, kDisposition = 13, kAllocation = 19, kFinDeFichier = 20;

class SetInfoTest : public ServiceTest {
 protected:
  uint32_t changer(const FileID& id, uint8_t classe, const Bytes& tampon, uint8_t type = 1) {
    const Reponse r = servir(kSetInfo, corpsSetInfo(id, type, classe, tampon));
    if (r.statut == kSucces) {
      EXPECT_EQ(r.corps, (Bytes{2, 0}));
    } else {
      EXPECT_TRUE(r.corps.empty());
    }
    return r.statut;
  }
  uint32_t renommer(const FileID& id, std::string_view chemin, bool remplacer) {
    return changer(id, kRenommage, tamponRenommage(chemin, remplacer));
  }
  uint64_t dossier(std::string_view nom, uint64_t parent = kRacine) {
    auto d = vol_->Mkdir(f_.ctx, parent, nom);
    EXPECT_TRUE(d) << nom;
    return d.value_or(0);
  }
  // The bytes a file of `taille` bytes written by `fichier` holds.
  static Bytes suite(size_t taille) {
    Bytes b(taille);
    for (size_t i = 0; i < taille; ++i) b[i] = static_cast<uint8_t>(i);
    return b;
  }
};

// Each case works in a folder of its own: the source "src" (a file of 5
// bytes, or a folder), then one rename through an open of it.
TEST_F(SetInfoTest, RenameCases) {
  struct Case {
    const char* name;
    std::function<void(uint64_t dir)> setup;
    const char* source;  // under the case's folder
    const char* target;  // under the case's folder
    bool replace;
    uint32_t status;
    std::function<void(uint64_t dir, uint64_t src)> check;
  };
  const Case cases[] = {
      {"a new name", [&](uint64_t) {}, "src", "dst", false, kSucces,
       [&](uint64_t dir, uint64_t src) {
         EXPECT_EQ(noeud("src", dir), 0u);
         EXPECT_EQ(noeud("dst", dir), src);
       }},
      {"only the case, replacing: kept", [&](uint64_t) {}, "src", "SRC", true, kSucces,
       [&](uint64_t dir, uint64_t src) {
         EXPECT_EQ(noeud("src", dir), src);
         EXPECT_EQ(contenu(src), suite(5));
       }},
      {"only the case, not replacing: a collision", [&](uint64_t) {}, "src", "SRC", false,
       kObjectNameCollision,
       [&](uint64_t dir, uint64_t src) { EXPECT_EQ(noeud("src", dir), src); }},
      {"over a file, replacing", [&](uint64_t dir) { fichier(dir, "dst", 9); }, "src", "dst", true,
       kSucces,
       [&](uint64_t dir, uint64_t src) {
         EXPECT_EQ(noeud("src", dir), 0u);
         EXPECT_EQ(noeud("dst", dir), src);
         EXPECT_EQ(contenu(src), suite(5));
       }},
      {"over a file, not replacing", [&](uint64_t dir) { fichier(dir, "dst", 9); }, "src", "dst",
       false, kObjectNameCollision,
       [&](uint64_t dir, uint64_t src) {
         EXPECT_EQ(noeud("src", dir), src);
         EXPECT_EQ(contenu(noeud("dst", dir)), suite(9));
       }},
      {"over an empty folder, replacing", [&](uint64_t dir) { dossier("dst", dir); }, "src", "dst",
       true, kSucces, [&](uint64_t dir, uint64_t src) { EXPECT_EQ(noeud("dst", dir), src); }},
      {"over a folder that holds a name",
       [&](uint64_t dir) { fichier(dossier("dst", dir), "x", 1); }, "src", "dst", true,
       kDirectoryNotEmpty,
       [&](uint64_t dir, uint64_t src) {
         EXPECT_EQ(noeud("src", dir), src);
         EXPECT_NE(noeud("x", noeud("dst", dir)), 0u);
       }},
      {"into another folder", [&](uint64_t dir) { dossier("sub", dir); }, "src", "sub\\moved",
       false, kSucces,
       [&](uint64_t dir, uint64_t src) {
         EXPECT_EQ(noeud("src", dir), 0u);
         EXPECT_EQ(noeud("moved", noeud("sub", dir)), src);
       }},
      {"a missing folder on the way", [&](uint64_t) {}, "src", "nowhere\\dst", false,
       kObjectPathNotFound, [&](uint64_t dir, uint64_t src) { EXPECT_EQ(noeud("src", dir), src); }},
      {"a path ending with a backslash", [&](uint64_t dir) { dossier("sub", dir); }, "src", "sub\\",
       false, kInvalidParameter,
       [&](uint64_t dir, uint64_t src) { EXPECT_EQ(noeud("src", dir), src); }},
      // The file the move would replace stays: the folder cannot move below
      // itself, and that refusal comes before any removal.
      {"a folder over a file in its own subtree",
       [&](uint64_t dir) { fichier(dossier("b", dossier("src", dir)), "f", 7); }, "src",
       "src\\b\\f", true, kInvalidDeviceRequest,
       [&](uint64_t dir, uint64_t src) {
         EXPECT_EQ(noeud("src", dir), src);
         EXPECT_EQ(contenu(noeud("f", noeud("b", src))), suite(7));
       }},
      {"a folder into itself", [&](uint64_t dir) { dossier("src", dir); }, "src", "src\\x", false,
       kInvalidDeviceRequest,
       [&](uint64_t dir, uint64_t src) { EXPECT_EQ(noeud("src", dir), src); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "case" + std::to_string(n++);
    const uint64_t dir = dossier(folder);
    c.setup(dir);
    uint64_t src = noeud(c.source, dir);
    if (src == 0) src = fichier(dir, c.source, 5);
    const FileID id = ouvrir(folder + "\\" + c.source);
    EXPECT_EQ(renommer(id, folder + "\\" + c.target, c.replace), c.status);
    c.check(dir, src);
    EXPECT_EQ(fermer(id), kSucces);
  }
  EXPECT_TRUE(coord_.Balanced());
}

TEST_F(SetInfoTest, ADestinationHeldByAnotherDeviceIsNotReplaced) {
  const uint64_t src = fichier(kRacine, "src", 5);
  const uint64_t dst = fichier(kRacine, "dst", 9);
  coord_.Refuse(dst, testing::ScriptedCoordination::HeldElsewhere());
  const FileID id = ouvrir("src");
  EXPECT_EQ(renommer(id, "dst", true), kSharingViolation);
  EXPECT_EQ(noeud("src"), src);
  EXPECT_EQ(noeud("dst"), dst);
  EXPECT_EQ(coord_.Count("VerifierLibre"), 1u);
  coord_.Accept(dst);
  EXPECT_EQ(renommer(id, "dst", true), kSucces);
  EXPECT_EQ(noeud("dst"), src);
  EXPECT_TRUE(coord_.Balanced());
}

TEST_F(SetInfoTest, StaleOpensAreRefused) {
  const uint64_t n = fichier(kRacine, "doc", 5);
  const FileID id = ouvrir("doc");
  // The node's version this open saw was set aside as a conflict copy.
  coord_.SetEpoch(n, 2, 1);
  EXPECT_EQ(renommer(id, "autre", false), kSharingViolation);
  EXPECT_EQ(changer(id, kDisposition, {1}), kSharingViolation);
  EXPECT_EQ(noeud("doc"), n);

  // Another front end renamed the node and made a new one under the name.
  const uint64_t m = fichier(kRacine, "lettre", 5);
  const FileID l = ouvrir("lettre");
  ASSERT_FALSE(vol_->Rename(f_.ctx, kRacine, "lettre", kRacine, "ailleurs"));
  fichier(kRacine, "lettre", 1);
  EXPECT_EQ(changer(l, kDisposition, {1}), kSharingViolation);
  EXPECT_EQ(renommer(l, "autre", false), kSharingViolation);
  // Clearing needs no check.
  EXPECT_EQ(changer(l, kDisposition, {0}), kSucces);
  EXPECT_EQ(fermer(l), kSucces);
  EXPECT_EQ(noeud("ailleurs"), m);
  EXPECT_NE(noeud("lettre"), 0u);
}

// Two opens of one file: the rename through one moves the other's name, so
// that a delete-on-close through the second removes the renamed file; the
// renamed open's FLUSH is a durability point.
TEST_F(SetInfoTest, OpensOfTheNodeFollowARename) {
  const uint64_t n = fichier(kRacine, "avant", 5);
  auto d = vol_->Mkdir(f_.ctx, kRacine, "D");
  ASSERT_TRUE(d);
  const FileID a = ouvrir("avant");
  const FileID b = ouvrir("avant");
  ASSERT_EQ(renommer(a, "D\\apres", false), kSucces);
  EXPECT_EQ(noeud("apres", *d), n);
  ASSERT_EQ(changer(b, kDisposition, {1}), kSucces);
  EXPECT_EQ(fermer(b), kSucces);
  EXPECT_EQ(noeud("apres", *d), 0u);
  EXPECT_EQ(noeud("avant"), 0u);

  volume::PerfPourTests perf(true);
  base::LogCapture journal;
  EXPECT_EQ(servir(kFlush, corpsFlush(a)).statut, kSucces);
  EXPECT_NE(journal.Text().find("smb-flush/renomme"), std::string::npos) << journal.Text();
  EXPECT_EQ(fermer(a), kSucces);
}

TEST_F(SetInfoTest, DispositionMarksAndClears) {
  fichier(kRacine, "garde", 1);
  fichier(kRacine, "jete", 1);
  const FileID g = ouvrir("garde");
  const FileID j = ouvrir("jete");
  EXPECT_EQ(changer(g, kDisposition, {1}), kSucces);
  EXPECT_EQ(changer(g, kDisposition, {0}), kSucces);
  EXPECT_EQ(changer(j, kDisposition, {0x80}), kSucces);
  EXPECT_EQ(changer(j, kDisposition, {}), kInvalidParameter);
  EXPECT_EQ(fermer(g), kSucces);
  EXPECT_EQ(fermer(j), kSucces);
  EXPECT_NE(noeud("garde"), 0u);
  EXPECT_EQ(noeud("jete"), 0u);
}

TEST_F(SetInfoTest, SizesCases) {
  struct Case {
    const char* name;
    uint8_t infoClass;
    uint64_t size;
    uint64_t after;
  };
  const Case cases[] = {
      {"an allocation above the size changes nothing", kAllocation, 1000, 10},
      {"an allocation of the size changes nothing", kAllocation, 10, 10},
      {"an allocation below the size truncates", kAllocation, 4, 4},
      {"an end of file beyond the size reads as zeros", kFinDeFichier, 70'000, 70'000},
      {"an end of file below the size truncates", kFinDeFichier, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t n = fichier(kRacine, c.name, 10);
    auto avant = vol_->InodeOf(f_.ctx, n);
    ASSERT_TRUE(avant);
    const FileID id = ouvrir(c.name, kOpen, kEcrire);
    EXPECT_EQ(changer(id, c.infoClass, le64(c.size)), kSucces);
    Bytes want = suite(10);
    want.resize(c.after, 0);
    EXPECT_EQ(contenu(n), want);
    if (c.after == 10) {
      auto apres = vol_->InodeOf(f_.ctx, n);
      ASSERT_TRUE(apres);
      EXPECT_EQ(apres->Changed, avant->Changed) << "nothing was written";
    }
    EXPECT_EQ(fermer(id), kSucces);
  }
  EXPECT_TRUE(coord_.Balanced());
}

TEST_F(SetInfoTest, BasicInformationChangesNoTime) {
  const uint64_t n = fichier(kRacine, "f", 1);
  auto avant = vol_->InodeOf(f_.ctx, n);
  ASSERT_TRUE(avant);
  const FileID id = ouvrir("f");
  Bytes basique(40, 0xAB);
  EXPECT_EQ(changer(id, 4, basique), kSucces);
  auto apres = vol_->InodeOf(f_.ctx, n);
  ASSERT_TRUE(apres);
  EXPECT_EQ(apres->Created, avant->Created);
  EXPECT_EQ(apres->Modified, avant->Modified);
  EXPECT_EQ(apres->Changed, avant->Changed);
}

TEST_F(SetInfoTest, RefusedRequests) {
  fichier(kRacine, "f", 1);
  ASSERT_TRUE(vol_->Mkdir(f_.ctx, kRacine, "D"));
  const FileID f = ouvrir("f");
  const FileID d = ouvrir("D");
  const FileID racine = ouvrir("");
  FileID inconnu{};
  inconnu[0] = 99;
  Bytes offsetBas = corpsSetInfo(f, 1, kDisposition, Bytes{1});
  LE::PutU16(offsetBas, 8, 63);
  Bytes depasse = corpsSetInfo(f, 1, kDisposition, Bytes{1});
  LE::PutU32(depasse, 4, 2);
  Bytes nomLong = tamponRenommage("g", false);
  LE::PutU32(nomLong, 16, 4);
  struct Case {
    const char* name;
    Bytes body;
    uint32_t status;
  };
  const Case cases[] = {
      {"a short body", Bytes(31, 0), kInvalidParameter},
      {"a buffer offset inside the header", offsetBas, kInvalidParameter},
      {"a buffer past the body", depasse, kInvalidParameter},
      {"an unknown identifier", corpsSetInfo(inconnu, 1, kDisposition, Bytes{1}), kFileClosed},
      {"info type 2", corpsSetInfo(f, 2, kDisposition, Bytes{1}), kNotSupported},
      {"info type 3", corpsSetInfo(f, 3, 0, Bytes(20, 0)), kNotSupported},
      {"another class", corpsSetInfo(f, 1, 14, Bytes(8, 0)), kNotSupported},
      {"a rename buffer of 19 bytes", corpsSetInfo(f, 1, kRenommage, Bytes(19, 0)),
       kInvalidParameter},
      {"a rename name past its buffer", corpsSetInfo(f, 1, kRenommage, nomLong), kInvalidParameter},
      {"renaming the share root", corpsSetInfo(racine, 1, kRenommage, tamponRenommage("x", false)),
       kAccessDenied},
      {"deleting the share root", corpsSetInfo(racine, 1, kDisposition, Bytes{1}), kAccessDenied},
      {"a size of 7 bytes", corpsSetInfo(f, 1, kFinDeFichier, Bytes(7, 0)), kInvalidParameter},
      {"the end of a folder", corpsSetInfo(d, 1, kFinDeFichier, le64(0)), kFileIsADirectory},
      {"the allocation of a folder", corpsSetInfo(d, 1, kAllocation, le64(0)), kFileIsADirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reponse r = servir(kSetInfo, c.body);
    EXPECT_EQ(r.statut, c.status);
    EXPECT_TRUE(r.corps.empty());
  }
  EXPECT_NE(noeud("f"), 0u);
  EXPECT_EQ(noeud("g"), 0u);
  EXPECT_EQ(noeud("x"), 0u);
}

}  // namespace
}  // namespace velmorfs::smb
