// devkeys: a development key application. It keeps one container's keys in
// a key file of its own, starts the daemon with a fresh session on its
// standard input, serves the key channel and passes the daemon's standard
// output through.
//
//   devkeys init -keyfile FICHIER [-container HEX] [-generation N]
//   devkeys run -keyfile FICHIER [-keys SOCKET] [-store-url ADRESSE] -- COMMANDE [ARGUMENTS...]
//   devkeys blockStore -keyfile FICHIER -device HEX [-device HEX]... [-gestionnaire HEX] -output
//   FICHIER

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/unix_socket.h"
#include "crypto/sysrand/sysrand.h"
#include "junction/application.h"
#include "junction/sealed_channel.h"
#include "key_file.h"

// POSIX leaves this declaration to the program; posix_spawnp needs it to hand our environment to
// the daemon.
extern char** environ;

namespace velmorfs::devkeys {
namespace {

constexpr std::string_view kUsage =
    "usage:\n"
    "  devkeys init -keyfile FICHIER [-container HEX] [-generation N]\n"
    "      cree le fichier de cles d un conteneur (mode 0600) et ecrit son identifiant\n"
    "  devkeys run -keyfile FICHIER [-keys SOCKET] [-store-url ADRESSE] -- COMMANDE "
    "[ARGUMENTS...]\n"
    "      sert le canal des cles et lance le demon, la session sur son entree standard\n"
    "      (-keys vaut par defaut ~/.velmor/keyjunction.sock, comme le -keys du demon)\n"
    "  devkeys magasin -keyfile FICHIER -device HEX [-device HEX]... [-gestionnaire HEX] "
    "-sortie FICHIER\n"
    "      ecrit le fichier de comptes de devstore (mode 0600) pour ces devices\n";

int usage(int status) {
  // Requested help goes to standard output, a wrong command line to standard error. Passing data()
  // to fputs works because kUsage views a string literal, which ends in a null byte.
  std::fputs(kUsage.data(), status == 0 ? stdout : stderr);
  return status;
}

int fail(const base::Error& err) {
  std::fprintf(stderr, "devkeys: %s\n", err.Text().c_str());
  return 1;
}

std::string sysText(int errnum) { return std::system_category().message(errnum); }

// Flags as "-name value", "-name=value" or with two dashes; "--" ends them
// and what follows is returned in `rest`.
bool parseFlags(const std::vector<std::string>& args, const std::vector<std::string>& known,
                std::map<std::string, std::string>& values, std::vector<std::string>& rest) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // For "-keyfile f -- prog -v", `rest` becomes "prog", "-v"; the daemon's own flags are not
      // examined.
      rest.assign(args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
      return true;
    }
    // A bare word or a lone "-" is an error, so `rest` can only be filled by what follows "--".
    if (a.size() < 2 || a[0] != '-') return false;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    // Splits at the first "=", so "--keys=a=b" gives the name "keys" and the value "a=b".
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      // The next argument is taken as the value whatever it looks like, even if it starts with a
      // dash. The loop then skips it.
      value = args[++i];
    } else {
      return false;
    }
    if (std::find(known.begin(), known.end(), name) == known.end()) return false;
    // A repeated flag keeps its last value, which is why runStore collects -device itself.
    values[name] = value;
  }
  return true;
}

int runInit(const std::vector<std::string>& args) {
  std::map<std::string, std::string> flags;
  std::vector<std::string> rest;
  // operator[] creates an empty entry for a missing flag, so an absent flag and one with an empty
  // value are treated alike here and below.
  if (!parseFlags(args, {"keyfile", "container", "generation"}, flags, rest) || !rest.empty() ||
      flags["keyfile"].empty()) {
    return usage(2);
  }
  base::Bytes container;
  if (!flags["container"].empty()) {
    auto c = base::ParseHex(flags["container"]);
    if (!c || c->size() != 32)
      return fail(base::NewError("-container: 64 caracteres hexadecimaux attendus"));
    container = std::move(*c);
  }
  uint64_t generation = 1;
  if (!flags["generation"].empty()) {
    // Plain decimal digits only: strtoull would take "-1" as 2^64 - 1 and
    // an overflow as its ceiling, both without a word.
    const std::string& g = flags["generation"];
    const auto [end, ec] = std::from_chars(g.data(), g.data() + g.size(), generation);
    // from_chars stops at the first character that is not a digit, so "12x" parses as 12 with
    // `end` on the "x"; requiring `end` to reach the end of the text rejects it.
    if (ec != std::errc() || end != g.data() + g.size()) return usage(2);
  }
  crypto::sysrand::Source random;
  auto t = Nouveau(random, container, generation);
  if (!t) return fail(t.error());
  // Ecrire does not replace an existing file, so a second init on the same path fails and the
  // first keys survive.
  if (base::Error err = Ecrire(flags["keyfile"], *t)) return fail(err);
  std::printf("%s\n", base::Hex(t->Conteneur).c_str());
  return 0;
}

int runStore(const std::vector<std::string>& args) {
  // -device repeats: taken apart before the other flags.
  std::vector<std::string> rest;
  std::vector<base::Bytes> devices;
  for (size_t i = 0; i < args.size(); ++i) {
    // Only the two-argument form is taken here. "-device=HEX", or a final -device without a value,
    // goes to `rest`, where parseFlags rejects it and the usage text is shown.
    if ((args[i] == "-device" || args[i] == "--device") && i + 1 < args.size()) {
      auto d = base::ParseHex(args[++i]);
      if (!d || d->size() != 32) {
        return fail(base::NewError("-device: 64 caracteres hexadecimaux attendus"));
      }
      devices.push_back(std::move(*d));
    } else {
      rest.push_back(args[i]);
    }
  }
  std::map<std::string, std::string> flags;
  std::vector<std::string> extra;
  if (!parseFlags(rest, {"keyfile", "sortie", "gestionnaire"}, flags, extra) || !extra.empty() ||
      flags["keyfile"].empty() || flags["sortie"].empty() || devices.empty()) {
    return usage(2);
  }
  // Left empty when no manager is named; StoreAccount refuses one that is not in `devices`.
  base::Bytes manager;
  if (!flags["gestionnaire"].empty()) {
    auto m = base::ParseHex(flags["gestionnaire"]);
    if (!m || m->size() != 32) {
      return fail(base::NewError("-gestionnaire: 64 caracteres hexadecimaux attendus"));
    }
    manager = std::move(*m);
  }
  auto t = Lire(flags["keyfile"]);
  if (!t) return fail(t.error());
  auto account = StoreAccount(*t, devices, manager);
  if (!account) return fail(account.error());
  if (base::Error err = WriteStoreAccount(flags["sortie"], *account)) return fail(err);
  return 0;
}

std::string defaultKeySocket() {
  const char* home = std::getenv("HOME");
  // Without a home folder the socket goes in the working directory; its path then has no parent,
  // and prepareSocketPath skips the mkdir.
  if (home == nullptr || *home == '\0') return "keyjunction.sock";
  return (std::filesystem::path(home) / ".velmor" / "keyjunction.sock").string();
}

// Makes room for the socket: creates a missing folder with mode 0700 and
// removes a stale socket; refuses a live one or any other file.
base::Error prepareSocketPath(const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // Creates the last level only: a missing grandparent is an error. An existing folder is accepted
  // with the mode it has.
  if (!dir.empty() && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Errorf("dossier {}: {}", dir.string(), sysText(errno));
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link, even to a socket, is refused by the next
  // check instead of being unlinked. A failed lstat counts as a free path.
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode)) return base::Errorf("{} existe et n est pas une socket", path);
  // A connection that succeeds means another process is listening; only a socket nobody answers on
  // is removed.
  if (base::DialUnix(base::Background(), path)) return base::Errorf("{} est deja servi", path);
  if (::unlink(path.c_str()) != 0)
    return base::Errorf("suppression de {}: {}", path, sysText(errno));
  return {};
}

int runRun(const std::vector<std::string>& args) {
  std::map<std::string, std::string> flags;
  std::vector<std::string> command;
  if (!parseFlags(args, {"keyfile", "keys", "store-url"}, flags, command) || command.empty() ||
      flags["keyfile"].empty()) {
    return usage(2);
  }
  const std::string socketPath = flags["keys"].empty() ? defaultKeySocket() : flags["keys"];

  // The keys are read before the socket path is touched, so an unreadable key file leaves an
  // existing socket alone.
  auto t = Lire(flags["keyfile"]);
  if (!t) return fail(t.error());
  if (base::Error err = prepareSocketPath(socketPath)) return fail(err);
  // Listening starts before the daemon is launched, so it can connect at once; connections wait in
  // the queue until the accept loop runs.
  auto listener = base::UnixListener::Listen(socketPath, 0600);
  if (!listener) return fail(listener.error());

  crypto::sysrand::Source random;
  junction::Session session = junction::Session::Generate(random);
  // Copied before the session moves into the application: both ends of the channel need the same
  // bytes.
  base::Secret handover(session.Bytes());
  junction::Application app(
      std::move(session), random,
      Source(std::make_shared<const KeyFile>(std::move(*t)), flags["store-url"]));

  // Signals are taken by one thread and forwarded to the daemon; SIGPIPE
  // turns into write errors.
  sigset_t caught;
  sigemptyset(&caught);
  sigaddset(&caught, SIGINT);
  sigaddset(&caught, SIGTERM);
  sigaddset(&caught, SIGUSR2);  // ends the signal thread
  sigset_t blocked = caught;
  sigaddset(&blocked, SIGPIPE);
  // Must come before the signal thread and the tasks start, since new threads inherit the mask. A
  // thread with SIGTERM unblocked could take the signal and end this process without forwarding
  // it.
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  int in[2], out[2];
  // Close-on-exec keeps the daemon from inheriting the raw pipe ends. If it held in[1], it would
  // never see the end of its own input. The dup2 copies made below lose the flag and stay open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    return fail(base::Errorf("pipe: {}", sysText(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A signal mask survives exec, so without an empty one the daemon would start with SIGINT and
  // SIGTERM blocked and ignore what we forward. Resetting the dispositions also undoes any signal
  // ignored by our own parent.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &blocked);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  // The pointers refer into `command`, which must stay unchanged until the spawn returns.
  for (std::string& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number directly and does not report it through errno, hence
  // sysText(rc) below.
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return fail(base::Errorf("lancement de {}: {}", command[0], sysText(rc)));
  }
  base::Log("devkeys: demon lance (pid {}), canal des cles sur {}", pid, socketPath);

  // The session, then the end of the stream.
  base::ByteView rest = handover.View();
  while (!rest.empty()) {
    // A write to the pipe may be partial; `rest` shrinks by what was taken until nothing is left.
    // If the daemon has already gone, SIGPIPE being blocked turns this into an EPIPE error, which
    // is logged, and the run goes on to collect its status.
    const ssize_t n = ::write(in[1], rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Log("devkeys: remise de session: {}", sysText(errno));
      break;
    }
    rest = rest.subspan(static_cast<size_t>(n));
  }
  ::close(in[1]);
  handover.Wipe();

  std::mutex mu;  // guards done: the daemon's pid is not signalled once reaped
  bool done = false;
  std::jthread signals([&] {
    for (;;) {
      int sig = 0;
      // SIGUSR2 is our own wake-up call, sent once the daemon has ended; it is never forwarded.
      if (sigwait(&caught, &sig) != 0 || sig == SIGUSR2) return;
      std::scoped_lock lock(mu);
      if (!done) ::kill(pid, sig);
    }
  });

  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::TaskGroup tasks;
  base::Error refused = tasks.Go([&, c = ctx](std::stop_token) {
    for (;;) {
      auto conn = (*listener)->Accept(c);
      // Accept fails once the context is cancelled, which is how this loop ends at shutdown.
      if (!conn) return;
      auto peer = (*conn)->Peer();
      // The socket's mode is 0600 already; this also checks the user at the other end, and refuses
      // a peer whose identity cannot be read.
      if (!peer || peer->UID != ::getuid()) {
        base::Log("devkeys: connexion refusee d un autre utilisateur");
        continue;
      }
      // A std::function must be copyable: the connection travels in a holder.
      auto holder = std::make_shared<std::unique_ptr<base::UnixConn>>(std::move(*conn));
      if (base::Error err = tasks.Go([&app, c, holder](std::stop_token) {
            // Errors after cancellation are the expected result of shutting down and are not
            // logged.
            if (base::Error err = app.Serve(c, std::move(*holder)); err && !c.Done()) {
              base::Log("devkeys: canal: {}", err);
            }
          })) {
        base::Log("devkeys: canal: {}", err);
      }
    }
  });
  if (!refused)
    refused = tasks.Go([&](std::stop_token) {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero means that the last write end is closed. Our own copy was closed after the spawn,
        // so the daemon's exit can end this loop.
        if (n <= 0) return;
        std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
        // Flushed after each read because stdout is fully buffered when it is a pipe, and a
        // launcher waiting for the daemon's lines would otherwise see them late.
        std::fflush(stdout);
      }
    });
  // The daemon then meets no key channel and stops of its own.
  if (refused) base::Log("devkeys: {}", refused);

  siginfo_t info{};
  // WNOWAIT leaves the ended daemon as a zombie, so its pid cannot be reused yet. `done` is then
  // set under the lock, and only after that does waitpid release the pid; a signal arriving in
  // between cannot reach an unrelated process.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::scoped_lock lock(mu);
    done = true;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Wakes the signal thread from sigwait, where it would otherwise block the join for good.
  pthread_kill(signals.native_handle(), SIGUSR2);
  signals.join();

  // Cancelling stops the accept loop and the channels being served; Wait then lets the output task
  // drain what the daemon wrote last. Both must precede closing out[0] and the listener, which
  // those tasks use.
  cancel();
  tasks.Wait();
  ::close(out[0]);
  (void)(*listener)->Close();
  // Follows the shell's convention: a daemon that exits with 3 gives 3, and one killed by SIGTERM,
  // signal 15, gives 143.
  const int code = WIFEXITED(status)     ? WEXITSTATUS(status)
                   : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                         : 1;
  base::Log("devkeys: demon termine, statut {}", code);
  return code;
}

}  // namespace
}  // namespace velmorfs::devkeys

int main(int argc, char** argv) {
  using namespace velmorfs::devkeys;
  if (argc < 2) return usage(2);
  const std::string cmd = argv[1];
  // Starts after the command name, so each command's parser sees only its own flags.
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "init") return runInit(args);
  if (cmd == "run") return runRun(args);
  if (cmd == "magasin") return runStore(args);
  if (cmd == "-h" || cmd == "-help" || cmd == "--help" || cmd == "help") return usage(0);
  return usage(2);
}
