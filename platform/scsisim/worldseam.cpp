// The simulator's world behind the OS layer's SCSI generic seam (world.h): the backend's open,
// command and close over the world's targets. Apart from the rest of the world, so that a
// program that carries the targets elsewhere links no seam.
#include <cerrno>
#include <cstring>

#include "sup/bytes.h"
#include "world.h"

namespace scsisim {
namespace {

constexpr uint32_t kMaximumTransfer = 1u << 20;
constexpr uint32_t kSenseBytes = 18;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kRequestSense = 0x03;

// Motion commands and the bit of CDB byte 1 that makes them return before the motion ends.
struct Motion {
  uint8_t opcode;
  uint8_t immediate;
};
constexpr Motion kMotions[] = {{0x01, 0x01}, {0x2B, 0x01}, {0x1B, 0x01}, {0x19, 0x02}};

bool Immediate(const uint8_t* cdb) {
  for (const Motion& motion : kMotions) {
    if (cdb[0] == motion.opcode) return (cdb[1] & motion.immediate) != 0;
  }
  return false;
}

void DetachSeam(World* world) {
  world->Detach();
}

}  // namespace

void World::Attach() {
  backend_.context = this;
  backend_.open = &World::Open;
  backend_.execute = &World::Execute;
  backend_.close = &World::Close;
  SvcExtSgSetBackend(&backend_);
  attached_ = true;
  detach_ = &DetachSeam;
}

void World::Detach() {
  if (!attached_) return;
  SvcExtSgSetBackend(nullptr);
  attached_ = false;
}

int World::Open(void* context, uint32_t index, int* handle, uint32_t* maximumTransfer) {
  auto* self = static_cast<World*>(context);
  std::lock_guard<std::mutex> hold(self->lock_);
  if (self->entries_.count(index) == 0) return ENOENT;
  *handle = self->nextHandle_++;
  self->handles_[*handle] = index;
  *maximumTransfer = kMaximumTransfer;
  return 0;
}

int World::Close(void* context, int handle) {
  auto* self = static_cast<World*>(context);
  bool last = false;
  {
    std::lock_guard<std::mutex> hold(self->lock_);
    if (self->handles_.erase(handle) == 0) return EBADF;
    last = self->handles_.empty();
  }
  if (!last || self->saveDirectory_.empty()) return 0;
  return self->Save(self->saveDirectory_);
}

// The request becomes the command record the target decodes; its transport failures come
// back as the host statuses the system would report.
int World::Execute(void* context, int handle, OSD_SG_REQUEST* request) {
  auto* self = static_cast<World*>(context);
  std::unique_lock<std::mutex> hold(self->lock_);
  auto open = self->handles_.find(handle);
  if (open == self->handles_.end()) return EBADF;
  auto found = self->entries_.find(open->second);
  if (found == self->entries_.end()) return ENODEV;
  Entry& entry = found->second;
  std::lock_guard<std::mutex> busy(*entry.lock);
  hold.unlock();
  const uint8_t opcode = request->cdb[0];
  const uint64_t now = self->Now();
  if (now < entry.movingUntil && opcode != kInquiry && opcode != kRequestSense) {
    request->status = SCS_STATUS_BUSY;
    return 0;
  }
  DCS_IOPB record{};
  uint8_t* bytes = record.bytes;
  bytes::PutU32(bytes + SCS_CMD_CODE, DCS_IOCMD_EXECUTE_SCSI);
  bytes::PutU32(bytes + SCS_CMD_TIMEOUT, request->timeout);
  bytes::PutU32(bytes + SCS_CMD_CDB_LENGTH, request->cdbLength);
  std::memcpy(bytes + SCS_CMD_CDB, request->cdb, SCS_CDB_BYTES);
  bytes::PutU32(bytes + SCS_CMD_DIRECTION, request->direction);
  bytes::PutU32(bytes + SCS_CMD_LENGTH, request->length);
  bytes::PutU64(bytes + SCS_CMD_BUFFER, reinterpret_cast<uintptr_t>(request->data));
  const uint32_t transport = entry.target->Execute(&record);
  switch (transport) {
    case 0:
      break;
    case OSD_SG_ST_GONE:
      request->hostStatus = OSD_SG_HOST_NO_CONNECT;
      return 0;
    case OSD_SG_ST_TIMEOUT:
      request->hostStatus = OSD_SG_HOST_TIME_OUT;
      return 0;
    default:
      request->hostStatus = OSD_SG_HOST_ERROR;
      return 0;
  }
  if (bytes[SCS_CMD_STATUS] == SCS_STATUS_GOOD && Immediate(request->cdb)) {
    entry.movingUntil = now + self->motionDelay_.load();
  }
  const uint32_t transferred = std::min(bytes::GetU32(bytes + SCS_CMD_LENGTH), request->length);
  request->residue = request->length - transferred;
  request->status = bytes[SCS_CMD_STATUS];
  if (request->status == SCS_STATUS_CHECK_CONDITION) {
    std::memcpy(request->sense, bytes + SCS_CMD_SENSE, kSenseBytes);
    request->senseLength = kSenseBytes;
    request->driverStatus = OSD_SG_DRIVER_SENSE;
  }
  return 0;
}

}  // namespace scsisim
