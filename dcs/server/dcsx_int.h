// Internals of the device controller module that every part shares: the module's constants,
// its globals and request table, and the limits and defaults of a drive's settings. The
// records are in dcs/record.h, the lock order with them; each part's calls sit in the
// private header of its part (dcsx<part>_int.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "dcs/protocol.h"
#include "sup/base.h"
#include "sup/instance.h"
#include "sup/service.h"
#include "sup/variant.h"

// ---- Module ----
enum : uint32_t {
  DCS_MODULE_TYPE = 0x500,
  DCS_MESSAGE_GROUP = 0x20,
  DCS_SERVICE_SLOTS = DCS_REQUEST_SLOTS,
  DCS_TRACE = 305,
  DCS_TRACE_LOADER = 325,
  DCS_TRACE_DEBUG = 1950,
  DCS_EVENT_SCSI_CHANGED = 0x40001,
  DCS_EVENT_VOLUMES_CHANGED = 0x40002,
  DCS_RESCAN_DEFAULT_DELAY = 5,  // seconds, for a device-change event without a record
};

// The running instance and what its start created. Set and cleared by the start and stop on
// the kernel's start thread; `instance` is read by timers, events and clean-ups on theirs.
struct DCS_GLOBALS {
  std::atomic<_tagSYSINS*> instance;          // DCSInstance
  std::atomic<SVC_HANDLE> instanceHandle;     // its INSTANCE handle, the owner of every drive
  SVC_HANDLE deviceChangeEvent;               // DeviceChangeEvent
  std::atomic<SVC_HANDLE> deviceChangeTimer;  // DeviceChangeTimer, read by the event handler
  std::atomic<uint32_t> busRescan;            // BusRescan
  uint32_t messagesLoaded;
  uint32_t serviceRegistered;
};
DCS_GLOBALS& DcsGlobals();

extern const SVC_REQUEST_HANDLER DeviceServiceTable[DCS_SERVICE_SLOTS];

// The module descriptor; the library's load entries register it.
_tagSYSMOD* PrvDcsModuleInfo();
uint32_t PrvDcsIoCommand(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments);
uint32_t PrvDcsLoadMessage();
uint32_t PrvDcsUnloadMessage();

// Limits and defaults the parts share.
enum : uint32_t {
  DCS_NO_CONNECTION = 0xFFFFFFFFu,  // adding or removing a reference with it does nothing
  DCS_RIGHTS_WITHOUT_TICKET = 127,
  DCS_DEFAULT_MAX_TRANSFER = 0x100000,
  DCS_MIN_TRANSFER = 512,
  DCS_DEFAULT_BLOCK_SIZE = 0x100000,
  DCS_DEFAULT_LOGICAL_BLOCK = 4096,
  DCS_DEFAULT_MIN_BLOCK = 512,
  DCS_DEFAULT_MAX_BLOCK = 0x100000,
  DCS_DEFAULT_FRAMES = 4,
  DCS_MIN_FRAMES = 2,
  DCS_MAX_FRAMES = 256,
  DCS_FRAME_BYTES = 0x100000,
};
