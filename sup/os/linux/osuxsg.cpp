// Linux OS layer: SCSI generic nodes. The one file that speaks SG_IO; it turns the command
// record into the system's header and back, and errno, host and driver statuses into the
// device statuses the pass-through controller hands on. A registered backend takes open,
// command and close in place of the system's, so a simulated target runs behind the same
// mapping.
#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/sg.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "osux_int.h"
#include "osuxcall_int.h"
#include "sup/module.h"
#include "sup/osdsg.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

constexpr char kClassDirectory[] = "/sys/class/scsi_generic";
constexpr char kNodePattern[] = "/dev/sg%u";
constexpr uint32_t kHostMask = 0xFF;
constexpr uint32_t kDriverMask = 0x0F;
constexpr uint32_t kMinimumTimeoutMs = 1000;
constexpr char kWorldSection[] = "scsiGeneric";
constexpr char kWorldKey[] = "world";

std::atomic<const OSD_SG_BACKEND*> g_backend{nullptr};
std::atomic<bool> g_worldSought{false};

uint32_t StatusOfErrno(int error) {
  switch (error) {
    case ENODEV:
    case ENXIO:
    case ENOENT:
      return OSD_SG_ST_GONE;
    case ETIMEDOUT:
      return OSD_SG_ST_TIMEOUT;
    default:
      return OSD_SG_ST_TRANSPORT;
  }
}

// A command that came back: only a host or driver failure keeps it from the device.
uint32_t StatusOfCompletion(const OSD_SG_REQUEST& request) {
  switch (request.hostStatus & kHostMask) {
    case OSD_SG_HOST_OK:
      break;
    case OSD_SG_HOST_NO_CONNECT:
    case OSD_SG_HOST_BAD_TARGET:
      return OSD_SG_ST_GONE;
    case OSD_SG_HOST_TIME_OUT:
      return OSD_SG_ST_TIMEOUT;
    default:
      return OSD_SG_ST_TRANSPORT;
  }
  switch (request.driverStatus & kDriverMask) {
    case OSD_SG_DRIVER_OK:
    case OSD_SG_DRIVER_SENSE:
      return SVC_OK;
    case OSD_SG_DRIVER_TIMEOUT:
      return OSD_SG_ST_TIMEOUT;
    default:
      return OSD_SG_ST_TRANSPORT;
  }
}

// What any backend reports is kept within the request's own bounds.
void Clamp(OSD_SG_REQUEST* request) {
  request->residue = std::min(request->residue, request->length);
  request->senseLength =
      static_cast<uint8_t>(std::min<uint32_t>(request->senseLength, OSD_SG_SENSE_BYTES));
}

int SystemOpen(uint32_t index, int* handle, uint32_t* maximumTransfer) {
  char path[osux::kPathBytes];
  std::snprintf(path, sizeof path, kNodePattern, index);
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return rooted.error();
  const int descriptor = osux::sys::open(rooted.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return errno;
  // The node's limit in bytes; a node that does not tell leaves the caller's default.
  int limit = 0;
  *maximumTransfer = osux::sys::ioctl(descriptor, BLKSECTGET, &limit) == 0 && limit > 0
                         ? static_cast<uint32_t>(limit)
                         : 0;
  *handle = descriptor;
  return 0;
}

int SystemExecute(int handle, OSD_SG_REQUEST* request) {
  sg_io_hdr_t header{};
  header.interface_id = 'S';
  header.cmd_len = static_cast<unsigned char>(request->cdbLength);
  header.cmdp = request->cdb;
  header.mx_sb_len = OSD_SG_SENSE_BYTES;
  header.sbp = request->sense;
  header.timeout = std::max(request->timeout, kMinimumTimeoutMs);
  switch (request->direction) {
    case OSD_SG_DIR_OUT:
      header.dxfer_direction = SG_DXFER_TO_DEV;
      break;
    case OSD_SG_DIR_IN:
      header.dxfer_direction = SG_DXFER_FROM_DEV;
      break;
    default:
      header.dxfer_direction = SG_DXFER_NONE;
      break;
  }
  if (header.dxfer_direction != SG_DXFER_NONE) {
    header.dxfer_len = request->length;
    header.dxferp = request->data;
  }
  if (osux::RetryOnInterrupt([&] { return osux::sys::ioctl(handle, SG_IO, &header); }) != 0) {
    return errno;
  }
  request->status = header.status;
  request->senseLength = header.sb_len_wr;
  request->hostStatus = header.host_status;
  request->driverStatus = header.driver_status;
  request->residue = header.resid > 0 ? static_cast<uint32_t>(header.resid) : 0;
  return 0;
}

int SystemClose(int handle) {
  return osux::sys::close(handle) == 0 ? 0 : errno;
}

// "H:C:T:L" of the entry's device link, as the mid-layer names its SCSI devices.
bool ReadAddress(const char* entry, uint32_t address[4]) {
  char path[osux::kPathBytes];
  std::snprintf(path, sizeof path, "%s/%s/device", kClassDirectory, entry);
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return false;
  char target[osux::kPathBytes];
  const ssize_t length = osux::sys::readlink(rooted.c_str(), target, sizeof target - 1);
  if (length <= 0) return false;
  target[length] = 0;
  const char* name = std::strrchr(target, '/');
  name = name != nullptr ? name + 1 : target;
  unsigned parts[4];
  int used = 0;
  if (std::sscanf(name, "%u:%u:%u:%u%n", &parts[0], &parts[1], &parts[2], &parts[3], &used) != 4 ||
      name[used] != 0) {
    return false;
  }
  std::copy(parts, parts + 4, address);
  return true;
}

bool ReadType(const char* entry, uint32_t* type) {
  char path[osux::kPathBytes];
  std::snprintf(path, sizeof path, "%s/%s/device/type", kClassDirectory, entry);
  std::FILE* file = osux::OpenForReading(path);
  if (file == nullptr) return false;
  unsigned value = 0;
  const bool read = std::fscanf(file, "%u", &value) == 1 && value <= 0x1F;
  std::fclose(file);
  *type = value;
  return read;
}

// "sg" and digits only: the class folder holds nothing else worth reading.
bool NodeNumber(const char* name, uint32_t* index) {
  if (std::strncmp(name, "sg", 2) != 0 || name[2] == 0) return false;
  char* end = nullptr;
  const unsigned long value = std::strtoul(name + 2, &end, 10);
  // Digits only, without leading zeros: the node's name is "sg" and its number as printed.
  if (*end != 0 || name[2] < '0' || name[2] > '9' || (name[2] == '0' && name[3] != 0) ||
      value >= OSD_SG_MAX_DEVICES) {
    return false;
  }
  *index = static_cast<uint32_t>(value);
  return true;
}

// A world the system profile names is loaded once, and only beneath a root prefix: the
// simulator keeps its class entries there and never touches the real system's.
void LoadNamedWorld() {
  if (g_backend.load(std::memory_order_acquire) != nullptr || g_worldSought.exchange(true)) return;
  osux::RootedPath root("/");
  if (root.error() != 0 || std::strcmp(root.c_str(), "/") == 0) return;
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) != SVC_OK) return;
  char world[osux::kPathBytes] = {};
  const uint32_t read =
      SvcGetProfileString(profile, kWorldSection, kWorldKey, "", sizeof world, world);
  SUP_IGNORE_STATUS(SvcCloseProfile(profile));
  if (read != SVC_OK || world[0] == 0) return;
  SVC_HANDLE module = 0;
  _tagSYSMOD* descriptor = nullptr;
  uint32_t status = SvcAllocateModule(OSD_SG_SIMULATOR_MODULE, &module, &descriptor);
  if (status == SVC_OK) {
    SVC_VARIANT arguments[2] = {};
    arguments[0].type = SVC_VT_PUTF8;
    arguments[0].value.text = world;
    arguments[1].type = SVC_VT_PUTF8;
    arguments[1].value.text = root.c_str();
    status = descriptor->ioEntry(nullptr, OSD_SG_IOCMD_OPEN_WORLD, arguments);
  }
  if (status != SVC_OK)
    Msg(TRACE_CRITICAL, "Sg: The world %s could not be loaded (%e)", world, status);
}

}  // namespace

void SvcExtSgSetBackend(const OSD_SG_BACKEND* backend) {
  g_backend.store(backend, std::memory_order_release);
  // A withdrawn backend lets the next use look for a named world again.
  if (backend == nullptr) g_worldSought.store(false);
}

uint32_t SvcExtSgListDevices(OSD_SG_DEVICE* devices, uint32_t capacity, uint32_t* count) {
  if (count == nullptr || (devices == nullptr && capacity != 0)) return SVC_BAD_ARGUMENT;
  *count = 0;
  LoadNamedWorld();
  osux::RootedPath rooted(kClassDirectory);
  if (rooted.error() != 0) return SVC_OK;
  DIR* directory = osux::sys::opendir(rooted.c_str());
  if (directory == nullptr) return SVC_OK;
  std::vector<OSD_SG_DEVICE> found;
  while (dirent* entry = osux::sys::readdir(directory)) {
    OSD_SG_DEVICE device{};
    if (!NodeNumber(entry->d_name, &device.index)) continue;
    if (!ReadAddress(entry->d_name, device.address) || !ReadType(entry->d_name, &device.type)) {
      continue;
    }
    found.push_back(device);
  }
  SUP_IGNORE_STATUS(osux::sys::closedir(directory));
  std::sort(found.begin(), found.end(),
            [](const OSD_SG_DEVICE& a, const OSD_SG_DEVICE& b) { return a.index < b.index; });
  if (found.size() > capacity) return SVC_BUFFER_TOO_SMALL;
  std::copy(found.begin(), found.end(), devices);
  *count = static_cast<uint32_t>(found.size());
  return SVC_OK;
}

uint32_t SvcExtSgOpen(uint32_t index, int* handle, uint32_t* maximumTransfer) {
  if (handle == nullptr || maximumTransfer == nullptr) return SVC_BAD_ARGUMENT;
  LoadNamedWorld();
  const OSD_SG_BACKEND* backend = g_backend.load(std::memory_order_acquire);
  uint32_t limit = 0;
  int opened = -1;
  const int error = backend != nullptr ? backend->open(backend->context, index, &opened, &limit)
                                       : SystemOpen(index, &opened, &limit);
  if (error != 0) return StatusOfErrno(error);
  *handle = opened;
  *maximumTransfer = limit;
  return SVC_OK;
}

uint32_t SvcExtSgExecute(int handle, OSD_SG_REQUEST* request) {
  if (request == nullptr || request->cdbLength == 0 || request->cdbLength > sizeof request->cdb ||
      (request->direction != OSD_SG_DIR_NONE && request->length != 0 && request->data == nullptr)) {
    return SVC_BAD_ARGUMENT;
  }
  request->status = 0;
  request->senseLength = 0;
  request->hostStatus = 0;
  request->driverStatus = 0;
  request->residue = 0;
  const OSD_SG_BACKEND* backend = g_backend.load(std::memory_order_acquire);
  const int error = backend != nullptr ? backend->execute(backend->context, handle, request)
                                       : SystemExecute(handle, request);
  if (error != 0) return StatusOfErrno(error);
  Clamp(request);
  return StatusOfCompletion(*request);
}

uint32_t SvcExtSgClose(int handle) {
  const OSD_SG_BACKEND* backend = g_backend.load(std::memory_order_acquire);
  const int error =
      backend != nullptr ? backend->close(backend->context, handle) : SystemClose(handle);
  return error == 0 ? SVC_OK : StatusOfErrno(error);
}
