/*
 * Serves the key channel from the application's side. Serve does the handshake, then loops: read a
 * frame, check its header and body length, let answer choose the reply body, write the reply, and
 * only then read the next frame. Requests on one connection are thus answered in order, while the
 * two counters are shared by all connections.
 */
#include "junction/application.h"

#include <algorithm>

#include "junction/errors.h"

namespace velmorfs::junction {

using base::ByteView;
using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Secret;

Application::Application(Session session, crypto::Random& nonces, KeySource cles,
                         base::Duration handshakeLimit)
    : session_(std::move(session)),
      nonces_(nonces),
      cles_(std::move(cles)),
      limit_(handshakeLimit) {}

// An empty Secret is a reply, not a failure: it refuses a key request and acknowledges a
// keepalive. An error is not sent to the daemon; it ends Serve.
Result<Secret> Application::answer(const Header& h, ByteView body) {
  switch (h.Op) {
    case kOpKeyRequest: {
      // Counted before parsing, so refused and malformed requests are included.
      ++requests_;
      // A request that does not parse is refused like any other.
      auto req = UnmarshalKeyRequest(body);
      if (!req) return Secret();
      // Without a key source, every request is refused.
      std::optional<KeyResponse> keys = cles_ ? cles_(*req) : std::nullopt;
      if (!keys) return Secret();
      return keys->Marshal();
    }
    case kOpKeepalive:
      ++keepalives_;
      return Secret();
    case kOpReserved:
      return Secret();
    default:
      return Fail(Errorf("{}: operation 0x{:04X}", ErrUnexpectedMessage, h.Op));
  }
}

Error Application::Serve(const base::Context& ctx, std::unique_ptr<base::UnixConn> conn) {
  VELMORFS_ASSIGN_OR_RETURN(auto sealed,
                            handshakeApplication(ctx, std::move(conn), session_, nonces_, limit_));
  for (;;) {
    auto frame = sealed->ReadFrame(ctx);
    if (!frame) {
      if (base::Is(frame.error(), base::ErrEOF)) return {};
      return frame.error();
    }
    VELMORFS_ASSIGN_OR_RETURN(Header h, UnmarshalHeader(frame->View()));
    const size_t got = frame->size() - kHeaderLen;
    if (got != h.BodyLen) {
      return Errorf("{}: corps de {} octets, {} annonces", ErrInvalidLength, got, h.BodyLen);
    }
    VELMORFS_ASSIGN_OR_RETURN(Secret body, answer(h, frame->View().subspan(kHeaderLen)));
    Secret out(kHeaderLen + body.size());
    VELMORFS_TRY(MarshalHeader(out.Mutable(), kOpReply, h.RequestID, body.size()));
    std::copy(body.View().begin(), body.View().end(), out.Mutable().begin() + kHeaderLen);
    VELMORFS_TRY(sealed->WriteFrame(ctx, out.View()));
  }
}

}  // namespace velmorfs::junction
