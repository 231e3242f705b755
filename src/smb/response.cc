/*
 * Cuts received messages into members, builds answers, and signs or checks single members.
 * SplitMembers returns views into the message, which must outlive them. composerReponse writes
 * body and padding, then the header, and calls Signer last because the MAC covers them all.
 * Signing and checking both count the 16 signature bytes at 48 as zero.
 */
#include "smb/response.h"

#include <algorithm>

#include "base/endian.h"
#include "crypto/primitives.h"
#include "smb/errors.h"

namespace velmorfs::smb {

using base::Bytes;
using base::ByteView;
using LE = base::LittleEndian;

base::Result<std::vector<CompoundMember>> SplitMembers(ByteView message) {
  std::vector<CompoundMember> out;
  ByteView rest = message;
  for (;;) {
    VELMORFS_ASSIGN_OR_RETURN(EnTete h, LireEnTete(rest));
    if (h.Suivant == 0) {
      out.push_back({h, rest});
      return out;
    }
    // A member is at least a header long, so each turn shortens rest and the loop ends. With 200
    // bytes and NextCommand 120, 80 remain.
    if (h.Suivant < kHeaderSize || h.Suivant > rest.size()) {
      return base::Fail(
          base::Errorf("{}: NextCommand {} pour {} octets", ErrHeader, h.Suivant, rest.size()));
    }
    out.push_back({h, rest.first(h.Suivant)});
    rest = rest.subspan(h.Suivant);
  }
}

Bytes composerReponse(const Identity& id, uint32_t status, ByteView body, bool chained,
                      const EnTete& request) {
  static constexpr uint8_t kErrorBody[8] = {9, 0, 0, 0, 0, 0, 0, 0};
  if (status != kSuccess && status != kMoreProcessingRequired && body.empty()) body = kErrorBody;
  const size_t longueur = kHeaderSize + body.size();
  // A length of 73 needs 7 bytes to reach 80; the outer % 8 turns the 8 computed for an aligned 72
  // into 0.
  const size_t filling = chained ? (8 - longueur % 8) % 8 : 0;
  // The body copied once, not written over zeros first (a READ answer
  // carries up to 64 KiB).
  Bytes out;
  out.reserve(longueur + filling);
  out.resize(kHeaderSize);
  out.insert(out.end(), body.begin(), body.end());
  out.resize(longueur + filling);

  EnTete h = request;
  h.CreditAccorde = id.credits;
  h.Statut = status;
  h.Suivant = chained ? static_cast<uint32_t>(out.size()) : 0;
  h.TreeID = id.treeID;
  h.SessionID = id.sessionID;
  // Drops the flag copied from the request; Signer sets it again only when there is a key.
  h.Drapeaux &= ~kSignedFlag;
  h.Signature = {};
  EcrireEnTete(out, h);
  Signer(out, id.cle.get());
  return out;
}

void Signer(std::span<uint8_t> member, const crypto::HMACSHA256Key* cle) {
  if (member.size() < kHeaderSize || cle == nullptr) return;
  // Set before the MAC is taken, because the flags are part of what it covers.
  LE::PutU32(member, 16, LE::U32(member, 16) | kSignedFlag);
  std::fill_n(member.begin() + 48, 16, uint8_t{0});
  const auto mac = cle->MAC({member});
  std::copy_n(mac.begin(), 16, member.begin() + 48);
}

void Signer(std::span<uint8_t> member, ByteView cle) {
  if (cle.empty()) return;
  const crypto::HMACSHA256Key keyed(cle);
  Signer(member, &keyed);
}

bool ValidSignature(ByteView member, const crypto::HMACSHA256Key& cle) {
  if (member.size() < kHeaderSize) return false;
  // The member as signed, its signature field zero, without copying its
  // (up to 64 KiB of) data.
  static constexpr std::array<uint8_t, 16> kZeros{};
  // The three pieces give the MAC the same byte sequence that Signer hashed in one.
  const auto mac = cle.MAC({member.first(48), kZeros, member.subspan(kHeaderSize)});
  return crypto::ConstantTimeEqual(ByteView(mac).first(16), member.subspan(48, 16));
}

bool ValidSignature(ByteView member, ByteView cle) {
  return ValidSignature(member, crypto::HMACSHA256Key(cle));
}

}  // namespace velmorfs::smb
