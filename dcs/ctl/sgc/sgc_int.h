// Internals of the SCSI generic pass-through controller "sgc": its slot table, the controller
// record behind the instance, and the entry points of discovery and device access, kept
// apart from the library's load entries so that a test program can register the descriptor
// itself.
//
// Locks: the controller's `lock` guards the slot table and every slot's reservation, open
// handle and running-command count; nothing else is taken while it is held, and it is never
// held across a driver instance's allocation, start or stop (those call back into the
// controller) nor across a command on the device.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ctlslot.h"
#include "dcs/scsi.h"
#include "drvframe.h"
#include "sup/instance.h"

enum : uint32_t {
  SGC_MESSAGE_GROUP = 100,
  SGC_TRACE_IOC = 330,
  SGC_SLOTS = 256,  // slot 0 is never used
  SGC_DEFAULT_MAX_TRANSFER = 65536,
  SGC_MIN_TRANSFER = 4096,
  SGC_TRANSFER_UNIT = 512,
  SGC_INQUIRY_BYTES = CTL_INQUIRY_BYTES,
  // Commands the controller answers.
  SGC_IOCMD_PRE_REGISTER = 0x1040007,
  SGC_IOCMD_RESCAN = 0x3000001,
  SGC_IOCMD_RESERVE = 0x3000007,
  SGC_IOCMD_RELEASE = 0x3000008,
  SGC_IOCMD_EXECUTE = 0x3000022,
  SGC_IOCMD_OPEN = 0x4000000,
  SGC_IOCMD_CLOSE = 0x4000001,
  // Statuses of the controller.
  SGC_ST_OPEN_FAILED = 4000,
  SGC_ST_NO_CALLER_SLOT = CTL_ST_NO_CALLER_SLOT,
  SGC_ST_TABLE_FULL = 4022,
  SGC_ST_IDENTIFY = CTL_ST_IDENTIFY,
  SGC_ST_RESERVED = CTL_ST_RESERVED,
  SGC_ST_NOT_RESERVED = CTL_ST_NOT_RESERVED,
};

// One device of the table.
struct SGC_SLOT {
  uint32_t number;
  uint32_t inUse;
  uint32_t present;  // seen by the current rescan
  uint32_t loaded;   // a driver instance was created for it
  uint32_t reserved;
  uint32_t address[4];  // host, channel, target, lun
  uint32_t node;        // dev/sg<node>
  uint32_t deviceType;
  uint32_t maxTransfer;
  SVC_HANDLE instance;
  int handle;        // open node, -1 when closed
  uint32_t running;  // commands on the node right now
  uint8_t inquiry[SGC_INQUIRY_BYTES];
};

struct SGC_CONTROLLER {
  SVC_HANDLE self;
  char name[INSTANCE_NAME_BYTES];
  uint32_t maxAllowedTransfer;
  uint32_t disableSerialCheck;
  std::atomic<bool> scanning{false};
  std::mutex lock;
  std::condition_variable idle;  // a slot's running count fell
  SGC_SLOT slots[SGC_SLOTS];
};

DRV_MODULE* PrvSgcModule();
uint32_t PrvSgcIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments);
// The controller record of a started instance, null before the start and after the stop.
SGC_CONTROLLER* PrvSgcControllerOf(_tagSYSINS* instance);

// Discovery and driver instances (sgcxscan.cpp).
uint32_t PrvSgcRescan(SGC_CONTROLLER* controller);

// Device access (sgcxacc.cpp).
uint32_t PrvSgcOpen(SGC_CONTROLLER* controller, SVC_VARIANT* arguments);
uint32_t PrvSgcClose(SGC_CONTROLLER* controller, SVC_VARIANT* arguments);
uint32_t PrvSgcExecute(SGC_CONTROLLER* controller, SVC_VARIANT* arguments);
// The transfer limit of a node that tells `told` bytes (0: nothing told).
uint32_t PrvSgcTransferLimit(uint32_t told, uint32_t maxAllowed);
// Opens the slot's node unless it is open (lock held); 0 or the seam's status.
uint32_t PrvSgcOpenNode(SGC_SLOT* slot, uint32_t maxAllowed);
// Waits for the slot's running commands to end, then closes its node (lock held by `hold`).
void PrvSgcCloseNode(SGC_CONTROLLER* controller, std::unique_lock<std::mutex>& hold,
                     SGC_SLOT* slot);
// One command on an open slot's node, without the reservation check (identification).
uint32_t PrvSgcPass(SGC_CONTROLLER* controller, SGC_SLOT* slot, DCS_IOPB* record);
