#pragma once

// The remote store's HTTP/2 transport over libcurl: one multi handle driven
// by one I/O thread carries the requests of every task over a pool of
// connections, one exchange at a time on each (see newMulti). HTTP/2 only: TLS 1.3 at least with
// ALPN h2 (checked before a request goes out), or cleartext with prior knowledge. Bodies are sent
// from the caller's memory; one time limit covers a whole exchange; a cancelled context ends its
// transfer at once; nothing is retried on purpose. Internal to the store package.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "store/store.h"

namespace velmorfs::store {

// The TLS settings of the remote client; the default verifies the server
// against the system's trust store.
struct TLSConfig {
  // PEM file of the certificate authorities to trust instead.
  std::string CAFile;
};

// The status and headers of an answer, names in lower case, in order.
struct ResponseHead {
  long Status = 0;
  std::vector<std::pair<std::string, std::string>> Fields;

  // The first value of a header (lower-case name), or null.
  const std::string* Find(std::string_view name) const;
};

// Takes an answer's body as it arrives, on the transport's thread, while
// the caller waits. An error stops the transfer and becomes its result.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual base::Error Write(const ResponseHead& head, base::ByteView data) = 0;
  // The answer's status and headers have all arrived (before any body).
  virtual void Head(const ResponseHead&) {}
};

struct HTTPRequest {
  std::string_view Method;
  std::string URL;
  Headers Fields;                      // sent as given, after the transport's own
  std::optional<base::ByteView> Body;  // none: no body at all
  // A connection of its own, closed afterwards: the library then has no
  // reused connection to find dead and send the request again on.
  bool FreshConnection = false;
  // Null: the body is collected into HTTPResponse::Body.
  BodySink* Sink = nullptr;
  // Megabytes may come back (a batch of blocks): the socket is read in
  // large steps. Other exchanges keep the library's small buffer, which
  // costs nothing to set up.
  bool Bulk = false;
  // 0: the transport's limit. A negative one: none (long-lived streams).
  std::chrono::milliseconds Timeout{0};
};

struct HTTPResponse {
  ResponseHead Head;
  base::Bytes Body;  // empty when a sink took it
};

struct TransportOptions {
  std::optional<TLSConfig> TLS;
  bool Cleartext = false;
  std::chrono::milliseconds Timeout{30000};
};

class Transport {
 public:
  explicit Transport(TransportOptions opts);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One exchange. A transport failure comes back with the library's own
  // text; a cancelled context's error, or the time limit's
  // (base::ErrDeadlineExceeded), is kept as a cause.
  [[nodiscard]] base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& req);

  // Closes the connections that no transfer uses; later requests open new
  // ones.
  void CloseIdle();

 private:
  struct exchange;

  static size_t onHeader(char* p, size_t size, size_t n, void* ud);
  static size_t onBody(char* p, size_t size, size_t n, void* ud);
  static int onPrereq(void* ud, char*, char*, int, int);
  void loop(std::stop_token stop);
  void wake();
  void finish(exchange& ex, int result);
  base::Error configure(exchange& ex, const HTTPRequest& req);

  const TransportOptions opts_;
  void* multi_ = nullptr;  // CURLM*, touched by the I/O thread only (and by ~Transport)

  // Guards submitted_, cancelled_, closeIdle_ and every exchange's done
  // flag. A leaf: no library call runs under it but curl_multi_wakeup.
  std::mutex mu_;
  std::deque<std::shared_ptr<exchange>> submitted_ VELMORFS_GUARDED_BY(mu_);
  std::deque<std::shared_ptr<exchange>> cancelled_ VELMORFS_GUARDED_BY(mu_);
  bool closeIdle_ VELMORFS_GUARDED_BY(mu_) = false;
  // A pipe that wakes the I/O thread from its poll.
  int wakeRead_ = -1;
  int wakeWrite_ = -1;

  std::jthread io_ VELMORFS_GUARDED_BY(mu_);  // last: started by the first exchange
};

}  // namespace velmorfs::store
