#pragma once

// The daemon's adapters between the store and the volume: the container's
// root reference, this device's journal reference, and the store's history
// of published roots. Each holds a context that keeps the values of the one
// it was given but is never cancelled, so that the last publication at
// shut-down still reaches the store (each request keeps the store's own
// time limit). Store errors pass through unchanged. The store and the
// history must outlive the adapters.

#include <memory>

#include "base/bytes.h"
#include "base/context.h"
#include "commit/root_ref.h"
#include "store/store.h"
#include "volume/config.h"

namespace velmorfs::volume {

// Read and CompareAndSwap of the reference named by the container
// identifier.
std::unique_ptr<commit::RootRef> NewRootRef(store::Store& st, base::ByteView container,
                                            const base::Context& ctx);

// ReadWAL, CompareAndSwapWAL and DeleteWAL of (container, pseudonym).
std::unique_ptr<JournalRef> NewJournalRef(store::Store& st, base::ByteView container,
                                          base::ByteView pseudonym, const base::Context& ctx);

// The container's history through the store's, paged 500 roots at a time;
// Moi gives the pseudonym. Also offers HistoriqueDepuis.
std::unique_ptr<Historique> NewContainerHistory(store::HistoryStore& st, base::ByteView container,
                                                base::ByteView pseudonym);
// The same over a store, or null when the store keeps no history.
std::unique_ptr<Historique> NewContainerHistory(store::Store& st, base::ByteView container,
                                                base::ByteView pseudonym);

}  // namespace velmorfs::volume
