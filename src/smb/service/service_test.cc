/*
 * Drives the file service with hand-built command bodies and checks the status and, where it
 * matters, the exact bytes of the reply. The tests get a fresh fixture from GoogleTest, so file
 * identifiers and recorded coordination calls start over in each one. Documents are put straight
 * into the volume, opened through CREATE, then read, written, queried or closed by the identifier
 * it returned. A scripted coordination can refuse, hold or lose a document and records what was
 * taken and given back, while an in-memory store can be told to fail. The last test sends its
 * requests through a session instead, after negotiation, logon and tree connection.
 */
#include "smb/service/service.h"

#include <gtest/gtest.h>

#include <future>

#include "base/endian.h"
#include "base/log.h"
#include "smb/example_client.h"
#include "smb/logged_in_test.h"
#include "smb/ntlm/utf16.h"
#include "smb/response.h"
#include "smb/service/service_fixture_test.h"
#include "smb/service/status_mapping.h"
#include "smb/session.h"
#include "testing/given_random.h"
#include "testing/threads_asleep.h"
#include "volume/internal.h"
#include "volume/trace.h"

namespace velmorfs::smb {
namespace {

using namespace fixture;
// An identifier is 16 bytes: the low eight hold the persistent half, the high eight the transient
// half, both little-endian.
uint64_t persistent(const FileID& id) { return LE::U64(id, 0); }
uint64_t transient(const FileID& id) { return LE::U64(id, 8); }

TEST_F(ServiceTest, FileIdsCountFromOneAndTheEmptyNameIsTheRoot) {
  const OpenedFile root = create("", kOpen);
  ASSERT_EQ(root.status, kSuccess);
  EXPECT_EQ(persistent(root.id), 1u);
  EXPECT_EQ(transient(root.id), 0u);
  EXPECT_EQ(root.action, 1u);
  EXPECT_EQ(root.attributes, 0x10u);
  EXPECT_EQ(svc_.NoeudOuvert(root.id), kRoot);

  // An odd name length reads as the empty name.
  Bytes odd = bodyCreate("ab", kOpen);
  // Bytes 46 and 47 hold the name's length in bytes. "ab" takes 4 in UTF-16, and 3 cannot be a
  // whole number of UTF-16 units.
  LE::PutU16(odd, 46, 3);
  const Reply r = serve(kCreate, odd);
  ASSERT_EQ(r.status, kSuccess);
  FileID id;
  // The identifier sits at bytes 64 to 79 of the CREATE reply.
  std::copy_n(r.body.begin() + 64, 16, id.begin());
  // The first open is still there, so the same root now has two identifiers: an open is numbered,
  // not the node behind it.
  EXPECT_EQ(persistent(id), 2u);
  EXPECT_EQ(svc_.NoeudOuvert(id), kRoot);
}

// The cases share one volume and run in table order, so a later row may rely on what an earlier
// one created. The expected action is 0 for superseded, 1 for opened, 2 for created and 3 for
// overwritten.
TEST_F(ServiceTest, CreateCases) {
  auto d = vol_->Mkdir(f_.ctx, kRoot, "D");
  ASSERT_TRUE(d);
  file(*d, "f.txt", 10);
  // These start at 10 bytes so that a size of 0 after superseding or overwriting proves the old
  // content was dropped.
  for (const char* n : {"a.txt", "s.txt", "o.txt", "oi.txt"}) file(kRoot, n, 10);
  struct Case {
    const char* name;
    uint32_t disposition;
    uint32_t options;
    uint32_t status;
    uint32_t action = 0;
    uint64_t size = 0;
    uint32_t attributes = 0;
  };
  // Rows that expect a failure leave action, size and attributes at their defaults, which are not
  // compared. The name starting with a four-byte UTF-8 sequence is created and then opened again,
  // so it has to come through UTF-16 surrogate pairs unchanged both times.
  const Case cases[] = {
      {"D\\\\f.txt", kOpen, 0, kSuccess, 1, 10, 0x80},
      {"\\D\\f.txt", kOpen, 0, kSuccess, 1, 10, 0x80},
      {"D\\", kOpen, 0, kInvalidParameter},
      {"\\", kOpen, 0, kInvalidParameter},
      {"X\\f.txt", kOpen, 0, kObjectPathNotFound},
      {"nouveau.txt", kOpen, 0, kObjectNameNotFound},
      {"nouveau.txt", kOverwrite, 0, kObjectNameNotFound},
      {"rep", kOpenIf, kDirectory, kSuccess, 2, 0, 0x10},
      {"a.txt", kDispositionCreate, kDirectory, kObjectNameCollision},
      {"a.txt", kOpen, kDirectory, kNotADirectory},
      {"D", kOpen, kNotDirectory, kFileIsADirectory},
      {"a.txt", kOpen, 0, kSuccess, 1, 10, 0x80},
      {"A.TXT", kOpenIf, 0, kSuccess, 1, 10, 0x80},
      {"a.txt::$DATA", kOpen, 0, kSuccess, 1, 10, 0x80},
      {"b.txt", kDispositionCreate, 0, kSuccess, 2, 0, 0x80},
      {"c.txt", kOpenIf, 0, kSuccess, 2, 0, 0x80},
      {"s.txt", kSupersede, 0, kSuccess, 0, 0, 0x80},
      {"o.txt", kOverwrite, 0, kSuccess, 3, 0, 0x80},
      {"oi.txt", kOverwriteIf, 0, kSuccess, 3, 0, 0x80},
      {"\xF0\x9F\x98\x80.txt", kDispositionCreate, 0, kSuccess, 2, 0, 0x80},
      {"\xF0\x9F\x98\x80.txt", kOpen, 0, kSuccess, 1, 0, 0x80},
      {"D\\..", kDispositionCreate, 0, kObjectNameInvalid},
      {"..", kOpenIf, kDirectory, kObjectNameInvalid},
      {".", kDispositionCreate, 0, kObjectNameInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + std::string(" disposition ") + std::to_string(c.disposition));
    const OpenedFile o = create(c.name, c.disposition, c.options);
    // A wrong status ends the whole test, since the rows after it may depend on this one.
    ASSERT_EQ(o.status, c.status);
    if (c.status != kSuccess) continue;
    EXPECT_EQ(o.action, c.action);
    EXPECT_EQ(o.size, c.size);
    EXPECT_EQ(o.attributes, c.attributes);
    // Closing here keeps an open from one row from influencing the next.
    EXPECT_EQ(close(o.id), kSuccess);
  }
  // The replies alone would not prove that anything was stored, so the names are looked up in the
  // volume itself; node() gives 0 for a name that is absent.
  EXPECT_NE(node("rep"), 0u);
  EXPECT_NE(node("\xF0\x9F\x98\x80.txt"), 0u);
  EXPECT_EQ(content(node("s.txt")).size(), 0u);
}

TEST_F(ServiceTest, MalformedCreateBodies) {
  // One byte less than the 56-byte fixed part of a CREATE body.
  Bytes shortOne(55, 0);
  Bytes offsetLow = bodyCreate("a", kOpen);
  // Offsets count from the start of the message, whose header takes 64 bytes, so 63 would place
  // the name inside the header.
  LE::PutU16(offsetLow, 44, 63);
  Bytes exceeded = bodyCreate("a", kOpen);
  // "a" is 2 bytes in UTF-16; a length of 4 runs 2 bytes past the end of the body.
  LE::PutU16(exceeded, 46, 4);
  for (const Bytes* b : {&shortOne, &offsetLow, &exceeded}) {
    EXPECT_EQ(serve(kCreate, *b).status, kInvalidParameter);
  }
}

TEST_F(ServiceTest, AHeldDocumentIsRefusedAndLeavesNothingOpen) {
  const uint64_t n = file(kRoot, "rapport.docx", 10);
  file(kRoot, "~$rapport.docx", 1);
  // The refusal is tied to this node, so opens of the root or of the "~$" file are not affected by
  // it.
  coord_.Refuse(n, testing::ScriptedCoordination::HeldElsewhere());
  const FileID before = openFile("", kOpen);
  EXPECT_EQ(create("rapport.docx", kOpen, 0, kGenericWrite).status, kSharingViolation);
  // Overwriting changes the document even without an explicit write access, so it has to take it
  // first and is refused in the same way.
  EXPECT_EQ(create("rapport.docx", kOverwriteIf).status, kSharingViolation);
  // Reading takes nothing.
  EXPECT_EQ(create("rapport.docx", kOpen, 0, kReadOnlyAccess).status, kSuccess);

  // A witness seizes instead of taking; its refusal is a sharing violation too.
  coord_.RefuseWitnesses(testing::ScriptedCoordination::HeldElsewhere());
  EXPECT_EQ(create("~$rapport.docx", kOpen, 0, kGenericWrite).status, kSharingViolation);
  const FileID after = openFile("", kOpen);
  // With the root open as 1, the read-only open gets 2 and this one 3. The three refused requests
  // used up no number.
  EXPECT_EQ(persistent(after), persistent(before) + 2) << "a refused CREATE registers no open";
  // Refused attempts are counted as calls too: the write open and the overwrite make two, and the
  // read-only open adds none.
  EXPECT_EQ(coord_.Count("OuvrirEnEcriture"), 2u);
  EXPECT_EQ(coord_.Count("SaisirTemoinExistant"), 1u);
  EXPECT_TRUE(coord_.Balanced());
}

TEST_F(ServiceTest, WhoTakesTheDocumentAndWhen) {
  const uint64_t existing = file(kRoot, "existant.txt", 10);
  const uint64_t readBack = file(kRoot, "lu.txt", 10);
  file(kRoot, "~$lu.txt", 1);
  const Bytes x = {'x'};

  // At CREATE with a write intent, given back after publication at CLOSE.
  const FileID a = openFile("existant.txt", kOpen, kGenericWrite);
  // The take is already held before a byte is written.
  EXPECT_EQ(coord_.Outstanding(existing), 1);
  ASSERT_EQ(write(a, 0, x).status, kSuccess);
  // Still one call: the WRITE relies on the take made at CREATE and does not ask again.
  EXPECT_EQ(coord_.Count("OuvrirEnEcriture"), 1u);
  EXPECT_EQ(close(a), kSuccess);
  EXPECT_EQ(coord_.Calls().back(), "RendreApresPublication " + std::to_string(existing));

  // A new file never takes, not even at WRITE.
  const OpenedFile fresh = create("nouveau.txt", kDispositionCreate, 0, kGenericWrite);
  ASSERT_EQ(fresh.status, kSuccess);
  ASSERT_EQ(write(fresh.id, 0, x).status, kSuccess);
  EXPECT_EQ(close(fresh.id), kSuccess);
  EXPECT_EQ(coord_.Count("OuvrirEnEcriture"), 1u);

  // Opened for reading: the first WRITE takes, the second does not ask.
  const FileID b = openFile("lu.txt");
  // An open for reading holds nothing until it writes.
  EXPECT_EQ(coord_.Outstanding(readBack), 0);
  ASSERT_EQ(write(b, 0, x).status, kSuccess);
  ASSERT_EQ(write(b, 1, x).status, kSuccess);
  // One call from the first document and one from this open's first WRITE; the second WRITE adds
  // none.
  EXPECT_EQ(coord_.Count("OuvrirEnEcriture"), 2u);
  EXPECT_EQ(coord_.Outstanding(readBack), 1);

  // A witness never takes.
  const FileID t = openFile("~$lu.txt");
  ASSERT_EQ(write(t, 0, x).status, kSuccess);
  EXPECT_EQ(coord_.Count("OuvrirEnEcriture"), 2u);
  EXPECT_EQ(close(t), kSuccess);

  // The connection's end closes what is still open and gives its take back.
  svc_.FermerConnexion(base::Background(), 7);
  // The identifier died with the connection, so a late CLOSE finds nothing and cannot give the
  // take back a second time.
  EXPECT_EQ(close(b), kFileClosed);
  EXPECT_TRUE(coord_.Balanced());
  // Ending the connection did not lose the byte written through b; file() had filled byte 0 with
  // 0.
  EXPECT_EQ(content(readBack)[0], 'x');
}

TEST_F(ServiceTest, TheFirstWriteTakeAndItsFinalRefusal) {
  const uint64_t n = file(kRoot, "doc.txt", 4);
  const Bytes x = {'x'};
  // Any other failure is tried again at the next WRITE.
  const FileID a = openFile("doc.txt");
  // Unavailable means that coordination could not answer, not that another device has the
  // document, so the open must not remember it as a refusal.
  coord_.Refuse(n, testing::ScriptedCoordination::Unavailable());
  EXPECT_EQ(write(a, 0, x).status, kSharingViolation);
  coord_.Accept(n);
  EXPECT_EQ(write(a, 0, x).status, kSuccess);
  // Two calls: the one that failed and the one that succeeded after Accept.
  EXPECT_EQ(coord_.Count("OuvrirEnEcriture"), 2u);
  EXPECT_EQ(close(a), kSuccess);

  // Another device holding it is final for the open.
  const FileID b = openFile("doc.txt");
  coord_.Refuse(n, testing::ScriptedCoordination::HeldElsewhere());
  EXPECT_EQ(write(b, 0, Bytes{'y'}).status, kSharingViolation);
  coord_.Accept(n);
  // The document is free again, yet this open stays refused, because the open remembers the
  // refusal. The count stays at 3, which shows that coordination was not even asked.
  EXPECT_EQ(write(b, 0, Bytes{'y'}).status, kSharingViolation);
  EXPECT_EQ(coord_.Count("OuvrirEnEcriture"), 3u);
  EXPECT_EQ(close(b), kSuccess);
  // The 'x' came through the first open; neither 'y' reached the volume.
  EXPECT_EQ(content(n)[0], 'x');
  EXPECT_TRUE(coord_.Balanced());

  // Without leases the document is written without a take, asked once.
  coord_.NoLeases();
  const FileID c = openFile("doc.txt");
  EXPECT_EQ(write(c, 0, x).status, kSuccess);
  EXPECT_EQ(write(c, 0, x).status, kSuccess);
  // Two writes but one more call: the answer that there are no leases is remembered for the open
  // as well.
  EXPECT_EQ(coord_.Count("OuvrirEnEcriture"), 4u);
  EXPECT_EQ(close(c), kSuccess);
  EXPECT_TRUE(coord_.Balanced());
}

// Two WRITEs through one open in flight at once (a client's requests
// served side by side): the second waits for the first one's take, so it
// neither reaches the volume while the document is being taken nor once
// another device was found holding it.
TEST_F(ServiceTest, AWriteBesideTheOneTakingTheDocumentWaitsForItsOutcome) {
  const uint64_t n = file(kRoot, "doc.txt", 4);
  const FileID a = openFile("doc.txt");
  coord_.Refuse(n, testing::ScriptedCoordination::HeldElsewhere());
  // Hold makes the take block inside coordination until Release, which keeps the first write in
  // the middle of its take for as long as the test needs.
  coord_.Hold(n);
  // launch::async forces a real thread. A deferred task would not start before get() and there
  // would be nothing to overlap.
  auto first = std::async(std::launch::async, [&] { return write(a, 0, Bytes{'x'}).status; });
  // The second write must start after the first is inside the take; otherwise either of them could
  // be the one that asks.
  ASSERT_TRUE(coord_.WaitHeld(n));
  auto second = std::async(std::launch::async, [&] { return write(a, 1, Bytes{'y'}).status; });
  // Once the second write has gone as far as it can, it has not ended.
  ASSERT_TRUE(testing::OtherThreadsAsleep());
  // A zero wait just looks at the state: timeout means the write is running but has not answered.
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Release has to come before the two get() calls, which would otherwise wait forever on the held
  // take.
  coord_.Release(n);
  EXPECT_EQ(first.get(), kSharingViolation);
  EXPECT_EQ(second.get(), kSharingViolation);
  // The second write reused the outcome of the first instead of asking for itself.
  EXPECT_EQ(coord_.Count("OuvrirEnEcriture"), 1u);
  // file() fills byte i with the value i, so the untouched content reads 0, 1, 2, 3.
  EXPECT_EQ(content(n), (Bytes{0, 1, 2, 3}));
  EXPECT_EQ(close(a), kSuccess);
}

TEST_F(ServiceTest, ALostLeaseRefusesTheWriteAndLogsIt) {
  const uint64_t n = file(kRoot, "doc.txt", 4);
  const FileID a = openFile("doc.txt", kOpen, kGenericWrite);
  // The lease goes after CREATE has taken the document, so the open still believes it may write.
  // The loss has to be noticed at the WRITE itself.
  coord_.LoseLease(n);
  // Capturing starts just before the write, so the line looked for below comes from it and not
  // from the setup.
  base::LogCapture journal;
  EXPECT_EQ(write(a, 0, Bytes{'z'}).status, kFileLockConflict);
  EXPECT_NE(
      journal.Text().find("[smb] ecriture refusee sur le noeud " + std::to_string(n) +
                          ": le verrou est pose mais le bail entre postes n est plus detenu\n"),
      std::string::npos)
      << journal.Text();
  EXPECT_EQ(content(n), (Bytes{0, 1, 2, 3}));
  EXPECT_EQ(close(a), kSuccess);
  // A lost lease does not excuse the open from giving its take back at CLOSE.
  EXPECT_TRUE(coord_.Balanced());
}

TEST_F(ServiceTest, ARefusedTruncationGivesTheTakeBackAtOnce) {
  const uint64_t n = file(kRoot, "doc.txt", 4);
  // The volume turns read-only after the file was added, so the CREATE gets as far as taking the
  // document and fails at the truncation.
  internals(*vol_).notices().passerEnLectureSeule("essai", base::Error());
  EXPECT_EQ(create("doc.txt", kOverwriteIf).status, kMediaWriteProtected);
  // The full list is compared, in order: one take, then one immediate release. No open survives a
  // failed CREATE, so no later CLOSE could give the take back.
  EXPECT_EQ(coord_.Calls(),
            (std::vector<std::string>{"OuvrirEnEcriture " + std::to_string(n),
                                      "Rendre " + std::to_string(n) + " immediat"}));
  EXPECT_TRUE(coord_.Balanced());
}

TEST_F(ServiceTest, ReadCases) {
  file(kRoot, "dix.txt", 10);
  file(kRoot, "grand.bin", 100'000);
  const FileID ten = openFile("dix.txt");
  const FileID large = openFile("grand.bin");
  const FileID root = openFile("");
  FileID unknown{};
  // Persistent number 99 was never handed out in this test.
  unknown[0] = 99;
  struct Case {
    const char* name;
    Bytes body;
    uint32_t status;
    size_t n;
  };
  // The arguments are the open, the offset, the length and, where given, the minimum count. From
  // offset 4 a 10-byte file has 6 bytes left; a minimum of 20 cannot be met by 10 bytes, so that
  // read fails instead of returning them.
  const Case cases[] = {
      {"100 bytes of a 10-byte file", bodyRead(ten, 0, 100), kSuccess, 10},
      {"from offset 4", bodyRead(ten, 4, 100), kSuccess, 6},
      {"at the end", bodyRead(ten, 10, 100), kEndOfFile, 0},
      {"past the end", bodyRead(ten, 1000, 1), kEndOfFile, 0},
      {"fewer than the minimum", bodyRead(ten, 0, 100, 20), kEndOfFile, 0},
      {"the minimum met", bodyRead(ten, 0, 100, 10), kSuccess, 10},
      {"65,536: the largest read negotiated", bodyRead(large, 0, 65'536), kSuccess, 65'536},
      // Answered short, it would read as the end of the file to a client,
      // which would cut its copy there.
      {"65,537: past the largest read negotiated", bodyRead(large, 0, 65'537), kInvalidParameter,
       0},
      {"1,000,000", bodyRead(large, 0, 1'000'000), kInvalidParameter, 0},
      {"past the largest read, of a 10-byte file", bodyRead(ten, 0, 70'000), kInvalidParameter, 0},
      {"a directory", bodyRead(root, 0, 10), kInvalidDeviceRequest, 0},
      {"an unknown identifier", bodyRead(unknown, 0, 10), kFileClosed, 0},
      {"a short body", Bytes(47, 0), kInvalidParameter, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = serve(kRead, c.body);
    ASSERT_EQ(r.status, c.status);
    if (c.status != kSuccess) {
      EXPECT_TRUE(r.body.empty());
      continue;
    }
    // The reply is a 16-byte head followed by the data.
    ASSERT_EQ(r.body.size(), 16 + c.n);
    EXPECT_EQ(LE::U16(r.body, 0), 17);
    // The data offset counts from the start of the message: 64 bytes of header and 16 of head make
    // 80, or 0x50.
    EXPECT_EQ(r.body[2], 0x50);
    EXPECT_EQ(LE::U32(r.body, 4), c.n);
    // The offset is taken back from the request so that the content can be checked: a read from 4
    // must start with byte value 4. The values wrap after 255, which matters for the large file.
    const uint64_t offset = LE::U64(c.body, 8);
    for (size_t i = 0; i < c.n; ++i)
      ASSERT_EQ(r.body[16 + i], static_cast<uint8_t>(offset + i)) << i;
  }
}

TEST_F(ServiceTest, WriteCases) {
  const uint64_t n = file(kRoot, "f.txt", 0);
  const FileID id = openFile("f.txt", kOpen, kGenericWrite);
  // Writing at 3 in an empty file leaves a gap, which must read back as zeros.
  const Reply r = write(id, 3, Bytes{'a', 'b'});
  ASSERT_EQ(r.status, kSuccess);
  // The 2 at byte 4 is the count of bytes written; 17 is the fixed structure size.
  EXPECT_EQ(r.body, (Bytes{17, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(content(n), (Bytes{0, 0, 0, 'a', 'b'}));

  Bytes outsideBody = bodyWrite(id, 0, Bytes{'a'});
  // Announces 2 bytes of data when the body carries 1.
  LE::PutU32(outsideBody, 4, 2);
  Bytes offsetLow = bodyWrite(id, 0, Bytes{'a'});
  // An offset of 63 falls inside the 64-byte header.
  LE::PutU16(offsetLow, 2, 63);
  FileID unknown{};
  unknown[0] = 99;
  EXPECT_EQ(serve(kWrite, outsideBody).status, kInvalidParameter);
  EXPECT_EQ(serve(kWrite, offsetLow).status, kInvalidParameter);
  EXPECT_EQ(serve(kWrite, Bytes(47, 0)).status, kInvalidParameter);
  EXPECT_EQ(write(unknown, 0, Bytes{'a'}).status, kFileClosed);
  EXPECT_EQ(write(openFile(""), 0, Bytes{'a'}).status, kInvalidDeviceRequest);
}

// Closing a written open sends its data; when that fails, CLOSE answers the
// mapped status and the take goes back with a delayed release. A WRITE of
// zero bytes counts as writing.
TEST_F(ServiceTest, ACloseWhoseSendingFailsGivesTheTakeBackDelayed) {
  const uint64_t n = file(kRoot, "doc.txt", 4);
  file(kRoot, "autre.txt", 70'000);  // data waiting to be sent
  const FileID a = openFile("doc.txt", kOpen, kGenericWrite);
  const FileID b = openFile("doc.txt", kOpen, kGenericWrite);
  // No data goes out with this write, yet it marks the open as written, and that is what makes its
  // CLOSE send.
  ASSERT_EQ(write(a, 0, Bytes{}).status, kSuccess);
  // Both ways of storing are made to fail, so the sending fails whichever of the two it uses.
  f_.mem.FailCall(testing::MemStore::Op::kPutBatch, 0, store::ErrStoreFull);
  f_.mem.FailCall(testing::MemStore::Op::kPut, 0, store::ErrStoreFull);
  EXPECT_EQ(close(a), kDiskFull);
  // The data may still be waiting to leave this device, so the take is neither given back at once
  // nor reported as published.
  EXPECT_EQ(coord_.Calls().back(), "Rendre " + std::to_string(n) + " differe");
  // Not written through: closed without sending, given back after publication.
  EXPECT_EQ(close(b), kSuccess);
  EXPECT_EQ(coord_.Calls().back(), "RendreApresPublication " + std::to_string(n));
  // The failed CLOSE had already ended the open; a client cannot retry it with the same
  // identifier.
  EXPECT_EQ(close(a), kFileClosed);
  EXPECT_TRUE(coord_.Balanced());
}

TEST_F(ServiceTest, CloseAnswersAndDeleteOnClose) {
  const uint64_t n = file(kRoot, "dix.txt", 10);
  const FileID a = openFile("dix.txt");
  const Reply without = serve(kClose, bodyClose(a));
  ASSERT_EQ(without.status, kSuccess);
  // Without the request for attributes, the reply is its structure size of 60 and zeros.
  Bytes zero(60, 0);
  zero[0] = 60;
  EXPECT_EQ(without.body, zero);

  const FileID b = openFile("dix.txt");
  // The second argument sets the flag asking for the attributes after closing.
  const Reply with = serve(kClose, bodyClose(b, 1));
  ASSERT_EQ(with.status, kSuccess);
  ASSERT_EQ(with.body.size(), 60u);
  auto ino = vol_->InodeOf(f_.ctx, n);
  ASSERT_TRUE(ino);
  EXPECT_EQ(LE::U16(with.body, 2), 1);
  // The fields checked are the modification time at 24, the end of file at 48 and the attributes
  // at 56.
  EXPECT_EQ(LE::U64(with.body, 24), horodatage(ino->Modified));
  EXPECT_EQ(LE::U64(with.body, 48), 10u);
  EXPECT_EQ(LE::U32(with.body, 56), 0x80u);

  // Delete-on-close: zero attributes and Flags 0 even when asked, then gone.
  const OpenedFile c = create("dix.txt", kOpen, kRemove);
  ASSERT_EQ(c.status, kSuccess);
  const Reply removed = serve(kClose, bodyClose(c.id, 1));
  ASSERT_EQ(removed.status, kSuccess);
  EXPECT_EQ(removed.body, zero);
  EXPECT_EQ(node("dix.txt"), 0u);
  // Delete-on-close of the root does nothing.
  const OpenedFile r = create("", kOpen, kRemove);
  // The root has no parent entry to remove, so the mark is accepted and the CLOSE still succeeds.
  EXPECT_EQ(close(r.id), kSuccess);
  // One byte short of the 24-byte CLOSE request.
  EXPECT_EQ(serve(kClose, Bytes(23, 0)).status, kInvalidParameter);
}

TEST_F(ServiceTest, FlushCauseTags) {
  volume::PerfForTests perf(true);
  file(kRoot, "doc.txt", 4);
  const FileID id = openFile("doc.txt", kOpen, kGenericWrite);
  FileID unknown{};
  unknown[0] = 99;
  struct Case {
    const char* name;
    std::function<void()> before;
    Bytes body;
    std::string line;
  };
  // Order matters: the first row writes and its FLUSH sends the change, which is why the second
  // row finds nothing to do. The last two have no usable open and must still be answered with
  // success, under their own tag.
  const Case cases[] = {
      {"written", [&] { ASSERT_EQ(write(id, 0, Bytes{'a'}).status, kSuccess); }, bodyFlush(id),
       "smb-flush/modifie"},
      {"nothing changed since", [] {}, bodyFlush(id),
       "[perf] smb-flush/sans-modification sans effet"},
      {"an unknown identifier", [] {}, bodyFlush(unknown), "smb-flush/sans-handle"},
      {"a short body", [] {}, Bytes(8, 0), "smb-flush/sans-handle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    // Created after before() so that the journal holds the lines of the FLUSH and not those of the
    // write that prepared it.
    base::LogCapture journal;
    const Reply r = serve(kFlush, c.body);
    ASSERT_EQ(r.status, kSuccess);
    EXPECT_EQ(r.body, (Bytes{4, 0, 0, 0}));
    EXPECT_NE(journal.Text().find("[perf] smb-flush recu"), std::string::npos) << journal.Text();
    EXPECT_NE(journal.Text().find(c.line), std::string::npos) << journal.Text();
  }
}

TEST_F(ServiceTest, AFlushWithoutChangesDoesNotTouchTheStore) {
  file(kRoot, "doc.txt", 4);
  // Sends what adding the file left pending; otherwise the FLUSH under test would have that to
  // store and the counts would differ.
  ASSERT_FALSE(vol_->Flush(f_.ctx));
  const FileID id = openFile("doc.txt");
  // Sums reads, writes and compare-and-swaps, so a FLUSH that merely consulted the store would be
  // noticed too.
  const auto calls = [this] {
    uint64_t n = 0;
    for (auto op :
         {testing::MemStore::Op::kPut, testing::MemStore::Op::kPutBatch,
          testing::MemStore::Op::kGet, testing::MemStore::Op::kGetBatch,
          testing::MemStore::Op::kCompareAndSwap, testing::MemStore::Op::kCompareAndSwapWAL}) {
      n += f_.mem.Calls(op);
    }
    return n;
  };
  const uint64_t before = calls();
  EXPECT_EQ(serve(kFlush, bodyFlush(id)).status, kSuccess);
  EXPECT_EQ(calls(), before);
}

// Each query class, byte for byte, on a file in a subdirectory.
TEST_F(ServiceTest, QueryInfoFileClasses) {
  auto d = vol_->Mkdir(f_.ctx, kRoot, "Sous");
  ASSERT_TRUE(d);
  const uint64_t n = file(*d, "Fiche.txt", 10);
  // Opened for delete-on-close so that the delete-pending byte of the standard information has to
  // read 1.
  const OpenedFile o = create("Sous\\Fiche.txt", kOpen, kRemove);
  ASSERT_EQ(o.status, kSuccess);
  // The expected times are read after the open, in case opening the file changed one of them.
  auto ino = vol_->InodeOf(f_.ctx, n);
  ASSERT_TRUE(ino);
  const auto time = [&] {
    Bytes b(32, 0);
    LE::PutU64(b, 0, horodatage(ino->Created));
    LE::PutU64(b, 8, horodatage(ino->Accessed));
    LE::PutU64(b, 16, horodatage(ino->Modified));
    LE::PutU64(b, 24, horodatage(ino->Changed));
    return b;
  };
  const auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const auto le64 = [](uint64_t v) {
    Bytes b(8);
    LE::PutU64(b, 0, v);
    return b;
  };
  const auto le32 = [](uint32_t v) {
    Bytes b(4);
    LE::PutU32(b, 0, v);
    return b;
  };
  const Bytes basic = cat({time(), le32(0x80), le32(0)});
  // Allocation and size are both 10, with one link; then come delete pending 1, directory 0 and
  // two reserved bytes, 24 bytes in all.
  const Bytes standard = cat({le64(10), le64(10), le32(1), {1, 0, 0, 0}});
  const Bytes name = ntlm::versUTF16("Fiche.txt");
  // "::$DATA" is 7 characters, hence a name length of 14. The 24-byte head and the name make 38,
  // and two zero bytes bring the entry to a multiple of eight.
  const Bytes flux =
      cat({le32(0), le32(14), le64(10), le64(10), ntlm::versUTF16("::$DATA"), {0, 0}});
  struct Case {
    uint8_t infoClass;
    Bytes expected;
  };
  // Class 18 strings the smaller classes together: 40 bytes of basic, 24 of standard and 36 of
  // further fields including the name's length, then the 18 bytes of "Fiche.txt", 118 in all.
  const Case cases[] = {
      {4, basic},
      {5, standard},
      {6, le64(n)},
      {7, le32(0)},
      {18, cat({basic, standard, le64(n), le32(0), le32(0x001F01FF), le64(0), le32(0), le32(0),
                le32(static_cast<uint32_t>(name.size())), name})},
      {22, flux},
      {34, cat({time(), le64(10), le64(10), le32(0x80), le32(0)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.infoClass));
    const Reply r = serve(kQueryInfo, bodyQuery(o.id, 1, c.infoClass));
    ASSERT_EQ(r.status, kSuccess);
    ASSERT_GE(r.body.size(), 8u);
    EXPECT_EQ(LE::U16(r.body, 0), 9);
    // The buffer begins after the 64-byte header and the 8-byte head of the reply: 72.
    EXPECT_EQ(LE::U16(r.body, 2), 72);
    EXPECT_EQ(LE::U32(r.body, 4), c.expected.size());
    EXPECT_EQ(Bytes(r.body.begin() + 8, r.body.end()), c.expected);
  }
  EXPECT_EQ(serve(kQueryInfo, bodyQuery(o.id, 1, 9)).status, kNotSupported);
  EXPECT_EQ(serve(kQueryInfo, bodyQuery(o.id, 4, 1)).status, kNotSupported);
  // One byte short of the 40-byte QUERY_INFO request.
  EXPECT_EQ(serve(kQueryInfo, Bytes(39, 0)).status, kInvalidParameter);
  FileID unknown{};
  unknown[0] = 99;
  EXPECT_EQ(serve(kQueryInfo, bodyQuery(unknown, 1, 4)).status, kFileClosed);

  // The share root: a directory, an empty name, no stream.
  const FileID root = openFile("");
  const Reply all = serve(kQueryInfo, bodyQuery(root, 1, 18));
  ASSERT_EQ(all.status, kSuccess);
  // The 100 fixed bytes of class 18 and nothing after them, as the root's name is empty.
  ASSERT_EQ(all.body.size(), 8u + 100u);
  EXPECT_EQ(LE::U32(all.body, 8 + 32), 0x10u);
  // Past the 8-byte head and the 40 bytes of basic information, byte 21 of the standard part is
  // the directory flag.
  EXPECT_EQ(all.body[8 + 40 + 21], 1);
  EXPECT_EQ(LE::U32(all.body, 8 + 96), 0u);
  const Reply flux0 = serve(kQueryInfo, bodyQuery(root, 1, 22));
  ASSERT_EQ(flux0.status, kSuccess);
  EXPECT_EQ(flux0.body.size(), 8u);

  // A failed inode read answers its mapped status.
  const FileID f = openFile("Sous\\Fiche.txt");
  // The name goes through the volume, behind the service's back. The open still resolves, so the
  // answer is the mapped volume error and not kFileClosed.
  ASSERT_FALSE(vol_->Unlink(f_.ctx, *d, "Fiche.txt"));
  EXPECT_EQ(serve(kQueryInfo, bodyQuery(f, 1, 4)).status, kInvalidDeviceRequest);
}

TEST_F(ServiceTest, QueryInfoFileSystemClassesAndSecurity) {
  const FileID root = openFile("");
  const auto request = [&](uint8_t type, uint8_t infoClass) {
    const Reply r = serve(kQueryInfo, bodyQuery(root, type, infoClass));
    EXPECT_EQ(r.status, kSuccess);
    // A reply too short to have a head gives an empty buffer, so the comparison fails instead of
    // the iterators running past the end.
    return r.body.size() < 8 ? Bytes{} : Bytes(r.body.begin() + 8, r.body.end());
  };
  const Bytes velmor = ntlm::versUTF16("VELMOR");
  Bytes volumeInfo(18, 0);
  volumeInfo[8] = 1;
  // The label's length in bytes: six letters, two bytes each.
  volumeInfo[12] = 12;
  volumeInfo.insert(volumeInfo.end(), velmor.begin(), velmor.end());
  EXPECT_EQ(request(2, 1), volumeInfo);
  EXPECT_EQ(request(2, 4), (Bytes{7, 0, 0, 0, 0, 0, 0, 0}));
  Bytes attributesFs = {0x06, 0x00, 0x04, 0x00, 0xFC, 0x03, 0, 0, 12, 0, 0, 0};
  attributesFs.insert(attributesFs.end(), velmor.begin(), velmor.end());
  EXPECT_EQ(request(2, 5), attributesFs);
  EXPECT_EQ(request(3, 0), (Bytes{1, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(serve(kQueryInfo, bodyQuery(root, 2, 2)).status, kNotSupported);

  // Sizes: unknown, then 2,049 bytes in all with 1,023 free.
  Bytes unknown = request(2, 3);
  ASSERT_EQ(unknown.size(), 24u);
  // With no quota known, total and free are both 0x40000000 units of 1,024 bytes, which is 1 TiB.
  EXPECT_EQ(LE::U64(unknown, 0), 0x40000000u);
  EXPECT_EQ(LE::U64(unknown, 8), 0x40000000u);
  EXPECT_EQ(LE::U32(unknown, 16), 1u);
  EXPECT_EQ(LE::U32(unknown, 20), 1024u);
  store::Quota q;
  q.Etat = "ok";
  q.Limit = 2049;
  q.Used = 1026;
  f_.mem.SetQuota(q);
  // The volume answers from the quota it last fetched, so the new one has to be brought in before
  // asking again.
  ASSERT_FALSE(vol_->RafraichirQuota(f_.ctx));
  const Bytes size = request(2, 3);
  ASSERT_EQ(size.size(), 24u);
  // In units of 1,024 bytes the total rounds up, 2,049 giving 3, and the free space rounds down,
  // 1,023 giving 0: a client is never promised a unit that is not entirely there.
  EXPECT_EQ(LE::U64(size, 0), 3u);
  EXPECT_EQ(LE::U64(size, 8), 0u);
  // Class 7 has two free counts, one for the caller and one for the whole volume; both follow the
  // same rounding.
  const Bytes full = request(2, 7);
  ASSERT_EQ(full.size(), 32u);
  EXPECT_EQ(LE::U64(full, 0), 3u);
  EXPECT_EQ(LE::U64(full, 8), 0u);
  EXPECT_EQ(LE::U64(full, 16), 0u);
  EXPECT_EQ(LE::U32(full, 24), 1u);
  EXPECT_EQ(LE::U32(full, 28), 1024u);
}

TEST_F(ServiceTest, OtherCommandsAreNotSupported) {
  for (uint16_t c : {uint16_t{0x0B}, uint16_t{0x12}}) {
    SCOPED_TRACE(c);
    const Reply r = serve(c, Bytes(64, 0));
    EXPECT_EQ(r.status, kNotSupported);
    EXPECT_TRUE(r.body.empty());
  }
}

// CREATE, QUERY_INFO and CLOSE compounded in one message, the last two on
// the chained identifier, as raw bytes through the connection's engine.
TEST_F(ServiceTest, ACompoundThroughTheEngineFollowsTheChainedIdentifier) {
  namespace ex = example;
  file(kRoot, "dix.txt", 10);
  // The server's random bytes are scripted because the prepared logon response is valid for one
  // known challenge.
  testing::GivenRandom random(Bytes(16, 0x47));
  auto srv = NouveauServeur(example::ExampleConfig(&random, &svc_, &f_.clock));
  ASSERT_TRUE(srv);
  Session session(**srv, 7);
  // The context carries the same connection number as the session, so the opens belong to that
  // connection.
  const base::Context ctx = AvecConnexion(f_.ctx, 7);
  // Answers the status and body of each member of the reply. If the message itself fails the list
  // is empty, and at(0) then throws and fails the test instead of reading a missing entry.
  const auto statuses = [&](const Bytes& message) {
    auto a = session.servirMessage(ctx, message);
    EXPECT_TRUE(a) << a.error().Text();
    std::vector<std::pair<uint32_t, Bytes>> out;
    if (!a) return out;
    auto members = SplitMembers(*a);
    EXPECT_TRUE(members);
    for (const CompoundMember& m : members.value_or(std::vector<CompoundMember>{})) {
      out.emplace_back(m.header.Statut, Bytes(m.Body().begin(), m.Body().end()));
    }
    return out;
  };
  ASSERT_EQ(statuses(ex::Member({kNegotiate, ex::NegotiateBody({0x0210}), 0})).at(0).first,
            kSuccess);
  // Must come before the first SESSION_SETUP, whose answer consumes the challenge.
  random.Give(ex::Cat({ex::kServerChallenge, Bytes(8, 1)}));
  ASSERT_EQ(statuses(ex::Member({kSessionSetup, ex::SessionSetupBody(ex::InitialToken()), 1}))
                .at(0)
                .first,
            kMoreProcessingRequired);
  ASSERT_EQ(statuses(ex::Member({kSessionSetup,
                                 ex::SessionSetupBody(ex::ResponseToken(ex::Authenticate())), 2}))
                .at(0)
                .first,
            kSuccess);
  ASSERT_EQ(statuses(ex::Member({kTreeConnect, ex::TreeConnectBody(ntlm::versUTF16("partage")), 3}))
                .at(0)
                .first,
            kSuccess);

  // Message numbers go on from the four setup requests, 0 to 3. The two later members name no real
  // identifier, since the client cannot know it before the CREATE is answered.
  const auto a =
      statuses(ex::Compound({{kCreate, bodyCreate("dix.txt", kOpen), 4, 1, 1, 0, 1},
                             {kQueryInfo, bodyQuery(kChainedFileID, 1, 5), 5, 1, 1, 0, 1},
                             {kClose, bodyClose(kChainedFileID), 6, 1, 1, 0, 1}}));
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(a[0].first, kSuccess);
  EXPECT_EQ(LE::U64(a[0].second, 64), 1u);
  ASSERT_EQ(a[1].first, kSuccess);
  // The first 8 skips the reply's head, the second the allocation size that precedes the end of
  // file.
  EXPECT_EQ(LE::U64(a[1].second, 8 + 8), 10u) << "end of file of the file the CREATE opened";
  EXPECT_EQ(a[2].first, kSuccess);
  // FileID{1} is persistent 1 and transient 0, the identifier the CREATE returned; its absence
  // proves that the chained CLOSE ended that very open.
  EXPECT_FALSE(svc_.NoeudOuvert(FileID{1}).has_value());
  // A message without a CREATE: the chained identifier names nothing.
  const auto b = statuses(ex::Member({kClose, bodyClose(kChainedFileID), 7, 1, 1, 0, 1}));
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].first, kFileClosed);
}

}  // namespace
}  // namespace velmorfs::smb
