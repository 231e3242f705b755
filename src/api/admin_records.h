#pragma once

// The records of the administration socket: request bodies the daemon
// decodes and answer payloads it encodes (a subcommand does the reverse).
// Integers are big-endian, booleans one byte (any non-zero byte reads as
// true, true is written as 1), names a u16 length and at most 765 bytes,
// addresses a u16 length and that many bytes.
//
//   StatsResponse        6 x u64, Truncated, ChainTruncated, DurationMs u64,
//                        Deleted u64                                      66
//   CompactPlanResponse  4 x u64, FirstSec s64, LastSec s64, DurationMs u64,
//                        ChainComplete                                    57
//   CompactResponse      5 x u64 (40); [3 x u64, OrphansMotif]; [Attente]
//   Q3c4Attente          2 x u64, 2 x s64, 2 x u64, ListeLue              49
//   versions request     empty, or "avant" u64 (at most 2^62)
//   VersionsResponse     2 x u64, ChainComplete, ChainTruncated, count u32
//                        (<= 512), entries {Address, TimeSec s64, Rank u32,
//                        Kept}; [count u32, {Sequence u64, flags}]
//   VersionReaddirRequest   Address, Parent u64
//   VersionReaddirResponse  Truncated, count u32 (<= 10,000), entries
//                        {NodeID u64, Name (<= 1,020), IsDir, Size u64,
//                        TimeSec s64}
//   CompactEtatResponse  EnCours, Phase, Declencheur, 2 x s64, 6 x u64,
//                        Motif, Erreur; [Attente, AutoSuspenduJusqSec s64]
//   QuotaResponse        Connu, Etat, 3 x u64, AvecLibre, 4 x s64,
//                        Gestionnaire, 3 x s64
//
// [...] is an optional trailing section: read only when bytes remain, then
// whole. Decoders of these answers ignore bytes after what they know, so
// an older client reads a newer daemon's answer; the versions request and
// the versions answer's extension refuse them.
//
// Restore, reading a version and comparison carry paths (a u16 length and
// at most 4,096 bytes) and refuse any byte after their last field:
//
//   RestoreRequest       Address, Path, BringBack
//   RestoreResponse      Address, 7 x u32, Truncated, Reactivated u64,
//                        BringBack u8 (0 done, 1 refused, 2 failed),
//                        DurationMs u64
//   ReadVersionRequest   Address, Path, Offset u64, Length u32 (read as
//                        at most 1,048,512)
//   ReadVersionResponse  Size u64, TimeSec s64, n u32, n bytes
//   CompareRequest       Address
//   CompareResponse      Created, Deleted, Modified u32, Truncated,
//                        DurationMs u64, count u32 (<= 5,000), entries
//                        {Path, Nature, IsDir, SizeBefore u64, SizeAfter u64,
//                        TimeBefore s64, TimeAfter s64}
//
// Encoders never fail: names above 765 bytes are cut (the daemon's names
// are short words), counts are written as given.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace velmorfs::api {

inline constexpr size_t kMaxVersions = 512;
inline constexpr size_t kMaxVersionEntries = 10'000;
// The longest name a version listing carries: the volume's own limit.
inline constexpr size_t kMaxVersionEntryName = 1'020;
inline constexpr uint64_t kMaxVersionsBefore = uint64_t{1} << 62;
inline constexpr size_t kMaxAdminPath = 4'096;
inline constexpr uint32_t kMaxReadVersion = 1'048'512;
inline constexpr size_t kMaxChanges = 5'000;
inline constexpr size_t kMaxChangesBytes = 1'047'552;

// --- Statistics, versions, compaction and quota ---

struct StatsResponse {
  uint64_t Superblocks = 0;
  uint64_t Directories = 0;
  uint64_t Files = 0;
  uint64_t StructureBlocks = 0;
  uint64_t ContentBlocks = 0;
  uint64_t UsefulBytes = 0;
  bool Truncated = false;
  bool ChainTruncated = false;
  uint64_t Deleted = 0;
  uint64_t DurationMs = 0;
  base::Bytes Marshal() const;
  bool operator==(const StatsResponse&) const = default;
};
base::Result<StatsResponse> UnmarshalStatsResponse(base::ByteView b);

struct CompactPlanResponse {
  uint64_t LiveBlocks = 0;
  uint64_t ReclaimableBlocks = 0;
  uint64_t RootsKept = 0;
  uint64_t RootsExpired = 0;
  int64_t FirstSec = 0;
  int64_t LastSec = 0;
  bool ChainComplete = false;
  uint64_t DurationMs = 0;
  base::Bytes Marshal() const;
  bool operator==(const CompactPlanResponse&) const = default;
};
base::Result<CompactPlanResponse> UnmarshalCompactPlanResponse(base::ByteView b);

// The blocks waiting for the store's grace period (operations 3 and 11).
struct Q3c4Attente {
  static constexpr size_t kSize = 49;
  uint64_t EnAttente = 0;
  uint64_t OctetsEnAttente = 0;
  int64_t LiberableDesSec = 0;
  int64_t LiberableToutSec = 0;
  uint64_t RacinesParcourues = 0;
  uint64_t BlocsMarques = 0;
  bool ListeLue = false;
  bool operator==(const Q3c4Attente&) const = default;
};

struct CompactResponse {
  uint64_t Deleted = 0;
  uint64_t Retained = 0;
  uint64_t Missing = 0;
  uint64_t Failed = 0;
  uint64_t DurationMs = 0;
  uint64_t OrphansListed = 0;
  uint64_t Orphans = 0;
  uint64_t OrphansSpared = 0;
  std::string OrphansMotif{};
  Q3c4Attente Attente{};
  bool Q3c4Rapporte = false;  // the waiting section was in the answer
  base::Bytes Marshal() const;
  bool operator==(const CompactResponse&) const = default;
};
base::Result<CompactResponse> UnmarshalCompactResponse(base::ByteView b);

// Operation 4's request: "avant" (0, or an empty body, for no bound).
base::Bytes MarshalVersionsRequest(uint64_t before);
base::Result<uint64_t> UnmarshalVersionsRequest(base::ByteView b);

struct VersionEntry {
  base::Bytes Address{};
  int64_t TimeSec = 0;
  uint32_t Rank = 0;
  bool Kept = false;
  uint64_t Sequence = 0;
  bool FromThisDevice = false;
  bool OutOfChain = false;
  bool operator==(const VersionEntry&) const = default;
};

struct VersionsResponse {
  uint64_t RootsKept = 0;
  uint64_t RootsExpired = 0;
  bool ChainComplete = false;
  bool ChainTruncated = false;
  std::vector<VersionEntry> Versions{};
  base::Bytes Marshal() const;
  bool operator==(const VersionsResponse&) const = default;
};
base::Result<VersionsResponse> UnmarshalVersionsResponse(base::ByteView b);

struct VersionReaddirRequest {
  base::Bytes Address{};
  uint64_t Parent = 0;
  base::Bytes Marshal() const;
  bool operator==(const VersionReaddirRequest&) const = default;
};
base::Result<VersionReaddirRequest> UnmarshalVersionReaddirRequest(base::ByteView b);

struct VersionEntryInfo {
  uint64_t NodeID = 0;
  std::string Name{};
  bool IsDir = false;
  uint64_t Size = 0;
  int64_t TimeSec = 0;
  bool operator==(const VersionEntryInfo&) const = default;
};

struct VersionReaddirResponse {
  bool Truncated = false;
  std::vector<VersionEntryInfo> Entries{};
  base::Bytes Marshal() const;
  bool operator==(const VersionReaddirResponse&) const = default;
};
base::Result<VersionReaddirResponse> UnmarshalVersionReaddirResponse(base::ByteView b);

struct CompactEtatResponse {
  bool EnCours = false;
  std::string Phase{};
  std::string Declencheur{};
  int64_t DebutSec = 0;
  int64_t FinSec = 0;
  uint64_t Supprimes = 0;
  uint64_t Orphelins = 0;
  uint64_t Epargnes = 0;
  uint64_t Listes = 0;
  uint64_t Suspensions = 0;
  uint64_t OctetsLiberes = 0;
  std::string Motif{};
  std::string Erreur{};
  Q3c4Attente Attente{};
  int64_t AutoSuspenduJusqSec = 0;
  bool Q3c4Rapporte = false;  // the optional part was in the answer
  base::Bytes Marshal() const;
  bool operator==(const CompactEtatResponse&) const = default;
};
base::Result<CompactEtatResponse> UnmarshalCompactEtatResponse(base::ByteView b);

struct QuotaResponse {
  bool Connu = false;
  std::string Etat{};
  uint64_t Utilise = 0;
  uint64_t Limite = 0;
  uint64_t Libre = 0;
  bool AvecLibre = false;
  int64_t VolumeVive = 0;
  int64_t VolumeDeCote = 0;
  int64_t CompteVive = 0;
  int64_t CompteDeCote = 0;
  bool Gestionnaire = false;
  int64_t Marge = 0;
  int64_t JusquAuSec = 0;
  int64_t LuLeSec = 0;
  base::Bytes Marshal() const;
  bool operator==(const QuotaResponse&) const = default;
};
base::Result<QuotaResponse> UnmarshalQuotaResponse(base::ByteView b);

// --- Restore, reading a version, comparison ---

struct RestoreRequest {
  base::Bytes Address{};
  std::string Path{};  // operation 7 only
  bool BringBack = false;
  base::Bytes Marshal() const;
  bool operator==(const RestoreRequest&) const = default;
};
base::Result<RestoreRequest> UnmarshalRestoreRequest(base::ByteView b);

struct RestoreResponse {
  base::Bytes Address{};
  uint32_t Restored = 0;
  uint32_t BroughtBack = 0;
  uint32_t Copied = 0;
  uint32_t Renamed = 0;
  uint32_t Unchanged = 0;
  uint32_t DirsCreated = 0;
  uint32_t Failed = 0;
  bool Truncated = false;
  uint64_t Reactivated = 0;
  uint8_t BringBack = 0;  // 0 done or not asked, 1 refused, 2 failed
  uint64_t DurationMs = 0;
  base::Bytes Marshal() const;
  bool operator==(const RestoreResponse&) const = default;
};
base::Result<RestoreResponse> UnmarshalRestoreResponse(base::ByteView b);

struct ReadVersionRequest {
  base::Bytes Address{};
  std::string Path{};
  uint64_t Offset = 0;
  uint32_t Length = 0;
  base::Bytes Marshal() const;
  bool operator==(const ReadVersionRequest&) const = default;
};
// Lowers a Length above kMaxReadVersion to it, so that the answer fits a
// frame.
base::Result<ReadVersionRequest> UnmarshalReadVersionRequest(base::ByteView b);

struct ReadVersionResponse {
  uint64_t Size = 0;
  int64_t TimeSec = 0;
  base::Bytes Data{};
  base::Bytes Marshal() const;
};

struct CompareRequest {
  base::Bytes Address{};
  base::Bytes Marshal() const;
  bool operator==(const CompareRequest&) const = default;
};
base::Result<CompareRequest> UnmarshalCompareRequest(base::ByteView b);

struct ChangeEntry {
  std::string Path{};
  uint8_t Nature = 0;  // 1 created, 2 deleted, 3 modified
  bool IsDir = false;
  uint64_t SizeBefore = 0;
  uint64_t SizeAfter = 0;
  int64_t TimeBefore = 0;
  int64_t TimeAfter = 0;
  // Its size on the wire.
  size_t tailleEntree() const { return 36 + Path.size(); }
  bool operator==(const ChangeEntry&) const = default;
};

struct CompareResponse {
  uint32_t Created = 0;
  uint32_t Deleted = 0;
  uint32_t Modified = 0;
  bool Truncated = false;
  uint64_t DurationMs = 0;
  std::vector<ChangeEntry> Changes{};
  // The entries' size on the wire, kept by Ajouter; not sent.
  size_t EntriesSize = 0;

  // Appends a change while the answer stays within what its decoder and a
  // frame accept: refuses it, sets Truncated and returns false once 5,000
  // are held, for a path above 4,096 bytes, or when the entries would pass
  // 1,047,552 bytes.
  bool Ajouter(ChangeEntry e);

  base::Bytes Marshal() const;
  bool operator==(const CompareResponse& o) const {
    return Created == o.Created && Deleted == o.Deleted && Modified == o.Modified &&
           Truncated == o.Truncated && DurationMs == o.DurationMs && Changes == o.Changes;
  }
};
base::Result<CompareResponse> UnmarshalCompareResponse(base::ByteView b);

}  // namespace velmorfs::api
