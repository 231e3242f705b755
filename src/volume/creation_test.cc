// Creating files and directories: what a new node looks like, what is
// refused, what is served before publication, and what reads back after a
// remount.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/log.h"
#include "block/block.h"
#include "crypto/derive.h"
#include "crypto/primitives.h"
#include "namespace/errors.h"
#include "namespace/index.h"
#include "testing/volume/recording_observer.h"
#include "testing/volume/volume_fixture.h"
#include "volume/errors.h"
#include "volume/internal.h"

namespace velmorfs::volume {
namespace {

using testing::MemStore;

std::vector<std::string> entryNames(const std::vector<namespace_::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Name);
  return out;
}

// Counts single and batched gets together, so a read shows up whichever way it reaches the store.
// Puts are left out: a test that compares two readings learns about reads only.
uint64_t storeReads(const MemStore& m) {
  return m.Calls(MemStore::Op::kGet) + m.Calls(MemStore::Op::kGetBatch);
}

// The order of the two members matters: v is built by calling Mount on fixture, and members are
// destroyed in reverse, so the volume goes away while the store, keys and clock it was mounted on
// still exist.
class CreationTest : public ::testing::Test {
 protected:
  testing::VolumeFixture fixture;
  std::shared_ptr<Volume> v = fixture.Mount();
};

TEST_F(CreationTest, EntriesAreServedBeforePublicationWithoutStoreRead) {
  auto docs = v->Mkdir(fixture.ctx, inode::kRootNodeID, "Docs");
  ASSERT_TRUE(docs) << docs.error().Text();
  // Taken after Mkdir, not before it: the first creation reserves a batch of NodeIDs, which moves
  // the root. The three creations that follow draw on that batch, so they must leave this value
  // unchanged.
  const commit::RootValue afterReservation = fixture.Root();
  auto a = v->Create(fixture.ctx, *docs, "a.txt");
  ASSERT_TRUE(a) << a.error().Text();
  auto b = v->Create(fixture.ctx, *docs, "b.txt");
  ASSERT_TRUE(b) << b.error().Text();
  auto inner = v->Mkdir(fixture.ctx, *docs, "sous");
  ASSERT_TRUE(inner) << inner.error().Text();
  // Nothing was published: only the first creation's reservation moved the
  // root.
  EXPECT_EQ(fixture.Root(), afterReservation);
  // One record for each creation still to be published: Docs, a.txt, b.txt and sous.
  EXPECT_EQ(internals(*v).publicationState().records, 4u);

  // The baseline is read once the creations are done, so that store reads they may have made
  // themselves do not count. The same sum is taken again after the last listing and must be equal.
  const uint64_t reads = storeReads(fixture.mem);
  // Looks names up in another case than they were created in ("docs" for "Docs", "A.TXT" for
  // "a.txt"), while the listings below must give the spelling used at creation. value_or(0) makes
  // a failed lookup show as a mismatch instead of dereferencing an error.
  EXPECT_EQ(v->Lookup(fixture.ctx, inode::kRootNodeID, "docs").value_or(0), *docs);
  EXPECT_EQ(v->Lookup(fixture.ctx, *docs, "A.TXT").value_or(0), *a);
  EXPECT_EQ(v->Lookup(fixture.ctx, *docs, "b.txt").value_or(0), *b);
  auto root = v->Readdir(fixture.ctx, inode::kRootNodeID);
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(entryNames(*root), std::vector<std::string>{"Docs"});
  auto list = v->Readdir(fixture.ctx, *docs);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(entryNames(*list), (std::vector<std::string>{"a.txt", "b.txt", "sous"}));
  EXPECT_EQ(list->back().Type, namespace_::kTypeDir);
  auto empty = v->Readdir(fixture.ctx, *inner);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(storeReads(fixture.mem), reads);
}

TEST_F(CreationTest, NewFileAndNewDirectory) {
  // Read before the creation and compared in whole seconds below, so the equality holds only while
  // the fixture's clock stays within the same second until Create has run.
  const base::TimePoint now = fixture.clock.Now();
  auto f = v->Create(fixture.ctx, inode::kRootNodeID, "f");
  ASSERT_TRUE(f) << f.error().Text();
  auto d = v->Mkdir(fixture.ctx, inode::kRootNodeID, "d");
  ASSERT_TRUE(d) << d.error().Text();
  // Both numbers come one after the other from the same batch. The key check further down relies
  // on this too: *f + 1 there is the directory's NodeID, a number really in use.
  EXPECT_EQ(*d, *f + 1);

  auto fi = v->InodeOf(fixture.ctx, *f);
  ASSERT_TRUE(fi) << fi.error().Text();
  EXPECT_EQ(fi->Type, inode::Type::File);
  EXPECT_EQ(fi->LinkCount, 1u);
  EXPECT_EQ(fi->RealSize, 0u);
  EXPECT_EQ(fi->ModePOSIX, 0u);
  EXPECT_EQ(fi->Created.Seconds,
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  EXPECT_EQ(fi->Modified, fi->Created);
  EXPECT_EQ(fi->Changed, fi->Created);
  EXPECT_EQ(fi->Accessed, fi->Created);
  // A file starts without any data block or index. A directory, checked further down, has its
  // entry block and an index of depth 1 from the start, even though it holds no name yet.
  EXPECT_TRUE(fi->Direct[0].empty());
  EXPECT_FALSE(fi->DirIndex.has_value());

  // The wrapped key opens under the key derived for this NodeID only.
  const crypto::Suite& suite = crypto::DefaultSuite();
  auto kTree = fixture.keys.TreeKey(testing::kDefaultGeneration);
  // Derives the wrapping key for the NodeID given but opens the same file's WrappedKey each time,
  // so only the derivation varies between the two calls. The wrapped form is the 24-byte XChaCha20
  // nonce followed by the ciphertext with its tag. With another NodeID the derived key differs and
  // the tag does not verify, which gives an error rather than wrong bytes.
  auto openFile = [&](uint64_t nodeID) {
    auto kWrap = crypto::DeriveFileWrapKey(suite, kTree->View(), fixture.salt, nodeID);
    const base::ByteView w(fi->WrappedKey);
    return crypto::XChaCha20Poly1305Open(*kWrap, w.first(24), w.subspan(24), {});
  };
  auto key = openFile(*f);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(key->size(), 32u);
  EXPECT_FALSE(openFile(*f + 1));

  auto di = v->InodeOf(fixture.ctx, *d);
  ASSERT_TRUE(di) << di.error().Text();
  EXPECT_EQ(di->Type, inode::Type::Directory);
  EXPECT_EQ(di->LinkCount, 1u);
  EXPECT_FALSE(di->Direct[0].empty());
  ASSERT_TRUE(di->DirIndex.has_value());
  EXPECT_EQ(di->DirIndex->Depth, 1);
  auto list = v->Readdir(fixture.ctx, *d);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_TRUE(list->empty());
}

TEST_F(CreationTest, Refusals) {
  auto f = v->Create(fixture.ctx, inode::kRootNodeID, "Rapport.txt");
  ASSERT_TRUE(f) << f.error().Text();
  // One refused creation: the label shown in the trace, where the entry would go, its name, and
  // the error that must be found in the result with base::Is.
  struct Case {
    const char* name;
    uint64_t parent;
    std::string entry;
    base::Error expectedValue;
  } cases[] = {
      {"meme nom a la casse pres", inode::kRootNodeID, "rapport.TXT",
       namespace_::ErrNameAlreadyPresent},
      {"parent fichier", *f, "x", ErrNotDirectory},
      {"parent absent", 999'999, "x", ErrNodeAbsent},
      {"nom avec barre", inode::kRootNodeID, "a/b", namespace_::ErrForbiddenCharacter},
      {"nom vide", inode::kRootNodeID, "", namespace_::ErrEmptyName},
      {"le repertoire lui-meme", inode::kRootNodeID, ".", namespace_::ErrForbiddenCharacter},
      {"le parent", inode::kRootNodeID, "..", namespace_::ErrForbiddenCharacter},
  };
  // Taken after Rapport.txt was created, so its NodeID is already counted and a batch is already
  // in hand. Any later move of lotProchain could only come from a case that should have been
  // refused.
  const auto before = internals(*v).publicationState();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files and directories must be refused alike: the seven cases run through both calls, 14
    // refusals in all.
    for (const bool directory : {false, true}) {
      auto r = directory ? v->Mkdir(fixture.ctx, c.parent, c.entry)
                         : v->Create(fixture.ctx, c.parent, c.entry);
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), c.expectedValue)) << r.error().Text();
    }
  }
  // Refused before any NodeID was taken.
  EXPECT_EQ(internals(*v).publicationState().lotProchain, before.lotProchain);
  // The listing shows that "rapport.TXT" neither added a second entry nor changed the spelling of
  // the first.
  auto list = v->Readdir(fixture.ctx, inode::kRootNodeID);
  ASSERT_TRUE(list);
  EXPECT_EQ(entryNames(*list), std::vector<std::string>{"Rapport.txt"});
}

TEST_F(CreationTest, ReadOnlyRefusesBeforeAnything) {
  // Switched before the first creation of this mount, while no batch has been reserved. That is
  // what lets the end of the test expect lotFin to be 0 and the root not to have moved.
  internals(*v).notices().passerEnLectureSeule(kReasonUnreadableJournal, base::NewError("test"));
  const commit::RootValue before = fixture.Root();
  // Even an invalid name is refused as read-only first.
  for (const char* name : {"f", "a/b"}) {
    auto r = v->Create(fixture.ctx, inode::kRootNodeID, name);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrReadOnly)) << r.error().Text();
  }
  // No NodeID batch was reserved.
  EXPECT_EQ(fixture.Root(), before);
  EXPECT_EQ(internals(*v).publicationState().lotFin, 0u);
}

// Only a name known to be absent is free: a lookup that failed for another
// reason (here one store read) fails the creation instead of entering the
// name a second time.
TEST_F(CreationTest, LookupFailureOtherThanAbsentNameFailsTheCreation) {
  auto d = v->Mkdir(fixture.ctx, inode::kRootNodeID, "d");
  ASSERT_TRUE(d);
  ASSERT_TRUE(v->Create(fixture.ctx, *d, "present"));
  // Flush returns a base::Error, which tests true when it holds a failure, so ASSERT_FALSE is the
  // success check here, the opposite of the results above. It has to succeed before the volume is
  // dropped, since the next mount reads the directory back from the store.
  ASSERT_FALSE(v->Flush(fixture.ctx));

  // A fresh mount with a batch in hand, and everything but the directory's
  // index page in the caches: the lookup's only store read is that page.
  v.reset();
  v = fixture.Mount();
  // Without a batch in hand, the Create under test would have to reserve one itself, and the
  // failing read prepared below could be spent on that instead of on the name lookup.
  ASSERT_FALSE(
      internals(*v).withWriteLock([&](engine& e) { return e.pub().reserverLot(fixture.ctx); }));
  // These two calls bring in the inode and the entry block. A listing does not need the index
  // page, so that page is still to be read when Create looks the name up.
  ASSERT_TRUE(v->InodeOf(fixture.ctx, *d));
  ASSERT_TRUE(v->Readdir(fixture.ctx, *d));
  const base::Error cut = base::NewError("transport: coupure");
  // Calls are numbered from the start of the store's life, so the current count plus one is the
  // next get: after 12 gets, the 13th fails. Nothing may read from the store between this line and
  // the Create.
  fixture.mem.FailCall(MemStore::Op::kGet, fixture.mem.Calls(MemStore::Op::kGet) + 1, cut);

  auto r = v->Create(fixture.ctx, *d, "present");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), cut)) << r.error().Text();
  // The mount is fresh and the reservation leaves no record, so 0 means that the failed creation
  // queued nothing.
  EXPECT_EQ(internals(*v).publicationState().records, 0u);
  auto list = v->Readdir(fixture.ctx, *d);
  ASSERT_TRUE(list);
  EXPECT_EQ(entryNames(*list), std::vector<std::string>{"present"});
}

// Tests the limit of an index page from both sides, with handmade pages given straight to the
// index insertion: a page at kLeafCapacity refuses one more key, a page one key short of it
// accepts.
TEST_F(CreationTest, FullIndexPageRefusesTheName) {
  auto d = v->Mkdir(fixture.ctx, inode::kRootNodeID, "d");
  ASSERT_TRUE(d);
  auto di = v->InodeOf(fixture.ctx, *d);
  ASSERT_TRUE(di);

  // The directory's single index page, holding `n` keys.
  auto withIndexOf = [&](size_t n) {
    namespace_::IndexPage page = namespace_::NewIndexPage(testing::kDefaultGeneration);
    for (size_t i = 0; i < n; ++i) {
      namespace_::IndexKey k{};
      // The number goes into the first two bytes, high byte first, which keeps the keys distinct
      // and in ascending order as long as n is at most 65,536. Key 258, for instance, begins with
      // 1, 2.
      k[0] = static_cast<uint8_t>(i >> 8);
      k[1] = static_cast<uint8_t>(i);
      page.Entries.push_back({k, i, {}});
    }
    auto kTree = fixture.keys.TreeKey(testing::kDefaultGeneration);
    auto sealed =
        block::Seal(crypto::DefaultSuite(), fixture.random, kTree->View(), *page.Marshal());
    auto a = block::Address(*sealed);
    EXPECT_FALSE(fixture.mem.Put(fixture.ctx, store::Block{*a, *sealed}));
    inode::Inode dir = *di;
    dir.DirIndex->Addr = *a;
    return dir;
  };
  // Calls the insertion under the write lock, without going through Create: no entry block has to
  // match the handmade page, and only the index can refuse. The lambda's return type is spelled
  // out because the macro returns an error where the last line returns bytes.
  const auto insertIndexKey = [&](const inode::Inode& dir) {
    return internals(*v).withWriteLock([&](engine& e) -> base::Result<base::Bytes> {
      VELMORFS_ASSIGN_OR_RETURN(formatter f, e.currentFormatter());
      return e.names().insertIndexKey(fixture.ctx, f, dir, "x", 0);
    });
  };
  const size_t full = namespace_::kLeafCapacity;
  // Has to exist before the insertion, or the line it looks for would already have been logged.
  base::LogCapture journal;
  auto r = insertIndexKey(withIndexOf(full));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrFullIndex)) << r.error().Text();
  // The client is told "no space" only: the cause is in the log.
  EXPECT_NE(journal.Text().find(fmt::format("volume: dossier {} plein, \"x\" refuse : {}",
                                            di->NodeID, ErrFullIndex.Text())),
            std::string::npos)
      << journal.Text();
  // One place is left, so the same insertion succeeds. This shows that the refusal above came from
  // the count of keys and not from the way the page was made.
  EXPECT_TRUE(insertIndexKey(withIndexOf(full - 1)));
}

// Every creation and every rename appends a slot, every removal leaves a
// tombstone: a directory with much turnover fills its one entry block. It
// is then written anew from its live entries, and creations go on. Long
// names fill most of the block first, so that it fills within some 40
// cycles instead of 5,459. Both the plain cycle (create, unlink) and an
// editor's save (a temporary name, unlink of the document, rename of the
// temporary into its place) are run; the names read back after a remount.
TEST_F(CreationTest, TurnoverRewritesTheDirectoryFromItsLiveNames) {
  const base::Context& ctx = fixture.ctx;
  auto d = v->Mkdir(ctx, inode::kRootNodeID, "d");
  ASSERT_TRUE(d);
  std::set<std::string> live;
  // 63 slots of 12 + 1,020 bytes: 492 bytes left in the block.
  for (int i = 0; i < 63; ++i) {
    // Four characters of prefix and 1,016 of filler make 1,020 bytes; the number keeps the names
    // distinct. 63 such slots take 63 x 1,032 = 65,016 bytes.
    const std::string name = fmt::format("{:03}-", i) + std::string(1016, 'x');
    ASSERT_TRUE(v->Create(ctx, *d, name));
    live.insert(name);
  }
  // A slot takes at least its 12 bytes, so the 492 left hold at most 41 more. 60 creations cannot
  // fit without the block being rewritten at least once on the way.
  for (int i = 0; i < 60; ++i) {
    auto n = v->Create(ctx, *d, "cycle");
    ASSERT_TRUE(n) << "cycle " << i << ": " << n.error().Text();
    ASSERT_FALSE(v->Unlink(ctx, *d, "cycle"));
  }
  // Created once before the loop, because each save begins by finding a document to unlink.
  ASSERT_TRUE(v->Create(ctx, *d, "document.txt"));
  live.insert("document.txt");
  // Each save appends two slots, one for the temporary name and one for the rename. 30 saves make
  // 60 slots, at least 720 bytes, so the block fills again here. The set of live names does not
  // change: document.txt is back at the end of each round.
  for (int i = 0; i < 30; ++i) {
    auto n = v->Create(ctx, *d, "document.txt~");
    ASSERT_TRUE(n) << "save " << i << ": " << n.error().Text();
    ASSERT_FALSE(v->Unlink(ctx, *d, "document.txt"));
    const base::Error err = v->Rename(ctx, *d, "document.txt~", *d, "document.txt");
    ASSERT_FALSE(err) << "save " << i << ": " << err.Text();
  }
  auto last = v->Create(ctx, *d, "dernier");
  ASSERT_TRUE(last) << last.error().Text();
  live.insert("dernier");

  // Comparing sets alone would hide a name listed twice, hence the check of the count as well. The
  // listing and the lookups are both tried, since a rewrite has to keep the entry block and the
  // index in agreement.
  const auto check = [&] {
    auto list = v->Readdir(ctx, *d);
    ASSERT_TRUE(list) << list.error().Text();
    const std::vector<std::string> n = entryNames(*list);
    EXPECT_EQ(std::set<std::string>(n.begin(), n.end()), live);
    EXPECT_EQ(n.size(), live.size());
    for (const std::string& name : live) {
      EXPECT_TRUE(v->Lookup(ctx, *d, name)) << name.substr(0, 8);
    }
    EXPECT_EQ(v->Lookup(ctx, *d, "dernier").value_or(0), *last);
  };
  check();
  ASSERT_FALSE(v->Flush(ctx));
  // The assignment below mounts the new volume before it lets go of the old one, so it is Close
  // that ends the old one's work in time.
  ASSERT_FALSE(v->Close(ctx));
  v = fixture.Mount();
  check();
}

// Four attempts besides the first, or rather one reported creation among five calls: the exact
// comparison at the end also proves that the directory, the restored file and the refused name
// gave no event.
TEST_F(CreationTest, CreateReportsTheEventOutsideARestore) {
  auto o = std::make_shared<testing::RecordingObserver>();
  v->Observer(o);
  auto f = v->Create(fixture.ctx, inode::kRootNodeID, "vu");
  ASSERT_TRUE(f);
  ASSERT_TRUE(v->Mkdir(fixture.ctx, inode::kRootNodeID, "dossier"));
  auto [ctxRestore, end] = internals(*v).notices().debutRestauration(fixture.ctx);
  ASSERT_TRUE(v->Create(ctxRestore, inode::kRootNodeID, "restaure"));
  end();
  // "VU" differs from "vu" only in case and is refused. The restore is over by then, so the
  // missing event is due to the refusal and not to the restore.
  ASSERT_FALSE(v->Create(fixture.ctx, inode::kRootNodeID, "VU"));
  EXPECT_EQ(o->Events(), (std::vector<testing::RecordingObserver::Event>{{"cree", *f, "vu"}}));
}

// Has no fixture member: the store's kind is a test parameter, so the test body builds the fixture
// from GetParam.
class CreationRemountTest : public ::testing::TestWithParam<testing::StoreKind> {};

TEST_P(CreationRemountTest, TreeReadsBackAfterRemount) {
  // Declared outside the inner block, so the store outlives the first volume and the second mount
  // finds what it wrote.
  testing::VolumeFixture fixture{{.store = GetParam()}};
  std::map<std::string, uint64_t> expected;
  {
    std::shared_ptr<Volume> v = fixture.Mount();
    auto d = v->Mkdir(fixture.ctx, inode::kRootNodeID, "projets");
    ASSERT_TRUE(d) << d.error().Text();
    auto s = v->Mkdir(fixture.ctx, *d, "2024");
    ASSERT_TRUE(s) << s.error().Text();
    auto f = v->Create(fixture.ctx, *s, "plan.odt");
    ASSERT_TRUE(f) << f.error().Text();
    auto g = v->Create(fixture.ctx, inode::kRootNodeID, "lisez-moi");
    ASSERT_TRUE(g) << g.error().Text();
    expected = {{"projets", *d}, {"2024", *s}, {"plan.odt", *f}, {"lisez-moi", *g}};
    ASSERT_FALSE(v->Flush(fixture.ctx));
    ASSERT_FALSE(v->Close(fixture.ctx));
  }
  std::shared_ptr<Volume> v = fixture.Mount();
  EXPECT_EQ(v->Lookup(fixture.ctx, inode::kRootNodeID, "PROJETS").value_or(0), expected["projets"]);
  EXPECT_EQ(v->Lookup(fixture.ctx, expected["projets"], "2024").value_or(0), expected["2024"]);
  EXPECT_EQ(v->Lookup(fixture.ctx, expected["2024"], "plan.odt").value_or(0), expected["plan.odt"]);
  auto root = v->Readdir(fixture.ctx, inode::kRootNodeID);
  ASSERT_TRUE(root) << root.error().Text();
  // Listings follow the order of creation, not the alphabet: "projets" comes before "lisez-moi",
  // and below "plan.odt", read back from the store, before the new "budget.ods".
  EXPECT_EQ(entryNames(*root), (std::vector<std::string>{"projets", "lisez-moi"}));
  auto f = v->InodeOf(fixture.ctx, expected["plan.odt"]);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->Type, inode::Type::File);
  // A creation after the remount neither reuses a NodeID nor loses a name.
  auto h = v->Create(fixture.ctx, expected["2024"], "budget.ods");
  ASSERT_TRUE(h) << h.error().Text();
  for (const auto& [name, n] : expected) EXPECT_NE(*h, n) << name;
  auto list = v->Readdir(fixture.ctx, expected["2024"]);
  ASSERT_TRUE(list);
  EXPECT_EQ(entryNames(*list), (std::vector<std::string>{"plan.odt", "budget.ods"}));
}

// Runs the remount test once on each kind of store, and names each run after its kind.
INSTANTIATE_TEST_SUITE_P(Stores, CreationRemountTest,
                         ::testing::Values(testing::StoreKind::kMemory, testing::StoreKind::kLocal),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace velmorfs::volume
