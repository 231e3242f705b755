/*
 * Turns the request frames of one session into calls on a Volume, and the results into answers
 * made of a status and a payload. Dispatch picks the operation from a constant table; the
 * operation decodes its body, calls the volume and encodes what comes back, while volume errors
 * become status codes in translate. The state that lasts between requests is the session's handle
 * table, where open stores an openFile holding a node and its write epoch at that moment. Write,
 * truncate, close and fsync pass that epoch back to the volume, and changes made by name or by
 * node get theirs from contexteOperation. The factory makes one handler per session, all sharing
 * the same volume.
 */
#include "volume/adaptateur.h"

#include <algorithm>
#include <array>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/attrs.h"
#include "api/codec.h"
#include "api/frame.h"
#include "api/records.h"
#include "base/endian.h"
#include "commit/errors.h"
#include "extent/errors.h"
#include "inode/errors.h"
#include "inode/inode.h"
#include "namespace/errors.h"
#include "store/errors.h"
#include "volume/errors.h"
#include "volume/trace.h"

namespace velmorfs::volume {

namespace {

using api::ErrorCode;

// The largest answer payload one frame carries (the status takes 4 bytes).
constexpr size_t kPayloadMax = api::kMaxBodyLen - api::kStatusSize;
// What statfs reports besides the space.
constexpr uint32_t kTailleBloc = 65'536;
// This limit is only reported, as NameMax in statfs; readdir checks names against api::kMaxNameLen
// instead.
constexpr uint32_t kNomMax = 1'020;
// A listing answer: count, Eof and 3 reserved bytes, then per entry a name
// (length u16 and bytes), the attributes and the cookie.
constexpr size_t kEnteteListe = 8;
// Readdir adds up these sizes before anything is encoded, so they must follow the encoded layout.
// A 5-byte name costs 2 + 5 + 8 = 15 bytes plus api::kAttrsSize.
constexpr size_t kEntreeFixe = 2 + api::kAttrsSize + 8;
// Setattr's mask: size, mode, flags, modification, access, creation.
constexpr uint32_t kMasqueSetattr = 63;

// The rows hold addresses, so the table is a compile-time constant and the errors themselves are
// read only when translate compares them. Rows are tried from top to bottom and the first match
// wins, which matters for an error that matches two of them. The size must equal the number of
// rows: a spare slot would hold a null pointer that translate dereferences.
constexpr std::array<std::pair<const base::Error*, ErrorCode>, 22> kTraductions = {{
    {&namespace_::ErrNomIntrouvable, ErrorCode::ObjetInexistant},
    {&inode::ErrNodeIDIntrouvable, ErrorCode::ObjetInexistant},
    {&ErrNoeudAbsent, ErrorCode::ObjetInexistant},
    {&namespace_::ErrNomDejaPresent, ErrorCode::ObjetDejaExistant},
    {&ErrNonMonte, ErrorCode::VolumeNonMonte},
    {&namespace_::ErrNomTropLong, ErrorCode::NomTropLong},
    {&inode::ErrNomTropLong, ErrorCode::NomTropLong},
    {&namespace_::ErrNomVide, ErrorCode::NomInvalide},
    {&namespace_::ErrCaractereInterdit, ErrorCode::NomInvalide},
    {&ErrAttributAbsent, ErrorCode::ObjetInexistant},
    {&ErrNomAttributVide, ErrorCode::NomInvalide},
    {&ErrEstRepertoire, ErrorCode::EstUnRepertoire},
    {&ErrPasRepertoire, ErrorCode::PasUnRepertoire},
    {&ErrRepertoireNonVide, ErrorCode::RepertoireNonVide},
    {&ErrTailleMaximum, ErrorCode::FichierTropGrand},
    {&extent::ErrHorsCapacite, ErrorCode::FichierTropGrand},
    {&inode::ErrXattrsVolumineux, ErrorCode::EspaceInsuffisant},
    {&inode::ErrZoneVariable, ErrorCode::EspaceInsuffisant},
    {&commit::ErrConflitInode, ErrorCode::ConflitConcurrence},
    {&ErrLectureSeule, ErrorCode::LectureSeule},
    {&store::ErrMagasinPlein, ErrorCode::EspaceInsuffisant},
    {&store::ErrQuotaDepasse, ErrorCode::QuotaDepasse},
}};

api::Answer statut(ErrorCode code) { return {.Status = code, .Payload = {}}; }
// An empty error translates to Succes, so operations without a payload, such as unlink or fsync,
// return their result through here whether they failed or not.
api::Answer echec(const base::Error& err) { return statut(translate(err)); }
// An encoded payload; an encoding failure answers 255.
api::Answer charge(base::Result<base::Bytes> payload) {
  if (!payload) return statut(ErrorCode::ErreurInterne);
  return {.Status = ErrorCode::Succes, .Payload = std::move(*payload)};
}

// Rounds a size up to a whole number of 65,536-byte blocks: 0 stays 0, 1 gives 65,536 and 65,537
// gives 131,072.
uint64_t arrondiBloc(uint64_t taille) {
  const uint64_t reste = taille % kTailleBloc;
  if (reste == 0) return taille;
  const uint64_t haut = taille - reste;
  // In the last block of the 64-bit range, rounding up would wrap to 0, so the lower boundary is
  // returned instead.
  if (haut > std::numeric_limits<uint64_t>::max() - kTailleBloc) return haut;
  return haut + kTailleBloc;
}

api::Attrs attrsOf(const inode::Inode& ino) {
  api::Attrs a;
  a.NodeID = ino.NodeID;
  a.RealSize = ino.RealSize;
  // The allocated size is computed from the real size alone, so holes in a file count as if they
  // were stored.
  a.AllocSize = arrondiBloc(ino.RealSize);
  a.CreateSec = ino.Created.Seconds;
  a.CreateNs = ino.Created.Nanos;
  a.ModifySec = ino.Modified.Seconds;
  a.ModifyNs = ino.Modified.Nanos;
  a.AccessSec = ino.Accessed.Seconds;
  a.AccessNs = ino.Accessed.Nanos;
  a.MetaSec = ino.Changed.Seconds;
  a.MetaNs = ino.Changed.Nanos;
  a.Mode = ino.ModePOSIX;
  a.Flags = ino.WindowsAtt;
  // On the wire 2 means a directory and 1 stands for every other inode type.
  a.Type = ino.Type == inode::Type::Directory ? 2 : 1;
  // The answer has 16 bits for the link count, so only the low 16 are kept, and a result of 0 is
  // reported as 1.
  const auto liens = static_cast<uint16_t>(ino.LinkCount & 0xFFFF);
  a.Links = liens == 0 ? 1 : liens;
  return a;
}

// Packs an entry's 1-based position into the top 16 bits and the masked node id below it; reprise
// takes the two apart again. Index 2 gives position 3.
uint64_t cookieDe(size_t index, uint64_t nodeID) {
  // Counting from 1 keeps the position above 0, so no entry gets the cookie 0, which asks for the
  // start of the listing. Positions stop at 65,535 so that the shift loses no bits; past that
  // point entries share the same position and are told apart by node id.
  const uint64_t position = std::min<uint64_t>(index + 1, 0xFFFF);
  return position << 48 | (nodeID & kMasqueCookie);
}

// Where a listing resumes after the entry a cookie names: right after that
// entry (the one nearest its old position when several match), else at the
// position it had, where its successor now stands.
size_t reprise(const std::vector<namespace_::Entry>& entrees, uint64_t cookie) {
  // Cookie 0 is the first request of a listing.
  if (cookie == 0) return 0;
  const uint64_t position = cookie >> 48;  // 1-based
  const uint64_t id = cookie & kMasqueCookie;
  const uint64_t ancien = position == 0 ? 0 : position - 1;
  std::optional<size_t> trouve;
  uint64_t ecart = std::numeric_limits<uint64_t>::max();
  for (size_t i = 0; i < entrees.size(); ++i) {
    // Both sides are masked because the cookie holds only the masked id. Several entries can
    // match, for instance two names of one node, hence the distance test below.
    if ((entrees[i].NodeID & kMasqueCookie) != id) continue;
    // The distance is taken in the direction that cannot wrap, as both values are unsigned. With
    // an old index of 3 and matches at 1 and 4, the distances are 2 and 1, so 4 is chosen and the
    // listing resumes at 5. On a tie the lower index stays.
    const uint64_t d = i > ancien ? i - ancien : ancien - i;
    if (d < ecart) {
      ecart = d;
      trouve = i;
    }
  }
  if (trouve) return *trouve + 1;
  // The named entry is gone, so its old index now holds what followed it. The clamp covers a
  // directory that shrank: old index 9 with 4 entries left gives 4, and readdir answers an empty
  // page with Eof set.
  return static_cast<size_t>(std::min<uint64_t>(ancien, entrees.size()));
}

// A context, or the status that refuses the request.
using contexteOuStatut = std::expected<base::Context, ErrorCode>;

// Holds no state of its own between requests besides the volume and the table it refers to.
// Operations share one signature so that Dispatch can call them through a member pointer.
class adaptateur final : public api::Handler {
 public:
  adaptateur(std::shared_ptr<Volume> v, api::HandleTable& table)
      : v_(std::move(v)), table_(table) {}

  api::Answer Dispatch(const base::Context& ctx, const api::Frame& requete) override;

 private:
  using operation = api::Answer (adaptateur::*)(const base::Context&, base::ByteView);
  struct entree {
    api::Opcode op;
    operation fn;
  };
  // The size must follow the rows of the definition: a missing row would leave a slot whose
  // function pointer is null.
  static const std::array<entree, 20> kTable;

  api::Answer statfs(const base::Context& ctx, base::ByteView corps);
  api::Answer lookup(const base::Context& ctx, base::ByteView corps);
  api::Answer readdir(const base::Context& ctx, base::ByteView corps);
  api::Answer create(const base::Context& ctx, base::ByteView corps);
  api::Answer mkdir(const base::Context& ctx, base::ByteView corps);
  api::Answer unlink(const base::Context& ctx, base::ByteView corps);
  api::Answer rmdir(const base::Context& ctx, base::ByteView corps);
  api::Answer rename(const base::Context& ctx, base::ByteView corps);
  api::Answer open(const base::Context& ctx, base::ByteView corps);
  api::Answer read(const base::Context& ctx, base::ByteView corps);
  api::Answer write(const base::Context& ctx, base::ByteView corps);
  api::Answer truncate(const base::Context& ctx, base::ByteView corps);
  api::Answer close(const base::Context& ctx, base::ByteView corps);
  api::Answer fsync(const base::Context& ctx, base::ByteView corps);
  api::Answer getattr(const base::Context& ctx, base::ByteView corps);
  api::Answer setattr(const base::Context& ctx, base::ByteView corps);
  api::Answer getxattr(const base::Context& ctx, base::ByteView corps);
  api::Answer setxattr(const base::Context& ctx, base::ByteView corps);
  api::Answer listxattr(const base::Context& ctx, base::ByteView corps);
  api::Answer removexattr(const base::Context& ctx, base::ByteView corps);

  // The node's attributes as an AttrsResponse.
  api::Answer attrsFor(const base::Context& ctx, uint64_t nodeID);
  // The open file under a handle: 4 when the table refuses it.
  std::expected<std::shared_ptr<openFile>, ErrorCode> resolveFile(api::Handle h) const;
  // Gives the context that carries the epoch recorded when the file was opened, not the node's
  // epoch of today, so the volume can judge the request by the moment of the open.
  static base::Context descripteur(const base::Context& ctx, const openFile& f) {
    return AvecEpoque(ctx, f.nodeID, f.epoque);
  }
  // The context of an operation by name (expected NodeID, parent and name)
  // or by node: the descriptor it is made through, if any.
  contexteOuStatut contexteOperation(const base::Context& ctx, api::Handle h, uint64_t attendu,
                                     uint64_t parent, std::string_view nom,
                                     std::optional<uint64_t> noeud);
  // The smallest stale epoch this session holds open on the node.
  std::optional<Epoque> epoquePerimeeDeSession(uint64_t nodeID) const;
  // The smallest stale epoch per node this session holds open.
  std::map<uint64_t, Epoque> epoquesPerimees() const;
  base::Context epoqueDeSession(const base::Context& ctx, uint64_t parent, std::string_view nom,
                                std::optional<uint64_t> noeud);

  const std::shared_ptr<Volume> v_;
  // A reference, not a share in ownership: the table must outlive this handler.
  api::HandleTable& table_;
};

// clang-format off
const std::array<adaptateur::entree, 20> adaptateur::kTable = {{
    {api::OpStatfs, &adaptateur::statfs},
    {api::OpLookup, &adaptateur::lookup},
    {api::OpReaddir, &adaptateur::readdir},
    {api::OpCreate, &adaptateur::create},
    {api::OpMkdir, &adaptateur::mkdir},
    {api::OpUnlink, &adaptateur::unlink},
    {api::OpRmdir, &adaptateur::rmdir},
    {api::OpRename, &adaptateur::rename},
    {api::OpOpen, &adaptateur::open},
    {api::OpRead, &adaptateur::read},
    {api::OpWrite, &adaptateur::write},
    {api::OpTruncate, &adaptateur::truncate},
    {api::OpClose, &adaptateur::close},
    {api::OpFsync, &adaptateur::fsync},
    {api::OpGetattr, &adaptateur::getattr},
    {api::OpSetattr, &adaptateur::setattr},
    {api::OpGetxattr, &adaptateur::getxattr},
    {api::OpSetxattr, &adaptateur::setxattr},
    {api::OpListxattr, &adaptateur::listxattr},
    {api::OpRemovexattr, &adaptateur::removexattr},
}};
// clang-format on

api::Answer adaptateur::Dispatch(const base::Context& ctx, const api::Frame& requete) {
  // These two opcodes get a status of their own, distinct from the one for opcodes that the table
  // does not hold.
  if (requete.Op == 0x0040 || requete.Op == 0x0041) return statut(ErrorCode::OperationNonServie);
  for (const entree& e : kTable) {
    if (e.op == requete.Op) return (this->*e.fn)(ctx, requete.Body);
  }
  return statut(ErrorCode::OperationInconnue);
}

// --- Shared steps -----------------------------------------------------------------

api::Answer adaptateur::attrsFor(const base::Context& ctx, uint64_t nodeID) {
  // Reads the inode anew, so an operation that calls this after a change answers with the state
  // the volume gives at that point.
  auto ino = v_->InodeOf(ctx, nodeID);
  if (!ino) return echec(ino.error());
  return charge(api::AttrsResponse{.Attrs = attrsOf(*ino)}.Marshal());
}

// Hands out shared ownership, so the openFile stays alive for the whole operation even if its
// handle leaves the table meanwhile.
std::expected<std::shared_ptr<openFile>, ErrorCode> adaptateur::resolveFile(api::Handle h) const {
  auto valeur = table_.Resolve(h);
  if (!valeur) return std::unexpected(ErrorCode::HandleInvalide);
  // The table stores the general HandleValue, so a handle can be valid and yet name something
  // other than an open file; that is refused with the same status as an unknown handle.
  auto f = std::dynamic_pointer_cast<openFile>(*valeur);
  if (f == nullptr) return std::unexpected(ErrorCode::HandleInvalide);
  return f;
}

// Scans all the session's handles and keeps those whose epoch the volume says has passed. Handles
// of other kinds are skipped.
std::map<uint64_t, Epoque> adaptateur::epoquesPerimees() const {
  std::map<uint64_t, Epoque> perimees;
  table_.Each([&](const std::shared_ptr<api::HandleValue>& valeur) {
    const auto* f = dynamic_cast<const openFile*>(valeur.get());
    if (f == nullptr || !v_->EpoquePassee(f->nodeID, f->epoque)) return;
    // Emplace leaves an existing entry alone, so a second handle on the node lowers the stored
    // epoch by hand. If node 7 is held with stale epochs 5 and 3, the map ends with 3 whatever the
    // order of the scan.
    auto [it, nouveau] = perimees.emplace(f->nodeID, f->epoque);
    if (!nouveau) it->second = std::min(it->second, f->epoque);
  });
  return perimees;
}

// Same test as epoquesPerimees but for a single known node, so no map is built. Empty when the
// session holds no stale handle on it.
std::optional<Epoque> adaptateur::epoquePerimeeDeSession(uint64_t nodeID) const {
  std::optional<Epoque> plusPetite;
  table_.Each([&](const std::shared_ptr<api::HandleValue>& valeur) {
    const auto* f = dynamic_cast<const openFile*>(valeur.get());
    if (f == nullptr || f->nodeID != nodeID || !v_->EpoquePassee(f->nodeID, f->epoque)) return;
    if (!plusPetite || f->epoque < *plusPetite) plusPetite = f->epoque;
  });
  return plusPetite;
}

// Attaches the session's stale epoch to a request that came with neither handle nor expected node.
// The target is the node when given, otherwise what the name leads to now.
base::Context adaptateur::epoqueDeSession(const base::Context& ctx, uint64_t parent,
                                          std::string_view nom, std::optional<uint64_t> noeud) {
  const std::map<uint64_t, Epoque> perimees = epoquesPerimees();
  // Without a stale handle there is nothing to attach, and the name look-up below is spared.
  if (perimees.empty()) return ctx;
  uint64_t cible = 0;
  if (noeud) {
    cible = *noeud;
  } else {
    auto trouve = v_->Lookup(ctx, parent, nom);
    // A failed look-up is not reported here: the context goes back unchanged and the volume
    // operation that follows answers for the name itself.
    if (!trouve) return ctx;
    cible = *trouve;
  }
  auto it = perimees.find(cible);
  if (it == perimees.end()) return ctx;
  return AvecEpoque(ctx, cible, it->second);
}

// Chooses the epoch a change is made under, from the most explicit source to the least: the
// handle, then the expected node, then what the session holds open. A handle value of 0 means that
// none was sent, and an expected node of 0 likewise.
contexteOuStatut adaptateur::contexteOperation(const base::Context& ctx, api::Handle h,
                                               uint64_t attendu, uint64_t parent,
                                               std::string_view nom,
                                               std::optional<uint64_t> noeud) {
  if (h != 0) {
    auto f = resolveFile(h);
    if (!f) return std::unexpected(f.error());
    // The node of the operation takes precedence over the expected one. With neither, there is
    // nothing to compare with the handle's node.
    const std::optional<uint64_t> cible = noeud          ? noeud
                                          : attendu != 0 ? std::optional<uint64_t>(attendu)
                                                         : std::nullopt;
    // A handle open on another node must not lend its epoch to this one, so the request is
    // refused.
    if (cible && *cible != (*f)->nodeID) return std::unexpected(ErrorCode::HandleInvalide);
    return descripteur(ctx, **f);
  }
  if (attendu != 0) {
    // A stale epoch held by the session comes before the node's current one. Taking the current
    // epoch first would hide from the volume that this session opened the node earlier.
    const std::optional<Epoque> perimee = epoquePerimeeDeSession(attendu);
    return AvecEpoque(ctx, attendu, perimee ? *perimee : v_->EpoqueEcriture(attendu));
  }
  return epoqueDeSession(ctx, parent, nom, noeud);
}

// --- Operations -------------------------------------------------------------------

api::Answer adaptateur::statfs(const base::Context&, base::ByteView) {
  // When the space is not known, the two byte counts keep the defaults of StatfsResponse, and the
  // block size and name limit are still answered.
  const Capacite c = v_->Espace();
  api::StatfsResponse r;
  if (c.Connu) {
    r.TotalBytes = c.Total;
    r.FreeBytes = c.Libre;
  }
  r.BlockSize = kTailleBloc;
  r.NameMax = kNomMax;
  return charge(r.Marshal());
}

api::Answer adaptateur::lookup(const base::Context& ctx, base::ByteView corps) {
  auto req = api::UnmarshalLookupRequest(corps);
  if (!req) return statut(ErrorCode::ArgumentInvalide);
  // The volume gives only a node id for the name; the attributes come from a second read in
  // attrsFor.
  auto n = v_->Lookup(ctx, req->Parent, req->Name);
  if (!n) return echec(n.error());
  return attrsFor(ctx, *n);
}

api::Answer adaptateur::readdir(const base::Context& ctx, base::ByteView corps) {
  auto req = api::UnmarshalReaddirRequest(corps);
  if (!req) return statut(ErrorCode::ArgumentInvalide);
  auto dir = v_->InodeOf(ctx, req->NodeID);
  if (!dir) return echec(dir.error());
  if (dir->Type != inode::Type::Directory) return statut(ErrorCode::PasUnRepertoire);
  // The directory is listed again for every page, with no snapshot kept between requests; that is
  // why the cookie must find its place again in a list that may have changed.
  auto entrees = v_->Readdir(ctx, req->NodeID);
  if (!entrees) return echec(entrees.error());

  // A MaxLen of 0 asks for as much as one frame carries, and a larger value is cut to that. A
  // limit under 8 bytes cannot hold even the header and is refused.
  const size_t plafond =
      req->MaxLen == 0 ? kPayloadMax : std::min<size_t>(req->MaxLen, kPayloadMax);
  if (plafond < kEnteteListe) return statut(ErrorCode::ArgumentInvalide);
  api::ReaddirResponse r;
  size_t taille = kEnteteListe;
  size_t i = reprise(*entrees, req->Cookie);
  for (; i < entrees->size(); ++i) {
    const namespace_::Entry& e = (*entrees)[i];
    if (e.Name.size() > api::kMaxNameLen) return statut(ErrorCode::ErreurInterne);
    const size_t t = kEntreeFixe + e.Name.size();
    // Written as a subtraction that cannot wrap: taille starts at 8, no more than plafond, and
    // grows only by entries that fit. The loop stops at the first entry that does not fit rather
    // than trying shorter ones, since skipping it would lose it to the client, which resumes after
    // the last cookie.
    if (t > plafond - taille) break;
    auto ino = v_->InodeOf(ctx, e.NodeID);
    if (!ino) return echec(ino.error());
    // The cookie is made from the index in the full list, not in this page, as reprise searches
    // the full list.
    r.Entries.push_back({.Name = e.Name, .Attrs = attrsOf(*ino), .Cookie = cookieDe(i, e.NodeID)});
    taille += t;
  }
  // Not even the next entry fits in what the adapter takes.
  if (r.Entries.empty() && i < entrees->size()) return statut(ErrorCode::ArgumentInvalide);
  // Reaching here with no entry means the end was reached, as the test above refuses an empty page
  // with entries left. A page whose last entry is also the directory's last has Eof set at once.
  r.Eof = i >= entrees->size();
  return charge(r.Marshal());
}

api::Answer adaptateur::create(const base::Context& ctx, base::ByteView corps) {
  auto req = api::UnmarshalCreateRequest(corps);
  if (!req) return statut(ErrorCode::ArgumentInvalide);
  // Creating opens no handle: to write, the client must send an open for the node it gets back.
  auto n = v_->Create(ctx, req->Parent, req->Name);
  if (!n) return echec(n.error());
  return attrsFor(ctx, *n);
}

api::Answer adaptateur::mkdir(const base::Context& ctx, base::ByteView corps) {
  // The body has the same form as that of create, a parent and a name.
  auto req = api::UnmarshalCreateRequest(corps);
  if (!req) return statut(ErrorCode::ArgumentInvalide);
  auto n = v_->Mkdir(ctx, req->Parent, req->Name);
  if (!n) return echec(n.error());
  return attrsFor(ctx, *n);
}

api::Answer adaptateur::unlink(const base::Context& ctx, base::ByteView corps) {
  auto req = api::UnmarshalUnlinkRequest(corps);
  if (!req) return statut(ErrorCode::ArgumentInvalide);
  // The expected node, when sent, ties the request to the node the client has in mind and not just
  // to a name. No node is passed, so without it the name is resolved.
  auto octx = contexteOperation(ctx, req->Handle, req->ExpectedNodeID, req->Parent, req->Name, {});
  if (!octx) return statut(octx.error());
  return echec(v_->Unlink(*octx, req->Parent, req->Name));
}

api::Answer adaptateur::rmdir(const base::Context& ctx, base::ByteView corps) {
  auto req = api::UnmarshalUnlinkRequest(corps);
  if (!req) return statut(ErrorCode::ArgumentInvalide);
  auto octx = contexteOperation(ctx, req->Handle, req->ExpectedNodeID, req->Parent, req->Name, {});
  if (!octx) return statut(octx.error());
  return echec(v_->Rmdir(*octx, req->Parent, req->Name));
}

api::Answer adaptateur::rename(const base::Context& ctx, base::ByteView corps) {
  auto req = api::UnmarshalRenameRequest(corps);
  if (!req) return statut(ErrorCode::ArgumentInvalide);
  auto octx =
      contexteOperation(ctx, req->Handle, req->ExpectedNodeID, req->OldParent, req->OldName, {});
  if (!octx) return statut(octx.error());
  return echec(v_->Rename(*octx, req->OldParent, req->OldName, req->NewParent, req->NewName));
}

api::Answer adaptateur::open(const base::Context& ctx, base::ByteView corps) {
  auto req = api::UnmarshalOpenRequest(corps);
  if (!req) return statut(ErrorCode::ArgumentInvalide);
  // The inode is read first, so a node that cannot be read never gets a handle.
  auto ino = v_->InodeOf(ctx, req->NodeID);
  if (!ino) return echec(ino.error());
  // This value stays in the openFile, and later writes through the handle are presented under it
  // even if the node's epoch has moved on.
  const Epoque e = v_->EpoqueEcriture(req->NodeID);
  auto h = table_.Open(std::make_shared<openFile>(req->NodeID, e));
  if (!h) return statut(ErrorCode::ErreurInterne);
  return charge(api::OpenResponse{.Handle = *h, .Attrs = attrsOf(*ino)}.Marshal());
}

api::Answer adaptateur::read(const base::Context& ctx, base::ByteView corps) {
  auto req = api::UnmarshalReadRequest(corps);
  if (!req) return statut(ErrorCode::ArgumentInvalide);
  auto f = resolveFile(req->Handle);
  if (!f) return statut(f.error());
  // The ReadResponse is built in place: its length, then the bytes read
  // straight into the payload.
  base::Bytes payload(4 + size_t{req->Length});
  // The volume writes past the first 4 bytes, which are kept for the length. Reading uses the
  // plain context, without the handle's epoch.
  const Compte c = v_->ReadAt(ctx, (*f)->nodeID, std::span(payload).subspan(4), req->Offset);
  // Reaching the end of the file is not a failure, so it still answers Succes.
  if (c.Err && !base::Is(c.Err, ErrFinDeFichier)) return echec(c.Err);
  const size_t n = c.Err ? 0 : c.N;
  // Shrinks the buffer to what was read. Asking for 100 bytes and getting 40 without an error
  // leaves 44 bytes, the first four holding 40.
  payload.resize(4 + n);
  base::BigEndian::PutU32(payload, 0, static_cast<uint32_t>(n));
  return {.Status = ErrorCode::Succes, .Payload = std::move(payload)};
}

api::Answer adaptateur::write(const base::Context& ctx, base::ByteView corps) {
  auto req = api::UnmarshalWriteRequest(corps);
  if (!req) return statut(ErrorCode::ArgumentInvalide);
  auto f = resolveFile(req->Handle);
  if (!f) return statut(f.error());
  // The data goes under the epoch of the open, and close later uses the same one in Fermer.
  const Compte c = v_->WriteAt(descripteur(ctx, **f), (*f)->nodeID, req->Data, req->Offset);
  // Blocks may be queued although the recording failed: the close must
  // still send them and hear of an abandonment.
  if (c.N > 0 || !c.Err) (*f)->ecrit.store(true);
  if (c.Err) return echec(c.Err);
  return charge(api::CountResponse{.Count = static_cast<uint32_t>(c.N)}.Marshal());
}

api::Answer adaptateur::truncate(const base::Context& ctx, base::ByteView corps) {
  auto req = api::UnmarshalTruncateRequest(corps);
  if (!req) return statut(ErrorCode::ArgumentInvalide);
  auto f = resolveFile(req->Handle);
  if (!f) return statut(f.error());
  // Only a successful truncation marks the file as written, unlike write, which may mark it on an
  // error too.
  if (base::Error err = v_->Truncate(descripteur(ctx, **f), (*f)->nodeID, req->Size)) {
    return echec(err);
  }
  (*f)->ecrit.store(true);
  return attrsFor(ctx, (*f)->nodeID);
}

api::Answer adaptateur::close(const base::Context& ctx, base::ByteView corps) {
  auto req = api::UnmarshalHandleRequest(corps);
  if (!req) return statut(ErrorCode::ArgumentInvalide);
  base::Error fermeture;
  // Fermer runs only for a handle marked as written. An unresolved handle is not answered here, as
  // the table's own refusal below does that.
  if (auto f = resolveFile(req->Handle); f && (*f)->ecrit.load()) {
    fermeture = v_->Fermer(descripteur(ctx, **f));
  }
  // The handle is released even when Fermer failed, after which that failure is answered. Fermer
  // has to come first, while the handle still resolves.
  if (table_.Close(req->Handle)) return statut(ErrorCode::HandleInvalide);
  return echec(fermeture);
}

api::Answer adaptateur::fsync(const base::Context& ctx, base::ByteView corps) {
  auto req = api::UnmarshalHandleRequest(corps);
  if (!req) return statut(ErrorCode::ArgumentInvalide);
  auto f = resolveFile(req->Handle);
  if (!f) return statut(f.error());
  // Does not look at the written mark: a handle that wrote nothing asks for durability as well.
  return echec(v_->RendreDurable(AvecCause(descripteur(ctx, **f), "fsync/adaptateur")));
}

api::Answer adaptateur::getattr(const base::Context& ctx, base::ByteView corps) {
  auto req = api::UnmarshalNodeRequest(corps);
  if (!req) return statut(ErrorCode::ArgumentInvalide);
  return attrsFor(ctx, req->NodeID);
}

api::Answer adaptateur::setattr(const base::Context& ctx, base::ByteView corps) {
  auto req = api::UnmarshalSetattrRequest(corps);
  // The known bits are the six lowest, which sum to 63, so a mask above 63 has at least one
  // unknown bit and is refused whole.
  if (!req || req->Mask > kMasqueSetattr) return statut(ErrorCode::ArgumentInvalide);
  const api::Attrs& a = req->Attrs;
  ChangementsAttributs c;
  // The values are copied whatever the mask says, and the paired Avec fields tell the volume which
  // to use. Mask 9 (8 + 1) sets the size and the modification time. The metadata time has no bit
  // here.
  c.AvecTaille = (req->Mask & 1) != 0;
  c.Taille = a.RealSize;
  c.AvecMode = (req->Mask & 2) != 0;
  c.Mode = a.Mode;
  c.AvecAttributs = (req->Mask & 4) != 0;
  c.Attributs = a.Flags;
  c.AvecModification = (req->Mask & 8) != 0;
  c.Modification = {.Seconds = a.ModifySec, .Nanos = a.ModifyNs};
  c.AvecAcces = (req->Mask & 16) != 0;
  c.Acces = {.Seconds = a.AccessSec, .Nanos = a.AccessNs};
  c.AvecCreation = (req->Mask & 32) != 0;
  c.Creation = {.Seconds = a.CreateSec, .Nanos = a.CreateNs};
  // The node is known, so the parent and name stay empty and no look-up by name takes place. A
  // handle, if sent, must be open on this same node.
  auto octx = contexteOperation(ctx, req->Handle, 0, 0, {}, req->NodeID);
  if (!octx) return statut(octx.error());
  if (base::Error err = v_->Setattr(*octx, req->NodeID, c)) return echec(err);
  return attrsFor(ctx, req->NodeID);
}

api::Answer adaptateur::getxattr(const base::Context& ctx, base::ByteView corps) {
  auto req = api::UnmarshalXattrRequest(corps);
  if (!req) return statut(ErrorCode::ArgumentInvalide);
  auto valeur = v_->Getxattr(ctx, req->NodeID, req->Name);
  if (!valeur) return echec(valeur.error());
  // The value travels in the same form as file data, as a ReadResponse.
  return charge(api::ReadResponse{.Data = std::move(*valeur)}.Marshal());
}

api::Answer adaptateur::setxattr(const base::Context& ctx, base::ByteView corps) {
  auto req = api::UnmarshalXattrRequest(corps);
  if (!req) return statut(ErrorCode::ArgumentInvalide);
  // As in setattr, the epoch comes from the handle if there is one, otherwise from a stale handle
  // of the session on this node.
  auto octx = contexteOperation(ctx, req->Handle, 0, 0, {}, req->NodeID);
  if (!octx) return statut(octx.error());
  return echec(v_->Setxattr(*octx, req->NodeID, req->Name, req->Value));
}

api::Answer adaptateur::listxattr(const base::Context& ctx, base::ByteView corps) {
  auto req = api::UnmarshalNodeRequest(corps);
  if (!req) return statut(ErrorCode::ArgumentInvalide);
  auto noms = v_->Listxattr(ctx, req->NodeID);
  if (!noms) return echec(noms.error());
  return charge(api::XattrListResponse{.Names = std::move(*noms)}.Marshal());
}

api::Answer adaptateur::removexattr(const base::Context& ctx, base::ByteView corps) {
  // The three requests on a named attribute share one body form; the value it can carry is not
  // used here.
  auto req = api::UnmarshalXattrRequest(corps);
  if (!req) return statut(ErrorCode::ArgumentInvalide);
  auto octx = contexteOperation(ctx, req->Handle, 0, 0, {}, req->NodeID);
  if (!octx) return statut(octx.error());
  return echec(v_->Removexattr(*octx, req->NodeID, req->Name));
}

}  // namespace

// Gives Succes for an empty error, and ErreurInterne for one that matches no row, so a new error
// needs its own row to reach the client as anything more precise.
api::ErrorCode translate(const base::Error& err) {
  if (!err) return ErrorCode::Succes;
  for (const auto& [fixe, code] : kTraductions) {
    if (base::Is(err, *fixe)) return code;
  }
  return ErrorCode::ErreurInterne;
}

std::unique_ptr<api::Handler> HandlerAdaptateur(std::shared_ptr<Volume> v,
                                                api::HandleTable& handles) {
  return std::make_unique<adaptateur>(std::move(v), handles);
}

// The closure keeps the volume alive and copies its pointer for each session, so sessions share
// the volume while each handler works on its own session's handle table.
api::HandlerFactory FabriqueAdaptateur(std::shared_ptr<Volume> v) {
  return [v = std::move(v)](api::Session& s) { return HandlerAdaptateur(v, s.Handles()); };
}

}  // namespace velmorfs::volume
