// QUERY_INFO: file information of an open, file-system information, and a
// minimal security descriptor.

#include "base/endian.h"
#include "smb/ntlm/utf16.h"
#include "smb/service/service.h"
#include "smb/service/status_mapping.h"

namespace velmorfs::smb {
namespace {

using base::Bytes;
using base::ByteView;
using LE = base::LittleEndian;

constexpr uint8_t kInfoSystemeFichiers = 2;
constexpr uint8_t kInfoSecurite = 3;

constexpr uint8_t kFileStandardInformation = 5;
constexpr uint8_t kFileInternalInformation = 6;
constexpr uint8_t kFileEaInformation = 7;
constexpr uint8_t kFileAllInformation = 18;
constexpr uint8_t kFileStreamInformation = 22;
constexpr uint8_t kFileNetworkOpenInformation = 34;

constexpr uint8_t kFileFsVolumeInformation = 1;
constexpr uint8_t kFileFsSizeInformation = 3;
constexpr uint8_t kFileFsDeviceInformation = 4;
constexpr uint8_t kFileFsAttributeInformation = 5;
constexpr uint8_t kFileFsFullSizeInformation = 7;

constexpr std::string_view kNomVolume = "VELMOR";
// Case-preserved names, Unicode on disk, named streams. Case-sensitive
// search (0x1) is not claimed: names are found case-insensitively.
constexpr uint32_t kAttributsSystemeFichiers = 0x00040006;
constexpr uint32_t kAccesToutes = 0x001F01FF;
// 1 TiB in KiB units, when the store's size is not known.
constexpr uint64_t kUnitesInconnues = 0x40000000;

// Creation, last access, last write and change times.
void temps(std::span<uint8_t> b, const inode::Inode& ino) {
  LE::PutU64(b, 0, horodatage(ino.Created));
  LE::PutU64(b, 8, horodatage(ino.Accessed));
  LE::PutU64(b, 16, horodatage(ino.Modified));
  LE::PutU64(b, 24, horodatage(ino.Changed));
}

void basique(std::span<uint8_t> b, const inode::Inode& ino) {
  temps(b, ino);
  LE::PutU32(b, 32, attributs(ino));
}

void standard(std::span<uint8_t> b, const inode::Inode& ino, const Ouverture& o) {
  LE::PutU64(b, 0, ino.RealSize);
  LE::PutU64(b, 8, ino.RealSize);
  LE::PutU32(b, 16, ino.LinkCount);
  b[20] = o.supprimerALaFermeture ? 1 : 0;
  b[21] = o.repertoire && o.flux.empty() ? 1 : 0;
}

// Sizes in 1,024-byte units: the total rounded up, the free space down.
Bytes infoTaille(uint8_t classe, const volume::Capacite& c) {
  const uint64_t total = c.Connu ? (c.Total + 1023) / 1024 : kUnitesInconnues;
  const uint64_t libre = c.Connu ? c.Libre / 1024 : kUnitesInconnues;
  if (classe == kFileFsSizeInformation) {
    Bytes b(24, 0);
    LE::PutU64(b, 0, total);
    LE::PutU64(b, 8, libre);
    LE::PutU32(b, 16, 1);
    LE::PutU32(b, 20, 1024);
    return b;
  }
  Bytes b(32, 0);
  LE::PutU64(b, 0, total);
  LE::PutU64(b, 8, libre);
  LE::PutU64(b, 16, libre);
  LE::PutU32(b, 24, 1);
  LE::PutU32(b, 28, 1024);
  return b;
}

// Self-relative, no owner, group, SACL or DACL.
Bytes descripteurSecuriteMinimal() {
  Bytes b(20, 0);
  b[0] = 1;
  LE::PutU16(b, 2, 0x8000);
  return b;
}

}  // namespace

Reponse Service::queryInfo(const base::Context& ctx, ByteView corps) {
  if (corps.size() < 40) return echec(kInvalidParameter);
  const uint8_t type = corps[2];
  const uint8_t classe = corps[3];
  std::shared_ptr<Ouverture> o = resoudreFileId(ctx, fileIdA(corps, 24));
  if (!o) return echec(kFileClosed);
  switch (type) {
    case kInfoFichier:
      return infoFichier(ctx, *o, classe);
    case kInfoSystemeFichiers:
      return infoSystemeFichiers(classe);
    case kInfoSecurite:
      return tampon(descripteurSecuriteMinimal());
    default:
      return echec(kNotSupported);
  }
}

Reponse Service::infoFichier(const base::Context& ctx, const Ouverture& o, uint8_t classe) {
  auto noeud = vol_->InodeOf(ctx, o.nodeID);
  if (!noeud) return echec(traduireErreur(noeud.error()));
  // The streams are the node's; everything else describes what the open sees.
  if (classe == kFileStreamInformation) return tampon(enumererFlux(*noeud));
  Ouverture vue;
  {
    std::scoped_lock lock(mu_);
    vue = o;
  }
  const inode::Inode ino = vue.flux.empty() ? *noeud : vueDuFlux(ctx, vue, *noeud);
  switch (classe) {
    case kFileBasicInformation: {
      Bytes b(40, 0);
      basique(b, ino);
      return tampon(std::move(b));
    }
    case kFileStandardInformation: {
      Bytes b(24, 0);
      standard(b, ino, vue);
      return tampon(std::move(b));
    }
    case kFileInternalInformation: {
      Bytes b(8, 0);
      LE::PutU64(b, 0, ino.NodeID);
      return tampon(std::move(b));
    }
    case kFileEaInformation:
      return tampon(Bytes(4, 0));
    case kFileAllInformation: {
      const Bytes nom = ntlm::versUTF16(vue.nom);
      Bytes b(100 + nom.size(), 0);
      basique(std::span(b).first(40), ino);
      standard(std::span(b).subspan(40, 24), ino, vue);
      LE::PutU64(b, 64, ino.NodeID);
      LE::PutU32(b, 76, kAccesToutes);
      LE::PutU32(b, 96, static_cast<uint32_t>(nom.size()));
      std::copy(nom.begin(), nom.end(), b.begin() + 100);
      return tampon(std::move(b));
    }
    case kFileNetworkOpenInformation: {
      Bytes b(56, 0);
      temps(b, ino);
      LE::PutU64(b, 32, ino.RealSize);
      LE::PutU64(b, 40, ino.RealSize);
      LE::PutU32(b, 48, attributs(ino));
      return tampon(std::move(b));
    }
    default:
      return echec(kNotSupported);
  }
}

Reponse Service::infoSystemeFichiers(uint8_t classe) const {
  const Bytes nom = ntlm::versUTF16(kNomVolume);
  switch (classe) {
    case kFileFsVolumeInformation: {
      Bytes b(18 + nom.size(), 0);
      LE::PutU32(b, 8, 1);
      LE::PutU32(b, 12, static_cast<uint32_t>(nom.size()));
      std::copy(nom.begin(), nom.end(), b.begin() + 18);
      return tampon(std::move(b));
    }
    case kFileFsSizeInformation:
    case kFileFsFullSizeInformation:
      return tampon(infoTaille(classe, vol_->Espace()));
    case kFileFsDeviceInformation: {
      Bytes b(8, 0);
      LE::PutU32(b, 0, 7);
      return tampon(std::move(b));
    }
    case kFileFsAttributeInformation: {
      Bytes b(12 + nom.size(), 0);
      LE::PutU32(b, 0, kAttributsSystemeFichiers);
      LE::PutU32(b, 4, 1020);
      LE::PutU32(b, 8, static_cast<uint32_t>(nom.size()));
      std::copy(nom.begin(), nom.end(), b.begin() + 12);
      return tampon(std::move(b));
    }
    default:
      return echec(kNotSupported);
  }
}

}  // namespace velmorfs::smb
