#include "store/http2.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <unordered_map>

#include "base/log.h"
#include "base/tasks.h"
#include "crypto/tls.h"
#include "store/errors.h"

namespace velmorfs::store {
namespace {

// How long the I/O thread sleeps when nothing happens; a submission or a
// cancel wakes it at once through its pipe.
constexpr int kIdlePollMillis = 1000;

void globalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) base::Fatal(fmt::format("libcurl: {}", curl_easy_strerror(rc)));
}

// Connections kept open for later exchanges once theirs have ended.
constexpr long kKeptConnections = 32;
// Bytes taken from the socket per read for a bulk exchange: with the
// library's 16 KiB, a batch of 4 MiB costs hundreds of reads and polls of
// the I/O thread. Sends keep the library's buffer: with one of 2 MiB, a
// long run of batch writes on the development store once ended in a stream
// reset (PROTOCOL_ERROR) whose cause was not found.
constexpr long kReadBuffer = 512 * 1024;

CURLM* newMulti() {
  CURLM* m = curl_multi_init();
  if (m == nullptr) base::Fatal("libcurl: curl_multi_init");
  // One exchange at a time per connection. This libcurl, when several
  // streams share a connection, can leave one stream's answer unread: a
  // transfer whose buffer had filled stops the reading of the connection's
  // input midway, and if it then ends at its announced length the rest of
  // that input (other streams' frames) waits for new bytes on the socket,
  // or for those exchanges' time limit.
  curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, kKeptConnections);
  return m;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

const std::string* ResponseHead::Find(std::string_view name) const {
  for (const auto& [k, v] : Fields) {
    if (k == name) return &v;
  }
  return nullptr;
}

struct Transport::exchange {
  ~exchange() {
    curl_slist_free_all(fields);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  CURL* easy = nullptr;
  curl_slist* fields = nullptr;
  BodySink* sink = nullptr;
  HTTPResponse resp;
  bool statusKnown = false;
  base::Error sinkErr;   // the sink's refusal
  base::Error protoErr;  // the pre-request protocol check's refusal
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  CURLcode result = CURLE_OK;
  bool aborted = false;  // ended by its context
  // Under Transport::mu_.
  bool done = false;
  bool cancelled = false;
  std::condition_variable cv;
};

size_t Transport::onHeader(char* p, size_t size, size_t n, void* ud) {
  auto& ex = *static_cast<exchange*>(ud);
  auto& resp = ex.resp;
  const std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    resp.Head.Fields.clear();  // a new answer (after an interim one)
  } else if (trim(line).empty()) {
    curl_easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &resp.Head.Status);
    // An interim answer's headers end too; only a final one is told.
    if (ex.sink != nullptr && resp.Head.Status >= 200) ex.sink->Head(resp.Head);
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(trim(line.substr(0, colon)));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    resp.Head.Fields.emplace_back(std::move(name), std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

Transport::Transport(TransportOptions opts) : opts_(std::move(opts)) {
  globalInit();
  multi_ = newMulti();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) base::Fatal("pipe2: transport du magasin");
  wakeRead_ = fds[0];
  wakeWrite_ = fds[1];
}

Transport::~Transport() {
  io_.request_stop();
  wake();
  if (io_.joinable()) io_.join();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void Transport::wake() {
  const char b = 1;
  // A full pipe already holds a wake-up.
  while (::write(wakeWrite_, &b, 1) < 0 && errno == EINTR) {
  }
}

void Transport::CloseIdle() {
  {
    std::scoped_lock lock(mu_);
    closeIdle_ = true;
  }
  wake();
}

void Transport::finish(exchange& ex, int result) {
  ex.result = static_cast<CURLcode>(result);
  {
    std::scoped_lock lock(mu_);
    ex.done = true;
  }
  ex.cv.notify_all();
}

void Transport::loop(std::stop_token stop) {
  auto* m = static_cast<CURLM*>(multi_);
  std::unordered_map<exchange*, std::shared_ptr<exchange>> active;
  while (!stop.stop_requested()) {
    std::deque<std::shared_ptr<exchange>> added, cancelled;
    bool closeIdle = false;
    {
      std::scoped_lock lock(mu_);
      added.swap(submitted_);
      cancelled.swap(cancelled_);
      closeIdle = std::exchange(closeIdle_, false);
    }
    for (auto& ex : added) {
      curl_multi_add_handle(m, ex->easy);
      active.emplace(ex.get(), ex);
    }
    for (auto& ex : cancelled) {
      auto it = active.find(ex.get());
      if (it == active.end()) continue;  // already finished
      curl_multi_remove_handle(m, ex->easy);
      ex->aborted = true;
      finish(*ex, CURLE_ABORTED_BY_CALLBACK);
      active.erase(it);
    }
    if (closeIdle && active.empty()) {
      // Every connection of the cache is idle: drop them all.
      curl_multi_cleanup(m);
      m = newMulti();
      multi_ = m;
    }

    int running = 0;
    curl_multi_perform(m, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      char* priv = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
      curl_multi_remove_handle(m, easy);
      auto* ex = reinterpret_cast<exchange*>(priv);
      auto it = active.find(ex);
      if (it == active.end()) continue;
      finish(*ex, rc);
      active.erase(it);
    }

    curl_waitfd extra{};
    extra.fd = wakeRead_;
    extra.events = CURL_WAIT_POLLIN;
    curl_multi_poll(m, &extra, 1, kIdlePollMillis, nullptr);
    if (extra.revents != 0) {
      char buf[64];
      while (::read(wakeRead_, buf, sizeof buf) > 0) {
      }
    }
  }
  for (auto& [ex, keep] : active) {
    curl_multi_remove_handle(m, ex->easy);
    ex->aborted = true;
    finish(*ex, CURLE_ABORTED_BY_CALLBACK);
  }
}

base::Error Transport::configure(exchange& ex, const HTTPRequest& req) {
  CURL* e = curl_easy_init();
  if (e == nullptr) return base::NewError("store: curl_easy_init");
  ex.easy = e;
  ex.sink = req.Sink;
  curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<char*>(&ex));
  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex.errbuf.data());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // The path sent is the path signed.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  // No proxy from the environment: the store is reached directly.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (opts_.Cleartext) {
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
  } else {
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
    if (opts_.TLS && !opts_.TLS->CAFile.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, opts_.TLS->CAFile.c_str());
    }
    // The library offers HTTP/1.1 beside h2 and would speak it if the
    // server chose it: the choice is checked before the request is sent.
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &ex);
  }
  // This libcurl loses every request after the first on a reused
  // prior-knowledge cleartext connection: cleartext (a development setting)
  // opens a connection per request.
  if (req.FreshConnection || opts_.Cleartext) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  const auto limit = req.Timeout.count() == 0 ? opts_.Timeout : req.Timeout;
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(limit.count(), 0)));
  if (req.Bulk) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReadBuffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);

  if (req.Method == "GET" && !req.Body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.Body) {
      // Sent from the caller's memory, which outlives the exchange.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(req.Body->data()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body->size()));
    }
    if (req.Method != "POST" || !req.Body) {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(req.Method).c_str());
    }
  }

  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  list = curl_slist_append(list, "Accept:");
  for (const auto& [name, values] : req.Fields) {
    for (const std::string& v : values) list = curl_slist_append(list, (name + ": " + v).c_str());
  }
  ex.fields = list;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  return {};
}

base::Result<HTTPResponse> Transport::Do(const base::Context& ctx, const HTTPRequest& req) {
  if (base::Error err = ctx.Err()) {
    return base::Fail(base::Errorf("{} {}: {}", req.Method, req.URL, err));
  }
  auto ex = std::make_shared<exchange>();
  VELMORFS_TRY(configure(*ex, req));
  {
    std::scoped_lock lock(mu_);
    // Started with the first exchange; one the system refuses fails this
    // exchange, and the next tries again.
    if (!io_.joinable()) {
      if (base::Error err = base::StartThread(io_, [this](std::stop_token st) { loop(st); })) {
        return base::Fail(base::Errorf("{} {}: {}", req.Method, req.URL, err));
      }
    }
    submitted_.push_back(ex);
  }
  wake();
  {
    base::Context::Registration reg = ctx.OnDone([this, ex] {
      {
        std::scoped_lock lock(mu_);
        if (ex->done || ex->cancelled) return;
        ex->cancelled = true;
        cancelled_.push_back(ex);
      }
      wake();
    });
    std::unique_lock lock(mu_);
    ex->cv.wait(lock, [&] { return ex->done; });
  }

  if (ex->aborted) {
    const base::Error why = ctx.Err() ? ctx.Err() : base::ErrCanceled;
    return base::Fail(base::Errorf("{} {}: {}", req.Method, req.URL, why));
  }
  if (ex->sinkErr) return base::Fail(ex->sinkErr);
  if (ex->protoErr) return base::Fail(ex->protoErr);
  if (ex->result == CURLE_OPERATION_TIMEDOUT) {
    return base::Fail(base::Errorf("{} {}: {} ({})", req.Method, req.URL, base::ErrDeadlineExceeded,
                                   ex->errbuf.data()));
  }
  if (ex->result != CURLE_OK) {
    const char* text = ex->errbuf[0] != '\0' ? ex->errbuf.data() : curl_easy_strerror(ex->result);
    return base::Fail(base::Errorf("{} {}: {}", req.Method, req.URL, text));
  }
  long version = 0;
  curl_easy_getinfo(ex->easy, CURLINFO_HTTP_VERSION, &version);
  if (version != CURL_HTTP_VERSION_2_0) {
    return base::Fail(base::Errorf("{} {}: {}", req.Method, req.URL, ErrNotHTTP2));
  }
  long status = 0;
  curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
  ex->resp.Head.Status = status;
  return std::move(ex->resp);
}

size_t Transport::onBody(char* p, size_t size, size_t n, void* ud) {
  auto& ex = *static_cast<exchange*>(ud);
  if (!ex.statusKnown) {
    curl_easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &ex.resp.Head.Status);
    ex.statusKnown = true;
  }
  const base::ByteView data(reinterpret_cast<const uint8_t*>(p), size * n);
  if (ex.sink == nullptr) {
    ex.resp.Body.insert(ex.resp.Body.end(), data.begin(), data.end());
  } else if (base::Error err = ex.sink->Write(ex.resp.Head, data)) {
    ex.sinkErr = err;
    return 0;  // ends the transfer
  }
  return size * n;
}

int Transport::onPrereq(void* ud, char*, char*, int, int) {
  auto& ex = *static_cast<exchange*>(ud);
  curl_tlssessioninfo* info = nullptr;
  std::string alpn;
  if (curl_easy_getinfo(ex.easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info != nullptr &&
      info->backend == CURLSSLBACKEND_OPENSSL) {
    alpn = crypto::NegotiatedALPN(info->internals);
  }
  if (alpn == "h2") return CURL_PREREQFUNC_OK;
  ex.protoErr = base::Errorf("{} (ALPN {})", ErrNotHTTP2, base::Quote(alpn));
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace velmorfs::store
