#include "nfs/server.h"

#include "nfs/operations.h"
#include "nfs/statuses.h"
#include "nfs/trace.h"

namespace velmorfs::nfs {

uint32_t Contexte::ExigerFilehandle() const { return Courant == 0 ? NFS4ERR_NOFILEHANDLE : NFS4_OK; }

void Serveur::Enregistrer(uint32_t numero, Operation op, Exigences exigences) {
  operations_[numero] = Entree{std::move(op), exigences};
}

base::Bytes Serveur::ServirAppel(const base::Context& ctx, const Appel& appel) const {
  if (appel.Programme != kProgrammeNFS) return EncoderReponseAcceptee(appel.Xid, kProgUnavail, {});
  if (appel.Version != kVersionNFS) {
    Ecrivain plage;
    plage.Uint32(kVersionNFS);
    plage.Uint32(kVersionNFS);
    return EncoderReponseAcceptee(appel.Xid, kProgMismatch, plage.Octets());
  }
  switch (appel.Procedure) {
    case kProcNull: return EncoderReponseAcceptee(appel.Xid, kSucces, {});
    case kProcCompound:
      return EncoderReponseAcceptee(appel.Xid, kSucces, ServirCompound(ctx, appel.Arguments));
    default: return EncoderReponseAcceptee(appel.Xid, kProcUnavail, {});
  }
}

base::Bytes reponseVide(base::ByteView tag, uint32_t statut) {
  Ecrivain e;
  e.Uint32(statut);
  e.OpaqueVariable(tag);
  e.Uint32(0);
  return std::move(e).Prendre();
}

base::Bytes Serveur::ServirCompound(const base::Context& ctx, base::ByteView arguments) const {
  Lecteur l(arguments);
  const base::Bytes tag = l.OpaqueVariable();
  if (l.Err() || tag.size() > kTagMax) return reponseVide({}, NFS4ERR_BADXDR);
  const uint32_t mineure = l.Uint32();
  if (l.Err()) return reponseVide(tag, NFS4ERR_BADXDR);
  if (mineure != 0) return reponseVide(tag, NFS4ERR_NOTSUPP);
  const uint32_t annoncees = l.Uint32();
  if (l.Err()) return reponseVide(tag, NFS4ERR_BADXDR);
  if (annoncees > kOperationsMax) return reponseVide(tag, NFS4ERR_RESOURCE);

  Contexte c(ctx);
  Ecrivain resultats;
  uint32_t statut = NFS4_OK;
  uint32_t evaluees = 0;
  for (uint32_t i = 0; i < annoncees; ++i) {
    const uint32_t numero = l.Uint32();
    if (l.Err()) {
      statut = NFS4ERR_BADXDR;
      break;
    }
    resultats.Uint32(numero);
    ++evaluees;
    const auto it = operations_.find(numero);
    if (it == operations_.end() || !it->second.op) {
      tracer("  {} → NON SERVIE", DescriptionOperation(numero));
      resultats.Uint32(NFS4ERR_NOTSUPP);
      statut = NFS4ERR_NOTSUPP;
      break;
    }
    const Entree& entree = it->second;
    Ecrivain corps;
    uint32_t s = NFS4_OK;
    if ((entree.exigences.Courant && c.Courant == 0) ||
        (entree.exigences.Sauvegarde && c.Sauvegarde == 0)) {
      s = NFS4ERR_NOFILEHANDLE;
    } else {
      s = entree.op(c, l, corps);
    }
    if (s == NFS4_OK) {
      tracer("  {}", DescriptionOperation(numero));
    } else {
      tracer("  {} → {}", DescriptionOperation(numero), DescriptionErreur(s));
    }
    resultats.Uint32(s);
    if (s == NFS4_OK || entree.exigences.CorpsToujours ||
        (s == NFS4ERR_DENIED && entree.exigences.CorpsSiRefus)) {
      resultats.Opaque(corps.Octets());
    }
    if (s != NFS4_OK) {
      statut = s;
      break;
    }
  }
  if (statut == NFS4_OK && l.Err()) statut = NFS4ERR_BADXDR;

  Ecrivain e;
  e.Uint32(statut);
  e.OpaqueVariable(tag);
  e.Uint32(evaluees);
  e.Opaque(resultats.Octets());
  return std::move(e).Prendre();
}

}  // namespace velmorfs::nfs
