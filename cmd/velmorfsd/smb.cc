/*
 * Sets up the daemon's SMB service and reports how to reach it. demarrerSMB draws the credentials,
 * then builds the file service, the server and the listener in that order, since each is handed
 * the address of the one before. SmbServer takes ownership of the three, links change
 * notifications to the listener and serves on a task. The connection lines are written only once
 * that task has started, so a failed start prints none of them.
 */
#include "velmorfsd/smb.h"

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/secret.h"

namespace velmorfs::velmorfsd {
namespace {

constexpr size_t kShareLength = 64;
constexpr std::string_view kServerName = "VELMOR";

// Plain ASCII ranges keep the result independent of the locale; the bytes of a multi-byte UTF-8
// character match none of them and are dropped one by one.
bool kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// `n` random bytes in lower-case hexadecimal, held as a secret.
base::Secret randomHex(crypto::Random& alea, size_t n) {
  base::Secret raw(n);
  alea.Key(raw.Mutable());
  std::string text = base::Hex(raw.View());
  base::Secret s(base::AsBytes(text));
  // An ordinary string does not clear its memory, so the hexadecimal copy is wiped once the secret
  // holds it.
  base::Wipe({reinterpret_cast<uint8_t*>(text.data()), text.size()});
  return s;
}

// The view borrows the secret's memory and is valid only while that secret lives.
std::string_view text(const base::Secret& s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

}  // namespace

SmbServer::SmbServer(std::shared_ptr<volume::Volume> vol, std::unique_ptr<smb::Service> service,
                     std::unique_ptr<smb::Serveur> serveur, std::unique_ptr<smb::Ecouteur> ecouteur)
    : vol_(std::move(vol)),
      service_(std::move(service)),
      serveur_(std::move(serveur)),
      ecouteur_(std::move(ecouteur)) {
  // The hooks keep a bare pointer to the listener, which stays valid until the destructor has
  // cleared them.
  smb::Ecouteur* e = ecouteur_.get();
  // Called under the volume's write lock: it only schedules.
  vol_->SurRechargement([e](base::ByteView, base::ByteView) { e->ReveillerNotifications(); });
  service_->ObserverMutations([e](const smb::Mutation& m) { e->SignalerMutation(m); });
}

SmbServer::~SmbServer() {
  Fermer();
  // The volume outlives the listener.
  vol_->SurRechargement({});
  // Members are destroyed in reverse order, so the file service also outlives the listener and
  // must lose its hook here.
  service_->ObserverMutations({});
}

// The task owns copies of the context and the writer, so the caller's may go; it uses this object,
// which is why Fermer must wait for it.
base::Error SmbServer::Servir(const base::Context& stop, LineWriter errors) {
  return task_.Go([this, stop, errors = std::move(errors)](std::stop_token) {
    if (base::Error err = ecouteur_->Servir(stop))
      errors(fmt::format("velmorfsd: serveur SMB: {}", err));
  });
}

void SmbServer::Fermer() {
  // Closing comes first because it makes the listener's Servir return; waiting first could block
  // until the context is cancelled.
  ecouteur_->Fermer();
  task_.Wait();
}

std::string assainirPartage(std::string_view nom) {
  std::string out;
  for (char c : nom) {
    // The limit counts characters kept, not characters read: an accented letter followed by 70 x
    // still gives 64 x.
    if (out.size() == kShareLength) break;
    if (c == ' ') {
      out.push_back('-');
    } else if (kept(c)) {
      out.push_back(c);
    }
  }
  return out.empty() ? "velmor" : out;
}

base::Result<std::unique_ptr<SmbServer>> demarrerSMB(const base::Context& stop,
                                                     const std::string& adresse,
                                                     std::shared_ptr<volume::Volume> vol,
                                                     std::string_view nom, crypto::Random& alea,
                                                     const LineWriter& output,
                                                     const LineWriter& errors) {
  const std::string share = assainirPartage(nom);
  // The password is drawn before the account name, and tests with a fixed random source depend on
  // that order. 32 bytes give 64 hexadecimal digits.
  base::Secret secret = randomHex(alea, 32);
  const base::Secret accountRandom = randomHex(alea, 16);
  const std::string compte = fmt::format("velmor-{}", text(accountRandom));

  auto service = std::make_unique<smb::Service>(vol);

  smb::Config cfg;
  cfg.NomPartage = share;
  cfg.NomServeur = std::string(kServerName);
  cfg.Utilisateur = compte;
  // The server gets its own copy because the password is still needed for the line below.
  cfg.Secret = secret.Copy();
  cfg.Alea = &alea;
  cfg.Service = service.get();
  auto serveur = smb::NouveauServeur(std::move(cfg));
  if (!serveur) return base::Fail(base::Errorf("serveur SMB: {}", serveur.error()));
  auto ecouteur = smb::Ecouter(adresse, **serveur);
  if (!ecouteur) return base::Fail(base::Errorf("serveur SMB: {}", ecouteur.error()));
  // Moving the unique pointers leaves the objects where they are, so the addresses handed out
  // earlier stay valid.
  auto s = std::make_unique<SmbServer>(std::move(vol), std::move(service), std::move(*serveur),
                                       std::move(*ecouteur));
  if (base::Error err = s->Servir(stop, errors)) {
    return base::Fail(base::Errorf("serveur SMB: {}", err));
  }

  // Asked of the listener, since an address with port 0 leaves the choice to the system.
  const uint16_t port = s->Port();
  output(fmt::format("velmorfsd: smb-partage {}", share));
  output(fmt::format("velmorfsd: smb-compte {}", compte));
  output(fmt::format("velmorfsd: smb-port {}", port));
  output(fmt::format("velmorfsd: smb-secret {}", text(secret)));
  output("velmorfsd: monter avec");
  output(fmt::format(
      "  mount_smbfs -o soft \"//{};{}:<smb-secret>@127.0.0.1:{}/{}\" <point de montage>",
      kServerName, compte, port, share));
  return s;
}

}  // namespace velmorfs::velmorfsd
