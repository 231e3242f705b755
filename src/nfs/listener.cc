/*
 * Accepts TCP connections, checks each peer and serves each connection in its own task. Servir
 * records a connection in vivantes_ before starting servirConnexion, which assembles the bytes
 * read into records; serveRecord decodes each one, has the shared Serveur answer it and writes the
 * reply. Fermer sets fermant_ and takes the recorded connections under the same lock, so a
 * connection is either seen by Fermer or refused by Servir.
 */
#include "nfs/listener.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <vector>

#include "nfs/errors.h"
#include "nfs/trace.h"
#include "nfs/xdr.h"

namespace velmorfs::nfs {

namespace {

PeerEndpoint pairOf(const base::TcpConn& conn) {
  auto a = conn.PeerAddress();
  if (!a) return PeerEndpoint{};  // of no family: refused by the port rule
  // Only an IPv6 literal contains a colon.
  const bool v6 = a->Host.find(':') != std::string::npos;
  return PeerEndpoint{v6 ? AF_INET6 : AF_INET, a->Port};
}

// Decodes the start of the arguments with a reader of its own, for the trace alone. Arguments it
// cannot read are passed over silently, as serving the call will judge them.
void tracerEnTeteCompound(const Call& a) {
  if (!TraceActive() || a.Procedure != kProcCompound) return;
  Lecteur l(a.Arguments);
  const base::Bytes tag = l.OpaqueVariable();
  (void)l.Uint32();
  const uint32_t n = l.Uint32();
  if (l.Err()) return;
  if (tag.empty()) {
    tracer("COMPOUND, {} operations", n);
  } else {
    tracer("COMPOUND {}, {} operations", base::Quote(tag), n);
  }
}

}  // namespace

Ecouteur::Ecouteur(std::unique_ptr<base::TcpListener> ln, std::shared_ptr<const Serveur> serveur,
                   VerificationPair verifier)
    : ln_(std::move(ln)), serveur_(std::move(serveur)), verifier_(std::move(verifier)) {}

Ecouteur::~Ecouteur() {
  // Must come before the members go away, because connection tasks still use them through this.
  Fermer();
  (void)ln_->Close();
}

base::Result<std::unique_ptr<Ecouteur>> Ecouteur::Ecouter(const std::string& adresse,
                                                          std::shared_ptr<const Serveur> serveur,
                                                          VerificationPair verifier) {
  VELMORFS_TRY(VerifierAdresseEcoute(adresse));
  auto at = base::SplitHostPort(adresse);
  if (!at) return base::Fail(base::Errorf("nfs: ecoute sur {}: {}", adresse, at.error()));
  auto ln = base::TcpListener::Listen(*at);
  if (!ln) return base::Fail(base::Errorf("nfs: ecoute sur {}: {}", adresse, ln.error()));
  return std::unique_ptr<Ecouteur>(
      new Ecouteur(std::move(*ln), std::move(serveur), std::move(verifier)));
}

base::Error Ecouteur::Servir(const base::Context& ctx) {
  base::Error err;
  base::Duration pause{};
  for (;;) {
    auto conn = ln_->Accept(ctx);
    if (!conn) {
      if (base::Is(conn.error(), base::ErrAcceptTransient)) {
        // Descriptors or memory ran short: the connection waits in the
        // backlog, so try again after a pause.
        pause = base::NextAcceptPause(pause);
        // The context ended during the pause; err is still empty, so Servir returns no error.
        if (base::Sleep(ctx, pause)) break;
        continue;
      }
      err = conn.error();
      break;
    }
    // A successful accept makes the next shortage start again from the shortest pause.
    pause = {};
    std::shared_ptr<base::TcpConn> c = std::move(*conn);
    const PeerEndpoint pair = pairOf(*c);
    if (base::Error refus = verifier_(pair)) {
      tracer("connexion refusee, port {}", DescriptionPort(pair));
      (void)c->Close();
      continue;
    }
    uint64_t id = 0;
    {
      std::scoped_lock lock(mu_);
      if (!fermant_) {
        // Incremented first, so IDs start at 1 and 0 is left to mean that closing has begun.
        id = ++next_;
        vivantes_.emplace(id, c);
      }
    }
    if (id == 0) {
      (void)c->Close();
      break;
    }
    // The task starts after the connection is recorded; otherwise it could erase its entry before
    // it was added, leaving a dead one behind.
    base::Error refus = connections_.Go(
        [this, ctx, id, c, pair](std::stop_token) { servirConnexion(ctx, id, c, pair); });
    if (!refus) continue;
    // Without a thread the connection is refused; the next may get one.
    {
      std::scoped_lock lock(mu_);
      vivantes_.erase(id);
    }
    (void)c->Close();
    refus_.Write(fmt::format("nfs: connexion refusee: {}", refus));
  }
  bool fermant = false;
  {
    std::scoped_lock lock(mu_);
    // Read before the call to Fermer, which sets the flag: read afterwards, it would hide every
    // real accept failure.
    fermant = fermant_;
  }
  Fermer();
  if (fermant || ctx.Done() || !err) return {};
  return base::Errorf("nfs: acceptation: {}", err);
}

void Ecouteur::Fermer() {
  std::map<uint64_t, std::shared_ptr<base::TcpConn>> snapshot;
  {
    std::scoped_lock lock(mu_);
    if (!fermant_) {
      fermant_ = true;
      // Only the first call takes the connections; a later one finds none to shut down.
      snapshot.swap(vivantes_);
    }
  }
  ln_->Shutdown();
  // Each task closes its own connection once its read fails.
  for (auto& [id, conn] : snapshot) conn->Shutdown();
  // Waits without holding mu_, since each task takes it to erase its entry and would otherwise
  // block forever.
  connections_.Wait();
}

void Ecouteur::servirConnexion(const base::Context& ctx, uint64_t id,
                               std::shared_ptr<base::TcpConn> conn, const PeerEndpoint& pair) {
  tracer("connexion depuis le port {}", DescriptionPort(pair));
  Assembler assembler;
  std::vector<uint8_t> buffer(64 * 1024);
  for (bool live = true; live;) {
    auto n = conn->Read(ctx, buffer);
    if (!n || *n == 0) {
      // A clean end between records, or any end once serving stopped, is
      // not worth a line.
      if (!ctx.Done() && (!n || assembler.EnCours())) {
        tracer("lecture: {}", n ? base::ErrUnexpectedEOF : n.error());
      }
      break;
    }
    const base::Error err = assembler.Ajouter(std::span(buffer).first(*n));
    while (live) {
      std::optional<base::Bytes> rec = assembler.Suivant();
      if (!rec) break;
      live = serveRecord(ctx, *conn, *rec);
    }
    // Records completed before the faulty bytes have already been answered; only then does the
    // error end the connection.
    if (err && live) {
      tracer("lecture: {}", err);
      live = false;
    }
  }
  {
    std::scoped_lock lock(mu_);
    // Does nothing when Fermer has already emptied the map.
    vivantes_.erase(id);
  }
  (void)conn->Close();
}

bool Ecouteur::serveRecord(const base::Context& ctx, base::TcpConn& conn, const base::Bytes& rec) {
  auto call = DecoderAppel(rec);
  if (!call) {
    tracer("appel malforme: {}", call.error());
    return false;
  }
  tracerEnTeteCompound(*call);
  auto frame = serveur_->ServeRecord(ctx, *call);
  // A failure to build the reply and a failure to send it end the connection alike.
  base::Error err = frame ? conn.WriteAll(ctx, *frame) : frame.error();
  if (err) {
    tracer("ecriture: {}", err);
    return false;
  }
  return true;
}

}  // namespace velmorfs::nfs
