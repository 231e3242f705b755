/*
 * Exercises reads of published versions through the catalog: by path, by byte range, after later
 * writes, and with versions that are refused. Each test mounts its own volume, writes files,
 * flushes, and takes the address from head() to name the version it will read. TreeModel builds
 * the small tree several tests share, and reason() makes file contents that can be compared byte
 * for byte. The last test needs no volume, since splitting a path is plain string work.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "versions/fixture_test.h"
#include "volume/errors.h"

namespace velmorfs::versions {
namespace {

// Bytes that differ from one offset to the next and from one seed to
// another, so that a misplaced or stale copy shows.
base::Bytes reason(size_t n, uint8_t seed) {
  base::Bytes b(n);
  // The final "| 1" keeps each byte odd, so never zero, and a zero-filled gap cannot match. The i
  // / 251 term shifts the pattern, which would otherwise repeat every 256 bytes. With seed 1 the
  // first bytes are 1, 33 and 63.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 31 + i / 251 + seed) | 1);
  return b;
}

// /docs/a.txt, /docs/sub/ and /f, published.
struct TreeModel {
  // The flush must precede head(), so that the saved address names a version that holds both
  // files' contents.
  explicit TreeModel(MountedVolume& m) {
    docs = m.mkdir(inode::kRootNodeID, "docs");
    a = m.create(docs, "a.txt");
    m.mkdir(docs, "sub");
    f = m.create(inode::kRootNodeID, "f");
    m.write(a, contentA);
    m.write(f, reason(10, 9));
    m.flush();
    version = m.head();
  }
  uint64_t docs = 0, a = 0, f = 0;
  // Its initializer runs before the constructor's body, which already writes it to the volume.
  const base::Bytes contentA = reason(100'000, 1);
  base::Bytes version;
};

TEST(View, ReadsByPath) {
  MountedVolume m;
  const TreeModel t(m);
  struct Case {
    std::string path;
    std::string error;  // empty: reads /docs/a.txt
  };
  const std::string absent = "volume: chemin absent de la version: ";
  // The path with a zero byte gives its length, 12, because a plain literal would end at that byte
  // and test "/docs/a" instead.
  const Case cases[] = {
      {"/docs/a.txt", ""},
      {"docs/a.txt", ""},
      {"//docs///a.txt/", ""},
      {"/docs/./a.txt", absent + "composant \".\""},
      {"/docs/../docs/a.txt", absent + "composant \"..\""},
      {"/docs/\xff.txt", absent + "chemin invalide"},
      {std::string("/docs/a\0.txt", 12), absent + "chemin invalide"},
      {"/f/a.txt", absent + "\"f\" n est pas un dossier"},
      {"/Docs/a.txt", absent + "\"Docs\""},
      {"/docs/A.TXT", absent + "\"A.TXT\""},
      {"/docs/absent", absent + "\"absent\""},
      {"/", absent + "la racine n est pas un fichier"},
      {"", absent + "la racine n est pas un fichier"},
      {"///", absent + "la racine n est pas un fichier"},
      {"/docs", absent + "\"/docs\" est un dossier"},
      {"/docs//sub/", absent + "\"/docs//sub/\" est un dossier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.path));
    // Offset 0 and length 0 ask for as much as one answer holds, which covers the 100,000 bytes of
    // a.txt whole.
    auto r = m.catalog().LireVersion(m.ctx, t.version, c.path, 0, 0, kThirtyDays);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), volume::ErrPathMissingInVersion));
      // Compares the full text, because all these refusals wrap the same error and only the detail
      // tells them apart.
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Content, t.contentA);
    EXPECT_EQ(r->Inode.NodeID, t.a);
  }
}

TEST(View, ReadsRanges) {
  MountedVolume m;
  const uint64_t n = m.create(inode::kRootNodeID, "grand");
  // At 5 MiB the file exceeds kMaxReadVersion, so in the first two cases the cap and not the
  // file's end sets the size.
  const base::Bytes content = reason(5 * 1024 * 1024, 3);
  m.write(n, content);
  m.flush();
  struct Case {
    const char* name;
    uint64_t offset;
    uint32_t length;
    size_t expected;
  };
  const uint64_t size = content.size();
  const Case cases[] = {
      {"length 0 reads the most an answer holds", 1000, 0, kMaxReadVersion},
      {"a length above it is cut to it", 0, kMaxReadVersion + 1, kMaxReadVersion},
      {"a length within it", 7, 4096, 4096},
      {"the file's end comes first", size - 10, 4096, 10},
      {"an offset at the size reads nothing", size, 0, 0},
      {"an offset past the size reads nothing", size + kBlock, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = m.catalog().LireVersion(m.ctx, m.head(), "/grand", c.offset, c.length, kThirtyDays);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->Content.size(), c.expected);
    // The min keeps the iterator within content when the offset is past the size; the answer is
    // empty then and nothing is compared.
    EXPECT_TRUE(std::equal(r->Content.begin(), r->Content.end(),
                           content.begin() + static_cast<ptrdiff_t>(std::min(c.offset, size))));
    // The inode comes with every answer, an empty one included.
    EXPECT_EQ(r->Inode.RealSize, size);
    EXPECT_EQ(r->Inode.NodeID, n);
  }
}

// Overwrites the file with a shorter and then a longer content, 70,000 and 150,000 bytes, and
// expects the first version to keep its 100,000 bytes and its size.
TEST(View, AnOldVersionKeepsItsBytes) {
  MountedVolume m;
  const TreeModel t(m);
  m.write(t.a, reason(70'000, 2));
  m.flush();
  m.clock.Advance(std::chrono::minutes(1));
  const base::Bytes last = reason(150'000, 3);
  m.write(t.a, last);
  m.flush();
  auto old = m.catalog().LireVersion(m.ctx, t.version, "/docs/a.txt", 0, 0, kThirtyDays);
  ASSERT_TRUE(old) << old.error().Text();
  EXPECT_EQ(old->Content, t.contentA);
  EXPECT_EQ(old->Inode.RealSize, t.contentA.size());
  auto current = m.catalog().LireVersion(m.ctx, m.head(), "/docs/a.txt", 0, 0, kThirtyDays);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Content, last);
}

TEST(View, VersionErrorsPassThrough) {
  MountedVolume m;
  const TreeModel t(m);
  m.publish("plus tard");
  // With no retention the superseded version is refused, although its address is valid and thirty
  // days would admit it.
  auto expired =
      m.catalog().LireVersion(m.ctx, t.version, "/docs/a.txt", 0, 0, base::Duration::zero());
  ASSERT_FALSE(expired);
  EXPECT_TRUE(base::Is(expired.error(), volume::ErrVersionExpired));
  auto unknown =
      m.catalog().LireVersion(m.ctx, base::Bytes(48, 9), "/docs/a.txt", 0, 0, kThirtyDays);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), volume::ErrUnknownVersion));
}

TEST(View, BrowsesOneVersion) {
  MountedVolume m;
  const TreeModel t(m);
  // These calls return an error that tests true on failure, so ASSERT_FALSE means success.
  ASSERT_FALSE(m.v->Unlink(m.ctx, t.docs, "a.txt"));
  ASSERT_FALSE(m.v->Flush(m.ctx));
  const base::Bytes after = m.head();

  auto before = m.catalog().OuvrirVersion(m.ctx, t.version, kThirtyDays);
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_EQ(before->Adresse(), t.version);
  auto docs = before->Readdir(m.ctx, t.docs);
  ASSERT_TRUE(docs);
  std::vector<std::string> names;
  for (const auto& e : *docs) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub"}));
  auto e = before->Resoudre(m.ctx, {"docs", "a.txt"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->NodeID, t.a);
  EXPECT_EQ(e->Type, namespace_::kTypeFile);
  // An empty component list succeeds with NodeID 0 and does not give the root's entry.
  auto empty = before->Resoudre(m.ctx, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->NodeID, 0u);
  EXPECT_EQ(before->EtatDansVersion(m.ctx, t.a).value(), volume::EtatPresent);
  EXPECT_EQ(before->InodeOf(m.ctx, t.a)->RealSize, t.contentA.size());

  // The same node seen from the version after the unlink: its state is deleted, an unused number
  // is absent, and InodeOf reports the deleted one as ErrNodeAbsent.
  auto then = m.catalog().OuvrirVersion(m.ctx, after, kThirtyDays);
  ASSERT_TRUE(then);
  EXPECT_EQ(then->EtatDansVersion(m.ctx, t.a).value(), volume::EtatSupprime);
  EXPECT_EQ(then->EtatDansVersion(m.ctx, 1'000'000).value(), volume::EtatAbsent);
  EXPECT_TRUE(base::Is(then->InodeOf(m.ctx, t.a).error(), volume::ErrNodeAbsent));
  auto gone = then->Resoudre(m.ctx, {"docs", "a.txt"});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), volume::ErrPathMissingInVersion));
}

TEST(View, SplitsPaths) {
  struct Case {
    std::string path;
    std::vector<std::string> components;
  };
  // Only a component that is exactly "." or ".." is refused, so names that merely start with dots
  // stay here, as do names beyond ASCII.
  const Case cases[] = {
      {"", {}},
      {"/", {}},
      {"a", {"a"}},
      {"/a//b/", {"a", "b"}},
      {"a/.b/..c", {"a", ".b", "..c"}},
      {"/é/ß", {"é", "ß"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = decouperChemin(c.path);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.components);
  }
}

}  // namespace
}  // namespace velmorfs::versions
