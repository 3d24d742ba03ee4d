// Catalog paths of the class client: the path record and its display text, the checks of
// records taken whole, and the path requests of the catalog.
#include "dtb++/kentpath.h"

#include <cstring>
#include <new>

#include "dtb++/kentcontext.h"
#include "dtb/host.h"
#include "dtb/status.h"
#include "sup++/kerror.h"
#include "sup/bytes.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace DTB {

namespace {

constexpr uint32_t kHeader = DTB_PATH_HEADER_BYTES;
constexpr uint32_t kLimit = KEntPath::BUFFER_BYTES;
constexpr uint32_t kSmallestComponent = 12;
constexpr uint32_t kNameRoom = DTB_COMPONENT_NAME_BYTES;
constexpr uint32_t kMachineClass = 1027;
constexpr uint32_t kTraceDtb = 100;
constexpr uint32_t kDisplayBytes = 4096;

std::unique_ptr<_tagDTBPATH> NewRecord() {
  return std::unique_ptr<_tagDTBPATH>(new _tagDTBPATH());
}

uint32_t Padded(uint32_t nameBytes) {
  return (DTB_COMPONENT_HEADER_BYTES + nameBytes + 3) & ~uint32_t{3};
}

[[noreturn]] void Fail(uint32_t status, char const* operation) {
  KB_RAISE(KB::TRACE_SUP_EXC, status, operation);
}

void Check(uint32_t status, char const* operation) {
  if (status != SVC_OK) Fail(status, operation);
}

bool SameName(char const* name, KB::KString const& wanted) {
  return wanted.IsEmpty() || wanted.Compare(name, false) == 0;
}

}  // namespace

uint32_t KEntPath::CheckRecord(void const* record, uint32_t present) {
  if (record == nullptr || present < kHeader) return SVC_BAD_ARGUMENT;
  auto const* at = static_cast<uint8_t const*>(record);
  const uint32_t length = bytes::GetU32(at);
  const uint32_t count = bytes::GetU32(at + 4);
  if (uint64_t{length} + kHeader > present || uint64_t{length} + kHeader > kLimit) {
    return SVC_BAD_ARGUMENT;
  }
  const uint8_t* components = at + kHeader;
  uint32_t offset = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (length - offset < kSmallestComponent) return SVC_BAD_ARGUMENT;
    const uint32_t room = std::min(length - offset - DTB_COMPONENT_HEADER_BYTES, kNameRoom);
    const void* end = std::memchr(components + offset + DTB_COMPONENT_HEADER_BYTES, 0, room);
    if (end == nullptr) return SVC_BAD_ARGUMENT;
    const auto name = static_cast<uint32_t>(static_cast<const uint8_t*>(end) -
                                            (components + offset + DTB_COMPONENT_HEADER_BYTES)) +
                      1;
    const uint32_t size = Padded(name);
    if (size > length - offset) return SVC_BAD_ARGUMENT;
    offset += size;
  }
  return offset == length ? SVC_OK : SVC_BAD_ARGUMENT;
}

KEntPath::KEntPath(char const* name)
    : KB::KBase(name, true),
      m_path(NewRecord()),
      m_scratchSize(0),
      m_known(false),
      m_valid(false),
      m_fromText(false) {}

KEntPath::KEntPath(_tagDTBCOMP const& component, char const* name) : KEntPath(name) {
  AddComponent(component);
}

KEntPath::KEntPath(KEntPath const& other) : KEntPath(other.GetDerivedName()) {
  Copy(other);
}

KEntPath::KEntPath(_tagDTBPATH const* record, unsigned int size, char const* name)
    : KEntPath(name) {
  Copy(record, size);
}

KEntPath::KEntPath(KB::KString const& text, char const* name) : KEntPath(name) {
  std::unique_ptr<_tagDTBPATH> cut = NewRecord();
  Check(EntGetPathFromString(text, kLimit, cut.get()), "KEntPath");
  m_path = std::move(cut);
  m_display = text;
  m_valid = true;
  m_fromText = true;
}

KEntPath::KEntPath(KEntView const& view, KB::KString const& displayPath, bool option,
                   char const* name)
    : KEntPath(name) {
  m_display = displayPath;
  try {
    UpdatePathFromDisplayPath(view, option);
  } catch (KB::KError const& error) {
    TraceFailure("Failed to construct from display path ", true, error.GetSummary());
    throw;
  }
}

KEntPath::KEntPath(KEntView const& view, _tagGuid const& id, unsigned int pathFlags,
                   char const* name)
    : KEntPath(name) {
  GetPath(view, id, pathFlags);
}

KEntPath::KEntPath(KEntView const& view, _tagDTBOBJECT const& object, unsigned int pathFlags,
                   char const* name)
    : KEntPath(name) {
  GetPath(view, object.objectId, pathFlags);
}

KEntPath::~KEntPath() = default;

void KEntPath::RequireValid(char const* operation) const {
  if (!m_valid) Fail(SVC_BAD_ARGUMENT, operation);
}

uint32_t KEntPath::Offset(unsigned int index, uint32_t* offset) const {
  const _tagDTBCOMP* component = nullptr;
  const uint32_t status = EntGetPathComponentPtr(m_path.get(), index, &component);
  if (status != SVC_OK) return status;
  *offset = static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(component) - m_path->components);
  return SVC_OK;
}

void KEntPath::Changed() {
  m_known = false;
  m_id.Nullify();
  m_display = KB::KString();
}

void KEntPath::TakeChecked(_tagDTBPATH const* record, uint32_t present, char const* operation) {
  Check(CheckRecord(record, present), operation);
  std::unique_ptr<_tagDTBPATH> copy = NewRecord();
  std::memcpy(copy.get(), record, record->length + kHeader);
  m_path = std::move(copy);
  m_valid = true;
}

void KEntPath::TraceFailure(char const* text, bool withDisplay, char const* error) const {
  if (SvcIsMessageEnabled(kTraceDtb) == 0) return;
  if (withDisplay) {
    Msg(kTraceDtb, "%s %s%s %s", GetDerivedName(), text, static_cast<char const*>(m_display),
        error);
  } else {
    Msg(kTraceDtb, "%s %s%s", GetDerivedName(), text, error);
  }
}

void KEntPath::Initialize(bool release) {
  if (release || m_path == nullptr) {
    m_path = NewRecord();
  } else {
    std::memset(m_path.get(), 0, sizeof *m_path);
  }
  m_valid = false;
  m_fromText = false;
  Changed();
}

void KEntPath::AddComponent(_tagDTBCOMP const& component) {
  Check(EntAppendPathComponent(m_path.get(), &component, kLimit), "AddComponent");
  m_valid = true;
  Changed();
}

KEntPath& KEntPath::operator+=(_tagDTBCOMP const& component) {
  AddComponent(component);
  return *this;
}

KEntPath& KEntPath::operator+=(KEntPath const& other) {
  if (&other == this) return *this;
  std::unique_ptr<_tagDTBPATH> joined = NewRecord();
  std::memcpy(joined.get(), m_path.get(), m_path->length + kHeader);
  for (unsigned int i = 0; i < other.GetComponentCount(); ++i) {
    Check(EntAppendPathComponent(joined.get(), &other.GetComponent(i), kLimit), "AddComponent");
  }
  m_path = std::move(joined);
  m_valid = true;
  Changed();
  return *this;
}

void KEntPath::SetComponent(unsigned int index, _tagDTBCOMP const& component) {
  uint32_t offset = 0;
  Check(Offset(index, &offset), "SetComponent");
  auto* old = reinterpret_cast<_tagDTBCOMP*>(m_path->components + offset);
  const uint32_t oldBytes = EntGetPathComponentLength(old);
  const uint32_t newBytes = EntGetPathComponentLength(&component);
  const uint64_t whole = uint64_t{kHeader} + m_path->length - oldBytes + newBytes;
  if (whole > kLimit) Fail(DTB_STATUS_NO_ROOM, "SetComponent");
  const uint32_t tail = m_path->length - offset - oldBytes;
  std::memmove(m_path->components + offset + newBytes, m_path->components + offset + oldBytes,
               tail);
  std::memcpy(m_path->components + offset, &component, newBytes);
  m_path->length = m_path->length - oldBytes + newBytes;
  Changed();
}

void KEntPath::SetHostComponent(_tagDTBCOMP const& component) {
  SetComponent(GetHostComponentIndex(), component);
}

void KEntPath::RemoveComponent(unsigned int index) {
  const unsigned int count = GetComponentCount();
  if (index >= count) return;
  KEntPath rebuilt(GetDerivedName());
  for (unsigned int i = 0; i < count; ++i) {
    if (i != index) rebuilt.AddComponent(GetComponent(i));
  }
  Copy(rebuilt);
}

void KEntPath::TruncateComponentCount(unsigned int count) {
  if (!m_valid || m_path->count < count) Fail(SVC_BAD_ARGUMENT, "TruncateComponentCount");
  if (count < m_path->count) {
    uint32_t offset = 0;
    Check(Offset(count, &offset), "TruncateComponentCount");
    std::memset(m_path->components + offset, 0, m_path->length - offset);
    m_path->length = offset;
    m_path->count = count;
    Changed();
  }
  UpdateDisplayPath();
}

void KEntPath::Copy(KEntPath const& other) {
  if (&other == this) return;
  std::unique_ptr<_tagDTBPATH> copy = NewRecord();
  std::memcpy(copy.get(), other.m_path.get(), other.m_path->length + kHeader);
  m_path = std::move(copy);
  m_id = other.m_id;
  m_known = other.m_known;
  m_valid = other.m_valid;
  m_fromText = other.m_fromText;
  m_display = other.m_display;
}

void KEntPath::Copy(_tagDTBPATH const* record, unsigned int size) {
  TakeChecked(record, size, "Copy");
  m_fromText = false;
  Changed();
}

KEntPath& KEntPath::operator=(KEntPath const& other) {
  Copy(other);
  return *this;
}

_tagDTBPATH* KEntPath::GetBuffer(unsigned int size) {
  if (size > kLimit) Fail(SVC_BAD_ARGUMENT, "GetBuffer");
  m_scratch = NewRecord();
  m_scratchSize = size;
  return m_scratch.get();
}

void KEntPath::PutBuffer() {
  if (m_scratch == nullptr) Fail(SVC_BAD_ARGUMENT, "PutBuffer");
  TakeChecked(m_scratch.get(), m_scratchSize, "PutBuffer");
  m_scratch.reset();
  m_scratchSize = 0;
  m_fromText = false;
  Changed();
}

unsigned int KEntPath::GetComponentCount() const {
  return m_valid ? m_path->count : 0;
}

_tagDTBCOMP const& KEntPath::GetComponent(unsigned int index) const {
  RequireValid("GetComponent");
  const _tagDTBCOMP* component = nullptr;
  Check(EntGetPathComponentPtr(m_path.get(), index, &component), "GetComponent");
  return *component;
}

_tagDTBCOMP& KEntPath::GetComponent(unsigned int index) {
  return const_cast<_tagDTBCOMP&>(static_cast<KEntPath const&>(*this).GetComponent(index));
}

unsigned int KEntPath::GetComponentLength(unsigned int index) const {
  RequireValid("GetComponentLength");
  return EntGetPathComponentLength(&GetComponent(index));
}

unsigned int KEntPath::GetRemainingComponentLength(unsigned int index) const {
  RequireValid("GetRemainingComponentLength");
  uint32_t offset = 0;
  Check(Offset(index, &offset), "GetRemainingComponentLength");
  return m_path->length - offset - GetComponentLength(index);
}

_tagDTBCOMP const& KEntPath::GetLeafComponent() const {
  RequireValid("GetLeafComponent");
  if (m_path->count == 0) Fail(DTB_STATUS_NO_COMPONENT, "GetLeafComponent");
  return GetComponent(m_path->count - 1);
}

_tagDTBCOMP& KEntPath::GetLeafComponent() {
  return const_cast<_tagDTBCOMP&>(static_cast<KEntPath const&>(*this).GetLeafComponent());
}

KEntPath KEntPath::GetComponentPath(unsigned int index) const {
  if (!m_valid || index >= m_path->count) Fail(SVC_BAD_ARGUMENT, "GetComponentPath");
  KEntPath part(*this);
  part.m_fromText = false;
  part.TruncateComponentCount(index + 1);
  return part;
}

_tagDTBCOMP const* KEntPath::FindComponentByClassId(unsigned int after,
                                                    unsigned int classId) const {
  for (unsigned int i = after + 1; i < GetComponentCount(); ++i) {
    _tagDTBCOMP const& component = GetComponent(i);
    if (component.classId == classId) return &component;
  }
  return nullptr;
}

_tagDTBCOMP* KEntPath::FindComponentByClassId(unsigned int after, unsigned int classId) {
  return const_cast<_tagDTBCOMP*>(
      static_cast<KEntPath const&>(*this).FindComponentByClassId(after, classId));
}

unsigned int KEntPath::FindComponentIndex(unsigned int after, unsigned int classId,
                                          KB::KString const& name) const {
  for (unsigned int i = after + 1; i < GetComponentCount(); ++i) {
    _tagDTBCOMP const& component = GetComponent(i);
    if (component.classId == classId && SameName(component.name, name)) return i;
  }
  return NOT_FOUND;
}

unsigned int KEntPath::FindComponentIndex(unsigned int classA, KB::KString const& nameA,
                                          unsigned int classB, KB::KString const& nameB) const {
  const unsigned int first = FindComponentIndex(0, classA, nameA);
  if (first == NOT_FOUND) return NOT_FOUND;
  return FindComponentIndex(first, classB, nameB);
}

unsigned int KEntPath::FindComponentIndex(unsigned int classA, KB::KString const& nameA,
                                          unsigned int classB, KB::KString const& nameB,
                                          unsigned int classC, KB::KString const& nameC) const {
  const unsigned int second = FindComponentIndex(classA, nameA, classB, nameB);
  if (second == NOT_FOUND) return NOT_FOUND;
  return FindComponentIndex(second, classC, nameC);
}

unsigned int KEntPath::GetHostComponentIndex() const {
  RequireValid("GetHostComponentIndex");
  for (unsigned int i = 0; i < m_path->count; ++i) {
    if (GetComponent(i).classId == kMachineClass) return i;
  }
  Fail(SVC_NOT_FOUND, "GetHostComponentIndex");
}

_tagDTBCOMP const& KEntPath::GetHostComponent() const {
  return GetComponent(GetHostComponentIndex());
}

KB::KString KEntPath::GetHostComponentName() const {
  return KB::KString(GetHostComponent().name);
}

KEntPath::operator KB::KString() const {
  if (!m_valid) return KB::KString();
  if (m_display.IsEmpty()) UpdateDisplayPath();
  return m_display;
}

KEntPath::operator _tagDTBPATH const*() const {
  if (!m_valid) Fail(SVC_BAD_ARGUMENT, "operator const DTBPATH *");
  return m_path.get();
}

void KEntPath::UpdateDisplayPath() const {
  RequireValid("UpdateDisplayPath");
  m_display = ConvertToDisplayPath(m_path.get(), 0, false);
}

KB::KString KEntPath::ConvertToDisplayPath(unsigned int classId, bool skipMatch) const {
  RequireValid("ConvertToDisplayPath");
  return ConvertToDisplayPath(m_path.get(), classId, skipMatch);
}

KB::KString KEntPath::ConvertToDisplayPath(void const* record, unsigned int classId,
                                           bool skipMatch) {
  std::unique_ptr<char[]> text(new char[kDisplayBytes]());
  Check(EntConvertToDisplayPathEx(static_cast<_tagDTBPATH const*>(record), classId,
                                  skipMatch ? 1 : 0, kDisplayBytes, text.get()),
        "ConvertToDisplayPath");
  return KB::KString(text.get());
}

void KEntPath::UpdatePathFromDisplayPath(KEntView const& view, bool option) {
  try {
    std::unique_ptr<_tagDTBPATH> reply = NewRecord();
    _tagGuid id{};
    Check(EntGetPathFromDisplayPathEx(view, m_display, kLimit, option ? 1 : 0, reply.get(), &id),
          "UpdatePathFromDisplayPath");
    KB::KString display = m_display;
    TakeChecked(reply.get(), kLimit, "UpdatePathFromDisplayPath");
    m_display = display;
    m_id = id;
    m_known = true;
  } catch (KB::KError const& error) {
    TraceFailure("Failed to update path from display path ", true, error.GetSummary());
    throw;
  }
}

void KEntPath::Normalize(KEntView const& view, bool option) {
  RequireValid("Normalize");
  if (!m_fromText) return;
  try {
    if (m_display.IsEmpty()) UpdateDisplayPath();
    UpdatePathFromDisplayPath(view, option);
    m_fromText = false;
  } catch (KB::KError const& error) {
    TraceFailure("Failed to normalize path ", false, error.GetSummary());
    throw;
  }
}

KB::KString KEntPath::ExpandDisplayPath(KEntView const& view, KB::KString const& displayPath) {
  std::unique_ptr<char[]> text(new char[kDisplayBytes]());
  Check(EntExpandDisplayPath(view, displayPath, kDisplayBytes, text.get()), "ExpandDisplayPath");
  return KB::KString(text.get());
}

KObjId KEntPath::GetHostObjectIdFromDisplayPath(KEntView const& view,
                                                KB::KString const& displayPath) {
  _tagGuid id{};
  Check(EntDetermineHostObjectIdFromDisplayPath(view, displayPath, &id),
        "GetHostObjectIdFromDisplayPath");
  return KObjId(id);
}

void KEntPath::GetPath(KEntView const& view, _tagGuid const& id, unsigned int pathFlags) {
  std::unique_ptr<_tagDTBPATH> reply = NewRecord();
  Check(EntGetPathEx(view, &id, nullptr, DTB_NO_STOP_CLASS, pathFlags, kLimit, reply.get()),
        "GetPath");
  TakeChecked(reply.get(), kLimit, "GetPath");
  m_fromText = false;
  m_display = KB::KString();
  m_id = id;
  m_known = true;
}

KObjId KEntPath::GetObjectId() const {
  if (!m_known) Fail(SVC_BAD_ARGUMENT, "GetObjectId");
  return KObjId(m_id);
}

KObjId KEntPath::GetObjectId(KEntView const& view, bool option) const {
  RequireValid("GetObjectId");
  if (m_known) return KObjId(m_id);
  _tagGuid id{};
  const uint32_t status = EntMapPathToObjectIdEx(view, m_path.get(), option ? 1 : 0, &id);
  if (status != SVC_OK) {
    try {
      UpdateDisplayPath();
      Fail(status, "GetObjectId");
    } catch (KB::KError const& error) {
      TraceFailure("Failed to map path to object id ", true, error.GetSummary());
      throw;
    }
  }
  m_id = id;
  m_known = true;
  return KObjId(id);
}

void KEntPath::Load(KEntView const& view) {
  RequireValid("Load");
  _tagGuid id{};
  Check(EntMapPathToObjectIdEx(view, m_path.get(), 1, &id), "Load");
  m_id = id;
  m_known = true;
}

void KEntPath::Load(KEntView const& view) const {
  RequireValid("Load");
  _tagGuid id{};
  Check(EntMapPathToObjectIdEx(view, m_path.get(), 1, &id), "Load");
}

_tagDTBOBJECT KEntPath::GetObject(KEntView const& view, bool option, unsigned int flags) const {
  const KObjId id = GetObjectId(view, option);
  _tagDTBOBJECT record{};
  _tagGuid raw = id;
  Check(EntGetObject(view, &raw, flags, &record), "GetObject");
  return record;
}

KObjId KEntPath::GetHostObjectId(KEntView const& view) const {
  if (m_fromText) Fail(SVC_BAD_ARGUMENT, "GetHostObjectId");
  const unsigned int host = GetHostComponentIndex();
  KEntPath machine(GetDerivedName());
  for (unsigned int i = 0; i <= host; ++i) machine.AddComponent(GetComponent(i));
  return machine.GetObjectId(view, false);
}

KObjId KEntPath::AddPath(KEntView const& view) const {
  if (m_fromText) Fail(SVC_BAD_ARGUMENT, "AddPath");
  RequireValid("AddPath");
  _tagGuid id{};
  Check(EntAddDtbPath(view, m_path.get(), nullptr, &id), "AddPath");
  return KObjId(id);
}

}  // namespace DTB
