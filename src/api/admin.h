#pragma once

// The administration socket: one request and one answer per connection,
// over a Unix socket of its own (mode 0600, only the daemon's user).
//
//   request   0 4 body length (at most 1,048,592)   answer   0 4 2 + payload length, or 2
//             4 2 operation (AdminOp)                         4 2 0xFFFF
//             6 2 reserved (not examined)                     6 2 zero
//             8 8 request identifier (1)                      8 8 the request's identifier
//            16   request record                             16 2 status (ErrorCode, low 16 bits)
//                                                             18   answer record, status 0 only
//
// A malformed request (short header, body past the ceiling, an unknown or
// reserved operation, a short body), a time-out or a refused peer ends in
// a silent close; a daemon that does not know an operation closes the
// connection without an answer.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/status.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/repeat_limit.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"
#include "base/unix_socket.h"

namespace velmorfs::api {

enum class AdminOp : uint16_t {
  Stats = 1,
  CompactPlan = 2,
  Compact = 3,
  Versions = 4,
  VersionReaddir = 5,
  RestaurerVolume = 6,
  RestaurerChemin = 7,
  LireVersion = 8,
  Comparer = 9,
  CompactDemarrer = 10,
  CompactEtat = 11,
  CompactArreter = 12,
  Quota = 13,
  Response = 0xFFFF,
};

// The operation's name ("stats", "quota", ...); "inconnu" for another code.
std::string_view String(AdminOp op);
// A request's operation: 1 to 13.
bool ValidAdminOp(AdminOp op);

inline constexpr size_t kAdminHeaderSize = 16;
inline constexpr uint32_t kAdminMaxBody = 1'048'592;
// Reads, the handler's answer and its write must end within this time of
// the connection's acceptance; the handler itself is not interrupted.
inline constexpr base::Duration kAdminDeadline = std::chrono::seconds(300);

// Serves one request: the answer's payload (dropped unless the status is
// Success) and status. May run for several connections at once.
using AdminHandler = std::function<std::pair<base::Bytes, ErrorCode>(AdminOp, base::ByteView body)>;

struct AdminListenerOptions {
  // The only user id allowed to connect; the process's real user id when
  // unset.
  std::optional<uint32_t> OwnerID;
};

class AdminListener {
 public:
  ~AdminListener();
  AdminListener(const AdminListener&) = delete;
  AdminListener& operator=(const AdminListener&) = delete;

  // Accepts connections until the listener is closed or `ctx` ends, each
  // served on a task of its own under `ctx` (whose clock times the
  // deadline); a refused peer is closed at once. Returns the error that
  // ended accepting (base::ErrClosedSocket after Close).
  base::Error Serve(const base::Context& ctx);
  // Stops accepting and removes the socket file; connections being served
  // go on. Waits for a running Serve to leave.
  base::Error Close();
  // Waits for every connection task to end.
  void Wait();

  const std::string& Path() const { return ln_->Path(); }
  uint32_t OwnerID() const { return ownerID_; }

 private:
  friend base::Result<std::unique_ptr<AdminListener>> ListenAdmin(const std::string&, AdminHandler,
                                                                  AdminListenerOptions);
  AdminListener(std::unique_ptr<base::UnixListener> ln, uint32_t ownerID, AdminHandler handler);
  void serveConnection(const base::Context& ctx, std::unique_ptr<base::UnixConn> conn) const;

  std::unique_ptr<base::UnixListener> ln_;
  const uint32_t ownerID_;
  const AdminHandler handler_;

  std::mutex mu_;  // guards closed_ and serving_; leaf
  std::condition_variable changed_;
  bool closed_ VELMORFS_GUARDED_BY(mu_) = false;
  int serving_ VELMORFS_GUARDED_BY(mu_) = 0;

  base::RepeatLimit refusals_{"api: connexion d administration refusee",
                              [](std::string line) { base::LogLine(line); }};
  base::TaskGroup connections_;  // last: joined first
};

// Creates the socket's folder and its missing parents with mode 0700 (one
// that exists keeps its mode), replaces whatever file is at `path` and
// listens there with mode 0600. Failures: "api: handler d administration
// absent", ErrSocketDirectory, ErrSocketExists, ErrListen over causes.
base::Result<std::unique_ptr<AdminListener>> ListenAdmin(const std::string& path,
                                                         AdminHandler handler,
                                                         AdminListenerOptions options = {});

// A connection to an administration socket; the caller bounds the exchange
// with its context.
base::Result<std::unique_ptr<base::UnixConn>> DialAdmin(const base::Context& ctx,
                                                        const std::string& path);

struct AdminAnswer {
  base::Bytes Payload;
  uint16_t Status = 0;
};

// One exchange on an open connection. A failure of the transport or of the
// framing is an error (its status is 255); a daemon's refusal is its status
// with an empty payload and no error.
base::Result<AdminAnswer> AdminRequest(const base::Context& ctx, base::UnixConn& conn, AdminOp op,
                                       base::ByteView payload);

}  // namespace velmorfs::api
