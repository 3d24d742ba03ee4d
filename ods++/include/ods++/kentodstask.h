// Class-layer holders of a task on a host's object data stream: the task handle and the
// connection to the host, allocation and release, and the begin and end messages of a backup or
// a restore. Each call is one procedural data-stream call; a failure is raised as KB::KError.
#pragma once

#include <cstdint>
#include <memory>

#include "dtb++/kentcontext.h"
#include "dtb++/kobjid.h"
#include "sup++/kbase.h"
#include "sup++/kconnection.h"

namespace ODS {

class KB_EXPORT KEntOdsTask : public KB::KBase {
 public:
  // The job status a task released by a holder that went away reports, as a dropped
  // connection would.
  static constexpr uint32_t JOB_STATUS_ABANDONED = 47;

  explicit KEntOdsTask(char const* name);
  KEntOdsTask(KB::KConnection const& connection, DTB::KObjId const& host, char const* name);
  // The holder releases the task; destruction does not.
  ~KEntOdsTask() override;
  KEntOdsTask(KEntOdsTask const&) = delete;
  // An owner releases its own task first; the copy then holds the other's task without owning
  // it, so it never releases it.
  KEntOdsTask& operator=(KEntOdsTask const& other);

  KEntOdsTask& AllocateDummyTask(DTB::KEntContext const& context);
  KEntOdsTask& Allocate(KB::KConnection const& connection, DTB::KObjId const& host,
                        DTB::KObjId const& job, unsigned long long catalogTask,
                        unsigned long long view, unsigned long long log, _tagDTBTKT const& ticket,
                        unsigned int startTime);
  KEntOdsTask& Allocate(DTB::KObjId const& job, unsigned long long catalogTask,
                        unsigned long long view, unsigned long long log, _tagDTBTKT const& ticket,
                        unsigned int startTime);
  // Never throws; a task not owned is forgotten without a request.
  void Release(uint32_t jobStatus = 0) noexcept;

  virtual uint32_t Begin() = 0;
  virtual uint32_t End() = 0;

  // The task handle; 36 without a task.
  operator unsigned long long() const;
  bool IsAllocated() const { return m_task != 0; }
  bool IsOwner() const { return m_owner; }
  DTB::KEntView* GetDummyView() { return m_dummyView.get(); }
  unsigned long long GetConnection() const;
  DTB::KObjId GetHostObjectId() const { return m_host; }

 protected:
  // Raises a failed call's status under CRITICAL, naming the operation.
  static void Check(uint32_t status, char const* function);

 private:
  DTB::KObjId m_host;
  KB::KConnection m_connection;
  unsigned long long m_task = 0;
  std::unique_ptr<DTB::KEntView> m_dummyView;
  bool m_owner = true;
  bool m_dummy = false;
};

class KB_EXPORT KEntOdsBackupTask : public KEntOdsTask {
 public:
  using KEntOdsTask::KEntOdsTask;
  using KEntOdsTask::operator=;

  uint32_t BackupBegin();
  uint32_t SnapBegin();
  uint32_t BackupEnd() noexcept;
  uint32_t SnapEnd() noexcept;
  // Backup begin, then snapshot begin: a failed backup begin sends no snapshot begin.
  uint32_t Begin() override;
  // Snapshot end, then backup end, whatever the first answers; the backup end's status.
  uint32_t End() override;
};

class KB_EXPORT KEntOdsRestoreTask : public KEntOdsTask {
 public:
  using KEntOdsTask::KEntOdsTask;
  using KEntOdsTask::operator=;

  uint32_t RestoreSelection();
  uint32_t RestoreBegin();
  uint32_t RestoreEnd() noexcept;
  uint32_t Begin() override;
  uint32_t End() override;
};

}  // namespace ODS
