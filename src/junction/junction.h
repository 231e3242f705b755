#pragma once

// The daemon's side of the key channel: reading the session from standard
// input, the client that opens the channel and asks for the keys, and the
// watch that keeps it alive and stops the daemon when it breaks.

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"
#include "crypto/suite.h"
#include "junction/messages.h"
#include "junction/sealed_channel.h"

namespace velmorfs::junction {

// How long standard input may take to deliver the session and end.
inline constexpr base::Duration kSessionLimit = std::chrono::seconds(5);
// The period of the watch's keepalives.
inline constexpr base::Duration kWatchPeriod = std::chrono::seconds(2);

// Reads the 48-byte session from `fd` (the daemon's standard input, which
// must then end) within `limit`; a negative fd means no input. Ends early
// with the context's error when ctx ends first.
base::Result<Session> LireSessionJonction(const base::Context& ctx, int fd,
                                          base::Duration limit = kSessionLimit);

// Time limits of the channel; tests shorten them.
struct Limits {
  base::Duration ConnectTimeout = std::chrono::seconds(5);
  base::Duration Handshake = kHandshakeLimit;
  // An application may ask its user before it answers a key request.
  base::Duration KeyRequestTimeout = std::chrono::seconds(30);
  base::Duration Keepalive = std::chrono::seconds(5);
};

// What the watch probes.
class SondeCanal {
 public:
  virtual ~SondeCanal() = default;
  virtual base::Error Keepalive(const base::Context& ctx) = 0;
};

// The open key channel. Exchanges are serialised; each has a time limit and
// ends early when its context ends. A transport failure, a timeout or an
// answer of the wrong length breaks the channel for good and runs the break
// hook once, on a task of its own; a faulty answer header, operation or
// request identifier fails only that exchange.
class Client final : public SondeCanal {
 public:
  // Connects to the key application's socket and runs the handshake.
  // Wipes `session` on every way out. `nonces` must not be null.
  static base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx,
                                                    const std::string& path, Session& session,
                                                    crypto::Random* nonces,
                                                    std::function<void()> breakHook,
                                                    const Limits& limits = {});

  // Closes, then waits for a running break hook.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<KeyResponse> RequestKeys(const base::Context& ctx, const KeyRequest& req);
  base::Error Keepalive(const base::Context& ctx) override;

  // Closes the connection, waking an exchange blocked on it; never runs the
  // break hook. A second call, or a call after a break, returns no error.
  base::Error Close();

 private:
  Client(std::unique_ptr<SealedConn> conn, std::function<void()> breakHook, const Limits& limits);

  // One request and its answer's body.
  base::Result<base::Secret> roundTrip(const base::Context& ctx, Operation op, base::ByteView body,
                                       base::Duration limit);
  base::Error brokenLocked(const base::Error& cause) VELMORFS_REQUIRES(mu_);

  const Limits limits_;
  const std::function<void()> breakHook_;
  // The pointer never changes, so Close may shut the connection down
  // without the lock.
  const std::unique_ptr<SealedConn> conn_;
  // Held for a whole exchange; guards nextID_ and closed_; outermost of the package.
  std::mutex mu_;
  uint64_t nextID_ VELMORFS_GUARDED_BY(mu_) = 1;
  bool closed_ VELMORFS_GUARDED_BY(mu_) = false;
  base::TaskGroup hooks_;  // runs the break hook
};

using LineWriter = std::function<void(std::string_view line)>;

// Sends a keepalive every `period` until `stop` ends (or the token asks to
// stop, for the watch's owner). A keepalive that fails writes "velmorfsd:
// canal des cles rompu, arret du volume: <cause>" through errOut and calls
// stopFn, unless the stop cut it short or closed the channel first.
void VeillerCanal(std::stop_token token, const base::Context& stop, SondeCanal& probe,
                  base::Duration period, const LineWriter& errOut,
                  const std::function<void()>& stopFn);

// Starts the watch on `tasks`, every 2 s, writing on standard error; fails
// when no thread can be had for it.
[[nodiscard]] base::Error LancerVeilleCanal(base::TaskGroup& tasks, const base::Context& stop,
                                            SondeCanal& probe, std::function<void()> stopFn);

}  // namespace velmorfs::junction
