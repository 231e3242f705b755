#pragma once

// A scripted stand-in for the coordination between devices, for the tests
// of a front end that takes documents: it answers with the volume's real
// fixed errors (another device holding the document, a lost lease, a
// set-aside epoch), records every call, and counts the takes of each node
// so that a test can check that every take is given back exactly once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "store/errors.h"
#include "volume/coordination.h"
#include "volume/errors.h"

namespace velmorfs::testing {

class ScriptedCoordination final : public volume::Coordination {
 public:
  // The refusal of a document that another device holds, as the volume
  // words it: the volume's error beside the store's.
  static base::Error HeldElsewhere() {
    return base::Errorf("{}: {}", volume::ErrDocumentOpenElsewhere, store::ErrLeaseHeld);
  }
  // The refusal of a store that keeps no leases.
  static base::Error WithoutLeases() {
    return base::Errorf("{}: {}", volume::ErrUnavailableExclusion, store::ErrNotSupported);
  }
  // A refusal for any other reason.
  static base::Error Unavailable() {
    return base::Errorf("{}: {}", volume::ErrUnavailableExclusion,
                        base::NewError("store: injoignable"));
  }

  // --- Script ---
  // OuvrirEnEcriture of the node fails with `err` (until Accept).
  void Refuse(uint64_t nodeID, base::Error err) {
    std::scoped_lock lock(mu_);
    refusals_[nodeID] = std::move(err);
  }
  void Accept(uint64_t nodeID) {
    std::scoped_lock lock(mu_);
    refusals_.erase(nodeID);
  }
  // The store has no leases: OuvrirEnEcriture answers "not taken", Prendre
  // and AcquerirBail fail over store::ErrNotSupported.
  void NoLeases() {
    std::scoped_lock lock(mu_);
    noLeases_ = true;
  }
  // The node's lease is lost: BailDetenu and PriseValide answer false until
  // AcquerirBail takes it again.
  void LoseLease(uint64_t nodeID) {
    std::scoped_lock lock(mu_);
    lost_.insert(nodeID);
  }
  // OuvrirEnEcriture of the node waits until Release, then answers as the
  // script says at that time.
  void Hold(uint64_t nodeID) {
    std::scoped_lock lock(mu_);
    held_.insert(nodeID);
  }
  void Release(uint64_t nodeID) {
    {
      std::scoped_lock lock(mu_);
      held_.erase(nodeID);
    }
    changed_.notify_all();
  }
  // Whether a call of OuvrirEnEcriture waits on the held node, within 10 s.
  bool WaitHeld(uint64_t nodeID) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return waiting_.contains(nodeID); });
  }
  // SaisirTemoinExistant fails with `err`.
  void RefuseWitnesses(base::Error err) {
    std::scoped_lock lock(mu_);
    witnessRefusal_ = std::move(err);
  }
  // The node's write epoch, and the epoch below which a descriptor is set
  // aside.
  void SetEpoch(uint64_t nodeID, volume::Epoque current, volume::Epoque conflict) {
    std::scoped_lock lock(mu_);
    epochs_[nodeID] = {current, conflict};
  }

  // --- What happened ---
  // Every call, in order: "OuvrirEnEcriture 7", "Prendre 7", "AcquerirBail 7", "Rendre 7 immediat",
  // "Rendre 7 differe", "RendreApresPublication 7", "RelacherBail 7",
  // "VerifierLibre 7", "SaisirTemoinExistant 3 ~$doc.docx".
  std::vector<std::string> Calls() const {
    std::scoped_lock lock(mu_);
    return calls_;
  }
  // Calls of one kind (the first word).
  size_t Count(std::string_view kind) const {
    std::scoped_lock lock(mu_);
    size_t n = 0;
    for (const std::string& c : calls_) n += c.substr(0, c.find(' ')) == kind;
    return n;
  }
  // Takes counted and not given back, per node.
  int Outstanding(uint64_t nodeID) const {
    std::scoped_lock lock(mu_);
    auto it = takes_.find(nodeID);
    return it == takes_.end() ? 0 : it->second;
  }
  // Whether every take was given back, none twice.
  bool Balanced() const {
    std::scoped_lock lock(mu_);
    if (overReturned_) return false;
    for (const auto& [n, t] : takes_) {
      if (t != 0) return false;
    }
    return true;
  }

  // --- volume::Coordination ---
  base::Result<bool> OuvrirEnEcriture(const base::Context&, uint64_t nodeID) override {
    std::unique_lock lock(mu_);
    calls_.push_back("OuvrirEnEcriture " + std::to_string(nodeID));
    if (held_.contains(nodeID)) {
      waiting_.insert(nodeID);
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_.contains(nodeID); });
      waiting_.erase(nodeID);
    }
    if (auto it = refusals_.find(nodeID); it != refusals_.end()) return base::Fail(it->second);
    if (noLeases_) return false;
    ++takes_[nodeID];
    return true;
  }
  base::Error Prendre(const base::Context&, uint64_t nodeID) override {
    std::scoped_lock lock(mu_);
    calls_.push_back("Prendre " + std::to_string(nodeID));
    if (auto it = refusals_.find(nodeID); it != refusals_.end()) return it->second;
    if (noLeases_) return WithoutLeases();
    ++takes_[nodeID];
    return {};
  }
  base::Error AcquerirBail(const base::Context&, uint64_t nodeID) override {
    std::scoped_lock lock(mu_);
    calls_.push_back("AcquerirBail " + std::to_string(nodeID));
    if (auto it = refusals_.find(nodeID); it != refusals_.end()) return it->second;
    if (noLeases_) return store::ErrNotSupported;
    lost_.erase(nodeID);
    return {};
  }
  void Rendre(const base::Context&, uint64_t nodeID, bool immediate) override {
    giveBack(fmt::format("Rendre {} {}", nodeID, immediate ? "immediat" : "differe"), nodeID);
  }
  void RendreApresPublication(const base::Context&, uint64_t nodeID) override {
    giveBack("RendreApresPublication " + std::to_string(nodeID), nodeID);
  }
  bool BailDetenu(uint64_t nodeID) override {
    std::scoped_lock lock(mu_);
    return !lost_.contains(nodeID);
  }
  bool PriseValide(uint64_t nodeID) override { return BailDetenu(nodeID); }
  base::Error RelacherBail(const base::Context&, uint64_t nodeID) override {
    std::scoped_lock lock(mu_);
    calls_.push_back("RelacherBail " + std::to_string(nodeID));
    return {};
  }
  // Refused as OuvrirEnEcriture would be; takes nothing.
  base::Error VerifierLibre(const base::Context&, uint64_t nodeID) override {
    std::scoped_lock lock(mu_);
    calls_.push_back("VerifierLibre " + std::to_string(nodeID));
    if (auto it = refusals_.find(nodeID); it != refusals_.end()) return it->second;
    return {};
  }
  base::Result<bool> SaisirTemoinExistant(const base::Context&, uint64_t parent,
                                          std::string_view name) override {
    std::scoped_lock lock(mu_);
    calls_.push_back(fmt::format("SaisirTemoinExistant {} {}", parent, name));
    if (witnessRefusal_) return base::Fail(witnessRefusal_);
    return true;
  }
  volume::Epoque EpoqueEcriture(uint64_t nodeID) const override {
    std::scoped_lock lock(mu_);
    auto it = epochs_.find(nodeID);
    return it == epochs_.end() ? 0 : it->second.first;
  }
  bool EpoquePassee(uint64_t nodeID, volume::Epoque e) const override {
    std::scoped_lock lock(mu_);
    auto it = epochs_.find(nodeID);
    return it != epochs_.end() && e < it->second.second;
  }

 private:
  void giveBack(std::string call, uint64_t nodeID) {
    std::scoped_lock lock(mu_);
    calls_.push_back(std::move(call));
    if (takes_[nodeID] == 0) {
      overReturned_ = true;
    } else {
      --takes_[nodeID];
    }
  }

  mutable std::mutex mu_;            // guards everything below; leaf
  std::condition_variable changed_;  // a held node was released, or a call waits on one
  std::set<uint64_t> held_ VELMORFS_GUARDED_BY(mu_);
  std::set<uint64_t> waiting_ VELMORFS_GUARDED_BY(mu_);
  std::map<uint64_t, base::Error> refusals_ VELMORFS_GUARDED_BY(mu_);
  bool noLeases_ VELMORFS_GUARDED_BY(mu_) = false;
  std::set<uint64_t> lost_ VELMORFS_GUARDED_BY(mu_);
  base::Error witnessRefusal_ VELMORFS_GUARDED_BY(mu_);
  std::map<uint64_t, std::pair<volume::Epoque, volume::Epoque>> epochs_ VELMORFS_GUARDED_BY(mu_);
  std::vector<std::string> calls_ VELMORFS_GUARDED_BY(mu_);
  std::map<uint64_t, int> takes_ VELMORFS_GUARDED_BY(mu_);
  bool overReturned_ VELMORFS_GUARDED_BY(mu_) = false;
};

}  // namespace velmorfs::testing
