/*
 * Pins the wire format of headers, key requests and key answers: byte offsets, round trips, size
 * limits, and which error wins when an input has several faults. Inputs that the marshalling code
 * refuses to produce are built by hand, either field by field or by overwriting part of a valid
 * body. Several checks compare the full error text, so rewording a message in the code breaks
 * them.
 */
#include "junction/messages.h"

#include <gtest/gtest.h>

#include "base/endian.h"
#include "junction/errors.h"
#include "junction/key_request_test.h"

namespace velmorfs::junction {
namespace {

using base::Bytes;

// Writes the four header fields unchecked, so a test can build headers that MarshalHeader refuses
// or cannot express, such as a non-zero reserved zone.
Bytes header(uint32_t bodyLen, uint16_t op, uint16_t reserved, uint64_t id) {
  Bytes b;
  base::BigEndianAppender w(b);
  w.U32(bodyLen);
  w.U16(op);
  w.U16(reserved);
  w.U64(id);
  return b;
}

// The identifier's eight bytes all differ, so a wrong byte order would show. The expected
// operation is the literal 3, which pins the wire value apart from the constant's name.
TEST(Header, MarshalLayoutAndRoundTrip) {
  Bytes buf(kHeaderLen);
  ASSERT_FALSE(MarshalHeader(buf, kOpKeepalive, 0x0102030405060708, 8192));
  EXPECT_EQ(buf, header(8192, 3, 0, 0x0102030405060708));
  auto h = UnmarshalHeader(buf);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Op, kOpKeepalive);
  EXPECT_EQ(h->RequestID, 0x0102030405060708u);
  EXPECT_EQ(h->BodyLen, 8192u);
}

// Both inputs miss their limit by one: 15 bytes of buffer for 16, and a body of 8193 for 8192.
TEST(Header, MarshalRefusesShortBufferAndLargeBody) {
  Bytes small(15);
  auto err = MarshalHeader(small, kOpKeepalive, 1, 0);
  EXPECT_TRUE(base::Is(err, ErrShortBuffer));
  EXPECT_EQ(err.Text(), "junction: tampon trop court: 15 octets, requis 16");

  Bytes buf(kHeaderLen);
  err = MarshalHeader(buf, kOpKeyRequest, 1, 8193);
  EXPECT_TRUE(base::Is(err, ErrBeyondCap));
  EXPECT_EQ(err.Text(), "junction: cadre au-dela du plafond: 8193 octets, plafond 8192");
}

// Entries with one fault pin each check; entries with two or three pin the order of the checks.
// Reserved values 0x0001 and 0x8000 touch the lowest and highest bit, so both bytes of the zone
// must be read.
TEST(Header, UnmarshalFaultsInOrder) {
  struct Case {
    const char* name;
    Bytes in;
    base::Error want;
  };
  const Case cases[] = {
      {"15 bytes", Bytes(15, 0), ErrShortBuffer},
      {"body 8193", header(8193, kOpReply, 0, 1), ErrBeyondCap},
      // The body length is checked before the operation and the reserved zone.
      {"body 8193, bad op, reserved", header(8193, 4, 1, 1), ErrBeyondCap},
      {"op 0", header(0, 0, 0, 1), ErrUnknownOperation},
      {"op 4", header(0, 4, 0, 1), ErrUnknownOperation},
      {"op 0xFFFE", header(0, 0xFFFE, 0, 1), ErrUnknownOperation},
      {"bad op before reserved", header(0, 4, 1, 1), ErrUnknownOperation},
      {"reserved 0x0001", header(0, kOpReply, 1, 1), ErrReservedZone},
      {"reserved 0x8000", header(0, kOpReply, 0x8000, 1), ErrReservedZone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = UnmarshalHeader(c.in);
    ASSERT_FALSE(h);
    EXPECT_TRUE(base::Is(h.error(), c.want)) << h.error().Text();
  }
  // The operation is printed as four hex digits, padded with zeros.
  EXPECT_EQ(UnmarshalHeader(header(0, 4, 0, 1)).error().Text(),
            "junction: operation inconnue: 0x0004");
}

TEST(Header, ExactlyFourOperationsAreValid) {
  int valid = 0;
  // The loop variable is wider than Operation on purpose: a 16-bit one would wrap from 0xFFFF to 0
  // and the loop would not end.
  for (uint32_t op = 0; op <= 0xFFFF; ++op) valid += ValidOperation(static_cast<Operation>(op));
  EXPECT_EQ(valid, 4);
  for (Operation op : {kOpKeyRequest, kOpReserved, kOpKeepalive, kOpReply}) {
    EXPECT_TRUE(ValidOperation(op));
    EXPECT_TRUE(UnmarshalHeader(header(0, op, 0, 9)));
  }
}

// The name is replaced by three different letters so that their order is checked too. The size is
// 32 + 32 + 2 + 3 = 69.
TEST(KeyRequest, LayoutAndRoundTrip) {
  KeyRequest req = request(3);
  req.Name = "abc";
  auto b = req.Marshal();
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 69u);
  EXPECT_EQ(Bytes(b->begin(), b->begin() + 32), req.ContainerID);
  EXPECT_EQ(Bytes(b->begin() + 32, b->begin() + 64), req.DeviceID);
  EXPECT_EQ(base::BigEndian::U16(*b, 64), 3);
  EXPECT_EQ(base::AsText(base::ByteView(*b).subspan(66)), "abc");

  auto back = UnmarshalKeyRequest(*b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ContainerID, req.ContainerID);
  EXPECT_EQ(back->DeviceID, req.DeviceID);
  EXPECT_EQ(back->Name, "abc");
}

// The largest request is 66 + 255 = 321 bytes; one more name byte is refused when marshalling.
TEST(KeyRequest, NameOf255IsTheLimit) {
  auto b = request(255).Marshal();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 321u);
  ASSERT_TRUE(UnmarshalKeyRequest(*b));

  auto over = request(256).Marshal();
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrInvalidLength));
  EXPECT_EQ(over.error().Text(), "junction: longueur invalide: nom de 256 octets, plafond 255");
}

// Starts with three faults at once. Mending the container identifier uncovers the device fault,
// while the 256-byte name stays hidden behind both.
TEST(KeyRequest, IdentifierLengthsCheckedFirst) {
  KeyRequest req = request(256);
  req.ContainerID.resize(31);
  req.DeviceID.resize(33);
  EXPECT_EQ(req.Marshal().error().Text(),
            "junction: longueur invalide: identifiant de conteneur de 31 octets, attendu 32");
  req.ContainerID.resize(32);
  EXPECT_EQ(req.Marshal().error().Text(),
            "junction: longueur invalide: identifiant de device de 33 octets, attendu 32");
}

// The valid body is 68 bytes with n = 2. One byte more leaves 3 for the name and one less leaves
// 1; both are length errors, not a short buffer.
TEST(KeyRequest, UnmarshalRefusesBadLengths) {
  Bytes b = *request(2).Marshal();
  Bytes longer = b;
  longer.push_back('x');
  EXPECT_TRUE(base::Is(UnmarshalKeyRequest(longer).error(), ErrInvalidLength));
  Bytes shorter(b.begin(), b.end() - 1);
  EXPECT_TRUE(base::Is(UnmarshalKeyRequest(shorter).error(), ErrInvalidLength));
  // At 65 bytes the second byte of the name length is missing, so the reader itself runs out.
  EXPECT_TRUE(base::Is(UnmarshalKeyRequest(Bytes(65, 0)).error(), ErrShortBuffer));
  // Here 256 name bytes are announced and present, so only the cap of 255 can refuse the body.
  Bytes big(66 + 256, 'x');
  base::BigEndian::PutU16(big, 64, 256);
  EXPECT_TRUE(base::Is(UnmarshalKeyRequest(big).error(), ErrInvalidLength));
}

// Builds key answers in which each byte field is filled with its own value, so two swapped fields
// would show. Store fields that Marshal would refuse are written over bytes 136 to 391 of a
// finished body.
class KeyResponseTest : public ::testing::Test {
 protected:
  static KeyResponse sample(std::string url) {
    KeyResponse k;
    k.ContainerKey = base::Secret(Bytes(32, 0x11));
    k.Generation = 0x0A0B0C0D0E0F1011;
    k.DepotID.fill(0x22);
    k.JournalKey = base::Secret(Bytes(32, 0x33));
    k.Salt = base::Secret(Bytes(32, 0x44));
    k.StoreURL = std::move(url);
    k.SigningKey = base::Secret(Bytes(4032, 0x55));
    return k;
  }
  // A well-formed body whose store field is `field` (256 bytes).
  static Bytes withStoreField(const Bytes& field) {
    auto m = sample("").Marshal();
    Bytes b(m->View().begin(), m->View().end());
    std::copy(field.begin(), field.end(), b.begin() + 136);
    return b;
  }
};

// Bytes 391 and 392 are the two sides of a field border: the last padding byte of the address,
// then the first byte of the signing key.
TEST_F(KeyResponseTest, LayoutAndRoundTrip) {
  auto body = sample("https://magasin.example/fs").Marshal();
  ASSERT_TRUE(body);
  const base::ByteView b = body->View();
  ASSERT_EQ(b.size(), 4424u);
  EXPECT_EQ(b[0], 0x11);
  EXPECT_EQ(base::BigEndian::U64(b, 32), 0x0A0B0C0D0E0F1011u);
  EXPECT_EQ(b[40], 0x22);
  EXPECT_EQ(b[72], 0x33);
  EXPECT_EQ(b[104], 0x44);
  EXPECT_EQ(b[136], 'h');
  EXPECT_EQ(b[391], 0);
  EXPECT_EQ(b[392], 0x55);
  EXPECT_EQ(b[4423], 0x55);

  auto k = UnmarshalKeyResponse(b);
  ASSERT_TRUE(k);
  EXPECT_EQ(Bytes(k->ContainerKey.View().begin(), k->ContainerKey.View().end()), Bytes(32, 0x11));
  EXPECT_EQ(k->Generation, 0x0A0B0C0D0E0F1011u);
  EXPECT_EQ(k->DepotID[31], 0x22);
  EXPECT_EQ(k->JournalKey.size(), 32u);
  EXPECT_EQ(Bytes(k->Salt.View().begin(), k->Salt.View().end()), Bytes(32, 0x44));
  EXPECT_EQ(k->StoreURL, "https://magasin.example/fs");
  EXPECT_EQ(Bytes(k->SigningKey.View().begin(), k->SigningKey.View().end()), Bytes(4032, 0x55));
}

// A body that is too long also reports ErrShortBuffer: the one size check covers both directions.
TEST_F(KeyResponseTest, LengthMustBeExact) {
  for (size_t n : {size_t{0}, size_t{4423}, size_t{4425}}) {
    SCOPED_TRACE(n);
    auto k = UnmarshalKeyResponse(Bytes(n, 1));
    ASSERT_FALSE(k);
    EXPECT_TRUE(base::Is(k.error(), ErrShortBuffer));
  }
  EXPECT_EQ(UnmarshalKeyResponse(Bytes(4423, 1)).error().Text(),
            "junction: tampon trop court: 4423 octets, attendu 4424");
}

TEST_F(KeyResponseTest, StoreAddressField) {
  // 256 non-zero bytes: a 256-byte address.
  auto full = UnmarshalKeyResponse(withStoreField(Bytes(256, 'a')));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->StoreURL, std::string(256, 'a'));
  // All zero: no address.
  auto none = UnmarshalKeyResponse(withStoreField(Bytes(256, 0)));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->StoreURL, "");
  // A zero byte before the last non-zero one.
  Bytes holed(256, 0);
  // The last non-zero byte is at index 2, so the zero at index 1 counts as part of the address and
  // not as padding.
  holed[0] = 'a';
  holed[2] = 'b';
  auto bad = UnmarshalKeyResponse(withStoreField(holed));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrPadding));
}

// An address of 256 bytes fills its field with no terminator and is accepted; 257 is refused.
TEST_F(KeyResponseTest, MarshalRefusesWhatCannotTravel) {
  EXPECT_TRUE(sample(std::string(256, 'u')).Marshal());
  EXPECT_TRUE(base::Is(sample(std::string(257, 'u')).Marshal().error(), ErrInvalidLength));
  // The explicit length 3 is needed: built from the literal alone, the string would stop at the
  // zero byte and hold just "a".
  EXPECT_TRUE(base::Is(sample(std::string("a\0b", 3)).Marshal().error(), ErrPadding));
  KeyResponse k = sample("");
  k.SigningKey = base::Secret(Bytes(4031, 1));
  EXPECT_TRUE(base::Is(k.Marshal().error(), ErrInvalidLength));
}

}  // namespace
}  // namespace velmorfs::junction
