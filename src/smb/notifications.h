#pragma once

// Change notification: what a change report carries, the pending wake-up
// that gathers reports until it is delivered, and each session's registry
// of pending CHANGE_NOTIFY requests and of the watches through which they
// were made. This server never says what changed: a completion only tells
// the client to list the folder again.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/thread_annotations.h"
#include "smb/server.h"

namespace velmorfs::smb {

inline constexpr uint32_t kNotifyEnumDir = 0x0000010C;
// CHANGE_NOTIFY's WATCH_TREE flag.
inline constexpr uint16_t kWatchTree = 0x0001;

// The folders whose content changed, as the file service reports them.
struct Mutation {
  std::vector<uint64_t> Dossiers;
  // Each folder's chain (itself, its parent, ... as far as known), concatenated.
  std::vector<uint64_t> Ancetres;
  bool Complet = true;  // every chain reached the root
};

// The changes reported since the last delivery.
struct reveilEnAttente {
  bool tout = false;
  bool incomplet = false;
  std::set<uint64_t> dossiers;
  std::set<uint64_t> ancetres;

  void ajouter(const Mutation& m);
  bool vide() const { return !tout && dossiers.empty(); }
};

// One pending CHANGE_NOTIFY.
struct notification {
  uint64_t messageID = 0;
  uint64_t asyncID = 0;  // what its interim answer announced
  uint16_t creditCharge = 0;
  uint16_t creditDemande = 0;
  FileID fileID{};
  uint64_t dossier = 0;  // the NodeID of the open
  bool connu = false;    // the identifier named an open
  bool arbre = false;    // WATCH_TREE
};

// Whether a wake-up concerns a request: every one when it says so or when
// the request's folder is unknown; its folder changed; or it watches the
// tree and the change lies below it or its ancestry is unknown.
bool concernee(const reveilEnAttente& r, const notification& n);

class registreNotifications {
 public:
  // Registers a request, or, when its identifier's watch saw a change while
  // nothing was pending (dirty), takes that change instead: false, answer
  // at once.
  bool armer(const notification& n);
  // Removes the pending requests the wake-up concerns; marks dirty the
  // watches it concerns that had none completed now.
  std::vector<notification> prendreSi(const reveilEnAttente& r);
  // Removes every pending request; the watches stay.
  std::vector<notification> prendreTout();
  // Drops an identifier's watch and removes its pending requests.
  std::vector<notification> oublier(const FileID& id);
  std::optional<notification> retirer(uint64_t messageID);
  // The same for a CANCEL that names the request by its AsyncId.
  std::optional<notification> takeByAsyncId(uint64_t asyncID);
  size_t compte() const;

 private:
  struct veille {
    notification modele;  // the last request made through the identifier
    bool sale = false;    // a change concerned it while nothing was pending
  };

  mutable std::mutex mu_;  // guards both maps; leaf, never held while answering
  std::map<uint64_t, notification> enAttente_ VELMORFS_GUARDED_BY(mu_);
  std::map<FileID, veille> veilles_ VELMORFS_GUARDED_BY(mu_);
};

}  // namespace velmorfs::smb
