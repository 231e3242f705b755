// SMB beside the Adapter API on the same release daemon. Each round starts
// the daemon (through the development key application, on a fresh local
// directory store, with -smb on a free loopback port), puts a file with
// smbclient (signing required, as by default) and writes one of the same
// size through the Adapter API test client (8 requests in flight), then gets
// and reads both back; the two ways take turns going first from one round
// to the next. Prints min/median/max of each step, the ratio of SMB's time
// to the Adapter API's, and the daemon's peak resident memory (VmHWM, reset
// before each step). Goal: SMB within 1.15x the Adapter API's time for put
// and for get; peak RSS at most 256 MiB.
//
// Small files, in the same rounds: FILES files of 4 KiB in 10 folders
// extracted from a tar archive by `smbclient -Tx` into a new folder of the
// share, beside the same files created, written and closed one at a time
// through the Adapter API test client (folders made the same way); the two
// take turns too. smbclient's extraction sends some four requests per file
// on one connection, so it also runs the credit grants. Goal: SMB within
// 1.15x the Adapter API's time.
//
//   velmorfs_bench_smb [ROUNDS (3)] [MIB (1024)] [FILES (8000)]
//
// Each step ends when the file is closed (smbclient sends no FLUSH; the
// Adapter API side sends no fsync). Writes through the Adapter API send
// 960 KiB per request: 1 MiB of data and its fields do not fit in a frame.
// smbclient's get goes to /dev/null; the Adapter API's reads are dropped.
// Needs smbclient and about three times MIB of free space under TMPDIR.

#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "base/bytes.h"
#include "base/context.h"
#include "common.h"
#include "smbclient.h"
#include "testing/built_programs.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace {

namespace api = velmorfs::api;
namespace base = velmorfs::base;
namespace e2e = velmorfs::e2e;
namespace testing = velmorfs::testing;
using base::Bytes;
using velmorfs::bench::Check;
using namespace std::chrono_literals;

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kEnVol = 8;
constexpr size_t kLecture = kMiB;
constexpr size_t kEcriture = size_t{15} << 16;
constexpr uint64_t kRacine = 3;
// A start on a loaded machine, and a stop that publishes what was written.
constexpr testing::Millis kLimite = 300s;
constexpr size_t kPetit = 4096;
constexpr size_t kDossiers = 10;

using Horloge = std::chrono::steady_clock;

struct Mesure {
  double secondes = 0;
  uint64_t pic = 0;  // VmHWM in bytes
};

// One daemon through devkeys, and what its status lines tell.
class Demon {
 public:
  Demon(const std::string& home, const std::string& cles, const std::string& conteneur,
        const std::string& magasin)
      : home_(home) {
    auto p = testing::ChildProcess::Start(
        {DEVKEYS_BIN, "run", "-keyfile", cles, "--", VELMORFSD_BIN, "-container", conteneur, "-store",
         magasin, "-smb", "127.0.0.1:0"},
        {{"HOME", home}}, home + "/demon.err");
    Check(p.has_value(), "lancement du demon");
    p_ = std::move(*p);
    ligne("velmorfsd: volume monte");
    socket_ = ligne("velmorfsd: adapter API sur ");
    ligne("velmorfsd: administration sur ");
    partage_ = ligne("velmorfsd: smb-partage ");
    compte_.utilisateur = ligne("velmorfsd: smb-compte ");
    compte_.port = static_cast<uint16_t>(std::stoul(ligne("velmorfsd: smb-port ")));
    compte_.secret = ligne("velmorfsd: smb-secret ");
    ligne("velmorfsd: monter avec");
    ligne("  mount_smbfs ");
    // devkeys' one child.
    std::ifstream enfants(fmt::format("/proc/{0}/task/{0}/children", p_->Pid()));
    enfants >> pid_;
    Check(pid_ > 0, "pid du demon");
  }
  ~Demon() {
    p_->Signal(SIGTERM);
    Check(p_->Wait(kLimite) == 0, fmt::format("arret du demon: {}", p_->Errors()));
  }

  // Forgets the peak so far.
  void RemettrePic() const { std::ofstream(fmt::format("/proc/{}/clear_refs", pid_)) << "5\n"; }
  uint64_t Pic() const {
    std::ifstream f(fmt::format("/proc/{}/status", pid_));
    std::string l;
    while (std::getline(f, l)) {
      if (l.starts_with("VmHWM:")) return std::stoull(l.substr(6)) * 1024;
    }
    return 0;
  }

  const std::string& Socket() const { return socket_; }
  const std::string& Partage() const { return partage_; }
  const e2e::CompteSMB& Compte() const { return compte_; }

 private:
  // The next line, which must begin with `prefixe`; what follows it.
  std::string ligne(const std::string& prefixe) {
    const std::optional<std::string> l = p_->Line(kLimite);
    Check(l && l->starts_with(prefixe),
          fmt::format("ligne {} attendue, lu {}: {}", base::Quote(prefixe), base::Quote(l.value_or("")),
                      p_->Errors()));
    return l->substr(prefixe.size());
  }

  std::string home_;
  std::unique_ptr<testing::ChildProcess> p_;
  pid_t pid_ = 0;
  std::string socket_;
  std::string partage_;
  e2e::CompteSMB compte_;
};

// Runs one step with the daemon's peak reset before it.
template <class F>
Mesure mesurer(const Demon& d, F&& etape) {
  d.RemettrePic();
  const auto debut = Horloge::now();
  etape();
  const std::chrono::duration<double> t = Horloge::now() - debut;
  return {t.count(), d.Pic()};
}

// Requests in flight: identifier and the size of the answer's payload.
using EnVol = std::deque<std::pair<uint64_t, size_t>>;

void attendre(api::Client& c, EnVol& enVol) {
  auto a = c.Wait(base::Background(), enVol.front().first);
  const size_t taille = enVol.front().second;
  enVol.pop_front();
  Check(a ? base::Error{} : a.error(), "Wait");
  Check(a->Status == api::ErrorCode::Succes, fmt::format("statut {}", api::String(a->Status)));
  Check(a->Payload.size() == taille, "taille de reponse");
}

void ecrireAPI(const std::string& socket, const Bytes& contenu) {
  const base::Context ctx = base::Background();
  auto c = api::Client::Dial(ctx, socket, 120s);
  Check(c.has_value(), "Dial");
  auto cree = (*c)->Create(ctx, {.Parent = kRacine, .Name = "api.bin", .Mode = 0644});
  Check(cree.has_value(), "Create");
  auto o = (*c)->Open(ctx, {.NodeID = cree->NodeID});
  Check(o.has_value(), "Open");
  EnVol enVol;
  for (size_t debut = 0; debut < contenu.size(); debut += kEcriture) {
    if (enVol.size() == kEnVol) attendre(**c, enVol);
    const size_t n = std::min(kEcriture, contenu.size() - debut);
    auto corps = api::WriteRequest{.Handle = o->Handle,
                                   .Offset = debut,
                                   .Data = Bytes(contenu.begin() + static_cast<ptrdiff_t>(debut),
                                                 contenu.begin() + static_cast<ptrdiff_t>(debut + n))}
                     .Marshal();
    Check(corps.has_value(), "WriteRequest");
    auto id = (*c)->Send(ctx, api::OpWrite, *corps);
    Check(id ? base::Error{} : id.error(), "Send");
    enVol.emplace_back(*id, 4);
  }
  while (!enVol.empty()) attendre(**c, enVol);
  Check((*c)->Close(ctx, o->Handle), "Close");
}

void lireAPI(const std::string& socket, size_t taille) {
  const base::Context ctx = base::Background();
  auto c = api::Client::Dial(ctx, socket, 120s);
  Check(c.has_value(), "Dial");
  auto trouve = (*c)->Lookup(ctx, kRacine, "api.bin");
  Check(trouve.has_value(), "Lookup");
  Check(trouve->RealSize == taille, "taille du fichier");
  auto o = (*c)->Open(ctx, {.NodeID = trouve->NodeID});
  Check(o.has_value(), "Open");
  EnVol enVol;
  for (size_t debut = 0; debut < taille; debut += kLecture) {
    const size_t n = std::min(kLecture, taille - debut);
    if (enVol.size() == kEnVol) attendre(**c, enVol);
    auto corps = api::ReadRequest{.Handle = o->Handle, .Offset = debut, .Length = static_cast<uint32_t>(n)}
                     .Marshal();
    Check(corps.has_value(), "ReadRequest");
    auto id = (*c)->Send(ctx, api::OpRead, *corps);
    Check(id ? base::Error{} : id.error(), "Send");
    enVol.emplace_back(*id, 4 + n);
  }
  while (!enVol.empty()) attendre(**c, enVol);
  Check((*c)->Close(ctx, o->Handle), "Close");
}

std::string nomDossier(size_t i) { return fmt::format("d{}", i); }
std::string nomPetit(size_t i) { return fmt::format("f{:05}.bin", i); }

// The small files, file i in folder i % 10, and their tar archive.
std::vector<Bytes> archive(const std::string& home, size_t n) {
  std::vector<Bytes> contenus;
  std::string dossiers;
  for (size_t d = 0; d < kDossiers; ++d) {
    std::filesystem::create_directories(home + "/petits/" + nomDossier(d));
    dossiers += " " + nomDossier(d);
  }
  for (size_t i = 0; i < n; ++i) {
    contenus.push_back(velmorfs::bench::RandomBytes(kPetit));
    std::ofstream f(home + "/petits/" + nomDossier(i % kDossiers) + "/" + nomPetit(i), std::ios::binary);
    f.write(reinterpret_cast<const char*>(contenus.back().data()), kPetit);
  }
  Check(std::system(("tar -cf '" + home + "/petits.tar' -C '" + home + "/petits'" + dossiers).c_str()) == 0,
        "tar");
  std::filesystem::remove_all(home + "/petits");
  return contenus;
}

// Folders first, then each file created, opened, written and closed.
void petitsAPI(const std::string& socket, const std::vector<Bytes>& contenus) {
  const base::Context ctx = base::Background();
  auto c = api::Client::Dial(ctx, socket, 120s);
  Check(c.has_value(), "Dial");
  auto haut = (*c)->Mkdir(ctx, {.Parent = kRacine, .Name = "api", .Mode = 0755});
  Check(haut.has_value(), "Mkdir");
  std::vector<uint64_t> dossiers;
  for (size_t d = 0; d < kDossiers; ++d) {
    auto x = (*c)->Mkdir(ctx, {.Parent = haut->NodeID, .Name = nomDossier(d), .Mode = 0755});
    Check(x.has_value(), "Mkdir");
    dossiers.push_back(x->NodeID);
  }
  for (size_t i = 0; i < contenus.size(); ++i) {
    auto cree = (*c)->Create(ctx, {.Parent = dossiers[i % kDossiers], .Name = nomPetit(i), .Mode = 0644});
    Check(cree.has_value(), "Create");
    auto o = (*c)->Open(ctx, {.NodeID = cree->NodeID});
    Check(o.has_value(), "Open");
    auto n = (*c)->Write(ctx, {.Handle = o->Handle, .Offset = 0, .Data = contenus[i]});
    Check(n.has_value() && *n == kPetit, "Write");
    Check((*c)->Close(ctx, o->Handle), "Close");
  }
}

void petitsSMB(const Demon& d, const std::string& home) {
  const e2e::SortieSMB s = e2e::smbclientOptions(d.Compte(), d.Partage(), "-D smb -Tx petits.tar", home);
  Check(s.statut == 0, fmt::format("smbclient -Tx: {}", s.texte.substr(0, 2000)));
}

void smb(const Demon& d, const std::string& dossier, const std::string& commandes, const std::string& attendu) {
  const e2e::SortieSMB s = e2e::smbclient(d.Compte(), d.Partage(), commandes, dossier);
  Check(s.statut == 0 && s.texte.find(attendu) != std::string::npos,
        fmt::format("smbclient {}: {}", commandes, s.texte));
}

struct Resume {
  double min, mediane, max;
};

Resume resume(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int tours = argc > 1 ? std::atoi(argv[1]) : 3;
  const size_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const size_t petits = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 8000;
  Check(tours > 0 && mib > 0 && petits > 0, "usage: velmorfs_bench_smb [TOURS] [MIO] [FICHIERS]");
  const size_t taille = mib * kMiB;

  const testing::TempDir scratch("vbench-smb");
  const std::string home = scratch.Path();
  const std::string cles = home + "/cles";

  auto init = testing::ChildProcess::Start({DEVKEYS_BIN, "init", "-keyfile", cles}, {{"HOME", home}},
                                           home + "/init.err");
  Check(init.has_value(), "devkeys init");
  const std::optional<std::string> conteneur = (*init)->Line(60s);
  Check((*init)->Wait(60s) == 0 && conteneur && conteneur->size() == 64, "devkeys init");

  const Bytes contenu = velmorfs::bench::RandomBytes(taille);
  {
    std::ofstream f(home + "/source.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(contenu.data()), static_cast<std::streamsize>(contenu.size()));
    Check(f.good(), "fichier source");
  }
  const std::string getComplet = fmt::format("of size {} as", taille);
  const std::vector<Bytes> contenusPetits = archive(home, petits);

  std::map<std::string, std::vector<Mesure>> mesures;
  for (int tour = 0; tour < tours; ++tour) {
    const std::string magasin = fmt::format("{}/magasin-{}", home, tour);
    {
      Demon d(home, cles, *conteneur, magasin);
      const auto putSMB = [&] {
        mesures["put smbclient"].push_back(
            mesurer(d, [&] { smb(d, home, "put source.bin smb.bin", "putting file source.bin as"); }));
      };
      const auto ecrire = [&] {
        mesures["write api"].push_back(mesurer(d, [&] { ecrireAPI(d.Socket(), contenu); }));
      };
      const auto getSMB = [&] {
        mesures["get smbclient"].push_back(
            mesurer(d, [&] { smb(d, home, "get smb.bin /dev/null", getComplet); }));
      };
      const auto lire = [&] {
        mesures["read api"].push_back(mesurer(d, [&] { lireAPI(d.Socket(), taille); }));
      };
      const auto tarSMB = [&] {
        smb(d, home, "mkdir smb", "");
        mesures["tar smbclient"].push_back(mesurer(d, [&] { petitsSMB(d, home); }));
      };
      const auto fichiersAPI = [&] {
        mesures["files api"].push_back(mesurer(d, [&] { petitsAPI(d.Socket(), contenusPetits); }));
      };
      if (tour % 2 == 0) {
        putSMB(), ecrire(), getSMB(), lire(), tarSMB(), fichiersAPI();
      } else {
        ecrire(), putSMB(), lire(), getSMB(), fichiersAPI(), tarSMB();
      }
    }
    std::filesystem::remove_all(magasin);
    fmt::print(stderr, "tour {} fini\n", tour + 1);
  }

  fmt::print("{} MiB, {} tours (min / mediane / max)\n", mib, tours);
  std::map<std::string, Resume> temps;
  for (const auto& [etape, m] : mesures) {
    std::vector<double> s, pics;
    for (const Mesure& x : m) {
      s.push_back(x.secondes);
      pics.push_back(static_cast<double>(x.pic));
    }
    const Resume r = resume(s);
    const Resume p = resume(pics);
    temps[etape] = r;
    const bool petit = etape == "tar smbclient" || etape == "files api";
    const double mo = static_cast<double>(petit ? petits * kPetit : taille) / 1e6;
    fmt::print("{:<14} {:7.2f} / {:7.2f} / {:7.2f} s   {:7.1f} / {:7.1f} / {:7.1f} MB/s   pic RSS {:.0f} / {:.0f} / {:.0f} MiB\n",
               etape, r.min, r.mediane, r.max, mo / r.max, mo / r.mediane, mo / r.min, p.min / kMiB,
               p.mediane / kMiB, p.max / kMiB);
  }
  {
    std::vector<double> pics;
    for (const Mesure& x : mesures["write api"]) pics.push_back(static_cast<double>(x.pic));
    const Resume p = resume(pics);
    fmt::print("daemon peak RSS (VmHWM) while {} MiB are written through the Adapter API: "
               "{:.0f} / {:.0f} / {:.0f} MiB (bound <= 256 MiB)\n",
               mib, p.min / kMiB, p.mediane / kMiB, p.max / kMiB);
  }
  fmt::print("put: smbclient / api = {:.2f} (mediane; but <= 1.15)\n",
             temps["put smbclient"].mediane / temps["write api"].mediane);
  fmt::print("get: smbclient / api = {:.2f} (mediane; but <= 1.15)\n",
             temps["get smbclient"].mediane / temps["read api"].mediane);
  const Resume tar = temps["tar smbclient"], api = temps["files api"];
  fmt::print("{} fichiers de {} octets: smbclient -Tx {:.0f} / {:.0f} / {:.0f} fichiers/s, api {:.0f} / {:.0f} / "
             "{:.0f} fichiers/s\n",
             petits, kPetit, petits / tar.max, petits / tar.mediane, petits / tar.min, petits / api.max,
             petits / api.mediane, petits / api.min);
  fmt::print("petits fichiers: smbclient / api = {:.2f} (mediane; but <= 1.15)\n", tar.mediane / api.mediane);
  return 0;
}
