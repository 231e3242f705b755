/*
 * Parses media type strings and cuts a multipart body, fed in pieces of any size, into Begin, Data
 * and End calls on a handler. Feed appends to a buffer and repeats step until it can go no
 * further; step acts on the current state, and the state functions consume what they have
 * understood. The state runs from preamble to delimiter, headers and data, then back to the
 * delimiter for the next part or on to the epilogue. A failure is kept and returned again by later
 * calls. Finish belongs after the last Feed, to tell a complete body from a cut one.
 */
#include "store/multipart.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace velmorfs::store {
namespace {

// The unsigned char parameter matters: tolower is undefined for negative values, which bytes above
// 0x7F can be as plain char.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// RFC 2045 token characters.
bool isToken(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// Strips spaces and tabs but not CR or LF.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Length of the token at the front, 0 if there is none. Callers compare it with the position of a
// separator to learn whether everything before that separator is a token.
size_t tokenLen(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && isToken(s[n])) ++n;
  return n;
}

// A view of the same bytes, not a copy: it is good for as long as they stay in place.
std::string_view asText(base::ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

base::Result<MediaType> ParseMediaType(std::string_view text) {
  const base::Error bad = base::Errorf("type de media mal forme: {}", base::Quote(text));
  std::string_view s = trimSpace(text);
  const size_t slash = s.find('/');
  // "/" is not a token character, so the token ends there at the latest. If it ends sooner, as in
  // "a b/c" (1 against 3), the type holds a bad character.
  if (slash == std::string_view::npos || slash == 0 || tokenLen(s) != slash) {
    return base::Fail(bad);
  }
  const size_t sub = tokenLen(s.substr(slash + 1));
  if (sub == 0) return base::Fail(bad);
  MediaType mt;
  mt.Type = lower(s.substr(0, slash + 1 + sub));
  s = trimSpace(s.substr(slash + 1 + sub));
  while (!s.empty()) {
    // After the type or a parameter nothing but ";" may follow, so "a/b c" is refused here.
    if (s.front() != ';') return base::Fail(bad);
    s = trimSpace(s.substr(1));
    if (s.empty()) break;  // a trailing ";" is tolerated
    const size_t nameLen = tokenLen(s);
    // The length is checked before s[nameLen] is read: in "a/b; x" the name runs to the end of the
    // text.
    if (nameLen == 0 || nameLen >= s.size() || s[nameLen] != '=') return base::Fail(bad);
    std::string name = lower(s.substr(0, nameLen));
    s = s.substr(nameLen + 1);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      size_t i = 1;
      for (; i < s.size() && s[i] != '"'; ++i) {
        // A backslash is dropped and the character after it taken as it is, so an escaped quote
        // does not end the value.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value.push_back(s[i]);
      }
      // Ran out of text before the closing quote.
      if (i >= s.size()) return base::Fail(bad);
      s = s.substr(i + 1);
    } else {
      const size_t n = tokenLen(s);
      if (n == 0) return base::Fail(bad);
      value = std::string(s.substr(0, n));
      s = s.substr(n);
    }
    // Names are already in lower case, so "x=1; X=2" is a duplicate and is refused rather than one
    // value winning.
    if (!mt.Params.emplace(std::move(name), std::move(value)).second) return base::Fail(bad);
    s = trimSpace(s);
  }
  return mt;
}

MultipartReader::MultipartReader(std::string_view boundary, PartHandler& handler)
    : dashBoundary_("--" + std::string(boundary)),
      delimiter_("\r\n--" + std::string(boundary)),
      handler_(handler) {}

// The view points into buf_, so it must not be used after consume or after more input is added.
base::ByteView MultipartReader::pending() const { return base::ByteView(buf_).subspan(start_); }

// Moves an offset instead of erasing, which keeps small steps cheap. n must not exceed the size of
// pending().
void MultipartReader::consume(size_t n) {
  start_ += n;
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
}

base::Error MultipartReader::Feed(base::ByteView data) {
  if (state_ == state::kFailed) return err_;
  if (state_ == state::kEpilogue) return {};  // the epilogue is ignored
  // Erases the consumed front once it is at least half the buffer, so no more bytes are moved than
  // dropped: with 600 of 1000 consumed, 400 move.
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(start_));
    start_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
  // One call may bring several parts, so steps repeat until one reports no progress, which means
  // that more input is needed.
  for (bool progressed = true; progressed && state_ != state::kEpilogue;) {
    progressed = false;
    if (base::Error err = step(progressed)) {
      state_ = state::kFailed;
      err_ = err;
      buf_.clear();
      start_ = 0;
      return err;
    }
  }
  if (state_ == state::kEpilogue) {
    buf_.clear();
    start_ = 0;
  }
  return {};
}

base::Error MultipartReader::Finish() {
  if (state_ == state::kFailed) return err_;
  if (state_ != state::kEpilogue) return base::Errorf("{}: fin de corps inattendue", ErrMultipart);
  return {};
}

base::Error MultipartReader::step(bool& progressed) {
  switch (state_) {
    case state::kPreamble: {
      const std::string_view p = asText(pending());
      // The first delimiter opens the body or follows a line of preamble.
      if (bodyStart_ && p.starts_with(dashBoundary_)) {
        consume(dashBoundary_.size());
        state_ = state::kAfterDelimiter;
        progressed = true;
        return {};
      }
      if (const size_t at = p.find(delimiter_); at != std::string_view::npos) {
        consume(at + delimiter_.size());
        state_ = state::kAfterDelimiter;
        progressed = true;
        return {};
      }
      // Keep what could still begin a delimiter.
      const size_t keep = std::min(p.size(), delimiter_.size() - 1);
      // Bytes are dropped only when more than delimiter_.size() - 1 are pending. By then there
      // were enough to test for dashBoundary_, which is two bytes shorter, so clearing bodyStart_
      // cannot miss a boundary at the start.
      if (p.size() > keep) {
        consume(p.size() - keep);
        bodyStart_ = false;
      }
      return {};
    }
    case state::kAfterDelimiter:
      return afterDelimiter(progressed);
    case state::kHeaders:
      return headers(progressed);
    case state::kData:
      return data(progressed);
    case state::kEpilogue:
    case state::kFailed:
      return {};
  }
  return {};
}

// After a delimiter: "--" closes the body; else padding and CRLF open a part.
base::Error MultipartReader::afterDelimiter(bool& progressed) {
  const std::string_view p = asText(pending());
  // Two bytes are needed to tell the closing "--" from padding or a line end.
  if (p.size() < 2) return {};
  if (p.starts_with("--")) {
    state_ = state::kEpilogue;
    progressed = true;
    return {};
  }
  size_t i = 0;
  while (i < p.size() && (p[i] == ' ' || p[i] == '\t')) ++i;
  // Bounds the padding, so a long run of blanks is not buffered without end.
  if (i > 998) return ErrMultipart;
  if (p.size() < i + 2) return {};
  if (p.substr(i, 2) != "\r\n") return ErrMultipart;
  consume(i + 2);
  state_ = state::kHeaders;
  progressed = true;
  return {};
}

base::Error MultipartReader::headers(bool& progressed) {
  const std::string_view p = asText(pending());
  size_t end = 0;
  size_t skip = 0;
  if (p.starts_with("\r\n")) {
    skip = 2;  // no header at all
  } else if (const size_t at = p.find("\r\n\r\n"); at != std::string_view::npos) {
    // end takes in the CRLF of the last header line and skip the blank line too. For "X: y" the
    // blank line is found at 4, so end is 6 and skip is 8.
    end = at + 2;
    skip = at + 4;
  } else {
    // Without this check, a block that does not end would be buffered for as long as input comes.
    if (p.size() > kMaxHeaderBytes)
      return base::Errorf("{}: en-tetes de partie trop longs", ErrMultipart);
    return {};
  }
  if (end > kMaxHeaderBytes) return base::Errorf("{}: en-tetes de partie trop longs", ErrMultipart);
  PartHeaders fields;
  std::string_view block = p.substr(0, end);
  while (!block.empty()) {
    // Found on each pass, since the block ends with CRLF.
    const size_t eol = block.find("\r\n");
    const std::string_view line = block.substr(0, eol);
    block = block.substr(eol + 2);
    const size_t colon = line.find(':');
    // A line that starts with a blank has a token length of 0, so folded header lines are refused.
    if (colon == std::string_view::npos || colon == 0 || tokenLen(line) != colon) {
      return base::Errorf("{}: ligne d en-tete {}", ErrMultipart, base::Quote(line));
    }
    fields.emplace_back(lower(line.substr(0, colon)),
                        std::string(trimSpace(line.substr(colon + 1))));
  }
  // The fields are copies, so they outlive the consumed bytes. The state is moved on before the
  // handler is called.
  consume(skip);
  state_ = state::kData;
  progressed = true;
  return handler_.Begin(fields);
}

base::Error MultipartReader::data(bool& progressed) {
  const std::string_view p = asText(pending());
  const size_t at = p.find(delimiter_);
  if (at == std::string_view::npos) {
    // All but what could be the start of the delimiter is data.
    const size_t keep = std::min(p.size(), delimiter_.size() - 1);
    const size_t give = p.size() - keep;
    // With the boundary "b0und" the delimiter has 9 bytes, so up to 8 are held back: 20 pending
    // bytes give 12, while 8 or fewer wait for more.
    if (give == 0) return {};
    const base::ByteView out = pending().first(give);
    base::Error err = handler_.Data(out);
    // Follows the handler call, because out points into the buffer.
    consume(give);
    progressed = true;
    return err;
  }
  // Skips an empty call, so a part without data gets Begin and then End.
  if (at > 0) VELMORFS_TRY(handler_.Data(pending().first(at)));
  consume(at + delimiter_.size());
  state_ = state::kAfterDelimiter;
  progressed = true;
  return handler_.End();
}

}  // namespace velmorfs::store
