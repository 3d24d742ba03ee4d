// The event-log object: the classic event logs' files, found through their channels'
// configuration.
#include "kevtlogobjimp.h"

#include <cstring>
#include <optional>
#include <string>

#include "kimports.h"
#include "ksysobjtables.h"
#include "kvamline.h"
#include "kvsstext.h"
#include "sup++/kheapptr.h"
#include "sup++/win/kregistry.h"
#include "sup++/win/kwinutil.h"
#include "sup/status.h"
#include "vam_int.h"
#include "w32sim/registry.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kevtlogobjimp";
constexpr char kMethod[] = "KEvtLogObjImp::GetEventHivePath";
#if KR_VAM_VSS == 51
// The line the refusal names, as the older build has always reported it.
constexpr unsigned kNoChannelsLine = 53;
#else
constexpr uint32_t kTraceVamEvl = 229;
constexpr char kEventLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog";

// The failed call's last error as a system error of the class, traced and thrown; a failure
// that left none is 122.
[[noreturn]] void RaiseLastError(uint32_t traceClass, unsigned line) {
  const DWORD error = GetLastError();
  if (error == ERROR_SUCCESS) Raise(traceClass, kStatusOtherFailure, line, kSource, kMethod);
  RaiseOfType(traceClass, error, KB::KErrorBase::WIN32_ERROR, line, kSource, kMethod);
}

// The channel functions: the system's own, or in the build of Windows 5.2 bound by name, where
// the system lacks them and the make throws 105.
class ChannelCalls {
#if KR_VAM_VSS == 52
  KImports m_imports{u"wevtapi.dll",
                     {"EvtOpenChannelConfig", "EvtGetChannelConfigProperty", "EvtClose"}};

 public:
  decltype(&EvtOpenChannelConfig) const open =
      m_imports.Get<decltype(EvtOpenChannelConfig)>(0, __LINE__, kSource, kMethod);
  decltype(&EvtGetChannelConfigProperty) const property =
      m_imports.Get<decltype(EvtGetChannelConfigProperty)>(1, __LINE__, kSource, kMethod);
  decltype(&EvtClose) const close =
      m_imports.Get<decltype(EvtClose)>(2, __LINE__, kSource, kMethod);
#else
 public:
  decltype(&EvtOpenChannelConfig) const open = &EvtOpenChannelConfig;
  decltype(&EvtGetChannelConfigProperty) const property = &EvtGetChannelConfigProperty;
  decltype(&EvtClose) const close = &EvtClose;
#endif
};
#endif

}  // namespace

KEvtLogObjImp::KEvtLogObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                             KB::KString const& name)
    : KSysObjImp(manager, parent, entry, static_cast<char const*>(name), "KEvtLogObjImp") {}

KEvtLogObjImp::~KEvtLogObjImp() = default;

#if KR_VAM_VSS == 51

void KEvtLogObjImp::GetEventHivePath(KB::KString const&, KB::KString&) {
  Raise(kTraceCritical, SVC_NOT_SUPPORTED, kNoChannelsLine, kSource, kMethod);
}

#else

void KEvtLogObjImp::BackupBegin(KSysObjCtx* context) {
  KB::KRegistry logs("KRegistry");
  logs.Open(HKEY_LOCAL_MACHINE, KB::KString(kEventLogKey), 0, KEY_READ);
  while (logs.EnumKey()) {
    KB::KString path;
    GetEventHivePath(logs.m_currentKeyName, path);
    if (!path.IsEmpty()) AddFileToBackup(context, path);
  }
  logs.Close();
  KSysObjImp::BackupBegin(context);
}

void KEvtLogObjImp::GetEventHivePath(KB::KString const& channel, KB::KString& path) {
  path = KB::KString();
  TraceLine(kTraceVamEvl, GetDerivedName(), " Opening event channel config key ", channel);
  const std::u16string name = WideOf(channel);
  std::optional<ChannelCalls> calls;
  EVT_HANDLE config = nullptr;
  try {
    calls.emplace();
    config = calls->open(nullptr, reinterpret_cast<LPCWSTR>(name.c_str()), 0);
    if (config == nullptr) RaiseLastError(kTraceVamEvl, __LINE__);
  } catch (KB::KError const& error) {
    TraceLine(kTraceVamEvl, GetDerivedName(), " ", kTextChannelConfigFailed, error);
    return;
  }
  try {
    ReadLogFilePath(config, calls->property, path);
  } catch (KB::KError const& error) {
    TraceLine(kTraceVamEvl, GetDerivedName(), " ", kTextEventHiveFailed, channel, " ", error);
  }
  // A handle that does not close is the configuration's loss alone: the path stands.
  SUP_IGNORE_STATUS(static_cast<uint32_t>(calls->close(config)));
}

void KEvtLogObjImp::ReadLogFilePath(EVT_HANDLE config,
                                    decltype(&EvtGetChannelConfigProperty) property,
                                    KB::KString& path) const {
  DWORD size = 0;
  // Without a buffer the call fails with 122 and the size it needs; any other failure ends
  // the read.
  if (!property(config, EvtChannelLoggingConfigLogFilePath, 0, 0, nullptr, &size) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    RaiseLastError(kTraceCritical, __LINE__);
  }
  if (size == 0) return;
  if (size > kMaxPropertyBytes) Raise(kTraceVamEvl, SVC_BAD_ARGUMENT, __LINE__, kSource, kMethod);
  KB::KHeapPtr<EVT_VARIANT> buffer(size, "KHeapPtr buffer");
  auto* variant = static_cast<EVT_VARIANT*>(buffer.GetVoidPtr());
  DWORD used = 0;
  if (!property(config, EvtChannelLoggingConfigLogFilePath, 0, size, variant, &used)) {
    RaiseLastError(kTraceCritical, __LINE__);
  }
  KB::KString text;
  if (!PropertyText(variant, size, text)) {
    Raise(kTraceVamEvl, SVC_BAD_ARGUMENT, __LINE__, kSource, kMethod);
  }
  path = KB::KWinUtil::ExpandEnvironmentMacros(text);
  if (!path.IsEmpty()) TraceLine(kTraceVamEvl, GetDerivedName(), " Found event hive path: ", path);
}

bool KEvtLogObjImp::PropertyText(EVT_VARIANT const* buffer, uint32_t size, KB::KString& text) {
  text = KB::KString();
  if (buffer == nullptr || size < sizeof(EVT_VARIANT)) return false;
  if (buffer->Type == EvtVarTypeNull) return true;
  if (buffer->Type != EvtVarTypeString) return false;
  const auto begin = reinterpret_cast<uintptr_t>(buffer);
  const auto at = reinterpret_cast<uintptr_t>(buffer->StringVal);
  if (at < begin || at - begin >= size) return false;
  // The units are copied out, so a string at an odd offset is read as it lies.
  auto const* bytes = reinterpret_cast<unsigned char const*>(buffer);
  std::u16string units;
  for (uintptr_t offset = at - begin; size - offset >= sizeof(char16_t);
       offset += sizeof(char16_t)) {
    char16_t unit = 0;
    std::memcpy(&unit, bytes + offset, sizeof unit);
    if (unit == u'\0') {
      text = KB::KString(reinterpret_cast<unsigned short const*>(units.c_str()));
      return true;
    }
    units.push_back(unit);
  }
  return false;
}

#endif

}  // namespace vam
