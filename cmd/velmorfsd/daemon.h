#pragma once

// The daemon: start-up in a fixed order, serving until told to stop, and
// the release of everything in the reverse order.

#include <unistd.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "velmorfsd/options.h"
#include "volume/volume.h"

namespace velmorfs::velmorfsd {

// The process's three standard streams.
struct Flux {
  int EntryPoint = STDIN_FILENO;  // the session, then its end
  int Output = STDOUT_FILENO;     // the launcher's lines
  int Errors = STDERR_FILENO;
};

// Runs the daemon with its flags read: one Daemon object (daemon.cc) whose
// members are acquired phase by phase and released by their destructors.
// SIGINT and SIGTERM must already be blocked (BlockStopSignals). An
// orderly stop returns no error; one whose final publication failed
// returns ErrUnpublished, once its lines are written ("velmorfsd: commit
// final: <cause>", then UnpublishedLine).
base::Error run(const Options& o, const Flux& flux);

// The line that says what a failed final publication left unpublished, and
// whether the intent journal replays it at the next start.
std::string UnpublishedLine(const volume::Unpublished& n);

// The entry point after the program's name: the exit status. A first word
// naming an administration subcommand runs it. Otherwise, a failure of
// run is the line "velmorfsd: <cause>" on standard error (the final
// publication's failure has its own lines) and status 1; a
// malformed flag gives the usage text and status 2, -h the usage and 0.
int Principal(const std::vector<std::string>& args, const Flux& flux = {});

}  // namespace velmorfs::velmorfsd
