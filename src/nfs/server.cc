#include "nfs/server.h"

#include "nfs/operations.h"
#include "nfs/rpc.h"
#include "nfs/statuses.h"
#include "nfs/trace.h"

namespace velmorfs::nfs {

uint32_t Contexte::ExigerFilehandle() const {
  return Courant == 0 ? NFS4ERR_NOFILEHANDLE : NFS4_OK;
}

void Serveur::Enregistrer(uint32_t numero, Operation op, Exigences exigences) {
  operations_[numero] = Entree{std::move(op), exigences};
}

namespace {
// Room for a READ's data and the words around it, so that its reply is not
// moved as it grows.
constexpr size_t kReponseTypique = (64 << 10) + 512;
}  // namespace

void Serveur::repondre(const base::Context& ctx, const Appel& appel, Ecrivain& e) const {
  if (appel.Programme != kProgrammeNFS) return WriteAcceptedHeader(e, appel.Xid, kProgUnavail);
  if (appel.Version != kVersionNFS) {
    WriteAcceptedHeader(e, appel.Xid, kProgMismatch);
    e.Uint32(kVersionNFS);
    e.Uint32(kVersionNFS);
    return;
  }
  switch (appel.Procedure) {
    case kProcNull:
      return WriteAcceptedHeader(e, appel.Xid, kSucces);
    case kProcCompound:
      WriteAcceptedHeader(e, appel.Xid, kSucces);
      return compound(ctx, appel.Arguments, e);
    default:
      return WriteAcceptedHeader(e, appel.Xid, kProcUnavail);
  }
}

base::Bytes Serveur::ServirAppel(const base::Context& ctx, const Appel& appel) const {
  Ecrivain e;
  repondre(ctx, appel, e);
  return std::move(e).Prendre();
}

base::Result<base::Bytes> Serveur::ServirEnregistrement(const base::Context& ctx,
                                                        const Appel& appel) const {
  Ecrivain e;
  e.Reserve(kReponseTypique);
  BeginRecord(e);
  repondre(ctx, appel, e);
  VELMORFS_TRY(FinishRecord(e));
  return std::move(e).Prendre();
}

void ecrireReponseVide(base::ByteView tag, uint32_t statut, Ecrivain& e) {
  e.Uint32(statut);
  e.OpaqueVariable(tag);
  e.Uint32(0);
}

base::Bytes reponseVide(base::ByteView tag, uint32_t statut) {
  Ecrivain e;
  ecrireReponseVide(tag, statut, e);
  return std::move(e).Prendre();
}

base::Bytes Serveur::ServirCompound(const base::Context& ctx, base::ByteView arguments) const {
  Ecrivain e;
  compound(ctx, arguments, e);
  return std::move(e).Prendre();
}

void Serveur::compound(const base::Context& ctx, base::ByteView arguments, Ecrivain& e) const {
  Lecteur l(arguments);
  const base::Bytes tag = l.OpaqueVariable();
  if (l.Err() || tag.size() > kTagMax) return ecrireReponseVide({}, NFS4ERR_BADXDR, e);
  const uint32_t mineure = l.Uint32();
  if (l.Err()) return ecrireReponseVide(tag, NFS4ERR_BADXDR, e);
  if (mineure != 0) return ecrireReponseVide(tag, NFS4ERR_NOTSUPP, e);
  const uint32_t annoncees = l.Uint32();
  if (l.Err()) return ecrireReponseVide(tag, NFS4ERR_BADXDR, e);
  if (annoncees > kOperationsMax) return ecrireReponseVide(tag, NFS4ERR_RESOURCE, e);

  // The status and the count of results are written once known.
  const size_t aStatut = e.Longueur();
  e.Uint32(NFS4_OK);
  e.OpaqueVariable(tag);
  const size_t aCompte = e.Longueur();
  e.Uint32(0);
  Contexte c(ctx);
  uint32_t statut = NFS4_OK;
  uint32_t evaluees = 0;
  for (uint32_t i = 0; i < annoncees; ++i) {
    const uint32_t numero = l.Uint32();
    if (l.Err()) {
      statut = NFS4ERR_BADXDR;
      break;
    }
    e.Uint32(numero);
    ++evaluees;
    const auto it = operations_.find(numero);
    if (it == operations_.end() || !it->second.op) {
      tracer("  {} → NON SERVIE", DescriptionOperation(numero));
      e.Uint32(NFS4ERR_NOTSUPP);
      statut = NFS4ERR_NOTSUPP;
      break;
    }
    const Entree& entree = it->second;
    // The operation writes its body right after its status word.
    const size_t aResultat = e.Longueur();
    e.Uint32(NFS4_OK);
    uint32_t s = NFS4_OK;
    if ((entree.exigences.Courant && c.Courant == 0) ||
        (entree.exigences.Sauvegarde && c.Sauvegarde == 0)) {
      s = NFS4ERR_NOFILEHANDLE;
    } else {
      const size_t corps = e.BeginBody();
      s = entree.op(c, l, e);
      e.EndBody(corps);
    }
    if (s == NFS4_OK) {
      tracer("  {}", DescriptionOperation(numero));
    } else {
      tracer("  {} → {}", DescriptionOperation(numero), DescriptionErreur(s));
    }
    e.PutUint32At(aResultat, s);
    if (s != NFS4_OK && !entree.exigences.CorpsToujours &&
        !(s == NFS4ERR_DENIED && entree.exigences.CorpsSiRefus)) {
      e.Truncate(aResultat + 4);  // a refusal carries no body
    }
    if (s != NFS4_OK) {
      statut = s;
      break;
    }
  }
  if (statut == NFS4_OK && l.Err()) statut = NFS4ERR_BADXDR;
  e.PutUint32At(aStatut, statut);
  e.PutUint32At(aCompte, evaluees);
}

}  // namespace velmorfs::nfs
