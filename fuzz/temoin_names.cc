// Lock-file witness names as clients send them: the input is a witness
// candidate, optionally followed by a zero byte and the name of another
// entry of its directory. A recognised witness is written back in its own
// form and must be recognised again alike; what it designates must carry
// its document name.

#include <string>
#include <string_view>

#include "fuzz.h"
#include "namespace/names.h"
#include "temoin/temoin.h"

namespace velmorfs::fuzz {
namespace {

std::string encode(const temoin::Motif& m) {
  return m.Kind == 2 ? ".~lock." + m.Name + "#" : "~$" + m.Name;
}

Seed seed(std::string name, std::string_view witness, std::string_view entry = {}) {
  std::string in(witness);
  if (!entry.empty()) {
    in.push_back('\0');
    in.append(entry);
  }
  return {std::move(name), base::Bytes(in.begin(), in.end())};
}

}  // namespace

std::vector<Seed> Seeds() {
  return {seed("lock", ".~lock.Report.odt#", "report.odt"),
          seed("office", "~$port.docx", "Report.docx"),
          seed("office-accented", "~$\xC3\xA9t\xC3\xA9.xlsx", "\xC3\x89T\xC3\x89.xlsx")};
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\0');
  const std::string_view name = in.substr(0, cut);
  const std::string_view entryName =
      cut == std::string_view::npos ? std::string_view{} : in.substr(cut + 1);

  const std::optional<temoin::Motif> m = temoin::Reconnaitre(name);
  if (!m) return 0;
  fuzz::Accept();
  VELMORFS_FUZZ_CHECK(m->Kind == 1 || m->Kind == 2);
  VELMORFS_FUZZ_CHECK(!m->Designe(name));
  if (m->Designe(entryName)) {
    const auto folded = namespace_::Fold(entryName);
    VELMORFS_FUZZ_CHECK(folded.has_value() && folded->ends_with(m->Name));
    VELMORFS_FUZZ_CHECK(m->Kind == 1 || *folded == m->Name);
  }
  // Written back, a witness whose document name folds to itself is the same
  // witness.
  const auto again = namespace_::Fold(m->Name);
  if (again && *again == m->Name) {
    const std::optional<temoin::Motif> back = temoin::Reconnaitre(fuzz::encode(*m));
    VELMORFS_FUZZ_CHECK(back.has_value() && back->Kind == m->Kind && back->Name == m->Name);
  }
  return 0;
}
