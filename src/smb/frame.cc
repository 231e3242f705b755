/*
 * Moves SMB2 messages over a stream connection and converts their fixed header to and from EnTete.
 * Reading takes the prefix, checks it, then reads the body; writing builds prefixes through
 * MessagePrefix, so both directions keep to the same ceiling. LireEnTete and EcrireEnTete use the
 * same offsets but are not mirror images, since one parses requests and the other produces
 * replies. The last two functions turn codes into text.
 */
#include "smb/frame.h"

#include <algorithm>
#include <vector>

#include "base/endian.h"
#include "smb/errors.h"

namespace velmorfs::smb {

using base::Bytes;
using base::ByteView;
using base::Errorf;
using base::Fail;
using LE = base::LittleEndian;

namespace {

constexpr uint8_t kProtocol[4] = {0xFE, 'S', 'M', 'B'};

}  // namespace

base::Result<Bytes> LireMessage(const base::Context& ctx, base::StreamConn& conn) {
  std::array<uint8_t, 4> prefix{};
  VELMORFS_TRY(conn.ReadFull(ctx, prefix));
  if (prefix[0] != 0) return Fail(Errorf("{}: type {:#x}", ErrTypeMessage, prefix[0]));
  // The bytes 01 02 03 give 0x010203, or 66051. Three bytes can announce almost 16 MiB, so the
  // ceiling has to be tested before the buffer is allocated.
  const size_t longueur = (size_t{prefix[1]} << 16) | (size_t{prefix[2]} << 8) | prefix[3];
  if (longueur > kCapMessage)
    return Fail(Errorf("{}: {} octets annonces", ErrCapMessage, longueur));
  Bytes message(longueur);
  // An empty message is complete with its prefix; there is nothing more to wait for.
  if (longueur == 0) return message;
  VELMORFS_TRY(conn.ReadFull(ctx, message));
  return message;
}

base::Result<std::array<uint8_t, 4>> MessagePrefix(size_t longueur) {
  // The ceiling also keeps the length within 24 bits: 8 MiB is 0x800000, sent as 00 80 00 00.
  // Without it the casts below would drop the high bits.
  if (longueur > kCapMessage) return Fail(Errorf("{}: {} octets", ErrCapMessage, longueur));
  return std::array<uint8_t, 4>{0, static_cast<uint8_t>(longueur >> 16),
                                static_cast<uint8_t>(longueur >> 8),
                                static_cast<uint8_t>(longueur)};
}

base::Error EcrireMessage(const base::Context& ctx, base::StreamConn& conn, ByteView message) {
  VELMORFS_ASSIGN_OR_RETURN(auto prefix, MessagePrefix(message.size()));
  const ByteView parts[] = {prefix, message};
  return conn.WriteAllv(ctx, parts);
}

base::Error WriteMessages(const base::Context& ctx, base::StreamConn& conn,
                          std::span<const ByteView> messages) {
  // Every prefix first: a message past the ceiling sends nothing.
  std::vector<std::array<uint8_t, 4>> prefixes;
  // All prefixes are in place before the next loop takes views of them; a view taken while this
  // vector could still grow might be left dangling.
  prefixes.reserve(messages.size());
  for (ByteView m : messages) {
    VELMORFS_ASSIGN_OR_RETURN(auto prefix, MessagePrefix(m.size()));
    prefixes.push_back(prefix);
  }
  std::vector<ByteView> parts;
  parts.reserve(2 * messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    parts.push_back(prefixes[i]);
    parts.push_back(messages[i]);
  }
  return conn.WriteAllv(ctx, parts);
}

base::Result<EnTete> LireEnTete(ByteView b) {
  // This length check comes first because the fixed offsets below rely on 64 bytes being present.
  if (b.size() < kHeaderSize) {
    return Fail(Errorf("{}: {} octets, requis {}", ErrHeader, b.size(), kHeaderSize));
  }
  if (!std::equal(b.begin(), b.begin() + 4, kProtocol)) {
    return Fail(Errorf("{}: signature {}", ErrHeader, base::Hex(b.first(4))));
  }
  if (const uint16_t taille = LE::U16(b, 4); taille != kHeaderSize) {
    return Fail(Errorf("{}: taille annoncee {}", ErrHeader, taille));
  }
  EnTete h;
  h.CreditCharge = LE::U16(b, 6);
  h.Statut = LE::U32(b, 8);
  h.Commande = LE::U16(b, 12);
  // Offset 14 carries the credits asked for in a request and those granted in a reply, so
  // CreditAccorde stays 0 here.
  h.CreditDemande = LE::U16(b, 14);
  h.Drapeaux = LE::U32(b, 16);
  h.Suivant = LE::U32(b, 20);
  h.MessageID = LE::U64(b, 24);
  h.TreeID = LE::U32(b, 36);
  // With the flag set, bytes 36 to 39 are the upper half of AsyncID, and TreeID has just been
  // filled from them; it names no tree in that case.
  if (h.Drapeaux & kAsyncFlag) h.AsyncID = LE::U64(b, 32);
  h.SessionID = LE::U64(b, 40);
  std::copy_n(b.begin() + 48, 16, h.Signature.begin());
  return h;
}

void EcrireEnTete(std::span<uint8_t> b, const EnTete& h) {
  // `b` must hold at least 64 bytes. Clearing them first leaves the reserved bytes 32 to 35 at
  // zero in a synchronous header, even in a reused buffer.
  std::fill_n(b.begin(), kHeaderSize, uint8_t{0});
  std::copy_n(kProtocol, 4, b.begin());
  LE::PutU16(b, 4, kHeaderSize);
  LE::PutU16(b, 6, h.CreditCharge);
  LE::PutU32(b, 8, h.Statut);
  LE::PutU16(b, 12, h.Commande);
  LE::PutU16(b, 14, h.CreditAccorde);
  LE::PutU32(b, 16, h.Drapeaux | kReplyFlag);
  LE::PutU32(b, 20, h.Suivant);
  LE::PutU64(b, 24, h.MessageID);
  // The two forms share bytes 32 to 39, so only one may be written.
  if (h.Drapeaux & kAsyncFlag) {
    LE::PutU64(b, 32, h.AsyncID);
  } else {
    LE::PutU32(b, 36, h.TreeID);
  }
  LE::PutU64(b, 40, h.SessionID);
  // Copied as given; no signature is computed here.
  std::copy_n(h.Signature.begin(), 16, b.begin() + 48);
}

std::string DescriptionCommande(uint16_t command) {
  // The position is the command code, so the order matters and no entry may be left out: 0x05
  // gives CREATE. The table ends at 0x12, and 0x13 becomes "cmd0x0013".
  static constexpr const char* kNames[] = {
      "NEGOTIATE",     "SESSION_SETUP", "LOGOFF",   "TREE_CONNECT", "TREE_DISCONNECT",
      "CREATE",        "CLOSE",         "FLUSH",    "READ",         "WRITE",
      "LOCK",          "IOCTL",         "CANCEL",   "ECHO",         "QUERY_DIRECTORY",
      "CHANGE_NOTIFY", "QUERY_INFO",    "SET_INFO", "OPLOCK_BREAK"};
  if (command < std::size(kNames)) return kNames[command];
  return fmt::format("cmd{:#06x}", command);
}

std::string DescriptionStatut(uint32_t status) {
  struct StatusName {
    uint32_t status;
    const char* nom;
  };
  static constexpr StatusName kNames[] = {
      {0x00000000, "SUCCESS"},
      {0xC0000016, "MORE_PROCESSING_REQUIRED"},
      {0xC000000F, "NO_SUCH_FILE"},
      {0xC0000022, "ACCESS_DENIED"},
      {0xC0000034, "OBJECT_NAME_NOT_FOUND"},
      {0xC0000035, "OBJECT_NAME_COLLISION"},
      {0xC0000043, "SHARING_VIOLATION"},
      {0xC000006D, "LOGON_FAILURE"},
      {0xC00000BB, "NOT_SUPPORTED"},
      {0xC00000CC, "BAD_NETWORK_NAME"},
      {0xC0000101, "DIRECTORY_NOT_EMPTY"},
      {0xC00000BA, "FILE_IS_A_DIRECTORY"},
      {0xC0000103, "NOT_A_DIRECTORY"},
      {0xC000000D, "INVALID_PARAMETER"},
      {0x80000006, "NO_MORE_FILES"},
  };
  for (const StatusName& n : kNames) {
    if (n.status == status) return n.nom;
  }
  // Eight padded hex digits, so a status without a name, such as kPending, reads "statut
  // 0x00000103".
  return fmt::format("statut {:#010x}", status);
}

}  // namespace velmorfs::smb
