#pragma once

// Refusal tables for strict parsers: each case spoils its own copy of one
// valid input and names what the parser must answer, the fixed error by
// identity and, where the detail matters, the exact full text.
//
//   const Damage cases[] = {
//       {"27 bytes", Resize(27), ErrShortBuffer, "pkg: tampon trop court: 27 octets, requis 28"},
//       {"header before counts", Steps({SetByte(8, 2), SetU32(20, 9999)}), ErrVersion, ""},
//   };
//   ExpectRefusals(valid, cases, UnmarshalThing);
//
// Header-only, so that the tests of packages the test doubles build on can
// use it too.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/endian.h"
#include "base/error.h"

namespace velmorfs::testing {

// One change made to a copy of the valid input.
using Mutation = std::function<void(base::Bytes&)>;

// Cuts the input to `n` bytes, or lengthens it with zeros.
inline Mutation Resize(size_t n) {
  return [n](base::Bytes& b) { b.resize(n, 0); };
}

namespace damage_internal {
// The n bytes at `off`; a case that writes past the input throws, which
// fails the test instead of writing out of bounds.
inline std::span<uint8_t> field(base::Bytes& b, size_t off, size_t n) {
  static_cast<void>(b.at(off + n - 1));
  return std::span<uint8_t>(b).subspan(off, n);
}
}  // namespace damage_internal

inline Mutation SetByte(size_t off, uint8_t v) {
  return [off, v](base::Bytes& b) { b.at(off) = v; };
}
// Big-endian, as every on-store integer.
inline Mutation SetU16(size_t off, uint16_t v) {
  return [off, v](base::Bytes& b) {
    base::BigEndian::PutU16(damage_internal::field(b, off, 2), 0, v);
  };
}
inline Mutation SetU32(size_t off, uint32_t v) {
  return [off, v](base::Bytes& b) {
    base::BigEndian::PutU32(damage_internal::field(b, off, 4), 0, v);
  };
}
inline Mutation SetU64(size_t off, uint64_t v) {
  return [off, v](base::Bytes& b) {
    base::BigEndian::PutU64(damage_internal::field(b, off, 8), 0, v);
  };
}
inline Mutation Append(base::Bytes tail) {
  return [tail = std::move(tail)](base::Bytes& b) { b.insert(b.end(), tail.begin(), tail.end()); };
}
// Several changes, in order: where two checks meet, the earlier must win.
inline Mutation Steps(std::vector<Mutation> steps) {
  return [steps = std::move(steps)](base::Bytes& b) {
    for (const Mutation& m : steps) m(b);
  };
}

struct Damage {
  std::string name;
  Mutation apply;
  base::Error want;  // the fixed error the refusal wraps; empty for a plain message
  std::string text;  // the exact full text; empty when the identity is enough
};

// Applies each case to its own copy of `valid` and expects `parse` (a view
// of the copy -> a base::Result) to refuse it as the case says. Every case
// runs, whatever the earlier ones gave.
template <class Parse>
void ExpectRefusals(base::ByteView valid, std::span<const Damage> cases, Parse&& parse) {
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes b(valid.begin(), valid.end());
    c.apply(b);
    const auto got = parse(base::ByteView(b));
    if (got.has_value()) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    if (!c.want && c.text.empty()) {
      ADD_FAILURE() << "the case names neither an error nor a text";
    }
    if (c.want) {
      EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().Text();
    }
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().Text(), c.text);
    }
  }
}

}  // namespace velmorfs::testing
