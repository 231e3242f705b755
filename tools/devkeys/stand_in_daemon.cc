// A stand-in for the daemon in devkeys's tests: it takes the session from
// standard input, opens the key channel, asks for the keys, sends three
// keepalives and reports on standard output, as the daemon's launcher
// would read it.
//
//   devkeys_stand_in_daemon SOCKET CONTAINER_HEX DEVICE_HEX

#include <cstdio>

#include "base/context.h"
#include "crypto/mldsa65.h"
#include "crypto/sysrand/sysrand.h"
#include "junction/junction.h"

using namespace velmorfs;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto container = base::ParseHex(argv[2]);
  auto device = base::ParseHex(argv[3]);
  if (!container || !device) return 2;

  auto session = junction::LireSessionJonction(base::Background(), 0);
  if (!session) {
    std::fprintf(stderr, "stand-in daemon: remise de session: %s\n",
                 session.error().Text().c_str());
    return 1;
  }
  crypto::sysrand::Source random;
  auto client = junction::Client::Dial(base::Background(), argv[1], *session, &random, nullptr);
  if (!client) {
    std::fprintf(stderr, "stand-in daemon: %s\n", client.error().Text().c_str());
    return 1;
  }
  auto keys = (*client)->RequestKeys(base::Background(),
                                     junction::KeyRequest{*container, "essai", *device});
  if (!keys) {
    std::fprintf(stderr, "stand-in daemon: obtention des cles: %s\n", keys.error().Text().c_str());
    return 1;
  }
  auto signature = crypto::MLDSA65PrivateKey::Decode(keys->SigningKey.View());
  if (!signature) {
    std::fprintf(stderr, "stand-in daemon: cle de signature illisible: %s\n",
                 signature.error().Text().c_str());
    return 1;
  }
  std::printf("velmorfsd: volume monte, generation %llu\n",
              static_cast<unsigned long long>(keys->Generation));
  std::fflush(stdout);
  for (int i = 0; i < 3; ++i) {
    if (base::Error err = (*client)->Keepalive(base::Background())) {
      std::fprintf(stderr, "stand-in daemon: keepalive: %s\n", err.Text().c_str());
      return 1;
    }
  }
  std::printf("velmorfsd: arret\n");
  return 0;
}
