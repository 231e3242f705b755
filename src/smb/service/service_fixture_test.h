#pragma once

// The file service's test fixture: a mounted volume on the in-memory store,
// the service over it with the scripted coordination, and builders of the
// request bodies the tests send.

#include <gtest/gtest.h>

#include "base/endian.h"
#include "smb/ntlm/utf16.h"
#include "smb/service/request_bodies.h"
#include "smb/service/service.h"
#include "smb/service/status_mapping.h"
#include "smb/session.h"
#include "testing/volume/scripted_coordination.h"
#include "testing/volume/volume_fixture.h"

namespace velmorfs::smb::fixture {

using base::Bytes;
using base::ByteView;
using LE = base::LittleEndian;

inline constexpr uint32_t kSupersede = 0, kOpen = 1, kCreer = 2, kOpenIf = 3, kOverwrite = 4,
                          kOverwriteIf = 5;
inline constexpr uint32_t kRepertoire = 0x1, kPasRepertoire = 0x40, kSupprimer = 0x1000;
inline constexpr uint32_t kLire = kAccesLecture, kEcrire = 0x40000000;
inline constexpr uint64_t kRacine = 3;

// A mounted volume on the in-memory store, the service over it with the
// scripted coordination, and a context of connection 7.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : vol_(f_.Mount()), svc_(vol_, &coord_) {}
  ~ServiceTest() override { (void)vol_->Close(base::Background()); }

  Reponse servir(uint16_t commande, const Bytes& corps) {
    return svc_.Servir(ctx_, commande, EnTete{}, corps);
  }
  struct Ouvert {
    uint32_t statut = 0;
    FileID id{};
    uint32_t action = 0;
    uint64_t taille = 0;
    uint32_t attributs = 0;
  };
  Ouvert creer(std::string_view nom, uint32_t disposition, uint32_t options = 0,
               uint32_t acces = kLire) {
    const Reponse r = servir(kCreate, corpsCreate(nom, disposition, options, acces));
    Ouvert o{r.statut};
    if (r.statut != kSucces) {
      EXPECT_TRUE(r.corps.empty());
      return o;
    }
    EXPECT_EQ(r.corps.size(), 88u);
    EXPECT_EQ(LE::U16(r.corps, 0), 89);
    o.action = LE::U32(r.corps, 4);
    o.taille = LE::U64(r.corps, 48);
    EXPECT_EQ(LE::U64(r.corps, 40), o.taille);
    o.attributs = LE::U32(r.corps, 56);
    std::copy_n(r.corps.begin() + 64, 16, o.id.begin());
    return o;
  }
  FileID ouvrir(std::string_view nom, uint32_t disposition = kOpen, uint32_t acces = kLire) {
    const Ouvert o = creer(nom, disposition, 0, acces);
    EXPECT_EQ(o.statut, kSucces) << nom;
    return o.id;
  }
  uint32_t fermer(const FileID& id) { return servir(kClose, corpsClose(id)).statut; }
  Reponse ecrire(const FileID& id, uint64_t offset, ByteView d) {
    return servir(kWrite, corpsWrite(id, offset, d));
  }
  // A file of `taille` bytes (0, 1, 2, ...) written through the volume.
  uint64_t fichier(uint64_t parent, std::string_view nom, size_t taille) {
    auto n = vol_->Create(f_.ctx, parent, nom);
    EXPECT_TRUE(n) << nom;
    Bytes d(taille);
    for (size_t i = 0; i < taille; ++i) d[i] = static_cast<uint8_t>(i);
    EXPECT_FALSE(vol_->WriteAt(f_.ctx, *n, d, 0).Err);
    return *n;
  }
  uint64_t noeud(std::string_view nom, uint64_t parent = kRacine) {
    auto n = vol_->Lookup(f_.ctx, parent, nom);
    return n ? *n : 0;
  }
  Bytes contenu(uint64_t n) {
    auto ino = vol_->InodeOf(f_.ctx, n);
    Bytes b(ino ? ino->RealSize : 0);
    if (b.empty()) return b;
    EXPECT_FALSE(vol_->ReadAt(f_.ctx, n, b, 0).Err);
    return b;
  }

  testing::VolumeFixture f_;
  std::shared_ptr<volume::Volume> vol_;
  testing::ScriptedCoordination coord_;
  Service svc_;
  base::Context ctx_ = AvecConnexion(AvecEnchainement(f_.ctx), 7);
};

}  // namespace velmorfs::smb::fixture
