// The directory agent's module (acd_int.h): its probe, start and stop, the object listed while
// the directory is online, its open with the mode tests and the EDB layer's context, its close.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "acd_int.h"
#include "bndmatch.h"
#include "ods/classdrv.h"
#include "sup/identity.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utl.h"
#include "utlwide.h"
#include "w32sim/ntdsbcli.h"
#include "w32sim/registry.h"

namespace acd {

namespace {

constexpr uint32_t kOpenBackup = 1;
constexpr uint32_t kOpenVerify = 2;
constexpr uint32_t kOpenRestore = 3;
constexpr uint32_t kPathBytes = 4096;

// The objects open now. Lock order: taken alone; a run works on its own object's state, which
// only that object's commands reach.
struct Objects {
  std::mutex lock;
  std::map<_tagODSOBJECT*, std::unique_ptr<Object>> open;
};

Objects& TheObjects() {
  static Objects objects;
  return objects;
}

// A text value of HKLM (REG_SZ or REG_EXPAND_SZ) in UTF-8; false when it is missing.
bool ReadText(const char* keyPath, const char* name, std::string* text) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, utl::Wide(keyPath).c_str(), 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  const std::u16string wide = utl::Wide(name);
  DWORD type = 0, size = 0;
  bool found =
      RegQueryValueExW(key, wide.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size <= kPathBytes * 2;
  std::u16string value(size / 2 + 1, u'\0');
  if (found) {
    found = RegQueryValueExW(key, wide.c_str(), nullptr, &type,
                             reinterpret_cast<BYTE*>(value.data()), &size) == ERROR_SUCCESS;
  }
  RegCloseKey(key);
  if (!found) return false;
  // The value's own terminator, or its end, ends the text.
  value.resize(std::min<size_t>(value.find(u'\0'), size / 2));
  *text = utl::Narrow(value);
  return true;
}

bool ReadDword(const char* keyPath, const char* name, uint32_t* number) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, utl::Wide(keyPath).c_str(), 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  DWORD type = 0, value = 0, size = sizeof value;
  const bool found = RegQueryValueExW(key, utl::Wide(name).c_str(), nullptr, &type,
                                      reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
                     type == REG_DWORD && size == sizeof value;
  RegCloseKey(key);
  if (found) *number = value;
  return found;
}

// The size of a file named with environment variables; false when it is not there.
bool EntrySize(const std::string& path, uint64_t* bytes, std::string* expanded) {
  char out[kPathBytes];
  if (UtlExpandEnvironment(path.c_str(), sizeof out, out) != SVC_OK) return false;
  *expanded = out;
  uint32_t directory = 0;
  return BndGetEntrySize(out, bytes, &directory) == SVC_OK && directory == 0;
}

bool Present() {
  return IsOnline();
}

uint64_t ScanSize() {
  uint64_t bytes = 0;
  uint32_t count = 0;
  DatabaseSize(&bytes, &count);
  return bytes;
}

const SST_AGENT kAgent = {kClass,   kNameMessage, kValue44, 0,    kTrace, Present,
                          ScanSize, Backup,       Restore,  true, false};

uint32_t Open(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments,
              _tagODSOBJECT* object) {
  Msg(kTrace, "Acd: Opening Active Directory for %s.",
      object->openMode == kOpenBackup || object->openMode == kOpenVerify ? "read" : "write");
  if (object->openMode == kOpenBackup && !IsOnline()) return kStatusNotOnline;
  if (object->openMode == kOpenRestore) {
    const uint32_t status = CheckRestoreMode();
    if (status != SVC_OK) return status;
  }
  uint32_t status = SstServe(&kAgent, instance, command, arguments);
  if (status != SVC_OK) return status;
  status = Bind(object);
  if (status == SVC_OK) return SVC_OK;
  SVC_VARIANT close[1]{};
  close[0].type = SVC_VT_POINTER;
  close[0].value.pointer = object;
  SUP_IGNORE_STATUS(SstServe(&kAgent, instance, IOCMD_ODS_OBJECT_CLOSE, close));
  return status;
}

uint32_t Close(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments,
               _tagODSOBJECT* object) {
  Msg(kTrace, "Acd: Closing Active Directory.");
  const uint32_t status = Unbind(object);
  const uint32_t closed = SstServe(&kAgent, instance, command, arguments);
  return status != SVC_OK ? status : closed;
}

uint32_t Probe() {
  return UtlIsOsVersionBetween(0x500, 0x520) != 0 ? uint32_t{SVC_OK}
                                                  : uint32_t{AGENT_STATUS_NOT_APPLICABLE};
}

uint32_t Start(_tagSYSINS*) {
  FillParameters();
  return SVC_OK;
}

void Stop(_tagSYSINS*) {
  SstReleaseObjects();
  Objects& objects = TheObjects();
  const std::lock_guard<std::mutex> hold(objects.lock);
  objects.open.clear();
}

uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_ODS_BEGIN_RESTORE: {
      if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return SVC_BAD_ARGUMENT;
      return BeginRestore(static_cast<_tagODSTSK*>(arguments[0].value.pointer));
    }
    case IOCMD_ODS_OBJECT_OPEN:
    case IOCMD_ODS_OBJECT_CLOSE: {
      if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER ||
          arguments[0].value.pointer == nullptr) {
        return SVC_BAD_ARGUMENT;
      }
      auto* object = static_cast<_tagODSOBJECT*>(arguments[0].value.pointer);
      return command == IOCMD_ODS_OBJECT_OPEN ? Open(instance, command, arguments, object)
                                              : Close(instance, command, arguments, object);
    }
    default:
      return SstServe(&kAgent, instance, command, arguments);
  }
}

constexpr uint32_t kClasses[] = {kClass};

AGENT_MODULE g_module = {
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "acd", MODULE_FLAG_REENTRANT,
     "$product$ Windows Active Directory Connector", "", "", AgtEntry<&g_module>, nullptr, nullptr,
     kModuleValue, nullptr, nullptr},
    kClasses,
    1,
    0,
    nullptr,
    true,
    Probe,
    Start,
    Stop,
    Serve,
    {},
    {0},
};

}  // namespace

uint32_t Bind(_tagODSOBJECT* object) {
  auto state = std::make_unique<Object>();
  state->api = FillApiTable();
  Object* held = state.get();
  {
    Objects& objects = TheObjects();
    const std::lock_guard<std::mutex> hold(objects.lock);
    objects.open[object] = std::move(state);
  }
  const uint32_t status =
      EdbInit(object, &held->edb, &Parameters(), &held->api, object->objectFlags);
  if (status == SVC_OK) return SVC_OK;
  Objects& objects = TheObjects();
  const std::lock_guard<std::mutex> hold(objects.lock);
  objects.open.erase(object);
  return status;
}

uint32_t Unbind(_tagODSOBJECT* object) {
  std::unique_ptr<Object> state;
  {
    Objects& objects = TheObjects();
    const std::lock_guard<std::mutex> hold(objects.lock);
    const auto found = objects.open.find(object);
    if (found == objects.open.end()) return SVC_OK;
    state = std::move(found->second);
    objects.open.erase(found);
  }
  return EdbClose(object, &state->edb);
}

Object* Find(_tagODSOBJECT* object) {
  Objects& objects = TheObjects();
  const std::lock_guard<std::mutex> hold(objects.lock);
  const auto found = objects.open.find(object);
  return found == objects.open.end() ? nullptr : found->second.get();
}

void DatabaseSize(uint64_t* bytes, uint32_t* count) {
  *bytes = 0;
  *count = 0;
  if (SvcIsDrMode() != 0) return;
  std::string database, logs, expanded;
  if (!ReadText(kParametersKey, kDatabaseValue, &database)) database = kDefaultDatabase;
  if (ReadText(kParametersKey, kLogPathValue, &logs)) {
    logs += kLogName;
  } else {
    logs = kDefaultLogPath;
  }
  for (const std::string* path : {&database, &logs}) {
    uint64_t size = 0;
    if (!EntrySize(*path, &size, &expanded)) continue;
    *bytes += size;
    ++*count;
  }
  if (*bytes == 0) {
    Msg(kTrace, "Acd: Found zero size for Active Directory datbase loc:%ld (%ld) '%s'", 3l, 0l,
        expanded.empty() ? logs.c_str() : expanded.c_str());
  }
}

bool IsOnline() {
  return SstDirectoryOnline();
}

uint32_t CheckRestoreMode() {
  uint32_t option = 0;
  if (ReadDword(kSafeBootKey, kOptionValue, &option) &&
      (option & kRestoreModeBits) == kRestoreModeBits && !IsOnline()) {
    return SVC_OK;
  }
  return kStatusNotRestoreMode;
}

}  // namespace acd

AGENT_MODULE* PrvAcdModule() {
  return &acd::g_module;
}
