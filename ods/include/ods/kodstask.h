// The class layer's view of a data stream task for agents: it binds a task handle, tells
// whether the task speaks for a catalog job and sends the host's reports to the catalog.
// A task is made by the data stream only; the class never creates one.
#pragma once

#include "sup++/khandle.h"
#include "sup++/kqword.h"

struct _tagODSTSK;

class KB_EXPORT KOdsTask : public KB::KHandle<_tagODSTSK> {
 public:
  explicit KOdsTask(char const* name);
  // A zero handle leaves the object empty.
  KOdsTask(unsigned long long handle, char const* name);
  ~KOdsTask() override;
  using KB::KHandle<_tagODSTSK>::operator=;

  // False without a handle, for a dummy task and for one without a catalog task.
  bool IsTaskValid() const;
  // TASK_HOST_SET_STATE; an invalid task sends nothing. Failures are raised.
  void SignalHostState(unsigned int state);

  _tagODSTSK* CreateType() override;
  void SetHandleValue(SVC_HANDLE value) override;

 protected:
  // The view of the task, taken when the handle is bound.
  SVC_HANDLE GetTaskView() const { return m_view; }
  // Sends one report of the bound task; raised on failure.
  void SendReport(unsigned int command, unsigned int length, unsigned int count,
                  unsigned long long total) const;

 private:
  SVC_HANDLE m_view;
  bool m_invalid;
};

class KB_EXPORT KOdsBackupTask : public KOdsTask {
 public:
  explicit KOdsBackupTask(char const* name);
  KOdsBackupTask(unsigned long long handle, char const* name);
  ~KOdsBackupTask() override;
  using KOdsTask::operator=;

  // TASK_HOST_SET_FILTER_TOTALS and TASK_HOST_SET_FILTER_DELTA; an invalid task sends nothing.
  void SignalFilterTotals(unsigned int count, KB::KQword const& total);
  void SignalFilterDelta(unsigned int count, KB::KQword const& total);
};
