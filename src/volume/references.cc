#include "volume/references.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace velmorfs::volume {

namespace {

constexpr int kPageHistory = 500;

class rootRef final : public commit::RootRef {
 public:
  rootRef(store::Store& st, base::ByteView conteneur, const base::Context& ctx)
      : ctx_(base::WithoutCancel(ctx)), st_(st), conteneur_(conteneur.begin(), conteneur.end()) {}

  base::Result<uint64_t> CompareAndSwap(uint64_t expected, base::ByteView addr) override {
    return st_.CompareAndSwap(ctx_, conteneur_, expected, addr);
  }
  base::Result<commit::RootValue> Read() override {
    VELMORFS_ASSIGN_OR_RETURN(store::RefValue v, st_.Read(ctx_, conteneur_));
    return commit::RootValue{std::move(v.Value), v.Sequence};
  }

 private:
  const base::Context ctx_;
  store::Store& st_;
  const base::Bytes conteneur_;
};

class walRef final : public JournalRef {
 public:
  walRef(store::Store& st, base::ByteView conteneur, base::ByteView pseudonym,
         const base::Context& ctx)
      : ctx_(base::WithoutCancel(ctx)),
        st_(st),
        conteneur_(conteneur.begin(), conteneur.end()),
        pseudonym_(pseudonym.begin(), pseudonym.end()) {}

  base::Result<uint64_t> CompareAndSwap(uint64_t expected, base::ByteView addr) override {
    return st_.CompareAndSwapWAL(ctx_, conteneur_, pseudonym_, expected, addr);
  }
  base::Error Delete() override { return st_.DeleteWAL(ctx_, conteneur_, pseudonym_); }
  base::Result<store::RefValue> Read() override {
    return st_.ReadWAL(ctx_, conteneur_, pseudonym_);
  }

 private:
  const base::Context ctx_;
  store::Store& st_;
  const base::Bytes conteneur_;
  const base::Bytes pseudonym_;
};

class historiqueConteneur final : public Historique, public HistoriqueDepuis {
 public:
  historiqueConteneur(store::HistoryStore& st, base::ByteView conteneur, base::ByteView pseudonym)
      : st_(st),
        conteneur_(conteneur.begin(), conteneur.end()),
        pseudonym_(pseudonym.begin(), pseudonym.end()) {}

  base::Bytes Moi() override { return pseudonym_; }

  base::Result<std::vector<store::RacineConsignee>> Racines(const base::Context& ctx,
                                                            int limite) override {
    std::vector<store::RacineConsignee> out;
    uint64_t curseur = 0;
    while (std::cmp_less(out.size(), limite)) {
      const int request = std::min(limite - static_cast<int>(out.size()), kPageHistory);
      VELMORFS_ASSIGN_OR_RETURN(store::HistoryPage page,
                                st_.History(ctx, conteneur_, curseur, request));
      const bool vide = page.Entries.empty();
      std::ranges::move(page.Entries, std::back_inserter(out));
      curseur = page.Next;
      if (curseur == 0 || vide) break;
    }
    return out;
  }

  base::Result<HistoriqueDepuis::Racines> RacinesDepuis(const base::Context& ctx,
                                                        base::TimePoint depuis,
                                                        int limite) override {
    HistoriqueDepuis::Racines out;
    uint64_t curseur = 0;
    while (std::cmp_less(out.racines.size(), limite)) {
      const int request = std::min(limite - static_cast<int>(out.racines.size()), kPageHistory);
      VELMORFS_ASSIGN_OR_RETURN(store::HistoryPage page,
                                st_.History(ctx, conteneur_, curseur, request));
      for (store::RacineConsignee& r : page.Entries) {
        // A root without a publication time never ends the walk.
        if (base::UnixSeconds(r.PublieLe) > 0 && r.PublieLe <= depuis) {
          out.complet = true;
          return out;
        }
        out.racines.push_back(std::move(r));
      }
      if (page.Next == 0 || page.Entries.empty()) {
        out.complet = true;
        return out;
      }
      // A cursor that does not move back would page forever.
      if (curseur != 0 && page.Next >= curseur) return out;
      curseur = page.Next;
    }
    return out;
  }

  base::Result<int64_t> Ramener(const base::Context& ctx, base::TimePoint depuis) override {
    return st_.BringBack(ctx, conteneur_, depuis);
  }

 private:
  store::HistoryStore& st_;
  const base::Bytes conteneur_;
  const base::Bytes pseudonym_;
};

}  // namespace

std::unique_ptr<commit::RootRef> NewRootRef(store::Store& st, base::ByteView conteneur,
                                            const base::Context& ctx) {
  return std::make_unique<rootRef>(st, conteneur, ctx);
}

std::unique_ptr<JournalRef> NewJournalRef(store::Store& st, base::ByteView conteneur,
                                          base::ByteView pseudonym, const base::Context& ctx) {
  return std::make_unique<walRef>(st, conteneur, pseudonym, ctx);
}

std::unique_ptr<Historique> NewContainerHistory(store::HistoryStore& st, base::ByteView conteneur,
                                                base::ByteView pseudonym) {
  return std::make_unique<historiqueConteneur>(st, conteneur, pseudonym);
}

std::unique_ptr<Historique> NewContainerHistory(store::Store& st, base::ByteView conteneur,
                                                base::ByteView pseudonym) {
  auto* h = dynamic_cast<store::HistoryStore*>(&st);
  if (h == nullptr) return nullptr;
  return NewContainerHistory(*h, conteneur, pseudonym);
}

}  // namespace velmorfs::volume
