#pragma once

// Whole files, for the tests of what survives a crash: written in one
// call, read back whole; and the checks the crash stresses share.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "inode/table.h"
#include "namespace/errors.h"
#include "volume/errors.h"
#include "volume/internal.h"
#include "volume/volume.h"

namespace velmorfs::volume {

// Creates the file when missing and writes `content` at its start; gives
// its NodeID. The file is not shortened.
inline base::Result<uint64_t> putFile(Volume& v, const base::Context& ctx, std::string_view name,
                                      std::string_view content) {
  base::Result<uint64_t> n = v.Lookup(ctx, inode::kRootNodeID, name);
  if (!n && base::Is(n.error(), namespace_::ErrNameNotFound)) {
    n = v.Create(ctx, inode::kRootNodeID, name);
  }
  if (!n) return n;
  const IoCount c = v.WriteAt(ctx, *n, base::AsBytes(content), 0);
  if (c.Err) return base::Fail(c.Err);
  return n;
}

// The whole content of a file.
inline base::Result<std::string> wholeFile(Volume& v, const base::Context& ctx, uint64_t nodeID) {
  std::string out;
  base::Bytes buf(1 << 16);
  for (;;) {
    const IoCount c = v.ReadAt(ctx, nodeID, buf, out.size());
    if (c.Err && !base::Is(c.Err, ErrEndOfFile)) return base::Fail(c.Err);
    if (c.N == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), c.N);
  }
}

// The whole content of a file of the root directory; none when the name
// is missing. Any other failure is returned.
inline base::Result<std::optional<std::string>> fileText(Volume& v, const base::Context& ctx,
                                                         std::string_view name) {
  base::Result<uint64_t> n = v.Lookup(ctx, inode::kRootNodeID, name);
  if (!n) {
    if (base::Is(n.error(), namespace_::ErrNameNotFound)) return std::nullopt;
    return base::Fail(n.error());
  }
  VELMORFS_ASSIGN_OR_RETURN(std::string text, wholeFile(v, ctx, *n));
  return std::optional(std::move(text));
}

// How many times `line` occurs in `log`.
inline size_t occurrences(std::string_view log, std::string_view line) {
  size_t n = 0;
  for (size_t at = 0; (at = log.find(line, at)) != std::string_view::npos; at += line.size()) ++n;
  return n;
}

// The chain from `head` back to the start, read through v, is linear (no
// loop, commit counters going down) and holds every address of `heads`.
inline void expectLinearChain(Volume& v, const base::Context& ctx, const base::Bytes& head,
                              const std::set<base::Bytes>& heads) {
  std::set<base::Bytes> chain;
  base::Bytes at = head;
  uint64_t counter = std::numeric_limits<uint64_t>::max();
  while (!at.empty() && !std::ranges::all_of(at, [](uint8_t b) { return b == 0; })) {
    ASSERT_TRUE(chain.insert(at).second) << "the chain loops";
    auto sb = internals(v).superblockReads().readSuperblock(ctx, at);
    ASSERT_TRUE(sb) << sb.error().Text();
    ASSERT_LT(sb->CommitCounter, counter) << "the chain is not linear";
    counter = sb->CommitCounter;
    at = sb->PrevBlock;
  }
  for (const base::Bytes& h : heads) EXPECT_TRUE(chain.contains(h)) << "a head left the chain";
}

}  // namespace velmorfs::volume
