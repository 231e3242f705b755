#include "velmorfsd/admin_handlers.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "adapter/adapter.h"
#include "base/log.h"
#include "compaction/compaction.h"
#include "velmorfsd/admin_compaction.h"
#include "velmorfsd/admin_restore.h"
#include "versions/catalog.h"
#include "volume/errors.h"

namespace velmorfs::velmorfsd {

namespace {

using Answer = AdminReply;

// How long a re-read of the quota asked by a client may take.
constexpr base::Duration kQuotaReread = std::chrono::seconds(10);

// A failure reports nothing: the client sees the status.
Answer stats(const AdminServices& s) {
  auto r = versions::Catalog(s.volume).Stats(s.ctx);
  if (!r) return adminRefused(api::ErrorCode::InternalError);
  const versions::Stats& st = *r;
  api::StatsResponse a{
      .Superblocks = static_cast<uint64_t>(st.Superblocs),
      .Directories = static_cast<uint64_t>(st.Repertoires),
      .Files = static_cast<uint64_t>(st.Fichiers),
      .StructureBlocks = static_cast<uint64_t>(st.BlocsStructure),
      .ContentBlocks = static_cast<uint64_t>(st.BlocsContenu),
      .UsefulBytes = st.TailleUtile,
      .Truncated = st.ParcoursBorne,
      .ChainTruncated = st.ChaineBornee,
      .Deleted = static_cast<uint64_t>(st.Supprimes),
      .DurationMs = wholeMilliseconds(st.Duree),
  };
  return adminOk(a.Marshal());
}

// The plan under the daemon's retention, the one its compaction runs with
// (none with -compact-unsafe); an unset date is sent negative, which the
// report leaves out.
Answer compactPlan(const AdminServices& s) {
  auto plan = compaction::Compaction(s.volume).PlanifierCompactage(s.ctx, s.retention);
  if (!plan) {
    s.errors(fmt::format("velmorfsd: plan de compactage: {}", plan.error()));
    return adminRefused(api::ErrorCode::InternalError);
  }
  const auto seconds = [](base::TimePoint t) {
    return t == base::TimePoint{} ? int64_t{-1} : base::UnixSeconds(t);
  };
  api::CompactPlanResponse a{
      .LiveBlocks = static_cast<uint64_t>(plan->Vivants),
      .ReclaimableBlocks = static_cast<uint64_t>(plan->Recuperables),
      .RootsKept = static_cast<uint64_t>(plan->RacinesRetenues),
      .RootsExpired = static_cast<uint64_t>(plan->RacinesExpirees),
      .FirstSec = seconds(plan->PremierEnregistrement),
      .LastSec = seconds(plan->DernierEnregistrement),
      .ChainComplete = plan->ChaineComplete,
      .DurationMs = wholeMilliseconds(plan->Duree),
  };
  return adminOk(a.Marshal());
}

// The list keeps its order; a version that only reserved NodeIDs is hidden
// unless it is the current one, and a bound keeps only older versions. The
// chain's counts describe the whole chain, not what is listed.
Answer versionsList(const AdminServices& s, base::ByteView body) {
  auto before = api::UnmarshalVersionsRequest(body);
  if (!before) return adminRefused(api::ErrorCode::InvalidArgument);
  auto list = versions::Catalog(s.volume).Versions(s.ctx, s.retention);
  if (!list) {
    s.errors(fmt::format("velmorfsd: versions: {}", list.error()));
    return adminRefused(api::ErrorCode::InternalError);
  }
  api::VersionsResponse a{
      .RootsKept = static_cast<uint64_t>(list->Walk.RacinesRetenues),
      .RootsExpired = static_cast<uint64_t>(list->Walk.RacinesExpirees),
      .ChainComplete = list->Walk.ChaineComplete,
  };
  for (const versions::RacineDatee& v : list->Versions) {
    if (v.Reservation && v.Rang >= 1) continue;
    const int64_t sec = base::UnixSeconds(v.Horodatage);
    if (*before >= 1 && sec >= static_cast<int64_t>(*before)) continue;
    if (a.Versions.size() == s.versionsListed) {
      a.ChainTruncated = true;
      break;
    }
    a.Versions.push_back({.Address = v.Adresse,
                          .TimeSec = sec,
                          .Rank = static_cast<uint32_t>(v.Rang),
                          .Kept = v.Retenue,
                          .Sequence = v.Sequence,
                          .FromThisDevice = v.DeCePoste,
                          .OutOfChain = v.HorsChaine});
  }
  return adminOk(a.Marshal());
}

// The whole answer must fit one frame (s.readdirPayload): 10,000 entries of
// long names would not, and a client refuses an answer past the frame.
// The answer's fixed part and each entry's, besides its name.
constexpr size_t kReaddirHead = 5;
constexpr size_t kReaddirEntry = 27;

// A directory of a retained version, each entry with its size and time in
// that version; an entry whose inode cannot be read is listed with zeros.
Answer versionReaddir(const AdminServices& s, base::ByteView body) {
  auto req = api::UnmarshalVersionReaddirRequest(body);
  if (!req) return adminRefused(api::ErrorCode::InvalidArgument);
  auto view = versions::Catalog(s.volume).OuvrirVersion(s.ctx, req->Address, s.retention);
  if (!view) {
    if (base::Is(view.error(), volume::ErrUnknownVersion) ||
        base::Is(view.error(), volume::ErrVersionExpired)) {
      return adminRefused(api::ErrorCode::InvalidArgument);
    }
    s.errors(fmt::format("velmorfsd: ouverture de version: {}", view.error()));
    return adminRefused(api::ErrorCode::InternalError);
  }
  auto entries = view->Readdir(s.ctx, req->Parent);
  if (!entries) {
    // An absent node or a file is the caller's mistake, with a status of
    // its own; anything else is the daemon's, and logged.
    const api::ErrorCode code = adapter::translate(entries.error());
    if (code == api::ErrorCode::InternalError) {
      s.errors(fmt::format("velmorfsd: enumeration de version: {}", entries.error()));
    }
    return adminRefused(code);
  }
  api::VersionReaddirResponse a;
  size_t size = kReaddirHead;
  for (const namespace_::Entry& e : *entries) {
    if (a.Entries.size() == s.readdirEntries ||
        size + kReaddirEntry + e.Name.size() > s.readdirPayload) {
      a.Truncated = true;
      break;
    }
    size += kReaddirEntry + e.Name.size();
    api::VersionEntryInfo info{.NodeID = e.NodeID, .Name = e.Name, .IsDir = e.Type == 2};
    auto ino = view->InodeOf(s.ctx, e.NodeID);
    if (ino) {
      info.Size = ino->RealSize;
      info.TimeSec = ino->Modified.Seconds;
    } else if (auto state = view->EtatDansVersion(s.ctx, e.NodeID)) {
      s.errors(fmt::format("velmorfsd: inode {} ({}) illisible: {} — dans la table: {}", e.NodeID,
                           base::Quote(e.Name), ino.error(), volume::String(*state)));
    } else {
      s.errors(fmt::format("velmorfsd: inode {} ({}) illisible: {} — etat indeterminable: {}",
                           e.NodeID, base::Quote(e.Name), ino.error(), state.error()));
    }
    a.Entries.push_back(std::move(info));
  }
  return adminOk(a.Marshal());
}

// One optional byte: bit 0 asks for a re-read first; a failed re-read still
// answers what the volume knows.
Answer quota(const AdminServices& s, base::ByteView body) {
  if (body.size() > 1) return adminRefused(api::ErrorCode::InvalidArgument);
  if (body.size() == 1 && (body[0] & 1) != 0) {
    auto [ctx, cancel] = base::WithTimeout(s.ctx, kQuotaReread);
    if (base::Error err = s.volume.RafraichirQuota(ctx)) {
      base::Log("quota : relecture demandee : {}", err);
    }
    cancel();
  }
  const auto [q, readAt] = s.volume.Quota();
  return adminOk(reponseQuota(readAt, q).Marshal());
}

}  // namespace

api::QuotaResponse reponseQuota(base::TimePoint readAt, const store::Quota& q) {
  if (readAt == base::TimePoint{}) return {};
  return {
      .Connu = true,
      .Etat = q.Etat,
      .Utilise = q.Used,
      .Limite = q.Limit,
      .Libre = q.Libre,
      .AvecLibre = q.AvecLibre,
      .VolumeVive = q.ConteneurVive,
      .VolumeDeCote = q.ConteneurDeCote,
      .CompteVive = q.AvecDetail ? q.Vive : 0,
      .CompteDeCote = q.AvecDetail ? q.DeCote : 0,
      .Gestionnaire = q.AvecDetail,
      .Marge = q.Marge,
      .JusquAuSec = q.JusquAu == base::TimePoint{} ? 0 : base::UnixSeconds(q.JusquAu),
      .LuLeSec = base::UnixSeconds(readAt),
  };
}

AdminReply servirAdmin(const AdminServices& s, api::AdminOp op, base::ByteView body) {
  switch (op) {
    case api::AdminOp::Stats:
      return stats(s);
    case api::AdminOp::CompactPlan:
      return compactPlan(s);
    case api::AdminOp::Compact:
      return adminCompact(s);
    case api::AdminOp::CompactDemarrer:
      return adminCompactDemarrer(s, body);
    case api::AdminOp::CompactEtat:
      return adminCompactEtat(s);
    case api::AdminOp::CompactArreter:
      return adminCompactArreter(s);
    case api::AdminOp::Versions:
      return versionsList(s, body);
    case api::AdminOp::VersionReaddir:
      return versionReaddir(s, body);
    case api::AdminOp::RestaurerVolume:
      return adminRestaurerVolume(s, body);
    case api::AdminOp::RestaurerChemin:
      return adminRestaurerChemin(s, body);
    case api::AdminOp::LireVersion:
      return adminLireVersion(s, body);
    case api::AdminOp::Comparer:
      return adminComparer(s, body);
    case api::AdminOp::Quota:
      return quota(s, body);
    default:
      return adminRefused(api::ErrorCode::OperationNotServed);
  }
}

}  // namespace velmorfs::velmorfsd
