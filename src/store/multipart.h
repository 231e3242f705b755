#pragma once

// A media type parser and a without-I/O reader of multipart bodies (the
// batch-read answer): bytes in, part events out.
//
//   body      = preamble "--" boundary padding CRLF part
//               *( CRLF "--" boundary padding CRLF part )
//               CRLF "--" boundary "--" epilogue
//   part      = *( name ":" value CRLF ) CRLF data
//
// The first delimiter may also open the body without a preamble.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace velmorfs::store {

// Every failure of the reader itself wraps this; a handler's errors come
// back unchanged.
inline const base::Error ErrMultipart = base::NewError("multipart: corps mal forme");

struct MediaType {
  std::string Type;                           // "type/subtype", lower case
  std::map<std::string, std::string> Params;  // names in lower case
};

base::Result<MediaType> ParseMediaType(std::string_view text);

// A part's header fields, names in lower case, in order.
using PartHeaders = std::vector<std::pair<std::string, std::string>>;

class PartHandler {
 public:
  virtual ~PartHandler() = default;
  // An error from any of these stops the reader and is returned by Feed.
  virtual base::Error Begin(const PartHeaders& headers) = 0;
  virtual base::Error Data(base::ByteView data) = 0;
  virtual base::Error End() = 0;
};

class MultipartReader {
 public:
  // Bytes of a part's header block that are accepted.
  static constexpr size_t kMaxHeaderBytes = 8192;

  MultipartReader(std::string_view boundary, PartHandler& handler);

  // Takes the next bytes of the body. A malformed body or a handler's error
  // stops the reader; later calls give the same error.
  base::Error Feed(base::ByteView data);
  // The body ended: an error unless its closing delimiter was read.
  base::Error Finish();
  bool Done() const { return state_ == state::kEpilogue; }

 private:
  enum class state { kPreamble, kAfterDelimiter, kHeaders, kData, kEpilogue, kFailed };

  base::Error step(bool& progressed);
  base::Error afterDelimiter(bool& progressed);
  base::Error headers(bool& progressed);
  base::Error data(bool& progressed);
  base::ByteView pending() const;
  void consume(size_t n);

  const std::string dashBoundary_;  // "--" boundary
  const std::string delimiter_;     // CRLF "--" boundary
  PartHandler& handler_;
  state state_ = state::kPreamble;
  bool bodyStart_ = true;  // nothing of the preamble consumed yet
  base::Error err_;
  base::Bytes buf_;
  size_t start_ = 0;  // consumed bytes at the front of buf_
};

}  // namespace velmorfs::store
