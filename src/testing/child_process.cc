/*
 * Starts a program with pipes on its standard input and output, then lets a test talk to it,
 * signal it and collect its status. Output passes through buffer_, from which Line takes one line
 * at a time and Rest takes what is left. Wait fills status_ once it has reaped the child; if that
 * never happened, the destructor kills the process group and reaps the child itself. Line, Rest
 * and Wait turn their limit into a fixed deadline, so interrupted calls do not extend it.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

extern char** environ;

namespace velmorfs::testing {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as no limit at all.
int remainingMs(SteadyClock::time_point deadline) {
  const auto d = std::chrono::duration_cast<Millis>(deadline - SteadyClock::now()).count();
  return d < 0 ? 0 : static_cast<int>(d);
}

}  // namespace

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(
    const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
    const std::string& errorsFile) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    // An inherited variable that env also sets is left out, so the child does not get two entries
    // for one name.
    if (!env.contains(v.substr(0, v.find('=')))) vars.push_back(v);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);

  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of the child, except for the copies dup2 makes
  // below. A child that kept in[1] would never see the end of its own input.
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Fail(base::NewError("pipe"));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return base::Fail(base::NewError("pipe"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (!errorsFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorsFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals stay so across exec. The empty mask and the defaults below keep
  // the test's own settings from reaching the child.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Zero makes the child the leader of a new group whose id is its pid, which the destructor's
  // kill of -pid_ relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args = argv;
  // These pointers lead into args and vars, so neither may change before the spawn.
  std::vector<char*> cargv;
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (std::string& v : vars) cenv.push_back(v.data());
  cenv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  // The child's pipe ends are closed next, whether or not the spawn worked: while the parent held
  // out[1], reading output_ would never reach the end.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  // posix_spawnp returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return base::Fail(base::Errorf("starting {}: {}", argv[0], std::strerror(rc)));
  }
  std::unique_ptr<ChildProcess> p(new ChildProcess());
  p->pid_ = pid;
  p->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  p->input_ = in[1];
  p->output_ = out[0];
  p->errorsFile_ = errorsFile;
  return p;
}

ChildProcess::~ChildProcess() {
  // Without a status the child has not been reaped, so its pid cannot have passed to another
  // process.
  if (!status_) {
    // The whole group: a daemon started through the key application too.
    ::kill(-pid_, SIGKILL);
    int w = 0;
    while (::waitpid(pid_, &w, 0) < 0 && errno == EINTR) {
    }
  }
  CloseInput();
  if (output_ >= 0) ::close(output_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool ChildProcess::Write(base::ByteView b) {
  while (!b.empty()) {
    const ssize_t n = ::write(input_, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may take only part of the bytes; the rest is offered again. After a false result,
    // some may already have gone out.
    b = b.subspan(static_cast<size_t>(n));
  }
  return true;
}

void ChildProcess::CloseInput() {
  if (input_ >= 0) ::close(input_);
  // Makes a second call, such as the destructor's, do nothing instead of closing a reused
  // descriptor number.
  input_ = -1;
}

std::optional<std::string> ChildProcess::Line(Millis limit) {
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    // The buffer is searched before polling, since one read may bring several lines: "a\nb\n"
    // gives "a" now and "b" on the next call without a read.
    if (const size_t nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string l = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return l;
    }
    pollfd p{.fd = output_, .events = POLLIN, .revents = 0};
    const int r = ::poll(&p, 1, remainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(output_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // An unfinished last line stays in buffer_, where Rest can still return it.
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

std::string ChildProcess::Rest(Millis limit) {
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    pollfd p{.fd = output_, .events = POLLIN, .revents = 0};
    const int r = ::poll(&p, 1, remainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    // Running out of time is no error here: the caller gets what has arrived so far.
    if (r <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(output_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer_.append(buf, static_cast<size_t>(n));
  }
  return std::exchange(buffer_, {});
}

void ChildProcess::Signal(int sig) {
  // Once the child is reaped its pid may be reused, so nothing is sent.
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::Wait(Millis limit) {
  if (status_) return status_;
  // A pidfd turns readable when the process ends, which gives waiting a time limit that plain
  // waitpid lacks.
  pollfd p{.fd = pidfd_, .events = POLLIN, .revents = 0};
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    const int r = ::poll(&p, 1, remainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    break;
  }
  int w = 0;
  while (::waitpid(pid_, &w, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
  status_ = WIFEXITED(w) ? WEXITSTATUS(w) : WIFSIGNALED(w) ? 128 + WTERMSIG(w) : -1;
  return status_;
}

std::string ChildProcess::Errors() const {
  // Read afresh on each call, so it can be used while the child runs; a file that does not open
  // gives an empty string.
  std::ifstream f(errorsFile_);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace velmorfs::testing
