// The remote store's batch-read answer: its first line is the Content-Type
// (media type parse), the rest the multipart body read with its boundary,
// fed in pieces of changing sizes. The parts read are written again as a
// plain multipart body, which must read back as the same parts.

#include <string>
#include <vector>

#include "fuzz.h"
#include "store/multipart.h"

namespace velmorfs::fuzz {

std::vector<Seed> Seeds() {
  const auto text = [](std::string_view s) { return base::Bytes(s.begin(), s.end()); };
  return {
      {"two-parts", text("multipart/mixed; boundary=frontiere\n"
                         "--frontiere\r\nContent-Type: "
                         "application/octet-stream\r\nX-Velmor-Block-Id: AAAA\r\n\r\n"
                         "bloc un\r\n--frontiere\r\nX-Velmor-Block-Id: AQEB\r\n\r\nbloc "
                         "deux\r\n--frontiere--\r\n")},
      {"preamble-epilogue",
       text("Multipart/Mixed; Boundary=\"b c\"\nprologue\r\n--b c  \r\n\r\n\r\n--b c--\r\nfin")},
      {"no-part", text("multipart/mixed; boundary=x\n--x--")},
  };
}

}  // namespace velmorfs::fuzz

namespace {

using namespace velmorfs;

struct part {
  store::PartHeaders headers;
  base::Bytes data;
};

class collector final : public store::PartHandler {
 public:
  base::Error Begin(const store::PartHeaders& h) override {
    parts.push_back({h, {}});
    return {};
  }
  base::Error Data(base::ByteView d) override {
    parts.back().data.insert(parts.back().data.end(), d.begin(), d.end());
    return {};
  }
  base::Error End() override { return {}; }
  std::vector<part> parts;
};

// Reads body in pieces; the parts when the body is whole and well formed.
bool readAll(std::string_view boundary, base::ByteView body, std::vector<part>& out) {
  constexpr size_t kPieces[] = {1, 5, 64, 3, 65536, 2};
  collector c;
  store::MultipartReader reader(boundary, c);
  size_t pos = 0;
  for (size_t turn = 0; pos < body.size(); ++turn) {
    const size_t n = std::min(body.size() - pos, kPieces[turn % std::size(kPieces)]);
    if (reader.Feed(body.subspan(pos, n))) return false;
    pos += n;
  }
  if (reader.Finish()) return false;
  out = std::move(c.parts);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  auto mt = store::ParseMediaType(in.substr(0, nl));
  if (!mt) return 0;
  auto it = mt->Params.find("boundary");
  if (it == mt->Params.end() || it->second.empty()) return 0;
  const std::string boundary = it->second;
  std::vector<part> parts;
  if (!readAll(boundary, base::ByteView(data + nl + 1, size - nl - 1), parts)) return 0;
  fuzz::Accept();

  std::string again;
  for (const part& p : parts) {
    again += "--" + boundary + "\r\n";
    for (const auto& [name, value] : p.headers) again += name + ": " + value + "\r\n";
    again += "\r\n";
    again.append(p.data.begin(), p.data.end());
    again += "\r\n";
  }
  again += "--" + boundary + "--\r\n";
  std::vector<part> back;
  VELMORFS_FUZZ_CHECK(readAll(boundary, base::AsBytes(std::string_view(again)), back));
  VELMORFS_FUZZ_CHECK(back.size() == parts.size());
  for (size_t i = 0; i < back.size(); ++i) {
    VELMORFS_FUZZ_CHECK(back[i].headers == parts[i].headers && back[i].data == parts[i].data);
  }
  return 0;
}
