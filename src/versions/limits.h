#pragma once

// The bounds of the walks over versions. The daemon keeps the defaults;
// tests lower them to reach a limit with a small store.

namespace velmorfs::versions {

struct Limits {
  int ChainLinks = 100'000;       // superblocks one walk of the chain reads
  int StatsSuperblocks = 10'000;  // superblocks the statistics count
  int StatsEntries = 50'000;      // inode-table leaf entries the statistics visit
  int ComparisonNames = 500'000;  // names one comparison examines
  int ComparisonChanges = 5'000;  // changes one comparison keeps
  int ComparisonDepth = 256;      // directory levels below the root
  int RestoreEntries = 100'000;   // entries one path restore handles
};

}  // namespace velmorfs::versions
