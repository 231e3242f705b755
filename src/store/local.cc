#include "store/local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/cores.h"
#include "block/batch.h"
#include "block/block.h"
#include "store/errors.h"

namespace velmorfs::store {
namespace {

constexpr size_t kSealedSize = block::kSealedSize;
constexpr std::chrono::seconds kRetention{7 * 24 * 3600};
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
// A batch's blocks are checked (hashed side by side) and stored in groups
// of this many; groups go to the caller and at most kHelpers other threads.
constexpr size_t kGroup = 8;
constexpr size_t kHelpers = 3;

// Helpers beside a batch's caller: one fewer than the cores this process
// may run on, at most kHelpers; none on one core.
size_t helpersFor() { return std::min(kHelpers, base::UsableCores() - 1); }

// A system call's failure as "op path: reason", a cause to wrap.
base::Error osError(std::string_view op, const std::string& path, int errnum) {
  return base::NewError(
      fmt::format("{} {}: {}", op, path, std::generic_category().message(errnum)));
}

class fileCloser {
 public:
  explicit fileCloser(int fd) : fd_(fd) {}
  fileCloser(const fileCloser&) = delete;
  fileCloser& operator=(const fileCloser&) = delete;
  ~fileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// Creates dir and its missing parents with mode 0700; an existing
// directory is fine.
base::Error mkdirAll(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Tried straight away: the parents of a block's directory exist but for
  // its first block, so this is one call, not a look at each level.
  if (::mkdir(dir.c_str(), kDirMode) == 0) return {};
  int e = errno;
  if (e == ENOENT) {
    if (const size_t slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
      VELMORFS_TRY(mkdirAll(dir.substr(0, slash)));
    }
    if (::mkdir(dir.c_str(), kDirMode) == 0) return {};
    e = errno;
  }
  // Already there (or made meanwhile by another task): fine if a directory.
  struct stat st {};
  if (e == EEXIST && ::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    e = ENOTDIR;
  }
  return osError("mkdir", dir, e);
}

// Writes all of data to fd, going on after interrupted or partial writes.
int writeAll(int fd, ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The block's age, rounded to the nearest hour (halves away from zero) and
// written as hours, minutes and seconds with their unit letters.
std::string roundedHours(base::Duration age) {
  constexpr int64_t hour = std::chrono::nanoseconds(std::chrono::hours(1)).count();
  const int64_t ns = age.count();
  int64_t hours = ns / hour;
  const int64_t rest = ns % hour;
  if ((rest < 0 ? -rest : rest) * 2 >= hour) hours += ns < 0 ? -1 : 1;
  if (hours == 0) return "0s";
  return fmt::format("{}h0m0s", hours);
}

std::string walKey(ByteView container, ByteView pseudonym) {
  std::string key = "W:";
  key += base::AsText(container);
  key += ':';
  key += base::AsText(pseudonym);
  return key;
}

}  // namespace

Local::Local(std::string root, base::Clock& clock)
    : root_(std::move(root)), clock_(clock), helpersMost_(helpersFor()), helpers_(helpersMost_) {}

base::Result<std::unique_ptr<Local>> NewLocal(const std::string& root, base::Clock& clock) {
  if (base::Error err = mkdirAll(root)) {
    return base::Fail(base::Errorf("store: creation du magasin: {}", err));
  }
  return std::make_unique<Local>(root, clock);
}

base::Result<std::string> Local::path(ByteView addr) const {
  VELMORFS_TRY(CheckAddress(addr));
  const std::string hex = base::Hex(addr);
  return fmt::format("{}/{}/{}/{}", root_, hex.substr(0, 2), hex.substr(2, 2), hex);
}

base::Error Local::checkOpen() const {
  std::shared_lock lock(mu_);
  if (done_) return ErrStoreClosed;
  return {};
}

base::Result<size_t> Local::Get(const base::Context& ctx, ByteView addr, std::span<uint8_t> buf) {
  VELMORFS_TRY(ctx.Err());
  VELMORFS_TRY(checkOpen());
  if (buf.size() < kSealedSize) {
    return base::Fail(
        base::Errorf("{}: {} octets, requis {}", ErrBufferTooSmall, buf.size(), kSealedSize));
  }
  VELMORFS_ASSIGN_OR_RETURN(const std::string p, path(addr));
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return base::Fail(ErrBlockNotFound);
    return base::Fail(base::Errorf("store: lecture en echec: {}", osError("open", p, e)));
  }
  fileCloser closer(fd);
  // Reads until the block's size or the end of the file; a regular file
  // gives it in one read, but nothing relies on that.
  size_t got = 0;
  while (got < kSealedSize) {
    const ssize_t n = ::read(fd, buf.data() + got, kSealedSize - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Errorf("store: lecture en echec: {}", osError("read", p, errno)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) {
    return base::Fail(base::Errorf("store: lecture en echec: {}: fin de fichier", p));
  }
  if (got != kSealedSize) {
    return base::Fail(
        base::Errorf("{}: {} octets lus, attendu {}", ErrBlockSize, got, kSealedSize));
  }
  return kSealedSize;
}

base::Result<std::vector<Bytes>> Local::GetBatch(const base::Context& ctx,
                                                 std::span<const Address> addrs) {
  std::vector<Bytes> out;
  out.reserve(addrs.size());
  for (size_t i = 0; i < addrs.size(); ++i) {
    Bytes buf(kSealedSize);
    if (auto n = Get(ctx, addrs[i], buf); !n) {
      return base::Fail(base::Errorf("store: bloc {}: {}", i, n.error()));
    }
    out.push_back(std::move(buf));
  }
  return out;
}

base::Error Local::Put(const base::Context& ctx, const Block& blk) {
  return put(ctx, blk, nullptr);
}

base::Error Local::put(const base::Context& ctx, const Block& blk, const base::Error* checked) {
  VELMORFS_TRY(ctx.Err());
  VELMORFS_TRY(checkOpen());
  if (blk.Raw.size() != kSealedSize) {
    return base::Errorf("{}: {} octets, attendu {}", ErrBlockSize, blk.Raw.size(), kSealedSize);
  }
  if (checked != nullptr ? !checked->ok() : !block::Verify(blk.Raw, blk.Addr).ok()) {
    return ErrContentAddress;
  }
  VELMORFS_ASSIGN_OR_RETURN(const std::string p, path(blk.Addr));

  // Same address, same bytes: an existing file is left as it is, so its
  // age keeps counting from the first write.
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return {};

  const std::string dir = p.substr(0, p.find_last_of('/'));
  const size_t known = dirIndex(blk.Addr);
  const auto makeDir = [&]() -> base::Error {
    if (base::Error err = mkdirAll(dir)) {
      return base::Errorf("store: creation de repertoire: {}", err);
    }
    markDir(known, true);
    return {};
  };
  if (!dirKnown(known)) VELMORFS_TRY(makeDir());
  std::string tmp = dir + "/.tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // The directory went away since this store made or found it.
    markDir(known, false);
    VELMORFS_TRY(makeDir());
    tmp = dir + "/.tmp-XXXXXX";
    fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  }
  if (fd < 0) {
    return base::Errorf("store: fichier temporaire: {}", osError("mkstemp", tmp, errno));
  }
  if (const int e = writeAll(fd, blk.Raw)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Errorf("store: ecriture en echec: {}", osError("write", tmp, e));
  }
  // Through the open file rather than its name: no second look-up.
  if (::fchmod(fd, kFileMode) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Errorf("store: permissions: {}", osError("chmod", tmp, e));
  }
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("store: fermeture en echec: {}", osError("close", tmp, e));
  }
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("store: publication en echec: {}", osError("rename", tmp, e));
  }
  return {};
}

size_t Local::dirIndex(ByteView addr) { return (size_t{addr[0]} << 8) | addr[1]; }

bool Local::dirKnown(size_t i) const {
  return (knownDirs_[i / 64].load(std::memory_order_relaxed) >> (i % 64) & 1) != 0;
}

void Local::markDir(size_t i, bool known) {
  const uint64_t bit = uint64_t{1} << (i % 64);
  if (known) {
    knownDirs_[i / 64].fetch_or(bit, std::memory_order_relaxed);
  } else {
    knownDirs_[i / 64].fetch_and(~bit, std::memory_order_relaxed);
  }
}

// One batch as its threads share it. A thread takes the next group by
// number; a number past the last means nothing is left, and such a thread
// touches nothing else, so that the caller may return once every group
// has ended, without waiting for a helper that came late.
struct Local::batchRun {
  const base::Context& ctx;
  std::span<const Block> blocks;
  std::vector<base::Error>& entries;
  size_t groups;
  std::atomic<size_t> next{0};
  std::mutex mu;  // guards ended and stop; leaf
  std::condition_variable allEnded;
  size_t ended VELMORFS_GUARDED_BY(mu) = 0;
  base::Error stop VELMORFS_GUARDED_BY(mu);  // the context's error that stopped a group
};

void Local::putGroups(Local& st, batchRun& run) {
  for (size_t g = run.next++; g < run.groups; g = run.next++) {
    const size_t from = g * kGroup;
    const size_t to = std::min(from + kGroup, run.blocks.size());
    std::vector<ByteView> raws;
    std::vector<ByteView> addrs;
    for (size_t i = from; i < to; ++i) {
      raws.push_back(run.blocks[i].Raw);
      addrs.push_back(run.blocks[i].Addr);
    }
    const std::vector<base::Error> checks = block::VerifyEach(raws, addrs);
    base::Error stop;
    for (size_t i = from; i < to; ++i) {
      if ((stop = run.ctx.Err())) break;
      run.entries[i] = st.put(run.ctx, run.blocks[i], &checks[i - from]);
    }
    std::scoped_lock lock(run.mu);
    if (stop && !run.stop) run.stop = stop;
    if (++run.ended == run.groups) run.allEnded.notify_all();
  }
}

PutBatchResult Local::PutBatch(const base::Context& ctx, std::span<const Block> blocks) {
  PutBatchResult res;
  if (base::Error err = checkOpen()) {
    res.Err = err;
    return res;
  }
  res.Entries.resize(blocks.size());
  if (base::Error err = ctx.Err()) {
    res.Err = err;
    return res;
  }
  if (blocks.empty()) return res;
  const size_t groups = (blocks.size() + kGroup - 1) / kGroup;
  auto run = std::make_shared<batchRun>(ctx, blocks, res.Entries, groups);
  for (size_t h = 0; h < std::min(helpersMost_, groups - 1); ++h) {
    // No thread to spare: the caller stores what is left.
    if (helpers_.Go([this, run] { putGroups(*this, *run); })) break;
  }
  putGroups(*this, *run);
  std::unique_lock lock(run->mu);
  run->allEnded.wait(lock, [&] { return run->ended == run->groups; });
  res.Err = run->stop;
  return res;
}

base::Error Local::Delete(const base::Context& ctx, ByteView addr) {
  VELMORFS_TRY(ctx.Err());
  VELMORFS_ASSIGN_OR_RETURN(const std::string p, path(addr));
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) return ErrBlockNotFound;
    return base::Errorf("store: age du bloc: {}", osError("stat", p, e));
  }
  const base::TimePoint written(std::chrono::duration_cast<base::TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto age = std::chrono::duration_cast<base::Duration>(clock_.Now() - written);
  if (age < kRetention) {
    return base::Errorf("{}: ecrit il y a {}", ErrHeldBlock, roundedHours(age));
  }
  if (::unlink(p.c_str()) != 0) {
    const int e = errno;
    if (e == ENOENT) return ErrBlockNotFound;
    return base::Errorf("store: suppression: {}", osError("unlink", p, e));
  }
  return {};
}

base::Result<RefValue> Local::readRef(const base::Context& ctx, const std::string& key) const {
  VELMORFS_TRY(ctx.Err());
  std::shared_lock lock(mu_);
  if (done_) return base::Fail(ErrStoreClosed);
  const auto it = refs_.find(key);
  if (it == refs_.end()) return base::Fail(ErrReferenceNotFound);
  return RefValue{it->second.value, it->second.seq};
}

base::Result<uint64_t> Local::swapRef(const base::Context& ctx, const std::string& key,
                                      uint64_t expected, ByteView value) {
  VELMORFS_TRY(ctx.Err());
  std::unique_lock lock(mu_);
  if (done_) return base::Fail(ErrStoreClosed);
  if (const auto it = refs_.find(key); it != refs_.end()) {
    if (it->second.seq != expected) return base::Fail(ErrSequenceExceeded);
    it->second.value.assign(value.begin(), value.end());
    return ++it->second.seq;
  }
  if (expected != 0) return base::Fail(ErrSequenceExceeded);
  refs_.emplace(key, refEntry{Bytes(value.begin(), value.end()), 1});
  return uint64_t{1};
}

base::Result<RefValue> Local::Read(const base::Context& ctx, ByteView id) {
  return readRef(ctx, std::string(base::AsText(id)));
}

base::Result<uint64_t> Local::CompareAndSwap(const base::Context& ctx, ByteView id,
                                             uint64_t expected, ByteView value) {
  return swapRef(ctx, std::string(base::AsText(id)), expected, value);
}

base::Result<RefValue> Local::ReadWAL(const base::Context& ctx, ByteView container,
                                      ByteView pseudonym) {
  return readRef(ctx, walKey(container, pseudonym));
}

base::Result<uint64_t> Local::CompareAndSwapWAL(const base::Context& ctx, ByteView container,
                                                ByteView pseudonym, uint64_t expected,
                                                ByteView addr) {
  return swapRef(ctx, walKey(container, pseudonym), expected, addr);
}

base::Error Local::DeleteWAL(const base::Context& ctx, ByteView container, ByteView pseudonym) {
  VELMORFS_TRY(ctx.Err());
  std::unique_lock lock(mu_);
  if (done_) return ErrStoreClosed;
  refs_.erase(walKey(container, pseudonym));
  return {};
}

base::Error Local::Close() {
  std::unique_lock lock(mu_);
  done_ = true;
  refs_.clear();
  return {};
}

base::Result<Quota> Local::ReadQuota(const base::Context&, ByteView) { return Quota{}; }

base::Result<Lease> Local::AcquireLease(const base::Context&, ByteView, std::string_view) {
  return base::Fail(ErrNotSupported);
}

base::Error Local::ReleaseLease(const base::Context&, std::string_view) { return ErrNotSupported; }

base::Result<Lease> Local::RenewLease(const base::Context&, std::string_view) {
  return base::Fail(ErrNotSupported);
}

base::Result<std::unique_ptr<WakeStream>> Local::Subscribe(const base::Context&, ByteView) {
  return base::Fail(ErrNotSupported);
}

base::Error Local::Wake(const base::Context&, ByteView, uint64_t) { return ErrNotSupported; }

}  // namespace velmorfs::store
