#pragma once

// The RPC server: program, version and procedure dispatch, and the
// COMPOUND engine that runs a request's operations in order against the
// request's two file handles, stopping at the first failure.

#include <cstdint>
#include <functional>
#include <map>

#include "base/bytes.h"
#include "base/context.h"
#include "nfs/rpc.h"
#include "nfs/xdr.h"

namespace velmorfs::nfs {

// One COMPOUND request's state: nothing of it outlives the request.
struct Contexte {
  explicit Contexte(base::Context ctx) : Ctx(std::move(ctx)) {}
  uint64_t Courant = 0;     // current file handle (a NodeID); 0 = none
  uint64_t Sauvegarde = 0;  // saved file handle; 0 = none
  base::Context Ctx;        // the serving context, for every volume call

  // NOFILEHANDLE without a current handle, else 0.
  uint32_t ExigerFilehandle() const;
};

// An operation reads exactly its own arguments from the shared reader,
// writes its result body and returns its status (0 = success).
using Operation = std::function<uint32_t(Contexte&, Lecteur&, Ecrivain&)>;

// What the engine checks before an operation runs, and when it keeps the
// operation's body.
struct Requirements {
  bool Courant = false;        // needs the current handle (NOFILEHANDLE)
  bool Sauvegarde = false;     // needs the saved handle too (NOFILEHANDLE)
  bool BodyIfRefused = false;  // its body describes a DENIED status too
  bool BodyAlways = false;     // its body follows every status
};

class Serveur {
 public:
  // Fills the operation table; never called once a listener serves.
  void Enregistrer(uint32_t number, Operation op, Requirements requirements = {});

  base::Bytes ServirAppel(const base::Context& ctx, const Call& call) const;
  // The reply as one record (its marking word, then the reply), written in
  // one buffer; fails for a reply above 1 MiB.
  base::Result<base::Bytes> ServeRecord(const base::Context& ctx, const Call& call) const;
  // The COMPOUND result for the procedure's argument bytes.
  base::Bytes ServirCompound(const base::Context& ctx, base::ByteView arguments) const;

 private:
  // The reply to a call, written after what `e` holds.
  void repondre(const base::Context& ctx, const Call& call, Ecrivain& e) const;
  // The COMPOUND result, written after what `e` holds.
  void compound(const base::Context& ctx, base::ByteView arguments, Ecrivain& e) const;

  struct EntryPoint {
    Operation op;
    Requirements requirements;
  };
  std::map<uint32_t, EntryPoint> operations_;
};

// The result of a COMPOUND refused before any operation.
base::Bytes reponseVide(base::ByteView tag, uint32_t status);
void writeEmptyReply(base::ByteView tag, uint32_t status, Ecrivain& e);

// Most operations in one COMPOUND, and the longest tag.
inline constexpr uint32_t kOperationsMax = 64;
inline constexpr size_t kTagMax = 128;

}  // namespace velmorfs::nfs
