// The superblock record. Its signature is copied by the parser and checked
// apart (mldsa65_verify); the bytes after it are not examined.

#include "commit/superblock.h"

#include <algorithm>

#include "crypto/suite.h"
#include "fuzz.h"

namespace velmorfs::fuzz {

// Checks that a superblock record the parser accepts is written back with the same bytes. Seeds
// offers two well-formed records, one with a zero signature and one passed through MarshalSigned
// with a constant fill for the signature. The fuzz entry pads its input, parses it, marshals the
// result with the signature just parsed, and compares the two images. Both take the default suite,
// so seeds and parser agree on the signature length.
std::vector<Seed> Seeds() {
  const crypto::Suite& suite = crypto::DefaultSuite();
  commit::Superblock genesis;
  genesis.TreeGeneration = 1;
  genesis.CommitCounter = 0;
  genesis.NextNodeID = 4;
  genesis.TimestampSec = 1'700'000'000;
  genesis.TimestampNsec = 42;
  genesis.InodeRoot = base::Bytes(48, 0x10);
  genesis.Salt = base::Bytes(32, 0x20);
  commit::Superblock next = genesis;
  next.CommitCounter = 9;
  next.NextNodeID = 1 << 20;
  next.PrevBlock = base::Bytes(48, 0x30);
  next.PrevGeneration = 1;
  next.Features = {commit::kRestoreCompat | commit::kCompatReservation, 0, 0};
  const size_t sigLen = static_cast<size_t>(suite.SignatureLen);
  const auto g = genesis.Marshal(suite, base::Bytes(sigLen, 0));
  const auto n = commit::MarshalSigned(
      next, suite,
      [&](base::ByteView) -> base::Result<base::Bytes> { return base::Bytes(sigLen, 0x5C); });
  VELMORFS_FUZZ_CHECK(g.has_value() && n.has_value());
  return {{"genesis", Trimmed(*g)}, {"signed", Trimmed(*n)}};
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  const crypto::Suite& suite = crypto::DefaultSuite();
  const base::Bytes in = fuzz::Padded(data, size, 65536);
  const auto sb = commit::UnmarshalSuperblock(suite, in);
  if (!sb) return 0;
  fuzz::Accept();
  const auto again = sb->Marshal(suite, sb->Signature);
  VELMORFS_FUZZ_CHECK(again.has_value());
  // The comparison ends where the signature does: an accepted input may carry a tail that differs
  // from what Marshal writes.
  const size_t examined = commit::kSignedLen + sb->Signature.size();
  VELMORFS_FUZZ_CHECK(std::equal(in.begin(), in.begin() + examined, again->begin()));
  const auto signedBytes = commit::SignedBytes(in);
  VELMORFS_FUZZ_CHECK(signedBytes.has_value() && signedBytes->size() == commit::kSignedLen);
  return 0;
}
