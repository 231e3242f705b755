// LOCK, LOCKT, LOCKU and RELEASE_LOCKOWNER, and what a restarted client
// leaves behind.

#include <gtest/gtest.h>

#include "nfs/state.h"
#include "nfs/state_fixture_test.h"
#include "nfs/xdr_words_test.h"

namespace velmorfs::nfs {
namespace {

using client::Compound;

// Drives the lock operations through the test client and checks both the replies and the registry
// behind them. One fixture opens a file for a single open owner and sends locks for many lock
// owners through that open, so the open owner's seqid has to advance with each LOCK the server
// consumes. Direct looks at the registry take its mutex, which the service also takes, so they are
// kept apart from the requests. A second fixture establishes clients itself, to replay a restart.
constexpr uint32_t kRead = 1, kWrite = 2, kReadW = 3, kWriteW = 4;
// The all-ones length, which means up to the end of the file whatever its size.
constexpr uint64_t kAll = ~uint64_t{0};

class NfsLocksTest : public stateFixture {
 protected:
  // The open asks for read and write access (3), so that shared and exclusive locks can both be
  // requested through it.
  NfsLocksTest() : stateFixture(testing::StoreKind::kMemory) {
    p = owner("ouvreur");
    o = openFile(p, "f", 3);
  }

  // LOCK by a new lock owner through the open `o`.
  client::Reply lockBy(std::string_view who, uint32_t type, uint64_t start, uint64_t length) {
    // The open seqid is raised on every call, whatever the answer, while the lock seqid is always
    // 1. A name is therefore meant for one call per test: a second one would meet the seqid 1
    // already on record.
    return run(Compound().PutFH(o.nodeID).Lock(type, start, length, p.seqid++, o.stateid, 1,
                                               clientID, who));
  }
  uint32_t testBy(std::string_view who, uint32_t type, uint64_t start, uint64_t length) {
    return run(Compound().PutFH(o.nodeID).LockT(type, start, length, clientID, who)).status;
  }
  // Counts lock stateids, one per owner and file, not ranges: an owner with two ranges in the file
  // counts once.
  size_t locks() {
    std::scoped_lock lock(b.service.Etat().mu);
    return b.service.Etat().verrous.size();
  }
  // The registry holds the last seqid consumed, whereas p.seqid is the next one to send, so after
  // a consumed request this is one less than p.seqid.
  uint32_t openerSeqid() {
    std::scoped_lock lock(b.service.Etat().mu);
    return b.service.Etat().proprietaires.at(clePropriétaire(clientID, base::AsBytes(p.nom))).seqid;
  }

  client::OpenOwner p;
  client::OpenedFile o;
};

TEST_F(NfsLocksTest, SharedLocksThenAnExclusiveOneIsDenied) {
  ASSERT_EQ(lockBy("l1", kRead, 0, 100).status, NFS4_OK);
  ASSERT_EQ(lockBy("l2", kRead, 0, 100).status, NFS4_OK);
  // Compared as raw bytes, so that the encoding of the refusal is checked independently of the
  // client's decoder.
  const base::Bytes r =
      raw(Compound().PutFH(o.nodeID).Lock(kWrite, 50, 10, p.seqid++, o.stateid, 1, clientID, "l3"));
  // The first lock, its owner key (client id, "l1", padding) as the owner
  // under client id 0.
  const base::Bytes key =
      testWords().u64(clientID).raw(base::AsBytes(std::string_view("l1"))).zeros(2);
  // The 12-byte key is 8 bytes of client id, 2 of name and 2 of padding, which brings the refusal
  // to 52 bytes: 4 + 4 + 8 + 8 + 4 + 8 + 4 + 12.
  const base::Bytes refusal =
      testWords().u32(12).u32(NFS4ERR_DENIED).u64(0).u64(100).u32(kRead).u64(0).opaque(key).bytes();
  ASSERT_GE(r.size(), refusal.size());
  // LOCK is the last operation of the COMPOUND, so its result is the tail of the reply and what
  // precedes it need not be spelled out.
  EXPECT_EQ(base::Bytes(r.end() - long(refusal.size()), r.end()), refusal);
  const client::Reply d = lockBy("l4", kWrite, 50, 10);
  ASSERT_EQ(d.status, NFS4ERR_DENIED);
  ASSERT_TRUE(d.results[1].refus.has_value());
  EXPECT_EQ(d.results[1].refus->type, kRead);
  EXPECT_EQ(d.results[1].refus->clientID, 0u);
  // The two shared holders; the refused l3 and l4 left no stateid behind.
  EXPECT_EQ(locks(), 2u);
}

TEST_F(NfsLocksTest, Ranges) {
  struct Case {
    const char* name;
    uint64_t start1, length1, start2, length2;
    uint32_t expected;
  };
  // The sum half + (half + 5) is 2^64 + 5, which in 64 bits would wrap to 5. The last two cases
  // tell the two behaviours apart: a wrapped range would miss kAll - 2, a saturated one reaches it
  // and leaves [0,4) free.
  const uint64_t half = uint64_t{1} << 63;
  const Case cases[] = {
      {"[0,10) and [10,20) only touch", 0, 10, 10, 10, NFS4_OK},
      {"[0,10) and [9,10) overlap", 0, 10, 9, 1, NFS4ERR_DENIED},
      {"an all-ones length reaches everything after its start", 100, kAll, half, 1, NFS4ERR_DENIED},
      {"but nothing before it", 100, kAll, 0, 100, NFS4_OK},
      {"2^63 + (2^63 + 5) saturates at the end", half, half + 5, kAll - 2, 1, NFS4ERR_DENIED},
      {"and does not wrap to the start", half, half + 5, 0, 4, NFS4_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh names for each case, because clearing the stateids below does not remove the owners
    // and their seqids from the registry.
    const std::string un = std::string("a-") + c.name, two = std::string("b-") + c.name;
    ASSERT_EQ(lockBy(un, kWrite, c.start1, c.length1).status, NFS4_OK);
    EXPECT_EQ(lockBy(two, kWrite, c.start2, c.length2).status, c.expected);
    // LOCKT must agree with LOCK. Where the LOCK was granted, the tester is now the holder, and
    // its own range is no conflict.
    EXPECT_EQ(testBy(two, kWrite, c.start2, c.length2), c.expected);
    // Taken only after the last request of the round, since the service needs this mutex to
    // answer.
    std::scoped_lock lock(b.service.Etat().mu);
    b.service.Etat().verrous.clear();  // a clear file for the next case
  }
}

// One stateid per lock owner and file: every LOCK and LOCKU moves its
// seqid, a LOCKU takes out exactly its range, and the owner is released
// once it holds no range.
TEST_F(NfsLocksTest, OneStateidPerOwnerAndFile) {
  const client::Reply un = lockBy("moi", kWrite, 0, 10);
  ASSERT_EQ(un.status, NFS4_OK);
  const client::Stateid s1 = un.results[1].stateid;
  EXPECT_EQ(s1.seqid, 1u);
  EXPECT_EQ(s1.other[11], 1u) << "a lock's other ends in 00 00 00 01";
  // The form for an existing lock owner: it names the lock stateid and the next lock seqid, and
  // leaves the open owner's seqid alone.
  const client::Reply two = run(Compound().PutFH(o.nodeID).Lock(kWrite, 20, 10, s1, 2));
  ASSERT_EQ(two.status, NFS4_OK);
  const client::Stateid s2 = two.results[1].stateid;
  EXPECT_EQ(s2.other, s1.other);
  EXPECT_EQ(s2.seqid, 2u);
  EXPECT_EQ(locks(), 1u);
  EXPECT_EQ(testBy("moi", kWrite, 0, 10), NFS4_OK) << "the holder's own test";

  client::Stateid unknown = s2;
  unknown.other[7] = 99;
  // One ahead of the current seqid 2: a stateid from the future is NFS4ERR_BAD_STATEID, whereas
  // the outdated s1 is NFS4ERR_OLD_STATEID.
  client::Stateid next = s2;
  next.seqid = 3;
  EXPECT_EQ(run(Compound().PutFH(o.nodeID).LockU(kWrite, 3, s1, 0, 10)).status,
            NFS4ERR_OLD_STATEID);
  EXPECT_EQ(run(Compound().PutFH(o.nodeID).LockU(kWrite, 4, next, 0, 10)).status,
            NFS4ERR_BAD_STATEID);
  EXPECT_EQ(run(Compound().PutFH(o.nodeID).LockU(kWrite, 5, unknown, 0, 10)).status,
            NFS4ERR_BAD_STATEID);
  // The four refusals used lock seqids 3 to 6 without being recorded, and s2 is still the current
  // stateid for the LOCKU with seqid 7.
  EXPECT_EQ(run(Compound().PutFH(o.nodeID).LockU(kWrite, 6, s2, 0, 0)).status, NFS4ERR_INVAL);
  // A range the owner does not hold unlocks nothing.
  const client::Reply u = run(Compound().PutFH(o.nodeID).LockU(kWrite, 7, s2, 500, 1));
  ASSERT_EQ(u.status, NFS4_OK);
  // From 2 to 3 although no range changed, so the next LOCKU has to use the stateid returned here.
  EXPECT_EQ(u.results[1].stateid.seqid, 3u);
  EXPECT_EQ(u.results[1].stateid.other, s1.other);
  EXPECT_EQ(testBy("autre", kWrite, 5, 1), NFS4ERR_DENIED);
  EXPECT_EQ(testBy("autre", kWrite, 25, 1), NFS4ERR_DENIED);

  const client::Reply v =
      run(Compound().PutFH(o.nodeID).LockU(kWrite, 8, u.results[1].stateid, 0, 10));
  ASSERT_EQ(v.status, NFS4_OK);
  EXPECT_EQ(testBy("autre", kWrite, 5, 1), NFS4_OK);
  EXPECT_EQ(testBy("autre", kWrite, 25, 1), NFS4ERR_DENIED) << "the second range stays";
  EXPECT_EQ(run(Compound().ReleaseLockOwner(clientID, "moi")).status, NFS4ERR_LOCKS_HELD);
  // An unlock from 0 with the all-ones length takes out the remaining [20,30). Only then can the
  // owner be released.
  ASSERT_EQ(run(Compound().PutFH(o.nodeID).LockU(kWrite, 9, v.results[1].stateid, 0, kAll)).status,
            NFS4_OK);
  EXPECT_EQ(run(Compound().ReleaseLockOwner(clientID, "moi")).status, NFS4_OK);
  EXPECT_EQ(run(Compound().ReleaseLockOwner(clientID, "jamais vu")).status, NFS4_OK);
  std::scoped_lock lock(b.service.Etat().mu);
  EXPECT_TRUE(b.service.Etat().proprietairesVerrous.empty());
  EXPECT_TRUE(b.service.Etat().verrous.empty()) << "its stateid went with it";
}

TEST_F(NfsLocksTest, RetransmittedLockAnswersTheSameStateid) {
  const uint32_t seqid = p.seqid++;
  const Compound c =
      Compound().PutFH(o.nodeID).Lock(kWrite, 0, 10, seqid, o.stateid, 1, clientID, "moi");
  const client::Reply first = run(c);
  ASSERT_EQ(first.status, NFS4_OK);
  // The same COMPOUND with both seqids unchanged. A second grant would have moved the stateid's
  // seqid to 2.
  const client::Reply second = run(c);
  ASSERT_EQ(second.status, NFS4_OK);
  EXPECT_EQ(second.results[1].stateid, first.results[1].stateid);
  EXPECT_EQ(locks(), 1u);
  EXPECT_EQ(openerSeqid(), seqid);
}

TEST_F(NfsLocksTest, RefusalsAndTheOpenSeqid) {
  ASSERT_EQ(lockBy("a", kWrite, 0, 10).status, NFS4_OK);
  // The waiting types overlap the exclusive [0,10) at byte 5 and are refused like the plain ones,
  // with no queueing.
  for (uint32_t type : {kReadW, kWriteW}) {
    SCOPED_TRACE(type);
    const uint32_t seqid = p.seqid;
    EXPECT_EQ(lockBy("b", type, 5, 1).status, NFS4ERR_DENIED) << "answered at once";
    EXPECT_EQ(openerSeqid(), seqid) << "moved even by a refusal";
  }
  EXPECT_EQ(lockBy("b", kRead, 0, 0).status, NFS4ERR_INVAL);
  EXPECT_EQ(testBy("b", kRead, 0, 0), NFS4ERR_INVAL);
  // An open of another file.
  client::OpenOwner q = owner("q");
  const client::OpenedFile g = openFile(q, "g", 3);
  // The stateid is valid but belongs to g, while the current file is f. The refusal comes before
  // the seqid is consumed, so q.seqid can be sent again below.
  EXPECT_EQ(run(Compound().PutFH(o.nodeID).Lock(kWrite, 0, 1, q.seqid, g.stateid, 1, clientID, "c"))
                .status,
            NFS4ERR_BAD_STATEID);
  EXPECT_EQ(run(Compound().Lock(kWrite, 0, 1, q.seqid, g.stateid, 1, clientID, "c")).status,
            NFS4ERR_NOFILEHANDLE);
  // An empty owner is rejected before the stateid is resolved, which is why this answers
  // NFS4ERR_INVAL although the stateid is again that of g.
  EXPECT_EQ(run(Compound().PutFH(o.nodeID).Lock(kWrite, 0, 1, q.seqid, g.stateid, 1, clientID, ""))
                .status,
            NFS4ERR_INVAL);
}

TEST_F(NfsLocksTest, The4097thLockOwner) {
  {
    // The inner block releases the mutex before the first request. Filling the map directly spares
    // one LOCK per owner.
    std::scoped_lock lock(b.service.Etat().mu);
    for (size_t i = 0; i < registreEtat::kMaxOwners; ++i) {
      b.service.Etat().proprietairesVerrous["k" + std::to_string(i)] = {};
    }
  }
  const uint32_t before = openerSeqid();
  EXPECT_EQ(lockBy("un de trop", kWrite, 0, 1).status, NFS4ERR_RESOURCE);
  // The limit is checked before the open owner's seqid is marked as consumed, unlike a conflict,
  // which does move it.
  EXPECT_EQ(openerSeqid(), before) << "the open seqid is not consumed";
  EXPECT_EQ(locks(), 0u);
  std::scoped_lock lock(b.service.Etat().mu);
  EXPECT_EQ(b.service.Etat().proprietairesVerrous.size(), registreEtat::kMaxOwners);
}

// A client that restarted (same identifier, another verifier) loses what
// its earlier incarnation held once the new record is confirmed.
class NfsRestartTest : public stateFixture {
 protected:
  NfsRestartTest() : stateFixture(testing::StoreKind::kMemory) {}
  // A failure is reported as a test failure and gives client id 0, so the test runs on to its own
  // assertions.
  uint64_t establish(std::string_view identifier, std::array<uint8_t, 8> v) {
    auto id = cli.EstablishClient(b.fixture.ctx, identifier, v);
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    return id.value_or(0);
  }
};

TEST_F(NfsRestartTest, ConfirmedRestartDropsLocksAndReservations) {
  // The first round is the control: the same verifier is no restart and must keep everything. Each
  // round has its own file, so what the first leaves held cannot disturb the second.
  for (const bool otherVerifier : {false, true}) {
    SCOPED_TRACE(otherVerifier ? "another verifier" : "the same verifier");
    const std::string file = otherVerifier ? "f2" : "f1";
    const uint64_t a = establish("c", {1, 1, 1, 1, 1, 1, 1, 1});
    client::OpenOwner pa{a, "pa", 1};
    // Opened for reading and writing while denying write access to others, so that a surviving
    // reservation shows as NFS4ERR_SHARE_DENIED in the probe below.
    auto oa = cli.OpenFile(b.fixture.ctx, pa, kRoot, file, 3, kWriteAccess, 0);
    ASSERT_TRUE(oa.has_value());
    ASSERT_EQ(
        run(Compound().PutFH(oa->nodeID).Lock(kWrite, 0, 10, pa.seqid++, oa->stateid, 1, a, "la"))
            .status,
        NFS4_OK);

    // Only the last verifier byte differs in the second round, which is enough to count as a new
    // incarnation.
    const uint64_t a2 = establish("c", {1, 1, 1, 1, 1, 1, 1, uint8_t(otherVerifier ? 2 : 1)});
    client::OpenOwner other = owner("autre");
    // Both probes come from the fixture's own client, a stranger to the lock and the reservation.
    // A renewal of the old id then tells whether its record survived.
    const client::Reply writing =
        run(Compound().PutRootFH().Open(other.seqid, kWriteAccess, 0, clientID, other.nom, file));
    const uint32_t lockStatus =
        run(Compound().PutFH(oa->nodeID).LockT(kWrite, 0, 10, clientID, "lb")).status;
    const uint32_t renew = run(Compound().Renew(a)).status;
    EXPECT_EQ(run(Compound().Renew(a2)).status, NFS4_OK);
    if (otherVerifier) {
      EXPECT_EQ(writing.status, NFS4_OK);
      EXPECT_EQ(lockStatus, NFS4_OK);
      EXPECT_EQ(renew, NFS4ERR_STALE_CLIENTID);
    } else {
      EXPECT_EQ(writing.status, NFS4ERR_SHARE_DENIED);
      EXPECT_EQ(lockStatus, NFS4ERR_DENIED);
      EXPECT_EQ(renew, NFS4_OK);
    }
  }
}

}  // namespace
}  // namespace velmorfs::nfs
