/*
 * Checks the wire records by encoding sample values, decoding them again and feeding the decoders
 * hand-built bytes. One table, made by allRecords, supplies both the round-trip test and the test
 * that cuts or lengthens each body, so a record added there gets both. Bodies that a marshaller
 * would not produce are put together with Body and judged only by the error the decoder returns.
 * Separate tests cover what the encoders refuse, what they let through although decoding refuses
 * it, and the exact bytes of a few layouts, which a round trip alone cannot fix.
 */
#include "api/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/errors.h"
#include "base/endian.h"

namespace velmorfs::api {
namespace {

using base::Bytes;
using base::ByteView;

// Mostly different values per field, so that two fields swapped on only one side of the codec are
// likely to break the comparison. The node is a parameter so that entries of one listing can
// differ.
Attrs sampleAttrs(uint64_t node) {
  Attrs a;
  a.NodeID = node;
  a.RealSize = 70'000;
  a.AllocSize = 131'072;
  // A negative second count must come back as -1, so the codec has to keep the sign of the 64
  // bits.
  a.CreateSec = -1;
  a.CreateNs = 1;
  a.ModifySec = 1'700'000'000;
  a.ModifyNs = 2;
  a.AccessSec = 3;
  a.AccessNs = 4;
  a.MetaSec = 5;
  a.MetaNs = 6;
  a.Mode = 040755;
  a.Flags = 0x10;
  a.Type = 2;
  a.Links = 3;
  return a;
}

// Raw bodies, written field by field whatever they hold.
struct Body {
  // Cases read this member at the end of a chain. The chain yields an lvalue, so the bytes are
  // copied into the case before the temporary Body is gone.
  Bytes b;
  // The comma operator drops the appender's result and returns the Body, which is what lets calls
  // be chained. Each call appends at the current end of b, so the order of calls is the order on
  // the wire.
  Body& u8(uint8_t v) { return base::BigEndianAppender(b).U8(v), *this; }
  Body& u16(uint16_t v) { return base::BigEndianAppender(b).U16(v), *this; }
  Body& u32(uint32_t v) { return base::BigEndianAppender(b).U32(v), *this; }
  Body& u64(uint64_t v) { return base::BigEndianAppender(b).U64(v), *this; }
  Body& fill(size_t n, uint8_t v) { return b.insert(b.end(), n, v), *this; }
  // Writes the length and then really that many bytes, with no ceiling applied. A name of 766 is
  // therefore complete, and its refusal can only come from the length, not from missing bytes.
  Body& name(size_t len) { return u16(static_cast<uint16_t>(len)).fill(len, 'n'); }
  Body& attrs(const Attrs& a) {
    // The old size is taken before the buffer grows, since it marks where the record starts;
    // Marshal then fills the new tail in place. An error that tests false means success.
    const size_t at = b.size();
    b.resize(at + kAttrsSize);
    EXPECT_FALSE(a.Marshal(std::span<uint8_t>(b).subspan(at)));
    return *this;
  }
};

// One record: how to encode a value, and how to decode bytes into the same
// type and compare with that value.
struct RoundTrip {
  std::string name;
  std::function<base::Result<Bytes>()> encode;
  // Returns only the decoder's error. A value that decodes but differs is reported as a test
  // failure inside the call, so an empty error alone does not mean the values matched.
  std::function<base::Error(ByteView)> decodeAndCompare;
  // Expected length of the encoded body in bytes, written by hand in the table and not taken from
  // the encoder.
  size_t size;
};

// T is deduced from both the value and the decoder, so pairing a record with another record's
// decoder does not compile. Both closures hold their own copy of the value; for a write request
// that copies the view and not the bytes behind it.
template <class T>
RoundTrip roundTrip(std::string name, T value, base::Result<T> (*decode)(ByteView), size_t size) {
  return RoundTrip{
      std::move(name),
      [value] { return value.Marshal(); },
      [value, decode](ByteView b) -> base::Error {
        auto r = decode(b);
        if (!r) return r.error();
        // Reached only when decoding succeeded. For a cut or lengthened body the decoder is
        // expected to have returned its error before this.
        EXPECT_TRUE(*r == value);
        return {};
      },
      size,
  };
}

// Exactly the longest name accepted; the refusal cases use 766, one byte more.
const std::string kLongest(765, 'L');
// A write request views its data: kept here for as long as the cases.
const Bytes kWriteData{1, 0, 2, 0, 3};
// Name lengths count UTF-8 bytes, not characters: 2 + 1 + 2 + 4 = 9. If this text is edited, a hex
// digit placed straight after an \x escape would be read as part of that escape.
const std::string kAccents = "\xc3\xa9t\xc3\xa9.txt";  // "été.txt", 9 bytes

// Sizes are spelled as fixed part plus variable parts. The name list is 4 + (2 + 6) + 2 + (2 +
// 765) = 781 bytes, its empty name still costing a length field. In the listing, an entry takes 2
// + name + 88 + 8 bytes, so 99 for "a" and 107 for the 9-byte name. Values must pass the decoders'
// checks (non-zero handle where one is required, lengths within the ceiling), because the tests
// expect the whole body to be accepted.
std::vector<RoundTrip> allRecords() {
  return {
      roundTrip("OpenRequest", OpenRequest{11, 0x80000000, 7}, UnmarshalOpenRequest, 16),
      roundTrip("ReadRequest", ReadRequest{NewHandle(3, 9), 1ULL << 40, 1'048'576},
                UnmarshalReadRequest, 24),
      roundTrip("WriteRequest", WriteRequest{5, 65'535, kWriteData}, UnmarshalWriteRequest, 25),
      roundTrip("WriteRequest empty", WriteRequest{5, 0, {}}, UnmarshalWriteRequest, 20),
      roundTrip("HandleRequest", HandleRequest{UINT64_MAX}, UnmarshalHandleRequest, 8),
      roundTrip("TruncateRequest", TruncateRequest{1, 99}, UnmarshalTruncateRequest, 16),
      roundTrip("NodeRequest", NodeRequest{0}, UnmarshalNodeRequest, 8),
      roundTrip("SetattrRequest", SetattrRequest{12, 63, sampleAttrs(12), 4},
                UnmarshalSetattrRequest, 112),
      roundTrip("SetattrRequest without handle", SetattrRequest{12, 1, sampleAttrs(12), 0},
                UnmarshalSetattrRequest, 112),
      roundTrip("XattrRequest", XattrRequest{8, "user.tag", Bytes{9, 8, 7}, 2},
                UnmarshalXattrRequest, 22 + 8 + 3),
      roundTrip("XattrRequest for a read", XattrRequest{8, "user.tag", {}, 0},
                UnmarshalXattrRequest, 22 + 8),
      roundTrip("LookupRequest longest name", LookupRequest{1, kLongest}, UnmarshalLookupRequest,
                10 + 765),
      roundTrip("LookupRequest empty name", LookupRequest{1, ""}, UnmarshalLookupRequest, 10),
      roundTrip("ReaddirRequest", ReaddirRequest{1, 77, 4096}, UnmarshalReaddirRequest, 24),
      roundTrip("CreateRequest", CreateRequest{1, kAccents, 0644, 3, 5}, UnmarshalCreateRequest,
                22 + 9),
      roundTrip("UnlinkRequest", UnlinkRequest{1, "a", 6, 40}, UnmarshalUnlinkRequest, 26 + 1),
      roundTrip("RenameRequest", RenameRequest{1, "old", 2, kAccents, 1, 7, 41},
                UnmarshalRenameRequest, 40 + 3 + 9),
      roundTrip("OpenResponse", OpenResponse{NewHandle(0, 1), sampleAttrs(3)},
                UnmarshalOpenResponse, 96),
      roundTrip("ReadResponse", ReadResponse{Bytes{0, 1, 2}}, UnmarshalReadResponse, 7),
      roundTrip("ReadResponse empty", ReadResponse{}, UnmarshalReadResponse, 4),
      roundTrip("CountResponse", CountResponse{1'048'572}, UnmarshalCountResponse, 4),
      roundTrip("AttrsResponse", AttrsResponse{sampleAttrs(5)}, UnmarshalAttrsResponse, 88),
      roundTrip("XattrListResponse", XattrListResponse{{"user.a", "", kLongest}},
                UnmarshalXattrListResponse, 4 + 8 + 2 + 767),
      roundTrip("StatfsResponse", StatfsResponse{1ULL << 50, 1ULL << 40, 0, 0, 65'536, 1'020},
                UnmarshalStatfsResponse, 40),
      roundTrip("ReaddirResponse",
                ReaddirResponse{{{"a", sampleAttrs(2), 0}, {kAccents, sampleAttrs(3), 9}}, true},
                UnmarshalReaddirResponse, 8 + 99 + 107),
      roundTrip("ReaddirResponse empty", ReaddirResponse{{}, false}, UnmarshalReaddirResponse, 8),
  };
}

// Comparing the size as well catches a field that encoder and decoder both forget or both widen,
// which would still round-trip.
TEST(RecordsTest, EveryRecordRoundTripsAtItsSize) {
  for (const RoundTrip& rt : allRecords()) {
    SCOPED_TRACE(rt.name);
    auto body = rt.encode();
    // Stops the test here because the next lines dereference the result.
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(body->size(), rt.size);
    const base::Error err = rt.decodeAndCompare(*body);
    EXPECT_FALSE(err) << err.Text();
  }
}

// Decoders must report missing bytes as such at whichever field the cut falls, including inside a
// length, a name or a nested attribute record.
TEST(RecordsTest, EveryRecordRefusesEveryCutAndATrailingByte) {
  for (const RoundTrip& rt : allRecords()) {
    SCOPED_TRACE(rt.name);
    auto body = rt.encode();
    ASSERT_TRUE(body);
    // Runs from the empty body to one byte short of the full one: a 24-byte read request is tried
    // at lengths 0 to 23.
    for (size_t n = 0; n < body->size(); ++n) {
      const base::Error err = rt.decodeAndCompare(ByteView(*body).first(n));
      ASSERT_TRUE(base::Is(err, ErrShortBuffer)) << "cut at " << n << ": " << err.Text();
    }
    // The added byte is zero, so even harmless-looking padding has to be refused, and the message
    // must count exactly one excess byte.
    Bytes longer = *body;
    longer.push_back(0);
    const base::Error err = rt.decodeAndCompare(longer);
    EXPECT_TRUE(base::Is(err, ErrExcessBytes)) << err.Text();
    EXPECT_EQ(err.Text(), "api: octets excedentaires: 1 octets excedentaires");
  }
}

// Decodes and drops the record: only the verdict matters here.
template <class T>
std::function<base::Error(ByteView)> verdict(base::Result<T> (*decode)(ByteView)) {
  // Reduces decoders of different record types to one signature, so that they fit in a single
  // table.
  return [decode](ByteView b) -> base::Error {
    auto r = decode(b);
    return r ? base::Error() : r.error();
  };
}

// Several bodies break two rules at once, and the expected error fixes which check comes first: a
// zero handle wins over a bad length, and a length over the ceiling wins over bad reserved bytes
// or absent data. Reserved offsets count from the start of the body. In a read request the
// reserved bytes begin at 8 + 8 + 4 = 20, so setting the second one gives offset 21.
TEST(RecordsTest, StrictDecodeRefusals) {
  const base::Error accepted;
  const struct Case {
    const char* what;
    std::function<base::Error(ByteView)> decode;
    Bytes body;
    base::Error want;  // empty: accepted
    const char* text;  // checked when not empty
  } cases[] = {
      // A zero handle is refused as soon as it is read, whatever follows.
      {"read, zero handle, bad rest", verdict(UnmarshalReadRequest),
       Body().u64(0).u64(1).u32(0xFFFFFFFF).fill(4, 0xFF).b, ErrInvalidHandle,
       "api: handle invalide"},
      {"read, 8 zero bytes", verdict(UnmarshalReadRequest), Bytes(8, 0), ErrInvalidHandle, ""},
      {"write, zero handle", verdict(UnmarshalWriteRequest), Body().u64(0).b, ErrInvalidHandle, ""},
      {"handle, zero", verdict(UnmarshalHandleRequest), Bytes(8, 0), ErrInvalidHandle, ""},
      {"truncate, zero handle", verdict(UnmarshalTruncateRequest), Body().u64(0).u64(5).b,
       ErrInvalidHandle, ""},
      {"open answer, zero handle", verdict(UnmarshalOpenResponse),
       Body().u64(0).attrs(sampleAttrs(1)).b, ErrInvalidHandle, ""},
      {"setattr, zero handle is none", verdict(UnmarshalSetattrRequest),
       Body().u64(1).u32(0).u32(0).attrs(sampleAttrs(1)).u64(0).b, accepted, ""},

      // Lengths above 1 MiB, refused before what follows them.
      {"read, length at the ceiling", verdict(UnmarshalReadRequest),
       Body().u64(1).u64(0).u32(1'048'576).u32(0).b, accepted, ""},
      {"read, length over, bad reserved", verdict(UnmarshalReadRequest),
       Body().u64(1).u64(0).u32(1'048'577).fill(4, 0xFF).b, ErrFrameCap,
       "api: cadre au-dela du plafond: 1048577 octets, plafond 1048576"},
      {"write, data length over, no data", verdict(UnmarshalWriteRequest),
       Body().u64(1).u64(0).u32(1'048'577).b, ErrFrameCap, ""},
      {"xattr, value length over", verdict(UnmarshalXattrRequest),
       Body().u64(1).name(1).u32(1'048'577).b, ErrFrameCap, ""},
      {"read answer, length over", verdict(UnmarshalReadResponse), Body().u32(1'048'577).b,
       ErrFrameCap, ""},

      // Data that does not match its length.
      {"write, 9 of 10 bytes", verdict(UnmarshalWriteRequest),
       Body().u64(1).u64(0).u32(10).fill(9, 1).b, ErrShortBuffer, ""},
      {"write, 11 of 10 bytes", verdict(UnmarshalWriteRequest),
       Body().u64(1).u64(0).u32(10).fill(11, 1).b, ErrExcessBytes,
       "api: octets excedentaires: 1 octets excedentaires"},
      {"getxattr without a handle", verdict(UnmarshalXattrRequest), Body().u64(1).name(4).u32(0).b,
       ErrShortBuffer, ""},
      {"open, 17 bytes", verdict(UnmarshalOpenRequest), Bytes(17, 1), ErrExcessBytes, ""},
      {"name list, count above its names", verdict(UnmarshalXattrListResponse),
       Body().u32(3).name(2).b, ErrShortBuffer, ""},
      {"listing, huge count and nothing", verdict(UnmarshalReaddirResponse),
       Body().u32(0xFFFFFFFF).u8(1).fill(3, 0).b, ErrShortBuffer, ""},

      // Reserved bytes, reported at their offset in the body, or in the
      // embedded record.
      {"read, reserved", verdict(UnmarshalReadRequest),
       Body().u64(1).u64(0).u32(1).u8(0).u8(1).u16(0).b, ErrReservedZone,
       "api: zone reservee non nulle: offset 21"},
      {"readdir, reserved", verdict(UnmarshalReaddirRequest),
       Body().u64(1).u64(0).u32(0).u16(0).u8(0).u8(9).b, ErrReservedZone,
       "api: zone reservee non nulle: offset 23"},
      {"setattr, reserved", verdict(UnmarshalSetattrRequest),
       Body().u64(1).u32(1).u8(0).u8(1).u16(0).attrs(sampleAttrs(1)).u64(0).b, ErrReservedZone,
       "api: zone reservee non nulle: offset 13"},
      {"setattr, reserved in its attributes", verdict(UnmarshalSetattrRequest),
       [] {
         Bytes b = Body().u64(1).u32(1).u32(0).attrs(sampleAttrs(1)).u64(0).b;
         // The attributes start after 8 + 4 + 4 = 16 bytes, so this sets byte 100 of the body. The
         // message is expected to say 84, the offset within the attribute record.
         b[16 + 84] = 1;
         return b;
       }(),
       ErrReservedZone, "api: zone reservee non nulle: offset 84"},
      {"listing, reserved", verdict(UnmarshalReaddirResponse),
       Body().u32(0).u8(1).u8(0).u8(0).u8(2).b, ErrReservedZone,
       "api: zone reservee non nulle: offset 7"},

      // Names: 765 bytes pass, a length of 766 is refused.
      {"lookup, 765", verdict(UnmarshalLookupRequest), Body().u64(1).name(765).b, accepted, ""},
      {"lookup, 766", verdict(UnmarshalLookupRequest), Body().u64(1).name(766).b, ErrNameTooLong,
       "api: nom trop long: 766 octets, plafond 765"},
      {"unlink, 766", verdict(UnmarshalUnlinkRequest), Body().u64(1).name(766).u64(0).u64(0).b,
       ErrNameTooLong, ""},
      {"rename, second name 766", verdict(UnmarshalRenameRequest),
       Body().u64(1).name(1).u64(2).name(766).u32(0).u64(0).u64(0).b, ErrNameTooLong, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const base::Error err = c.decode(c.body);
    // An empty expected error marks a body that must decode; the checks below need a real error,
    // hence the continue.
    if (!c.want) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, c.want)) << err.Text();
    // Cases with an empty text check only the kind of error, not its wording.
    if (*c.text != '\0') {
      EXPECT_EQ(err.Text(), c.text);
    }
  }
}

// The list, listing and rename cases put the long name second, after a valid one, so an encoder
// that checked only the first name would fail here.
TEST(RecordsTest, EncoderRefusals) {
  // Captured by reference in the closures below, which is sound because they run before this
  // function returns.
  const std::string tooLong(766, 'x');
  const struct {
    const char* what;
    std::function<base::Result<Bytes>()> encode;
    base::Error want;
  } cases[] = {
      {"read answer over 1 MiB", [] { return ReadResponse{Bytes(1'048'577)}.Marshal(); },
       ErrFrameCap},
      {"name list",
       [&] {
         return XattrListResponse{{"a", tooLong}}.Marshal();
       },
       ErrNameTooLong},
      {"listing",
       [&] {
         return ReaddirResponse{{{"a", {}, 0}, {tooLong, {}, 0}}, true}.Marshal();
       },
       ErrNameTooLong},
      {"lookup",
       [&] {
         return LookupRequest{1, tooLong}.Marshal();
       },
       ErrNameTooLong},
      {"xattr",
       [&] {
         return XattrRequest{1, tooLong, {}, 0}.Marshal();
       },
       ErrNameTooLong},
      {"create",
       [&] {
         return CreateRequest{1, tooLong, 0, 0, 0}.Marshal();
       },
       ErrNameTooLong},
      {"unlink",
       [&] {
         return UnlinkRequest{1, tooLong, 0, 0}.Marshal();
       },
       ErrNameTooLong},
      {"rename", [&] { return RenameRequest{1, "a", 2, tooLong, 0, 0, 0}.Marshal(); },
       ErrNameTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.encode();
    // The error is read only once the encoding is known to have failed.
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), c.want)) << r.error().Text();
  }

  // The ceiling itself is still allowed: 1,048,576 data bytes plus the 4-byte length, 1,048,580 in
  // all.
  auto full = ReadResponse{Bytes(1'048'576, 7)}.Marshal();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 4u + 1'048'576);
}

// Encoding a zero handle or an oversized read length must succeed, and the refusal must come from
// the decoder. Adding these checks to the request encoders would break this test.
TEST(RecordsTest, ClientCanSendWhatTheDaemonRefuses) {
  auto zero = HandleRequest{0}.Marshal();
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, Bytes(8, 0));
  EXPECT_TRUE(base::Is(UnmarshalHandleRequest(*zero).error(), ErrInvalidHandle));

  auto over = ReadRequest{1, 0, 1'048'577}.Marshal();
  ASSERT_TRUE(over);
  EXPECT_TRUE(base::Is(UnmarshalReadRequest(*over).error(), ErrFrameCap));
}

// Compares with literal hex because a wrong byte order or field order shared by encoder and
// decoder would pass every round trip.
TEST(RecordsTest, Layouts) {
  auto empty = ReaddirResponse{{}, true}.Marshal();
  ASSERT_TRUE(empty);
  EXPECT_EQ(base::Hex(*empty),
            "00000000"
            "01"
            "000000");

  // Two-byte values such as 0x0102 show the byte order. The handle comes last, after the value
  // bytes, for a total of 22 + 2 + 1 = 25 bytes.
  auto xattr = XattrRequest{0x0102, "ab", Bytes{0xCC}, 0x0304}.Marshal();
  ASSERT_TRUE(xattr);
  EXPECT_EQ(base::Hex(*xattr),
            "0000000000000102"
            "0002"
            "6162"
            "00000001"
            "cc"
            "0000000000000304");

  // Total and free differ so that a swap shows; 65,536 is 00010000 and 1,020 is 000003fc.
  auto statfs = StatfsResponse{1, 2, 0, 0, 65'536, 1'020}.Marshal();
  ASSERT_TRUE(statfs);
  EXPECT_EQ(base::Hex(*statfs),
            "0000000000000001"
            "0000000000000002"
            "0000000000000000"
            "0000000000000000"
            "00010000"
            "000003fc");

  // Eof is one byte after the count; any non-zero value ends the listing.
  auto eof = UnmarshalReaddirResponse(Body().u32(0).u8(2).fill(3, 0).b);
  // The byte here is 2, a value the round trips do not cover, since the encoder writes 01 for a
  // true Eof.
  ASSERT_TRUE(eof);
  EXPECT_TRUE(eof->Eof);
}

}  // namespace
}  // namespace velmorfs::api
