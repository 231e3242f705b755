// The remote store's JSON answers: one object, read key by key as the
// client's operations read them. A byte string read back must write again
// as the same text.

#include <string>
#include <vector>

#include "fuzz.h"
#include "store/answers.h"

namespace velmorfs::fuzz {

std::vector<Seed> Seeds() {
  const auto text = [](std::string_view s) { return base::Bytes(s.begin(), s.end()); };
  return {
      {"reference", text(R"({"root":"AAECAwQF","sequence":7})")},
      {"quota",
       text(R"({"used":10,"limit":20,"libre":null,"vive":-1,"de_cote":2,"etat":"expire"})")},
      {"listing", text(R"({"blocs":[{"a":"AAAA","t":5}],"suite":"","maintenant":7})")},
      {"lease", text(R"({"handle":"Ab-9_~.x","expires_at":1700000000})")},
  };
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  auto j = store::ParseAnswer(base::ByteView(data, size));
  if (!j) return 0;
  fuzz::Accept();
  // Every key an answer of the protocol has, read every way.
  static const char* const kKeys[] = {
      "root",  "sequence", "results", "handle",  "expires_at", "used",
      "limit", "libre",    "vive",    "de_cote", "marge",      "jusqu_au",
      "etat",  "entries",  "suivant", "auteur",  "publie_le",  "ramenes",
      "blocs", "a",        "t",       "suite",   "maintenant", "conteneur_vive",
  };
  for (const char* key : kKeys) {
    (void)store::AnswerHas(*j, key);
    (void)store::AnswerUint(*j, key);
    (void)store::AnswerInt(*j, key);
    auto arr = store::AnswerArray(*j, key);
    if (arr) {
      for (const store::Json& e : *arr) {
        if (e.is_object()) (void)store::AnswerBytes(e, "a");
      }
    }
    auto text = store::AnswerString(*j, key);
    auto bytes = store::AnswerBytes(*j, key);
    if (bytes) {
      VELMORFS_FUZZ_CHECK(text.has_value() && base::Base64URL(*bytes) == *text);
    }
  }
  return 0;
}
