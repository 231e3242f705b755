/*
 * Encodes inode metadata as NFSv4 attribute sets and decodes the sets that clients send. One table
 * pairs each served number with its encoder, and both the reply writer and the list of supported
 * attributes walk it, so the two cannot disagree. Replies are built in two buffers, because the
 * bitmap of what was written goes ahead of the values. Input from clients takes the opposite
 * route: the bitmap is judged in full first, and only then are the values decoded.
 */
#include "nfs/attributes.h"

#include <algorithm>
#include <iterator>

#include "nfs/filehandle.h"
#include "nfs/statuses.h"

namespace velmorfs::nfs {

bool Masque::Contient(uint32_t n) const {
  // Attribute 33 lives in word 1, bit 1. A number beyond the stored words counts as absent, so
  // short bitmaps need no padding before a lookup.
  const size_t word = n / 32;
  return word < words.size() && (words[word] >> (n % 32) & 1) != 0;
}

void Masque::Poser(uint32_t n) {
  const size_t word = n / 32;
  // Growth fills with zeros: setting 33 in an empty mask gives {0, 2}. Existing words are kept and
  // the vector does not shrink.
  if (words.size() <= word) words.resize(word + 1, 0);
  words[word] |= 1u << (n % 32);
}

void Masque::Ecrire(Ecrivain& e) const {
  // Trailing zero words are written too, so the count reflects the vector's size and not the
  // highest set bit.
  e.Uint32(static_cast<uint32_t>(words.size()));
  for (uint32_t m : words) e.Uint32(m);
}

std::optional<Masque> LireMasque(Lecteur& l) {
  const uint32_t n = l.Uint32();
  // The count comes from the wire, so it is bounded before reserve() can turn it into an
  // allocation.
  if (l.Err() || n > kMaxMaskWords) return std::nullopt;
  Masque m;
  m.words.reserve(n);
  for (uint32_t i = 0; i < n; ++i) m.words.push_back(l.Uint32());
  return m;
}

uint64_t compteurChangement(const inode::Inode& ino) {
  // 7 s and 9 ns give 7000000009. The cast comes before the multiplication so that the arithmetic
  // is unsigned and wraps instead of overflowing a signed value.
  return static_cast<uint64_t>(ino.Changed.Seconds) * 1'000'000'000ULL + ino.Changed.Nanos;
}

void ecrireHorodatage(const inode::Timestamp& t, Ecrivain& e) {
  e.Uint64(static_cast<uint64_t>(t.Seconds));
  e.Uint32(t.Nanos);
}

uint32_t typeNFS(inode::Type t) { return t == inode::Type::Directory ? 2 : 1; }

namespace {

// One row of the table. The encoders are lambdas without captures, which convert to plain function
// pointers and let the table be constexpr. nodeID travels beside the inode because the filehandle
// is built from the caller's value, while fileid comes from the inode itself.
struct Valeur {
  uint32_t number;
  void (*write)(const inode::Inode& ino, uint64_t nodeID, Ecrivain& e);
};

// Declared ahead of the table because the two refer to each other: the table's first row points
// here, and the body loops over the table.
void writeServed(const inode::Inode&, uint64_t, Ecrivain& e);

// Every served attribute, in ascending number.
constexpr Valeur kServed[] = {
    {kSupportedAttrs, writeServed},
    {kType, [](const inode::Inode& i, uint64_t, Ecrivain& e) { e.Uint32(typeNFS(i.Type)); }},
    {kFhExpireType, [](const inode::Inode&, uint64_t, Ecrivain& e) { e.Uint32(0); }},  // persistent
    {kChange,
     [](const inode::Inode& i, uint64_t, Ecrivain& e) { e.Uint64(compteurChangement(i)); }},
    {kSize, [](const inode::Inode& i, uint64_t, Ecrivain& e) { e.Uint64(i.RealSize); }},
    {kLinkSupport, [](const inode::Inode&, uint64_t, Ecrivain& e) { e.Bool(false); }},
    {kSymlinkSupport, [](const inode::Inode&, uint64_t, Ecrivain& e) { e.Bool(false); }},
    {kNamedAttr, [](const inode::Inode&, uint64_t, Ecrivain& e) { e.Bool(false); }},
    {kFsid,
     [](const inode::Inode&, uint64_t, Ecrivain& e) {
       // An fsid is two 64-bit numbers, major then minor, 16 bytes in all.
       e.Uint64(1);
       e.Uint64(0);
     }},
    {kUniqueHandles, [](const inode::Inode&, uint64_t, Ecrivain& e) { e.Bool(true); }},
    {kLeaseTime, [](const inode::Inode&, uint64_t, Ecrivain& e) { e.Uint32(90); }},
    {kRdattrError, [](const inode::Inode&, uint64_t, Ecrivain& e) { e.Uint32(0); }},
    {kFilehandle, [](const inode::Inode&, uint64_t id, Ecrivain& e) { EcrireFilehandle(id, e); }},
    {kFileid, [](const inode::Inode& i, uint64_t, Ecrivain& e) { e.Uint64(i.NodeID); }},
    {kMaxfilesize, [](const inode::Inode&, uint64_t, Ecrivain& e) { e.Uint64(1ULL << 48); }},
    {kMaxlink, [](const inode::Inode&, uint64_t, Ecrivain& e) { e.Uint32(1); }},
    {kMaxname, [](const inode::Inode&, uint64_t, Ecrivain& e) { e.Uint32(255); }},
    {kMaxread, [](const inode::Inode&, uint64_t, Ecrivain& e) { e.Uint64(65536); }},
    {kMaxwrite, [](const inode::Inode&, uint64_t, Ecrivain& e) { e.Uint64(65536); }},
    {kMode, [](const inode::Inode& i, uint64_t, Ecrivain& e) { e.Uint32(i.ModePOSIX); }},
    {kNumlinks, [](const inode::Inode& i, uint64_t, Ecrivain& e) { e.Uint32(i.LinkCount); }},
    {kTimeAccess,
     [](const inode::Inode& i, uint64_t, Ecrivain& e) { ecrireHorodatage(i.Accessed, e); }},
    {kTimeCreate,
     [](const inode::Inode& i, uint64_t, Ecrivain& e) { ecrireHorodatage(i.Created, e); }},
    {kTimeModify,
     [](const inode::Inode& i, uint64_t, Ecrivain& e) { ecrireHorodatage(i.Modified, e); }},
};

void writeServed(const inode::Inode&, uint64_t, Ecrivain& e) {
  Masque m;
  // Two words are laid down at the start. The highest served number is 53, in word 1, so Poser
  // does not need to grow the mask; the result is 0xF8180FFF, 0x0024800A.
  m.words = {0, 0};
  for (const Valeur& v : kServed) m.Poser(v.number);
  m.Ecrire(e);
}

// Attributes a client may read but never set (RFC 7530, "READ" only).
constexpr uint32_t kReadOnly[] = {0,  1,  2,  3,  5,  6,  7,  8,  9,  10, 11, 13, 15, 16, 17,
                                  18, 19, 20, 21, 22, 23, 24, 26, 27, 28, 29, 30, 31, 34, 35,
                                  38, 39, 40, 41, 42, 43, 44, 45, 47, 51, 52, 53, 55};
// These two are absent from kReadOnly because they can be set but not read: reading them gives
// INVAL, while setting them here gives ATTRNOTSUPP.
constexpr uint32_t kTimeAccessSet = 48;
constexpr uint32_t kTimeModifySet = 54;

bool lectureSeule(uint32_t n) { return std::ranges::find(kReadOnly, n) != std::end(kReadOnly); }

}  // namespace

uint32_t checkReadRequest(const Masque& request) {
  return request.Contient(kTimeAccessSet) || request.Contient(kTimeModifySet) ? NFS4ERR_INVAL
                                                                              : NFS4_OK;
}

uint32_t ReadGivenAttributes(Lecteur& l, bool withSize, GivenAttributes& data) {
  // The bitmap and the opaque are both consumed before any verdict, so a refusal on INVAL or
  // ATTRNOTSUPP leaves the reader just past the whole attribute set.
  const std::optional<Masque> mask = LireMasque(l);
  const base::Bytes valeurs = l.OpaqueVariable();
  if (!mask || l.Err()) return NFS4ERR_BADXDR;
  bool notSupported = false;
  for (size_t word = 0; word < mask->words.size(); ++word) {
    for (uint32_t bit = 0; bit < 32; ++bit) {
      if ((mask->words[word] >> bit & 1) == 0) continue;
      const uint32_t n = uint32_t(word * 32 + bit);
      if (lectureSeule(n) || (n == kSize && !withSize)) return NFS4ERR_INVAL;
      // Only noted, not returned, because a later bit may still demand INVAL. A mask naming 12 and
      // 20 answers INVAL for the read-only 20, although the unsupported 12 is met first.
      if (n != kSize && n != kMode) notSupported = true;
    }
  }
  // This has to precede the decoding below: an attribute the server doesn't know has no known
  // length, so the values after it could not be located.
  if (notSupported) return NFS4ERR_ATTRNOTSUPP;
  // Only size and mode remain, in ascending number.
  Lecteur v(valeurs);
  // Fields are filled before the final check, so after BADXDR the data may be partly set and the
  // caller must go by the status.
  if (mask->Contient(kSize)) data.taille = v.Uint64();
  if (mask->Contient(kMode)) data.mode = v.Uint32();
  // The opaque must be used up exactly: 8 bytes for size, 4 for mode, 12 for both. Leftover bytes
  // are as wrong as missing ones.
  if (v.Err() || v.Reste() != 0) return NFS4ERR_BADXDR;
  return NFS4_OK;
}

void EcrireAttributs(const Masque& request, const inode::Inode& ino, uint64_t nodeID, Ecrivain& e) {
  Masque ecrits;
  Ecrivain valeurs;
  // The table's ascending order is what puts the values in the order the format requires, so a new
  // row must be inserted at its sorted place.
  for (const Valeur& v : kServed) {
    if (v.number >= 64 || !request.Contient(v.number)) continue;
    v.write(ino, nodeID, valeurs);
    // The bit is set only for a value really written, which lets the client parse the opaque from
    // the returned bitmap alone. When nothing matches, the output is a zero count and a zero
    // length.
    ecrits.Poser(v.number);
  }
  ecrits.Ecrire(e);
  e.OpaqueVariable(valeurs.Octets());
}

}  // namespace velmorfs::nfs
