/*
 * Checks record framing, call decoding, reply encoding and the two access rules against exact
 * bytes and exact error texts. Streams are built with fragment and testWords, joined by concat
 * where needed, and given to an Assembler whole or cut up by feed. Table-driven tests name the
 * running case through SCOPED_TRACE, so a failure points to its row.
 */
#include "nfs/rpc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "nfs/errors.h"
#include "nfs/xdr.h"
#include "nfs/xdr_words_test.h"

namespace velmorfs::nfs {
namespace {

base::Bytes concat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Feeds the stream in pieces of `step` bytes.
base::Error feed(Assembler& a, base::ByteView flux, size_t step) {
  // The last piece may be shorter than step, and feeding stops at the first error. A step of 0
  // would never advance.
  for (size_t i = 0; i < flux.size(); i += step) {
    if (base::Error err = a.Ajouter(flux.subspan(i, std::min(step, flux.size() - i)))) return err;
  }
  return {};
}

// The stream is 23 bytes: three fragments of one record, then a second record. Steps 1, 2 and 3
// cut inside the 4-byte headers, 5 lets a piece span a header and data, and 100 delivers
// everything in one call, so two records must queue up in order.
TEST(RecordAssembler, FragmentsJoinHoweverTheBytesAreCut) {
  const base::Bytes un{1, 2, 3}, two{4, 5}, three{6};
  const base::Bytes flux = concat({fragment(un, false), fragment(two, false), fragment(three, true),
                                   fragment(base::Bytes{7}, true)});
  for (size_t step : {1, 2, 3, 5, 100}) {
    SCOPED_TRACE(step);
    Assembler a;
    ASSERT_FALSE(feed(a, flux, step));
    EXPECT_EQ(a.Suivant(), (base::Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(a.Suivant(), (base::Bytes{7}));
    EXPECT_EQ(a.Suivant(), std::nullopt);
    EXPECT_FALSE(a.EnCours());
  }
}

TEST(RecordAssembler, EmptyLastFragment) {
  Assembler a;
  // The input ends with the header of an empty fragment. The record must close during this call,
  // since no later byte would trigger it.
  ASSERT_FALSE(a.Ajouter(concat({fragment(base::Bytes{9, 9}, false), fragment({}, true)})));
  EXPECT_EQ(a.Suivant(), (base::Bytes{9, 9}));
  EXPECT_FALSE(a.EnCours());
}

TEST(RecordAssembler, InProgressDuringARecord) {
  Assembler a;
  EXPECT_FALSE(a.EnCours());
  // A single header byte is enough: the stream ending here would cut a record.
  ASSERT_FALSE(a.Ajouter(base::Bytes{0x80}));  // a header begun
  EXPECT_TRUE(a.EnCours());
  Assembler b;
  // This fragment is complete but not marked last, so the record stays open and nothing is handed
  // out.
  ASSERT_FALSE(b.Ajouter(fragment(base::Bytes{1}, false)));  // a record begun
  EXPECT_TRUE(b.EnCours());
  EXPECT_EQ(b.Suivant(), std::nullopt);
}

TEST(RecordAssembler, CeilingOfOneMebibyte) {
  struct Case {
    const char* name;
    std::vector<size_t> fragments;  // the last one ends the record
    bool accepted;
  };
  // The ceiling applies to the sum of a record's fragments, headers not counted: kCap - 10 plus 10
  // just fits, while kCap plus 1 fails at the second header although each fragment alone would
  // pass.
  const Case cases[] = {
      {"exactly 1 MiB in one fragment", {kCap}, true},
      {"exactly 1 MiB in two", {kCap - 10, 10}, true},
      {"one byte more in one fragment", {kCap + 1}, false},
      {"one byte more over two", {kCap, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Assembler a;
    base::Error err;
    for (size_t i = 0; i < c.fragments.size() && !err; ++i) {
      const bool last = i + 1 == c.fragments.size();
      // The header alone: a refused fragment is refused before its bytes.
      err = a.Ajouter(base::Bytes(
          testWords().u32(static_cast<uint32_t>(c.fragments[i]) | (last ? 0x80000000u : 0))));
      // The payload is sent only once its header has passed, so in the refused cases the error
      // comes from the header alone.
      if (!err) err = a.Ajouter(base::Bytes(c.fragments[i], 0xAB));
    }
    if (c.accepted) {
      ASSERT_FALSE(err) << err.Text();
      auto r = a.Suivant();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->size(), kCap);
    } else {
      EXPECT_TRUE(base::Is(err, ErrMessageCap)) << err.Text();
      // Both refused cases announce kCap + 1 bytes in all, hence one text for the two.
      EXPECT_EQ(err.Text(), "rpc: message au-dela du plafond: 1048577 octets accumules");
      // The error sticks: a lone zero byte would otherwise be taken as the start of a header.
      EXPECT_TRUE(base::Is(a.Ajouter(base::Bytes{0}), ErrMessageCap));
    }
  }
}

TEST(RecordAssembler, ACompleteRecordStaysAvailableAfterARefusal) {
  Assembler a;
  const base::Bytes flux =
      concat({fragment(base::Bytes{1, 2, 3, 4}, true), testWords().u32(0x80000000u | (kCap + 1))});
  // Both records arrive in one call, which fails on the second header after the first record was
  // already queued.
  EXPECT_TRUE(base::Is(a.Ajouter(flux), ErrMessageCap));
  EXPECT_EQ(a.Suivant(), (base::Bytes{1, 2, 3, 4}));
}

TEST(RecordMarking, OneLastFragment) {
  auto r = EncodeRecord(base::Bytes{1, 2, 3, 4, 5});
  ASSERT_TRUE(r.has_value());
  // The marking word is 0x80000005: the last-fragment bit and a length of 5.
  EXPECT_EQ(*r, (base::Bytes{0x80, 0, 0, 5, 1, 2, 3, 4, 5}));
  // The limit is on the reply itself; the 4-byte marking word comes on top of it.
  EXPECT_TRUE(EncodeRecord(base::Bytes(kCap, 0)).has_value());
  auto too = EncodeRecord(base::Bytes(kCap + 1, 0));
  ASSERT_FALSE(too.has_value());
  EXPECT_TRUE(base::Is(too.error(), ErrMessageCap));
  EXPECT_EQ(too.error().Text(), "rpc: message au-dela du plafond: 1048577 octets");
}

// A call header: xid, CALL, RPC version, program, version, procedure,
// credential, verifier.
testWords header(uint32_t type, uint32_t versionRPC, base::ByteView bodyCred,
                 uint32_t flavour = 1) {
  testWords m;
  // After the flavour come the credential's length and bytes, then a verifier of flavour 0 and
  // length 0.
  m.u32s({0xCAFE, type, versionRPC, 100003, 4, 1, flavour}).opaque(bodyCred).u32(0).u32(0);
  return m;
}

TEST(DecoderAppel, Cases) {
  struct Case {
    const char* name;
    base::Bytes record;
    const char* error;  // null: decoded
  };
  const base::Bytes cent(100, 0x5A);
  // The 3-byte credential needs one byte of padding, so finding the arguments intact shows that it
  // was skipped. The 11-byte record holds two whole words and 3 bytes of the third, which reads as
  // 0 and is reported as a wrong version. The last two rows run out inside the credential, which
  // announces 200 bytes, and just before the verifier.
  const Case cases[] = {
      {"AUTH_SYS with a 100-byte body", header(0, 2, cent).raw(base::Bytes{1, 2, 3, 4}), nullptr},
      {"unknown flavour", header(0, 2, base::Bytes{7, 7, 7}, 99).raw(base::Bytes{1, 2, 3, 4}),
       nullptr},
      {"message type 1", header(1, 2, {}), "rpc: type de message 1, attendu un appel"},
      {"RPC version 3", header(0, 3, {}), "rpc: version RPC 3, attendu 2"},
      {"11 bytes", base::Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, "rpc: version RPC 0, attendu 2"},
      {"credential past the end", testWords().u32s({1, 0, 2, 100003, 4, 1, 1, 200}),
       "rpc: en-tete illisible: xdr: tampon tronque: 0 octets pour 200 demandes"},
      {"verifier missing", testWords().u32s({1, 0, 2, 100003, 4, 1, 0, 0}),
       "rpc: en-tete illisible: xdr: tampon tronque: 0 octets pour un uint32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = DecoderAppel(c.record);
    if (c.error == nullptr) {
      ASSERT_TRUE(a.has_value()) << a.error().Text();
      EXPECT_EQ(a->Xid, 0xCAFEu);
      EXPECT_EQ(a->Programme, 100003u);
      EXPECT_EQ(a->Version, 4u);
      EXPECT_EQ(a->Procedure, 1u);
      EXPECT_EQ(a->Arguments, (base::Bytes{1, 2, 3, 4}));
    } else {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().Text(), c.error);
    }
  }
}

TEST(AcceptedReply, NullVerifierAndWholeBody) {
  // Six header words, then the 3-byte body with one zero byte to reach a multiple of 4.
  const base::Bytes expected =
      testWords().u32s({0x1234, 1, 0, 0, 0, 2}).raw(base::Bytes{9, 8, 7, 0});
  EXPECT_EQ(EncoderReponseAcceptee(0x1234, 2, base::Bytes{9, 8, 7}), expected);
}

TEST(VerifierAdresseEcoute, LoopbackOnly) {
  struct Case {
    const char* address;
    const char* error;  // null: accepted
  };
  // Any 127.x.y.z passes, not just 127.0.0.1. An empty host is refused, which leaves two spaces in
  // its message. The last two rows fail while being split, before the host is looked at, and so
  // carry a different prefix.
  const Case cases[] = {
      {"127.0.0.1:0", nullptr},
      {"127.3.4.5:2049", nullptr},
      {"[::1]:0", nullptr},
      {"0.0.0.0:0", "rpc: ecoute sur 0.0.0.0 refusee — boucle locale exclusivement"},
      {"192.168.1.2:0", "rpc: ecoute sur 192.168.1.2 refusee — boucle locale exclusivement"},
      {"localhost:0", "rpc: ecoute sur localhost refusee — boucle locale exclusivement"},
      {":0", "rpc: ecoute sur  refusee — boucle locale exclusivement"},
      {"[::]:0", "rpc: ecoute sur :: refusee — boucle locale exclusivement"},
      {"127.0.0.1", "rpc: adresse d ecoute illisible: address 127.0.0.1: missing port in address"},
      {"::1:0", "rpc: adresse d ecoute illisible: address ::1:0: too many colons in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const base::Error err = VerifierAdresseEcoute(c.address);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.error);
    }
  }
  // The table compares texts only; this checks that the refusal also carries the error kind
  // callers can test for.
  EXPECT_TRUE(base::Is(VerifierAdresseEcoute("10.0.0.1:1"), ErrListenRefused));
}

TEST(VerifierPortSource, ReservedPort) {
  struct Case {
    PeerEndpoint pair;
    const char* error;
    const char* port;
  };
  // 1023 and 1024 stand on either side of the limit. The AF_UNIX peer has port 0, which would pass
  // for TCP, and is refused for its family.
  const Case cases[] = {
      {{AF_INET, 1023}, nullptr, "1023"},
      {{AF_INET6, 0}, nullptr, "0"},
      {{AF_INET, 1024}, "rpc: port source non privilegie: port 1024", "1024"},
      {{AF_INET6, 40000}, "rpc: port source non privilegie: port 40000", "40000"},
      {{AF_UNIX, 0}, "rpc: port source non privilegie: adresse de type AF_UNIX", "inconnu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    const base::Error err = VerifierPortSource(c.pair);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_TRUE(base::Is(err, ErrUnprivilegedPort));
      EXPECT_EQ(err.Text(), c.error);
    }
    EXPECT_EQ(DescriptionPort(c.pair), c.port);
  }
}

}  // namespace
}  // namespace velmorfs::nfs
