#include "smb/listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "base/cores.h"
#include "smb/frame.h"
#include "smb/frame_reader.h"
#include "smb/trace.h"

namespace velmorfs::smb {

using base::Bytes;
using base::Errorf;

namespace {

// Connection identifiers across every listener of the process, from 1.
std::atomic<uint64_t> nextConnection{1};

// Messages of one connection served side by side at most: the reader waits
// for some of them to end before it takes the next, which bounds what a
// connection holds (64 writes of 64 KiB) whatever credits its client uses.
constexpr size_t kInFlightPerConnection = 64;
// At that bound the reader waits until this many have been answered, then
// takes the requests that wait on its socket one after the other: one
// wake-up of the reader for a batch of answers, not one for each, while
// the workers still have plenty in hand.
constexpr size_t kRefill = 16;

// Message buffers of a connection kept for its next long messages (a
// put's WRITEs of 64 KiB): about what the reader takes while the workers
// serve the ones before.
constexpr size_t kKeptMessageBuffers = 32;

// Consecutive READ answers written with one system call at most (a
// mebibyte of data).
constexpr size_t kAnswersPerWrite = 16;
// WRITEs that came while every worker was busy, served together by the
// next worker at most (a mebibyte of data): adjacent ones of one open then
// make one write of the volume, whose cost per write far exceeds its cost
// per byte.
constexpr size_t kWritesTogether = 16;

// Workers serving the connections' messages in flight, one per core: the
// work is CPU (signatures, sealing, opening blocks) and the volume's own.
size_t workersSMB() { return std::max<size_t>(2, base::UsableCores()); }

// Serves one message and writes its answer; false when the connection must
// end (traced).
bool serveAndAnswer(const base::Context& ctx, Session& session, const Repondre& repondre,
                    base::ByteView message) {
  auto reply = session.servirMessage(ctx, message);
  if (!reply) {
    tracer("message malforme: {}", reply.error());
    return false;
  }
  if (reply->empty()) return true;
  if (base::Error err = repondre(*reply)) {
    tracer("ecriture: {}", err);
    return false;
  }
  session.replyWritten(*reply);
  return true;
}

}  // namespace

struct Ecouteur::Connection {
  std::unique_ptr<base::TcpConn> conn;
  std::mutex muWrite;  // serialises whole frames on conn; leaf
  // Buffers of messages served, for the reader's next long ones.
  base::KeptBuffers messageBuffers{kKeptMessageBuffers, kStagingSize};
  std::shared_ptr<Session> session;  // set by the connection's task, under the listener's mu_
  Repondre repondre;                 // set by the connection's task before its first message
  // The socket's reads and writes: never cancelled, so that none registers
  // with the serving context; when that ends the listener shuts every live
  // connection down, which ends them.
  const base::Context io = base::Background();

  std::mutex muInFlight;           // guards inFlight and wakeAt; leaf
  std::condition_variable served;  // inFlight fell to wakeAt
  size_t inFlight VELMORFS_GUARDED_BY(muInFlight) = 0;
  // The level the reading thread waits for, while it waits.
  std::optional<size_t> wakeAt VELMORFS_GUARDED_BY(muInFlight);

  // READ answers leave in the order their requests came: a client reading
  // a file keeps a window of sequential READs outstanding, and answered
  // out of order the same get ran at half the rate. Each READ served on a
  // worker takes the next ticket; its answer waits here until every
  // earlier one has been written, by whichever thread finds it next.
  // Other answers of messages served on workers leave as they come, those
  // that come while another thread writes taken by it in its next write
  // (a put's WRITE answers: one send and one wake-up of the client for
  // several).
  uint64_t readsTaken = 0;  // the reading thread's alone
  std::mutex muOrder;       // guards the four below; leaf, never held while writing
  uint64_t nextRead VELMORFS_GUARDED_BY(muOrder) = 0;
  std::map<uint64_t, std::optional<Bytes>> readyReads VELMORFS_GUARDED_BY(muOrder);
  std::vector<std::optional<Bytes>> readyOthers VELMORFS_GUARDED_BY(muOrder);
  bool draining VELMORFS_GUARDED_BY(muOrder) = false;  // a thread writes the ready answers

  // WRITEs waiting for a worker. At most one task for them waits in the
  // pool: it takes those come until it starts, so that writes pile up
  // only while the workers are busy, and a lone write goes at once.
  std::mutex muWrites;  // guards the two below; leaf
  std::deque<Bytes> waitingWrites VELMORFS_GUARDED_BY(muWrites);
  bool writesTaskWaiting VELMORFS_GUARDED_BY(muWrites) = false;

  // The frame to send for a message served, or none for one that could not
  // be read: the connection is then shut down.
  std::optional<Bytes> sendable(base::Result<Bytes> reply) {
    if (reply) return std::move(*reply);
    tracer("message malforme: {}", reply.error());
    conn->Shutdown();
    return std::nullopt;
  }

  // `n` messages in flight have been answered (or given up).
  void fini(size_t n = 1) {
    bool wake = false;
    {
      std::scoped_lock lock(muInFlight);
      inFlight -= n;
      wake = wakeAt && inFlight <= *wakeAt;
    }
    if (wake) served.notify_one();
  }

  // Whether no message is in flight.
  bool only() {
    std::scoped_lock lock(muInFlight);
    return inFlight == 0;
  }
  // When more than `most` messages are in flight, waits until at most
  // `resume` are. The reading thread's alone.
  void waitInFlight(size_t most, size_t resume) {
    std::unique_lock lock(muInFlight);
    if (inFlight <= most) return;
    wakeAt = resume;
    served.wait(lock, [&] { return inFlight <= resume; });
    wakeAt.reset();
  }

  // Writes answers whose turn has come together, then counts them served.
  // An absent or empty one (a malformed request) is only counted.
  void writeInOrder(std::span<const std::optional<Bytes>> answers) {
    std::vector<base::ByteView> frames;
    for (const std::optional<Bytes>& a : answers) {
      if (a && !a->empty()) frames.push_back(*a);
    }
    if (!frames.empty()) {
      base::Error err;
      {
        std::scoped_lock lock(muWrite);
        err = WriteMessages(io, *conn, frames);
      }
      if (err) {
        tracer("ecriture: {}", err);
        conn->Shutdown();
      } else {
        for (base::ByteView f : frames) session->replyWritten(f);
      }
    }
    fini(answers.size());
  }
};

base::Result<std::unique_ptr<Ecouteur>> Ecouter(const std::string& adresse, const Serveur& srv) {
  auto hp = base::SplitHostPort(adresse);
  if (!hp) return base::Fail(Errorf("smb: adresse illisible: {}", hp.error()));
  if (!base::IsLoopbackLiteral(hp->Host)) {
    return base::Fail(base::MakeError(
        fmt::format("smb: ecoute sur {} refusee — boucle locale exclusivement", hp->Host),
        {base::ErrNotLoopback}));
  }
  auto ln = base::TcpListener::Listen(*hp);
  if (!ln) return base::Fail(Errorf("smb: ecoute sur {}: {}", adresse, ln.error()));
  return std::unique_ptr<Ecouteur>(new Ecouteur(srv, std::move(*ln)));
}

Ecouteur::Ecouteur(const Serveur& srv, std::unique_ptr<base::TcpListener> ln)
    : srv_(srv),
      ln_(std::move(ln)),
      reveil_(srv.horloge(), [this] { return sessionsVivantes(); }),
      workers_(workersSMB()),
      groupWrites_(dynamic_cast<GroupedWriter*>(srv.cfg().Service) != nullptr) {}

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
      if (!base::Is(conn.error(), base::ErrAcceptTransient))
        return Errorf("smb: acceptation: {}", conn.error());
      // The connection waits in the backlog; another accept may succeed
      // once descriptors are back.
      pause = base::NextAcceptPause(pause);
      std::unique_lock lock(mu_);
      const auto waited = base::WaitFor(ctx, lock, change_, pause, [this] { return fermant_; });
      if (waited != base::WaitResult::kTimeout) return {};
      continue;
    }
    pause = {};
    auto c = std::make_shared<Connection>();
    c->conn = std::move(*conn);
    {
      std::scoped_lock lock(mu_);
      // Accepted after the shut-down collected the live ones: closed at once.
      if (fermant_) continue;
      vivantes_.emplace(c.get(), c);
      // Started under the lock, so that Fermer's join sees every thread.
      base::Error refus =
          connections_.Go([this, ctx, c](std::stop_token) { servirConnexion(ctx, c); });
      if (!refus) continue;
      // Without a thread the connection is refused; the next may get one.
      vivantes_.erase(c.get());
      (void)c->conn->Close();
      refus_.Write(fmt::format("smb: connexion refusee: {}", refus));
    }
  }
}

void Ecouteur::servirConnexion(const base::Context& ctx, std::shared_ptr<Connection> c) {
  if (TraceProtocol()) {
    auto pair = c->conn->PeerAddress();
    tracer("connexion depuis {}", pair ? pair->String() : pair.error().Text());
  }
  const uint64_t id = nextConnection.fetch_add(1);
  const base::Context cctx = AvecConnexion(ctx, id);
  // Weak: the session keeps this writer and the connection keeps the
  // session.
  auto repondre = [w = std::weak_ptr<Connection>(c)](base::ByteView message) -> base::Error {
    auto c = w.lock();
    if (!c) return base::ErrClosedSocket;
    std::scoped_lock lock(c->muWrite);
    return EcrireMessage(c->io, *c->conn, message);
  };
  auto session = std::make_shared<Session>(srv_, id, repondre);
  c->repondre = repondre;
  {
    std::scoped_lock lock(mu_);
    c->session = session;
  }
  // One receive for a message, or for several small ones sent together.
  FrameReader reader(&c->messageBuffers);
  for (;;) {
    auto message = reader.Read(c->io, *c->conn);
    if (!message) {
      // A worker that ended the connection traced why.
      if (!base::Is(message.error(), base::ErrEOF) && !ctx.Done())
        tracer("lecture: {}", message.error());
      break;
    }
    if (message->empty()) continue;
    // A request alone on the connection, with nothing come after it, is
    // served here: handing it to a worker would cost a wake-up between
    // threads and gain nothing. Whether something came is asked of the
    // socket only when the receive that brought the request filled what
    // it asked for.
    if (Session::servableInParallel(*message) &&
        !(c->only() && reader.Pending() == 0 && (reader.Drained() || !c->conn->Readable()))) {
      serveApart(cctx, c, std::move(*message));
      continue;
    }
    // Any other is served alone: after every message received before it,
    // before any after.
    c->waitInFlight(0, 0);
    if (!serveAndAnswer(cctx, *session, repondre, *message)) break;
    c->messageBuffers.Give(std::move(*message));
  }
  c->waitInFlight(0, 0);
  session->annulerNotifications();
  session->fermerOuvertures();
  {
    std::scoped_lock lock(mu_);
    vivantes_.erase(c.get());
  }
  c->conn->Shutdown();
}

void Ecouteur::serveApart(const base::Context& ctx, const std::shared_ptr<Connection>& c,
                          Bytes message) {
  c->waitInFlight(kInFlightPerConnection - 1, kInFlightPerConnection - kRefill);
  {
    std::scoped_lock lock(c->muInFlight);
    ++c->inFlight;
  }
  if (groupWrites_ && Session::isWrite(message)) {
    {
      std::scoped_lock lock(c->muWrites);
      c->waitingWrites.push_back(std::move(message));
      if (c->writesTaskWaiting) return;
      c->writesTaskWaiting = true;
    }
    serveWaitingWrites(ctx, c);
    return;
  }
  const std::optional<uint64_t> ticket =
      Session::answeredInOrder(message) ? std::optional(c->readsTaken++) : std::nullopt;
  // Shared: the task is copied into the pool, the message is not.
  auto m = std::make_shared<Bytes>(std::move(message));
  auto servir = [ctx, c, m, ticket] {
    auto reply = c->session->servirMessage(ctx, *m);
    c->messageBuffers.Give(std::move(*m));
    answer(*c, ticket, c->sendable(std::move(reply)));
  };
  // No worker runs and none can start: served here, as before.
  if (workers_.Go(servir)) servir();
}

void Ecouteur::serveWaitingWrites(const base::Context& ctx, const std::shared_ptr<Connection>& c) {
  auto servir = [this, ctx, c] {
    std::vector<Bytes> together;
    bool more = false;
    {
      std::scoped_lock lock(c->muWrites);
      const size_t n = std::min(kWritesTogether, c->waitingWrites.size());
      std::move(c->waitingWrites.begin(), c->waitingWrites.begin() + static_cast<ptrdiff_t>(n),
                std::back_inserter(together));
      c->waitingWrites.erase(c->waitingWrites.begin(),
                             c->waitingWrites.begin() + static_cast<ptrdiff_t>(n));
      // The rest go with the next task, already asked for.
      more = c->writesTaskWaiting = !c->waitingWrites.empty();
    }
    if (more) serveWaitingWrites(ctx, c);
    std::vector<std::optional<Bytes>> replies;
    replies.reserve(together.size());
    std::vector<base::Result<Bytes>> served = c->session->servirWrites(ctx, together);
    for (Bytes& m : together) c->messageBuffers.Give(std::move(m));
    for (base::Result<Bytes>& reply : served) replies.push_back(c->sendable(std::move(reply)));
    answerOthers(*c, std::move(replies));
  };
  // No worker runs and none can start: served here, as before.
  if (workers_.Go(servir)) servir();
}

void Ecouteur::answerOthers(Connection& c, std::vector<std::optional<Bytes>> replies) {
  std::unique_lock lock(c.muOrder);
  std::move(replies.begin(), replies.end(), std::back_inserter(c.readyOthers));
  drain(c, lock);
}

void Ecouteur::answer(Connection& c, std::optional<uint64_t> ticket, std::optional<Bytes> reply) {
  std::unique_lock lock(c.muOrder);
  if (ticket) {
    c.readyReads.emplace(*ticket, std::move(reply));
  } else {
    c.readyOthers.push_back(std::move(reply));
  }
  drain(c, lock);
}

void Ecouteur::drain(Connection& c, std::unique_lock<std::mutex>& lock) {
  // The thread already writing takes this one too when its turn comes.
  if (c.draining) return;
  c.draining = true;
  std::vector<std::optional<Bytes>> turn;
  for (;;) {
    const size_t others = std::min(kAnswersPerWrite, c.readyOthers.size());
    std::move(c.readyOthers.begin(), c.readyOthers.begin() + static_cast<ptrdiff_t>(others),
              std::back_inserter(turn));
    c.readyOthers.erase(c.readyOthers.begin(),
                        c.readyOthers.begin() + static_cast<ptrdiff_t>(others));
    while (turn.size() < kAnswersPerWrite && !c.readyReads.empty() &&
           c.readyReads.begin()->first == c.nextRead) {
      turn.push_back(std::move(c.readyReads.begin()->second));
      c.readyReads.erase(c.readyReads.begin());
      ++c.nextRead;
    }
    if (turn.empty()) break;
    lock.unlock();
    c.writeInOrder(turn);
    turn.clear();
    lock.lock();
  }
  c.draining = false;
}

void Ecouteur::arreter() {
  std::map<Connection*, std::shared_ptr<Connection>> collected;
  std::unique_ptr<base::Timer> minuteur;
  {
    std::scoped_lock lock(mu_);
    if (fermant_) return;
    fermant_ = true;
    collected.swap(vivantes_);
    minuteur = reveil_.suspend();
  }
  // Outside mu_: a timer that is firing now is waited for.
  if (minuteur) minuteur->Stop();
  change_.notify_all();
  ln_->Shutdown();
  for (auto& [_, c] : collected) c->conn->Shutdown();
}

void Ecouteur::Fermer() {
  arreter();
  connections_.Wait();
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
