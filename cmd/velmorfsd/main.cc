// velmorfsd: the file-system daemon.

#include <signal.h>

#include <string>
#include <vector>

#include "velmorfsd/daemon.h"
#include "velmorfsd/signals.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and
  // only the signal thread ever takes SIGINT and SIGTERM.
  velmorfs::velmorfsd::BloquerSignauxArret();
  // A store on a file system under a file-size limit: a write past it then
  // fails as an error (EFBIG) instead of ending the daemon.
  ::signal(SIGXFSZ, SIG_IGN);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return velmorfs::velmorfsd::Principal(args);
}
