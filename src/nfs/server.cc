/*
 * Answers decoded RPC calls: repondre checks program, version and procedure, and compound runs the
 * operations of a COMPOUND in order. The operations read from one Lecteur, write to one Ecrivain
 * and share a Contexte, through which the current and saved handles pass from one to the next.
 * Handlers come from operations_, which Enregistrer fills, and the run stops at the first status
 * other than NFS4_OK. ServeRecord frames the reply as a record, while ServirAppel and
 * ServirCompound return it bare.
 */
#include "nfs/server.h"

#include "nfs/operations.h"
#include "nfs/rpc.h"
#include "nfs/statuses.h"
#include "nfs/trace.h"

namespace velmorfs::nfs {

// A handle of 0 stands for none set.
uint32_t Contexte::ExigerFilehandle() const {
  return Courant == 0 ? NFS4ERR_NOFILEHANDLE : NFS4_OK;
}

void Serveur::Enregistrer(uint32_t number, Operation op, Requirements requirements) {
  // Registering a number again replaces its earlier entry.
  operations_[number] = EntryPoint{std::move(op), requirements};
}

namespace {
// Room for a READ's data and the words around it, so that its reply is not
// moved as it grows.
constexpr size_t kTypicalReply = (64 << 10) + 512;
}  // namespace

void Serveur::repondre(const base::Context& ctx, const Call& call, Ecrivain& e) const {
  if (call.Programme != kProgrammeNFS) return WriteAcceptedHeader(e, call.Xid, kProgUnavail);
  if (call.Version != kVersionNFS) {
    WriteAcceptedHeader(e, call.Xid, kProgMismatch);
    // The lowest and highest versions served, both 4 here.
    e.Uint32(kVersionNFS);
    e.Uint32(kVersionNFS);
    return;
  }
  switch (call.Procedure) {
    case kProcNull:
      return WriteAcceptedHeader(e, call.Xid, kSuccess);
    case kProcCompound:
      WriteAcceptedHeader(e, call.Xid, kSuccess);
      return compound(ctx, call.Arguments, e);
    default:
      return WriteAcceptedHeader(e, call.Xid, kProcUnavail);
  }
}

base::Bytes Serveur::ServirAppel(const base::Context& ctx, const Call& call) const {
  Ecrivain e;
  repondre(ctx, call, e);
  return std::move(e).Prendre();
}

base::Result<base::Bytes> Serveur::ServeRecord(const base::Context& ctx, const Call& call) const {
  Ecrivain e;
  e.Reserve(kTypicalReply);
  BeginRecord(e);
  repondre(ctx, call, e);
  // The size is known only now; a reply above the cap returns an error in place of any bytes.
  VELMORFS_TRY(FinishRecord(e));
  return std::move(e).Prendre();
}

void writeEmptyReply(base::ByteView tag, uint32_t status, Ecrivain& e) {
  e.Uint32(status);
  e.OpaqueVariable(tag);
  e.Uint32(0);
}

base::Bytes reponseVide(base::ByteView tag, uint32_t status) {
  Ecrivain e;
  writeEmptyReply(tag, status, e);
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
  // The tag is unreadable or too long to echo, so the reply carries an empty one; the later
  // refusals echo it.
  if (l.Err() || tag.size() > kTagMax) return writeEmptyReply({}, NFS4ERR_BADXDR, e);
  const uint32_t minor = l.Uint32();
  if (l.Err()) return writeEmptyReply(tag, NFS4ERR_BADXDR, e);
  if (minor != 0) return writeEmptyReply(tag, NFS4ERR_NOTSUPP, e);
  const uint32_t announced = l.Uint32();
  if (l.Err()) return writeEmptyReply(tag, NFS4ERR_BADXDR, e);
  // Refused before the first operation runs, so nothing has been changed yet.
  if (announced > kOperationsMax) return writeEmptyReply(tag, NFS4ERR_RESOURCE, e);

  // The status and the count of results are written once known.
  const size_t aStatus = e.Longueur();
  // Offsets are taken from Longueur because the reply may already hold other words: under
  // ServeRecord, 4 of marking and 24 of RPC header put this one at 28.
  e.Uint32(NFS4_OK);
  e.OpaqueVariable(tag);
  const size_t aCount = e.Longueur();
  e.Uint32(0);
  Contexte c(ctx);
  uint32_t status = NFS4_OK;
  uint32_t evaluated = 0;
  for (uint32_t i = 0; i < announced; ++i) {
    const uint32_t number = l.Uint32();
    // The number itself could not be read, so no result is written or counted; earlier results
    // stay in the reply.
    if (l.Err()) {
      status = NFS4ERR_BADXDR;
      break;
    }
    e.Uint32(number);
    ++evaluated;
    const auto it = operations_.find(number);
    // The operation still counts as evaluated: its number and NFS4ERR_NOTSUPP form the last
    // result.
    if (it == operations_.end() || !it->second.op) {
      tracer("  {} → NON SERVIE", DescriptionOperation(number));
      e.Uint32(NFS4ERR_NOTSUPP);
      status = NFS4ERR_NOTSUPP;
      break;
    }
    const EntryPoint& entry = it->second;
    // The operation writes its body right after its status word.
    const size_t aResult = e.Longueur();
    e.Uint32(NFS4_OK);
    uint32_t s = NFS4_OK;
    // A missing handle skips the handler and leaves its arguments unread, which is harmless
    // because the loop ends on this status.
    if ((entry.requirements.Courant && c.Courant == 0) ||
        (entry.requirements.Sauvegarde && c.Sauvegarde == 0)) {
      s = NFS4ERR_NOFILEHANDLE;
    } else {
      const size_t body = e.BeginBody();
      s = entry.op(c, l, e);
      e.EndBody(body);
    }
    if (s == NFS4_OK) {
      tracer("  {}", DescriptionOperation(number));
    } else {
      tracer("  {} → {}", DescriptionOperation(number), DescriptionErreur(s));
    }
    e.PutUint32At(aResult, s);
    // Two exceptions keep the body: BodyAlways, as for SETATTR, and NFS4ERR_DENIED with
    // BodyIfRefused, as for LOCK and LOCKT.
    if (s != NFS4_OK && !entry.requirements.BodyAlways &&
        !(s == NFS4ERR_DENIED && entry.requirements.BodyIfRefused)) {
      e.Truncate(aResult + 4);  // a refusal carries no body
    }
    if (s != NFS4_OK) {
      status = s;
      break;
    }
  }
  // Catches a last operation that ran past the arguments yet returned NFS4_OK; after an earlier
  // one, reading the next number fails first.
  if (status == NFS4_OK && l.Err()) status = NFS4ERR_BADXDR;
  e.PutUint32At(aStatus, status);
  e.PutUint32At(aCount, evaluated);
}

}  // namespace velmorfs::nfs
