#pragma once

// A program started for a test: its standard input is a pipe the test
// writes, its standard output a pipe read line by line with a time limit,
// its standard error a file. It runs in a process group of its own, which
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

namespace velmorfs::e2e {

using Duree = std::chrono::milliseconds;

class Processus {
 public:
  // Starts argv[0] (a path) with the test's environment, some variables
  // replaced by `env`; standard error goes to `fichierErreurs`.
  static base::Result<std::unique_ptr<Processus>> Lancer(
      const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
      const std::string& fichierErreurs);
  ~Processus();
  Processus(const Processus&) = delete;
  Processus& operator=(const Processus&) = delete;

  pid_t Pid() const { return pid_; }

  // Writes to standard input; FermerEntree ends it.
  bool Ecrire(base::ByteView b);
  void FermerEntree();

  // The next line of standard output without its newline; nothing when the
  // output ends or the limit passes first.
  std::optional<std::string> Ligne(Duree limite);
  // Everything left on standard output until it ends (or the limit).
  std::string Reste(Duree limite);

  void Signaler(int sig);
  // The exit status (128 + the signal for a killed process); nothing when
  // the process still runs after the limit.
  std::optional<int> Attendre(Duree limite);
  // Standard error so far.
  std::string Erreurs() const;

 private:
  Processus() = default;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int entree_ = -1;
  int sortie_ = -1;
  std::string fichierErreurs_;
  std::string tampon_;
  std::optional<int> statut_;
};

}  // namespace velmorfs::e2e
