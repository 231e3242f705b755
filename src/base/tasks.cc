#include "base/tasks.h"

#include <new>
#include <system_error>

namespace velmorfs::base {

namespace {
std::atomic<int> refuseAll{0};     // live RefuseThreads
std::atomic<int> refusedCount{0};  // threads they refused
}  // namespace

Error StartThread(std::jthread& thread, std::function<void(std::stop_token)> fn) {
  if (refuseAll.load(std::memory_order_relaxed) > 0) {
    refusedCount.fetch_add(1, std::memory_order_relaxed);
    return Errorf("{}: {}", ErrThreadStartFailed,
                  std::make_error_code(std::errc::resource_unavailable_try_again).message());
  }
  try {
    thread = std::jthread(std::move(fn));
    return {};
  } catch (const std::system_error& e) {
    return Errorf("{}: {}", ErrThreadStartFailed, e.code().message());
  } catch (const std::bad_alloc&) {
    return Errorf("{}: {}", ErrThreadStartFailed,
                  std::make_error_code(std::errc::not_enough_memory).message());
  }
}

RefuseThreads::RefuseThreads() : before_(refusedCount.load()) { refuseAll.fetch_add(1); }
RefuseThreads::~RefuseThreads() { refuseAll.fetch_sub(1); }
int RefuseThreads::Refused() const { return refusedCount.load() - before_; }

}  // namespace velmorfs::base
