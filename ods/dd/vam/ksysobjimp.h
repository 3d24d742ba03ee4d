// The base of every object the manager backs up and restores: its life cycle inside a task.
// A backup walks the object's file descriptors (mount points beneath them added as descriptors
// of their own) and queues each file to the object's bundle streams; a restore reads the
// object's headers back and hands them to the streams, then commits the renames left for the
// restart and stamps the registry, so that a second restore before that restart is refused.
//
// An object keeps no task state and takes no lock: everything of a task lives in the object
// context, which one thread at a time uses.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ksysimpbase.h"
#include "kvssobjptr.h"
#include "sup++/kstring.h"
#include "sup/base.h"

struct _tagDTBOBJECT;
struct _tagDTBPATH;
struct _tagODSOBJECT;
struct _tagODSTSK;

namespace KB {
class KBackupFileEnum;
}

namespace vam {

class KClientCtx;
class KFileDescriptor;
class KHeaderManager;
class KSysObjCtx;
class KVamHeader;
struct ObjectEntry;

class KSysObjImp : public KSysImpBase {
 public:
  static constexpr uint32_t kSequence = 15100;
  static constexpr uint32_t kDefaultFilterEntries = 256;
  static constexpr uint32_t kDefaultFilterThreads = 2;
  // Object options of systems before version 5.3 (major times 256 plus minor).
  static constexpr uint32_t kOptionsOldSystem = 16;
  static constexpr uint32_t kOldSystemBelow = 0x503;
  // Modes of AddRequiredObjects.
  static constexpr uint32_t kRequiredForBackup = 1;
  static constexpr uint32_t kRequiredForRestore = 2;
  // Result flag of a restore that completes at the next restart.
  static constexpr uint32_t kRestoreAtRestart = 4;
  // An earlier restore of the object waits for the restart.
  static constexpr uint32_t kStatusRestartPending = 5116;
  // RestoreObject restores in place, with this open mode.
  static constexpr uint32_t kRestoreInPlace = 0;
  static constexpr uint32_t kRestoreOpenMode = 2;

  // The size thread's wait once an object exists.
  static constexpr unsigned int kFilterWaitMs = 60000;
  // Without a name the entry's display name.
  KSysObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry, char const* name,
             char const* traceName);
  // An object of no table entry: every entry field 0.
  KSysObjImp(KManager* manager, KSysCntImp* parent, KB::KString const& name, char const* traceName);
  ~KSysObjImp() override;

  uint32_t GetSequence() const override;
  // 16 on systems before 5.3, else 0.
  uint32_t GetObjectOptions(KClientCtx* client) const override;
  uint32_t GetClassId() const override;
  uint32_t GetCatalogOptions() const override;
  uint32_t GetBundleType() const override;
  // The base's fill, then the size the manager's filter cache knows, or the estimate.
  void PopulateObject(_tagDTBOBJECT* record) override;

  // The object's full catalog path on the view, as the catalog's record.
  virtual void GetCatalogPath(SVC_HANDLE view, _tagDTBPATH* path, uint32_t size) const;
  // Once until Close: the record's open words, then the bundle manager opened by the client
  // context's operation.
  virtual void Open(KSysObjCtx* context, _tagODSOBJECT* object);
  virtual void OpenForBackup(KSysObjCtx* context, _tagODSOBJECT* object);
  virtual void OpenForRestore(KSysObjCtx* context, _tagODSOBJECT* object);
  // Nothing without Open; else both steps run and the last failure is thrown.
  virtual void Close(KSysObjCtx* context, _tagODSOBJECT* object);
  virtual void CloseBackup(KSysObjCtx* context, _tagODSOBJECT* object);
  virtual void CloseRestore(KSysObjCtx* context, _tagODSOBJECT* object);
  virtual void BackupObject(KSysObjCtx* context, _tagODSOBJECT* object);
  virtual void RestoreObject(KSysObjCtx* context);
  // Not stored: the caller hands it to the client context.
  virtual std::unique_ptr<KSysObjCtx> CreateObjectCtx(KClientCtx* client, _tagODSTSK* task);
  // Pinned over the handle through which the parent container owns the object, so the object
  // stays while the pointer does; a plain pointer for an object no container holds that way.
  virtual KSysObjPtr GetObjectPtr();
  virtual void AddRequiredObjects(_tagODSTSK* task, std::vector<KSysObjImp*>* list, uint32_t mode);
  // Header after header until the bundle's end; another type than the four: CRITICAL/4055.
  virtual void RestoreFiles(KSysObjCtx* context, uint32_t alternate, uint32_t openMode);
  virtual void BackupFiles(KSysObjCtx* context);
  virtual void SubmitPath(KSysObjCtx* context, KFileDescriptor const& descriptor,
                          KB::KString const& path);
  virtual void SubmitFile(KSysObjCtx* context, KFileDescriptor const& descriptor,
                          KB::KBackupFileEnum& files);
  virtual void AddFileToBackup(KSysObjCtx* context, KB::KString const& path,
                               KB::KString const& fileSpec, bool recursive);
  virtual void AddFileToBackup(KSysObjCtx* context, KB::KString const& fullPath);
  virtual void AddFileToExclude(KSysObjCtx* context, KB::KString const& path,
                                KB::KString const& fileSpec, bool recursive);
  virtual void AddFileToExclude(KSysObjCtx* context, KB::KString const& fullPath);
  // The descriptor's path in the snapshot, then everything beneath it.
  virtual void ProcessDescriptor(KSysObjCtx* context, KFileDescriptor const& descriptor);
  // A descriptor of each mounted volume's root the descriptor reaches, appended to the list.
  virtual void CheckMountPoints(KSysObjCtx* context, KFileDescriptor const& descriptor,
                                std::vector<std::unique_ptr<KFileDescriptor>>* found);
  // The caller owns it. The pieces format outside a backup: CRITICAL/36.
  virtual std::unique_ptr<KHeaderManager> InstantiateHeaderManager(KSysObjCtx* context,
                                                                   _tagODSOBJECT* object);
  virtual void OnBundleEnd(KSysObjCtx* context, KVamHeader& header);
  virtual void OnBundleBegin(KSysObjCtx* context, KVamHeader& header);
  virtual void OnFileHeader(KSysObjCtx* context, KVamHeader& header, uint32_t alternate,
                            uint32_t openMode);
  virtual void OnFileData(KSysObjCtx* context, KVamHeader& header);
  virtual void CommitPendingRenames(KSysObjCtx* context);
  // The temporary paths join the pending renames, to be deleted at the next restart.
  virtual void QueueTemporaryPaths(KSysObjCtx* context);
  // A failure rolls the pending renames back and is thrown on.
  virtual void FinalizeRestore(KSysObjCtx* context);
  virtual void BackupEnd(KSysObjCtx* context);
  virtual void RestoreEnd(KSysObjCtx* context);
  virtual void VerifyEnd(KSysObjCtx* context);
  // Mount points beneath the descriptors first, then every descriptor's volume selected.
  virtual void BackupBegin(KSysObjCtx* context);
  // The manager's step once the snapshot set exists.
  virtual void AfterSnapshot(KSysObjCtx* context);
  virtual void AddExcludesToFilter(KSysObjCtx* context);
  virtual void RestoreBegin(KSysObjCtx* context);
  virtual void AutoVerifyBegin(KSysObjCtx* context);
  // The restore's time under the product's key; a failure is traced, not thrown.
  virtual void SaveRestoreState(KSysObjCtx* context);
  // CRITICAL/5116 while the saved time lies after the system's last start.
  virtual void CheckRestoreSuccessful(KSysObjCtx* context);
  virtual bool IsObjectSelected(_tagODSTSK* task);
  virtual void BeginFilter(KSysObjCtx* context, uint32_t entries, uint32_t threads);
  virtual void AddToFilter(KSysObjCtx* context);
  virtual void EndFilter(KSysObjCtx* context);
  virtual void AddDescriptorToFilter(KSysObjCtx* context, KFileDescriptor const& descriptor);
  virtual uint32_t GetObjectKind() const;
  virtual uint64_t GetEstimatedSize() const;
  // The class table entry's flags word.
  uint32_t GetFlags() const { return m_flags; }

 protected:
  // Where the object's profile section names no "filterEntries".
  void SetDefaultFilterEntries(uint32_t entries) { m_filterEntries = entries; }

 private:
  uint32_t m_bundleType = 0;
  uint32_t m_flags = 0;
  uint64_t m_estimatedSize = 0;
  uint32_t m_catalogOptions = 0;
  uint32_t m_filterEntries = kDefaultFilterEntries;
  uint32_t m_filterThreads = kDefaultFilterThreads;
};

}  // namespace vam
