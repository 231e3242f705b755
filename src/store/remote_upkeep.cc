// The account and the upkeep of the container: quota, history of the root,
// bring-back from quarantine, the live-block listing and the conditional
// delete.

#include <fmt/format.h>

#include "store/answers.h"
#include "store/errors.h"
#include "store/remote.h"
#include "store/remote_call.h"

namespace velmorfs::store {
namespace {

// Answers read through a size limit. The quota has none in the protocol's
// description; it gets the history's, so that a broken or hostile service
// cannot make the daemon hold an unbounded body.
constexpr size_t kLargeAnswer = 4u << 20;
// A bring-back answer carries a single count, so it gets a far smaller cap than the listings: 64
// KiB, 65536 bytes.
constexpr size_t kBringBackAnswer = 64u << 10;

// Takes whole seconds since the Unix epoch; 0 gives the same value as a default TimePoint.
base::TimePoint instant(int64_t seconds) { return base::TimePoint(std::chrono::seconds(seconds)); }

// Keeps the first `limit` bytes of a successful answer and stops the
// transfer past them.
class limitedBody final : public BodySink {
 public:
  // The limit is inclusive: a body of exactly `limit` bytes is kept, one byte more fails.
  explicit limitedBody(size_t limit) : limit_(limit) {}

  base::Error Write(const ResponseHead& head, base::ByteView data) override {
    // Returning success here lets the transfer finish, so the caller gets the error drawn from the
    // status and not one about the body's size.
    if (head.Status / 100 != 2) return {};  // an error's body serves nothing
    // body_ never grows past limit_, so the subtraction cannot wrap below zero. Writing the test
    // as a sum could overflow for a huge chunk. With a limit of 10 and 8 bytes held, a chunk of 2
    // passes and one of 3 fails before any of it is stored.
    if (data.size() > limit_ - body_.size()) {
      return base::Errorf("{}: plus de {} octets", ErrReplyTooLong, limit_);
    }
    body_.insert(body_.end(), data.begin(), data.end());
    return {};
  }

  base::ByteView Body() const { return body_; }

 private:
  const size_t limit_;
  Bytes body_;
};

// Zero means "not given" for both parameters and leaves them out. The separator turns into '&'
// once a first parameter is written: before 2 and limit 500 give "?avant=2&limit=500", limit 2
// alone gives "?limit=2".
std::string historyPath(ByteView container, uint64_t before, int limit) {
  std::string path = "/fs/v1/refs/" + base::Base64URL(container) + "/history";
  char sep = '?';
  if (before != 0) {
    path += fmt::format("{}avant={}", sep, before);
    sep = '&';
  }
  if (limit > 0) path += fmt::format("{}limit={}", sep, limit);
  return path;
}

// Absent keys leave their field at zero or empty, so "{}" is a valid quota. Errors name just the
// key; ReadQuota puts the name of the answer in front.
base::Result<Quota> quotaDepuis(const Json& j) {
  Quota q;
  VELMORFS_ASSIGN_OR_RETURN(q.Used, AnswerUint(j, "used"));
  VELMORFS_ASSIGN_OR_RETURN(q.Limit, AnswerUint(j, "limit"));
  // The flag tells a reported 0 from a missing value, since Libre is 0 in both cases. A null
  // counts as missing.
  q.AvecLibre = AnswerHas(j, "libre");
  VELMORFS_ASSIGN_OR_RETURN(q.Libre, AnswerUint(j, "libre"));
  VELMORFS_ASSIGN_OR_RETURN(q.ConteneurVive, AnswerInt(j, "conteneur_vive"));
  VELMORFS_ASSIGN_OR_RETURN(q.ConteneurDeCote, AnswerInt(j, "conteneur_de_cote"));
  // The two figures are taken as a pair. With one missing or null, neither is read and both stay
  // 0, so {"vive":7} gives AvecDetail false and Vive 0.
  if (AnswerHas(j, "vive") && AnswerHas(j, "de_cote")) {
    q.AvecDetail = true;
    VELMORFS_ASSIGN_OR_RETURN(q.Vive, AnswerInt(j, "vive"));
    VELMORFS_ASSIGN_OR_RETURN(q.DeCote, AnswerInt(j, "de_cote"));
  }
  VELMORFS_ASSIGN_OR_RETURN(q.Marge, AnswerInt(j, "marge"));
  VELMORFS_ASSIGN_OR_RETURN(const int64_t until, AnswerInt(j, "jusqu_au"));
  // Zero, absent or negative means no end date, and JusquAu keeps its default.
  if (until > 0) q.JusquAu = instant(until);
  VELMORFS_ASSIGN_OR_RETURN(q.Etat, AnswerString(j, "etat"));
  return q;
}

// A malformed entry fails as "<what>: ...".
base::Result<RacineConsignee> historyEntry(const Json& e, std::string_view what) {
  if (!e.is_object()) return base::Fail(base::Errorf("{}: entree: objet JSON attendu", what));
  RacineConsignee r;
  // Decoding failures of the root and the author carry their own text and leave out `what`; the
  // number fields below use it.
  auto root = AnswerBytes(e, "root");
  if (!root)
    return base::Fail(base::Errorf("store: racine d historique mal encodee: {}", root.error()));
  r.Valeur = std::move(*root);
  auto author = AnswerBytes(e, "auteur");
  if (!author) {
    return base::Fail(base::Errorf("store: auteur d historique mal encode: {}", author.error()));
  }
  r.Auteur = std::move(*author);
  auto seq = AnswerUint(e, "sequence");
  if (!seq) return base::Fail(base::Errorf("{}: {}", what, seq.error()));
  r.Sequence = *seq;
  auto at = AnswerInt(e, "publie_le");
  if (!at) return base::Fail(base::Errorf("{}: {}", what, at.error()));
  // An absent time reads as 0 and so becomes the epoch, not an error.
  r.PublieLe = instant(*at);
  return r;
}

// Anything that is not a decodable address gives ErrUnreadableAddress. An address that decodes is
// then checked by CheckAddress, so one of 47 bytes fails with ErrAddressLength instead.
base::Result<BlocVif> listedBlock(const Json& b) {
  if (!b.is_object()) return base::Fail(ErrUnreadableAddress);
  auto addr = AnswerBytes(b, "a");
  if (!addr) return base::Fail(ErrUnreadableAddress);
  VELMORFS_TRY(CheckAddress(*addr));
  VELMORFS_ASSIGN_OR_RETURN(const int64_t at, AnswerInt(b, "t"));
  return BlocVif{std::move(*addr), instant(at)};
}

}  // namespace

// Sends the call with a bounded sink and parses what it gathered. The sink lives on this stack
// frame and c keeps a pointer to it, so c must not be sent again after the return.
base::Result<Json> Remote::answerWithin(const base::Context& ctx, call& c, size_t limit,
                                        std::string_view what) {
  limitedBody body(limit);
  c.sink = &body;
  auto resp = send(ctx, c);
  if (!resp) {
    // Just the size error gets the answer's name in front; other failures of the send are passed
    // on as they came.
    if (base::Is(resp.error(), ErrReplyTooLong)) {
      return base::Fail(base::Errorf("{}: {}", what, resp.error()));
    }
    return base::Fail(resp.error());
  }
  auto j = ParseAnswer(body.Body());
  if (!j) return base::Fail(base::Errorf("{}: {}", what, j.error()));
  return j;
}

base::Result<Quota> Remote::ReadQuota(const base::Context& ctx, ByteView container) {
  call c =
      call::Read(Endpoint::kQuota, "GET", "/fs/v1/quota/" + base::Base64URL(container), container);
  constexpr std::string_view kWhat = "store: reponse de quota";
  VELMORFS_ASSIGN_OR_RETURN(const Json j, answerWithin(ctx, c, kLargeAnswer, kWhat));
  auto q = quotaDepuis(j);
  if (!q) return base::Fail(base::Errorf("{}: {}", kWhat, q.error()));
  return q;
}

// A page starts below the sequence `before`, or at the newest root when it is 0. The returned Next
// is the `before` of the following page, and 0 ends the history. One bad entry fails the whole
// page.
base::Result<HistoryPage> Remote::History(const base::Context& ctx, ByteView container,
                                          uint64_t before, int limit) {
  if (container.empty()) return base::Fail(ErrEmptyContainer);
  call c = call::Read(Endpoint::kHistory, "GET", historyPath(container, before, limit), container);
  constexpr std::string_view kWhat = "store: reponse d historique";
  VELMORFS_ASSIGN_OR_RETURN(const Json j, answerWithin(ctx, c, kLargeAnswer, kWhat));
  auto entries = AnswerArray(j, "entries");
  if (!entries) return base::Fail(base::Errorf("{}: {}", kWhat, entries.error()));
  auto next = AnswerUint(j, "suivant");
  if (!next) return base::Fail(base::Errorf("{}: {}", kWhat, next.error()));
  HistoryPage page;
  page.Next = *next;
  for (const Json& e : *entries) {
    VELMORFS_ASSIGN_OR_RETURN(RacineConsignee r, historyEntry(e, kWhat));
    page.Entries.push_back(std::move(r));
  }
  return page;
}

base::Result<int64_t> Remote::BringBack(const base::Context& ctx, ByteView container,
                                        base::TimePoint since) {
  // Both checks come before the call is built, so a refused argument costs no request.
  if (container.empty()) return base::Fail(ErrEmptyContainer);
  if (base::UnixSeconds(since) <= 0) return base::Fail(ErrStartInstant);
  // Doubled braces are fmt's escape for literal ones: second 1700000000 gives
  // {"depuis":1700000000}.
  const std::string body = fmt::format(R"({{"depuis":{}}})", base::UnixSeconds(since));
  call c = call::Write(Endpoint::kBringBack, "POST",
                       "/fs/v1/quarantaine/" + base::Base64URL(container) + "/ramener",
                       base::AsBytes(body), kJSON);
  constexpr std::string_view kWhat = "store: reponse de retour de quarantaine";
  VELMORFS_ASSIGN_OR_RETURN(const Json j, answerWithin(ctx, c, kBringBackAnswer, kWhat));
  auto n = AnswerInt(j, "ramenes");
  if (!n) return base::Fail(base::Errorf("{}: {}", kWhat, n.error()));
  return *n;
}

base::Result<PageBlocsVifs> Remote::ListerBlocsVifs(const base::Context& ctx, ByteView after,
                                                    int limit) {
  Json req = Json::object();
  // Defaults are left out of the body, so a first page without a limit sends "{}".
  if (!after.empty()) req["apres"] = base::Base64URL(after);
  if (limit != 0) req["limite"] = limit;
  const std::string body = req.dump();
  call c =
      call::Write(Endpoint::kListLive, "POST", "/fs/v1/blocs-vifs", base::AsBytes(body), kJSON);
  constexpr std::string_view kWhat = "store: reponse de la liste des blocs vifs";
  VELMORFS_ASSIGN_OR_RETURN(const Json j, answerWithin(ctx, c, kLargeAnswer, kWhat));
  auto now = AnswerInt(j, "maintenant");
  if (!now) return base::Fail(base::Errorf("{}: {}", kWhat, now.error()));
  // An absent time reads as 0 and is refused here too, so a returned page always has a time from
  // the store in Heure.
  if (*now < 1) return base::Fail(ErrNoTime);
  auto blocks = AnswerArray(j, "blocs");
  if (!blocks) return base::Fail(base::Errorf("{}: {}", kWhat, blocks.error()));
  PageBlocsVifs page;
  page.Heure = instant(*now);
  for (const Json& b : *blocks) {
    VELMORFS_ASSIGN_OR_RETURN(BlocVif v, listedBlock(b));
    page.Blocs.push_back(std::move(v));
  }
  auto next = AnswerString(j, "suite");
  if (!next) return base::Fail(base::Errorf("{}: {}", kWhat, next.error()));
  // An empty or absent cursor marks the last page and leaves Suite empty. Otherwise Suite is
  // passed back as `after` to go on.
  if (!next->empty()) {
    auto cursor = base::ParseBase64URL(*next);
    if (!cursor) return base::Fail(ErrUnreadableSuite);
    page.Suite = std::move(*cursor);
  }
  return page;
}

// The store makes the comparison, and it is strict: a block that arrived in the very second of
// `before` is kept and reported as ErrBlockArrivedSince.
base::Error Remote::SupprimerSiAvant(const base::Context& ctx, ByteView addr,
                                     base::TimePoint before) {
  VELMORFS_TRY(CheckAddress(addr));
  const int64_t seconds = base::UnixSeconds(before);
  if (seconds <= 0) return ErrInstantSuppression;
  call c = call::Write(Endpoint::kDeleteBlockIfBefore, "DELETE", BlockPath(addr));
  // The condition travels as a header in whole seconds, the same unit in which the listing gives
  // arrivals.
  c.own["X-Velmor-Arrive-Avant"] = {std::to_string(seconds)};
  return errorOf(send(ctx, c));
}

}  // namespace velmorfs::store
