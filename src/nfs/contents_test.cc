// READ, WRITE, COMMIT and SETATTR: stateid checks, durability, attributes
// and write epochs.

#include <gtest/gtest.h>

#include "nfs/state_fixture_test.h"
#include "nfs/xdr_words_test.h"
#include "store/errors.h"

namespace velmorfs::nfs {
namespace {

using client::Compound;

// The tests send this where no open is to be named: READ accepts it without an open, and a SETATTR
// that sets only the mode needs nothing more.
constexpr client::Stateid kZeros{};
constexpr uint32_t kUnstable = 0;
constexpr uint32_t kDataSync = 1;
constexpr uint32_t kFileSync = 2;

// Runs on the in-memory store, whose calls a test can count and make fail through b.fixture.mem.
class NfsContentsTest : public stateFixture {
 protected:
  NfsContentsTest() : stateFixture(testing::StoreKind::kMemory) {}

  // Byte i is i * 131 + seed modulo 256, so seed 1 gives 1, 132, 7. As 131 is odd, any 256
  // consecutive bytes all differ, and data that lands a few bytes off is noticed.
  base::Bytes pattern(size_t n, uint8_t seed) {
    base::Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 131 + seed);
    return b;
  }
  // Asks the volume directly rather than the server. A missing inode fails the test but still
  // returns 0, so the empty result is not dereferenced.
  uint64_t sizeOf(uint64_t id) {
    auto ino = b.vol->InodeOf(b.fixture.ctx, id);
    EXPECT_TRUE(ino.has_value());
    return ino ? ino->RealSize : 0;
  }
};

TEST_F(NfsContentsTest, Reads) {
  client::OpenOwner p = owner("a");
  const client::OpenedFile rw = openFile(p, "f", 3);
  // More than 65,536 bytes, so that one READ asking for the whole file has to be cut short.
  ASSERT_TRUE(cli.Ecrire(b.fixture.ctx, rw, 0, pattern(100'000, 1), kFileSync).has_value());
  client::OpenOwner w = owner("w");
  const client::OpenedFile writing = openFile(w, "f", kWriteAccess);
  client::Stateid lockStateid = rw.stateid;
  lockStateid.other[11] = 1;  // a lock's other, unknown as an open
  struct Case {
    const char* name;
    client::Stateid s;
    uint64_t offset;
    uint32_t count;
    uint32_t status;
    size_t bytes;
    bool end;
  };
  // The answer stops at the first of three bounds: the count, 65,536 bytes, or the size. Asking
  // for 100,000 bytes at 0 gives 65,536 with the end flag unset; 65,536 bytes at 90,000 gives the
  // last 10,000 with it set. An offset at or past the size is a successful empty read, while count
  // 0 at offset 5 does not claim the end.
  const Case cases[] = {
      {"all-zeros stateid, without an open", kZeros, 0, 10, NFS4_OK, 10, false},
      {"open for writing only", writing.stateid, 0, 10, NFS4ERR_OPENMODE, 0, false},
      {"a lock stateid", lockStateid, 0, 10, NFS4ERR_BAD_STATEID, 0, false},
      {"100,000 bytes", rw.stateid, 0, 100'000, NFS4_OK, 65'536, false},
      {"up to the end", rw.stateid, 90'000, 65'536, NFS4_OK, 10'000, true},
      {"at the size", rw.stateid, 100'000, 10, NFS4_OK, 0, true},
      {"past the size", rw.stateid, 200'000, 10, NFS4_OK, 0, true},
      {"count 0 below the end", rw.stateid, 5, 0, NFS4_OK, 0, false},
  };
  const base::Bytes expected = pattern(100'000, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const client::Reply r = run(Compound().PutFH(rw.nodeID).Read(c.s, c.offset, c.count));
    ASSERT_EQ(r.status, c.status);
    if (c.status != NFS4_OK) continue;
    // Result 0 belongs to PUTFH, result 1 to READ.
    const client::OpResult& readBack = r.results[1];
    EXPECT_EQ(readBack.donnees.size(), c.bytes);
    EXPECT_EQ(readBack.endOfFile, c.end);
    // An empty answer must skip the comparison: at offset 200,000 the iterator would lie beyond
    // the 100,000 expected bytes.
    if (!readBack.donnees.empty()) {
      EXPECT_TRUE(std::equal(readBack.donnees.begin(), readBack.donnees.end(),
                             expected.begin() + long(c.offset)));
    }
  }
  EXPECT_EQ(run(Compound().PutRootFH().Read(kZeros, 0, 10)).status, NFS4ERR_ISDIR);
}

TEST_F(NfsContentsTest, WriteStateidsAndVerifier) {
  client::OpenOwner p = owner("a");
  const client::OpenedFile o = openFile(p, "f", 3);  // confirmed: seqid 2
  // Same open, one seqid behind: the server must answer that the stateid is old, not that it is
  // unknown.
  client::Stateid old = o.stateid;
  old.seqid = 1;
  const base::Bytes d{1, 2, 3};
  EXPECT_EQ(run(Compound().PutFH(o.nodeID).Write(old, 0, kFileSync, d)).status,
            NFS4ERR_OLD_STATEID);
  // A second owner, because its open has to be valid for this file and lack only the right to
  // write.
  client::OpenOwner reader = owner("r");
  const client::OpenedFile reading = openFile(reader, "f", kReadAccess);
  EXPECT_EQ(run(Compound().PutFH(o.nodeID).Write(reading.stateid, 0, kFileSync, d)).status,
            NFS4ERR_OPENMODE);
  // An open of another file names no open of this one.
  ASSERT_TRUE(b.vol->Mkdir(b.fixture.ctx, kRoot, "rep").has_value());
  EXPECT_EQ(run(Compound().PutRootFH().Lookup("rep").Write(o.stateid, 0, kFileSync, d)).status,
            NFS4ERR_BAD_STATEID);

  // WRITE and COMMIT travel in one request so that a single reply carries both verifiers, at
  // results 1 and 2.
  const client::Reply w =
      run(Compound().PutFH(o.nodeID).Write(o.stateid, 7, kFileSync, d).Commit());
  ASSERT_EQ(w.status, NFS4_OK);
  EXPECT_EQ(w.results[1].compte, 3u);
  EXPECT_EQ(w.results[1].stability, kFileSync);
  // A client compares the two to learn whether its unstable writes survived; if they differed
  // without a restart it would send its data again.
  EXPECT_EQ(w.results[1].verifier, w.results[2].verifier);
  // Three bytes written at offset 7 end at 10.
  EXPECT_EQ(sizeOf(o.nodeID), 10u);
}

TEST_F(NfsContentsTest, StabilityAndDurability) {
  client::OpenOwner p = owner("a");
  const client::OpenedFile o = openFile(p, "f", 3);
  // Starts from a durable volume, so that a non-durable file in the loop is due to the write just
  // made.
  ASSERT_FALSE(b.vol->RendreDurable(b.fixture.ctx));
  struct Case {
    const char* name;
    uint32_t request, answered;
    bool nonDurable;
  };
  // The answer may promise more than was asked but never less: DATA_SYNC is raised to FILE_SYNC,
  // and only UNSTABLE leaves work for COMMIT.
  const Case cases[] = {
      {"UNSTABLE", kUnstable, kUnstable, true},
      {"DATA_SYNC", kDataSync, kFileSync, false},
      {"FILE_SYNC", kFileSync, kFileSync, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request value, 0 to 2, is also the seed, so each case replaces the same 5,000 bytes with
    // different ones.
    auto w = cli.Ecrire(b.fixture.ctx, o, 0, pattern(5000, uint8_t(c.request)), c.request);
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    EXPECT_EQ(*w, c.answered);
    EXPECT_EQ(b.vol->NonDurable({o.nodeID}), c.nonDurable);
    // Besides being checked, this COMMIT leaves the file durable for the next case.
    ASSERT_TRUE(cli.Validate(b.fixture.ctx, o.nodeID).has_value());
    EXPECT_FALSE(b.vol->NonDurable({o.nodeID})) << "after COMMIT";
  }
}

// The attributes of a SETATTR: size, then mode; the bitmap comes back
// whatever the status.
TEST_F(NfsContentsTest, Setattr) {
  client::OpenOwner p = owner("a");
  const client::OpenedFile rw = openFile(p, "f", 3);
  ASSERT_TRUE(cli.Ecrire(b.fixture.ctx, rw, 0, pattern(1000, 0)).has_value());
  client::OpenOwner r = owner("r");
  const client::OpenedFile reading = openFile(r, "f", kReadAccess);
  // Values follow one another without names, in ascending attribute number: the size (4) as 64
  // bits, then the mode (33) as 32 bits.
  const base::Bytes size10 = testWords().u64(10);
  const base::Bytes size5mode = testWords().u64(5).u32(0640);
  const base::Bytes mode = testWords().u32(0644);
  const base::Bytes cacheMode = testWords().u32(1).u32(0600);
  const base::Bytes modeTime = testWords().u32(0600).u32(0).u64(1).u32(0);
  struct Case {
    const char* name;
    client::Stateid s;
    std::vector<uint32_t> attributes;
    base::Bytes values;
    uint32_t status;
    std::vector<uint32_t> poses;
    uint64_t size;
    uint32_t mode;
  };
  // The rows run in order on one file, and each gives the size and mode expected after it, refused
  // or not. The file goes from 1000 bytes and mode 0 to mode 0644, then to 10 bytes, then to 5
  // bytes and 0640. Moving a row changes what its neighbours must expect.
  const std::vector<Case> cases = {
      {"size through a read-only open",
       reading.stateid,
       {4},
       size10,
       NFS4ERR_OPENMODE,
       {},
       1000,
       0},
      {"size without its value", rw.stateid, {4}, {}, NFS4ERR_BADXDR, {}, 1000, 0},
      {"chmod 0644", kZeros, {33}, mode, NFS4_OK, client::MaskOf({33}), 1000, 0644},
      // An attribute the server does not set, or that no client sets,
      // refuses the whole request.
      {"mode with hidden", kZeros, {25, 33}, cacheMode, NFS4ERR_ATTRNOTSUPP, {}, 1000, 0644},
      {"mode and time_modify", kZeros, {33, 53}, modeTime, NFS4ERR_INVAL, {}, 1000, 0644},
      {"size 10", rw.stateid, {4}, size10, NFS4_OK, client::MaskOf({4}), 10, 0644},
      {"size then mode", rw.stateid, {4, 33}, size5mode, NFS4_OK, client::MaskOf({4, 33}), 5, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const client::Reply rep = run(Compound().PutFH(rw.nodeID).Setattr(c.s, c.attributes, c.values));
    ASSERT_EQ(rep.status, c.status);
    // The bitmap names what was really set, so it is empty for every refusal.
    EXPECT_EQ(rep.results[1].setAttributes, c.poses);
    // A fresh lookup shows that a refused request changed neither attribute, even when one of the
    // two could have been set.
    auto attrs = cli.Walk(b.fixture.ctx, "f", {4, 33});
    ASSERT_TRUE(attrs.has_value());
    EXPECT_EQ(attrs->second.taille, c.size);
    EXPECT_EQ(attrs->second.mode, c.mode);
  }
  // Without a current handle the empty bitmap still follows the status.
  const base::Bytes without = raw(Compound().Setattr(kZeros, {33}, mode));
  // Word by word: the request's status, an empty tag, one result, operation 34 (SETATTR), its
  // status, and a bitmap of zero words. Leaving out that last word would misalign a client's
  // decoding.
  EXPECT_EQ(without, (testWords()
                          .u32(NFS4ERR_NOFILEHANDLE)
                          .u32(0)
                          .u32(1)
                          .u32(34)
                          .u32(NFS4ERR_NOFILEHANDLE)
                          .u32(0)
                          .bytes()));
}

// Data lost after an UNSTABLE write was acknowledged must be reported to the opens that existed
// then. The error stays with such an open until it closes, and an open made afterwards starts
// without it.
TEST_F(NfsContentsTest, AbandonedWritesReachTheirOpens) {
  client::OpenOwner a = owner("a");
  const client::OpenedFile before = openFile(a, "f", 3);
  // Empties what creating the file left to send, so that the failure set below strikes the batch
  // carrying the write.
  ASSERT_FALSE(b.vol->Flush(b.fixture.ctx));
  ASSERT_TRUE(cli.Ecrire(b.fixture.ctx, before, 0, pattern(3000, 2), kUnstable).has_value());
  // Counts from the calls already made, so the very next batch fails. It is set after the write,
  // which must itself succeed.
  b.fixture.mem.FailCall(testing::MemStore::Op::kPutBatch,
                         b.fixture.mem.Calls(testing::MemStore::Op::kPutBatch) + 1,
                         store::ErrQuotaExceeded);
  // An error carrying no server status becomes 0, which cannot pass for the expected
  // NFS4ERR_DQUOT.
  const auto status = [](const base::Error& err) { return client::StatusOf(err).value_or(0); };
  auto commit = cli.Validate(b.fixture.ctx, before.nodeID);
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(status(commit.error()), NFS4ERR_DQUOT);

  // The quota failure was set for one call only, so this refusal comes from what the open
  // remembers.
  auto old = cli.Ecrire(b.fixture.ctx, before, 0, pattern(10, 3), kUnstable);
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(status(old.error()), NFS4ERR_DQUOT);

  client::OpenOwner n = owner("n");
  const client::OpenedFile fresh = openFile(n, "f", 3);
  auto w = cli.Ecrire(b.fixture.ctx, fresh, 0, pattern(10, 3), kUnstable);
  EXPECT_TRUE(w.has_value()) << w.error().Text();
  // COMMIT answers for the oldest open of the file while it stays open.
  commit = cli.Validate(b.fixture.ctx, before.nodeID);
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(status(commit.error()), NFS4ERR_DQUOT);
  // Closing the old open drops its error; the oldest open left is the fresh one, and COMMIT
  // succeeds again.
  ASSERT_FALSE(cli.Fermer(b.fixture.ctx, a, before));
  commit = cli.Validate(b.fixture.ctx, before.nodeID);
  EXPECT_TRUE(commit.has_value()) << commit.error().Text();
}

TEST_F(NfsContentsTest, WriteAtOddOffsetsThenReadBack) {
  client::OpenOwner p = owner("a");
  const client::OpenedFile o = openFile(p, "donnees", 3, 0, 1);
  const base::Bytes all = pattern(200'000, 7);
  // Half-open ranges that cover 0 to 200,000 with no gap or overlap, written out of order. The
  // first leaves 131,073 unwritten bytes before it, and the edges at 4,097 and 131,073 fall one
  // past a power of two.
  const std::vector<std::pair<size_t, size_t>> pieces = {
      {131'073, 200'000}, {1, 4'097}, {70'001, 131'073}, {0, 1}, {4'097, 70'001}};
  for (const auto& [start, end] : pieces) {
    auto w = cli.Ecrire(b.fixture.ctx, o, start, base::ByteView(all).subspan(start, end - start),
                        kUnstable, 33'333);
    ASSERT_TRUE(w.has_value()) << w.error().Text();
  }
  ASSERT_TRUE(cli.Validate(b.fixture.ctx, o.nodeID).has_value());
  // The 40,000 is no limit on the total: all 200,000 bytes are expected back.
  auto readBack = cli.Lire(b.fixture.ctx, o, 0, 40'000);
  ASSERT_TRUE(readBack.has_value()) << readBack.error().Text();
  EXPECT_EQ(*readBack, all);
  EXPECT_FALSE(cli.Fermer(b.fixture.ctx, p, o));
  EXPECT_EQ(opens(), 0u);
}

}  // namespace
}  // namespace velmorfs::nfs
