// Fuzzes the Windows file-system agent's restore with attribute records from the input: the data
// stream runs in process with the agent over a world of the stand-in, and each input restores
// one object beneath C:\fz through the data stream's object requests, the input's record as its
// stream 0 and the input's bytes after it as stream 1, closed complete or not. Whatever the
// record, the folder then holds the object alone: no temporary name of the restore is left, and
// a file that was there before keeps its bytes unless the restore opened and closed complete.
//
// Input: byte 0 bits 0-1 the class (file, directory, file link, directory link), bit 2 a file
// is there before, bit 3 the close tells the object was restored completely; bytes 1-2 the
// record's length (little-endian, cut to what is left); the record; stream 1.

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
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/kernel.h"
#include "sup/module.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "w32sim/file.h"
#include "w32sim/world.h"
#include "win_sanitizer.h"
#include "wofs_int.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kInputLimit = 16384;
constexpr uint32_t kRestoredCompletely = 0x400;
constexpr char kOld[] = "the file that was there before";
constexpr uint32_t kClasses[] = {wofs::kClassFile, wofs::kClassDirectory, wofs::kClassFileLink,
                                 wofs::kClassDirectoryLink};

using ods_fuzz_node::Require;

struct Node {
  SVC_HANDLE ods = 0;
  SVC_HANDLE ofs = 0;
  fs::path volume;  // C:'s folder
};
Node g_node;

// The node's tree with the agent's catalog beside the others, the world (C: a fixed volume),
// the kernel, the data stream and the agent started.
void StartNode() {
  const fs::path program = ods_fuzz_node::PrepareTree("wofsrestore_fuzz");
  fs::copy_file(ods_fuzz_node::BinDirectory() / "krxxxofs.msg",
                program.parent_path() / "resource" / "krxxxofs.msg");
  const fs::path world = fs::path(ods_fuzz_node::Folder()) / "world";
  g_node.volume = world / "c";
  fs::create_directories(g_node.volume);
  std::ofstream(world / "drives") << "[drives]\nC=c\n";
  std::ofstream(world / "volumeset") << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n";
  std::ofstream(world / "version") << "[version]\nmajor=6\nminor=1\nbuild=7601\nplatform=2\n";
  std::ofstream(world / "modules")
      << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";
  Require(W32SimOpenWorld(world.c_str()) == ERROR_SUCCESS);
  const std::string path = program.string();
  const char* arguments[] = {path.c_str()};
  Require(SvcInitialize(ods_fuzz_node::kKernelFlags, 1, arguments) == SVC_OK);
  Require(PrvInitModuleManager() == SVC_OK);
  ods_fuzz_node::RegisterInProcess(PrvOdsModuleInfo());
  SVC_HANDLE profile = 0;
  Require(SvcOpenProfile(PATH_MAP_CONFIG, "odsfuzz.ini", nullptr, &profile) == SVC_OK);
  Require(SvcAllocateAndStartInstance(profile, 0, INSTANCE_ANY, "ods", "ods", &g_node.ods) ==
          SVC_OK);
  Require(SvcCloseProfile(profile) == SVC_OK);
  ods_fuzz_node::RegisterInProcess(&PrvWofsModule()->descriptor);
  Require(SvcAllocateInstance(0, INSTANCE_ANY, "ofs", "ofs1", &g_node.ofs) == SVC_OK);
  Require(SvcStartInstance(g_node.ofs, 0) == SVC_OK);
}

using ods_fuzz_node::ObjectRequest;
using ods_fuzz_node::WriteBuffer;

_tagDTBPATH PathOf(uint32_t classId) {
  const std::pair<uint32_t, const char*> components[] = {{wofs::kClassMachine, "host"},
                                                         {wofs::kClassFileSystem, "File System"},
                                                         {wofs::kClassVolume, "C:"},
                                                         {wofs::kClassDirectory, "fz"},
                                                         {classId, "f"}};
  _tagDTBPATH path{};
  for (const auto& [id, name] : components) {
    _tagDTBCOMP component{};
    component.classId = id;
    std::strcpy(component.name, name);
    Require(EntAppendPathComponent(&path, &component, sizeof path) == SVC_OK);
  }
  return path;
}

std::string ContentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the input left: its object, through the stand-in so that the attributes it keeps for
// the name go too, and the folder.
void Clear() {
  const auto* object = reinterpret_cast<LPCWSTR>(u"C:\\fz\\f");
  SetFileAttributesW(object, FILE_ATTRIBUTE_NORMAL);
  if (!DeleteFileW(object)) RemoveDirectoryW(object);
  std::error_code ignored;
  fs::remove_all(g_node.volume / "fz", ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartNode();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > kInputLimit) return 0;
  const uint32_t classId = kClasses[data[0] & 0x3];
  const bool before = (data[0] & 0x4) != 0;
  const uint32_t closeFlags = (data[0] & 0x8) != 0 ? kRestoredCompletely : 0;
  const size_t recordBytes = std::min<size_t>(bytes::GetU16(data + 1), size - 3);
  const uint8_t* record = data + 3;
  const uint8_t* stream = record + recordBytes;
  const size_t streamBytes = size - 3 - recordBytes;

  const fs::path folder = g_node.volume / "fz";
  fs::create_directories(folder);
  if (before) std::ofstream(folder / "f", std::ios::binary) << kOld;

  SVC_HANDLE connection = 0;
  Require(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection) == SVC_OK);
  ODS_OBJECT_REQUEST request{};
  request.operation = ODS_OBJECT_ALLOCATE;
  SVC_HANDLE object = 0;
  Require(ObjectRequest(connection, request, &object) == SVC_OK && object != 0);
  request = ODS_OBJECT_REQUEST{};
  request.operation = ODS_OBJECT_OPEN;
  request.object = object;
  request.mode = ODS_OPEN_RESTORE;
  request.path = PathOf(classId);
  Require(ObjectRequest(connection, request) == SVC_OK);
  const uint32_t opened = WriteBuffer(connection, object, 0, record, recordBytes);
  uint32_t written = opened;
  if (written == SVC_OK && streamBytes != 0) {
    written = WriteBuffer(connection, object, 1, stream, streamBytes);
  }
  request = ODS_OBJECT_REQUEST{};
  request.operation = ODS_OBJECT_CLOSE;
  request.object = object;
  request.flags = closeFlags;
  const uint32_t closed = ObjectRequest(connection, request);
  request = ODS_OBJECT_REQUEST{};
  request.operation = ODS_OBJECT_RELEASE;
  request.object = object;
  SUP_IGNORE_STATUS(ObjectRequest(connection, request));
  Require(PrvReleaseConnection(connection) == SVC_OK);

  // The object alone is left, never a temporary name beside it.
  for (const auto& entry : fs::directory_iterator(folder)) {
    Require(entry.path().filename() == "f");
  }
  // A file that was there stays as it was unless this restore opened it and closed complete.
  const bool replaced = written == SVC_OK && closed == SVC_OK && closeFlags != 0;
  if (before && !replaced) {
    Require(fs::is_regular_file(fs::symlink_status(folder / "f")));
    Require(ContentOf(folder / "f") == kOld);
  }
  Clear();
  return 0;
}
