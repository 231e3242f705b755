#pragma once

// The SMB file service: every command bound to the tree, served on the
// mounted volume. It keeps its own table of opens, each named by a 16-byte
// file identifier, and is the one front end that holds documents against
// other devices (takes of a node's lease, lock-file witnesses) for as long
// as they are open for writing.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "inode/inode.h"
#include "namespace/entries.h"
#include "smb/notifications.h"
#include "smb/server.h"
#include "smb/service/parents.h"
#include "smb/session.h"
#include "volume/coordination.h"
#include "volume/volume.h"

namespace velmorfs::smb {

// Commands of the file service that the engine does not name.
inline constexpr uint16_t kFlush = 0x07;
inline constexpr uint16_t kLock = 0x0A;
inline constexpr uint16_t kQueryDirectory = 0x0E;
inline constexpr uint16_t kSetInfo = 0x11;

// The information type and class that both QUERY_INFO and SET_INFO serve.
inline constexpr uint8_t kFileInfo = 1;
inline constexpr uint8_t kFileBasicInformation = 4;

// CREATE's dispositions and the options the service reads (shared by the path walk and the opens).
inline constexpr uint32_t kFileSupersede = 0;
inline constexpr uint32_t kFileOpen = 1;
inline constexpr uint32_t kFileCreate = 2;
inline constexpr uint32_t kFileOpenIf = 3;
inline constexpr uint32_t kFileOverwrite = 4;
inline constexpr uint32_t kFileOverwriteIf = 5;
inline constexpr uint32_t kFileDirectoryFile = 0x00000001;
inline constexpr uint32_t kFileNonDirectoryFile = 0x00000040;
inline constexpr uint32_t kFileDeleteOnClose = 0x00001000;

// The identifier of 16 bytes 0xFF: the file the last CREATE of the same
// message opened.
inline constexpr FileID kChainedFileID = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// One open. The service's lock guards the flags that change after CREATE.
struct OpenRecord {
  uint64_t nodeID = 0;
  bool repertoire = false;
  bool supprimerALaFermeture = false;
  std::string nom;      // last component as the client sent it; empty for the root
  uint64_t parent = 0;  // the directory holding `nom`; 0 for the root
  std::string flux;     // the alternate data stream opened; empty for the main data
  size_t curseur =
      0;  // entries of the listing already answered; only its connection's requests use it
  bool modifie = false;
  bool renomme = false;
  bool prise = false;  // holds one take of the node's lease
  volume::Epoque epoque = 0;
  bool priseEssayee = false;  // the take at the first WRITE was tried, or is not wanted
  bool takenInProgress =
      false;  // a WRITE is taking the document: the others through this open wait
  bool priseVerrou = false;
  uint64_t connexion = 0;
  bool ecriture = false;
  bool refusee = false;  // another device holds the document: every WRITE is refused
  bool echecPublication = false;
  bool fermee = false;
};

// A granted byte-range lock.
struct verrouSMB {
  uint64_t nodeID = 0;
  FileID proprietaire{};  // the open that holds it
  uint64_t debut = 0;
  uint64_t longueur = 0;  // 0 allowed
  bool exclusif = false;
};

class Service final : public Handler,
                      public FermeurDeConnexion,
                      public ResolveurNoeud,
                      public GroupedWriter {
 public:
  // `coordination` answers the takes, leases, witnesses and epochs; the
  // volume's own operations when null.
  explicit Service(std::shared_ptr<volume::Volume> vol,
                   volume::Coordination* coordination = nullptr);

  Reply Servir(const base::Context& ctx, uint16_t command, EnTete request,
               base::ByteView body) override;
  // Closes every open of one connection (LOGOFF, TREE_DISCONNECT, the end
  // of the connection).
  void FermerConnexion(const base::Context& ctx, uint64_t connexion) override;
  // The NodeID of an open, without resolving the chained identifier.
  std::optional<uint64_t> NoeudOuvert(const FileID& id) const override;
  // WRITE bodies served as one after another in the order given; adjacent
  // ones of one open go to the volume as one write.
  std::vector<Reply> WriteAll(const base::Context& ctx,
                              std::span<const base::ByteView> bodies) override;
  // Installs the receiver of the folders whose content the commands change
  // (the listener's SignalerMutation in the daemon); none until then.
  void ObserverMutations(std::function<void(const Mutation&)> fn);

 private:
  // --- The open table (under mu_) ---
  FileID enregistrerEt(const base::Context& ctx, std::shared_ptr<OpenRecord> o);
  std::shared_ptr<OpenRecord> resoudreFileId(const base::Context& ctx, const FileID& id) const;
  std::shared_ptr<OpenRecord> retirerFileId(const base::Context& ctx, const FileID& id);

  // Reports folders whose content changed, with their known ancestry, to
  // the observer; NodeID 0 (the root's parent) is skipped.
  void signaler(std::initializer_list<uint64_t> dossiers);
  // The folder holding an open (read under mu_) changed.
  void reportParent(const OpenRecord& o);

  // --- Paths (paths.cc) ---
  struct Descent {
    uint64_t repertoire = 0;
    std::string component;  // empty: the path ends with no component
    uint32_t status = 0;
  };
  // `traversed`, when given, receives every directory the walk passes
  // through, the root first and the returned directory last.
  Descent descendre(const base::Context& ctx, std::string_view chemin,
                    std::vector<uint64_t>* traversed = nullptr);
  struct Resolution {
    uint64_t nodeID = 0;
    bool created = false;
    uint32_t status = 0;
    // The directory holding the node and its name there, as the one walk
    // found them; 0 and empty for the share's root.
    uint64_t parent = 0;
    std::string component;
  };
  Resolution resoudre(const base::Context& ctx, std::string_view chemin, uint32_t disposition,
                      uint32_t options);

  // --- CREATE, CLOSE, FLUSH (opens.cc) ---
  Reply create(const base::Context& ctx, base::ByteView body);
  Reply close(const base::Context& ctx, base::ByteView body);
  Reply flushHandle(const base::Context& ctx, base::ByteView body);
  base::Error fermerOuverture(const base::Context& ctx, OpenRecord& o, const FileID& id);
  void rendrePrises(OpenRecord& o);

  // --- READ, WRITE (read_write.cc) ---
  Reply read(const base::Context& ctx, base::ByteView body);
  Reply write(const base::Context& ctx, base::ByteView body);
  // A WRITE that passed every check and took what it must, waiting for the
  // volume's write.
  struct PreparedWrite {
    std::shared_ptr<OpenRecord> open;
    base::Context dctx;  // carries the open's write epoch
    base::ByteView data;
    uint64_t offset = 0;
  };
  // Every step of a WRITE before the volume's write: its answer when it
  // ends there (a refusal, or a stream written).
  std::variant<Reply, PreparedWrite> prepareWrite(const base::Context& ctx, base::ByteView body);
  // The answer of a prepared write once the volume wrote it.
  Reply finishWrite(OpenRecord& o, const volume::IoCount& c);

  // --- QUERY_INFO (query_info.cc) ---
  Reply queryInfo(const base::Context& ctx, base::ByteView body);
  Reply infoFichier(const base::Context& ctx, const OpenRecord& o, uint8_t infoClass);
  Reply infoSystemeFichiers(uint8_t infoClass) const;

  // --- Alternate data streams (streams.cc) ---
  struct StreamOpen {
    bool created = false;
    bool overwritten = false;
    uint32_t status = 0;
  };
  StreamOpen ouvrirFlux(const base::Context& ctx, uint64_t nodeID, const std::string& nom,
                        uint32_t disposition);
  uint64_t tailleFlux(const base::Context& ctx, uint64_t nodeID, const std::string& nom);
  inode::Inode vueDuFlux(const base::Context& ctx, const OpenRecord& o, inode::Inode ino);
  std::pair<base::Bytes, uint32_t> lireFlux(const base::Context& ctx, uint64_t nodeID,
                                            const std::string& nom, uint64_t offset, uint64_t max);
  uint32_t ecrireFlux(const base::Context& ctx, uint64_t nodeID, const std::string& nom,
                      base::ByteView data, uint64_t offset);
  base::Error supprimerFlux(const base::Context& ctx, const OpenRecord& o);
  uint32_t tronquerFlux(const base::Context& ctx, OpenRecord& o, uint64_t size, bool allocation);

  // --- LOCK (locks.cc) ---
  Reply lock(const base::Context& ctx, base::ByteView body);
  bool conflit(uint64_t nodeID, uint64_t debut, uint64_t longueur, bool exclusif,
               const FileID& owner) const;
  // Drops the locks of a closing open; RelacherBail when none remains on
  // its node.
  void relacherOuverture(const base::Context& ctx, const OpenRecord& o, const FileID& id);
  bool nodeVerrouille(uint64_t nodeID) const;
  bool ouvertureVerrouille(const FileID& id) const;
  // The identifier a request names, the chained one resolved.
  static FileID cleDe(const base::Context& ctx, const FileID& id);

  // --- QUERY_DIRECTORY (directory.cc) ---
  Reply queryDirectory(const base::Context& ctx, base::ByteView body);
  struct ComposedEntries {
    base::Bytes buffer;  // the entries, each padded to 8
    size_t consumed = 0;
  };
  ComposedEntries composerEntrees(const base::Context& ctx,
                                  std::span<const namespace_::Entry> entries, size_t limit,
                                  bool single);

  // --- SET_INFO (set_info.cc) ---
  Reply setInfo(const base::Context& ctx, base::ByteView body);
  uint32_t marquerSuppression(const base::Context& ctx, OpenRecord& o, base::ByteView buffer);
  uint32_t renommer(const base::Context& ctx, OpenRecord& o, base::ByteView buffer);
  uint32_t tronquer(const base::Context& ctx, OpenRecord& o, base::ByteView buffer,
                    bool allocation);

  std::shared_ptr<volume::Volume> vol_;
  std::unique_ptr<volume::Coordination> own_;  // the volume's own, when none was given
  volume::Coordination& coord_;

  mutable std::mutex mu_;  // guards the table, suivant_, verrous_ and the flags of every open; leaf
                           // except for LOCK's give-backs
  std::map<FileID, std::shared_ptr<OpenRecord>> ouvertures_ VELMORFS_GUARDED_BY(mu_);
  uint64_t suivant_ VELMORFS_GUARDED_BY(mu_) = 0;            // the last identifier number issued
  std::vector<verrouSMB> verrous_ VELMORFS_GUARDED_BY(mu_);  // in the order granted
  std::condition_variable
      takeDecided_;  // a WRITE's take of a document ended, either way (under mu_)

  tableParents parents_;
  std::mutex muObservateur_;  // guards observateur_; leaf, released before the observer is called
  std::function<void(const Mutation&)> observateur_ VELMORFS_GUARDED_BY(muObservateur_);
};

// A failed command: its status and an empty body.
inline Reply failure(uint32_t status) { return {{}, status}; }
// A successful answer carrying an output buffer (QUERY_INFO,
// QUERY_DIRECTORY): StructureSize 9, the buffer right after the 8 bytes.
Reply buffer(base::Bytes donnees);
// The file identifier at `offset` of a request body (the caller checked
// the body's length).
FileID fileIdA(base::ByteView body, size_t offset);

// What an answer that describes a node carries (CREATE, CLOSE, QUERY_INFO).
// A FILETIME: 0 for a zero time, else 100 ns units since 1601.
uint64_t horodatage(const inode::Timestamp& t);
// 0x10 for a directory, else 0x80.
uint32_t attributs(const inode::Inode& ino);

// The stream "smb.stream." + name of a node is that extended attribute.
inline constexpr std::string_view kStreamPrefix = "smb.stream.";
// The most one stream may hold.
inline constexpr uint64_t kCapFlux = 16384;
std::string nomAttribut(std::string_view flux);
// The status of a failed stream write: the node's attributes no longer fit
// its inode (logged), or the mapped status.
uint32_t statutFlux(uint64_t nodeID, std::string_view nom, const base::Error& err);
// FileStreamInformation of an inode: "::$DATA" first for anything but a
// directory, then each named stream in the inode's order, padded to 8.
base::Bytes enumererFlux(const inode::Inode& ino);

// The entries a QUERY_DIRECTORY pattern keeps: all of them for an empty
// pattern or one with a wildcard, else the first of the same name (ASCII
// letters in either case).
std::vector<namespace_::Entry> filtrer(std::vector<namespace_::Entry> entries,
                                       std::string_view pattern);
// One FileIdBothDirectoryInformation entry, unpadded, NextEntryOffset 0.
base::Bytes composerEntree(uint64_t nodeID, const inode::Inode& ino, std::string_view name);

}  // namespace velmorfs::smb
