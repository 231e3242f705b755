/*
 * Converts a superblock to and from a fixed-offset plaintext and handles the signature over its
 * first kSignedLen bytes. MarshalSigned serialises once with a zero signature, has the signed
 * range signed, then serialises again with the result. UnmarshalSuperblock reads the same offsets
 * back and refuses non-zero reserved bytes or a zero salt; it does not check the signature. That
 * is left to VerifySignature, which needs both the raw plaintext and the superblock parsed from
 * it.
 */
#include "commit/superblock.h"

#include <algorithm>

#include "base/endian.h"
#include "block/block.h"
#include "commit/errors.h"

namespace velmorfs::commit {
namespace {

using base::BigEndian;

// Each offset is the previous one plus that field's width, starting after the 20-byte header: 48 +
// 48 = 96 for PrevBlock, 152 + 32 = 184 for Compat. Changing one width moves everything behind it
// and breaks stored superblocks.
constexpr size_t kOffCommitCounter = 20;
constexpr size_t kOffNextNodeID = 28;
constexpr size_t kOffTimestampSec = 36;
constexpr size_t kOffTimestampNsec = 44;
constexpr size_t kOffInodeRoot = 48;
constexpr size_t kOffPrevBlock = 96;
constexpr size_t kOffPrevGeneration = 144;
constexpr size_t kOffSalt = 152;
constexpr size_t kOffCompat = 184;
constexpr size_t kOffIncompat = 192;
constexpr size_t kOffRoCompat = 200;
constexpr size_t kOffReserved = 208;
// The widths the layout gives addresses and the salt.
constexpr size_t kAddrField = 48;
constexpr size_t kSaltField = 32;

size_t len(int64_t n) { return static_cast<size_t>(n); }

// Copies `v` into its field; a value that is not the field's width (a suite
// whose sizes this layout cannot hold) is refused instead of shifting the
// fields after it.
base::Error putField(std::span<uint8_t> buf, size_t off, size_t width, base::ByteView v,
                     const base::Error& err) {
  if (v.size() != width) return base::Errorf("{}: {} octets, attendu {}", err, v.size(), width);
  std::copy(v.begin(), v.end(), buf.begin() + static_cast<ptrdiff_t>(off));
  return {};
}

// Does not check the range; the caller must have made sure that off + n lies within `b`.
base::Bytes copyOf(base::ByteView b, size_t off, size_t n) {
  return base::Bytes(b.begin() + static_cast<ptrdiff_t>(off),
                     b.begin() + static_cast<ptrdiff_t>(off + n));
}

}  // namespace

// Writes the `signature` argument and ignores the Signature member, which lets MarshalSigned
// serialise the same superblock with a placeholder and then with the real value.
base::Result<base::Bytes> Superblock::Marshal(const crypto::Suite& suite,
                                              base::ByteView signature) const {
  if (InodeRoot.size() != len(suite.AddressLen)) {
    return base::Fail(base::Errorf("{}: racine d inodes de {} octets, attendu {}", ErrAddressLength,
                                   InodeRoot.size(), suite.AddressLen));
  }
  // An empty PrevBlock is allowed and means that there is none; any other length must match the
  // suite.
  if (!PrevBlock.empty() && PrevBlock.size() != len(suite.AddressLen)) {
    return base::Fail(base::Errorf("{}: superbloc precedent de {} octets, attendu {}",
                                   ErrAddressLength, PrevBlock.size(), suite.AddressLen));
  }
  if (Salt.size() != len(suite.SaltLen)) {
    return base::Fail(
        base::Errorf("{}: {} octets, attendu {}", ErrSaltLength, Salt.size(), suite.SaltLen));
  }
  if (signature.size() != len(suite.SignatureLen)) {
    return base::Fail(base::Errorf("{}: {} octets, attendu {}", ErrSignatureLength,
                                   signature.size(), suite.SignatureLen));
  }

  base::Bytes out(block::kPlaintextSize, 0);
  VELMORFS_TRY(block::MarshalHeader(
      out, block::Header{block::MagicSuperblock, block::kLayout, TreeGeneration}));
  BigEndian::PutU64(out, kOffCommitCounter, CommitCounter);
  BigEndian::PutU64(out, kOffNextNodeID, NextNodeID);
  // The cast keeps the bit pattern, so a time before the epoch survives: -1 is stored as eight
  // 0xFF bytes and the cast in UnmarshalSuperblock gives -1 again.
  BigEndian::PutU64(out, kOffTimestampSec, static_cast<uint64_t>(TimestampSec));
  BigEndian::PutU32(out, kOffTimestampNsec, TimestampNsec);
  VELMORFS_TRY(putField(out, kOffInodeRoot, kAddrField, InodeRoot, ErrAddressLength));
  // Left out when empty, since putField would refuse a width of 0; the field keeps the zeros that
  // `out` was created with and is parsed as 48 zero bytes, not as an empty value.
  if (!PrevBlock.empty()) {
    VELMORFS_TRY(putField(out, kOffPrevBlock, kAddrField, PrevBlock, ErrAddressLength));
  }
  BigEndian::PutU64(out, kOffPrevGeneration, PrevGeneration);
  VELMORFS_TRY(putField(out, kOffSalt, kSaltField, Salt, ErrSaltLength));
  BigEndian::PutU64(out, kOffCompat, Features.Compat);
  BigEndian::PutU64(out, kOffIncompat, Features.Incompat);
  BigEndian::PutU64(out, kOffRoCompat, Features.RoCompat);
  if (kSignatureOffset + signature.size() > out.size()) {
    return base::Fail(base::Errorf("{}: {} octets, attendu {}", ErrSignatureLength,
                                   signature.size(), suite.SignatureLen));
  }
  std::copy(signature.begin(), signature.end(),
            out.begin() + static_cast<ptrdiff_t>(kSignatureOffset));
  return out;
}

// Returns a view, not a copy, so the plaintext must outlive the result.
base::Result<base::ByteView> SignedBytes(base::ByteView plaintext) {
  if (plaintext.size() < kSignedLen) {
    return base::Fail(
        base::Errorf("{}: {} octets, requis {}", ErrShortBuffer, plaintext.size(), kSignedLen));
  }
  return plaintext.first(kSignedLen);
}

base::Result<Superblock> UnmarshalSuperblock(const crypto::Suite& suite, base::ByteView buf) {
  const size_t sigLen = len(suite.SignatureLen);
  const size_t need = kSignatureOffset + sigLen;
  // Comes before any field is read, because the copies below do not check their ranges.
  if (buf.size() < need) {
    return base::Fail(base::Errorf("{}: {} octets, requis {}", ErrShortBuffer, buf.size(), need));
  }
  VELMORFS_ASSIGN_OR_RETURN(block::Header h, block::UnmarshalHeader(buf, block::MagicSuperblock));
  // The reserved bytes must be zero, and the error gives the offset of the first one that is not.
  for (size_t off = kOffReserved; off < kSignedLen; ++off) {
    if (buf[off] != 0) return base::Fail(base::Errorf("{}: offset {}", ErrReservedZone, off));
  }

  Superblock sb;
  sb.TreeGeneration = h.Generation;
  sb.CommitCounter = BigEndian::U64(buf, kOffCommitCounter);
  sb.NextNodeID = BigEndian::U64(buf, kOffNextNodeID);
  sb.TimestampSec = static_cast<int64_t>(BigEndian::U64(buf, kOffTimestampSec));
  sb.TimestampNsec = BigEndian::U32(buf, kOffTimestampNsec);
  sb.InodeRoot = copyOf(buf, kOffInodeRoot, kAddrField);
  sb.PrevBlock = copyOf(buf, kOffPrevBlock, kAddrField);
  sb.PrevGeneration = BigEndian::U64(buf, kOffPrevGeneration);
  sb.Salt = copyOf(buf, kOffSalt, kSaltField);
  sb.Features.Compat = BigEndian::U64(buf, kOffCompat);
  sb.Features.Incompat = BigEndian::U64(buf, kOffIncompat);
  sb.Features.RoCompat = BigEndian::U64(buf, kOffRoCompat);
  sb.Signature = copyOf(buf, kSignatureOffset, sigLen);

  if (std::all_of(sb.Salt.begin(), sb.Salt.end(), [](uint8_t b) { return b == 0; })) {
    return base::Fail(base::Errorf("{}: sel nul", ErrSaltLength));
  }
  return sb;
}

base::Result<base::Bytes> MarshalSigned(const Superblock& sb, const crypto::Suite& suite,
                                        const Signer& sign) {
  // Marshal insists on the suite's signature length, so the first pass needs a filler of exactly
  // that size.
  const base::Bytes zero(len(suite.SignatureLen), 0);
  VELMORFS_ASSIGN_OR_RETURN(base::Bytes unsignedBytes, sb.Marshal(suite, zero));
  // `toSign` points into unsignedBytes, which therefore has to stay alive and unchanged until
  // `sign` returns.
  VELMORFS_ASSIGN_OR_RETURN(base::ByteView toSign, SignedBytes(unsignedBytes));
  auto signature = sign(toSign);
  if (!signature) return base::Fail(base::Errorf("commit: signature: {}", signature.error()));
  // A signer that returns the wrong length is caught here, by Marshal's own length check.
  return sb.Marshal(suite, *signature);
}

// Verifies the bytes as they were read instead of serialising `parsed` again, so `parsed` must
// come from this same plaintext. A plaintext shorter than the signed range counts as a failed
// verification, not as an error.
bool VerifySignature(const Verifier& verify, base::ByteView plaintext, const Superblock& parsed) {
  auto signedBytes = SignedBytes(plaintext);
  if (!signedBytes) return false;
  return verify(*signedBytes, parsed.Signature);
}

}  // namespace velmorfs::commit
