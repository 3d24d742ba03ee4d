// The component record: filled from a writer's metadata for a backup or from the backup's
// document for a restore, and printed into the log.
#include "kcomponent.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "kvsstext.h"
#include "kwriter.h"
#include "sup/thread.h"
#include "winapi.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kcomponent";
// The system's own status that a plain file may fail with and still be passed over.
constexpr uint32_t kStatusFileSkipped = 205;

int Flag(bool flag) {
  return flag ? 1 : 0;
}

// Where access is denied (and for plain files the system's status 205) the file is passed over.
bool Skippable(KB::KError const& error, int32_t type) {
  // The error's type is checked along with its code, because the same number means something else
  // in another error family. Access denied passes over a file of any descriptor type, while status
  // 205 does so only for plain files: a database file failing with 205 still ends the
  // initialisation.
  if (error.GetType() == KB::KErrorBase::WIN32_ERROR &&
      error.GetOriginalCcode() == ERROR_ACCESS_DENIED) {
    return true;
  }
  return type == kDescriptorFile && error.GetType() == KB::KErrorBase::KB_ERROR &&
         error.GetOriginalCcode() == kStatusFileSkipped;
}

}  // namespace

// Line breaks are removed without a space in their place and a backslash becomes a spaced dash, so
// a caption of Data, line break, Store\Main gives DataStore - Main on one line.
KB::KString CleanCaption(KB::KString const& caption) {
  KB::KString clean = caption;
  clean.Replace("\r", "");
  clean.Replace("\n", "");
  clean.Replace("\\", " - ");
  return clean;
}

KComponent::KComponent(char const* name) : KBase(name, true) {}

KComponent::~KComponent() = default;

void KComponent::AddRef() {
  SUP_IGNORE_STATUS(SvcAtomicInc(&m_references));
}

void KComponent::Release() {
  // The drop to zero deletes the record, so it must have been created with new, and a caller may
  // not touch it after giving up its own reference.
  if (SvcGetAtomicDec(&m_references) == 0) delete this;
}

uint32_t KComponent::GetReferenceCount() const {
  // atomic_ref needs a non-const object, hence the cast; the count is only read. The value may be
  // out of date as soon as it is returned if other threads hold references.
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(m_references)).load();
}

void KComponent::SetFullPath() {
  m_fullPath = AppendSep(m_logicalPath) + m_name;
  // The full path always starts with a backslash: logical path A\B and name C give \A\B\C, and a
  // name C without a logical path gives \C. The empty test comes first so that the first character
  // is read only when there is one.
  if (m_fullPath.IsEmpty() || m_fullPath[0] != '\\') m_fullPath = KB::KString("\\") + m_fullPath;
}

template <typename Get>
void KComponent::AddFiles(KClientCtxBase* context, unsigned count, int32_t type, Get get) {
  static constexpr char kMethod[] = "KComponent::InitializeForBackup";
  for (unsigned i = 0; i < count; ++i) {
    // Checked before each file, since a component may list many and the cancellation leaves by
    // exception.
    context->CheckCancel();
    IVssWMFiledesc* file = nullptr;
    CheckResult(get(i, &file), kMethod, __LINE__, kSource);
    const Held<IVssWMFiledesc> held{file};
    // The descriptor belongs to this pass until it is fully initialised. One that is skipped or
    // fails is destroyed here and never reaches the component's list.
    auto descriptor = std::make_unique<KFileDescriptor>();
    try {
      descriptor->Initialize(context, file, type);
    } catch (KB::KError const& error) {
      if (Skippable(error, type)) continue;
      throw;
    }
    m_files.push_back(std::move(descriptor));
  }
}

void KComponent::InitializeForBackup(KWriter const* writer, KClientCtxBase* context,
                                     IVssWMComponent* component) {
  static constexpr char kMethod[] = "KComponent::InitializeForBackup";
  PVSSCOMPONENTINFO info = nullptr;
  // The service allocates the information, so the result is checked before the guard below takes
  // charge of giving it back.
  CheckResult(component->GetComponentInfo(&info), kMethod, __LINE__, kSource);
  // The information is given back on every path, listings included.
  struct Free {
    IVssWMComponent* component;
    PVSSCOMPONENTINFO info;
    ~Free() { (void)component->FreeComponentInfo(info); }
  } const free{component, info};
  m_writerId = writer->GetWriterId();
  m_writerName = writer->GetName();
  // The service may leave any of these strings null; each is then read as an empty text.
  m_logicalPath = KB::KString(reinterpret_cast<unsigned short const*>(
      info->bstrLogicalPath != nullptr ? info->bstrLogicalPath : u""));
  m_name = KB::KString(reinterpret_cast<unsigned short const*>(
      info->bstrComponentName != nullptr ? info->bstrComponentName : u""));
  m_caption = CleanCaption(KB::KString(reinterpret_cast<unsigned short const*>(
      info->bstrCaption != nullptr ? info->bstrCaption : u"")));
  m_type = static_cast<uint32_t>(info->type);
#if KR_VAM_VSS == 51
  // The older interface's information lacks these three fields, so they get fixed values and the
  // record reads the same in both builds.
  m_restoreMetadata = false;
  m_flags = 0;
  m_selectableForRestore = false;
#else
  m_restoreMetadata = info->bRestoreMetadata;
  m_flags = info->dwComponentFlags;
  m_selectableForRestore = info->bSelectableForRestore;
#endif
  m_selectable = info->bSelectable;
  m_notify = info->bNotifyOnBackupComplete;
  // Needs the logical path and the name, so it comes after both are set.
  SetFullPath();
  // A listing needs only the component's description, so it ends with no file descriptors and
  // without the cost of asking for each file.
  if (context->GetKind() == kContextListing) return;
  // The list keeps the order plain files, database files, log files. With two, one and one of them
  // and none skipped, it holds four descriptors in that order.
  AddFiles(context, info->cFileCount, kDescriptorFile,
           [component](UINT i, IVssWMFiledesc** file) { return component->GetFile(i, file); });
  AddFiles(
      context, info->cDatabases, kDescriptorDatabase,
      [component](UINT i, IVssWMFiledesc** file) { return component->GetDatabaseFile(i, file); });
  AddFiles(context, info->cLogFiles, kDescriptorLog, [component](UINT i, IVssWMFiledesc** file) {
    return component->GetDatabaseLogFile(i, file);
  });
}

// Only the identity, type and backup metadata come from the stored document. The caption, the
// selectable and notify flags and the file list are not touched here.
void KComponent::InitializeForRestore(KWriter const* writer, KClientCtxBase*,
                                      IVssComponent* component) {
  static constexpr char kMethod[] = "KComponent::InitializeForRestore";
  m_writerId = writer->GetWriterId();
  m_writerName = writer->GetName();
  VSS_COMPONENT_TYPE type = VSS_CT_UNDEFINED;
  CheckResult(component->GetComponentType(&type), kMethod, __LINE__, kSource);
  m_type = static_cast<uint32_t>(type);
  BSTR text = nullptr;
  CheckResult(component->GetComponentName(&text), kMethod, __LINE__, kSource);
  m_name = TakeText(text);
  // Cleared before each call, so that a getter that succeeds without setting a string cannot leave
  // the previous one, already taken, to be read again.
  text = nullptr;
  CheckResult(component->GetLogicalPath(&text), kMethod, __LINE__, kSource);
  m_logicalPath = TakeText(text);
  SetFullPath();
  text = nullptr;
  CheckResult(component->GetBackupMetadata(&text), kMethod, __LINE__, kSource);
  m_backupMetadata = TakeText(text);
}

// Identity is the writer and the component's names and paths. Type, caption, flags and files are
// not compared, so records of the same component from a backup and from a restore can be equal.
bool KComponent::operator==(KComponent const& other) const {
  return m_name == other.m_name && m_writerName == other.m_writerName &&
         m_logicalPath == other.m_logicalPath && m_fullPath == other.m_fullPath &&
         std::memcmp(&m_writerId, &other.m_writerId, sizeof m_writerId) == 0;
}

// A reference may be null; it then counts nothing, and the destructor makes the same test.
KComponentRef::KComponentRef(KComponent* component) : m_component(component) {
  if (m_component != nullptr) m_component->AddRef();
}

KComponentRef::KComponentRef(KComponentRef const& other) : KComponentRef(other.m_component) {}

// The source is left null, so the count moves over unchanged and its destructor releases nothing.
KComponentRef::KComponentRef(KComponentRef&& other) noexcept
    : m_component(std::exchange(other.m_component, nullptr)) {}

// The argument is already a counted copy or a moved reference. After the swap it carries the old
// component and releases it on the way out, which makes self-assignment harmless.
KComponentRef& KComponentRef::operator=(KComponentRef other) noexcept {
  std::swap(m_component, other.m_component);
  return *this;
}

KComponentRef::~KComponentRef() {
  if (m_component != nullptr) m_component->Release();
}

KB::KLogBase& operator<<(KB::KLogBase& log, KComponent const& component) {
  // The name stands alone first because it finishes the line the caller's heading began; the
  // labelled fields follow, with flags as 0 or 1.
  log << component.GetName() << "\n";
  log << "    Name: " << component.GetName() << "\n";
  log << "    Logical path: " << component.GetLogicalPath() << "\n";
  log << "    Caption: " << component.GetCaption() << "\n";
  log << "    Full path: " << component.GetFullPath() << "\n";
  log << "    Component Type: " << component.GetComponentType() << "\n";
  log << "    Is selectable for backup: " << Flag(component.IsSelectableForBackup()) << "\n";
  log << "    Is selectable for restore: " << Flag(component.IsSelectableForRestore()) << "\n";
  log << "    Has Restore Metadata: " << Flag(component.HasRestoreMetadata()) << "\n";
  log << "    Notify on backup complete: " << Flag(component.NotifyOnBackupComplete()) << "\n";
  return log;
}

}  // namespace vam
