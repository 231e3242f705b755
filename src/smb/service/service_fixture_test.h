/*
 * Drives the service with raw request bodies through its public entry point, and reaches the same
 * volume directly to prepare files or check results. The helpers serve, create, openFile, close
 * and write take the first path, with ctx_; file, node and content take the second, with the
 * volume fixture's own context. A test can thus compare what a command answered with what the
 * volume really holds.
 */
#pragma once

// The file service's test fixture: a mounted volume on the in-memory store,
// the service over it with the scripted coordination, and builders of the
// request bodies the tests send.

#include <gtest/gtest.h>

#include "base/endian.h"
#include "smb/ntlm/utf16.h"
#include "smb/service/request_bodies.h"
#include "smb/service/service.h"
#include "smb/service/status_mapping.h"
#include "smb/session.h"
#include "testing/volume/scripted_coordination.h"
#include "testing/volume/volume_fixture.h"

namespace velmorfs::smb::fixture {

using base::Bytes;
using base::ByteView;
using LE = base::LittleEndian;

// The same values as kFileSupersede to kFileOverwriteIf; the three options below likewise match
// the service's own.
inline constexpr uint32_t kSupersede = 0, kOpen = 1, kDispositionCreate = 2, kOpenIf = 3,
                          kOverwrite = 4, kOverwriteIf = 5;
inline constexpr uint32_t kDirectory = 0x1, kNotDirectory = 0x40, kRemove = 0x1000;
inline constexpr uint32_t kReadOnlyAccess = kReadAccess, kGenericWrite = 0x40000000;
inline constexpr uint64_t kRoot = 3;

// A mounted volume on the in-memory store, the service over it with the
// scripted coordination, and a context of connection 7.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : vol_(f_.Mount()), svc_(vol_, &coord_) {}
  ~ServiceTest() override { (void)vol_->Close(base::Background()); }

  // Every call shares ctx_, so after a successful CREATE the next request can name that open by
  // kChainedFileID.
  Reply serve(uint16_t command, const Bytes& body) {
    return svc_.Servir(ctx_, command, EnTete{}, body);
  }
  struct OpenedFile {
    uint32_t status = 0;
    FileID id{};
    uint32_t action = 0;
    uint64_t size = 0;
    uint32_t attributes = 0;
  };
  // A refusal must carry no body, and leaves every field but the status at zero. On success the
  // sizes at 40 and 48 must agree, and the identifier is read from byte 64.
  OpenedFile create(std::string_view name, uint32_t disposition, uint32_t options = 0,
                    uint32_t access = kReadOnlyAccess) {
    const Reply r = serve(kCreate, bodyCreate(name, disposition, options, access));
    OpenedFile o{r.status};
    if (r.status != kSuccess) {
      EXPECT_TRUE(r.body.empty());
      return o;
    }
    EXPECT_EQ(r.body.size(), 88u);
    EXPECT_EQ(LE::U16(r.body, 0), 89);
    o.action = LE::U32(r.body, 4);
    o.size = LE::U64(r.body, 48);
    EXPECT_EQ(LE::U64(r.body, 40), o.size);
    o.attributes = LE::U32(r.body, 56);
    std::copy_n(r.body.begin() + 64, 16, o.id.begin());
    return o;
  }
  // A failed open is reported but does not stop the test: the zero identifier comes back and later
  // requests run with it.
  FileID openFile(std::string_view name, uint32_t disposition = kOpen,
                  uint32_t access = kReadOnlyAccess) {
    const OpenedFile o = create(name, disposition, 0, access);
    EXPECT_EQ(o.status, kSuccess) << name;
    return o.id;
  }
  uint32_t close(const FileID& id) { return serve(kClose, bodyClose(id)).status; }
  Reply write(const FileID& id, uint64_t offset, ByteView d) {
    return serve(kWrite, bodyWrite(id, offset, d));
  }
  // A file of `size` bytes (0, 1, 2, ...) written through the volume.
  uint64_t file(uint64_t parent, std::string_view name, size_t size) {
    // The contents repeat every 256 bytes, so byte 300 holds 44.
    auto n = vol_->Create(f_.ctx, parent, name);
    EXPECT_TRUE(n) << name;
    Bytes d(size);
    for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(i);
    EXPECT_FALSE(vol_->WriteAt(f_.ctx, *n, d, 0).Err);
    return *n;
  }
  // 0 stands for a failed lookup of any kind, not only a missing name.
  uint64_t node(std::string_view name, uint64_t parent = kRoot) {
    auto n = vol_->Lookup(f_.ctx, parent, name);
    return n ? *n : 0;
  }
  // Empty for an empty file and also when the inode cannot be read.
  Bytes content(uint64_t n) {
    auto ino = vol_->InodeOf(f_.ctx, n);
    Bytes b(ino ? ino->RealSize : 0);
    if (b.empty()) return b;
    EXPECT_FALSE(vol_->ReadAt(f_.ctx, n, b, 0).Err);
    return b;
  }

  // Declaration order matters: svc_ keeps a reference to coord_, so coord_ must be built before it
  // and destroyed after it, and vol_ is mounted from f_.
  testing::VolumeFixture f_;
  std::shared_ptr<volume::Volume> vol_;
  testing::ScriptedCoordination coord_;
  Service svc_;
  // The connection is nonzero because FermerConnexion returns at once for 0.
  base::Context ctx_ = AvecConnexion(AvecEnchainement(f_.ctx), 7);
};

}  // namespace velmorfs::smb::fixture
