/*
 * Asks OpenSSL which ALPN protocol a session settled on and returns it as an owned string.
 */
#include "crypto/tls.h"

#include <openssl/ssl.h>

namespace velmorfs::crypto {

std::string NegotiatedALPN(const void* sslSession) {
  if (sslSession == nullptr) return {};
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(static_cast<const SSL*>(sslSession), &proto, &len);
  // The name is not null-terminated, so its length bounds the copy.
  return proto == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(proto), len);
}

}  // namespace velmorfs::crypto
