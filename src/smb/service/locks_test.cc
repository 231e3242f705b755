// LOCK through the file service: conflicts between opens, ranges, and the
// take of the node's lease that a write-capable open's locks hold.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/log.h"
#include "smb/service/service_fixture_test.h"

namespace velmorfs::smb {
namespace {

using namespace fixture;

// kShare is the absence of the other bits: the handler takes an element without 0x4 as a lock
// request, and 0x2 makes that lock exclusive.
constexpr uint32_t kShare = 0, kExclusive = 0x2, kUnlock = 0x4;
constexpr uint64_t kMax = ~uint64_t{0};

class LocksTest : public ServiceTest {
 protected:
  // Checks the body that goes with either outcome and leaves the status for the caller to compare.
  uint32_t lock(const FileID& id, const std::vector<ElementLock>& e) {
    const Reply r = serve(kLock, bodyLock(id, e));
    if (r.status == kSuccess) {
      EXPECT_EQ(r.body, (Bytes{4, 0, 0, 0}));
    } else {
      EXPECT_TRUE(r.body.empty());
    }
    return r.status;
  }
};

// Each case on a fresh file, opened for reading three times (a, b, c): the
// requests in order, each with its expected status.
TEST_F(LocksTest, ConflictCases) {
  // `open` is a key of the `opens` map built for each case, and an empty `elements` stands for a
  // count of 0.
  struct Request {
    char open;
    std::vector<ElementLock> elements;
    uint32_t status;
  };
  struct Case {
    const char* name;
    std::vector<Request> requests;
  };
  // The same range 64 times is grantable because an open does not conflict with its own locks. 64
  // is the largest count accepted, so one more is refused whatever the ranges.
  const std::vector<ElementLock> sixtyFour(64, {0, 1, kShare});
  const std::vector<ElementLock> sixtyFive(65, {0, 1, kShare});
  // Two ranges overlap when each starts before the other ends. Against 0 to 10, the empty range at
  // 5 overlaps (5 < 10 and 0 < 5), the one at 10 does not (10 < 10 fails). A sum that overflows is
  // cut to kMax: kMax - 9 plus 100 ends there, so a range ending at kMax - 10 stays clear of it.
  // An unlock must match start and length exactly, and succeeds even when it removes nothing.
  const Case cases[] = {
      {"0, 64 and 65 elements",
       {{'a', {}, kInvalidParameter},
        {'a', sixtyFour, kSuccess},
        {'a', sixtyFive, kInvalidParameter}}},
      {"shared beside shared, then exclusive inside",
       {{'a', {{0, 10, kShare}}, kSuccess},
        {'b', {{0, 10, kShare}}, kSuccess},
        {'c', {{5, 1, kExclusive}}, kLockNotGranted},
        {'c', {{10, 5, kExclusive}}, kSuccess}}},
      {"one open overlaps its own locks",
       {{'a', {{0, 10, kExclusive}}, kSuccess},
        {'a', {{5, 10, kExclusive}}, kSuccess},
        {'b', {{14, 1, 0}}, kLockNotGranted}}},
      {"a zero-length range",
       {{'a', {{0, 10, kExclusive}}, kSuccess},
        {'b', {{5, 0, kShare}}, kLockNotGranted},
        {'b', {{10, 0, kShare}}, kSuccess},
        {'c', {{5, 5, kExclusive}}, kLockNotGranted}}},
      {"a zero-length range at the start of another's lock",
       {{'a', {{5, 5, kExclusive}}, kSuccess}, {'b', {{5, 0, kExclusive}}, kSuccess}}},
      {"an end that overflows reaches the last byte",
       {{'a', {{kMax - 9, 100, kShare}}, kSuccess},
        {'b', {{kMax - 1, 1, kExclusive}}, kLockNotGranted},
        {'b', {{0, kMax - 10, kExclusive}}, kSuccess}}},
      {"an unlock of another range removes nothing",
       {{'a', {{0, 20, kExclusive}}, kSuccess},
        {'a', {{0, 10, kUnlock}}, kSuccess},
        {'b', {{15, 1, kShare}}, kLockNotGranted},
        {'a', {{0, 20, kUnlock}}, kSuccess},
        {'b', {{15, 1, kShare}}, kSuccess}}},
      {"lock and unlock in one request",
       {{'a', {{0, 10, kExclusive}, {0, 10, kUnlock}}, kSuccess},
        {'b', {{0, 10, kExclusive}}, kSuccess}}},
      {"elements are checked against granted locks only",
       {{'a', {{0, 10, kExclusive}, {5, 10, kExclusive}}, kSuccess},
        {'b', {{20, 1, 0}, {9, 1, 0}}, kLockNotGranted},
        {'b', {{20, 1, 0}}, kSuccess}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file for each case, so locks of one case cannot conflict with those of another.
    const std::string name = "f" + std::to_string(n++);
    file(kRoot, name, 10);
    // Three opens of one node get three identifiers, and the identifier is what the conflict check
    // compares as owner.
    const std::map<char, FileID> opens = {
        {'a', openFile(name)}, {'b', openFile(name)}, {'c', openFile(name)}};
    for (size_t i = 0; i < c.requests.size(); ++i) {
      SCOPED_TRACE("request " + std::to_string(i));
      const Request& r = c.requests[i];
      if (r.elements.empty()) {
        Bytes empty = bodyLock(opens.at(r.open), {});
        EXPECT_EQ(serve(kLock, empty).status, r.status);
        continue;
      }
      EXPECT_EQ(lock(opens.at(r.open), r.elements), r.status);
    }
    for (const auto& [k, id] : opens) EXPECT_EQ(close(id), kSuccess);
  }
  // Without write access the handler skips the lease step, so the counts stay 0 over all the cases
  // above.
  EXPECT_EQ(coord_.Count("Prendre") + coord_.Count("AcquerirBail"), 0u)
      << "read-only opens take nothing";
  EXPECT_TRUE(coord_.Balanced());
}

TEST_F(LocksTest, RefusedRequests) {
  file(kRoot, "f", 1);
  const FileID f = openFile("f");
  const FileID root = openFile("");
  FileID unknown{};
  unknown[0] = 99;
  Bytes shortOne = bodyLock(f, {{0, 1, 0}, {1, 1, 0}});
  // Two elements need 24 + 2 * 24 = 72 bytes. The count still says 2 but only 71 are sent.
  shortOne.resize(shortOne.size() - 1);
  EXPECT_EQ(serve(kLock, Bytes(23, 0)).status, kInvalidParameter);
  EXPECT_EQ(serve(kLock, shortOne).status, kInvalidParameter);
  EXPECT_EQ(lock(unknown, {{0, 1, 0}}), kFileClosed);
  EXPECT_EQ(lock(root, {{0, 1, 0}}), kInvalidDeviceRequest);
  ASSERT_TRUE(vol_->Mkdir(f_.ctx, kRoot, "D"));
  // A stream opened on a directory is refused like the directory itself.
  EXPECT_EQ(lock(create("D:s", kDispositionCreate).id, {{0, 1, 0}}), kInvalidDeviceRequest);
}

// A write-capable open's first lock takes the node's lease, its last
// unlock gives it back; closing drops the locks and lets the lease go.
TEST_F(LocksTest, TheLockTake) {
  const uint64_t n = file(kRoot, "doc", 10);
  const std::string take = "Prendre " + std::to_string(n);
  const FileID a = openFile("doc", kOpen, kGenericWrite);
  // The open for writing already holds one take of its own, so the lock's take brings the count to
  // 2.
  ASSERT_EQ(coord_.Outstanding(n), 1);
  EXPECT_EQ(lock(a, {{0, 10, kExclusive}}), kSuccess);
  EXPECT_EQ(coord_.Calls().back(), take);
  EXPECT_EQ(coord_.Outstanding(n), 2);
  EXPECT_EQ(lock(a, {{20, 10, kExclusive}}), kSuccess);
  // While the lock take is held, a further lock calls AcquerirBail instead of Prendre, and the
  // count does not move.
  EXPECT_EQ(coord_.Calls().back(), "AcquerirBail " + std::to_string(n));
  EXPECT_EQ(coord_.Outstanding(n), 2);
  EXPECT_EQ(lock(a, {{0, 10, kUnlock}}), kSuccess);
  EXPECT_EQ(coord_.Outstanding(n), 2) << "one lock is left";
  EXPECT_EQ(lock(a, {{20, 10, kUnlock}}), kSuccess);
  // Removing the open's last lock ends the lock take. The one left is the open's own.
  EXPECT_EQ(coord_.Calls().back(), "Rendre " + std::to_string(n) + " differe");
  EXPECT_EQ(coord_.Outstanding(n), 1);

  // Lock and unlock at once: the take made for it goes back.
  EXPECT_EQ(lock(a, {{0, 1, kExclusive}, {0, 1, kUnlock}}), kSuccess);
  EXPECT_EQ(coord_.Outstanding(n), 1);

  // A conflict gives the take back.
  const FileID b = openFile("doc");
  ASSERT_EQ(lock(b, {{0, 5, kShare}}), kSuccess);
  // The take is made before ranges are compared, so a refusal has to undo it.
  EXPECT_EQ(lock(a, {{0, 1, kExclusive}}), kLockNotGranted);
  EXPECT_EQ(coord_.Outstanding(n), 1);

  // The close drops the locks; RelacherBail once none remains on the node.
  ASSERT_EQ(lock(a, {{100, 1, kExclusive}}), kSuccess);
  EXPECT_EQ(coord_.Outstanding(n), 2);
  EXPECT_EQ(close(a), kSuccess);
  EXPECT_EQ(coord_.Count("RelacherBail"), 0u) << "b still locks the node";
  EXPECT_EQ(close(b), kSuccess);
  EXPECT_EQ(coord_.Calls().back(), "RelacherBail " + std::to_string(n));
  EXPECT_TRUE(coord_.Balanced());
  const FileID c = openFile("doc");
  // Covers both b's old range and a's byte 100, so it is granted only if the two closes removed
  // their locks.
  EXPECT_EQ(lock(c, {{0, 200, kExclusive}}), kSuccess);
}

TEST_F(LocksTest, ALostLeaseRefusesWritesAndNewLocks) {
  const uint64_t n = file(kRoot, "doc", 4);
  const FileID a = openFile("doc", kOpen, kGenericWrite);
  ASSERT_EQ(lock(a, {{0, 4, kExclusive}}), kSuccess);
  coord_.LoseLease(n);
  // From here the lock request's attempt to get the lease again fails too.
  coord_.Refuse(n, testing::ScriptedCoordination::HeldElsewhere());
  base::LogCapture journal;
  EXPECT_EQ(serve(kWrite, bodyWrite(a, 0, Bytes{'z'})).status, kFileLockConflict);
  EXPECT_NE(
      journal.Text().find("[smb] ecriture refusee sur le noeud " + std::to_string(n) +
                          ": le verrou est pose mais le bail entre postes n est plus detenu\n"),
      std::string::npos)
      << journal.Text();
  // Nobody else locks byte 10, so only the lease can cause this refusal. The open still has its
  // lock take, hence AcquerirBail below and not Prendre.
  EXPECT_EQ(lock(a, {{10, 1, kExclusive}}), kLockNotGranted);
  EXPECT_EQ(coord_.Calls().back(), "AcquerirBail " + std::to_string(n));
  EXPECT_EQ(content(n), (Bytes{0, 1, 2, 3}));
  EXPECT_EQ(close(a), kSuccess);
  EXPECT_TRUE(coord_.Balanced());
}

// A store that keeps no leases offers no exclusion: the lock goes on
// without a take, and writes through the open are not refused.
TEST_F(LocksTest, WithoutLeasesTheLockTakesNothing) {
  const uint64_t n = file(kRoot, "doc", 4);
  // Set before the open, so that the open's own take meets the same answer.
  coord_.NoLeases();
  const FileID a = openFile("doc", kOpen, kGenericWrite);
  EXPECT_EQ(lock(a, {{0, 4, kExclusive}}), kSuccess);
  // Prendre is still tried. Its ErrNotSupported is the one error the handler lets pass, and no
  // take is recorded for the open.
  EXPECT_EQ(coord_.Calls().back(), "Prendre " + std::to_string(n));
  EXPECT_EQ(serve(kWrite, bodyWrite(a, 0, Bytes{'w'})).status, kSuccess);
  EXPECT_EQ(lock(a, {{8, 4, kExclusive}}), kSuccess);
  EXPECT_EQ(close(a), kSuccess);
  EXPECT_EQ(content(n)[0], 'w');
  EXPECT_TRUE(coord_.Balanced());
}

}  // namespace
}  // namespace velmorfs::smb
