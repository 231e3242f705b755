// Batch reads and writes of the remote store: chunks of 64 blocks. Reads
// go one chunk after the other; writes keep a few chunks under way at once,
// each on its own stream.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>

#include "base/endian.h"
#include "base/tasks.h"
#include "block/block.h"
#include "store/answers.h"
#include "store/errors.h"
#include "store/multipart.h"
#include "store/remote.h"
#include "store/remote_call.h"

namespace velmorfs::store {
namespace {

constexpr size_t kChunk = 64;
// Chunks of one write under way at once: the store hashes and stores one
// while the next ones travel. Bounds the bodies held to four of 4 MiB.
constexpr size_t kChunksUnderWay = 4;

const base::Error ErrMissingBoundary = base::NewError("multipart: parametre boundary absent");
const base::Error ErrUnreadableResults =
    base::NewError("cle \"results\": tableau d entiers attendu");

// Reads a batch-get answer as it arrives: at most n + 1 parts, each named
// by one of the ids sent, the first 65,577 bytes of each kept.
class batchReader final : public BodySink, public PartHandler {
 public:
  batchReader(const std::vector<std::string>& ids, std::vector<Bytes>& entries)
      : entries_(entries), limit_(ids.size() + 1) {
    for (size_t i = 0; i < ids.size(); ++i) positions_[ids[i]].push_back(i);
  }

  base::Error Write(const ResponseHead& head, base::ByteView data) override {
    if (head.Status != 200) return {};  // an error's body is not a batch
    if (!reader_) VELMORFS_TRY(open(head));
    if (base::Error err = reader_->Feed(data)) return wrapReader(err);
    return {};
  }

  // After the whole answer: the end of the multipart body must have come.
  base::Error Finish(const ResponseHead& head) {
    if (!reader_) VELMORFS_TRY(open(head));
    if (base::Error err = reader_->Finish()) return wrapReader(err);
    return {};
  }

  base::Error Begin(const PartHeaders& headers) override {
    ++parts_;
    current_ = nullptr;
    for (const auto& [name, value] : headers) {
      if (name != "x-velmor-block-id") continue;
      if (auto it = positions_.find(value); it != positions_.end()) current_ = &it->second;
      break;
    }
    if (current_ == nullptr) return ErrBlockNotRequested;
    part_.assign(block::kSealedSize, 0);
    filled_ = 0;
    return {};
  }

  base::Error Data(base::ByteView data) override {
    const size_t n = std::min(data.size(), block::kSealedSize - filled_);
    std::memcpy(part_.data() + filled_, data.data(), n);
    filled_ += n;  // the rest of a longer part is dropped
    return {};
  }

  base::Error End() override {
    if (filled_ < block::kSealedSize)
      return base::Errorf("store: lecture de partie: {}", ErrUnexpectedEOF);
    // An address asked twice gets the block at each of its places.
    for (size_t i = 1; i < current_->size(); ++i) entries_[(*current_)[i]] = part_;
    entries_[current_->front()] = std::move(part_);
    if (parts_ >= limit_) return ErrTooManyParts;
    return {};
  }

 private:
  base::Error open(const ResponseHead& head) {
    const std::string* type = head.Find("content-type");
    auto mt = ParseMediaType(type != nullptr ? *type : std::string());
    if (!mt) return base::Errorf("store: type de reponse: {}", mt.error());
    if (!mt->Type.starts_with("multipart/")) {
      return base::Errorf("store: reponse de lot non multipart: {}", mt->Type);
    }
    auto boundary = mt->Params.find("boundary");
    if (boundary == mt->Params.end() || boundary->second.empty()) {
      return base::Errorf("store: partie de lot: {}", ErrMissingBoundary);
    }
    reader_.emplace(boundary->second, *this);
    return {};
  }

  // The reader's own errors are failures to read the next part; a part's
  // handling errors come back as they are.
  static base::Error wrapReader(const base::Error& err) {
    if (base::Is(err, ErrMultipart)) return base::Errorf("store: partie de lot: {}", err);
    return err;
  }

  std::vector<Bytes>& entries_;
  const size_t limit_;
  std::unordered_map<std::string, std::vector<size_t>> positions_;
  std::optional<MultipartReader> reader_;
  size_t parts_ = 0;
  const std::vector<size_t>* current_ = nullptr;
  Bytes part_;
  size_t filled_ = 0;
};

}  // namespace

base::Result<std::vector<Bytes>> Remote::GetBatch(const base::Context& ctx,
                                                  std::span<const Address> addrs) {
  std::vector<Bytes> entries(addrs.size());
  for (size_t at = 0; at < addrs.size(); at += kChunk) {
    const size_t n = std::min(kChunk, addrs.size() - at);
    VELMORFS_ASSIGN_OR_RETURN(std::vector<Bytes> got, getBatchChunk(ctx, addrs.subspan(at, n)));
    std::move(got.begin(), got.end(), entries.begin() + static_cast<ptrdiff_t>(at));
  }
  return entries;
}

base::Result<std::vector<Bytes>> Remote::getBatchChunk(const base::Context& ctx,
                                                       std::span<const Address> addrs) {
  for (const Address& a : addrs) VELMORFS_TRY(CheckAddress(a));
  std::vector<std::string> ids;
  ids.reserve(addrs.size());
  std::string body = R"({"ids":[)";
  for (const Address& a : addrs) {
    ids.push_back(base::Base64URL(a));
    if (ids.size() > 1) body += ',';
    body += '"' + ids.back() + '"';
  }
  body += "]}";

  std::vector<Bytes> entries(addrs.size());
  batchReader reader(ids, entries);
  call c = call::Write(Endpoint::kBatchGet, "POST", "/fs/v1/blocks/batch-get", base::AsBytes(body),
                       kJSON);
  c.auth = call::kBatchRead;
  c.batch = addrs;
  c.sink = &reader;
  c.bulk = true;
  poserSansRamener(ctx, c);
  VELMORFS_ASSIGN_OR_RETURN(const HTTPResponse resp, send(ctx, c));
  VELMORFS_TRY(reader.Finish(resp.Head));
  return entries;
}

PutBatchResult Remote::PutBatch(const base::Context& ctx, std::span<const Block> blocks) {
  PutBatchResult res;
  res.Entries.resize(blocks.size());
  if (blocks.size() == 1) {
    res.Entries[0] = Put(ctx, blocks[0]);
    return res;
  }
  const size_t chunks = (blocks.size() + kChunk - 1) / kChunk;
  std::vector<base::Error> failures(chunks);
  std::vector<char> sent(chunks, 0);  // written by the chunk's sender only
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  // Each sender takes the next chunk until none is left; after a failure no
  // new chunk starts.
  auto sender = [&] {
    for (size_t k; !failed.load() && (k = next.fetch_add(1)) < chunks;) {
      const size_t at = k * kChunk, n = std::min(kChunk, blocks.size() - at);
      failures[k] = putBatchChunk(ctx, blocks.subspan(at, n),
                                  std::span<base::Error>(res.Entries).subspan(at, n));
      sent[k] = 1;
      if (failures[k]) failed.store(true);
    }
  };
  {
    base::TaskGroup helpers;
    for (size_t i = 1; i < std::min(chunks, kChunksUnderWay); ++i) {
      // A helper the system refuses leaves its chunks to the others.
      if (helpers.Go([&](std::stop_token) { sender(); })) break;
    }
    sender();
    helpers.Wait();
  }
  // The first failed chunk in order is the batch's error. No entry of a
  // failed or unsent chunk reads as stored, whatever a caller makes of them.
  for (const base::Error& f : failures) {
    if (f) {
      res.Err = f;
      break;
    }
  }
  if (!res.Err) return res;
  for (size_t k = 0; k < chunks; ++k) {
    if (sent[k] && !failures[k]) continue;
    const base::Error why = sent[k] ? failures[k] : res.Err;
    const size_t at = k * kChunk, n = std::min(kChunk, blocks.size() - at);
    for (size_t i = at; i < at + n; ++i) {
      if (!res.Entries[i]) res.Entries[i] = why;
    }
  }
  return res;
}

base::Error Remote::putBatchChunk(const base::Context& ctx, std::span<const Block> blocks,
                                  std::span<base::Error> entries) {
  std::vector<size_t> sent;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].Raw.size() != block::kSealedSize) {
      entries[i] = base::Errorf("{}: {} octets, requis {}", ErrBlockSize, blocks[i].Raw.size(),
                                block::kSealedSize);
    } else {
      sent.push_back(i);
    }
  }
  if (sent.empty()) return {};

  Bytes body;
  body.reserve(4 + block::kSealedSize * sent.size());
  base::BigEndianAppender out(body);
  out.U32(static_cast<uint32_t>(sent.size()));
  for (size_t i : sent) out.Append(blocks[i].Raw);

  const call c =
      call::Write(Endpoint::kBatchPut, "POST", "/fs/v1/blocks/batch-put", body, kOctetStream);
  VELMORFS_ASSIGN_OR_RETURN(const HTTPResponse resp, send(ctx, c));
  auto j = ParseAnswer(resp.Body);
  if (!j) return base::Errorf("store: reponse de lot: {}", j.error());
  std::vector<long> results;
  if (auto it = j->find("results"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return base::Errorf("store: reponse de lot: {}", ErrUnreadableResults);
    for (const Json& v : *it) {
      if (!v.is_number_integer()) {
        return base::Errorf("store: reponse de lot: {}", ErrUnreadableResults);
      }
      results.push_back(v.get<long>());
    }
  }
  if (results.size() != sent.size()) {
    return base::Errorf("store: {} resultats pour {} blocs envoyes", results.size(), sent.size());
  }
  for (size_t k = 0; k < sent.size(); ++k) {
    base::Error& entry = entries[sent[k]];
    switch (results[k]) {
      case 200:
      case 201:
        entry = {};
        break;
      case 507:
        entry = erreurPlein(resp.Head);
        break;
      default:
        entry = base::Errorf("store: bloc refuse, code {}", results[k]);
    }
  }
  return {};
}

}  // namespace velmorfs::store
