// The test client's TCP transport: record marking over one connection, a
// time limit on every exchange.

#include "base/endian.h"
#include "base/tcp_socket.h"
#include "nfs/client.h"

namespace velmorfs::nfs::client {

namespace {

constexpr uint32_t kDernier = 0x80000000u;

// Reads one record, fragment after fragment.
base::Result<base::Bytes> readRecord(const base::Context& ctx, base::TcpConn& conn) {
  base::Bytes rec;
  for (;;) {
    std::array<uint8_t, 4> entete{};
    VELMORFS_TRY(conn.ReadFull(ctx, entete));
    const uint32_t mot = base::BigEndian::U32(entete, 0);
    const size_t n = mot & ~kDernier;
    if (rec.size() + n > (64u << 20))
      return base::Fail(base::Errorf("{}: enregistrement geant", ErrReply));
    const size_t debut = rec.size();
    rec.resize(debut + n);
    VELMORFS_TRY(conn.ReadFull(ctx, std::span(rec).subspan(debut)));
    if ((mot & kDernier) != 0) return rec;
  }
}

}  // namespace

base::Result<std::unique_ptr<Client>> Client::Dial(const base::Context& ctx,
                                                   const std::string& adresse, bool portReserve,
                                                   base::Duration delai) {
  VELMORFS_ASSIGN_OR_RETURN(const base::TcpAddress vers, base::SplitHostPort(adresse));
  std::shared_ptr<base::TcpConn> conn;
  if (portReserve) {
    // Reserved ports in use by other peers are skipped.
    base::Error derniere;
    for (uint16_t port = 1023; port >= 600 && conn == nullptr; --port) {
      auto c = base::DialTcp(ctx, vers, port);
      if (c) {
        conn = std::move(*c);
      } else {
        derniere = c.error();
      }
    }
    if (conn == nullptr) return base::Fail(derniere);
  } else {
    VELMORFS_ASSIGN_OR_RETURN(conn, base::DialTcp(ctx, vers));
  }
  auto transport = [conn, delai](const base::Context& c,
                                 base::ByteView call) -> base::Result<base::Bytes> {
    auto [borne, annuler] = base::WithTimeout(c, delai);
    base::Bytes frame(4);
    base::BigEndian::PutU32(frame, 0, kDernier | static_cast<uint32_t>(call.size()));
    frame.insert(frame.end(), call.begin(), call.end());
    base::Error err = conn->WriteAll(borne, frame);
    base::Result<base::Bytes> r =
        err ? base::Result<base::Bytes>(base::Fail(err)) : readRecord(borne, *conn);
    annuler();
    return r;
  };
  return std::make_unique<Client>(std::move(transport));
}

}  // namespace velmorfs::nfs::client
