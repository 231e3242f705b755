#pragma once

// Between the key answer and the mount: the authoriser that signs store
// requests and superblocks, and the store itself.

#include <memory>
#include <string>
#include <string_view>

#include "authz/authz.h"
#include "base/bytes.h"
#include "base/error.h"
#include "crypto/suite.h"
#include "junction/messages.h"
#include "store/store.h"
#include "velmorfsd/line_writer.h"

namespace velmorfs::velmorfsd {

// The authoriser of this device: its signing key from the key answer (the
// suite's private-key length exactly), the capability key and the device
// pseudonym derived from the container key and salt. `random` must outlive
// the authoriser.
base::Result<std::unique_ptr<authz::Authorizer>> construireAutorisation(
    const crypto::Suite& suite, const junction::KeyResponse& cles, base::ByteView container,
    crypto::Random& random);

// The local directory store at `local` when it is given (the address is
// then not looked at); otherwise the remote store at `adresse`, where a
// cleartext "http://" address needs `plaintextAllowed` and is announced on
// `errors`.
base::Result<std::unique_ptr<store::Store>> ouvrirMagasin(const std::string& local,
                                                          std::string_view adresse,
                                                          authz::Authorizer& authorization,
                                                          bool plaintextAllowed,
                                                          const LineWriter& errors);

}  // namespace velmorfs::velmorfsd
