// The namespace operations over a mounted volume, driven through the test
// client's own encoding.

#include <gtest/gtest.h>

#include <set>

#include "base/endian.h"
#include "nfs/service_fixture_test.h"
#include "nfs/statuses.h"
#include "nfs/xdr_words_test.h"
#include "store/errors.h"
#include "volume/internal.h"

namespace velmorfs::nfs {
namespace {

using client::Compound;
using client::Reply;

// Runs the namespace operations as COMPOUNDs against a real volume and compares statuses, results
// and the state left behind. The tests prepare files and directories straight on the volume and
// send the operations under test through the client, so an error in an operation cannot hide in
// the setup. Expected values such as handles, verifiers and change counters are derived from the
// volume's inodes. Tests that need store failures or many creations build their own fixture on the
// in-memory store.
class NamespaceOpsTest : public ::testing::Test {
 protected:
  NamespaceOpsTest() : cli(b.client()) {}

  // A call that fails as a whole is recorded as a test failure and gives an empty Reply, so
  // callers check the status or the number of results before they index into them.
  Reply run(const Compound& c) {
    auto r = cli.Execute(b.fixture.ctx, c);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : Reply{};
  }
  // Goes to the volume directly, past the protocol. A failure is recorded and gives 0 rather than
  // stopping the test.
  uint64_t mkdir(uint64_t parent, std::string_view name) {
    auto r = b.vol->Mkdir(b.fixture.ctx, parent, name);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(0);
  }
  uint64_t file(uint64_t parent, std::string_view name) {
    auto r = b.vol->Create(b.fixture.ctx, parent, name);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(0);
  }

  nfsFixture b;
  // Declared after b because the constructor obtains it from b, and members are initialised in
  // declaration order.
  client::Client cli;
};

// The statuses of the request, operation by operation, then the COMPOUND's.
std::vector<uint32_t> statuses(const Reply& r) {
  // The COMPOUND stops at its first failing operation, whose status is also the overall one. A
  // failed second operation therefore gives {0, e, e}, with nothing for the operations after it.
  std::vector<uint32_t> s;
  for (const auto& result : r.results) s.push_back(result.status);
  s.push_back(r.status);
  return s;
}

TEST_F(NamespaceOpsTest, OperationStatuses) {
  const uint64_t docs = mkdir(kRoot, "Docs");
  file(docs, "Note.txt");
  const uint64_t f = file(kRoot, "f");
  const uint64_t empty = mkdir(kRoot, "vide");
  // This NodeID was valid once and its directory is then removed, which is a different case from
  // the number 999999 that was never given out. Both must answer NFS4ERR_STALE.
  const uint64_t gone = mkdir(kRoot, "parti");
  ASSERT_FALSE(b.vol->Rmdir(b.fixture.ctx, kRoot, "parti"));
  (void)empty;
  // The two sides of the name limit: 255 bytes pass the check and fail only because no such entry
  // exists, 256 are refused for their length.
  const std::string n256(256, 'a'), n255(255, 'b');
  // A bitmap of 9 words, and READDIR's arguments ending with it.
  const base::Bytes nineWords = testWords().u32(9).zeros(36);
  // Cookie 0, a zero verifier, directory count 0 and maximum 4096 are all acceptable, which leaves
  // the bitmap as the only reason to refuse.
  const base::Bytes freshReaddir = testWords().u64(0).zeros(8).u32s({0, 4096}).raw(nineWords);
  struct Case {
    const char* name;
    Compound c;
    std::vector<uint32_t> expected;
  };
  // Each expected list has one status per operation reached, then the COMPOUND's. Raw sends an
  // operation number with hand-made arguments: 9 is GETATTR, 26 READDIR, 3 ACCESS. The lookups in
  // another letter case succeed because names match without regard to case, and for the same
  // reason creating "docs" collides with "Docs". The rename of f onto Docs is refused because a
  // file cannot replace a directory.
  const Case cases[] = {
      {"LOOKUP of 256 bytes",
       Compound().PutRootFH().Lookup(n256),
       {0, NFS4ERR_NAMETOOLONG, NFS4ERR_NAMETOOLONG}},
      {"LOOKUP of 255 bytes",
       Compound().PutRootFH().Lookup(n255),
       {0, NFS4ERR_NOENT, NFS4ERR_NOENT}},
      {"LOOKUP of an empty name",
       Compound().PutRootFH().Lookup(""),
       {0, NFS4ERR_INVAL, NFS4ERR_INVAL}},
      {"LOOKUP of a missing name",
       Compound().PutRootFH().Lookup("absent"),
       {0, NFS4ERR_NOENT, NFS4ERR_NOENT}},
      {"LOOKUP in another letter case",
       Compound().PutRootFH().Lookup("DOCS").Lookup("note.TXT"),
       {0, 0, 0, 0}},
      {"LOOKUP inside a regular file",
       Compound().PutRootFH().Lookup("f").Lookup("x"),
       {0, 0, NFS4ERR_NOTDIR, NFS4ERR_NOTDIR}},
      {"LOOKUPP", Compound().PutRootFH().LookupP(), {0, NFS4ERR_NOTSUPP, NFS4ERR_NOTSUPP}},
      {"LOOKUPP without a handle",
       Compound().LookupP(),
       {NFS4ERR_NOFILEHANDLE, NFS4ERR_NOFILEHANDLE}},
      {"GETATTR of a 9-word bitmap",
       Compound().PutRootFH().Raw(9, nineWords),
       {0, NFS4ERR_BADXDR, NFS4ERR_BADXDR}},
      {"READDIR of a 9-word bitmap",
       Compound().PutRootFH().Raw(26, freshReaddir),
       {0, NFS4ERR_BADXDR, NFS4ERR_BADXDR}},
      {"ACCESS without its argument",
       Compound().PutRootFH().Raw(3, {}),
       {0, NFS4ERR_BADXDR, NFS4ERR_BADXDR}},
      {"GETATTR without a handle",
       Compound().Getattr({1}),
       {NFS4ERR_NOFILEHANDLE, NFS4ERR_NOFILEHANDLE}},
      {"SECINFO then GETFH",
       Compound().PutRootFH().Secinfo("Docs").GetFH(),
       {0, 0, NFS4ERR_NOFILEHANDLE, NFS4ERR_NOFILEHANDLE}},
      {"SECINFO of a missing name",
       Compound().PutRootFH().Secinfo("absent"),
       {0, NFS4ERR_NOENT, NFS4ERR_NOENT}},
      {"CREATE of a regular file",
       Compound().PutRootFH().Create("x", 1),
       {0, NFS4ERR_BADTYPE, NFS4ERR_BADTYPE}},
      {"CREATE of a link",
       Compound().PutRootFH().Create("x", 5),
       {0, NFS4ERR_BADTYPE, NFS4ERR_BADTYPE}},
      {"CREATE of a device",
       Compound().PutRootFH().Create("x", 3),
       {0, NFS4ERR_BADTYPE, NFS4ERR_BADTYPE}},
      {"CREATE of an empty name",
       Compound().PutRootFH().Create(""),
       {0, NFS4ERR_INVAL, NFS4ERR_INVAL}},
      {"CREATE of a taken name",
       Compound().PutRootFH().Create("docs"),
       {0, NFS4ERR_EXIST, NFS4ERR_EXIST}},
      {"CREATE in a regular file",
       Compound().PutFH(f).Create("x"),
       {0, NFS4ERR_NOTDIR, NFS4ERR_NOTDIR}},
      {"REMOVE of a non-empty directory",
       Compound().PutRootFH().Remove("Docs"),
       {0, NFS4ERR_NOTEMPTY, NFS4ERR_NOTEMPTY}},
      {"REMOVE of a missing name",
       Compound().PutRootFH().Remove("absent"),
       {0, NFS4ERR_NOENT, NFS4ERR_NOENT}},
      {"REMOVE of a name of 256 bytes",
       Compound().PutRootFH().Remove(n256),
       {0, NFS4ERR_NAMETOOLONG, NFS4ERR_NAMETOOLONG}},
      {"RENAME onto an existing name",
       Compound().PutRootFH().SaveFH().Rename("f", "Docs"),
       {0, 0, NFS4ERR_EXIST, NFS4ERR_EXIST}},
      {"RENAME into its own subtree",
       Compound().PutRootFH().SaveFH().PutFH(docs).Rename("Docs", "x"),
       {0, 0, 0, NFS4ERR_INVAL, NFS4ERR_INVAL}},
      {"RENAME without a saved handle",
       Compound().PutRootFH().Rename("f", "g"),
       {0, NFS4ERR_NOFILEHANDLE, NFS4ERR_NOFILEHANDLE}},
      {"RENAME of an empty name",
       Compound().PutRootFH().SaveFH().Rename("f", ""),
       {0, 0, NFS4ERR_INVAL, NFS4ERR_INVAL}},
      {"PUTFH of a removed NodeID", Compound().PutFH(gone), {NFS4ERR_STALE, NFS4ERR_STALE}},
      {"PUTFH of a 4-byte handle",
       Compound().PutFHRaw(base::Bytes{0, 0, 0, 3}),
       {NFS4ERR_BADHANDLE, NFS4ERR_BADHANDLE}},
      {"PUTFH of a NodeID never given", Compound().PutFH(999999), {NFS4ERR_STALE, NFS4ERR_STALE}},
      {"RESTOREFH without SAVEFH",
       Compound().PutRootFH().RestoreFH(),
       {0, NFS4ERR_RESTOREFH, NFS4ERR_RESTOREFH}},
      {"READDIR of a regular file",
       Compound().PutFH(f).Readdir(0, {}, 0, 4096, {}),
       {0, NFS4ERR_NOTDIR, NFS4ERR_NOTDIR}},
  };
  // All cases share one volume, so each has to leave it unchanged; the listing after the loop
  // confirms that.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statuses(run(c.c)), c.expected);
  }
  // Nothing was created, removed or renamed by the refused requests.
  auto list = cli.Lister(b.fixture.ctx, kRoot);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  std::set<std::string> names;
  for (const auto& e : *list) names.insert(e.nom);
  // "parti" is missing because the setup removed it, and "Note.txt" because it lies inside Docs.
  EXPECT_EQ(names, (std::set<std::string>{"Docs", "f", "vide"}));
}

TEST_F(NamespaceOpsTest, RootAndHandles) {
  const uint64_t docs = mkdir(kRoot, "Docs");
  // Visits the root, a child and the root again. The last GETFH shows that RESTOREFH brought back
  // the handle saved before the LOOKUP.
  const Reply r =
      run(Compound().PutRootFH().GetFH().SaveFH().Lookup("Docs").GetFH().RestoreFH().GetFH());
  ASSERT_EQ(r.status, 0u);
  // A handle is the NodeID as 8 big-endian bytes, and the root's NodeID is 3.
  EXPECT_EQ(r.results[1].handle, (base::Bytes{0, 0, 0, 0, 0, 0, 0, 3}));
  // Only the lowest byte is compared, which is enough to tell the child from the root as long as
  // their last bytes differ.
  EXPECT_EQ(r.results[4].handle.back(), static_cast<uint8_t>(docs));
  EXPECT_EQ(r.results[6].handle, (base::Bytes{0, 0, 0, 0, 0, 0, 0, 3}));

  // An empty path stays at the root, so this reads the root's own type (1), size (4) and fileid
  // (20).
  auto root = cli.Walk(b.fixture.ctx, "", {1, 4, 20});
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  EXPECT_EQ(root->first, 3u);
  // All three attribute numbers are below 32, so the answer's mask fits in one word, with bit n
  // standing for attribute n.
  EXPECT_EQ(root->second.mask, (std::vector<uint32_t>{1u << 1 | 1u << 4 | 1u << 20}));
  EXPECT_EQ(root->second.type, 2u);
  EXPECT_EQ(root->second.fileid, 3u);
  auto ino = b.vol->InodeOf(b.fixture.ctx, kRoot);
  ASSERT_TRUE(ino.has_value());
  // The size reported is the inode's RealSize, also for a directory.
  EXPECT_EQ(root->second.taille, ino->RealSize);
}

TEST_F(NamespaceOpsTest, Access) {
  file(kRoot, "f");
  const uint32_t request = 0x01 | 0x02 | 0x04 | 0x20;  // read, lookup, modify, execute
  // The same request against a file and then the root in one COMPOUND, so the ACCESS results are
  // at indexes 2 and 4.
  const Reply r =
      run(Compound().PutRootFH().Lookup("f").Access(request).PutRootFH().Access(request));
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(r.results[2].supportedAccess, request);
  // Lookup and execute are taken away for a file: 0x27 without 0x22 leaves 0x05. The directory
  // below keeps all of 0x27.
  EXPECT_EQ(r.results[2].grantedAccess, 0x01u | 0x04u);
  EXPECT_EQ(r.results[4].grantedAccess, request);
  EXPECT_EQ(r.results[4].supportedAccess, request);
}

TEST_F(NamespaceOpsTest, CreateRemoveRename) {
  // GETFH and GETATTR follow without a LOOKUP, so they can only describe the new directory if
  // CREATE made it current.
  const Reply c = run(Compound().PutRootFH().Create("Projets").GetFH().Getattr({1}));
  ASSERT_EQ(c.status, 0u);
  ASSERT_EQ(c.results[1].changes.size(), 1u);
  const client::ChangeInfo ci = c.results[1].changes[0];
  EXPECT_FALSE(ci.atomic);
  // The request gave no mode, so the server has no attribute to report as set.
  EXPECT_TRUE(c.results[1].setAttributes.empty());
  auto id = b.vol->Lookup(b.fixture.ctx, kRoot, "Projets");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(c.results[2].handle.back(), static_cast<uint8_t>(*id))
      << "the new directory is current";
  EXPECT_EQ(c.results[3].attributs.type, 2u);

  // The saved directory is the root and the current one is Projets itself, so the rename would put
  // the directory inside itself.
  const Reply r = run(Compound().PutRootFH().SaveFH().PutFH(*id).Rename("Projets", "x"));
  EXPECT_EQ(r.status, NFS4ERR_INVAL);

  ASSERT_TRUE(cli.CreateDirectory(b.fixture.ctx, *id, "a").has_value());
  // Moves an entry between two directories. From here on Projets is empty again, which its removal
  // at the end of the test relies on.
  ASSERT_FALSE(cli.RenameEntry(b.fixture.ctx, *id, "a", kRoot, "b"));
  // Source and target directories are valid here, so the missing source name is the only cause of
  // the error.
  const Reply m = run(Compound().PutFH(*id).SaveFH().PutRootFH().Rename("absent", "c"));
  EXPECT_EQ(m.status, NFS4ERR_NOENT);
  const Reply s = run(Compound().PutRootFH().SaveFH().Rename("b", "B2"));
  ASSERT_EQ(s.status, 0u);
  ASSERT_EQ(s.results[2].changes.size(), 2u);
  // Nothing else touches the root between the two reads that follow the rename, so both report the
  // same counter.
  EXPECT_EQ(s.results[2].changes[0].after, s.results[2].changes[1].after)
      << "one directory reports itself twice";
  // The entry is stored as "B2" and found as "b2"; the second removal proves that the first one
  // really took it away.
  ASSERT_FALSE(cli.RemoveName(b.fixture.ctx, kRoot, "b2"));
  EXPECT_EQ(client::StatusOf(cli.RemoveName(b.fixture.ctx, kRoot, "b2")), NFS4ERR_NOENT);
  file(*id, "fichier");
  ASSERT_FALSE(cli.RemoveName(b.fixture.ctx, *id, "FICHIER")) << "a file is unlinked";
  // Works only because "a" was moved out and "fichier" was unlinked, as a directory that still has
  // entries answers NFS4ERR_NOTEMPTY.
  ASSERT_FALSE(cli.RemoveName(b.fixture.ctx, kRoot, "Projets"));
  auto list = cli.Lister(b.fixture.ctx, kRoot);
  ASSERT_TRUE(list.has_value());
  // Everything the test made under the root, directly or by rename, is gone again.
  EXPECT_TRUE(list->empty());
}

TEST_F(NamespaceOpsTest, ChangeInfoBeforeAfter) {
  // The fixture's clock is moved by hand. Without the steps between the operations, two changes
  // could carry the same time and therefore the same counter.
  b.fixture.clock.Advance(std::chrono::seconds(3));
  auto before = b.vol->InodeOf(b.fixture.ctx, kRoot);
  ASSERT_TRUE(before.has_value());
  b.fixture.clock.Advance(std::chrono::seconds(2));
  const Reply c = run(Compound().PutRootFH().Create("d"));
  ASSERT_EQ(c.status, 0u);
  const client::ChangeInfo ci = c.results[1].changes.at(0);
  // The counter is the inode's change time in nanoseconds: 5 seconds and 7 nanoseconds give
  // 5,000,000,007. Matching the inode read earlier shows that CREATE took this value before it
  // made the directory.
  EXPECT_EQ(ci.avant, static_cast<uint64_t>(before->Changed.Seconds) * 1'000'000'000ULL +
                          before->Changed.Nanos);
  EXPECT_NE(ci.avant, ci.after);
  auto after = b.vol->InodeOf(b.fixture.ctx, kRoot);
  ASSERT_TRUE(after.has_value());
  // The second counter comes from a fresh read after the creation, so it equals the inode as it
  // stands now.
  EXPECT_EQ(ci.after, static_cast<uint64_t>(after->Changed.Seconds) * 1'000'000'000ULL +
                          after->Changed.Nanos);

  b.fixture.clock.Advance(std::chrono::seconds(2));
  const Reply r = run(Compound().PutRootFH().Remove("d"));
  ASSERT_EQ(r.status, 0u);
  // Nothing changed the root in between, so the counters chain: what CREATE reported as after is
  // what REMOVE reports as before. A client relies on this to see that its cache missed no change.
  EXPECT_EQ(r.results[1].changes.at(0).avant, ci.after);
  EXPECT_NE(r.results[1].changes.at(0).after, ci.after);
}

// READDIR of a directory of three entries (cookies 3, 4, 5).
TEST_F(NamespaceOpsTest, Readdir) {
  const uint64_t d = mkdir(kRoot, "d");
  const uint64_t empty = mkdir(kRoot, "vide");
  // The names are in neither alphabetical nor reverse order, and the cases below expect them in
  // the order of creation.
  for (const char* n : {"un", "deux", "trois"}) file(d, n);
  auto ino = b.vol->InodeOf(b.fixture.ctx, d);
  ASSERT_TRUE(ino.has_value());
  std::array<uint8_t, 8> verif{};
  // The verifier is rebuilt from the inode, in the same big-endian form the server uses. The
  // generation is read after the last creation, since a later change to the directory could make
  // it outdated.
  base::BigEndian::Put(verif.data(), ino->TreeGeneration);
  std::array<uint8_t, 8> falseText = verif;
  // Flipping one bit guarantees a different value whatever the generation is.
  falseText[7] ^= 1;

  struct Case {
    const char* name;
    uint64_t dir;
    uint64_t cookie;
    std::array<uint8_t, 8> verifier;
    uint32_t directoryBytes, maximum;
    uint32_t status;
    std::vector<std::string> names;
    bool end;
  };
  // With type and fileid requested, the entry "un" takes 44 bytes: marker 4, cookie 8, name length
  // 4, name padded to 4, mask 8, attribute length 4, type 4 and fileid 8. A budget of 48 holds it
  // but not the 88 bytes of two entries, and 20 holds none, hence NFS4ERR_TOOSMALL. Cookie 5 is
  // the last entry's own, so resuming there is a valid empty page, while 6 was never given out.
  const Case cases[] = {
      {"empty directory", empty, 0, {}, 0, 4096, 0, {}, true},
      {"whole listing, any verifier with cookie 0",
       d,
       0,
       falseText,
       0,
       4096,
       0,
       {"un", "deux", "trois"},
       true},
      {"maximum 0", d, 0, {}, 0, 0, NFS4ERR_TOOSMALL, {}, false},
      {"a budget below the first entry", d, 0, {}, 0, 20, NFS4ERR_TOOSMALL, {}, false},
      {"directory count lowers the budget", d, 0, {}, 20, 4096, NFS4ERR_TOOSMALL, {}, false},
      {"room for one entry (44 bytes)", d, 0, {}, 0, 48, 0, {"un"}, false},
      {"cookie 1", d, 1, verif, 0, 4096, NFS4ERR_BAD_COOKIE, {}, false},
      {"cookie 2", d, 2, verif, 0, 4096, NFS4ERR_BAD_COOKIE, {}, false},
      {"after the first entry", d, 3, verif, 0, 4096, 0, {"deux", "trois"}, true},
      {"the last entry's cookie", d, 5, verif, 0, 4096, 0, {}, true},
      {"beyond the last entry", d, 6, verif, 0, 4096, NFS4ERR_BAD_COOKIE, {}, false},
      {"a wrong verifier with cookie 5", d, 5, falseText, 0, 4096, NFS4ERR_NOT_SAME, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = run(Compound().PutFH(c.dir).Readdir(c.cookie, c.verifier, c.directoryBytes,
                                                        c.maximum, {1, 20}));
    // Asserted, because the page is read from index 1 below. A refused READDIR still has a result
    // of its own.
    ASSERT_EQ(r.results.size(), 2u);
    EXPECT_EQ(r.status, c.status);
    // A refusal carries no page, so there is nothing more to compare.
    if (c.status != 0) continue;
    const auto& page = r.results[1];
    std::vector<std::string> names;
    for (const auto& e : page.entrees) {
      names.push_back(e.nom);
      EXPECT_EQ(e.attributs.type, 1u);
      EXPECT_TRUE(e.attributs.fileid.has_value());
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(page.endOfList, c.end);
    // The verifier was computed for d; the empty directory has its own generation and is not
    // compared.
    if (c.dir == d) {
      EXPECT_EQ(page.verifier, verif);
    }
  }
  // Cookies are positions plus 3.
  const Reply all = run(Compound().PutFH(d).Readdir(0, {}, 0, 4096, {}));
  ASSERT_EQ(all.status, 0u);
  std::vector<uint64_t> cookies;
  for (const auto& e : all.results[1].entrees) cookies.push_back(e.cookie);
  EXPECT_EQ(cookies, (std::vector<uint64_t>{3, 4, 5}));
}

// On the in-memory store, the quicker of the two for 300 creations.
// 60 names of 11 bytes take several 512-byte replies.
TEST(InMemoryNamespace, PaginationOverSeveralReplies) {
  // Marker, cookie and padded name alone come to 28 bytes an entry, so 60 entries need at least
  // 1680 bytes and cannot fit in one reply of 512. The listing is complete only if each page
  // resumes just after the previous one.
  nfsFixture b(testing::StoreKind::kMemory);
  auto cli = b.client();
  auto d = b.vol->Mkdir(b.fixture.ctx, kRoot, "gros");
  ASSERT_TRUE(d.has_value());
  std::set<std::string> expectedList;
  for (int i = 0; i < 60; ++i) {
    const std::string n = fmt::format("entree-{:03}", i);
    ASSERT_TRUE(b.vol->Create(b.fixture.ctx, *d, n).has_value());
    expectedList.insert(n);
  }
  auto list = cli.Lister(b.fixture.ctx, *d, 512);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  // A multiset keeps repeats, which a set would swallow. The count of 60 and the comparison as a
  // set together rule out both a name given twice and one left out.
  std::multiset<std::string> seen;
  for (const auto& e : *list) seen.insert(e.nom);
  EXPECT_EQ(seen.size(), 60u) << "every name exactly once";
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expectedList);
}

TEST_F(NamespaceOpsTest, CancelledContextGivesDelay) {
  auto [ctx, cancel] = base::WithCancel(b.fixture.ctx);
  cancel();
  // The cancelled context is the one this client is built over, while Execute is given a live one.
  // The call itself thus succeeds, and the cancellation shows up as a status inside the reply.
  client::Client cancelled = b.client(ctx);
  auto r = cancelled.Execute(b.fixture.ctx, Compound().PutRootFH().Create("d"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // NFS4ERR_DELAY asks the client to try again later, so an interrupted request is not taken for a
  // lasting failure. PUTROOTFH still succeeds ahead of it.
  EXPECT_EQ(statuses(*r), (std::vector<uint32_t>{0, NFS4ERR_DELAY, NFS4ERR_DELAY}));
}

TEST_F(NamespaceOpsTest, ReadOnlyGivesRofs) {
  // Switches the volume to read-only through its internals, without having to provoke a real
  // failure. A mutation must then be refused as NFS4ERR_ROFS, while setting the root handle goes
  // on working.
  internals(*b.vol).notices().passerEnLectureSeule("test", base::NewError("test"));
  const Reply r = run(Compound().PutRootFH().Create("d"));
  EXPECT_EQ(statuses(r), (std::vector<uint32_t>{0, NFS4ERR_ROFS, NFS4ERR_ROFS}));
}

// Space refusals of the store, through the volume's first reservation.
TEST(StoreOutOfSpace, OutOfSpaceRefusal) {
  struct Case {
    const char* name;
    base::Error err;
    uint32_t status;
  };
  // The two causes must stay distinct for the client: a full store is NFS4ERR_NOSPC, an exhausted
  // quota NFS4ERR_DQUOT.
  const Case cases[] = {
      {"store full", store::ErrStoreFull, NFS4ERR_NOSPC},
      {"quota", store::ErrQuotaExceeded, NFS4ERR_DQUOT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so that the failure injected for one cannot reach the other.
    nfsFixture b(testing::StoreKind::kMemory);
    // Single and batched writes are both made to fail, so the test does not depend on which of
    // them the volume uses first.
    b.fixture.mem.FailCall(testing::MemStore::Op::kPut, 0, c.err);
    b.fixture.mem.FailCall(testing::MemStore::Op::kPutBatch, 0, c.err);
    auto cli = b.client();
    auto r = cli.Execute(b.fixture.ctx, Compound().PutRootFH().Create("d"));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(statuses(*r), (std::vector<uint32_t>{0, c.status, c.status}));
  }
}

}  // namespace
}  // namespace velmorfs::nfs

namespace velmorfs::nfs {
namespace {

// The first entry's inode cannot be read: it is left out, the others are
// listed, and the listing does not claim to be complete.
TEST(InMemoryNamespace, UnreadableEntrySkippedAndEofFalse) {
  nfsFixture b(testing::StoreKind::kMemory);
  auto d = b.vol->Mkdir(b.fixture.ctx, kRoot, "d");
  ASSERT_TRUE(d.has_value());
  for (const char* n : {"a", "b", "c"})
    ASSERT_TRUE(b.vol->Create(b.fixture.ctx, *d, n).has_value());
  // Writes the entries out to the store, since the second mount reads from there and not from the
  // first mount's memory.
  ASSERT_FALSE(b.vol->Flush(b.fixture.ctx));
  // A second mount starts with empty caches. What READDIR reads before the
  // entries is read once here, so that the next store read is the first
  // entry's inode.
  auto v2 = b.fixture.Mount();
  ASSERT_TRUE(v2->InodeOf(b.fixture.ctx, *d).has_value());
  ASSERT_TRUE(v2->Readdir(b.fixture.ctx, *d).has_value());
  // The fixture's own service works on the first mount, whose caches may already hold the inodes.
  // This one is bound to the second mount and needs its own server to be registered with.
  Service service(v2, b.random);
  Serveur server;
  service.Enregistrer(server);
  using Op = testing::MemStore::Op;
  // Counts from the reads made so far, so it must come directly before the request: one more read
  // in between would take the failure meant for the entry.
  b.fixture.mem.FailCall(Op::kGet, b.fixture.mem.Calls(Op::kGet) + 1, store::ErrBlockNotFound);
  // Calls the server in-process: each record is decoded and served directly, with no network
  // between client and server.
  client::Client cli(
      [&](const base::Context& ctx, base::ByteView rec) -> base::Result<base::Bytes> {
        VELMORFS_ASSIGN_OR_RETURN(Call a, DecoderAppel(rec));
        return server.ServirAppel(ctx, a);
      });
  auto r = cli.Execute(b.fixture.ctx, client::Compound().PutFH(*d).Readdir(0, {}, 0, 4096, {20}));
  (void)v2->Close(b.fixture.ctx);
  // Checked only after the second mount was closed, because a failed assertion leaves the test at
  // once and would skip the close.
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // One unreadable entry does not fail the READDIR; it is absent from the page and clears the end
  // flag instead.
  ASSERT_EQ(r->status, 0u);
  std::vector<std::string> names;
  for (const auto& e : r->results[1].entrees) names.push_back(e.nom);
  // Entry "a" lost its inode read. The entries after it keep their own positions, so their cookies
  // are not shifted by the gap.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(r->results[1].endOfList);
}

}  // namespace
}  // namespace velmorfs::nfs
