// CREATE, CLOSE and FLUSH, and what closing an open involves.

#include <utility>

#include "base/endian.h"
#include "base/log.h"
#include "smb/ntlm/utf16.h"
#include "smb/service/service.h"
#include "smb/service/status_mapping.h"
#include "smb/trace.h"
#include "temoin/temoin.h"
#include "volume/trace.h"

namespace velmorfs::smb {
namespace {

using base::Bytes;
using base::ByteView;
using LE = base::LittleEndian;

// FILE_WRITE_DATA, FILE_APPEND_DATA, GENERIC_ALL, GENERIC_WRITE.
constexpr uint32_t kWriteAccess = 0x50000006;
// CLOSE flag bit by which the client asks for the file's times, sizes and attributes in the
// answer.
constexpr uint16_t kPostQueryAttrib = 0x0001;

// Values of the CreateAction field, chosen at the end of create and written at offset 4 of the
// answer.
constexpr uint32_t kFileSuperseded = 0;
constexpr uint32_t kFileOpened = 1;
constexpr uint32_t kFileCreated = 2;
constexpr uint32_t kFileOverwritten = 3;

// The path as a quoted string for trace lines.
std::string cite(std::string_view s) {
  // Quotes and backslashes are escaped so that the end of the path stays unambiguous: a\b is
  // traced as "a\\b".
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The three replacing dispositions count as writing whatever access is requested, since they empty
// the file. With access 0x00120089 the mask gives 0, so FILE_OPEN is a read, while FILE_OVERWRITE
// with the same access is a write.
bool ecritureDemandee(uint32_t disposition, uint32_t acces) {
  return disposition == kFileSupersede || disposition == kFileOverwrite ||
         disposition == kFileOverwriteIf || (acces & kWriteAccess) != 0;
}

// Whether a disposition may create: a stream's file is then opened with
// FILE_OPEN_IF.
bool creeUnObjet(uint32_t disposition) {
  return disposition == kFileSupersede || disposition == kFileCreate ||
         disposition == kFileOpenIf || disposition == kFileOverwriteIf;
}

// FILE_OVERWRITE is here but not in creeUnObjet: it replaces an existing file and fails on a
// missing one.
bool remplace(uint32_t disposition) {
  return disposition == kFileSupersede || disposition == kFileOverwrite ||
         disposition == kFileOverwriteIf;
}

// The 88-byte CREATE answer.
Bytes composerReponseCreate(const inode::Inode& ino, uint32_t action, const FileID& id) {
  // Bytes not set below stay zero, among them the create-context offset and length at 80 and 84,
  // so the answer announces no contexts.
  Bytes b(88, 0);
  // The protocol counts one byte of the variable part in this size, hence 89 for 88 bytes sent.
  LE::PutU16(b, 0, 89);
  LE::PutU32(b, 4, action);
  LE::PutU64(b, 8, horodatage(ino.Created));
  LE::PutU64(b, 16, horodatage(ino.Accessed));
  LE::PutU64(b, 24, horodatage(ino.Modified));
  LE::PutU64(b, 32, horodatage(ino.Changed));
  LE::PutU64(b, 40, ino.RealSize);
  LE::PutU64(b, 48, ino.RealSize);
  LE::PutU32(b, 56, attributs(ino));
  std::copy(id.begin(), id.end(), b.begin() + 64);
  return b;
}

}  // namespace

Reply Service::create(const base::Context& ctx, ByteView body) {
  // 1. The fixed part and the name inside the body.
  if (body.size() < 56) return failure(kInvalidParameter);
  const uint32_t acces = LE::U32(body, 24);
  const uint32_t disposition = LE::U32(body, 36);
  uint32_t options = LE::U32(body, 40);
  const uint16_t nameOffset = LE::U16(body, 44);
  const uint16_t nameLength = LE::U16(body, 46);
  // The offset counts from the start of the SMB2 header while body starts after it: with a 64-byte
  // header, offset 120 means body offset 56. The first test must come first, or the unsigned
  // subtraction would wrap; size_t keeps the sum from overflowing 16 bits.
  if (nameOffset < kHeaderSize || size_t{nameOffset} - kHeaderSize + nameLength > body.size()) {
    return failure(kInvalidParameter);
  }
  // 2. The path, and a stream after its first colon ("::$DATA" is the main
  // data); the stream's type after a second colon is not consulted.
  const std::string nom = ntlm::depuisUTF16(body.subspan(nameOffset - kHeaderSize, nameLength));
  // For "d\f.txt:s:$DATA" the path is "d\f.txt" and flux is "s". For "f.txt::$DATA" flux is empty,
  // so the request continues as one for the file itself.
  const size_t colon = nom.find(':');
  const std::string_view chemin = std::string_view(nom).substr(0, colon);
  std::string flux;
  if (colon != std::string::npos) {
    const std::string_view rest = std::string_view(nom).substr(colon + 1);
    flux = std::string(rest.substr(0, rest.find(':')));
  }

  // 3. A stream's file is opened, or created when the stream may be.
  uint32_t nodeDisposition = disposition;
  // The node and the stream get separate dispositions: FILE_CREATE must be able to add a new
  // stream to a file that already exists, so the node is walked with FILE_OPEN_IF and the client's
  // own disposition goes to ouvrirFlux. Dropping kFileNonDirectoryFile lets a stream be opened on
  // a folder, which the type check further down would otherwise refuse.
  if (!flux.empty()) {
    if (options & kFileDirectoryFile) return failure(kInvalidParameter);
    nodeDisposition = creeUnObjet(disposition) ? kFileOpenIf : kFileOpen;
    options &= ~kFileNonDirectoryFile;
  }

  // 4-6. The node, created when the disposition asks, and its type; with
  // the directory and name the walk found it under.
  Resolution r = resoudre(ctx, chemin, nodeDisposition, options);
  if (r.status != 0) return failure(r.status);
  auto ino = vol_->InodeOf(ctx, r.nodeID);
  if (!ino) return failure(traduireErreur(ino.error()));
  const bool repertoire = ino->Type == inode::Type::Directory;
  // resoudre returns an existing name without looking at its type, so the type the options demand
  // is checked here, before any take or truncation.
  if ((options & kFileDirectoryFile) && !repertoire) {
    tracerDetail("    CREATE {} refuse: options={:#x} disposition={:#x} type={}", cite(chemin),
                 options, disposition, static_cast<int>(ino->Type));
    return failure(kNotADirectory);
  }
  if ((options & kFileNonDirectoryFile) && repertoire) return failure(kFileIsADirectory);

  // 7-8. The document is taken when an existing file is opened to write.
  std::string component = std::move(r.component);
  const uint64_t parent = r.parent;
  const bool ecriture = ecritureDemandee(disposition, acces);
  bool prise = false;
  // A node just created needs no take here, and a stream open makes none. prise can therefore be
  // true only for a plain file that already existed.
  if (!r.created && !repertoire && flux.empty() && !component.empty() && ecriture) {
    if (temoin::EstTemoin(component)) {
      // The take goes by folder and name instead of NodeID, and prise stays false, so closing this
      // open gives nothing back for it.
      if (auto s = coord_.SaisirTemoinExistant(ctx, parent, component); !s) {
        tracerDetail("    CREATE {} refuse: temoin d un document tenu ailleurs", cite(chemin));
        return failure(kSharingViolation);
      }
    } else {
      auto p = coord_.OuvrirEnEcriture(ctx, r.nodeID);
      if (!p) {
        tracerDetail("    CREATE {} refuse: document tenu ailleurs", cite(chemin));
        return failure(kSharingViolation);
      }
      // Success alone is not enough: the returned value says whether this open owes a take that
      // must be given back later.
      prise = *p;
    }
  }

  // 9. The stream itself.
  bool modifie = false;
  bool createdStream = false;
  if (!flux.empty()) {
    // Returning at once on failure leaks no take, because none is made when a stream is named.
    const StreamOpen f = ouvrirFlux(ctx, r.nodeID, flux, disposition);
    if (f.status != kSuccess) return failure(f.status);
    createdStream = f.created;
    modifie = f.created || f.overwritten;
  }

  // 10-11. Supersede and overwrite empty the file; a failure gives the take
  // back at once.
  if (flux.empty() && !r.created && !repertoire && remplace(disposition)) {
    base::Error err = vol_->Truncate(ctx, r.nodeID, 0);
    if (!err) {
      // Read again so that the answer carries the size and times after the truncation.
      ino = vol_->InodeOf(ctx, r.nodeID);
      if (!ino) err = ino.error();
    }
    if (err) {
      // No OpenRecord exists yet, so no later close could return this take. The background context
      // lets it go back even if the request was cancelled.
      if (prise) coord_.Rendre(base::Background(), r.nodeID, true);
      return failure(traduireErreur(err));
    }
    modifie = true;
    signaler({parent});
  }
  tracerDetail("    CREATE {} → nodeID={} rep={}", cite(chemin), r.nodeID, repertoire);

  // 13. The open.
  auto o = std::make_shared<OpenRecord>();
  o->nodeID = r.nodeID;
  o->repertoire = repertoire;
  o->supprimerALaFermeture = (options & kFileDeleteOnClose) != 0;
  // Empty for the share's root, which is what keeps fermerOuverture from trying to remove it.
  o->nom = std::move(component);
  o->parent = parent;
  o->prise = prise;
  // Read after the take and kept for the life of the open: close and flush pass it back to the
  // volume with their calls.
  o->epoque = coord_.EpoqueEcriture(r.nodeID);
  o->connexion = ConnexionDe(ctx).value_or(0);
  o->ecriture = ecriture && !repertoire && flux.empty();
  o->priseEssayee = r.created;
  // True already when the file was emptied or the stream created or overwritten, so the close
  // publishes that change even if no write follows.
  o->modifie = modifie;
  o->flux = flux;
  // 15. A stream open is described by the stream's size, as a file.
  const inode::Inode view = flux.empty() ? *ino : vueDuFlux(ctx, *o, *ino);
  // The record is moved away here, so the stream's view has to be computed before this line.
  const FileID id = enregistrerEt(ctx, std::move(o));

  // 14. What happened to the file.
  uint32_t action = kFileOpened;
  // FILE_OVERWRITE_IF gives 2 when it had to create the file and 3 when it emptied an existing
  // one; a new stream in an existing file also gives 2.
  if (r.created || createdStream) {
    action = kFileCreated;
  } else if (modifie) {
    action = disposition == kFileSupersede ? kFileSuperseded : kFileOverwritten;
  }
  return {composerReponseCreate(view, action, id), kSuccess};
}

Reply Service::close(const base::Context& ctx, ByteView body) {
  if (body.size() < 24) return failure(kInvalidParameter);
  const uint16_t drapeaux = LE::U16(body, 2);
  const FileID id = cleDe(ctx, fileIdA(body, 8));
  // The open is withdrawn before the closing work, and a null result is answered as an already
  // closed identifier.
  std::shared_ptr<OpenRecord> o = retirerFileId(ctx, id);
  if (!o) return failure(kFileClosed);
  if (base::Error err = fermerOuverture(ctx, *o, id)) return failure(traduireErreur(err));

  Bytes b(60, 0);
  LE::PutU16(b, 0, 60);
  // With delete-on-close the node may just have been removed, so no attributes are looked up. The
  // flags field and the rest then stay zero.
  if ((drapeaux & kPostQueryAttrib) && !o->supprimerALaFermeture) {
    // A failed lookup doesn't fail the CLOSE, whose work is done: the answer simply goes out
    // without attributes.
    if (auto node = vol_->InodeOf(ctx, o->nodeID)) {
      const inode::Inode* ino = &*node;
      // Declared outside the inner block because ino may point to it until the last field is
      // written.
      inode::Inode view;
      if (!o->flux.empty()) {
        view = vueDuFlux(ctx, *o, *node);
        ino = &view;
      }
      LE::PutU16(b, 2, 1);
      LE::PutU64(b, 8, horodatage(ino->Created));
      LE::PutU64(b, 16, horodatage(ino->Accessed));
      LE::PutU64(b, 24, horodatage(ino->Modified));
      LE::PutU64(b, 32, horodatage(ino->Changed));
      LE::PutU64(b, 40, ino->RealSize);
      LE::PutU64(b, 48, ino->RealSize);
      LE::PutU32(b, 56, attributs(*ino));
    }
  }
  return {std::move(b), kSuccess};
}

// Releases the open, publishes its changes if it was modified, then carries out delete-on-close.
// The first error ends the sequence, so a failed publication also skips the removal.
base::Error Service::fermerOuverture(const base::Context& ctx, OpenRecord& o, const FileID& id) {
  relacherOuverture(ctx, o, id);
  uint64_t parent;
  std::string nom;  // a rename through another open of the node changes it
  bool modifie, remove;
  {
    // The fields are copied under the lock so that the volume calls below run without holding mu_.
    std::scoped_lock lock(mu_);
    parent = o.parent;
    nom = o.nom;
    modifie = o.modifie;
    remove = o.supprimerALaFermeture;
  }
  // On every way out: a modified open signals its folder, then the takes
  // go back.
  struct Output {
    // Its destructor runs after the return value is set, so rendrePrises sees an echecPublication
    // recorded on the way out. The inner lock is released by then, which matters because
    // rendrePrises locks mu_ again.
    Service& s;
    OpenRecord& o;
    uint64_t parent;
    bool modifie;
    ~Output() {
      if (modifie) s.signaler({parent});
      s.rendrePrises(o);
    }
  } output{*this, o, parent, modifie};

  const base::Context dctx = volume::AvecEpoque(ctx, o.nodeID, o.epoque);
  if (modifie) {
    if (base::Error err = vol_->Fermer(dctx)) {
      std::scoped_lock lock(mu_);
      o.echecPublication = true;
      return err;
    }
  }
  // Removes just the stream; the file that carries it stays.
  if (remove && !o.flux.empty()) return supprimerFlux(dctx, o);
  if (remove && !nom.empty()) {
    VELMORFS_TRY(o.repertoire ? vol_->Rmdir(dctx, parent, nom) : vol_->Unlink(dctx, parent, nom));
    if (o.repertoire) {
      // The removed folder is signalled as well as its parent, so that requests watching the
      // folder itself are told.
      signaler({parent, o.nodeID});
    } else {
      signaler({parent});
    }
  }
  return {};
}

void Service::rendrePrises(OpenRecord& o) {
  bool prise, priseVerrou, echecPublication;
  {
    std::scoped_lock lock(mu_);
    // Exchanging the flags for false under the lock makes each take go back once, even if this is
    // called again for the same open.
    prise = std::exchange(o.prise, false);
    priseVerrou = std::exchange(o.priseVerrou, false);
    echecPublication = o.echecPublication;
  }
  // A cancelled request still gives its takes back.
  const base::Context background = base::Background();
  if (prise) {
    // After a failed publication the take must not be returned as if the content had been
    // published.
    if (echecPublication) {
      coord_.Rendre(background, o.nodeID, false);
    } else {
      coord_.RendreApresPublication(background, o.nodeID);
    }
  }
  // This take is tracked apart from prise, so an open holding both makes two returns.
  if (priseVerrou) coord_.Rendre(background, o.nodeID, false);
}

Reply Service::flushHandle(const base::Context& ctx, ByteView body) {
  volume::NoterFlushRecu();
  std::shared_ptr<OpenRecord> o =
      body.size() >= 24 ? resoudreFileId(ctx, fileIdA(body, 8)) : nullptr;
  // The structure size, 4, in little-endian, then two reserved bytes.
  const Bytes reply = {4, 0, 0, 0};
  if (!o) {
    // An unknown identifier is never an error for FLUSH.
    const base::Error err = vol_->RendreDurable(volume::AvecCause(ctx, "smb-flush/sans-handle"));
    return err ? failure(traduireErreur(err)) : Reply{reply, kSuccess};
  }
  uint64_t nodeID;
  bool renomme;
  {
    std::scoped_lock lock(mu_);
    nodeID = o->nodeID;
    renomme = o->renomme;
  }
  const base::Context dctx = volume::AvecEpoque(ctx, nodeID, o->epoque);
  base::Error err;
  // A renamed open takes the durable path even when NonDurable reports nothing for its node.
  // Otherwise there is nothing to write out and the descriptor is merely checked.
  if (renomme || vol_->NonDurable({nodeID})) {
    err = vol_->RendreDurable(
        volume::AvecCause(dctx, renomme ? "smb-flush/renomme" : "smb-flush/modifie"));
  } else {
    err = vol_->VerifierDescripteur(dctx);
    if (!err) volume::NoterSansEffet("smb-flush/sans-modification");
  }
  if (err) return failure(traduireErreur(err));
  uint64_t parent;
  bool modifie;
  {
    std::scoped_lock lock(mu_);
    // Cleared after success, so a failed flush leaves it set for the next one. modifie stays set,
    // and the close still publishes.
    o->renomme = false;
    parent = o->parent;
    modifie = o->modifie;
  }
  if (modifie) signaler({parent});
  return {reply, kSuccess};
}

}  // namespace velmorfs::smb
