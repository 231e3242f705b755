/*
 * Lines pass from Notice and Alert into bounded storage, and the task started by Demarrer writes
 * them to the descriptor. Each full pass of writer sends at most one queued line, then the held
 * end line, then the whole overflow list, so held lines can overtake older queued ones. Fermer
 * stops that task through two channels: the context for a writer waiting on the queue, the pipe
 * for one waiting on the output.
 */
#include "alerte/line_queue.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velmorfs::alerte {

LineQueue::LineQueue(int fd, base::Clock& horloge, size_t capacity, size_t overflow)
    : fd_(fd),
      capacity_(capacity),
      maxOverflow_(overflow),
      arret_(base::WithCancel(base::Background(horloge))) {
  if (::pipe(reveil_) != 0) {
    // With both ends at -1, the destructor and Fermer skip the pipe and write polls the output
    // alone.
    reveil_[0] = reveil_[1] = -1;
    return;
  }
  for (int f : reveil_) ::fcntl(f, F_SETFD, FD_CLOEXEC);
  // Stopping must never block on a full wake pipe.
  ::fcntl(reveil_[1], F_SETFL, ::fcntl(reveil_[1], F_GETFL) | O_NONBLOCK);
}

LineQueue::~LineQueue() {
  Fermer();
  for (int f : reveil_) {
    if (f >= 0) ::close(f);
  }
}

base::Error LineQueue::Demarrer() {
  return tasks_.Go([this](std::stop_token) { writer(); });
}

void LineQueue::Fermer() {
  std::call_once(fermee_, [this] {
    arret_.second();
    if (reveil_[1] >= 0) {
      const char c = 0;
      // The byte is never read back, so the pipe stays readable and each later write call gives up
      // too.
      [[maybe_unused]] ssize_t n = ::write(reveil_[1], &c, 1);
    }
    tasks_.Wait();
  });
}

void LineQueue::Notice(std::string ligne) {
  {
    std::scoped_lock lock(muFile_);
    if (file_.size() < capacity_) {
      file_.push_back(std::move(ligne));
      changed_.notify_one();
      return;
    }
  }
  // The line was not moved if the queue was full, so it is still whole here. muFile_ is already
  // released, so the two locks are never nested.
  std::scoped_lock lock(overflowMu_);
  if (overflow_.size() < maxOverflow_) overflow_.push_back(std::move(ligne));
}

void LineQueue::Alert(const Evenement& e) {
  std::string ligne = e.Ligne();
  std::scoped_lock lock(muFile_);
  if (file_.size() < capacity_) {
    file_.push_back(std::move(ligne));
    changed_.notify_one();
  } else if (e.Nature == kEnd) {
    // Only the end of an alert is kept: the launcher must learn it is over.
    fin_ = std::move(ligne);
  }
}

void LineQueue::writer() {
  const base::Context& ctx = arret_.first;
  while (!ctx.Done()) {
    std::optional<std::string> ligne;
    {
      std::unique_lock lock(muFile_);
      // Held lines do not signal changed_; the timeout is what brings an idle writer to them.
      const auto r =
          base::WaitFor(ctx, lock, changed_, kWriterPeriod, [this] { return !file_.empty(); });
      if (r == base::WaitResult::kDone) return;
      if (!file_.empty()) {
        ligne = std::move(file_.front());
        file_.pop_front();
      }
    }
    if (ligne) write(*ligne);

    std::optional<std::string> lastEnd;
    {
      std::scoped_lock lock(muFile_);
      lastEnd = std::exchange(fin_, std::nullopt);
    }
    if (lastEnd) write(*lastEnd);

    std::vector<std::string> waiting;
    {
      std::scoped_lock lock(overflowMu_);
      waiting.swap(overflow_);
    }
    for (const std::string& l : waiting) write(l);
  }
}

void LineQueue::write(const std::string& ligne) {
  const std::string text = ligne + "\n";
  size_t done = 0;
  while (done < text.size()) {
    // Wait for room, or for the stop, so that an output nobody drains never
    // holds the writer past Fermer.
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {reveil_[0], POLLIN, 0}};
    const int r = ::poll(fds, reveil_[0] >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop wins even when the output has room; the unsent remainder is dropped.
    if (reveil_[0] >= 0 && fds[1].revents != 0) return;
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace velmorfs::alerte
