/*
 * Keeps one constexpr table tying NFSv4.0 operation numbers to a trace name, a Service member
 * function and the checks the engine makes first. Service::Enregistrer walks it and gives the
 * server one closure for each row that has a method, while DescriptionOperation reads the same
 * rows for names, so an operation that is not served still shows its name in traces.
 */
#include "nfs/operations.h"

#include <fmt/format.h>

namespace velmorfs::nfs {

namespace {

using Method = uint32_t (Service::*)(Contexte&, Lecteur&, Ecrivain&);

struct Ligne {
  uint32_t number;
  const char* nom;
  Method method;  // null: not served
  Requirements requirements;
};

// RESTOREFH also uses this, so the engine checks no handle before its handler runs, not even the
// saved one.
constexpr Requirements kWithoutAny{};
constexpr Requirements kCurrent{.Courant = true};

// Every operation with a trace name, in number order.
constexpr Ligne kOperations[] = {
    {3, "ACCESS", &Service::access, kCurrent},
    {4, "CLOSE", &Service::closeOp, kCurrent},
    {5, "COMMIT", &Service::commit, kCurrent},
    {6, "CREATE", &Service::create, kCurrent},
    {9, "GETATTR", &Service::getattr, kCurrent},
    {10, "GETFH", &Service::getfh, kCurrent},
    {11, "LINK", nullptr, kCurrent},
    {12, "LOCK", &Service::lock, {.Courant = true, .BodyIfRefused = true}},
    {13, "LOCKT", &Service::lockt, {.Courant = true, .BodyIfRefused = true}},
    {14, "LOCKU", &Service::locku, kCurrent},
    {15, "LOOKUP", &Service::lookup, kCurrent},
    {16, "LOOKUPP", &Service::lookupp, kCurrent},
    {17, "NVERIFY", nullptr, kCurrent},
    {18, "OPEN", &Service::open, kCurrent},
    {20, "OPEN_CONFIRM", &Service::openConfirm, kCurrent},
    {21, "OPEN_DOWNGRADE", nullptr, kCurrent},
    {22, "PUTFH", &Service::putfh, kWithoutAny},
    {24, "PUTROOTFH", &Service::putrootfh, kWithoutAny},
    {25, "READ", &Service::read, kCurrent},
    {26, "READDIR", &Service::readdir, kCurrent},
    {28, "REMOVE", &Service::remove, kCurrent},
    {29, "RENAME", &Service::rename, {.Courant = true, .Sauvegarde = true}},
    {30, "RENEW", &Service::renew, kWithoutAny},
    {31, "RESTOREFH", &Service::restorefh, kWithoutAny},
    {32, "SAVEFH", &Service::savefh, kCurrent},
    {33, "SECINFO", &Service::secinfo, kCurrent},
    // Checks its own handle: its bitmap follows even NOFILEHANDLE.
    {34, "SETATTR", &Service::setattr, {.BodyAlways = true}},
    {35, "SETCLIENTID", &Service::setclientid, kWithoutAny},
    {36, "SETCLIENTID_CONFIRM", &Service::setclientidConfirm, kWithoutAny},
    {37, "VERIFY", nullptr, kCurrent},
    {38, "WRITE", &Service::write, kCurrent},
    {39, "RELEASE_LOCKOWNER", &Service::releaseLockowner, kWithoutAny},
};

}  // namespace

// Linear scan; a row with a null method still answers, so 11 gives "LINK", while 7 has no row and
// gives "op7".
std::string DescriptionOperation(uint32_t number) {
  for (const Ligne& l : kOperations) {
    if (l.number == number) return l.nom;
  }
  return fmt::format("op{}", number);
}

Service::Service(std::shared_ptr<volume::Volume> vol, crypto::Random& alea)
    : vol_(std::move(vol)), alea_(alea) {
  // Drawn once at construction, so each new Service starts with its own 8 random bytes.
  alea_.Nonce(verificateurEcriture_);
}

std::unique_ptr<Service> NouveauService(std::shared_ptr<volume::Volume> vol, crypto::Random& alea) {
  return std::make_unique<Service>(std::move(vol), alea);
}

void Service::Enregistrer(Serveur& serveur) {
  for (const Ligne& l : kOperations) {
    // A skipped row leaves no entry in the server, which then answers that number with
    // NFS4ERR_NOTSUPP.
    if (l.method == nullptr) continue;
    // The closure copies the member pointer but holds this as a raw pointer.
    serveur.Enregistrer(
        l.number,
        [this, m = l.method](Contexte& c, Lecteur& lec, Ecrivain& e) {
          return (this->*m)(c, lec, e);
        },
        l.requirements);
  }
}

}  // namespace velmorfs::nfs
