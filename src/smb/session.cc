#include "smb/session.h"

#include <chrono>

#include "base/duration.h"
#include "base/endian.h"
#include "smb/ntlm/utf16.h"
#include "smb/spnego/spnego.h"
#include "smb/trace.h"

namespace velmorfs::smb {

using base::Bytes;
using base::ByteView;
using LE = base::LittleEndian;

namespace {

constexpr uint16_t kCreditsSMB1 = 64;
constexpr int64_t kPlafondCredits = 512;
constexpr uint32_t kTailleTransfert = 65536;
constexpr uint32_t kAccesMaximal = 0x001F01FF;

struct CleConnexion {
  uint64_t id;
};
struct CleEnchainement {
  std::shared_ptr<FileID> slot;
};

Reponse statut(uint32_t s) { return Reponse{{}, s}; }

// StructureSize 4 and a reserved word: LOGOFF, TREE_DISCONNECT, ECHO.
Reponse corpsQuatre() { return Reponse{{4, 0, 0, 0}, kSucces}; }

bool estRequeteSMB1(ByteView m) {
  return m.size() >= 4 && m[0] == 0xFF && m[1] == 'S' && m[2] == 'M' && m[3] == 'B';
}

// The dialects of a NEGOTIATE body, or nothing when it is malformed.
std::optional<std::vector<uint16_t>> lireRequeteNegociation(ByteView corps) {
  if (corps.size() < 36 || LE::U16(corps, 0) != 36) return std::nullopt;
  const uint16_t n = LE::U16(corps, 2);
  if (n < 1 || n > 16 || corps.size() < 36 + 2 * size_t{n}) return std::nullopt;
  std::vector<uint16_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(LE::U16(corps, 36 + 2 * i));
  return out;
}

uint16_t choisirDialecte(const std::vector<uint16_t>& offerts) {
  for (uint16_t d : {kDialecte210, kDialecte202}) {
    if (std::find(offerts.begin(), offerts.end(), d) != offerts.end()) return d;
  }
  return 0;
}

// The buffer that an (offset from the header, length) pair at `at` of a
// body names, or nothing when it does not fit.
std::optional<ByteView> tampon(ByteView corps, size_t at) {
  const uint16_t offset = LE::U16(corps, at);
  const uint16_t longueur = LE::U16(corps, at + 2);
  if (offset < kTailleEnTete || size_t{offset} - kTailleEnTete + longueur > corps.size())
    return std::nullopt;
  return corps.subspan(offset - kTailleEnTete, longueur);
}

// CHANGE_NOTIFY's answer: StructureSize 9 and an empty output buffer.
Bytes corpsNotification() { return Bytes{9, 0, 0, 0, 0, 0, 0, 0}; }

// The identifier of 16 bytes 0xFF: the file the last CREATE of the same
// message opened.
constexpr FileID kIdentifiantEnchaine = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

FileID identifiantA(ByteView corps, size_t at) {
  FileID id{};
  std::copy_n(corps.begin() + static_cast<ptrdiff_t>(at), id.size(), id.begin());
  return id;
}

std::string dernierComposant(const std::string& chemin) {
  const size_t at = chemin.find_last_of("\\/");
  return at == std::string::npos ? chemin : chemin.substr(at + 1);
}

bool memeNomInsensible(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ntlm::majuscules(a) == ntlm::majuscules(b);
}

Reponse reponseSessionSetup(uint32_t s, const Bytes& jeton) {
  Reponse r{Bytes(8), s};
  LE::PutU16(r.corps, 0, 9);
  LE::PutU16(r.corps, 4, 72);
  LE::PutU16(r.corps, 6, static_cast<uint16_t>(jeton.size()));
  r.corps.insert(r.corps.end(), jeton.begin(), jeton.end());
  return r;
}

}  // namespace

base::Context AvecConnexion(const base::Context& ctx, uint64_t connexion) {
  return base::WithValue(ctx, CleConnexion{connexion});
}

std::optional<uint64_t> ConnexionDe(const base::Context& ctx) {
  const auto* v = ctx.Value<CleConnexion>();
  if (v == nullptr) return std::nullopt;
  return v->id;
}

base::Context AvecEnchainement(const base::Context& ctx) {
  return base::WithValue(ctx, CleEnchainement{std::make_shared<FileID>()});
}

FileID lireEnchainement(const base::Context& ctx) {
  const auto* v = ctx.Value<CleEnchainement>();
  return v == nullptr ? FileID{} : *v->slot;
}

void ecrireEnchainement(const base::Context& ctx, const FileID& id) {
  if (const auto* v = ctx.Value<CleEnchainement>()) *v->slot = id;
}

// The one routing table: each command, what it needs of the session, and
// who serves it. Commands absent from it go to the file service.
const Session::Entree Session::kTable[] = {
    {kNegotiate, Exigence::aucune, &Session::negocier},
    {kSessionSetup, Exigence::aucune, &Session::etablirSession},
    {kLogoff, Exigence::aucune, &Session::deconnecter},
    {kTreeConnect, Exigence::authentifiee, &Session::connecterArbre},
    {kTreeDisconnect, Exigence::aucune, &Session::deconnecterArbre},
    {kCancel, Exigence::aucune, &Session::annuler},
    {kEcho, Exigence::aucune, &Session::echo},
    {kChangeNotify, Exigence::arbre, &Session::changeNotify},
};
const Session::Entree Session::kParDefaut = {0xFFFF, Exigence::arbreEtService, &Session::deleguer};

Session::Session(const Serveur& srv, uint64_t connexion, Repondre repondre)
    : srv_(srv), connexion_(connexion), repondre_(std::move(repondre)) {}

uint16_t Session::dialecte() const {
  std::scoped_lock lock(mu_);
  return dialecte_;
}

bool Session::authentifiee() const {
  std::scoped_lock lock(mu_);
  return authentifiee_;
}

void Session::imputerCredits(const EnTete& requete) {
  std::scoped_lock lock(mu_);
  creditsEnCours_ =
      std::max<int64_t>(0, creditsEnCours_ - std::max<int64_t>(1, requete.CreditCharge));
}

uint16_t Session::accorderCredits(const EnTete& requete) {
  std::scoped_lock lock(mu_);
  const int64_t n = std::max<int64_t>(
      1, std::min<int64_t>(requete.CreditDemande, kPlafondCredits - creditsEnCours_));
  creditsEnCours_ += n;
  return static_cast<uint16_t>(n);
}

Identite Session::identite(const EnTete& requete, Bytes& cle) {
  return identiteAvec(accorderCredits(requete), cle);
}

Identite Session::identiteAvec(uint16_t credits, Bytes& cle) {
  std::scoped_lock lock(mu_);
  cle.clear();
  if (authentifiee_) cle.assign(cle_.View().begin(), cle_.View().end());
  return Identite{sessionID_, treeID_, credits, cle};
}

base::Result<Bytes> Session::servirMessage(const base::Context& ctx, ByteView message) {
  if (estRequeteSMB1(message)) {
    tracer("requete SMB1 de compatibilite");
    return reponseNegociationSMB1();
  }
  const base::Context cctx = AvecEnchainement(ctx);
  VELMORFS_ASSIGN_OR_RETURN(std::vector<Membre> membres, DecouperMembres(message));

  // Answers are composed once every member ran: the last one written
  // leaves unchained even when members after it gave no answer.
  struct Piece {
    EnTete requete;
    Reponse reponse;
    bool enchainee;
    Identite id;
    Bytes cle;
  };
  std::vector<Piece> pieces;
  for (const Membre& m : membres) {
    imputerCredits(m.entete);
    Bytes cleAvant;
    {
      std::scoped_lock lock(mu_);
      if (authentifiee_) cleAvant.assign(cle_.View().begin(), cle_.View().end());
    }
    const std::string nom = DescriptionCommande(m.entete.Commande);
    Reponse r;
    if (!cleAvant.empty() && (m.entete.Drapeaux & kDrapeauSigne) &&
        !SignatureValide(m.octets, cleAvant)) {
      r = statut(kAccessDenied);
      tracer("  {} → signature invalide", nom);
    } else {
      const auto t0 = std::chrono::steady_clock::now();
      r = servirCommande(cctx, m);
      const auto ecoule =
          std::chrono::round<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
      if (r.statut == kPending) {
        tracer("  {} → differe", nom);
        // The interim answer: asynchronous, with the AsyncId its completion
        // will carry and the credits granted now; never signed.
        if (r.asyncID == 0) r.asyncID = ++lastAsyncID_;
        Piece p{m.entete, Reponse{{}, kPending}, m.entete.Suivant != 0, {}, {}};
        p.requete.Drapeaux |= kDrapeauAsynchrone;
        p.requete.AsyncID = r.asyncID;
        p.id = identite(m.entete, p.cle);
        p.cle.clear();
        pieces.push_back(std::move(p));
        continue;
      }
      if (m.entete.Commande == kCancel) {
        tracer("  {} ({})", nom, base::FormatDuration(ecoule));
        continue;
      }
      if (r.statut != kSucces) {
        tracer("  {} → {} ({})", nom, DescriptionStatut(r.statut), base::FormatDuration(ecoule));
      } else {
        tracer("  {} ({})", nom, base::FormatDuration(ecoule));
      }
    }
    Piece p{m.entete, std::move(r), m.entete.Suivant != 0, {}, {}};
    p.id = identite(m.entete, p.cle);
    // The LOGOFF answer is signed with the key the session had before it:
    // a client that signs rejects an unsigned answer on a signed session.
    if (m.entete.Commande == kLogoff) p.cle = std::move(cleAvant);
    pieces.push_back(std::move(p));
  }
  Bytes out;
  if (!pieces.empty()) pieces.back().enchainee = false;
  for (Piece& p : pieces) {
    p.id.cle = p.cle;
    Bytes membre = composerReponse(p.id, p.reponse.statut, p.reponse.corps, p.enchainee, p.requete);
    // One member (every READ and WRITE answer) is the frame as it is.
    if (pieces.size() == 1) return membre;
    out.insert(out.end(), membre.begin(), membre.end());
  }
  return out;
}

bool Session::servableInParallel(ByteView message) {
  if (estRequeteSMB1(message)) return false;
  const auto entete = LireEnTete(message);
  if (!entete || entete->Suivant != 0) return false;
  return entete->Commande == kRead || entete->Commande == kWrite || entete->Commande == kQueryInfo;
}

bool Session::answeredInOrder(ByteView message) {
  const auto entete = LireEnTete(message);
  return entete && entete->Commande == kRead;
}

std::optional<uint32_t> Session::verifierExigence(Exigence e) const {
  std::scoped_lock lock(mu_);
  switch (e) {
    case Exigence::aucune:
      return std::nullopt;
    case Exigence::authentifiee:
      if (!authentifiee_) return kAccessDenied;
      return std::nullopt;
    case Exigence::arbre:
      if (!connectee_) return kUserSessionDeleted;
      return std::nullopt;
    case Exigence::arbreEtService:
      if (!connectee_) return kUserSessionDeleted;
      if (srv_.cfg().Service == nullptr) return kNotSupported;
      return std::nullopt;
  }
  return std::nullopt;
}

Reponse Session::servirCommande(const base::Context& ctx, const Membre& m) {
  const Entree* e = &kParDefaut;
  for (const Entree& t : kTable) {
    if (t.code == m.entete.Commande) e = &t;
  }
  if (auto refus = verifierExigence(e->exigence)) return statut(*refus);
  return (this->*(e->methode))(ctx, m);
}

Bytes Session::reponseNegociation(uint16_t dialecte) {
  const Bytes jeton = spnego::EcrireJetonInitialServeur();
  Bytes b(64);
  LE::PutU16(b, 0, 65);
  LE::PutU16(b, 2, 1);  // signing enabled, not required
  LE::PutU16(b, 4, dialecte);
  std::copy(srv_.guid().begin(), srv_.guid().end(), b.begin() + 8);
  LE::PutU32(b, 28, kTailleTransfert);
  LE::PutU32(b, 32, kTailleTransfert);
  LE::PutU32(b, 36, kTailleTransfert);
  LE::PutU64(b, 40, ntlm::versTempsWindows(srv_.horloge().Now()));
  const bool debutNul = srv_.debut() == base::TimePoint{};
  LE::PutU64(b, 48, debutNul ? 0 : ntlm::versTempsWindows(srv_.debut()));
  LE::PutU16(b, 56, 128);
  LE::PutU16(b, 58, static_cast<uint16_t>(jeton.size()));
  b.insert(b.end(), jeton.begin(), jeton.end());
  return b;
}

Bytes Session::reponseNegociationSMB1() {
  {
    std::scoped_lock lock(mu_);
    dialecte_ = kDialecte210;
  }
  const Bytes corps = reponseNegociation(kDialecte210);
  Bytes out(kTailleEnTete);
  EnTete h;
  h.CreditAccorde = kCreditsSMB1;
  EcrireEnTete(out, h);
  out.insert(out.end(), corps.begin(), corps.end());
  return out;
}

Reponse Session::negocier(const base::Context&, const Membre& m) {
  const auto offerts = lireRequeteNegociation(m.Corps());
  if (!offerts) return statut(kInvalidParameter);
  const uint16_t d = choisirDialecte(*offerts);
  if (d == 0) return statut(kNotSupported);
  {
    std::scoped_lock lock(mu_);
    dialecte_ = d;
  }
  tracer("dialecte {:#06x}", d);
  return Reponse{reponseNegociation(d), kSucces};
}

Reponse Session::etablirSession(const base::Context&, const Membre& m) {
  const ByteView corps = m.Corps();
  if (dialecte() == 0 || corps.size() < 24) return statut(kInvalidParameter);
  const auto jeton = tampon(corps, 12);
  if (!jeton) return statut(kInvalidParameter);
  return ntlm_ == nullptr ? premierTour(*jeton) : secondTour(*jeton);
}

Reponse Session::premierTour(ByteView jeton) {
  auto negociation = spnego::LireJetonInitial(jeton);
  if (!negociation) {
    tracer("jeton initial illisible: {}", negociation.error());
    return statut(kInvalidParameter);
  }
  const ByteView types = spnego::LireTypesMecanismes(jeton);
  typesMecanismes_.assign(types.begin(), types.end());
  const Config& cfg = srv_.cfg();
  ntlm_ = ntlm::NouveauServeur(cfg.NomServeur, *cfg.Alea, srv_.horloge());
  ntlm_->AjouterCompte(cfg.Utilisateur, base::AsText(cfg.Secret.View()));
  auto defi = ntlm_->Defi(*negociation);
  if (!defi) {
    tracer("defi impossible: {}", defi.error());
    return statut(kInvalidParameter);
  }
  std::array<uint8_t, 8> id{};
  cfg.Alea->Nonce(id);
  {
    std::scoped_lock lock(mu_);
    sessionID_ = LE::U64(id, 0);
    if (sessionID_ == 0) sessionID_ = 1;
  }
  return reponseSessionSetup(kMoreProcessingRequired, spnego::EcrireDefi(*defi));
}

Reponse Session::secondTour(ByteView jeton) {
  auto authentification = spnego::LireJetonSuivant(jeton);
  if (!authentification) {
    tracer("jeton de reponse illisible: {}", authentification.error());
    return statut(kInvalidParameter);
  }
  if (base::Error err = ntlm_->Authentifier(*authentification)) {
    tracer("authentification refusee");
    return statut(kLogonFailure);
  }
  {
    std::scoped_lock lock(mu_);
    authentifiee_ = true;
    cle_ = base::Secret(ntlm_->CleSession());
  }
  tracer("authentifie: {}", ntlm_->Utilisateur());
  // A client that protects the negotiation with a mechListMIC wants one
  // back, over the mechanism list it sent.
  if (spnego::PorteMIC(jeton) && !typesMecanismes_.empty()) {
    return reponseSessionSetup(
        kSucces, spnego::EcrireAcceptation(ntlm_->SignerMessage(typesMecanismes_, 0)));
  }
  return reponseSessionSetup(kSucces, spnego::EcrireAcceptation());
}

Reponse Session::deconnecter(const base::Context&, const Membre&) {
  fermerOuvertures();
  std::scoped_lock lock(mu_);
  authentifiee_ = false;
  connectee_ = false;
  sessionID_ = 0;
  return corpsQuatre();
}

Reponse Session::connecterArbre(const base::Context&, const Membre& m) {
  const ByteView corps = m.Corps();
  if (corps.size() < 8) return statut(kInvalidParameter);
  const auto brut = tampon(corps, 4);
  if (!brut) return statut(kInvalidParameter);
  const std::string chemin = ntlm::depuisUTF16(*brut);
  const std::string partage = dernierComposant(chemin);
  if (!memeNomInsensible(partage, srv_.cfg().NomPartage)) {
    tracer("partage inconnu: {}", base::Quote(partage));
    return statut(kBadNetworkName);
  }
  {
    std::scoped_lock lock(mu_);
    treeID_ = 1;
    connectee_ = true;
  }
  tracer("arbre connecte: {}", chemin);
  Reponse r{Bytes(16), kSucces};
  LE::PutU16(r.corps, 0, 16);
  r.corps[2] = 1;  // disk
  LE::PutU32(r.corps, 12, kAccesMaximal);
  return r;
}

Reponse Session::deconnecterArbre(const base::Context&, const Membre&) {
  fermerOuvertures();
  std::scoped_lock lock(mu_);
  connectee_ = false;
  treeID_ = 0;
  return corpsQuatre();
}

Reponse Session::annuler(const base::Context&, const Membre& m) {
  // Only a pending CHANGE_NOTIFY can be cancelled; it answers for itself.
  // An asynchronous CANCEL names it by the AsyncId of its interim answer.
  if (m.entete.Drapeaux & kDrapeauAsynchrone) {
    if (auto n = notifications_.takeByAsyncId(m.entete.AsyncID)) servirNotification(*n, kCancelled);
  } else {
    annulerNotification(m.entete.MessageID);
  }
  return statut(kSucces);
}

Reponse Session::echo(const base::Context&, const Membre&) { return corpsQuatre(); }

Reponse Session::changeNotify(const base::Context& ctx, const Membre& m) {
  const ByteView corps = m.Corps();
  if (corps.size() < 32) return statut(kInvalidParameter);
  notification n;
  n.messageID = m.entete.MessageID;
  n.creditCharge = m.entete.CreditCharge;
  n.creditDemande = m.entete.CreditDemande;
  n.fileID = identifiantA(corps, 8);
  n.arbre = (LE::U16(corps, 2) & kWatchTree) != 0;
  // An identifier that names no open wakes at every change.
  if (const auto* r = dynamic_cast<const ResolveurNoeud*>(srv_.cfg().Service)) {
    if (n.fileID == kIdentifiantEnchaine) n.fileID = lireEnchainement(ctx);
    if (const auto dossier = r->NoeudOuvert(n.fileID)) {
      n.dossier = *dossier;
      n.connu = true;
    }
  }
  n.asyncID = ++lastAsyncID_;
  // Announced before it is armed: a delivery that takes it from here on
  // holds its completion until the interim answer is written.
  {
    std::scoped_lock lock(muInterim_);
    unannounced_.insert(n.asyncID);
  }
  if (!notifications_.armer(n)) {
    std::scoped_lock lock(muInterim_);
    unannounced_.erase(n.asyncID);
    return Reponse{corpsNotification(), kNotifyEnumDir};
  }
  tracer("  CHANGE_NOTIFY en attente ({} au total) dossier={} connu={} arbre={}",
         notifications_.compte(), n.dossier, n.connu, n.arbre);
  return Reponse{{}, kPending, n.asyncID};
}

Reponse Session::deleguer(const base::Context& ctx, const Membre& m) {
  Reponse r = srv_.cfg().Service->Servir(ctx, m.entete.Commande, m.entete, m.Corps());
  if (m.entete.Commande == kClose) apresClose(ctx, m, r.statut);
  return r;
}

void Session::apresClose(const base::Context& ctx, const Membre& m, uint32_t s) {
  const ByteView corps = m.Corps();
  if (s == kFileClosed || s == kInvalidParameter || corps.size() < 24) return;
  FileID id = identifiantA(corps, 8);
  if (id == kIdentifiantEnchaine) id = lireEnchainement(ctx);
  fermerVeille(id);
}

void Session::reveillerSi(const reveilEnAttente& r) {
  for (const notification& n : notifications_.prendreSi(r)) servirNotification(n, kNotifyEnumDir);
}

void Session::annulerNotifications() {
  // The connection ends: nothing more is held.
  releaseHeld([](uint64_t) { return true; });
  for (const notification& n : notifications_.prendreTout()) servirNotification(n, kCancelled);
}

void Session::fermerVeille(const FileID& id) {
  for (const notification& n : notifications_.oublier(id)) servirNotification(n, kNotifyCleanup);
}

void Session::annulerNotification(uint64_t messageID) {
  if (auto n = notifications_.retirer(messageID)) servirNotification(*n, kCancelled);
}

void Session::servirNotification(const notification& n, uint32_t s) {
  if (!repondre_) return;
  EnTete requete;
  requete.Commande = kChangeNotify;
  requete.Drapeaux = kDrapeauAsynchrone;
  requete.MessageID = n.messageID;
  requete.AsyncID = n.asyncID;
  requete.CreditCharge = n.creditCharge;
  requete.CreditDemande = n.creditDemande;
  Bytes cle;
  // The interim answer granted the request's credits.
  const Identite id = identiteAvec(0, cle);
  writeCompletion(n.asyncID, composerReponse(id, s, corpsNotification(), false, requete));
}

void Session::writeCompletion(uint64_t asyncID, Bytes reponse) {
  {
    std::scoped_lock lock(muInterim_);
    if (unannounced_.contains(asyncID)) {
      heldCompletions_.emplace_back(asyncID, std::move(reponse));
      return;
    }
  }
  if (base::Error err = repondre_(reponse)) tracer("  notification non servie: {}", err);
}

void Session::replyWritten(ByteView reply) {
  {
    std::scoped_lock lock(muInterim_);
    if (unannounced_.empty()) return;
  }
  std::set<uint64_t> interims;
  for (const Membre& m : DecouperMembres(reply).value_or(std::vector<Membre>{})) {
    if ((m.entete.Drapeaux & kDrapeauAsynchrone) && m.entete.Statut == kPending)
      interims.insert(m.entete.AsyncID);
  }
  if (!interims.empty()) releaseHeld([&](uint64_t a) { return interims.contains(a); });
}

void Session::releaseHeld(const std::function<bool(uint64_t)>& announced) {
  std::vector<Bytes> out;
  {
    std::scoped_lock lock(muInterim_);
    std::erase_if(unannounced_, announced);
    for (auto it = heldCompletions_.begin(); it != heldCompletions_.end();) {
      if (!announced(it->first)) {
        ++it;
        continue;
      }
      out.push_back(std::move(it->second));
      it = heldCompletions_.erase(it);
    }
  }
  for (const Bytes& reponse : out) {
    if (base::Error err = repondre_(reponse)) tracer("  notification non servie: {}", err);
  }
}

void Session::fermerOuvertures() {
  if (auto* f = dynamic_cast<FermeurDeConnexion*>(srv_.cfg().Service)) {
    f->FermerConnexion(base::Background(), connexion_);
  }
}

}  // namespace velmorfs::smb
