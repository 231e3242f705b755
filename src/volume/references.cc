/*
 * Forwards the volume's reads and conditional writes of its references, and its queries on
 * published roots, to the store with the identifiers already filled in. The two reference adapters
 * keep a context of their own because their interfaces' methods take none, while the history
 * adapter runs each query under its caller's. Identifiers are copied, since a view does not own
 * its bytes; the store is held by reference only. History walks begin at cursor zero and follow
 * the cursor that each page returns.
 */
#include "volume/references.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace velmorfs::volume {

namespace {

constexpr int kPageHistory = 500;

class rootRef final : public commit::RootRef {
 public:
  rootRef(store::Store& st, base::ByteView container, const base::Context& ctx)
      : ctx_(base::WithoutCancel(ctx)), st_(st), container_(container.begin(), container.end()) {}

  base::Result<uint64_t> CompareAndSwap(uint64_t expected, base::ByteView addr) override {
    return st_.CompareAndSwap(ctx_, container_, expected, addr);
  }
  base::Result<commit::RootValue> Read() override {
    VELMORFS_ASSIGN_OR_RETURN(store::RefValue v, st_.Read(ctx_, container_));
    return commit::RootValue{std::move(v.Value), v.Sequence};
  }

 private:
  const base::Context ctx_;
  store::Store& st_;
  const base::Bytes container_;
};

class walRef final : public JournalRef {
 public:
  walRef(store::Store& st, base::ByteView container, base::ByteView pseudonym,
         const base::Context& ctx)
      : ctx_(base::WithoutCancel(ctx)),
        st_(st),
        container_(container.begin(), container.end()),
        pseudonym_(pseudonym.begin(), pseudonym.end()) {}

  base::Result<uint64_t> CompareAndSwap(uint64_t expected, base::ByteView addr) override {
    return st_.CompareAndSwapWAL(ctx_, container_, pseudonym_, expected, addr);
  }
  base::Error Delete() override { return st_.DeleteWAL(ctx_, container_, pseudonym_); }
  base::Result<store::RefValue> Read() override {
    return st_.ReadWAL(ctx_, container_, pseudonym_);
  }

 private:
  const base::Context ctx_;
  store::Store& st_;
  const base::Bytes container_;
  const base::Bytes pseudonym_;
};

class historiqueConteneur final : public Historique, public HistoriqueDepuis {
 public:
  historiqueConteneur(store::HistoryStore& st, base::ByteView container, base::ByteView pseudonym)
      : st_(st),
        container_(container.begin(), container.end()),
        pseudonym_(pseudonym.begin(), pseudonym.end()) {}

  base::Bytes Moi() override { return pseudonym_; }

  base::Result<std::vector<store::RacineConsignee>> Racines(const base::Context& ctx,
                                                            int limit) override {
    std::vector<store::RacineConsignee> out;
    uint64_t curseur = 0;
    // cmp_less compares by value across signedness: a negative limit gives an empty result, where
    // a plain comparison would turn it into a huge unsigned number.
    while (std::cmp_less(out.size(), limit)) {
      // The last request is trimmed to what is still missing: a limit of 700 asks for 500, then
      // 200.
      const int request = std::min(limit - static_cast<int>(out.size()), kPageHistory);
      VELMORFS_ASSIGN_OR_RETURN(store::HistoryPage page,
                                st_.History(ctx, container_, curseur, request));
      const bool vide = page.Entries.empty();
      std::ranges::move(page.Entries, std::back_inserter(out));
      curseur = page.Next;
      // Zero marks the end, and sending it again would restart the walk from the beginning. An
      // empty page also ends it, because the result would not grow and the limit might never be
      // reached.
      if (curseur == 0 || vide) break;
    }
    return out;
  }

  // Collects roots until the first one published at or before `depuis`, which is left out. This
  // relies on the store listing the newest first. `complete` tells whether the walk reached that
  // root or the end of the history, rather than being cut short.
  base::Result<HistoriqueDepuis::Racines> RacinesDepuis(const base::Context& ctx,
                                                        base::TimePoint depuis,
                                                        int limit) override {
    HistoriqueDepuis::Racines out;
    uint64_t curseur = 0;
    while (std::cmp_less(out.racines.size(), limit)) {
      const int request = std::min(limit - static_cast<int>(out.racines.size()), kPageHistory);
      VELMORFS_ASSIGN_OR_RETURN(store::HistoryPage page,
                                st_.History(ctx, container_, curseur, request));
      for (store::RacineConsignee& r : page.Entries) {
        // A root without a publication time never ends the walk.
        if (base::UnixSeconds(r.PublieLe) > 0 && r.PublieLe <= depuis) {
          out.complete = true;
          return out;
        }
        out.racines.push_back(std::move(r));
      }
      // Tested before the limit, so a history of exactly 700 roots read with a limit of 700 still
      // counts as complete when its last page carries a zero cursor.
      if (page.Next == 0 || page.Entries.empty()) {
        out.complete = true;
        return out;
      }
      // A cursor that does not move back would page forever.
      if (curseur != 0 && page.Next >= curseur) return out;
      // The first page is exempt from the check above: its cursor is 0, and no unsigned Next is
      // below that.
      curseur = page.Next;
    }
    // The limit was reached first, so older roots may remain and `complete` is not set.
    return out;
  }

  base::Result<int64_t> Ramener(const base::Context& ctx, base::TimePoint depuis) override {
    return st_.BringBack(ctx, container_, depuis);
  }

 private:
  store::HistoryStore& st_;
  const base::Bytes container_;
  const base::Bytes pseudonym_;
};

}  // namespace

std::unique_ptr<commit::RootRef> NewRootRef(store::Store& st, base::ByteView container,
                                            const base::Context& ctx) {
  return std::make_unique<rootRef>(st, container, ctx);
}

std::unique_ptr<JournalRef> NewJournalRef(store::Store& st, base::ByteView container,
                                          base::ByteView pseudonym, const base::Context& ctx) {
  return std::make_unique<walRef>(st, container, pseudonym, ctx);
}

std::unique_ptr<Historique> NewContainerHistory(store::HistoryStore& st, base::ByteView container,
                                                base::ByteView pseudonym) {
  return std::make_unique<historiqueConteneur>(st, container, pseudonym);
}

std::unique_ptr<Historique> NewContainerHistory(store::Store& st, base::ByteView container,
                                                base::ByteView pseudonym) {
  // A cross-cast: it succeeds only if the object behind `st` also implements HistoryStore, and the
  // adapter then refers to that same object.
  auto* h = dynamic_cast<store::HistoryStore*>(&st);
  if (h == nullptr) return nullptr;
  // Passing `*h` selects the HistoryStore overload; passing `st` would call this function again
  // without end.
  return NewContainerHistory(*h, container, pseudonym);
}

}  // namespace velmorfs::volume
