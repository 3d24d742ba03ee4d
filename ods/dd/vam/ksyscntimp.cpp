// The container node of the manager's tree (ksyscntimp.h).
#include "ksyscntimp.h"

#include <algorithm>
#include <utility>

#include "dtb/records.h"
#include "ksysobjctx.h"
#include "kvamobjects.h"
#include "ods/classdrv.h"
#include "sup/bytes.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/ksyscntimp";
constexpr char kPtrName[] = "CSysObjPtr";
constexpr char kScopeLock[] = "KCritSecScopeLock";

#if KR_VAM_VSS == 51
// The line an empty container's refusal names, as the older build has always reported it.
constexpr unsigned kEmptyContainerLine = 286;
#endif

uint32_t Cursor(ODS_SCAN_HEAD const* scan, uint32_t at) {
  return bytes::GetU32(scan->scratch + at);
}

void SetCursor(ODS_SCAN_HEAD* scan, uint32_t at, uint32_t value) {
  bytes::PutU32(scan->scratch + at, value);
}

// One enumeration step over a list: the next node from the cursor on that fills the record.
// A node that cannot fill it is passed over; what it wrote is not reported.
template <typename Fill>
void NextEntry(ODS_SCAN_HEAD* scan, uint32_t cursorAt, size_t count, Fill fill,
               char const* method) {
  for (uint32_t i = Cursor(scan, cursorAt); i < count; i = Cursor(scan, cursorAt)) {
    SetCursor(scan, cursorAt, i + 1);
    try {
      fill(i);
      break;
    } catch (KB::KError const&) {
      scan->current.classId = 0;
    }
  }
  if (scan->current.classId == 0) Raise(kTraceVamExc, SVC_NO_MORE, __LINE__, kSource, method);
}

}  // namespace

KSysObjHandle::KSysObjHandle(std::unique_ptr<KSysObjImp> object, char const* traceName)
    : KHandle(static_cast<KB::HANDLE_TYPE>(HANDLE_TYPE_K_SYSOBJIMP),
              static_cast<char const*>(nullptr), traceName),
      m_sysObject(object.get()),
      m_tagText(object->GetName()) {
  m_tag = static_cast<char const*>(m_tagText);
  AllocateAndSetReady(object.release());
}

KSysObjHandle::~KSysObjHandle() = default;

KSysCntImp::KSysCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info,
                       char const* traceName)
    : KSysImpBase(manager, parent, info.name, traceName), m_info(info) {
  if (manager != nullptr) {
    m_lock = &manager->GetLock();
  } else {
    m_ownLock = std::make_unique<KB::KCriticalSection>("KCriticalSection");
    m_lock = m_ownLock.get();
  }
}

// Children first, then the objects (each handle deleting its object), then the entry.
KSysCntImp::~KSysCntImp() {
  m_containers.clear();
  m_objects.clear();
}

uint32_t KSysCntImp::GetSequence() const {
  return kSequence;
}

uint32_t KSysCntImp::GetObjectOptions(KClientCtx*) const {
  return kObjectOptions;
}

uint32_t KSysCntImp::GetClassId() const {
  return kClassContainer;
}

uint32_t KSysCntImp::GetCatalogOptions() const {
  return m_info.typeValue;
}

uint32_t KSysCntImp::GetCatalogAttributes() const {
  return KSysImpBase::GetCatalogAttributes() | kContainerAttribute;
}

void KSysCntImp::PopulateObject(_tagDTBOBJECT* record) {
  bool empty = false;
  {
    const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
    empty = m_objects.empty() && m_containers.empty();
  }
  if (empty && !IsWinpe()) {
#if KR_VAM_VSS == 51
    Raise(kTraceVamExc, SVC_NOT_FOUND, kEmptyContainerLine, kSource, "KSysCntImp::PopulateObject");
#else
    Raise(kTraceVamExc, SVC_NOT_FOUND, __LINE__, kSource, "KSysCntImp::PopulateObject");
#endif
  }
  KSysImpBase::PopulateObject(record);
  PopulateConfigPage(record);
}

void KSysCntImp::PopulateConfigPage(_tagDTBOBJECT* record) const {
  if (m_configPageSize == 0) return;
  const auto instance = static_cast<unsigned long long>(*GetManager());
  record->otherInfo[kConfigPageInstanceWord] = static_cast<uint32_t>(instance);
  record->otherInfo[kConfigPageZeroWord] = 0;
  record->otherInfo[kConfigPageIdWord] = GetConfigPageId();
  record->otherInfo[kConfigPageSizeWord] = m_configPageSize;
}

void KSysCntImp::Initialize(KManager*) {}

void KSysCntImp::PopulateContainer() {
  try {
    InstantiateSysObjects();
  } catch (KB::KError const&) {
  }
  try {
    InstantiateSysContainers();
  } catch (KB::KError const&) {
  }
}

void KSysCntImp::InstantiateSysContainers() {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  for (ContainerEntry const& entry : m_info.children) {
    std::unique_ptr<KSysCntImp> child = GetManager()->Factory().InstantiateSysCnt(this, entry);
    m_containers.push_back(std::move(child));
  }
}

void KSysCntImp::InstantiateSysObjects() {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  for (ObjectEntry const& entry : m_info.objects) {
    if (entry.className.IsEmpty() || entry.name.IsEmpty()) continue;
    AddSysObject(GetManager()->Factory().InstantiateSysObj(this, entry, nullptr));
  }
}

void KSysCntImp::GetNextSysEntry(ODS_SCAN_HEAD* scan) {
  try {
    GetNextSysObject(scan);
  } catch (KB::KError const&) {
    GetNextSysContainer(scan);
  }
}

void KSysCntImp::GetFirstSysEntry(ODS_SCAN_HEAD* scan) {
  GetNextSysEntry(scan);
}

void KSysCntImp::ObjectOpen(_tagODSOBJECT*, KClientCtx*) {}

void KSysCntImp::ObjectClose(_tagODSOBJECT*, KClientCtx*) {}

void KSysCntImp::ObjectGetData(_tagODSOBJECT* object, KClientCtx*) {
  const uint32_t status = OdsClsReadPutAttributes(object);
  if (status != SVC_OK) {
    Raise(kTraceCritical, status, __LINE__, kSource, "KSysCntImp::ObjectGetData");
  }
}

void KSysCntImp::ObjectPutData(_tagODSOBJECT*, KClientCtx*) {}

void KSysCntImp::ObjectWalker(ODS_BACKUP_STREAM* walk) {
  for (auto const& child : m_containers) child->ObjectWalker(walk);
}

void KSysCntImp::RefreshWriterBindings() {
  for (auto const& child : m_containers) child->RefreshWriterBindings();
}

KSysObjPtr KSysCntImp::FindSysObject(KSysObjImp const* object) {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  for (auto const& handle : m_objects) {
    if (handle->GetSysObject() == object) return KSysObjPtr(*handle, kPtrName);
  }
  Raise(kTraceVamExc, SVC_NOT_FOUND, __LINE__, kSource, "KSysCntImp::FindSysObject");
}

KSysObjImp* KSysCntImp::FindSysObject(KB::KString const& name) {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  for (auto const& handle : m_objects) {
    if (handle->GetSysObject()->GetName() == name) return handle->GetSysObject();
  }
  Raise(kTraceVamExc, SVC_NOT_FOUND, __LINE__, kSource, "KSysCntImp::FindSysObject");
}

KSysCntImp* KSysCntImp::FindSysContainer(KB::KString const& name) {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  for (auto const& child : m_containers) {
    if (child->GetName() == name) return child.get();
  }
  Raise(kTraceVamExc, SVC_NOT_FOUND, __LINE__, kSource, "KSysCntImp::FindSysContainer");
}

bool KSysCntImp::AreObjectsCompleted(KClientCtx const* client) {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  return std::all_of(m_objects.begin(), m_objects.end(), [&](auto const& handle) {
    return client->IsObjectReported(handle->GetSysObject());
  });
}

void KSysCntImp::ObjectRestoreBegin(_tagODSTSK* task) {
  KManager* manager = GetManager();
  const uint64_t handle = OdsClsGetTaskHandle(task);
  manager->StoreClientCtx(handle, std::make_unique<KClientCtx>(manager, handle), this);
  for (auto const& child : m_containers) child->ObjectRestoreBegin(task);
  std::vector<KSysObjImp*> objects;
  AddSelectedObjects(task, &objects, kModeRestore, false);
  AddRequiredObjects(task, &objects, kModeRestore, false);
  const std::shared_ptr<KClientCtx> client = manager->GetClientCtx(handle, this);
  client->InitializeForRestore_Stage1(objects);
}

void KSysCntImp::ObjectRestoreEnd(_tagODSTSK* task) {
  for (auto const& child : m_containers) child->ObjectRestoreEnd(task);
  KManager* manager = GetManager();
  const uint64_t handle = OdsClsGetTaskHandle(task);
  {
    const std::shared_ptr<KClientCtx> client = manager->GetClientCtx(handle, this);
    for (KSysObjImp* object : client->GetSelectedObjects()) {
      KSysObjCtx* context = nullptr;
      try {
        context = client->GetSysObjectCtx(object);
        object->RestoreEnd(context);
      } catch (KB::KError const& error) {
        // An object without a context has nowhere to keep its error; its lookup traced it.
        if (context != nullptr) context->ReportPendingError(error);
      }
    }
    client->PostRestore();
  }
  manager->DeleteClientCtx(handle, this);
}

void KSysCntImp::RestoreSelection(_tagODSTSK* task) {
  for (auto const& child : m_containers) child->RestoreSelection(task);
}

ContainerEntry const* KSysCntImp::GetContainerInfo() const {
  return &m_info;
}

void KSysCntImp::ObjectConfig(uint32_t, uint32_t, uint32_t, void*, char const*, uint32_t,
                              uint32_t) {
  Raise(kTraceVamExc, SVC_NOT_HANDLED, __LINE__, kSource, "KSysCntImp::ObjectConfig");
}

void KSysCntImp::GetNextSysObject(ODS_SCAN_HEAD* scan) {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  NextEntry(
      scan, kObjectCursorAt, m_objects.size(),
      [&](uint32_t i) {
        KSysObjPtr object(*m_objects[i], kPtrName);
        object->PopulateObject(&scan->current);
      },
      "KSysCntImp::GetNextSysObject");
}

void KSysCntImp::GetNextSysContainer(ODS_SCAN_HEAD* scan) {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  NextEntry(
      scan, kContainerCursorAt, m_containers.size(),
      [&](uint32_t i) { m_containers[i]->PopulateObject(&scan->current); },
      "KSysCntImp::GetNextSysContainer");
}

void KSysCntImp::AddSysObjectIfMissing(ObjectEntry const& entry) {
  // Held across the look-up and the append, so two threads cannot both add the entry.
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  try {
    SUP_IGNORE_STATUS(FindSysObject(entry.name));
    return;
  } catch (KB::KError const&) {
  }
  AddSysObject(GetManager()->Factory().InstantiateSysObj(this, entry, nullptr));
}

void KSysCntImp::AddSysObject(std::unique_ptr<KSysObjImp> object) {
  // The callers hold the section already; taking it again costs nothing and keeps the list
  // guarded whoever calls.
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  m_objects.push_back(std::make_unique<KSysObjHandle>(std::move(object), "KSysObjHandle"));
}

void KSysCntImp::AddRequiredObjects(_tagODSTSK* task, std::vector<KSysObjImp*>* list, uint32_t mode,
                                    bool recursive) {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  for (auto const& handle : m_objects) {
    KSysObjPtr object(*handle, kPtrName);
    object->AddRequiredObjects(task, list, mode);
  }
  if (!recursive) return;
  for (auto const& child : m_containers) child->AddRequiredObjects(task, list, mode, true);
}

void KSysCntImp::AddSelectedObjects(_tagODSTSK* task, std::vector<KSysObjImp*>* list, uint32_t mode,
                                    bool recursive) {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  for (auto const& handle : m_objects) {
    KSysObjPtr object(*handle, kPtrName);
    if (object->IsObjectSelected(task)) {
      GetManager()->AddSelectedObject(task, list, handle->GetSysObject(), false);
    }
  }
  if (!recursive) return;
  for (auto const& child : m_containers) child->AddSelectedObjects(task, list, mode, true);
}

void KSysCntImp::GetAvailableObjects(std::vector<KSysObjImp*>* list) {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  for (auto const& handle : m_objects) {
    KSysObjPtr object(*handle, kPtrName);
    if (object->IsRecordAvailable()) list->push_back(handle->GetSysObject());
  }
  for (auto const& child : m_containers) {
    if (child->IsRecordAvailable()) child->GetAvailableObjects(list);
  }
}

void KSysCntImp::AddSysContainer(std::unique_ptr<KSysCntImp> child) {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  m_containers.push_back(std::move(child));
}

std::unique_ptr<KSysObjHandle> KSysCntImp::TakeSysObject(size_t index) {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  std::unique_ptr<KSysObjHandle> taken = std::move(m_objects.at(index));
  m_objects.erase(m_objects.begin() + static_cast<std::ptrdiff_t>(index));
  return taken;
}

uint32_t KSysCntImp::GetConfigPageId() const {
  return (GetBundleType() + kConfigPageIdBase) | kConfigPageIdFlag;
}

}  // namespace vam
