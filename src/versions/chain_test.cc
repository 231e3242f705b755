/*
 * Checks the walk down the PrevBlock links, the lookup of one version by address, and the merge of
 * the chain with the history the store records. Apart from the test of the bare reservation rule,
 * the tests build a MountedVolume, shape its chain by publishing or by writing superblocks
 * directly, and question a catalogue over it. The history tests pass made-up records to SetRoots,
 * then compare the order of the list, the log text and the number of history reads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "store/errors.h"
#include "versions/fixture_test.h"
#include "versions/internal.h"
#include "volume/errors.h"

namespace velmorfs::versions {
namespace {

using std::chrono::minutes;

// Keeps the list's order, so comparing the result checks the order as well as the members.
std::vector<base::Bytes> addresses(const std::vector<RacineDatee>& l) {
  std::vector<base::Bytes> out;
  for (const RacineDatee& r : l) out.push_back(r.Adresse);
  return out;
}

// A link sealed under a key that no generation of the volume holds.
store::Address foreignSeal(MountedVolume& m, const commit::Superblock& sb) {
  // Only the key is wrong: the block is stored and can be fetched. The walk therefore fails to
  // open it, which leaves the chain incomplete, instead of finding it missing, which would count
  // as the chain's end.
  const base::Bytes key(32, 0xEE);
  auto a = testing::SealSuperblock(m.ctx, m.mem, crypto::DefaultSuite(), m.random, key, sb);
  if (!a) base::Fatal(a.error().Text());
  return *a;
}

// Genesis, then links written over it: L1, L2, L3 (no key opens it), L4,
// L5 (the head). Gives the addresses oldest first, genesis included.
std::vector<store::Address> brokenChain(MountedVolume& m) {
  // The local variable named base does not get in the way of base::Secret below, because the
  // lookup of a name before :: ignores variables.
  const commit::Superblock base = m.headSuperblock();
  std::vector<store::Address> out{m.head()};
  const base::Secret k = m.treeKey();
  // Writes n links over prev, a minute apart. With i counted from 0, the first call gives minutes
  // 1 and 2 after the genesis, the foreign link takes minute 3 (180 seconds), and the second call
  // gives minutes 4 and 5.
  auto write = [&](int n, base::ByteView prev, int64_t shift) {
    auto c = testing::WriteSuperblockChain(m.ctx, m.mem, crypto::DefaultSuite(), m.random, k.View(),
                                           base, prev, n, [&](int i, commit::Superblock& sb) {
                                             sb.TimestampSec = base.TimestampSec + 60 * (shift + i);
                                           });
    if (!c) base::Fatal(c.error().Text());
    out.insert(out.end(), c->begin(), c->end());
  };
  write(2, out.back(), 1);
  commit::Superblock foreign = base;
  // The foreign link does point to L2, but the pointer is sealed inside it, so a walk that cannot
  // open L3 has no way to reach L2.
  foreign.PrevBlock = out.back();
  foreign.TimestampSec = base.TimestampSec + 180;
  out.push_back(foreignSeal(m, foreign));
  write(2, out.back(), 4);
  // Puts the present after all the timestamps just written. On a fresh volume L5 is then 5 minutes
  // old, L1 is 9 and the genesis 10, ages on which a short retention can draw its line.
  m.clock.Advance(minutes(10));
  // The links were written behind the volume's back. The reference has to move first and the
  // remount follow, so that the volume takes L5 as its head.
  m.mem.ForceRef(m.container, out.back());
  m.remount();
  return out;
}

// --- The walk ---------------------------------------------------------------

TEST(Chain, Walks) {
  struct Case {
    const char* name;
    std::function<void(MountedVolume&)> prepare;
    // The walk learns that it is at the end only on the turn after the last link. Four links over
    // the genesis make 5 superblocks: a limit of 5 reads them all and stops with the chain
    // incomplete, while a limit of 6 leaves one turn to see the empty link.
    Limits limits;
    base::Duration retention;
    int entries, retained;
    bool complete;
  };
  const Case cases[] = {
      {"new volume", [](MountedVolume&) {}, {}, kThirtyDays, 1, 1, true},
      {"retention zero keeps only the head",
       [](MountedVolume& m) {
         // Three publications, the reservation before the first of them and the genesis make 5
         // entries. With retention zero the limit is the present, no entry is later than that, and
         // only rank 0 is held, whatever its time: 1 retained, 4 expired.
         for (const char* n : {"a", "b", "c"}) m.publish(n);
       },
       {},
       base::Duration::zero(),
       5,
       1,
       true},  // with the NodeID reservation
      {"a superblock the store lost ends the chain complete",
       [](MountedVolume& m) {
         // Once this block is gone the walk gives c and b, then meets the missing address, hence 2
         // entries.
         const base::Bytes a1 = m.publish("a");
         m.publish("b");
         m.publish("c");
         // An error converts to true, so ASSERT_FALSE demands that the deletion worked. If it
         // fails, it leaves only this lambda and the case still runs on.
         ASSERT_FALSE(m.mem.Delete(m.ctx, a1));
         // Superblocks are cached by the volume. Without a remount after the deletion, a cached
         // copy could hide the loss from the walk.
         m.remount();
       },
       {},
       kThirtyDays,
       2,
       2,
       true},
      {"a link no key opens ends it incomplete",
       [](MountedVolume& m) { brokenChain(m); },
       {},
       kThirtyDays,
       2,
       2,
       false},
      {"a lowered link limit gives exactly that many", [](MountedVolume& m) { m.writeChain(8); },
       Limits{.ChainLinks = 5}, kThirtyDays, 5, 5, false},
      {"a limit equal to the chain's length does not see its end",
       [](MountedVolume& m) { m.writeChain(4); }, Limits{.ChainLinks = 5}, kThirtyDays, 5, 5,
       false},
      {"a limit one above the chain's length sees it end",
       [](MountedVolume& m) { m.writeChain(4); }, Limits{.ChainLinks = 6}, kThirtyDays, 5, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new volume for each case, because prepare changes the store and the head for good.
    MountedVolume m;
    c.prepare(m);
    std::vector<RacineDatee> seen;
    auto p = m.catalog(c.limits).parcourirChaine(m.ctx, c.retention, [&](const RacineDatee& r) {
      seen.push_back(r);
      return base::Error{};
    });
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(static_cast<int>(seen.size()), c.entries);
    EXPECT_EQ(p->RacinesRetenues, c.retained);
    EXPECT_EQ(p->RacinesExpirees, c.entries - c.retained);
    EXPECT_EQ(p->ChaineComplete, c.complete);
    // Needed before front() and back() below, which are undefined on an empty vector.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().Adresse, m.head());
    // The two times frame what the walk reached, expired links included: the newest is the head's,
    // the oldest that of the last link visited, not of the last one retained.
    EXPECT_EQ(p->DernierEnregistrement, seen.front().Horodatage);
    EXPECT_EQ(p->PremierEnregistrement, seen.back().Horodatage);
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].Rang, static_cast<int>(i));
  }
}

TEST(Chain, RecordsTheTreeOfEachVersion) {
  MountedVolume m;
  const commit::Superblock genesis = m.headSuperblock();
  const base::Bytes aGenesis = m.head();
  m.publish("a");
  const commit::Superblock head = m.headSuperblock();
  auto l = m.catalog().Versions(m.ctx, kThirtyDays);
  ASSERT_TRUE(l) << l.error().Text();
  // The creation, the reservation of NodeIDs before it, the genesis.
  ASSERT_EQ(l->Versions.size(), 3u);
  const RacineDatee& r0 = l->Versions[0];
  EXPECT_EQ(r0.InodeRoot, head.InodeRoot);
  EXPECT_EQ(r0.TreeGeneration, kGeneration);
  // The fixture's publish moves the clock on by a minute and the superblock takes the new time.
  // That is why the genesis, checked below, is exactly one minute older.
  EXPECT_EQ(r0.Horodatage, m.clock.Now());
  EXPECT_FALSE(r0.Reservation);
  // The flag survives here because the next older entry, the genesis, has the same tree. A
  // reservation that also changed the tree would lose it.
  const RacineDatee& r1 = l->Versions[1];
  EXPECT_TRUE(r1.Reservation);
  EXPECT_EQ(r1.InodeRoot, genesis.InodeRoot);
  const RacineDatee& r2 = l->Versions[2];
  EXPECT_EQ(r2.Adresse, aGenesis);
  EXPECT_EQ(r2.InodeRoot, genesis.InodeRoot);
  EXPECT_EQ(r2.Horodatage, m.clock.Now() - minutes(1));
  EXPECT_TRUE(r2.Retenue);
  EXPECT_FALSE(r2.HorsChaine);
  EXPECT_FALSE(r2.Reservation);
  EXPECT_EQ(r2.Sequence, 0u);
}

TEST(Chain, EachLinkIsJudgedByItsOwnTimestamp) {
  MountedVolume m;
  // Link 1 comes from a device whose clock ran a day ahead: it stays
  // retained under an hour's retention while the newer link 2 expires.
  const auto chain = m.writeChain(3, [&](int i, commit::Superblock& sb) {
    // Index 0 is the first link written, so the oldest above the genesis; it ends up third in the
    // head-first list.
    if (i == 0) sb.TimestampSec += 24 * 3600;
  });
  std::vector<bool> held;
  // This first walk only has to succeed. Its marks are cleared below, and the ones compared come
  // from the walk after the clock has moved.
  auto p = m.catalog().parcourirChaine(m.ctx, std::chrono::hours(1), [&](const RacineDatee& r) {
    held.push_back(r.Retenue);
    return base::Error{};
  });
  ASSERT_TRUE(p);
  m.clock.Advance(std::chrono::hours(2));
  held.clear();
  p = m.catalog().parcourirChaine(m.ctx, std::chrono::hours(1), [&](const RacineDatee& r) {
    held.push_back(r.Retenue);
    return base::Error{};
  });
  ASSERT_TRUE(p);
  // Head first: the head is held by its rank, link 2 is two hours old and expires, link 1 lies
  // some 22 hours in the future and is held, and the genesis expires. An expired link thus does
  // not expire those beneath it.
  EXPECT_EQ(held, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(p->RacinesRetenues, 2);
}

TEST(Chain, RetentionIsStrict) {
  MountedVolume m;
  m.publish("a");
  const base::TimePoint t1 = m.clock.Now();
  m.publish("b");
  m.clock.Advance(std::chrono::hours(3));
  const base::Duration age = m.clock.Now() - t1;
  // The test is t > now - retention. With the retention equal to the age, the limit is t1 itself
  // and t1 > t1 fails; one tick more moves the limit just below t1 and the version is held.
  for (auto [retention, held] : {std::pair{age, false}, std::pair{age + base::Duration(1), true}}) {
    auto l = m.catalog().Versions(m.ctx, retention);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->Versions.size(), 4u);  // b, a, the reservation, the genesis
    EXPECT_EQ(l->Versions[1].Retenue, held) << retention.count();
  }
}

TEST(Chain, VisitorErrorEndsTheWalk) {
  MountedVolume m;
  m.publish("a");
  m.publish("b");
  const base::Error stop = base::NewError("arret");
  int calls = 0;
  auto p = m.catalog().parcourirChaine(m.ctx, kThirtyDays, [&](const RacineDatee&) {
    ++calls;
    return stop;
  });
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::Is(p.error(), stop));
  // The chain has several links, so a count of 1 shows that the walk was stopped and did not
  // simply run out.
  EXPECT_EQ(calls, 1);
}

TEST(Chain, UnmountedVolumeHasNoChain) {
  MountedVolume m;
  ASSERT_FALSE(m.v->Close(m.ctx));
  // A closed volume keeps its state; a volume never mounted has none.
  auto blank = volume::Volume::build(m.config());
  Catalog c(*blank);
  auto p = c.parcourirChaine(m.ctx, kThirtyDays);
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::Is(p.error(), volume::ErrNotMounted));
  // The list and the lookup both pass the walk's error on. The lookup swallows only its own
  // end-of-search error, so an unmounted volume is not reported as an unknown version.
  EXPECT_TRUE(base::Is(c.Versions(m.ctx, kThirtyDays).error(), volume::ErrNotMounted));
  EXPECT_TRUE(
      base::Is(c.resoudreVersion(m.ctx, m.head(), kThirtyDays).error(), volume::ErrNotMounted));
}

TEST(Chain, ReservationRule) {
  const base::Bytes t1(48, 1), t2(48, 2);
  struct Case {
    const char* name;
    std::vector<std::pair<bool, base::Bytes>> entries;  // flag, tree; head first
    std::vector<bool> kept;
  };
  // The rule compares an entry's tree with the next older one and never looks at that entry's
  // flag. In the last case entries 0 and 1 therefore keep theirs, and entry 2 loses its own for
  // want of a next entry.
  const Case cases[] = {
      {"kept over an equal next tree", {{true, t1}, {false, t1}}, {true, false}},
      {"cleared over a different tree", {{true, t2}, {false, t1}}, {false, false}},
      {"cleared on the oldest entry", {{false, t2}, {true, t1}}, {false, false}},
      {"cleared on an empty tree", {{true, {}}, {false, {}}}, {false, false}},
      {"only the mark decides", {{false, t1}, {false, t1}}, {false, false}},
      {"each entry against its own next",
       {{true, t1}, {true, t1}, {true, t1}},
       {true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RacineDatee> l;
    for (const auto& [flag, tree] : c.entries) {
      RacineDatee r;
      r.InodeRoot = tree;
      r.Reservation = flag;
      l.push_back(std::move(r));
    }
    // Works in place from the newest entry on. Clearing a flag cannot influence a later
    // comparison, since only the trees are compared.
    applyReservationRule(l);
    std::vector<bool> kept;
    for (const RacineDatee& r : l) kept.push_back(r.Reservation);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(Chain, VersionsAppliesTheReservationRule) {
  MountedVolume m;
  // Link 2 only reserved NodeIDs over link 1's tree; the head carries the
  // flag too but is the newest with the same tree as link 2.
  const auto chain = m.writeChain(3, [](int i, commit::Superblock& sb) {
    // Counted from 0, this marks links 2 and 3 and leaves link 1 without the flag.
    if (i >= 1) sb.Features.Compat |= commit::kCompatReservation;
  });
  // A limit of 3 lists the three written links and leaves the genesis out. The walk hands on the
  // flag as the superblock carries it; Versions then applies the rule to the finished list, so the
  // cut decides which entry is the oldest.
  auto l = m.catalog(Limits{.ChainLinks = 3}).Versions(m.ctx, kThirtyDays);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->Versions.size(), 3u);
  EXPECT_TRUE(l->Versions[0].Reservation);
  EXPECT_TRUE(l->Versions[1].Reservation);
  EXPECT_FALSE(l->Versions[2].Reservation);
  // The oldest listed entry never keeps it, even when an unlisted older
  // link has the same tree.
  auto shortOne = m.catalog(Limits{.ChainLinks = 2}).Versions(m.ctx, kThirtyDays);
  ASSERT_TRUE(shortOne);
  EXPECT_TRUE(shortOne->Versions[0].Reservation);
  EXPECT_FALSE(shortOne->Versions[1].Reservation);
}

// --- Resolving one version -------------------------------------------------------

TEST(Chain, ResolveVersion) {
  MountedVolume m;
  const base::Bytes old = m.publish("a");
  const base::Bytes head = m.publish("b");
  struct Case {
    const char* name;
    base::Bytes address;
    base::Duration retention;
    // An empty error stands for success.
    base::Error want;
  };
  // Expired and unknown are kept apart: an older version at retention zero is found and then
  // refused, whereas the made-up address is in neither the chain nor the history. The empty
  // address is turned down before any walk starts.
  const Case cases[] = {
      {"the head at retention zero", head, base::Duration::zero(), {}},
      {"an older version", old, kThirtyDays, {}},
      {"an older version at retention zero", old, base::Duration::zero(),
       volume::ErrVersionExpired},
      {"an unknown address", base::Bytes(48, 0x77), kThirtyDays, volume::ErrUnknownVersion},
      {"an empty address", {}, kThirtyDays, volume::ErrUnknownVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = m.catalog().resoudreVersion(m.ctx, c.address, c.retention);
    if (c.want) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), c.want)) << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Adresse, c.address);
    EXPECT_TRUE(r->Retenue);
  }
}

// --- The store's history ------------------------------------------------------------

// Roots as the store records them: (address, sequence, author), newest
// first.
std::vector<store::RacineConsignee> rootsOf(
    std::initializer_list<std::tuple<base::Bytes, uint64_t, base::Bytes>> l) {
  std::vector<store::RacineConsignee> out;
  // The record's time stays at its default; the expectations on retention rest on the superblocks'
  // own timestamps.
  for (const auto& [a, s, author] : l) out.push_back({a, s, base::TimePoint{}, author});
  return out;
}

TEST(History, WithoutHistoryTheListIsTheChain) {
  // A store without a history and one with an empty history must give the same list, with the
  // fields that only the history can fill left at their defaults.
  for (bool withHistory : {false, true}) {
    SCOPED_TRACE(withHistory ? "empty history" : "no history");
    MountedVolume m(VolumeSetup{.history = withHistory});
    m.publish("a");
    auto l = m.catalog().Versions(m.ctx, kThirtyDays);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->Versions.size(), 3u);
    for (const RacineDatee& r : l->Versions) {
      EXPECT_EQ(r.Sequence, 0u);
      EXPECT_TRUE(r.Auteur.empty());
      EXPECT_FALSE(r.DeCePoste);
      EXPECT_FALSE(r.HorsChaine);
    }
  }
}

TEST(History, CompletesChainEntries) {
  MountedVolume m(VolumeSetup{.history = true});
  const base::Bytes genesis = m.head();
  const base::Bytes a = m.publish("a");
  const base::Bytes b = m.publish("b");
  // The same address twice: the first (newest) occurrence decides.
  m.history->SetRoots(rootsOf({{b, 3, kOther}, {b, 9, kMe}, {a, 2, kMe}, {genesis, 1, kOther}}));
  auto l = m.catalog().Versions(m.ctx, kThirtyDays);
  ASSERT_TRUE(l);
  // The reservation has no record, yet it stays above the genesis, which has sequence 1. With no
  // entry from outside the chain to place, the list keeps the order of the chain.
  ASSERT_EQ(addresses(l->Versions), (std::vector<base::Bytes>{b, a, m.prevOf(a), genesis}));
  EXPECT_EQ(l->Versions[0].Sequence, 3u);
  EXPECT_EQ(l->Versions[0].Auteur, kOther);
  EXPECT_FALSE(l->Versions[0].DeCePoste);
  EXPECT_EQ(l->Versions[1].Sequence, 2u);
  EXPECT_TRUE(l->Versions[1].DeCePoste);
  EXPECT_EQ(l->Versions[2].Sequence, 0u);
  EXPECT_FALSE(l->Versions[3].DeCePoste);
  for (const RacineDatee& r : l->Versions) EXPECT_FALSE(r.HorsChaine);
}

TEST(History, EmptyPseudonymMarksNothingAsThisDevices) {
  MountedVolume m(VolumeSetup{.history = true, .me = {}});
  const base::Bytes genesis = m.head();
  const base::Bytes a = m.publish("a");
  // The records name no author and the device has no pseudonym. The two empty values are equal,
  // but that must not count as a match.
  m.history->SetRoots(rootsOf({{a, 2, {}}, {genesis, 1, {}}}));
  auto l = m.catalog().Versions(m.ctx, kThirtyDays);
  ASSERT_TRUE(l);
  for (const RacineDatee& r : l->Versions) EXPECT_FALSE(r.DeCePoste);
}

TEST(History, CutChainListsOlderVersionsOutOfChain) {
  MountedVolume m(VolumeSetup{.history = true});
  const auto c = brokenChain(m);  // G, L1, L2, L3 (unreadable), L4, L5
  // L4 is missing from the history: it goes last, without a sequence.
  m.history->SetRoots(rootsOf(
      {{c[5], 6, kMe}, {c[3], 4, kOther}, {c[2], 3, kMe}, {c[1], 2, kOther}, {c[0], 1, kMe}}));
  base::LogCapture journal;
  auto l = m.catalog().Versions(m.ctx, kThirtyDays);
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->Walk.ChaineComplete);
  // Sequences 6, 3, 2, 1 and then L4, which has none. L3 is recorded with sequence 4 but cannot be
  // opened, so it drops out of the list and leaves only a log line.
  ASSERT_EQ(addresses(l->Versions), (std::vector<base::Bytes>{c[5], c[2], c[1], c[0], c[4]}));
  const std::vector<bool> outsideChain{false, true, true, true, false};
  for (size_t i = 0; i < l->Versions.size(); ++i) {
    // Ranks are given anew after the merge: L4 had rank 1 in the walk and has rank 4 here.
    EXPECT_EQ(l->Versions[i].Rang, static_cast<int>(i));
    EXPECT_EQ(l->Versions[i].HorsChaine, outsideChain[i]) << i;
  }
  EXPECT_EQ(l->Versions[1].Sequence, 3u);
  EXPECT_TRUE(l->Versions[1].DeCePoste);
  EXPECT_FALSE(l->Versions[2].DeCePoste);
  EXPECT_EQ(l->Versions[4].Sequence, 0u);
  const std::string t = journal.Text();
  EXPECT_NE(t.find("volume: racine consignee illisible (sequence 4): "), std::string::npos) << t;
  EXPECT_NE(t.find("volume: 3 version(s) connues du magasin hors de la chaine des superblocs — "
                   "chaine coupee (tete en sequence 6, versions [3 2 1])\n"),
            std::string::npos)
      << t;

  // One out-of-chain line per listing, even when the history is cached.
  base::LogCapture second;
  ASSERT_TRUE(m.catalog().Versions(m.ctx, kThirtyDays));
  const std::string t2 = second.Text();
  // Two lines: the unreadable root and the summary of versions out of the chain. The cache spares
  // the reading of the history, not the merge, so both are logged again.
  EXPECT_EQ(std::count(t2.begin(), t2.end(), '\n'), 2) << t2;
  // One read serves both listings, including the preloading and the merge within each.
  EXPECT_EQ(m.history->RacinesCalls(), 1);
}

TEST(History, EqualSequencesPutTheChainEntryFirst) {
  MountedVolume m(VolumeSetup{.history = true});
  const commit::Superblock base = m.headSuperblock();
  const base::Bytes genesis = m.head();
  const base::Bytes p = m.publish("p");
  const base::Bytes h = m.publish("h");
  // X: a version published on another branch, over the genesis.
  const base::Secret k = m.treeKey();
  // X hangs from the genesis beside p and h, so the walk from h never meets it and only the
  // history can bring it in.
  commit::Superblock other = base;
  other.PrevBlock = genesis;
  other.CommitCounter = 40;
  auto x = testing::SealSuperblock(m.ctx, m.mem, crypto::DefaultSuite(), m.random, k.View(), other);
  ASSERT_TRUE(x);
  // X is recorded before p with the same sequence 7. The list below still puts p first, so a tie
  // goes to the chain entry and not to the order of the records.
  m.history->SetRoots(rootsOf({{h, 10, kMe}, {*x, 7, kOther}, {p, 7, kMe}}));
  base::LogCapture journal;
  auto l = m.catalog().Versions(m.ctx, kThirtyDays);
  ASSERT_TRUE(l);
  // Entries without a sequence (the reservation, the genesis) come last.
  ASSERT_EQ(addresses(l->Versions), (std::vector<base::Bytes>{h, p, *x, m.prevOf(p), genesis}));
  EXPECT_TRUE(l->Versions[2].HorsChaine);
}

// Two superblocks written over the head, as another device publishes
// them before this one reloads; gives them oldest first.
std::vector<store::Address> laterPublications(MountedVolume& m, base::ByteView on) {
  const base::Secret k = m.treeKey();
  // Only the blocks are written; the root reference does not move and the volume keeps its head.
  // The address given as "on" decides where the two lead: down to the head, or past it to an older
  // version.
  auto c = testing::WriteSuperblockChain(m.ctx, m.mem, crypto::DefaultSuite(), m.random, k.View(),
                                         m.headSuperblock(), on, 2);
  if (!c) base::Fatal(c.error().Text());
  return *c;
}

TEST(History, NewerPublicationsThatChainToTheHeadAreNotListed) {
  MountedVolume m(VolumeSetup{.history = true});
  const base::Bytes genesis = m.head();
  const base::Bytes h = m.publish("a");
  const auto future = laterPublications(m, h);
  const auto elsewhere = laterPublications(m, genesis);
  struct Case {
    const char* name;
    std::vector<store::Address> newer;
    bool headRecorded;  // else the history holds only the newer publications
    // 3 is the chain alone; 5 is the chain plus the two newer publications, listed as out of the
    // chain.
    size_t listed;
  };
  const Case cases[] = {
      {"both chain down to the head", future, true, 3},  // h, the reservation, the genesis
      {"the newest does not reach the head", elsewhere, true, 5},
      // A reader that read the head just before its own publication was
      // recorded, then the history after the newer ones were.
      {"the head not recorded yet", future, false, 3},
      {"the head not recorded, the newest elsewhere", elsewhere, false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The links come oldest first and the records go newest first, so index 1 takes the higher
    // sequence.
    std::vector<store::RacineConsignee> roots =
        rootsOf({{c.newer[1], 12, kOther}, {c.newer[0], 11, kOther}});
    if (c.headRecorded) {
      for (const auto& r : rootsOf({{h, 10, kMe}, {genesis, 9, kMe}})) roots.push_back(r);
    }
    m.history->SetRoots(roots);
    // The volume is shared by the cases and its head stays the same, so the history read for the
    // last case would still be served. Passing the 30 seconds forces a new read of the roots just
    // set.
    m.clock.Advance(std::chrono::seconds(31));
    base::LogCapture journal;
    auto l = m.catalog().Versions(m.ctx, kThirtyDays);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->Versions.size(), c.listed);
    // The head stays in first place even when the newer publications are listed, although their
    // sequences 12 and 11 are above its own 10.
    EXPECT_EQ(l->Versions[0].Adresse, h);
    // The log must speak of versions out of the chain exactly when some were added to the list.
    EXPECT_EQ(journal.Text().find("hors de la chaine") == std::string::npos, c.listed == 3)
        << journal.Text();
  }
}

TEST(History, TooManyNewerPublicationsAreNotFollowed) {
  // The two sides of the bound: 1024 newer records are still followed, 1025 are not.
  for (const size_t count : {size_t{1024}, size_t{1025}}) {
    SCOPED_TRACE(count);
    MountedVolume m(VolumeSetup{.history = true});
    const base::Bytes h = m.publish("a");
    const auto future = laterPublications(m, h);
    // The same newer address recorded many times, as a history page would
    // if a reference were set back and forth.
    std::vector<store::RacineConsignee> roots;
    for (size_t i = 0; i < count; ++i) {
      // Sequences fall from 100 + count to 101, newest first as the store gives them, and all lie
      // above the head's 50. They therefore all count as newer publications.
      roots.push_back({future[0], 100 + count - i, base::TimePoint{}, kOther});
    }
    roots.push_back({h, 50, base::TimePoint{}, kMe});
    m.history->SetRoots(roots);
    // Cached, so that the preloading does not fetch it once per record.
    m.prevOf(future[0]);
    base::LogCapture journal;
    auto l = m.catalog().Versions(m.ctx, kThirtyDays);
    ASSERT_TRUE(l);
    const bool followed = count <= 1024;
    // When followed, the address is found to chain down to the head and is left out, which leaves
    // the 3 chain entries. Otherwise it is listed, but once: 1025 records of one address make one
    // entry.
    EXPECT_EQ(l->Versions.size(), followed ? 3u : 4u);
    const std::string t = journal.Text();
    EXPECT_EQ(t.find("volume: 1025 publication(s) posterieures a la tete (sequence 50), au-dela de "
                     "1024 : non verifiees, laissees a l examen de la chaine") != std::string::npos,
              !followed)
        << t;
  }
}

TEST(History, ReadsAreCachedThirtySecondsPerHead) {
  MountedVolume m(VolumeSetup{.history = true});
  auto c = m.catalog();
  // In a lambda an ASSERT ends only the lambda; the test body goes on after a failure.
  auto lister = [&] { ASSERT_TRUE(c.Versions(m.ctx, kThirtyDays)); };
  lister();
  EXPECT_EQ(m.history->RacinesCalls(), 1);
  lister();
  m.clock.Advance(std::chrono::seconds(29));
  lister();
  EXPECT_EQ(m.history->RacinesCalls(), 1) << "same head within 30 s";
  // This makes exactly 30 seconds since the first read, and the history is read again: a cached
  // copy serves only while it is younger than that.
  m.clock.Advance(std::chrono::seconds(1));
  lister();
  EXPECT_EQ(m.history->RacinesCalls(), 2) << "30 s passed";
  m.publish("a");
  lister();
  EXPECT_EQ(m.history->RacinesCalls(), 3) << "new head";

  // A failed read changes nothing in the list and is tried again at once.
  m.publish("b");
  m.history->Fail(store::ErrRateCapped);
  base::LogCapture journal;
  auto l = c.Versions(m.ctx, kThirtyDays);
  ASSERT_TRUE(l);
  // The chain alone: b, a, the reservation and the genesis.
  EXPECT_EQ(l->Versions.size(), 4u);
  EXPECT_NE(
      journal.Text().find("volume: historique du magasin indisponible: store: debit plafonne"),
      std::string::npos)
      << journal.Text();
  // The preloading and the merge each read it.
  EXPECT_EQ(m.history->RacinesCalls(), 5);
  lister();
  // Failures are not cached, so this listing also reads twice: 5 + 2 = 7.
  EXPECT_EQ(m.history->RacinesCalls(), 7);
  m.history->Fail({});
  lister();
  lister();
  // With the fault lifted, the first listing reads once and caches the result, and the second uses
  // it: 7 + 1 = 8.
  EXPECT_EQ(m.history->RacinesCalls(), 8);
}

TEST(History, ResolvesVersionsTheChainNoLongerReaches) {
  MountedVolume m(VolumeSetup{.history = true});
  const auto c = brokenChain(m);  // the chain stops at L4
  // L5, L2 and L1 have records; L3, L4 and the genesis have none.
  m.history->SetRoots(rootsOf({{c[5], 6, kMe}, {c[2], 3, kMe}, {c[1], 2, kOther}}));
  // The walk passes L5 and L4 and stops at L3 without an error, which lets the lookup go on to the
  // history.
  auto r = m.catalog().resoudreVersion(m.ctx, c[2], kThirtyDays);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->HorsChaine);
  EXPECT_TRUE(r->DeCePoste);
  EXPECT_EQ(r->Sequence, 3u);
  // Older than the retention by its superblock's own timestamp.
  auto expired = m.catalog().resoudreVersion(m.ctx, c[1], minutes(5));
  // L1 is 9 minutes old against a retention of 5. The history knows it, so the answer is expired
  // and not unknown.
  ASSERT_FALSE(expired);
  EXPECT_TRUE(base::Is(expired.error(), volume::ErrVersionExpired));
  // Recorded but unreadable, or unrecorded: unknown.
  EXPECT_TRUE(base::Is(m.catalog().resoudreVersion(m.ctx, c[3], kThirtyDays).error(),
                       volume::ErrUnknownVersion));
  // The genesis can still be opened, but the walk cannot get past L3 and no record names it, so
  // neither way leads to it.
  EXPECT_TRUE(base::Is(m.catalog().resoudreVersion(m.ctx, c[0], kThirtyDays).error(),
                       volume::ErrUnknownVersion));
}

}  // namespace
}  // namespace velmorfs::versions
