/*
 * Accepts sessions on a listener and serves them on threads of their own. sessions_ holds the
 * running ones by number, and mu_ guards it together with ferme_. Servir loops in the calling
 * thread until accepting fails, and a failure once `stop` is done counts as a normal end.
 */
#include "velmorfsd/service.h"

#include <fmt/format.h>

namespace velmorfs::velmorfsd {

Service::Service(std::unique_ptr<api::Listener> listen, LineWriter output, LineWriter errors,
                 api::StartFault refus)
    : listen_(std::move(listen)),
      chemin_(listen_->Path()),
      output_(std::move(output)),
      errors_(std::move(errors)),
      sessionLines_("velmorfsd: session", [this](std::string line) { errors_(line); }),
      refus_(std::move(refus)) {}

base::Error Service::Servir(const base::Context& stop) {
  for (;;) {
    auto s = listen_->Accept(stop);
    if (!s) {
      if (stop.Done()) {
        output_("velmorfsd: arret");
        return {};
      }
      return base::Errorf("acceptation: {}", s.error());
    }
    std::shared_ptr<api::Session> session = std::move(*s);
    // Held from the test of ferme_ until the thread is started, so Fermer either finds the session
    // in sessions_ or has set ferme_ first and the session is closed here. The new task cannot
    // erase its entry before this is released.
    std::unique_lock lock(mu_);
    if (ferme_) {
      (void)session->Close();
      continue;
    }
    const uint64_t id = next_++;
    sessions_.emplace(id, session);
    const base::Error refus =
        api::StartThread(tasks_, refus_, [this, id, session, stop](std::stop_token) {
          const base::Error err = session->Serve(stop);
          (void)session->Close();
          bool cut = stop.Done();
          {
            std::scoped_lock l(mu_);
            cut = cut || ferme_;
            sessions_.erase(id);
          }
          // A session cut short by the stop or by closing the service says
          // nothing of its own.
          if (err && !cut) sessionLines_.Write(fmt::format("velmorfsd: session: {}", err));
        });
    if (!refus) continue;
    sessions_.erase(id);
    lock.unlock();
    // Refused, not served: the peer sees its connection end.
    (void)session->Close();
    sessionLines_.Write(fmt::format("velmorfsd: session: {}", refus));
  }
}

base::Error Service::Fermer() {
  listen_->Shutdown();
  std::map<uint64_t, std::shared_ptr<api::Session>> open;
  {
    std::scoped_lock lock(mu_);
    ferme_ = true;
    // A copy, so that sessions are closed without mu_ held: an ending task needs mu_ to erase its
    // entry, and tasks_.Wait waits for that task.
    open = sessions_;
  }
  for (auto& [id, s] : open) (void)s->Close();
  tasks_.Wait();
  return listen_->Close();
}

}  // namespace velmorfs::velmorfsd
