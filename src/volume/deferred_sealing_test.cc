// Directories changed by creations, and files' changed inodes, wait in
// memory and are sealed once: what is served meanwhile, what the journal and the
// store receive, what other changes see, and what a crash after a
// durability point keeps.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "block/block.h"
#include "commit/journal.h"
#include "namespace/errors.h"
#include "store/errors.h"
#include "testing/store/mem_store.h"
#include "testing/volume/volume_fixture.h"
#include "volume/internal.h"
#include "volume/replay_test.h"
#include "volume/samples_test.h"

namespace velmorfs::volume {
namespace {

std::string smallName(int i) { return fmt::format("petit-{:03}", i); }

// A mounted volume with a published directory d.
struct dirFixture {
  dirFixture() {
    auto d = v->Mkdir(fixture.ctx, kRoot, "d");
    if (!d) base::Fatal(d.error().Text());
    folder = *d;
    if (base::Error err = v->Flush(fixture.ctx)) base::Fatal(err.Text());
  }

  // Creates `name` in `dir` with `name` as its content.
  uint64_t create(uint64_t dir, const std::string& name) {
    auto n = v->Create(fixture.ctx, dir, name);
    if (!n) base::Fatal(n.error().Text());
    const IoCount c = v->WriteAt(fixture.ctx, *n, base::AsBytes(name), 0);
    if (c.Err) base::Fatal(c.Err.Text());
    return *n;
  }
  std::vector<std::string> names(uint64_t dir) {
    auto l = v->Readdir(fixture.ctx, dir);
    if (!l) base::Fatal(l.error().Text());
    std::vector<std::string> out;
    for (const auto& e : *l) out.push_back(e.Name);
    std::ranges::sort(out);
    return out;
  }
  // Directory blocks (entry blocks and index pages) in the write queue.
  size_t queuedDirectoryBlocks() {
    size_t n = 0;
    for (const auto& [a, infoClass] : internals(*v).fileBlocs().candidats()) {
      n += infoClass == kDirectoryClass ? 1 : 0;
    }
    return n;
  }
  bool namedJournal(uint64_t n) {
    return internals(*v).withWriteLock(
        [&](engine& e) { return e.pub().journal().PendingInodes().contains(n); });
  }
  size_t queuedBlocks(uint8_t infoClass) {
    size_t n = 0;
    for (const auto& [a, c] : internals(*v).fileBlocs().candidats()) n += c == infoClass ? 1 : 0;
    return n;
  }
  // Whether a record of the in-memory journal names a provisional address.
  bool provisionalJournal() {
    return internals(*v).withWriteLock([](engine& e) {
      for (const commit::JournalEntry& r : e.pub().journal().Entries) {
        for (const auto& [n, a] : r.Inodes) {
          if (deferredDirectories::isProvisional(a)) return true;
        }
      }
      return false;
    });
  }

  testing::VolumeFixture fixture;
  std::shared_ptr<Volume> v = fixture.Mount();
  uint64_t folder = 0;
};

class DeferredDirectoryTest : public ::testing::Test, protected dirFixture {};

TEST_F(DeferredDirectoryTest, CreationsSealTheirDirectoryOnceAndACrashAfterFsyncKeepsThem) {
  fixture.clock.Advance(std::chrono::seconds(5));
  std::vector<uint64_t> files;
  for (int i = 0; i < 40; ++i) files.push_back(create(folder, smallName(i)));

  // Served at once, although nothing of the directory is sealed yet.
  EXPECT_EQ(queuedDirectoryBlocks(), 0u);
  EXPECT_FALSE(namedJournal(folder));
  EXPECT_TRUE(v->EnAttente({folder}));
  EXPECT_TRUE(v->NonDurable({folder}));
  EXPECT_EQ(v->Lookup(fixture.ctx, folder, "PETIT-007").value_or(0), files[7]);
  EXPECT_TRUE(
      base::Is(v->Lookup(fixture.ctx, folder, "petit-040").error(), namespace_::ErrNameNotFound));
  EXPECT_EQ(names(folder).size(), 40u);
  auto waiting = v->InodeOf(fixture.ctx, folder);
  ASSERT_TRUE(waiting) << waiting.error().Text();
  EXPECT_EQ(waiting->Modified, inode::Timestamp::From(fixture.clock.Now()));

  // The durability point seals it once: one entry block and one index
  // page, and the journal names its inode.
  ASSERT_FALSE(v->RendreDurable(fixture.ctx));
  EXPECT_TRUE(namedJournal(folder));
  EXPECT_FALSE(v->NonDurable({folder}));
  const inode::Inode sealed = *v->InodeOf(fixture.ctx, folder);
  EXPECT_TRUE(fixture.mem.Has(sealed.Direct[0]));
  EXPECT_TRUE(fixture.mem.Has(sealed.DirIndex->Addr));
  EXPECT_EQ(names(folder).size(), 40u);

  // Dropped without a publication, as a crash would: the journal is
  // replayed at mount and every file reads back.
  v.reset();
  v = fixture.Mount();
  ASSERT_EQ(names(folder).size(), 40u);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    auto n = v->Lookup(fixture.ctx, folder, smallName(i));
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(wholeFile(*v, fixture.ctx, *n).value_or("?"), smallName(i));
  }
  (void)v->Close(fixture.ctx);
}

// The pages a creation writes into the inode table wait in memory, only
// those the pending root reaches, and the publication seals each once;
// 1,200 creations fill a leaf of the table and split it on the way.
TEST_F(DeferredDirectoryTest, TableInsertionsWaitForThePublication) {
  std::vector<uint64_t> files;
  size_t kept = 0;
  for (int i = 0; i < 1200; ++i) {
    const uint64_t dir = i % 2 == 0 ? folder : kRoot;
    auto n = v->Create(fixture.ctx, dir, smallName(i));
    ASSERT_TRUE(n) << n.error().Text();
    files.push_back(*n);
    kept = std::max(kept, internals(*v).withWriteLock([](engine& e) {
      e.dropUnreachablePages();
      return e.pub().waitingPages().size();
    }));
    if (i == 700) {
      // Between publications, no page of the table is sealed.
      size_t pages = 0;
      for (const auto& [a, infoClass] : internals(*v).fileBlocs().candidats()) {
        pages += infoClass == kClassPage ? 1 : 0;
      }
      EXPECT_EQ(pages, 0u);
    }
  }
  EXPECT_LE(kept, 4u) << "only the pages on the pending root's paths are kept";
  ASSERT_FALSE(v->Flush(fixture.ctx));
  EXPECT_TRUE(
      internals(*v).withWriteLock([](engine& e) { return e.pub().waitingPages().empty(); }));
  ASSERT_FALSE(v->Close(fixture.ctx));
  v = fixture.Mount();
  for (int i = 0; i < 1200; ++i) {
    const uint64_t dir = i % 2 == 0 ? folder : kRoot;
    ASSERT_EQ(v->Lookup(fixture.ctx, dir, smallName(i)).value_or(0), files[i]) << i;
    ASSERT_TRUE(v->InodeOf(fixture.ctx, files[i])) << i;
  }
  (void)v->Close(fixture.ctx);
}

// Every change other than a creation that reads a waiting directory sees
// all its names, and what it publishes reads back after a remount.
TEST(DeferredDirectoryChangesTest, OtherChangesSeeEveryWaitingName) {
  struct Case {
    const char* name;
    std::function<base::Error(dirFixture&)> change;
    std::vector<std::string> inD;  // d's names afterwards, sorted
    std::vector<std::string> root;
  };
  const Case cases[] = {
      {"rename inside",
       [](dirFixture& t) { return t.v->Rename(t.fixture.ctx, t.folder, "b", t.folder, "e"); },
       {"a", "c", "e", "s"},
       {"d"}},
      {"move out",
       [](dirFixture& t) { return t.v->Rename(t.fixture.ctx, t.folder, "b", kRoot, "b"); },
       {"a", "c", "s"},
       {"b", "d"}},
      {"unlink",
       [](dirFixture& t) { return t.v->Unlink(t.fixture.ctx, t.folder, "c"); },
       {"a", "b", "s"},
       {"d"}},
      {"rmdir",
       [](dirFixture& t) { return t.v->Rmdir(t.fixture.ctx, t.folder, "s"); },
       {"a", "b", "c"},
       {"d"}},
      {"setattr of the directory",
       [](dirFixture& t) {
         ChangementsAttributs c;
         c.AvecMode = true;
         c.Mode = 0755;
         return t.v->Setattr(t.fixture.ctx, t.folder, c);
       },
       {"a", "b", "c", "s"},
       {"d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dirFixture t;
    for (const char* n : {"a", "b", "c"}) t.create(t.folder, n);
    ASSERT_TRUE(t.v->Mkdir(t.fixture.ctx, t.folder, "s"));
    ASSERT_FALSE(c.change(t));
    // One more creation after the change waits again.
    t.create(t.folder, "z");
    ASSERT_FALSE(t.v->Flush(t.fixture.ctx));
    ASSERT_FALSE(t.v->Close(t.fixture.ctx));
    t.v = t.fixture.Mount();
    std::vector<std::string> expectedList = c.inD;
    expectedList.push_back("z");
    EXPECT_EQ(t.names(t.folder), expectedList);
    EXPECT_EQ(t.names(kRoot), c.root);
    for (const std::string& n : {std::string("a"), std::string("z")}) {
      auto f = t.v->Lookup(t.fixture.ctx, t.folder, n);
      ASSERT_TRUE(f) << n;
      EXPECT_EQ(wholeFile(*t.v, t.fixture.ctx, *f).value_or("?"), n);
    }
    (void)t.v->Close(t.fixture.ctx);
  }
}

// Creations spread over more directories than may wait at once: the
// earlier ones are sealed on the way, none is lost.
TEST_F(DeferredDirectoryTest, ManyDirectoriesWaitAtMostTheCapacity) {
  std::vector<uint64_t> folders;
  for (int i = 0; i < 40; ++i) {
    auto d = v->Mkdir(fixture.ctx, kRoot, fmt::format("d{}", i));
    ASSERT_TRUE(d);
    folders.push_back(*d);
  }
  ASSERT_FALSE(v->Flush(fixture.ctx));
  for (int round = 0; round < 2; ++round) {
    for (const uint64_t d : folders) create(d, fmt::format("f{}", round));
    EXPECT_LE(internals(*v).deferred().waitingList().size(), 32u);
  }
  ASSERT_FALSE(v->Flush(fixture.ctx));
  EXPECT_TRUE(internals(*v).deferred().waitingList().empty());
  ASSERT_FALSE(v->Close(fixture.ctx));
  v = fixture.Mount();
  for (const uint64_t d : folders) {
    EXPECT_EQ(names(d), (std::vector<std::string>{"f0", "f1"})) << d;
  }
  (void)v->Close(fixture.ctx);
}

// Pending changes abandoned for lack of space take the waiting names with
// them; the directory then serves what was published.
TEST_F(DeferredDirectoryTest, AbandonedChangesDropTheWaitingNames) {
  create(folder, "publie");
  ASSERT_FALSE(v->Flush(fixture.ctx));
  create(folder, "perdu");
  internals(*v).withWriteLock(
      [&](engine& e) { (void)e.abandonnerEnAttente(fixture.ctx, store::ErrQuotaExceeded); });
  EXPECT_TRUE(internals(*v).deferred().waitingList().empty());
  EXPECT_EQ(names(folder), std::vector<std::string>{"publie"});
  EXPECT_TRUE(
      base::Is(v->Lookup(fixture.ctx, folder, "perdu").error(), namespace_::ErrNameNotFound));
  create(folder, "apres");
  ASSERT_FALSE(v->Flush(fixture.ctx));
  EXPECT_EQ(names(folder), (std::vector<std::string>{"apres", "publie"}));
  (void)v->Close(fixture.ctx);
}

// Readers beside a writer whose directory and files' inodes wait, are
// sealed by durability points and published: a name created and written
// before a read is always found with its size.
TEST_F(DeferredDirectoryTest, ReadersAlwaysFindTheNamesCreatedBefore) {
  constexpr int kNames = 120;
  std::atomic<int> created{0};
  std::atomic<bool> done{false};
  std::vector<std::string> failures;
  std::thread reader([&] {
    while (!done.load()) {
      const int c = created.load();
      if (c == 0) continue;
      auto n = v->Lookup(fixture.ctx, folder, smallName(c - 1));
      if (!n) {
        failures.push_back(fmt::format("lookup {}: {}", c - 1, n.error().Text()));
      } else if (auto ino = v->InodeOf(fixture.ctx, *n); !ino) {
        failures.push_back(fmt::format("inode {}: {}", c - 1, ino.error().Text()));
      } else if (ino->RealSize != smallName(c - 1).size()) {
        failures.push_back(fmt::format("inode {}: {} octets", c - 1, ino->RealSize));
      }
      auto l = v->Readdir(fixture.ctx, folder);
      if (!l) {
        failures.push_back(l.error().Text());
      } else if (l->size() < static_cast<size_t>(c)) {
        failures.push_back(fmt::format("{} noms listes, {} crees", l->size(), c));
      }
    }
  });
  for (int i = 0; i < kNames; ++i) {
    create(folder, smallName(i));
    created.store(i + 1);
    if (i % 30 == 29) {
      EXPECT_FALSE(v->RendreDurable(fixture.ctx));
    }
    if (i % 50 == 49) {
      EXPECT_FALSE(v->Flush(fixture.ctx));
    }
  }
  done.store(true);
  reader.join();
  EXPECT_TRUE(failures.empty()) << (failures.empty() ? "" : failures.front());
  (void)v->Close(fixture.ctx);
}

// A file's inode is sealed neither by its creation nor by its writes or
// attribute changes, but once, by the durability point that needs it.
TEST_F(DeferredDirectoryTest, AFileInodeIsSealedOnceByTheDurabilityPoint) {
  auto n = v->Create(fixture.ctx, folder, "f");
  ASSERT_TRUE(n) << n.error().Text();
  auto readBack = v->InodeOf(fixture.ctx, *n);
  ASSERT_TRUE(readBack) << readBack.error().Text();
  EXPECT_EQ(readBack->RealSize, 0u);
  EXPECT_EQ(readBack->LinkCount, 1u);
  for (const std::string_view text : {"abc", "abcdef", "abcdefghi"}) {
    ASSERT_FALSE(v->WriteAt(fixture.ctx, *n, base::AsBytes(text), 0).Err);
  }
  ChangementsAttributs c;
  c.AvecMode = true;
  c.Mode = 0600;
  ASSERT_FALSE(v->Setattr(fixture.ctx, *n, c));
  EXPECT_EQ(queuedBlocks(kClassInode), 0u);
  readBack = v->InodeOf(fixture.ctx, *n);
  ASSERT_TRUE(readBack) << readBack.error().Text();
  EXPECT_EQ(readBack->RealSize, 9u);
  EXPECT_EQ(readBack->ModePOSIX, 0600u);
  EXPECT_EQ(wholeFile(*v, fixture.ctx, *n).value_or("?"), "abcdefghi");

  ASSERT_FALSE(v->RendreDurable(fixture.ctx));
  EXPECT_FALSE(provisionalJournal());
  const base::Bytes sealed = internals(*v).withWriteLock(
      [&](engine& e) { return e.pub().journal().PendingInodes().at(*n); });
  EXPECT_TRUE(fixture.mem.Has(sealed));
  EXPECT_EQ(v->InodeOf(fixture.ctx, *n).value_or(inode::Inode{}).ModePOSIX, 0600u);
  (void)v->Close(fixture.ctx);
}

// The kept inodes a durability point seals side by side each draw their
// nonce as a one-by-one writer would: one after the other from the
// volume's source, in NodeID order, none twice.
TEST_F(DeferredDirectoryTest, KeptInodesSealedSideBySideDrawTheirNoncesInOrder) {
  std::vector<uint64_t> files;
  for (int i = 0; i < 20; ++i) files.push_back(create(folder, smallName(i)));
  std::ranges::sort(files);
  ASSERT_FALSE(v->RendreDurable(fixture.ctx));

  const size_t length = static_cast<size_t>(fixture.Config().Suite->NonceLen);
  testing::FixedRandom rejeu(fixture.setup.seed);
  base::Bytes flux(fixture.random.NonceDraws().bytes);
  rejeu.Nonce(flux);
  const commit::Writes sealedOnes =
      internals(*v).withWriteLock([](engine& e) { return e.pub().journal().PendingInodes(); });
  std::vector<size_t> ranks;
  for (const uint64_t n : files) {
    SCOPED_TRACE(n);
    base::Bytes block(block::kSealedSize);
    ASSERT_TRUE(fixture.Store().Get(fixture.ctx, sealedOnes.at(n), block));
    const base::ByteView nonce = base::ByteView(block).subspan(1, length);
    const auto found = std::ranges::search(flux, nonce);
    ASSERT_FALSE(found.empty());
    ranks.push_back(static_cast<size_t>(found.begin() - flux.begin()) / length);
  }
  for (size_t i = 1; i < ranks.size(); ++i) EXPECT_EQ(ranks[i], ranks[i - 1] + 1) << i;
}

// An inode waiting in memory (a new file's, a changed directory's) is given
// as it waits, without serialising it: just as its plaintext parses.
TEST_F(DeferredDirectoryTest, AWaitingInodeIsGivenAsItsPlaintextParses) {
  auto n = v->Create(fixture.ctx, folder, "f");
  ASSERT_TRUE(n) << n.error().Text();
  for (const uint64_t nodeID : {*n, folder}) {
    SCOPED_TRACE(nodeID);
    auto gives = v->InodeOf(fixture.ctx, nodeID);
    ASSERT_TRUE(gives) << gives.error().Text();
    internals(*v).withWriteLock([&](engine& e) {
      std::optional<entreeCache> c = e.enAttente().lire(nodeID);
      ASSERT_TRUE(c.has_value());
      ASSERT_TRUE(deferredDirectories::isProvisional(c->addr));
      auto plain = e.tree().readNode(fixture.ctx, c->addr, c->generation);
      ASSERT_TRUE(plain) << plain.error().Text();
      auto readBack = inode::Unmarshal(**plain);
      ASSERT_TRUE(readBack) << readBack.error().Text();
      EXPECT_EQ(*gives, *readBack);
    });
  }
  (void)v->Close(fixture.ctx);
}

// Whatever happened to a new file before its inode was sealed, the journal
// and the table name real blocks afterwards: a crash after a durability
// point, or a remount after a publication, reads it back.
TEST(DeferredInodeTest, ANewFileReadsBackWhateverHappenedBeforeItWasSealed) {
  struct Case {
    const char* name;
    std::function<base::Error(dirFixture&, uint64_t)> change;
    std::function<void(dirFixture&, uint64_t)> check;  // after the remount
  };
  const auto content = [](dirFixture& t, uint64_t n, const char* expected) {
    auto f = t.v->Lookup(t.fixture.ctx, t.folder, "n");
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(*f, n);
    EXPECT_EQ(wholeFile(*t.v, t.fixture.ctx, n).value_or("?"), expected);
  };
  const Case cases[] = {
      {"never changed", [](dirFixture&, uint64_t) { return base::Error{}; },
       [&](dirFixture& t, uint64_t n) { content(t, n, ""); }},
      {"written",
       [](dirFixture& t, uint64_t n) {
         return t.v->WriteAt(t.fixture.ctx, n, base::AsBytes(std::string_view("contenu")), 0).Err;
       },
       [&](dirFixture& t, uint64_t n) { content(t, n, "contenu"); }},
      {"mode set",
       [](dirFixture& t, uint64_t n) {
         ChangementsAttributs c;
         c.AvecMode = true;
         c.Mode = 0640;
         return t.v->Setattr(t.fixture.ctx, n, c);
       },
       [&](dirFixture& t, uint64_t n) {
         content(t, n, "");
         EXPECT_EQ(t.v->InodeOf(t.fixture.ctx, n).value_or(inode::Inode{}).ModePOSIX, 0640u);
       }},
      {"moved to the root",
       [](dirFixture& t, uint64_t) {
         return t.v->Rename(t.fixture.ctx, t.folder, "n", kRoot, "m");
       },
       [](dirFixture& t, uint64_t n) {
         EXPECT_EQ(t.v->Lookup(t.fixture.ctx, kRoot, "m").value_or(0), n);
         EXPECT_TRUE(t.names(t.folder).empty());
         EXPECT_TRUE(t.v->InodeOf(t.fixture.ctx, n));
       }},
      {"written after a publication",
       [](dirFixture& t, uint64_t n) {
         if (base::Error err = t.v->Flush(t.fixture.ctx)) return err;
         return t.v->WriteAt(t.fixture.ctx, n, base::AsBytes(std::string_view("ensuite")), 0).Err;
       },
       [&](dirFixture& t, uint64_t n) { content(t, n, "ensuite"); }},
      {"removed", [](dirFixture& t, uint64_t) { return t.v->Unlink(t.fixture.ctx, t.folder, "n"); },
       [](dirFixture& t, uint64_t n) {
         EXPECT_TRUE(t.names(t.folder).empty());
         EXPECT_FALSE(t.v->InodeOf(t.fixture.ctx, n));
       }},
  };
  for (const Case& c : cases) {
    for (const bool publish : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, publish ? "published" : "crash after fsync"));
      dirFixture t;
      auto n = t.v->Create(t.fixture.ctx, t.folder, "n");
      ASSERT_TRUE(n) << n.error().Text();
      ASSERT_FALSE(c.change(t, *n));
      if (publish) {
        ASSERT_FALSE(t.v->Flush(t.fixture.ctx));
        ASSERT_FALSE(t.v->Close(t.fixture.ctx));
      } else {
        ASSERT_FALSE(t.v->RendreDurable(t.fixture.ctx));
        EXPECT_FALSE(t.provisionalJournal());
        t.v.reset();
      }
      t.v = t.fixture.Mount();
      c.check(t, *n);
      (void)t.v->Close(t.fixture.ctx);
    }
  }
}

}  // namespace
}  // namespace velmorfs::volume
