#pragma once

// The mass-modification alert detector. It keeps two independent watches,
// one over this device's changes and one over the changes found in other
// devices' publications; each opens an alert episode when a threshold is
// reached within a sliding window, sends updates while the episode lasts and
// ends it after a quiet period. Every event goes to an emit callback.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "alerte/tracker.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/thread_annotations.h"

namespace velmorfs::alerte {

// Where a change was made.
enum class Origine : int {
  ThisDevice = 0,   // this device
  OtherDevice = 1,  // another device, found in its publication
};
// "autre-poste" for 1, "poste" for any other value.
std::string_view String(Origine o);

// Level of an alert; 0 exists only inside the evaluation.
enum class Niveau : int {
  No = 0,
  Simple = 1,
  Fort = 2,
};
// "fort" for 2, "simple" for any other value.
std::string_view String(Niveau n);

struct Seuils {
  base::Duration Fenetre{};        // length of the sliding window
  base::Duration FinEpisode{};     // quiet time that ends an episode
  base::Duration IntervalleMaj{};  // least time between two updates
  int64_t Fichiers = 0;            // distinct nodes with ordinary signals for "simple"
  int64_t Forts = 0;               // distinct nodes with strong signals for "fort"
};

// The daemon's thresholds.
inline constexpr Seuils kDaemonThresholds{std::chrono::seconds(120), std::chrono::seconds(300),
                                          std::chrono::seconds(30), 50, 10};

// The natures of an event.
inline constexpr std::string_view kOpen = "ouverte";
inline constexpr std::string_view kMaj = "maj";
inline constexpr std::string_view kEnd = "fin";

struct Evenement {
  std::string Nature;  // kOpen, kMaj or kEnd
  alerte::Niveau Niveau = alerte::Niveau::Simple;
  alerte::Origine Origine = alerte::Origine::ThisDevice;
  base::TimePoint Depuis;  // when the episode began
  // Distinct nodes of each kind of signal since the episode began.
  int64_t Reecrits = 0;
  int64_t Supprimes = 0;
  int64_t Renommes = 0;
  int64_t Extensions = 0;
  int64_t Illisibles = 0;

  // The event's line on standard output.
  std::string Ligne() const;
};

using EmitFunc = std::function<void(const Evenement&)>;

// The zero time: "no instant given"; the detector then uses its own clock.
inline constexpr base::TimePoint kWithoutInstant{};

class Detecteur {
 public:
  // `horloge` null means the system clock; `emettre` empty means events are
  // computed and dropped. The callback runs under the detector's lock: it
  // must not call the detector and must not block.
  Detecteur(Seuils seuils, base::Clock* horloge, EmitFunc emettre);
  Detecteur(const Detecteur&) = delete;
  Detecteur& operator=(const Detecteur&) = delete;

  // This device created a node.
  void Cree(uint64_t nodeID, std::string_view nom);
  // A node's content was rewritten. `sample` is the written bytes or
  // their start (possibly none); `createdAt` is the node's creation time, or
  // kWithoutInstant when unknown.
  void ReecritLe(Origine origin, base::TimePoint le, uint64_t nodeID, base::TimePoint createdAt,
                 base::ByteView sample);
  // A node was deleted.
  void SupprimeLe(Origine origin, base::TimePoint le, uint64_t nodeID, std::string_view nom);
  // A node got a new name or a new place.
  void RenommeLe(Origine origin, base::TimePoint le, uint64_t nodeID, std::string_view old,
                 std::string_view fresh);
  // A mass change was reported as such.
  void Massif(Origine origin, base::TimePoint le);
  // Evaluates both origins, this device first, at the current instant.
  void Tick();

 private:
  // Kinds of signal, in the order of an event's counts.
  enum Genre : size_t { kRewritten = 0, kRemoved, kRenamed, kExtension, kUnreadable, kGenres };

  struct episode {
    Niveau niveau = Niveau::No;
    base::TimePoint depuis;
    base::TimePoint dernier;      // last evaluation at which the condition held
    base::TimePoint derniereMaj;  // last event sent
    std::array<suivi, kGenres> compte;
    bool change = false;
  };

  struct fenetre {
    std::array<suivi, kGenres> signaux;
    suivi fichiers;  // nodes with ordinary signals
    suivi forts;     // nodes with strong signals
    std::optional<episode> ep;
    std::optional<base::TimePoint> massif;
  };

  struct nomCree {
    std::string nom;
    uint64_t nodeID = 0;
    base::TimePoint t;
  };

  // Everything below runs with mu held.
  fenetre* windowOf(Origine o) VELMORFS_REQUIRES(mu);
  base::TimePoint instant(Origine o, base::TimePoint gives) VELMORFS_REQUIRES(mu);
  bool recent(uint64_t id, base::TimePoint t) const VELMORFS_REQUIRES(mu);
  bool remplacant(std::string_view nom, base::TimePoint t) const VELMORFS_REQUIRES(mu);
  void signalerVerrou(fenetre& f, base::TimePoint t, uint64_t id, Genre g) VELMORFS_REQUIRES(mu);
  void evaluer(Origine o, fenetre& f, base::TimePoint t) VELMORFS_REQUIRES(mu);
  void publier(Origine o, std::string_view nature, const episode& ep) VELMORFS_REQUIRES(mu);

  const Seuils seuils;
  base::Clock& horloge;
  const EmitFunc emettre;

  // Guards everything below; held while emettre runs, so the callback may
  // take only leaf locks (the line queue's).
  mutable std::mutex mu;
  std::array<fenetre, 2> origines VELMORFS_GUARDED_BY(mu);
  suivi crees VELMORFS_GUARDED_BY(mu);  // nodes created on this device
  // Lower-cased name without extension.
  std::unordered_map<std::string, nomCree> nomsCrees VELMORFS_GUARDED_BY(mu);
  base::TimePoint dernierInstant VELMORFS_GUARDED_BY(mu);
  std::optional<base::TimePoint> dernierePublication VELMORFS_GUARDED_BY(mu);
  base::TimePoint recueLe VELMORFS_GUARDED_BY(mu);
  // This device's new nodes with unreadable content.
  suivi illisiblesRecents VELMORFS_GUARDED_BY(mu);
};

// The detector with empty watches.
std::unique_ptr<Detecteur> Nouveau(Seuils seuils, base::Clock* horloge, EmitFunc emettre);

// The name index never holds more entries than this.
inline constexpr size_t kMaxCreatedNames = 50'000;

// Hands other devices' signals to the detector, in list order, by kind: 1 a
// rewrite, 2 a deletion, 3 a rename, 4 a mass change; other kinds are
// skipped. Each element has the fields Genre, Le, NodeID, CreeLe, Ancien and
// Nouveau of the volume's remote signal record.
template <class List>
void Distants(Detecteur& d, const List& signaux) {
  for (const auto& s : signaux) {
    switch (static_cast<int>(s.Genre)) {
      case 1:
        d.ReecritLe(Origine::OtherDevice, s.Le, s.NodeID, s.CreeLe, {});
        break;
      case 2:
        d.SupprimeLe(Origine::OtherDevice, s.Le, s.NodeID, s.Ancien);
        break;
      case 3:
        d.RenommeLe(Origine::OtherDevice, s.Le, s.NodeID, s.Ancien, s.Nouveau);
        break;
      case 4:
        d.Massif(Origine::OtherDevice, s.Le);
        break;
      default:
        break;
    }
  }
}

}  // namespace velmorfs::alerte
