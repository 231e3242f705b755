/*
 * Hashes the blocks of the right size together, then walks the whole input again and hands each
 * such block the next digest in line. Both passes must apply the same size test, or digests would
 * go to the wrong blocks. Results stand at the index of their input block.
 */
#include "block/batch.h"

#include "block/block.h"
#include "block/errors.h"
#include "crypto/primitives.h"
#include "crypto/sha384_each.h"

namespace velmorfs::block {
namespace {

// The digests of the blocks of the right size, in order; the others are
// left out.
std::vector<crypto::Digest384> digestsOfSized(std::span<const base::ByteView> sealed) {
  std::vector<base::ByteView> sized;
  sized.reserve(sealed.size());
  for (const base::ByteView b : sealed) {
    if (b.size() == kSealedSize) sized.push_back(b);
  }
  return crypto::SHA384Each(sized);
}

}  // namespace

std::vector<base::Result<base::Bytes>> AddressEach(std::span<const base::ByteView> sealed) {
  const std::vector<crypto::Digest384> digests = digestsOfSized(sealed);
  std::vector<base::Result<base::Bytes>> out;
  out.reserve(sealed.size());
  // Counts digests, not blocks: if the second of three blocks has a wrong size, digests[1] belongs
  // to the third.
  size_t next = 0;
  for (const base::ByteView b : sealed) {
    if (b.size() != kSealedSize) {
      out.push_back(Address(b));  // its size error, nothing hashed
      continue;
    }
    const crypto::Digest384& d = digests[next++];
    out.push_back(base::Bytes(d.begin(), d.end()));
  }
  return out;
}

std::vector<base::Error> VerifyEach(std::span<const base::ByteView> sealed,
                                    std::span<const base::ByteView> claimed) {
  const std::vector<crypto::Digest384> digests = digestsOfSized(sealed);
  // Entries start as empty errors, meaning success, so only failures are written. A block without
  // a claim gets ErrAddress.
  std::vector<base::Error> out(sealed.size());
  size_t next = 0;
  for (size_t i = 0; i < sealed.size(); ++i) {
    if (sealed[i].size() != kSealedSize) {
      out[i] = Address(sealed[i]).error();  // its size error, nothing hashed
    } else if (const crypto::Digest384& own = digests[next++];
               i >= claimed.size() || !crypto::ConstantTimeEqual(own, claimed[i])) {
      out[i] = ErrAddress;
    }
  }
  return out;
}

}  // namespace velmorfs::block
