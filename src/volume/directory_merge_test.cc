#include "volume/directory_merge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "crypto/derive.h"
#include "namespace/directory.h"
#include "namespace/names.h"
#include "testing/volume/volume_fixture.h"
#include "volume/conflict_names.h"
#include "volume/internal.h"
#include "volume/time_zone_test.h"

namespace velmorfs::volume {
namespace {

using namespace std::chrono_literals;
using namespace_::Entry;

const std::string kDate = "2026-12-15 09h05";
constexpr uint64_t kMergedDir = 100;

Entry file(uint64_t id, std::string name) {
  return Entry{id, namespace_::kTypeFile, std::move(name)};
}
Entry folder(uint64_t id, std::string name) {
  return Entry{id, namespace_::kTypeDir, std::move(name)};
}

using V = std::vector<Entry>;
using Names = std::vector<std::pair<std::string, uint64_t>>;

Names namesOf(const std::vector<Entry>& entries) {
  Names out;
  for (const Entry& e : entries) out.emplace_back(e.Name, e.NodeID);
  std::sort(out.begin(), out.end());
  return out;
}

// One version of the directory to write.
struct version {
  explicit version(std::vector<Entry> e = {}, std::function<void(inode::Inode&)> t = {},
                   bool older = false, std::optional<size_t> unindexedEntry = std::nullopt)
      : entries(std::move(e)),
        tweak(std::move(t)),
        olderGeneration(older),
        unindexed(unindexedEntry) {}
  std::vector<Entry> entries;
  std::function<void(inode::Inode&)> tweak;
  bool olderGeneration;  // written under generation 2
  // Leaves this entry (by position) out of the index page.
  std::optional<size_t> unindexed;
};

// A directory's three sides as written through one volume's block writer,
// and the merged result read back.
class mergeBench {
 public:
  mergeBench() : v(fixture.Mount()) {}

  // The directory version as an inode address, written by the current
  // tree's writer, or by `other` when given.
  store::Address write(const version& wanted, formatter* other = nullptr) {
    auto current = internals(*v).currentFormatter();
    if (!current) base::Fatal(current.error().Text());
    formatter& f = other != nullptr ? *other : *current;
    namespace_::EntryBlock block = namespace_::NewEntryBlock(f.generation);
    namespace_::IndexPage page = namespace_::NewIndexPage(f.generation);
    const crypto::Derived kDirKey = dirKey(f);
    for (size_t i = 0; i < wanted.entries.size(); ++i) {
      const Entry& e = wanted.entries[i];
      auto slot = block.Append(e.NodeID, e.Type, e.Name);
      if (!slot) base::Fatal(slot.error().Text());
      if (wanted.unindexed == i) continue;
      auto key = namespace_::DeriveIndexKey(kDirKey, e.Name);
      if (!key || page.Insert(*key, *slot)) base::Fatal("index");
    }
    inode::Inode ino = inode::New(f.generation, kMergedDir, inode::Type::Directory,
                                  inode::Timestamp{1'700'000'000, 0});
    ino.ModePOSIX = 0755;
    ino.UID = 501;
    ino.Direct[0] = mustWrite(f, *block.Marshal());
    ino.DirIndex = inode::DirIndexRoot{mustWrite(f, *page.Marshal()), 1};
    if (wanted.tweak) wanted.tweak(ino);
    auto addr = f.writeInode(fixture.ctx, ino);
    if (!addr) base::Fatal(addr.error().Text());
    return *addr;
  }

  base::Result<issueFusion> merge(const demandeFusion& d) {
    // Through the current tree's block writer, as a rebase would.
    return internals(*v).withWriteLock([&](engine& e) -> base::Result<issueFusion> {
      VELMORFS_ASSIGN_OR_RETURN(formatter f, e.currentFormatter());
      return e.sync().fusionnerDossier(fixture.ctx, f, d);
    });
  }

  struct merged {
    inode::Inode ino;
    namespace_::EntryBlock block;
    namespace_::IndexPage page;
    Names names;
  };
  // The merged directory, each of its names checked to be found through
  // its index.
  merged read(base::ByteView addr) {
    merged m;
    m.ino = *inode::Unmarshal(*plain(addr));
    const Plaintext blockPlain = plain(m.ino.Direct[0]);
    const Plaintext pagePlain = plain(m.ino.DirIndex->Addr);
    m.block = *namespace_::UnmarshalEntryBlock(*blockPlain);
    m.page = *namespace_::UnmarshalIndexPage(*pagePlain);
    m.names = namesOf(m.block.Live());
    auto kTree = fixture.keys.TreeKey(testing::kDefaultGeneration);
    auto loaded = namespace_::LoadDirectory(crypto::DefaultSuite(), kTree->View(), fixture.salt,
                                            kMergedDir, *blockPlain, *pagePlain);
    EXPECT_TRUE(loaded.has_value());
    if (!loaded) return m;
    for (const auto& [name, id] : m.names) {
      auto found = loaded->Lookup(name);
      EXPECT_TRUE(found.has_value() && *found == id) << "not indexed: " << name;
    }
    return m;
  }

  // What the write queue holds: its block count and bytes.
  std::pair<size_t, int64_t> queue() {
    const batchFile l = internals(*v).fileBlocs().lot();
    return {l.blocs.size(), l.octets};
  }

  testing::VolumeFixture fixture;
  std::shared_ptr<Volume> v;

 private:
  crypto::Derived dirKey(const formatter& f) {
    auto k =
        crypto::DeriveDirIndexKey(crypto::DefaultSuite(), f.kTree.View(), fixture.salt, kMergedDir);
    if (!k) base::Fatal(k.error().Text());
    return *k;
  }
  store::Address mustWrite(formatter& f, const base::Bytes& plaintext) {
    auto a = f.writeBlockClasse(fixture.ctx, plaintext, f.kTree.View(), 4);
    if (!a) base::Fatal(a.error().Text());
    return *a;
  }
  Plaintext plain(base::ByteView addr) {
    auto p = internals(*v).tree().readNode(base::Background(), addr, testing::kDefaultGeneration);
    if (!p) base::Fatal(p.error().Text());
    return *p;
  }
};

// --- The merge of a directory changed on both sides ---------------------------------------

struct sides {
  std::optional<std::vector<Entry>> base, ours, theirs;  // nullopt: absent
};

demandeFusion request(mergeBench& b, const sides& s) {
  demandeFusion d;
  d.directory = kMergedDir;
  d.le = kLe;
  const auto addr = [&](const std::optional<std::vector<Entry>>& e) {
    return e.has_value() ? b.write(version(*e)) : base::Bytes(48, 0);
  };
  d.base = addr(s.base);
  d.ours = addr(s.ours);
  d.theirs = addr(s.theirs);
  return d;
}

class DirectoryMergeTest : public ::testing::Test {
 protected:
  scopedTimeZone utc_;
};

TEST_F(DirectoryMergeTest, EntriesOfBothSides) {
  const std::string x1 = "x (conflit " + kDate + ")";
  const std::string x2 = "x (conflit " + kDate + " 2)";
  const std::string folderName = "Conflits " + kDate;
  struct Case {
    const char* name;
    sides s;
    std::set<uint64_t> refusedAdditions, refusedRemovals;
    std::vector<entreeAjoutee> added;
    Names want;
    int64_t renamed = 0;
  };
  const Case cases[] = {
      {"the same name added on both sides: ours takes rank 1",
       {V{file(4, "a")}, V{file(4, "a"), file(5, "x")}, V{file(4, "a"), file(6, "x")}},
       {},
       {},
       {},
       {{"a", 4}, {"x", 6}, {x1, 5}},
       1},
      {"rank 2 when rank 1 is taken there too",
       {V{}, V{file(5, "x")}, V{file(6, "x"), file(7, x1)}},
       {},
       {},
       {},
       {{"x", 6}, {x1, 7}, {x2, 5}},
       1},
      {"our rename onto their new name: renamed, the old name still goes",
       {V{file(5, "v")}, V{file(5, "x")}, V{file(5, "v"), file(6, "x")}},
       {},
       {},
       {},
       {{"x", 6}, {x1, 5}},
       1},
      {"one node moved in on both sides under one folded name appears once",
       {V{}, V{file(5, "Doc")}, V{file(5, "doc")}},
       {},
       {},
       {},
       {{"doc", 5}},
       0},
      {"a removal the other device made already",
       {V{file(5, "a"), file(6, "b")}, V{file(6, "b")}, V{file(6, "b")}},
       {},
       {},
       {},
       {{"b", 6}},
       0},
      {"disjoint removals and additions",
       {V{file(5, "a"), file(6, "b")}, V{file(5, "a"), file(7, "c")},
        V{file(5, "a"), file(6, "b"), file(8, "d")}},
       {},
       {},
       {},
       {{"a", 5}, {"c", 7}, {"d", 8}},
       0},
      {"a refused removal keeps the entry",
       {V{file(5, "a"), file(6, "b")}, V{file(6, "b")},
        V{file(5, "a"), file(6, "b"), file(7, "c")}},
       {},
       {5},
       {},
       {{"a", 5}, {"b", 6}, {"c", 7}},
       0},
      {"a refused addition is absent",
       {V{file(5, "a")}, V{file(5, "a"), file(8, "n"), file(9, "m")}, V{file(5, "a")}},
       {8},
       {},
       {},
       {{"a", 5}, {"m", 9}},
       0},
      {"a change of case alone is no change",
       {V{file(5, "a")}, V{file(5, "A")}, V{file(5, "a"), file(6, "z")}},
       {},
       {},
       {},
       {{"a", 5}, {"z", 6}},
       0},
      {"an added entry takes the first free candidate",
       {V{file(5, "a")}, V{file(5, "a")}, V{file(5, "a"), folder(6, folderName)}},
       {},
       {},
       {{folder(9, "ignored"), [](int i) { return nomDossierConflits(kLe, i); }}},
       {{"a", 5}, {folderName, 6}, {folderName + " 2", 9}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mergeBench b;
    demandeFusion d = request(b, c.s);
    d.ajoutsRefuses = c.refusedAdditions;
    d.retraitsRefuses = c.refusedRemovals;
    d.added = c.added;
    auto r = b.merge(d);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->renommes, c.renamed);
    const auto m = b.read(r->addr);
    Names want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(m.names, want);
    EXPECT_EQ(m.ino.TreeGeneration, testing::kDefaultGeneration);
    EXPECT_EQ(m.block.TreeGeneration, testing::kDefaultGeneration);
    EXPECT_EQ(m.page.TreeGeneration, testing::kDefaultGeneration);
    EXPECT_EQ(m.ino.DirIndex->Depth, 1);
  }
}

TEST_F(DirectoryMergeTest, NewDirectoryOfOursRebuiltFromEmpty) {
  mergeBench b;
  demandeFusion d =
      request(b, {std::nullopt, V{file(5, "p"), file(6, "q"), file(7, "r")}, std::nullopt});
  d.ajoutsRefuses = {6};
  auto r = b.merge(d);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const auto m = b.read(r->addr);
  EXPECT_EQ(m.names, (Names{{"p", 5}, {"r", 7}}));
  // Built afresh: no tombstone of the refused entry.
  EXPECT_EQ(m.block.Entries.size(), 2u);
  EXPECT_EQ(m.page.Entries.size(), 2u);
}

TEST_F(DirectoryMergeTest, LogLinesCountButNeverName) {
  mergeBench b;
  const demandeFusion d = request(
      b, {V{file(5, "secret-a"), file(6, "secret-b")}, V{file(5, "secret-a"), file(7, "secret-c")},
          V{file(5, "secret-a"), file(6, "secret-b")}});
  base::LogCapture logs;
  ASSERT_TRUE(b.merge(d).has_value());
  EXPECT_NE(logs.Text().find("[velmorfs] dossier 100 fusionne au rebasage : 1 ajouts, 1 retraits"),
            std::string::npos)
      << logs.Text();
  EXPECT_EQ(logs.Text().find("secret"), std::string::npos);
}

TEST_F(DirectoryMergeTest, AttributesAndTimes) {
  const auto mode = [](uint32_t m) { return [m](inode::Inode& i) { i.ModePOSIX = m; }; };
  struct Case {
    const char* name;
    std::function<void(inode::Inode&)> ours, theirs;
    bool withBase;
    uint32_t wantMode;
  };
  const Case cases[] = {
      {"changed here only: ours", mode(0700), {}, true, 0700},
      {"changed there only: theirs", {}, mode(0750), true, 0750},
      {"changed identically on both sides", mode(0711), mode(0711), true, 0711},
      // Theirs is then the reference: only ours can differ from it.
      {"no base, both differ: ours", mode(0700), mode(0750), false, 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mergeBench b;
    demandeFusion d;
    d.directory = kMergedDir;
    d.le = kLe;
    d.base = c.withBase ? b.write(version({file(5, "a")})) : base::Bytes(48, 0);
    d.ours = b.write(version({file(5, "a")}, [&](inode::Inode& i) {
      if (c.ours) c.ours(i);
      i.Modified = {1'700'000'100, 5};
      i.Changed = {1'700'000'050, 1};
      i.Accessed = {1'700'000'200, 0};
    }));
    d.theirs = b.write(version({file(5, "a")}, [&](inode::Inode& i) {
      if (c.theirs) c.theirs(i);
      i.Modified = {1'700'000'100, 9};
      i.Changed = {1'700'000'060, 0};
      i.Accessed = {1'700'000'150, 999'999'999};
    }));
    auto r = b.merge(d);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    const auto m = b.read(r->addr);
    EXPECT_EQ(m.ino.ModePOSIX, c.wantMode);
    EXPECT_EQ(m.ino.UID, 501u);
    EXPECT_EQ(m.ino.Modified, (inode::Timestamp{1'700'000'100, 9}));
    EXPECT_EQ(m.ino.Changed, (inode::Timestamp{1'700'000'060, 0}));
    EXPECT_EQ(m.ino.Accessed, (inode::Timestamp{1'700'000'200, 0}));
  }
}

// --- Refusals ----------------------------------------------------------------------------

TEST_F(DirectoryMergeTest, RefusalsInTheirOrder) {
  const auto dirOf = [](inode::Type t) { return [t](inode::Inode& i) { i.Type = t; }; };
  const auto mode = [](uint32_t m) { return [m](inode::Inode& i) { i.ModePOSIX = m; }; };
  const auto twoLevels = [](inode::Inode& i) { i.DirIndex->Depth = 2; };
  const auto both = [](std::function<void(inode::Inode&)> f, std::function<void(inode::Inode&)> g) {
    return [f, g](inode::Inode& i) {
      f(i);
      g(i);
    };
  };
  std::vector<Entry> full;
  for (uint64_t i = 0; i < namespace_::kLeafCapacity; ++i) {
    full.push_back(file(1000 + i, fmt::format("n{:04}", i)));
  }
  std::vector<Entry> longNames;
  for (uint64_t i = 0; i < 62; ++i) {
    longNames.push_back(file(1000 + i, fmt::format("{:04}", i) + std::string(1016, 'l')));
  }
  // 63 names of 1,020 bytes fit in a block, 64 do not.
  const auto longNamesAnd = [&](uint64_t id, char first) {
    std::vector<Entry> e = longNames;
    e.push_back(file(id, first + std::string(1019, 'l')));
    return e;
  };
  std::vector<Entry> fullAndOne = full;
  fullAndOne.push_back(file(9, "new"));

  struct Case {
    Case(const char* n, std::optional<version> b, std::optional<version> o,
         std::optional<version> t, std::string motive, bool isLogged = false,
         std::vector<entreeAjoutee> a = {}, std::set<uint64_t> removals = {})
        : name(n),
          base(std::move(b)),
          ours(std::move(o)),
          theirs(std::move(t)),
          wantMotive(std::move(motive)),
          logged(isLogged),
          added(std::move(a)),
          refusedRemovals(std::move(removals)) {}
    const char* name;
    std::optional<version> base, ours, theirs;
    std::string wantMotive;
    bool logged;  // with the merge's own refusal line
    std::vector<entreeAjoutee> added;
    std::set<uint64_t> refusedRemovals;
  };
  const std::string notFolder = "pas un dossier des deux cotes";
  const std::string generation = "generation de cle differente";
  const std::string attributes = "attributs changes des deux cotes";
  const std::string fullText = "index du dossier plein";
  const Case cases[] = {
      {"ours absent", version(), std::nullopt, version(), notFolder},
      {"ours a file", version(), version({}, dirOf(inode::Type::File)), version(), notFolder},
      {"theirs a file", version(), version(), version({}, dirOf(inode::Type::File)), notFolder},
      {"base a file", version({}, dirOf(inode::Type::File)), version(), version(), notFolder},
      {"not a directory comes before another generation", version(),
       version({}, dirOf(inode::Type::File), true), version(), notFolder},
      {"ours under another generation", version(), version({}, {}, true), version(), generation},
      {"theirs under another generation", version(), version(), version({}, {}, true), generation},
      {"base under another generation", version({}, {}, true), version(), version(), generation},
      {"another generation comes before attributes", version(), version({}, mode(0700), true),
       version({}, mode(0750)), generation},
      {"attributes changed differently on both sides", version(), version({}, mode(0700)),
       version({}, mode(0750)), attributes},
      {"attributes come before the two-level index", version(), version({}, mode(0700)),
       version({}, both(mode(0750), twoLevels)), attributes},
      {"their index has two levels", version(), version(), version({}, twoLevels), fullText},
      {"their index page is full", version(full), version(fullAndOne, {}, false, full.size()),
       version(full), fullText, true},
      {"the merged block no longer fits", version(longNames), version(longNamesAnd(2000, 'A')),
       version(longNamesAnd(2001, 'B')), fullText},
      {"a name still taken after every rank",
       version({file(5, "a")}),
       version({file(5, "a")}),
       version({file(5, "a"), file(6, "x")}),
       "meme nom restant",
       true,
       {{file(9, "x"), [](int) { return std::string("X"); }}}},
      {"a removal their index does not know", version({file(5, "a"), file(6, "b")}),
       version({file(6, "b")}), version({file(5, "a"), file(6, "b")}, {}, false, 0), "invariant",
       true},
      {"one node under two names",
       version({file(5, "a")}),
       version({file(5, "b")}),
       version({file(5, "a")}),
       "invariant (NodeID sous plusieurs noms)",
       true,
       {},
       {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mergeBench b;
    b.fixture.keys.Add(2);
    auto current = internals(*b.v).currentFormatter();
    ASSERT_TRUE(current.has_value());
    // An older generation's writer stores at once: its blocks are in no
    // cache, so reading them needs that generation.
    formatter older(current->cfg, *b.fixture.keys.TreeKey(2), 2, nullptr);
    const auto addr = [&](const std::optional<version>& ver) {
      if (!ver.has_value()) return base::Bytes(48, 0);
      return b.write(*ver, ver->olderGeneration ? &older : nullptr);
    };
    demandeFusion d;
    d.directory = kMergedDir;
    d.le = kLe;
    d.base = addr(c.base);
    d.ours = addr(c.ours);
    d.theirs = addr(c.theirs);
    d.added = c.added;
    d.retraitsRefuses = c.refusedRemovals;

    const auto before = b.queue();
    base::LogCapture logs;
    auto r = b.merge(d);
    ASSERT_FALSE(r.has_value());
    const base::Error wrapped = base::Errorf("commit: rebasage: {}", r.error());
    const errFusion* refusal = base::As<errFusion>(wrapped);
    ASSERT_NE(refusal, nullptr) << r.error().Text();
    EXPECT_EQ(refusal->nodeID, kMergedDir);
    EXPECT_EQ(refusal->motif, c.wantMotive);
    EXPECT_EQ(r.error().Text(), "volume: fusion du dossier 100 refusee: " + c.wantMotive);
    EXPECT_EQ(b.queue(), before);
    const std::string line = "[velmorfs] fusion du dossier 100 refusee (" + c.wantMotive +
                             ") : repli general, copies de conflit";
    EXPECT_EQ(logs.Text().find(line) != std::string::npos, c.logged) << logs.Text();
  }
}

TEST_F(DirectoryMergeTest, OneNodeUnderTwoNamesWithAPendingLinkCountOfTwo) {
  mergeBench b;
  demandeFusion d = request(b, {V{file(5, "a")}, V{file(5, "b")}, V{file(5, "a")}});
  d.retraitsRefuses = {5};
  auto f = internals(*b.v).currentFormatter();
  ASSERT_TRUE(f.has_value());
  inode::Inode pending =
      inode::New(testing::kDefaultGeneration, 5, inode::Type::File, {1'700'000'000, 0});
  pending.LinkCount = 2;
  auto at = f->writeInode(b.fixture.ctx, pending);
  ASSERT_TRUE(at.has_value());
  internals(*b.v).enAttente().poser(5, *at, testing::kDefaultGeneration);

  auto r = b.merge(d);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(b.read(r->addr).names, (Names{{"a", 5}, {"b", 5}}));
}

// A merge run twice on fresh volumes from the same seed writes the same
// blocks.
TEST_F(DirectoryMergeTest, SameInputsSameBlocks) {
  const auto run = [] {
    mergeBench b;
    demandeFusion d = request(b, {V{file(4, "a"), file(5, "b")},
                                  V{file(4, "a"), file(7, "x"), file(8, "y"), file(9, "z")},
                                  V{file(4, "a"), file(5, "b"), file(10, "x"), file(11, "Y")}});
    d.added = {{file(12, "copie"), [](int i) { return nomConflit("b.txt", kLe, i); }}};
    auto r = b.merge(d);
    if (!r) base::Fatal(r.error().Text());
    return std::make_tuple(r->addr, r->renommes, b.read(r->addr).names);
  };
  const auto first = run();
  const auto second = run();
  EXPECT_EQ(std::get<1>(first), 2);
  EXPECT_EQ(std::get<2>(first), std::get<2>(second));
  EXPECT_EQ(std::get<0>(first), std::get<0>(second));
}

// --- Reading versions ----------------------------------------------------------------------

// Blocks by (address, generation); counts what is asked.
class fakeSource final : public mergeSource {
 public:
  base::Result<Plaintext> readStructure(const base::Context&, base::ByteView addr,
                                        uint64_t generation) override {
    asked.push_back(generation);
    auto it = blocks.find({base::Bytes(addr.begin(), addr.end()), generation});
    if (it == blocks.end()) return base::Fail(failures.at(generation));
    return it->second;
  }
  std::optional<entreeCache> pendingInode(uint64_t nodeID) override {
    auto it = pending.find(nodeID);
    if (it == pending.end()) return std::nullopt;
    return it->second;
  }

  std::map<std::pair<base::Bytes, uint64_t>, Plaintext> blocks;
  std::map<uint64_t, base::Error> failures;
  std::map<uint64_t, entreeCache> pending;
  std::vector<uint64_t> asked;
};

Plaintext inodePlain(uint64_t generation, uint32_t links) {
  inode::Inode ino = inode::New(generation, 5, inode::Type::File, {1'700'000'000, 0});
  ino.LinkCount = links;
  return std::make_shared<const base::Bytes>(*ino.Marshal());
}

TEST_F(DirectoryMergeTest, InodeOfAnyKnownGeneration) {
  constexpr uint64_t kHuge = 1ull << 63;
  const base::Bytes addr(48, 0xAA);
  testing::TestKeyring keys;
  for (uint64_t g : {uint64_t{2}, uint64_t{9}, kHuge, kHuge + 1}) keys.Add(g);
  keys.SetCurrent(kHuge);
  fakeSource source;
  for (uint64_t g : {uint64_t{2}, uint64_t{9}, kHuge, kHuge + 1}) {
    source.failures[g] = base::NewError(fmt::format("generation {}", g));
  }

  // Opens only under 2: 9 first, then the known ones from the current
  // down, the newer one and the one already tried skipped.
  source.blocks[{addr, 2}] = inodePlain(2, 1);
  auto ino = lireInodeToutesGenerations(base::Background(), source, keys, addr, 9);
  ASSERT_TRUE(ino.has_value()) << ino.error().Text();
  EXPECT_EQ(ino->TreeGeneration, 2u);
  EXPECT_EQ(source.asked, (std::vector<uint64_t>{9, kHuge, 2}));

  // Opens under none: the first failure.
  source.blocks.clear();
  source.asked.clear();
  auto none = lireInodeToutesGenerations(base::Background(), source, keys, addr, 9);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), source.failures[9]));
  EXPECT_EQ(source.asked, (std::vector<uint64_t>{9, kHuge, 2}));
}

TEST_F(DirectoryMergeTest, InodeOfAnOlderGenerationThroughTheVolume) {
  mergeBench b;
  b.fixture.keys.Add(2);
  auto current = internals(*b.v).currentFormatter();
  ASSERT_TRUE(current.has_value());
  formatter older(current->cfg, *b.fixture.keys.TreeKey(2), 2, nullptr);
  const store::Address addr = b.write(version({file(5, "a")}), &older);

  class volumeReads final : public mergeSource {
   public:
    explicit volumeReads(Volume& v) : v_(v) {}
    base::Result<Plaintext> readStructure(const base::Context&, base::ByteView a,
                                          uint64_t g) override {
      return internals(v_).tree().readNode(base::Background(), a, g);
    }
    std::optional<entreeCache> pendingInode(uint64_t) override { return std::nullopt; }

   private:
    Volume& v_;
  } source(*b.v);
  auto ino = lireInodeToutesGenerations(b.fixture.ctx, source, b.fixture.keys, addr,
                                        testing::kDefaultGeneration);
  ASSERT_TRUE(ino.has_value()) << ino.error().Text();
  EXPECT_EQ(ino->TreeGeneration, 2u);
  EXPECT_EQ(ino->NodeID, kMergedDir);
}

TEST_F(DirectoryMergeTest, PendingLinkCount) {
  const base::Bytes addr(48, 0xBB);
  const base::Bytes deleted(48, 0);
  struct Case {
    const char* name;
    std::optional<base::Bytes> pending;  // the pending inode's address, if any
    std::optional<uint32_t> stored;      // the count stored there; nullopt: unreadable
    uint32_t want;
    size_t reads;
  };
  const Case cases[] = {
      {"no pending inode", std::nullopt, 3, 1, 0},
      {"a pending count of 3", addr, 3, 3, 1},
      {"a pending count of 0", addr, 0, 1, 1},
      {"an unreadable pending inode", addr, std::nullopt, 1, 1},
      {"a pending deletion is not read", deleted, 3, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeSource source;
    source.failures[testing::kDefaultGeneration] = base::NewError("illisible");
    if (c.pending.has_value())
      source.pending[5] = entreeCache{*c.pending, testing::kDefaultGeneration};
    if (c.stored.has_value()) {
      for (const base::Bytes& a : {addr, deleted}) {
        source.blocks[{a, testing::kDefaultGeneration}] =
            inodePlain(testing::kDefaultGeneration, *c.stored);
      }
    }
    EXPECT_EQ(compteurLiens(base::Background(), source, 5), c.want);
    EXPECT_EQ(source.asked.size(), c.reads);
  }
}

// --- The pieces ----------------------------------------------------------------------------

TEST_F(DirectoryMergeTest, DeltaByFoldedNameAndNodeID) {
  const std::vector<Entry> a = {file(5, "Rapport"), file(6, "old"), file(7, "same")};
  const std::vector<Entry> b = {file(8, "new"), file(5, "RAPPORT"), file(6, "renamed"),
                                file(7, "same")};
  auto d = calculerDelta(a, b);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->ajouts, (std::vector<Entry>{file(8, "new"), file(6, "renamed")}));
  EXPECT_EQ(d->retraits, (std::vector<Entry>{file(6, "old")}));
  EXPECT_FALSE(calculerDelta(a, {file(9, "\xFF")}).has_value());
}

TEST_F(DirectoryMergeTest, PlusRecent) {
  struct Case {
    inode::Timestamp a, b, want;
  };
  const Case cases[] = {
      {{10, 0}, {9, 999}, {10, 0}}, {{9, 999}, {10, 0}, {10, 0}}, {{10, 5}, {10, 4}, {10, 5}},
      {{10, 4}, {10, 5}, {10, 5}},  {{-1, 0}, {-2, 5}, {-1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}.{} {}.{}", c.a.Seconds, c.a.Nanos, c.b.Seconds, c.b.Nanos));
    EXPECT_EQ(plusRecent(c.a, c.b), c.want);
  }
}

TEST_F(DirectoryMergeTest, SameAttributesIgnoreWhatAMergeRewrites) {
  const inode::Inode a = inode::New(3, 100, inode::Type::Directory, {1'700'000'000, 0});
  struct Case {
    const char* name;
    std::function<void(inode::Inode&)> change;
    bool same;
  };
  const Case cases[] = {
      {"generation", [](inode::Inode& i) { i.TreeGeneration = 4; }, true},
      {"entry block", [](inode::Inode& i) { i.Direct[0] = base::Bytes(48, 1); }, true},
      {"index root",
       [](inode::Inode& i) {
         i.DirIndex = inode::DirIndexRoot{base::Bytes(48, 2), 1};
       },
       true},
      {"times",
       [](inode::Inode& i) {
         i.Modified = i.Changed = i.Accessed = {5, 5};
       },
       true},
      {"wrapped key", [](inode::Inode& i) { i.WrappedKey[0] = 1; }, true},
      {"creation time",
       [](inode::Inode& i) {
         i.Created = {5, 5};
       },
       false},
      {"mode", [](inode::Inode& i) { i.ModePOSIX = 0700; }, false},
      {"owner", [](inode::Inode& i) { i.UID = 7; }, false},
      {"windows attributes", [](inode::Inode& i) { i.WindowsAtt = 0x20; }, false},
      {"second direct pointer", [](inode::Inode& i) { i.Direct[1] = base::Bytes(48, 1); }, false},
      {"extended attribute",
       [](inode::Inode& i) {
         i.Xattrs.push_back({"user.x", {1}});
       },
       false},
      {"acl",
       [](inode::Inode& i) {
         i.ACL = {1, 2};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inode::Inode b = a;
    c.change(b);
    EXPECT_EQ(memesAttributs(a, b), c.same);
    EXPECT_EQ(memesAttributs(b, a), c.same);
  }
}

// The invariants, each reached by damaging a consistent result: base
// {a, b}, ours {a, c} (b removed, c added), theirs {a, b, d}; result
// {a, c, d}.
TEST_F(DirectoryMergeTest, EachInvariantCondition) {
  const crypto::Derived kDirKey{};
  const auto keyOf = [&](std::string_view n) { return namespace_::DeriveIndexKey(kDirKey, n); };
  struct fixture {
    std::vector<Entry> base = {file(5, "a"), file(6, "b")};
    std::vector<Entry> ours = {file(5, "a"), file(7, "c")};
    std::vector<Entry> theirs = {file(5, "a"), file(6, "b"), file(8, "d")};
    std::vector<Entry> result = {file(5, "a"), file(7, "c"), file(8, "d")};
    std::function<void(namespace_::EntryBlock&, namespace_::IndexPage&)> damage;
    indexKeyFunc key;
  };
  const auto breakName = [](std::vector<Entry>& e) { e.push_back(file(9, "\xFF")); };
  struct Case {
    const char* name;
    std::function<void(fixture&)> change;
    std::string_view want;  // empty: holds
  };
  const Case cases[] = {
      {"consistent", [](fixture&) {}, ""},
      {"base unreadable", [&](fixture& f) { breakName(f.base); }, invariant::kBaseUnreadable},
      {"ours unreadable", [&](fixture& f) { breakName(f.ours); }, invariant::kOursUnreadable},
      {"theirs unreadable", [&](fixture& f) { breakName(f.theirs); }, invariant::kTheirsUnreadable},
      {"result unreadable",
       [](fixture& f) {
         f.damage = [](namespace_::EntryBlock& b, namespace_::IndexPage&) {
           b.Entries.push_back(file(9, "\xFF"));
         };
       },
       invariant::kResultUnreadable},
      {"their entry lost",
       [](fixture& f) {
         f.result = {file(5, "a"), file(7, "c")};
       },
       invariant::kTheirEntryLost},
      {"our addition missing",
       [](fixture& f) {
         f.result = {file(5, "a"), file(8, "d")};
       },
       invariant::kAdditionMissing},
      {"our removal still present", [](fixture& f) { f.result.push_back(file(6, "b")); },
       invariant::kRemovalStillPresent},
      {"a key that cannot be derived",
       [&](fixture& f) {
         f.key = [&](std::string_view n) -> base::Result<namespace_::IndexKey> {
           if (n == "c") return base::Fail(base::NewError("cle"));
           return keyOf(n);
         };
       },
       invariant::kIndexKey},
      {"an index entry missing",
       [](fixture& f) {
         f.damage = [](namespace_::EntryBlock&, namespace_::IndexPage& p) { p.Entries.pop_back(); };
       },
       invariant::kIndexSizeMismatch},
      {"an index entry on the wrong slot",
       [](fixture& f) {
         f.damage = [](namespace_::EntryBlock&, namespace_::IndexPage& p) {
           p.Entries[0].Offset = 7;
         };
       },
       invariant::kIndexIncoherent},
      {"one node under two names with one link",
       [](fixture& f) {
         f.ours.push_back(file(7, "c2"));
         f.result.push_back(file(7, "c2"));
       },
       invariant::kSeveralNames},
      {"an entry of neither side", [](fixture& f) { f.result.push_back(file(9, "e")); },
       invariant::kInventedEntry},
      {"two entries of one folded name",
       [](fixture& f) {
         f.ours.push_back(file(9, "D"));
         f.result.push_back(file(9, "D"));
       },
       invariant::kDuplicateName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.key = keyOf;
    c.change(f);
    namespace_::EntryBlock block = namespace_::NewEntryBlock(3);
    namespace_::IndexPage page = namespace_::NewIndexPage(3);
    for (const Entry& e : f.result) {
      auto slot = block.Append(e.NodeID, e.Type, e.Name);
      ASSERT_TRUE(slot.has_value());
      ASSERT_FALSE(page.Insert(*keyOf(e.Name), *slot));
    }
    if (f.damage) f.damage(block, page);
    const base::Error err = verifierInvariant(kMergedDir, f.base, f.ours, block, page, f.theirs,
                                              f.key, [](uint64_t) { return 1u; });
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    const errFusion* refusal = base::As<errFusion>(err);
    ASSERT_NE(refusal, nullptr) << err.Text();
    EXPECT_EQ(refusal->motif, "invariant (" + std::string(c.want) + ")");
    EXPECT_EQ(refusal->nodeID, kMergedDir);
  }
}

}  // namespace
}  // namespace velmorfs::volume
