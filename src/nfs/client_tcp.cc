// The test client's TCP transport: record marking over one connection, a
// time limit on every exchange.

#include "base/endian.h"
#include "base/tcp_socket.h"
#include "nfs/client.h"

namespace velmorfs::nfs::client {

namespace {

// The top bit of a record mark flags the last fragment; the other 31 bits hold its length.
constexpr uint32_t kLast = 0x80000000u;

// Reads one record, fragment after fragment.
base::Result<base::Bytes> readRecord(const base::Context& ctx, base::TcpConn& conn) {
  base::Bytes rec;
  for (;;) {
    std::array<uint8_t, 4> header{};
    VELMORFS_TRY(conn.ReadFull(ctx, header));
    const uint32_t word = base::BigEndian::U32(header, 0);
    // A word of 0x80000010 gives n = 16 and marks the last fragment.
    const size_t n = word & ~kLast;
    // Checked before the buffer grows, as a header can announce almost 2 GiB. The 64 MiB limit
    // covers all fragments together.
    if (rec.size() + n > (64u << 20))
      return base::Fail(base::Errorf("{}: enregistrement geant", ErrReply));
    const size_t debut = rec.size();
    rec.resize(debut + n);
    // The span is taken after the resize, which may move the buffer.
    VELMORFS_TRY(conn.ReadFull(ctx, std::span(rec).subspan(debut)));
    if ((word & kLast) != 0) return rec;
  }
}

}  // namespace

base::Result<std::unique_ptr<Client>> Client::Dial(const base::Context& ctx,
                                                   const std::string& adresse, bool portReserve,
                                                   base::Duration delay) {
  VELMORFS_ASSIGN_OR_RETURN(const base::TcpAddress to, base::SplitHostPort(adresse));
  std::shared_ptr<base::TcpConn> conn;
  if (portReserve) {
    // Reserved ports in use by other peers are skipped.
    base::Error last;
    // Any failure, not just a port in use, moves on to the next lower port. If none connects, the
    // error returned is that of port 600, the last one tried.
    for (uint16_t port = 1023; port >= 600 && conn == nullptr; --port) {
      auto c = base::DialTcp(ctx, to, port);
      if (c) {
        conn = std::move(*c);
      } else {
        last = c.error();
      }
    }
    if (conn == nullptr) return base::Fail(last);
  } else {
    VELMORFS_ASSIGN_OR_RETURN(conn, base::DialTcp(ctx, to));
  }
  // The lambda shares ownership of the connection, which keeps it open after Dial returns.
  auto transport = [conn, delay](const base::Context& c,
                                 base::ByteView call) -> base::Result<base::Bytes> {
    // One limit spans both the write and the reply. Connecting is bounded by ctx alone.
    auto [bound, cancel] = base::WithTimeout(c, delay);
    base::Bytes frame(4);
    // The call goes out as a single fragment, so its size must stay below 2^31 or it would run
    // into the flag bit.
    base::BigEndian::PutU32(frame, 0, kLast | static_cast<uint32_t>(call.size()));
    frame.insert(frame.end(), call.begin(), call.end());
    base::Error err = conn->WriteAll(bound, frame);
    base::Result<base::Bytes> r =
        err ? base::Result<base::Bytes>(base::Fail(err)) : readRecord(bound, *conn);
    cancel();
    return r;
  };
  return std::make_unique<Client>(std::move(transport));
}

}  // namespace velmorfs::nfs::client
