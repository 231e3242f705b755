// Formatting, mounting, and reading the tree, on the in-memory store and on
// the local directory store.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "block/block.h"
#include "block/errors.h"
#include "commit/journal.h"
#include "crypto/derive.h"
#include "inode/table.h"
#include "keyring/errors.h"
#include "namespace/entries.h"
#include "namespace/errors.h"
#include "namespace/index.h"
#include "store/errors.h"
#include "store/local.h"
#include "testing/fixed_random.h"
#include "testing/store/mem_store.h"
#include "testing/volume/volume_fixture.h"
#include "volume/errors.h"
#include "volume/internal.h"
#include "volume/references.h"
#include "volume/volume.h"

namespace velmorfs::volume {
namespace {

namespace fs = std::filesystem;
using testing::MemStore;
using namespace std::chrono_literals;

constexpr uint64_t kGen = 5;
const crypto::Suite& suite = crypto::DefaultSuite();

bool startsPer(const base::Error& err, std::string_view prefix) {
  return err.Text().starts_with(prefix);
}

// A container, its store and references, and the daemon's configuration:
// the shared fixture, not formatted, with reads through a substituting
// store and no journal reference.
class Fixture : public testing::VolumeFixture {
 public:
  explicit Fixture(testing::StoreKind store = testing::StoreKind::kMemory)
      : testing::VolumeFixture({.store = store,
                                .substituting = true,
                                .journalRef = false,
                                .format = false,
                                .generation = kGen,
                                .seed = 7,
                                .saltByte = 0x5A,
                                .containerByte = 0xC0,
                                .pseudonymByte = 0xD1}) {}

  // Seals a plaintext under generation g and stores it; gives its address.
  base::Bytes write(base::ByteView plain, uint64_t g = kGen) {
    auto key = keys.TreeKey(g);
    auto sealed = block::Seal(suite, random, key->View(), plain);
    auto a = block::Address(*sealed);
    // The helper returns only an address, so a failed Put goes to Fatal: a test could not tell
    // otherwise that its block was not stored.
    if (base::Error err = substituting->Put(ctx, store::Block{*a, *sealed}))
      base::Fatal(err.Text());
    return *a;
  }
  // Seals without storing, for tests that use Substitute to place a block under an address that is
  // not its own.
  base::Bytes sealOnly(base::ByteView plain) {
    auto key = keys.TreeKey(kGen);
    return *block::Seal(suite, random, key->View(), plain);
  }
  base::Bytes writePage(const inode::Page& p) { return write(*p.Marshal(suite)); }
  // The signature is filler: zero bytes of the suite's signature length, as the genesis superblock
  // carries.
  base::Bytes writeSuperblock(const commit::Superblock& sb) {
    return write(*sb.Marshal(suite, base::Bytes(static_cast<size_t>(suite.SignatureLen), 0)));
  }
  base::Bytes writeJournal(base::ByteView base, const commit::Writes& w) {
    commit::Journal j = commit::NewJournal(base);
    j.TreeGeneration = kGen;
    // An empty set of writes skips Record and gives a well-formed journal without changes, which
    // the "journal vide" case needs.
    if (!w.empty()) (void)j.Record(w);
    return write(*j.Marshal(suite));
  }
};

// Each TEST_P runs once per store kind, and every run builds its own fixture, so no blocks or
// references carry over between tests.
class MountTest : public ::testing::TestWithParam<testing::StoreKind> {
 protected:
  MountTest() : b(GetParam()) {}
  Fixture b;
};

// The printed store kind becomes part of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Stores, MountTest,
                         ::testing::Values(testing::StoreKind::kMemory, testing::StoreKind::kLocal),
                         ::testing::PrintToStringParamName());

// Formats a blank store and mounts it, then checks that the superblock, the publication state
// derived from it, the root inode and the published tree agree on the same values.
TEST_P(MountTest, FormatThenMount) {
  int signatures = 0;
  Config cfg = b.Config();
  // The signer counts its calls and returns non-zero bytes, so a call would show both in the count
  // and in the stored signature.
  cfg.SignerSuperbloc = [&](base::ByteView) -> base::Result<base::Bytes> {
    ++signatures;
    return base::Bytes(static_cast<size_t>(suite.SignatureLen), 0xAB);
  };
  // A base::Error is true when it holds a failure, so ASSERT_FALSE means that the format
  // succeeded.
  ASSERT_FALSE(Format(b.ctx, cfg));
  EXPECT_EQ(signatures, 0);

  auto m = Mount(b.ctx, b.Config(), b.Options());
  ASSERT_TRUE(m) << m.error().Text();
  Volume& v = **m;
  auto [sb, addr] = internals(v).etat();
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb->CommitCounter, 1u);
  // The root directory has NodeID 3, so the first free one is 4.
  EXPECT_EQ(sb->NextNodeID, 4u);
  EXPECT_EQ(sb->TreeGeneration, kGen);
  EXPECT_EQ(v.Generation(), kGen);
  EXPECT_EQ(sb->TimestampSec, base::UnixSeconds(b.clock.Now()));
  // The genesis superblock has no predecessor: the previous address is 48 zero bytes and the
  // previous generation is 0.
  EXPECT_EQ(sb->PrevBlock, base::Bytes(48, 0));
  EXPECT_EQ(sb->PrevGeneration, 0u);
  EXPECT_EQ(sb->Salt, b.salt);
  EXPECT_EQ(sb->Features, commit::Features{});
  // The genesis superblock is never signed.
  EXPECT_EQ(sb->Signature, base::Bytes(static_cast<size_t>(suite.SignatureLen), 0));

  EXPECT_EQ(internals(v).publicationState().nextNodeID, 4u);
  // The known root is the pair Mount read from the reference; the first format leaves it at
  // sequence 1.
  EXPECT_EQ(internals(v).publicationState().racineConnue(),
            (std::pair<base::Bytes, uint64_t>{addr, 1}));
  EXPECT_EQ(internals(v).publicationState().baseJournal, addr);
  // The fixture's clock has not been advanced, so the time Mount recorded can be compared exactly.
  EXPECT_EQ(internals(v).publicationState().dernierCommit, b.clock.Now());
  EXPECT_EQ(v.LectureSeule(), (std::pair<bool, std::string>{false, ""}));

  auto root = v.InodeOf(b.ctx, 3);
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(root->NodeID, 3u);
  EXPECT_EQ(root->Type, inode::Type::Directory);
  EXPECT_EQ(root->LinkCount, 1u);
  EXPECT_EQ(root->RealSize, 0u);
  EXPECT_EQ(root->Created.Seconds, base::UnixSeconds(b.clock.Now()));
  EXPECT_EQ(root->Modified, root->Created);
  EXPECT_EQ(root->Accessed, root->Created);
  EXPECT_NE(root->WrappedKey, (std::array<uint8_t, inode::kWrappedKeyLen>{}));
  ASSERT_TRUE(root->DirIndex.has_value());
  // An empty directory already has an index, a single page deep.
  EXPECT_EQ(root->DirIndex->Depth, 1);

  auto list = v.Readdir(b.ctx, 3);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_TRUE(list->empty());
  auto n = v.Lookup(b.ctx, 3, "Documents");
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), namespace_::ErrNameNotFound)) << n.error().Text();

  // The genesis tree as a published tree.
  EXPECT_EQ(v.EtatDansArbre(b.ctx, sb->InodeRoot, kGen, 3), EtatPresent);
  // NodeID 4 is the next to be handed out, so the tree must call it absent and not deleted.
  EXPECT_EQ(v.EtatDansArbre(b.ctx, sb->InodeRoot, kGen, 4), EtatAbsent);
  auto page = internals(v).tree().readPage(base::Background(), sb->InodeRoot, kGen);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Entries.size(), 1u);
  EXPECT_EQ(internals(v).tree().adresseDansArbre(base::Background(), sb->InodeRoot, kGen, 3),
            page->Entries[0].Addr);
  // An absent NodeID gives an empty address, not an error.
  EXPECT_EQ(internals(v).tree().adresseDansArbre(base::Background(), sb->InodeRoot, kGen, 4),
            base::Bytes{});
}

// The second format must fail on the existing reference and leave it as it was. The error answers
// to both the volume's own sentinel and the store's, so callers can test for either.
TEST_P(MountTest, SecondFormatRefused) {
  b.Format();
  auto before = b.ref->Read();
  ASSERT_TRUE(before);
  const base::Error err = Format(b.ctx, b.Config());
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrNotBlank)) << err.Text();
  EXPECT_TRUE(base::Is(err, store::ErrSequenceExceeded)) << err.Text();
  EXPECT_EQ(*b.ref->Read(), *before);
  // The first format's volume still mounts, at commit 1 and with an empty root directory.
  auto v = b.Mount();
  EXPECT_EQ(internals(*v).etat().first->CommitCounter, 1u);
  EXPECT_TRUE(v->Readdir(b.ctx, 3)->empty());
}

// Puts a wrong block first in the place of the root inode, then of the superblock. Both are sealed
// under the right key, so opening them would succeed; the comparison with the address refuses
// them, and the prefix of the error shows which read failed.
TEST_P(MountTest, SubstitutedBlockRefused) {
  b.Format();
  auto v = b.Mount();
  auto [sb, addr] = internals(*v).etat();
  const base::Bytes aRoot =
      *internals(*v).tree().adresseDansArbre(base::Background(), sb->InodeRoot, kGen, 3);

  // An older-looking version of the root inode, sealed under the same key:
  // it opens and parses, only its address gives it away.
  inode::Inode old = *v->InodeOf(b.ctx, 3);
  old.LinkCount = 7;
  b.substituting->Substitute(aRoot, b.sealOnly(*old.Marshal()));
  // v has already read the root inode and could answer from memory, so the substituted block is
  // read through a newly mounted volume.
  auto fresh = b.Mount();
  auto ino = fresh->InodeOf(b.ctx, 3);
  ASSERT_FALSE(ino);
  EXPECT_TRUE(base::Is(ino.error(), ErrBlockNonconforming)) << ino.error().Text();
  EXPECT_TRUE(base::Is(ino.error(), block::ErrAddress)) << ino.error().Text();
  EXPECT_TRUE(startsPer(ino.error(), "volume: lecture du bloc: ")) << ino.error().Text();

  // The superblock comes last, because once it is substituted no further mount of this fixture
  // succeeds.
  commit::Superblock other = *sb;
  other.CommitCounter = 9;
  b.substituting->Substitute(addr, b.sealOnly(*other.Marshal(suite, base::Bytes(3309, 0))));
  auto m = Mount(b.ctx, b.Config(), b.Options());
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), ErrBlockNonconforming)) << m.error().Text();
  EXPECT_TRUE(startsPer(m.error(), "volume: lecture du superbloc: ")) << m.error().Text();
}

// A directory of entries, a two-level inode table and a deleted NodeID,
// installed as the current version.
TEST_P(MountTest, LookupAndReaddirInAFullerTree) {
  b.Format();
  auto v = b.Mount();
  const commit::Superblock genesis = *internals(*v).etat().first;
  const inode::Timestamp t{1'700'000'000, 0};

  namespace_::EntryBlock eb = namespace_::NewEntryBlock(kGen);
  ASSERT_TRUE(eb.Append(4, namespace_::kTypeFile, "Rapport.txt"));
  ASSERT_TRUE(eb.Append(6, namespace_::kTypeFile, "vieux.txt"));
  // The deletion keeps position 1 occupied, so Photos lands at position 2. The index below still
  // points to position 1, and a lookup of vieux.txt has to notice that the entry there is deleted.
  ASSERT_FALSE(eb.MarkDeleted(1));
  ASSERT_TRUE(eb.Append(5, namespace_::kTypeDir, "Photos"));
  auto kTree = b.keys.TreeKey(kGen);
  // Index keys depend on the tree key, the salt and the directory's NodeID, so the leaf is only
  // usable for directory 3.
  auto kDir = crypto::DeriveDirIndexKey(suite, kTree->View(), b.salt, 3);
  namespace_::IndexPage leaf = namespace_::NewIndexPage(kGen);
  ASSERT_FALSE(leaf.Insert(*namespace_::DeriveIndexKey(*kDir, "Rapport.txt"), 0));
  ASSERT_FALSE(leaf.Insert(*namespace_::DeriveIndexKey(*kDir, "vieux.txt"), 1));
  ASSERT_FALSE(leaf.Insert(*namespace_::DeriveIndexKey(*kDir, "Photos"), 2));
  // A level 1 page above the leaf makes the index two pages deep, which must match the depth of 2
  // given to DirIndexRoot.
  namespace_::IndexPage high = namespace_::NewIndexPage(kGen);
  high.Level = 1;
  ASSERT_FALSE(high.Insert(namespace_::IndexKey{}, 0, b.write(*leaf.Marshal())));

  inode::Inode dir = inode::New(kGen, 3, inode::Type::Directory, t);
  dir.Direct[0] = b.write(*eb.Marshal());
  dir.DirIndex = inode::DirIndexRoot{b.write(*high.Marshal()), 2};
  inode::Inode file = inode::New(kGen, 4, inode::Type::File, t);
  inode::Inode photos = inode::New(kGen, 5, inode::Type::Directory, t);
  photos.Direct[0] = b.write(*namespace_::NewEntryBlock(kGen).Marshal());
  photos.DirIndex = inode::DirIndexRoot{b.write(*namespace_::NewIndexPage(kGen).Marshal()), 1};

  // Leaf a holds NodeIDs 3 and 4, leaf c holds 5 and 6, and the page above names each leaf by its
  // lowest NodeID. A search for 4 goes to a, since 4 lies between 3 and 5; a search for 99 goes to
  // c and finds nothing there.
  inode::Page a = inode::NewPage(kGen, 0);
  ASSERT_FALSE(a.Insert(suite, 3, b.write(*dir.Marshal())));
  ASSERT_FALSE(a.Insert(suite, 4, b.write(*file.Marshal())));
  inode::Page c = inode::NewPage(kGen, 0);
  ASSERT_FALSE(c.Insert(suite, 5, b.write(*photos.Marshal())));
  // The marker takes the place of an address: the table still knows NodeID 6, but there is no
  // inode to read.
  ASSERT_FALSE(c.Insert(suite, 6, RemovedMarker()));
  inode::Page internal = inode::NewPage(kGen, 1);
  ASSERT_FALSE(internal.Insert(suite, 3, b.writePage(a)));
  ASSERT_FALSE(internal.Insert(suite, 5, b.writePage(c)));
  commit::Superblock sb = genesis;
  sb.CommitCounter = 2;
  sb.InodeRoot = b.writePage(internal);
  // The address is made up. The reads below start from the superblock handed over here, so nothing
  // has to be stored under it.
  internals(*v).poserEtat(std::make_shared<commit::Superblock>(sb), base::Bytes(48, 0x42));

  // The deleted vieux.txt is left out of the listing, both through the volume and through the
  // frozen tree.
  const std::vector<namespace_::Entry> expectedList = {
      {4, namespace_::kTypeFile, "Rapport.txt"},
      {5, namespace_::kTypeDir, "Photos"},
  };
  EXPECT_EQ(v->Readdir(b.ctx, 3), expectedList);
  EXPECT_EQ(internals(*v).tree().readdirFige(base::Background(), sb.InodeRoot, kGen, 3),
            expectedList);
  // Lookups ignore case, while the listing above keeps the names as they were written.
  EXPECT_EQ(v->Lookup(b.ctx, 3, "RAPPORT.txt"), 4u);
  EXPECT_EQ(v->Lookup(b.ctx, 3, "photos"), 5u);
  EXPECT_TRUE(v->Readdir(b.ctx, 5)->empty());
  // A deleted name and one that never existed give the same error.
  for (const char* name : {"vieux.txt", "Absent"}) {
    SCOPED_TRACE(name);
    auto r = v->Lookup(b.ctx, 3, name);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), namespace_::ErrNameNotFound)) << r.error().Text();
  }
  auto empty = v->Lookup(b.ctx, 3, "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::Is(empty.error(), namespace_::ErrEmptyName));

  // NodeID 4 is a file: it exists, so the error must speak of its type and not of an absent node.
  auto notRep = v->Lookup(b.ctx, 4, "x");
  ASSERT_FALSE(notRep);
  EXPECT_EQ(notRep.error().Text(), "volume: NodeID 4 n est pas un repertoire");
  EXPECT_EQ(v->Readdir(b.ctx, 4).error().Text(), "volume: NodeID 4 n est pas un repertoire");

  // Deleted, above every NodeID, below every NodeID: all absent alike.
  for (uint64_t n : {6, 99, 1}) {
    SCOPED_TRACE(n);
    auto r = v->InodeOf(b.ctx, n);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrNodeAbsent));
    EXPECT_EQ(r.error().Text(), fmt::format("volume: noeud absent: NodeID {}", n));
  }
  // EtatDansArbre keeps the difference that InodeOf hides: 6 was deleted, 99 was never in the
  // table.
  EXPECT_EQ(v->EtatDansArbre(b.ctx, sb.InodeRoot, kGen, 6), EtatSupprime);
  EXPECT_EQ(v->EtatDansArbre(b.ctx, sb.InodeRoot, kGen, 99), EtatAbsent);
  EXPECT_EQ(v->EtatDansArbre(b.ctx, sb.InodeRoot, kGen, 5), EtatPresent);
  // The marker itself is not handed out as an address; a deleted NodeID gives an empty one, like
  // an absent NodeID.
  EXPECT_EQ(internals(*v).tree().adresseDansArbre(base::Background(), sb.InodeRoot, kGen, 6),
            base::Bytes{});
  EXPECT_EQ(String(EtatSupprime), "marque supprime");
  // 0 is none of the named states and must still give a printable text.
  EXPECT_EQ(String(static_cast<EtatInode>(0)), "etat inconnu");
}

// Changes not yet published are served from the pending inodes and the
// write queue.
TEST_P(MountTest, PendingChangesAreServed) {
  b.Format();
  auto v = b.Mount();
  const commit::Superblock sb = *internals(*v).etat().first;
  auto f = internals(*v).currentFormatter();
  ASSERT_TRUE(f);
  inode::Inode ino = *v->InodeOf(b.ctx, 3);
  ino.LinkCount = 2;
  // writeInode gives the address of the new version, and the pending entry points NodeID 3 to it.
  // The superblock is not touched, so the published tree keeps the old version.
  auto a = f->writeInode(b.ctx, ino);
  ASSERT_TRUE(a) << a.error().Text();
  internals(*v).enAttente().poser(3, *a, kGen);

  // Up to the comparison with this count no read may reach the store: the pending inode comes from
  // the write queue, and the published one from blocks already read.
  const uint64_t reads = b.substituting->Reads();
  EXPECT_EQ(v->InodeOf(b.ctx, 3)->LinkCount, 2u);
  // inodeDansArbre starts from the given table root and does not look at pending changes, so it
  // still sees one link.
  EXPECT_EQ(
      internals(*v).tree().inodeDansArbre(base::Background(), sb.InodeRoot, kGen, 3)->LinkCount,
      1u);

  // Removed by a pending change: absent, without asking the store.
  internals(*v).enAttente().poser(3, RemovedMarker(), kGen);
  auto r = v->InodeOf(b.ctx, 3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNodeAbsent)) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "volume: noeud absent: NodeID 3");
  EXPECT_TRUE(base::Is(v->Readdir(b.ctx, 3).error(), ErrNodeAbsent));
  EXPECT_EQ(b.substituting->Reads(), reads);
  // The published tree still holds it.
  EXPECT_EQ(v->EtatDansArbre(b.ctx, sb.InodeRoot, kGen, 3), EtatPresent);
  // The frozen listing reads the published tree as well, so the pending removal does not hide the
  // directory from it.
  EXPECT_TRUE(internals(*v).tree().readdirFige(base::Background(), sb.InodeRoot, kGen, 3)->empty());
}

// --- Configuration and generations (the in-memory store) ----------------------

TEST(Mount, ConfigurationRefusedInOrder) {
  // Each case damages the field it names and also those checked after it, so the expected error
  // proves the order too: suite, random source, keys, store, root reference, salt.
  struct Case {
    const char* name;
    std::function<void(Config&)> damage;
    base::Error expected;  // empty: the salt's text
  };
  // One byte short of the 32 the salt must have.
  const auto shortSalt = [](Config& c) { c.Salt.resize(31); };
  const Case testCase[] = {
      {"suite",
       [&](Config& c) {
         c = Config{};
         shortSalt(c);
       },
       ErrSuiteMissing},
      {"alea",
       [&](Config& c) {
         c.Random = nullptr;
         c.Keys = nullptr;
         c.Store = nullptr;
         c.Ref = nullptr;
         shortSalt(c);
       },
       ErrRandomAbsent},
      {"trousseau",
       [&](Config& c) {
         c.Keys = nullptr;
         c.Store = nullptr;
         c.Ref = nullptr;
         shortSalt(c);
       },
       ErrKeyFileAbsent},
      {"magasin",
       [&](Config& c) {
         c.Store = nullptr;
         c.Ref = nullptr;
         shortSalt(c);
       },
       ErrStoreAbsent},
      {"racine",
       [&](Config& c) {
         c.Ref = nullptr;
         shortSalt(c);
       },
       ErrMissingRootReference},
      {"sel", shortSalt, {}},
  };
  for (const Case& c : testCase) {
    SCOPED_TRACE(c.name);
    Fixture b;
    Config cfg = b.Config();
    c.damage(cfg);
    const base::Error f = Format(b.ctx, cfg);
    auto m = Mount(b.ctx, cfg, b.Options());
    ASSERT_TRUE(f);
    ASSERT_FALSE(m);
    // Format and Mount must refuse the same configuration with the same error.
    for (const base::Error& err : {f, m.error()}) {
      if (c.expected) {
        EXPECT_TRUE(base::Is(err, c.expected)) << err.Text();
      } else {
        EXPECT_EQ(err.Text(), "volume: sel de 31 octets, attendu 32");
      }
    }
    // Refused before any store access.
    for (MemStore::Op op : {MemStore::Op::kRead, MemStore::Op::kPut, MemStore::Op::kGet,
                            MemStore::Op::kCompareAndSwap, MemStore::Op::kReadWAL}) {
      EXPECT_EQ(b.mem.Calls(op), 0u);
    }
  }
}

TEST(Mount, MountFailsWithoutARoot) {
  Fixture b;
  // The fixture is not formatted, so there is no root reference and Mount stops at its first read.
  auto m = Mount(b.ctx, b.Config(), b.Options());
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), store::ErrReferenceNotFound));
  EXPECT_TRUE(startsPer(m.error(), "volume: lecture de la racine: ")) << m.error().Text();
}

TEST(Mount, OlderGenerationsOpenTheTree) {
  Fixture b;
  // The format runs with generation 2 current and the mount with generation 3 current. The
  // superblock opens only under 2, and Generation() must report the tree's generation, not the
  // provider's current one.
  b.keys.Add(2);
  b.keys.SetCurrent(2);
  b.Format();
  b.keys.Add(3);
  b.keys.SetCurrent(3);
  auto v = b.Mount();
  EXPECT_EQ(v->Generation(), 2u);
  ASSERT_TRUE(v->InodeOf(b.ctx, 3));

  // Once the provider drops generation 2, nothing of it reads, cached or
  // not.
  b.keys.Remove(2);
  auto r = v->InodeOf(b.ctx, 3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), keyring::ErrUnknownGeneration)) << r.error().Text();
  EXPECT_TRUE(startsPer(r.error(), "volume: generation 2: ")) << r.error().Text();
  // The mount opened this superblock and cached it under generation 2. With that generation gone
  // the cache must not serve it, and opening the block again finds no key that fits.
  auto sb = internals(*v).superblockReads().readSuperblock(base::Background(),
                                                           internals(*v).etat().second);
  ASSERT_FALSE(sb);
  EXPECT_TRUE(base::Is(sb.error(), ErrNoGeneration)) << sb.error().Text();
}

TEST(Mount, AllocatorNeverBelowThreeAndOnlyRises) {
  Fixture b;
  b.Format();
  commit::Superblock sb = *internals(*b.Mount()).etat().first;
  // A stored value of 0 would let the allocator hand out NodeIDs below the root directory's; the
  // mount must raise it to 3.
  sb.NextNodeID = 0;
  sb.CommitCounter = 2;
  // The format left the reference at sequence 1, which is the sequence this swap has to expect.
  ASSERT_TRUE(b.ref->CompareAndSwap(1, b.writeSuperblock(sb)));
  auto v = b.Mount();
  EXPECT_EQ(internals(*v).publicationState().nextNodeID, 3u);

  // The allocator keeps the larger of its own value and the superblock's: 3 and 10 give 10, then
  // 10 and 5 stay at 10. Following a lower value down could hand out a NodeID twice.
  sb.NextNodeID = 10;
  internals(*v).poserEtat(std::make_shared<commit::Superblock>(sb), base::Bytes(48, 1));
  EXPECT_EQ(internals(*v).publicationState().nextNodeID, 10u);
  sb.NextNodeID = 5;
  internals(*v).poserEtat(std::make_shared<commit::Superblock>(sb), base::Bytes(48, 2));
  EXPECT_EQ(internals(*v).publicationState().nextNodeID, 10u);
}

TEST(Mount, MountsWithoutAMailbox) {
  Fixture b;
  b.Format();
  // Without the mailbox the wake-ups cannot be set up; Mount logs this and goes on.
  b.keys.DropMailbox();
  base::LogCapture capture;
  auto v = b.Mount();
  const std::string text = capture.Text();
  // Exactly one line may appear: the failure is reported once, and nothing else in the mount
  // complains.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("[velmorfs] rechargement impossible: volume: boite du conteneur: keyring: "
                      "trousseau efface — le volume sert son etat courant"),
            std::string::npos)
      << text;
  EXPECT_TRUE(v->Readdir(b.ctx, 3));
}

TEST(Mount, ReadsNeedAMountedVolume) {
  Fixture b;
  // Builds the volume without the steps that Mount adds, so no superblock has been installed.
  // Reads must answer with an error, and the generation is 0.
  auto v = Volume::build(b.Config(), b.Options());
  EXPECT_EQ(v->Generation(), 0u);
  EXPECT_TRUE(base::Is(v->InodeOf(b.ctx, 3).error(), ErrNotMounted));
  EXPECT_TRUE(base::Is(v->Lookup(b.ctx, 3, "a").error(), ErrNotMounted));
  EXPECT_TRUE(base::Is(v->Readdir(b.ctx, 3).error(), ErrNotMounted));
}

// k inner pages above one leaf: 32 pages in all is the deepest table read.
TEST(Mount, InodeTableDepthIsBounded) {
  Fixture b;
  b.Format();
  auto v = b.Mount();
  const base::Bytes aRoot = *internals(*v).tree().adresseDansArbre(
      base::Background(), internals(*v).etat().first->InodeRoot, kGen, 3);
  // The leaf names the genesis root inode, which is known to be readable, so a failed lookup can
  // only come from the pages stacked above it.
  inode::Page leaf = inode::NewPage(kGen, 0);
  ASSERT_FALSE(leaf.Insert(suite, 3, aRoot));
  base::Bytes high = b.writePage(leaf);
  // After round k the chain has k inner pages and the leaf, so k + 1 pages. Round 31 gives 32
  // pages, which still read; round 32 gives 33, which must be refused.
  for (int k = 1; k <= 32; ++k) {
    // Each inner page says level 1 whatever its height, so the bound has to come from counting
    // pages on the way down.
    inode::Page p = inode::NewPage(kGen, 1);
    ASSERT_FALSE(p.Insert(suite, 3, high));
    high = b.writePage(p);
    if (k == 31) {
      EXPECT_TRUE(internals(*v).tree().inodeDansArbre(base::Background(), high, kGen, 3));
      EXPECT_EQ(v->EtatDansArbre(b.ctx, high, kGen, 3), EtatPresent);
    }
  }
  auto ino = internals(*v).tree().inodeDansArbre(base::Background(), high, kGen, 3);
  ASSERT_FALSE(ino);
  EXPECT_TRUE(base::Is(ino.error(), ErrTableTooDeep));
  const std::string too = "volume: arbre trop profond pour le NodeID 3";
  // The state and address searches keep the same bound as the inode search, with the same text.
  EXPECT_EQ(v->EtatDansArbre(b.ctx, high, kGen, 3).error().Text(), too);
  EXPECT_EQ(internals(*v).tree().adresseDansArbre(base::Background(), high, kGen, 3).error().Text(),
            too);
}

// --- A journal left by an earlier run ----------------------------------------------

TEST(Mount, JournalLeftByAnEarlierRun) {
  struct Prepared {
    base::Bytes head;   // the genesis superblock
    base::Bytes aRoot;  // the root inode's address
  };
  struct Case {
    const char* name;
    // Prepares the store; gives the journal block the reference names, if any.
    std::function<std::optional<base::Bytes>(Fixture&, const Prepared&)> prepare;
    // In these cases the two values go together: a journal that cannot be read blocks writes and
    // stays referenced, while one that brings nothing new is dropped.
    bool readOnly;
    bool keptReference;
  };
  // A base other than the mounted root, so the journal cannot be matched by its base. The tree has
  // to show that its changes are already there.
  const base::Bytes otherBase(48, 0x01);
  const Case testCase[] = {
      {"sans reference", [](Fixture&, const Prepared&) { return std::optional<base::Bytes>{}; },
       false, false},
      {"bloc absent",
       [](Fixture&, const Prepared&) { return std::optional(base::Bytes(48, 0xEE)); }, true, true},
      {"pas un journal", [](Fixture&, const Prepared& c) { return std::optional(c.head); }, true,
       true},
      {"bloc substitue",
       [](Fixture& b, const Prepared& c) {
         // The journal is well formed and sealed under the right key, but it sits under an address
         // that is not its own, so it counts as unreadable.
         const base::Bytes a(48, 0xAB);
         commit::Journal j = commit::NewJournal(c.head);
         b.substituting->Substitute(a, b.sealOnly(*j.Marshal(suite)));
         return std::optional(a);
       },
       true, true},
      {"journal vide",
       [](Fixture& b, const Prepared& c) { return std::optional(b.writeJournal(c.head, {})); },
       false, false},
      {"deja publie",
       [&](Fixture& b, const Prepared& c) {
         // The journal gives NodeID 3 the address the tree already holds for it.
         return std::optional(b.writeJournal(otherBase, {{3, c.aRoot}}));
       },
       false, false},
      {"suppression deja publiee",
       [&](Fixture& b, const Prepared&) {
         // NodeID 4 is not in the tree, so its removal has nothing left to do.
         return std::optional(b.writeJournal(otherBase, {{4, RemovedMarker()}}));
       },
       false, false},
  };
  for (const Case& c : testCase) {
    SCOPED_TRACE(c.name);
    Fixture b;
    b.Format();
    Prepared ctx;
    {
      // This mount uses the fixture's configuration, which has no journal reference, and only
      // serves to learn the two addresses. The scope releases the volume before the mount under
      // test.
      auto v0 = b.Mount();
      ctx.head = internals(*v0).etat().second;
      ctx.aRoot = *internals(*v0).tree().adresseDansArbre(
          base::Background(), internals(*v0).etat().first->InodeRoot, kGen, 3);
    }
    std::optional<base::Bytes> block = c.prepare(b, ctx);
    if (block) {
      // Sequence 0 expects that no reference exists yet; the swap creates it at sequence 1.
      ASSERT_TRUE(b.wal->CompareAndSwap(0, *block));
    }

    base::LogCapture capture;
    Config cfg = b.Config();
    // Only this configuration names the journal, so this mount is the first to replay it.
    cfg.JournalRef = b.wal.get();
    auto m = Mount(b.ctx, cfg, b.Options());
    ASSERT_TRUE(m) << m.error().Text();
    Volume& v = **m;
    const auto remaining = b.mem.PeekWAL(b.container, b.pseudonym);
    EXPECT_EQ(remaining.has_value(), c.keptReference);
    // A kept reference is still at sequence 1 from the swap above; without one the sequence is 0.
    EXPECT_EQ(internals(v).publicationState().journalSeq, c.keptReference ? 1u : 0u);
    if (c.readOnly) {
      EXPECT_EQ(v.LectureSeule(), (std::pair<bool, std::string>{true, "journal-illisible"}));
      EXPECT_TRUE(base::Is(internals(v).notices().verifierEcriture(), ErrReadOnly));
      EXPECT_NE(capture.Text().find("[velmorfs] VOLUME EN LECTURE SEULE (journal-illisible) : "),
                std::string::npos);
      if (remaining) {
        // The reference must still name the same block: the mount has not replaced the journal it
        // could not read.
        EXPECT_EQ(remaining->Value, *block);
      }
    } else {
      EXPECT_FALSE(v.LectureSeule().first);
      EXPECT_FALSE(internals(v).notices().verifierEcriture());
    }
    // Reads are served either way.
    EXPECT_TRUE(v.Readdir(b.ctx, 3));
  }
}

TEST(Mount, JournalReferenceUnreadableFailsTheMount) {
  Fixture b;
  b.Format();
  // An unreadable reference is treated more strictly than an unreadable journal block, which only
  // makes the volume read-only: here the mount cannot learn whether there is a journal at all.
  b.mem.FailCall(MemStore::Op::kReadWAL, 0, store::ErrStoreClosed);
  Config cfg = b.Config();
  cfg.JournalRef = b.wal.get();
  auto m = Mount(b.ctx, cfg, b.Options());
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), store::ErrStoreClosed));
  EXPECT_TRUE(startsPer(m.error(), "volume: lecture de la reference de journal: "))
      << m.error().Text();
}

// --- The block writer ------------------------------------------------------------------

TEST(Mount, BlockWriterByClass) {
  Fixture b;
  b.Format();
  auto v = b.Mount();
  auto f = internals(*v).currentFormatter();
  ASSERT_TRUE(f);
  fileEcriture& file = internals(*v).fileBlocs();
  const base::Bytes plain(block::kPlaintextSize, 0x21);
  const base::Bytes otherKey(32, 0x33);

  // Another key than the tree key: stored at once, never queued.
  const uint64_t puts = b.mem.Calls(MemStore::Op::kPut);
  auto a = f->writeBlockClasse(b.ctx, plain, otherKey, kClassInode);
  ASSERT_TRUE(a);
  EXPECT_EQ(b.mem.Calls(MemStore::Op::kPut), puts + 1);
  EXPECT_TRUE(b.mem.Has(*a));
  EXPECT_TRUE(file.vide());
  EXPECT_EQ(file.recents().lire(*a), nullptr);

  // The tree key: queued with its class and kept as a recent block.
  auto i = f->writeBlockClasse(b.ctx, plain, f->kTree.View(), kClassInode);
  ASSERT_TRUE(i);
  // A page written this way also enters the structure cache, which writeBlockClasse leaves alone.
  // That is why the structure() lookups below differ for the two addresses.
  auto p = f->writePageEnCache(b.ctx, base::Bytes(block::kPlaintextSize, 0x22));
  ASSERT_TRUE(p);
  EXPECT_EQ(b.mem.Calls(MemStore::Op::kPut), puts + 1);
  EXPECT_FALSE(b.mem.Has(*i));
  auto classes = file.candidats();
  EXPECT_EQ(classes[std::string(base::AsText(*i))], kClassInode);
  EXPECT_EQ(classes[std::string(base::AsText(*p))], kClassPage);
  EXPECT_NE(file.recents().lire(*i), nullptr);
  EXPECT_EQ(internals(*v).structure().lire(*i), nullptr);
  EXPECT_NE(file.recents().lire(*p), nullptr);
  EXPECT_NE(internals(*v).structure().lire(*p), nullptr);

  // The 32nd data block sends the data blocks, not the structure blocks.
  for (int k = 0; k < 32; ++k) {
    base::Bytes content(100, static_cast<uint8_t>(k));
    // Content blocks are queued although their key is not the tree key; the direct write seen
    // above concerns writeBlockClasse.
    ASSERT_TRUE(f->writeContentBlock(b.ctx, content, otherKey));
    // Rounds 0 to 30 queue 31 blocks, one below the threshold, so no batch may have started yet.
    if (k < 31) {
      EXPECT_EQ(file.batchesInProgress(), 0u);
    }
  }
  // The batch is sent in the background, and the counts below hold only once it has finished.
  file.waitSends();
  EXPECT_EQ(b.mem.Calls(MemStore::Op::kPutBatch), 1u);
  EXPECT_EQ(file.nombreDonnees(), 0u);
  // The two blocks left are the inode block and the page queued above under the tree key.
  EXPECT_EQ(file.structureEnFile(), 2u);

  // A space refusal of a direct write is kept for settling.
  b.mem.RefuseBlocks([](const store::Block&) { return store::ErrQuotaExceeded; });
  // The refusal is seen twice: the caller gets it as the result of the write, and the queue keeps
  // it until prendreRefus takes it.
  auto refusal = f->writeBlockSync(b.ctx, plain, otherKey);
  ASSERT_FALSE(refusal);
  EXPECT_TRUE(base::Is(refusal.error(), store::ErrQuotaExceeded));
  EXPECT_TRUE(startsPer(refusal.error(), "volume: ecriture d un bloc: ")) << refusal.error().Text();
  EXPECT_TRUE(base::Is(file.prendreRefus(), store::ErrQuotaExceeded));
}

// --- The store's history -----------------------------------------------------------------

class historyTest final : public Historique {
 public:
  base::Bytes Moi() override { return {}; }
  base::Result<std::vector<store::RacineConsignee>> Racines(const base::Context&,
                                                            int limit) override {
    // The count includes failing calls. The roots are returned whole, whatever the limit, so the
    // filtering seen in the test is the reader's own.
    ++calls;
    lastLimit = limit;
    if (err) return base::Fail(err);
    return roots;
  }
  base::Result<int64_t> Ramener(const base::Context&, base::TimePoint) override { return 0; }

  std::vector<store::RacineConsignee> roots;
  base::Error err;
  int calls = 0;
  int lastLimit = 0;
};

TEST(Mount, HistoryIsCachedAndPrefetched) {
  Fixture b;
  b.Format();
  const commit::Superblock genesis = *internals(*b.Mount()).etat().first;
  commit::Superblock next = genesis;
  next.CommitCounter = 2;
  // This superblock is stored but the reference does not name it, so the mount neither reads nor
  // caches it.
  const base::Bytes a1 = b.writeSuperblock(next);
  const base::Bytes unknown(48, 0x61);
  const base::Bytes substituted(48, 0x62);
  // This address answers with the sealed bytes of a1, which open and parse but do not match it.
  b.substituting->Substitute(substituted, *b.mem.Raw(a1));

  historyTest h;
  const auto root = [](base::Bytes a, uint64_t seq) {
    return store::RacineConsignee{std::move(a), seq, {}, {}};
  };
  // The roots are a valid one, one with a 10-byte address, one without a block, a substituted one,
  // and the genesis root, which the mount itself caches.
  h.roots = {root(a1, 5), root(base::Bytes(10, 1), 4), root(unknown, 3), root(substituted, 2),
             root(b.ref->Read()->Addr, 1)};
  Config cfg = b.Config();
  cfg.Historique = &h;
  auto v = b.Mount(cfg);

  auto r = internals(*v).superblockReads().racinesConsignees(base::Background());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 4u);  // the 10-byte root is dropped
  // The dropped root stood second, so the next one moves up and the order is kept.
  EXPECT_EQ((*r)[1].Valeur, unknown);
  EXPECT_EQ(h.lastLimit, 10'000);
  // At 29 seconds the list is still younger than 30 and is reused; 2 seconds more make it 31, and
  // the history is read again.
  b.clock.Advance(29s);
  ASSERT_TRUE(internals(*v).superblockReads().racinesConsignees(base::Background()));
  EXPECT_EQ(h.calls, 1);
  b.clock.Advance(2s);
  ASSERT_TRUE(internals(*v).superblockReads().racinesConsignees(base::Background()));
  EXPECT_EQ(h.calls, 2);
  // A new head reads again at once.
  internals(*v).poserEtat(std::make_shared<commit::Superblock>(next), a1);
  // The clock has not moved since the last read; the changed head alone makes the list stale.
  ASSERT_TRUE(internals(*v).superblockReads().racinesConsignees(base::Background()));
  EXPECT_EQ(h.calls, 3);
  // A failure is returned and retried at the next call.
  b.clock.Advance(31s);
  h.err = store::ErrRateCapped;
  EXPECT_TRUE(
      base::Is(internals(*v).superblockReads().racinesConsignees(base::Background()).error(),
               store::ErrRateCapped));
  h.err = {};
  ASSERT_TRUE(internals(*v).superblockReads().racinesConsignees(base::Background()));
  EXPECT_EQ(h.calls, 5);

  // Only superblocks that open under their own address are cached.
  cacheSuperblocs& cache = internals(*v).superblockReads().cache();
  // Listing the roots does not open them, so a1 is not cached before the prefetch.
  ASSERT_FALSE(cache.connu(a1));
  // Three addresses are missing from the cache: a1, unknown and substituted. They fit in one lot
  // of 64, hence the single batch. Only a1 comes back with a block that matches its address.
  internals(*v).superblockReads().prechargerSuperblocs(b.ctx);
  EXPECT_TRUE(cache.connu(a1));
  EXPECT_FALSE(cache.connu(unknown));
  EXPECT_FALSE(cache.connu(substituted));
  EXPECT_EQ(b.substituting->Batches(), 1u);
}

}  // namespace
}  // namespace velmorfs::volume
