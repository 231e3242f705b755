// velmorfsd: the file-system daemon.

#include <signal.h>

#include <string>
#include <vector>

#include "base/allocator.h"
#include "velmorfsd/daemon.h"
#include "velmorfsd/signals.h"
#include "velmorfsd/subcommands.h"

int main(int argc, char** argv) {
  velmorfs::base::KeepLargeBuffers();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Before any thread exists, so that every thread inherits the mask and
  // only the daemon's signal thread ever takes SIGINT and SIGTERM. A
  // subcommand keeps the default: Ctrl-C ends it.
  if (!velmorfs::velmorfsd::isSubcommand(args)) velmorfs::velmorfsd::BlockStopSignals();
  // A store on a file system under a file-size limit: a write past it then
  // fails as an error (EFBIG) instead of ending the daemon.
  ::signal(SIGXFSZ, SIG_IGN);
  return velmorfs::velmorfsd::Principal(args);
}
