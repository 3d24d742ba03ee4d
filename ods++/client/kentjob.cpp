// Backup and restore jobs driven by the caller: selections written into the catalog job, one
// data-stream task per host on a connection to that host's own node, and pools of data-stream
// objects per host so closed objects are opened again rather than allocated anew.
#include "ods++/kentjob.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "dtb++/kentutil.h"
#include "dtb/clipboard.h"
#include "dtb/host.h"
#include "dtb/object.h"
#include "ods++/kentodsobject.h"
#include "ods++/kentodsvambackupobject.h"
#include "ods++/kentodsvamobject.h"
#include "sup++/kerror.h"
#include "sup++/khandle.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace DTB {

namespace {

// Carries a backup or restore job from its catalog record to open data streams on each host. The
// caller creates and opens the job, collects selections in memory, and StartHostTasks writes them
// to the catalog and then begins one task per host, each on its own connection. Opening a stream
// finds the host's task and takes an object from that host's free pool or allocates one; closing
// puts it back for the next open. One lock guards the tasks and pools and is taken again by nested
// calls on the same thread, so it has to stay recursive. KEntBackupJob and KEntRestoreJob supply
// the kinds of task and object and their own handling of paths.
constexpr unsigned int kJobViewType = 7;
constexpr TRACE_MESSAGE kTraceJob = 100;
constexpr TRACE_MESSAGE kTraceObjects = 205;
constexpr uint32_t kEveryVersion = 0xFFFFFFFF;
constexpr uint32_t kJobModeBits = 0x1C00;
constexpr uint32_t kRestoreBufferCount = 0x20;
constexpr char const kPurpose[] = "KEntJob: Host task";

// Where the job's options keep what the job classes change.
constexpr unsigned int kOptionJobFlags = 0;
// This and the next are byte offsets into the options property, each the start of a 32-bit number
// that ChangeOption rewrites.
constexpr unsigned int kOptionAutoSelection = 20;
constexpr unsigned int kOptionAdvanced = 24;
constexpr uint32_t kAutoSelectionDisabled = 1;
// The verify bits of the job flags, which a temporary job starts without.
constexpr uint32_t kTemporaryClearedFlags = 0x0C;

// A temporary job is added flagged, by this name, in the logged-in user's home.
constexpr uint32_t kObjectFlagTemporary = 0x100;
// Passed to EntAddObject as an argument, while kObjectFlagTemporary goes into the record's own
// flags. They have the same value, 256 being 0x100, but are separate settings, and CreateTemporary
// gives both.
constexpr uint32_t kAddTemporary = 256;
constexpr unsigned int kFixedLoggedHome = 0xFFFF0006;
constexpr char const kTemporaryName[] = "Temporary";

using ObjectHandle = KB::KHandle<ODS::KEntOdsObject>;

// Turns a catalog status into a critical error that carries the status and the given function's
// name, for calls whose failure ends the whole step.
void CheckCatalog(uint32_t status, char const* function) {
  if (status != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, status, function);
}

bool Contains(std::vector<unsigned long long> const& list, unsigned long long handle) {
  return std::find(list.begin(), list.end(), handle) != list.end();
}

// Moves `handle` from `from` to the end of `to`; false when `from` does not hold it.
bool Move(std::vector<unsigned long long>& from, std::vector<unsigned long long>& to,
          unsigned long long handle) {
  auto found = std::find(from.begin(), from.end(), handle);
  if (found == from.end()) return false;
  from.erase(found);
  to.push_back(handle);
  return true;
}

// A catalog record of the job's class named `name`, cut to its field without splitting a
// character and terminated inside it.
_tagDTBOBJECT JobRecord(unsigned int classId, char const* name) {
  _tagDTBOBJECT record{};
  record.classId = classId;
  // One byte is held back for the terminator, which the zeroed record already supplies. If the
  // name goes on past the cut, the length steps back while the first byte left out is a UTF-8
  // continuation byte. With room for 4 bytes, "abc" followed by the bytes C3 A9 is first cut at 4;
  // byte 4 is A9, a continuation, so the length drops to 3, where C3 starts a character, and "abc"
  // is kept.
  size_t length = strnlen(name, sizeof record.name - 1);
  if (name[length] != 0) {
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(record.name, name, length);
  return record;
}

}  // namespace

// The class and the choice about resolving paths come from the derived job: true for a backup,
// false for a restore, handed on to each path lookup when the selections are written. The job has
// no catalog object until Create or CreateTemporary sets m_id.
KEntJob::KEntJob(KEntContext const& context, unsigned int classId, bool resolvePaths,
                 char const* name)
    : KB::KBase(name, true),
      m_lock("KCriticalSection"),
      m_view(context, kJobViewType, "KEntView"),
      m_open("KEntOpenObject"),
      m_classId(classId),
      m_resolvePaths(resolvePaths) {}

KEntJob::~KEntJob() {
  Abandon();
}

// Objects go before tasks, because each object was allocated with a reference to its host's task.
// An error while releasing objects is swallowed so that the tasks and their connections are still
// released, with the status of an abandoned job.
void KEntJob::Abandon() noexcept {
  try {
    ReleaseOdsObjects();
  } catch (KB::KError const&) {
  } catch (std::exception const& error) {
    Msg(KB::TRACE_CRITICAL, "KEntJob: Releasing ods objects failed: %s", error.what());
  }
  ReleaseOdsTasks(ODS::KEntOdsTask::JOB_STATUS_ABANDONED);
}

// Opens the object m_id names, so the id must be set first.
void KEntJob::Open() {
  m_open.Open(m_view, m_id);
}

void KEntJob::Close() {
  m_open.Close(true);
}

KEntView KEntJob::GetOpenJobView() const {
  return m_open.GetObjectView();
}

void KEntJob::Create(KB::KString const& parentPath, KB::KString const& name) {
  _tagDTBOBJECT record = JobRecord(m_classId, name);
  KEntPath parent(m_view, parentPath, true, "KEntPath");
  // The new job goes under the object the parent path resolves to; a parent that cannot be found
  // fails here, before anything is added.
  _tagGuid parentId = parent.GetObjectId();
  _tagGuid id{};
  uint32_t status = EntAddObject(m_view, &parentId, 0, &record, &id);
  if (status != SVC_OK) KB_RAISE(KB::TRACE_SUP_EXC, status, "Create");
  // The id is recorded once the catalog has accepted the object, and Open depends on it.
  m_id = KObjId(id);
  Open();
}

void KEntJob::CreateTemporary() {
  _tagDTBOBJECT record = JobRecord(m_classId, kTemporaryName);
  record.flags |= kObjectFlagTemporary;
  _tagGuid home = KEntUtil::GetFixedObjectId(kFixedLoggedHome);
  _tagGuid id{};
  uint32_t status = EntAddObject(m_view, &home, kAddTemporary, &record, &id);
  if (status != SVC_OK) KB_RAISE(KB::TRACE_SUP_EXC, status, "CreateTemporary");
  m_id = KObjId(id);
  // Runs before Open, so the change goes through the plain view to the stored object. Job flags of
  // 0x0F become 0x03.
  ChangeOption(kOptionJobFlags, [](uint32_t flags) { return flags & ~kTemporaryClearedFlags; });
  Open();
}

// Once the job is open its options are read and written through the open object's view, so they go
// together with the other changes made there; before that the job's plain view has to do.
KEntView KEntJob::OptionsView() const {
  return m_open.IsOpen() ? GetOpenJobView() : m_view;
}

_tagDTBPRP_BVR_OPTIONS KEntJob::GetOptions() const {
  _tagDTBPRP_BVR_OPTIONS options{};
  KEntUtil::GetProperty(OptionsView(), m_id, PROPERTY_BVR_OPTIONS, options);
  return options;
}

void KEntJob::PutOptions(_tagDTBPRP_BVR_OPTIONS const& options) {
  KEntUtil::PutProperty(OptionsView(), m_id, PROPERTY_BVR_OPTIONS, options);
}

// Reads the whole options property, replaces the one 32-bit number at the byte offset with what
// the change makes of it, and writes everything back, so the neighbouring options keep their
// values.
template <typename Change>
void KEntJob::ChangeOption(unsigned int offset, Change change) {
  _tagDTBPRP_BVR_OPTIONS options = GetOptions();
  bytes::PutU32(options.bytes + offset, change(bytes::GetU32(options.bytes + offset)));
  PutOptions(options);
}

void KEntJob::DisableAutoSelection() {
  // Replaces the whole number whatever it held, unlike the advanced options, whose bits are added
  // to those already set.
  ChangeOption(kOptionAutoSelection, [](uint32_t) { return kAutoSelectionDisabled; });
}

void KEntJob::DisableNativeDataStreams() {
  AddOdsAdvancedOption(ODS_NO_NATIVE_DATA_STREAMS);
}

void KEntJob::DisableFileSystemSnapshots() {
  AddOdsAdvancedOption(ODS_NO_FILE_SYSTEM_SNAPSHOTS);
}

// Bits from earlier calls stay: disabling native data streams and then file system snapshots
// leaves both set.
void KEntJob::AddOdsAdvancedOption(uint32_t bits) {
  ChangeOption(kOptionAdvanced, [bits](uint32_t options) { return options | bits; });
}

void KEntJob::RemoveOdsAdvancedOption(uint32_t bits) {
  ChangeOption(kOptionAdvanced, [bits](uint32_t options) { return options & ~bits; });
}

// The wildcard filters live in the open job's view, with no fallback to the plain view as the
// options have, so the job has to be open for this and the three methods after it.
KB::KString KEntJob::GetExcludeWildcardFilter() const {
  return GetOpenJobView().GetExcludeWildcardFilter();
}

KB::KString KEntJob::GetIncludeWildcardFilter() const {
  return GetOpenJobView().GetIncludeWildcardFilter();
}

void KEntJob::SetExcludeWildcardFilter(KB::KString const& filter) {
  GetOpenJobView().SetExcludeWildcardFilter(filter);
}

void KEntJob::SetIncludeWildcardFilter(KB::KString const& filter) {
  GetOpenJobView().SetIncludeWildcardFilter(filter);
}

// Appends without looking for the same path; SelectObject makes that check for callers who pass a
// path as text.
void KEntJob::AddSelection(KEntPath const& path, uint32_t version) {
  m_selections.emplace_back(path, version);
}

void KEntJob::SelectObject(KB::KString const& path, uint32_t version) {
  // Selecting a path a second time changes its version in place and keeps its position, so the
  // catalog gets one call for it, with the latest version.
  if (HasPathBeenSelected(path)) {
    UpdateVersionSelection(path, version);
    return;
  }
  AddSelection(KEntPath(path, "KEntPath"), version);
}

void KEntJob::DeSelectObject(KB::KString const& path) {
  if (HasPathBeenDeSelected(path)) return;
  m_deselections.emplace_back(path, "KEntPath");
}

// Paths are compared by their text, so two spellings that lead to the same object count as two
// selections.
bool KEntJob::HasPathBeenSelected(KB::KString const& path) {
  return std::any_of(m_selections.begin(), m_selections.end(),
                     [&](auto const& entry) { return KB::KString(entry.first) == path; });
}

bool KEntJob::HasPathBeenDeSelected(KB::KString const& path) {
  return std::any_of(m_deselections.begin(), m_deselections.end(),
                     [&](KEntPath const& entry) { return KB::KString(entry) == path; });
}

void KEntJob::UpdateVersionSelection(KB::KString const& path, uint32_t version) {
  for (auto& entry : m_selections) {
    if (KB::KString(entry.first) != path) continue;
    entry.second = version;
    return;
  }
  // Raised when the path was not selected before; SelectObject avoids it by asking first.
  KB_RAISE(KB::TRACE_SUP_EXC, STATUS_NOT_FOUND, "UpdateVersionSelection");
}

std::vector<std::pair<KB::KString, uint32_t>> KEntJob::GetSelections() const {
  std::vector<std::pair<KB::KString, uint32_t>> out;
  for (auto const& entry : m_selections) out.emplace_back(KB::KString(entry.first), entry.second);
  return out;
}

void KEntJob::SetJobSelections() {
  KEntView view = GetOpenJobView();
  for (auto const& [path, version] : m_selections) {
    // Made outside the try block so the handler can still name the path when resolving it fails.
    KB::KString text(path);
    Msg(kTraceJob, "Attempting to set job selection for path %s", static_cast<char const*>(text));
    try {
      KObjId id = path.GetObjectId(view, m_resolvePaths);
      CheckCatalog(EntSelectObject(view, &id, version), "SetJobSelections");
    } catch (KB::KError const& error) {
      Msg(kTraceJob, "Failed to set selections for path %s: %s", static_cast<char const*>(text),
          error.what());
      // The first failure ends the loop. Selections written before it stay in the open job, and
      // StartHostTasks goes no further, so no host is contacted.
      throw;
    }
  }
}

void KEntJob::SetJobDeSelections() {
  KEntView view = GetOpenJobView();
  for (KEntPath const& path : m_deselections) {
    KObjId id = path.GetObjectId(view, m_resolvePaths);
    CheckCatalog(EntDeselectObject(view, &id), "SetJobDeSelections");
  }
}

// The order matters: deselections are written after the selections they narrow, and tasks begin
// once the catalog job says what they are to work on.
void KEntJob::StartHostTasks() {
  SetJobSelections();
  SetJobDeSelections();
  AllocateOdsTasks();
}

void KEntJob::AllocateOdsTasks() {
  KEntView view = GetOpenJobView();
  for (auto const& entry : m_selections) {
    // Several selections on one host share a task, since ConnectToHost returns at once for a host
    // it already has. If a later host fails, the tasks begun before it stay until they are stopped
    // or abandoned.
    ConnectToHost(KEntPath::GetHostObjectIdFromDisplayPath(view, KB::KString(entry.first)));
  }
}

void KEntJob::ConnectToHost(KObjId const& host) {
  // Held from the check to the insertion, so two threads cannot both find the host missing and
  // begin two tasks for it.
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  if (IsHostPresent(host)) return;
  // The host's service is reached on its own node; the task acts with the job's ticket there.
  HostLink link = LinkToHost(host);
  HostTask entry;
  // The entry takes over the connection before anything else can fail, so the handler below
  // releases the connection whether or not a task was created.
  entry.connection = link.connection;
  try {
    entry.task = AllocateOdsTask(KB::KConnection(entry.connection), host);
    entry.task->Allocate(KB::KConnection(entry.connection), host, m_id, 0, link.serverView, 0,
                         link.ticket, 0);
    // The ticket is blanked as soon as the task has been given it, and again in the handler for a
    // failure before this point, so no copy stays behind in this frame.
    link.ticket = _tagDTBTKT{};
    uint32_t status = entry.task->Begin();
    // Raised inside the try block on purpose: a task that would not begin is released by the same
    // handler as one that could not be allocated.
    if (status != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, status, "ConnectToHost");
  } catch (...) {
    link.ticket = _tagDTBTKT{};
    ReleaseHostTask(entry, ODS::KEntOdsTask::JOB_STATUS_ABANDONED);
    throw;
  }
  // Stored after Begin has succeeded, so each entry in m_tasks has a running task and a
  // connection.
  m_tasks.emplace(host, std::move(entry));
}

// Gathers what a task needs to act on the host: the open job's server view, its ticket, and a new
// connection to the host. If the connection fails the ticket is blanked before the error is
// raised, since the caller then gets no link to clean up.
KEntJob::HostLink KEntJob::LinkToHost(KObjId const& host) {
  HostLink link;
  KEntView jobView = GetOpenJobView();
  link.serverView = m_open.GetObjectServerView();
  link.ticket = jobView.GetTicket();
  uint32_t status = EntAllocateObjectConnection(m_view, &host, kPurpose, &link.connection);
  if (status != SVC_OK) {
    link.ticket = _tagDTBTKT{};
    KB_RAISE(KB::TRACE_CRITICAL, status, "ConnectToHost");
  }
  return link;
}

// Runs on clean-up paths that must not throw, so the status is dropped.
void KEntJob::Unlink(SVC_HANDLE connection) noexcept {
  (void)EntReleaseObjectConnection(connection);
}

void KEntJob::StopHostTasks() {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  // Each task is told to end before the first one is released, and one that fails to end does not
  // keep the others from ending. The release then reports SVC_OK as the job's status, where
  // Abandon reports an abandoned job.
  for (auto& [host, entry] : m_tasks) (void)entry.task->End();
  ReleaseOdsTasks(SVC_OK);
}

// Undoes an entry in reverse order: the task is released and destroyed while its connection still
// exists, then the connection goes. It also serves a half-built entry, with no task or a
// connection of 0, and clearing both members makes a second call do nothing.
void KEntJob::ReleaseHostTask(HostTask& entry, uint32_t jobStatus) noexcept {
  if (entry.task) entry.task->Release(jobStatus);
  entry.task.reset();
  if (entry.connection != 0) Unlink(entry.connection);
  entry.connection = 0;
}

void KEntJob::ReleaseOdsTasks(uint32_t jobStatus) {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  for (auto& [host, entry] : m_tasks) ReleaseHostTask(entry, jobStatus);
  m_tasks.clear();
}

bool KEntJob::IsHostPresent(KObjId const& host) const {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_tasks.count(host) != 0;
}

// Resolves the path in the catalog and then finds the host that object belongs to, so any path on
// the host will do.
ODS::KEntOdsTask& KEntJob::GetHostTask(KEntPath const& path) {
  KEntPath resolved(m_view, KB::KString(path), true, "KEntPath");
  return GetHostTask(KEntUtil::GetHostObjectId(m_view, resolved.GetObjectId()));
}

// Raises when the host has no task. The reference is good while the host's entry stays in m_tasks,
// but the lock is given up on return; a caller that goes on using the task holds the lock itself,
// as OpenOdsObject does.
ODS::KEntOdsTask& KEntJob::GetHostTask(KObjId const& host) {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  auto found = m_tasks.find(host);
  if (found == m_tasks.end()) KB_RAISE(KB::TRACE_CRITICAL, STATUS_NOT_FOUND, "GetHostTask");
  return *found->second.task;
}

ODS::KEntOdsTask& KEntJob::GetHostTask(unsigned long long objectHandle) {
  KObjId host;
  {
    KB::KHandlePtr<ODS::KEntOdsObject> object(HANDLE_TYPE_K_ENTODSOBJECT, objectHandle,
                                              "KHandlePtr");
    host = object->GetHostObjectId();
  }
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  auto found = m_tasks.find(host);
  if (found == m_tasks.end()) KB_RAISE(KB::TRACE_SUP_EXC, STATUS_NOT_FOUND, "GetHostTask");
  return *found->second.task;
}

unsigned long long KEntJob::AllocateOnHost(ODS::KEntOdsObject* object, ODS::KEntOdsTask* task,
                                           char const* tag) {
  ObjectHandle handle(HANDLE_TYPE_K_ENTODSOBJECT, tag, "KHandle");
  // From here the handle owns the object, so an error from Allocate releases it on the way out.
  // When that succeeds ownership is given up and the bare handle goes to the caller, which puts it
  // in a pool or has to release it itself.
  handle.AllocateAndSetReady(object);
  object->Allocate(KB::KConnection(task->GetConnection()), task->GetHostObjectId(), *task);
  return handle.ReleaseOwnership();
}

unsigned long long KEntJob::AllocateOdsObjectInternal(ODS::KEntOdsTask* task) {
  return AllocateOnHost(new ODS::KEntOdsObject("KEntOdsObject"), task, "KEntJob: Ods object");
}

void KEntJob::ReleaseOdsObjectInternal(unsigned long long handle) {
  ObjectHandle owner(HANDLE_TYPE_K_ENTODSOBJECT, handle, "KHandle");
  // The bare handle from the pool is wrapped and owned again, so that releasing the handle also
  // ends the object.
  owner.TakeOwnership();
  owner.Release();
}

// Gives out a handle for the task's host and lists it as used. Plain and shadow-copy objects have
// separate pools because they are different classes and one cannot be opened as the other. If A is
// opened and closed, the free list holds A; the next open of the same kind on that host gets A
// back and the free list is empty again.
unsigned long long KEntJob::AllocateOdsObject(ODS::KEntOdsTask* task, bool shadowCopy) {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  KObjId host = task->GetHostObjectId();
  auto& freeList = (shadowCopy ? m_freeVam : m_freePlain)[host];
  auto& usedList = (shadowCopy ? m_usedVam : m_usedPlain)[host];
  if (!freeList.empty()) {
    // Taken from the end, so the object closed last is used again first.
    unsigned long long handle = freeList.back();
    freeList.pop_back();
    Msg(kTraceObjects, "Re-using closed ods object handle %lx", handle);
    usedList.push_back(handle);
    return handle;
  }
  unsigned long long handle =
      shadowCopy ? AllocateOdsVamObjectInternal(task) : AllocateOdsObjectInternal(task);
  Msg(kTraceObjects, "Allocated new ods object handle %lx", handle);
  usedList.push_back(handle);
  return handle;
}

// Returns a handle to its host's free pool; the object itself stays allocated. The host is found
// through the object and its task, so this has to happen while the task still exists.
void KEntJob::ReleaseOdsObject(unsigned long long handle) {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  KObjId host = GetHostTask(handle).GetHostObjectId();
  if (Move(m_usedPlain[host], m_freePlain[host], handle)) return;
  if (Move(m_usedVam[host], m_freeVam[host], handle)) return;
  // A handle that is already free is accepted without change, so releasing it twice does not list
  // it twice, which would let two opens share one object.
  if (Contains(m_freePlain[host], handle) || Contains(m_freeVam[host], handle)) return;
  Msg(KB::TRACE_CRITICAL, "No such ods task %lx", handle);
  KB_RAISE(KB::TRACE_CRITICAL, STATUS_NOT_FOUND, "ReleaseOdsObject");
}

void KEntJob::ReleaseOdsObjects() {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  for (Pool* pool : {&m_freePlain, &m_usedPlain, &m_usedVam, &m_freeVam}) {
    for (auto& [host, handles] : *pool) {
      while (!handles.empty()) {
        unsigned long long handle = handles.back();
        // Taken off the list before the release, so if the release throws, a later call does not
        // try the same handle again.
        handles.pop_back();
        ReleaseOdsObjectInternal(handle);
      }
    }
    pool->clear();
  }
}

// Finds the host from the path's text in the open job's view, then opens on that host's task,
// which must have been begun before.
unsigned long long KEntJob::OpenOdsObject(uint32_t mode, uint32_t flags, KB::KString const& path,
                                          uint32_t bufferCount) {
  KObjId host = KEntPath::GetHostObjectIdFromDisplayPath(GetOpenJobView(), path);
  return OpenOdsObject(mode, flags, host, KEntPath(path, "KEntPath"), bufferCount);
}

unsigned long long KEntJob::OpenOdsVamObject(uint32_t mode, KB::KString const& path,
                                             uint32_t bufferCount) {
  KObjId host = KEntPath::GetHostObjectIdFromDisplayPath(GetOpenJobView(), path);
  return OpenOdsVamObject(mode, host, KEntPath(path, "KEntPath"), bufferCount);
}

unsigned long long KEntJob::OpenOdsObject(uint32_t mode, uint32_t flags, KObjId const& host,
                                          KEntPath const& path, uint32_t bufferCount) {
  // Held across allocating and opening, so the host's task cannot be released in between. The
  // calls below take the same lock again.
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  unsigned long long handle = AllocateOdsObject(&GetHostTask(host), false);
  try {
    // The pin lives inside the try block, so it has ended when the handler returns the handle to
    // the pool.
    KB::KHandlePtr<ODS::KEntOdsObject> object(HANDLE_TYPE_K_ENTODSOBJECT, handle, "KHandlePtr");
    object->Open(mode, flags, 0, 0, path, bufferCount);
  } catch (...) {
    // A failed open gives the handle back to the free pool.
    ReleaseOdsObject(handle);
    throw;
  }
  return handle;
}

unsigned long long KEntJob::OpenOdsVamObject(uint32_t mode, KObjId const& host,
                                             KEntPath const& path, uint32_t bufferCount) {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  unsigned long long handle = AllocateOdsObject(&GetHostTask(host), true);
  try {
    KB::KHandlePtr<ODS::KEntOdsObject> pinned(HANDLE_TYPE_K_ENTODSOBJECT, handle, "KHandlePtr");
    // The pool hands out bare handles, so the class is checked before the shadow-copy form of Open
    // is used. A mismatch is raised inside the try block and gives the handle back like any other
    // failed open.
    auto* object = dynamic_cast<ODS::KEntOdsVamObject*>(pinned.operator->());
    if (object == nullptr) KB_RAISE(KB::TRACE_CRITICAL, SVC_TYPE_MISMATCH, "OpenOdsVamObject");
    object->Open(mode, path, bufferCount);
  } catch (KB::KError const& error) {
    Msg(kTraceJob, "Failed to open ods object %s: %s", static_cast<char const*>(KB::KString(path)),
        error.what());
    ReleaseOdsObject(handle);
    throw;
  }
  return handle;
}

void KEntJob::CloseOdsObject(unsigned long long handle, uint32_t closeFlags) {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  std::exception_ptr failed;
  try {
    KB::KHandlePtr<ODS::KEntOdsObject> object(HANDLE_TYPE_K_ENTODSOBJECT, handle, "KHandlePtr");
    object->Close(closeFlags);
  } catch (KB::KError const&) {
    // The error is kept instead of thrown so the handle still returns to the free pool; it is
    // raised again after that. If returning the handle fails as well, the caller gets that later
    // error.
    failed = std::current_exception();
  }
  ReleaseOdsObject(handle);
  if (failed) std::rethrow_exception(failed);
}

KEntBackupJob::KEntBackupJob(KEntContext const& context, char const* name)
    : KEntJob(context, CLASS_BACKUP_JOB, true, name) {}

KEntBackupJob::~KEntBackupJob() = default;

// Loads each component path above the selected object from the catalog, then selects it. With
// three components, paths 0 and 1 are loaded and 2, the object itself, is not; a path with fewer
// than two is loaded whole. An error from a load leaves the job's selections as they were.
void KEntBackupJob::SelectObject(KB::KString const& path, uint32_t version) {
  KEntPath full(path, "KEntPath");
  unsigned int count = full.GetComponentCount();
  if (count < 2) {
    full.Load(m_view);
  } else {
    for (unsigned int index = 0; index + 1 < count; ++index) {
      full.GetComponentPath(index).Load(m_view);
    }
  }
  KEntJob::SelectObject(path, version);
}

// Clears the old mode, bits 10 to 12, before setting the new one, since the modes share those bits
// and would otherwise mix: flags 0x1C05 with mode 0x0400 give 0x0405. The mode is not masked, so
// it must lie within 0x1C00; other bits in it would be set too, and the next change of mode would
// not clear them.
uint32_t KEntBackupJob::ApplyJobMode(uint32_t jobFlags, uint32_t mode) {
  return (jobFlags & ~kJobModeBits) | mode;
}

void KEntBackupJob::SetJobMode(uint32_t mode) {
  ChangeOption(kOptionJobFlags, [mode](uint32_t flags) { return ApplyJobMode(flags, mode); });
}

unsigned long long KEntBackupJob::AllocateOdsVamObjectInternal(ODS::KEntOdsTask* task) {
  auto* object = new ODS::KEntOdsVamBackupObject("KEntOdsVamBackupObject");
  const unsigned long long handle = AllocateOnHost(object, task, "KEntJob: Ods backup object");
  // The task acts with the job's ticket on the host; so must the object's pieces connection.
  _tagDTBTKT ticket = GetOpenJobView().GetTicket();
  // AllocateOnHost has already given up ownership and the handle is in no pool yet, so a failure
  // here has to release the object by hand. The ticket is blanked on both ways out.
  try {
    object->AuthenticatePieces(ticket);
  } catch (...) {
    ticket = _tagDTBTKT{};
    ReleaseOdsObjectInternal(handle);
    throw;
  }
  ticket = _tagDTBTKT{};
  return handle;
}

// ConnectToHost asks for the task through this method, which is how the shared start-up code gets
// a backup task.
std::unique_ptr<ODS::KEntOdsTask> KEntBackupJob::AllocateOdsTask(KB::KConnection const& connection,
                                                                 KObjId const& host) const {
  return std::make_unique<ODS::KEntOdsBackupTask>(connection, host, "KEntOdsTask");
}

KEntRestoreJob::KEntRestoreJob(KEntContext const& context, char const* name)
    : KEntJob(context, CLASS_RESTORE_JOB, false, name) {}

KEntRestoreJob::~KEntRestoreJob() = default;

// Adds the path to the open job's view first, so that the later lookup of the selection in that
// view can find it, then records it for every version. It goes straight to AddSelection, so
// choosing the same path twice gives two entries.
void KEntRestoreJob::SelectObject(KEntPath const& path) {
  Msg(kTraceJob, "Selecting object at path (will add) %s",
      static_cast<char const*>(KB::KString(path)));
  (void)path.AddPath(GetOpenJobView());
  AddSelection(path, kEveryVersion);
}

void KEntRestoreJob::AllocateOdsTasks() {
  // The selections are the catalog's own paths: their text would lose the components' classes.
  for (auto const& [path, version] : Selections()) ConnectToHost(path.GetHostObjectId(m_view));
}

unsigned long long KEntRestoreJob::OpenOdsObject(uint32_t mode, uint32_t flags,
                                                 KB::KString const& path) {
  try {
    KEntView view = GetOpenJobView();
    KEntPath normalised(KEntPath::ExpandDisplayPath(view, path), "KEntPath");
    unsigned int count = normalised.GetComponentCount();
    for (unsigned int index = 0; index < count; ++index) {
      // Each component path is looked up in the job's view and the class found there is written
      // into the same component, because the expanded text alone does not say what kind of object
      // each part is. A part missing from the catalog fails the open before any object is taken
      // from a pool.
      KB::KString component(normalised.GetComponentPath(index));
      normalised[index].classId = KEntUtil::GetObject(view, component, 0).classId;
    }
    // The normalised path itself is opened: its text would lose the classes just set.
    KObjId host = KEntPath::GetHostObjectIdFromDisplayPath(view, KB::KString(normalised));
    // The caller does not choose the buffer count for a restore; it is fixed at 0x20, which is 32.
    return KEntJob::OpenOdsObject(mode, flags, host, normalised, kRestoreBufferCount);
  } catch (KB::KError const& error) {
    Msg(kTraceJob, "Failed to normalize ods path %s: %s", static_cast<char const*>(path),
        error.what());
    throw;
  }
}

void KEntRestoreJob::EnableAuthoritativeRestore() {
  AddOdsAdvancedOption(ODS_AUTHORITATIVE_RESTORE);
}

void KEntRestoreJob::DisableDatabaseFinalization() {
  AddOdsAdvancedOption(ODS_NO_DATABASE_FINALIZATION);
}

// Unlike the backup form, this passes no ticket to the object, so nothing is left to undo once
// AllocateOnHost returns.
unsigned long long KEntRestoreJob::AllocateOdsVamObjectInternal(ODS::KEntOdsTask* task) {
  return AllocateOnHost(new ODS::KEntOdsVamRestoreObject("KEntOdsVamRestoreObject"), task,
                        "KEntJob: Ods restore object");
}

// The restore counterpart for ConnectToHost; the task it returns is not yet allocated on the host
// or begun, which the caller does next.
std::unique_ptr<ODS::KEntOdsTask> KEntRestoreJob::AllocateOdsTask(KB::KConnection const& connection,
                                                                  KObjId const& host) const {
  return std::make_unique<ODS::KEntOdsRestoreTask>(connection, host, "KEntOdsRestoreTask");
}

}  // namespace DTB
