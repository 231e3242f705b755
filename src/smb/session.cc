/*
 * Serves the SMB2 messages of one connection: it checks signatures, keeps the credit account,
 * carries the client through negotiation, login and tree connection, and passes other commands to
 * the configured file service. A message is split into members, each is routed through a table,
 * and the answers are composed after the last one ran; a batch of WRITEs takes the same checks but
 * reaches the service in one call. Login, tree and credit state is shared under mu_. A
 * CHANGE_NOTIFY stays pending and is completed later through the reply callback, and muInterim_
 * guards the rule that its completion never overtakes the interim answer.
 */
#include "smb/session.h"

#include <chrono>
#include <string_view>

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

// Written straight into the answer to an SMB1 request, without grantCredits, so creditsInProgress_
// does not include them.
constexpr uint16_t kCreditsSMB1 = 64;
constexpr int64_t kCreditCap = 512;
constexpr uint32_t kTransferSize = 65536;
constexpr uint32_t kAccessMaximal = 0x001F01FF;

// The type itself is the key: the context is searched by type, so the struct must not be reused
// for another value.
struct CleConnexion {
  uint64_t id;
};
// The slot is shared by pointer because a context is passed as const: a CREATE writes into it and
// later members, holding the same context, read the new identifier.
struct CleEnchainement {
  std::shared_ptr<FileID> slot;
};

Reply status(uint32_t s) { return Reply{{}, s}; }

// StructureSize 4 and a reserved word: LOGOFF, TREE_DISCONNECT, ECHO.
Reply fourBodies() { return Reply{{4, 0, 0, 0}, kSuccess}; }

bool estRequeteSMB1(ByteView m) {
  // The size test comes first and shields the four byte reads from a shorter message.
  return m.size() >= 4 && m[0] == 0xFF && m[1] == 'S' && m[2] == 'M' && m[3] == 'B';
}

// The dialects of a NEGOTIATE body, or nothing when it is malformed.
std::optional<std::vector<uint16_t>> lireRequeteNegociation(ByteView body) {
  // The fixed part is 36 bytes and the dialects follow it, two bytes each: with n = 3 the body
  // needs at least 42. More than 16 dialects counts as malformed.
  if (body.size() < 36 || LE::U16(body, 0) != 36) return std::nullopt;
  const uint16_t n = LE::U16(body, 2);
  if (n < 1 || n > 16 || body.size() < 36 + 2 * size_t{n}) return std::nullopt;
  std::vector<uint16_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(LE::U16(body, 36 + 2 * i));
  return out;
}

uint16_t choisirDialecte(const std::vector<uint16_t>& offered) {
  // The server's order decides, not the client's: a client offering both dialects gets kDialect210
  // wherever it stands in the list. Zero means no common dialect.
  for (uint16_t d : {kDialect210, kDialect202}) {
    if (std::find(offered.begin(), offered.end(), d) != offered.end()) return d;
  }
  return 0;
}

// The buffer that an (offset from the header, length) pair at `at` of a
// body names, or nothing when it does not fit.
std::optional<ByteView> buffer(ByteView body, size_t at) {
  // The caller must have checked that the body holds the four bytes at `at`. Offsets count from
  // the header, so a body view is 64 less: offset 88 and length 40 name body bytes 24 to 63. The
  // lower bound is tested before the subtraction, and the sum is done in size_t so that it cannot
  // wrap at 16 bits.
  const uint16_t offset = LE::U16(body, at);
  const uint16_t longueur = LE::U16(body, at + 2);
  if (offset < kHeaderSize || size_t{offset} - kHeaderSize + longueur > body.size())
    return std::nullopt;
  return body.subspan(offset - kHeaderSize, longueur);
}

// CHANGE_NOTIFY's answer: StructureSize 9 and an empty output buffer.
Bytes bodyNotification() { return Bytes{9, 0, 0, 0, 0, 0, 0, 0}; }

// The identifier of 16 bytes 0xFF: the file the last CREATE of the same
// message opened.
constexpr FileID kChainedIdentifier = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Checks no length: the body must hold 16 bytes from `at` on. Both callers read at 8 and have made
// sure of at least 24 bytes.
FileID identifierA(ByteView body, size_t at) {
  FileID id{};
  std::copy_n(body.begin() + static_cast<ptrdiff_t>(at), id.size(), id.begin());
  return id;
}

// "\\server\share" gives "share"; a path without a separator is returned whole, and one ending in
// a separator gives an empty name.
std::string dernierComposant(const std::string& chemin) {
  const size_t at = chemin.find_last_of("\\/");
  return at == std::string::npos ? chemin : chemin.substr(at + 1);
}

bool memeNomInsensible(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ntlm::majuscules(a) == ntlm::majuscules(b);
}

// A signed member whose signature does not hold under the session's key:
// refused, and said in the trace.
bool badSignature(const CompoundMember& m, const crypto::HMACSHA256Key* key) {
  // Nothing to verify counts as not bad: before login there is no key, and an unsigned request
  // passes because NEGOTIATE announces signing as enabled but not required.
  if (key == nullptr || (m.header.Drapeaux & kSignedFlag) == 0 || ValidSignature(m.octets, *key)) {
    return false;
  }
  if (TraceProtocol()) tracer("  {} → signature invalide", DescriptionCommande(m.header.Commande));
  return true;
}

// When a command's handler starts, only while the trace is on: its line
// says how long the handler took.
using TraceClock = std::chrono::steady_clock;
std::optional<TraceClock::time_point> traceStart() {
  if (!TraceProtocol()) return std::nullopt;
  return TraceClock::now();
}
std::optional<std::chrono::microseconds> traceElapsed(std::optional<TraceClock::time_point> start) {
  if (!start) return std::nullopt;
  return std::chrono::round<std::chrono::microseconds>(TraceClock::now() - *start);
}

// The trace line of a command served, with its status when not a success;
// nothing is formatted while the trace is off.
void traceServed(uint16_t command, uint32_t status,
                 std::optional<std::chrono::microseconds> elapsed) {
  // elapsed is empty when the trace was off as the command started, so turning it on midway gives
  // no line with a made-up duration.
  if (!TraceProtocol() || !elapsed) return;
  if (status != kSuccess) {
    tracer("  {} → {} ({})", DescriptionCommande(command), DescriptionStatut(status),
           base::FormatDuration(*elapsed));
  } else {
    tracer("  {} ({})", DescriptionCommande(command), base::FormatDuration(*elapsed));
  }
}

// Eight fixed bytes, then the token. The token's offset counts from the header, hence 64 + 8 = 72,
// and its length must fit in 16 bits.
Reply sessionSetupReply(uint32_t s, const Bytes& token) {
  Reply r{Bytes(8), s};
  LE::PutU16(r.body, 0, 9);
  LE::PutU16(r.body, 4, 72);
  LE::PutU16(r.body, 6, static_cast<uint16_t>(token.size()));
  r.body.insert(r.body.end(), token.begin(), token.end());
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

// Gives the same zero identifier for a message alone, which has no slot, and for a compound in
// which no member has written one yet.
FileID lireEnchainement(const base::Context& ctx) {
  const auto* v = ctx.Value<CleEnchainement>();
  return v == nullptr ? FileID{} : *v->slot;
}

void writeChaining(const base::Context& ctx, const FileID& id) {
  // Without a slot this does nothing, so the caller need not know whether its request was part of
  // a compound.
  if (const auto* v = ctx.Value<CleEnchainement>()) *v->slot = id;
}

// The one routing table: each command, what it needs of the session, and
// who serves it. Commands absent from it go to the file service.
const Session::EntryPoint Session::kTable[] = {
    {kNegotiate, Requirement::no, &Session::negocier},
    {kSessionSetup, Requirement::no, &Session::etablirSession},
    {kLogoff, Requirement::no, &Session::deconnecter},
    {kTreeConnect, Requirement::authentifiee, &Session::connecterArbre},
    {kTreeDisconnect, Requirement::no, &Session::deconnecterArbre},
    {kCancel, Requirement::no, &Session::cancel},
    {kEcho, Requirement::no, &Session::echo},
    {kChangeNotify, Requirement::arbre, &Session::changeNotify},
};
// Its code is never compared, because servirCommande searches kTable alone. Its requirement is
// also what servirWrites checks, so that grouped WRITEs meet the same condition as routed ones.
const Session::EntryPoint Session::kDefault = {0xFFFF, Requirement::treeAndService,
                                               &Session::delegate};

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

void Session::chargeCredits(const EnTete& request) {
  std::scoped_lock lock(mu_);
  // A request costs at least one credit, even with a CreditCharge of 0. The floor at zero absorbs
  // credits that were never counted here, such as those of the SMB1 answer.
  creditsInProgress_ =
      std::max<int64_t>(0, creditsInProgress_ - std::max<int64_t>(1, request.CreditCharge));
}

uint16_t Session::grantCredits(const EnTete& request) {
  std::scoped_lock lock(mu_);
  // Grants what was asked up to the room under the cap, but never less than 1, since a client left
  // without credits could send nothing more. With 300 in progress, a request for 400 gets 212; a
  // request for 0 gets 1.
  const int64_t n = std::max<int64_t>(
      1, std::min<int64_t>(request.CreditDemande, kCreditCap - creditsInProgress_));
  creditsInProgress_ += n;
  return static_cast<uint16_t>(n);
}

// Grants credits as a side effect, so it must be called once per answer. grantCredits has released
// mu_ before identityWith takes it, as neither may run with the lock held.
Identity Session::identity(const EnTete& request) { return identityWith(grantCredits(request)); }

Identity Session::identityWith(uint16_t credits) {
  std::scoped_lock lock(mu_);
  // The key is null until login succeeds, and again after LOGOFF; the other fields are read under
  // the same lock so that they belong together.
  return Identity{sessionID_, treeID_, credits, authentifiee_ ? cle_ : nullptr};
}

std::shared_ptr<const crypto::HMACSHA256Key> Session::signingKey() const {
  // The caller gets its own share of the key, which stays valid if another request replaces cle_
  // meanwhile.
  std::scoped_lock lock(mu_);
  return authentifiee_ ? cle_ : nullptr;
}

base::Result<Bytes> Session::servirMessage(const base::Context& ctx, ByteView message) {
  if (estRequeteSMB1(message)) {
    tracer("requete SMB1 de compatibilite");
    return reponseNegociationSMB1();
  }
  VELMORFS_ASSIGN_OR_RETURN(std::vector<CompoundMember> members, SplitMembers(message));
  // Only members of one message share a chain slot: for a message alone
  // the all-0xFF FileId reads as no identifier with or without one.
  const base::Context cctx = members.size() > 1 ? AvecEnchainement(ctx) : ctx;

  // Answers are composed once every member ran: the last one written
  // leaves unchained even when members after it gave no answer.
  struct Piece {
    EnTete request;
    Reply reply;
    bool chained;
    Identity id;
  };
  std::vector<Piece> pieces;
  for (const CompoundMember& m : members) {
    // Before the signature check, so that a refused member is charged too; its answer grants
    // credits again like the others.
    chargeCredits(m.header);
    // Taken before the command runs, because LOGOFF makes the session forget its key. It serves
    // both the check here and the LOGOFF answer below.
    std::shared_ptr<const crypto::HMACSHA256Key> keyBefore = signingKey();
    Reply r;
    if (badSignature(m, keyBefore.get())) {
      r = status(kAccessDenied);
    } else {
      const auto start = traceStart();
      r = servirCommande(cctx, m);
      const auto elapsed = traceElapsed(start);
      if (r.status == kPending) {
        if (TraceProtocol()) tracer("  {} → differe", DescriptionCommande(m.header.Commande));
        // The interim answer: asynchronous, with the AsyncId its completion
        // will carry and the credits granted now; never signed.
        if (r.asyncID == 0) r.asyncID = ++lastAsyncID_;
        Piece p{m.header, Reply{{}, kPending}, m.header.Suivant != 0, {}};
        p.request.Drapeaux |= kAsyncFlag;
        p.request.AsyncID = r.asyncID;
        p.id = identity(m.header);
        // Clearing the key is what leaves the interim answer unsigned.
        p.id.cle = nullptr;
        pieces.push_back(std::move(p));
        continue;
      }
      // CANCEL has no answer of its own: it is charged, grants nothing and adds no piece.
      if (m.header.Commande == kCancel) {
        traceServed(kCancel, kSuccess, elapsed);
        continue;
      }
      traceServed(m.header.Commande, r.status, elapsed);
    }
    Piece p{m.header, std::move(r), m.header.Suivant != 0, {}};
    // Read after the command ran, so the answer carries what the command just set: the session
    // number of a first SESSION_SETUP, the key of a second, the tree number of a TREE_CONNECT.
    p.id = identity(m.header);
    // The LOGOFF answer is signed with the key the session had before it:
    // a client that signs rejects an unsigned answer on a signed session.
    if (m.header.Commande == kLogoff) p.id.cle = std::move(keyBefore);
    pieces.push_back(std::move(p));
  }
  Bytes out;
  // With a CREATE followed by a CANCEL, the CREATE's header announces a next member but its answer
  // is the last one; without this line the client would look for another.
  if (!pieces.empty()) pieces.back().chained = false;
  for (Piece& p : pieces) {
    Bytes member = composerReponse(p.id, p.reply.status, p.reply.body, p.chained, p.request);
    // One member (every READ and WRITE answer) is the frame as it is.
    if (pieces.size() == 1) return member;
    out.insert(out.end(), member.begin(), member.end());
  }
  // Empty when no member gave an answer, as for a message holding a lone CANCEL.
  return out;
}

bool Session::servableInParallel(ByteView message) {
  if (estRequeteSMB1(message)) return false;
  const auto header = LireEnTete(message);
  // A compound is turned down because its members may depend on each other's order; so is a header
  // that cannot be read.
  if (!header || header->Suivant != 0) return false;
  return header->Commande == kRead || header->Commande == kWrite || header->Commande == kQueryInfo;
}

std::vector<base::Result<Bytes>> Session::servirWrites(const base::Context& ctx,
                                                       std::span<const Bytes> messages) {
  std::vector<base::Result<Bytes>> out(messages.size());
  // The cast yields null both for a missing service and for one that cannot group writes. These
  // cases, and a single message, are served one at a time.
  auto* writer = dynamic_cast<GroupedWriter*>(srv_.cfg().Service);
  if (writer == nullptr || messages.size() == 1) {
    for (size_t i = 0; i < messages.size(); ++i) out[i] = servirMessage(ctx, messages[i]);
    return out;
  }
  // Each request's checks and credits in order, as if served alone; the
  // writes of those that pass go to the service together.
  struct Checked {
    EnTete request;
    Identity id;
    std::optional<uint32_t> refusal;
  };
  // An empty entry marks a message already answered on its own. The entries without a refusal
  // match `bodies` one for one and in order, and the last loop relies on it to hand out the
  // replies.
  std::vector<std::optional<Checked>> checked(messages.size());
  std::vector<ByteView> bodies;
  for (size_t i = 0; i < messages.size(); ++i) {
    auto members = SplitMembers(messages[i]);
    if (!members || members->size() != 1 || members->front().header.Commande != kWrite) {
      // Served on the spot, hence before the WRITEs gathered in `bodies` reach the service. An
      // unreadable message also goes this way and gets servirMessage's error.
      out[i] = servirMessage(ctx, messages[i]);
      continue;
    }
    const CompoundMember& m = members->front();
    chargeCredits(m.header);
    Checked& c = checked[i].emplace(Checked{m.header, {}, std::nullopt});
    if (badSignature(m, signingKey().get())) {
      // A refusal is kept for its place in the answers and does not hold up the writes after it.
      c.refusal = kAccessDenied;
    } else if (auto refusal = checkRequirement(kDefault.requirement)) {
      c.refusal = refusal;
    } else {
      // The view must point into the message, not into `members`, which is gone when WriteAll
      // runs.
      bodies.push_back(m.Body());
    }
    // What the answer grants depends on the credits only, not on the write.
    c.id = identity(m.header);
  }
  const auto start = traceStart();
  // No WRITE here is a member of a compound: none has a chain slot.
  std::vector<Reply> replies = writer->WriteAll(ctx, bodies);
  const auto elapsed = traceElapsed(start);
  size_t next = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!checked[i]) continue;
    const Checked& c = *checked[i];
    // `next` advances only for writes that reached the service. If the second of three is refused,
    // there are two replies and the third message takes index 1. at() throws if the service
    // returned too few.
    const Reply r = c.refusal ? status(*c.refusal) : std::move(replies.at(next++));
    // The duration is that of the whole call, repeated for each WRITE of the batch.
    traceServed(kWrite, r.status, elapsed);
    out[i] = composerReponse(c.id, r.status, r.body, false, c.request);
  }
  return out;
}

bool Session::isWrite(ByteView message) {
  const auto header = LireEnTete(message);
  return header && header->Commande == kWrite;
}

bool Session::answeredInOrder(ByteView message) {
  const auto header = LireEnTete(message);
  return header && header->Commande == kRead;
}

std::optional<uint32_t> Session::checkRequirement(Requirement e) const {
  std::scoped_lock lock(mu_);
  switch (e) {
    case Requirement::no:
      return std::nullopt;
    case Requirement::authentifiee:
      if (!authentifiee_) return kAccessDenied;
      return std::nullopt;
    // No separate login check is needed: a tree is connected only after authentication, and LOGOFF
    // clears both flags together.
    case Requirement::arbre:
      if (!connectee_) return kUserSessionDeleted;
      return std::nullopt;
    case Requirement::treeAndService:
      if (!connectee_) return kUserSessionDeleted;
      // This is what lets delegate use the service pointer without testing it.
      if (srv_.cfg().Service == nullptr) return kNotSupported;
      return std::nullopt;
  }
  return std::nullopt;
}

Reply Session::servirCommande(const base::Context& ctx, const CompoundMember& m) {
  // Starts from the default, so a command absent from the table falls through to the file service,
  // under the default's requirement.
  const EntryPoint* e = &kDefault;
  for (const EntryPoint& t : kTable) {
    if (t.code == m.header.Commande) e = &t;
  }
  if (auto refus = checkRequirement(e->requirement)) return status(*refus);
  return (this->*(e->method))(ctx, m);
}

Bytes Session::negotiationReply(uint16_t dialecte) {
  const Bytes token = spnego::EcrireJetonInitialServeur();
  Bytes b(64);
  // The fixed part is 64 bytes; the structure size is 65 because the protocol counts one byte of
  // the variable part. The token follows at header 64 + 64 = 128, the offset written at 56.
  LE::PutU16(b, 0, 65);
  LE::PutU16(b, 2, 1);  // signing enabled, not required
  LE::PutU16(b, 4, dialecte);
  std::copy(srv_.guid().begin(), srv_.guid().end(), b.begin() + 8);
  LE::PutU32(b, 28, kTransferSize);
  LE::PutU32(b, 32, kTransferSize);
  LE::PutU32(b, 36, kTransferSize);
  LE::PutU64(b, 40, ntlm::versTempsWindows(srv_.horloge().Now()));
  // An unset start time is sent as 0, the protocol's way to leave it out, and not converted as if
  // it were a date.
  const bool nullStart = srv_.debut() == base::TimePoint{};
  LE::PutU64(b, 48, nullStart ? 0 : ntlm::versTempsWindows(srv_.debut()));
  LE::PutU16(b, 56, 128);
  LE::PutU16(b, 58, static_cast<uint16_t>(token.size()));
  b.insert(b.end(), token.begin(), token.end());
  return b;
}

Bytes Session::reponseNegociationSMB1() {
  {
    std::scoped_lock lock(mu_);
    // Fixes the dialect without an SMB2 NEGOTIATE; otherwise a SESSION_SETUP coming next would be
    // refused for want of one.
    dialecte_ = kDialect210;
  }
  const Bytes body = negotiationReply(kDialect210);
  Bytes out(kHeaderSize);
  EnTete h;
  h.CreditAccorde = kCreditsSMB1;
  EcrireEnTete(out, h);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Reply Session::negocier(const base::Context&, const CompoundMember& m) {
  const auto offered = lireRequeteNegociation(m.Body());
  if (!offered) return status(kInvalidParameter);
  const uint16_t d = choisirDialecte(*offered);
  // Told apart from a malformed body: the request was well formed but shares no dialect with this
  // server.
  if (d == 0) return status(kNotSupported);
  {
    std::scoped_lock lock(mu_);
    dialecte_ = d;
  }
  tracer("dialecte {:#06x}", d);
  return Reply{negotiationReply(d), kSuccess};
}

Reply Session::etablirSession(const base::Context&, const CompoundMember& m) {
  const ByteView body = m.Body();
  // Dialect 0 means nothing was negotiated yet. The 24 bytes cover the fixed part, including the
  // offset and length that buffer reads at 12 to 15.
  if (dialecte() == 0 || body.size() < 24) return status(kInvalidParameter);
  const auto token = buffer(body, 12);
  if (!token) return status(kInvalidParameter);
  // The object is created in the first round, so its presence says that a challenge round has
  // taken place and the token is the client's response.
  return ntlm_ == nullptr ? premierTour(*token) : secondTour(*token);
}

Reply Session::premierTour(ByteView token) {
  auto negotiation = spnego::LireJetonInitial(token);
  if (!negotiation) {
    tracer("jeton initial illisible: {}", negotiation.error());
    return status(kInvalidParameter);
  }
  const ByteView types = spnego::ReadMechanismTypes(token);
  // Copied, because the token is a view of this message while the second round, which signs the
  // list, comes with a later one.
  mechanismTypes_.assign(types.begin(), types.end());
  const Config& cfg = srv_.cfg();
  ntlm_ = ntlm::NouveauServeur(cfg.NomServeur, *cfg.Alea, srv_.horloge());
  ntlm_->AjouterCompte(cfg.Utilisateur, base::AsText(cfg.Secret.View()));
  auto defi = ntlm_->Defi(*negotiation);
  if (!defi) {
    tracer("defi impossible: {}", defi.error());
    return status(kInvalidParameter);
  }
  std::array<uint8_t, 8> id{};
  cfg.Alea->Nonce(id);
  {
    std::scoped_lock lock(mu_);
    sessionID_ = LE::U64(id, 0);
    // Zero stands for no session, the value LOGOFF restores, so a random number of 0 is replaced.
    if (sessionID_ == 0) sessionID_ = 1;
  }
  return sessionSetupReply(kMoreProcessingRequired, spnego::EcrireDefi(*defi));
}

Reply Session::secondTour(ByteView token) {
  auto authentication = spnego::LireJetonSuivant(token);
  if (!authentication) {
    tracer("jeton de reponse illisible: {}", authentication.error());
    return status(kInvalidParameter);
  }
  if (base::Error err = ntlm_->Authentifier(*authentication)) {
    tracer("authentification refusee");
    return status(kLogonFailure);
  }
  {
    std::scoped_lock lock(mu_);
    // Flag and key change under one lock: signingKey and identityWith therefore never see a login
    // without its key, and the answer to this very request is already signed.
    authentifiee_ = true;
    cle_ = std::make_shared<const crypto::HMACSHA256Key>(ntlm_->CleSession());
  }
  tracer("authentifie: {}", ntlm_->Utilisateur());
  // A client that protects the negotiation with a mechListMIC wants one
  // back, over the mechanism list it sent.
  if (spnego::CarriesMIC(token) && !mechanismTypes_.empty()) {
    return sessionSetupReply(kSuccess,
                             spnego::EcrireAcceptation(ntlm_->SignerMessage(mechanismTypes_, 0)));
  }
  return sessionSetupReply(kSuccess, spnego::EcrireAcceptation());
}

Reply Session::deconnecter(const base::Context&, const CompoundMember&) {
  // Runs before the lock is taken, so the service never works with mu_ held. A notification
  // completed during that call needs mu_ for its identity and would otherwise deadlock.
  fermerOuvertures();
  std::scoped_lock lock(mu_);
  authentifiee_ = false;
  connectee_ = false;
  sessionID_ = 0;
  return fourBodies();
}

Reply Session::connecterArbre(const base::Context&, const CompoundMember& m) {
  const ByteView body = m.Body();
  // Enough for the offset and length read at 4 to 7.
  if (body.size() < 8) return status(kInvalidParameter);
  const auto raw = buffer(body, 4);
  if (!raw) return status(kInvalidParameter);
  const std::string chemin = ntlm::depuisUTF16(*raw);
  const std::string share = dernierComposant(chemin);
  // Only the last component is compared, so the server name the client used does not matter.
  if (!memeNomInsensible(share, srv_.cfg().NomPartage)) {
    tracer("partage inconnu: {}", base::Quote(share));
    return status(kBadNetworkName);
  }
  {
    std::scoped_lock lock(mu_);
    // One share is served, so one fixed tree number is enough; connecting again gives the same
    // one.
    treeID_ = 1;
    connectee_ = true;
  }
  tracer("arbre connecte: {}", chemin);
  Reply r{Bytes(16), kSuccess};
  LE::PutU16(r.body, 0, 16);
  r.body[2] = 1;  // disk
  LE::PutU32(r.body, 12, kAccessMaximal);
  return r;
}

Reply Session::deconnecterArbre(const base::Context&, const CompoundMember&) {
  fermerOuvertures();
  std::scoped_lock lock(mu_);
  connectee_ = false;
  treeID_ = 0;
  return fourBodies();
}

Reply Session::cancel(const base::Context&, const CompoundMember& m) {
  // Only a pending CHANGE_NOTIFY can be cancelled; it answers for itself.
  // An asynchronous CANCEL names it by the AsyncId of its interim answer.
  if (m.header.Drapeaux & kAsyncFlag) {
    // Taking the watch out of the list is what keeps it from being answered twice. A number that
    // names nothing is ignored.
    if (auto n = notifications_.takeByAsyncId(m.header.AsyncID)) servirNotification(*n, kCancelled);
  } else {
    annulerNotification(m.header.MessageID);
  }
  // This status never reaches the client, as servirMessage drops the answer to a CANCEL.
  return status(kSuccess);
}

Reply Session::echo(const base::Context&, const CompoundMember&) { return fourBodies(); }

Reply Session::changeNotify(const base::Context& ctx, const CompoundMember& m) {
  const ByteView body = m.Body();
  // The fixed part is 32 bytes, with the flags at 2 and the FileId at 8, so the reads below stay
  // inside the body.
  if (body.size() < 32) return status(kInvalidParameter);
  notification n;
  // The request's header is gone when the completion is written; these fields are what
  // servirNotification rebuilds it from.
  n.messageID = m.header.MessageID;
  n.creditCharge = m.header.CreditCharge;
  n.creditDemande = m.header.CreditDemande;
  n.fileID = identifierA(body, 8);
  n.arbre = (LE::U16(body, 2) & kWatchTree) != 0;
  // An identifier that names no open wakes at every change.
  if (const auto* r = dynamic_cast<const ResolveurNoeud*>(srv_.cfg().Service)) {
    if (n.fileID == kChainedIdentifier) n.fileID = lireEnchainement(ctx);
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
  // When the watch is not accepted, the number must leave the set again, since no interim answer
  // will come to release it. The client is told at once to list the directory itself.
  if (!notifications_.armer(n)) {
    std::scoped_lock lock(muInterim_);
    unannounced_.erase(n.asyncID);
    return Reply{bodyNotification(), kNotifyEnumDir};
  }
  tracer("  CHANGE_NOTIFY en attente ({} au total) dossier={} connu={} arbre={}",
         notifications_.compte(), n.dossier, n.connu, n.arbre);
  // The number travels with the reply so that the interim answer and the later completion carry
  // the same AsyncId.
  return Reply{{}, kPending, n.asyncID};
}

Reply Session::delegate(const base::Context& ctx, const CompoundMember& m) {
  Reply r = srv_.cfg().Service->Servir(ctx, m.header.Commande, m.header, m.Body());
  if (m.header.Commande == kClose) afterClose(ctx, m, r.status);
  return r;
}

void Session::afterClose(const base::Context& ctx, const CompoundMember& m, uint32_t s) {
  const ByteView body = m.Body();
  // After these two statuses, or with a body too short to name a file, the watches are left alone.
  // Any other status ends those of the identifier.
  if (s == kFileClosed || s == kInvalidParameter || body.size() < 24) return;
  FileID id = identifierA(body, 8);
  if (id == kChainedIdentifier) id = lireEnchainement(ctx);
  fermerVeille(id);
}

void Session::reveillerSi(const reveilEnAttente& r) {
  // prendreSi takes the woken watches out of the list, so one request gets one completion. The
  // status names no change and sends the client to list the directory again.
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
  // Without a callback nothing is ever held either, so releaseHeld finds nothing to send and can
  // call repondre_ without this test.
  if (!repondre_) return;
  EnTete request;
  request.Commande = kChangeNotify;
  request.Drapeaux = kAsyncFlag;
  request.MessageID = n.messageID;
  request.AsyncID = n.asyncID;
  request.CreditCharge = n.creditCharge;
  request.CreditDemande = n.creditDemande;
  // The interim answer granted the request's credits.
  const Identity id = identityWith(0);
  writeCompletion(n.asyncID, composerReponse(id, s, bodyNotification(), false, request));
}

void Session::writeCompletion(uint64_t asyncID, Bytes reply) {
  {
    std::scoped_lock lock(muInterim_);
    // The interim answer has not gone out yet: the finished frame is kept until replyWritten
    // reports it, because a client could not match a completion whose AsyncId it has never seen.
    if (unannounced_.contains(asyncID)) {
      heldCompletions_.emplace_back(asyncID, std::move(reply));
      return;
    }
  }
  // Called after muInterim_ is released, so a callback that ends up in replyWritten does not block
  // on it.
  if (base::Error err = repondre_(reply)) tracer("  notification non servie: {}", err);
}

// To be called after a reply has actually been written. It finds interim answers by reading the
// frame back: a member flagged asynchronous with status kPending. A frame that cannot be split
// releases nothing.
void Session::replyWritten(ByteView reply) {
  {
    std::scoped_lock lock(muInterim_);
    // Spares ordinary replies the parsing when no watch is waiting to be announced.
    if (unannounced_.empty()) return;
  }
  std::set<uint64_t> interims;
  for (const CompoundMember& m : SplitMembers(reply).value_or(std::vector<CompoundMember>{})) {
    if ((m.header.Drapeaux & kAsyncFlag) && m.header.Statut == kPending)
      interims.insert(m.header.AsyncID);
  }
  if (!interims.empty()) releaseHeld([&](uint64_t a) { return interims.contains(a); });
}

void Session::releaseHeld(const std::function<bool(uint64_t)>& announced) {
  std::vector<Bytes> out;
  {
    std::scoped_lock lock(muInterim_);
    // Forgetting the numbers and collecting their completions under one lock leaves no gap: a
    // completion arriving at the same time is either already held and collected here, or finds its
    // number gone and is sent directly.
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
  // Sent outside the lock, in the order in which they were held. One that fails is traced and does
  // not stop the rest.
  for (const Bytes& reply : out) {
    if (base::Error err = repondre_(reply)) tracer("  notification non servie: {}", err);
  }
}

void Session::fermerOuvertures() {
  // LOGOFF and TREE_DISCONNECT need no service to be configured, so the cast must cope with null.
  // The background context keeps the closing independent of the request that caused it.
  if (auto* f = dynamic_cast<FermeurDeConnexion*>(srv_.cfg().Service)) {
    f->FermerConnexion(base::Background(), connexion_);
  }
}

}  // namespace velmorfs::smb
