// The client context's restore: the document stored with the backup read back and the service's
// restore initialised from it, the writers' components rebuilt from it, the objects' selections,
// options, new targets and subcomponents handed on, and the writers told before the restore
// writes their data and after.
#include <tinyxml.h>

#include <cstring>
#include <string>

#include "kclientctx.h"
#include "kvsstext.h"
#include "kxmltext.h"
#include "sup/status.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kclientctxrestore";
constexpr char kBackupTypeAttribute[] = "backupType";
// The writer states each step's check counts as failed.
constexpr uint32_t kIdentifyStates = 0x40;
constexpr uint32_t kPreRestoreStates = 0x2000;
constexpr uint32_t kPostRestoreStates = 0x4000;
constexpr uint32_t kRestoreNever = 1;  // VSS_WRE_NEVER
#if KR_VAM_VSS == 51
// The line the refused new target names, as the older build has always reported it.
constexpr unsigned kNoNewTargetLine = 2456;
#else
constexpr uint32_t kSchemaRestoreWithMove = 0x200;  // VSS_BS_WRITER_SUPPORTS_RESTORE_WITH_MOVE
#endif
// Elements of a stored document nest no deeper than this.
constexpr unsigned kDocumentDepth = 256;

constexpr struct {
  char const* name;
  uint32_t mode;
} kBackupTypes[] = {{"copy", kSnapCopy},
                    {"full", kSnapFull},
                    {"incremental", kSnapIncremental},
                    {"differential", kSnapDifferential}};

char const* Text(KB::KString const& text) {
  char const* bytes = static_cast<char const*>(text);
  return bytes != nullptr ? bytes : "";
}

LPCWSTR Wide(std::u16string const& text) {
  return reinterpret_cast<LPCWSTR>(text.c_str());
}

// A component as the service's calls name it; an empty logical path is none.
struct Named {
  explicit Named(KComponent const& component)
      : path(WideOf(component.GetLogicalPath())),
        name(WideOf(component.GetName())),
        type(static_cast<VSS_COMPONENT_TYPE>(component.GetComponentType())) {}
  LPCWSTR Path() const { return path.empty() ? nullptr : Wide(path); }
  LPCWSTR Name() const { return Wide(name); }

  std::u16string path;
  std::u16string name;
  VSS_COMPONENT_TYPE type;
};

// The snapshot mode of the document's backup type; false for a text that is not a document,
// has no root element, nests deeper than a document does or names no type this context knows
// (exact, case-sensitive names). The text is the string's own, up to its terminator.
bool BackupTypeOf(KB::KString const& document, uint32_t* mode) {
  if (!IsParsableXml(Text(document), kDocumentDepth)) return false;
  TiXmlDocument parsed;
  parsed.Parse(Text(document));
  if (parsed.Error()) return false;
  TiXmlElement const* root = parsed.RootElement();
  if (root == nullptr) return false;
  char const* value = root->Attribute(kBackupTypeAttribute);
  if (value == nullptr) return false;
  for (auto const& type : kBackupTypes) {
    if (std::strcmp(value, type.name) == 0) {
      *mode = type.mode;
      return true;
    }
  }
  return false;
}

// The error's summary line after a failure's own line, at the critical class.
void LogSummary(KB::KError const& error) {
  Msg(kTraceCritical, "KClientCtx %s", Text(error.GetSummary()));
}

}  // namespace

void KClientCtx::InitializeForRestore_Stage1(std::vector<KSysObjImp*> const& selected) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  CreateComponents("KClientCtx::InitializeForRestore_Stage1");
  m_cancelled.store(false);
  m_kind = kContextRestore;
  m_selected = selected;
}

void KClientCtx::InitializeForRestore_Stage2(KB::KString const& document) {
  static constexpr char kMethod[] = "KClientCtx::InitializeForRestore_Stage2";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_cancelled.store(false);
  m_document = document;
  ParseBackupComponentDocument();
  const std::u16string wide = WideOf(document);
  BSTR text = SysAllocString(Wide(wide));
  if (text == nullptr) Raise(kTraceCritical, SVC_NO_MEMORY, __LINE__, kSource, kMethod);
  const HRESULT initialized = Components(kMethod)->InitializeForRestore(text);
  SysFreeString(text);
  CheckResult(initialized, kMethod, __LINE__, kSource);
  if (IsWinpe()) return;
  GatherWriterMetadata();
  CheckWriterStatus(kMethod, kIdentifyStates);
  InitializeWriterMetadata(false);
  InitializeWriterMetadataForRestore();
}

void KClientCtx::ParseBackupComponentDocument() {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  uint32_t mode = kSnapCopy;
  if (!BackupTypeOf(m_document, &mode)) {
    Msg(kTraceVam, "KClientCtx Failed to parse backup component document:\n%s", Text(m_document));
    Raise(kTraceCritical, kStatusUnknownBackupType, __LINE__, kSource,
          "KClientCtx::ParseBackupComponentDocument");
  }
  m_snapMode = mode;
}

void KClientCtx::InitializeWriterMetadataForRestore() {
  static constexpr char kMethod[] = "KClientCtx::InitializeWriterMetadataForRestore";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  if (m_kind != kContextRestore)
    Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, kMethod);
  IVssBackupComponents* components = Components(kMethod);
  UINT count = 0;
  CheckResult(components->GetWriterComponentsCount(&count), kMethod, __LINE__, kSource);
  for (UINT index = 0; index < count && !IsCancelled(); ++index) {
    IVssWriterComponentsExt* writerComponents = nullptr;
    CheckResult(components->GetWriterComponents(index, &writerComponents), kMethod, __LINE__,
                kSource);
    Held<IVssWriterComponentsExt> held{writerComponents};
    GUID instance{};
    GUID writerId{};
    CheckResult(writerComponents->GetWriterInfo(&instance, &writerId), kMethod, __LINE__, kSource);
    KWriter* writer = nullptr;
    try {
      writer = FindWriterById(writerId);
    } catch (KB::KError const& error) {
      // A writer the machine does not run (or this restore does not select) is left out.
      if (error.GetOriginalCcode() == SVC_NOT_FOUND) continue;
      throw;
    }
    // The writer takes the reference over.
    held.pointer = nullptr;
    writer->InitializeComponentsForRestore(this, writerComponents);
  }
}

void KClientCtx::AddRestoreComponent(KWriter const* writer, KComponentRef const& component) {
  static constexpr char kMethod[] = "KClientCtx::AddComponent";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  if (writer->GetRestoreCondition() == kRestoreNever) return;
  try {
    LogRecord(kTraceVam, "Adding component for restore ", *writer);
    IVssBackupComponents* components = Components(kMethod);
    const Named named(*component);
#if KR_VAM_VSS != 51
    IVssBackupComponentsEx* extended = nullptr;
    if ((writer->GetBackupSchema() & kSchemaRestoreWithMove) != 0 &&
        components->QueryInterface(IID_IVssBackupComponentsEx,
                                   reinterpret_cast<void**>(&extended)) >= 0 &&
        extended != nullptr) {
      const Held<IVssBackupComponentsEx> heldExtended{extended};
      CheckResult(extended->SetSelectedForRestoreEx(writer->GetWriterId(), named.type, named.Path(),
                                                    named.Name(), true, writer->GetInstanceId()),
                  kMethod, __LINE__, kSource);
      return;
    }
#endif
    CheckResult(components->SetSelectedForRestore(writer->GetWriterId(), named.type, named.Path(),
                                                  named.Name(), true),
                kMethod, __LINE__, kSource);
  } catch (KB::KError const& error) {
    LogRecord(kTraceCritical, "Failed to add component for restore ", *writer);
    LogSummary(error);
    throw;
  }
}

// The service's object is only read here; the context's lock (recursive) is taken so that a
// teardown on another thread cannot free it under the call.
void KClientCtx::SetRestoreOptions(KComponentRef component, KB::KString const& options) {
  static constexpr char kMethod[] = "KClientCtx::SetRestoreOptions";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  const KB::KString text = KB::KString("Setting restore option ") + options + " for component ";
  LogRecord(kTraceCritical, Text(text), *component);
  try {
    const Named named(*component);
    const std::u16string wide = WideOf(options);
    CheckResult(Components(kMethod)->SetRestoreOptions(component->GetWriterId(), named.type,
                                                       named.Path(), named.Name(), Wide(wide)),
                kMethod, __LINE__, kSource);
  } catch (KB::KError const& error) {
    const KB::KString failed =
        KB::KString("Failed to set restore option ") + options + " for component ";
    LogRecord(kTraceCritical, Text(failed), *component);
    LogSummary(error);
    throw;
  }
}

void KClientCtx::AddNewTarget(KComponentRef component, KB::KString const& path,
                              KB::KString const& fileSpecification, bool recursive,
                              KB::KString const& alternatePath) {
  static constexpr char kMethod[] = "KClientCtx::AddNewTarget";
#if KR_VAM_VSS == 51
  // The older interface cannot send a component's files to a new target: nothing is sent.
  static_cast<void>(component);
  static_cast<void>(path);
  static_cast<void>(fileSpecification);
  static_cast<void>(recursive);
  static_cast<void>(alternatePath);
  Raise(kTraceCritical, SVC_NOT_SUPPORTED, kNoNewTargetLine, "ods/dd/vam/kclientctx", kMethod);
#else
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  const KB::KString text = KB::KString("Add new target for restoring to an alternate location ") +
                           alternatePath + " for component:\n";
  LogRecord(kTraceVam, Text(text), *component);
  try {
    const Named named(*component);
    const std::u16string widePath = WideOf(path);
    const std::u16string wideSpec = WideOf(fileSpecification);
    const std::u16string wideAlternate = WideOf(alternatePath);
    CheckResult(Components(kMethod)->AddNewTarget(component->GetWriterId(), named.type,
                                                  named.Path(), named.Name(), Wide(widePath),
                                                  Wide(wideSpec), recursive, Wide(wideAlternate)),
                kMethod, __LINE__, kSource);
  } catch (KB::KError const& error) {
    const KB::KString failed =
        KB::KString("Failed to add new target ") + alternatePath + " for restore for component:\n";
    const KB::KString tail = KB::KString("Error:\n") + error.GetSummary();
    LogRecord(kTraceCritical, Text(failed), *component, Text(tail));
    throw;
  }
#endif
}

void KClientCtx::AddRestoreSubcomponent(KComponentRef component, KB::KString const& subLogicalPath,
                                        KB::KString const& subName) {
  static constexpr char kMethod[] = "KClientCtx::AddRestoreSubcomponent";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  const KB::KString text = KB::KString("Adding subcomponent ") + subLogicalPath + " Name " +
                           subName + " For component:\n";
  LogRecord(kTraceVam, Text(text), *component);
  try {
    const Named named(*component);
    const std::u16string widePath = WideOf(subLogicalPath);
    const std::u16string wideName = WideOf(subName);
    CheckResult(Components(kMethod)->AddRestoreSubcomponent(component->GetWriterId(), named.type,
                                                            named.Path(), named.Name(),
                                                            Wide(widePath), Wide(wideName), false),
                kMethod, __LINE__, kSource);
  } catch (KB::KError const& error) {
    const KB::KString tail = KB::KString("Error: ") + error.GetSummary();
    LogRecord(kTraceCritical, Text(text), *component, Text(tail));
    throw;
  }
}

void KClientCtx::SetAdditionalRestores(KWriter const* writer, KComponentRef component) {
  static constexpr char kMethod[] = "KClientCtx::SetAdditionalRestores";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  const Named named(*component);
  CheckResult(Components(kMethod)->SetAdditionalRestores(writer->GetWriterId(), named.type,
                                                         named.Path(), named.Name(), true),
              kMethod, __LINE__, kSource);
}

void KClientCtx::PreRestore() {
  static constexpr char kMethod[] = "KClientCtx::PreRestore";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  IVssBackupComponents* components = Components(kMethod);
  RunAsync("PreRestore", kMethod,
           [components](IVssAsync** async) { return components->PreRestore(async); });
  CheckWriterStatus(kMethod, kPreRestoreStates);
  m_preRestoreDone.store(true);
}

void KClientCtx::PostRestore() {
  static constexpr char kMethod[] = "KClientCtx::PostRestore";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  if (m_selected.empty() || !m_preRestoreDone.load()) return;
  IVssAsync* async = nullptr;
  const HRESULT started = Components(kMethod)->PostRestore(&async);
  const Held<IVssAsync> held{async};
  CheckResult(started, kMethod, __LINE__, kSource);
  // Cleared before the wait: one post-restore for each pre-restore, whatever the wait gives.
  m_preRestoreDone.store(false);
  WaitAndCheckForAsyncOperation(async, "PostRestore");
  CheckWriterStatus(kMethod, kPostRestoreStates);
}

}  // namespace vam
