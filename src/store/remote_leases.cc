// Leases of the remote store.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "store/answers.h"
#include "store/errors.h"
#include "store/remote.h"
#include "store/remote_call.h"

namespace velmorfs::store {
namespace {

// A handle goes into a request path as issued, so only a plain path segment
// is taken: a "/", "..", "?" or "%" would aim a signed request at another
// resource.
bool handleConforming(std::string_view handle) {
  // Both names are made of allowed characters, so the scan below would let them through, yet in a
  // path they mean a directory.
  if (handle == "." || handle == "..") return false;
  // These are the characters a URL never needs to escape: "Ab-9_~.x" passes, "a b" does not. An
  // empty handle passes too, so callers for whom it matters test for it first.
  return std::all_of(handle.begin(), handle.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  });
}

// The handle is pasted in unescaped; callers must have run handleConforming on it.
std::string leasePath(std::string_view handle) { return "/fs/v1/leases/" + std::string(handle); }

// The lease an answer describes; an empty handle is taken as given.
base::Result<Lease> leaseAnswer(base::ByteView body, std::string_view what) {
  // Every failure from here on is prefixed with the caller's wording, so that acquisition and
  // renewal can be told apart.
  auto j = ParseAnswer(body);
  if (!j) return base::Fail(base::Errorf("{}: {}", what, j.error()));
  auto handle = AnswerString(*j, "handle");
  if (!handle) return base::Fail(base::Errorf("{}: {}", what, handle.error()));
  if (!handleConforming(*handle)) {
    return base::Fail(base::Errorf("{}: {}", what, ErrNonconformingHandle));
  }
  auto expires = AnswerInt(*j, "expires_at");
  if (!expires) return base::Fail(base::Errorf("{}: {}", what, expires.error()));
  return Lease{std::move(*handle), base::TimePoint(std::chrono::seconds(*expires))};
}

}  // namespace

base::Result<Lease> Remote::AcquireLease(const base::Context& ctx, ByteView token,
                                         std::string_view mode) {
  if (mode != "shared" && mode != "exclusive") {
    return base::Fail(base::Errorf("store: mode de bail {}", base::Quote(mode)));
  }
  if (token.empty()) return base::Fail(ErrEmptyToken);
  // Nothing is escaped here: the mode is one of two known words and Base64URL yields no quotes or
  // backslashes. Doubled braces are fmt's way of writing one.
  const std::string body = fmt::format(R"({{"token":"{}","mode":"{}","holder":"{}"}})",
                                       base::Base64URL(token), mode, base::Base64URL(holder_));
  // The call only views the body, which must therefore outlive send.
  const call c =
      call::Write(Endpoint::kAcquireLease, "POST", "/fs/v1/leases", base::AsBytes(body), kJSON);
  VELMORFS_ASSIGN_OR_RETURN(const HTTPResponse resp, send(ctx, c));
  return leaseAnswer(resp.Body, "store: reponse de bail");
}

base::Result<Lease> Remote::RenewLease(const base::Context& ctx, std::string_view handle) {
  // An empty handle would aim the PUT at the bare leases path.
  if (handle.empty()) return base::Fail(ErrLeaseLost);
  if (!handleConforming(handle)) return base::Fail(ErrNonconformingHandle);
  const call c = call::Write(Endpoint::kRenewLease, "PUT", leasePath(handle));
  VELMORFS_ASSIGN_OR_RETURN(const HTTPResponse resp, send(ctx, c));
  return leaseAnswer(resp.Body, "store: reponse de renouvellement");
}

base::Error Remote::ReleaseLease(const base::Context& ctx, std::string_view handle) {
  if (handle.empty()) return {};
  if (!handleConforming(handle)) return ErrNonconformingHandle;
  const call c = call::Write(Endpoint::kReleaseLease, "DELETE", leasePath(handle));
  // The answer's body is ignored. A 404 comes back from send as success, so releasing a lease
  // already gone is no error.
  return errorOf(send(ctx, c));
}

}  // namespace velmorfs::store
