// A run of SMB2 frames as a client sends them on one connection: each
// 4-byte prefix and its message, cut into compound members whose headers
// must write back the same, then served in order by one connection's
// engine over a file service that answers every tree command. Every answer
// cuts back into members, each flagged as an answer to a member sent.

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/endian.h"
#include "fuzz.h"
#include "smb/example_client.h"
#include "smb/frame.h"
#include "smb/notifications.h"
#include "smb/ntlm/utf16.h"
#include "smb/response.h"
#include "smb/server.h"
#include "smb/session.h"

namespace velmorfs::fuzz {
namespace {

using base::Bytes;
using base::ByteView;
using LE = base::LittleEndian;

namespace example = smb::example;
using example::Cat;
using example::Member;
using example::Request;

// Every draw reads the server challenge of the published NTLMv2 example
// again, so its AUTHENTICATE logs in whatever the input drew before.
class ReplayedChallenge final : public crypto::Random {
 public:
  void Key(std::span<uint8_t> b) override { fill(b); }
  void Nonce(std::span<uint8_t> b) override { fill(b); }
  void Padding(std::span<uint8_t> b) override { fill(b); }

 private:
  static void fill(std::span<uint8_t> b) {
    static constexpr uint8_t kChallenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    for (size_t i = 0; i < b.size(); ++i) b[i] = kChallenge[i % 8];
  }
};

// Answers every command handed to it; CREATE fills the chain slot.
class Service final : public smb::Handler {
 public:
  smb::Reply Servir(const base::Context& ctx, uint16_t command, smb::EnTete, ByteView) override {
    if (command == smb::kCreate) smb::writeChaining(ctx, smb::FileID{1, 2, 3});
    if (command == smb::kIoctl) return {{}, smb::kNotSupported};
    return {Bytes(9, 0x11), smb::kSuccess};
  }
};

struct MessageBench {
  MessageBench() {
    smb::Config cfg;
    cfg.NomPartage = "partage";
    cfg.NomServeur = "Server";
    cfg.Utilisateur = "user";
    cfg.Secret = base::Secret(base::AsBytes("Password"));
    cfg.Alea = &random;
    cfg.Service = &service;
    cfg.ClockSource = &clock;
    srv = std::move(*smb::NouveauServeur(std::move(cfg)));
  }
  base::ManualClock clock;
  ReplayedChallenge random;
  Service service;
  std::unique_ptr<smb::Serveur> srv;
};

Bytes frame(const Bytes& message) {
  const auto p = *smb::MessagePrefix(message.size());
  return Cat({Bytes(p.begin(), p.end()), message});
}

const Bytes kEcho = {4, 0, 0, 0};

// NEGOTIATE, both SESSION_SETUP rounds and TREE_CONNECT: a logged-in tree.
Bytes opening() {
  return Cat(
      {frame(Member({smb::kNegotiate, example::NegotiateBody({0x0202, 0x0210}), 0, 8})),
       frame(
           Member({smb::kSessionSetup, example::SessionSetupBody(example::InitialToken()), 1, 8})),
       frame(Member({smb::kSessionSetup,
                     example::SessionSetupBody(example::ResponseToken(example::Authenticate())), 2,
                     8})),
       frame(
           Member({smb::kTreeConnect,
                   example::TreeConnectBody(smb::ntlm::versUTF16("\\\\VELMOR\\PARTAGE")), 3, 8}))});
}

// The frames of a stream, as far as they are whole.
std::vector<ByteView> frames(ByteView in) {
  std::vector<ByteView> out;
  while (in.size() >= 4) {
    const size_t n = (size_t{in[1]} << 16) | (size_t{in[2]} << 8) | in[3];
    if (in[0] != 0 || n > in.size() - 4) break;
    out.push_back(in.subspan(4, n));
    in = in.subspan(4 + n);
  }
  return out;
}

void checkHeaders(const std::vector<smb::CompoundMember>& members) {
  for (const smb::CompoundMember& m : members) {
    Bytes b(smb::kHeaderSize);
    smb::EcrireEnTete(b, m.header);
    auto reread = smb::LireEnTete(b);
    VELMORFS_FUZZ_CHECK(reread.has_value());
    smb::EnTete expected = m.header;
    expected.Drapeaux |= smb::kReplyFlag;
    VELMORFS_FUZZ_CHECK(
        reread->Commande == expected.Commande && reread->Drapeaux == expected.Drapeaux &&
        reread->MessageID == expected.MessageID && reread->SessionID == expected.SessionID &&
        reread->TreeID == expected.TreeID && reread->AsyncID == expected.AsyncID &&
        reread->Statut == expected.Statut && reread->Suivant == expected.Suivant &&
        reread->Signature == expected.Signature);
  }
}

Bytes bodyNotify(const smb::FileID& id, uint16_t flags) {
  Bytes b(32, 0);
  LE::PutU16(b, 0, 32);
  LE::PutU16(b, 2, flags);
  std::copy(id.begin(), id.end(), b.begin() + 8);
  return b;
}

Bytes closeBody(const smb::FileID& id) {
  Bytes b(24, 0);
  LE::PutU16(b, 0, 24);
  std::copy(id.begin(), id.end(), b.begin() + 8);
  return b;
}

// What a late CHANGE_NOTIFY completion must be: one asynchronous answer to
// a CHANGE_NOTIFY sent, with one of the three completion statuses.
void checkCompletion(ByteView message, const std::vector<uint64_t>& requests) {
  auto parts = smb::SplitMembers(message);
  VELMORFS_FUZZ_CHECK(parts.has_value() && parts->size() == 1);
  const smb::EnTete& h = parts->front().header;
  VELMORFS_FUZZ_CHECK(h.Commande == smb::kChangeNotify && (h.Drapeaux & smb::kAsyncFlag) &&
                      (h.Drapeaux & smb::kReplyFlag) && h.AsyncID != 0);
  VELMORFS_FUZZ_CHECK(h.Statut == smb::kNotifyEnumDir || h.Statut == smb::kNotifyCleanup ||
                      h.Statut == smb::kCancelled);
  VELMORFS_FUZZ_CHECK(std::find(requests.begin(), requests.end(), h.MessageID) != requests.end());
}

}  // namespace

std::vector<Seed> Seeds() {
  Bytes smb1 = {0xFF, 'S', 'M', 'B', 0x72};
  smb1.resize(40, 0);
  return {
      {"login-echo", Cat({opening(), frame(Member({smb::kEcho, kEcho, 4, 8}))})},
      {"compound-create-close",
       Cat({opening(), frame(example::Compound({{smb::kCreate, Bytes(57, 0), 4, 8},
                                                {smb::kClose, Bytes(24, 0xFF), 5, 8},
                                                {smb::kEcho, kEcho, 6, 8}}))})},
      {"smb1-negotiate", frame(smb1)},
      {"logoff", Cat({opening(), frame(Member({smb::kLogoff, kEcho, 4, 8}))})},
      {"change-notify",
       Cat({opening(), frame(Member({smb::kCreate, Bytes(57, 0), 4, 8})),
            frame(Member({smb::kChangeNotify, bodyNotify({1, 2, 3}, 0), 5, 8})),
            frame(Member({smb::kCancel, kEcho, 5, 0})),
            frame(example::Compound(
                {{smb::kCreate, Bytes(57, 0), 6, 8},
                 {smb::kChangeNotify,
                  bodyNotify(smb::FileID{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                             1),
                  7, 8}})),
            frame(Member({smb::kChangeNotify, bodyNotify({9}, 1), 8, 8})),
            frame(Member({smb::kClose, closeBody({1, 2, 3}), 9, 8})),
            frame(Member({smb::kEcho, kEcho, 10, 8}))})},
  };
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  static const fuzz::MessageBench bench;
  std::vector<uint64_t> requests;  // MessageIds of the CHANGE_NOTIFY members sent
  smb::Session session(*bench.srv, 1, [&requests](base::ByteView message) {
    fuzz::checkCompletion(message, requests);
    return base::Error{};
  });
  for (base::ByteView message : fuzz::frames({data, size})) {
    if (message.empty()) continue;
    const bool smb2 = message.size() >= 4 && message[0] == 0xFE;
    auto members = smb::SplitMembers(message);
    if (members) {
      fuzz::checkHeaders(*members);
      for (const smb::CompoundMember& m : *members) {
        if (m.header.Commande == smb::kChangeNotify) requests.push_back(m.header.MessageID);
      }
    }
    auto reply = session.servirMessage(base::Background(), message);
    if (!reply) break;  // the connection ends
    fuzz::Accept();
    if (reply->empty()) continue;
    auto parts = smb::SplitMembers(*reply);
    VELMORFS_FUZZ_CHECK(parts.has_value() && !parts->empty());
    for (const smb::CompoundMember& p : *parts) {
      VELMORFS_FUZZ_CHECK(p.header.Drapeaux & smb::kReplyFlag);
      if (smb2) {
        VELMORFS_FUZZ_CHECK(members && std::any_of(members->begin(), members->end(),
                                                   [&](const smb::CompoundMember& m) {
                                                     return m.header.MessageID ==
                                                            p.header.MessageID;
                                                   }));
      }
    }
  }
  // A change, then the end of the connection, complete what is pending.
  smb::reveilEnAttente change;
  change.dossiers = {3};
  change.incomplet = true;
  session.reveillerSi(change);
  session.annulerNotifications();
  return 0;
}
