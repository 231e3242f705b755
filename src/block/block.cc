#include "block/block.h"

#include <algorithm>

#include "base/endian.h"
#include "block/errors.h"
#include "crypto/errors.h"
#include "crypto/primitives.h"

namespace velmorfs::block {
namespace {

base::Error envelopeError(const crypto::Suite& suite) {
  return base::Errorf("{}: suite 0x{:02X}", crypto::ErrEnvelopeSuite,
                      static_cast<unsigned>(suite.ID));
}

base::Error keyLengthError(const crypto::Suite& suite, ByteView key) {
  return base::Errorf("{}: {} octets, attendu {}", crypto::ErrKeyLength, key.size(), suite.KeyLen);
}

base::Error aeadSetupError(const base::Error& cause) {
  return base::Errorf("block: initialisation AEAD en echec: {}", cause);
}

// The AEAD takes exactly a 32-byte key and a 24-byte nonce. A suite whose
// sizes differ passed the earlier checks but cannot be set up; refusing it
// here also keeps the nonce, which lives in the output buffer, from moving
// while the AEAD appends to that buffer.
base::Error setUpAEAD(const crypto::Suite& suite, ByteView key) {
  if (key.size() != crypto::kXChaChaKeyLen) {
    return aeadSetupError(base::Errorf("{}: {} octets, attendu {}", crypto::ErrKeyLength,
                                       key.size(), crypto::kXChaChaKeyLen));
  }
  if (suite.NonceLen != static_cast<int64_t>(crypto::kXChaChaNonceLen)) {
    return aeadSetupError(base::Errorf("{}: {} octets, attendu {}", crypto::ErrNonceLength,
                                       suite.NonceLen, crypto::kXChaChaNonceLen));
  }
  return {};
}

base::Error sizeError(ByteView sealed) {
  return base::Errorf("{}: {} octets, attendu {}", ErrBlockSize, sealed.size(), kSealedSize);
}

}  // namespace

base::Error SealInto(const crypto::Suite& suite, crypto::Random& rnd, ByteView key,
                     ByteView plaintext, std::span<uint8_t> out) {
  if (!suite.EnvelopeFits()) return envelopeError(suite);
  if (plaintext.size() > kPlaintextSize) {
    return base::Errorf("{}: {} octets, maximum {}", ErrPlaintextTooLarge, plaintext.size(),
                        kPlaintextSize);
  }
  if (static_cast<int64_t>(key.size()) != suite.KeyLen) return keyLengthError(suite, key);
  if (out.size() != kSealedSize) {
    return base::Errorf("{}: {} octets produits, attendu {}", ErrBlockSize, out.size(),
                        kSealedSize);
  }

  // A full plaintext is sealed where it lies. A shorter one is copied into
  // one allocation of the full size, filled without zeroing it first, and
  // only the tail beyond the data is drawn.
  Bytes padded;
  ByteView plain = plaintext;
  if (plaintext.size() < kPlaintextSize) {
    padded.reserve(kPlaintextSize);
    padded.assign(plaintext.begin(), plaintext.end());
    padded.resize(kPlaintextSize);
    rnd.Padding(std::span<uint8_t>(padded).subspan(plaintext.size()));
    plain = padded;
  }

  // Checked before the nonce is drawn: the nonce and the AEAD's output
  // then fill `out` exactly.
  VELMORFS_TRY(setUpAEAD(suite, key));

  // Suite byte and nonce first, then the ciphertext and the tag.
  out[0] = suite.ID;
  const std::span<uint8_t> nonce = out.subspan(1, crypto::kXChaChaNonceLen);
  rnd.Nonce(nonce);
  if (base::Error err = crypto::XChaCha20Poly1305SealInto(
          key, nonce, plain, {}, out.subspan(1 + crypto::kXChaChaNonceLen))) {
    return aeadSetupError(err);
  }
  return {};
}

base::Result<Bytes> Seal(const crypto::Suite& suite, crypto::Random& rnd, ByteView key,
                         ByteView plaintext) {
  Bytes out(kSealedSize);
  VELMORFS_TRY(SealInto(suite, rnd, key, plaintext, out));
  return out;
}

base::Result<Bytes> Open(ByteView sealed, ByteView key) {
  Bytes out(kPlaintextSize);
  VELMORFS_TRY(OpenInto(sealed, key, out));
  return out;
}

base::Error OpenInto(ByteView sealed, ByteView key, std::span<uint8_t> out) {
  if (sealed.size() != kSealedSize) return sizeError(sealed);
  VELMORFS_ASSIGN_OR_RETURN(const crypto::Suite* suite, crypto::LookupSuite(sealed[0]));
  if (!suite->EnvelopeFits()) return envelopeError(*suite);
  if (static_cast<int64_t>(key.size()) != suite->KeyLen) return keyLengthError(*suite, key);
  VELMORFS_TRY(setUpAEAD(*suite, key));
  if (out.size() != kPlaintextSize) {
    return base::Errorf("{}: plaintext de {} octets, attendu {}", ErrBlockSize, out.size(),
                        kPlaintextSize);
  }

  const size_t nonceLen = static_cast<size_t>(suite->NonceLen);
  base::Error err = crypto::XChaCha20Poly1305OpenInto(key, sealed.subspan(1, nonceLen),
                                                      sealed.subspan(1 + nonceLen), {}, out);
  if (!err) return {};
  if (base::Is(err, crypto::ErrAuthentication)) return ErrDecryption;
  return aeadSetupError(err);
}

base::Result<Bytes> Address(ByteView sealed) {
  if (sealed.size() != kSealedSize) return base::Fail(sizeError(sealed));
  const crypto::Digest384 digest = crypto::SHA384(sealed);
  return Bytes(digest.begin(), digest.end());
}

base::Error Verify(ByteView sealed, ByteView claimed) {
  if (sealed.size() != kSealedSize) return sizeError(sealed);
  // Hashed into a stack digest: verifying allocates nothing.
  const crypto::Digest384 own = crypto::SHA384(sealed);
  if (!crypto::ConstantTimeEqual(own, claimed)) return ErrAddress;
  return {};
}

base::Error MarshalHeader(std::span<uint8_t> buf, const Header& h) {
  if (buf.size() < kHeaderSize) {
    return base::Errorf("{}: {} octets, requis {}", ErrHeaderBuffer, buf.size(), kHeaderSize);
  }
  std::copy(h.Magic.begin(), h.Magic.end(), buf.begin());
  buf[8] = h.Layout;
  buf[9] = buf[10] = buf[11] = 0;
  base::BigEndian::PutU64(buf, 12, h.Generation);
  return {};
}

base::Result<Header> UnmarshalHeader(ByteView buf, const Magic& expected) {
  if (buf.size() < kHeaderSize) {
    return base::Fail(
        base::Errorf("{}: {} octets, requis {}", ErrHeaderBuffer, buf.size(), kHeaderSize));
  }
  const ByteView found = buf.first(8);
  if (!std::equal(found.begin(), found.end(), expected.begin())) {
    return base::Fail(base::Errorf("{}: {}, attendu {}", ErrTypeStructure, base::Quote(found),
                                   base::Quote(ByteView(expected))));
  }
  if (buf[8] != kLayout) {
    return base::Fail(
        base::Errorf("{}: 0x{:02X}", ErrVersionDisposition, static_cast<unsigned>(buf[8])));
  }
  if (buf[9] != 0 || buf[10] != 0 || buf[11] != 0) return base::Fail(ErrReservedZone);

  Header h;
  std::copy(found.begin(), found.end(), h.Magic.begin());
  h.Layout = buf[8];
  h.Generation = base::BigEndian::U64(buf, 12);
  return h;
}

}  // namespace velmorfs::block
