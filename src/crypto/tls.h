#pragma once

// The little the store's HTTP client needs to know of a TLS session that
// the HTTP library opened: only this package calls OpenSSL.

#include <string>

namespace velmorfs::crypto {

// The application protocol that ALPN selected on an OpenSSL session handle
// (an `SSL*` handed over as an opaque pointer); empty when none was.
std::string NegotiatedALPN(const void* sslSession);

}  // namespace velmorfs::crypto
