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

// Values of the info type byte, matched in queryInfo.
constexpr uint8_t kFileSystemInfo = 2;
constexpr uint8_t kInfoSecurity = 3;

// File information classes, matched in infoFichier; the next group is matched in
// infoSystemeFichiers.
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

constexpr std::string_view kVolumeName = "VELMOR";
// Case-preserved names, Unicode on disk, named streams. Case-sensitive
// search (0x1) is not claimed: names are found case-insensitively.
constexpr uint32_t kFileSystemAttributes = 0x00040006;
// Full access, reported in kFileAllInformation whatever access the open asked for.
constexpr uint32_t kAccessAll = 0x001F01FF;
// 1 TiB in KiB units, when the store's size is not known.
constexpr uint64_t kUnknownUnites = 0x40000000;

// Creation, last access, last write and change times.
void time(std::span<uint8_t> b, const inode::Inode& ino) {
  // Fills the first 32 bytes, a layout that the basic and network-open classes share.
  LE::PutU64(b, 0, horodatage(ino.Created));
  LE::PutU64(b, 8, horodatage(ino.Accessed));
  LE::PutU64(b, 16, horodatage(ino.Modified));
  LE::PutU64(b, 24, horodatage(ino.Changed));
}

// Expects 40 zeroed bytes; the last four are reserved and stay zero.
void basic(std::span<uint8_t> b, const inode::Inode& ino) {
  time(b, ino);
  LE::PutU32(b, 32, attributs(ino));
}

// Expects 24 zeroed bytes. The allocated size is reported equal to the file's size, and a stream
// opened on a folder is described as a file, not a directory.
void standard(std::span<uint8_t> b, const inode::Inode& ino, const OpenRecord& o) {
  LE::PutU64(b, 0, ino.RealSize);
  LE::PutU64(b, 8, ino.RealSize);
  LE::PutU32(b, 16, ino.LinkCount);
  b[20] = o.supprimerALaFermeture ? 1 : 0;
  b[21] = o.repertoire && o.flux.empty() ? 1 : 0;
}

// Sizes in 1,024-byte units: the total rounded up, the free space down.
Bytes infoTaille(uint8_t infoClass, const volume::Capacity& c) {
  // A total of 2,049 bytes gives 3 units and 2,047 free bytes give 1, so free space is not
  // overstated.
  const uint64_t total = c.Connu ? (c.Total + 1023) / 1024 : kUnknownUnites;
  const uint64_t free = c.Connu ? c.Libre / 1024 : kUnknownUnites;
  if (infoClass == kFileFsSizeInformation) {
    Bytes b(24, 0);
    LE::PutU64(b, 0, total);
    LE::PutU64(b, 8, free);
    LE::PutU32(b, 16, 1);
    LE::PutU32(b, 20, 1024);
    return b;
  }
  // The full-size form has two free counts, one for the caller and one for the volume; both get
  // the same value. Each unit is one sector of 1,024 bytes.
  Bytes b(32, 0);
  LE::PutU64(b, 0, total);
  LE::PutU64(b, 8, free);
  LE::PutU64(b, 16, free);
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

// The identifier is resolved before the type is examined, so file-system and security queries also
// need a live open.
Reply Service::queryInfo(const base::Context& ctx, ByteView body) {
  if (body.size() < 40) return failure(kInvalidParameter);
  const uint8_t type = body[2];
  const uint8_t infoClass = body[3];
  std::shared_ptr<OpenRecord> o = resoudreFileId(ctx, fileIdA(body, 24));
  if (!o) return failure(kFileClosed);
  switch (type) {
    case kFileInfo:
      return infoFichier(ctx, *o, infoClass);
    case kFileSystemInfo:
      return infoSystemeFichiers(infoClass);
    case kInfoSecurity:
      return buffer(descripteurSecuriteMinimal());
    default:
      return failure(kNotSupported);
  }
}

Reply Service::infoFichier(const base::Context& ctx, const OpenRecord& o, uint8_t infoClass) {
  auto node = vol_->InodeOf(ctx, o.nodeID);
  if (!node) return failure(traduireErreur(node.error()));
  // The streams are the node's; everything else describes what the open sees.
  if (infoClass == kFileStreamInformation) return buffer(enumererFlux(*node));
  // A copy taken under the lock keeps the name, delete flag and stream consistent with one another
  // while the answer is built, even if another request changes the open.
  OpenRecord view;
  {
    std::scoped_lock lock(mu_);
    view = o;
  }
  // For a stream open, the sizes and attributes below come from the stream's view instead of the
  // node.
  const inode::Inode ino = view.flux.empty() ? *node : vueDuFlux(ctx, view, *node);
  switch (infoClass) {
    case kFileBasicInformation: {
      Bytes b(40, 0);
      basic(b, ino);
      return buffer(std::move(b));
    }
    case kFileStandardInformation: {
      Bytes b(24, 0);
      standard(b, ino, view);
      return buffer(std::move(b));
    }
    case kFileInternalInformation: {
      Bytes b(8, 0);
      LE::PutU64(b, 0, ino.NodeID);
      return buffer(std::move(b));
    }
    case kFileEaInformation:
      // Zero bytes of extended attributes.
      return buffer(Bytes(4, 0));
    case kFileAllInformation: {
      // The name comes last, after 100 fixed bytes: basic at 0, standard at 40, NodeID at 64,
      // access at 76, name length at 96. "a.txt" takes 10 bytes in UTF-16, so the answer is 110
      // bytes long. Fields not written, such as the extended attribute size at 72, stay zero.
      const Bytes nom = ntlm::versUTF16(view.nom);
      Bytes b(100 + nom.size(), 0);
      basic(std::span(b).first(40), ino);
      standard(std::span(b).subspan(40, 24), ino, view);
      LE::PutU64(b, 64, ino.NodeID);
      LE::PutU32(b, 76, kAccessAll);
      LE::PutU32(b, 96, static_cast<uint32_t>(nom.size()));
      std::copy(nom.begin(), nom.end(), b.begin() + 100);
      return buffer(std::move(b));
    }
    case kFileNetworkOpenInformation: {
      Bytes b(56, 0);
      time(b, ino);
      // Allocated size, then end of file; both are the real size.
      LE::PutU64(b, 32, ino.RealSize);
      LE::PutU64(b, 40, ino.RealSize);
      LE::PutU32(b, 48, attributs(ino));
      return buffer(std::move(b));
    }
    default:
      return failure(kNotSupported);
  }
}

// Needs no open: the answers depend on the constants above and, for the size classes, on the
// volume's capacity.
Reply Service::infoSystemeFichiers(uint8_t infoClass) const {
  const Bytes nom = ntlm::versUTF16(kVolumeName);
  switch (infoClass) {
    case kFileFsVolumeInformation: {
      // The label starts at 18, right after two single-byte fields left zero. "VELMOR" is 12 bytes
      // in UTF-16, so the answer has 30.
      Bytes b(18 + nom.size(), 0);
      LE::PutU32(b, 8, 1);
      LE::PutU32(b, 12, static_cast<uint32_t>(nom.size()));
      std::copy(nom.begin(), nom.end(), b.begin() + 18);
      return buffer(std::move(b));
    }
    case kFileFsSizeInformation:
    case kFileFsFullSizeInformation:
      return buffer(infoTaille(infoClass, vol_->Espace()));
    case kFileFsDeviceInformation: {
      Bytes b(8, 0);
      // FILE_DEVICE_DISK.
      LE::PutU32(b, 0, 7);
      return buffer(std::move(b));
    }
    case kFileFsAttributeInformation: {
      Bytes b(12 + nom.size(), 0);
      LE::PutU32(b, 0, kFileSystemAttributes);
      LE::PutU32(b, 4, 1020);
      // The length counts bytes, not characters: 12 for "VELMOR".
      LE::PutU32(b, 8, static_cast<uint32_t>(nom.size()));
      std::copy(nom.begin(), nom.end(), b.begin() + 12);
      return buffer(std::move(b));
    }
    default:
      return failure(kNotSupported);
  }
}

}  // namespace velmorfs::smb
