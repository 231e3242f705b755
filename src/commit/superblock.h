#pragma once

// Superblock: the root record of one version of the volume, chained to the
// previous version and signed by the device that published it.
//
// Plaintext (65,536 bytes, big-endian):
//   0    20  header: magic VLFSSUPR, layout 1, generation = TreeGeneration
//   20    8  CommitCounter       28   8  NextNodeID
//   36    8  TimestampSec        44   4  TimestampNsec
//   48   48  InodeRoot           96  48  PrevBlock (zero when absent)
//   144   8  PrevGeneration      152 32  Salt
//   184   8  Compat   192  8  Incompat   200  8  RoCompat
//   208   8  reserved, zero
//   216 3309 signature           3525    zeros to the end
// The signed part is bytes 0 to 215: everything but the signature.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/suite.h"

namespace velmorfs::commit {

// Compat bits this system sets; every other bit, and the Incompat and
// RoCompat words, are carried from the base superblock unchanged.
inline constexpr uint64_t kRestoreCompat = 0x2;      // a restored tree, or made while restoring
inline constexpr uint64_t kCompatReservation = 0x4;  // only raised NextNodeID

inline constexpr size_t kSignedLen = 216;
inline constexpr size_t kSignatureOffset = kSignedLen;

struct Features {
  uint64_t Compat = 0;
  uint64_t Incompat = 0;
  uint64_t RoCompat = 0;
  bool operator==(const Features&) const = default;
};

// Signs the signed bytes of a superblock; the answer must be SignatureLen
// bytes long.
using Signer = std::function<base::Result<base::Bytes>(base::ByteView signedBytes)>;
// True when `signature` over `signedBytes` was made by this device.
using Verifier = std::function<bool(base::ByteView signedBytes, base::ByteView signature)>;

struct Superblock {
  uint64_t TreeGeneration = 0;
  uint64_t CommitCounter = 0;
  uint64_t NextNodeID = 0;
  int64_t TimestampSec = 0;
  uint32_t TimestampNsec = 0;
  base::Bytes InodeRoot;
  base::Bytes PrevBlock;  // empty: absent (a freshly built genesis superblock)
  uint64_t PrevGeneration = 0;
  base::Bytes Salt;  // the container salt, written in every superblock
  commit::Features Features;
  // Filled by parsing only: Marshal takes the signature as an argument.
  base::Bytes Signature;

  // The 65,536-byte plaintext with `signature` at offset 216. The genesis
  // superblock is written with SignatureLen zero bytes.
  base::Result<base::Bytes> Marshal(const crypto::Suite& suite, base::ByteView signature) const;

  bool operator==(const Superblock&) const = default;
};

// The first 216 bytes of a serialised superblock, a view into `plaintext`.
base::Result<base::ByteView> SignedBytes(base::ByteView plaintext);

// Strict parser: the first failure is returned and no superblock with it.
// The signature is copied, not verified; bytes after it are not examined.
base::Result<Superblock> UnmarshalSuperblock(const crypto::Suite& suite, base::ByteView plaintext);

// Serialises with a zero signature, has `sign` sign the signed bytes, and
// serialises again with that signature: both agree on bytes 0 to 215.
base::Result<base::Bytes> MarshalSigned(const Superblock& sb, const crypto::Suite& suite,
                                        const Signer& sign);

// Passes the signed bytes of `plaintext` and the signature parsed from it to
// `verify`; false when the plaintext is too short to hold them.
bool VerifySignature(const Verifier& verify, base::ByteView plaintext, const Superblock& parsed);

}  // namespace velmorfs::commit
