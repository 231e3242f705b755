#pragma once

// The status that begins every answer body: 32 bits on the adapter socket,
// its low 16 bits on the administration socket.

#include <cstdint>
#include <string_view>

namespace velmorfs::api {

enum class ErrorCode : uint32_t {
  Success = 0,
  UnknownOperation = 1,
  MalformedFrame = 2,
  InvalidLength = 3,
  InvalidHandle = 4,
  InvalidArgument = 5,
  OperationNotServed = 6,
  ObjectNotFound = 16,
  ObjectExists = 17,
  NotADirectory = 18,
  IsADirectory = 19,
  DirectoryNotEmpty = 20,
  NameTooLong = 21,
  InvalidName = 22,
  AccessDenied = 32,
  LockedFile = 33,
  SharingViolation = 34,
  LectureSeule = 35,
  InsufficientSpace = 48,
  QuotaExceeded = 49,
  FileTooLarge = 50,
  UnavailableStore = 64,
  ConcurrencyConflict = 65,
  VolumeNotMounted = 66,
  InternalError = 255,
};

// The code's text; "code inconnu" for a value without one.
std::string_view String(ErrorCode code);

}  // namespace velmorfs::api
