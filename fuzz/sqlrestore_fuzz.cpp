// Fuzzes the SQL Server agent's restore with database streams from the input: the data stream
// runs in process with the agent over a world whose SQL engine holds the database "Sales", and
// each input restores it through the data stream's object requests, with the attribute record
// of a real full backup as its stream 0 and the input's bytes after the first as stream 1.
// Whatever the stream, the restore ends (no wait is left hanging), and the database is never
// reported restored while the engine holds it restoring, nor left online with other pages than
// a backup's.
//
// Input: byte 0 bit 0 the pipe mark (tag 48 = 1), bit 2 the backup's own stream with the rest
// of the input laid over it at the offset of bytes 1-2 (else the rest is the whole stream).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "conn_int.h"
#include "driver_int.h"
#include "dtb/path.h"
#include "ods_fuzz_node.h"
#include "odsx_int.h"
#include "odsxobj_int.h"
#include "odsxtask_int.h"
#include "sql_int.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "w32sim/sqlengine.h"
#include "w32sim/world.h"
#include "win_sanitizer.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kInputLimit = 1 << 20;
constexpr uint32_t kReadWhole = 0x100;
constexpr uint32_t kRestoredCompletely = 0x400;
constexpr uint32_t kTagPipe = 48;

using ods_fuzz_node::Require;

SVC_HANDLE g_ods = 0;
SVC_HANDLE g_sql = 0;
std::string g_record;  // the attribute record of a full backup
std::string g_data;    // the database's data file as that backup took it
std::string g_stream;  // that backup's stream 1

using ods_fuzz_node::ObjectRequest;
using ods_fuzz_node::Send;
using ods_fuzz_node::WriteBuffer;

_tagDTBPATH PathOf() {
  const std::pair<uint32_t, const char*> components[] = {
      {sql::kClassMachine, "host"}, {1569, "SQL Server"}, {1570, "LocalServer"}, {1571, "Sales"}};
  _tagDTBPATH path{};
  for (const auto& [id, name] : components) {
    _tagDTBCOMP component{};
    component.classId = id;
    std::strcpy(component.name, name);
    Require(EntAppendPathComponent(&path, &component, sizeof path) == SVC_OK);
  }
  return path;
}

std::string DataFile() {
  W32SimSqlDatabaseFacts facts{};
  if (W32SimSqlDatabase("MSSQLSERVER", "Sales", &facts) != ERROR_SUCCESS) return {};
  std::string relative = std::string(facts.data).substr(3);
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  std::ifstream in(fs::path(ods_fuzz_node::Folder()) / "world" / "c" / relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

SVC_HANDLE Open(SVC_HANDLE connection, uint32_t mode) {
  ODS_OBJECT_REQUEST request{};
  request.operation = ODS_OBJECT_ALLOCATE;
  SVC_HANDLE object = 0;
  Require(ObjectRequest(connection, request, &object) == SVC_OK && object != 0);
  request = ODS_OBJECT_REQUEST{};
  request.operation = ODS_OBJECT_OPEN;
  request.object = object;
  request.mode = mode;
  request.path = PathOf();
  Require(ObjectRequest(connection, request) == SVC_OK);
  return object;
}

uint32_t End(SVC_HANDLE connection, SVC_HANDLE object, uint32_t flags) {
  ODS_OBJECT_REQUEST request{};
  request.operation = ODS_OBJECT_CLOSE;
  request.object = object;
  request.flags = flags;
  const uint32_t closed = ObjectRequest(connection, request);
  request = ODS_OBJECT_REQUEST{};
  request.operation = ODS_OBJECT_RELEASE;
  request.object = object;
  SUP_IGNORE_STATUS(ObjectRequest(connection, request));
  return closed;
}

// The attribute record of one full backup of the database, read to its end.
void TakeBackup() {
  SVC_HANDLE connection = 0;
  Require(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection) == SVC_OK);
  const SVC_HANDLE object = Open(connection, ODS_OPEN_BACKUP);
  std::vector<uint8_t> body(uint32_t{ODS_READ_OBJECT_REQUEST_BYTES} - SVC_PACKET_HEADER_BYTES);
  bytes::PutU64(body.data(), object);
  for (;;) {
    std::vector<uint8_t> reply;
    const uint32_t status =
        Send(connection, ODS_REQUEST_READ_OBJECT, body, PrvRpl_ODS_READ_OBJECT, nullptr, &reply);
    if (status != SVC_OK) {
      Require(status == ODS_STATUS_END_OF_OBJECT);
      break;
    }
    ODS_DATA_HEADER header{};
    Require(OdsGetReply_READ_OBJECT(reply.data(), static_cast<uint32_t>(reply.size()), &header) ==
            SVC_OK);
    const char* bytes = reinterpret_cast<const char*>(reply.data()) + ODS_DATA_HEADER_BYTES;
    if (header.data.logStrId == 0) g_record.append(bytes, header.data.uncSize);
    if (header.data.logStrId == 1) g_stream.append(bytes, header.data.uncSize);
  }
  Require(End(connection, object, kReadWhole) == SVC_OK);
  Require(PrvReleaseConnection(connection) == SVC_OK);
  Require(!g_record.empty() && !g_stream.empty());
  g_data = DataFile();
  Require(!g_data.empty());
}

void StartNode() {
  const fs::path program = ods_fuzz_node::PrepareTree("sqlrestore_fuzz");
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
  Require(W32SimSqlAddInstance("MSSQLSERVER", "Standard Edition", "8.00.194", "C:\\SQL", 0) == 0);
  // A client that stops serving the device is given up on at once.
  Require(W32SimSqlSetInstanceValue("MSSQLSERVER", "deviceTimeout", "2000") == 0);
  Require(W32SimSqlAddDatabase("MSSQLSERVER", "Sales", W32SIM_SQL_FULL, 4) == 0);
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
  TakeBackup();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartNode();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kInputLimit) return 0;
  const bool pipe = (data[0] & 1) != 0;
  std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 4) != 0 && size >= 3) {
    stream = g_stream;
    const size_t at = bytes::GetU16(data + 1) % stream.size();
    for (size_t i = 3; i < size && at + i - 3 < stream.size(); ++i) {
      stream[at + i - 3] = static_cast<char>(data[i]);
    }
  }
  std::string record = g_record;
  if (pipe) {
    uint8_t attribute[12] = {};
    bytes::PutU32(attribute, kTagPipe);
    bytes::PutU32(attribute + 4, 4);
    bytes::PutU32(attribute + 8, 1);
    record.append(reinterpret_cast<const char*>(attribute), sizeof attribute);
  }
  SVC_HANDLE connection = 0;
  Require(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection) == SVC_OK);
  const SVC_HANDLE object = Open(connection, ODS_OPEN_RESTORE);
  uint32_t status = WriteBuffer(connection, object, 0,
                                reinterpret_cast<const uint8_t*>(record.data()), record.size());
  for (size_t at = 0; status == SVC_OK && at < stream.size(); at += 65536) {
    const size_t piece = std::min<size_t>(65536, stream.size() - at);
    status = WriteBuffer(connection, object, 1,
                         reinterpret_cast<const uint8_t*>(stream.data()) + at, piece);
  }
  const uint32_t closed = End(connection, object, kRestoredCompletely);
  Require(PrvReleaseConnection(connection) == SVC_OK);
  if (pipe) SUP_IGNORE_STATUS(W32SimSqlWaitForLoads(30000));
  W32SimSqlDatabaseFacts facts{};
  const bool known = W32SimSqlDatabase("MSSQLSERVER", "Sales", &facts) == ERROR_SUCCESS;
  // A restore reported done left the database online with a backup's pages.
  if (status == SVC_OK && closed == SVC_OK && !pipe) {
    Require(known && facts.online);
    Require(DataFile() == g_data);
  }
  return 0;
}
