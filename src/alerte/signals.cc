/*
 * Judges content and names with functions that keep no state besides constant tables and a set
 * built once. Illisible rules out short content and recognised formats before it measures entropy,
 * so dense but ordinary files are not reported. ExtensionSuspecte compares the last elements of
 * two paths, using the same case and extension helpers throughout. Those helpers step through
 * UTF-8 with readCodePoint, which also defines how invalid bytes are handled.
 */
#include "alerte/signals.h"

#include <utf8proc.h>

#include <array>
#include <cmath>
#include <sstream>

#include "base/endian.h"

namespace velmorfs::alerte {

namespace {

using namespace std::string_view_literals;

// Formats that are dense by nature (compressed, encrypted on purpose, binary)
// and would otherwise read as unreadable content.
constexpr std::array<std::string_view, 32> kSignatures = {
    "\x50\x4B\x03\x04"sv,                                              // zip
    "\x50\x4B\x05\x06"sv,                                              // empty zip
    "\x25\x50\x44\x46"sv,                                              // pdf
    "\xFF\xD8\xFF"sv,                                                  // jpeg
    "\x89\x50\x4E\x47"sv,                                              // png
    "\x47\x49\x46\x38"sv,                                              // gif
    "\x52\x49\x46\x46"sv,                                              // riff
    "\x37\x7A\xBC\xAF"sv,                                              // 7z
    "\x52\x61\x72\x21"sv,                                              // rar
    "\x42\x5A\x68"sv,                                                  // bzip2
    "\xFD\x37\x7A\x58\x5A"sv,                                          // xz
    "\x28\xB5\x2F\xFD"sv,                                              // zstd
    "\x49\x44\x33"sv,                                                  // mp3 with id3
    "\x4F\x67\x67\x53"sv,                                              // ogg
    "\x66\x4C\x61\x43"sv,                                              // flac
    "\x1A\x45\xDF\xA3"sv,                                              // ebml
    "age-encryption.org"sv,                                            // age header line
    "\x03\xD9\xA2\x9A"sv,                                              // kdbx
    "-----BEGIN PGP"sv,                                                // armoured openpgp
    "\xD0\xCF\x11\xE0"sv,                                              // ole2
    "\x53\x51\x4C\x69\x74\x65\x20\x66\x6F\x72\x6D\x61\x74\x20\x33"sv,  // sqlite 3
    "\x00\x00\x01\x00"sv,                                              // ico
    "\x49\x49\x2A\x00"sv,                                              // tiff le
    "\x4D\x4D\x00\x2A"sv,                                              // tiff be
    "\x77\x4F\x46\x46"sv,                                              // woff
    "\x77\x4F\x46\x32"sv,                                              // woff2
    "\x00\x61\x73\x6D"sv,                                              // wasm
    "\xCA\xFE\xBA\xBE"sv,                                              // mach-o universal
    "\xCF\xFA\xED\xFE"sv,                                              // mach-o 64
    "\x7F\x45\x4C\x46"sv,                                              // elf
    "\x4D\x53\x43\x46"sv,                                              // cab
    "\x04\x22\x4D\x18"sv,                                              // lz4
};

// The literals join into one string that extensionsConnues splits on spaces. Each line but the
// last therefore ends with a space; without it "key" and "pdf" would become "keypdf". Entries must
// be lower case, because they are looked up with the output of extension.
constexpr std::string_view kKnownExtensions =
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

// The cast matters where char is signed: '\xFF' would be -1 and never equal the byte 255. The view
// carries its own length, so zero bytes inside a signature are compared as well.
bool startsPer(base::ByteView b, std::string_view prefix) {
  if (b.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (b[i] != static_cast<uint8_t>(prefix[i])) return false;
  }
  return true;
}

bool estNumerique(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decodes one code point at s[i]; -1 for a byte that starts no valid one.
utf8proc_int32_t readCodePoint(std::string_view s, size_t i, size_t& longueur) {
  utf8proc_int32_t cp = -1;
  const utf8proc_ssize_t n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                       static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0 || cp < 0) {
    // A length of 1 on failure keeps the callers' loops moving past a bad byte.
    longueur = 1;
    return -1;
  }
  longueur = static_cast<size_t>(n);
  return cp;
}

}  // namespace

std::span<const std::string_view> knownSignatures() { return kSignatures; }

const std::set<std::string, std::less<>>& extensionsConnues() {
  // Initialised on the first call; the language makes this safe when several threads arrive
  // together.
  static const std::set<std::string, std::less<>> known = [] {
    std::set<std::string, std::less<>> s;
    std::istringstream words{std::string(kKnownExtensions)};
    for (std::string word; words >> word;) s.insert(word);
    return s;
  }();
  return known;
}

double Entropie(base::ByteView octets) {
  if (octets.empty()) return 0;
  std::array<size_t, 256> comptes{};
  for (uint8_t b : octets) ++comptes[b];
  const double n = static_cast<double>(octets.size());
  double h = 0;
  for (size_t c : comptes) {
    // An absent value must be skipped: 0 times log2(0) is NaN and would spoil the sum.
    if (c == 0) continue;
    const double p = static_cast<double>(c) / n;
    h -= p * std::log2(p);
  }
  return h;
}

// Two leading bytes are too weak a mark, as random content has a given pair once in 65,536 cases,
// so further header fields must agree as well.
bool formatCourtVerifie(base::ByteView e) {
  if (e.size() >= 64 && e[0] == 'M' && e[1] == 'Z') {
    // The offset field occupies bytes 60 to 63, hence the minimum of 64. Holding it in 64 bits
    // keeps pe + 4 from wrapping. In a 4,096-byte sample the greatest offset that can pass is
    // 4,092.
    const uint64_t pe = base::LittleEndian::U32(e, 60);
    return pe >= 64 && e.size() >= pe + 4 &&
           startsPer(e.subspan(pe), std::string_view("PE\0\0", 4));
  }
  // The fixed gzip header is 10 bytes long; method 8 is deflate, and the top three flag bits are
  // reserved and must be zero.
  return e.size() >= 10 && e[0] == 0x1F && e[1] == 0x8B && e[2] == 8 && (e[3] & 0xE0) == 0;
}

bool Illisible(base::ByteView content) {
  // Short samples cannot show high entropy: n bytes reach at most log2(n) bits, so 181 bytes stay
  // just below 7.5 even if all differ.
  if (content.size() < kMinUnreadable) return false;
  const base::ByteView e = content.first(std::min(content.size(), kUnreadableSample));
  for (std::string_view sig : kSignatures) {
    if (startsPer(e, sig)) return false;
  }
  if (formatCourtVerifie(e)) return false;
  // ISO base media files (mp4, mov, heic...) carry "ftyp" at offset 4.
  if (e.size() >= 8 && startsPer(e.subspan(4), "ftyp")) return false;
  return Entropie(e) > kEntropyLimit;
}

// Trailing slashes are ignored, so "a/b/" gives "b", while "/" stays "/" and an empty name stays
// empty. The result points into the argument's storage and must not outlive it.
std::string_view lastElement(std::string_view nom) {
  while (nom.size() > 1 && nom.back() == '/') nom.remove_suffix(1);
  const size_t slash = nom.rfind('/');
  if (slash != std::string_view::npos && nom.size() > 1) nom.remove_prefix(slash + 1);
  return nom;
}

std::string lowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    const utf8proc_int32_t cp = readCodePoint(s, i, n);
    if (cp < 0) {
      out.push_back(s[i]);
    } else if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp));
    } else {
      // A UTF-8 code point takes at most four bytes. The lower-case form may differ in length from
      // the original, so the reserved size is only an estimate.
      utf8proc_uint8_t buf[4];
      const utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    }
    i += n;
  }
  return out;
}

// Separate positions are needed because equal letters can differ in byte length: the Kelvin sign
// takes three bytes and matches the one-byte "k". Both lower and upper case are tried, since final
// and ordinary Greek sigma have different lower-case forms but share one capital.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t na = 0, nb = 0;
    const utf8proc_int32_t ca = readCodePoint(a, i, na);
    const utf8proc_int32_t cb = readCodePoint(b, j, nb);
    if (ca < 0 || cb < 0) {
      // Invalid bytes match only themselves.
      if (ca != cb || a[i] != b[j]) return false;
    } else if (ca != cb && utf8proc_tolower(ca) != utf8proc_tolower(cb) &&
               utf8proc_toupper(ca) != utf8proc_toupper(cb)) {
      return false;
    }
    i += na;
    j += nb;
  }
  // Both names must be used up; otherwise a name would equal its own prefix.
  return i == a.size() && j == b.size();
}

// A leading "." counts here, unlike in sansExtension: ".profile" gives "profile". A name ending in
// "." gives an empty extension.
std::string extension(std::string_view nom) {
  const std::string_view el = lastElement(nom);
  const size_t point = el.rfind('.');
  if (point == std::string_view::npos) return {};
  return lowerCase(el.substr(point + 1));
}

// Only the last "." cuts, so "a.tar.gz" becomes "a.tar"; case is kept.
std::string sansExtension(std::string_view nom) {
  const std::string_view el = lastElement(nom);
  const size_t point = el.rfind('.');
  if (point == std::string_view::npos || point == 0) return std::string(el);
  return std::string(el.substr(0, point));
}

bool ExtensionSuspecte(std::string_view old, std::string_view fresh) {
  // Comparing last elements alone means that a move to another folder under the same name is not
  // suspicious.
  const std::string_view a = lastElement(old);
  const std::string_view n = lastElement(fresh);
  if (equalIgnoringCase(a, n) || n.ends_with('~')) return false;
  const std::string e = extension(n);
  const auto& known = extensionsConnues();
  // A numbered copy (report.1) or a known extension is no disguise.
  if (e.empty() || estNumerique(e) || known.contains(e) || e.find('_') != std::string::npos)
    return false;
  // An extension appended to the whole former name: budget.xlsx.k8x.
  if (lowerCase(n).starts_with(lowerCase(a) + ".")) return true;
  // Covers replacement: "photo.jpg" to "photo.k8x" is suspicious because "jpg" is known and "k8x"
  // is not. A former name without a known extension gives false here.
  const std::string ea = extension(a);
  return !ea.empty() && ea != e && known.contains(ea);
}

// Only the last element counts, so an ordinary file inside ".Trashes" is not matched.
bool FichierSysteme(std::string_view nom) {
  const std::string_view el = lastElement(nom);
  static constexpr std::array<std::string_view, 7> kIntegers = {
      ".DS_Store",       ".Spotlight-V100", ".Trashes",    ".fseventsd",
      ".TemporaryItems", "Thumbs.db",       "desktop.ini",
  };
  for (std::string_view n : kIntegers) {
    if (el == n) return true;
  }
  // These names vary in part, so only their fixed ends are tested; a ".~lock." name must also end
  // in "#".
  return el.starts_with("._") || el.starts_with(".fuse_hidden") ||
         (el.starts_with(".~lock.") && el.ends_with('#')) || el.starts_with("~$") ||
         el.ends_with(".restauration-en-cours");
}

}  // namespace velmorfs::alerte
