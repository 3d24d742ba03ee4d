// A backup or restore job driven by the caller: the paths it selects, one data-stream task per
// host the selection touches, and the data-stream objects opened on those hosts, reused once
// closed. The backup and restore jobs decide which task and shadow-copy object are made.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "dtb++/kentcontext.h"
#include "dtb++/kentopen.h"
#include "dtb++/kentpath.h"
#include "dtb++/kobjid.h"
#include "ods++/kentodstask.h"
#include "sup++/kcriticalsection.h"

namespace ODS {
class KEntOdsObject;
}

// A job's backup, restore and verify options (property 0x10208), kept as the catalog's bytes:
//   0 u32 job flags (0x0C cleared for a temporary job, 0x1C00 the backup mode)
//   20 u32 1 = automatic selection disabled
//   24 u32 data-stream advanced options
struct _tagDTBPRP_BVR_OPTIONS {
  uint8_t bytes[31];
};
static_assert(sizeof(_tagDTBPRP_BVR_OPTIONS) == 31);

namespace DTB {

class KB_EXPORT KEntJob : public KB::KBase {
 public:
  // "Not found": no such selection, host task or object handle.
  static constexpr unsigned int STATUS_NOT_FOUND = 64;
  static constexpr unsigned int CLASS_BACKUP_JOB = 0x340;
  static constexpr unsigned int CLASS_RESTORE_JOB = 0x341;
  static constexpr unsigned int PROPERTY_BVR_OPTIONS = 0x10208;
  // Advanced options of the data stream, in the options' word at 24.
  static constexpr uint32_t ODS_NO_FILE_SYSTEM_SNAPSHOTS = 0x400;
  static constexpr uint32_t ODS_NO_NATIVE_DATA_STREAMS = 0x1000;
  static constexpr uint32_t ODS_AUTHORITATIVE_RESTORE = 0x40000;
  static constexpr uint32_t ODS_NO_DATABASE_FINALIZATION = 0x1000000;

  KEntJob(KEntContext const& context, unsigned int classId, bool resolvePaths, char const* name);
  KEntJob(KEntJob const&) = delete;
  KEntJob& operator=(KEntJob const&) = delete;
  // Releases every data-stream object, then every host task with the abandoned status.
  ~KEntJob() override;

  // Adds a job of this class named `name` (cut to the name field) below the container the
  // display path names, then opens it.
  virtual void Create(KB::KString const& parentPath, KB::KString const& name);
  // Adds a temporary job in the logged-in user's home, clears its verify bits, then opens it.
  virtual void CreateTemporary();
  // Each reads the job's options, changes them and writes them back, on the open job when it
  // is open.
  virtual void DisableAutoSelection();
  virtual void DisableNativeDataStreams();
  virtual void DisableFileSystemSnapshots();
  virtual void AddOdsAdvancedOption(uint32_t bits);
  virtual void RemoveOdsAdvancedOption(uint32_t bits);
  // The wildcard filters of the open job's view.
  virtual KB::KString GetExcludeWildcardFilter() const;
  virtual KB::KString GetIncludeWildcardFilter() const;
  virtual void SetExcludeWildcardFilter(KB::KString const& filter);
  virtual void SetIncludeWildcardFilter(KB::KString const& filter);

  // Binds the id of an existing job before Open().
  void SetJobObjectId(KObjId const& id) { m_id = id; }
  virtual void Open();
  virtual void Close();
  virtual KObjId GetJobObjectId() const { return m_id; }
  virtual KEntView GetDtbView() const { return m_view; }
  virtual KEntView GetOpenJobView() const;

  virtual void SelectObject(KB::KString const& path, uint32_t version);
  virtual void DeSelectObject(KB::KString const& path);
  virtual bool HasPathBeenSelected(KB::KString const& path);
  virtual bool HasPathBeenDeSelected(KB::KString const& path);
  virtual void UpdateVersionSelection(KB::KString const& path, uint32_t version);
  // The selections in order, with their version selectors.
  std::vector<std::pair<KB::KString, uint32_t>> GetSelections() const;

  virtual void StartHostTasks();
  // Ends every host task and releases it with status 0, so the host runs its post command.
  virtual void StopHostTasks();
  virtual void SetJobSelections();
  virtual void SetJobDeSelections();

  // A task on the host's own node for a host that has none yet.
  void ConnectToHost(KObjId const& host);
  bool IsHostPresent(KObjId const& host) const;
  // The task of the host of the object the path's text names.
  ODS::KEntOdsTask& GetHostTask(KEntPath const& path);
  ODS::KEntOdsTask& GetHostTask(KObjId const& host);
  ODS::KEntOdsTask& GetHostTask(unsigned long long objectHandle);

  // The text forms find the host from the display path on the open job's view.
  virtual unsigned long long OpenOdsObject(uint32_t mode, uint32_t flags, KB::KString const& path,
                                           uint32_t bufferCount);
  virtual unsigned long long OpenOdsObject(uint32_t mode, uint32_t flags, KObjId const& host,
                                           KEntPath const& path, uint32_t bufferCount);
  virtual unsigned long long OpenOdsVamObject(uint32_t mode, KB::KString const& path,
                                              uint32_t bufferCount);
  virtual unsigned long long OpenOdsVamObject(uint32_t mode, KObjId const& host,
                                              KEntPath const& path, uint32_t bufferCount);
  // The object is returned to its pool whether the close succeeded or not.
  virtual void CloseOdsObject(unsigned long long handle, uint32_t closeFlags);
  virtual unsigned long long AllocateOdsObject(ODS::KEntOdsTask* task, bool shadowCopy);
  virtual void ReleaseOdsObject(unsigned long long handle);
  virtual void ReleaseOdsObjects();

 protected:
  using Pool = std::map<KObjId, std::vector<unsigned long long>>;

  // The handle of a new object allocated on the task's host; the pools own it.
  virtual unsigned long long AllocateOdsObjectInternal(ODS::KEntOdsTask* task);
  virtual unsigned long long AllocateOdsVamObjectInternal(ODS::KEntOdsTask* task) = 0;
  virtual void ReleaseOdsObjectInternal(unsigned long long handle);
  virtual void AllocateOdsTasks();
  // Deletes every host task after releasing it with the given job status.
  virtual void ReleaseOdsTasks(uint32_t jobStatus);
  virtual std::unique_ptr<ODS::KEntOdsTask> AllocateOdsTask(KB::KConnection const& connection,
                                                            KObjId const& host) const = 0;
  // Allocates `object` on the task's host under a handle tagged `tag`.
  static unsigned long long AllocateOnHost(ODS::KEntOdsObject* object, ODS::KEntOdsTask* task,
                                           char const* tag);
  void AddSelection(KEntPath const& path, uint32_t version);
  std::vector<std::pair<KEntPath, uint32_t>> const& Selections() const { return m_selections; }
  // The view the options are read and written on: the open job's, else the job's own.
  KEntView OptionsView() const;
  _tagDTBPRP_BVR_OPTIONS GetOptions() const;
  void PutOptions(_tagDTBPRP_BVR_OPTIONS const& options);
  // Reads the options, replaces the word at `offset` by `change` of it and writes them back.
  template <typename Change>
  void ChangeOption(unsigned int offset, Change change);

  // What a host task is allocated with: a connection to the host's own node, the open job's
  // server view and its ticket.
  struct HostLink {
    SVC_HANDLE connection = 0;
    unsigned long long serverView = 0;
    _tagDTBTKT ticket{};
  };
  // A connection to the host's node through the catalog; the caller releases it with Unlink.
  virtual HostLink LinkToHost(KObjId const& host);
  virtual void Unlink(SVC_HANDLE connection) noexcept;
  // Releases every data-stream object, then every host task with the abandoned status, as a
  // dropped connection would; a derived class that links hosts itself calls it first.
  void Abandon() noexcept;

  // The job lock (recursive) guards the pools and the host tasks.
  mutable KB::KCriticalSection m_lock;
  KEntView m_view;
  KEntOpenObject m_open;
  KObjId m_id;
  unsigned int m_classId;
  bool m_resolvePaths;

 private:
  struct HostTask {
    std::unique_ptr<ODS::KEntOdsTask> task;
    SVC_HANDLE connection = 0;
  };

  void ReleaseHostTask(HostTask& entry, uint32_t jobStatus) noexcept;

  std::vector<KEntPath> m_deselections;
  std::vector<std::pair<KEntPath, uint32_t>> m_selections;
  std::map<KObjId, HostTask> m_tasks;
  Pool m_usedVam;
  Pool m_freeVam;
  Pool m_usedPlain;
  Pool m_freePlain;
};

class KB_EXPORT KEntBackupJob : public KEntJob {
 public:
  KEntBackupJob(KEntContext const& context, char const* name);
  ~KEntBackupJob() override;

  // Loads the path's containers, shortest first, before the selection is recorded.
  void SelectObject(KB::KString const& path, uint32_t version) override;
  // Job flags with the backup mode bits replaced by `mode`.
  static uint32_t ApplyJobMode(uint32_t jobFlags, uint32_t mode);
  // Replaces the mode bits of the job's flags in its options.
  void SetJobMode(uint32_t mode);

 protected:
  unsigned long long AllocateOdsVamObjectInternal(ODS::KEntOdsTask* task) override;
  std::unique_ptr<ODS::KEntOdsTask> AllocateOdsTask(KB::KConnection const& connection,
                                                    KObjId const& host) const override;
};

class KB_EXPORT KEntRestoreJob : public KEntJob {
 public:
  KEntRestoreJob(KEntContext const& context, char const* name);
  ~KEntRestoreJob() override;

  using KEntJob::SelectObject;
  // Adds the path to the catalog and selects it with every version, without looking for an
  // earlier selection.
  void SelectObject(KEntPath const& path);
  using KEntJob::OpenOdsObject;
  // Expands the display path, gives each component the class of the catalog object it names
  // and opens the object with 32 buffers.
  unsigned long long OpenOdsObject(uint32_t mode, uint32_t flags, KB::KString const& path);
  void EnableAuthoritativeRestore();
  void DisableDatabaseFinalization();

 protected:
  void AllocateOdsTasks() override;
  unsigned long long AllocateOdsVamObjectInternal(ODS::KEntOdsTask* task) override;
  std::unique_ptr<ODS::KEntOdsTask> AllocateOdsTask(KB::KConnection const& connection,
                                                    KObjId const& host) const override;
};

}  // namespace DTB
