// Simulated targets behind the Windows stand-in's SCSI ports: a pass-through command becomes
// the target's command record, its transport status the port's error.
#include "w32port.h"

#include <algorithm>
#include <cstring>

#include "dcs/iopb.h"
#include "dcs/scsi.h"
#include "sup/bytes.h"

namespace scsisim {

namespace {

// Each pass-through command is looked up in a table by its port, path, target and LUN, repacked
// into a DCS_IOPB and run on the target found there; status, length and sense are then copied
// back. One mutex is held throughout, so Add and Remove wait until a running command has ended.
// The handler holds this object as a bare context pointer, so it has to be detached before the
// object goes, which the destructor sees to.
constexpr DWORD kSenseHead = 8;
constexpr BYTE kAdditionalLengthAt = 7;

uint32_t Direction(BYTE windows) {
  switch (windows) {
    case SCSI_IOCTL_DATA_IN:
      return SCS_DIR_IN;
    case SCSI_IOCTL_DATA_OUT:
      return SCS_DIR_OUT;
    default:
      return SCS_DIR_NONE;
  }
}

}  // namespace

W32Ports::~W32Ports() {
  Detach();
}

void W32Ports::Add(DWORD port, DWORD path, DWORD target, DWORD lun, Target* device) {
  const std::lock_guard<std::mutex> lock(lock_);
  targets_[{port, path, target, lun}] = device;
}

void W32Ports::Remove(DWORD port, DWORD path, DWORD target, DWORD lun) {
  const std::lock_guard<std::mutex> lock(lock_);
  targets_.erase({port, path, target, lun});
}

void W32Ports::Attach() {
  W32SimSetScsiHandler(&W32Ports::Serve, this);
  attached_ = true;
}

void W32Ports::Detach() {
  if (!attached_) return;
  W32SimSetScsiHandler(nullptr, nullptr);
  attached_ = false;
}

DWORD W32Ports::Serve(W32SimScsiCommand* command, void* context) {
  auto* ports = static_cast<W32Ports*>(context);
  const std::lock_guard<std::mutex> lock(ports->lock_);
  const auto found =
      ports->targets_.find({command->port, command->path, command->target, command->lun});
  if (found == ports->targets_.end()) return ERROR_DEV_NOT_EXIST;
  DCS_IOPB record{};
  uint8_t* bytes = record.bytes;
  bytes::PutU32(bytes + SCS_CMD_TIMEOUT, command->timeoutSeconds);
  // The length and the copy below use the same bound, so a longer CDB is cut and cannot overrun
  // its field.
  bytes::PutU32(bytes + SCS_CMD_CDB_LENGTH, std::min<DWORD>(command->cdbLength, SCS_CDB_BYTES));
  std::memcpy(bytes + SCS_CMD_CDB, command->cdb,
              std::min<DWORD>(command->cdbLength, SCS_CDB_BYTES));
  bytes::PutU32(bytes + SCS_CMD_DIRECTION, Direction(command->direction));
  bytes::PutU32(bytes + SCS_CMD_LENGTH, command->length);
  bytes::PutU64(bytes + SCS_CMD_BUFFER, reinterpret_cast<uintptr_t>(command->data));
  const uint32_t transport = found->second->Execute(&record);
  // A transport failure returns before status, transferred length and sense are written, so the
  // caller's command keeps its old values there.
  if (transport != 0) return transport == SCS_ST_TIMEOUT ? ERROR_SEM_TIMEOUT : ERROR_IO_DEVICE;
  command->status = bytes[SCS_CMD_STATUS];
  command->transferred = bytes::GetU32(bytes + SCS_CMD_LENGTH);
  command->senseLength = 0;
  if (command->status == SCS_STATUS_CHECK_CONDITION) {
    std::memcpy(command->sense, bytes + SCS_CMD_SENSE, sizeof command->sense);
    // The additional length counts the bytes after the first eight: 10 in byte 7 gives 8 + 10 =
    // 18. The bound keeps a larger value within the sense buffer.
    command->senseLength =
        std::min<DWORD>(sizeof command->sense, kSenseHead + command->sense[kAdditionalLengthAt]);
  }
  return ERROR_SUCCESS;
}

}  // namespace scsisim
