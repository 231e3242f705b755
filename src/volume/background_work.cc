/*
 * Runs two separate groups of tasks, ordinary ones and orphan deletions, each with its own mutex
 * and closed flag. A launch tests the flag and starts the task under one lock, so nothing can
 * start once the flag is set and the wait that follows is final. The destructor ends the orphans
 * first, then closes and joins the rest; join does not close, so fermer must precede it.
 */
#include "volume/background_work.h"

#include <fmt/format.h>

#include <utility>

namespace velmorfs::volume {

backgroundWork::backgroundWork(base::Clock& horloge) : orphelinsCtx_(base::Background(horloge)) {
  // The orphan work lives as long as the volume, not as long as the
  // context of whoever built it.
  auto [ctx, stop] = base::WithCancel(base::Background(horloge));
  orphelinsCtx_ = std::move(ctx);
  orphelinsStop_ = std::move(stop);
}

backgroundWork::~backgroundWork() {
  arreterOrphelins();
  fermer();
  join();
}

bool backgroundWork::launchTask(std::function<void(std::stop_token)> fn) {
  std::scoped_lock lock(tasksMu_);
  if (ferme_) return false;
  if (base::Error err = tasks_.Go(std::move(fn))) {
    refused_.Write(fmt::format("volume: tache de fond non lancee: {}", err));
    return false;
  }
  return true;
}

bool backgroundWork::launchOrphan(std::function<void(const base::Context&)> fn) {
  std::scoped_lock lock(orphelinsMu_);
  if (orphelinsFerme_) return false;
  if (base::Error err =
          orphelins_.Go([fn = std::move(fn), ctx = orphelinsCtx_](std::stop_token) { fn(ctx); })) {
    refused_.Write(fmt::format("volume: tache de fond non lancee: {}", err));
    return false;
  }
  return true;
}

void backgroundWork::arreterOrphelins() {
  {
    std::scoped_lock lock(orphelinsMu_);
    orphelinsFerme_ = true;
  }
  // Orphan tasks ignore their stop token and see only the context, so without this cancellation
  // Wait could last until each deletion ended by itself.
  orphelinsStop_();
  orphelins_.RequestStop();
  orphelins_.Wait();
}

void backgroundWork::fermer() {
  std::scoped_lock lock(tasksMu_);
  ferme_ = true;
}

void backgroundWork::join() {
  tasks_.RequestStop();
  tasks_.Wait();
}

}  // namespace velmorfs::volume
