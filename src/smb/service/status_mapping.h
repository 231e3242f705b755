#pragma once

// The NT status of a volume error: one table for every command of the file
// service, fixed errors compared by identity through their wrappings.

#include <cstdint>

#include "base/error.h"

namespace velmorfs::smb {

// NT statuses of the file service.
inline constexpr uint32_t kNoMoreFiles = 0x80000006;
inline constexpr uint32_t kEndOfFile = 0xC0000011;
inline constexpr uint32_t kInvalidDeviceRequest = 0xC0000010;
inline constexpr uint32_t kObjectNameInvalid = 0xC0000033;
inline constexpr uint32_t kObjectNameNotFound = 0xC0000034;
inline constexpr uint32_t kObjectNameCollision = 0xC0000035;
inline constexpr uint32_t kObjectPathNotFound = 0xC000003A;
inline constexpr uint32_t kSharingViolation = 0xC0000043;
inline constexpr uint32_t kFileLockConflict = 0xC0000054;
inline constexpr uint32_t kLockNotGranted = 0xC0000055;
inline constexpr uint32_t kDiskFull = 0xC000007F;
inline constexpr uint32_t kInsufficientResources = 0xC000009A;
inline constexpr uint32_t kMediaWriteProtected = 0xC00000A2;
inline constexpr uint32_t kFileIsADirectory = 0xC00000BA;
inline constexpr uint32_t kDirectoryNotEmpty = 0xC0000101;
inline constexpr uint32_t kNotADirectory = 0xC0000103;
inline constexpr uint32_t kFileTooLarge = 0xC0000904;

// Whether `target` is `err` or lies along its chain of single causes: the
// walk stops at an error that wraps nothing or several causes.
bool estErreur(const base::Error& err, const base::Error& target);

// The status of an error (0 for none). The refusals of other devices, a
// read-only volume and a full store are found among any causes; the other
// rows follow single causes only; anything else is
// STATUS_INVALID_DEVICE_REQUEST, written to the detail trace.
uint32_t traduireErreur(const base::Error& err);

}  // namespace velmorfs::smb
