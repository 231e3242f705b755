#pragma once

// Serving the Adapter API: sessions accepted until the stop, each served on
// a task of its own, and all of them closed with the listener.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/listener.h"
#include "api/session.h"
#include "base/context.h"
#include "base/error.h"
#include "base/repeat_limit.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"
#include "velmorfsd/line_writer.h"

namespace velmorfs::velmorfsd {

class Service {
 public:
  // `output` takes the launcher's lines, `errors` the log lines; `refus`
  // stands in for the system's refusal of a session's thread (tests).
  Service(std::unique_ptr<api::Listener> listen, LineWriter output, LineWriter errors,
          api::StartFault refus = {});
  ~Service() { (void)Fermer(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& Chemin() const { return chemin_; }

  // servir: accepts sessions until accepting fails. After the stop, writes
  // "velmorfsd: arret" and returns no error; otherwise (a refused peer)
  // returns "acceptation: <cause>". Sessions are served under `stop`; one
  // that ends with an error of its own is the line "velmorfsd: session:
  // <cause>", at most kRepeatBurst a minute (base::RepeatLimit). A session
  // that gets no thread (the process's thread limit) is closed at once with
  // the same line, and serving goes on.
  base::Error Servir(const base::Context& stop);

  // Closes the listener (removing its socket file) and every session, and
  // waits for their tasks. Safe to call twice.
  base::Error Fermer();

 private:
  std::unique_ptr<api::Listener> listen_;
  const std::string chemin_;
  const LineWriter output_;
  const LineWriter errors_;
  // A peer can end sessions in error at will: their lines are rate-limited.
  base::RepeatLimit sessionLines_;

  std::mutex mu_;  // guards sessions_, next_ and ferme_; leaf
  std::map<uint64_t, std::shared_ptr<api::Session>> sessions_ VELMORFS_GUARDED_BY(mu_);
  uint64_t next_ VELMORFS_GUARDED_BY(mu_) = 0;
  bool ferme_ VELMORFS_GUARDED_BY(mu_) = false;
  const api::StartFault refus_;
  base::TaskGroup tasks_;  // one per session; joined by Fermer
};

}  // namespace velmorfs::velmorfsd
