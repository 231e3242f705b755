// The attribution of the chain between a stored journal's base and the
// head, over a chain of superblocks and inode tables held in maps.

#include "volume/replay_chain.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "commit/journal.h"
#include "volume/volume.h"

namespace velmorfs::volume {
namespace {

using base::Bytes;
using Table = std::map<uint64_t, Bytes>;

// A 48-byte address numbered k (never all zero).
Bytes chainAddr(uint64_t k, uint8_t kind) {
  Bytes a(48, kind);
  // The number goes big-endian into the first eight bytes: k = 258 gives 1 in byte 6 and 2 in byte
  // 7. The other 40 bytes keep the kind, so equal numbers of different kinds stay distinct.
  for (int i = 0; i < 8; ++i) a[static_cast<size_t>(i)] = static_cast<uint8_t>(k >> (56 - 8 * i));
  return a;
}
// An inode address.
Bytes ino(uint64_t k) { return chainAddr(k, 0x1A); }

// Superblocks and their tables in maps; a link counts one above the last.
class fakeChain {
 public:
  // The base superblock (counter 10) over `table`.
  explicit fakeChain(Table table) { base_ = add(table, false, 0, Bytes(48, 0), 10); }

  // A link on the newest one; gives its address.
  Bytes link(Table table, bool mine, uint64_t compat = 0) {
    return add(std::move(table), mine, compat, head_, counter_ + 1);
  }
  Bytes add(Table table, bool mine, uint64_t compat, const Bytes& prev, uint64_t counter) {
    // The superblock and its table root share one number and differ by kind, which lets the
    // unreadable set hold both without a clash.
    const Bytes addr = chainAddr(++made_, 0x5B);
    const Bytes root = chainAddr(made_, 0x7C);
    maillonChaine m;
    m.sb.CommitCounter = counter;
    m.sb.TreeGeneration = 3;
    m.sb.InodeRoot = root;
    // Called from link, prev refers to head_ itself, so it has to be copied here before head_
    // takes the new address below.
    m.sb.PrevBlock = prev;
    m.sb.Features.Compat = compat;
    m.parMoi = mine;
    links_[addr] = m;
    tables_[root] = std::move(table);
    head_ = addr;
    counter_ = counter;
    return addr;
  }

  // The two functions hold a pointer to this chain, which must outlive them. They look at
  // unreadable on each call, so a fault added after the chain is built still takes effect.
  chainReads reads() {
    chainReads l;
    l.lireSuperblocAuteur = [this](base::ByteView a) -> base::Result<maillonChaine> {
      // Counted before the fault check, so refused reads count too.
      ++superblocksRead;
      const Bytes key(a.begin(), a.end());
      if (unreadable.contains(key) || !links_.contains(key)) {
        return base::Fail(base::NewError("test: superbloc illisible"));
      }
      return links_.at(key);
    };
    l.adresseDansArbre = [this](base::ByteView root, uint64_t generation,
                                uint64_t n) -> base::Result<Bytes> {
      EXPECT_EQ(generation, 3u);
      const Bytes key(root.begin(), root.end());
      if (unreadable.contains(key)) return base::Fail(base::NewError("test: page illisible"));
      const Table& t = tables_.at(key);
      const auto it = t.find(n);
      // A missing node and a removed one both come back empty, as chainReads asks of
      // adresseDansArbre.
      if (it == t.end() || it->second == RemovedMarker()) return Bytes{};
      return it->second;
    };
    return l;
  }
  const Bytes& base() const { return base_; }
  const Bytes& head() const { return head_; }
  const Bytes& rootOf(const Bytes& addr) const { return links_.at(addr).sb.InodeRoot; }

  std::set<Bytes> unreadable;  // superblock addresses or table roots
  int superblocksRead = 0;

 private:
  std::map<Bytes, maillonChaine> links_;
  std::map<Bytes, Table> tables_;
  Bytes base_, head_;
  uint64_t made_ = 0, counter_ = 0;
};

// Records are entered in the order given, so a later one can supersede the address an earlier one
// gave a node. The helper returns a value, which rules out ASSERT_TRUE.
commit::Journal journalOn(const Bytes& base, const std::vector<commit::Writes>& records) {
  commit::Journal j = commit::NewJournal(base);
  for (const commit::Writes& w : records) EXPECT_TRUE(j.Record(w));
  return j;
}

// Filled by position in the table below, so the order of the fields matters. An empty fallback
// expects a completed analysis; otherwise bases must be empty.
struct ChainCase {
  const char* name;
  // Builds the chain above the base; the journal's records.
  std::function<void(fakeChain&)> build;
  std::vector<commit::Writes> records;
  std::map<uint64_t, Bytes> bases;
  std::string fallback;
  std::string logged;  // the reason in the fallback line; empty: none
};

TEST(ReplayChain, AttributesOwnPublicationsOfTheJournal) {
  // The base table of every case. A node whose address a link repeats from here counts as
  // unchanged.
  const Table start{{3, ino(1)}, {5, ino(2)}, {6, ino(3)}};
  const ChainCase cases[] = {
      {"one own publication of every record",
       [&](fakeChain& c) {
         c.link({{3, ino(10)}, {5, ino(11)}, {6, ino(3)}}, true);
       },
       {{{3, ino(10)}}, {{5, ino(11)}}},
       {{3, ino(10)}, {5, ino(11)}},
       "",
       ""},
      {"an earlier record published, the later one not yet",
       [&](fakeChain& c) {
         // Node 3 has two recorded addresses, 10 and 12. The link holds 10, which is enough to
         // make it ours, and the base becomes 10 rather than the pending 12; node 5 still has its
         // old address and gets no base.
         c.link({{3, ino(10)}, {5, ino(2)}, {6, ino(3)}}, true);
       },
       {{{3, ino(10)}}, {{3, ino(12)}, {5, ino(11)}}},
       {{3, ino(10)}},
       "",
       ""},
      {"another device's later publication keeps ours",
       [&](fakeChain& c) {
         c.link({{3, ino(10)}, {5, ino(2)}, {6, ino(3)}}, true);
         // Address 10 is accepted under a foreign signature because the link before it, ours,
         // already published it. Node 6 is never looked up, since the journal doesn't name it.
         c.link({{3, ino(10)}, {5, ino(2)}, {6, ino(40)}}, false);
       },
       {{{3, ino(10)}}},
       {{3, ino(10)}},
       "",
       ""},
      {"another device only, on other nodes",
       [&](fakeChain& c) {
         c.link({{3, ino(1)}, {5, ino(2)}, {6, ino(40)}}, false);
       },
       {{{3, ino(10)}}},
       {},
       "",
       ""},
      {"an own deletion beside a change of the journal",
       [&](fakeChain& c) {
         // Node 3 makes the link ours; node 5, live in the base table and gone here, is then
         // credited as our deletion.
         c.link({{3, ino(10)}, {5, RemovedMarker()}, {6, ino(3)}}, true);
       },
       {{{3, ino(10)}, {5, RemovedMarker()}}},
       {{3, ino(10)}, {5, RemovedMarker()}},
       "",
       ""},
      {"a deletion alone does not make a link ours",
       [&](fakeChain& c) {
         // Node 5 is gone, but no live journal address appears, so the link isn't taken as ours
         // despite its signature.
         c.link({{3, ino(1)}, {6, ino(3)}}, true);
       },
       {{{5, RemovedMarker()}}},
       {},
       "",
       ""},
      {"the journal's address signed by another device",
       [&](fakeChain& c) {
         c.link({{3, ino(10)}, {5, ino(2)}, {6, ino(3)}}, false);
       },
       {{{3, ino(10)}}},
       {},
       "repli",
       "publication non attribuable"},
      {"an own publication that merged a journal node elsewhere",
       [&](fakeChain& c) {
         // Node 3 makes the link ours, but node 5 went from 2 to 77 while the journal only knows
         // 11. The base already noted for node 3 is dropped with the fallback.
         c.link({{3, ino(10)}, {5, ino(77)}, {6, ino(3)}}, true);
       },
       {{{3, ino(10)}, {5, ino(11)}}},
       {},
       "repli",
       "publication fusionnee non retrouvee dans le journal"},
      {"a restoration in the chain",
       [&](fakeChain& c) {
         c.link({{3, ino(10)}, {5, ino(2)}, {6, ino(3)}}, true);
         // Without the restoration check, the first link would leave 10 as the base of node 3,
         // although the restored table is back at 1.
         c.link({{3, ino(1)}, {5, ino(2)}, {6, ino(3)}}, false, commit::kRestoreCompat);
       },
       {{{3, ino(10)}}},
       {},
       "restauration",
       "restauration dans la chaine"},
      {"the start of the chain before the base",
       [&](fakeChain& c) {
         // The counter, 11, passes; the all-zero PrevBlock is what ends the walk before the base.
         c.add({{3, ino(10)}}, true, 0, Bytes(48, 0), 11);
       },
       {{{3, ino(10)}}},
       {},
       "repli",
       "base du journal hors de la chaine"},
      {"a counter not above the base's",
       [&](fakeChain& c) {
         // PrevBlock names a superblock that doesn't exist. Following it would give the unreadable
         // motive, so the expected one shows that the counter is tested first.
         c.add({{3, ino(10)}}, true, 0, Bytes(48, 0x99), 10);
       },
       {{{3, ino(10)}}},
       {},
       "repli",
       "base du journal hors de la chaine"},
      {"a link that cannot be read",
       [&](fakeChain& c) {
         c.link({{3, ino(10)}}, true);
         c.unreadable.insert(c.head());
       },
       {{{3, ino(10)}}},
       {},
       "repli",
       "chaine illisible"},
      {"a table that cannot be read",
       [&](fakeChain& c) {
         c.link({{3, ino(10)}}, true);
         // The superblocks stay readable, so the walk reaches the base and the failure comes from
         // the table lookup.
         c.unreadable.insert(c.rootOf(c.head()));
       },
       {{{3, ino(10)}}},
       {},
       "repli",
       "chaine illisible"},
      {"the base superblock cannot be read",
       [&](fakeChain& c) {
         c.link({{3, ino(10)}}, true);
         c.unreadable.insert(c.base());
       },
       {{{3, ino(10)}}},
       {},
       "repli",
       "superbloc de base illisible"},
  };
  for (const ChainCase& k : cases) {
    SCOPED_TRACE(k.name);
    fakeChain c(start);
    k.build(c);
    // Built after the chain, since the journal needs the base address; the head passed below is
    // the newest link.
    const commit::Journal j = journalOn(c.base(), k.records);
    base::LogCapture capture;
    const etatReprise e = analyserChaine(c.reads(), j, c.head());
    EXPECT_EQ(e.bases, k.bases);
    EXPECT_EQ(e.repli, k.fallback);
    const std::string text = capture.Text();
    if (k.logged.empty()) {
      // A completed analysis must log no line at all, whatever the reason.
      EXPECT_EQ(text.find("reprise du journal"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("[velmorfs] reprise du journal : " + k.logged), std::string::npos)
          << text;
    }
  }
}

TEST(ReplayChain, WalksAtMostSoManyLinks) {
  for (const size_t links : {kLinksMax, kLinksMax + 1}) {
    SCOPED_TRACE(links);
    fakeChain c({{3, ino(1)}});
    // Foreign links that leave node 3 alone: nothing can be attributed, so only the length of the
    // chain decides the outcome.
    for (size_t i = 0; i < links; ++i) c.link({{3, ino(1)}}, false);
    const commit::Journal j = journalOn(c.base(), {{{3, ino(10)}}});
    base::LogCapture capture;
    const etatReprise e = analyserChaine(c.reads(), j, c.head());
    if (links == kLinksMax) {
      EXPECT_EQ(e.repli, "");
      // Every link plus the base, which is read first: 4096 + 1.
      EXPECT_EQ(c.superblocksRead, static_cast<int>(kLinksMax) + 1);
    } else {
      EXPECT_EQ(e.repli, "repli");
      EXPECT_NE(capture.Text().find("base du journal hors de la chaine"), std::string::npos);
      // The same count with one link more: after 4096 links the walk stands at the oldest one, not
      // at the base, and gives up without reading it.
      EXPECT_EQ(c.superblocksRead, static_cast<int>(kLinksMax) + 1);
    }
  }
}

}  // namespace
}  // namespace velmorfs::volume
