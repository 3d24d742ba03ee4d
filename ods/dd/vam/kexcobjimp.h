// The object of one Exchange Server 2010 database: a writer's object whose components are the
// database's ("File" and "Logs" below it), and which adds the database's own steps through the
// management shell of its context. A backup first checks that the database may be backed up
// so (circular logging, the order of earlier backups), keeps its folders out of the file-system
// backup, checks the database and its logs inside the snapshot, and takes only the logs for an
// incremental or differential backup. A restore chooses its target (the database itself,
// another one, a recovery database made for it, or only the files into folders), gives the
// writer its targets and options, dismounts the target and clears its old files, then puts the
// restored database and log files into the target's folders.
//
// The mailbox and public folder database objects make the contexts and speak the cmdlets of
// their kind. The object keeps no task state: the context holds what a task learns.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "kexcrestorerecord.h"
#include "kvssobjimp.h"
#include "sup++/kstring.h"
#include "sup/base.h"

namespace KMgd {
class KPowerShell;
}

namespace vam {

class KExcObjCtx;
class KVamHeader;

enum : uint32_t {
  kStatusExcMetadata = 175,
  kStatusExcResultCount = 5125,
  kStatusExcNoFileRestore = 5126,
  kStatusExcCircularLogging = 5127,
  kStatusExcCheckFailed = 5133,
  kStatusExcOtherServer = 5134,
  kStatusExcAfterIncremental = 5136,
  kStatusExcNoFullBackup = 5138,
  // The object data stream's filter of a folder the agent backs up itself.
  kExcExcludeFilterType = 6,
  // Bit of the task record's option word: more restores of the database follow.
  kExcMoreRestores = 0x01000000,
};

// The texts of the backup metadata's values and the restore options document.
inline constexpr char kExcNoDatabaseGuid[] = "00000000-0000-0000-0000-000000000000";
inline constexpr char kExcRestoredLogs[] = "_restoredLogs";

// The document handed to the writer for a restore into a database of another GUID.
KB::KString ExcRestoreOptions(KB::KString const& backupGuid, KB::KString const& targetGuid);

// The six values the writer stored as a database component's backup metadata.
struct KExcBackupInfo {
  KB::KString databaseLocation;
  KB::KString databaseFileName;
  KB::KString logPath;
  KB::KString logBaseName;
  KB::KString databaseName;
  KB::KString databaseGuid;
};

// The values of a backup metadata document (its root element's first children of each name);
// a document that is no XML, has no root or lacks a value, or one whose value is empty, gives
// CRITICAL/175 after its line, which names `document` (the task's backup components document).
KExcBackupInfo ParseExcBackupMetadata(KB::KString const& metadata, KB::KString const& document);

// The catalog read of an object's restore target record on the task's view, `size` bytes into
// `bytes`; its failures are thrown. Tests give their own; null puts the catalog's back.
using ExcRestoreRecordRead = void (*)(SVC_HANDLE view, KSysImpBase const& object, uint8_t* bytes,
                                      uint32_t size);
void SetExcRestoreRecordRead(ExcRestoreRecordRead read);

class KExcObjImp : public KVssObjImp {
 public:
  KExcObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
             KB::KString const& name, char const* traceName);
  ~KExcObjImp() override;

  // Full 0x100, incremental 0x400, differential 0x200, copy 0.
  uint32_t GetObjectOptions(KClientCtx* client) const override;
  std::unique_ptr<KSysObjCtx> CreateObjectCtx(KClientCtx* client, _tagODSTSK* task) override = 0;
  // A log or checkpoint file goes into the target's log folder, a database file into its
  // database folder, anything else nowhere.
  void OnFileHeader(KSysObjCtx* context, KVamHeader& header, uint32_t alternate,
                    uint32_t openMode) override;
  void BackupBegin(KSysObjCtx* context) override;
  // A backup job's databases are checked in the snapshot first.
  void AddExcludesToFilter(KSysObjCtx* context) override;
  void RestoreBegin(KSysObjCtx* context) override;
  // Incremental and differential backups take only the ".log" descriptors.
  void BackupComponent(KSysObjCtx* context, KComponentRef const& component) override;

  virtual void ReadyForBackup(KExcObjCtx* context, KComponentRef const& component);
  virtual void ReadyForRestore(KExcObjCtx* context, KComponentRef const& component);
  // The one database of that identity becomes the shell's current result; 5125 for none or
  // several.
  virtual uint32_t GetStatus(KMgd::KPowerShell& shell, KB::KString const& identity) = 0;
  virtual void NewDatabase(KMgd::KPowerShell& shell, KB::KString const& name, uint32_t kind,
                           KB::KString databaseFolder, KB::KString logFolder) = 0;
  // Kind 0: the name, or for an empty one or the caption the identity of the database that
  // holds the backup's GUID; kind 2: empty; any other: 36.
  virtual KB::KString GetTargetDBName(KExcObjCtx* context, KComponentRef const& component,
                                      KExcRestoreRecord const& record);

  void GetOriginalBackupInfo(KExcObjCtx* context, KComponent const& component);
  void SetTargetInfo(KExcObjCtx* context, KComponentRef const& component,
                     KExcRestoreRecord const& record);
  // 4055 without a header; whether a path of the descriptor names a ".log" or ".chk" file, or a
  // ".edb" file (letter case counts).
  static bool IsLogFolderFile(KVamHeader const* header);
  static bool IsEdbFile(KVamHeader const* header);
  void VerifyDataIntegrity(KExcObjCtx* context, KComponentRef const& component);
  // Asks every data stream instance to leave the path out of its file-system backup.
  void AddExcludeFilter(uint32_t type, KB::KString const& path);

 protected:
  // The query of one database's status with the kind's cmdlet ("-Identity", "-Status"); 5125
  // (CRITICAL, under the kind's source and method) unless it gives exactly one result.
  static uint32_t QueryStatus(KMgd::KPowerShell& shell, KB::KString const& identity,
                              char const* cmdlet, char const* source, char const* method);
  // A new database made with `newCmdlet` (5125 unless it gives one result), "-Recovery" where
  // asked, then opened to file restores with `setCmdlet`.
  static void CreateDatabase(KMgd::KPowerShell& shell, KB::KString const& name, bool recovery,
                             KB::KString const& databaseFolder, KB::KString const& logFolder,
                             char const* newCmdlet, char const* setCmdlet, char const* source,
                             char const* method);
  // The context as an Exchange database's; CRITICAL/36 for another kind.
  static KExcObjCtx* ExcContext(KSysObjCtx* context, char const* method);
  // A folder the restore clears files in: one of a local fixed volume that IsRestoreFolderPath
  // takes; CRITICAL/36 for any other.
  void CheckClearable(KB::KString const& folder) const;
  // The folder's files of the patterns, after that check; a folder not there has none.
  void ClearFolder(KB::KString const& folder, std::initializer_list<char const*> patterns);
};

}  // namespace vam
