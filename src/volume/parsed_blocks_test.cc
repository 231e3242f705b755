#include "volume/parsed_blocks.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "crypto/suite.h"
#include "inode/errors.h"
#include "inode/inode.h"
#include "namespace/errors.h"
#include "volume/deferred_directories.h"

namespace velmorfs::volume {
namespace {

base::Bytes blockAddr(char c) { return base::Bytes(48, static_cast<uint8_t>(c)); }

// A fresh plaintext object holding an entry block with these names, NodeIDs
// from 10 up.
Plaintext entryBlockOf(const std::vector<std::string>& names) {
  namespace_::EntryBlock b = namespace_::NewEntryBlock(1);
  uint64_t id = 10;
  for (const std::string& n : names) EXPECT_TRUE(b.Append(id++, namespace_::kTypeFile, n));
  auto plain = b.Marshal();
  EXPECT_TRUE(plain) << plain.error().Text();
  return std::make_shared<const base::Bytes>(std::move(*plain));
}

std::vector<std::string> namesOf(const namespace_::EntryBlock& b) {
  std::vector<std::string> out;
  for (const namespace_::Entry& e : b.Live()) out.push_back(e.Name);
  return out;
}

// The parse given for a plaintext is the parse of that plaintext, whatever
// was parsed before under the same address: a block read again, or a
// waiting directory's block rebuilt after a change, is never answered with
// what an earlier plaintext held.
TEST(ParsedBlocksTest, GivesTheParseOfThePlaintextAtHand) {
  parsedBlocks cache(4);
  const Plaintext first = entryBlockOf({"a", "b"});
  auto p1 = cache.entries(blockAddr('A'), first);
  ASSERT_TRUE(p1) << p1.error().Text();
  EXPECT_EQ(namesOf(**p1), (std::vector<std::string>{"a", "b"}));
  auto again = cache.entries(blockAddr('A'), first);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *p1) << "the same plaintext is parsed once";

  struct Case {
    const char* name;
    Plaintext plaintext;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"other bytes under the same address", entryBlockOf({"a", "c"}), {"a", "c"}},
      {"equal bytes in another object", entryBlockOf({"a", "b"}), {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = cache.entries(blockAddr('A'), c.plaintext);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(namesOf(**p), c.names);
    EXPECT_NE(*p, *p1);
  }

  // Each plaintext dropped before the next is made, most often where the
  // last one lay: no later one is answered with an earlier one's parse.
  for (char c = 'a'; c < 'i'; ++c) {
    const std::string name(1, c);
    auto p = cache.entries(blockAddr('R'), entryBlockOf({name}));
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(namesOf(**p), std::vector<std::string>{name});
  }
}

// A file's indirect block is parsed once for a plaintext, and a new
// plaintext under the same address (the block rewritten) is parsed anew.
TEST(ParsedBlocksTest, IndirectBlocksByPlaintext) {
  const crypto::Suite& suite = crypto::DefaultSuite();
  const auto plaintextWith = [&](uint8_t byte) {
    extent::IndirectBlock b = extent::NewIndirect(1, suite);
    EXPECT_FALSE(b.Set(suite, 5, base::Bytes(suite.AddressLen, byte)));
    auto plain = b.Marshal(suite);
    EXPECT_TRUE(plain) << plain.error().Text();
    return std::make_shared<const base::Bytes>(std::move(*plain));
  };
  parsedBlocks cache(4);
  const Plaintext first = plaintextWith(0x11);
  auto p1 = cache.indirect(suite, blockAddr('N'), first);
  ASSERT_TRUE(p1) << p1.error().Text();
  EXPECT_EQ((*p1)->Get(5).value_or(base::Bytes{}), base::Bytes(suite.AddressLen, 0x11));
  auto again = cache.indirect(suite, blockAddr('N'), first);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *p1) << "the same plaintext is parsed once";
  auto rewritten = cache.indirect(suite, blockAddr('N'), plaintextWith(0x22));
  ASSERT_TRUE(rewritten);
  EXPECT_EQ((*rewritten)->Get(5).value_or(base::Bytes{}), base::Bytes(suite.AddressLen, 0x22));
}

// A directory's inode is parsed once for a plaintext; the inode rewritten
// under the same address (the directory changed while it waits in memory)
// is parsed anew, so a lookup never follows the entry block it named before.
TEST(ParsedBlocksTest, InodesByPlaintext) {
  const auto plaintextNaming = [](uint8_t entriesByte) {
    inode::Inode ino = inode::New(1, 42, inode::Type::Directory, inode::Timestamp{1000, 0});
    ino.Direct[0] = base::Bytes(inode::kAddressLen, entriesByte);
    ino.DirIndex = inode::DirIndexRoot{base::Bytes(inode::kAddressLen, 0x77), 1};
    auto plain = ino.Marshal();
    EXPECT_TRUE(plain) << plain.error().Text();
    return std::make_shared<const base::Bytes>(std::move(*plain));
  };
  parsedBlocks cache(4);
  const Plaintext first = plaintextNaming(0x11);
  auto p1 = cache.inode(blockAddr('D'), first);
  ASSERT_TRUE(p1) << p1.error().Text();
  EXPECT_EQ((*p1)->NodeID, 42u);
  EXPECT_EQ((*p1)->Direct[0], base::Bytes(inode::kAddressLen, 0x11));
  auto again = cache.inode(blockAddr('D'), first);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *p1) << "the same plaintext is parsed once";
  auto rewritten = cache.inode(blockAddr('D'), plaintextNaming(0x22));
  ASSERT_TRUE(rewritten) << rewritten.error().Text();
  EXPECT_EQ((*rewritten)->Direct[0], base::Bytes(inode::kAddressLen, 0x22));
  // The same address's other kinds of parse do not answer for the inode.
  EXPECT_FALSE(cache.entries(blockAddr('D'), first));
}

// A block named by its content address holds the same bytes whatever object
// they were read into, so its kept parse answers without a read; a
// provisional address (a waiting directory's block, rebuilt under the same
// address after each change) never does.
TEST(ParsedBlocksTest, KnownOnlyUnderContentAddresses) {
  parsedBlocks cache(8);
  struct Case {
    const char* name;
    base::Bytes addr;
    bool known;
  };
  const Case cases[] = {
      {"content address", blockAddr('C'), true},
      {"provisional entry block", deferredDirectories::entriesAddress(7), false},
      {"provisional inode", deferredDirectories::inodeAddress(7), false},
      {"kept file inode", deferredDirectories::keptInodeAddress(7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Plaintext block = entryBlockOf({"a"});
    auto parsed = cache.entries(c.addr, block);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    const std::shared_ptr<const namespace_::EntryBlock> known = cache.knownEntries(c.addr);
    if (c.known) {
      EXPECT_EQ(known, *parsed);
    } else {
      EXPECT_EQ(known, nullptr);
    }
    EXPECT_EQ(cache.knownIndex(c.addr), nullptr) << "another kind of parse is not known";
  }
  EXPECT_EQ(cache.knownEntries(blockAddr('U')), nullptr) << "nothing kept";
}

// The caches' keys: the provisional addresses of waiting blocks share their
// first 32 bytes, and each must still hash apart from the others and from
// content addresses, or every look-up walks them all in one bucket.
TEST(AddressKeysTest, AddressesOfEveryKindHashApart) {
  std::vector<base::Bytes> addrs;
  for (const uint64_t n : {1ull, 2ull, 3ull, 256ull, 1ull << 40}) {
    addrs.push_back(deferredDirectories::inodeAddress(n));
    addrs.push_back(deferredDirectories::entriesAddress(n));
    addrs.push_back(deferredDirectories::indexAddress(n));
    addrs.push_back(deferredDirectories::pageAddress(n));
    addrs.push_back(deferredDirectories::keptInodeAddress(n));
  }
  for (char c : {'A', 'B'}) addrs.push_back(blockAddr(c));
  base::Bytes longOne(16000, 0x33);
  addrs.push_back(longOne);
  longOne.back() = 0x34;
  addrs.push_back(longOne);
  std::set<size_t> hashes;
  for (const base::Bytes& a : addrs) hashes.insert(AddressHash{}(base::AsText(a)));
  EXPECT_EQ(hashes.size(), addrs.size());
}

TEST(ParsedBlocksTest, ParseErrorsAreReturnedAndNothingIsKept) {
  parsedBlocks cache(4);
  const Plaintext shortOne = std::make_shared<const base::Bytes>(base::Bytes(10, 0));
  struct Case {
    const char* name;
    std::function<base::Error()> read;
    base::Error want;
  };
  const Case cases[] = {
      {"entry block", [&] { return cache.entries(blockAddr('E'), shortOne).error(); },
       namespace_::ErrShortBuffer},
      {"index page", [&] { return cache.index(blockAddr('I'), shortOne).error(); },
       namespace_::ErrShortBuffer},
      {"table page",
       [&] { return cache.page(crypto::DefaultSuite(), blockAddr('P'), shortOne).error(); },
       inode::ErrShortBuffer},
      {"inode", [&] { return cache.inode(blockAddr('O'), shortOne).error(); },
       inode::ErrShortBuffer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(base::Is(c.read(), c.want));
  }
  EXPECT_EQ(cache.size(), 0u);

  // A block of one kind asked for as another is that parser's error.
  const Plaintext block = entryBlockOf({"a"});
  ASSERT_TRUE(cache.entries(blockAddr('E'), block));
  EXPECT_FALSE(cache.index(blockAddr('E'), block));
  auto p = cache.entries(blockAddr('E'), block);
  ASSERT_TRUE(p);
  EXPECT_EQ(namesOf(**p), std::vector<std::string>{"a"});
}

TEST(ParsedBlocksTest, EvictsTheLeastRecentlyUsed) {
  parsedBlocks cache(2);
  const Plaintext a = entryBlockOf({"a"}), b = entryBlockOf({"b"}), c = entryBlockOf({"c"});
  auto pa = cache.entries(blockAddr('A'), a);
  auto pb = cache.entries(blockAddr('B'), b);
  ASSERT_TRUE(pa && pb);
  ASSERT_TRUE(cache.entries(blockAddr('A'), a));  // A used last
  ASSERT_TRUE(cache.entries(blockAddr('C'), c));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(*cache.entries(blockAddr('A'), a), *pa) << "A stays";
  EXPECT_NE(*cache.entries(blockAddr('B'), b), *pb) << "B was evicted and is parsed again";

  parsedBlocks none(0);
  ASSERT_TRUE(none.entries(blockAddr('A'), a));
  EXPECT_EQ(none.size(), 0u);
}

}  // namespace
}  // namespace velmorfs::volume
