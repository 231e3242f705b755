#include "api/private_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "api/errors.h"

namespace velmorfs::api {

namespace {

base::Error sysError(std::string_view what, int errnum) {
  return base::MakeError(fmt::format("{}: {}", what, std::system_category().message(errnum)), {});
}

// Creates dir and its missing parents, each with mode 0700; folders that
// exist are left as they are.
base::Error makeFolders(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return sysError(fmt::format("mkdir {}", prefix.string()), e == EEXIST ? ENOTDIR : e);
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<base::UnixListener>> ListenPrivateSocket(const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    if (base::Error err = makeFolders(dir)) {
      return base::Fail(base::Errorf("{}: {}", ErrSocketDirectory, err));
    }
  }
  // A socket left by an earlier run is replaced without asking whether
  // anyone still listens on it.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(
        base::Errorf("{}: {}", ErrSocketExists, sysError(fmt::format("unlink {}", path), errno)));
  }
  // The mode is in place before anyone can connect.
  auto ln = base::UnixListener::Listen(path, 0600);
  if (!ln) return base::Fail(base::Errorf("{}: {}", ErrListen, ln.error()));
  return ln;
}

}  // namespace velmorfs::api
