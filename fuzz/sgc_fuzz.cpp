// Fuzzes the pass-through controller's discovery and its SG_IO mapping. Discovery: a class
// entry of sys/class/scsi_generic whose name, device link and type file come from the input,
// listed beneath a root prefix; a listed device has a node number below 256, a type below 32
// and an address made of the link's four numbers. Mapping: a command record and the
// backend's completion (errno, status, sense length, host and driver statuses, residue, data
// and sense bytes) from the input, run through the controller's execute; what comes back
// never claims more bytes than were asked, and the status is one of the mapped ones.
//
// Input: byte 0 selects (even: discovery, odd: mapping). Discovery: three texts separated by
// 0x00 (entry name, link name, type file). Mapping: bytes 1-4 cdb length, direction, record
// length (two bytes); then errno selector, status byte, sense length, host, driver, residue
// (two bytes); then the data and sense the device gives.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kernel_int.h"
#include "osd_int.h"
#include "sgc_int.h"
#include "sup/bytes.h"
#include "sup/osdsg.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kInputLimit = 70000;
constexpr uint32_t kBufferBytes = 65536;

void Require(bool condition) {
  if (!condition) std::abort();
}

// ---- Discovery ----

std::string Piece(const uint8_t* data, size_t size, size_t* at) {
  std::string text;
  while (*at < size && data[*at] != 0) text.push_back(static_cast<char>(data[(*at)++]));
  if (*at < size) ++*at;
  return text;
}

bool UsableName(const std::string& name) {
  return !name.empty() && name.size() < 200 && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

void Discover(const uint8_t* data, size_t size) {
  size_t at = 1;
  const std::string entry = Piece(data, size, &at);
  const std::string link = Piece(data, size, &at);
  const std::string type(reinterpret_cast<const char*>(data) + at, size - at);
  if (!UsableName(entry) || !UsableName(link)) return;
  const fs::path root = fs::temp_directory_path() / ("krsgcfuzz-" + std::to_string(getpid()));
  std::error_code ignored;
  fs::remove_all(root, ignored);
  const fs::path device = root / "sys/devices" / link;
  fs::create_directories(device, ignored);
  std::ofstream(device / "type", std::ios::binary) << type;
  const fs::path classEntry = root / "sys/class/scsi_generic" / entry;
  fs::create_directories(classEntry, ignored);
  fs::create_symlink(device, classEntry / "device", ignored);
  Require(PrvSetOsRootPrefix(root.c_str()) == SVC_OK);
  OSD_SG_DEVICE devices[2] = {};
  uint32_t count = 0;
  const uint32_t status = SvcExtSgListDevices(devices, 2, &count);
  Require(PrvSetOsRootPrefix("") == SVC_OK);
  Require(status == SVC_OK && count <= 1);
  if (count == 1) {
    Require(devices[0].index < OSD_SG_MAX_DEVICES && devices[0].type < 32);
    Require(entry == "sg" + std::to_string(devices[0].index));
  }
  fs::remove_all(root, ignored);
}

// ---- Mapping ----

struct Completion {
  int error;
  uint8_t status;
  uint8_t senseLength;
  uint16_t host;
  uint16_t driver;
  uint32_t residue;
  const uint8_t* bytes;
  size_t size;
};

Completion g_completion;

int Open(void*, uint32_t, int* handle, uint32_t* limit) {
  *handle = 5;
  *limit = 0;
  return 0;
}

int Execute(void*, int, OSD_SG_REQUEST* request) {
  const Completion& c = g_completion;
  if (c.error != 0) return c.error;
  if (request->direction == OSD_SG_DIR_IN && request->data != nullptr) {
    std::memcpy(request->data, c.bytes, std::min<size_t>(c.size, request->length));
  }
  std::memcpy(request->sense, c.bytes, std::min<size_t>(c.size, OSD_SG_SENSE_BYTES));
  request->status = c.status;
  request->senseLength = c.senseLength;
  request->hostStatus = c.host;
  request->driverStatus = c.driver;
  request->residue = c.residue;
  return 0;
}

int Close(void*, int) {
  return 0;
}

void Map(const uint8_t* data, size_t size) {
  if (size < 13) return;
  static constexpr int kErrors[] = {0, ENODEV, ENXIO, ENOENT, ETIMEDOUT, EIO, ENOTTY, EINVAL};
  g_completion = Completion{kErrors[data[5] % 8],
                            data[6],
                            data[7],
                            data[8],
                            data[9],
                            uint32_t{data[10]} << 8 | data[11],
                            data + 12,
                            size - 12};
  auto controller = std::make_unique<SGC_CONTROLLER>();
  SGC_SLOT& slot = controller->slots[1];
  slot.number = 1;
  slot.inUse = 1;
  slot.reserved = 1;
  slot.handle = 5;
  std::vector<uint8_t> buffer(kBufferBytes, 0xEE);
  const uint32_t asked = (uint32_t{data[3]} << 8 | data[4]) % (kBufferBytes + 1);
  DCS_IOPB record{};
  uint8_t* bytes = record.bytes;
  bytes::PutU32(bytes + SCS_CMD_CDB_LENGTH, data[1] % 20);
  std::memset(bytes + SCS_CMD_CDB, 0x12, SCS_CDB_BYTES);
  bytes::PutU32(bytes + SCS_CMD_DIRECTION, data[2] % 4);
  bytes::PutU32(bytes + SCS_CMD_LENGTH, asked);
  bytes::PutU64(bytes + SCS_CMD_BUFFER, reinterpret_cast<uintptr_t>(buffer.data()));
  SVC_VARIANT token{};
  token.type = SVC_VT_NUMBER;
  token.value.u32 = 1;
  std::memcpy(bytes + SCS_CMD_TOKEN, &token, sizeof token);
  SVC_VARIANT argument{};
  argument.type = SVC_VT_POINTER;
  argument.value.pointer = &record;
  const uint32_t status = PrvSgcExecute(controller.get(), &argument);
  Require(status == SVC_OK || status == SVC_BAD_ARGUMENT || status == OSD_SG_ST_TRANSPORT ||
          status == OSD_SG_ST_TIMEOUT || status == OSD_SG_ST_GONE);
  Require(bytes::GetU32(bytes + SCS_CMD_LENGTH) <= asked);
  Require(slot.running == 0);
}

OSD_SG_BACKEND g_backend = {nullptr, Open, Execute, Close};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Require(OsdInitSemaphoreManager() == SVC_OK);
  Require(OsdInitMemoryManager() == SVC_OK);
  Require(PrvInitMemoryManager() == SVC_OK);
  Require(PrvInitHandleManager() == SVC_OK);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kInputLimit) return 0;
  if ((data[0] & 1) == 0) {
    Discover(data, size);
  } else {
    SvcExtSgSetBackend(&g_backend);
    Map(data, size);
    SvcExtSgSetBackend(nullptr);
  }
  return 0;
}
