/*
 * Reads a daemon's start-up lines one at a time, takes the values out of them, then checks that
 * the mount command printed last is built from those same values. A mismatch is recorded as a test
 * failure without stopping the function, so the caller still gets a result to test.
 */
#include "status_lines.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

namespace velmorfs::e2e {

uint16_t linesNFS(testing::ChildProcess& p) {
  const std::optional<std::string> l = p.Line(kLineLimit);
  const std::string prefix = "velmorfsd: nfs-port ";
  EXPECT_TRUE(l && l->starts_with(prefix)) << l.value_or("(rien)") << p.Errors();
  // The expectation above does not return, so this keeps stoul away from a missing or unexpected
  // line.
  if (!l || !l->starts_with(prefix)) return 0;
  const uint16_t port = static_cast<uint16_t>(std::stoul(l->substr(prefix.size())));
  EXPECT_NE(port, 0);
  EXPECT_EQ(p.Line(kLineLimit), "velmorfsd: monter avec");
  EXPECT_EQ(
      p.Line(kLineLimit),
      fmt::format("  sudo mount -t nfs -o vers=4.0,resvport,port={} 127.0.0.1:/ <point de montage>",
                  port));
  return port;
}

std::pair<std::string, SmbAccount> linesSMB(testing::ChildProcess& p) {
  // Each call consumes one line, so the calls below must follow the order in which the daemon
  // prints. "velmorfsd: smb-port 1445" gives "1445".
  const auto value = [&p](const std::string& prefix) {
    const std::optional<std::string> l = p.Line(kLineLimit);
    EXPECT_TRUE(l && l->starts_with(prefix)) << l.value_or("(rien)") << p.Errors();
    return l && l->starts_with(prefix) ? l->substr(prefix.size()) : std::string();
  };
  const std::string share = value("velmorfsd: smb-partage ");
  SmbAccount count;
  count.user = value("velmorfsd: smb-compte ");
  const std::string port = value("velmorfsd: smb-port ");
  // stoul throws on an empty text, which is what a wrong line gives.
  count.port = port.empty() ? 0 : static_cast<uint16_t>(std::stoul(port));
  count.secret = value("velmorfsd: smb-secret ");
  EXPECT_EQ(p.Line(kLineLimit), "velmorfsd: monter avec");
  EXPECT_EQ(p.Line(kLineLimit),
            fmt::format("  mount_smbfs -o soft \"//VELMOR;{}:<smb-secret>@127.0.0.1:{}/{}\" "
                        "<point de montage>",
                        count.user, count.port, share));
  EXPECT_EQ(count.secret.size(), 64u);
  EXPECT_EQ(count.user.size(), 39u);
  return {share, count};
}

}  // namespace velmorfs::e2e
