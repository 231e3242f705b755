// An NFS call record: the call header, then the dispatch and the COMPOUND
// engine with the handle operations and a bitmap operation (none of them
// reaches a volume). The reply must read back whole, result by result.

#include <optional>
#include <vector>

#include "base/context.h"
#include "fuzz.h"
#include "nfs/attributes.h"
#include "nfs/filehandle.h"
#include "nfs/operations.h"
#include "nfs/rpc.h"
#include "nfs/server.h"
#include "nfs/statuses.h"
#include "nfs/xdr.h"
#include "nfs_compound.h"
#include "testing/fixed_random.h"

namespace velmorfs::fuzz {
namespace {

// Stands where GETATTR sits: reads a bitmap and answers it, so the bitmap
// reader meets the fuzzer without a volume behind it.
constexpr uint32_t kMask = 9;

// XDR fields carry no tags, so the header must be written in exactly this order for
// nfs::DecoderAppel to find them. The arguments go last with no length of their own: they are
// whatever follows the verifier, which the harness entry point checks on each decoded call.
base::Bytes call(uint32_t procedure, uint32_t credential, const nfs::Ecrivain& args) {
  nfs::Ecrivain e;
  e.Uint32(0x1234);  // xid
  e.Uint32(0);       // CALL
  e.Uint32(2);
  e.Uint32(nfs::kProgrammeNFS);
  e.Uint32(nfs::kVersionNFS);
  e.Uint32(procedure);
  e.Uint32(credential);
  // Flavor 0 is AUTH_NONE and has an empty body; another flavor gets 20 filler bytes of value 7.
  // Twenty is a multiple of 4, so the opaque needs no XDR padding.
  const base::Bytes body(credential == 0 ? 0 : 20, 7);
  e.OpaqueVariable(body);
  e.Uint32(0);  // verifier AUTH_NONE
  e.Uint32(0);
  e.Opaque(args.Octets());
  return std::move(e).Prendre();
}

// Each inner list is one operation: its number, then its arguments as 32-bit words. For example
// {kMask, 2, 0x12, 0x2} is operation 9 with a bitmap of two words, which sets bits 1 and 4 in the
// first word and bit 33 through the second.
nfs::Ecrivain compound(std::initializer_list<std::vector<uint32_t>> operations) {
  nfs::Ecrivain e;
  e.Chaine("seed");
  e.Uint32(0);
  e.Uint32(static_cast<uint32_t>(operations.size()));
  for (const auto& words : operations) {
    for (uint32_t m : words) e.Uint32(m);
  }
  return e;
}

}  // namespace

std::vector<Seed> Seeds() {
  return {
      {"null", call(nfs::kProcNull, 0, {})},
      {"handles", call(nfs::kProcCompound, 1,
                       compound({{kOpPutrootfh}, {kOpSavefh}, {kOpGetfh}, {kOpRestorefh}}))},
      {"bitmap", call(nfs::kProcCompound, 0, compound({{kOpPutrootfh}, {kMask, 2, 0x12, 0x2}}))},
      {"empty-compound", call(nfs::kProcCompound, 0, compound({}))},
  };
}

}  // namespace velmorfs::fuzz

namespace {

using namespace velmorfs;
using namespace velmorfs::fuzz;

// A bitmap that cannot be read is refused before anything is written, so checkCompound expects no
// body after that error. Otherwise the bitmap is written twice: once into the reply, and once into
// a scratch writer that must read back to the same words with no byte left.
uint32_t mask(nfs::Contexte&, nfs::Lecteur& l, nfs::Ecrivain& e) {
  const std::optional<nfs::Masque> m = nfs::LireMasque(l);
  if (!m || l.Err()) return nfs::NFS4ERR_BADXDR;
  m->Ecrire(e);
  nfs::Ecrivain again;
  m->Ecrire(again);
  nfs::Lecteur reread(again.Octets());
  const std::optional<nfs::Masque> m2 = nfs::LireMasque(reread);
  VELMORFS_FUZZ_CHECK(m2 && m2->words == m->words && reread.Reste() == 0);
  return nfs::NFS4_OK;
}

// Members are built in declaration order, so random must stay above service, which receives it.
// The handlers capture this, so a bench must not be copied or moved once built.
struct CallBench {
  CallBench() : service(nullptr, random) {
    auto bind = [this](auto method) {
      return [this, method](nfs::Contexte& c, nfs::Lecteur& l, nfs::Ecrivain& e) {
        return (service.*method)(c, l, e);
      };
    };
    server.Enregistrer(kOpPutrootfh, bind(&nfs::Service::putrootfh));
    // Courant marks the operations that work on the current filehandle. PUTROOTFH sets that handle
    // and RESTOREFH replaces it from the saved one, so neither asks for it.
    server.Enregistrer(kOpGetfh, bind(&nfs::Service::getfh), {.Courant = true});
    server.Enregistrer(kOpSavefh, bind(&nfs::Service::savefh), {.Courant = true});
    server.Enregistrer(kOpRestorefh, bind(&nfs::Service::restorefh));
    server.Enregistrer(kMask, mask, {.Courant = true});
  }
  testing::FixedRandom random{1};
  nfs::Service service;
  nfs::Serveur server;
};

// Reads a COMPOUND result to its last byte: every result before the last
// succeeded, the last one's status is the whole request's.
void checkCompound(base::ByteView reply) {
  nfs::Lecteur l(reply);
  const uint32_t status = l.Uint32();
  const base::Bytes tag = l.OpaqueVariable();
  const uint32_t n = l.Uint32();
  VELMORFS_FUZZ_CHECK(!l.Err() && tag.size() <= nfs::kTagMax && n <= nfs::kOperationsMax);
  uint32_t last = nfs::NFS4_OK;
  for (uint32_t i = 0; i < n; ++i) {
    // A failed result has no body here, so the loop just continues; if another result follows it,
    // this check aborts. Statuses OK, error, OK stop at the third result.
    VELMORFS_FUZZ_CHECK(last == nfs::NFS4_OK);
    const uint32_t op = l.Uint32();
    last = l.Uint32();
    if (last != nfs::NFS4_OK) continue;
    if (op == kOpGetfh) {
      const auto [id, s] = nfs::LireFilehandle(l);
      VELMORFS_FUZZ_CHECK(s == nfs::NFS4_OK && id != 0);
    } else if (op == kMask) {
      VELMORFS_FUZZ_CHECK(nfs::LireMasque(l).has_value());
    } else {
      VELMORFS_FUZZ_CHECK(op == kOpPutrootfh || op == kOpSavefh || op == kOpRestorefh);
    }
  }
  VELMORFS_FUZZ_CHECK(!l.Err() && l.Reste() == 0);
  // With no results, or only successful ones, last is still NFS4_OK and the overall status is left
  // unchecked.
  if (last != nfs::NFS4_OK) VELMORFS_FUZZ_CHECK(status == last);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One bench serves all inputs of the process: the operations it registers open no file, take no
  // lock and create no client.
  static const CallBench bench;
  const base::ByteView in(data, size);
  const auto a = nfs::DecoderAppel(in);
  if (!a) return 0;
  Accept();
  // The size is compared first, so that stepping back from in.end() cannot leave the input.
  VELMORFS_FUZZ_CHECK(a->Arguments.size() <= size &&
                      std::equal(a->Arguments.begin(), a->Arguments.end(),
                                 in.end() - static_cast<std::ptrdiff_t>(a->Arguments.size())));
  const base::Bytes r = bench.server.ServirAppel(base::Background(), *a);
  nfs::Lecteur l(r);
  // The operands run left to right, so each read takes the next word: the xid, 1 for a reply, 0
  // for accepted, then an AUTH_NONE verifier of flavor 0 and length 0.
  VELMORFS_FUZZ_CHECK(l.Uint32() == a->Xid && l.Uint32() == 1 && l.Uint32() == 0 &&
                      l.Uint32() == 0 && l.Uint32() == 0);
  const uint32_t accepted = l.Uint32();
  const bool compound = a->Programme == nfs::kProgrammeNFS && a->Version == nfs::kVersionNFS &&
                        a->Procedure == nfs::kProcCompound;
  // Success is required exactly when program, version and procedure are all known. Malformed
  // COMPOUND arguments must therefore still be accepted at this level, with their error in the
  // COMPOUND status.
  VELMORFS_FUZZ_CHECK(!l.Err() && (accepted == nfs::kSuccess) ==
                                      (a->Programme == nfs::kProgrammeNFS &&
                                       a->Version == nfs::kVersionNFS && a->Procedure <= 1));
  if (compound) checkCompound(l.RemainingBytes());
  return 0;
}
