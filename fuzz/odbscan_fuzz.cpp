// Fuzzes the scan paths of the backup catalog agent: a SCAN of a path below the machine whose
// last component has the class and the name the input gives, over a database directory holding
// the files the input names. The machine lists the catalog object once, its size the bytes of
// the files a backup would take (neither "*.log" in any case, nor restore files, which begin with
// "rst", nor the running catalog service's lock file); any other component lists nothing of the
// agent's; the reply always ends inside its buffer.
//
// Input: byte 0 picks the last component's class (none: the machine itself; the catalog object;
// a class nobody serves) and how many of the files to make (byte 0 / 3 % 5); then the
// component's name and the files' names, each ended by a NUL, each file's size the name's
// length times 37 bytes. Names that could leave the directory are skipped.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "conn_int.h"
#include "dtb/catalogbackup.h"
#include "fuzz_dispatch.h"
#include "global_int.h"
#include "odb_int.h"
#include "ods_fuzz_node.h"
#include "sup/identity.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;
using ods_fuzz_node::Require;
using ods_fuzz_node::ScanFirst;

constexpr size_t kInputLimit = 1024;
constexpr uint32_t kClasses[] = {0, ODB_CLASS_DATABASE, 0x700};
constexpr uint32_t kMaxFiles = 4;
constexpr uint32_t kBytesPerNameByte = 37;

SVC_HANDLE g_ods = 0;
fs::path g_database;

bool PlainName(const std::string& name) {
  return !name.empty() && name.size() <= 200 && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

bool Taken(const std::string& name) {
  std::string tail = name.size() >= 4 ? name.substr(name.size() - 4) : std::string();
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool log = tail == ".log";
  return !log && name.rfind("rst", 0) != 0 && name != DtbDirectoryLockName;
}

// The NUL-ended texts of the input, at most `most`.
std::vector<std::string> Texts(const uint8_t* data, size_t size, size_t most) {
  std::vector<std::string> texts;
  size_t start = 0;
  for (size_t at = 0; at < size && texts.size() < most; ++at) {
    if (data[at] != 0) continue;
    texts.emplace_back(reinterpret_cast<const char*>(data + start), at - start);
    start = at + 1;
  }
  return texts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_ods = ods_fuzz_node::StartNode("odbscan_fuzz", nullptr, "unused", "").ods;
  SvcGetGlobalDataEx()->isDatabaseServer = 1;
  g_database = fs::path(ods_fuzz_node::Folder()) / "database";
  fs::create_directories(g_database);
  Require(SvcSetPathMap(PATH_MAP_DATABASE, g_database.c_str()) == SVC_OK);
  ods_fuzz_node::RegisterInProcess(&PrvOdbModule()->descriptor);
  SVC_HANDLE odb = 0;
  Require(SvcAllocateInstance(0, INSTANCE_ANY, "odb", "odb1", &odb) == SVC_OK);
  Require(SvcStartInstance(odb, 0) == SVC_OK);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kInputLimit) return 0;
  const uint32_t classId = kClasses[data[0] % std::size(kClasses)];
  const uint32_t files = data[0] / 3 % (kMaxFiles + 1);
  const std::vector<std::string> texts = Texts(data + 1, size - 1, 1 + files);
  const std::string component = texts.empty() ? std::string() : texts[0];

  fs::remove_all(g_database);
  fs::create_directories(g_database);
  uint64_t expected = 0;
  for (size_t i = 1; i < texts.size(); ++i) {
    if (!PlainName(texts[i]) || fs::exists(g_database / texts[i])) continue;
    const uint64_t bytes = texts[i].size() * kBytesPerNameByte;
    std::ofstream(g_database / texts[i], std::ios::binary) << std::string(bytes, 'd');
    if (Taken(texts[i])) expected += bytes;
  }

  _tagDTBPATH path{};
  _tagDTBCOMP host{};
  host.classId = ODB_CLASS_MACHINE;
  std::strcpy(host.name, "host");
  Require(EntAppendPathComponent(&path, &host, sizeof path) == SVC_OK);
  if (classId != 0) {
    _tagDTBCOMP last{};
    last.classId = classId;
    std::memcpy(last.name, component.data(), std::min(component.size(), sizeof last.name - 1));
    Require(EntAppendPathComponent(&path, &last, sizeof path) == SVC_OK);
  }

  std::vector<DTBOBJECT> objects;
  SUP_IGNORE_STATUS(ScanFirst(g_ods, path, &objects));

  std::vector<DTBOBJECT> catalog;
  for (const DTBOBJECT& object : objects) {
    if (object.classId == ODB_CLASS_DATABASE) catalog.push_back(object);
  }
  if (classId == 0) {
    Require(catalog.size() == 1);
    Require((uint64_t{catalog[0].dataSizeHigh} << 32 | catalog[0].dataSizeLow) == expected);
    const char* name = SvcGetMessagePtr(ODB_NAME_MESSAGE);
    Require(std::strcmp(catalog[0].name, name != nullptr ? name : "") == 0);
  } else {
    Require(catalog.empty());
  }
  return 0;
}
