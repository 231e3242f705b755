/*
 * Turns connections on a private Unix socket into sessions, admitting one user id only. Accept
 * counts itself in and runs acceptOne, which waits out passing shortages, checks the peer's user
 * and hands the connection, the handler factory and the shared worker pool to a new Session. The
 * flag shut_, the count accepting_ and one condition variable tie this to the other calls:
 * Shutdown wakes a paused accept, and Close waits for the count to reach zero before it closes the
 * socket.
 */
#include "api/listener.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "api/errors.h"
#include "api/private_socket.h"

namespace velmorfs::api {

base::Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& path,
                                                         HandlerFactory factory,
                                                         ListenerOptions options) {
  auto ln = ListenPrivateSocket(path);
  if (!ln) return base::Fail(ln.error());
  const uint32_t owner = options.OwnerID.value_or(static_cast<uint32_t>(::getuid()));
  auto pool = std::make_shared<RequestPool>(options.Workers, std::move(options.WorkerFault));
  return std::unique_ptr<Listener>(
      new Listener(std::move(*ln), owner, std::move(factory), std::move(pool)));
}

Listener::Listener(std::unique_ptr<base::UnixListener> ln, uint32_t ownerID, HandlerFactory factory,
                   std::shared_ptr<RequestPool> pool)
    : ln_(std::move(ln)),
      ownerID_(ownerID),
      factory_(std::move(factory)),
      pool_(std::move(pool)),
      acceptConn_([this](const base::Context& ctx) { return ln_->Accept(ctx); }) {}

Listener::~Listener() { (void)Close(); }

base::Result<std::unique_ptr<Session>> Listener::Accept(const base::Context& ctx) {
  {
    std::scoped_lock lock(mu_);
    // The test and the count happen under one lock, so an accept is either refused here or seen by
    // Close's wait.
    if (shut_) return base::Fail(base::ErrClosedSocket);
    ++accepting_;
  }
  auto session = acceptOne(ctx);
  {
    std::scoped_lock lock(mu_);
    --accepting_;
  }
  // Wakes a Close that waits for the count to reach zero.
  changed_.notify_all();
  return session;
}

base::Result<std::unique_ptr<Session>> Listener::acceptOne(const base::Context& ctx) {
  base::Duration pause{0};
  for (;;) {
    auto conn = acceptConn_(ctx);
    if (conn) {
      auto peer = (*conn)->Peer();
      if (!peer) {
        (void)(*conn)->Close();
        return base::Fail(base::Errorf("{}: {}", ErrPeerIdentity, peer.error()));
      }
      if (peer->UID != ownerID_) {
        (void)(*conn)->Close();
        return base::Fail(
            base::Errorf("{}, uid {} au lieu de {}", ErrRefusedConnection, peer->UID, ownerID_));
      }
      // Only a speed-up: a system that refuses the size keeps its own.
      (void)(*conn)->SetBuffers(kConnectionBuffer);
      return Session::New(std::move(*conn), *peer, factory_, kRequestWindow, pool_);
    }
    if (!base::Is(conn.error(), base::ErrAcceptTransient)) return base::Fail(conn.error());
    // The connection waits in the backlog; another accept may succeed once
    // descriptors are back, so this failure does not end the serving.
    pause = base::NextAcceptPause(pause);
    base::WaitResult waited;
    {
      std::unique_lock lock(mu_);
      // Other accepts also notify changed_ as they leave; the predicate looks at shut_ alone, so
      // their departure is not taken for a shutdown.
      waited = base::WaitFor(ctx, lock, changed_, pause, [this] { return shut_; });
    }
    if (waited == base::WaitResult::kCondition) return base::Fail(base::ErrClosedSocket);
    if (waited == base::WaitResult::kDone) {
      Shutdown();
      return base::Fail(ctx.Err());
    }
  }
}

void Listener::Shutdown() {
  {
    std::scoped_lock lock(mu_);
    shut_ = true;
  }
  ln_->Shutdown();
  changed_.notify_all();
}

base::Error Listener::Close() {
  Shutdown();
  {
    std::unique_lock lock(mu_);
    // With shut_ set, no new accept can be counted, so the number only falls. Closing ln_ before
    // it reaches zero would pull the socket from under a running accept.
    changed_.wait(lock, [this] { return accepting_ == 0; });
  }
  return ln_->Close();
}

}  // namespace velmorfs::api
