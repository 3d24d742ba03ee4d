// The manager's object side: the stream service's object commands routed to the container or
// object behind the catalog path, the lookups of containers and objects, the selected objects
// and fixed volumes of a task, and the file-system agent's mapping of a live path into the
// task's snapshot.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "dtb/clipboard.h"
#include "dtb/object.h"
#include "dtb/path.h"
#include "kglobal.h"
#include "kvsstext.h"
#include "ods/classdrv.h"
#include "sup++/kerror.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kvolume.h"
#include "sup++/win/kwinpeutil.h"
#include "sup/bytes.h"
#include "sup/convert.h"
#include "sup/message.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "vam_int.h"
#include "winapi.h"

namespace vam {

namespace {

// Routes an object command by class id to the container or object handler, which resolves the
// catalog path in the container tree, gets the task's client context and calls the implementation.
// Failures travel as KError: the handlers trace many of them, close what was opened and rethrow.
// The selection queries turn an object id or a file path into a catalog path and then into the
// record's selection bits, which the volume scan uses to choose what joins the snapshot. m_lock
// guards the root container pointer and the object lookups, and it is entered again by nested
// calls. The snapshot mapping rests on the same client context as the commands.
constexpr char kSource[] = "ods/dd/vam/kobjectcontrol";
constexpr uint32_t kMachineClass = 1027;
constexpr uint32_t kFileSystemClass = 1536;
constexpr uint16_t kFileSystemKind = 5;
constexpr uint32_t kFileSystemNameMessage = 0x2803AE;
// Bits 26 and 27 of a catalog record's flags. GetCatalogSelectionBits returns nothing else, so its
// callers can simply compare the result with zero.
constexpr uint32_t kSelectionBits = 0xC000000;
constexpr uint32_t kSelectAll = 0xFFFFFFFF;
// The value GetDriveTypeW returns for a fixed drive.
constexpr uint32_t kDriveFixed = 3;
constexpr uint32_t kJobClassRestore = 833;

char const* Text(KB::KString const& text) {
  return static_cast<char const*>(text);
}

// The conversion status is dropped because the text is used for trace lines; the zeroed buffer
// yields an empty string if the conversion writes nothing.
KB::KString DisplayPath(_tagDTBPATH const* path) {
  char display[DTB_PATH_BUFFER_BYTES] = {};
  SUP_IGNORE_STATUS(EntConvertToDisplayPath(path, 0, sizeof display, display));
  return KB::KString(display);
}

// The component's name, which a damaged path may leave unterminated.
KB::KString ComponentName(_tagDTBCOMP const* component) {
  // The bounded copy gives c_str() a terminator even when the name fills the whole field.
  return KB::KString(
      std::string(component->name, strnlen(component->name, sizeof component->name)).c_str());
}

// Turns a failed component lookup into a raised error, so callers use the pointer without a check
// of their own. The method argument makes the error carry the caller's name instead of this
// helper's.
_tagDTBCOMP const* ComponentAt(_tagDTBPATH const* path, uint32_t index, char const* method) {
  _tagDTBCOMP const* component = nullptr;
  const uint32_t status = EntGetPathComponentPtr(path, index, &component);
  if (status != SVC_OK) Raise(kTraceCritical, status, __LINE__, kSource, method);
  return component;
}

// The format joins text and what without a gap, so text has to bring its own trailing blank.
void TraceError(uint32_t traceClass, char const* text, KB::KString const& what,
                KB::KError const& error) {
  Msg(traceClass, "KManager %s%s %s", text, Text(what), Text(error.GetSummary()));
}

// A stopped task's failure is only progress.
uint32_t ClassOf(KB::KError const& error) {
  return error.GetCcode() == kStatusCancelled ? kTraceVam : kTraceCritical;
}

// Null means that the catalog answers. Atomic, because the hook can be set while another thread
// asks for selection bits.
std::atomic<FileSelectionHook> g_fileSelectionHook{nullptr};

bool OpenedForBackup(_tagODSOBJECT const* object) {
  // A nonzero readFlag marks a backup. The OPEN and CLOSE commands do nothing for other objects,
  // since a restore opens and closes its object within the WRITE command.
  return object->readFlag != 0;
}

uint64_t TaskOf(_tagODSOBJECT const* object) {
  return OdsClsGetTaskHandle(object->task);
}

}  // namespace

uint32_t AppendFileSystemPath(_tagDTBPATH* path, KB::KString const& filePath) {
  _tagDTBCOMP component{};
  component.classId = kFileSystemClass;
  component.kind = kFileSystemKind;
  const char* name = SvcGetMessagePtr(kFileSystemNameMessage);
  // Copying one byte less than the field into a zeroed component keeps the terminator. If the
  // message has no text, the component gets an empty name.
  std::strncpy(component.name, name != nullptr ? name : "", sizeof component.name - 1);
  uint32_t status = EntAppendPathComponent(path, &component, sizeof *path);
  const std::string text = Text(filePath);
  size_t start = 0;
  while (status == SVC_OK && start < text.size()) {
    size_t end = text.find('\\', start);
    // The last part has no backslash after it. Its end becomes the text's size, so start moves
    // past the size below and the loop ends.
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      // Any class: the catalog finds the file-system agent's objects by their names.
      _tagDTBCOMP part{};
      // A part as long as the field is refused too, since the zeroed field must keep one byte as
      // terminator for the memcpy below. A cut name would point at a different catalog object.
      if (end - start >= sizeof part.name) return SVC_WIN_BUFFER_TOO_SMALL;
      std::memcpy(part.name, text.data() + start, end - start);
      status = EntAppendPathComponent(path, &part, sizeof *path);
    }
    start = end + 1;
  }
  return status;
}

// A null hook brings back the lookup through the catalog.
void SetFileSelectionHook(FileSelectionHook hook) {
  g_fileSelectionHook.store(hook);
}

void KManager::ObjectControl(_tagODSOBJECT* object, uint32_t command) {
  if (object->classId == kClassContainer) {
    SysCntObjectControl(object, command);
  } else {
    SysObjObjectControl(object, command);
  }
}

// Goes from the walk's current object id to its catalog path and hands the walk to the deepest
// container that matches this path. A failure of either lookup is raised before a container is
// touched.
void KManager::ObjectWalker(ODS_BACKUP_STREAM* walk) {
  constexpr char kMethod[] = "KManager::ObjectWalker";
  _tagODSTSK* task = nullptr;
  DTBOBJECT current{};
  uint32_t status = OdsClsGetWalkObject(walk, &task, &current);
  if (status != SVC_OK) Raise(kTraceCritical, status, __LINE__, kSource, kMethod);
  _tagDTBPATH path{};
  status = OdsClsGetPath(task, &current.objectId, sizeof path, &path);
  if (status != SVC_OK) Raise(kTraceCritical, status, __LINE__, kSource, kMethod);
  FindContainerForPath(&path).ObjectWalker(walk);
}

// READ relies on an earlier OPEN to have opened the container, while WRITE does the whole open,
// put and close itself. READ and WRITE close the container on success and on failure of the data
// step.
void KManager::SysCntObjectControl(_tagODSOBJECT* object, uint32_t command) {
  constexpr char kMethod[] = "KManager::SysCntObjectControl";
  // Raises not found when there is no container tree, before the command is even looked at.
  KSysCntImp& container = FindContainerForPath(&object->path);
  const KB::KString name(container.GetDerivedName());
  switch (command) {
    case IOCMD_ODS_OBJECT_OPEN: {
      if (!OpenedForBackup(object)) return;
      // The shared pointer is held in a local until the call returns, because the container
      // receives a bare pointer to the context.
      const std::shared_ptr<KClientCtx> context = GetClientCtx(TaskOf(object), nullptr);
      Msg(kTraceVam, "KManager Opening container %s", Text(name));
      container.ObjectOpen(object, context.get());
      return;
    }
    case IOCMD_ODS_SERVICE_READ: {
      const std::shared_ptr<KClientCtx> context = GetClientCtx(TaskOf(object), nullptr);
      Msg(kTraceVam, "KManager Backing up container %s", Text(name));
      try {
        container.ObjectGetData(object, context.get());
      } catch (KB::KError const& error) {
        TraceError(ClassOf(error), "Failed to backup container ", name, error);
        container.ObjectClose(object, context.get());
        throw;
      }
      // Set once the data step has returned, so a failed backup leaves the object unmarked. It
      // comes before the close, so a close that throws does not take the mark away.
      object->objectFlags |= kObjectBackedUp;
      container.ObjectClose(object, context.get());
      return;
    }
    case IOCMD_ODS_SERVICE_WRITE: {
      const std::shared_ptr<KClientCtx> context = GetClientCtx(TaskOf(object), &container);
      Msg(kTraceVam, "KManager Restoring container %s", Text(name));
      // Stands outside the try block: a failed open leaves through the caller without a close.
      container.ObjectOpen(object, context.get());
      try {
        container.ObjectPutData(object, context.get());
      } catch (KB::KError const& error) {
        TraceError(kTraceCritical, "Failed to restore container ", name, error);
        container.ObjectClose(object, context.get());
        throw;
      }
      container.ObjectClose(object, context.get());
      return;
    }
    case IOCMD_ODS_OBJECT_CLOSE: {
      if (!OpenedForBackup(object)) return;
      const std::shared_ptr<KClientCtx> context = GetClientCtx(TaskOf(object), nullptr);
      container.ObjectClose(object, context.get());
      return;
    }
    default:
      // Tells the caller that the command is not supported here, as a status of its own that
      // differs from a failure of the container.
      Raise(kTraceVamExc, SVC_NOT_HANDLED, __LINE__, kSource, kMethod);
  }
}

void KManager::SysObjObjectControl(_tagODSOBJECT* object, uint32_t command) {
  constexpr char kMethod[] = "KManager::SysObjObjectControl";
  // The returned container is not used. The call makes each command, even an unsupported one, fail
  // with not found while there is no container tree.
  FindContainerForPath(&object->path);
  switch (command) {
    case IOCMD_ODS_OBJECT_OPEN:
      if (OpenedForBackup(object)) OpenForBackup(object);
      return;
    case IOCMD_ODS_SERVICE_READ:
      BackupSysObject(object);
      return;
    case IOCMD_ODS_SERVICE_WRITE:
      RestoreSysObject(object);
      return;
    case IOCMD_ODS_OBJECT_CLOSE: {
      if (!OpenedForBackup(object)) return;
      try {
        KSysObjImp* found = FindSysObject(&object->path, nullptr);
        const std::shared_ptr<KClientCtx> context = GetClientCtx(TaskOf(object), nullptr);
        found->Close(context->GetSysObjectCtx(found), object);
      } catch (KB::KError const& error) {
        TraceError(kTraceVam, "Failed to close object for backup ", DisplayPath(&object->path),
                   error);
        throw;
      }
      return;
    }
    default:
      Raise(kTraceVamExc, SVC_NOT_HANDLED, __LINE__, kSource, kMethod);
  }
}

// An error an earlier step of the task stored in the object's context comes out here.
void KManager::ThrowQueuedError(KSysObjCtx const* context) {
  if (!context->IsErrorSet()) return;
  const KB::KError error = context->GetPendingError();
  Msg(kTraceVam, "KManager Throwing queued object error %s", Text(error.GetSummary()));
  throw error;
}

// Called for OPEN on a backup. The object stays open afterwards for BackupSysObject, which looks
// it up again by the same path and closes it.
void KManager::OpenForBackup(_tagODSOBJECT* object) {
  try {
    const std::shared_ptr<KClientCtx> context = GetClientCtx(TaskOf(object), nullptr);
    KSysObjImp* found = FindSysObject(&object->path, nullptr);
    KSysObjCtx* objectContext = context->GetSysObjectCtx(found);
    Msg(kTraceVam, "KManager Backing up object %s", Text(found->GetName()));
    // Comes before Open, so an object whose earlier step failed reports that first error and is
    // not opened at all.
    ThrowQueuedError(objectContext);
    found->Open(objectContext, object);
  } catch (KB::KError const& error) {
    TraceError(kTraceVam, "Failed to open object for backup ", DisplayPath(&object->path), error);
    throw;
  }
}

// Reads an object that OpenForBackup opened, and closes it whether the read succeeds or fails.
void KManager::BackupSysObject(_tagODSOBJECT* object) {
  try {
    KSysObjImp* found = FindSysObject(&object->path, nullptr);
    const std::shared_ptr<KClientCtx> context = GetClientCtx(TaskOf(object), nullptr);
    KSysObjCtx* objectContext = context->GetSysObjectCtx(found);
    // The inner block starts after both lookups have succeeded, so Close has a valid object and
    // object context. A failed lookup goes straight to the outer handler, which just traces and
    // rethrows.
    try {
      found->BackupObject(objectContext, object);
    } catch (KB::KError const&) {
      found->Close(objectContext, object);
      throw;
    }
    object->objectFlags |= kObjectBackedUp;
    found->Close(objectContext, object);
  } catch (KB::KError const& error) {
    TraceError(ClassOf(error), "Failed to backup object ", DisplayPath(&object->path), error);
    throw;
  }
}

// Finds the object in the tree or among those the context keeps, or makes a new one, then opens,
// restores and closes it. The nested handlers each undo one stage: the innermost closes the
// object, the next traces, and the outermost removes the object context of an object made here.
void KManager::RestoreSysObject(_tagODSOBJECT* object) {
  constexpr char kMethod[] = "KManager::RestoreSysObject";
  KSysCntImp& container = FindContainerForPath(&object->path);
  const std::shared_ptr<KClientCtx> context = GetClientCtx(TaskOf(object), &container);
  const KB::KString display = DisplayPath(&object->path);
  Msg(kTraceVam, "KManager Attempting to restore object at path %s", Text(display));
  KSysObjImp* found = nullptr;
  // The object made here for a restore without a writer: the context keeps it once its
  // restore succeeded, and it goes with its object context when the restore fails.
  std::unique_ptr<KSysObjImp> made;
  try {
    // Passing the context widens the search to objects that an earlier restore in this task made
    // and handed over at the end of this method.
    found = FindSysObject(&object->path, context.get());
  } catch (KB::KError const& error) {
    // Creation is the answer to a plain not found. Another error, such as a damaged path, goes to
    // the caller as it is.
    if (error.GetCcode() != SVC_NOT_FOUND) throw;
    Msg(kTraceVam,
        "KManager Failed to find pre-existing object, creating new object for writerless "
        "restore");
    try {
      made = m_factory->InstantiateObject(&object->path);
      if (made == nullptr) Raise(kTraceVamExc, SVC_NOT_FOUND, __LINE__, kSource, kMethod);
      context->StoreObjectCtx(made->CreateObjectCtx(context.get(), object->task));
      // The result is not used: a lookup that fails raises here, inside the block that traces the
      // error and undoes the creation.
      context->GetSysObjectCtx(made.get());
      found = made.get();
    } catch (KB::KError const& failure) {
      TraceError(kTraceCritical, "Failed to perform writerless restore of object ", display,
                 failure);
      // Has to happen while made still exists, as unwinding destroys the object right after this
      // handler and its object context was made for it.
      if (made != nullptr) context->DeleteObjectCtx(made.get());
      throw;
    }
  }
  try {
    KSysObjCtx* objectContext = context->GetSysObjectCtx(found);
    Msg(kTraceVam, "KManager Restoring object %s", Text(found->GetName()));
    ThrowQueuedError(objectContext);
    try {
      found->Open(objectContext, object);
      try {
        found->RestoreObject(objectContext);
      } catch (KB::KError const&) {
        // Close pairs with the Open above it; when Open itself throws, this handler is not reached
        // and no Close is called.
        found->Close(objectContext, object);
        throw;
      }
      // Set as soon as the data is back, so an error from the following Close is still traced and
      // rethrown but leaves the mark in place.
      object->objectFlags |= kObjectRestored;
      found->Close(objectContext, object);
    } catch (KB::KError const& error) {
      Msg(kTraceCritical, "KManager Failed to restore object \n%s %s", Text(found->GetName()),
          Text(error.GetSummary()));
      throw;
    }
  } catch (KB::KError const&) {
    // Covers a queued error and a failed open, restore or close alike. An object that was found
    // rather than made keeps its context.
    if (made != nullptr) context->DeleteObjectCtx(made.get());
    throw;
  }
  // Ownership passes to the context only after everything succeeded. From then on FindSysObject
  // can return this object by name for the same context.
  if (made != nullptr) context->AddObjectHandle(std::move(made));
}

// Descends from the root by component name, starting after the machine component, and returns the
// deepest container reached. With the components domain, machine, A, B, where A is a container and
// B is not, index starts at 2, A is entered, and the walk ends at 3 with A returned and stop set
// to "B". A path without a machine component gives the root container and an empty stop.
KSysCntImp& KManager::FindContainerForPath(_tagDTBPATH const* path, KB::KString* stop) {
  constexpr char kMethod[] = "KManager::FindContainerForPath";
  if (stop != nullptr) *stop = KB::KString();
  KSysCntImp* container = nullptr;
  {
    // Held just to read the root pointer. The walk below takes no lock of its own; FindSysObject
    // holds the same lock around its whole call.
    const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
    container = m_rootContainer.get();
  }
  // Without a tree nothing is found.
  if (container == nullptr) Raise(kTraceVam, SVC_NOT_FOUND, __LINE__, kSource, kMethod);
  // Ends equal to the count when no component has the machine class; index then starts beyond the
  // count and the loop below does not run.
  uint32_t host = 0;
  while (host < path->count && ComponentAt(path, host, kMethod)->classId != kMachineClass) ++host;
  uint32_t index = host + 1;
  for (; index < path->count; ++index) {
    // An error from the lookup ends the descent just like a null child. This is the usual end for
    // an object's path, whose last component names the object and not a container.
    try {
      KSysCntImp* child =
          container->FindSysContainer(ComponentName(ComponentAt(path, index, kMethod)));
      if (child == nullptr) break;
      container = child;
    } catch (KB::KError const&) {
      break;
    }
  }
  // Reports the first component that matched no container; when the whole path matched, stop keeps
  // the empty string set at the start.
  if (stop != nullptr && index < path->count) {
    *stop = ComponentName(ComponentAt(path, index, kMethod));
  }
  return *container;
}

// Looks for the last component's name in the deepest container of the path, then among the objects
// the context keeps. Without a context, the tree's error goes to the caller.
KSysObjImp* KManager::FindSysObject(_tagDTBPATH const* path, KClientCtx const* context) {
  constexpr char kMethod[] = "KManager::FindSysObject";
  // FindContainerForPath enters this lock again on the same thread, so the lock has to allow
  // nested holds.
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  // Needed before the subtraction below: with a count of 0, the unsigned index would wrap to
  // 4294967295.
  if (path->count == 0) Raise(kTraceVamExc, SVC_NOT_FOUND, __LINE__, kSource, kMethod);
  const KB::KString name = ComponentName(ComponentAt(path, path->count - 1, kMethod));
  try {
    // The null result is raised inside the try block so that it reaches the same fallback as an
    // error thrown by the container.
    KSysObjImp* found = FindContainerForPath(path).FindSysObject(name);
    if (found == nullptr) Raise(kTraceVamExc, SVC_NOT_FOUND, __LINE__, kSource, kMethod);
    return found;
  } catch (KB::KError const&) {
    if (context == nullptr) throw;
    // Tried after any lookup error, not just not found. If the context has no such object either,
    // the original error is rethrown.
    if (KSysObjImp* made = context->FindObjectHandle(name)) return made;
    throw;
  }
}

KSysObjImp* KManager::FindSysObjectById(SVC_HANDLE view, SVC_GUID const& id,
                                        KClientCtx const* context) {
  constexpr char kMethod[] = "KManager::FindSysObjectById";
  // The catalog is asked before the manager lock is taken for the lookup.
  _tagDTBPATH path{};
  const uint32_t status = EntGetPath(view, &id, DTB_NO_STOP_CLASS, sizeof path, &path);
  if (status != SVC_OK) Raise(kTraceVamExc, status, __LINE__, kSource, kMethod);
  return FindSysObject(&path, context);
}

// Adds an object once; a second call for the same object does nothing, even with enforce. With
// enforce, the catalog selection comes first, so an object the catalog refused does not enter the
// list.
void KManager::AddSelectedObject(_tagODSTSK* task, std::vector<KSysObjImp*>* list,
                                 KSysObjImp* object, bool enforce) {
  constexpr char kMethod[] = "KManager::AddSelectedObject";
  if (std::find(list->begin(), list->end(), object) != list->end()) return;
  if (enforce) {
    // Declared outside the try block and zeroed, so that the handler can show it even when the
    // failure came before it was filled.
    _tagDTBPATH path{};
    try {
      uint32_t jobClass = 0;
      SVC_HANDLE view = 0;
      uint32_t status = OdsClsGetTaskJob(task, &jobClass, &view);
      if (status == SVC_OK) {
        object->GetCatalogPath(view, &path, sizeof path);
        SVC_GUID id{};
        status = EntMapPathToObjectId(view, &path, &id);
        if (status == SVC_OK) status = EntSelectObject(view, &id, kSelectAll);
      }
      if (status != SVC_OK) Raise(kTraceVamExc, status, __LINE__, kSource, kMethod);
    } catch (KB::KError const& error) {
      TraceError(kTraceVam, "Failed to enforce object selection ", DisplayPath(&path), error);
      throw;
    }
  }
  list->push_back(object);
}

// Appends to the list without clearing it, and leaves it untouched when there is no container
// tree.
void KManager::CollectUnselectedObjects(KClientCtx const* context, std::vector<KSysObjImp*>* list) {
  KSysCntImp* root = nullptr;
  {
    const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
    root = m_rootContainer.get();
  }
  if (root == nullptr) return;
  std::vector<KSysObjImp*> present;
  root->GetAvailableObjects(&present);
  for (KSysObjImp* object : present) {
    if (!context->IsObjectSelected(object)) list->push_back(object);
  }
}

// Maps the path to an object id and returns the record's two selection bits. What m_lock guards
// may change during the catalog calls, so a caller that holds the lock cannot rely on state it
// read before this call.
uint32_t KManager::GetCatalogSelectionBits(SVC_HANDLE view, _tagDTBPATH const* path) {
  constexpr char kMethod[] = "KManager::GetCatalogSelectionBits";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  // The catalog is read without the lock; the holds come back when the scope ends.
  hold.ReWind();
  SVC_GUID id{};
  uint32_t status = EntMapPathToObjectId(view, path, &id);
  _tagDTBOBJECT record{};
  if (status == SVC_OK) status = EntGetObject(view, &id, 0, &record);
  // Runs before the status is judged, so that both the early return and the raise happen with the
  // lock's holds restored. The catalog calls above report by status and leave the raise to the
  // end.
  hold.FastForward();
  // A path the catalog does not know counts as not selected; other failures are raised instead of
  // passing for "not selected".
  if (status == SVC_NOT_FOUND) return 0;
  if (status != SVC_OK) Raise(kTraceVamExc, status, __LINE__, kSource, kMethod);
  return record.flags & kSelectionBits;
}

// Without a hook, builds the catalog path from this node's host object, the file-system component
// and the parts of the file path, then reads its bits. For D:\data the host's path is followed by
// the file-system name, "D:" and "data".
uint32_t KManager::GetFilePathSelectionBits(SVC_HANDLE view, KB::KString const& filePath) {
  constexpr char kMethod[] = "KManager::GetFilePathSelectionBits";
  // The pointer is loaded once, so a hook removed by another thread cannot turn null between the
  // test and the call.
  if (FileSelectionHook hook = g_fileSelectionHook.load()) return hook(view, filePath);
  _tagDTBPATH path{};
  SVC_GUID host{};
  uint32_t status = SvcGetNodeObjectIdEx(0, &host);
  if (status == SVC_OK) status = EntGetPath(view, &host, DTB_NO_STOP_CLASS, sizeof path, &path);
  if (status == SVC_OK) status = AppendFileSystemPath(&path, filePath);
  if (status != SVC_OK) Raise(kTraceVamExc, status, __LINE__, kSource, kMethod);
  return GetCatalogSelectionBits(view, &path);
}

// The id must belong to an object in the container tree, or not found is raised. The bits are then
// read under the catalog path the object itself gives; if the catalog has no record there, the
// result is 0.
uint32_t KManager::GetObjectSelectionBits(SVC_HANDLE view, SVC_GUID const& id) {
  KSysObjImp* object = FindSysObjectById(view, id, nullptr);
  _tagDTBPATH path{};
  object->GetCatalogPath(view, &path, sizeof path);
  return GetCatalogSelectionBits(view, &path);
}

// Returns the number of volumes with at least one selected mount path on a fixed drive. With a
// null context it just counts, without traces and without adding volumes.
uint32_t KManager::AddSelectedVolumesToSnapshotSet(SVC_HANDLE view, KClientCtx* context) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  // A local list, so the loop stays valid while GetCatalogSelectionBits lets go of the lock.
  std::vector<KB::KVolume> volumes;
  KB::KVolume::BuildVolumeList(volumes);
  uint32_t count = 0;
  for (KB::KVolume& volume : volumes) {
    volume.LoadMountPaths();
    for (unsigned int index = 0; index < volume.GetMountPathCount(); ++index) {
      const KB::KString mountPath = volume.GetMountPath(index).first;
      const std::u16string wide = WideOf(mountPath);
      if (GetDriveTypeW(reinterpret_cast<LPCWSTR>(wide.c_str())) != kDriveFixed) {
        if (context != nullptr) {
          Msg(kTraceVamSnap, "KManager Not snapping non-fixed volume at path %s", Text(mountPath));
        }
        // Goes on to the volume's next mount path, not to the next volume.
        continue;
      }
      if (GetFilePathSelectionBits(view, mountPath) == 0) continue;
      if (context != nullptr) {
        Msg(kTraceVamSnap, "KManager Snapping fixed volume at path %s", Text(mountPath));
        try {
          context->AddSelectedVolume(volume);
        } catch (KB::KError const&) {
          // The volume still counts: its objects fail on their own.
        }
      }
      ++count;
      break;
    }
  }
  return count;
}

// Chooses the mapping in a fixed order: under WinPE the restore mapping, whatever the task;
// without a task or for a live-path task the path as given; otherwise the snapshot path cached in
// the task's client context.
void KManager::MapSnapshotPath(_tagODSTSK* task, char const* path, uint32_t capacity,
                               char* output) {
  constexpr char kMethod[] = "KManager::MapSnapshotPath";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  // Checked first because even the empty string written next needs one byte.
  if (capacity == 0) Raise(kTraceVamExc, SVC_BAD_ARGUMENT, __LINE__, kSource, kMethod);
  // Leaves an empty string in the caller's buffer if a later step raises.
  output[0] = 0;
  const KB::KString live(path);
  KB::KString mapped;
  if (IsWinpe()) {
    mapped = SvcGetGlobal()->GetWinpeUtil().MapWinpeRestorePath(live);
  } else if (task == nullptr || IsLivePathTask(task)) {
    mapped = live;
  } else {
    mapped = GetClientCtx(OdsClsGetTaskHandle(task), nullptr)->GetCachedVolumeSnapMap(live);
  }
  // A path that does not fit whole is refused, never cut.
  const size_t length = std::strlen(Text(mapped));
  // Capacity counts the terminator: a mapped path of 10 characters needs 11 bytes and is refused
  // at 10.
  if (length >= capacity) Raise(kTraceVamExc, SVC_WIN_BUFFER_TOO_SMALL, __LINE__, kSource, kMethod);
  std::memcpy(output, Text(mapped), length + 1);
}

// A restore job, or a job whose shadow copies are off, reads the live files.
bool KManager::IsLivePathTask(_tagODSTSK const* task) {
  uint32_t jobClass = 0;
  SVC_HANDLE view = 0;
  // A failed job lookup is not an error here; the answer then depends on SnapshotsOff alone.
  if (OdsClsGetTaskJob(task, &jobClass, &view) == SVC_OK && jobClass == kJobClassRestore) {
    return true;
  }
  return SnapshotsOff(task);
}

}  // namespace vam
