#pragma once

// Where the build put the programs a test starts. Defined in a file the
// build writes (velmorfs_built_programs), not as compile definitions, so
// that the tests' objects do not depend on where the clone lives and a
// compiler cache filled elsewhere still serves them. A target defines only
// the programs it was given.

namespace velmorfs::testing::built {

extern const char velmorfsd[];
extern const char devkeys[];
extern const char devkeys_stand_in_daemon[];

}  // namespace velmorfs::testing::built

#define VELMORFSD_BIN ::velmorfs::testing::built::velmorfsd
#define DEVKEYS_BIN ::velmorfs::testing::built::devkeys
#define STAND_IN_DAEMON_BIN ::velmorfs::testing::built::devkeys_stand_in_daemon
