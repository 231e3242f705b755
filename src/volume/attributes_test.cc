// Attributes, truncation and extension, extended attributes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "extent/map.h"
#include "inode/errors.h"
#include "store/errors.h"
#include "volume/errors.h"
#include "volume/file_fixture_test.h"

namespace velmorfs::volume::files {
namespace {

using namespace std::chrono_literals;
using Op = testing::MemStore::Op;

// Splits the clock's time into the two parts an inode timestamp stores. floor, not a truncating
// cast, keeps the second part from going negative: a quarter of a second before the epoch becomes
// -1 second plus three quarters, so the cast to uint32_t holds.
inode::Timestamp now(const base::ManualClock& h) {
  const auto s = std::chrono::floor<std::chrono::seconds>(h.Now().time_since_epoch());
  return inode::Timestamp{s.count(),
                          static_cast<uint32_t>((h.Now().time_since_epoch() - s).count())};
}

// 200,000 bytes cut to 10,000 then grown again: block 0 is re-sealed with
// zeros from byte 10,000, blocks 1 to 3 lose their pointers, and the grown
// range reads zeros; whether the blocks wait in the queue or sit in the
// store.
TEST(Attributs, TruncationThenExtension) {
  for (const bool published : {false, true}) {
    SCOPED_TRACE(published ? "publie" : "en file");
    Fixture b;
    const uint64_t n = b.create();
    b.write(n, pattern(200000, 1), 0);
    if (published) {
      ASSERT_FALSE(b.v->Flush(b.ctx));
    }
    // Pointers and put count are both taken before the cut: the checks below compare against them,
    // as the earlier writes and the flush may have done puts of their own.
    const inode::Inode before = b.inode(n);
    const uint64_t puts = b.mem.Calls(Op::kPut);

    ASSERT_FALSE(b.v->Truncate(b.ctx, n, 10000));
    const inode::Inode cut = b.inode(n);
    EXPECT_EQ(cut.RealSize, 10000u);
    EXPECT_NE(cut.Direct[0], before.Direct[0]);
    // The tail block went to the store at once.
    EXPECT_EQ(b.mem.Calls(Op::kPut), puts + 1);
    EXPECT_TRUE(b.mem.Has(cut.Direct[0]));
    // 200,000 bytes span blocks 0 to 3 of 65,536 bytes, all under direct pointers. The new end,
    // 10,000, lies in block 0, so that one alone keeps a pointer.
    for (size_t i = 1; i < inode::kDirectPointers; ++i) EXPECT_TRUE(cut.Direct[i].empty()) << i;
    EXPECT_TRUE(cut.Indirect1.empty());
    // The read asks for 20,000 bytes and gets 10,000: it stops at the new size instead of padding
    // with zeros.
    EXPECT_EQ(b.read(n, 0, 20000), base::Bytes(pattern(10000, 1)));

    ASSERT_FALSE(b.v->Truncate(b.ctx, n, 200000));
    base::Bytes expected = pattern(10000, 1);
    expected.resize(200000, 0);
    EXPECT_EQ(b.read(n, 0, 200000), expected);
    // A write past the end also finds zeros before it.
    b.write(n, pattern(10, 2), 250000);
    // Straddles the first cut: ten bytes of the pattern, then twenty zeros where old data used to
    // be.
    EXPECT_EQ(b.read(n, 9990, 30), base::Bytes(expected.begin() + 9990, expected.begin() + 10020));
    // Block 3 runs from 196,608 to 262,144, so this gap shares its block with the ten bytes just
    // written at 250,000. Neither the old tail of that block nor the new write may show in it.
    EXPECT_EQ(b.read(n, 200000, 50000), base::Bytes(50000, 0));
  }
}

// Runs one cut per row against a sparse file and checks each level of the pointer tree. Blocks 0
// to 11 hang from Direct, the next kP from Indirect1 and those after from Indirect2, whose own
// entries each cover kP blocks; hence offsets written as 12 + x and 12 + kP + x.
TEST(Attributs, TruncationCases) {
  struct Case {
    const char* name;
    std::vector<uint64_t> blocks;  // each written with 100 bytes at its start
    uint64_t size;
    bool blockWritten;               // a tail block is re-sealed
    std::vector<int64_t> indirect1;  // pointers left under Indirect1
    std::vector<int64_t> indirect2;  // under Indirect2's block; empty: no Indirect2
  };
  // The re-sealing flag depends on whether the cut lands inside a written block. At (12 + 50) * kB
  // + 7 the tail would be block 62, a hole, so nothing is put; at (12 + 5) * kB + 7 it is block
  // 17, which holds data and is put again. In the last row block 12 + 2 * kP + 1 sits under entry
  // 1 of Indirect2, which goes, leaving entry 0.
  const Case testCase[] = {
      {"multiple de 65 536", {0, 1, 2, 3}, 2 * kB, false, {}, {}},
      {"a zero", {0, 5, 12 + 3, 12 + kP + 2}, 0, false, {}, {}},
      {"dans le premier indirect",
       {0, 12 + 5, 12 + 100, 12 + kP + 3},
       (12 + 50) * kB + 7,
       false,
       {5},
       {}},
      {"dans un bloc du premier indirect", {12 + 5, 12 + 100}, (12 + 5) * kB + 7, true, {5}, {}},
      {"dans le deuxieme indirect",
       {12 + 5, 12 + kP + 3, 12 + kP + 1000, 12 + 2 * kP + 1},
       (12 + kP + 500) * kB,
       false,
       {5},
       {0}},
  };
  for (const Case& c : testCase) {
    SCOPED_TRACE(c.name);
    Fixture b;
    const uint64_t n = b.create();
    for (const uint64_t block : c.blocks) b.write(n, pattern(100, 1), block * kB);
    const uint64_t puts = b.mem.Calls(Op::kPut);
    ASSERT_FALSE(b.v->Truncate(b.ctx, n, c.size));
    // Counts data blocks re-sealed by the cut itself. Indirect blocks that lose pointers are not
    // put at this point: the last row drops some and still expects zero.
    EXPECT_EQ(b.mem.Calls(Op::kPut) - puts, c.blockWritten ? 1u : 0u);
    const inode::Inode ino = b.inode(n);
    EXPECT_EQ(ino.RealSize, c.size);
    for (size_t i = 0; i < inode::kDirectPointers; ++i) {
      const bool written = std::ranges::find(c.blocks, i) != c.blocks.end();
      // A direct pointer is empty for a hole or for a block starting at or past the new size. A
      // block the cut goes through starts before it and keeps a pointer.
      EXPECT_EQ(ino.Direct[i].empty(), !written || i * kB >= c.size) << i;
    }
    if (c.indirect1.empty()) {
      EXPECT_TRUE(ino.Indirect1.empty());
    } else {
      // Asserted, not merely expected, so that an empty pointer is not followed on the next line.
      ASSERT_FALSE(ino.Indirect1.empty());
      EXPECT_EQ(presents(b.indirect(ino.Indirect1)), c.indirect1);
    }
    if (c.indirect2.empty()) {
      EXPECT_TRUE(ino.Indirect2.empty());
    } else {
      ASSERT_FALSE(ino.Indirect2.empty());
      EXPECT_EQ(presents(b.indirect(ino.Indirect2)), c.indirect2);
      // Below it, block 12 + 1,364 + 3 stays and 12 + 1,364 + 1,000 goes.
      EXPECT_EQ(presents(b.indirect(*b.indirect(ino.Indirect2).Get(0))), std::vector<int64_t>{3});
    }
    // Growing back: everything from the cut on reads as zeros.
    const uint64_t far = (c.blocks.back() + 1) * kB;
    // The block lists are in ascending order, so this size covers the last written block whole and
    // the reads below get their full 100 bytes.
    ASSERT_FALSE(b.v->Truncate(b.ctx, n, far));
    for (const uint64_t block : c.blocks) {
      base::Bytes expected = pattern(100, 1);
      for (size_t i = 0; i < expected.size(); ++i) {
        // With the cut at (12 + 5) * kB + 7, block 17 keeps its first 7 pattern bytes and the
        // other 93 must be zeros.
        if (block * kB + i >= c.size) expected[i] = 0;
      }
      EXPECT_EQ(b.read(n, block * kB, 100), expected) << block;
    }
  }
}

TEST(Attributs, UnchangedSizeAndRefusals) {
  Fixture b;
  const uint64_t n = b.create();
  b.write(n, pattern(1000, 1), 0);
  const inode::Inode before = b.inode(n);
  // Without this step an unwanted update of Modified would give the same time and go unnoticed.
  b.clock.Advance(5s);
  ASSERT_FALSE(b.v->Truncate(b.ctx, n, 1000));
  const inode::Inode after = b.inode(n);
  EXPECT_EQ(after.Modified, before.Modified);
  EXPECT_EQ(after.Direct, before.Direct);
  EXPECT_EQ(after.RealSize, 1000u);

  // A tail block the store refuses leaves the inode as it was.
  b.mem.FailCall(Op::kPut, b.mem.Calls(Op::kPut) + 1, store::ErrStoreClosed);
  // A size of 10 falls inside block 0, so the cut needs a put, the very call set to fail. Size and
  // content must both survive, which means the inode may change only after the store has accepted
  // the tail.
  const base::Error refusal = b.v->Truncate(b.ctx, n, 10);
  EXPECT_TRUE(base::Is(refusal, store::ErrStoreClosed)) << refusal.Text();
  EXPECT_EQ(b.inode(n).RealSize, 1000u);
  EXPECT_EQ(b.read(n, 0, 1000), pattern(1000, 1));

  const uint64_t max = extent::MaxFileSize(crypto::DefaultSuite());
  EXPECT_TRUE(base::Is(b.v->Truncate(b.ctx, n, max + 1), ErrMaximumSize));
  EXPECT_EQ(b.inode(n).RealSize, 1000u);
  // The largest size is only a size: its range reads as a hole.
  ASSERT_FALSE(b.v->Truncate(b.ctx, n, max));
  // Twenty bytes are asked for and ten come back, since the read is clipped at the end of the file
  // even at the largest size.
  EXPECT_EQ(b.read(n, max - 10, 20), base::Bytes(10, 0));
  ASSERT_FALSE(b.v->Truncate(b.ctx, n, 0));
  EXPECT_EQ(b.inode(n).RealSize, 0u);

  const auto dir = b.v->Mkdir(b.ctx, inode::kRootNodeID, "d");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(base::Is(b.v->Truncate(b.ctx, *dir, 0), ErrIsDirectory));
  // A size given through Setattr meets the same directory check as Truncate.
  ChangementsAttributs size;
  size.AvecTaille = true;
  EXPECT_TRUE(base::Is(b.v->Setattr(b.ctx, *dir, size), ErrIsDirectory));
  EXPECT_TRUE(base::Is(b.v->Truncate(b.ctx, 999, 0), ErrNodeAbsent));
}

TEST(Attributs, Setattr) {
  Fixture b;
  const uint64_t n = b.create();
  b.write(n, pattern(1000, 1), 0);
  const inode::Inode before = b.inode(n);

  b.clock.Advance(3s);
  // The Avec flags say which fields apply. With the mode alone, Changed moves to the clock's time
  // while Modified stays.
  ChangementsAttributs mode;
  mode.AvecMode = true;
  mode.Mode = 0640;
  ASSERT_FALSE(b.v->Setattr(b.ctx, n, mode));
  inode::Inode ino = b.inode(n);
  EXPECT_EQ(ino.ModePOSIX, 0640u);
  EXPECT_EQ(ino.Changed, now(b.clock));
  EXPECT_EQ(ino.Modified, before.Modified);

  // Every change at once: an explicit modification time wins over the one
  // that the size change sets.
  b.clock.Advance(3s);
  ChangementsAttributs all;
  all.AvecTaille = true;
  all.Taille = 10;
  all.AvecAttributs = true;
  all.Attributs = 0x20;
  all.AvecModification = true;
  all.Modification = {1'600'000'000, 7};
  all.AvecAcces = true;
  all.Acces = {1'600'000'001, 8};
  all.AvecCreation = true;
  all.Creation = {1'500'000'000, 9};
  ASSERT_FALSE(b.v->Setattr(b.ctx, n, all));
  ino = b.inode(n);
  EXPECT_EQ(ino.RealSize, 10u);
  // This request carried no mode, so the one set earlier has to remain.
  EXPECT_EQ(ino.ModePOSIX, 0640u);
  EXPECT_EQ(ino.WindowsAtt, 0x20u);
  EXPECT_EQ(ino.Modified, all.Modification);
  EXPECT_EQ(ino.Accessed, all.Acces);
  EXPECT_EQ(ino.Created, all.Creation);
  // Changed follows the clock even when the three other times are given explicitly.
  EXPECT_EQ(ino.Changed, now(b.clock));
  EXPECT_EQ(b.read(n, 0, 100), base::Bytes(pattern(10, 1)));

  // A size change alone sets Modified to now.
  b.clock.Advance(3s);
  ChangementsAttributs size;
  size.AvecTaille = true;
  size.Taille = 5;
  ASSERT_FALSE(b.v->Setattr(b.ctx, n, size));
  EXPECT_EQ(b.inode(n).Modified, now(b.clock));
}

TEST(Attributs, ExtendedAttributes) {
  Fixture b;
  const uint64_t n = b.create();
  const base::Bytes un = {1}, two = {2, 2}, three = {3, 3, 3}, four = {4};
  ASSERT_FALSE(b.v->Setxattr(b.ctx, n, "user.a", un));
  ASSERT_FALSE(b.v->Setxattr(b.ctx, n, "user.b", two));
  ASSERT_FALSE(b.v->Setxattr(b.ctx, n, "user.A", three));  // case matters
  ASSERT_FALSE(b.v->Setxattr(b.ctx, n, "user.a", four));   // replaced in place
  // Names come back in order of first insertion; replacing the value of user.a keeps its place at
  // the front.
  EXPECT_EQ(*b.v->Listxattr(b.ctx, n), (std::vector<std::string>{"user.a", "user.b", "user.A"}));
  EXPECT_EQ(*b.v->Getxattr(b.ctx, n, "user.a"), four);
  EXPECT_EQ(*b.v->Getxattr(b.ctx, n, "user.A"), three);
  // user.b exists, so finding user.B would mean that lookups ignore case.
  EXPECT_TRUE(base::Is(b.v->Getxattr(b.ctx, n, "user.B").error(), ErrAttributeAbsent));

  // Kept across a flush and a remount, in order.
  b.remount();
  EXPECT_EQ(*b.v->Listxattr(b.ctx, n), (std::vector<std::string>{"user.a", "user.b", "user.A"}));
  EXPECT_EQ(*b.v->Getxattr(b.ctx, n, "user.b"), two);

  // Removing an absent name records nothing.
  const size_t records = b.records();
  EXPECT_TRUE(base::Is(b.v->Removexattr(b.ctx, n, "user.c"), ErrAttributeAbsent));
  EXPECT_EQ(b.records(), records);
  ASSERT_FALSE(b.v->Removexattr(b.ctx, n, "user.b"));
  EXPECT_EQ(*b.v->Listxattr(b.ctx, n), (std::vector<std::string>{"user.a", "user.A"}));
  ASSERT_FALSE(b.v->Removexattr(b.ctx, n, "user.a"));
  ASSERT_FALSE(b.v->Removexattr(b.ctx, n, "user.A"));
  EXPECT_TRUE(b.v->Listxattr(b.ctx, n)->empty());
  // Removing the last name leaves the inode's section itself empty, not an encoded list of zero
  // entries.
  EXPECT_TRUE(b.inode(n).Xattrs.empty());
}

TEST(Attributs, ExtendedAttributesRefused) {
  Fixture b;
  const uint64_t n = b.create();
  const base::Error long_ = b.v->Setxattr(b.ctx, n, std::string(1021, 'n'), base::Bytes{1});
  EXPECT_TRUE(base::Is(long_, inode::ErrNameTooLong)) << long_.Text();
  ASSERT_FALSE(b.v->Setxattr(b.ctx, n, std::string(1020, 'n'), base::Bytes{1}));
  // Removed to make room: its 1,021 bytes of name and value on top of the 16,011 counted below
  // would exceed 16,384.
  ASSERT_FALSE(b.v->Removexattr(b.ctx, n, std::string(1020, 'n')));
  // 4 + 6 + 1 + 16,000 bytes: within the 16,384 of the section.
  const base::Bytes large(16000, 0x61);
  ASSERT_FALSE(b.v->Setxattr(b.ctx, n, "g", large));
  // Name and value add 1,001 bytes to the 16,011 in use, which passes the limit. The refused call
  // must leave both the list and g intact.
  const base::Error too = b.v->Setxattr(b.ctx, n, "h", base::Bytes(1000, 0x62));
  EXPECT_TRUE(base::Is(too, inode::ErrXattrsTooLarge)) << too.Text();
  EXPECT_EQ(*b.v->Listxattr(b.ctx, n), std::vector<std::string>{"g"});
  EXPECT_EQ(*b.v->Getxattr(b.ctx, n, "g"), large);

  // A second value of 16,000 bytes would not fit either, so this also shows that the name is
  // checked before the section's size.
  EXPECT_TRUE(base::Is(b.v->Setxattr(b.ctx, n, "", large), ErrEmptyAttributeName));
  EXPECT_TRUE(base::Is(b.v->Removexattr(b.ctx, n, ""), ErrEmptyAttributeName));
  EXPECT_TRUE(base::Is(b.v->Getxattr(b.ctx, n, "").error(), ErrEmptyAttributeName));
  EXPECT_TRUE(base::Is(b.v->Setxattr(b.ctx, 999, "x", large), ErrNodeAbsent));
  EXPECT_TRUE(base::Is(b.v->Listxattr(b.ctx, 999).error(), ErrNodeAbsent));

  auto notMounted = Volume::build(b.Config());
  // The name is empty here too, yet the answer is ErrNotMounted: the mount check comes first.
  EXPECT_TRUE(base::Is(notMounted->Getxattr(b.ctx, n, "").error(), ErrNotMounted));
  EXPECT_TRUE(base::Is(notMounted->Listxattr(b.ctx, n).error(), ErrNotMounted));
  EXPECT_TRUE(base::Is(notMounted->Setxattr(b.ctx, n, "x", large), ErrNotMounted));

  // Kept for the end, because the volume refuses changes from here on. The value below would also
  // be too large, so ErrReadOnly has to win over the size check.
  internals(*b.v).notices().passerEnLectureSeule("essai", base::Error());
  EXPECT_TRUE(base::Is(b.v->Setxattr(b.ctx, n, "x", large), ErrReadOnly));
  EXPECT_TRUE(base::Is(b.v->Truncate(b.ctx, n, 0), ErrReadOnly));
}

}  // namespace
}  // namespace velmorfs::volume::files
