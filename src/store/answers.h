#pragma once

// Reading the remote store's JSON answers: one JSON object; keys not known
// are ignored, a missing (or null) key leaves its field at zero, a value of
// the wrong type is an error. Internal to the store package.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace velmorfs::store {

using Json = nlohmann::json;

// The answer's JSON object.
base::Result<Json> ParseAnswer(base::ByteView body);

// Whether the key is there with a value other than null.
bool AnswerHas(const Json& obj, std::string_view key);
// The key's array (empty when missing).
base::Result<Json> AnswerArray(const Json& obj, std::string_view key);

// A key's value: 0, "" or no bytes when missing.
base::Result<uint64_t> AnswerUint(const Json& obj, std::string_view key);
base::Result<int64_t> AnswerInt(const Json& obj, std::string_view key);
base::Result<std::string> AnswerString(const Json& obj, std::string_view key);
// A base64url text without padding, decoded.
base::Result<base::Bytes> AnswerBytes(const Json& obj, std::string_view key);

}  // namespace velmorfs::store
