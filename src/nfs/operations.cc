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

constexpr Requirements kSans{};
constexpr Requirements kCourant{.Courant = true};

// Every operation with a trace name, in number order.
constexpr Ligne kOperations[] = {
    {3, "ACCESS", &Service::access, kCourant},
    {4, "CLOSE", &Service::closeOp, kCourant},
    {5, "COMMIT", &Service::commit, kCourant},
    {6, "CREATE", &Service::create, kCourant},
    {9, "GETATTR", &Service::getattr, kCourant},
    {10, "GETFH", &Service::getfh, kCourant},
    {11, "LINK", nullptr, kCourant},
    {12, "LOCK", &Service::lock, {.Courant = true, .BodyIfRefused = true}},
    {13, "LOCKT", &Service::lockt, {.Courant = true, .BodyIfRefused = true}},
    {14, "LOCKU", &Service::locku, kCourant},
    {15, "LOOKUP", &Service::lookup, kCourant},
    {16, "LOOKUPP", &Service::lookupp, kCourant},
    {17, "NVERIFY", nullptr, kCourant},
    {18, "OPEN", &Service::open, kCourant},
    {20, "OPEN_CONFIRM", &Service::openConfirm, kCourant},
    {21, "OPEN_DOWNGRADE", nullptr, kCourant},
    {22, "PUTFH", &Service::putfh, kSans},
    {24, "PUTROOTFH", &Service::putrootfh, kSans},
    {25, "READ", &Service::read, kCourant},
    {26, "READDIR", &Service::readdir, kCourant},
    {28, "REMOVE", &Service::remove, kCourant},
    {29, "RENAME", &Service::rename, {.Courant = true, .Sauvegarde = true}},
    {30, "RENEW", &Service::renew, kSans},
    {31, "RESTOREFH", &Service::restorefh, kSans},
    {32, "SAVEFH", &Service::savefh, kCourant},
    {33, "SECINFO", &Service::secinfo, kCourant},
    // Checks its own handle: its bitmap follows even NOFILEHANDLE.
    {34, "SETATTR", &Service::setattr, {.BodyAlways = true}},
    {35, "SETCLIENTID", &Service::setclientid, kSans},
    {36, "SETCLIENTID_CONFIRM", &Service::setclientidConfirm, kSans},
    {37, "VERIFY", nullptr, kCourant},
    {38, "WRITE", &Service::write, kCourant},
    {39, "RELEASE_LOCKOWNER", &Service::releaseLockowner, kSans},
};

}  // namespace

std::string DescriptionOperation(uint32_t number) {
  for (const Ligne& l : kOperations) {
    if (l.number == number) return l.nom;
  }
  return fmt::format("op{}", number);
}

Service::Service(std::shared_ptr<volume::Volume> vol, crypto::Random& alea)
    : vol_(std::move(vol)), alea_(alea) {
  alea_.Nonce(verificateurEcriture_);
}

std::unique_ptr<Service> NouveauService(std::shared_ptr<volume::Volume> vol, crypto::Random& alea) {
  return std::make_unique<Service>(std::move(vol), alea);
}

void Service::Enregistrer(Serveur& serveur) {
  for (const Ligne& l : kOperations) {
    if (l.method == nullptr) continue;
    serveur.Enregistrer(
        l.number,
        [this, m = l.method](Contexte& c, Lecteur& lec, Ecrivain& e) {
          return (this->*m)(c, lec, e);
        },
        l.requirements);
  }
}

}  // namespace velmorfs::nfs
