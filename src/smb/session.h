#pragma once

// The per-connection protocol state and the loop that serves one message
// member by member: routing and gating through one command table, the
// commands the engine serves itself (NEGOTIATE, SESSION_SETUP over SPNEGO
// and NTLMv2, LOGOFF, TREE_CONNECT, TREE_DISCONNECT, ECHO, CANCEL), the
// others handed to the file service. Sans-I/O: bytes in, bytes out.

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/thread_annotations.h"
#include "smb/notifications.h"
#include "smb/ntlm/ntlm.h"
#include "smb/response.h"
#include "smb/server.h"

namespace velmorfs::smb {

inline constexpr uint16_t kDialect202 = 0x0202;
inline constexpr uint16_t kDialect210 = 0x0210;

// Request context values: the connection's identifier, and the chain slot
// that the members of one message share (the FileId of the last handle
// opened, standing for the all-0xFF FileId).
base::Context AvecConnexion(const base::Context& ctx, uint64_t connexion);
std::optional<uint64_t> ConnexionDe(const base::Context& ctx);
base::Context AvecEnchainement(const base::Context& ctx);
FileID lireEnchainement(const base::Context& ctx);
void writeChaining(const base::Context& ctx, const FileID& id);

// The connection's writer: one whole frame under the connection's lock.
using Repondre = std::function<base::Error(base::ByteView message)>;

class Session {
 public:
  Session(const Serveur& srv, uint64_t connexion, Repondre repondre = {});

  // The bytes to send back as one frame (possibly empty), or an error that
  // ends the connection. Messages that servableInParallel accepts may be
  // served on several threads at once; every other one alone, with none in
  // flight.
  base::Result<base::Bytes> servirMessage(const base::Context& ctx, base::ByteView message);

  // `reply`, a frame that servirMessage returned, has been written: the
  // late completions held until the interim answers in it left go out now.
  // A client drops (or takes for another) a completion that comes before
  // the interim answer of its request.
  void replyWritten(base::ByteView reply);

  // Whether a message may be served beside others in flight: a lone member
  // (no compound) that reads or writes an open's data or asks about it
  // (READ, WRITE, QUERY_INFO). The client names the open by an identifier
  // it already holds, and gets no order between requests in flight at
  // once. Anything else (a change of the session, the tree or the opens, a
  // listing's cursor, a compound's related members) is served alone, in
  // the order received.
  static bool servableInParallel(base::ByteView message);
  // Of those, whether the answer must still leave in the order the
  // requests came (READ).
  static bool answeredInOrder(base::ByteView message);
  // Of those, a WRITE: one servirWrites may serve with others.
  static bool isWrite(base::ByteView message);

  // WRITE messages (isWrite) in flight together, one result per message:
  // each the frame servirMessage would have given, served one after
  // another in the order given (credits, signature checks, answers), with
  // adjacent writes of one open handed to the volume as one.
  std::vector<base::Result<base::Bytes>> servirWrites(const base::Context& ctx,
                                                      std::span<const base::Bytes> messages);

  // Closes every file the connection opened, with a context of its own.
  void fermerOuvertures();

  // Completes the pending CHANGE_NOTIFY requests a wake-up concerns (from
  // the listener's delivery task).
  void reveillerSi(const reveilEnAttente& r);
  // Completes every pending CHANGE_NOTIFY as cancelled (the end of the
  // connection).
  void annulerNotifications();
  // Pending CHANGE_NOTIFY requests.
  size_t notificationsPending() const { return notifications_.compte(); }

  uint64_t connexion() const { return connexion_; }
  uint16_t dialecte() const;
  bool authentifiee() const;
  // The ids, credits and key that an answer to `request` carries now
  // (late completions compose through it too).
  Identity identity(const EnTete& request);

 private:
  using Method = Reply (Session::*)(const base::Context&, const CompoundMember&);
  enum class Requirement { no, authentifiee, arbre, treeAndService };
  struct EntryPoint {
    uint16_t code;
    Requirement requirement;
    Method method;
  };
  static const EntryPoint kTable[];
  static const EntryPoint kDefault;

  Reply servirCommande(const base::Context& ctx, const CompoundMember& m);
  std::optional<uint32_t> checkRequirement(Requirement e) const;

  Reply negocier(const base::Context& ctx, const CompoundMember& m);
  Reply etablirSession(const base::Context& ctx, const CompoundMember& m);
  Reply premierTour(base::ByteView token);
  Reply secondTour(base::ByteView token);
  Reply deconnecter(const base::Context& ctx, const CompoundMember& m);
  Reply connecterArbre(const base::Context& ctx, const CompoundMember& m);
  Reply deconnecterArbre(const base::Context& ctx, const CompoundMember& m);
  Reply cancel(const base::Context& ctx, const CompoundMember& m);
  Reply echo(const base::Context& ctx, const CompoundMember& m);
  Reply changeNotify(const base::Context& ctx, const CompoundMember& m);
  // After a CLOSE: the identifier's watch goes, its pending requests
  // complete with STATUS_NOTIFY_CLEANUP before the CLOSE answer.
  void afterClose(const base::Context& ctx, const CompoundMember& m, uint32_t status);
  void fermerVeille(const FileID& id);
  void annulerNotification(uint64_t messageID);
  // A late completion, composed, signed and credited like every answer and
  // written through the connection's writer.
  void servirNotification(const notification& n, uint32_t status);
  Reply delegate(const base::Context& ctx, const CompoundMember& m);

  base::Bytes reponseNegociationSMB1();
  base::Bytes negotiationReply(uint16_t dialecte);
  // Charges a request's credits to the connection; grants an answer's.
  void chargeCredits(const EnTete& request);
  uint16_t grantCredits(const EnTete& request);
  // The session's ids and key, with `credits` granted.
  Identity identityWith(uint16_t credits);
  // The signing key, none before authentication.
  std::shared_ptr<const crypto::HMACSHA256Key> signingKey() const;
  // Writes a late completion, or holds it while its interim answer has
  // not left yet.
  void writeCompletion(uint64_t asyncID, base::Bytes reply);
  // Writes the held completions whose interim answer `announced` says left.
  void releaseHeld(const std::function<bool(uint64_t asyncID)>& announced);

  const Serveur& srv_;
  const uint64_t connexion_;
  Repondre repondre_;
  registreNotifications notifications_;
  std::unique_ptr<ntlm::Serveur> ntlm_;  // the connection's task only
  base::Bytes mechanismTypes_;           // the client's MechTypeList, for the mechListMIC
  uint64_t lastAsyncID_ = 0;             // the connection's task only; AsyncIds start at 1

  std::mutex muInterim_;  // guards the two fields below; leaf, never held while writing
  // AsyncIds whose interim answer is in a frame not yet written.
  std::set<uint64_t> unannounced_ VELMORFS_GUARDED_BY(muInterim_);
  std::vector<std::pair<uint64_t, base::Bytes>> heldCompletions_ VELMORFS_GUARDED_BY(muInterim_);

  mutable std::mutex mu_;  // guards the fields below, read by late completions; leaf
  uint16_t dialecte_ VELMORFS_GUARDED_BY(mu_) = 0;
  uint64_t sessionID_ VELMORFS_GUARDED_BY(mu_) = 0;
  bool authentifiee_ VELMORFS_GUARDED_BY(mu_) = false;
  uint32_t treeID_ VELMORFS_GUARDED_BY(mu_) = 0;
  bool connectee_ VELMORFS_GUARDED_BY(mu_) = false;
  // The session key once authenticated, keyed for signing once: messages
  // in flight keep the key they were checked with.
  std::shared_ptr<const crypto::HMACSHA256Key> cle_ VELMORFS_GUARDED_BY(mu_);
  // Granted and not yet charged; the client starts with one.
  int64_t creditsInProgress_ VELMORFS_GUARDED_BY(mu_) = 1;
};

}  // namespace velmorfs::smb
