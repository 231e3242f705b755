/*
 * Exercises the on-disk block store made by NewLocal, both through its calls and by looking at the
 * files it leaves behind. A fixture gives each test a store in a fresh temporary directory and a
 * clock moved by hand. The tests then plant, damage, age or remove files behind the store's back
 * and check what Put, Get, Delete and the batch calls answer. Put, Delete and Close return an
 * error that is false on success, so ASSERT_FALSE around them means the call worked. File ages
 * come from modification times set relative to the manual clock, so retention is tested without
 * waiting.
 */
#include "store/local.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "block/block.h"
#include "store/errors.h"
#include "testing/outcome.h"
#include "testing/store/mem_store.h"

namespace velmorfs::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmorfs::testing::FailsWith;
using velmorfs::testing::MakeBlock;

constexpr auto kDay = std::chrono::hours(24);

// Gives 0 when stat fails, so a missing path fails a comparison with 0700 or 0600 instead of
// passing unnoticed. The mask keeps the setuid, setgid and sticky bits, so a stray one shows as
// well.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sorted because directory_iterator promises no order. Comparing the whole list also catches
// leftovers, not just a missing name.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An unreadable file gives empty bytes, which cannot equal a block's content.
Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parents with default permissions and truncates an existing file, so tests can
// plant content at a block's path without going through the store.
void writeFile(const fs::path& p, ByteView data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Seconds and nanoseconds are joined before the cast, so a time written by setMtime can be
// compared for equality. A failed stat gives the epoch.
base::TimePoint mtimeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Changes the modification time and leaves the access time alone through UTIME_OMIT. The count is
// split into whole seconds and a remainder because tv_nsec must stay below one second:
// 1'500'000'000 ns becomes 1 s and 500'000'000 ns.
void setMtime(const fs::path& p, base::TimePoint t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const struct timespec times[2] = {
      {.tv_sec = 0, .tv_nsec = UTIME_OMIT},
      {.tv_sec = ns / 1'000'000'000, .tv_nsec = ns % 1'000'000'000},
  };
  // A fatal assertion returns from this helper alone; the calling test goes on, marked as failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate processes
    // out of each other's directory. The remove_all below clears what an earlier run with the same
    // id may have left.
    base_ = fs::temp_directory_path() /
            ("store-local-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    // Three levels below the temporary directory's own child, none of them present yet, so
    // NewLocal has to create the parents too.
    root_ = base_ / "a" / "b" / "store";
    auto st = NewLocal(root_.string(), clock_);
    ASSERT_TRUE(st) << st.error().Text();
    st_ = std::move(*st);
  }
  void TearDown() override {
    // The store goes first, while its directory still exists.
    st_.reset();
    fs::remove_all(base_);
  }

  // Mirrors the store's layout: an address whose hex form starts with "abcd" lives at
  // root/ab/cd/abcd..., with the full hex string as the file name. The address needs at least two
  // bytes, or substr throws.
  fs::path pathOf(ByteView addr) const {
    const std::string hex = base::Hex(addr);
    return root_ / hex.substr(0, 2) / hex.substr(2, 2) / hex;
  }

  // The store sees later changes to this clock, so it is declared before st_ and outlives it.
  base::ManualClock clock_;
  const base::Context ctx_ = base::Background();
  fs::path base_, root_;
  std::unique_ptr<Local> st_;
};

TEST_F(LocalTest, NewLocalCreatesMissingParentsPrivately) {
  // The directories made on the way to the root must be as private as the root itself.
  for (const fs::path& d : {base_ / "a", base_ / "a" / "b", root_}) {
    SCOPED_TRACE(d.string());
    EXPECT_TRUE(fs::is_directory(d));
    EXPECT_EQ(modeOf(d), 0700u);
  }
  EXPECT_TRUE(namesIn(root_).empty());
  // An existing directory is fine.
  EXPECT_TRUE(NewLocal(root_.string(), clock_));

  writeFile(base_ / "plain", base::AsBytes("x"));
  // Two ways to fail: the path is itself a regular file, or one of its parents is.
  for (const fs::path& bad : {base_ / "plain", base_ / "plain" / "below"}) {
    SCOPED_TRACE(bad.string());
    auto st = NewLocal(bad.string(), clock_);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("store: creation du magasin: ")) << st.error().Text();
  }
}

TEST_F(LocalTest, LayoutAndModes) {
  const Block b = MakeBlock(1);
  ASSERT_FALSE(st_->Put(ctx_, b));
  const std::string hex = base::Hex(b.Addr);
  // 48 address bytes at two hex digits each.
  ASSERT_EQ(hex.size(), 96u);

  EXPECT_EQ(namesIn(root_), std::vector<std::string>{hex.substr(0, 2)});
  EXPECT_EQ(namesIn(root_ / hex.substr(0, 2)), std::vector<std::string>{hex.substr(2, 2)});
  EXPECT_EQ(namesIn(root_ / hex.substr(0, 2) / hex.substr(2, 2)), std::vector<std::string>{hex});
  EXPECT_EQ(modeOf(root_ / hex.substr(0, 2)), 0700u);
  EXPECT_EQ(modeOf(root_ / hex.substr(0, 2) / hex.substr(2, 2)), 0700u);
  EXPECT_EQ(modeOf(pathOf(b.Addr)), 0600u);
  EXPECT_EQ(readFile(pathOf(b.Addr)), b.Raw);

  // References stay in memory: nothing more appears on disk.
  const Bytes container(32, 0xA0), device(32, 0xD0);
  ASSERT_TRUE(st_->CompareAndSwap(ctx_, container, 0, b.Addr));
  ASSERT_TRUE(st_->CompareAndSwapWAL(ctx_, container, device, 0, b.Addr));
  // Counts regular files from base_ rather than root_, so a reference file written beside the
  // store would be noticed too. The block's own file is the one expected.
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(base_)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST_F(LocalTest, ExistingFileIsLeftUntouched) {
  const Block b = MakeBlock(2);
  ASSERT_FALSE(st_->Put(ctx_, b));
  // Mark the file so that a rewrite would show: other content, an old time.
  Bytes marked = b.Raw.copy();
  // Flipping one byte keeps the length and makes the content differ from what Put is given, so a
  // rewrite would restore the original byte.
  marked[0] ^= 0xFF;
  writeFile(pathOf(b.Addr), marked);
  // Ten days is past the seven-day retention, so the Delete at the end succeeds only if the second
  // Put left this time in place.
  const base::TimePoint old = clock_.Now() - 10 * kDay;
  setMtime(pathOf(b.Addr), old);

  ASSERT_FALSE(st_->Put(ctx_, b));
  EXPECT_EQ(readFile(pathOf(b.Addr)), marked);
  // Put succeeded without comparing or refreshing the file: both the altered byte and the old time
  // are still there.
  EXPECT_EQ(mtimeOf(pathOf(b.Addr)), old);
  // Its age still counts from the first write.
  EXPECT_FALSE(st_->Delete(ctx_, b.Addr));
  EXPECT_FALSE(fs::exists(pathOf(b.Addr)));
}

TEST_F(LocalTest, DeleteRetainsBlocksYoungerThanSevenDays) {
  struct Case {
    const char* name;
    base::Duration age;
    const char* refusal;  // null: the block is deleted
  };
  // The refusal is decided on the exact age, while the message shows it rounded to the hour.
  // 167h29m59s reads as 167h and 167h30m as 168h. One nanosecond short of seven days also reads as
  // 168h, yet is still refused. Halves round away from zero, so a file dated 90 minutes ahead
  // reads as -2h.
  const Case cases[] = {
      {"just written", 0s, "store: bloc retenu par la politique de retention: ecrit il y a 0s"},
      {"six days", 6 * kDay,
       "store: bloc retenu par la politique de retention: ecrit il y a 144h0m0s"},
      {"just under half an hour past", 6 * kDay + 23h + 29min + 59s,
       "store: bloc retenu par la politique de retention: ecrit il y a 167h0m0s"},
      {"half an hour past rounds up", 6 * kDay + 23h + 30min,
       "store: bloc retenu par la politique de retention: ecrit il y a 168h0m0s"},
      {"one nanosecond short", 7 * kDay - 1ns,
       "store: bloc retenu par la politique de retention: ecrit il y a 168h0m0s"},
      {"written in the future", -90min,
       "store: bloc retenu par la politique de retention: ecrit il y a -2h0m0s"},
      {"seven days", 7 * kDay, nullptr},
      {"eight days", 8 * kDay, nullptr},
  };
  // A fresh seed gives each case its own block, so a file kept or deleted by one case does not
  // affect the next.
  uint64_t seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Block b = MakeBlock(seed++);
    ASSERT_FALSE(st_->Put(ctx_, b));
    // A negative age puts the file's time after the clock's present.
    setMtime(pathOf(b.Addr), clock_.Now() - c.age);
    const base::Error err = st_->Delete(ctx_, b.Addr);
    if (c.refusal != nullptr) {
      ASSERT_TRUE(FailsWith(err, ErrHeldBlock));
      EXPECT_EQ(err.Text(), c.refusal);
      // A refused delete must leave the content whole, not just the name.
      EXPECT_EQ(readFile(pathOf(b.Addr)), b.Raw);
    } else {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_FALSE(fs::exists(pathOf(b.Addr)));
      // Once the file is gone, a second Delete reports the block as missing rather than succeeding
      // quietly, and Get agrees.
      EXPECT_TRUE(FailsWith(st_->Delete(ctx_, b.Addr), ErrBlockNotFound));
      Bytes buf(block::kSealedSize);
      EXPECT_TRUE(FailsWith(st_->Get(ctx_, b.Addr, buf), ErrBlockNotFound));
    }
  }
}

TEST_F(LocalTest, AgeFollowsTheStoresClock) {
  const Block b = MakeBlock(3);
  ASSERT_FALSE(st_->Put(ctx_, b));
  // Pins the age at exactly zero on the manual clock. Advancing it by seven days then reaches the
  // first age that Delete accepts, with no change to the file.
  setMtime(pathOf(b.Addr), clock_.Now());
  EXPECT_TRUE(FailsWith(st_->Delete(ctx_, b.Addr), ErrHeldBlock));
  clock_.Advance(7 * kDay);
  EXPECT_FALSE(st_->Delete(ctx_, b.Addr));
}

TEST_F(LocalTest, DeleteWorksAfterClose) {
  const Block b = MakeBlock(4);
  ASSERT_FALSE(st_->Put(ctx_, b));
  setMtime(pathOf(b.Addr), clock_.Now() - 8 * kDay);
  // Close does not end the use of Delete: a block past its retention can still be removed
  // afterwards.
  ASSERT_FALSE(st_->Close());
  EXPECT_FALSE(st_->Delete(ctx_, b.Addr));
  EXPECT_FALSE(fs::exists(pathOf(b.Addr)));
}

TEST_F(LocalTest, DamagedBlockFiles) {
  const Block shortOne = MakeBlock(5), empty = MakeBlock(6);
  // Both files are planted directly, since Put would write a whole block. Get then finds a file of
  // 100 bytes and one of none.
  writeFile(pathOf(shortOne.Addr), Bytes(100, 7));
  writeFile(pathOf(empty.Addr), {});
  Bytes buf(block::kSealedSize);

  auto n = st_->Get(ctx_, shortOne.Addr, buf);
  ASSERT_TRUE(FailsWith(n, ErrBlockSize));
  EXPECT_EQ(n.error().Text(), "store: taille de bloc non conforme: 100 octets lus, attendu 65577");

  n = st_->Get(ctx_, empty.Addr, buf);
  ASSERT_FALSE(n);
  // An empty file is reported as a failed read, not as a wrong size, so callers can tell the two
  // kinds of damage apart.
  EXPECT_FALSE(base::Is(n.error(), ErrBlockSize));
  EXPECT_TRUE(n.error().Text().starts_with("store: lecture en echec: ")) << n.error().Text();
}

TEST_F(LocalTest, GetBatchFailsWholeOnTheFirstMissingBlock) {
  const Block a = MakeBlock(7), b = MakeBlock(8), missing = MakeBlock(9), d = MakeBlock(10);
  for (const Block* blk : {&a, &b, &d}) ASSERT_FALSE(st_->Put(ctx_, *blk));
  // The index in the message counts from zero, so "bloc 2" is the third address. The stored blocks
  // around it do not rescue the call: the result is an error, not a partial list.
  auto got = st_->GetBatch(ctx_, std::vector<Address>{a.Addr, b.Addr, missing.Addr, d.Addr});
  ASSERT_TRUE(FailsWith(got, ErrBlockNotFound));
  EXPECT_EQ(got.error().Text(), "store: bloc 2: store: bloc introuvable");

  // An address of 47 bytes is refused for its length, again with its index, although the first
  // address is valid and stored.
  got = st_->GetBatch(ctx_, std::vector<Address>{a.Addr, Bytes(47, 1)});
  ASSERT_TRUE(FailsWith(got, ErrAddressLength));
  EXPECT_EQ(got.error().Text(),
            "store: bloc 1: store: longueur d adresse non conforme: 47 octets, attendu 48");
}

// Restores the file-size limit and the SIGXFSZ disposition on the way out.
class fileSizeLimit {
 public:
  // The limit applies to the whole process, so an instance should live just around the call that
  // has to fail.
  explicit fileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // A write past the limit raises SIGXFSZ, which kills the process by default. With the signal
    // ignored, the write returns an error that the store can report.
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = saved_;
    // Lowers the soft limit alone. The hard limit stays as it was, so the destructor can raise the
    // soft one again without privileges.
    lim.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~fileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    // Comes after the limit is restored, so the default action is not back in force while the low
    // limit still holds.
    std::signal(SIGXFSZ, oldHandler_);
  }
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_ {};
  void (*oldHandler_)(int) = nullptr;
  bool ok_ = false;
};

// A batch long enough to be checked several blocks at a time refuses
// exactly its misnamed blocks and stores the others.
TEST_F(LocalTest, PutBatchChecksEachBlockOfALongBatch) {
  std::vector<Block> blocks;
  for (int i = 0; i < 11; ++i) blocks.push_back(MakeBlock(60 + i));
  // Copies taken before the addresses are altered, to check later that the refused blocks were not
  // stored under their correct names either.
  const Bytes rightOf3 = blocks[3].Addr, rightOf8 = blocks[8].Addr;
  // Changes the last of the 48 bytes, so the wrong path lies in the same directory as the right
  // one.
  blocks[3].Addr[47] ^= 0x01;
  // A valid address, but of another block: if it were not checked against the content, blocks 7
  // and 8 would compete for one file.
  blocks[8].Addr = blocks[7].Addr;

  const PutBatchResult result = st_->PutBatch(ctx_, blocks);
  // Err speaks for the batch as a whole and stays empty here; refusals of single blocks are found
  // in Entries, at the block's own index.
  ASSERT_FALSE(result.Err) << result.Err.Text();
  ASSERT_EQ(result.Entries.size(), blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 3 || i == 8) {
      EXPECT_TRUE(FailsWith(result.Entries[i], ErrContentAddress));
      EXPECT_EQ(result.Entries[i].Text(), ErrContentAddress.Text());
    } else {
      EXPECT_FALSE(result.Entries[i]) << result.Entries[i].Text();
      EXPECT_EQ(readFile(pathOf(blocks[i].Addr)), blocks[i].Raw);
    }
  }
  EXPECT_FALSE(fs::exists(pathOf(blocks[3].Addr)));
  EXPECT_FALSE(fs::exists(pathOf(rightOf3)));
  EXPECT_FALSE(fs::exists(pathOf(rightOf8)));
  EXPECT_EQ(readFile(pathOf(blocks[7].Addr)), blocks[7].Raw);  // not replaced by block 8
}

// A batch long enough to be stored by several threads answers each block
// where it stands: the blocks that cannot be stored fail alone, every other
// block is stored whole, a block given twice is stored once, and nothing
// is left half written.
TEST_F(LocalTest, BatchStoredSideBySideAnswersEachBlock) {
  std::vector<Block> blocks;
  for (int i = 0; i < 40; ++i) blocks.push_back(MakeBlock(100 + i));
  // A duplicate far from its twin in the batch. Both entries must report success.
  blocks[37] = blocks[10];
  blocks[20].Addr[0] ^= 0x01;
  const size_t blocked[] = {5, 33};
  // Puts a regular file where the block's second-level directory belongs, so creating that
  // directory fails for these two blocks and their content is never reached.
  for (const size_t i : blocked)
    writeFile(pathOf(blocks[i].Addr).parent_path(), base::AsBytes("x"));

  const PutBatchResult result = st_->PutBatch(ctx_, blocks);
  ASSERT_FALSE(result.Err) << result.Err.Text();
  ASSERT_EQ(result.Entries.size(), blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    if (std::ranges::count(blocked, i) != 0) {
      ASSERT_TRUE(result.Entries[i]);
      EXPECT_TRUE(result.Entries[i].Text().starts_with("store: creation de repertoire: "))
          << result.Entries[i].Text();
    } else if (i == 20) {
      EXPECT_TRUE(FailsWith(result.Entries[i], ErrContentAddress));
      EXPECT_FALSE(fs::exists(pathOf(blocks[i].Addr)));
    } else {
      EXPECT_FALSE(result.Entries[i]) << result.Entries[i].Text();
      EXPECT_EQ(readFile(pathOf(blocks[i].Addr)), blocks[i].Raw);
    }
  }
  // One name in the directory shows that the duplicate left neither a second file nor a temporary
  // one.
  EXPECT_EQ(namesIn(pathOf(blocks[10].Addr).parent_path()),
            std::vector<std::string>{base::Hex(blocks[10].Addr)});
  // Searches the whole tree for temporary names, including the directories of blocks that failed.
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
  }
}

TEST_F(LocalTest, FailedWriteLeavesNoTemporaryOrPartialFile) {
  const Block b = MakeBlock(11);
  const fs::path dir = pathOf(b.Addr).parent_path();
  base::Error err;
  {
    // 1000 bytes is far below the 65577 of a sealed block, so the write breaks off part way. The
    // braces end the limit before the checks and the second Put.
    fileSizeLimit limit(1000);
    ASSERT_TRUE(limit.ok());
    err = st_->Put(ctx_, b);
  }
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("store: ecriture en echec: ")) << err.Text();
  ASSERT_TRUE(fs::is_directory(dir));  // the write began in the block's own directory
  EXPECT_TRUE(namesIn(dir).empty());
  Bytes buf(block::kSealedSize);
  EXPECT_TRUE(FailsWith(st_->Get(ctx_, b.Addr, buf), ErrBlockNotFound));

  // The same block goes in once the limit is lifted, so the failure left nothing that blocks a
  // retry.
  ASSERT_FALSE(st_->Put(ctx_, b));
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{base::Hex(b.Addr)});
}

TEST_F(LocalTest, BlockDirectoryTakenAwayIsMadeAgain) {
  const Block b = MakeBlock(15);
  ASSERT_FALSE(st_->Put(ctx_, b));
  const fs::path h1 = pathOf(b.Addr).parent_path().parent_path();
  // Removes both directory levels after the store has already used them. The next Put has to
  // notice and create them again, with private modes, rather than rely on having made them before.
  fs::remove_all(h1);

  ASSERT_FALSE(st_->Put(ctx_, b));
  EXPECT_EQ(readFile(pathOf(b.Addr)), b.Raw);
  EXPECT_EQ(modeOf(h1), 0700u);
  EXPECT_EQ(modeOf(pathOf(b.Addr).parent_path()), 0700u);
}

TEST_F(LocalTest, FileWhereABlockDirectoryGoesIsRefused) {
  const Block b = MakeBlock(16);
  const fs::path h2 = pathOf(b.Addr).parent_path();
  for (const fs::path& inTheWay : {h2.parent_path(), h2}) {
    SCOPED_TRACE(inTheWay.string());
    // Each round starts from an empty root, because the file planted at the first level would stop
    // writeFile from creating the second.
    fs::remove_all(root_);
    fs::create_directories(root_);
    writeFile(inTheWay, base::AsBytes("x"));
    const base::Error err = st_->Put(ctx_, b);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with("store: creation de repertoire: ")) << err.Text();
    // With a file in place of a parent directory, exists() answers false instead of throwing.
    EXPECT_FALSE(fs::exists(pathOf(b.Addr)));
  }
  // Out of the way, the block goes in.
  fs::remove_all(root_);
  fs::create_directories(root_);
  ASSERT_FALSE(st_->Put(ctx_, b));
  EXPECT_EQ(readFile(pathOf(b.Addr)), b.Raw);
}

TEST_F(LocalTest, ConcurrentWritersOfTheSameBlocks) {
  const Block blocks[] = {MakeBlock(12), MakeBlock(13), MakeBlock(14)};
  std::vector<std::thread> threads;
  // The threads just count what goes wrong; the total is checked after the join.
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      // One buffer per thread, since Get writes into it.
      Bytes buf(block::kSealedSize);
      for (int round = 0; round < 10; ++round) {
        for (const Block& b : blocks) {
          if (st_->Put(ctx_, b)) ++failures;
          auto n = st_->Get(ctx_, b.Addr, buf);
          // A reader sees no file yet or a whole one.
          if (n ? buf != b.Raw : !base::Is(n.error(), ErrBlockNotFound)) ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (const Block& b : blocks) {
    // After 60 writes of each block, its directory holds one file and no temporary ones.
    EXPECT_EQ(namesIn(pathOf(b.Addr).parent_path()), std::vector<std::string>{base::Hex(b.Addr)});
  }
}

TEST_F(LocalTest, CapabilitiesAndRefusals) {
  // Callers find optional abilities by casting the base pointer, so the test does the same. A cast
  // that succeeds does not mean the ability works: leases and wakes are offered here but refuse.
  Store* st = st_.get();
  EXPECT_EQ(dynamic_cast<HistoryStore*>(st), nullptr);
  EXPECT_EQ(dynamic_cast<BlocsVifsStore*>(st), nullptr);
  ASSERT_NE(dynamic_cast<QuotaStore*>(st), nullptr);
  ASSERT_NE(dynamic_cast<WakeStore*>(st), nullptr);
  auto* leases = dynamic_cast<LeaseStore*>(st);
  ASSERT_NE(leases, nullptr);
  auto* wake = dynamic_cast<WakeStore*>(st);

  // The text is compared exactly, so the error comes back without added context.
  EXPECT_EQ(leases->AcquireLease(ctx_, Bytes(32, 1), "exclusive").error().Text(),
            ErrNotSupported.Text());
  // An empty identifier and an unknown mode get the same refusal, not a complaint about the
  // arguments.
  EXPECT_TRUE(FailsWith(leases->AcquireLease(ctx_, {}, "bogus"), ErrNotSupported));
  EXPECT_TRUE(FailsWith(leases->RenewLease(ctx_, "h"), ErrNotSupported));
  EXPECT_TRUE(FailsWith(leases->ReleaseLease(ctx_, "h"), ErrNotSupported));
  EXPECT_TRUE(FailsWith(wake->Subscribe(ctx_, Bytes(32, 2)), ErrNotSupported));
  EXPECT_TRUE(FailsWith(wake->Wake(ctx_, Bytes(32, 2), 0), ErrNotSupported));

  // The empty quota, whatever the state.
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  // Cancelled before the call: ReadQuota must still succeed and give a default Quota.
  cancel();
  auto q = dynamic_cast<QuotaStore*>(st)->ReadQuota(cancelled, Bytes(32, 3));
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, Quota{});
}

}  // namespace
}  // namespace velmorfs::store
