#include "nfs/rpc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/endian.h"
#include "nfs/errors.h"
#include "nfs/xdr.h"

namespace velmorfs::nfs {

namespace {
constexpr uint32_t kDernierFragment = 0x80000000u;
constexpr uint32_t kAppel = 0;
constexpr uint32_t kReponse = 1;
constexpr uint32_t kAcceptee = 0;
constexpr uint32_t kVersionRPC = 2;
}  // namespace

base::Error Assembleur::Ajouter(base::ByteView octets) {
  if (err_) return err_;
  while (!octets.empty()) {
    if (!dansFragment_) {
      const size_t n = std::min(octets.size(), sizeof entete_ - enteteLu_);
      std::copy_n(octets.begin(), n, entete_ + enteteLu_);
      enteteLu_ += n;
      octets = octets.subspan(n);
      if (enteteLu_ < sizeof entete_) break;
      enteteLu_ = 0;
      const uint32_t mot = base::BigEndian::U32(entete_, 0);
      restant_ = mot & ~kDernierFragment;
      dernier_ = (mot & kDernierFragment) != 0;
      entame_ = true;
      total_ += restant_;
      if (total_ > kPlafond) {
        err_ = base::Errorf("{}: {} octets accumules", ErrMessagePlafond, total_);
        return err_;
      }
      dansFragment_ = true;
    }
    const size_t n = std::min(octets.size(), restant_);
    courant_.insert(courant_.end(), octets.begin(), octets.begin() + static_cast<ptrdiff_t>(n));
    octets = octets.subspan(n);
    restant_ -= n;
    if (restant_ > 0) break;
    dansFragment_ = false;
    if (dernier_) {
      prets_.push_back(std::move(courant_));
      courant_ = {};
      total_ = 0;
      entame_ = false;
    }
  }
  return {};
}

std::optional<base::Bytes> Assembleur::Suivant() {
  if (prets_.empty()) return std::nullopt;
  base::Bytes b = std::move(prets_.front());
  prets_.pop_front();
  return b;
}

bool Assembleur::EnCours() const { return entame_ || enteteLu_ > 0; }

base::Result<base::Bytes> EncoderEnregistrement(base::ByteView reponse) {
  if (reponse.size() > kPlafond) {
    return base::Fail(base::Errorf("{}: {} octets", ErrMessagePlafond, reponse.size()));
  }
  base::Bytes out;
  out.reserve(4 + reponse.size());
  base::BigEndianAppender a(out);
  a.U32(kDernierFragment | static_cast<uint32_t>(reponse.size()));
  a.Append(reponse);
  return out;
}

base::Result<Appel> DecoderAppel(base::ByteView enregistrement) {
  Lecteur l(enregistrement);
  Appel a;
  a.Xid = l.Uint32();
  if (const uint32_t type = l.Uint32(); type != kAppel) {
    return base::Fail(base::MakeError(
        fmt::format("rpc: type de message {}, attendu un appel", type), {ErrAppelMalforme}));
  }
  if (const uint32_t v = l.Uint32(); v != kVersionRPC) {
    return base::Fail(
        base::MakeError(fmt::format("rpc: version RPC {}, attendu 2", v), {ErrAppelMalforme}));
  }
  a.Programme = l.Uint32();
  a.Version = l.Uint32();
  a.Procedure = l.Uint32();
  for (int i = 0; i < 2; ++i) {  // credential, then verifier
    (void)l.Uint32();
    (void)l.OpaqueVariable();
  }
  if (l.Err()) return base::Fail(base::Errorf("rpc: en-tete illisible: {}", l.Err()));
  const base::ByteView reste = l.ResteOctets();
  a.Arguments.assign(reste.begin(), reste.end());
  return a;
}

void WriteAcceptedHeader(Ecrivain& e, uint32_t xid, uint32_t statut) {
  e.Uint32(xid);
  e.Uint32(kReponse);
  e.Uint32(kAcceptee);
  e.Uint32(0);  // AUTH_NONE
  e.Uint32(0);
  e.Uint32(statut);
}

base::Bytes EncoderReponseAcceptee(uint32_t xid, uint32_t statut, base::ByteView corps) {
  Ecrivain e;
  WriteAcceptedHeader(e, xid, statut);
  e.Opaque(corps);
  return std::move(e).Prendre();
}

void BeginRecord(Ecrivain& e) { e.Uint32(0); }

base::Error FinishRecord(Ecrivain& e) {
  const size_t taille = e.Longueur() - 4;
  if (taille > kPlafond) return base::Errorf("{}: {} octets", ErrMessagePlafond, taille);
  e.PutUint32At(0, kDernierFragment | static_cast<uint32_t>(taille));
  return {};
}

std::string NomFamille(int famille) {
  switch (famille) {
    case AF_INET:
      return "AF_INET";
    case AF_INET6:
      return "AF_INET6";
    case AF_UNIX:
      return "AF_UNIX";
    default:
      return fmt::format("famille {}", famille);
  }
}

namespace {
bool estTCP(const AdressePair& p) { return p.Famille == AF_INET || p.Famille == AF_INET6; }
}  // namespace

base::Error VerifierPortSource(const AdressePair& pair) {
  if (!estTCP(pair)) {
    return base::Errorf("{}: adresse de type {}", ErrPortNonPrivilegie, NomFamille(pair.Famille));
  }
  if (pair.Port >= 1024) return base::Errorf("{}: port {}", ErrPortNonPrivilegie, pair.Port);
  return {};
}

std::string DescriptionPort(const AdressePair& pair) {
  return estTCP(pair) ? std::to_string(pair.Port) : "inconnu";
}

base::Result<std::pair<std::string, std::string>> DecouperAdresse(std::string_view adresse) {
  auto refus = [&](std::string_view motif) {
    return base::Fail(base::MakeError(fmt::format("address {}: {}", adresse, motif), {}));
  };
  std::string_view hote, port;
  if (!adresse.empty() && adresse.front() == '[') {
    const size_t fin = adresse.find(']');
    if (fin == std::string_view::npos) return refus("missing ']' in address");
    if (fin + 1 >= adresse.size() || adresse[fin + 1] != ':')
      return refus("missing port in address");
    hote = adresse.substr(1, fin - 1);
    port = adresse.substr(fin + 2);
  } else {
    const size_t deux = adresse.rfind(':');
    if (deux == std::string_view::npos) return refus("missing port in address");
    hote = adresse.substr(0, deux);
    if (hote.find(':') != std::string_view::npos) return refus("too many colons in address");
    port = adresse.substr(deux + 1);
  }
  return std::pair{std::string(hote), std::string(port)};
}

base::Error VerifierAdresseEcoute(std::string_view adresse) {
  auto parts = DecouperAdresse(adresse);
  if (!parts) return base::Errorf("rpc: adresse d ecoute illisible: {}", parts.error());
  const std::string& hote = parts->first;
  bool boucle = false;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, hote.c_str(), &v4) == 1) {
    boucle = (ntohl(v4.s_addr) >> 24) == 127;
  } else if (inet_pton(AF_INET6, hote.c_str(), &v6) == 1) {
    boucle = IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  if (!boucle) {
    return base::MakeError(
        fmt::format("rpc: ecoute sur {} refusee — boucle locale exclusivement", hote),
        {ErrEcouteRefusee});
  }
  return {};
}

}  // namespace velmorfs::nfs
