// Alternate data streams: each named stream of a file is one extended
// attribute of its node, "smb.stream." + the name, read and written whole.

#include <algorithm>

#include "base/endian.h"
#include "base/log.h"
#include "inode/errors.h"
#include "smb/ntlm/utf16.h"
#include "smb/service/service.h"
#include "smb/service/status_mapping.h"
#include "volume/errors.h"

namespace velmorfs::smb {
namespace {

using base::Bytes;
using base::ByteView;
using LE = base::LittleEndian;

void traceCap(std::string_view nom, uint64_t nodeID, uint64_t taille) {
  base::Log("smb: flux {} du NodeID {} refuse : {} octets, plafond {} par fichier",
            base::Quote(nom), nodeID, taille, kCapFlux);
}

// The stream's value; a missing stream reads as empty.
base::Result<Bytes> valueOrEmpty(volume::Volume& vol, const base::Context& ctx, uint64_t nodeID,
                                 const std::string& attribute) {
  auto v = vol.Getxattr(ctx, nodeID, attribute);
  // Only an absent attribute counts as empty. Another error goes back to the caller, who would
  // otherwise overwrite a value it failed to read.
  if (!v && base::Is(v.error(), volume::ErrAttributeAbsent)) return Bytes{};
  return v;
}

}  // namespace

// The name goes in unchanged, case included, so "Zeta" and "zeta" are two attributes.
std::string nomAttribut(std::string_view flux) {
  return std::string(kStreamPrefix) + std::string(flux);
}

// For errors from writing the attribute. ErrXattrsTooLarge is looked for among any causes, wider
// than its row in traduireErreur, and is logged with the cap.
uint32_t statutFlux(uint64_t nodeID, std::string_view nom, const base::Error& err) {
  if (base::Is(err, inode::ErrXattrsTooLarge)) {
    base::Log("smb: flux {} du NodeID {} refuse : plafond de {} octets par fichier depasse ({})",
              base::Quote(nom), nodeID, kCapFlux, err);
    return kFileTooLarge;
  }
  return traduireErreur(err);
}

// Applies a CREATE disposition and answers whether the stream was made, whether an existing one
// was emptied, and the status. The attribute's presence alone decides existence: an empty stream
// exists.
Service::StreamOpen Service::ouvrirFlux(const base::Context& ctx, uint64_t nodeID,
                                        const std::string& nom, uint32_t disposition) {
  const std::string attribute = nomAttribut(nom);
  auto v = vol_->Getxattr(ctx, nodeID, attribute);
  if (!v && !base::Is(v.error(), volume::ErrAttributeAbsent))
    return {false, false, traduireErreur(v.error())};
  const bool exists = v.has_value();
  bool vider = false;
  switch (disposition) {
    case kFileSupersede:
    case kFileOverwriteIf:
      vider = true;
      break;
    case kFileOpen:
      if (!exists) return {false, false, kObjectNameNotFound};
      break;
    case kFileCreate:
      if (exists) return {false, false, kObjectNameCollision};
      vider = true;
      break;
    case kFileOpenIf:
      vider = !exists;
      break;
    case kFileOverwrite:
      if (!exists) return {false, false, kObjectNameNotFound};
      vider = true;
      break;
    default:
      return {false, false, kInvalidParameter};
  }
  if (!vider) return {};
  if (base::Error err = vol_->Setxattr(ctx, nodeID, attribute, {}))
    return {false, false, statutFlux(nodeID, nom, err)};
  return {!exists, exists, kSuccess};
}

// Any failure to read gives 0, not only a missing stream.
uint64_t Service::tailleFlux(const base::Context& ctx, uint64_t nodeID, const std::string& nom) {
  auto v = vol_->Getxattr(ctx, nodeID, nomAttribut(nom));
  return v ? v->size() : 0;
}

// Works on its own copy of the inode. Type is forced to File because the stream may belong to a
// directory, which must not show through.
inode::Inode Service::vueDuFlux(const base::Context& ctx, const OpenRecord& o, inode::Inode ino) {
  ino.RealSize = tailleFlux(ctx, o.nodeID, o.flux);
  ino.Type = inode::Type::File;
  return ino;
}

std::pair<Bytes, uint32_t> Service::lireFlux(const base::Context& ctx, uint64_t nodeID,
                                             const std::string& nom, uint64_t offset,
                                             uint64_t max) {
  auto v = vol_->Getxattr(ctx, nodeID, nomAttribut(nom));
  // Tested before the subtraction below, which would wrap otherwise. For 14 bytes, offset 10 and
  // max 100 give min(100, 4) = 4 bytes; offset 14 gives kEndOfFile.
  if (!v || offset >= v->size()) return {{}, kEndOfFile};
  const uint64_t n = std::min<uint64_t>(max, v->size() - offset);
  return {Bytes(v->begin() + static_cast<std::ptrdiff_t>(offset),
                v->begin() + static_cast<std::ptrdiff_t>(offset + n)),
          kSuccess};
}

uint32_t Service::ecrireFlux(const base::Context& ctx, uint64_t nodeID, const std::string& nom,
                             ByteView data, uint64_t offset) {
  // 1. The cap, before anything is read.
  const uint64_t fin = offset + data.size();
  // fin < offset catches a sum that wrapped past 64 bits. With a cap of 16,384, 10 bytes at 16,380
  // end at 16,390 and are refused.
  if (fin < offset || fin > kCapFlux) {
    traceCap(nom, nodeID, fin);
    return kFileTooLarge;
  }
  // 2-3. The whole new value: a gap before the offset reads as zeros.
  const std::string attribute = nomAttribut(nom);
  auto v = valueOrEmpty(*vol_, ctx, nodeID, attribute);
  if (!v) return traduireErreur(v.error());
  // Grows only, so a write in the middle keeps the bytes after it. On an empty stream, 5 bytes at
  // 10 give ten zeros, then the data.
  if (v->size() < fin) v->resize(fin, 0);
  std::copy(data.begin(), data.end(), v->begin() + static_cast<std::ptrdiff_t>(offset));
  // 4.
  if (base::Error err = vol_->Setxattr(ctx, nodeID, attribute, *v))
    return statutFlux(nodeID, nom, err);
  return kSuccess;
}

base::Error Service::supprimerFlux(const base::Context& ctx, const OpenRecord& o) {
  base::Error err = vol_->Removexattr(ctx, o.nodeID, nomAttribut(o.flux));
  // Already gone counts as removed: two opens may both ask for the removal.
  if (base::Is(err, volume::ErrAttributeAbsent)) return {};
  return err;
}

uint32_t Service::tronquerFlux(const base::Context& ctx, OpenRecord& o, uint64_t size,
                               bool allocation) {
  const std::string attribute = nomAttribut(o.flux);
  auto v = valueOrEmpty(*vol_, ctx, o.nodeID, attribute);
  if (!v) return traduireErreur(v.error());
  if (size == v->size()) return kSuccess;
  if (size > v->size()) {
    // An allocation never grows a stream.
    if (allocation) return kSuccess;
    if (size > kCapFlux) {
      traceCap(o.flux, o.nodeID, size);
      return kFileTooLarge;
    }
  }
  v->resize(size, 0);
  if (base::Error err = vol_->Setxattr(ctx, o.nodeID, attribute, *v))
    return statutFlux(o.nodeID, o.flux, err);
  // mu_ is taken for the flag alone, after the volume calls, and the flag is set only when a new
  // value was stored.
  std::scoped_lock lock(mu_);
  o.modifie = true;
  return kSuccess;
}

Bytes enumererFlux(const inode::Inode& ino) {
  std::vector<std::pair<std::string, uint64_t>> flux;
  if (ino.Type != inode::Type::Directory) flux.emplace_back("::$DATA", ino.RealSize);
  for (const inode::NamedBlob& x : ino.Xattrs) {
    // An attribute named by the bare prefix has no stream name and is left out.
    if (x.Name.size() > kStreamPrefix.size() && x.Name.starts_with(kStreamPrefix)) {
      flux.emplace_back(":" + x.Name.substr(kStreamPrefix.size()) + ":$DATA", x.Value.size());
    }
  }
  Bytes b;
  size_t precedent = 0;
  for (size_t i = 0; i < flux.size(); ++i) {
    const Bytes nom = ntlm::versUTF16(flux[i].first);
    const size_t debut = b.size();
    // The offset to the next entry is known only once that entry starts, so it is filled in one
    // step late and the last entry keeps 0.
    if (i > 0) LE::PutU32(b, precedent, static_cast<uint32_t>(debut - precedent));
    // Entries are padded to 8 bytes: ":Zeta:$DATA" takes 22 in UTF-16, and 24 + 22 = 46 becomes
    // 48.
    b.resize(debut + (24 + nom.size() + 7) / 8 * 8, 0);
    LE::PutU32(b, debut + 4, static_cast<uint32_t>(nom.size()));
    LE::PutU64(b, debut + 8, flux[i].second);
    LE::PutU64(b, debut + 16, flux[i].second);
    std::copy(nom.begin(), nom.end(), b.begin() + static_cast<std::ptrdiff_t>(debut + 24));
    precedent = debut;
  }
  return b;
}

}  // namespace velmorfs::smb
