/*
 * Builds the server in two steps: NouveauServeur refuses an incomplete configuration, and the
 * private constructor relies on that when it dereferences Alea.
 */
#include "smb/server.h"

#include "base/log.h"
#include "smb/errors.h"
#include "smb/trace.h"

namespace velmorfs::smb {

Serveur::Serveur(Config cfg) : cfg_(std::move(cfg)) {
  // Filled in before Now() below and horloge() dereference the pointer.
  if (cfg_.ClockSource == nullptr) cfg_.ClockSource = &base::SystemClock();
  cfg_.Alea->Nonce(guid_);
  debut_ = cfg_.ClockSource->Now();
}

base::Result<std::unique_ptr<Serveur>> NouveauServeur(Config cfg) {
  if (cfg.NomPartage.empty()) return base::Fail(ErrEmptyShare);
  if (cfg.Utilisateur.empty() || cfg.Secret.empty()) return base::Fail(ErrAccountSecret);
  if (cfg.Alea == nullptr) return base::Fail(ErrRandomAbsent);
  if (TraceProtocol()) base::SetLogMicroseconds(true);
  return std::unique_ptr<Serveur>(new Serveur(std::move(cfg)));
}

}  // namespace velmorfs::smb
