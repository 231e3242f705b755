/*
 * Carries one administration request and its answer over a Unix socket, on the daemon's side and
 * the client's. Serve accepts connections, closes those of another user and hands the others to
 * tasks in connections_, where serveConnection reads the header and body, calls the handler and
 * writes the answer. Close and Wait belong in that order: the first stops accepting and waits for
 * Serve through serving_ and changed_, the second waits for the tasks, which still use the
 * listener's handler. For the client, DialAdmin opens the connection on which AdminRequest makes
 * its exchange.
 */
#include "api/admin.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>

#include "api/errors.h"
#include "api/private_socket.h"
#include "base/endian.h"

namespace velmorfs::api {

namespace {

constexpr uint64_t kAdminRequestID = 1;
// Operations a daemon built before them may not know.
constexpr AdminOp kFirstLateOp = AdminOp::CompactDemarrer;

// `h` starts zeroed, which leaves the reserved bytes 6 and 7 at zero. A Quota request without
// payload is four zero bytes, 00 0D, two zero bytes, then the identifier in eight.
std::array<uint8_t, kAdminHeaderSize> adminHeader(uint32_t bodyLen, AdminOp op,
                                                  uint64_t requestID) {
  std::array<uint8_t, kAdminHeaderSize> h{};
  base::BigEndian::PutU32(h, 0, bodyLen);
  base::BigEndian::PutU16(h, 4, static_cast<uint16_t>(op));
  base::BigEndian::PutU64(h, 8, requestID);
  return h;
}

}  // namespace

std::string_view String(AdminOp op) {
  switch (op) {
    case AdminOp::Stats:
      return "stats";
    case AdminOp::CompactPlan:
      return "compact-plan";
    case AdminOp::Compact:
      return "compact";
    case AdminOp::Versions:
      return "versions";
    case AdminOp::VersionReaddir:
      return "version-readdir";
    case AdminOp::RestaurerVolume:
      return "restaurer-volume";
    case AdminOp::RestaurerChemin:
      return "restaurer-chemin";
    case AdminOp::LireVersion:
      return "lire-version";
    case AdminOp::Comparer:
      return "comparer";
    case AdminOp::CompactDemarrer:
      return "compact-demarrer";
    case AdminOp::CompactEtat:
      return "compact-etat";
    case AdminOp::CompactArreter:
      return "compact-arreter";
    case AdminOp::Quota:
      return "quota";
    case AdminOp::Response:
      return "response";
  }
  return "inconnu";
}

bool ValidAdminOp(AdminOp op) {
  const auto v = static_cast<uint16_t>(op);
  // The answer's code, 0xFFFF, falls outside the range. An operation added after Quota must move
  // the upper bound, or serveConnection closes on it without an answer.
  return v >= static_cast<uint16_t>(AdminOp::Stats) && v <= static_cast<uint16_t>(AdminOp::Quota);
}

base::Result<std::unique_ptr<AdminListener>> ListenAdmin(const std::string& path,
                                                         AdminHandler handler,
                                                         AdminListenerOptions options) {
  // Refused before the socket is created, so whatever file is at `path` stays untouched.
  if (!handler) return base::Fail(ErrHandlerAdminAbsent);
  auto ln = ListenPrivateSocket(path);
  if (!ln) return base::Fail(ln.error());
  const uint32_t owner = options.OwnerID.value_or(static_cast<uint32_t>(::getuid()));
  return std::unique_ptr<AdminListener>(
      new AdminListener(std::move(*ln), owner, std::move(handler)));
}

AdminListener::AdminListener(std::unique_ptr<base::UnixListener> ln, uint32_t ownerID,
                             AdminHandler handler)
    : ln_(std::move(ln)), ownerID_(ownerID), handler_(std::move(handler)) {}

AdminListener::~AdminListener() {
  (void)Close();
  Wait();
}

base::Error AdminListener::Serve(const base::Context& ctx) {
  {
    // The test and the count share one lock: a Close that comes later finds this Serve counted and
    // waits for it, and one that came earlier makes it return here.
    std::scoped_lock lock(mu_);
    if (closed_) return base::ErrClosedSocket;
    ++serving_;
  }
  base::Error ended;
  base::Duration pause{0};
  for (;;) {
    auto conn = ln_->Accept(ctx);
    if (!conn) {
      // Descriptors or memory ran short: the connection waits in the
      // backlog and a later accept may take it.
      if (base::Is(conn.error(), base::ErrAcceptTransient)) {
        pause = base::NextAcceptPause(pause);
        if (base::Sleep(ctx, pause)) ln_->Shutdown();
        continue;
      }
      ended = conn.error();
      break;
    }
    // An accepted connection ends the run of failures, so the next shortage starts again from a
    // zero pause.
    pause = {};
    auto peer = (*conn)->Peer();
    // A peer whose identity cannot be read is turned away like one of another user.
    if (!peer || peer->UID != ownerID_) {
      (void)(*conn)->Close();
      continue;
    }
    // A std::function must be copyable: the connection travels in a holder.
    auto holder = std::make_shared<std::unique_ptr<base::UnixConn>>(std::move(*conn));
    if (base::Error refused = connections_.Go(
            [this, ctx, holder](std::stop_token) { serveConnection(ctx, std::move(*holder)); })) {
      // Without a thread the connection is refused; the next may get one.
      (void)(*holder)->Close();
      refusals_.Write(fmt::format("api: connexion d administration refusee: {}", refused));
    }
  }
  {
    std::scoped_lock lock(mu_);
    --serving_;
  }
  changed_.notify_all();
  return ended;
}

void AdminListener::serveConnection(const base::Context& parent,
                                    std::unique_ptr<base::UnixConn> conn) const {
  auto [ctx, cancel] = base::WithTimeout(parent, kAdminDeadline);
  const base::CancelOnExit release{cancel};
  std::array<uint8_t, kAdminHeaderSize> head{};
  if (conn->ReadFull(ctx, head)) {
    (void)conn->Close();
    return;
  }
  // The reserved bytes (6, 7) are not examined.
  const uint32_t len = base::BigEndian::U32(head, 0);
  const auto op = static_cast<AdminOp>(base::BigEndian::U16(head, 4));
  const uint64_t requestID = base::BigEndian::U64(head, 8);
  base::Bytes body;
  // Tested before the resize, so a length read off the wire allocates 1,048,592 bytes at most.
  if (len <= kAdminMaxBody && ValidAdminOp(op)) {
    body.resize(len);
    if (!conn->ReadFull(ctx, body)) {
      auto [payload, status] = handler_(op, body);
      if (status != ErrorCode::Success) payload.clear();
      // The length counts the two status bytes, so a refusal, its payload just emptied, announces
      // 2.
      const auto answerHead =
          adminHeader(static_cast<uint32_t>(2 + payload.size()), AdminOp::Response, requestID);
      std::array<uint8_t, 2> statusBytes{};
      base::BigEndian::PutU16(statusBytes, 0,
                              static_cast<uint16_t>(static_cast<uint32_t>(status) & 0xFFFF));
      const base::ByteView parts[] = {answerHead, statusBytes, payload};
      (void)conn->WriteAllv(ctx, parts);
    }
  }
  (void)conn->Close();
}

base::Error AdminListener::Close() {
  {
    std::scoped_lock lock(mu_);
    closed_ = true;
  }
  ln_->Shutdown();
  {
    std::unique_lock lock(mu_);
    // The listener may be closed only once no Serve is left that could be accepting on it.
    changed_.wait(lock, [this] { return serving_ == 0; });
  }
  return ln_->Close();
}

void AdminListener::Wait() { connections_.Wait(); }

base::Result<std::unique_ptr<base::UnixConn>> DialAdmin(const base::Context& ctx,
                                                        const std::string& path) {
  return base::DialUnix(ctx, path);
}

base::Result<AdminAnswer> AdminRequest(const base::Context& ctx, base::UnixConn& conn, AdminOp op,
                                       base::ByteView payload) {
  const auto head = adminHeader(static_cast<uint32_t>(payload.size()), op, kAdminRequestID);
  const base::ByteView parts[] = {head, payload};
  if (base::Error err = conn.WriteAllv(ctx, parts))
    return base::Fail(base::Errorf("{}: {}", ErrEmission, err));

  std::array<uint8_t, kAdminHeaderSize> answer{};
  if (base::Error err = conn.ReadFull(ctx, answer)) {
    // Only an end of stream in place of the answer's header is read this way, and only for codes
    // 10 to 13; a Stats request that meets the same end gets the plain header error.
    if (base::Is(err, base::ErrEOF) &&
        static_cast<uint16_t>(op) >= static_cast<uint16_t>(kFirstLateOp)) {
      return base::Fail(base::Errorf("api: {}: {}", String(op), ErrEarlierDaemon));
    }
    return base::Fail(base::Errorf("{}: {}", ErrReadingAdminHeader, err));
  }
  const uint32_t len = base::BigEndian::U32(answer, 0);
  // Under 2 there is no room for the status, which the U16 read and `begin() + 2` below rely on.
  if (len < 2 || len > kAdminMaxBody) {
    return base::Fail(
        base::MakeError(fmt::format("api: reponse de {} octets", len), {ErrAdminReplyLength}));
  }
  base::Bytes body(len);
  if (base::Error err = conn.ReadFull(ctx, body))
    return base::Fail(base::Errorf("{}: {}", ErrReadingAdminBody, err));
  AdminAnswer a;
  a.Status = base::BigEndian::U16(body, 0);
  a.Payload.assign(body.begin() + 2, body.end());
  return a;
}

}  // namespace velmorfs::api
