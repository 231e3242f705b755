#include "volume/sealing_ahead.h"

#include <utility>

#include "extent/map.h"

namespace velmorfs::volume {

sealingAhead::wholeBlocks sealingAhead::wholeBlocksOf(uint64_t offset, size_t length) {
  const uint64_t first = (offset + extent::kBlockSize - 1) / extent::kBlockSize;
  const uint64_t end = (offset + length) / extent::kBlockSize;
  return end > first ? wholeBlocks{first, end} : wholeBlocks{};
}

void sealingAhead::sealTogether(waiting& w, size_t room, const sealFn& seal) {
  std::vector<waiting*> round;
  std::function<void()> hook;
  {
    std::unique_lock lock(mu_);
    queue_.push_back(&w);
    if (sealing_) {
      w.told.wait(lock, [&] { return w.st != waiting::state::waiting; });
      if (w.st == waiting::state::sealed) return;
      // Passed on: w is now the first waiting.
    } else {
      sealing_ = true;
    }
    hook = hook_;
  }
  if (hook) hook();
  {
    std::scoped_lock lock(mu_);
    round = takeRound(w, room);
  }
  // Whatever the round gives (an allocation that fails throws), its writes
  // are told, and the next round passed on.
  struct tellOnExit {
    sealingAhead& s;
    const std::vector<waiting*>& round;
    ~tellOnExit() {
      std::scoped_lock lock(s.mu_);
      for (waiting* x : round) {
        x->st = waiting::state::sealed;
        // Under the lock: once it is let go the write may return and its
        // memory go.
        x->told.notify_one();
      }
      if (s.queue_.empty()) {
        s.sealing_ = false;
      } else {
        s.queue_.front()->st = waiting::state::yours;
        s.queue_.front()->told.notify_one();
      }
    }
  } tell{*this, round};
  seal(round);
}

std::vector<sealingAhead::waiting*> sealingAhead::takeRound(waiting& w, size_t room) {
  std::vector<waiting*> round;
  // w is first in the queue: alone when it found no round under way, or
  // passed on as the first of the rest.
  while (!queue_.empty()) {
    waiting* x = queue_.front();
    const size_t n = wholeBlocksOf(x->offset, x->data.size()).count();
    if (x != &w && n > room) break;
    room -= std::min(room, n);
    round.push_back(x);
    queue_.pop_front();
  }
  return round;
}

size_t sealingAhead::waitingForARound() const {
  std::scoped_lock lock(mu_);
  return queue_.size();
}

void sealingAhead::beforeEachRound(std::function<void()> hook) {
  std::scoped_lock lock(mu_);
  hook_ = std::move(hook);
}

}  // namespace velmorfs::volume
