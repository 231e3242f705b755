#include "crypto/primitives.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <climits>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "crypto/errors.h"

namespace velmorfs::crypto {
namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;

// An empty span may hold a null pointer, which several library entry points
// refuse even with a length of zero.
const uint8_t kNoByte = 0;
const uint8_t* ptr(ByteView b) { return b.empty() ? &kNoByte : b.data(); }
uint8_t* mutPtr(std::span<uint8_t> b) {
  return b.empty() ? const_cast<uint8_t*>(&kNoByte) : b.data();
}

// The library's oldest queued error, clearing the queue so a later failure
// does not report a stale one.
std::string opensslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "cause inconnue";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

[[noreturn]] void fatalPrimitive(std::string_view what) {
  base::Fatal(fmt::format("{}: {}: {}", ErrPrimitive, what, opensslError()));
}

base::Error primitiveError(std::string_view what) {
  return base::Errorf("{}: {}: {}", ErrPrimitive, what, opensslError());
}

base::Error checkLen(ByteView b, size_t want, const base::Error& err) {
  if (b.size() != want) return base::Errorf("{}: {} octets, attendu {}", err, b.size(), want);
  return {};
}

// Fetched once: fetching by name takes locks and a lookup on every call.
struct Modern {
  EVP_MD* sha256;
  EVP_MD* sha384;
  EVP_MAC* hmac;
  EVP_CIPHER* aes256gcm;
  EVP_CIPHER* chacha20poly1305;
};

const Modern& modern() {
  static const Modern m = [] {
    Modern r{};
    r.sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (r.sha256 == nullptr) fatalPrimitive("SHA-256 indisponible");
    r.sha384 = EVP_MD_fetch(nullptr, "SHA2-384", nullptr);
    if (r.sha384 == nullptr) fatalPrimitive("SHA-384 indisponible");
    r.hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (r.hmac == nullptr) fatalPrimitive("HMAC indisponible");
    r.aes256gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (r.aes256gcm == nullptr) fatalPrimitive("AES-256-GCM indisponible");
    r.chacha20poly1305 = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (r.chacha20poly1305 == nullptr) fatalPrimitive("ChaCha20-Poly1305 indisponible");
    return r;
  }();
  return m;
}

// The legacy algorithms live in a library context of their own, so that
// loading the legacy provider never makes MD4 or RC4 reachable through the
// default context the rest of the process uses. Created on first use and
// kept for the life of the process.
struct Legacy {
  OSSL_LIB_CTX* ctx;
  EVP_MD* md4;
  EVP_MD* md5;
  EVP_MAC* hmac;
  EVP_CIPHER* rc4;
};

const Legacy& legacy() {
  static const Legacy l = [] {
    Legacy r{};
    r.ctx = OSSL_LIB_CTX_new();
    if (r.ctx == nullptr) fatalPrimitive("contexte des algorithmes anciens");
    if (OSSL_PROVIDER_load(r.ctx, "legacy") == nullptr) fatalPrimitive("fournisseur legacy");
    if (OSSL_PROVIDER_load(r.ctx, "default") == nullptr) fatalPrimitive("fournisseur default");
    r.md4 = EVP_MD_fetch(r.ctx, "MD4", nullptr);
    if (r.md4 == nullptr) fatalPrimitive("MD4 indisponible");
    r.md5 = EVP_MD_fetch(r.ctx, "MD5", nullptr);
    if (r.md5 == nullptr) fatalPrimitive("MD5 indisponible");
    r.hmac = EVP_MAC_fetch(r.ctx, "HMAC", nullptr);
    if (r.hmac == nullptr) fatalPrimitive("HMAC indisponible");
    r.rc4 = EVP_CIPHER_fetch(r.ctx, "RC4", nullptr);
    if (r.rc4 == nullptr) fatalPrimitive("RC4 indisponible");
    return r;
  }();
  return l;
}

void sodiumReady() {
  static const bool ready = [] {
    if (sodium_init() < 0)
      base::Fatal(fmt::format("{}: initialisation de libsodium", ErrPrimitive));
    return true;
  }();
  (void)ready;
}

template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, ByteView data, std::string_view name) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(ptr(data), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    fatalPrimitive(name);
  }
  return out;
}

template <size_t N>
std::array<uint8_t, N> hmac(EVP_MAC* mac, const char* digestName, ByteView key, ByteView data,
                            std::string_view name) {
  std::array<uint8_t, N> out{};
  MacCtx ctx(EVP_MAC_CTX_new(mac));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName), 0),
      OSSL_PARAM_construct_end(),
  };
  size_t len = 0;
  // A non-null key pointer even for an empty key: a null one means "keep
  // the previous key", and there is none.
  if (ctx == nullptr || EVP_MAC_init(ctx.get(), ptr(key), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), ptr(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != N) {
    fatalPrimitive(name);
  }
  return out;
}

// HMAC-SHA-256 on a context kept by each thread and keyed anew at every
// use. A context made per call fetches its digest by name, and OpenSSL's
// HKDF makes one per HMAC, both under locks every thread shares: block keys
// derived on eight threads came no faster than on one.
class threadHMAC {
 public:
  static constexpr size_t kSize = 32;

  threadHMAC() : ctx_(EVP_MAC_CTX_new(modern().hmac)) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA2-256"), 0),
        OSSL_PARAM_construct_end(),
    };
    if (ctx_ == nullptr || EVP_MAC_CTX_set_params(ctx_.get(), params) != 1) {
      fatalPrimitive("HMAC-SHA-256");
    }
  }

  // This thread's context.
  static threadHMAC& mine() {
    thread_local threadHMAC h;
    return h;
  }

  // HMAC(key, the parts one after the other) into out; false on the
  // library's failure.
  [[nodiscard]] bool mac(ByteView key, std::initializer_list<ByteView> parts,
                         std::span<uint8_t, kSize> out) {
    size_t len = 0;
    // A non-null key pointer even for an empty key: a null one keeps the
    // previous key.
    if (EVP_MAC_init(ctx_.get(), ptr(key), key.size(), nullptr) != 1) return false;
    for (ByteView p : parts) {
      if (!p.empty() && EVP_MAC_update(ctx_.get(), p.data(), p.size()) != 1) return false;
    }
    return EVP_MAC_final(ctx_.get(), out.data(), &len, out.size()) == 1 && len == kSize;
  }

  // Keys the context with zeros, so that no state drawn from a secret key
  // stays in it after its use.
  void forget() {
    static constexpr std::array<uint8_t, kSize> kZeros{};
    (void)EVP_MAC_init(ctx_.get(), kZeros.data(), kZeros.size(), nullptr);
  }

 private:
  MacCtx ctx_;
};

}  // namespace

Digest256 SHA256(ByteView data) { return digest<32>(modern().sha256, data, "SHA-256"); }

Digest384 SHA384(ByteView data) { return digest<48>(modern().sha384, data, "SHA-384"); }

Digest256 HMACSHA256(ByteView key, ByteView data) { return HMACSHA256Parts(key, {data}); }

Digest256 HMACSHA256Parts(ByteView key, std::initializer_list<ByteView> parts) {
  Digest256 out{};
  threadHMAC& h = threadHMAC::mine();
  const bool done = h.mac(key, parts, out);
  h.forget();
  if (!done) fatalPrimitive("HMAC-SHA-256");
  return out;
}

// The one-step SHA-256 interface: its context is a plain value that a
// copy duplicates, where an EVP context copy allocates. Deprecated in
// OpenSSL 3 but kept there, with the same assembly behind it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

struct HMACSHA256Key::States {
  SHA256_CTX inner;
  SHA256_CTX outer;
};

HMACSHA256Key::HMACSHA256Key(ByteView key) : states_(std::make_unique<States>()) {
  constexpr size_t kBlock = SHA256_CBLOCK;
  std::array<uint8_t, kBlock> pad{};
  // A key longer than a block is replaced by its hash (RFC 2104).
  if (key.size() > kBlock) {
    const Digest256 h = SHA256(key);
    std::copy(h.begin(), h.end(), pad.begin());
  } else {
    std::copy(key.begin(), key.end(), pad.begin());
  }
  for (uint8_t& b : pad) b ^= 0x36;
  bool done = SHA256_Init(&states_->inner) == 1 &&
              SHA256_Update(&states_->inner, pad.data(), pad.size()) == 1;
  for (uint8_t& b : pad) b ^= 0x36 ^ 0x5c;
  done = done && SHA256_Init(&states_->outer) == 1 &&
         SHA256_Update(&states_->outer, pad.data(), pad.size()) == 1;
  base::Wipe(pad);
  if (!done) fatalPrimitive("HMAC-SHA-256");
}

HMACSHA256Key::~HMACSHA256Key() {
  base::Wipe(std::span(reinterpret_cast<uint8_t*>(states_.get()), sizeof(States)));
}

Digest256 HMACSHA256Key::MAC(std::initializer_list<ByteView> parts) const {
  Digest256 out{};
  States s = *states_;
  bool done = true;
  for (ByteView p : parts) {
    if (!p.empty()) done = done && SHA256_Update(&s.inner, p.data(), p.size()) == 1;
  }
  done = done && SHA256_Final(out.data(), &s.inner) == 1 &&
         SHA256_Update(&s.outer, out.data(), out.size()) == 1 &&
         SHA256_Final(out.data(), &s.outer) == 1;
  base::Wipe(std::span(reinterpret_cast<uint8_t*>(&s), sizeof s));
  if (!done) fatalPrimitive("HMAC-SHA-256");
  return out;
}

#pragma GCC diagnostic pop

Digest128 MD4(ByteView data) { return digest<16>(legacy().md4, data, "MD4"); }

Digest128 MD5(ByteView data) { return digest<16>(legacy().md5, data, "MD5"); }

Digest128 HMACMD5(ByteView key, ByteView data) {
  return hmac<16>(legacy().hmac, "MD5", key, data, "HMAC-MD5");
}

Bytes RC4(ByteView key, ByteView data) {
  // RC4 keys are 1 to 256 bytes; callers pass fixed 16-byte session keys.
  if (key.empty() || key.size() > 256) {
    base::Fatal(fmt::format("{}: RC4: {} octets", ErrKeyLength, key.size()));
  }
  Bytes out(data.size());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr ||
      EVP_EncryptInit_ex2(ctx.get(), legacy().rc4, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1 ||
      EVP_EncryptInit_ex2(ctx.get(), nullptr, key.data(), nullptr, nullptr) != 1) {
    fatalPrimitive("RC4");
  }
  for (size_t off = 0; off < data.size();) {
    const int chunk = static_cast<int>(std::min<size_t>(data.size() - off, INT_MAX / 2));
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data() + off, &len, data.data() + off, chunk) != 1 ||
        len != chunk) {
      fatalPrimitive("RC4");
    }
    off += static_cast<size_t>(chunk);
  }
  return out;
}

base::Result<Bytes> HKDFSHA256(ByteView ikm, ByteView salt, ByteView info, size_t length) {
  constexpr size_t kHash = threadHMAC::kSize;
  constexpr size_t kMax = 255 * kHash;
  if (length > kMax) {
    return base::Fail(base::Errorf("{}: {} octets, au plus {}", ErrOutputLength, length, kMax));
  }
  Bytes out(length);
  if (length == 0) return out;

  // Without a salt the extraction is keyed with a hash length of zeros.
  static constexpr std::array<uint8_t, kHash> kNoSalt{};
  threadHMAC& h = threadHMAC::mine();
  std::array<uint8_t, kHash> prk{};
  std::array<uint8_t, kHash> t{};  // T(i), the expansion's last block
  bool done = h.mac(salt.empty() ? ByteView(kNoSalt) : salt, {ikm}, prk);
  for (size_t i = 1, at = 0; done && at < length; ++i) {
    const uint8_t counter = static_cast<uint8_t>(i);
    // T(i) = HMAC(PRK, T(i - 1) | info | i), T(0) empty.
    done = h.mac(prk, {ByteView(t.data(), i == 1 ? 0 : kHash), info, ByteView(&counter, 1)}, t);
    const size_t n = std::min(kHash, length - at);
    std::copy_n(t.begin(), n, out.begin() + static_cast<ptrdiff_t>(at));
    at += n;
  }
  h.forget();
  base::Wipe(prk);
  base::Wipe(t);
  if (!done) {
    base::Wipe(out);
    return base::Fail(primitiveError("HKDF-SHA-256"));
  }
  return out;
}

namespace {

// Feeds data through EVP_*Update in pieces that fit its int lengths.
template <class Update>
bool updateAll(Update update, EVP_CIPHER_CTX* ctx, uint8_t* out, ByteView in) {
  for (size_t off = 0; off < in.size();) {
    const int chunk = static_cast<int>(std::min<size_t>(in.size() - off, INT_MAX / 2));
    int len = 0;
    if (update(ctx, out == nullptr ? nullptr : out + off, &len, in.data() + off, chunk) != 1) {
      return false;
    }
    // Both AEADs are stream modes: every byte in gives one byte out at once.
    if (out != nullptr && len != chunk) return false;
    off += static_cast<size_t>(chunk);
  }
  return true;
}

// XChaCha20-Poly1305 is HChaCha20 of the key and the nonce's first 16 bytes,
// then IETF ChaCha20-Poly1305 under that subkey with the nonce 0^4 || n[16..24].
// libsodium gives HChaCha20; OpenSSL's ChaCha20-Poly1305 runs the bulk, with
// vector code about three times as fast here as libsodium's for 64 KiB blocks.
class XChaChaCipher {
 public:
  XChaChaCipher(ByteView key, ByteView nonce) {
    sodiumReady();
    crypto_core_hchacha20(subkey_.data(), nonce.data(), key.data(), nullptr);
    std::copy(nonce.begin() + 16, nonce.end(), ietfNonce_.begin() + 4);
  }
  ~XChaChaCipher() { sodium_memzero(subkey_.data(), subkey_.size()); }
  XChaChaCipher(const XChaChaCipher&) = delete;
  XChaChaCipher& operator=(const XChaChaCipher&) = delete;

  // Writes ciphertext then tag at `out` (plaintext.size() + 16 bytes).
  bool Seal(ByteView plaintext, ByteView aad, uint8_t* out) {
    int finalLen = 0;
    return ctx_ != nullptr &&
           EVP_EncryptInit_ex2(ctx_.get(), modern().chacha20poly1305, subkey_.data(),
                               ietfNonce_.data(), nullptr) == 1 &&
           updateAll(EVP_EncryptUpdate, ctx_.get(), nullptr, aad) &&
           updateAll(EVP_EncryptUpdate, ctx_.get(), out, plaintext) &&
           EVP_EncryptFinal_ex(ctx_.get(), out + plaintext.size(), &finalLen) == 1 &&
           finalLen == 0 &&
           EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAEADTagLen),
                               out + plaintext.size()) == 1;
  }

  // Decrypts ciphertext||tag into `out` (sealed.size() - 16 bytes); false on
  // any failure, authentication included.
  bool Open(ByteView sealed, ByteView aad, uint8_t* out) {
    const ByteView ct = sealed.first(sealed.size() - kAEADTagLen);
    std::array<uint8_t, kAEADTagLen> tag{};
    std::copy(sealed.end() - kAEADTagLen, sealed.end(), tag.begin());
    int finalLen = 0;
    const bool ok = ctx_ != nullptr &&
                    EVP_DecryptInit_ex2(ctx_.get(), modern().chacha20poly1305, subkey_.data(),
                                        ietfNonce_.data(), nullptr) == 1 &&
                    updateAll(EVP_DecryptUpdate, ctx_.get(), nullptr, aad) &&
                    updateAll(EVP_DecryptUpdate, ctx_.get(), out, ct) &&
                    EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG,
                                        static_cast<int>(tag.size()), tag.data()) == 1 &&
                    EVP_DecryptFinal_ex(ctx_.get(), out + ct.size(), &finalLen) == 1;
    ERR_clear_error();
    return ok;
  }

 private:
  std::array<uint8_t, crypto_core_hchacha20_OUTPUTBYTES> subkey_{};
  std::array<uint8_t, 12> ietfNonce_{};
  CipherCtx ctx_{EVP_CIPHER_CTX_new()};
};

}  // namespace

base::Error XChaCha20Poly1305SealInto(ByteView key, ByteView nonce, ByteView plaintext,
                                      ByteView aad, std::span<uint8_t> out) {
  VELMORFS_TRY(checkLen(key, kXChaChaKeyLen, ErrKeyLength));
  VELMORFS_TRY(checkLen(nonce, kXChaChaNonceLen, ErrNonceLength));
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return base::Errorf("{}: XChaCha20-Poly1305: message de {} octets", ErrPrimitive,
                        plaintext.size());
  }
  if (out.size() != plaintext.size() + kAEADTagLen) {
    return base::Errorf("{}: XChaCha20-Poly1305: sortie de {} octets pour {}", ErrPrimitive,
                        out.size(), plaintext.size());
  }
  XChaChaCipher cipher(key, nonce);
  if (!cipher.Seal(plaintext, aad, out.data())) return primitiveError("XChaCha20-Poly1305");
  return {};
}

base::Error XChaCha20Poly1305Seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad,
                                  Bytes& out) {
  const size_t at = out.size();
  out.resize(at + plaintext.size() + kAEADTagLen);
  if (base::Error err = XChaCha20Poly1305SealInto(key, nonce, plaintext, aad,
                                                  std::span<uint8_t>(out).subspan(at))) {
    out.resize(at);
    return err;
  }
  return {};
}

base::Result<Bytes> XChaCha20Poly1305Open(ByteView key, ByteView nonce, ByteView sealed,
                                          ByteView aad) {
  Bytes out(sealed.size() < kAEADTagLen ? 0 : sealed.size() - kAEADTagLen);
  VELMORFS_TRY(XChaCha20Poly1305OpenInto(key, nonce, sealed, aad, out));
  return out;
}

base::Error XChaCha20Poly1305OpenInto(ByteView key, ByteView nonce, ByteView sealed, ByteView aad,
                                      std::span<uint8_t> out) {
  VELMORFS_TRY(checkLen(key, kXChaChaKeyLen, ErrKeyLength));
  VELMORFS_TRY(checkLen(nonce, kXChaChaNonceLen, ErrNonceLength));
  if (sealed.size() < kAEADTagLen) return ErrAuthentication;
  if (out.size() != sealed.size() - kAEADTagLen) {
    return base::Errorf("{}: XChaCha20-Poly1305: sortie de {} octets pour {}", ErrPrimitive,
                        out.size(), sealed.size() - kAEADTagLen);
  }
  XChaChaCipher cipher(key, nonce);
  if (!cipher.Open(sealed, aad, mutPtr(out))) {
    base::Wipe(out);
    return ErrAuthentication;
  }
  return {};
}

base::Result<Bytes> AES256GCMSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  VELMORFS_TRY(checkLen(key, kAESGCMKeyLen, ErrKeyLength));
  VELMORFS_TRY(checkLen(nonce, kAESGCMNonceLen, ErrNonceLength));
  Bytes out(plaintext.size() + kAEADTagLen);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int finalLen = 0;
  if (ctx == nullptr ||
      EVP_EncryptInit_ex2(ctx.get(), modern().aes256gcm, key.data(), nonce.data(), nullptr) != 1 ||
      !updateAll(EVP_EncryptUpdate, ctx.get(), nullptr, aad) ||
      !updateAll(EVP_EncryptUpdate, ctx.get(), out.data(), plaintext) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &finalLen) != 1 ||
      finalLen != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAEADTagLen),
                          out.data() + plaintext.size()) != 1) {
    return base::Fail(primitiveError("AES-256-GCM"));
  }
  return out;
}

base::Result<Bytes> AES256GCMOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  VELMORFS_TRY(checkLen(key, kAESGCMKeyLen, ErrKeyLength));
  VELMORFS_TRY(checkLen(nonce, kAESGCMNonceLen, ErrNonceLength));
  if (sealed.size() < kAEADTagLen) return base::Fail(ErrAuthentication);
  const ByteView ct = sealed.first(sealed.size() - kAEADTagLen);
  std::array<uint8_t, kAEADTagLen> tag{};
  std::copy(sealed.end() - kAEADTagLen, sealed.end(), tag.begin());

  Bytes out(ct.size());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr ||
      EVP_DecryptInit_ex2(ctx.get(), modern().aes256gcm, key.data(), nonce.data(), nullptr) != 1 ||
      !updateAll(EVP_DecryptUpdate, ctx.get(), nullptr, aad) ||
      !updateAll(EVP_DecryptUpdate, ctx.get(), out.data(), ct) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                          tag.data()) != 1) {
    base::Wipe(out);
    return base::Fail(primitiveError("AES-256-GCM"));
  }
  int finalLen = 0;
  // Plaintext written so far is unauthenticated until the final check.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + ct.size(), &finalLen) != 1) {
    ERR_clear_error();
    base::Wipe(out);
    return base::Fail(ErrAuthentication);
  }
  return out;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(ptr(a), ptr(b), a.size()) == 0;
}

}  // namespace velmorfs::crypto
