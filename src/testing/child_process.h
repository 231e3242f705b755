#pragma once

// A program started for a test: its standard input is a pipe the test
// writes, its standard output a pipe read line by line with a time limit,
// its standard error a file (or the test's own). It runs in a process group of its own, which
// is killed if the test leaves it running.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace velmorfs::testing {

using Millis = std::chrono::milliseconds;

class ChildProcess {
 public:
  // Starts argv[0] (a path, or a name looked up on PATH) with the test's
  // environment, some variables replaced by `env`; standard error goes to
  // `errorsFile`, or stays the test's own when it is empty.
  static base::Result<std::unique_ptr<ChildProcess>> Start(
      const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
      const std::string& errorsFile);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Writes to standard input; CloseInput ends it.
  bool Write(base::ByteView b);
  void CloseInput();

  // The next line of standard output without its newline; nothing when the
  // output ends or the limit passes first.
  std::optional<std::string> Line(Millis limit);
  // Everything left on standard output until it ends (or the limit).
  std::string Rest(Millis limit);

  void Signal(int sig);
  // The exit status (128 + the signal for a killed process); nothing when
  // the process still runs after the limit.
  std::optional<int> Wait(Millis limit);
  // Standard error so far (nothing when it is the test's own).
  std::string Errors() const;

 private:
  ChildProcess() = default;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string errorsFile_;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace velmorfs::testing
