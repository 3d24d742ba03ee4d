// Fuzzes the SQL Server agent where outside bytes meet it in process: the first byte's bit 0
// picks what the rest is.
// 0: an instance's configuration page as the support service hands a set on (any length, to
// the default instance or, with bit 1, to one the agent does not know); a get afterwards must
// succeed with its password bytes zero, its time-outs within 1..120 and, after an accepted set
// naming a user, that user.
// 1: database names, one a line, laid into the engine and listed by a scan of the instance:
// the scan ends, lists no name the engine does not hold (never one cut short) and never
// tempdb, and lists every plain name of up to 128 characters once.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "dtb/path.h"
#include "ods_fuzz_node.h"
#include "odsx_int.h"
#include "sql_int.h"
#include "sqlfmt.h"
#include "sup/status.h"
#include "w32sim/sqlengine.h"
#include "w32sim/world.h"
#include "win_sanitizer.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kInputLimit = 4 * SQL_PAGE_BYTES;
constexpr size_t kNamesLimit = 6;
constexpr size_t kPlainNameLimit = 128;
constexpr char kEngineInstance[] = "MSSQLSERVER";
constexpr char kInstance[] = "LocalServer";

using ods_fuzz_node::Require;

SVC_HANDLE g_ods = 0;
SVC_HANDLE g_sql = 0;

SVC_VARIANT Number(uint32_t value) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_NUMBER;
  variant.value.u32 = value;
  return variant;
}

uint32_t Configure(uint32_t kind, const char* name, uint8_t* page, uint32_t length) {
  SVC_VARIANT arguments[8]{};
  arguments[0] = Number(kind);
  arguments[1] = Number(1);
  arguments[2] = Number(length);
  arguments[3].type = SVC_VT_POINTER;
  arguments[3].value.pointer = page;
  arguments[4].type = SVC_VT_PUTF8;
  arguments[4].value.text = name;
  return SvcCallDriverByHandle(g_sql, IOCMD_CONFIGURATION, arguments);
}

// The default instance's page as a get gives it, checked.
SQL_PAGE Get() {
  std::vector<uint8_t> bytes(SQL_PAGE_BYTES, 0xEE);
  Require(Configure(sql::kConfigGet, kInstance, bytes.data(), SQL_PAGE_BYTES) == SVC_OK);
  for (uint32_t at = SQL_PAGE_PASSWORD_AT; at < SQL_PAGE_UNUSED_AT; ++at) Require(bytes[at] == 0);
  SQL_PAGE page{};
  Require(SqlDecodePage(bytes.data(), SQL_PAGE_BYTES, &page) == SVC_OK);
  Require(page.connectTimeout >= 1 && page.connectTimeout <= sql::kTimeoutMax);
  Require(page.loginTimeout >= 1 && page.loginTimeout <= sql::kTimeoutMax);
  return page;
}

void Page(bool unknown, const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  SQL_PAGE given{};
  const bool whole = SqlDecodePage(bytes.data(), static_cast<uint32_t>(bytes.size()), &given) == 0;
  const uint32_t status = Configure(sql::kConfigSet, unknown ? "NOWHERE" : kInstance, bytes.data(),
                                    static_cast<uint32_t>(bytes.size()));
  const SQL_PAGE now = Get();
  // An empty user reads as the default login's.
  if (status == SVC_OK && whole && !unknown && given.user[0] != '\0')
    Require(std::strcmp(now.user, given.user) == 0);
  // Back to the login of the system's token for the next input.
  SQL_PAGE reset{};
  reset.incremental = sql::kIncrementalDefault;
  reset.differential = sql::kDifferentialDefault;
  reset.connectTimeout = sql::kTimeoutDefault;
  reset.loginTimeout = sql::kTimeoutDefault;
  std::vector<uint8_t> encoded(SQL_PAGE_BYTES);
  SqlEncodePage(reset, encoded.data());
  Require(Configure(sql::kConfigSet, kInstance, encoded.data(), SQL_PAGE_BYTES) == SVC_OK);
}

_tagDTBPATH InstancePath() {
  const std::pair<uint32_t, const char*> components[] = {
      {sql::kClassMachine, "host"}, {1569, "SQL Server"}, {1570, kInstance}};
  _tagDTBPATH path{};
  for (const auto& [id, name] : components) {
    _tagDTBCOMP component{};
    component.classId = id;
    std::strcpy(component.name, name);
    Require(EntAppendPathComponent(&path, &component, sizeof path) == SVC_OK);
  }
  return path;
}

// Every name a scan of the instance lists, to its end.
std::vector<std::string> Listed() {
  SVC_HANDLE connection = 0;
  Require(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection) == SVC_OK);
  ODS_SCAN_REQUEST request{};
  request.operation = ODS_SCAN_ALLOCATE;
  ODS_SCAN_REPLY fixed{};
  Require(ods_fuzz_node::Scan(g_ods, connection, request, &fixed, nullptr) == SVC_OK &&
          fixed.scan != 0);
  request.scan = fixed.scan;
  request.path = InstancePath();
  std::vector<std::string> names;
  bool ended = false;
  for (int page = 0; page < 100 && !ended; ++page) {
    request.operation = page == 0 ? ODS_SCAN_FIRST : ODS_SCAN_NEXT;
    std::vector<DTBOBJECT> objects;
    const uint32_t status = ods_fuzz_node::Scan(g_ods, connection, request, &fixed, &objects);
    Require(status == SVC_OK || status == sql::kStatusNoMore);
    for (const DTBOBJECT& object : objects) {
      Require(std::memchr(object.name, 0, sizeof object.name) != nullptr);
      names.emplace_back(object.name);
    }
    ended = status != SVC_OK;
  }
  Require(ended);
  request.operation = ODS_SCAN_RELEASE;
  SUP_IGNORE_STATUS(ods_fuzz_node::Scan(g_ods, connection, request, &fixed, nullptr));
  Require(PrvReleaseConnection(connection) == SVC_OK);
  return names;
}

bool Plain(const std::string& name) {
  if (name.empty() || name.size() > kPlainNameLimit) return false;
  for (const char c : name) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

std::string Folded(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

void Names(const uint8_t* data, size_t size) {
  std::vector<std::string> added;
  std::set<std::string> known = {"master", "model", "msdb"};
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at <= text.size() && added.size() < kNamesLimit) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string name = text.substr(at, end - at);
    at = end + 1;
    if (name.find('\0') != std::string::npos || Folded(name) == "TEMPDB" ||
        known.count(name) != 0) {
      continue;
    }
    if (W32SimSqlAddDatabase(kEngineInstance, name.c_str(), W32SIM_SQL_FULL, 1) == ERROR_SUCCESS) {
      added.push_back(name);
      known.insert(name);
    }
  }
  const std::vector<std::string> listed = Listed();
  for (const std::string& name : listed) {
    Require(known.count(name) == 1);
    Require(name != "tempdb");
  }
  for (const std::string& name : added) {
    if (Plain(name)) Require(std::count(listed.begin(), listed.end(), name) == 1);
  }
  for (const std::string& name : added)
    Require(W32SimSqlDropDatabase(kEngineInstance, name.c_str()) == ERROR_SUCCESS);
}

void StartNode() {
  const fs::path program = ods_fuzz_node::PrepareTree("sqlagent_fuzz");
  fs::copy_file(ods_fuzz_node::BinDirectory() / "krxxxsql.msg",
                program.parent_path() / "resource" / "krxxxsql.msg");
  const fs::path world = fs::path(ods_fuzz_node::Folder()) / "world";
  fs::create_directories(world / "c");
  std::ofstream(world / "drives") << "[drives]\nC=c\n";
  std::ofstream(world / "identity") << "[machine]\nname=HOST\n";
  std::ofstream(world / "token") << "[token]\nuser=S-1-5-18\ngroup=S-1-5-32-544\n";
  std::ofstream(world / "version") << "[version]\nmajor=5\nminor=2\nbuild=3790\nplatform=2\n";
  std::ofstream(world / "modules")
      << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";
  Require(W32SimOpenWorld(world.c_str()) == ERROR_SUCCESS);
  Require(W32SimSqlAddInstance(kEngineInstance, "Standard Edition", "8.00.194", "C:\\SQL", 0) == 0);
  Require(W32SimSqlAddLogin(kEngineInstance, "fuzz", "Pa;ss}") == 0);
  const std::string path = program.string();
  const char* arguments[] = {path.c_str()};
  Require(SvcInitialize(ods_fuzz_node::kKernelFlags, 1, arguments) == SVC_OK);
  Require(PrvInitModuleManager() == SVC_OK);
  ods_fuzz_node::RegisterInProcess(PrvOdsModuleInfo());
  SVC_HANDLE profile = 0;
  Require(SvcOpenProfile(PATH_MAP_CONFIG, "odsfuzz.ini", nullptr, &profile) == SVC_OK);
  Require(SvcAllocateAndStartInstance(profile, 0, INSTANCE_ANY, "ods", "ods", &g_ods) == SVC_OK);
  Require(SvcCloseProfile(profile) == SVC_OK);
  ods_fuzz_node::RegisterInProcess(&PrvSqlModule()->descriptor);
  Require(SvcAllocateInstance(0, INSTANCE_ANY, "sql", "sql1", &g_sql) == SVC_OK);
  Require(SvcStartInstance(g_sql, 0) == SVC_OK);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartNode();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kInputLimit) return 0;
  if ((data[0] & 1) == 0) {
    Page((data[0] & 2) != 0, data + 1, size - 1);
  } else {
    Names(data + 1, size - 1);
  }
  return 0;
}
