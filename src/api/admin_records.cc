/*
 * Packs administration records into bytes with a builder and reads them back with a cursor. The
 * bytes carry no field names or tags, so a writer and its reader must list the same fields, with
 * the same widths, in the same order. A reader leaves at its first failure, so no half-filled
 * record is returned. Announced counts are held to a ceiling before a list is sized. Some answers
 * end in optional parts, taken as absent when the body stops before them, whereas the readers that
 * finish with finCorps refuse trailing bytes.
 */
#include "api/admin_records.h"

#include <algorithm>
#include <utility>

#include "api/codec.h"
#include "api/errors.h"

namespace velmorfs::api {

namespace {

// Bits of the single flag byte each version has in the second list of VersionsResponse: 0x03 when
// both hold.
constexpr uint8_t kFromThisDevice = 0x01;
constexpr uint8_t kOutOfChain = 0x02;

uint8_t adminBool(bool v) { return v ? 1 : 0; }

// A byte other than zero reads as true, whereas adminBool writes just 0 or 1.
base::Result<bool> readBool(cursor& c) {
  VELMORFS_ASSIGN_OR_RETURN(uint8_t v, c.u8());
  return v != 0;
}

// The daemon's names are short words; one past the codec's ceiling is cut
// rather than reported, so that the answer stays readable.
void adminName(builder& b, std::string_view text) {
  (void)b.name(text.substr(0, std::min(text.size(), kMaxNameLen)));
}

// The prefix has 16 bits: an address must stay under 65,536 bytes, or the cast would announce
// fewer than the bytes that follow.
void writeAddress(builder& b, base::ByteView a) {
  b.u16(static_cast<uint16_t>(a.size()));
  b.bytes(a);
}

base::Result<base::Bytes> lireAdresse(cursor& c) {
  VELMORFS_ASSIGN_OR_RETURN(uint16_t n, c.u16());
  return c.bytesN(n);
}

// Same 16-bit prefix as an address. The reader's ceiling, kMaxAdminPath, is not applied here:
// whoever fills the record has to respect it, or lireChemin fails on the result.
void ecrireChemin(builder& b, std::string_view path) {
  b.u16(static_cast<uint16_t>(path.size()));
  b.bytes(base::AsBytes(path));
}

base::Result<std::string> lireChemin(cursor& c) {
  VELMORFS_ASSIGN_OR_RETURN(uint16_t n, c.u16());
  if (n > kMaxAdminPath)
    return base::Fail(base::Errorf("{}: chemin de {} octets", ErrMalformedAdminBody, n));
  VELMORFS_ASSIGN_OR_RETURN(base::Bytes text, c.bytesN(n));
  return std::string(base::AsText(text));
}

// Last step of a strict reader: bytes left over mean that the sender laid out the record
// differently.
base::Error finCorps(const cursor& c) {
  if (c.remaining() != 0)
    return base::Errorf("{}: {} octets en trop", ErrMalformedAdminBody, c.remaining());
  return {};
}

// Six 8-byte fields and a flag, 49 bytes. Q3c4Attente::kSize has to match, since unmarshalWait
// asks for that many before its first read.
void marshalWait(builder& b, const Q3c4Attente& a) {
  b.u64(a.EnAttente);
  b.u64(a.OctetsEnAttente);
  b.i64(a.LiberableDesSec);
  b.i64(a.LiberableToutSec);
  b.u64(a.RacinesParcourues);
  b.u64(a.BlocsMarques);
  b.u8(adminBool(a.ListeLue));
}

base::Result<Q3c4Attente> unmarshalWait(cursor& c) {
  // Whole or not at all.
  VELMORFS_TRY(c.need(Q3c4Attente::kSize));
  Q3c4Attente a;
  VELMORFS_ASSIGN_OR_RETURN(a.EnAttente, c.u64());
  VELMORFS_ASSIGN_OR_RETURN(a.OctetsEnAttente, c.u64());
  VELMORFS_ASSIGN_OR_RETURN(a.LiberableDesSec, c.i64());
  VELMORFS_ASSIGN_OR_RETURN(a.LiberableToutSec, c.i64());
  VELMORFS_ASSIGN_OR_RETURN(a.RacinesParcourues, c.u64());
  VELMORFS_ASSIGN_OR_RETURN(a.BlocsMarques, c.u64());
  VELMORFS_ASSIGN_OR_RETURN(a.ListeLue, readBool(c));
  return a;
}

}  // namespace

// --- Statistics, versions, compaction and quota ---

base::Bytes StatsResponse::Marshal() const {
  // 66 is six counters of 8 bytes, two flags and two more counters of 8.
  builder b(66);
  for (uint64_t v : {Superblocks, Directories, Files, StructureBlocks, ContentBlocks, UsefulBytes})
    b.u64(v);
  b.u8(adminBool(Truncated));
  b.u8(adminBool(ChainTruncated));
  b.u64(DurationMs);
  b.u64(Deleted);
  return std::move(b).result();
}

base::Result<StatsResponse> UnmarshalStatsResponse(base::ByteView body) {
  cursor c(body);
  StatsResponse r;
  // Pointers to the fields, in the order Marshal writes their values. A field moved in one list
  // alone would land in its neighbour without any error, both being 64-bit counters.
  for (uint64_t* f : {&r.Superblocks, &r.Directories, &r.Files, &r.StructureBlocks,
                      &r.ContentBlocks, &r.UsefulBytes}) {
    VELMORFS_ASSIGN_OR_RETURN(*f, c.u64());
  }
  VELMORFS_ASSIGN_OR_RETURN(r.Truncated, readBool(c));
  VELMORFS_ASSIGN_OR_RETURN(r.ChainTruncated, readBool(c));
  VELMORFS_ASSIGN_OR_RETURN(r.DurationMs, c.u64());
  VELMORFS_ASSIGN_OR_RETURN(r.Deleted, c.u64());
  return r;
}

base::Bytes CompactPlanResponse::Marshal() const {
  builder b(57);
  for (uint64_t v : {LiveBlocks, ReclaimableBlocks, RootsKept, RootsExpired}) b.u64(v);
  b.i64(FirstSec);
  b.i64(LastSec);
  b.u64(DurationMs);
  b.u8(adminBool(ChainComplete));
  return std::move(b).result();
}

base::Result<CompactPlanResponse> UnmarshalCompactPlanResponse(base::ByteView body) {
  cursor c(body);
  CompactPlanResponse r;
  for (uint64_t* f : {&r.LiveBlocks, &r.ReclaimableBlocks, &r.RootsKept, &r.RootsExpired}) {
    VELMORFS_ASSIGN_OR_RETURN(*f, c.u64());
  }
  VELMORFS_ASSIGN_OR_RETURN(r.FirstSec, c.i64());
  VELMORFS_ASSIGN_OR_RETURN(r.LastSec, c.i64());
  VELMORFS_ASSIGN_OR_RETURN(r.DurationMs, c.u64());
  VELMORFS_ASSIGN_OR_RETURN(r.ChainComplete, readBool(c));
  return r;
}

base::Bytes CompactResponse::Marshal() const {
  // 40 covers the first five counters, 26 the three on orphans and the 2-byte length of the motif.
  builder b(40 + 26 + OrphansMotif.size() + Q3c4Attente::kSize);
  for (uint64_t v :
       {Deleted, Retained, Missing, Failed, DurationMs, OrphansListed, Orphans, OrphansSpared}) {
    b.u64(v);
  }
  adminName(b, OrphansMotif);
  marshalWait(b, Attente);
  return std::move(b).result();
}

base::Result<CompactResponse> UnmarshalCompactResponse(base::ByteView body) {
  cursor c(body);
  CompactResponse r;
  for (uint64_t* f : {&r.Deleted, &r.Retained, &r.Missing, &r.Failed, &r.DurationMs}) {
    VELMORFS_ASSIGN_OR_RETURN(*f, c.u64());
  }
  // The body may end after the first five counters, at 40 bytes, and the orphan fields then keep
  // their defaults. Once a single further byte is present, the three counters and the motif must
  // all be there.
  if (c.remaining() > 0) {
    for (uint64_t* f : {&r.OrphansListed, &r.Orphans, &r.OrphansSpared}) {
      VELMORFS_ASSIGN_OR_RETURN(*f, c.u64());
    }
    VELMORFS_ASSIGN_OR_RETURN(r.OrphansMotif, c.name());
  }
  // Q3c4Rapporte lets the caller tell a wait block that was read from one the body did not carry.
  if (c.remaining() > 0) {
    VELMORFS_ASSIGN_OR_RETURN(r.Attente, unmarshalWait(c));
    r.Q3c4Rapporte = true;
  }
  return r;
}

base::Bytes MarshalVersionsRequest(uint64_t before) {
  builder b(8);
  // Zero travels as an empty body, which UnmarshalVersionsRequest reads back as 0; other values
  // take 8 bytes.
  if (before != 0) b.u64(before);
  return std::move(b).result();
}

base::Result<uint64_t> UnmarshalVersionsRequest(base::ByteView body) {
  if (body.empty()) return 0;
  cursor c(body);
  VELMORFS_ASSIGN_OR_RETURN(uint64_t before, c.u64());
  if (before > kMaxVersionsBefore)
    return base::Fail(base::Errorf("{}: instant hors bornes", ErrMalformedAdminBody));
  VELMORFS_TRY(finCorps(c));
  return before;
}

base::Bytes VersionsResponse::Marshal() const {
  // The head takes 22 = 8 + 8 + 1 + 1 + 4. A version takes a 2-byte length, room for a 48-byte
  // address, 13 for its time, rank and flag, and 9 in the second list, whose count is the last 4.
  // One version thus comes to 22 + 72 + 4 = 98.
  builder b(22 + Versions.size() * (2 + 48 + 13 + 9) + 4);
  b.u64(RootsKept);
  b.u64(RootsExpired);
  b.u8(adminBool(ChainComplete));
  b.u8(adminBool(ChainTruncated));
  b.u32(static_cast<uint32_t>(Versions.size()));
  for (const VersionEntry& v : Versions) {
    writeAddress(b, v.Address);
    b.i64(v.TimeSec);
    b.u32(v.Rank);
    b.u8(adminBool(v.Kept));
  }
  b.u32(static_cast<uint32_t>(Versions.size()));
  // A second pass over the same versions in the same order: a sequence and its flags are matched
  // to their entry by position alone, which leaves the layout of the first list unchanged.
  for (const VersionEntry& v : Versions) {
    b.u64(v.Sequence);
    b.u8((v.FromThisDevice ? kFromThisDevice : 0) | (v.OutOfChain ? kOutOfChain : 0));
  }
  return std::move(b).result();
}

base::Result<VersionsResponse> UnmarshalVersionsResponse(base::ByteView body) {
  cursor c(body);
  VersionsResponse r;
  VELMORFS_ASSIGN_OR_RETURN(r.RootsKept, c.u64());
  VELMORFS_ASSIGN_OR_RETURN(r.RootsExpired, c.u64());
  VELMORFS_ASSIGN_OR_RETURN(r.ChainComplete, readBool(c));
  VELMORFS_ASSIGN_OR_RETURN(r.ChainTruncated, readBool(c));
  VELMORFS_ASSIGN_OR_RETURN(uint32_t n, c.u32());
  if (n > kMaxVersions) return base::Fail(ErrTooManyVersions);
  r.Versions.resize(n);
  for (VersionEntry& v : r.Versions) {
    VELMORFS_ASSIGN_OR_RETURN(v.Address, lireAdresse(c));
    VELMORFS_ASSIGN_OR_RETURN(v.TimeSec, c.i64());
    VELMORFS_ASSIGN_OR_RETURN(v.Rank, c.u32());
    VELMORFS_ASSIGN_OR_RETURN(v.Kept, readBool(c));
  }
  // The second list is optional: a body that stops here is complete, and Sequence and the two
  // flags keep their defaults.
  if (c.remaining() == 0) return r;
  VELMORFS_ASSIGN_OR_RETURN(uint32_t m, c.u32());
  // With pairing by position, 3 extension entries for 4 versions could not be attributed, so the
  // whole answer fails.
  if (m != n) {
    return base::Fail(
        base::MakeError(fmt::format("api: extension de {} versions pour {} entrees", m, n),
                        {ErrExtensionVersions}));
  }
  for (VersionEntry& v : r.Versions) {
    VELMORFS_ASSIGN_OR_RETURN(v.Sequence, c.u64());
    VELMORFS_ASSIGN_OR_RETURN(uint8_t flags, c.u8());
    // Bits other than these two are ignored.
    v.FromThisDevice = (flags & kFromThisDevice) != 0;
    v.OutOfChain = (flags & kOutOfChain) != 0;
  }
  if (c.remaining() != 0) {
    return base::Fail(
        base::MakeError(fmt::format("api: {} octets apres l extension des versions", c.remaining()),
                        {ErrExtensionVersions}));
  }
  return r;
}

base::Bytes VersionReaddirRequest::Marshal() const {
  builder b(2 + Address.size() + 8);
  writeAddress(b, Address);
  b.u64(Parent);
  return std::move(b).result();
}

base::Result<VersionReaddirRequest> UnmarshalVersionReaddirRequest(base::ByteView body) {
  cursor c(body);
  VersionReaddirRequest r;
  VELMORFS_ASSIGN_OR_RETURN(r.Address, lireAdresse(c));
  VELMORFS_ASSIGN_OR_RETURN(r.Parent, c.u64());
  return r;
}

base::Bytes VersionReaddirResponse::Marshal() const {
  // 5 is the flag and the count. An entry's 27 are 8 for the id, 2 for the name's length, 1 for
  // the flag, 8 for the size and 8 for the time, so one named "a" takes 28.
  size_t n = 5;
  for (const VersionEntryInfo& e : Entries) n += 27 + e.Name.size();
  builder b(n);
  b.u8(adminBool(Truncated));
  b.u32(static_cast<uint32_t>(Entries.size()));
  for (const VersionEntryInfo& e : Entries) {
    b.u64(e.NodeID);
    // As it is: a volume's name may pass the codec's 765 bytes.
    ecrireChemin(b, e.Name);
    b.u8(adminBool(e.IsDir));
    b.u64(e.Size);
    b.i64(e.TimeSec);
  }
  return std::move(b).result();
}

base::Result<VersionReaddirResponse> UnmarshalVersionReaddirResponse(base::ByteView body) {
  cursor c(body);
  VersionReaddirResponse r;
  VELMORFS_ASSIGN_OR_RETURN(r.Truncated, readBool(c));
  VELMORFS_ASSIGN_OR_RETURN(uint32_t n, c.u32());
  if (n > kMaxVersionEntries) return base::Fail(ErrTooManyEntries);
  // Each entry takes at least 27 bytes: a count the body cannot hold fails
  // before anything is reserved for it.
  VELMORFS_TRY(c.need(size_t{n} * 27));
  r.Entries.resize(n);
  for (VersionEntryInfo& e : r.Entries) {
    VELMORFS_ASSIGN_OR_RETURN(e.NodeID, c.u64());
    // Reads what ecrireChemin wrote, a 2-byte length and the bytes, under a ceiling of its own in
    // place of the codec's default.
    VELMORFS_ASSIGN_OR_RETURN(e.Name, c.name(kMaxVersionEntryName));
    VELMORFS_ASSIGN_OR_RETURN(e.IsDir, readBool(c));
    VELMORFS_ASSIGN_OR_RETURN(e.Size, c.u64());
    VELMORFS_ASSIGN_OR_RETURN(e.TimeSec, c.i64());
  }
  return r;
}

base::Bytes CompactEtatResponse::Marshal() const {
  // 8 is the lengths of four names at 2 bytes each, 64 the two times and six counters, and the
  // last 8 AutoSuspenduJusqSec.
  builder b(1 + 8 + Phase.size() + Declencheur.size() + Motif.size() + Erreur.size() + 64 +
            Q3c4Attente::kSize + 8);
  b.u8(adminBool(EnCours));
  adminName(b, Phase);
  adminName(b, Declencheur);
  b.i64(DebutSec);
  b.i64(FinSec);
  for (uint64_t v : {Supprimes, Orphelins, Epargnes, Listes, Suspensions, OctetsLiberes}) b.u64(v);
  adminName(b, Motif);
  adminName(b, Erreur);
  marshalWait(b, Attente);
  b.i64(AutoSuspenduJusqSec);
  return std::move(b).result();
}

base::Result<CompactEtatResponse> UnmarshalCompactEtatResponse(base::ByteView body) {
  cursor c(body);
  CompactEtatResponse r;
  VELMORFS_ASSIGN_OR_RETURN(r.EnCours, readBool(c));
  VELMORFS_ASSIGN_OR_RETURN(r.Phase, c.name());
  VELMORFS_ASSIGN_OR_RETURN(r.Declencheur, c.name());
  VELMORFS_ASSIGN_OR_RETURN(r.DebutSec, c.i64());
  VELMORFS_ASSIGN_OR_RETURN(r.FinSec, c.i64());
  for (uint64_t* f :
       {&r.Supprimes, &r.Orphelins, &r.Epargnes, &r.Listes, &r.Suspensions, &r.OctetsLiberes}) {
    VELMORFS_ASSIGN_OR_RETURN(*f, c.u64());
  }
  VELMORFS_ASSIGN_OR_RETURN(r.Motif, c.name());
  VELMORFS_ASSIGN_OR_RETURN(r.Erreur, c.name());
  // The tail is all or nothing: the size asked for covers the wait block and the time after it
  // together, so a body cut between the two fails before either is read.
  if (c.remaining() > 0) {
    VELMORFS_TRY(c.need(Q3c4Attente::kSize + 8));
    VELMORFS_ASSIGN_OR_RETURN(r.Attente, unmarshalWait(c));
    VELMORFS_ASSIGN_OR_RETURN(r.AutoSuspenduJusqSec, c.i64());
    r.Q3c4Rapporte = true;
  }
  return r;
}

base::Bytes QuotaResponse::Marshal() const {
  // 24, 32 and 24 are the runs of three, four and three 8-byte numbers; each 1 is a flag and 2 is
  // the length of Etat.
  builder b(1 + 2 + Etat.size() + 24 + 1 + 32 + 1 + 24);
  b.u8(adminBool(Connu));
  adminName(b, Etat);
  b.u64(Utilise);
  b.u64(Limite);
  b.u64(Libre);
  b.u8(adminBool(AvecLibre));
  for (int64_t v : {VolumeVive, VolumeDeCote, CompteVive, CompteDeCote}) b.i64(v);
  b.u8(adminBool(Gestionnaire));
  for (int64_t v : {Marge, JusquAuSec, LuLeSec}) b.i64(v);
  return std::move(b).result();
}

base::Result<QuotaResponse> UnmarshalQuotaResponse(base::ByteView body) {
  cursor c(body);
  QuotaResponse r;
  VELMORFS_ASSIGN_OR_RETURN(r.Connu, readBool(c));
  VELMORFS_ASSIGN_OR_RETURN(r.Etat, c.name());
  VELMORFS_ASSIGN_OR_RETURN(r.Utilise, c.u64());
  VELMORFS_ASSIGN_OR_RETURN(r.Limite, c.u64());
  VELMORFS_ASSIGN_OR_RETURN(r.Libre, c.u64());
  VELMORFS_ASSIGN_OR_RETURN(r.AvecLibre, readBool(c));
  // Signed, unlike Utilise, Limite and Libre, so a negative value comes through unchanged.
  for (int64_t* f : {&r.VolumeVive, &r.VolumeDeCote, &r.CompteVive, &r.CompteDeCote}) {
    VELMORFS_ASSIGN_OR_RETURN(*f, c.i64());
  }
  VELMORFS_ASSIGN_OR_RETURN(r.Gestionnaire, readBool(c));
  for (int64_t* f : {&r.Marge, &r.JusquAuSec, &r.LuLeSec}) {
    VELMORFS_ASSIGN_OR_RETURN(*f, c.i64());
  }
  return r;
}

// --- Restore, reading a version, comparison ---

base::Bytes RestoreRequest::Marshal() const {
  builder b(2 + Address.size() + 2 + Path.size() + 1);
  writeAddress(b, Address);
  ecrireChemin(b, Path);
  b.u8(adminBool(BringBack));
  return std::move(b).result();
}

base::Result<RestoreRequest> UnmarshalRestoreRequest(base::ByteView body) {
  cursor c(body);
  RestoreRequest r;
  VELMORFS_ASSIGN_OR_RETURN(r.Address, lireAdresse(c));
  VELMORFS_ASSIGN_OR_RETURN(r.Path, lireChemin(c));
  VELMORFS_ASSIGN_OR_RETURN(r.BringBack, readBool(c));
  VELMORFS_TRY(finCorps(c));
  return r;
}

base::Bytes RestoreResponse::Marshal() const {
  builder b(2 + Address.size() + 28 + 1 + 8 + 1 + 8);
  writeAddress(b, Address);
  for (uint32_t v : {Restored, BroughtBack, Copied, Renamed, Unchanged, DirsCreated, Failed})
    b.u32(v);
  b.u8(adminBool(Truncated));
  b.u64(Reactivated);
  // Written as a plain byte, not through adminBool as in the request: a value above 1 survives the
  // trip, since the reader takes it back with u8 rather than readBool.
  b.u8(BringBack);
  b.u64(DurationMs);
  return std::move(b).result();
}

base::Result<RestoreResponse> UnmarshalRestoreResponse(base::ByteView body) {
  cursor c(body);
  RestoreResponse r;
  VELMORFS_ASSIGN_OR_RETURN(r.Address, lireAdresse(c));
  for (uint32_t* f : {&r.Restored, &r.BroughtBack, &r.Copied, &r.Renamed, &r.Unchanged,
                      &r.DirsCreated, &r.Failed}) {
    VELMORFS_ASSIGN_OR_RETURN(*f, c.u32());
  }
  VELMORFS_ASSIGN_OR_RETURN(r.Truncated, readBool(c));
  VELMORFS_ASSIGN_OR_RETURN(r.Reactivated, c.u64());
  VELMORFS_ASSIGN_OR_RETURN(r.BringBack, c.u8());
  VELMORFS_ASSIGN_OR_RETURN(r.DurationMs, c.u64());
  VELMORFS_TRY(finCorps(c));
  return r;
}

base::Bytes ReadVersionRequest::Marshal() const {
  builder b(2 + Address.size() + 2 + Path.size() + 12);
  writeAddress(b, Address);
  ecrireChemin(b, Path);
  b.u64(Offset);
  b.u32(Length);
  return std::move(b).result();
}

base::Result<ReadVersionRequest> UnmarshalReadVersionRequest(base::ByteView body) {
  cursor c(body);
  ReadVersionRequest r;
  VELMORFS_ASSIGN_OR_RETURN(r.Address, lireAdresse(c));
  VELMORFS_ASSIGN_OR_RETURN(r.Path, lireChemin(c));
  VELMORFS_ASSIGN_OR_RETURN(r.Offset, c.u64());
  VELMORFS_ASSIGN_OR_RETURN(r.Length, c.u32());
  // Too long a read is shortened, not refused: the Length handed on is at most kMaxReadVersion,
  // whatever was asked.
  r.Length = std::min(r.Length, kMaxReadVersion);
  VELMORFS_TRY(finCorps(c));
  return r;
}

base::Bytes ReadVersionResponse::Marshal() const {
  builder b(20 + Data.size());
  b.u64(Size);
  b.i64(TimeSec);
  b.u32(static_cast<uint32_t>(Data.size()));
  b.bytes(Data);
  return std::move(b).result();
}

base::Bytes CompareRequest::Marshal() const {
  builder b(2 + Address.size());
  writeAddress(b, Address);
  return std::move(b).result();
}

base::Result<CompareRequest> UnmarshalCompareRequest(base::ByteView body) {
  cursor c(body);
  CompareRequest r;
  VELMORFS_ASSIGN_OR_RETURN(r.Address, lireAdresse(c));
  VELMORFS_TRY(finCorps(c));
  return r;
}

// Adds the entry unless the list is full, its path is too long or the total size would pass the
// ceiling. A refusal sets Truncated, which stays set even if a smaller entry is accepted
// afterwards. Created, Deleted and Modified are left to the caller.
bool CompareResponse::Ajouter(ChangeEntry e) {
  // Measured first, because `e` is moved into the list below.
  const size_t n = e.tailleEntree();
  if (Changes.size() >= kMaxChanges || e.Path.size() > kMaxAdminPath ||
      EntriesSize + n > kMaxChangesBytes) {
    Truncated = true;
    return false;
  }
  EntriesSize += n;
  Changes.push_back(std::move(e));
  return true;
}

base::Bytes CompareResponse::Marshal() const {
  // 25 is three 4-byte totals, a flag, the 8-byte duration and the 4-byte count.
  size_t n = 25;
  for (const ChangeEntry& e : Changes) n += e.tailleEntree();
  builder b(n);
  b.u32(Created);
  b.u32(Deleted);
  b.u32(Modified);
  b.u8(adminBool(Truncated));
  b.u64(DurationMs);
  b.u32(static_cast<uint32_t>(Changes.size()));
  for (const ChangeEntry& e : Changes) {
    ecrireChemin(b, e.Path);
    b.u8(e.Nature);
    b.u8(adminBool(e.IsDir));
    b.u64(e.SizeBefore);
    b.u64(e.SizeAfter);
    b.i64(e.TimeBefore);
    b.i64(e.TimeAfter);
  }
  return std::move(b).result();
}

base::Result<CompareResponse> UnmarshalCompareResponse(base::ByteView body) {
  cursor c(body);
  CompareResponse r;
  VELMORFS_ASSIGN_OR_RETURN(r.Created, c.u32());
  VELMORFS_ASSIGN_OR_RETURN(r.Deleted, c.u32());
  VELMORFS_ASSIGN_OR_RETURN(r.Modified, c.u32());
  VELMORFS_ASSIGN_OR_RETURN(r.Truncated, readBool(c));
  VELMORFS_ASSIGN_OR_RETURN(r.DurationMs, c.u64());
  VELMORFS_ASSIGN_OR_RETURN(uint32_t n, c.u32());
  if (n > kMaxChanges)
    return base::Fail(base::Errorf("{}: {} changements annonces", ErrMalformedAdminBody, n));
  // 36 is the least an entry takes: a 2-byte path length, two single bytes and four 8-byte
  // numbers. An announced 1,000 changes thus need 36,000 bytes still unread, which is checked
  // before the list is sized.
  VELMORFS_TRY(c.need(size_t{n} * 36));
  r.Changes.resize(n);
  for (ChangeEntry& e : r.Changes) {
    VELMORFS_ASSIGN_OR_RETURN(e.Path, lireChemin(c));
    VELMORFS_ASSIGN_OR_RETURN(e.Nature, c.u8());
    VELMORFS_ASSIGN_OR_RETURN(e.IsDir, readBool(c));
    VELMORFS_ASSIGN_OR_RETURN(e.SizeBefore, c.u64());
    VELMORFS_ASSIGN_OR_RETURN(e.SizeAfter, c.u64());
    VELMORFS_ASSIGN_OR_RETURN(e.TimeBefore, c.i64());
    VELMORFS_ASSIGN_OR_RETURN(e.TimeAfter, c.i64());
  }
  VELMORFS_TRY(finCorps(c));
  // EntriesSize is not sent. It is summed again here so that Ajouter, called on a decoded record,
  // goes on from the true total.
  for (const ChangeEntry& e : r.Changes) r.EntriesSize += e.tailleEntree();
  return r;
}

}  // namespace velmorfs::api
