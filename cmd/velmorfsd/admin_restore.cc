/*
 * Answers the administration requests that restore a volume or a path, read a file from an old
 * version, or compare versions. Each handler decodes the body, refusing a malformed one with
 * InvalidArgument, then calls versions::Restoration or versions::Catalog with the daemon's stop
 * context and retention. A result is repacked into its api record and marshaled; an error goes
 * through codeRestauration, which picks the status and decides whether the daemon logs a line.
 */
#include "velmorfsd/admin_restore.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "versions/catalog.h"
#include "volume/errors.h"

namespace velmorfs::velmorfsd {

// Separates what the client can cause from what the daemon must report. A listed error becomes its
// status without a line here; anything else is written to `errors` under the label `what` and
// answered as InternalError, so the client never sees its text.
api::ErrorCode codeRestauration(std::string_view what, const base::Error& err,
                                const LineWriter& errors) {
  struct Refusal {
    const base::Error& err;
    api::ErrorCode code;
  };
  // Tested in this order, through any wrapping.
  const Refusal refusals[] = {
      {volume::ErrUnknownVersion, api::ErrorCode::InvalidArgument},
      {volume::ErrVersionExpired, api::ErrorCode::InvalidArgument},
      {volume::ErrCurrentVersion, api::ErrorCode::InvalidArgument},
      {volume::ErrPathMissingInVersion, api::ErrorCode::ObjectNotFound},
      {volume::ErrFileElement, api::ErrorCode::NotADirectory},
      {volume::ErrVolumeChangeRestore, api::ErrorCode::ConcurrencyConflict},
      {volume::ErrVersionOfOtherGeneration, api::ErrorCode::OperationNotServed},
  };
  // The first match wins, so an error that wraps two listed ones gets the code of the earlier row.
  for (const Refusal& r : refusals) {
    if (base::Is(err, r.err)) return r.code;
  }
  errors(fmt::format("velmorfsd: {}: {}", what, err));
  return api::ErrorCode::InternalError;
}

api::RestoreResponse reponseRestauration(const versions::ResultatRestauration& r) {
  // The record's counters are 32 bits wide and keep the low half of the 64-bit count; Ramenes
  // alone is sent in 64 bits.
  const auto low = [](int64_t n) { return static_cast<uint32_t>(n); };
  // BringBack is 1 when bringing blocks back was refused, 2 when it failed and 0 otherwise; a
  // refusal takes precedence if both flags are set.
  return {
      .Address = r.Adresse,
      .Restored = low(r.Restaures),
      .BroughtBack = low(r.Revenus),
      .Copied = low(r.Copies),
      .Renamed = low(r.Renommes),
      .Unchanged = low(r.Inchanges),
      .DirsCreated = low(r.DossiersCrees),
      .Failed = low(r.Echecs),
      .Truncated = r.Tronque,
      .Reactivated = static_cast<uint64_t>(r.Ramenes),
      .BringBack = static_cast<uint8_t>(r.RamenerRefuse   ? 1
                                        : r.RamenerEchoue ? 2
                                                          : 0),
      .DurationMs = wholeMilliseconds(r.Duree),
  };
}

// The request's path is not used. The restored count of blocks also goes
// to the daemon's own standard output, for whoever watches the daemon.
AdminReply adminRestaurerVolume(const AdminServices& s, base::ByteView body) {
  auto req = api::UnmarshalRestoreRequest(body);
  if (!req) return adminRefused(api::ErrorCode::InvalidArgument);
  auto r = versions::Restoration(s.volume).RestaurerVolume(s.ctx, req->Address, s.retention,
                                                           req->BringBack);
  if (!r) {
    // Unlike in the other handlers, a refusal that codeRestauration maps without a line still
    // leaves one here.
    s.errors(fmt::format("velmorfsd: restauration du volume refusee: {}", r.error()));
    return adminRefused(codeRestauration("restauration du volume", r.error(), s.errors));
  }
  s.out(fmt::format("velmorfsd: volume restaure — {} blocs ramenes de quarantaine", r->Ramenes));
  return adminOk(reponseRestauration(*r).Marshal());
}

// An empty path is refused before the volume is asked anything: the whole
// volume is operation 6.
AdminReply adminRestaurerChemin(const AdminServices& s, base::ByteView body) {
  auto req = api::UnmarshalRestoreRequest(body);
  // Path is read only once decoding has succeeded, thanks to the order of the two tests.
  if (!req || req->Path.empty()) return adminRefused(api::ErrorCode::InvalidArgument);
  auto r = versions::Restoration(s.volume).RestaurerChemin(s.ctx, req->Address, req->Path,
                                                           s.retention, req->BringBack);
  if (!r) return adminRefused(codeRestauration("restauration d un chemin", r.error(), s.errors));
  return adminOk(reponseRestauration(*r).Marshal());
}

AdminReply adminLireVersion(const AdminServices& s, base::ByteView body) {
  auto req = api::UnmarshalReadVersionRequest(body);
  if (!req) return adminRefused(api::ErrorCode::InvalidArgument);
  auto r = versions::Catalog(s.volume).LireVersion(s.ctx, req->Address, req->Path, req->Offset,
                                                   req->Length, s.retention);
  if (!r) return adminRefused(codeRestauration("lecture d une version", r.error(), s.errors));
  // Size comes from the inode and not from the content returned, so a read of part of a file still
  // tells the client the file's size. The content is moved out, as `r` is not used afterwards.
  return adminOk(api::ReadVersionResponse{.Size = r->Inode.RealSize,
                                          .TimeSec = r->Inode.Modified.Seconds,
                                          .Data = std::move(r->Content)}
                     .Marshal());
}

// The changes in walk order, as many as one answer holds; the counters
// cover them all.
AdminReply adminComparer(const AdminServices& s, base::ByteView body) {
  auto req = api::UnmarshalCompareRequest(body);
  if (!req) return adminRefused(api::ErrorCode::InvalidArgument);
  auto c = versions::Catalog(s.volume).Comparer(s.ctx, req->Address, s.retention);
  if (!c) return adminRefused(codeRestauration("comparaison", c.error(), s.errors));
  // The counters are copied from the full comparison before any change is added, so they do not
  // depend on how many fit.
  api::CompareResponse a{
      .Created = static_cast<uint32_t>(c->Crees),
      .Deleted = static_cast<uint32_t>(c->Supprimes),
      .Modified = static_cast<uint32_t>(c->Modifies),
      .Truncated = c->Tronque,
      .DurationMs = wholeMilliseconds(c->Duree),
  };
  // Not const, because each path is moved into the answer.
  for (versions::ChangementChemin& ch : c->Changements) {
    if (!a.Ajouter({.Path = std::move(ch.Chemin),
                    .Nature = static_cast<uint8_t>(ch.Nature),
                    .IsDir = ch.EstRepertoire,
                    .SizeBefore = ch.TailleAvant,
                    .SizeAfter = ch.TailleApres,
                    .TimeBefore = ch.DateAvant,
                    .TimeAfter = ch.DateApres})) {
      // Stops at the first change that does not fit instead of trying smaller ones after it, so
      // the list stays an unbroken beginning of the walk.
      break;
    }
  }
  return adminOk(a.Marshal());
}

}  // namespace velmorfs::velmorfsd
