// Catalog walks of the class client: the server cursor, the depth-first object walk with one
// find entry per open level, the typed walks over it, a job's selection points and a
// snapshot of an object's open alerts.
#include "dtb++/kentenum.h"

#include <cstring>

#include "dtb++/kentutil.h"
#include "dtb/walk.h"
#include "sup++/kerror.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace DTB {

namespace {

constexpr uint32_t kMachine = 1027;
constexpr uint32_t kFileSystem = 1536;
constexpr uint32_t kVssAgentManager = 1814;
constexpr uint32_t kSelected = 0x04000000;
constexpr uint32_t kHoldsSelection = 0x08000000;
constexpr uint32_t kJobFilter = 256;

void Check(uint32_t status, char const* operation) {
  if (status != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, status, operation);
}

bool IsContainer(_tagDTBOBJECT const& object) {
  return (object.flags & KEntObjectEnum::CONTAINER) != 0;
}

}  // namespace

// ---- Cursor ----

KEntCursor::KEntCursor(char const* name)
    : KB::KBase(name, true), m_view("KEntView"), m_cursor(0), m_pushes(0) {}

KEntCursor::KEntCursor(SVC_HANDLE viewHandle, char const* name)
    : KB::KBase(name, true), m_view(viewHandle, "KEntView"), m_cursor(0), m_pushes(0) {
  uint64_t cursor = 0;
  Check(EntAllocateCursor(m_view, &cursor), "KEntCursor");
  m_cursor = cursor;
}

KEntCursor::~KEntCursor() {
  Release();
}

void KEntCursor::Allocate(KEntView const& view) {
  Release();
  m_view = view;
  uint64_t cursor = 0;
  Check(EntAllocateCursor(m_view, &cursor), "Allocate");
  m_cursor = cursor;
}

void KEntCursor::Release() {
  if (m_cursor == 0) return;
  SUP_IGNORE_STATUS(EntReleaseCursor(m_view, m_cursor));
  m_cursor = 0;
}

void KEntCursor::Reset() {
  Release();
  m_pushes = 0;
  uint64_t cursor = 0;
  Check(EntAllocateCursor(m_view, &cursor), "Reset");
  m_cursor = cursor;
}

KEntCursor& KEntCursor::operator++(int) {
  Check(EntPushCursor(m_view, m_cursor), "operator++");
  ++m_pushes;
  return *this;
}

KEntCursor& KEntCursor::operator--(int) {
  if (m_pushes == 0) return *this;
  --m_pushes;
  Check(EntPopCursor(m_view, m_cursor), "operator--");
  return *this;
}

// ---- Object walk ----

KEntObjectEnum::KEntObjectEnum(char const* name)
    : KB::KBase(name, true),
      m_current{},
      m_path("KEntPath"),
      m_state(2),
      m_skip(false),
      m_recursive(false),
      m_view("KEntView"),
      m_cursor("KEntCursor"),
      m_filterFlags(0) {}

KEntObjectEnum::KEntObjectEnum(KEntView const& view, _tagGuid const& parentId,
                               unsigned int filterFlags, bool recursive, char const* name)
    : KEntObjectEnum(name) {
  KEntObjectEnum::Begin(view, parentId, filterFlags, recursive);
}

KEntObjectEnum::~KEntObjectEnum() {
  KEntObjectEnum::End();
}

void KEntObjectEnum::Begin(KEntView const& view, _tagGuid const& parentId, unsigned int filterFlags,
                           bool recursive) {
  End();
  m_view = view;
  m_cursor.Allocate(m_view);
  std::memset(&m_current, 0, sizeof m_current);
  m_cursor.Reset();
  m_filterFlags = filterFlags;
  m_recursive = recursive;
  m_state = 0;
  m_skip = false;
  CreateFindStack(parentId);
}

KEntPath KEntObjectEnum::GetCurrentObjectPath() {
  m_path.GetPath(m_view, m_current.objectId, 0);
  return m_path;
}

void KEntObjectEnum::End() {
  bool popping = true;
  while (!m_stack.empty()) {
    std::unique_ptr<_tagFIND_STACK> entry = std::move(m_stack.back());
    m_stack.pop_back();
    if (!popping) continue;
    try {
      PopFindStack(*entry);
    } catch (KB::KError const& error) {
      Msg(KB::TRACE_CRITICAL, "Dtb++: %s: a walk ended without its cursor pop: %u",
          GetDerivedName(), error.GetCcode());
      popping = false;
    } catch (std::exception const&) {
      Msg(KB::TRACE_CRITICAL, "Dtb++: %s: a walk ended without its cursor pop", GetDerivedName());
      popping = false;
    }
  }
  m_state = 2;
  m_skip = false;
}

void KEntObjectEnum::Skip() {
  if (IsContainer(m_current) && m_state == 0) m_skip = true;
}

void KEntObjectEnum::PushFindStack(_tagFIND_STACK& entry) {
  m_cursor++;
  auto kept = std::make_unique<_tagFIND_STACK>(entry);
  m_stack.push_back(std::move(kept));
}

void KEntObjectEnum::PopFindStack(_tagFIND_STACK const&) {
  m_cursor--;
}

void KEntObjectEnum::CreateFindStack(_tagGuid const& id) {
  _tagDTBOBJECT record{};
  Check(EntGetObject(m_view, &id, m_filterFlags, &record), "CreateFindStack");
  CreateFindStack(record);
}

void KEntObjectEnum::CreateFindStack(_tagDTBOBJECT const& record) {
  auto entry = std::make_unique<_tagFIND_STACK>();
  entry->parent = record;
  PushFindStack(*entry);
}

unsigned int KEntObjectEnum::HandleError(unsigned int status) const {
  if (status == SVC_OK || status == SVC_NOT_FOUND) return status;
  KB_RAISE(KB::TRACE_CRITICAL, status, "HandleError");
}

// True when a child was fetched into the entry and made current.
bool KEntObjectEnum::Fetch(_tagFIND_STACK& entry) {
  uint32_t status = SVC_NOT_FOUND;
  if (m_state == 0) {
    if (m_skip) {
      m_skip = false;
    } else {
      status = EntGetFirstChildObjectEx(m_view, m_cursor, &entry.parent.objectId, m_filterFlags,
                                        &entry.child);
      if (status == SVC_OK) m_state = 1;
    }
  } else if (m_state == 1) {
    status = EntGetNextChildObjectEx(m_view, m_cursor, m_filterFlags, &entry.child);
  }
  if (status == SVC_OK) {
    m_current = entry.child;
    return true;
  }
  HandleError(status);
  m_state = 2;
  return false;
}

bool KEntObjectEnum::Enum() {
  while (!m_stack.empty()) {
    _tagFIND_STACK& entry = *m_stack.back();
    // A failing request leaves the entry on the stack, so End still pops its cursor level.
    if (!Fetch(entry)) {
      std::unique_ptr<_tagFIND_STACK> done = std::move(m_stack.back());
      m_stack.pop_back();
      PopFindStack(*done);
      m_state = 1;
      if (done->reportAfter) {
        m_current = done->parent;
        return true;
      }
      continue;
    }
    if (!IsContainer(entry.child) || !m_recursive) return true;
    if (m_stack.size() >= MAX_LEVELS) {
      Msg(KB::TRACE_CRITICAL, "Dtb++: %s: \"%s\" not entered: the walk is %u levels deep",
          GetDerivedName(), entry.child.name, MAX_LEVELS);
      return true;
    }
    const _tagDTBOBJECT child = entry.child;
    m_state = 0;
    CreateFindStack(child);
    if (m_stack.back()->reportAfter) continue;
    return true;
  }
  return false;
}

// ---- Typed walks ----

KEntJobEnum::KEntJobEnum(char const* name) : KEntObjectEnum(name) {}

KEntJobEnum::KEntJobEnum(KEntView const& jobView, char const* name) : KEntObjectEnum(name) {
  Begin(jobView);
}

KEntJobEnum::KEntJobEnum(KEntView const& jobView, KObjId const& id, bool recursive,
                         char const* name)
    : KEntObjectEnum(name) {
  Begin(jobView, id, recursive);
}

void KEntJobEnum::Begin(KEntView const& jobView) {
  KEntObjectEnum::Begin(jobView, KEntUtil::GetFixedObjectId(KEntUtil::FIXED_NETWORK), kJobFilter,
                        true);
}

void KEntJobEnum::Begin(KEntView const& jobView, KObjId const& id, bool recursive) {
  KEntObjectEnum::Begin(jobView, id, kJobFilter, recursive);
}

void KEntJobEnum::PushFindStack(_tagFIND_STACK& entry) {
  if (entry.parent.classId == kVssAgentManager) entry.reportAfter = true;
  KEntObjectEnum::PushFindStack(entry);
}

void KEntJobEnum::Skip() {
  if (m_current.classId == kVssAgentManager) return;
  KEntObjectEnum::Skip();
}

bool KEntJobEnum::Enum() {
  while (KEntObjectEnum::Enum()) {
    if (IsContainer(m_current)) {
      if ((m_current.flags & kHoldsSelection) != 0) return true;
      Skip();
      continue;
    }
    if ((m_current.flags & kSelected) != 0) return true;
  }
  return false;
}

KEntHostEnum::KEntHostEnum(KEntView const& view, char const* name) : KEntObjectEnum(name) {
  Begin(view);
}

void KEntHostEnum::Begin(KEntView const& view) {
  KEntObjectEnum::Begin(view, KEntUtil::GetFixedObjectId(KEntUtil::FIXED_NETWORK), 0, true);
}

bool KEntHostEnum::Enum() {
  while (KEntObjectEnum::Enum()) {
    if (m_current.classId == kMachine) return true;
    if (m_current.classId == kFileSystem) Skip();
  }
  return false;
}

KEntExchangeEnum::KEntExchangeEnum(char const* name) : KEntObjectEnum(name) {}

KEntExchangeEnum::KEntExchangeEnum(KEntView const& view, KEntPath const& path, char const* name)
    : KEntObjectEnum(name) {
  Begin(view, path);
}

void KEntExchangeEnum::Begin(KEntView const& view, KEntPath const& path) {
  KEntObjectEnum::Begin(view, path.GetObjectId(view, true), 0, true);
}

bool KEntExchangeEnum::Enum() {
  while (KEntObjectEnum::Enum()) {
    if (m_current.classId >= 1601 && m_current.classId <= 1607) return true;
    if (m_current.classId == kFileSystem) Skip();
  }
  return false;
}

KEntSqlEnum::KEntSqlEnum(char const* name) : KEntObjectEnum(name) {}

KEntSqlEnum::KEntSqlEnum(KEntView const& view, KEntPath const& path, char const* name)
    : KEntObjectEnum(name) {
  Begin(view, path);
}

void KEntSqlEnum::Begin(KEntView const& view, KEntPath const& path) {
  KEntObjectEnum::Begin(view, path.GetObjectId(view, true), 0, true);
}

bool KEntSqlEnum::Enum() {
  while (KEntObjectEnum::Enum()) {
    if (m_current.classId == 1569 || m_current.classId == 1570) return true;
    if (m_current.classId == kFileSystem) Skip();
  }
  return false;
}

// ---- Selection points ----

KEntSelectionPointEnum::KEntSelectionPointEnum(char const* name)
    : KB::KBase(name, true),
      m_view("KEntView"),
      m_path("KEntPath"),
      m_object{},
      m_next(0),
      m_currentEntry(nullptr) {}

KEntSelectionPointEnum::KEntSelectionPointEnum(KEntView const& view, char const* name)
    : KEntSelectionPointEnum(name) {
  Begin(view);
}

KEntSelectionPointEnum::KEntSelectionPointEnum(KEntView const& view, KObjId const& hostId,
                                               char const* name)
    : KEntSelectionPointEnum(name) {
  Begin(view, hostId);
}

KEntSelectionPointEnum::~KEntSelectionPointEnum() = default;

void KEntSelectionPointEnum::Begin(KEntView const& view) {
  End();
  _tagDTBSELPOINT* points = nullptr;
  const uint32_t status = EntGetSelectionPoints(view, &points);
  if (status != SVC_OK) {
    if (points != nullptr) SUP_IGNORE_STATUS(Rel_SvcReleaseMemory(points));
    KB_RAISE(KB::TRACE_CRITICAL, status, "Begin");
  }
  if (points != nullptr) {
    uint32_t size = 0;
    const uint32_t sized = SvcGetMemorySize(points, &size);
    if (sized == SVC_OK) m_points.assign(points, points + size / sizeof *points);
    SUP_IGNORE_STATUS(Rel_SvcReleaseMemory(points));
    Check(sized, "Begin");
  }
  m_host = KObjId();
  m_view = view;
}

void KEntSelectionPointEnum::Begin(KEntView const& view, KObjId const& hostId) {
  Begin(view);
  m_host = hostId;
}

bool KEntSelectionPointEnum::Enum() {
  while (m_next < m_points.size()) {
    m_currentEntry = &m_points[m_next++];
    m_object.classId = 0;
    if (IsCurrentEntryOnHost()) return true;
  }
  return false;
}

bool KEntSelectionPointEnum::IsCurrentEntryOnHost() const {
  if (!m_host.IsValid()) return true;
  const _tagDTBSELPOINT& entry = Current("IsCurrentEntryOnHost");
  const KObjId host = KEntUtil::GetHostObjectId(m_view, KObjId(entry.objectId));
  const _tagGuid wanted = m_host;
  return host == wanted;
}

_tagDTBSELPOINT const& KEntSelectionPointEnum::Current(char const* operation) const {
  if (m_currentEntry == nullptr) KB_RAISE(KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, operation);
  return *m_currentEntry;
}

bool KEntSelectionPointEnum::IsSelected() const {
  return (Current("IsSelected").flags & kSelected) != 0;
}

_tagDTBOBJECT const& KEntSelectionPointEnum::Object() const {
  const _tagDTBSELPOINT& entry = Current("GetObject");
  if (m_object.classId == 0) m_object = KEntUtil::GetObject(m_view, KObjId(entry.objectId), 0);
  return m_object;
}

unsigned int KEntSelectionPointEnum::GetClassId() const {
  return Object().classId;
}

unsigned int KEntSelectionPointEnum::GetFlags() const {
  return Object().flags;
}

KEntPath const& KEntSelectionPointEnum::GetPath() const {
  m_path.GetPath(m_view, Current("GetPath").objectId, 0);
  return m_path;
}

void KEntSelectionPointEnum::End() {
  m_points.clear();
  m_next = 0;
  m_currentEntry = nullptr;
  m_object.classId = 0;
}

// ---- Alerts ----

KEntAlertEnum::KEntAlertEnum(SVC_HANDLE viewHandle, char const* name)
    : KB::KBase(name, true), m_current{}, m_currentKey(0), m_view(viewHandle) {
  m_at = m_alerts.end();
}

KEntAlertEnum::KEntAlertEnum(SVC_HANDLE viewHandle, _tagGuid const& objectId, char const* name)
    : KEntAlertEnum(viewHandle, name) {
  Begin(objectId);
}

KEntAlertEnum::~KEntAlertEnum() = default;

uint32_t KEntAlertEnum::Take(SVC_HANDLE alert, _tagDTBALERT_RQU const* record, void* user) {
  try {
    static_cast<KEntAlertEnum*>(user)->m_alerts[alert] = *record;
  } catch (std::bad_alloc const&) {
    return SVC_NO_MEMORY;
  }
  return SVC_OK;
}

void KEntAlertEnum::Begin(_tagGuid const& objectId) {
  m_alerts.clear();
  m_at = m_alerts.end();
  const uint32_t status = EntEnumAlerts(m_view, &objectId, Take, this);
  if (status != SVC_OK && status != SVC_NOT_FOUND) {
    m_alerts.clear();
    m_at = m_alerts.end();
    KB_RAISE(KB::TRACE_SUP_EXC, status, "Begin");
  }
  m_at = m_alerts.begin();
}

bool KEntAlertEnum::Enum() {
  if (m_at == m_alerts.end()) return false;
  m_currentKey = m_at->first;
  m_current = m_at->second;
  ++m_at;
  return true;
}

}  // namespace DTB
