#pragma once

// The key application's half of the key channel, for the development key
// application and for tests: it answers the handshake for one session, then
// every request of the daemon with one answer carrying the request's
// identifier.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/unix_socket.h"
#include "crypto/suite.h"
#include "junction/messages.h"
#include "junction/sealed_channel.h"

namespace velmorfs::junction {

// Answers a key request: the keys, or nothing to refuse.
using KeySource = std::function<std::optional<KeyResponse>(const KeyRequest&)>;

class Application {
 public:
  // `nonces` must outlive the application.
  Application(Session session, crypto::Random& nonces, KeySource cles,
              base::Duration handshakeLimit = kHandshakeLimit);

  // Runs the handshake on `conn`, then answers requests until the daemon
  // closes its end (no error) or ctx ends, a read fails or the daemon
  // sends something it never should. May run on several connections at
  // once.
  base::Error Serve(const base::Context& ctx, std::unique_ptr<base::UnixConn> conn);

  // What was answered so far, over every connection.
  uint64_t ServedRequests() const { return requests_; }
  uint64_t Keepalives() const { return keepalives_; }

 private:
  base::Result<base::Secret> answer(const Header& h, base::ByteView body);

  const Session session_;
  crypto::Random& nonces_;
  const KeySource cles_;
  const base::Duration limit_;
  std::atomic<uint64_t> requests_ = 0;
  std::atomic<uint64_t> keepalives_ = 0;
};

}  // namespace velmorfs::junction
