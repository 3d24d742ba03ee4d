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

namespace DTB {

class KB_EXPORT KEntJob : public KB::KBase {
 public:
  // "Not found": no such selection, host task or object handle.
  static constexpr unsigned int STATUS_NOT_FOUND = 64;
  static constexpr unsigned int CLASS_BACKUP_JOB = 0x340;
  static constexpr unsigned int CLASS_RESTORE_JOB = 0x341;

  KEntJob(KEntContext const& context, unsigned int classId, bool resolvePaths, char const* name);
  KEntJob(KEntJob const&) = delete;
  KEntJob& operator=(KEntJob const&) = delete;
  // Releases every data-stream object, then every host task with the abandoned status.
  ~KEntJob() override;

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
  ODS::KEntOdsTask& GetHostTask(KObjId const& host);
  ODS::KEntOdsTask& GetHostTask(unsigned long long objectHandle);

  virtual unsigned long long OpenOdsObject(uint32_t mode, uint32_t flags, KObjId const& host,
                                           KEntPath const& path, uint32_t bufferCount);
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

 protected:
  void AllocateOdsTasks() override;
  unsigned long long AllocateOdsVamObjectInternal(ODS::KEntOdsTask* task) override;
  std::unique_ptr<ODS::KEntOdsTask> AllocateOdsTask(KB::KConnection const& connection,
                                                    KObjId const& host) const override;
};

}  // namespace DTB
