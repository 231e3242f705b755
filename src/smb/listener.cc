#include "smb/listener.h"

#include <atomic>

#include "smb/trace.h"

namespace velmorfs::smb {

using base::Bytes;
using base::Errorf;

namespace {

// Connection identifiers across every listener of the process, from 1.
std::atomic<uint64_t> prochaineConnexion{1};

}  // namespace

struct Ecouteur::Connexion {
  std::unique_ptr<base::TcpConn> conn;
  std::mutex muEcriture;              // serialises whole frames on conn; leaf
  std::shared_ptr<Session> session;   // set by the connection's task, under the listener's mu_
};

base::Result<std::unique_ptr<Ecouteur>> Ecouter(const std::string& adresse, const Serveur& srv) {
  auto hp = base::SplitHostPort(adresse);
  if (!hp) return base::Fail(Errorf("smb: adresse illisible: {}", hp.error()));
  if (!base::IsLoopbackLiteral(hp->Host)) {
    return base::Fail(base::MakeError(
        fmt::format("smb: ecoute sur {} refusee — boucle locale exclusivement", hp->Host), {base::ErrHorsBoucleLocale}));
  }
  auto ln = base::TcpListener::Listen(*hp);
  if (!ln) return base::Fail(Errorf("smb: ecoute sur {}: {}", adresse, ln.error()));
  return std::unique_ptr<Ecouteur>(new Ecouteur(srv, std::move(*ln)));
}

Ecouteur::Ecouteur(const Serveur& srv, std::unique_ptr<base::TcpListener> ln)
    : srv_(srv), ln_(std::move(ln)), reveil_(srv.horloge(), [this] { return sessionsVivantes(); }) {}

Ecouteur::~Ecouteur() { Fermer(); }

base::Error Ecouteur::Servir(const base::Context& ctx) {
  // Only the part that does not wait: the callback may run on a thread
  // that a connection's own context registration waits for.
  auto surveillance = ctx.OnDone([this] { arreter(); });
  base::Duration pause{};
  for (;;) {
    auto conn = ln_->Accept(ctx);
    if (!conn) {
      {
        std::scoped_lock lock(mu_);
        if (fermant_ || ctx.Done()) return {};
      }
      if (!base::Is(conn.error(), base::ErrAcceptPassager)) return Errorf("smb: acceptation: {}", conn.error());
      // The connection waits in the backlog; another accept may succeed
      // once descriptors are back.
      pause = base::NextAcceptPause(pause);
      std::unique_lock lock(mu_);
      const auto waited = base::WaitFor(ctx, lock, change_, pause, [this] { return fermant_; });
      if (waited != base::WaitResult::kTimeout) return {};
      continue;
    }
    pause = {};
    auto c = std::make_shared<Connexion>();
    c->conn = std::move(*conn);
    {
      std::scoped_lock lock(mu_);
      // Accepted after the shut-down collected the live ones: closed at once.
      if (fermant_) continue;
      vivantes_.emplace(c.get(), c);
      // Started under the lock, so that Fermer's join sees every thread.
      connexions_.Go([this, ctx, c](std::stop_token) { servirConnexion(ctx, c); });
    }
  }
}

void Ecouteur::servirConnexion(const base::Context& ctx, std::shared_ptr<Connexion> c) {
  if (TraceProtocole()) {
    auto pair = c->conn->PeerAddress();
    tracer("connexion depuis {}", pair ? pair->String() : pair.error().Text());
  }
  const uint64_t id = prochaineConnexion.fetch_add(1);
  const base::Context cctx = AvecConnexion(ctx, id);
  // Weak: the session keeps this writer and the connection keeps the
  // session.
  auto repondre = [w = std::weak_ptr<Connexion>(c), cctx](base::ByteView message) -> base::Error {
    auto c = w.lock();
    if (!c) return base::ErrSocketFerme;
    std::scoped_lock lock(c->muEcriture);
    return EcrireMessage(cctx, *c->conn, message);
  };
  auto session = std::make_shared<Session>(srv_, id, repondre);
  {
    std::scoped_lock lock(mu_);
    c->session = session;
  }
  for (;;) {
    auto message = LireMessage(cctx, *c->conn);
    if (!message) {
      if (!base::Is(message.error(), base::ErrEOF) && !ctx.Done()) tracer("lecture: {}", message.error());
      break;
    }
    if (message->empty()) continue;
    auto reponse = session->servirMessage(cctx, *message);
    if (!reponse) {
      tracer("message malforme: {}", reponse.error());
      break;
    }
    if (reponse->empty()) continue;
    if (base::Error err = repondre(*reponse)) {
      tracer("ecriture: {}", err);
      break;
    }
    session->replyWritten(*reponse);
  }
  session->annulerNotifications();
  session->fermerOuvertures();
  {
    std::scoped_lock lock(mu_);
    vivantes_.erase(c.get());
  }
  c->conn->Shutdown();
}

void Ecouteur::arreter() {
  std::map<Connexion*, std::shared_ptr<Connexion>> collectees;
  std::unique_ptr<base::Timer> minuteur;
  {
    std::scoped_lock lock(mu_);
    if (fermant_) return;
    fermant_ = true;
    collectees.swap(vivantes_);
    minuteur = reveil_.suspendre();
  }
  // Outside mu_: a timer that is firing now is waited for.
  if (minuteur) minuteur->Stop();
  change_.notify_all();
  ln_->Shutdown();
  for (auto& [_, c] : collectees) c->conn->Shutdown();
}

void Ecouteur::Fermer() {
  arreter();
  connexions_.Wait();
  reveil_.arreter();
}

std::vector<std::shared_ptr<Session>> Ecouteur::sessionsVivantes() const {
  std::scoped_lock lock(mu_);
  std::vector<std::shared_ptr<Session>> out;
  for (const auto& [_, c] : vivantes_) {
    if (c->session) out.push_back(c->session);
  }
  return out;
}

}  // namespace velmorfs::smb
