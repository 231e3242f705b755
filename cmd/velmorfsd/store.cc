/*
 * Turns the key answer into the device's authoriser, then opens the store that works with it.
 * construireAutorisation checks and decodes the signing key before deriving anything, and stops at
 * the first failure with a message naming the step. ouvrirMagasin picks the local directory or the
 * remote store; only the remote one uses the authoriser, through a pointer, so the authoriser has
 * to outlive it.
 */
#include "velmorfsd/store.h"

#include "base/secret.h"
#include "crypto/derive.h"
#include "crypto/mldsa65.h"
#include "store/local.h"
#include "store/remote.h"
#include "velmorfsd/errors.h"

namespace velmorfs::velmorfsd {

base::Result<std::unique_ptr<authz::Authorizer>> construireAutorisation(
    const crypto::Suite& suite, const junction::KeyResponse& cles, base::ByteView container,
    crypto::Random& random) {
  // The exact length is checked first, so a key made for another suite gets a message with both
  // sizes rather than a decoding error.
  const size_t n = cles.SigningKey.size();
  if (n != static_cast<size_t>(suite.SignaturePrivLen)) {
    return base::Fail(base::Errorf("cle de signature de {} octets, la suite en attend {}", n,
                                   suite.SignaturePrivLen));
  }
  auto cle = crypto::MLDSA65PrivateKey::Decode(cles.SigningKey.View());
  if (!cle) return base::Fail(base::Errorf("cle de signature illisible: {}", cle.error()));
  // This is a view, so its uses have to come before the key is moved into the authoriser further
  // down.
  const base::ByteView publicKey = cle->PublicKey();

  // Checked here although its value serves nothing yet: a key answer that
  // cannot name this device's journal must not start the volume.
  if (auto ref =
          crypto::DeriveJournalRef(suite, cles.ContainerKey.View(), cles.Salt.View(), publicKey);
      !ref) {
    return base::Fail(base::Errorf("reference de journal: {}", ref.error()));
  }
  auto derivedCap = crypto::DeriveCapabilityKey(suite, cles.ContainerKey.View(), cles.Salt.View());
  if (!derivedCap) return base::Fail(base::Errorf("cle de capability: {}", derivedCap.error()));
  // The derived key arrives in an ordinary buffer: it is copied into a secret that New reads from,
  // and the buffer is wiped straight away.
  base::Secret capability(*derivedCap);
  base::Wipe(*derivedCap);

  auto pseudonym =
      crypto::DerivePseudonym(suite, cles.ContainerKey.View(), cles.Salt.View(), publicKey);
  if (!pseudonym) return base::Fail(base::Errorf("pseudonyme de device: {}", pseudonym.error()));

  // The suite and the random source are passed by address and must outlive the authoriser, while
  // the signing key is handed over for good.
  auto a = authz::Authorizer::New(&suite, capability.View(), *pseudonym, &random, std::move(*cle),
                                  container, cles.Generation);
  if (!a) return base::Fail(base::Errorf("autorisation: {}", a.error()));
  return std::move(*a);
}

base::Result<std::unique_ptr<store::Store>> ouvrirMagasin(const std::string& local,
                                                          std::string_view adresse,
                                                          authz::Authorizer& authorization,
                                                          bool plaintextAllowed,
                                                          const LineWriter& errors) {
  // This branch returns before the address is read, so a cleartext address beside a local path is
  // neither refused nor announced.
  if (!local.empty()) {
    auto st = store::NewLocal(local);
    if (!st) return base::Fail(base::Errorf("magasin local: {}", st.error()));
    return std::unique_ptr<store::Store>(std::move(*st));
  }
  // The comparison is exact and lower-case, and the same test sets the cleartext argument of
  // NewRemote below, so the two always agree.
  if (adresse.starts_with("http://")) {
    if (!plaintextAllowed) {
      return base::Fail(base::Errorf(
          "le magasin {} est en clair et -insecure n est pas pose — SPEC-00500 §2.2 impose TLS 1.3",
          adresse));
    }
    // Written before the store is opened, so the line appears even when opening then fails.
    errors("velmorfsd: magasin joint EN CLAIR — developpement uniquement");
  }
  // The store's own time limit (0: 30 s), TLS 1.3 with the system's trust
  // store, cleartext exactly for an "http://" address.
  auto st =
      store::NewRemote(adresse, &authorization, authorization.Pseudonym(),
                       std::chrono::milliseconds(0), std::nullopt, adresse.starts_with("http://"));
  // An empty address also ends here: it passes the scheme test and NewRemote refuses it.
  if (!st) return base::Fail(base::Errorf("magasin distant: {}", st.error()));
  return std::unique_ptr<store::Store>(std::move(*st));
}

}  // namespace velmorfs::velmorfsd
