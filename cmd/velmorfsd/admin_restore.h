#pragma once

// The administration operations over one version: the restores of the whole
// volume and of a path, a read of a file of the version, and the comparison
// of the version with the current tree.

#include <string_view>
#include <utility>

#include "api/admin_records.h"
#include "api/status.h"
#include "base/bytes.h"
#include "base/error.h"
#include "velmorfsd/admin_handlers.h"
#include "versions/restore.h"

namespace velmorfs::velmorfsd {

// The status of a failed restore, read or comparison: the volume's refusals
// by identity; any other error answers 255 after the line
// "velmorfsd: <what>: <error>" on `errors`.
api::ErrorCode codeRestauration(std::string_view what, const base::Error& err,
                                const LineWriter& errors);

// The answer of a restore, each counter kept to its low 32 bits.
api::RestoreResponse reponseRestauration(const versions::ResultatRestauration& r);

std::pair<base::Bytes, api::ErrorCode> adminRestaurerVolume(const AdminServices& s,
                                                            base::ByteView body);
std::pair<base::Bytes, api::ErrorCode> adminRestaurerChemin(const AdminServices& s,
                                                            base::ByteView body);
std::pair<base::Bytes, api::ErrorCode> adminLireVersion(const AdminServices& s,
                                                        base::ByteView body);
std::pair<base::Bytes, api::ErrorCode> adminComparer(const AdminServices& s, base::ByteView body);

}  // namespace velmorfs::velmorfsd
