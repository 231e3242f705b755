/*
 * Puts an administration channel beside the daemon's API socket and serves it in a background
 * task. demarrerAdmin derives the path, sweeps stale sockets out of that folder, listens, and
 * hands the listener to an AdminServer whose task runs Serve. Requests pass through one handler to
 * servirAdmin, sharing the volume, the supervisor and the stop context. Closing must come before
 * joining, since the task ends only when Serve returns.
 */
#include "velmorfsd/admin.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/stream_socket.h"
#include "velmorfsd/admin_handlers.h"

namespace velmorfs::velmorfsd {

namespace {

// A socket younger than this may belong to a daemon still starting.
constexpr auto kOrphanAge = std::chrono::seconds(10);

// The 11 is the prefix's 6 characters plus the suffix's 5, so "admin-.sock" is the shortest match.
bool matchesAdminSocket(const std::string& name) {
  return name.size() >= 11 && name.starts_with("admin-") && name.ends_with(".sock");
}

// Whether connecting to the socket is refused: nobody listens there. The
// connection is not waited for (a local connect never blocks); a busy or
// unreachable socket is not refused.
bool refused(const std::string& path) {
  sockaddr_un addr{};
  // The address needs room for a final zero byte, which the zero-initialized addr supplies. A
  // longer path counts as not refused, so its file stays.
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  const int e = rc == 0 ? 0 : errno;
  ::close(fd);
  return e == ECONNREFUSED;
}

}  // namespace

// For example "/run/v/api.sock" gives "/run/v/admin-api.sock". The sweep finds such a channel
// later only if the API socket's name ends in ".sock".
std::string cheminAdmin(const std::string& apiSocket) {
  if (apiSocket.empty()) return "";
  const std::filesystem::path p(apiSocket);
  return (p.parent_path() / ("admin-" + p.filename().string())).string();
}

void nettoyerCanauxOrphelins(const std::string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec);
  if (ec) return;
  const auto now = std::chrono::system_clock::now();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!matchesAdminSocket(name)) continue;
    const std::string path = it->path().string();
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a socket is kept.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    // Age is tested first because a socket bound but not yet listening also refuses connections.
    // At 9 s the file stays, at exactly 10 s it goes on to the connection test; a modification
    // time in the future gives a negative age and stays.
    if (now - modified < kOrphanAge) continue;
    if (!refused(path)) continue;
    if (::unlink(path.c_str()) == 0) base::Log("canal d administration orphelin retire : {}", path);
  }
}

AdminServer::AdminServer(std::shared_ptr<api::AdminListener> listener)
    : listener_(std::move(listener)) {}

base::Error AdminServer::Servir(const base::Context& stop, LineWriter errors) {
  return serving_.Go([listener = listener_, stop, errors = std::move(errors)](std::stop_token) {
    base::Error err = listener->Serve(stop);
    // An end caused by the stop or by a closed socket is expected; other errors are reported.
    if (err && !stop.Done() && !base::Is(err, base::ErrClosedSocket)) {
      errors(fmt::format("velmorfsd: canal d administration: {}", err));
    }
  });
}

base::Error AdminServer::Fermer() {
  base::Error err = listener_->Close();
  serving_.Wait();
  return err;
}

base::Result<std::unique_ptr<AdminServer>> demarrerAdmin(const base::Context& stop,
                                                         std::shared_ptr<volume::Volume> v,
                                                         std::shared_ptr<suiviCompactage> suivi,
                                                         const std::string& apiSocket,
                                                         base::Duration retention, LineWriter out,
                                                         LineWriter errors) {
  const std::string path = cheminAdmin(apiSocket);
  nettoyerCanauxOrphelins(std::filesystem::path(path).parent_path().string());
  // The handler owns shares of the volume and the supervisor, so both live as long as it does. v
  // must not be null; a null suivi makes the compaction operations answer OperationNotServed.
  // errors is copied here, before the move into Servir below.
  api::AdminHandler handler = [stop, v, suivi, retention, errors, out](api::AdminOp op,
                                                                       base::ByteView body) {
    return servirAdmin({.ctx = stop,
                        .volume = *v,
                        .retention = retention,
                        .suivi = suivi.get(),
                        .errors = errors,
                        .out = out},
                       op, body);
  };
  auto ln = api::ListenAdmin(path, std::move(handler));
  if (!ln) return base::Fail(base::Errorf("ecoute d administration: {}", ln.error()));
  auto served = std::make_unique<AdminServer>(std::shared_ptr<api::AdminListener>(std::move(*ln)));
  // On failure the return destroys served, whose destructor closes the listener.
  if (base::Error err = served->Servir(stop, std::move(errors))) {
    return base::Fail(base::Errorf("ecoute d administration: {}", err));
  }
  out(fmt::format("velmorfsd: administration sur {}", served->Chemin()));
  return served;
}

}  // namespace velmorfs::velmorfsd
