#include "testing/devstore.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

extern char** environ;

namespace velmorfs::testing {

// tools/devstore/devstore.js in this clone, in a file the build writes.
extern const char kDevstoreScript[];

namespace {

// Node's start-up on a loaded machine takes a while.
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr std::string_view kReady = "devstore: ecoute sur ";

base::Result<pid_t> spawn(const std::vector<std::string>& args, int stdoutFd, int stderrFd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Fail(base::Errorf("lancement de {}: {}", args[0], rc));
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

base::Error WriteDevstoreAccount(const std::string& path, base::ByteView container,
                                 uint64_t generation, base::ByteView capabilityKey,
                                 const std::vector<DevstoreDevice>& devices) {
  nlohmann::json j;
  j["container"] = base::Hex(container);
  j["generation"] = generation;
  j["capability_key"] = base::Hex(capabilityKey);
  j["devices"] = nlohmann::json::array();
  for (const DevstoreDevice& d : devices) {
    j["devices"].push_back({{"pseudonym", base::Hex(d.Pseudonym)},
                            {"public_key", base::Hex(d.PublicKey)},
                            {"manager", d.Manager}});
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("{}: ouverture impossible", path);
  const std::string text = j.dump();
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fchmod(fd, 0600);
  ::close(fd);
  return ok ? base::Error() : base::Errorf("{}: ecriture incomplete", path);
}

base::Result<std::unique_ptr<Devstore>> Devstore::Start(const DevstoreOptions& opts) {
  std::vector<std::string> args = {"node",   kDevstoreScript, "-dossier",
                                   opts.Dir, "-comptes",      opts.Accounts};
  if (!opts.Cert.empty()) {
    args.insert(args.end(), {"-cert", opts.Cert, "-cle", opts.Key});
  }
  if (opts.Faults) args.push_back("-pannes");
  args.insert(args.end(), opts.Extra.begin(), opts.Extra.end());

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Fail(base::NewError("pipe"));
  auto pid = spawn(args, out[1]);
  ::close(out[1]);
  if (!pid) {
    ::close(out[0]);
    return base::Fail(pid.error());
  }
  std::unique_ptr<Devstore> d(new Devstore());
  d->pid_ = *pid;

  // The listening line, within the limit.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c = 0;
    if (::read(out[0], &c, 1) != 1) break;
    if (c == '\n') break;
    line.push_back(c);
  }
  ::close(out[0]);
  if (!line.starts_with(kReady)) {
    return base::Fail(base::Errorf("devstore ne s est pas mis a l ecoute: {}", base::Quote(line)));
  }
  d->url_ = line.substr(kReady.size());
  return d;
}

Devstore::~Devstore() { Stop(); }

void Devstore::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  waitExit(pid_);
  pid_ = -1;
}

base::Result<TestCertificates> MakeTestCertificates(const std::string& dir) {
  TestCertificates c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  const std::string ext = dir + "/server.ext";
  {
    std::ofstream f(ext);
    f << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  }
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
       "-nodes", "-keyout", dir + "/ca.key", "-out", c.CAFile, "-subj", "/CN=velmorfs test CA",
       "-days", "2"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", c.KeyFile, "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", c.CAFile, "-CAkey",
       dir + "/ca.key", "-CAcreateserial", "-out", c.CertFile, "-days", "2", "-extfile", ext},
  };
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (const auto& step : steps) {
    auto pid = spawn(step, devnull, devnull);
    if (!pid) {
      ::close(devnull);
      return base::Fail(pid.error());
    }
    if (const int rc = waitExit(*pid); rc != 0) {
      ::close(devnull);
      return base::Fail(base::Errorf("openssl {}: statut {}", step[1], rc));
    }
  }
  ::close(devnull);
  return c;
}

}  // namespace velmorfs::testing
