// The SQL Server agents' modules (sql_int.h): both builds' descriptors, the probe, the start
// (discovery, the instance records, the database-file filters, the version-7 flag) and the
// stop, the configuration page of an instance, and the I/O entry that hands scans and object
// commands on, tells every agent about each object's open and close, and turns results of the
// system and the device interface into their logged text and 3170.
#include <strings.h>

#include <cstring>
#include <mutex>

#include "sql_int.h"
#include "sqlobj.h"
#include "sup/message.h"
#include "sup/profile.h"
#include "sup/scramble.h"
#include "sup/secret.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"
#include "w32sim/win32.h"

namespace sql {
namespace {

constexpr char kSection[] = "SQL Server";
constexpr char kDefaultUserKey[] = "defaultUser";
constexpr char kDefaultPasswordKey[] = "defaultPassword";
constexpr char kDefaultUser[] = "sa";
constexpr uint32_t kMessageChars = 512;

constexpr SQL_BUILD kSql = {"sql", false, 1569, 1570, 1571, 0x28052B};
constexpr SQL_BUILD kSqw = {"sqw", true, 1572, 1573, 1574, 0x280534};

// The two builds' running states; made by their start and freed by their stop, which the
// kernel runs one at a time.
std::atomic<SQL_AGENT*> g_agents[2];

std::atomic<SQL_AGENT*>& Slot(const SQL_BUILD& build) {
  return g_agents[build.desktop ? 1 : 0];
}

// The default login: settings whose defaults are "sa" and no password; the password setting
// holds scrambled letters, as the records do.
void DefaultLogin(char* user, char* password) {
  std::strncpy(user, kDefaultUser, SQL_TEXT_BYTES - 1);
  password[0] = '\0';
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) != 0) return;
  char text[SQL_TEXT_BYTES] = {};
  if (SvcGetProfileString(profile, kSection, kDefaultUserKey, kDefaultUser, sizeof text, text) ==
          0 &&
      text[0] != '\0') {
    const size_t length = strnlen(text, sizeof text - 1);
    std::memcpy(user, text, length);
    user[length] = '\0';
  }
  if (SvcGetProfileString(profile, kSection, kDefaultPasswordKey, "", SQL_TEXT_BYTES, password) !=
      0) {
    password[0] = '\0';
  }
  password[SQL_TEXT_BYTES - 1] = '\0';
  SUP_IGNORE_STATUS(SvcCloseProfile(profile));
}

SQL_INSTANCE NewRecord(const SQL_FOUND& found) {
  SQL_INSTANCE record{};
  record.found = found;
  DefaultLogin(record.user, record.password);
  record.incremental = kIncrementalDefault;
  record.differential = kDifferentialDefault;
  record.full = 0;
  record.connectTimeout = kTimeoutDefault;
  record.loginTimeout = kTimeoutDefault;
  return record;
}

uint32_t Probe(const SQL_BUILD& build) {
  for (const SQL_FOUND& found : Discover(build, false)) {
    if (!found.hidden) return 0;
  }
  Msg(kTraceSql, "SQL: No SQL instance found, driver [%s] unloaded", build.shortName);
  return kStatusNotHandled;
}

void FreeAgent(SQL_AGENT* agent) {
  if (agent == nullptr) return;
  {
    SqlWriteHold hold(agent->lock);
    for (SQL_INSTANCE& instance : agent->instances) WipeInstance(&instance);
    agent->instances.clear();
  }
  delete agent;
}

uint32_t Start(const SQL_BUILD& build, _tagSYSINS* instance) {
  const std::vector<SQL_FOUND> found = Discover(build, true);
  Msg(kTraceSql, "SQL: Verify all named instances");
  for (const SQL_FOUND& one : found) Msg(kTraceSql, "SQL: Named Instance [%s]", one.name.c_str());
  if (found.empty()) {
    Msg(kTraceCritical, "SQL: No database Instance found, please configure SQL");
    return kStatusNoInstance;
  }
  auto* agent = new SQL_AGENT;
  agent->build = &build;
  uint32_t status = SvcGetInstanceHandle(instance, &agent->instanceHandle);
  if (status != 0) {
    FreeAgent(agent);
    return status;
  }
  {
    SqlWriteHold hold(agent->lock);
    for (const SQL_FOUND& one : found) {
      agent->instances.push_back(NewRecord(one));
      Msg(kTraceSql, "SQL: instance [%s] is configured", one.name.c_str());
    }
  }
  agent->version7.store(IsVersion7());
  FreeAgent(Slot(build).exchange(agent));
  SetUpFilters(agent);
  return 0;
}

void Stop(const SQL_BUILD& build) {
  SQL_AGENT* agent = Slot(build).exchange(nullptr);
  if (agent != nullptr) CloseAllObjects(agent);
  FreeAgent(agent);
}

// [0] kind, [2] the page's bytes, [3] the page, [4] the instance object's name.
uint32_t Configure(SQL_AGENT* agent, SVC_VARIANT* arguments) {
  if (agent == nullptr || arguments == nullptr) return SQL_STATUS_BAD_ARGUMENT;
  const char* name = arguments[4].type == SVC_VT_PUTF8 ? arguments[4].value.text : nullptr;
  if (name == nullptr || name[0] == '\0') {
    Msg(kTraceSql, "SQL: Empty object name, do nothing");
    return 0;
  }
  const uint32_t kind = arguments[0].value.u32;
  if (kind != kConfigGet && kind != kConfigSet) return kStatusNotHandled;
  auto* bytes = static_cast<uint8_t*>(arguments[3].value.pointer);
  if (arguments[3].type != SVC_VT_POINTER || bytes == nullptr ||
      arguments[2].value.u32 < SQL_PAGE_BYTES) {
    return SQL_STATUS_BAD_ARGUMENT;
  }
  return kind == kConfigGet ? GetConfiguration(agent, name, bytes)
                            : SetConfiguration(agent, name, bytes);
}

_tagODSOBJECT* ObjectOf(SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return nullptr;
  return static_cast<_tagODSOBJECT*>(arguments[0].value.pointer);
}

// Every agent hears of each object's open and close: the object, the status, the command.
void Notify(_tagODSOBJECT* object, uint32_t status, uint32_t command) {
  SVC_VARIANT notice[3]{};
  notice[0].type = SVC_VT_POINTER;
  notice[0].value.pointer = object;
  notice[1].type = SVC_VT_NUMBER;
  notice[1].value.u32 = status;
  notice[2].type = SVC_VT_NUMBER;
  notice[2].value.u32 = command;
  SUP_IGNORE_STATUS(SvcBroadcast(AGENT_MODULE_KIND, kNoticeCommand, notice));
}

uint32_t ScanCommand(SQL_AGENT* agent, uint32_t command, SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_NUMBER ||
      arguments[1].type != SVC_VT_POINTER || arguments[1].value.pointer == nullptr) {
    return SQL_STATUS_BAD_ARGUMENT;
  }
  const uint32_t container = arguments[0].value.u32;
  void* scan = arguments[1].value.pointer;
  if (agent == nullptr) return kStatusNoMore;
  switch (command) {
    case IOCMD_ODS_SCAN_BEGIN:
      return ScanBegin(agent, container, scan);
    case IOCMD_ODS_SCAN_NEXT:
      return ScanNext(agent, container, scan);
    default:
      return ScanEnd(agent, container, scan);
  }
}

uint32_t ServeBuild(const SQL_BUILD& build, _tagSYSINS* instance, uint32_t command,
                    SVC_VARIANT* arguments) {
  SQL_AGENT* agent = Agent(build);
  switch (command) {
    case IOCMD_CONFIGURATION:
      return Configure(agent, arguments);
    case IOCMD_ODS_SCAN_BEGIN:
    case IOCMD_ODS_SCAN_NEXT:
    case IOCMD_ODS_SCAN_END:
      return ScanCommand(agent, command, arguments);
    case IOCMD_ODS_BEGIN_BACKUP:
      if (agent != nullptr && arguments != nullptr && arguments[1].type == SVC_VT_NUMBER &&
          arguments[1].value.u32 == build.root) {
        SetUpFilters(agent);
      }
      return 0;
    case IOCMD_ODS_OBJECT_OPEN: {
      _tagODSOBJECT* object = ObjectOf(arguments);
      if (object == nullptr || agent == nullptr) return SQL_STATUS_BAD_ARGUMENT;
      Notify(object, 0, command);
      return MapSystemResult(OpenObject(agent, object));
    }
    case IOCMD_ODS_OBJECT_READ: {
      _tagODSOBJECT* object = ObjectOf(arguments);
      if (object == nullptr || agent == nullptr) return SQL_STATUS_BAD_ARGUMENT;
      auto* buffer = arguments[1].type == SVC_VT_POINTER
                         ? static_cast<_tagSYSIO*>(arguments[1].value.pointer)
                         : nullptr;
      return MapSystemResult(ReadObject(agent, object, buffer));
    }
    case IOCMD_ODS_SERVICE_WRITE: {
      _tagODSOBJECT* object = ObjectOf(arguments);
      if (object == nullptr || agent == nullptr) return SQL_STATUS_BAD_ARGUMENT;
      return MapSystemResult(WriteObject(agent, object));
    }
    case IOCMD_ODS_OBJECT_CLOSE: {
      _tagODSOBJECT* object = ObjectOf(arguments);
      if (object == nullptr || agent == nullptr) return SQL_STATUS_BAD_ARGUMENT;
      const uint32_t status = MapSystemResult(CloseObject(agent, object));
      Notify(object, status, command);
      return status;
    }
    default:
      return AgtDefer(instance, command, arguments);
  }
}

uint32_t SqlProbe() {
  return Probe(kSql);
}
uint32_t SqwProbe() {
  return Probe(kSqw);
}
uint32_t SqlStart(_tagSYSINS* instance) {
  return Start(kSql, instance);
}
uint32_t SqwStart(_tagSYSINS* instance) {
  return Start(kSqw, instance);
}
void SqlStop(_tagSYSINS*) {
  Stop(kSql);
}
void SqwStop(_tagSYSINS*) {
  Stop(kSqw);
}
uint32_t SqlServe(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  return ServeBuild(kSql, instance, command, arguments);
}
uint32_t SqwServe(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  return ServeBuild(kSqw, instance, command, arguments);
}

constexpr uint32_t kSqlClasses[] = {kSql.root, kSql.instance, kSql.database};
constexpr uint32_t kSqwClasses[] = {kSqw.root, kSqw.instance, kSqw.database};

AGENT_MODULE g_sql = {
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "sql", MODULE_FLAG_REENTRANT, "SQL Server",
     "$copyright1$", "$copyright2$", AgtEntry<&g_sql>, nullptr, nullptr, 0, nullptr, nullptr},
    kSqlClasses,
    3,
    kMessageGroup,
    "xxxsql",
    false,
    SqlProbe,
    SqlStart,
    SqlStop,
    SqlServe,
    {},
    {0},
};

AGENT_MODULE g_sqw = {
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "sqw", MODULE_FLAG_REENTRANT,
     "Windows Component SQL", "$copyright1$", "$copyright2$", AgtEntry<&g_sqw>, nullptr, nullptr, 0,
     nullptr, nullptr},
    kSqwClasses,
    3,
    kMessageGroup,
    "xxxsql",
    false,
    SqwProbe,
    SqwStart,
    SqwStop,
    SqwServe,
    {},
    {0},
};

}  // namespace

uint32_t MapSystemResult(uint32_t result) {
  if (result < kFirstSystemError) return result;
  char16_t text[kMessageChars + 1] = {};
  DWORD length = 0;
  HMODULE module = LoadLibraryExW(u"sqlvdi.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module != nullptr) {
    length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, module,
                            result, 0, reinterpret_cast<LPWSTR>(text), kMessageChars, nullptr);
    FreeLibrary(module);
  }
  if (length == 0) {
    length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                            result, 0, reinterpret_cast<LPWSTR>(text), kMessageChars, nullptr);
  }
  if (length == 0) {
    Msg(kTraceCritical, "SQL: Could not map OS error 0x%x", result);
  } else {
    text[length < kMessageChars ? length : kMessageChars] = u'\0';
    Msg(kTraceCritical, "SQL: Mapped OS error 0x%8.8lx : %s", static_cast<unsigned long>(result),
        Narrow(text).c_str());
  }
  return kStatusMapped;
}

SQL_AGENT* Agent(const SQL_BUILD& build) {
  return Slot(build).load();
}

bool FindInstance(SQL_AGENT* agent, const char* name, bool anyCase, SQL_INSTANCE* copy) {
  SqlReadHold hold(agent->lock);
  for (const SQL_INSTANCE& instance : agent->instances) {
    const char* own = instance.found.name.c_str();
    if (anyCase ? strcasecmp(own, name) == 0 : std::strcmp(own, name) == 0) {
      *copy = instance;
      return true;
    }
  }
  return false;
}

std::vector<SQL_INSTANCE> Instances(SQL_AGENT* agent) {
  SqlReadHold hold(agent->lock);
  return agent->instances;
}

void WipeInstance(SQL_INSTANCE* instance) {
  PrvWipeSecret(instance->password, sizeof instance->password);
}

uint32_t GetConfiguration(SQL_AGENT* agent, const char* name, uint8_t* bytes) {
  Msg(kTraceSql, "SQL: Get configuration called");
  SQL_INSTANCE instance{};
  if (!FindInstance(agent, name, false, &instance)) return 0;
  SQL_PAGE page{};
  if (SqlDecodePage(bytes, SQL_PAGE_BYTES, &page) != 0) page = SQL_PAGE{};
  if (instance.user[0] == '\0') {
    std::strncpy(page.user, kDefaultUser, sizeof page.user - 1);
    page.full = 0;
    page.incremental = kIncrementalDefault;
    page.differential = kDifferentialDefault;
  } else {
    std::memcpy(page.user, instance.user, sizeof page.user);
    page.full = instance.full;
    page.incremental = instance.incremental;
    page.differential = instance.differential;
  }
  // The password never leaves the node, scrambled or not.
  std::memset(page.password, 0, sizeof page.password);
  page.connectTimeout = instance.connectTimeout;
  page.loginTimeout = instance.loginTimeout;
  WipeInstance(&instance);
  SqlEncodePage(page, bytes);
  return 0;
}

uint32_t SetConfiguration(SQL_AGENT* agent, const char* name, const uint8_t* bytes) {
  Msg(kTraceSql, "SQL: Set configuration called");
  SQL_PAGE page{};
  const uint32_t decoded = SqlDecodePage(bytes, SQL_PAGE_BYTES, &page);
  if (decoded != 0) return decoded;
  Msg(kTraceSql, "SQL: user [%s] incremental [%u] differential [%u] full [%u]", page.user,
      page.incremental, page.differential, page.full);
  const auto timeout = [](uint32_t seconds) {
    return seconds >= 1 && seconds <= kTimeoutMax ? seconds : uint32_t{kTimeoutDefault};
  };
  SQL_INSTANCE copy{};
  {
    SqlWriteHold hold(agent->lock);
    SQL_INSTANCE* found = nullptr;
    for (SQL_INSTANCE& instance : agent->instances) {
      if (strcasecmp(instance.found.name.c_str(), name) == 0) found = &instance;
    }
    if (found == nullptr) {
      PrvWipeSecret(page.password, sizeof page.password);
      return 0;
    }
    Msg(kTraceSql, "SQL: found instance [%s]", found->found.name.c_str());
    std::memcpy(found->user, page.user, sizeof found->user);
    PrvWipeSecret(found->password, sizeof found->password);
    std::memcpy(found->password, page.password, sizeof found->password);
    found->connectTimeout = timeout(page.connectTimeout);
    found->loginTimeout = timeout(page.loginTimeout);
    copy = *found;
  }
  PrvWipeSecret(page.password, sizeof page.password);
  // The login is tried without the lock: scans and opens go on meanwhile.
  const uint32_t status = VerifyLogin(copy);
  WipeInstance(&copy);
  SqlWriteHold hold(agent->lock);
  for (SQL_INSTANCE& instance : agent->instances) {
    if (instance.found.name != copy.found.name) continue;
    if (status == 0) {
      instance.incremental = page.incremental;
      instance.differential = page.differential;
      instance.full = page.full;
    } else {
      std::memset(instance.user, 0, sizeof instance.user);
      PrvWipeSecret(instance.password, sizeof instance.password);
    }
  }
  return status;
}

}  // namespace sql

AGENT_MODULE* PrvSqlModule() {
  return &sql::g_sql;
}

AGENT_MODULE* PrvSqwModule() {
  return &sql::g_sqw;
}
