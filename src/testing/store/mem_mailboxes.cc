/*
 * Hands out wake-up streams and posts signals to them through a registry that maps each mailbox
 * name to its open subscriptions. The registry is shared by the MemMailboxes, its streams and
 * their context callbacks, so it lasts as long as one of them needs it. Close, the context's end
 * and EndStreams all go through registry::end, which removes the subscription and closes its
 * queue. A mailbox's entry stays after its last stream ends, so its identifiers do not start over.
 */
#include "testing/store/mem_mailboxes.h"

#include <vector>

#include "base/thread_annotations.h"

namespace velmorfs::testing {

// Shared with the streams, which may outlive the store that opened them.
struct MemMailboxes::registry {
  struct subscription {
    uint64_t id = 0;
    store::WakeSignals signals{MemMailboxes::kQueue};
  };
  struct mailbox {
    uint64_t next = 1;
    std::map<uint64_t, std::shared_ptr<subscription>> open;
  };

  // Takes the subscription out of its mailbox and ends its queue.
  void end(const base::Bytes& name, uint64_t id) {
    std::shared_ptr<subscription> s;
    {
      std::scoped_lock lock(mu);
      const auto box = boxes.find(name);
      // Finding nothing is normal: several ways of ending may reach the same subscription, and
      // only the first one acts.
      if (box == boxes.end()) return;
      const auto it = box->second.open.find(id);
      if (it == box->second.open.end()) return;
      // Moved out before the erase, so the subscription stays alive and its queue is closed after
      // mu is released.
      s = std::move(it->second);
      box->second.open.erase(it);
    }
    s->signals.CloseQueue();
  }

  mutable std::mutex mu;  // guards boxes; leaf (queues have their own)
  std::map<base::Bytes, mailbox> boxes VELMORFS_GUARDED_BY(mu);
};

namespace {

using subscription = MemMailboxes::registry::subscription;

class memStream final : public store::WakeStream {
 public:
  memStream(std::shared_ptr<MemMailboxes::registry> reg, base::Bytes mailbox,
            std::shared_ptr<subscription> sub)
      : registry_(std::move(reg)), mailbox_(std::move(mailbox)), sub_(std::move(sub)) {}
  ~memStream() override {
    // First, so that the context's end cannot run into a stream going away.
    onDone_.Reset();
    (void)Close();
  }

  // The callback captures the registry, name and identifier by value, not the stream, so it
  // touches no member of it.
  void EndWith(const base::Context& ctx) {
    onDone_ =
        ctx.OnDone([reg = registry_, mailbox = mailbox_, id = sub_->id] { reg->end(mailbox, id); });
  }

  base::Error Close() override {
    registry_->end(mailbox_, sub_->id);
    return {};
  }
  // The reference is good while the stream lives: sub_ keeps the queue even after the registry has
  // let go of it, so a reader can still see it closed.
  store::WakeSignals& Events() override { return sub_->signals; }
  uint64_t SubscriberID() const override { return sub_->id; }

 private:
  std::shared_ptr<MemMailboxes::registry> registry_;
  base::Bytes mailbox_;
  std::shared_ptr<subscription> sub_;
  base::Context::Registration onDone_;
};

}  // namespace

MemMailboxes::MemMailboxes() : registry_(std::make_shared<registry>()) {}

base::Result<std::unique_ptr<store::WakeStream>> MemMailboxes::Subscribe(const base::Context& ctx,
                                                                         base::ByteView mailbox) {
  // Checked before registering, so a context that has already ended uses up no identifier.
  VELMORFS_TRY(ctx.Err());
  base::Bytes name(mailbox.begin(), mailbox.end());
  auto sub = std::make_shared<subscription>();
  {
    std::scoped_lock lock(registry_->mu);
    registry::mailbox& box = registry_->boxes[name];
    sub->id = box.next++;
    box.open.emplace(sub->id, sub);
  }
  auto stream = std::make_unique<memStream>(registry_, std::move(name), sub);
  // Outside the lock, because the callback registered here takes mu itself.
  stream->EndWith(ctx);
  return stream;
}

void MemMailboxes::Wake(base::ByteView mailbox, uint64_t except) {
  std::scoped_lock lock(registry_->mu);
  const auto box = registry_->boxes.find(base::Bytes(mailbox.begin(), mailbox.end()));
  // A post to a mailbox nobody has subscribed to is not kept for later subscribers.
  if (box == registry_->boxes.end()) return;
  for (const auto& [id, sub] : box->second.open) {
    if (id != except) sub->signals.Post();
  }
}

void MemMailboxes::EndStreams(base::ByteView mailbox) {
  const base::Bytes name(mailbox.begin(), mailbox.end());
  // Identifiers are copied first because end takes mu and erases from the map walked here. A
  // stream closed in between is simply not found by end.
  std::vector<uint64_t> ids;
  {
    std::scoped_lock lock(registry_->mu);
    const auto box = registry_->boxes.find(name);
    if (box == registry_->boxes.end()) return;
    for (const auto& [id, sub] : box->second.open) ids.push_back(id);
  }
  for (uint64_t id : ids) registry_->end(name, id);
}

size_t MemMailboxes::Subscribers(base::ByteView mailbox) const {
  std::scoped_lock lock(registry_->mu);
  const auto box = registry_->boxes.find(base::Bytes(mailbox.begin(), mailbox.end()));
  return box == registry_->boxes.end() ? 0 : box->second.open.size();
}

}  // namespace velmorfs::testing
