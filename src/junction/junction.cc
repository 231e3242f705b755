#include "junction/junction.h"

#include <cstdio>

#include "base/unix_socket.h"
#include "junction/errors.h"

namespace velmorfs::junction {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

// --- Client ---

Client::Client(std::unique_ptr<SealedConn> conn, std::function<void()> breakHook,
               const Limits& limits)
    : limits_(limits), breakHook_(std::move(breakHook)), conn_(std::move(conn)) {}

Client::~Client() {
  (void)Close();
  hooks_.Wait();
}

Result<std::unique_ptr<Client>> Client::Dial(const base::Context& ctx, const std::string& path,
                                             Session& session, crypto::Random* nonces,
                                             std::function<void()> breakHook,
                                             const Limits& limits) {
  struct Erasure {
    Session& s;
    ~Erasure() { s.Wipe(); }
  } erasure{session};

  if (session.Absent()) return Fail(ErrNoSecret);
  if (nonces == nullptr) return Fail(ErrSourceNonces);

  std::unique_ptr<base::UnixConn> conn;
  {
    auto [cctx, cancel] = base::WithTimeout(ctx, limits.ConnectTimeout);
    base::CancelOnExit cancelOnExit{cancel};
    auto c = base::DialUnix(cctx, path);
    if (!c) return Fail(Errorf("junction: connexion a {}: {}", path, c.error()));
    conn = std::move(*c);
  }
  VELMORFS_ASSIGN_OR_RETURN(
      auto sealed, handshakeDaemon(ctx, std::move(conn), session, *nonces, limits.Handshake));
  return std::unique_ptr<Client>(new Client(std::move(sealed), std::move(breakHook), limits));
}

Error Client::brokenLocked(const Error& cause) {
  if (closed_) return ErrBrokenChannel;
  closed_ = true;
  (void)conn_->Close();
  // Without a thread for the hook, the watch's next keepalive meets the
  // closed channel and stops the daemon all the same.
  if (breakHook_) (void)hooks_.Go([hook = breakHook_](std::stop_token) { hook(); });
  return Errorf("{}: {}", ErrBrokenChannel, cause);
}

Result<base::Secret> Client::roundTrip(const base::Context& parent, Operation op, ByteView body,
                                       base::Duration limit) {
  std::scoped_lock lock(mu_);
  if (closed_) return Fail(ErrBrokenChannel);
  // Nothing has been sent: the channel stays as it was.
  if (Error err = parent.Err()) return Fail(err);
  const uint64_t id = nextID_++;

  Bytes request(kHeaderLen);
  VELMORFS_TRY(MarshalHeader(request, op, id, body.size()));
  request.insert(request.end(), body.begin(), body.end());

  auto [ctx, cancel] = base::WithTimeout(parent, limit);
  base::CancelOnExit cancelOnExit{cancel};
  if (Error err = conn_->WriteFrame(ctx, request)) return Fail(brokenLocked(err));
  auto answer = conn_->ReadFrame(ctx);
  if (!answer) return Fail(brokenLocked(answer.error()));

  // The answer's bytes are wiped with `answer` on every way out.
  VELMORFS_ASSIGN_OR_RETURN(Header h, UnmarshalHeader(answer->View()));
  if (h.Op != kOpReply) return Fail(Errorf("junction: operation 0x{:04X} en reponse", h.Op));
  if (h.RequestID != id) {
    return Fail(Errorf("junction: reponse a la requete {}, attendue {}", h.RequestID, id));
  }
  const size_t got = answer->size() - kHeaderLen;
  if (got != h.BodyLen) {
    return Fail(brokenLocked(
        Errorf("{}: corps de {} octets, {} annonces", ErrInvalidLength, got, h.BodyLen)));
  }
  return base::Secret(answer->View().subspan(kHeaderLen));
}

Result<KeyResponse> Client::RequestKeys(const base::Context& ctx, const KeyRequest& req) {
  VELMORFS_ASSIGN_OR_RETURN(Bytes body, req.Marshal());
  VELMORFS_ASSIGN_OR_RETURN(base::Secret answer,
                            roundTrip(ctx, kOpKeyRequest, body, limits_.KeyRequestTimeout));
  if (answer.empty()) return Fail(ErrRequestRefused);
  auto keys = UnmarshalKeyResponse(answer.View());
  answer.Wipe();
  return keys;
}

Error Client::Keepalive(const base::Context& ctx) {
  auto answer = roundTrip(ctx, kOpKeepalive, {}, limits_.Keepalive);
  return answer ? Error() : answer.error();
}

Error Client::Close() {
  // First, without the lock, so that an exchange blocked on the connection
  // ends and lets go of it.
  conn_->Shutdown();
  std::scoped_lock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  return conn_->Close();
}

// --- Watch ---

void VeillerCanal(std::stop_token token, const base::Context& stop, SondeCanal& probe,
                  base::Duration period, const LineWriter& errOut,
                  const std::function<void()>& stopFn) {
  auto [ctx, cancel] = base::WithCancel(stop);
  base::CancelOnExit cancelOnExit{cancel};
  std::stop_callback onStop(token, [c = cancel] { c(); });

  base::Clock& clock = ctx.GetClock();
  base::TimePoint next = clock.Now() + period;
  for (;;) {
    const base::Duration wait = next - clock.Now();
    if (wait > base::Duration::zero()) {
      if (base::Sleep(ctx, wait)) return;
    } else if (ctx.Done()) {
      return;
    }
    // Like a ticker: a tick missed while a keepalive ran is dropped.
    const base::TimePoint now = clock.Now();
    while (next <= now) next += period;

    const Error err = probe.Keepalive(ctx);
    if (!err) continue;
    // Quiet when the stop (or the watch's owner) cut the keepalive short, or
    // closed the channel before it. A channel that broke on its own is
    // reported even when the break hook has already stopped the daemon.
    const bool refusedClosed = err.Causes().empty() && base::Is(err, ErrBrokenChannel);
    if (ctx.Done() && (base::Is(err, ctx.Err()) || refusedClosed)) return;
    errOut(fmt::format("velmorfsd: canal des cles rompu, arret du volume: {}", err));
    stopFn();
    return;
  }
}

base::Error LancerVeilleCanal(base::TaskGroup& tasks, const base::Context& stop, SondeCanal& probe,
                              std::function<void()> stopFn) {
  return tasks.Go([stop, &probe, stopFn = std::move(stopFn)](std::stop_token token) {
    VeillerCanal(
        token, stop, probe, kWatchPeriod,
        [](std::string_view line) {
          std::string l(line);
          l.push_back('\n');
          std::fwrite(l.data(), 1, l.size(), stderr);
        },
        stopFn);
  });
}

}  // namespace velmorfs::junction
