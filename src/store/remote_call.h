#pragma once

// One request of the remote client as its operations describe it, before
// authorisation. Internal to the store package.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "store/remote.h"
#include "store/statuses.h"

namespace velmorfs::store {

inline constexpr std::string_view kOctetStream = "application/octet-stream";
inline constexpr std::string_view kJSON = "application/json";

struct Remote::call {
  enum Auth { kRead, kBatchRead, kWrite };

  // A read authorised by the capability of one identifier.
  static call Read(Endpoint ep, std::string_view method, std::string path, ByteView id) {
    call c;
    c.endpoint = ep;
    c.method = method;
    c.path = std::move(path);
    c.auth = kRead;
    c.readID = id;
    return c;
  }
  // A signed request, with or without a body.
  static call Write(Endpoint ep, std::string_view method, std::string path,
                    std::optional<ByteView> body = std::nullopt,
                    std::string_view contentType = {}) {
    call c;
    c.endpoint = ep;
    c.method = method;
    c.path = std::move(path);
    c.auth = kWrite;
    c.body = body;
    c.contentType = contentType;
    return c;
  }

  Endpoint endpoint = Endpoint::kGetBlock;
  std::string_view method;
  std::string path;  // from "/fs/v1" on: what a signature covers
  Auth auth = kRead;
  ByteView readID;                 // kRead
  std::span<const Address> batch;  // kBatchRead
  std::optional<ByteView> body;
  std::string_view contentType;  // with a body
  Headers own;                   // the endpoint's own, added after authorisation
  bool fresh = false;            // a connection of its own
  BodySink* sink = nullptr;
  bool bulk = false;                     // megabytes may come back
  std::chrono::milliseconds timeout{0};  // 0: the client's; negative: none
};

// The error of a request whose answer's body serves nothing.
inline base::Error errorOf(const base::Result<HTTPResponse>& r) {
  return r ? base::Error() : r.error();
}

inline std::string BlockPath(ByteView addr) { return "/fs/v1/blocks/" + base::Base64URL(addr); }

// Block reads under the no-bring-back flag ask the store to leave set-aside
// blocks where they are.
inline void poserSansRamener(const base::Context& ctx, Remote::call& c) {
  if (EstSansRamener(ctx)) c.own["X-Velmor-Sans-Ramener"] = {"1"};
}

}  // namespace velmorfs::store
