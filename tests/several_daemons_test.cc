// Several daemons on one container: devstore over cleartext HTTP/2 and one
// daemon per device (two here), each started through the development key application
// with its own -device and HOME (so its own key socket, state folder and
// Adapter API socket), driven through the Adapter API test client. What one
// device publishes reaches the others by the store's wake-ups, well before
// their once-a-minute poll could bring it.

#include "several_daemons_test.h"

namespace velmorfs::e2e {
namespace {

TEST_F(SeveralDaemonsTest, WhatOneDevicePublishesTheOthersListAndReadAtOnce) {
  for (size_t i = 0; i < devices_.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(start(i));
  }
  base::Bytes content(100'000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 11 + i / 97);

  const uint64_t a = writeFile(0, "depuis-a.bin", content);
  ASSERT_NE(a, 0u);
  // B mounted last, just before A wrote: its first poll is a minute away.
  const auto took = awaitFile(1, "depuis-a.bin", a, content, true);
  ASSERT_TRUE(took.has_value()) << "not found within " << kPropagation.count() << " s";
  RecordProperty(
      "found_after_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*took).count()));

  // And back: the second device writes, the first reads (A mounted first:
  // under a heavy load its first poll may be near, so only the time counts).
  content[0] ^= 0xFF;
  const uint64_t b = writeFile(1, "depuis-b.bin", content);
  ASSERT_NE(b, 0u);
  EXPECT_TRUE(awaitFile(0, "depuis-b.bin", b, content, false).has_value());

  stopAll();
}

// A pending CHANGE_NOTIFY on one device's share completes when that device
// reloads what another device published: its reload hook wakes every
// pending request.
TEST_F(SeveralDaemonsTest, AnotherDevicesPublicationWakesAPendingChangeNotify) {
  ASSERT_NO_FATAL_FAILURE(start(0, true));
  ASSERT_NO_FATAL_FAILURE(start(1));
  const std::vector<std::string>& smb = devices_[0]->smb;
  auto watcher = run({"/usr/bin/python3", testdata::Path("smb/impacket_notify_reload.py"), smb[2],
                      smb[1], smb[3], smb[0]},
                     root_);
  ASSERT_TRUE(watcher);
  ASSERT_EQ(watcher->Line(kLimit), "ok interim-answer") << watcher->Errors();
  ASSERT_EQ(watcher->Line(kLimit), "pending") << watcher->Errors();

  ASSERT_NE(writeFile(1, "depuis-b.bin", base::Bytes(1000, 7)), 0u);
  EXPECT_EQ(watcher->Line(kLimit), "ok reload-wakes") << watcher->Errors();
  EXPECT_EQ(watcher->Wait(kLimit), 0) << watcher->Errors();
}

}  // namespace
}  // namespace velmorfs::e2e
