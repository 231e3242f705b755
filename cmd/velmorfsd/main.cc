// velmorfsd: the file-system daemon.

#include <string>
#include <vector>

#include "velmorfsd/demon.h"
#include "velmorfsd/signaux.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and
  // only the signal thread ever takes SIGINT and SIGTERM.
  velmorfs::velmorfsd::BloquerSignauxArret();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return velmorfs::velmorfsd::Principal(args);
}
