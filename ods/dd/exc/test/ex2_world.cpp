// The Exchange 2000/2003 agent's test fixture (ex2_world.h).
#include "ex2_world.h"

#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <mutex>

#include "catalog_fixture.h"
#include "global_int.h"
#include "ods/classdrv.h"
#include "ods/protocol.h"
#include "odsxobj_int.h"
#include "osd_int.h"
#include "service_switch.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "w32sim/clusapi.h"
#include "w32sim/exchange.h"
#include "w32sim/registry.h"
#include "w32sim/service.h"
#include "w32sim/world.h"

namespace ex2_world {

namespace {

using ex2::Utf16;
// Builds a temporary folder of text files describing a simulated Windows machine, opens it as the
// world behind the Win32 calls, and runs the Exchange agent on it. SetUp writes the files, opens
// the world, adds Exchange to it, and then exchanges the base fixture's agent for the ex2 module;
// TearDown takes this apart in the opposite direction. The helpers reach the agent in two ways:
// commands sent straight to its instance, and objects opened through the data stream's connection.
// The fixture's handles are the shared state, with 0 meaning not yet made.
constexpr uint32_t kMachineClass = 1027;

// Must run before W32SimOpenWorld, which gets the finished folder. Optional files are left out
// when their option is empty, so the world has no such file instead of an empty one.
void MakeWorld(const fs::path& world, const WORLD_OPTIONS& options) {
  fs::create_directories(world / "c" / "temp");
  fs::create_directories(world / "c" / "WINDOWS" / "system32");
  fs::create_directories(world / "d");
  std::ofstream(world / "drives") << "[drives]\nC=c\nD=d\n";
  std::ofstream(world / "volumeset") << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"
                                     << "[{d0000000-0000-0000-0000-00000000000d}]\nletter=D\n";
  std::ofstream(world / "version")
      << "[version]\nmajor=5\nminor=2\nbuild=3790\nplatform=2\nproduct=3\n";
  // Backslashes in values are written doubled, so the file holds "C:\\WINDOWS"; the section names
  // of the modules file below hold single ones.
  std::ofstream(world / "identity")
      << "[machine]\nname=" << options.computerName << "\nsystemRoot=C:\\\\WINDOWS\n"
      << (options.dnsDomain.empty() ? "" : "dnsDomain=" + options.dnsDomain + "\n");
  if (!options.directory.empty()) {
    std::ofstream directory(world / "directory");
    for (const WORLD_ENTRY& entry : options.directory) {
      directory << "[entry]\ndn=" << entry.dn << "\n";
      for (const auto& [name, value] : entry.attributes) directory << name << "=" << value << "\n";
    }
  }
  std::ofstream(world / "environment")
      << "[variables]\nTEMP=C:\\\\temp\nTMP=C:\\\\temp\nSystemRoot=C:\\\\WINDOWS\n";
  std::ofstream modules(world / "modules");
  modules << "[C:\\WINDOWS\\System32\\ntdll.dll]\n[C:\\WINDOWS\\System32\\fmifs.dll]\n"
          << "[C:\\WINDOWS\\System32\\kernel32.dll]\n";
  // These lines follow the last section written, so the exports belong to kernel32.dll.
  for (const char* call : {"GetVersionExA", "GetProductInfo", "CreateToolhelp32Snapshot",
                           "Module32First", "Module32Next"}) {
    modules << "export=" << call << "\n";
  }
  modules.close();
  if (!options.nodes.empty()) {
    std::ofstream ese(world / "ese");
    ese << "[server]\n";
    for (const std::string& node : options.nodes) ese << "node=" << node << "\n";
  }
  std::ofstream(world / "token") << "[token]\nprivilege=SeRestorePrivilege\nprivilege="
                                    "SeBackupPrivilege\nenabled=SeRestorePrivilege\nenabled="
                                    "SeBackupPrivilege\n";
}

// Needs the opened world. An ASSERT leaves only this function, so SetUp wraps the call to stop as
// well. Version 0 returns at once, which also skips the groups, the clusters and the version 14
// key.
void AddExchange(const WORLD_OPTIONS& options) {
  if (options.version == 0) return;
  W32SIM_EXCHANGE server{};
  server.version = options.version;
  server.servicePackBuild = options.servicePackBuild;
  server.running = TRUE;
  server.binOnPath = TRUE;
  server.exifsDrive = options.exifsDrive.empty() ? nullptr : options.exifsDrive.c_str();
  ASSERT_EQ(W32SimAddExchange(&server), ERROR_SUCCESS);
  for (const WORLD_GROUP& group : options.groups) {
    ASSERT_EQ(W32SimAddEseInstance(group.name.c_str(), group.logPath.c_str(), group.prefix.c_str(),
                                   group.flags),
              ERROR_SUCCESS);
    for (const WORLD_DATABASE& database : group.databases) {
      // A list in one string: each name is followed by a null and c_str() supplies the closing
      // one, so two files become "a", null, "b", null, null. The node and server lists of a
      // cluster are built the same way.
      std::u16string files;
      for (const std::u16string& file : database.files) files += file + u'\0';
      ASSERT_EQ(W32SimAddEseDatabase(group.name.c_str(), database.name.c_str(), &database.guid,
                                     files.c_str(), database.mounted ? TRUE : FALSE),
                ERROR_SUCCESS);
    }
  }
  for (const WORLD_CLUSTER& cluster : options.clusters) {
    std::u16string nodes;
    for (const std::u16string& node : cluster.nodes) nodes += node + u'\0';
    std::u16string servers;
    for (const std::u16string& server : cluster.servers) servers += server + u'\0';
    ASSERT_EQ(W32SimAddCluster(cluster.name.c_str(), nodes.c_str(), servers.c_str()),
              ERROR_SUCCESS);
  }
  if (options.version14) {
    ASSERT_EQ(SvcExtRegSetSubValueString(TRACE_CRITICAL, HKEY_LOCAL_MACHINE,
                                         "SOFTWARE\\Microsoft\\ExchangeServer\\v14\\Setup",
                                         "MsiProductMajor", "14"),
              SVC_OK);
  }
}

}  // namespace

// The fixed part ends with a comma, so `domainParts` starts directly with its first component,
// such as "DC=test". The server in the name is EXCH1 whatever computer name the options give.
// Extra attributes follow the class and the name, in their given order.
WORLD_ENTRY StorageGroupEntry(const std::string& name, const std::string& domainParts,
                              std::vector<std::pair<std::string, std::string>> extra) {
  WORLD_ENTRY entry;
  entry.dn = "CN=" + name +
             ",CN=InformationStore,CN=EXCH1,CN=Servers,CN=First Administrative Group,"
             "CN=Administrative Groups,CN=Org,CN=Microsoft Exchange,CN=Services,"
             "CN=Configuration," +
             domainParts;
  entry.attributes = {{"objectClass", "msExchStorageGroup"}, {"name", name}};
  for (auto& attribute : extra) entry.attributes.push_back(std::move(attribute));
  return entry;
}

WORLD_GROUP FirstStorageGroup() {
  const std::u16string data = u"C:\\Program Files\\Exchsrvr\\mdbdata\\";
  WORLD_GROUP group;
  group.name = u"First Storage Group";
  // The log path goes without the trailing separator that `data` carries for joining file names.
  group.logPath = data.substr(0, data.size() - 1);
  group.databases = {
      {u"Mailbox Store (EXCH1)",
       {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}},
       {data + u"priv1.edb", data + u"priv1.stm"}},
      {u"Public Folder Store (EXCH1)",
       {0xA1B2C3D4, 0xE5F6, 0x0718, {9, 10, 11, 12, 13, 14, 15, 16}},
       {data + u"pub1.edb", data + u"pub1.stm"}},
  };
  return group;
}

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty has to check existence itself.
std::string ReadHost(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces an existing file's whole content; binary mode keeps the bytes as given.
void WriteHost(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

void Ex2Test::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "ex2winXXXXXX").string();
  // mkdtemp writes the unique name over the X's in place, so `pattern` is the folder's path only
  // after this call.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  world_ = pattern;
  // Options() is evaluated anew at each use during set-up, so an override has to return the same
  // values each time.
  MakeWorld(world_, Options());
  ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(AddExchange(Options()));
  // AddExchange describes the server as running, so a stopped information store is arranged
  // afterwards, yet before the agent starts and can look at it.
  if (!Options().infoStoreRunning) SetServiceRunning(u"MSExchangeIS", false);
  OdsTest::SetUp();
  // A fatal failure inside the base's SetUp returns only from that function; without this check
  // the set-up would go on over a half-made fixture.
  if (HasFatalFailure()) return;
  // The base fixture's agent is stopped before the ex2 module takes its place, and its handle is
  // cleared because it no longer names a running agent.
  testagent::Stop(agent_);
  agent_ = 0;
  // The data stream's catalog, which its service loads on a node: the service names.
  fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxods.msg",
                ProgramDirectory() / "resource" / "krxxxods.msg",
                fs::copy_options::overwrite_existing);
  ASSERT_EQ(SvcLoadMessage(0x1F, "xxxods"), SVC_OK);
  // Tells TearDown that there is a catalog to unload; an earlier failure leaves it false.
  catalogLoaded_ = true;
  _tagSYSMOD* module = &PrvEx2Module()->descriptor;
  ASSERT_EQ(SvcRegisterModule(module), SVC_OK);
  // The handle is read from the descriptor after registration, and the module is marked ready
  // before an instance of it is allocated.
  ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle), SVC_OK);
  ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "ex2", "ex21", &instance_), SVC_OK);
  // Kept instead of asserted, so a test can examine a start that fails; the connection is made
  // either way.
  startStatus_ = SvcStartInstance(instance_, 0);
  connection_ = Remote();
}

// GoogleTest also calls this after a failed SetUp, hence the checks for 0 and the ignored
// statuses. Users go before what they use: the recorder and the connection's objects, then the
// instance, its module and the catalog.
void Ex2Test::TearDown() {
  if (recorder_ != 0) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(recorder_));
  if (connection_ != 0) SUP_IGNORE_STATUS(PrvReleaseObjectsOfConnection(connection_));
  if (instance_ != 0) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(instance_));
  SUP_IGNORE_STATUS(SvcDeregisterModule(&PrvEx2Module()->descriptor));
  if (catalogLoaded_) SUP_IGNORE_STATUS(SvcUnloadMessage(0x1F));
  OdsTest::TearDown();
  // The world closes only after the base's teardown, which may still make calls into it, and its
  // files are removed last.
  W32SimCloseWorld();
  std::error_code ignored;
  fs::remove_all(world_, ignored);
}

void Ex2Test::SetString(const std::string& key, const std::string& name, const std::string& value) {
  ASSERT_EQ(SvcExtRegSetSubValueString(TRACE_CRITICAL, HKEY_LOCAL_MACHINE, key.c_str(),
                                       name.c_str(), value.c_str()),
            SVC_OK);
}

void Ex2Test::SetDword(const std::string& key, const std::string& name, uint32_t value) {
  ASSERT_EQ(
      SvcExtSetSubkeyRegDword(TRACE_CRITICAL, HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), value),
      SVC_OK);
}

void Ex2Test::DeleteKey(const std::string& key) {
  ASSERT_EQ(SvcExtRegDeleteKey(TRACE_CRITICAL, HKEY_LOCAL_MACHINE, key.c_str()), SVC_OK);
}

void Ex2Test::SetServiceRunning(const std::u16string& name, bool running) {
  // The leading "::" selects the global helper; without it the name would resolve to this method
  // and call itself without end.
  ASSERT_NO_FATAL_FAILURE(::SetServiceRunning(name.c_str(), running));
}

// Returns 0 when the manager, the service or its status cannot be had. No real service state is 0
// (SERVICE_STOPPED is 1), so a missing service is distinct from a stopped one.
uint32_t Ex2Test::ServiceState(const std::u16string& name) {
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return 0;
  const SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
  SERVICE_STATUS status{};
  const bool read = service != nullptr && QueryServiceStatus(service, &status);
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return read ? status.dwCurrentState : 0;
}

void Ex2Test::SetServerNameSetting(const std::string& name) {
  WriteSystemProfile("[Exchange Server]\nservername=" + name + "\n");
}

namespace {

// An instance of the data stream's kind that records the filters broadcast to it.
std::mutex g_filterLock;
// Global because the recorder is a plain function without a fixture to reach. It outlives a single
// test and is read and written under g_filterLock.
std::vector<std::string> g_filters;

// Start and stop must report the new load state themselves. A filter is stored as text, so kind 1
// with path "C:\x" becomes "add 1 C:\x"; other commands are declined.
uint32_t FilterRecorder(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_START:
      return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
    case IOCMD_STOP:
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    case IOCMD_ODS_ADD_FILTER: {
      const std::lock_guard<std::mutex> hold(g_filterLock);
      g_filters.push_back("add " + std::to_string(arguments[0].value.u32) + " " +
                          arguments[1].value.text);
      return SVC_OK;
    }
    default:
      return SVC_NOT_HANDLED;
  }
}

}  // namespace

// The agent has already started in SetUp, before this recorder exists. A test that wants the
// filters announced at a start calls Restart after this.
void Ex2Test::RecordFilters() {
  constexpr uint32_t kDataStreamKind = 0x500;
  ASSERT_EQ(
      SvcAllocateVirtualInstance(0, "filters", kDataStreamKind, 0, FilterRecorder, &recorder_),
      SVC_OK);
  ASSERT_EQ(SvcStartInstance(recorder_, 0), SVC_OK);
  const std::lock_guard<std::mutex> hold(g_filterLock);
  // Drops what an earlier test left in the global list, so Filters() starts empty.
  g_filters.clear();
}

// Returns a copy made under the lock, so the caller can walk it while further filters arrive.
std::vector<std::string> Ex2Test::Filters() {
  const std::lock_guard<std::mutex> hold(g_filterLock);
  return g_filters;
}

void Ex2Test::Change(const std::u16string& group, const std::u16string& database, uint32_t file,
                     uint64_t offset, const std::string& bytes) {
  ASSERT_EQ(W32SimEseWrite(group.c_str(), database.c_str(), file, offset, bytes.data(),
                           static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
}

// The stop's status is ignored, so this also serves an agent whose first start failed. The same
// instance handle stays valid for the other helpers.
uint32_t Ex2Test::Restart() {
  SUP_IGNORE_STATUS(SvcStopInstance(instance_));
  return SvcStartInstance(instance_, 0);
}

uint32_t Ex2Test::Call(uint32_t command, SVC_VARIANT* arguments) {
  return SvcCallDriverByHandle(instance_, command, arguments);
}

std::vector<DTBOBJECT> Ex2Test::Scan(uint32_t container, uint32_t* end) {
  std::vector<DTBOBJECT> objects;
  // The head a driver fills, with room behind it for the data stream's own words of a scan
  // record (its driver's handle among them, 0 here), which the page announcement reads.
  struct {
    // The head comes first, so a read past its end lands in the zeroed bytes behind it.
    ODS_SCAN_HEAD head;
    uint8_t beyond[4096];
  } record{};
  ODS_SCAN_HEAD& head = record.head;
  // One argument array serves begin, next and end, so the driver finds the same head, and whatever
  // it keeps there, at each step.
  SVC_VARIANT arguments[8]{};
  arguments[0].type = SVC_VT_NUMBER;
  arguments[0].value.u32 = container;
  arguments[1].type = SVC_VT_POINTER;
  arguments[1].value.pointer = &head;
  uint32_t status = Call(IOCMD_ODS_SCAN_BEGIN, arguments);
  // A scan lists at most a few hundred objects here; the bound ends a scan that never does.
  for (int guard = 0; status == SVC_OK && guard < 1000; ++guard) {
    // Copied out at once, because the next call reuses the same head.
    objects.push_back(head.current);
    status = Call(IOCMD_ODS_SCAN_NEXT, arguments);
  }
  // A scan cut off by the bound reports SVC_OK here with 1000 objects, which no scan that ended by
  // itself does.
  if (end != nullptr) *end = status;
  // Sent even when the begin failed or the bound cut the scan short.
  SUP_IGNORE_STATUS(Call(IOCMD_ODS_SCAN_END, arguments));
  return objects;
}

// The page travels by pointer together with its size, so the caller sizes `bytes` beforehand;
// whatever the agent writes goes into that same buffer, and the vector does not grow.
uint32_t Ex2Test::Configure(uint32_t kind, uint32_t page, std::vector<uint8_t>* bytes,
                            const std::string& name) {
  SVC_VARIANT arguments[8]{};
  arguments[0].type = SVC_VT_NUMBER;
  arguments[0].value.u32 = kind;
  arguments[1].type = SVC_VT_NUMBER;
  arguments[1].value.u32 = page;
  arguments[2].type = SVC_VT_NUMBER;
  arguments[2].value.u32 = static_cast<uint32_t>(bytes->size());
  arguments[3].type = SVC_VT_POINTER;
  arguments[3].value.pointer = bytes->data();
  arguments[4].type = SVC_VT_PUTF8;
  arguments[4].value.text = name.c_str();
  return Call(IOCMD_CONFIGURATION, arguments);
}

_tagDTBPATH Ex2Test::ObjectPath(uint32_t classId, const std::string& name) const {
  _tagDTBPATH path{};
  const std::pair<uint32_t, std::string> components[] = {
      {kMachineClass, "host"}, {ex2::kClassRoot, "Exchange Server"}, {classId, name}};
  // The order is the hierarchy: machine, Exchange root, object. A name too long for the component
  // is cut and still terminated.
  for (const auto& [id, text] : components) {
    _tagDTBCOMP component{};
    component.classId = id;
    std::snprintf(component.name, sizeof component.name, "%s", text.c_str());
    EXPECT_EQ(EntAppendPathComponent(&path, &component, sizeof path), SVC_OK);
  }
  return path;
}

void Ex2Test::SetJobMode(SVC_HANDLE object, uint32_t mode) {
  void* record = nullptr;
  ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, object, &record), SVC_OK);
  _tagODSTSK* task = static_cast<_tagODSOBJECT*>(record)->task;
  // EXPECT instead of ASSERT between getting and putting the pointer: an early return here would
  // leave the object's record held.
  EXPECT_NE(task, nullptr);
  if (task != nullptr) bytes::PutU32(task->jobOptions, mode);
  EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, object, &record), SVC_OK);
}

// `inside` runs only when the open succeeds, and its record pointer is valid only until it
// returns. The object is released in either case, and a refused open is returned for the test to
// judge, not reported as a failure.
uint32_t Ex2Test::WithOpenObject(uint32_t classId, const std::string& name, bool backup,
                                 uint32_t flags,
                                 const std::function<void(_tagODSOBJECT*)>& inside) {
  SVC_HANDLE object = 0;
  EXPECT_EQ(Allocate(connection_, &object), SVC_OK);
  const uint32_t opened = Open(connection_, object, backup ? ODS_OPEN_BACKUP : ODS_OPEN_RESTORE,
                               ObjectPath(classId, name), 0, flags);
  if (opened == SVC_OK) {
    void* record = nullptr;
    EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, object, &record), SVC_OK);
    if (record != nullptr) inside(static_cast<_tagODSOBJECT*>(record));
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, object, &record), SVC_OK);
    // Closed unread, which the data stream reports; what the test saw inside counts here.
    (void)Close(connection_, object);
  }
  EXPECT_EQ(Release(connection_, object), SVC_OK);
  return opened;
}

// `end` must not be null, as it is written and read without a check; `total` may be, and keeps its
// old value when the open fails. In that case `end` gets the open's status and the buffers are
// empty.
std::vector<obj_fixture::Buffer> Ex2Test::BackupObject(uint32_t classId, const std::string& name,
                                                       uint32_t flags, uint32_t* end,
                                                       uint64_t* total) {
  SVC_HANDLE object = 0;
  EXPECT_EQ(Allocate(connection_, &object), SVC_OK);
  const uint32_t opened =
      Open(connection_, object, ODS_OPEN_BACKUP, ObjectPath(classId, name), 0, flags);
  std::vector<obj_fixture::Buffer> buffers;
  if (opened == SVC_OK) {
    buffers = ReadAll(connection_, object, end);
    // A failed backup's close gives its failure again.
    const uint32_t closed = Close(connection_, object, ODS_CLOSE_READ_TO_END);
    EXPECT_TRUE(closed == SVC_OK || closed == *end) << closed;
    uint32_t info[ODS_OBJECT_INFO_WORDS] = {};
    EXPECT_EQ(PrvGetObjectInfo(object, info), SVC_OK);
    // The high word is widened before the shift, which 32 bits could not hold: high 1 and low 2
    // give 4294967298.
    if (total != nullptr) *total = (uint64_t{info[6]} << 32) | info[5];
  } else {
    *end = opened;
  }
  EXPECT_EQ(Release(connection_, object), SVC_OK);
  return buffers;
}

// Joins the data in buffer order and skips other logical streams, so the result can be compared
// whatever the buffer boundaries were.
std::string Ex2Test::StreamOf(const std::vector<obj_fixture::Buffer>& buffers) {
  std::string stream;
  for (const obj_fixture::Buffer& buffer : buffers) {
    if (buffer.header.logStrId == 1) stream += buffer.data;
  }
  return stream;
}

}  // namespace ex2_world
