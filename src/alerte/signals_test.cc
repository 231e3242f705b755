/*
 * Checks, with built inputs and literal tables, how a file's content and a change of its name are
 * judged. Content goes through Illisible, which looks at the first 4,096 bytes: a recognised
 * format is readable whatever its entropy, and otherwise an entropy above 7.5 bits per byte makes
 * it unreadable. Many buffers are random with a chosen start, so that the few bytes under test
 * alone turn the verdict. The expected signatures and extensions are spelled out here, so a change
 * to either table has to be made in both places.
 */
#include "alerte/signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <sstream>
#include <string>

#include "alerte/random_bytes_test.h"
#include "base/bytes.h"

namespace velmorfs::alerte {
namespace {

// Splits on white space and parses each word in base 16, so "50 4B" gives the two bytes 0x50 and
// 0x4B.
base::Bytes sinceHex(std::string_view hex) {
  base::Bytes b;
  std::istringstream in{std::string(hex)};
  for (std::string word; in >> word;)
    b.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
  return b;
}

// Random content that starts with `head`.
base::Bytes withHead(const base::Bytes& head, size_t n = 4096) {
  // The head overwrites the front of the buffer, so the size stays `n`; `head` must not be longer
  // than that, as the copy checks nothing.
  base::Bytes b = randomBytes(n);
  std::copy(head.begin(), head.end(), b.begin());
  return b;
}

std::string text(size_t n) {
  const std::string phrase =
      "Le compte rendu de la reunion du mardi, avec les chiffres du trimestre et 42 remarques.\n";
  std::string s;
  while (s.size() < n) s += phrase;
  s.resize(n);
  return s;
}

// The signatures of known formats, written out here on their own.
const char* const kExpectedSignatures[] = {
    "50 4B 03 04",
    "50 4B 05 06",
    "25 50 44 46",
    "FF D8 FF",
    "89 50 4E 47",
    "47 49 46 38",
    "52 49 46 46",
    "37 7A BC AF",
    "52 61 72 21",
    "42 5A 68",
    "FD 37 7A 58 5A",
    "28 B5 2F FD",
    "49 44 33",
    "4F 67 67 53",
    "66 4C 61 43",
    "1A 45 DF A3",
    "61 67 65 2D 65 6E 63 72 79 70 74 69 6F 6E 2E 6F 72 67",  // age-encryption.org
    "03 D9 A2 9A",
    "2D 2D 2D 2D 2D 42 45 47 49 4E 20 50 47 50",  // -----BEGIN PGP
    "D0 CF 11 E0",
    "53 51 4C 69 74 65 20 66 6F 72 6D 61 74 20 33",
    "00 00 01 00",
    "49 49 2A 00",
    "4D 4D 00 2A",
    "77 4F 46 46",
    "77 4F 46 32",
    "00 61 73 6D",
    "CA FE BA BE",
    "CF FA ED FE",
    "7F 45 4C 46",
    "4D 53 43 46",
    "04 22 4D 18",
};

TEST(Signals, RandomContentIsUnreadableOnceLongEnough) {
  // One byte apart, these two pin the smallest size judged on entropy: 1,023 random bytes are too
  // few for a verdict, 1,024 suffice.
  EXPECT_FALSE(Illisible(randomBytes(1023)));
  EXPECT_TRUE(Illisible(randomBytes(1024)));
  EXPECT_TRUE(Illisible(randomBytes(4096)));
  EXPECT_TRUE(Illisible(randomBytes(100'000)));
  EXPECT_FALSE(Illisible({}));
}

TEST(Signals, OnlyTheFirst4096BytesAreExamined) {
  // Text first, random after: the sample is text.
  base::Bytes b = base::ToBytes(text(4096));
  const base::Bytes queue = randomBytes(60'000);
  b.insert(b.end(), queue.begin(), queue.end());
  EXPECT_FALSE(Illisible(b));
  // Random first, zeros after: the sample is random.
  base::Bytes c = randomBytes(4096);
  // Zeros then fill some 93% of the buffer, which would bring its overall entropy to about 1 bit
  // per byte, far below the limit.
  c.resize(60'000, 0);
  EXPECT_TRUE(Illisible(c));
}

TEST(Signals, TextIsReadable) {
  const std::string t = text(5000);
  EXPECT_LT(Entropie(base::AsBytes(t)), 6.0);
  EXPECT_FALSE(Illisible(base::AsBytes(t)));
}

TEST(Signals, Entropy) {
  EXPECT_EQ(Entropie({}), 0.0);
  EXPECT_EQ(Entropie(base::Bytes(1000, 0x41)), 0.0);
  base::Bytes two(1000);
  for (size_t i = 0; i < two.size(); ++i) two[i] = i % 2 ? 'a' : 'b';
  EXPECT_DOUBLE_EQ(Entropie(two), 1.0);
  base::Bytes all(4096);
  // The cast wraps at 256, so each of the 256 values occurs 16 times and the result is log2(256) =
  // 8, the maximum for bytes.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_DOUBLE_EQ(Entropie(all), 8.0);
  // Random bytes come close to 8 bits per byte.
  EXPECT_GT(Entropie(randomBytes(4096)), 7.9);
}

TEST(Signals, EntropyLimitIsExceededStrictly) {
  // 181 byte values, each equally often: log2(181) = 7.4998..., just under;
  // 182 give 7.5078..., just over.
  auto uniform = [](size_t values) {
    // Whole cycles only: 181 x 20 = 3,620 and 182 x 20 = 3,640 both stay under 4,096, so the later
    // resize cuts nothing and the values remain equally frequent.
    base::Bytes b(values * 20);
    // Past 0xFF the cast wraps to 0x00, and with at most 256 values no two collide. Starting at
    // 0x80 keeps the first bytes clear of the listed signatures.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x80 + i % values);
    b.resize(std::min<size_t>(b.size(), 4096));
    return b;
  };
  const base::Bytes inner = uniform(181), above = uniform(182);
  // 64 values at 2^-7 and 128 at 2^-8: exactly 7.5 bits per byte.
  base::Bytes stack;
  // 64 x 32 and 128 x 16 bytes make 2,048 each. The entropy is 64/128 x 7 + 128/256 x 8 = 3.5 + 4,
  // exact in binary, hence the plain equality test on a double below.
  for (int v = 0; v < 64; ++v) stack.insert(stack.end(), 32, static_cast<uint8_t>(0x80 + v));
  for (int v = 64; v < 192; ++v) stack.insert(stack.end(), 16, static_cast<uint8_t>(0x80 + v));
  ASSERT_EQ(stack.size(), 4096u);
  ASSERT_EQ(Entropie(stack), 7.5);
  EXPECT_FALSE(Illisible(stack));
  ASSERT_LT(Entropie(inner), 7.5);
  ASSERT_GT(Entropie(above), 7.5);
  EXPECT_FALSE(Illisible(inner));
  EXPECT_TRUE(Illisible(above));
}

TEST(Signals, SignatureTable) {
  std::set<base::Bytes> expected;
  for (const char* hex : kExpectedSignatures) expected.insert(sinceHex(hex));
  ASSERT_EQ(expected.size(), 32u);
  std::set<base::Bytes> known;
  for (std::string_view sig : knownSignatures()) known.insert(base::ToBytes(sig));
  EXPECT_EQ(known, expected);

  for (const char* hex : kExpectedSignatures) {
    SCOPED_TRACE(hex);
    const base::Bytes sig = sinceHex(hex);
    EXPECT_FALSE(Illisible(withHead(sig)));
    // The whole signature must match: its last byte changed, random again.
    base::Bytes near = sig;
    // Flips the lowest bit, so 50 4B 03 04 becomes 50 4B 03 05; none of the listed signatures
    // turns into another one this way.
    near.back() ^= 0x01;
    EXPECT_TRUE(Illisible(withHead(near)));
  }
}

TEST(Signals, IsoMediaBox) {
  // The mark is the four letters at offset 4, after the box length, not the first bytes. With a
  // wrong fourth letter the entropy decides again.
  EXPECT_FALSE(
      Illisible(withHead(sinceHex("00 00 00 18 66 74 79 70 69 73 6F 6D"))));  // ....ftypisom
  EXPECT_TRUE(Illisible(withHead(sinceHex("00 00 00 18 66 74 79 78"))));      // ....ftyx
}

TEST(Signals, WindowsExecutable) {
  // `pe` 0: no "PE" written.
  auto exe = [](uint32_t offset, size_t pe, size_t n = 2000) {
    base::Bytes b = randomBytes(n);
    b[0] = 'M';
    b[1] = 'Z';
    for (int i = 0; i < 4; ++i) b[60 + i] = static_cast<uint8_t>(offset >> (8 * i));
    // Skips a `pe` whose four bytes would not fit: exe(1998, 1998) writes none, since 1998 + 4
    // passes 2,000.
    if (pe != 0 && pe + 4 <= b.size()) {
      b[pe] = 'P';
      b[pe + 1] = 'E';
      b[pe + 2] = 0;
      b[pe + 3] = 0;
    }
    return b;
  };
  EXPECT_FALSE(Illisible(exe(128, 128)));
  EXPECT_TRUE(formatCourtVerifie(exe(128, 128)));
  // A header offset below 64 proves nothing; the entropy decides.
  EXPECT_FALSE(formatCourtVerifie(exe(63, 128)));
  EXPECT_TRUE(Illisible(exe(63, 128)));
  // Even when "PE" sits where such an offset points.
  EXPECT_FALSE(formatCourtVerifie(exe(2, 2)));
  EXPECT_TRUE(Illisible(exe(2, 2)));
  // "PE" must be where the offset says.
  EXPECT_TRUE(Illisible(exe(128, 256)));
  // The header must lie inside the sample (the first 4,096 bytes).
  EXPECT_TRUE(Illisible(exe(5000, 5000, 8000)));
  // 4,092 + 4 = 4,096: the last offset whose four bytes still lie in the sample.
  EXPECT_FALSE(Illisible(exe(4092, 4092, 8000)));
  // Past the end of a short sample, and near the top of the 32-bit range.
  EXPECT_FALSE(formatCourtVerifie(exe(1998, 1998)));
  // In 32 bits 0xFFFFFFFE + 4 wraps to 2, which would pass a bounds check; the offset has to be
  // refused without a read outside the buffer.
  EXPECT_FALSE(formatCourtVerifie(exe(0xFFFFFFFE, 0)));
}

TEST(Signals, Gzip) {
  struct Case {
    const char* head;
    bool recognised;
  } testCase[] = {
      {"1F 8B 08 00", true},  {"1F 8B 08 1F", true},   // low flag bits are allowed
      {"1F 8B 08 20", false},                          // a reserved flag
      {"1F 8B 08 80", false}, {"1F 8B 07 00", false},  // not deflate
  };
  for (const Case& c : testCase) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(Illisible(withHead(sinceHex(c.head))), !c.recognised);
  }
  // Fewer than 10 bytes are no gzip header.
  EXPECT_FALSE(formatCourtVerifie(sinceHex("1F 8B 08 00 00 00 00 00 00")));
  EXPECT_TRUE(formatCourtVerifie(sinceHex("1F 8B 08 00 00 00 00 00 00 00")));
}

TEST(Signals, KnownExtensionTable) {
  const std::string words =
      "txt md csv tsv json xml yaml yml html htm css js ts rtf log ini conf cfg "
      "doc docx dot dotx odt ott xls xlsx xlsm ods ppt pptx odp pages numbers key "
      "pdf eps ps tex bib epub "
      "jpg jpeg png gif bmp tif tiff webp heic heif svg ico raw cr2 nef dng psd ai "
      "mp3 wav flac aac m4a ogg opus mp4 mov avi mkv webm m4v "
      "zip 7z rar gz tgz bz2 xz zst tar iso dmg "
      "eml msg ics vcf "
      "py go rs c h cpp hpp java kt swift rb php sh ps1 bat sql "
      "db sqlite kdbx "
      "tmp bak old orig swp part crdownload download "
      "lock gpg pgp asc age sig";
  std::set<std::string, std::less<>> expected;
  std::istringstream in(words);
  for (std::string m; in >> m;) expected.insert(m);
  // The set swallows a word listed twice, so the count catches a repeat as well as an omission.
  ASSERT_EQ(expected.size(), 119u);
  EXPECT_EQ(extensionsConnues(), expected);

  for (const std::string& ext : expected) {
    SCOPED_TRACE(ext);
    // A known extension replaced by an unknown one is suspicious...
    EXPECT_TRUE(ExtensionSuspecte("dossier/fichier." + ext, "dossier/fichier.qz9"));
    // ...and a known one as the new extension never is.
    EXPECT_FALSE(ExtensionSuspecte("fichier.qz9", "fichier.qz9." + ext));
  }
  // An unknown extension replaced by another unknown one is not.
  EXPECT_FALSE(ExtensionSuspecte("fichier.qz8", "fichier.qz9"));
}

TEST(Signals, SuspiciousExtension) {
  // Digits alone, a trailing tilde, an underscore or an empty new extension raise no suspicion. A
  // file without an extension is suspect when it keeps its stem (photo to photo.qwe7), not when
  // the whole name changes (readme to x.qwe7).
  struct Case {
    const char* old;
    const char* fresh;
    bool suspect;
  } testCase[] = {
      {"notes.txt", "notes.txt.locked", true},
      {"notes.txt", "notes.txt.bak", false},
      {"notes.txt", "notes.txt.1", false},
      {"notes.txt", "notes.txt.123", false},
      {"notes.txt", "notes.txt~", false},
      {"notes.txt", "NOTES.TXT", false},
      {"notes.txt", "notes.txt.my_ext", false},
      {"photo.jpg", "photo.qwe7", true},
      {"photo", "photo.qwe7", true},
      {"readme", "x.qwe7", false},
      {"budget.xlsx", "budget.xlsx.k8x", true},
      {"Budget.XLSX", "budget.xlsx.K8X", true},
      {"a/b/photo.jpg", "c/photo.qwe7", true},
      {"photo.jpg", "photo", false},
      {"photo.jpg", "photo.", false},
      {"Été.txt", "éTÉ.TXT", false},  // equal under Unicode case folding
      {"Été.txt", "été.txt.zz9", true},
  };
  for (const Case& c : testCase) {
    // Both names go in the trace because photo.qwe7 appears as the new name in several rows.
    SCOPED_TRACE(std::string(c.old) + " -> " + c.fresh);
    EXPECT_EQ(ExtensionSuspecte(c.old, c.fresh), c.suspect);
  }
}

TEST(Signals, ExtensionAndStem) {
  // Extension and stem do not always add up to the name: .bashrc has the extension "bashrc" and
  // still keeps its whole name as stem. Folders are dropped from both, and only the extension is
  // lowered.
  struct Case {
    const char* name;
    const char* ext;
    const char* without;
  } testCase[] = {
      {"Report.TXT", "txt", "Report"},
      {"a/b/archive.tar.GZ", "gz", "archive.tar"},
      {".bashrc", "bashrc", ".bashrc"},
      {".a.b", "b", ".a"},
      {"sans", "", "sans"},
      {"dossier.d/fichier", "", "fichier"},
      {"fin.", "", "fin"},
      {"ÉTÉ.PDF", "pdf", "ÉTÉ"},
  };
  for (const Case& c : testCase) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extension(c.name), c.ext);
    EXPECT_EQ(sansExtension(c.name), c.without);
  }
}

TEST(Signals, LowerCaseKeepsInvalidBytes) {
  EXPECT_EQ(lowerCase("ÉTÉ.Txt"), "été.txt");
  // The literals are split because a hexadecimal escape takes every hex digit that follows:
  // "\xFFB" would be read as one escape.
  EXPECT_EQ(lowerCase("A\xFF"
                      "B"),
            "a\xFF"
            "b");
  EXPECT_TRUE(equalIgnoringCase("STRASSE", "strasse"));
  EXPECT_FALSE(equalIgnoringCase("abc", "abcd"));
  // Two different invalid bytes must stay different; folding both to one replacement character
  // would make these names equal.
  EXPECT_FALSE(equalIgnoringCase("a\xFE", "a\xFF"));
}

TEST(Signals, HousekeepingNames) {
  // Fixed names match with their exact case, and only the last path component counts, so
  // .DS_Store/enfant is an ordinary file. The lock form needs both its prefix and its final #,
  // while "._" is enough by itself.
  struct Case {
    const char* name;
    bool system;
  } testCase[] = {
      {".DS_Store", true},
      {"dossier/.DS_Store", true},
      {".ds_store", false},
      {"a.DS_Store", false},
      {".Spotlight-V100", true},
      {".Trashes", true},
      {".fseventsd", true},
      {".TemporaryItems", true},
      {"Thumbs.db", true},
      {"thumbs.db", false},
      {"desktop.ini", true},
      {"Desktop.ini", false},
      {"._report.docx", true},
      {"x/._", true},
      {".fuse_hidden000012", true},
      {".~lock.plan.odt#", true},
      {".~lock.plan.odt", false},
      {"plan.odt#", false},
      {"~$budget.xlsx", true},
      {"budget~$.xlsx", false},
      {"photo.jpg.restauration-en-cours", true},
      {".restauration-en-cours.jpg", false},
      {".DS_Store/enfant", false},
      {"", false},
  };
  for (const Case& c : testCase) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FichierSysteme(c.name), c.system);
  }
}

}  // namespace
}  // namespace velmorfs::alerte
