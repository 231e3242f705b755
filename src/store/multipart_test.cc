// The media type parser and the without-I/O multipart reader.

#include "store/multipart.h"

#include <gtest/gtest.h>

namespace velmorfs::store {
namespace {

// headers[i] and bodies[i] belong to the same part; ends counts the parts that were completed.
struct recorded {
  std::vector<PartHeaders> headers;
  std::vector<std::string> bodies;
  int ends = 0;
};

class partRecorder final : public PartHandler {
 public:
  base::Error Begin(const PartHeaders& h) override {
    got.headers.push_back(h);
    // Opens an empty body for the part, which Data then appends to. Data may come in several
    // pieces, and a part without data still has its entry.
    got.bodies.emplace_back();
    return {};
  }
  base::Error Data(base::ByteView d) override {
    got.bodies.back().append(reinterpret_cast<const char*>(d.data()), d.size());
    return {};
  }
  base::Error End() override {
    ++got.ends;
    return {};
  }
  recorded got;
};

// Feeds `body` in pieces of `step` bytes (0: whole), then finishes.
base::Error readAll(std::string_view body, size_t step, partRecorder& rec) {
  MultipartReader r("b0und", rec);
  // One more than the size takes the whole body in a single piece and keeps the step above zero.
  // An empty body is not fed at all and goes straight to Finish.
  if (step == 0) step = body.size() + 1;
  for (size_t at = 0; at < body.size(); at += step) {
    VELMORFS_TRY(r.Feed(base::AsBytes(body.substr(at, step))));
  }
  return r.Finish();
}

TEST(MultipartReader, PartsComeOutWhateverTheCuts) {
  // Holds the awkward cases: padding after a delimiter, a near miss ("--b0unX" shares 8 of the
  // delimiter's 9 bytes), a part whose data is a bare CRLF, and an epilogue that repeats the
  // boundary.
  const std::string body =
      "preamble line\r\n"
      "--b0und  \r\n"
      "X-Velmor-Block-Id: AAA\r\n"
      "content-type:  application/octet-stream \r\n\r\n"
      "first\r\n--b0unX body\r\n"
      "--b0und\r\n"
      "\r\n"
      "\r\n\r\n"
      "--b0und--\r\nepilogue --b0und\r\n";
  // A step of 1 cuts inside each delimiter and header line; 64 lets a piece span several of them.
  for (size_t step : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{64}}) {
    SCOPED_TRACE(step);
    partRecorder rec;
    ASSERT_FALSE(readAll(body, step, rec));
    ASSERT_EQ(rec.got.bodies.size(), 2u);
    EXPECT_EQ(rec.got.bodies[0], "first\r\n--b0unX body");
    EXPECT_EQ(rec.got.bodies[1], "\r\n");
    EXPECT_EQ(rec.got.ends, 2);
    EXPECT_EQ(rec.got.headers[0], (PartHeaders{{"x-velmor-block-id", "AAA"},
                                               {"content-type", "application/octet-stream"}}));
    EXPECT_TRUE(rec.got.headers[1].empty());
  }
}

TEST(MultipartReader, MalformedBodies) {
  struct Case {
    std::string name;
    std::string body;
    size_t parts;  // begun before the failure
  };
  // A part counts as begun once its header block is complete and valid. The body without a closing
  // delimiter therefore has one, and its error comes from Finish; the others fail before Begin is
  // called.
  const Case cases[] = {
      {"empty", "", 0},
      {"no closing delimiter", "--b0und\r\n\r\ndata", 1},
      {"ends inside headers", "--b0und\r\nX: y\r\n", 0},
      {"header without colon", "--b0und\r\nnot a header\r\n\r\nx\r\n--b0und--", 0},
      {"junk after delimiter", "--b0und junk\r\n\r\nx\r\n--b0und--", 0},
      {"headers too long",
       "--b0und\r\nX: " + std::string(MultipartReader::kMaxHeaderBytes, 'a') + "\r\n\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    partRecorder rec;
    // Pieces of 3 bytes split the delimiters here too.
    const base::Error err = readAll(c.body, 3, rec);
    EXPECT_TRUE(base::Is(err, ErrMultipart)) << (err ? err.Text() : "success");
    EXPECT_EQ(rec.got.headers.size(), c.parts);
  }
}

TEST(MultipartReader, HandlerErrorStopsTheReader) {
  // Refuses the first part. The error is a member, so the test can check that this very one comes
  // back.
  class refuse final : public PartHandler {
   public:
    base::Error Begin(const PartHeaders&) override { return stop; }
    base::Error Data(base::ByteView) override { return {}; }
    base::Error End() override { return {}; }
    base::Error stop = base::NewError("stop");
  } h;
  MultipartReader r("b", h);
  // The body is well formed, so the handler is the sole source of failure.
  const base::Error err = r.Feed(base::AsBytes("--b\r\n\r\nx\r\n--b--"));
  EXPECT_TRUE(base::Is(err, h.stop));
  EXPECT_FALSE(base::Is(err, ErrMultipart));
  // Both calls repeat the stored error, and the new bytes are not looked at.
  EXPECT_TRUE(base::Is(r.Feed(base::AsBytes("more")), h.stop));
  EXPECT_TRUE(base::Is(r.Finish(), h.stop));
}

TEST(ParseMediaType, Cases) {
  struct Case {
    std::string text;
    std::string type;  // empty: refused
    std::map<std::string, std::string> params;
  };
  // The refused texts cover a missing or empty half of the type, a parameter without a value, an
  // open quote, a name repeated in another case, text after the type without ";" and an empty
  // string.
  const Case cases[] = {
      {"multipart/mixed; boundary=abc", "multipart/mixed", {{"boundary", "abc"}}},
      {"Multipart/Form-Data;Boundary=\"a b;c\"", "multipart/form-data", {{"boundary", "a b;c"}}},
      {"application/json", "application/json", {}},
      {" text/plain ; charset=utf-8 ;", "text/plain", {{"charset", "utf-8"}}},
      {"multipart", "", {}},
      {"/mixed", "", {}},
      {"multipart/", "", {}},
      {"a/b; x", "", {}},
      {"a/b; x=\"open", "", {}},
      {"a/b; x=1; X=2", "", {}},
      {"a/b c", "", {}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto mt = ParseMediaType(c.text);
    if (c.type.empty()) {
      EXPECT_FALSE(mt);
      continue;
    }
    ASSERT_TRUE(mt) << mt.error().Text();
    EXPECT_EQ(mt->Type, c.type);
    EXPECT_EQ(mt->Params, c.params);
  }
}

}  // namespace
}  // namespace velmorfs::store
