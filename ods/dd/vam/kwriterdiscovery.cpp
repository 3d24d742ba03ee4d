// The client context's writers: which of the machine's writers take part in its task, the
// disabling of the others, and the check after every shadow-copy step that none has failed.
#include <iterator>

#include "kclientctx.h"
#include "kglobal.h"
#include "kvssobjimp.h"
#include "kvsstext.h"
#include "sup++/kglobalapi.h"
#include "sup++/kprofile.h"
#include "sup++/kutil.h"
#include "sup++/win/kwinpeutil.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "vam_int.h"
#include "winapi.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kwriterdiscovery";
// Writers of a table entry with this flag stay enabled when no selected object needs them.
constexpr uint32_t kEntryKeepWriterEnabled = 0x8;
// Writers can be disabled from this version on.
constexpr uint32_t kDisableVersion = 0x502;
constexpr uint32_t kConfigurationDirectory = 6;
constexpr char kProfileName[] = "$prefix$config.ini";
constexpr char kProfileSection[] = "configuration";
constexpr char kIgnoreStatusKey[] = "ignoreWriterStatus";

constexpr uint32_t kIdentifyStates = 0x40;
constexpr char kAsrWriterId[] = "{BE000CBE-11FE-4426-9C58-531AA6355FC4}";
constexpr uint32_t kAsrWriterName = 0x390009;

constexpr char const* kStateNames[] = {"VSS_WS_UNKNOWN",
                                       "VSS_WS_STABLE",
                                       "VSS_WS_WAITING_FOR_FREEZE",
                                       "VSS_WS_WAITING_FOR_THAW",
                                       "VSS_WS_WAITING_FOR_POST_SNAPSHOT",
                                       "VSS_WS_WAITING_FOR_BACKUP_COMPLETE",
                                       "VSS_WS_FAILED_AT_IDENTIFY",
                                       "VSS_WS_FAILED_AT_PREPARE_BACKUP",
                                       "VSS_WS_FAILED_AT_PREPARE_SNAPSHOT",
                                       "VSS_WS_FAILED_AT_FREEZE",
                                       "VSS_WS_FAILED_AT_THAW",
                                       "VSS_WS_FAILED_AT_POST_SNAPSHOT",
                                       "VSS_WS_FAILED_AT_BACKUP_COMPLETE",
                                       "VSS_WS_FAILED_AT_PRE_RESTORE",
                                       "VSS_WS_FAILED_AT_POST_RESTORE"};
// The count's name: the older interface's states end at 14, so its count is 15.
#if KR_VAM_VSS == 51
constexpr int32_t kStateCount = 15;
#else
constexpr int32_t kStateCount = 16;
#endif

KB::KString Braced(KB::KWinUtil::KWinGuid const& guid) {
  return KB::KString("{") + guid.GetString() + "}";
}

char const* Text(KB::KString const& text) {
  return static_cast<char const*>(text);
}

// A line with the writer's whole description, through the driver's log.
void LogWriter(uint32_t traceClass, char const* text, KWriter const& writer) {
  KModuleDriver* driver = Driver();
  if (driver == nullptr) {
    Msg(traceClass, "KClientCtx %s%s", text, Text(writer.GetName()));
    return;
  }
  driver->GetLog() << static_cast<KB::TRACE_MESSAGE>(traceClass) << "KClientCtx " << text << writer
                   << KB::KLogTypes::ENDL;
}

// The system profile's answer; a profile that cannot be read says no.
bool IgnoreWriterStatus() {
  try {
    const KB::KProfile profile(KB::KUtil::GetPathName(kConfigurationDirectory, kProfileName));
    return profile.GetYesNo(kProfileSection, kIgnoreStatusKey, false);
  } catch (KB::KError const&) {
    return false;
  }
}

#if KR_VAM_VSS != 51
// The one message of a component interface that the call gives; empty when it gives none.
template <typename Interface, typename Get>
KB::KString Message(Interface* component, Get get, char const* method) {
  BSTR text = nullptr;
  CheckResult((component->*get)(&text), method, __LINE__, kSource);
  return TakeText(text);
}
#endif

VSS_BACKUP_TYPE BackupTypeOf(uint32_t snapMode) {
  switch (snapMode) {
    case 0:
      return VSS_BT_FULL;
    case 1:
      return VSS_BT_INCREMENTAL;
    case 2:
      return VSS_BT_DIFFERENTIAL;
    default:
      return VSS_BT_COPY;
  }
}

}  // namespace

bool IsWinpe() {
#if KR_VAM_VSS == 51
  // No Windows PE runs the older system: its recovery runs in the kernel's own mode.
  return SvcIsDrMode() != 0;
#else
  KB::KGlobal* global = SvcGetGlobal();
  return global != nullptr && global->GetWinpeUtil().IsWinpeMode();
#endif
}

void KClientCtx::InitializeForBackup(std::vector<KSysObjImp*> const& selected) {
  constexpr char kMethod[] = "KClientCtx::InitializeForBackup";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  CreateComponents(kMethod);
  m_cancelled.store(false);
  m_kind = kContextBackup;
  m_selected = selected;
  LoadMountPoints();
  CheckResult(m_components->InitializeForBackup(nullptr), kMethod, __LINE__, kSource);
  CheckResult(m_components->SetBackupState(true, true, BackupTypeOf(m_snapMode), false), kMethod,
              __LINE__, kSource);
  GatherWriterMetadata();
  InitializeWriterMetadata(true);
  CheckWriterStatus(kMethod, kIdentifyStates);
}

void KClientCtx::InitializeForBackupOnce(std::vector<KSysObjImp*> const& selected) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  InitializeForBackup(selected);
  m_probe = true;
}

void KClientCtx::InitializeForListing() {
  constexpr char kMethod[] = "KClientCtx::InitializeForListing";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  CreateComponents(kMethod);
  m_cancelled.store(false);
  m_kind = kContextListing;
  if (IsWinpe()) {
    InitializeForListingWinpe();
    return;
  }
  CheckResult(m_components->InitializeForBackup(nullptr), kMethod, __LINE__, kSource);
  CheckResult(m_components->SetBackupState(true, true, VSS_BT_COPY, false), kMethod, __LINE__,
              kSource);
  GatherWriterMetadata();
  InitializeWriterMetadata(true);
}

// The recovery environment runs no writers but the platform's recovery writer, which is
// listed without asking the service.
void KClientCtx::InitializeForListingWinpe() {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  CreateComponents("KClientCtx::InitializeForListingWinpe");
  Msg(kTraceVam, "KClientCtx Winpe mode detected, instantiating asr writer forcefully");
  const char* name = SvcGetMessagePtr(kAsrWriterName);
  m_writers.push_back(std::make_unique<KWriter>(KB::KWinUtil::KWinGuid(KB::KString(kAsrWriterId)),
                                                KB::KWinUtil::KWinGuid(),
                                                KB::KString(name != nullptr ? name : ""), 0, 0));
}

void KClientCtx::GatherWriterMetadata() {
  constexpr char kMethod[] = "KClientCtx::GatherWriterMetadata";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  IVssAsync* async = nullptr;
  CheckResult(Components(kMethod)->GatherWriterMetadata(&async), kMethod, __LINE__, kSource);
  const Held<IVssAsync> held{async};
  WaitAndCheckForAsyncOperation(async, "GatherWriterMetadata");
}

void KClientCtx::GatherWriterStatus() {
  constexpr char kMethod[] = "KClientCtx::GatherWriterStatus";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  IVssAsync* async = nullptr;
  CheckResult(Components(kMethod)->GatherWriterStatus(&async), kMethod, __LINE__, kSource);
  const Held<IVssAsync> held{async};
  WaitAndCheckForAsyncOperation(async, "GatherWriterStatus");
}

void KClientCtx::InitializeWriterMetadata(bool forBackup) {
  constexpr char kMethod[] = "KClientCtx::InitializeWriterMetadata";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  IVssBackupComponents* components = Components(kMethod);
  UINT count = 0;
  CheckResult(components->GetWriterMetadataCount(&count), kMethod, __LINE__, kSource);
  for (UINT index = 0; index < count && !IsCancelled(); ++index) {
    GUID instance{};
    IVssExamineWriterMetadata* metadata = nullptr;
    CheckResult(components->GetWriterMetadata(index, &instance, &metadata), kMethod, __LINE__,
                kSource);
    const Held<IVssExamineWriterMetadata> held{metadata};
    GUID writerId{};
    BSTR name = nullptr;
    int32_t usage = 0;
    int32_t source = 0;
    const HRESULT identity = metadata->GetIdentity(&instance, &writerId, &name, &usage, &source);
    const KB::KString writerName = TakeText(name);
    CheckResult(identity, kMethod, __LINE__, kSource);
    auto writer = std::make_unique<KWriter>(writerId, instance, writerName, usage, source);
    const KB::KString id = Braced(writer->GetWriterId());
    Msg(kTraceVam, "KClientCtx Detected writer: %s %s", Text(writerName), Text(id));
    if (m_probe) {
      DisableWriterInstance(writer.get());
    } else if (GetKind() != kContextListing && !IsWriterSelected(writer->GetWriterId())) {
      if (KeepsWriterEnabled(writer->GetWriterId())) {
        Msg(kTraceVam, "KClientCtx Not disabling unselected writer %s %s", Text(writerName),
            Text(id));
      } else {
        DisableWriterInstance(writer.get());
      }
      continue;
    }
    writer->Initialize(this, metadata);
    if (forBackup) writer->InitializeComponentsForBackup(this, metadata);
    LogWriter(kTraceVam, "Initialized writer ", *writer);
    m_writers.push_back(std::move(writer));
  }
}

// A table entry that cannot be found keeps nothing enabled.
bool KClientCtx::KeepsWriterEnabled(KB::KWinUtil::KWinGuid const& writerId) const {
  if (m_manager == nullptr) return false;
  try {
    return (m_manager->Factory().FindWriterEntry(writerId).flags & kEntryKeepWriterEnabled) != 0;
  } catch (KB::KError const&) {
    return false;
  }
}

bool KClientCtx::IsWriterSelected(KB::KWinUtil::KWinGuid const& writerId) const {
  if (writerId.IsNull()) {
    Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, "KClientCtx::IsWriterSelected");
  }
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  for (KSysObjImp const* object : m_selected) {
    auto const* writerObject = dynamic_cast<KVssObjImp const*>(object);
    if (writerObject != nullptr && SameGuid(writerObject->GetWriterId(), writerId)) return true;
  }
  return false;
}

KWriter* KClientCtx::FindWriter(KB::KWinUtil::KWinGuid const& id, bool byInstance) const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  for (std::unique_ptr<KWriter> const& writer : m_writers) {
    if (IsCancelled()) return nullptr;
    if (SameGuid(byInstance ? writer->GetInstanceId() : writer->GetWriterId(), id)) {
      return writer.get();
    }
  }
  return nullptr;
}

bool KClientCtx::HasWriter(KB::KWinUtil::KWinGuid const& writerId) const {
  return FindWriter(writerId, false) != nullptr;
}

KWriter* KClientCtx::FindWriterById(KB::KWinUtil::KWinGuid const& writerId) const {
  KWriter* writer = FindWriter(writerId, false);
  if (writer == nullptr) {
    Raise(kTraceVamExc, SVC_NOT_FOUND, __LINE__, kSource, "KClientCtx::FindWriterById");
  }
  return writer;
}

KWriter* KClientCtx::FindWriterForInstanceId(KB::KWinUtil::KWinGuid const& instanceId) const {
  KWriter* writer = FindWriter(instanceId, true);
  if (writer == nullptr) {
    Raise(kTraceVamExc, SVC_NOT_FOUND, __LINE__, kSource, "KClientCtx::FindWriterForInstanceId");
  }
  return writer;
}

void KClientCtx::DisableWriterInstance(KWriter const* writer) {
  constexpr char kMethod[] = "KClientCtx::DisableWriterInstance";
  if (SvcGetOSVersion() < kDisableVersion) return;
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  Msg(kTraceVam, "KClientCtx Disabling writer %s %s", Text(writer->GetName()),
      Text(Braced(writer->GetWriterId())));
  const GUID instance = writer->GetInstanceId();
  const HRESULT result = Components(kMethod)->DisableWriterInstances(&instance, 1);
  if (result < 0) {
    RaiseOfType(kTraceVamExc, static_cast<uint32_t>(result), KB::KErrorBase::COM_ERROR, __LINE__,
                kSource, kMethod);
  }
}

void KClientCtx::CheckWriterStatus(char const* caller, uint32_t badStates) {
  constexpr char kMethod[] = "KClientCtx::CheckWriterStatus";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  if (IsWinpe()) return;
  // The caller's line reaches the critical log too once a writer failed, unless it is there.
  bool callerLogged = SvcIsMessageEnabled(static_cast<TRACE_MESSAGE>(kTraceVam)) != 0;
  Msg(kTraceVam, "KClientCtx CheckWriterStatus from %s", caller);
  try {
    GatherWriterStatus();
    IVssBackupComponents* components = Components(kMethod);
    UINT count = 0;
    CheckResult(components->GetWriterStatusCount(&count), kMethod, __LINE__, kSource);
    bool failed = false;
    HRESULT firstFailure = S_OK;
    for (UINT index = 0; index < count && !IsCancelled(); ++index) {
      GUID instance{};
      GUID writerId{};
      BSTR name = nullptr;
      VSS_WRITER_STATE state = VSS_WS_UNKNOWN;
      HRESULT failure = S_OK;
      const HRESULT result =
          components->GetWriterStatus(index, &instance, &writerId, &name, &state, &failure);
      const KB::KString writerName = TakeText(name);
      CheckResult(result, kMethod, __LINE__, kSource);
      if (!HasWriter(writerId)) continue;
      const KB::KString stateName = GetWriterStateName(state);
      if ((badStates & (1u << (static_cast<uint32_t>(state) % 32))) == 0) {
        Msg(kTraceVam, "KClientCtx Writer status [%s]: %s", Text(writerName), Text(stateName));
        continue;
      }
      if (!callerLogged) {
        Msg(kTraceCritical, "KClientCtx CheckWriterStatus from %s", caller);
        callerLogged = true;
      }
      Msg(kTraceCritical, "KClientCtx Bad writer status [%s]: %s", Text(writerName),
          Text(stateName));
#if KR_VAM_VSS != 51
      LogWriterComponentFailure(writerId, instance);
#endif
      if (firstFailure == S_OK) firstFailure = failure;
      failed = true;
    }
    if (!failed) return;
    BSTR document = nullptr;
    const HRESULT saved = components->SaveAsXML(&document);
    const KB::KString text = TakeText(document);
    CheckResult(saved, kMethod, __LINE__, kSource);
    Msg(kTraceCritical, "KClientCtx Backup Components Document:\n%s", Text(text));
    if (IgnoreWriterStatus()) return;
    if (firstFailure != S_OK) {
      RaiseOfType(kTraceCritical, static_cast<uint32_t>(firstFailure), KB::KErrorBase::COM_ERROR,
                  __LINE__, kSource, kMethod);
    }
    Raise(kTraceCritical, kStatusWriterFailed, __LINE__, kSource, kMethod);
  } catch (KB::KError const& error) {
    Msg(kTraceCritical, "KClientCtx Unexpected VSS error %s", Text(error.GetSummary()));
    throw;
  }
}

#if KR_VAM_VSS != 51
void KClientCtx::LogWriterComponentFailure(KB::KWinUtil::KWinGuid const& writerId,
                                           KB::KWinUtil::KWinGuid const& instanceId) {
  constexpr char kMethod[] = "KClientCtx::LogWriterComponentFailure";
  IVssBackupComponents* components = Components(kMethod);
  UINT count = 0;
  CheckResult(components->GetWriterComponentsCount(&count), kMethod, __LINE__, kSource);
  for (UINT index = 0; index < count; ++index) {
    IVssWriterComponentsExt* writerComponents = nullptr;
    CheckResult(components->GetWriterComponents(index, &writerComponents), kMethod, __LINE__,
                kSource);
    const Held<IVssWriterComponentsExt> held{writerComponents};
    GUID instance{};
    GUID writer{};
    CheckResult(writerComponents->GetWriterInfo(&instance, &writer), kMethod, __LINE__, kSource);
    if (!SameGuid(writer, writerId) || !SameGuid(instance, instanceId)) continue;
    UINT componentCount = 0;
    CheckResult(writerComponents->GetComponentCount(&componentCount), kMethod, __LINE__, kSource);
    for (UINT at = 0; at < componentCount; ++at) {
      CheckCancel();
      IVssComponent* component = nullptr;
      CheckResult(writerComponents->GetComponent(at, &component), kMethod, __LINE__, kSource);
      const Held<IVssComponent> heldComponent{component};
      const KB::KString name = Message(component, &IVssComponent::GetComponentName, kMethod);
      const KB::KString path = Message(component, &IVssComponent::GetLogicalPath, kMethod);
      const KB::KString preRestore =
          Message(component, &IVssComponent::GetPreRestoreFailureMsg, kMethod);
      const KB::KString postRestore =
          Message(component, &IVssComponent::GetPostRestoreFailureMsg, kMethod);
      KB::KString prepareBackup;
      KB::KString postSnapshot;
      IVssComponentEx* extended = nullptr;
      if (component->QueryInterface(IID_IVssComponentEx, reinterpret_cast<void**>(&extended)) >=
              0 &&
          extended != nullptr) {
        const Held<IVssComponentEx> heldExtended{extended};
        prepareBackup = Message(extended, &IVssComponentEx::GetPrepareForBackupFailureMsg, kMethod);
        postSnapshot = Message(extended, &IVssComponentEx::GetPostSnapshotFailureMsg, kMethod);
      }
      Msg(kTraceVam, "KClientCtx    Writer   Id Writer Name: %s",
          Text(FindWriterById(writerId)->GetName()));
      Msg(kTraceVam, "KClientCtx               Name: %s", Text(name));
      Msg(kTraceVam, "KClientCtx       Logical Path: %s", Text(path));
      const std::pair<char const*, KB::KString const*> messages[] = {
          {"Prepare For Backup Failure Message: ", &prepareBackup},
          {"PostSnapshot Failure Message: ", &postSnapshot},
          {"Prepare For Restore Failure Message: ", &preRestore},
          {"Post Restore Failure Message: ", &postRestore}};
      for (auto const& [label, message] : messages) {
        if (message->GetLength() != 0) {
          Msg(kTraceVam, "KClientCtx       %s%s", label, Text(*message));
        }
      }
    }
  }
}

#endif

KB::KString KClientCtx::GetWriterStateName(int32_t state) {
  if (state >= 0 && state < static_cast<int32_t>(std::size(kStateNames))) {
    return kStateNames[state];
  }
  if (state == kStateCount) return "VSS_WS_COUNT";
  return KB::KString();
}

}  // namespace vam
