// What the data stream's fuzz targets share: a node of their own in a temporary install tree,
// the kernel started on it, the module started from a profile with the catalog calls given,
// and the test agent driving the directory and file classes, and one SCAN request through it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "conn_int.h"
#include "driver_int.h"
#include "fuzz_dispatch.h"
#include "odsx_int.h"
#include "odsxobj_int.h"
#include "odsxtask_int.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/kernel.h"
#include "sup/module.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "testagent.h"

namespace ods_fuzz_node {

namespace fs = std::filesystem;

constexpr uint32_t kKernelFlags = SVC_START_BASIC_SERVICES | SVC_START_SYSTEM;

// A broken expectation names its line before it aborts.
inline void Require(bool condition, const char* file = __builtin_FILE(),
                    int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "required at %s:%d\n", file, line);
  std::abort();
}

inline char* Folder() {
  static char folder[] = "/tmp/krodsfuzzXXXXXX";
  return folder;
}

inline void RemoveFolder() {
  std::error_code ignored;
  fs::remove_all(Folder(), ignored);
}

inline fs::path BinDirectory() {
  const char* given = std::getenv("KR_BIN_DIR");
  if (given != nullptr) return given;
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin";
}

// The catalogs in the program directory's resource folder and the system profile; the path of
// the program as the kernel is to see it.
inline std::string PrepareTree(const char* program) {
  Require(mkdtemp(Folder()) != nullptr);
  std::atexit(&RemoveFolder);
  const fs::path root = Folder();
  const fs::path programs = root / "lin" / "x86_64";
  fs::create_directories(programs / "resource");
  for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg", "krxxxods.msg"}) {
    fs::copy_file(BinDirectory() / catalog, programs / "resource" / catalog);
  }
  const fs::path config = root / "config";
  fs::create_directories(config);
  Require(SvcSetPathMap(PATH_MAP_CONFIG, config.c_str()) == SVC_OK);
  std::ofstream(config / "krconfig.ini")
      << "[debug]\ndebugOutput=\n[configuration]\nnodeName=fuzznode\n";
  std::ofstream(config / "odsfuzz.ini") << "[exclude.all]\nobject=*.tmp\n";
  return (programs / program).string();
}

inline void RegisterInProcess(_tagSYSMOD* module) {
  Require(SvcRegisterModule(module) == SVC_OK);
  Require(SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle) == SVC_OK);
}

struct Node {
  SVC_HANDLE ods = 0;
  SVC_HANDLE agent = 0;
};

// The test agent serves the file `fileName` with `content`.
inline Node StartNode(const char* program, const ODS_CATALOG_CALLS* catalog, const char* fileName,
                      const std::string& content) {
  const std::string path = PrepareTree(program);
  const char* arguments[] = {path.c_str()};
  Require(SvcInitialize(kKernelFlags, 1, arguments) == SVC_OK);
  Require(PrvInitModuleManager() == SVC_OK);
  PrvOdsSetCatalogCalls(catalog);
  RegisterInProcess(PrvOdsModuleInfo());
  Node node;
  SVC_HANDLE profile = 0;
  Require(SvcOpenProfile(PATH_MAP_CONFIG, "odsfuzz.ini", nullptr, &profile) == SVC_OK);
  Require(SvcAllocateAndStartInstance(profile, 0, INSTANCE_ANY, "ods", "ods", &node.ods) == SVC_OK);
  Require(SvcCloseProfile(profile) == SVC_OK);
  testagent::Reset();
  testagent::SetContent(fileName, content);
  RegisterInProcess(testagent::Module());
  Require(SvcAllocateInstance(0, INSTANCE_ANY, testagent::kModuleName, "agent1", &node.agent) ==
          SVC_OK);
  Require(SvcStartInstance(node.agent, 0) == SVC_OK);
  return node;
}

// One request as the kernel hands it over: in the connection's buffer, which takes the reply;
// the handler's status, the reply's handle at 24 where it has one, and the reply where asked.
template <typename Handler>
uint32_t Send(SVC_HANDLE connection, uint32_t command, const std::vector<uint8_t>& body,
              Handler handler, SVC_HANDLE* handle = nullptr,
              std::vector<uint8_t>* reply = nullptr) {
  const uint32_t total = SVC_PACKET_HEADER_BYTES + static_cast<uint32_t>(body.size());
  uint8_t* packet = nullptr;
  Require(SvcResizeConnectionBuffer(connection, total, &packet) == SVC_OK && packet != nullptr);
  std::memset(packet, 0, SVC_PACKET_HEADER_BYTES);
  Require(SvcSetCommandHeader(packet, ODS_SERVICE_ID, command) == SVC_OK);
  Require(SvcSetCommandLength(packet, total) == SVC_OK);
  if (!body.empty()) std::memcpy(packet + SVC_PACKET_HEADER_BYTES, body.data(), body.size());
  const uint32_t status = handler(nullptr, connection, total, packet);
  uint32_t capacity = 0;
  Require(SvcGetConnectionBuffer(connection, &capacity, &packet) == SVC_OK);
  uint32_t length = 0;
  Require(SvcGetCommandLength(packet, &length) == SVC_OK && length <= capacity);
  if (handle != nullptr) *handle = length >= 32 ? bytes::GetU64(packet + 24) : 0;
  if (reply != nullptr) reply->assign(packet, packet + length);
  return status;
}

inline uint32_t ObjectRequest(SVC_HANDLE connection, const ODS_OBJECT_REQUEST& request,
                              SVC_HANDLE* handle = nullptr) {
  std::vector<uint8_t> packet(uint32_t{ODS_OBJECT_REQUEST_BYTES} + ODS_PATH_MAX_BYTES);
  uint32_t length = 0;
  Require(OdsPutRequest_OBJECT(&request, static_cast<uint32_t>(packet.size()), packet.data(),
                               &length) == SVC_OK);
  const std::vector<uint8_t> body(packet.begin() + SVC_PACKET_HEADER_BYTES,
                                  packet.begin() + length);
  return Send(connection, ODS_REQUEST_OBJECT, body, PrvRpl_ODS_OBJECT, handle);
}

// One buffer of a logical stream to the object.
inline uint32_t WriteBuffer(SVC_HANDLE connection, SVC_HANDLE object, uint32_t stream,
                            const uint8_t* data, size_t size) {
  std::vector<uint8_t> body(uint32_t{ODS_DATA_HEADER_BYTES} - SVC_PACKET_HEADER_BYTES + size);
  bytes::PutU64(body.data(), object);
  uint8_t* at = body.data() + uint32_t{ODS_SYSDATA_AT} - SVC_PACKET_HEADER_BYTES;
  bytes::PutU32(at, SYSDATA_TAG_UNCOMPRESSED);
  bytes::PutU32(at + 4, stream);
  bytes::PutU32(at + 16, static_cast<uint32_t>(size));
  bytes::PutU32(at + 20, static_cast<uint32_t>(size));
  if (size != 0) {
    std::memcpy(body.data() + uint32_t{ODS_DATA_HEADER_BYTES} - SVC_PACKET_HEADER_BYTES, data,
                size);
  }
  return Send(connection, ODS_REQUEST_WRITE_OBJECT, body, PrvRpl_ODS_WRITE_OBJECT);
}

inline bool AnyHandle(uint32_t type) {
  SVC_HANDLE at = 0;
  return SvcGetNextHandle(type, &at) == SVC_OK && at != 0;
}

// One SCAN request to the data stream `ods`; the reply's fixed part, and its records in *objects.
inline uint32_t Scan(SVC_HANDLE ods, SVC_HANDLE connection, const ODS_SCAN_REQUEST& request,
                     ODS_SCAN_REPLY* fixed, std::vector<DTBOBJECT>* objects) {
  std::vector<uint8_t> packet(uint32_t{ODS_SCAN_REQUEST_BYTES} + sizeof(_tagDTBPATH));
  uint32_t length = 0;
  Require(OdsPutRequest_SCAN(&request, static_cast<uint32_t>(packet.size()), packet.data(),
                             &length) == SVC_OK);
  packet.resize(length);
  const uint32_t status = fuzz_dispatch::Dispatch(ods, connection, ODS_REQUEST_SCAN, packet);
  uint32_t capacity = 0;
  uint8_t* reply = nullptr;
  Require(SvcGetConnectionBuffer(connection, &capacity, &reply) == SVC_OK);
  uint32_t replied = 0;
  Require(SvcGetCommandLength(reply, &replied) == SVC_OK && replied <= capacity);
  Require(OdsGetReply_SCAN(reply, replied, fixed) == SVC_OK);
  uint32_t at = ODS_SCAN_REPLY_FIXED_BYTES;
  for (uint32_t i = 0; objects != nullptr && i < fixed->count; ++i) {
    DTBOBJECT object{};
    Require(OdsGetScanRecord(reply, replied, &at, &object) == SVC_OK);
    objects->push_back(object);
  }
  return status;
}

// A scan of the path on a local connection of its own: allocated, its first reply's records in
// *objects, released. The first reply's status.
inline uint32_t ScanFirst(SVC_HANDLE ods, const _tagDTBPATH& path,
                          std::vector<DTBOBJECT>* objects) {
  SVC_HANDLE connection = 0;
  Require(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection) == SVC_OK);
  ODS_SCAN_REQUEST request{};
  request.operation = ODS_SCAN_ALLOCATE;
  ODS_SCAN_REPLY fixed{};
  Require(Scan(ods, connection, request, &fixed, nullptr) == SVC_OK && fixed.scan != 0);
  request.operation = ODS_SCAN_FIRST;
  request.scan = fixed.scan;
  request.path = path;
  const uint32_t status = Scan(ods, connection, request, &fixed, objects);
  request.operation = ODS_SCAN_RELEASE;
  SUP_IGNORE_STATUS(Scan(ods, connection, request, &fixed, nullptr));
  Require(PrvReleaseConnection(connection) == SVC_OK);
  return status;
}

}  // namespace ods_fuzz_node
