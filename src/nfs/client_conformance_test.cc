// What an ordinary NFSv4.0 client meets: the precise status of each
// refusal, a rename over an existing name, the attributes given at
// creation, the names "." and "..", attribute bitmaps with bits the server
// does not serve, retransmitted requests and lock ranges.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nfs/state.h"
#include "nfs/state_fixture_test.h"
#include "nfs/xdr_words_test.h"

namespace velmorfs::nfs {
namespace {

using client::Compound;

constexpr uint32_t kAttrNotSupp = 10032;
constexpr uint32_t kReadLock = 1, kWriteLock = 2;  // READ_LT, WRITE_LT
constexpr uint32_t kUnchecked = 0, kGuarded = 1;
const client::Stateid kAllZeros{};

class ConformanceTest : public stateFixture {
 protected:
  ConformanceTest() : stateFixture(testing::StoreKind::kMemory) {}

  uint64_t file(uint64_t dir, std::string_view name) {
    auto n = b.vol->Create(b.fixture.ctx, dir, name);
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    return n.value_or(0);
  }
  uint64_t directory(uint64_t dir, std::string_view name) {
    auto n = b.vol->Mkdir(b.fixture.ctx, dir, name);
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    return n.value_or(0);
  }
  std::optional<uint64_t> lookup(uint64_t dir, std::string_view name) {
    auto n = b.vol->Lookup(b.fixture.ctx, dir, name);
    if (!n) return std::nullopt;
    return *n;
  }
  client::Attributs attributes(uint64_t n, const std::vector<uint32_t>& which) {
    const client::Reply r = run(Compound().PutFH(n).Getattr(which));
    EXPECT_EQ(r.status, NFS4_OK);
    return r.results.empty() ? client::Attributs{} : r.results.back().attributs;
  }
  std::vector<std::string> names(uint64_t dir) {
    std::vector<std::string> out;
    auto l = b.vol->Readdir(b.fixture.ctx, dir);
    EXPECT_TRUE(l.has_value());
    if (l) {
      for (const auto& e : *l) out.push_back(e.Name);
    }
    return out;
  }
};

// Each operation that takes a file, a directory or a NodeID for what it is
// not answers the status a client acts on, not SERVERFAULT (which a client
// takes as fatal), and never OK.
TEST_F(ConformanceTest, PreciseStatuses) {
  const uint64_t f = file(kRoot, "f");
  file(kRoot, "g");
  const uint64_t d = directory(kRoot, "d");
  const uint64_t inner = directory(d, "sous");
  const uint64_t gone = file(kRoot, "parti");
  ASSERT_FALSE(b.vol->Unlink(b.fixture.ctx, kRoot, "parti"));
  client::OpenOwner p = owner("statuts");

  struct Case {
    const char* name;
    std::function<Compound()> request;
    uint32_t expected;
  };
  const Case cases[] = {
      {"LOOKUP in a file", [&] { return Compound().PutFH(f).Lookup("x"); }, NFS4ERR_NOTDIR},
      {"OPEN in a file",
       [&] { return Compound().PutFH(f).Open(p.seqid++, 1, 0, clientID, p.nom, "x"); },
       NFS4ERR_NOTDIR},
      {"OPEN with creation in a file",
       [&] { return Compound().PutFH(f).Open(p.seqid++, 3, 0, clientID, p.nom, "x", kUnchecked); },
       NFS4ERR_NOTDIR},
      {"REMOVE in a file", [&] { return Compound().PutFH(f).Remove("x"); }, NFS4ERR_NOTDIR},
      {"SECINFO in a file", [&] { return Compound().PutFH(f).Secinfo("x"); }, NFS4ERR_NOTDIR},
      {"CREATE in a file", [&] { return Compound().PutFH(f).Create("x"); }, NFS4ERR_NOTDIR},
      {"RENAME from a file",
       [&] { return Compound().PutFH(f).SaveFH().PutFH(kRoot).Rename("x", "y"); }, NFS4ERR_NOTDIR},
      {"RENAME into a file",
       [&] { return Compound().PutFH(kRoot).SaveFH().PutFH(f).Rename("g", "y"); }, NFS4ERR_NOTDIR},
      {"WRITE to a directory",
       [&] {
         return Compound().PutFH(d).Write(kAllZeros, 0, 2, base::Bytes{1, 2, 3});
       },
       NFS4ERR_ISDIR},
      {"READ of a directory", [&] { return Compound().PutFH(d).Read(kAllZeros, 0, 10); },
       NFS4ERR_ISDIR},
      {"COMMIT of a directory", [&] { return Compound().PutFH(d).Commit(); }, NFS4ERR_ISDIR},
      {"LOCKT of a directory",
       [&] { return Compound().PutFH(d).LockT(kWriteLock, 0, 10, clientID, "testeur"); },
       NFS4ERR_ISDIR},
      {"PUTFH of a removed node", [&] { return Compound().PutFH(gone).GetFH(); }, NFS4ERR_STALE},
      {"RENAME of a directory into its own subtree",
       [&] { return Compound().PutFH(kRoot).SaveFH().PutFH(inner).Rename("d", "x"); },
       NFS4ERR_INVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const client::Reply r = run(c.request());
    EXPECT_EQ(r.status, c.expected) << DescriptionErreur(r.status);
  }
  EXPECT_EQ(names(kRoot), (std::vector<std::string>{"f", "g", "d"})) << "nothing moved or made";
  EXPECT_EQ(names(d), std::vector<std::string>{"sous"});
}

// RENAME onto a name that exists replaces it as rename(2) does, within a
// directory and across two; what cannot replace is refused and leaves both
// names as they were.
TEST_F(ConformanceTest, RenameReplaces) {
  struct Case {
    const char* name;
    bool sourceDirectory;
    bool targetIsDirectory;  // the target name exists, of this kind
    bool targetNotEmpty;
    bool elsewhere;  // the target is in another directory
    uint32_t expected;
  };
  const Case cases[] = {
      {"a file over a file", false, false, false, false, NFS4_OK},
      {"a file over a file of another directory", false, false, false, true, NFS4_OK},
      {"a directory over an empty directory", true, true, false, false, NFS4_OK},
      {"a directory over an empty directory elsewhere", true, true, false, true, NFS4_OK},
      {"a directory over a file", true, false, false, false, NFS4ERR_EXIST},
      {"a file over a directory", false, true, false, true, NFS4ERR_EXIST},
      {"a directory over a directory with entries", true, true, true, false, NFS4ERR_NOTEMPTY},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t testCase = directory(kRoot, "cas" + std::to_string(i++));
    const uint64_t other = directory(testCase, "autre");
    const uint64_t dest = c.elsewhere ? other : testCase;
    const uint64_t source =
        c.sourceDirectory ? directory(testCase, "source") : file(testCase, "source");
    const uint64_t target = c.targetIsDirectory ? directory(dest, "cible") : file(dest, "cible");
    if (c.targetNotEmpty) file(target, "dedans");

    const client::Reply r =
        run(Compound().PutFH(testCase).SaveFH().PutFH(dest).Rename("source", "cible"));
    EXPECT_EQ(r.status, c.expected) << DescriptionErreur(r.status);
    if (c.expected == NFS4_OK) {
      EXPECT_EQ(lookup(dest, "cible"), source);
      EXPECT_EQ(lookup(testCase, "source"), std::nullopt);
      EXPECT_FALSE(b.vol->InodeOf(b.fixture.ctx, target).has_value())
          << "the replaced node is gone";
      EXPECT_EQ(r.results.back().changes.size(), 2u);
    } else {
      EXPECT_EQ(lookup(dest, "cible"), target);
      EXPECT_EQ(lookup(testCase, "source"), source);
    }
  }
}

// CREATE and OPEN with UNCHECKED or GUARDED creation apply the mode and
// (OPEN) the size the client sends, and say so in the answer's bitmap; an
// existing file met by UNCHECKED is only truncated by a size of 0.
TEST_F(ConformanceTest, CreationAttributes) {
  const client::Reply dir =
      run(Compound().PutFH(kRoot).Create("rep", 2, client::ModeAttribute(0750)).GetFH());
  ASSERT_EQ(dir.status, NFS4_OK);
  EXPECT_EQ(dir.results[1].setAttributes, client::MaskOf({33}));
  const uint64_t rep = *lookup(kRoot, "rep");
  EXPECT_EQ(attributes(rep, {33}).mode, 0750u);

  struct Case {
    const char* name;
    uint32_t creation;
    bool exists;
    client::AttributeSet attributes;
    std::vector<uint32_t> poses;
    uint32_t mode;
    uint64_t size;
  };
  const Case cases[] = {
      {"UNCHECKED, mode", kUnchecked, false, client::ModeAttribute(0644), {33}, 0644, 0},
      {"GUARDED, mode", kGuarded, false, client::ModeAttribute(0600), {33}, 0600, 0},
      {"UNCHECKED, size and mode",
       kUnchecked,
       false,
       client::SizeAndModeAttributes(4096, 0640),
       {4, 33},
       0640,
       4096},
      // Of an existing file only a size of 0 is applied.
      {"UNCHECKED of an existing file, size 0",
       kUnchecked,
       true,
       client::SizeAndModeAttributes(0, 0600),
       {4},
       0644,
       0},
      {"UNCHECKED of an existing file, size 10",
       kUnchecked,
       true,
       client::SizeAndModeAttributes(10, 0600),
       {},
       0644,
       100},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "f" + std::to_string(i++);
    if (c.exists) {
      const uint64_t n = file(kRoot, name);
      ASSERT_FALSE(b.vol->WriteAt(b.fixture.ctx, n, base::Bytes(100, 7), 0).Err);
      volume::ChangementsAttributs mode;
      mode.AvecMode = true;
      mode.Mode = 0644;
      ASSERT_FALSE(b.vol->Setattr(b.fixture.ctx, n, mode));
    }
    client::OpenOwner p = owner(name);
    const client::Reply r =
        run(Compound()
                .PutFH(kRoot)
                .Open(p.seqid++, 3, 0, clientID, p.nom, name, c.creation, 0, c.attributes)
                .GetFH());
    ASSERT_EQ(r.status, NFS4_OK) << DescriptionErreur(r.status);
    EXPECT_EQ(r.results[1].setAttributes, client::MaskOf(c.poses));
    const client::Attributs a = attributes(*lookup(kRoot, name), {4, 33});
    EXPECT_EQ(a.mode, c.mode);
    EXPECT_EQ(a.taille, c.size);
  }
}

// "." and ".." name the directory and its parent to every client: no
// operation takes them as the name of an entry, and nothing is made.
TEST_F(ConformanceTest, DotNamesAreRefused) {
  file(kRoot, "f");
  client::OpenOwner p = owner("points");
  struct Case {
    const char* name;
    std::function<Compound()> request;
  };
  const Case cases[] = {
      {"CREATE .", [&] { return Compound().PutFH(kRoot).Create("."); }},
      {"CREATE ..", [&] { return Compound().PutFH(kRoot).Create(".."); }},
      {"OPEN with creation of ..",
       [&] {
         return Compound().PutFH(kRoot).Open(p.seqid++, 3, 0, clientID, p.nom, "..", kUnchecked);
       }},
      {"OPEN with creation of .",
       [&] {
         return Compound().PutFH(kRoot).Open(p.seqid++, 3, 0, clientID, p.nom, ".", kGuarded);
       }},
      {"RENAME to ..",
       [&] { return Compound().PutFH(kRoot).SaveFH().PutFH(kRoot).Rename("f", ".."); }},
      {"RENAME of .",
       [&] { return Compound().PutFH(kRoot).SaveFH().PutFH(kRoot).Rename(".", "g"); }},
      {"LOOKUP ..", [&] { return Compound().PutFH(kRoot).Lookup(".."); }},
      {"LOOKUP .", [&] { return Compound().PutFH(kRoot).Lookup("."); }},
      {"REMOVE ..", [&] { return Compound().PutFH(kRoot).Remove(".."); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const client::Reply r = run(c.request());
    EXPECT_EQ(r.status, NFS4ERR_BADNAME) << DescriptionErreur(r.status);
  }
  EXPECT_EQ(names(kRoot), std::vector<std::string>{"f"});
}

// Bits the server does not know are left out of an answer; attributes a
// client may not set, or may only set, are refused with INVAL; those it
// may set but the server does not, with ATTRNOTSUPP.
TEST_F(ConformanceTest, AttributeBitmaps) {
  const uint64_t f = file(kRoot, "f");
  {
    const client::Reply r = run(Compound().PutFH(f).Getattr({1, 4, 60, 75, 200}));
    ASSERT_EQ(r.status, NFS4_OK) << DescriptionErreur(r.status);
    EXPECT_EQ(r.results[1].attributs.mask, client::MaskOf({1, 4}));
    auto l = cli.Lister(b.fixture.ctx, kRoot, 8192, {1, 20, 63, 90});
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    ASSERT_EQ(l->size(), 1u);
    EXPECT_EQ(l->at(0).attributs.mask, client::MaskOf({1, 20}));
  }
  client::OpenOwner p = owner("attributs");
  const client::OpenedFile o = openFile(p, "f", 3);
  const base::Bytes values = testWords().u64(1).u64(2).u64(3).u64(4);
  struct Case {
    const char* name;
    std::vector<uint32_t> attributes;
    uint32_t expected;
  };
  const Case cases[] = {
      {"type", {1}, NFS4ERR_INVAL},
      {"change", {3}, NFS4ERR_INVAL},
      {"fileid", {20}, NFS4ERR_INVAL},
      {"time_modify", {53}, NFS4ERR_INVAL},
      {"mode and numlinks", {33, 35}, NFS4ERR_INVAL},
      {"owner", {36}, kAttrNotSupp},
      {"acl", {12}, kAttrNotSupp},
      {"time_modify_set", {54}, kAttrNotSupp},
      {"time_create", {50}, kAttrNotSupp},
      {"an attribute past the last", {90}, kAttrNotSupp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const client::Reply s = run(Compound().PutFH(f).Setattr(o.stateid, c.attributes, values));
    EXPECT_EQ(s.status, c.expected) << DescriptionErreur(s.status);
    const client::AttributeSet sent{c.attributes, values};
    const client::Reply cr =
        run(Compound().PutFH(kRoot).Create(std::string("c-") + c.name, 2, sent));
    EXPECT_EQ(cr.status, c.expected) << DescriptionErreur(cr.status);
    client::OpenOwner q = owner(c.name);
    const client::Reply op = run(Compound().PutFH(kRoot).Open(
        q.seqid++, 3, 0, clientID, q.nom, std::string("o-") + c.name, kUnchecked, 0, sent));
    EXPECT_EQ(op.status, c.expected) << DescriptionErreur(op.status);
  }
  EXPECT_EQ(names(kRoot), std::vector<std::string>{"f"}) << "no refused creation made a name";
  // Write-only attributes cannot be read.
  for (const uint32_t a : {48u, 54u}) {
    SCOPED_TRACE(a);
    EXPECT_EQ(run(Compound().PutFH(f).Getattr({1, a})).status, NFS4ERR_INVAL);
    EXPECT_EQ(run(Compound().PutFH(kRoot).Readdir(0, {}, 0, 8192, {1, a})).status, NFS4ERR_INVAL);
  }
}

// A request sent again with the same owner seqid (its reply was lost) is
// answered with the first reply, byte for byte, and changes nothing more.
TEST_F(ConformanceTest, RetransmissionsAreAnsweredFromTheSavedReply) {
  struct Case {
    const char* name;
    // Brings the state to the request, then gives the request.
    std::function<Compound()> prepare;
  };
  const Case cases[] = {
      {"CLOSE",
       [this] {
         client::OpenOwner p = owner("fermeur");
         const client::OpenedFile o = openFile(p, "f", 3);
         return Compound().PutFH(o.nodeID).Close(p.seqid, o.stateid);
       }},
      {"OPEN_CONFIRM",
       [this] {
         client::OpenOwner p = owner("confirmeur");
         const client::Reply r =
             run(Compound().PutFH(kRoot).Open(p.seqid++, 3, 0, clientID, p.nom, "f", kUnchecked));
         return Compound().PutFH(*lookup(kRoot, "f")).OpenConfirm(r.results[1].stateid, p.seqid);
       }},
      {"LOCK by a new lock owner",
       [this] {
         client::OpenOwner p = owner("verrouilleur");
         const client::OpenedFile o = openFile(p, "f", 3);
         return Compound().PutFH(o.nodeID).Lock(kWriteLock, 0, 10, p.seqid, o.stateid, 1, clientID,
                                                "l");
       }},
      {"LOCK by a known lock owner",
       [this] {
         client::OpenOwner p = owner("verrouilleur");
         const client::OpenedFile o = openFile(p, "f", 3);
         const client::Reply l = run(Compound().PutFH(o.nodeID).Lock(kWriteLock, 0, 10, p.seqid++,
                                                                     o.stateid, 1, clientID, "l"));
         return Compound().PutFH(o.nodeID).Lock(kWriteLock, 20, 10, l.results[1].stateid, 2);
       }},
      {"LOCKU",
       [this] {
         client::OpenOwner p = owner("deverrouilleur");
         const client::OpenedFile o = openFile(p, "f", 3);
         const client::Reply l = run(Compound().PutFH(o.nodeID).Lock(kWriteLock, 0, 10, p.seqid++,
                                                                     o.stateid, 1, clientID, "l"));
         return Compound().PutFH(o.nodeID).LockU(kWriteLock, 2, l.results[1].stateid, 0, 10);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Compound request = c.prepare();
    const base::Bytes first = raw(request);
    const client::Reply decoded = *client::DecodeReply(first);
    ASSERT_EQ(decoded.status, NFS4_OK) << DescriptionErreur(decoded.status);
    size_t locksBefore = 0;
    {
      std::scoped_lock lock(b.service.Etat().mu);
      locksBefore = b.service.Etat().verrous.size();
    }
    EXPECT_EQ(raw(request), first);
    std::scoped_lock lock(b.service.Etat().mu);
    EXPECT_EQ(b.service.Etat().verrous.size(), locksBefore);
    // Each case starts over on a clear state.
    b.service.Etat().verrous.clear();
    b.service.Etat().ouvertures.clear();
    b.service.Etat().proprietaires.clear();
    b.service.Etat().proprietairesVerrous.clear();
  }
}

// Byte-range locks as one owner's locks on a file behave under POSIX:
// unlocking part of a range keeps the rest, a lock over the owner's own
// lock changes or extends it, and another owner sees exactly that.
class LockRangesTest : public ConformanceTest {
 protected:
  LockRangesTest() {
    a = owner("a");
    oa = openFile(a, "f", 3);
    bb = owner("b");
    ob = openFile(bb, "f", 3);
  }
  // A's lock: the first through its open, the next through its lock stateid.
  uint32_t lockA(uint32_t type, uint64_t start, uint64_t length) {
    const Compound c =
        stateA ? Compound().PutFH(oa.nodeID).Lock(type, start, length, *stateA, seqidA++)
               : Compound().PutFH(oa.nodeID).Lock(type, start, length, a.seqid++, oa.stateid,
                                                  seqidA++, clientID, "verrous-a");
    const client::Reply r = run(c);
    if (r.status == NFS4_OK) stateA = r.results[1].stateid;
    return r.status;
  }
  uint32_t unlockA(uint64_t start, uint64_t length) {
    const client::Reply r =
        run(Compound().PutFH(oa.nodeID).LockU(kWriteLock, seqidA++, *stateA, start, length));
    if (r.status == NFS4_OK) stateA = r.results[1].stateid;
    return r.status;
  }
  // LOCKT by B; the lock that refused it, if any.
  std::optional<client::LockDenial> testB(uint32_t type, uint64_t start, uint64_t length) {
    const client::Reply r =
        run(Compound().PutFH(oa.nodeID).LockT(type, start, length, clientID, "verrous-b"));
    EXPECT_TRUE(r.status == NFS4_OK || r.status == NFS4ERR_DENIED) << DescriptionErreur(r.status);
    return r.results.back().refus;
  }

  client::OpenOwner a, bb;
  client::OpenedFile oa, ob;
  std::optional<client::Stateid> stateA;
  uint32_t seqidA = 1;
};

TEST_F(LockRangesTest, UnlockingPartOfARangeKeepsTheRest) {
  ASSERT_EQ(lockA(kWriteLock, 0, 100), NFS4_OK);
  ASSERT_EQ(unlockA(40, 20), NFS4_OK);
  struct Case {
    uint64_t start, length;
    bool refuse;
    uint64_t refusalStart, refusalLength;
  };
  const Case cases[] = {
      {45, 10, false, 0, 0}, {0, 10, true, 0, 40},  {35, 10, true, 0, 40},
      {70, 5, true, 60, 40}, {100, 5, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    const std::optional<client::LockDenial> r = testB(kReadLock, c.start, c.length);
    ASSERT_EQ(r.has_value(), c.refuse);
    if (!r) continue;
    EXPECT_EQ(r->debut, c.refusalStart);
    EXPECT_EQ(r->longueur, c.refusalLength);
    EXPECT_EQ(r->type, kWriteLock);
  }
  // The first half goes too; the second stays.
  ASSERT_EQ(unlockA(0, 40), NFS4_OK);
  EXPECT_FALSE(testB(kWriteLock, 0, 60).has_value());
  EXPECT_TRUE(testB(kWriteLock, 60, 1).has_value());
}

TEST_F(LockRangesTest, ALockOverTheOwnersOwnChangesOrExtendsIt) {
  ASSERT_EQ(lockA(kReadLock, 0, 100), NFS4_OK);
  EXPECT_FALSE(testB(kReadLock, 10, 10).has_value());
  // Upgraded to a write lock over the whole range.
  ASSERT_EQ(lockA(kWriteLock, 0, 100), NFS4_OK);
  std::optional<client::LockDenial> r = testB(kReadLock, 10, 10);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->type, kWriteLock);
  EXPECT_EQ(r->longueur, 100u);
  // Extended by an adjacent write lock: one range.
  ASSERT_EQ(lockA(kWriteLock, 100, 50), NFS4_OK);
  r = testB(kWriteLock, 120, 1);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->debut, 0u);
  EXPECT_EQ(r->longueur, 150u);
  // Downgraded in its middle: B may read there, not elsewhere.
  ASSERT_EQ(lockA(kReadLock, 20, 10), NFS4_OK);
  EXPECT_FALSE(testB(kReadLock, 20, 10).has_value());
  EXPECT_TRUE(testB(kReadLock, 15, 10).has_value());
  EXPECT_TRUE(testB(kWriteLock, 20, 10).has_value());
  // One lock state for the owner and the file.
  std::scoped_lock lock(b.service.Etat().mu);
  EXPECT_EQ(b.service.Etat().verrous.size(), 1u);
}

TEST_F(LockRangesTest, AWriteLockOverAnotherOwnersReadLockIsDenied) {
  ASSERT_EQ(lockA(kReadLock, 0, 100), NFS4_OK);
  const client::Reply r = run(Compound().PutFH(ob.nodeID).Lock(
      kWriteLock, 50, 10, bb.seqid++, ob.stateid, 1, clientID, "verrous-b"));
  ASSERT_EQ(r.status, NFS4ERR_DENIED) << DescriptionErreur(r.status);
  ASSERT_TRUE(r.results[1].refus.has_value());
  EXPECT_EQ(r.results[1].refus->debut, 0u);
  EXPECT_EQ(r.results[1].refus->longueur, 100u);
  EXPECT_EQ(r.results[1].refus->type, kReadLock);
  // A read lock of B there is granted.
  const client::Reply readBack = run(Compound().PutFH(ob.nodeID).Lock(
      kReadLock, 50, 10, bb.seqid++, ob.stateid, 1, clientID, "verrous-b2"));
  EXPECT_EQ(readBack.status, NFS4_OK) << DescriptionErreur(readBack.status);
}

}  // namespace
}  // namespace velmorfs::nfs
