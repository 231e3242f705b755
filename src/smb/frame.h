#pragma once

// SMB2 over direct TCP: the 4-byte frame prefix (a zero byte, then the
// message length in 24 big-endian bits, at most 8 MiB) and the 64-byte
// synchronous header, little-endian:
//
//   0 FE 'S' 'M' 'B' | 4 StructureSize 64 | 6 CreditCharge | 8 Status
//  12 Command | 14 CreditRequest/Response | 16 Flags | 20 NextCommand
//  24 MessageId (8) | 32 Reserved (4) | 36 TreeId | 40 SessionId (8)
//  48 Signature (16)
//
// With the asynchronous flag (0x02), bytes 32 to 39 are the AsyncId instead
// of Reserved and TreeId: an interim answer, the late completion of a
// request that waited, or a CANCEL naming one.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/stream_socket.h"

namespace velmorfs::smb {

inline constexpr size_t kHeaderSize = 64;
inline constexpr size_t kCapMessage = 8 * 1024 * 1024;

// Commands.
inline constexpr uint16_t kNegotiate = 0x00;
inline constexpr uint16_t kSessionSetup = 0x01;
inline constexpr uint16_t kLogoff = 0x02;
inline constexpr uint16_t kTreeConnect = 0x03;
inline constexpr uint16_t kTreeDisconnect = 0x04;
inline constexpr uint16_t kCreate = 0x05;
inline constexpr uint16_t kClose = 0x06;
inline constexpr uint16_t kRead = 0x08;
inline constexpr uint16_t kWrite = 0x09;
inline constexpr uint16_t kIoctl = 0x0B;
inline constexpr uint16_t kCancel = 0x0C;
inline constexpr uint16_t kEcho = 0x0D;
inline constexpr uint16_t kChangeNotify = 0x0F;
inline constexpr uint16_t kQueryInfo = 0x10;

// Header flags.
inline constexpr uint32_t kReplyFlag = 0x00000001;
inline constexpr uint32_t kAsyncFlag = 0x00000002;
inline constexpr uint32_t kSignedFlag = 0x00000008;

// NT statuses the server sends.
inline constexpr uint32_t kSuccess = 0x00000000;
inline constexpr uint32_t kPending = 0x00000103;  // an interim answer
inline constexpr uint32_t kNotifyCleanup = 0x0000010B;
inline constexpr uint32_t kInvalidParameter = 0xC000000D;
inline constexpr uint32_t kMoreProcessingRequired = 0xC0000016;
inline constexpr uint32_t kAccessDenied = 0xC0000022;
inline constexpr uint32_t kLogonFailure = 0xC000006D;
inline constexpr uint32_t kNotSupported = 0xC00000BB;
inline constexpr uint32_t kBadNetworkName = 0xC00000CC;
inline constexpr uint32_t kCancelled = 0xC0000120;
inline constexpr uint32_t kFileClosed = 0xC0000128;
inline constexpr uint32_t kUserSessionDeleted = 0xC0000203;

struct EnTete {
  uint16_t CreditCharge = 0;
  uint16_t CreditDemande = 0;
  uint16_t CreditAccorde = 0;
  uint32_t Statut = 0;
  uint16_t Commande = 0;
  uint32_t Drapeaux = 0;
  uint32_t Suivant = 0;
  uint64_t MessageID = 0;
  uint32_t TreeID = 0;
  uint64_t AsyncID = 0;  // read and written only with the asynchronous flag
  uint64_t SessionID = 0;
  std::array<uint8_t, 16> Signature{};
};

// The next message of a stream: the clean end of the stream before a
// prefix or right after one is base::ErrEOF; an end inside either is
// base::ErrUnexpectedEOF. A zero length gives an empty message.
base::Result<base::Bytes> LireMessage(const base::Context& ctx, base::StreamConn& conn);

// The 4-byte prefix of a message of `longueur` bytes, or an error past the
// ceiling.
base::Result<std::array<uint8_t, 4>> MessagePrefix(size_t longueur);

// Writes the prefix and the message in one gathered write; the caller
// holds the connection's writer lock.
base::Error EcrireMessage(const base::Context& ctx, base::StreamConn& conn, base::ByteView message);
// Writes each message with its prefix, in order, gathered into as few
// system calls as the kernel allows: answers ready together cross with
// one wake-up of the peer instead of one each. The caller holds the
// connection's writer lock.
base::Error WriteMessages(const base::Context& ctx, base::StreamConn& conn,
                          std::span<const base::ByteView> messages);

base::Result<EnTete> LireEnTete(base::ByteView b);
// Writes the header into the first 64 bytes of `b`, adding the
// server-to-client flag.
void EcrireEnTete(std::span<uint8_t> b, const EnTete& h);

// Names for trace lines only.
std::string DescriptionCommande(uint16_t command);
std::string DescriptionStatut(uint32_t status);

}  // namespace velmorfs::smb
