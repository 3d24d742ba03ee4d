// The Exchange agent wrapper (exw_int.h): the version table of the setup values, the load of
// the agent's library by its full path in the program directory, Exchange's bin folder added
// to the process's PATH once, and the start of the agent.
#include <cstring>
#include <new>
#include <string>

#include "exw_int.h"
#include "frame.h"
#include "sup/instance.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utlwide.h"
#include "w32sim/registry.h"
#include "w32sim/win32.h"

namespace {

using namespace exw;

// Answers the data stream's autodetection: the setup values give a version, the version selects a
// library, and a trial load of that library decides whether the matching agent is started. When
// the trial for Exchange 2000 fails, the process's PATH gains Exchange's bin folder and the load
// is tried once more. Besides return values, the steps pass on only the thread's last error and
// the process's environment.
constexpr char kSetupKey[] = "SOFTWARE\\Microsoft\\Exchange\\Setup";
constexpr char16_t kSetupKeyWide[] = u"SOFTWARE\\Microsoft\\Exchange\\Setup";
constexpr char kAdminDest[] = "AdminDest";
constexpr char kServicesVersion[] = "Services Version";
constexpr char16_t kServices[] = u"Services";
constexpr char16_t kPath[] = u"PATH";
constexpr char16_t kBin[] = u"\\bin";
constexpr char kInstanceName[] = "Microsoft Exchange Server Agent";

// Whether the value exists; its first byte when it has one.
bool ReadByteValue(HKEY key, const char* name, uint8_t* first) {
  // A failed query reads as a missing value, and so does data longer than these 4096 bytes. A
  // value that exists but is empty succeeds with 0 as its first byte.
  BYTE data[kValueBytes] = {};
  DWORD size = sizeof data;
  if (RegQueryValueExA(key, name, nullptr, nullptr, data, &size) != ERROR_SUCCESS) return false;
  *first = size > 0 ? data[0] : 0;
  return true;
}

// The agent library's file (message of the system catalogs) in the program directory.
bool LibraryPath(uint32_t message, std::u16string* path) {
  const char* file = SvcGetMessagePtr(message);
  if (file == nullptr || file[0] == '\0') return false;
  char full[SVC_PATH_BYTES];
  if (SvcGetPathName(PATH_MAP_PROGRAM, file, sizeof full, full) != SVC_OK) return false;
  *path = utl::Wide(full);
  return !path->empty();
}

// The library loads (and is freed again at once).
bool Loads(uint32_t message) {
  std::u16string path;
  if (!LibraryPath(message, &path)) {
    // LibraryPath promises no system error, so one is set here for the GetLastError that
    // Autodetect traces.
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }
  // The full path fixes which file loads, but the libraries it depends on are still searched for
  // along PATH, which is why ExtendPath can turn a failure into a success.
  const HMODULE library = LoadLibraryW(path.c_str());
  if (library == nullptr) return false;
  FreeLibrary(library);
  return true;
}

// Exchange's bin folder: the setup key's "Services" and "\bin"; 0 or the system error.
DWORD BinFolder(std::u16string* folder) {
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSetupKeyWide, 0, KEY_READ, &key);
  if (status == ERROR_SUCCESS) {
    // One unit more than the 4096 bytes offered to the query, so the text stays terminated even
    // when the stored value fills them all.
    char16_t data[kValueBytes / 2 + 1] = {};
    DWORD size = kValueBytes;
    DWORD type = 0;
    status = RegQueryValueExW(key, kServices, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    if (status == ERROR_SUCCESS && (type != REG_SZ && type != REG_EXPAND_SZ)) {
      status = ERROR_INVALID_DATA;
    }
    if (status == ERROR_SUCCESS) {
      std::u16string services(data, size / 2);
      // The size counts a stored terminator too; without this cut "\bin" would land behind it.
      // "C:\Exch" stored as 8 units becomes 7, and the folder "C:\Exch\bin".
      services.resize(std::char_traits<char16_t>::length(services.c_str()));
      if (services.empty()) {
        status = ERROR_INVALID_DATA;
      } else {
        *folder = services + kBin;
      }
    }
  }
  if (status != ERROR_SUCCESS) {
    Msg(kTrace, "EXW: No Services Key in Setup Dir");
    Msg(kTrace, "EXW: Cannot get bin directory path [%d]", static_cast<int>(status));
  }
  return static_cast<DWORD>(status);
}

// PATH with Exchange's bin folder; 0 or the system error.
DWORD ExtendPath() {
  Msg(kTrace, "EXW: Set path and try again");
  char16_t value[kPathUnits + 1] = {};
  const DWORD units = GetEnvironmentVariableW(kPath, value, kPathUnits + 1);
  // On success the call returns the length without the terminator, otherwise the size it needs. A
  // PATH of 4095 units just fits; one of 4096 returns 4097 and is refused, with the buffer's
  // content unused.
  if (units == 0 || units > kPathUnits) {
    const DWORD error = units == 0 ? GetLastError() : static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER);
    Msg(kTrace, "EXW: Get SetEnvironmentVariable failed [%d]", static_cast<int>(error));
    return error;
  }
  const std::u16string path(value, units);
  Msg(kTrace, "EXW: Old path [%s]", utl::Narrow(path).c_str());
  std::u16string bin;
  const DWORD binStatus = BinFolder(&bin);
  if (binStatus != ERROR_SUCCESS) return binStatus;
  const std::u16string extended = PathWith(path, bin);
  Msg(kTrace, "EXW: New path [%s]", utl::Narrow(extended).c_str());
  // An entry already there counts as success, so the caller still retries the load, and repeated
  // autodetections do not lengthen PATH.
  if (extended == path) return ERROR_SUCCESS;
  if (!SetEnvironmentVariableW(kPath, extended.c_str())) {
    const DWORD error = GetLastError();
    Msg(kTrace, "EXW: Set SetEnvironmentVariable failed [%d]", static_cast<int>(error));
    return error;
  }
  return ERROR_SUCCESS;
}

// Folds ASCII letters only; other letters must match exactly.
char16_t Lower(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// The form in which PathWith compares entries: "C:\Exch\Bin\" becomes "c:\exch\bin". It is never
// written back to PATH.
std::u16string Folded(std::u16string text) {
  while (!text.empty() && text.back() == u'\\') text.pop_back();
  for (char16_t& c : text) c = Lower(c);
  return text;
}

uint32_t Entry(_tagSYSINS*, uint32_t command, SVC_VARIANT* arguments) {
  if (command != IOCMD_AUTODETECT) return kStatusNotApplicable;
  const SVC_HANDLE startHandle =
      arguments != nullptr && arguments[0].type == SVC_VT_HANDLE ? arguments[0].value.handle : 0;
  // Exceptions end here, because the entry is called through the module descriptor and answers
  // with a status: 14 for exhausted memory, 3 for anything else.
  try {
    return Autodetect(startHandle);
  } catch (const std::bad_alloc&) {
    return kStatusNoMemory;
  } catch (...) {
    Msg(kTraceCritical, "EXW: Unexpected failure in the autodetection");
    return kStatusNotApplicable;
  }
}

_tagSYSMOD g_module = {0,
                       AGENT_MODULE_KIND,
                       AGENT_INSTANCE_DATA_BYTES,
                       "exw",
                       0,
                       "EXW",
                       "$copyright1$",
                       "$copyright2$",
                       Entry,
                       nullptr,
                       nullptr,
                       0,
                       nullptr,
                       nullptr};

}  // namespace

namespace exw {

// Only the presence of "AdminDest" counts, not its content. Without it the version is 2000; with
// it the first byte of "Services Version" decides, so 59 gives 5.5 and 60 gives 2000. If that
// second value is missing, the preset 5.5 stands.
uint32_t DetectVersion() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSetupKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    Msg(kTrace, "EXW: Exchange Server not detected");
    return kVersionNone;
  }
  uint8_t first = 0;
  uint32_t version = kVersion55;
  if (!ReadByteValue(key, kAdminDest, &first)) {
    Msg(kTrace, "EXW: Not Exchange 5.5");
    version = kVersion2000;
  } else if (!ReadByteValue(key, kServicesVersion, &first)) {
    Msg(kTrace, "EXW: No Service Version key");
  } else {
    Msg(kTrace, "EXW: Service String: %d", static_cast<int>(first));
    version = first < kServicesVersion2000 ? kVersion55 : kVersion2000;
  }
  RegCloseKey(key);
  return version;
}

std::u16string PathWith(const std::u16string& path, const std::u16string& directory) {
  const std::u16string wanted = Folded(directory);
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(u';', start);
    if (end == std::u16string::npos) end = path.size();
    // Empty entries, as in "C:\A;;C:\B", are skipped. A match returns the original text, which
    // ExtendPath relies on to see that nothing changed.
    if (end > start && Folded(path.substr(start, end - start)) == wanted) return path;
    // The last entry ends at path.size(), so this steps one past it and ends the loop.
    start = end + 1;
  }
  std::u16string extended = path;
  if (!extended.empty() && extended.back() != u';') extended += u';';
  return extended + directory;
}

uint32_t Autodetect(SVC_HANDLE startHandle) {
  const uint32_t version = DetectVersion();
  if (version == kVersionNone) return kStatusNotApplicable;
  const char* moduleName = nullptr;
  if (version == kVersion55) {
    if (!Loads(kMessageAgent55Library)) {
      Msg(kTraceCritical, "EXW: Load module failed [%d]", static_cast<int>(GetLastError()));
      return kStatusLoadFailed;
    }
    moduleName = "EXC";
  } else {
    if (Loads(kMessageAgent2000Library)) {
      Msg(kTrace, "EXW: Exchange 2000 agent is loaded");
    } else {
      // Only this branch gets a second try. A failed PATH update returns its own system error
      // instead of 40.
      const DWORD pathStatus = ExtendPath();
      if (pathStatus != ERROR_SUCCESS) return pathStatus;
      if (!Loads(kMessageAgent2000Library)) {
        Msg(kTraceCritical, "EXW: Load module failed [%d]", static_cast<int>(GetLastError()));
        return kStatusLoadFailed;
      }
    }
    moduleName = "EX2";
  }
  SVC_HANDLE instance = 0;
  SUP_IGNORE_STATUS(SvcAllocateAndStartInstance(startHandle, 0, AGENT_MODULE_KIND, moduleName,
                                                kInstanceName, &instance));
  // The wrapper declines for itself even after starting the agent, and the start's own status does
  // not change this answer.
  return kStatusNotApplicable;
}

}  // namespace exw

// Load and unload both pass this one descriptor, so the module deregistered is the one registered.
_tagSYSMOD* PrvExwModule() {
  return &g_module;
}
