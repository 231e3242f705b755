// Removing and renaming names: what each refuses and in which words, what a
// success leaves in the served tree and reports, and the retry of a removal
// after the store refused the space.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "namespace/errors.h"
#include "store/errors.h"
#include "testing/store/mem_store.h"
#include "volume/errors.h"
#include "volume/samples_test.h"
#include "volume/tree_fixture_test.h"
#include "volume/write_epochs.h"

namespace velmorfs::volume {
namespace {

using testing::MemStore;
using event = testing::RecordingObserver::Event;
using names = std::vector<std::string>;

// Queues small stand-in blocks until one more structure block reaches the
// queue's ceiling, at which it sends everything.
void fillUpToCap(fileEcriture& file, uint8_t infoClass) {
  // The loop counts what is already in the queue, so it adds only what is missing. Each address
  // starts with i in little-endian order, which keeps the blocks distinct: i = 258 gives the bytes
  // 2, 1, then six zeros.
  for (uint64_t i = 0; file.structureEnFile() < kStructureCap - 1; ++i) {
    base::Bytes address(48, 0xEE);
    for (size_t k = 0; k < 8; ++k) address[k] = static_cast<uint8_t>(i >> (8 * k));
    file.ajouterClasse(store::Block{address, base::Bytes(16, 0x5A)}, infoClass);
  }
}

// One row of the table, run on a tree of its own. The fields are filled in order, so a success row
// with a check must still write out an empty error and an empty text.
struct Case {
  const char* name;
  std::function<base::Error(treeTest&)> op;
  // A refusal is checked by identity, by its exact text, or both; neither
  // means success.
  base::Error expected = {};
  std::string text = {};
  // After a success: what the tree shows and what was reported.
  std::function<void(treeTest&)> check = {};
  // Runs before the operation, outside the refusal checks.
  std::function<void(treeTest&)> prepare = {};
};

TEST(RemovalAndRenameTest, Table) {
  const Case cases[] = {
      // Unlink.
      {"unlink a la casse pres",
       [](treeTest& t) { return t.v->Unlink(t.ctx, kRoot, "RAPPORT.TXT"); },
       {},
       "",
       [](treeTest& t) {
         // The list gives the live names in slot order, with the spelling stored.
         EXPECT_EQ(t.names(kRoot), (names{"Docs", "Vide"}));
         EXPECT_TRUE(base::Is(t.v->InodeOf(t.ctx, t.report).error(), ErrNodeAbsent));
         // The parent's rewrite and the marker of the removed node count as a single record.
         EXPECT_EQ(t.records(), 1u);
         // The event carries the name as the call spelled it, not as the entry stored it.
         EXPECT_EQ(t.events(), (std::vector<event>{{"supprime", t.report, "RAPPORT.TXT"}}));
         // The name is free at once, in a new slot.
         const uint64_t n = t.create(kRoot, "rapport.txt", false);
         // Creating the name again gives a new node; the removed NodeID is not taken up again.
         EXPECT_NE(n, t.report);
         EXPECT_EQ(t.names(kRoot), (names{"Docs", "Vide", "rapport.txt"}));
       }},
      {"unlink d un repertoire", [](treeTest& t) { return t.v->Unlink(t.ctx, kRoot, "docs"); },
       ErrIsDirectory, "volume: \"docs\": volume: est un repertoire"},
      {"unlink d un nom absent", [](treeTest& t) { return t.v->Unlink(t.ctx, kRoot, "absent"); },
       namespace_::ErrNameNotFound, "namespace: nom introuvable"},
      {"unlink sous un fichier", [](treeTest& t) { return t.v->Unlink(t.ctx, t.report, "x"); },
       ErrNotDirectory},
      {"unlink d un nom qui ne designe plus le descripteur",
       [](treeTest& t) {
         // The context carries a write epoch for a.txt's node while the name designates the
         // report, and this mismatch is what gets refused.
         return t.v->Unlink(AvecEpoque(t.ctx, t.a, t.v->EpoqueEcriture(t.a)), kRoot, "Rapport.txt");
       },
       ErrNameNoLongerDesignates},
      {"unlink sous un index profond",
       [](treeTest& t) { return t.v->Unlink(t.ctx, t.docs, "a.txt"); },
       {},
       "volume: index de profondeur 2 — la suppression multi-page n est pas implementee",
       {},
       [](treeTest& t) {
         // The depth is forged by rewriting the inode of Docs. As this happens in prepare, the
         // record it leaves is already in the count taken before the operation, and the refusal
         // can still be checked to add none.
         inode::Inode d = t.inode(t.docs);
         d.DirIndex->Depth = 2;
         ASSERT_FALSE(rewriteInode(*t.v, t.ctx, d));
       }},
      // Rmdir.
      {"rmdir a la casse pres",
       [](treeTest& t) { return t.v->Rmdir(t.ctx, kRoot, "VIDE"); },
       {},
       "",
       [](treeTest& t) {
         EXPECT_EQ(t.names(kRoot), (names{"Docs", "Rapport.txt"}));
         // The node is looked up by NodeID, which shows that the directory itself is gone and not
         // just its name in the root.
         EXPECT_TRUE(base::Is(t.v->InodeOf(t.ctx, t.empty).error(), ErrNodeAbsent));
         EXPECT_TRUE(t.events().empty()) << "rmdir reports nothing";
       }},
      {"rmdir apres le retrait du dernier nom",
       [](treeTest& t) {
         // The first error is returned at once, so a failure to empty Sous is not mistaken for a
         // refusal to remove it.
         if (base::Error err = t.v->Rmdir(t.ctx, t.inner, "profond")) return err;
         // Only a tombstone is left in Sous.
         return t.v->Rmdir(t.ctx, t.docs, "sous");
       },
       {},
       "",
       [](treeTest& t) { EXPECT_EQ(t.names(t.docs), names{"a.txt"}); }},
      {"rmdir d un fichier", [](treeTest& t) { return t.v->Rmdir(t.ctx, kRoot, "rapport.txt"); },
       ErrNotDirectory, "volume: \"rapport.txt\": volume: n est pas un repertoire"},
      {"rmdir d un repertoire non vide",
       [](treeTest& t) { return t.v->Rmdir(t.ctx, kRoot, "DOCS"); }, ErrDirectoryNotEmpty,
       "volume: \"DOCS\", 2 entrees: volume: repertoire non vide"},
      // Rename.
      {"meme nom",
       [](treeTest& t) { return t.v->Rename(t.ctx, kRoot, "Docs", kRoot, "Docs"); },
       {},
       "",
       [](treeTest& t) {
         // Renaming a name to itself succeeds without writing or reporting anything.
         EXPECT_EQ(t.records(), 0u);
         EXPECT_TRUE(t.events().empty());
       }},
      {"changement de casse seulement",
       [](treeTest& t) { return t.v->Rename(t.ctx, kRoot, "rapport.txt", kRoot, "RAPPORT.txt"); },
       {},
       "",
       [](treeTest& t) {
         // The two spellings fold to the same form, so the entry is taken as already in place: no
         // record, no event, and the old spelling stays.
         EXPECT_EQ(t.names(kRoot), (names{"Docs", "Vide", "Rapport.txt"})) << "spelling kept";
         EXPECT_EQ(t.records(), 0u);
         EXPECT_TRUE(t.events().empty());
       }},
      {"renommage sur place",
       [](treeTest& t) { return t.v->Rename(t.ctx, kRoot, "docs", kRoot, "Archives"); },
       {},
       "",
       [](treeTest& t) {
         // The entry moves to a new slot at the end.
         EXPECT_EQ(t.names(kRoot), (names{"Vide", "Rapport.txt", "Archives"}));
         // A failed lookup becomes 0, which differs from the expected node, so the comparison
         // fails instead of reading a missing value.
         EXPECT_EQ(t.v->Lookup(t.ctx, kRoot, "ARCHIVES").value_or(0), t.docs);
         EXPECT_TRUE(
             base::Is(t.v->Lookup(t.ctx, kRoot, "Docs").error(), namespace_::ErrNameNotFound));
         EXPECT_EQ(t.names(t.docs), (names{"a.txt", "Sous"}));
         // The tombstone at the old name and the entry at the new one make one record, not two.
         EXPECT_EQ(t.records(), 1u);
         EXPECT_EQ(t.events(), (std::vector<event>{{"renomme", t.docs, "Archives"}}));
       }},
      {"deplacement d un fichier",
       [](treeTest& t) { return t.v->Rename(t.ctx, t.docs, "A.TXT", t.empty, "b.txt"); },
       {},
       "",
       [](treeTest& t) {
         EXPECT_EQ(t.names(t.docs), names{"Sous"});
         EXPECT_EQ(t.names(t.empty), names{"b.txt"});
         EXPECT_EQ(t.v->Lookup(t.ctx, t.empty, "B.TXT").value_or(0), t.a);
         // Two directories change here, Docs and Vide, and the move still counts as one record, so
         // there is no recorded state with the file in both or in neither.
         EXPECT_EQ(t.records(), 1u);
         EXPECT_EQ(t.events(), (std::vector<event>{{"renomme", t.a, "b.txt"}}));
       }},
      {"deplacement d un repertoire",
       [](treeTest& t) { return t.v->Rename(t.ctx, t.docs, "sous", kRoot, "Sous2"); },
       {},
       "",
       [](treeTest& t) {
         EXPECT_EQ(t.names(kRoot), (names{"Docs", "Vide", "Rapport.txt", "Sous2"}));
         EXPECT_EQ(t.names(t.docs), names{"a.txt"});
         // Same node, same inode, same contents: only the parents changed.
         EXPECT_EQ(t.v->Lookup(t.ctx, kRoot, "sous2").value_or(0), t.inner);
         // The whole inode is compared with the one saved by the fixture, so a move that rewrote
         // the directory's own times or generation would show here.
         EXPECT_EQ(t.inode(t.inner), t.childInode);
         EXPECT_EQ(t.v->Lookup(t.ctx, t.inner, "Profond").value_or(0), t.deep);
       }},
      {"renommage sur un nom present",
       [](treeTest& t) { return t.v->Rename(t.ctx, kRoot, "Rapport.txt", kRoot, "vide"); },
       namespace_::ErrNameAlreadyPresent, "volume: \"vide\": namespace: nom deja present"},
      {"deplacement sur un nom present",
       [](treeTest& t) { return t.v->Rename(t.ctx, t.docs, "a.txt", kRoot, "RAPPORT.TXT"); },
       namespace_::ErrNameAlreadyPresent,
       "volume: \"RAPPORT.TXT\" dans 3: namespace: nom deja present"},
      {"repertoire sous son descendant",
       [](treeTest& t) { return t.v->Rename(t.ctx, kRoot, "docs", t.deep, "x"); }, ErrOwnDescendant,
       "volume: \"docs\" ne peut pas devenir son propre descendant"},
      {"repertoire sous lui-meme",
       [](treeTest& t) { return t.v->Rename(t.ctx, kRoot, "Docs", t.docs, "x"); },
       {},
       "volume: \"Docs\" ne peut pas devenir son propre descendant"},
      {"nouveau nom invalide",
       [](treeTest& t) { return t.v->Rename(t.ctx, kRoot, "Rapport.txt", kRoot, "a/b"); },
       namespace_::ErrForbiddenCharacter},
      {"source absente",
       [](treeTest& t) { return t.v->Rename(t.ctx, kRoot, "absent", kRoot, "b"); },
       namespace_::ErrNameNotFound},
      {"renommage par un descripteur ecarte",
       [](treeTest& t) {
         // The epoch is taken before the node is marked, so the descriptor is a current one and
         // the refusal comes from the mark alone.
         const base::Context d = AvecEpoque(t.ctx, t.a, t.v->EpoqueEcriture(t.a));
         internals(*t.v).ecartes().marquerEcartes({t.a});
         return t.v->Rename(d, t.docs, "a.txt", t.docs, "b.txt");
       },
       ErrVersionInConflict},
      {"destination fichier",
       [](treeTest& t) { return t.v->Rename(t.ctx, kRoot, "Docs", t.report, "x"); },
       ErrNotDirectory},
      {"nouveau nom point",
       [](treeTest& t) { return t.v->Rename(t.ctx, kRoot, "Vide", kRoot, "."); },
       namespace_::ErrForbiddenCharacter},
      {"nouveau nom point point",
       [](treeTest& t) { return t.v->Rename(t.ctx, t.docs, "a.txt", kRoot, ".."); },
       namespace_::ErrForbiddenCharacter},

      // RenameReplacing.
      {"remplacement d un fichier par un fichier",
       [](treeTest& t) {
         // Both names exist and both are files, the case where plain Rename answers that the name
         // is already present.
         return t.v->RenameReplacing(t.ctx, t.docs, "a.txt", kRoot, "rapport.txt");
       },
       {},
       "",
       [](treeTest& t) {
         // The entry takes the spelling given in the call and a new slot at the end, rather than
         // the slot of the file it replaces.
         EXPECT_EQ(t.names(kRoot), (names{"Docs", "Vide", "rapport.txt"}));
         EXPECT_EQ(t.names(t.docs), names{"Sous"});
         EXPECT_EQ(t.v->Lookup(t.ctx, kRoot, "Rapport.txt").value_or(0), t.a);
         EXPECT_TRUE(base::Is(t.v->InodeOf(t.ctx, t.report).error(), ErrNodeAbsent));
         // The order matters to an observer: the replaced node is reported as removed before the
         // moved one is reported under the same name.
         EXPECT_EQ(t.events(), (std::vector<event>{{"supprime", t.report, "rapport.txt"},
                                                   {"renomme", t.a, "rapport.txt"}}));
       }},
      {"remplacement sur place",
       [](treeTest& t) {
         // The new file is written beside the old one and then takes its name, so source and
         // destination share one parent and a single entry block carries both changes.
         t.create(kRoot, "Rapport.txt.tmp", false);
         return t.v->RenameReplacing(t.ctx, kRoot, "Rapport.txt.tmp", kRoot, "Rapport.txt");
       },
       {},
       "",
       [](treeTest& t) {
         EXPECT_EQ(t.names(kRoot), (names{"Docs", "Vide", "Rapport.txt"}));
         // The fallback is t.report on purpose: if the lookup failed, the value would equal
         // t.report and the check would fail, where a fallback of 0 would let it pass.
         EXPECT_NE(t.v->Lookup(t.ctx, kRoot, "Rapport.txt").value_or(t.report), t.report);
         EXPECT_TRUE(base::Is(t.v->InodeOf(t.ctx, t.report).error(), ErrNodeAbsent));
       }},
      {"remplacement d un repertoire vide",
       [](treeTest& t) { return t.v->RenameReplacing(t.ctx, t.docs, "Sous", kRoot, "vide"); },
       {},
       "",
       [](treeTest& t) {
         EXPECT_EQ(t.names(kRoot), (names{"Docs", "Rapport.txt", "vide"}));
         // The name now leads to the directory that was moved, with its child still under it, and
         // the empty one it replaced is gone.
         EXPECT_EQ(t.v->Lookup(t.ctx, kRoot, "Vide").value_or(0), t.inner);
         EXPECT_EQ(t.v->Lookup(t.ctx, t.inner, "Profond").value_or(0), t.deep);
         EXPECT_TRUE(base::Is(t.v->InodeOf(t.ctx, t.empty).error(), ErrNodeAbsent));
       }},
      {"remplacement par soi-meme a la casse pres",
       [](treeTest& t) {
         return t.v->RenameReplacing(t.ctx, kRoot, "Rapport.txt", kRoot, "RAPPORT.txt");
       },
       {},
       "",
       [](treeTest& t) {
         // Source and destination are the same entry, so treating the destination as a file to
         // replace would delete the very file being renamed. All three names must remain.
         EXPECT_EQ(t.names(kRoot), (names{"Docs", "Vide", "Rapport.txt"}));
       }},
      {"remplacement vers un nom libre",
       [](treeTest& t) { return t.v->RenameReplacing(t.ctx, kRoot, "Rapport.txt", t.empty, "r"); },
       {},
       "",
       [](treeTest& t) { EXPECT_EQ(t.names(t.empty), names{"r"}); }},
      {"remplacement d un fichier par un repertoire",
       [](treeTest& t) { return t.v->RenameReplacing(t.ctx, kRoot, "Vide", kRoot, "Rapport.txt"); },
       namespace_::ErrNameAlreadyPresent},
      {"remplacement d un repertoire par un fichier",
       [](treeTest& t) { return t.v->RenameReplacing(t.ctx, kRoot, "Rapport.txt", kRoot, "Docs"); },
       namespace_::ErrNameAlreadyPresent},
      {"remplacement d un repertoire non vide",
       [](treeTest& t) { return t.v->RenameReplacing(t.ctx, kRoot, "Vide", kRoot, "Docs"); },
       ErrDirectoryNotEmpty},
      // Profond is empty and could go; the move is refused first.
      {"remplacement sous son propre descendant",
       [](treeTest& t) { return t.v->RenameReplacing(t.ctx, kRoot, "Docs", t.inner, "Profond"); },
       ErrOwnDescendant},
      {"remplacement sous le nom point point",
       [](treeTest& t) { return t.v->RenameReplacing(t.ctx, t.docs, "a.txt", kRoot, ".."); },
       namespace_::ErrForbiddenCharacter},
  };
  // Each row gets a fresh tree, so rows do not depend on one another or on their order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    treeTest t;
    if (c.prepare) c.prepare(t);
    // The state is taken after prepare and before the operation, so only what the operation does
    // can make the later comparison differ.
    const size_t before = t.records();
    const names root = t.names(kRoot);
    const names docs = t.names(t.docs);
    const base::Error err = c.op(t);
    // A row counts as a success only when it has neither an expected error nor a text. A row with
    // just one of them is a refusal, checked by that one alone.
    if (!c.expected && c.text.empty()) {
      ASSERT_FALSE(err) << err.Text();
      if (c.check) c.check(t);
      continue;
    }
    // An ASSERT leaves the test body, so a refusal row that succeeds stops the table there; the
    // EXPECT checks after it let the next rows run.
    ASSERT_TRUE(err);
    if (c.expected) {
      EXPECT_TRUE(base::Is(err, c.expected)) << err.Text();
    }
    if (!c.text.empty()) {
      EXPECT_EQ(err.Text(), c.text);
    }
    // A refusal changes nothing.
    EXPECT_EQ(t.records(), before);
    // The names of the root and of Docs are compared in order, so an entry moved to another slot
    // would show even if no name were lost.
    EXPECT_EQ(t.names(kRoot), root);
    EXPECT_EQ(t.names(t.docs), docs);
    EXPECT_TRUE(t.events().empty());
  }
}

// "volume: NodeID %d n est pas un repertoire", still found as the fixed
// error.
TEST(RemovalAndRenameTest, ParentThatIsAFile) {
  // The report is a file used as the parent. Its type is checked before the name is searched, so
  // it does not matter that "x" does not exist.
  treeTest t;
  const base::Error err = t.v->Rmdir(t.ctx, t.report, "x");
  EXPECT_EQ(err.Text(), fmt::format("volume: NodeID {} n est pas un repertoire", t.report));
  EXPECT_TRUE(base::Is(err, ErrNotDirectory));
  // The reads that take a file for a directory say so in the same words.
  const base::Error lookup = t.v->Lookup(t.ctx, t.report, "x").error();
  // The texts are compared whole, so the wording of the read path and of the removal path cannot
  // drift apart.
  EXPECT_EQ(lookup.Text(), err.Text());
  EXPECT_TRUE(base::Is(lookup, ErrNotDirectory));
  EXPECT_TRUE(base::Is(t.v->Readdir(t.ctx, t.report).error(), ErrNotDirectory));
}

// An entry stored under "." or ".." before such names were refused stays
// readable, and can be renamed away.
TEST(RemovalAndRenameTest, DotNamesStoredBeforeStayReadable) {
  treeTest t;
  // The entry is inserted directly, since the naming calls refuse "..". It points to the node that
  // a.txt in Docs also designates, so that node has two names during this test.
  ASSERT_FALSE(insertEntry(*t.v, t.ctx, kRoot, t.a, "..", namespace_::kTypeFile));
  EXPECT_EQ(t.v->Lookup(t.ctx, kRoot, "..").value_or(0), t.a);
  EXPECT_EQ(t.names(kRoot), (names{"Docs", "Vide", "Rapport.txt", ".."}));
  // Only the new name has to be valid. The old one is just searched for, which is what lets such
  // an entry be renamed away.
  ASSERT_FALSE(t.v->Rename(t.ctx, kRoot, "..", kRoot, "point-point"));
  EXPECT_EQ(t.v->Lookup(t.ctx, kRoot, "point-point").value_or(0), t.a);
}

// What the changes leave once published: the removed NodeID is deleted in
// the table, the moved and renamed names are where they were put.
TEST(RemovalAndRenameTest, PublishedAndMountedAgain) {
  // The four changes cover a file removed, a directory moved to another parent, a file renamed in
  // place and a directory removed, and the later ones build on the earlier.
  treeTest t;
  ASSERT_FALSE(t.v->Unlink(t.ctx, kRoot, "rapport.txt"));
  ASSERT_FALSE(t.v->Rename(t.ctx, t.docs, "Sous", t.empty, "Ici"));
  ASSERT_FALSE(t.v->Rename(t.ctx, t.docs, "a.txt", t.docs, "b.txt"));
  // Sous has already moved to Vide as "Ici", but the parent is given by NodeID, so the removal
  // still reaches it.
  ASSERT_FALSE(t.v->Rmdir(t.ctx, t.inner, "Profond"));
  t.remount();
  // The states are read from the root and generation of the mounted superblock, so they come from
  // the published inode table and not from pending changes.
  auto [sb, addr] = internals(*t.v).etat();
  auto state = t.v->EtatDansArbre(t.ctx, sb->InodeRoot, sb->TreeGeneration, t.report);
  ASSERT_TRUE(state) << state.error().Text();
  // InodeOf only says that a node is absent. Reading the state in the table tells that the entry
  // is there and marked as deleted.
  EXPECT_EQ(*state, EtatSupprime);
  EXPECT_EQ(*t.v->EtatDansArbre(t.ctx, sb->InodeRoot, sb->TreeGeneration, t.deep), EtatSupprime);
  EXPECT_TRUE(base::Is(t.v->InodeOf(t.ctx, t.report).error(), ErrNodeAbsent));
  EXPECT_EQ(t.names(kRoot), (names{"Docs", "Vide"}));
  EXPECT_EQ(t.names(t.docs), names{"b.txt"});
  EXPECT_EQ(t.names(t.empty), names{"Ici"});
  EXPECT_EQ(t.v->Lookup(t.ctx, t.empty, "ici").value_or(0), t.inner);
  // The moved directory was emptied after its move, so both changes must have survived the mount.
  EXPECT_TRUE(t.names(t.inner).empty());
}

// The store refuses the space while the removal queues its blocks: the
// pending changes are abandoned and the removal runs once more, on the
// published state, and succeeds.
TEST(RemovalAndRenameTest, UnlinkSucceedsOnTheRetryAfterARefusal) {
  treeTest t;
  // This directory is a pending change that the refusal must take away; without it the test could
  // not tell an abandoned queue from one that was kept.
  ASSERT_TRUE(t.v->Mkdir(t.ctx, kRoot, "en-attente"));
  // The removal's first block fills the queue to its ceiling and sends it
  // all; the store refuses that batch.
  fileEcriture& file = internals(*t.v).fileBlocs();
  fillUpToCap(file, kClassInode);
  // The count is read after the queue is filled, so the next batch is number batches + 1, the one
  // made to fail. If 4 batches had been sent, the fifth would be refused.
  const uint64_t batches = t.fixture.mem.Calls(MemStore::Op::kPutBatch);
  t.fixture.mem.FailCall(MemStore::Op::kPutBatch, batches + 1, store::ErrQuotaExceeded);

  base::LogCapture journal;
  ASSERT_FALSE(t.v->Unlink(t.ctx, kRoot, "Rapport.txt"));
  // One batch more and no other: the blocks of the second attempt stay in the queue and are not
  // sent by Unlink.
  EXPECT_EQ(t.fixture.mem.Calls(MemStore::Op::kPutBatch), batches + 1) << "the refused batch";
  EXPECT_NE(journal.Text().find("[velmorfs] ecritures non publiees abandonnees"),
            std::string::npos);
  // The abandoned directory is gone; the removal is what is pending.
  EXPECT_EQ(t.names(kRoot), (names{"Docs", "Vide"}));
  // The directory's record went with the refused batch. Had it been kept, the count would be 2.
  EXPECT_EQ(t.records(), 1u);
  EXPECT_LT(file.structureEnFile(), 10u);
  // The removal ran twice but is reported once, because Unlink calls the observer after the retry
  // has given its result.
  EXPECT_EQ(t.events(), (std::vector<event>{{"supprime", t.report, "Rapport.txt"}}));

  // Mounting again shows that the second attempt can be published and that the abandoned directory
  // does not come back.
  t.remount();
  EXPECT_EQ(t.names(kRoot), (names{"Docs", "Vide"}));
}

// Rmdir is retried the same way.
TEST(RemovalAndRenameTest, RmdirSucceedsOnTheRetryAfterARefusal) {
  treeTest t;
  // The queue is filled with directory-class blocks this time, and the store answers that it is
  // full instead of that the quota is exceeded, so both refusals are shown to lead to a retry.
  fillUpToCap(internals(*t.v).fileBlocs(), kDirectoryClass);
  t.fixture.mem.FailCall(MemStore::Op::kPutBatch, t.fixture.mem.Calls(MemStore::Op::kPutBatch) + 1,
                         store::ErrStoreFull);
  ASSERT_FALSE(t.v->Rmdir(t.ctx, kRoot, "vide"));
  // The removal took effect although its first attempt was refused, and the other names kept their
  // order.
  EXPECT_EQ(t.names(kRoot), (names{"Docs", "Rapport.txt"}));
}

}  // namespace
}  // namespace velmorfs::volume
