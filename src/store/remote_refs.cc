// The root reference and the journal references of the remote store.

#include <fmt/format.h>

#include "store/answers.h"
#include "store/errors.h"
#include "store/remote.h"
#include "store/remote_call.h"

namespace velmorfs::store {
namespace {

// Reads and swaps two kinds of reference, the root reference under one identifier and a journal
// reference under a container and a pseudonym, and deletes the latter. The public methods refuse
// empty arguments, build the path and the call, then hand over to readRef or swapRef, which send
// it and decode the answer. Both kinds share one JSON form, a "root" value in Base64URL and a
// sequence number. A swap names the sequence it expects, and the store refuses it when the
// reference has moved on.
std::string refPath(ByteView id) { return "/fs/v1/refs/" + base::Base64URL(id); }

std::string walPath(ByteView container, ByteView pseudonym) {
  return "/fs/v1/wal/" + base::Base64URL(container) + "/" + base::Base64URL(pseudonym);
}

// The sequence is written as a bare JSON number, and the Base64URL value needs no escaping.
std::string swapBody(ByteView value, uint64_t expected) {
  return fmt::format(R"({{"root":"{}","expected_sequence":{}}})", base::Base64URL(value), expected);
}

}  // namespace

// Takes two error prefixes: one for an answer that cannot be parsed or lacks a usable sequence,
// the other for a value that does not decode.
base::Result<RefValue> Remote::readRef(const base::Context& ctx, const call& c,
                                       std::string_view what, std::string_view encoding) {
  VELMORFS_ASSIGN_OR_RETURN(const HTTPResponse resp, send(ctx, c));
  auto j = ParseAnswer(resp.Body);
  if (!j) return base::Fail(base::Errorf("{}: {}", what, j.error()));
  auto seq = AnswerUint(*j, "sequence");
  if (!seq) return base::Fail(base::Errorf("{}: {}", what, seq.error()));
  auto value = AnswerBytes(*j, "root");
  if (!value) return base::Fail(base::Errorf("{}: {}", encoding, value.error()));
  return RefValue{std::move(*value), *seq};
}

base::Result<uint64_t> Remote::swapRef(const base::Context& ctx, call& c, uint64_t expected,
                                       ByteView value, std::string_view what) {
  // c will only view this string, so c must not be sent again once this function has returned.
  const std::string body = swapBody(value, expected);
  c.body = base::AsBytes(body);
  c.contentType = kJSON;
  // A library re-send of a swap the store had applied would come back 409,
  // read as a sure refusal: swaps go out on a connection of their own.
  c.fresh = true;
  VELMORFS_ASSIGN_OR_RETURN(const HTTPResponse resp, send(ctx, c));
  auto j = ParseAnswer(resp.Body);
  if (!j) return base::Fail(base::Errorf("{}: {}", what, j.error()));
  auto seq = AnswerUint(*j, "sequence");
  if (!seq) return base::Fail(base::Errorf("{}: {}", what, seq.error()));
  // The sequence after the swap: a first swap that expects 0 returns 1, which is what the next one
  // must expect.
  return *seq;
}

base::Result<RefValue> Remote::Read(const base::Context& ctx, ByteView id) {
  if (id.empty()) return base::Fail(ErrEmptyIdentifier);
  // The identifier serves twice, in the path and as what the read capability is asked for.
  return readRef(ctx, call::Read(Endpoint::kReadRef, "GET", refPath(id), id),
                 "store: reponse de reference", "store: racine mal encodee");
}

base::Result<uint64_t> Remote::CompareAndSwap(const base::Context& ctx, ByteView id,
                                              uint64_t expected, ByteView value) {
  if (id.empty()) return base::Fail(ErrEmptyIdentifier);
  // Left without a body and not const, because swapRef fills in the rest before sending.
  call c = call::Write(Endpoint::kSwapRef, "PUT", refPath(id));
  return swapRef(ctx, c, expected, value, "store: reponse de compare-and-swap");
}

base::Result<RefValue> Remote::ReadWAL(const base::Context& ctx, ByteView container,
                                       ByteView pseudonym) {
  if (container.empty() || pseudonym.empty()) return base::Fail(ErrEmptyContainerOrPseudonym);
  // The capability is the container's; the pseudonym appears in the path only.
  return readRef(ctx,
                 call::Read(Endpoint::kReadWAL, "GET", walPath(container, pseudonym), container),
                 "store: reponse de journal", "store: adresse de journal mal encodee");
}

base::Result<uint64_t> Remote::CompareAndSwapWAL(const base::Context& ctx, ByteView container,
                                                 ByteView pseudonym, uint64_t expected,
                                                 ByteView addr) {
  if (container.empty() || pseudonym.empty()) return base::Fail(ErrEmptyContainerOrPseudonym);
  // Checked after the container and pseudonym, so their error wins when several arguments are
  // empty.
  if (addr.empty()) return base::Fail(ErrEmptyJournalAddress);
  call c = call::Write(Endpoint::kSwapWAL, "PUT", walPath(container, pseudonym));
  // The journal address travels in the same "root" field as a root value.
  return swapRef(ctx, c, expected, addr, "store: reponse de journal");
}

base::Error Remote::DeleteWAL(const base::Context& ctx, ByteView container, ByteView pseudonym) {
  if (container.empty() || pseudonym.empty()) return ErrEmptyContainerOrPseudonym;
  // No expected sequence is sent, so unlike a swap this does not depend on the caller having seen
  // the latest value.
  const call c = call::Write(Endpoint::kDeleteWAL, "DELETE", walPath(container, pseudonym));
  return errorOf(send(ctx, c));
}

}  // namespace velmorfs::store
