// Alternate data streams through the file service: CREATE's dispositions,
// reads and writes with the cap, truncation, the list, delete-on-close.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/log.h"
#include "smb/service/service_fixture_test.h"

namespace velmorfs::smb {
namespace {

using namespace fixture;

class StreamsTest : public ServiceTest {
 protected:
  Reply read(const FileID& id, uint64_t offset, uint32_t n) {
    return serve(kRead, bodyRead(id, offset, n));
  }
  // A missing attribute gives the one byte 0xEE, so it cannot pass for an empty stream, which
  // gives no bytes.
  Bytes value(uint64_t n, const std::string& flux) {
    auto v = vol_->Getxattr(f_.ctx, n, "smb.stream." + flux);
    return v.value_or(Bytes{0xEE});
  }
  uint32_t change(const FileID& id, uint8_t infoClass, const Bytes& buffer) {
    return serve(kSetInfo, bodySetInfo(id, 1, infoClass, buffer)).status;
  }
};

TEST_F(StreamsTest, CreateDispositions) {
  const uint64_t n = file(kRoot, "f", 10);
  ASSERT_FALSE(vol_->Setxattr(f_.ctx, n, "smb.stream.plein", Bytes{1, 2, 3}));
  struct Case {
    const char* name;
    uint32_t disposition;
    uint32_t options;
    uint32_t status;
    // CREATE's answer: 0 superseded, 1 opened, 2 created, 3 overwritten; not checked for a
    // refusal.
    uint32_t action;
    uint64_t size;  // of the stream after the CREATE, and answered
  };
  // The rows share one file and depend on their order: "plein" holds 3 bytes until kOverwrite
  // empties it, and "neuf" is missing until kDispositionCreate makes it. kSupersede on the
  // existing "neuf" answers 0, while kOverwriteIf on the absent "autre" answers 2.
  const Case cases[] = {
      {"f:plein", kOpen, 0, kSuccess, 1, 3},
      {"f:plein:$DATA", kOpenIf, kNotDirectory, kSuccess, 1, 3},
      {"f:plein", kDispositionCreate, 0, kObjectNameCollision, 0, 3},
      {"f:plein", kOverwrite, 0, kSuccess, 3, 0},
      {"f:neuf", kOpen, 0, kObjectNameNotFound, 0, 0},
      {"f:neuf", kOverwrite, 0, kObjectNameNotFound, 0, 0},
      {"f:neuf", kDispositionCreate, 0, kSuccess, 2, 0},
      {"f:neuf", kSupersede, 0, kSuccess, 0, 0},
      {"f:autre", kOverwriteIf, 0, kSuccess, 2, 0},
      {"f:neuf", 7, 0, kInvalidParameter, 0, 0},
      {"f:neuf", kOpen, kDirectory, kInvalidParameter, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " disposition " + std::to_string(c.disposition));
    const OpenedFile o = create(c.name, c.disposition, c.options);
    ASSERT_EQ(o.status, c.status);
    if (c.status != kSuccess) continue;
    EXPECT_EQ(o.action, c.action);
    EXPECT_EQ(o.size, c.size);
    EXPECT_EQ(o.attributes, 0x80u);
    EXPECT_EQ(close(o.id), kSuccess);
  }
  EXPECT_EQ(content(n).size(), 10u) << "the main data is never touched";
  EXPECT_EQ(coord_.Count("OuvrirEnEcriture") + coord_.Count("Prendre"), 0u)
      << "streams take nothing";

  // A stream of a missing file creates both.
  const OpenedFile both = create("g:s", kOpenIf);
  ASSERT_EQ(both.status, kSuccess);
  EXPECT_EQ(both.action, 2u);
  EXPECT_EQ(both.size, 0u);
  // Compared with no bytes, not with 0xEE: the empty stream was really stored beside the new file.
  EXPECT_EQ(value(node("g"), "s"), Bytes{});
}

TEST_F(StreamsTest, ReadsWritesAndSizes) {
  const uint64_t n = file(kRoot, "f", 10);
  // One open and one stream serve the cases below, and each starts from the value the one before
  // left.
  const FileID s = create("f:s", kDispositionCreate).id;
  struct Case {
    const char* name;
    std::function<uint32_t()> act;
    uint32_t status;
    Bytes after;
    std::string log;
  };
  Bytes fifteen(15, 0);
  std::fill(fifteen.begin() + 10, fifteen.end(), 'x');
  const std::string n_ = std::to_string(n);
  // 16,380 + 10 passes the cap of 16,384 and is refused before the stream is read. 16,380 + 4
  // meets it exactly, gets through that check and is refused by the volume, hence the other log
  // text. The allocation of 12 then cuts the 15 bytes, and the end of file of 14 adds 2 zeros
  // where 'x' stood.
  const Case cases[] = {
      {"an empty stream read", [&] { return read(s, 0, 10).status; }, kEndOfFile, {}, ""},
      {"5 bytes at offset 10: a gap of zeros",
       [&] { return serve(kWrite, bodyWrite(s, 10, Bytes(5, 'x'))).status; }, kSuccess, fifteen,
       ""},
      {"10 bytes at 16,380 pass the cap",
       [&] { return serve(kWrite, bodyWrite(s, 16380, Bytes(10, 'y'))).status; }, kFileTooLarge,
       fifteen,
       "smb: flux \"s\" du NodeID " + n_ + " refuse : 16390 octets, plafond 16384 par fichier\n"},
      // Within the cap, but the attribute's name and value no longer fit
      // the inode's room for extended attributes.
      {"4 bytes at 16,380 pass what the inode holds",
       [&] { return serve(kWrite, bodyWrite(s, 16380, Bytes(4, 'y'))).status; }, kFileTooLarge,
       fifteen,
       "smb: flux \"s\" du NodeID " + n_ +
           " refuse : plafond de 16384 octets par fichier depasse (inode: "
           "attributs etendus trop volumineux"},
      {"an end of file of 20,000", [&] { return change(s, 20, le64(20000)); }, kFileTooLarge,
       fifteen,
       "smb: flux \"s\" du NodeID " + n_ + " refuse : 20000 octets, plafond 16384 par fichier\n"},
      {"an allocation of 20,000 changes nothing", [&] { return change(s, 19, le64(20000)); },
       kSuccess, fifteen, ""},
      {"an allocation of 12 cuts", [&] { return change(s, 19, le64(12)); }, kSuccess,
       Bytes(fifteen.begin(), fifteen.begin() + 12), ""},
      {"an end of file of 14 extends with zeros", [&] { return change(s, 20, le64(14)); }, kSuccess,
       [&] {
         Bytes b(fifteen.begin(), fifteen.begin() + 12);
         b.resize(14, 0);
         return b;
       }(),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so a refusal's line cannot satisfy or spoil a later one.
    base::LogCapture journal;
    EXPECT_EQ(c.act(), c.status);
    EXPECT_EQ(value(n, "s"), c.after);
    if (c.log.empty()) {
      EXPECT_EQ(journal.Text().find("smb: flux"), std::string::npos) << journal.Text();
    } else {
      EXPECT_NE(journal.Text().find(c.log), std::string::npos) << journal.Text();
    }
  }
  const Reply r = read(s, 10, 100);
  ASSERT_EQ(r.status, kSuccess);
  // The data starts after the 16 fixed bytes of a READ reply. Of 14 bytes, 4 lie beyond offset 10:
  // two 'x' kept by the cut and two zeros.
  EXPECT_EQ(Bytes(r.body.begin() + 16, r.body.end()), (Bytes{'x', 'x', 0, 0}));
  EXPECT_EQ(read(s, 14, 1).status, kEndOfFile);
  EXPECT_EQ(content(n).size(), 10u);
  // The size a stream open answers is the stream's.
  const Reply q = serve(kQueryInfo, bodyQuery(s, 1, 5));
  ASSERT_EQ(q.status, kSuccess);
  // 8 bytes of reply come before the information, whose second 8 bytes are the end of file, after
  // the allocation size.
  EXPECT_EQ(LE::U64(q.body, 8 + 8), 14u);
}

TEST_F(StreamsTest, TheListAndDeleteOnClose) {
  const uint64_t n = file(kRoot, "f", 10);
  ASSERT_EQ(
      serve(kWrite, bodyWrite(create("f:Zeta", kDispositionCreate).id, 0, Bytes(3, 'z'))).status,
      kSuccess);
  // Neither attribute may appear in the list: one has the prefix with no stream name, the other
  // lacks the prefix.
  ASSERT_FALSE(vol_->Setxattr(f_.ctx, n, "smb.stream.", Bytes{1}));
  ASSERT_FALSE(vol_->Setxattr(f_.ctx, n, "user.autre", Bytes{1}));
  const FileID small =
      create("f:zeta", kDispositionCreate).id;  // another stream: names keep their case
  ASSERT_EQ(serve(kWrite, bodyWrite(small, 0, Bytes(9, 'p'))).status, kSuccess);

  // Builds one entry by hand: a next offset of 0 on the last, the name's length in bytes, the size
  // twice, then the name at 24 and padding to 8.
  const auto entry = [](std::string_view name, uint64_t size, bool last) {
    const Bytes u = ntlm::versUTF16(name);
    const size_t padded = (24 + u.size() + 7) / 8 * 8;
    Bytes b(padded, 0);
    LE::PutU32(b, 0, last ? 0 : static_cast<uint32_t>(padded));
    LE::PutU32(b, 4, static_cast<uint32_t>(u.size()));
    LE::PutU64(b, 8, size);
    LE::PutU64(b, 16, size);
    std::copy(u.begin(), u.end(), b.begin() + 24);
    return b;
  };
  Bytes expected = entry("::$DATA", 10, false);
  for (const Bytes& e : {entry(":Zeta:$DATA", 3, false), entry(":zeta:$DATA", 9, true)}) {
    expected.insert(expected.end(), e.begin(), e.end());
  }
  // The list belongs to the node, so an open of the file and one of a stream answer the same.
  for (const FileID& id : {openFile("f"), small}) {
    const Reply r = serve(kQueryInfo, bodyQuery(id, 1, 22));
    ASSERT_EQ(r.status, kSuccess);
    EXPECT_EQ(Bytes(r.body.begin() + 8, r.body.end()), expected);
  }

  // A stream of a directory: described as a file; a directory lists no
  // "::$DATA".
  ASSERT_TRUE(vol_->Mkdir(f_.ctx, kRoot, "D"));
  const FileID ds = create("D:s", kDispositionCreate).id;
  const Reply std = serve(kQueryInfo, bodyQuery(ds, 1, 5));
  ASSERT_EQ(std.status, kSuccess);
  // Byte 21 of the standard information is its directory flag; the stream of "D" must not show it.
  EXPECT_EQ(std.body[8 + 21], 0);
  const Reply list = serve(kQueryInfo, bodyQuery(openFile("D"), 1, 22));
  ASSERT_EQ(list.status, kSuccess);
  EXPECT_EQ(Bytes(list.body.begin() + 8, list.body.end()), entry(":s:$DATA", 0, true));

  // Delete-on-close removes the stream and keeps the file; twice is no error.
  const OpenedFile d = create("f:Zeta", kOpen, kRemove);
  ASSERT_EQ(d.status, kSuccess);
  const OpenedFile d2 = create("f:Zeta", kOpen);
  ASSERT_EQ(change(d2.id, 13, Bytes{1}), kSuccess);
  EXPECT_EQ(close(d.id), kSuccess);
  EXPECT_EQ(close(d2.id), kSuccess);
  EXPECT_FALSE(vol_->Getxattr(f_.ctx, n, "smb.stream.Zeta"));
  EXPECT_EQ(value(n, "zeta"), Bytes(9, 'p'));
  EXPECT_EQ(node("f"), n);
  // A rename through a stream's open is refused as unsupported, where the same request through a
  // file's open would move the file.
  EXPECT_EQ(serve(kSetInfo, bodySetInfo(small, 1, 10, renameBuffer("g", false))).status,
            kNotSupported);
}

}  // namespace
}  // namespace velmorfs::smb
