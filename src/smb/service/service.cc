/*
 * Routes each command to its handler and keeps the table of opens that the handlers share.
 * CREATE's record enters the table under a fresh identifier, later commands look it up by that
 * identifier, and a close takes it out. Lookups hand out shared ownership, so a record outlives
 * its removal while a request still uses it. The locks here cover only table and observer access;
 * closing an open and calling the observer happen after they are released.
 */
#include "smb/service/service.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/endian.h"
#include "smb/service/status_mapping.h"
#include "smb/trace.h"

namespace velmorfs::smb {

using LE = base::LittleEndian;

// Members are initialised in declaration order: own_ reads *vol_, and coord_ may bind to *own_, so
// vol_, own_, coord_ must stay in that order. A coordination passed in is not owned and must
// outlive the service.
Service::Service(std::shared_ptr<volume::Volume> vol, volume::Coordination* coordination)
    : vol_(std::move(vol)),
      own_(coordination != nullptr ? nullptr : std::make_unique<volume::VolumeCoordination>(*vol_)),
      coord_(coordination != nullptr ? *coordination : *own_) {}

Reply Service::Servir(const base::Context& ctx, uint16_t command, EnTete, base::ByteView body) {
  switch (command) {
    case kCreate:
      return create(ctx, body);
    case kClose:
      return close(ctx, body);
    case kFlush:
      return flushHandle(ctx, body);
    case kRead:
      return read(ctx, body);
    case kWrite:
      return write(ctx, body);
    case kLock:
      return lock(ctx, body);
    case kQueryDirectory:
      return queryDirectory(ctx, body);
    case kQueryInfo:
      return queryInfo(ctx, body);
    case kSetInfo:
      return setInfo(ctx, body);
    default:
      return {{}, kNotSupported};
  }
}

// The counter is incremented before use and fills the first 8 bytes, so the first identifier is 1
// and an all-zero one is not issued at the start. The other 8 bytes stay zero, which keeps it
// distinct from kChainedFileID.
FileID Service::enregistrerEt(const base::Context& ctx, std::shared_ptr<OpenRecord> o) {
  FileID id{};
  {
    std::scoped_lock lock(mu_);
    LE::PutU64(id, 0, ++suivant_);
    ouvertures_.emplace(id, std::move(o));
  }
  // Lets a later command using the same context name this open by kChainedFileID.
  writeChaining(ctx, id);
  return id;
}

FileID Service::cleDe(const base::Context& ctx, const FileID& id) {
  return id == kChainedFileID ? lireEnchainement(ctx) : id;
}

std::shared_ptr<OpenRecord> Service::resoudreFileId(const base::Context& ctx,
                                                    const FileID& id) const {
  const FileID cle = cleDe(ctx, id);
  std::scoped_lock lock(mu_);
  auto it = ouvertures_.find(cle);
  return it == ouvertures_.end() ? nullptr : it->second;
}

// Lookup, removal and the fermee flag share one lock, so of two concurrent closes only one gets
// the record and the other gets null.
std::shared_ptr<OpenRecord> Service::retirerFileId(const base::Context& ctx, const FileID& id) {
  const FileID cle = cleDe(ctx, id);
  std::scoped_lock lock(mu_);
  auto it = ouvertures_.find(cle);
  if (it == ouvertures_.end()) return nullptr;
  std::shared_ptr<OpenRecord> o = std::move(it->second);
  ouvertures_.erase(it);
  o->fermee = true;
  return o;
}

std::optional<uint64_t> Service::NoeudOuvert(const FileID& id) const {
  std::scoped_lock lock(mu_);
  auto it = ouvertures_.find(id);
  if (it == ouvertures_.end()) return std::nullopt;
  return it->second->nodeID;
}

void Service::ObserverMutations(std::function<void(const Mutation&)> fn) {
  std::scoped_lock lock(muObservateur_);
  observateur_ = std::move(fn);
}

void Service::signaler(std::initializer_list<uint64_t> dossiers) {
  // Called through a copy, so the observer may itself call ObserverMutations without deadlock. One
  // just replaced can still receive a call in progress.
  std::function<void(const Mutation&)> observateur;
  {
    std::scoped_lock lock(muObservateur_);
    observateur = observateur_;
  }
  if (!observateur) return;
  Mutation m;
  for (uint64_t d : dossiers) {
    if (d == 0) continue;
    m.Dossiers.push_back(d);
    // A single folder whose ancestry is not fully known marks the whole mutation incomplete.
    if (!parents_.chaine(m.Ancetres, d)) m.Complet = false;
  }
  if (!m.Dossiers.empty()) observateur(m);
}

void Service::FermerConnexion(const base::Context& ctx, uint64_t connexion) {
  // 0 is the default of OpenRecord::connexion, so it must not select opens to close.
  if (connexion == 0) return;
  // One budget of 30 seconds for all the closes together, not for each.
  auto [limit, free] = base::WithTimeout(ctx, std::chrono::seconds(30));
  // Identifiers are collected first because the closes run without mu_, when other requests may
  // change the map. Each is looked up again below, and one already gone is skipped.
  std::vector<FileID> ids;
  {
    std::scoped_lock lock(mu_);
    for (const auto& [id, o] : ouvertures_) {
      if (o->connexion == connexion) ids.push_back(id);
    }
  }
  for (const FileID& id : ids) {
    std::shared_ptr<OpenRecord> o;
    {
      std::scoped_lock lock(mu_);
      auto it = ouvertures_.find(id);
      if (it == ouvertures_.end()) continue;
      o = std::move(it->second);
      ouvertures_.erase(it);
      o->fermee = true;
    }
    if (base::Error err = fermerOuverture(limit, *o, id))
      tracerDetail("fermeture a la deconnexion: {}", err);
  }
  free();
}

FileID fileIdA(base::ByteView body, size_t offset) {
  FileID id{};
  std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(offset), id.size(), id.begin());
  return id;
}

Reply buffer(base::Bytes donnees) {
  base::Bytes b(8 + donnees.size(), 0);
  LE::PutU16(b, 0, 9);
  LE::PutU16(b, 2, kHeaderSize + 8);
  LE::PutU32(b, 4, static_cast<uint32_t>(donnees.size()));
  std::copy(donnees.begin(), donnees.end(), b.begin() + 8);
  return {std::move(b), kSuccess};
}

// Anything under 100 ns is dropped: 1 s and 250 ns after 1970 adds 10,000,002 units to the
// constant, which is 1970 counted from 1601.
uint64_t horodatage(const inode::Timestamp& t) {
  if (t.Seconds == 0 && t.Nanos == 0) return 0;
  return static_cast<uint64_t>(t.Seconds) * 10'000'000 + t.Nanos / 100 + 116'444'736'000'000'000ULL;
}

uint32_t attributs(const inode::Inode& ino) {
  return ino.Type == inode::Type::Directory ? 0x10 : 0x80;
}

}  // namespace velmorfs::smb
