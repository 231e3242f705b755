#pragma once

// Whole files, for the tests of what survives a crash: written in one
// call, read back whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "inode/table.h"
#include "namespace/errors.h"
#include "volume/errors.h"
#include "volume/volume.h"

namespace velmorfs::volume {

// Creates the file when missing and writes `content` at its start; gives
// its NodeID. The file is not shortened.
inline base::Result<uint64_t> putFile(Volume& v, const base::Context& ctx, std::string_view name,
                                      std::string_view content) {
  base::Result<uint64_t> n = v.Lookup(ctx, inode::kRootNodeID, name);
  if (!n && base::Is(n.error(), namespace_::ErrNomIntrouvable)) {
    n = v.Create(ctx, inode::kRootNodeID, name);
  }
  if (!n) return n;
  const Compte c = v.WriteAt(ctx, *n, base::AsBytes(content), 0);
  if (c.Err) return base::Fail(c.Err);
  return n;
}

// The whole content of a file.
inline base::Result<std::string> wholeFile(Volume& v, const base::Context& ctx, uint64_t nodeID) {
  std::string out;
  base::Bytes buf(1 << 16);
  for (;;) {
    const Compte c = v.ReadAt(ctx, nodeID, buf, out.size());
    if (c.Err && !base::Is(c.Err, ErrFinDeFichier)) return base::Fail(c.Err);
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
    if (base::Is(n.error(), namespace_::ErrNomIntrouvable)) return std::nullopt;
    return base::Fail(n.error());
  }
  VELMORFS_ASSIGN_OR_RETURN(std::string text, wholeFile(v, ctx, *n));
  return std::optional(std::move(text));
}

}  // namespace velmorfs::volume
