// Data-stream task holders over the procedural data-stream client.
#include "ods++/kentodstask.h"

#include "ods/stream.h"
#include "sup++/kerror.h"
#include "sup/status.h"

namespace ODS {

namespace {

constexpr unsigned int kDummyViewFlags = 128;

}  // namespace

KEntOdsTask::KEntOdsTask(char const* name) : KB::KBase(name, true) {}

KEntOdsTask::KEntOdsTask(KB::KConnection const& connection, DTB::KObjId const& host,
                         char const* name)
    : KB::KBase(name, true), m_host(host), m_connection(connection) {}

KEntOdsTask::~KEntOdsTask() = default;

KEntOdsTask& KEntOdsTask::operator=(KEntOdsTask const& other) {
  if (this == &other) return *this;
  if (m_owner) Release();
  m_connection = other.m_connection;
  m_task = other.m_task;
  m_dummy = other.m_dummy;
  m_owner = false;
  m_dummyView.reset();
  return *this;
}

void KEntOdsTask::Check(uint32_t status, char const* function) {
  if (status != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, status, function);
}

KEntOdsTask& KEntOdsTask::AllocateDummyTask(DTB::KEntContext const& context) {
  Release();
  m_owner = true;
  m_dummyView = std::make_unique<DTB::KEntView>(context, kDummyViewFlags, "KEntView");
  m_connection = KB::KConnection(context.GetConnection());
  _tagDTBTKT ticket = m_dummyView->GetTicket();
  SVC_HANDLE task = 0;
  uint32_t status = EntOdsAllocateDummyTask(m_connection, *m_dummyView, &ticket, &task);
  ticket = _tagDTBTKT{};
  Check(status, "AllocateDummyTask");
  m_task = task;
  m_dummy = true;
  return *this;
}

KEntOdsTask& KEntOdsTask::Allocate(KB::KConnection const& connection, DTB::KObjId const& host,
                                   DTB::KObjId const& job, unsigned long long catalogTask,
                                   unsigned long long view, unsigned long long log,
                                   _tagDTBTKT const& ticket, unsigned int startTime) {
  Release();
  m_connection = connection;
  m_host = host;
  return Allocate(job, catalogTask, view, log, ticket, startTime);
}

KEntOdsTask& KEntOdsTask::Allocate(DTB::KObjId const& job, unsigned long long catalogTask,
                                   unsigned long long view, unsigned long long log,
                                   _tagDTBTKT const& ticket, unsigned int startTime) {
  Release();
  m_owner = true;
  _tagGuid jobId = job;
  SVC_HANDLE task = 0;
  Check(EntOdsAllocateTask(m_connection, &jobId, catalogTask, view, log, startTime, &ticket, &task),
        "Allocate");
  m_task = task;
  m_dummy = false;
  return *this;
}

void KEntOdsTask::Release(uint32_t jobStatus) noexcept {
  if (m_task != 0 && m_owner) {
    if (m_dummy) {
      SUP_IGNORE_STATUS(EntOdsReleaseDummyTask(m_connection, m_task));
    } else {
      SUP_IGNORE_STATUS(EntOdsReleaseTask(m_connection, m_task, jobStatus));
    }
  }
  m_task = 0;
  m_dummy = false;
}

KEntOdsTask::operator unsigned long long() const {
  if (m_task == 0) KB_RAISE(KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, "operator File");
  return m_task;
}

unsigned long long KEntOdsTask::GetConnection() const {
  return m_connection;
}

// ---- backup ----

uint32_t KEntOdsBackupTask::BackupBegin() {
  Check(EntOdsBackupBegin(GetConnection(), *this), "BackupBegin");
  return SVC_OK;
}

uint32_t KEntOdsBackupTask::SnapBegin() {
  Check(EntOdsSnapBegin(GetConnection(), *this), "SnapBegin");
  return SVC_OK;
}

uint32_t KEntOdsBackupTask::BackupEnd() noexcept {
  return IsAllocated() ? EntOdsBackupEnd(GetConnection(), *this) : SVC_BAD_ARGUMENT;
}

uint32_t KEntOdsBackupTask::SnapEnd() noexcept {
  return IsAllocated() ? EntOdsSnapEnd(GetConnection(), *this) : SVC_BAD_ARGUMENT;
}

uint32_t KEntOdsBackupTask::Begin() {
  BackupBegin();
  return SnapBegin();
}

uint32_t KEntOdsBackupTask::End() {
  SUP_IGNORE_STATUS(SnapEnd());
  return BackupEnd();
}

// ---- restore ----

uint32_t KEntOdsRestoreTask::RestoreSelection() {
  Check(EntOdsRestoreSelection(GetConnection(), *this), "RestoreSelection");
  return SVC_OK;
}

uint32_t KEntOdsRestoreTask::RestoreBegin() {
  Check(EntOdsRestoreBegin(GetConnection(), *this), "RestoreBegin");
  return SVC_OK;
}

uint32_t KEntOdsRestoreTask::RestoreEnd() noexcept {
  return IsAllocated() ? EntOdsRestoreEnd(GetConnection(), *this) : SVC_BAD_ARGUMENT;
}

uint32_t KEntOdsRestoreTask::Begin() {
  RestoreSelection();
  return RestoreBegin();
}

uint32_t KEntOdsRestoreTask::End() {
  return RestoreEnd();
}

}  // namespace ODS
