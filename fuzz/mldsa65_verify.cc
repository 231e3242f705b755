// ML-DSA-65 verification of a signature from outside (a superblock's), under
// a fixed public key. The input is the signature, then the message.

#include <algorithm>

#include "crypto/mldsa65.h"
#include "fuzz.h"

namespace velmorfs::fuzz {
namespace {

const crypto::MLDSA65PrivateKey& key() {
  static const crypto::MLDSA65PrivateKey k = [] {
    auto made = crypto::MLDSA65PrivateKey::FromSeed(base::Bytes(crypto::kMLDSA65SeedLen, 0x65));
    VELMORFS_FUZZ_CHECK(made.has_value());
    return std::move(*made);
  }();
  return k;
}

}  // namespace

std::vector<Seed> Seeds() {
  std::vector<Seed> seeds;
  for (std::string_view msg : {"", "superbloc signe"}) {
    auto sig = key().Sign(base::AsBytes(msg), {});
    VELMORFS_FUZZ_CHECK(sig.has_value());
    sig->insert(sig->end(), msg.begin(), msg.end());
    seeds.push_back({msg.empty() ? "empty" : "message", std::move(*sig)});
  }
  return seeds;
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  // A signature of any other length is refused before it is decoded: short
  // inputs are completed with zeros so that every run reaches the decoder.
  const size_t sigLen = std::min(size, crypto::kMLDSA65SignatureLen);
  const base::Bytes sig = fuzz::Padded(data, sigLen, crypto::kMLDSA65SignatureLen);
  const base::ByteView msg(data + sigLen, size - sigLen);
  if (crypto::MLDSA65Verify(fuzz::key().PublicKey(), msg, {}, sig)) {
    fuzz::Accept();
  }
  return 0;
}
