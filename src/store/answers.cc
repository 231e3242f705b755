/*
 * Reads typed values out of a JSON answer. ParseAnswer accepts the body only if it is an object;
 * the other functions then look keys up through field, which treats null as missing, and give a
 * zero or empty value for those and an error naming the key for a wrong type.
 */
#include "store/answers.h"

namespace velmorfs::store {
namespace {

// The pointer leads into obj and holds only while obj lives unchanged.
const Json* field(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Error wrongType(std::string_view key, std::string_view want) {
  return base::Errorf("cle {}: {} attendu", base::Quote(key), want);
}

}  // namespace

base::Result<Json> ParseAnswer(base::ByteView body) {
  // With exceptions off, bad JSON comes back as a discarded value, tested next.
  Json j = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Fail(base::NewError("JSON illisible"));
  if (!j.is_object()) return base::Fail(base::NewError("objet JSON attendu"));
  return j;
}

bool AnswerHas(const Json& obj, std::string_view key) { return field(obj, key) != nullptr; }

base::Result<Json> AnswerArray(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (v == nullptr) return Json::array();
  if (!v->is_array()) return base::Fail(wrongType(key, "tableau"));
  return *v;
}

base::Result<uint64_t> AnswerUint(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (v == nullptr) return uint64_t{0};
  // The parser marks whole numbers without a minus sign as unsigned, so -1 and 1.0 are both
  // refused.
  if (!v->is_number_unsigned()) return base::Fail(wrongType(key, "entier positif"));
  return v->get<uint64_t>();
}

base::Result<int64_t> AnswerInt(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (v == nullptr) return int64_t{0};
  // is_number_integer is true for unsigned values as well, so those are left to the test below,
  // which takes 9223372036854775807 and refuses the next number up.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t{INT64_MAX}) {
    return static_cast<int64_t>(v->get<uint64_t>());
  }
  return base::Fail(wrongType(key, "entier"));
}

base::Result<std::string> AnswerString(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return base::Fail(wrongType(key, "texte"));
  return v->get<std::string>();
}

base::Result<base::Bytes> AnswerBytes(const Json& obj, std::string_view key) {
  VELMORFS_ASSIGN_OR_RETURN(const std::string text, AnswerString(obj, key));
  return base::ParseBase64URL(text);
}

}  // namespace velmorfs::store
