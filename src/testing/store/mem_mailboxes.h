#pragma once

// The wake-up mailboxes of an in-memory store, shared by every device's view
// of it (MemDevice). As the block store service does: each subscription of
// a mailbox gets the next subscriber identifier of that mailbox (from 1), a
// post wakes every subscription of the mailbox but the one it names, and a
// subscription holds at most 8 signals (later ones are dropped until it is
// read). A stream ends at its Close, at the end of the context it was opened
// with, or when a test ends the mailbox's streams as a dropped connection
// would.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "store/store.h"

namespace velmorfs::testing {

class MemMailboxes {
 public:
  static constexpr size_t kQueue = 8;

  MemMailboxes();

  base::Result<std::unique_ptr<store::WakeStream>> Subscribe(const base::Context& ctx,
                                                             base::ByteView mailbox);
  void Wake(base::ByteView mailbox, uint64_t except);

  // Ends every open stream of the mailbox: their queues close.
  void EndStreams(base::ByteView mailbox);
  // Open subscriptions of the mailbox.
  size_t Subscribers(base::ByteView mailbox) const;

  struct registry;

 private:
  std::shared_ptr<registry> registry_;
};

}  // namespace velmorfs::testing
