/*
 * Turns the store's single-block operations into authorised HTTP requests. NewRemote checks its
 * arguments and builds the transport. Get, Put and Delete check the address and sizes first,
 * describe the request as a call and hand it to send, which obtains the authorisation headers,
 * performs the exchange and maps the answer's status to an error. The body of a read does not come
 * back in the response: it passes through a blockSink into the caller's buffer while send runs.
 */
#include "store/remote.h"

#include <algorithm>
#include <cstring>

#include "block/block.h"
#include "store/answers.h"
#include "store/errors.h"
#include "store/remote_call.h"
#include "store/statuses.h"

namespace velmorfs::store {
namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{30000};

// With prior-knowledge cleartext, an https base is reached over plain TCP
// at the same host and port.
std::string cleartextURL(std::string_view base) {
  constexpr std::string_view kTLS = "https://";
  if (!base.starts_with(kTLS)) return std::string(base);
  std::string_view rest = base.substr(kTLS.size());
  // Without a path, find gives npos; the minimum brings it back to the end, so the path appended
  // below is empty.
  const size_t end = std::min(rest.find('/'), rest.size());
  std::string authority(rest.substr(0, end));
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  // A colon inside brackets belongs to an IPv6 address: "[::1]" has no port, "[::1]:8443" has one.
  const bool hasPort =
      colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  if (!hasPort) authority += ":443";
  return "http://" + authority + std::string(rest.substr(end));
}

// Takes a block's body straight into the caller's buffer.
class blockSink final : public BodySink {
 public:
  // The buffer must hold at least kSealedSize bytes, which Get checks beforehand; anything past
  // that size is left untouched.
  explicit blockSink(std::span<uint8_t> buf) : buf_(buf.first(block::kSealedSize)) {}

  base::Error Write(const ResponseHead& head, base::ByteView data) override {
    if (head.Status != 200) return {};  // an error's body is not a block
    const size_t room = buf_.size() - filled_;
    // Copies what still fits before a longer body is refused, so the write stays within the
    // block's size.
    std::memcpy(buf_.data() + filled_, data.data(), std::min(room, data.size()));
    filled_ += std::min(room, data.size());
    if (data.size() > room) return ErrBodyLonger;
    return {};
  }

  size_t Filled() const { return filled_; }

 private:
  std::span<uint8_t> buf_;
  size_t filled_ = 0;
};

}  // namespace

Remote::Remote(std::string base, Authorizer& auth, Bytes holder,
               std::unique_ptr<Transport> transport)
    : base_(std::move(base)),
      auth_(auth),
      holder_(std::move(holder)),
      transport_(std::move(transport)) {}

base::Result<std::unique_ptr<Remote>> NewRemote(std::string_view base, Authorizer* auth,
                                                ByteView holder, std::chrono::milliseconds timeout,
                                                std::optional<TLSConfig> tls, bool cleartext) {
  if (base.empty()) return base::Fail(ErrEmptyBaseURL);
  if (auth == nullptr) return base::Fail(ErrAuthorizerAbsent);
  TransportOptions opts;
  opts.Cleartext = cleartext;
  if (!cleartext) opts.TLS = std::move(tls);
  opts.Timeout = timeout.count() == 0 ? kDefaultTimeout : timeout;
  // The authoriser is kept by reference and must outlive the client, while the holder's bytes are
  // copied.
  return std::make_unique<Remote>(cleartext ? cleartextURL(base) : std::string(base), *auth,
                                  Bytes(holder.begin(), holder.end()),
                                  std::make_unique<Transport>(std::move(opts)));
}

base::Result<HTTPResponse> Remote::send(const base::Context& ctx, const call& c) {
  // A placeholder failure, replaced by the headers or the error of the case that applies.
  base::Result<Headers> auth = base::Fail(base::Error());
  switch (c.auth) {
    case call::kRead:
      auth = auth_.ReadHeaders(c.readID);
      break;
    case call::kBatchRead:
      auth = auth_.ReadBatchHeaders(c.batch);
      break;
    case call::kWrite:
      auth = auth_.WriteHeaders(c.method, c.path, c.body.value_or(ByteView()));
      break;
  }
  if (!auth) return base::Fail(auth.error());

  HTTPRequest req;
  req.Method = c.method;
  req.URL = base_ + c.path;
  if (c.body) req.Fields["Content-Type"] = {std::string(c.contentType)};
  // Assignment replaces a field of the same name, so the order sets precedence: the call's own
  // fields win over the authoriser's, and those over Content-Type.
  for (auto& [name, values] : *auth) req.Fields[name] = std::move(values);
  for (const auto& [name, values] : c.own) req.Fields[name] = values;
  req.Body = c.body;
  req.FreshConnection = c.fresh;
  req.Sink = c.sink;
  req.Bulk = c.bulk;
  req.Timeout = c.timeout;
  VELMORFS_ASSIGN_OR_RETURN(HTTPResponse resp, transport_->Do(ctx, req));
  if (base::Error err = erreurReponse(c.endpoint, resp.Head)) return base::Fail(err);
  return resp;
}

base::Error Remote::Close() {
  transport_->CloseIdle();
  return {};
}

base::Result<size_t> Remote::Get(const base::Context& ctx, ByteView addr, std::span<uint8_t> buf) {
  VELMORFS_TRY(CheckAddress(addr));
  if (buf.size() < block::kSealedSize) {
    return base::Fail(base::Errorf("{}: {} octets, requis {}", ErrBufferTooSmall, buf.size(),
                                   block::kSealedSize));
  }
  blockSink sink(buf);
  call c = call::Read(Endpoint::kGetBlock, "GET", BlockPath(addr), addr);
  // The call holds only a pointer, so the sink has to live until send returns.
  c.sink = &sink;
  poserSansRamener(ctx, c);
  auto resp = send(ctx, c);
  if (!resp) {
    // A non-200 status writes nothing to the sink, so its mapped error is returned as it is. Only
    // a failure after some bytes have arrived is reported as a failed block read.
    if (base::Is(resp.error(), ErrBodyLonger) || sink.Filled() == 0) {
      return base::Fail(resp.error());
    }
    return base::Fail(base::Errorf("store: lecture du bloc: {}", resp.error()));
  }
  // A 200 answer may still end early; the buffer then holds only part of a block.
  if (sink.Filled() < block::kSealedSize) {
    return base::Fail(base::Errorf("store: lecture du bloc: {}", ErrUnexpectedEOF));
  }
  return block::kSealedSize;
}

base::Error Remote::Put(const base::Context& ctx, const Block& block) {
  VELMORFS_TRY(CheckAddress(block.Addr));
  if (block.Raw.size() != block::kSealedSize) {
    return base::Errorf("{}: {} octets, requis {}", ErrBlockSize, block.Raw.size(),
                        block::kSealedSize);
  }
  const call c =
      call::Write(Endpoint::kPutBlock, "PUT", BlockPath(block.Addr), block.Raw, kOctetStream);
  return errorOf(send(ctx, c));
}

base::Error Remote::Delete(const base::Context& ctx, ByteView addr) {
  VELMORFS_TRY(CheckAddress(addr));
  const call c = call::Write(Endpoint::kDeleteBlock, "DELETE", BlockPath(addr));
  return errorOf(send(ctx, c));
}

}  // namespace velmorfs::store
