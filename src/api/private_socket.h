#pragma once

// The socket file of a listener that only the daemon's user may reach, as
// the Adapter API and the administration socket make theirs.

#include <memory>
#include <string>

#include "base/error.h"
#include "base/unix_socket.h"

namespace velmorfs::api {

// Creates the socket's folder and its missing parents with mode 0700 (a
// folder that exists keeps its mode), replaces whatever file is at the
// path, and listens there with mode 0600. Failures: ErrSocketDirectory,
// ErrSocketExists, ErrListen, each over its cause.
base::Result<std::unique_ptr<base::UnixListener>> ListenPrivateSocket(const std::string& path);

}  // namespace velmorfs::api
