#include "velmorfsd/smb.h"

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/secret.h"

namespace velmorfs::velmorfsd {
namespace {

constexpr size_t kShareLength = 64;
constexpr std::string_view kNomServeur = "VELMOR";

bool gardee(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// `n` random bytes in lower-case hexadecimal, held as a secret.
base::Secret randomHex(crypto::Random& alea, size_t n) {
  base::Secret brut(n);
  alea.Key(brut.Mutable());
  std::string texte = base::Hex(brut.View());
  base::Secret s(base::AsBytes(texte));
  base::Wipe({reinterpret_cast<uint8_t*>(texte.data()), texte.size()});
  return s;
}

std::string_view texte(const base::Secret& s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

}  // namespace

ServeurSMB::ServeurSMB(std::shared_ptr<volume::Volume> vol, std::unique_ptr<smb::Service> service,
                       std::unique_ptr<smb::Serveur> serveur,
                       std::unique_ptr<smb::Ecouteur> ecouteur)
    : vol_(std::move(vol)),
      service_(std::move(service)),
      serveur_(std::move(serveur)),
      ecouteur_(std::move(ecouteur)) {
  smb::Ecouteur* e = ecouteur_.get();
  // Called under the volume's write lock: it only schedules.
  vol_->SurRechargement([e](base::ByteView, base::ByteView) { e->ReveillerNotifications(); });
  service_->ObserverMutations([e](const smb::Mutation& m) { e->SignalerMutation(m); });
}

ServeurSMB::~ServeurSMB() {
  Fermer();
  // The volume outlives the listener.
  vol_->SurRechargement({});
  service_->ObserverMutations({});
}

base::Error ServeurSMB::Servir(const base::Context& stop, LineWriter erreurs) {
  return task_.Go([this, stop, erreurs = std::move(erreurs)](std::stop_token) {
    if (base::Error err = ecouteur_->Servir(stop))
      erreurs(fmt::format("velmorfsd: serveur SMB: {}", err));
  });
}

void ServeurSMB::Fermer() {
  ecouteur_->Fermer();
  task_.Wait();
}

std::string assainirPartage(std::string_view nom) {
  std::string out;
  for (char c : nom) {
    if (out.size() == kShareLength) break;
    if (c == ' ') {
      out.push_back('-');
    } else if (gardee(c)) {
      out.push_back(c);
    }
  }
  return out.empty() ? "velmor" : out;
}

base::Result<std::unique_ptr<ServeurSMB>> demarrerSMB(const base::Context& stop,
                                                      const std::string& adresse,
                                                      std::shared_ptr<volume::Volume> vol,
                                                      std::string_view nom, crypto::Random& alea,
                                                      const LineWriter& sortie,
                                                      const LineWriter& erreurs) {
  const std::string partage = assainirPartage(nom);
  base::Secret secret = randomHex(alea, 32);
  const base::Secret accountRandom = randomHex(alea, 16);
  const std::string compte = fmt::format("velmor-{}", texte(accountRandom));

  auto service = std::make_unique<smb::Service>(vol);

  smb::Config cfg;
  cfg.NomPartage = partage;
  cfg.NomServeur = std::string(kNomServeur);
  cfg.Utilisateur = compte;
  cfg.Secret = secret.Copy();
  cfg.Alea = &alea;
  cfg.Service = service.get();
  auto serveur = smb::NouveauServeur(std::move(cfg));
  if (!serveur) return base::Fail(base::Errorf("serveur SMB: {}", serveur.error()));
  auto ecouteur = smb::Ecouter(adresse, **serveur);
  if (!ecouteur) return base::Fail(base::Errorf("serveur SMB: {}", ecouteur.error()));
  auto s = std::make_unique<ServeurSMB>(std::move(vol), std::move(service), std::move(*serveur),
                                        std::move(*ecouteur));
  if (base::Error err = s->Servir(stop, erreurs)) {
    return base::Fail(base::Errorf("serveur SMB: {}", err));
  }

  const uint16_t port = s->Port();
  sortie(fmt::format("velmorfsd: smb-partage {}", partage));
  sortie(fmt::format("velmorfsd: smb-compte {}", compte));
  sortie(fmt::format("velmorfsd: smb-port {}", port));
  sortie(fmt::format("velmorfsd: smb-secret {}", texte(secret)));
  sortie("velmorfsd: monter avec");
  sortie(fmt::format(
      "  mount_smbfs -o soft \"//{};{}:<smb-secret>@127.0.0.1:{}/{}\" <point de montage>",
      kNomServeur, compte, port, partage));
  return s;
}

}  // namespace velmorfs::velmorfsd
