/*
 * Runs a child program for a test and exchanges data with it through pipes, with deadlines on
 * reading and waiting. Lancer spawns the child and gives the parent's pipe ends to the object.
 * Ligne and Reste share tampon_, so bytes read past one line are kept for the next call. Attendre
 * reaps the child and records statut_, which from then on keeps Signaler and the destructor from
 * signalling a pid the system may have reused.
 */
#include "processus.h"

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

namespace velmorfs::e2e {

namespace {

using Horloge = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as no limit: 5 ms past fin gives 0, an
// immediate check, not an endless wait.
int restant(Horloge::time_point fin) {
  const auto d = std::chrono::duration_cast<Duree>(fin - Horloge::now()).count();
  return d < 0 ? 0 : static_cast<int>(d);
}

}  // namespace

base::Result<std::unique_ptr<Processus>> Processus::Lancer(
    const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
    const std::string& fichierErreurs) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    // For PATH=/bin the name compared is PATH; an entry that env replaces is skipped here, so the
    // child does not get both values.
    if (!env.contains(v.substr(0, v.find('=')))) vars.push_back(v);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Fail(base::NewError("pipe"));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return base::Fail(base::NewError("pipe"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves close-on-exec off on the copies, so descriptors 0 and 1 survive exec while the
  // pipe2 originals close.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, fichierErreurs.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t aucun;
  sigemptyset(&aucun);
  sigset_t defaut;
  sigemptyset(&defaut);
  sigaddset(&defaut, SIGPIPE);
  sigaddset(&defaut, SIGINT);
  sigaddset(&defaut, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &aucun);
  posix_spawnattr_setsigdefault(&attr, &defaut);
  // Group 0 makes the child lead a group numbered by its own pid, which is what lets the
  // destructor kill -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  // The pointers aim into args and vars, so both must stay unchanged until posix_spawn returns.
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (std::string& v : vars) cenv.push_back(v.data());
  cenv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  // posix_spawn returns its error number, hence strerror(rc). The child's pipe ends are closed
  // before this test on both paths: a copy of out[1] kept here would stop sortie_ from ever
  // reaching its end.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return base::Fail(base::Errorf("lancement de {}: {}", argv[0], std::strerror(rc)));
  }
  std::unique_ptr<Processus> p(new Processus());
  p->pid_ = pid;
  p->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  p->entree_ = in[1];
  p->sortie_ = out[0];
  p->fichierErreurs_ = fichierErreurs;
  return p;
}

Processus::~Processus() {
  if (!statut_) {
    // The whole group: a daemon started through the key application too.
    ::kill(-pid_, SIGKILL);
    int w = 0;
    while (::waitpid(pid_, &w, 0) < 0 && errno == EINTR) {
    }
  }
  FermerEntree();
  if (sortie_ >= 0) ::close(sortie_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool Processus::Ecrire(base::ByteView b) {
  while (!b.empty()) {
    const ssize_t n = ::write(entree_, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A pipe may accept fewer bytes than asked, so the loop goes on with the remainder.
    b = b.subspan(static_cast<size_t>(n));
  }
  return true;
}

void Processus::FermerEntree() {
  if (entree_ >= 0) ::close(entree_);
  // With -1, a second call or the destructor's does not close a number that has since been reused.
  entree_ = -1;
}

std::optional<std::string> Processus::Ligne(Duree limite) {
  const auto fin = Horloge::now() + limite;
  for (;;) {
    // Buffered text is served before any read: after "ab", a newline and "cd" arrive, this gives
    // ab and keeps cd. A last line without its newline stays in tampon_ for Reste.
    if (const size_t nl = tampon_.find('\n'); nl != std::string::npos) {
      std::string l = tampon_.substr(0, nl);
      tampon_.erase(0, nl + 1);
      return l;
    }
    pollfd p{.fd = sortie_, .events = POLLIN, .revents = 0};
    const int r = ::poll(&p, 1, restant(fin));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(sortie_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    tampon_.append(buf, static_cast<size_t>(n));
  }
}

std::string Processus::Reste(Duree limite) {
  const auto fin = Horloge::now() + limite;
  for (;;) {
    pollfd p{.fd = sortie_, .events = POLLIN, .revents = 0};
    const int r = ::poll(&p, 1, restant(fin));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(sortie_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    tampon_.append(buf, static_cast<size_t>(n));
  }
  // Emptying tampon_ keeps a later call from returning the same text twice.
  return std::exchange(tampon_, {});
}

void Processus::Signaler(int sig) {
  if (!statut_) ::kill(pid_, sig);
}

std::optional<int> Processus::Attendre(Duree limite) {
  if (statut_) return statut_;
  // A pidfd becomes readable when the process ends, which gives the time limit that waitpid lacks.
  pollfd p{.fd = pidfd_, .events = POLLIN, .revents = 0};
  const auto fin = Horloge::now() + limite;
  for (;;) {
    const int r = ::poll(&p, 1, restant(fin));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    break;
  }
  int w = 0;
  while (::waitpid(pid_, &w, 0) < 0 && errno == EINTR) {
  }
  // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
  statut_ = WIFEXITED(w) ? WEXITSTATUS(w) : WIFSIGNALED(w) ? 128 + WTERMSIG(w) : -1;
  return statut_;
}

std::string Processus::Erreurs() const {
  std::ifstream f(fichierErreurs_);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace velmorfs::e2e
