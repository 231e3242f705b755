#pragma once

// TCP stream sockets for the loopback servers: a listener that binds only a
// loopback IP literal, accepted and dialled connections with their
// addresses. Every connection runs with TCP_NODELAY (answers are written
// whole, one frame per write) and never raises SIGPIPE. Reads, writes and
// their interruption are those of every stream socket (stream_socket.h).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/stream_socket.h"

namespace velmorfs::base {

// An address text that is not "host:port" or "[v6-host]:port" with a
// decimal port up to 65535.
inline const Error ErrUnreadableTcpAddress = NewError("socket: adresse tcp illisible");
// A listening address that is not a loopback IP literal.
inline const Error ErrNotLoopback = NewError("socket: adresse hors de la boucle locale");

// One end of a TCP connection: an IP literal (IPv6 without brackets) and a
// port.
struct TcpAddress {
  std::string Host;
  uint16_t Port = 0;

  // "host:port", with brackets around an IPv6 host.
  std::string String() const;
  friend bool operator==(const TcpAddress&, const TcpAddress&) = default;
};

// Splits "host:port" or "[host]:port"; the host may be empty or any text
// without a colon outside brackets (it is not resolved here).
Result<TcpAddress> SplitHostPort(std::string_view address);

// Whether `host` is an IPv4 or IPv6 literal in 127.0.0.0/8 or ::1. Host
// names, "localhost" among them, are not.
bool IsLoopbackLiteral(std::string_view host);

class TcpConn : public StreamConn {
 public:
  using StreamConn::StreamConn;

  // The peer's address and port, as the kernel saw it connect.
  Result<TcpAddress> PeerAddress() const;
  // This end's address and port.
  Result<TcpAddress> LocalAddress() const;
};

class TcpListener : public StreamListener {
 public:
  ~TcpListener() override;

  // Listens at a loopback IP literal (ErrNotLoopback otherwise, before
  // any socket is made); port 0 lets the system choose.
  static Result<std::unique_ptr<TcpListener>> Listen(const TcpAddress& at, int backlog = 64);

  // Waits for the next connection; ErrClosedSocket once shut down, the
  // context's error when it ends first (which shuts the listener down),
  // ErrAcceptTransient when descriptors or memory run out.
  Result<std::unique_ptr<TcpConn>> Accept(const Context& ctx);

  // The port the listener is bound to.
  uint16_t Port() const { return port_; }

  // Shuts down and releases the descriptor. Not while Accept runs.
  Error Close();

 private:
  TcpListener(int fd, uint16_t port);

  uint16_t port_;
};

// Connects to `to`, from `localPort` of the matching loopback family when
// it is not 0 (a peer that must come from a reserved port binds one; that
// needs the privilege to). The context's end interrupts a connect that
// waits.
Result<std::unique_ptr<TcpConn>> DialTcp(const Context& ctx, const TcpAddress& to,
                                         uint16_t localPort = 0);

}  // namespace velmorfs::base
