// Linux OS layer for SCSI generic devices: the "dev/sgN" nodes that the pass-through
// controller opens, the SG_IO command it sends on them, and their discovery from
// "sys/class/scsi_generic", all beneath the OS layer's root prefix. A registered backend (the
// simulated target's library) takes the open, command and close in place of the system's,
// while discovery still reads the tree it keeps true.
#pragma once

#include <cstdint>

#include "sup/base.h"

enum : uint32_t {
  OSD_SG_SENSE_BYTES = 64,
  OSD_SG_MAX_DEVICES = 256,
  // Data direction of a command.
  OSD_SG_DIR_NONE = 0,
  OSD_SG_DIR_OUT = 1,
  OSD_SG_DIR_IN = 2,
  // Host statuses of a command, as the system's SCSI mid-layer gives them.
  OSD_SG_HOST_OK = 0x00,
  OSD_SG_HOST_NO_CONNECT = 0x01,
  OSD_SG_HOST_BUS_BUSY = 0x02,
  OSD_SG_HOST_TIME_OUT = 0x03,
  OSD_SG_HOST_BAD_TARGET = 0x04,
  OSD_SG_HOST_ERROR = 0x07,
  // Driver statuses (the low nibble); SENSE only says that sense was taken.
  OSD_SG_DRIVER_OK = 0x00,
  OSD_SG_DRIVER_TIMEOUT = 0x06,
  OSD_SG_DRIVER_SENSE = 0x08,
  // What a command or an open that failed short of the device gives.
  OSD_SG_ST_TRANSPORT = 4024,
  OSD_SG_ST_TIMEOUT = 4027,
  OSD_SG_ST_GONE = 4422,
};

// One device of "sys/class/scsi_generic": its node number, the SCSI address the entry's
// "device" link names (host, channel, target, lun) and its peripheral type.
struct OSD_SG_DEVICE {
  uint32_t index;
  uint32_t address[4];
  uint32_t type;
};

// One command. In: cdb, its length (at most 16), direction, data and its length, time-out in
// ms. Out: the SCSI status byte, the sense bytes and their count (never above the area),
// host and driver statuses and the residue (never above the length asked).
struct OSD_SG_REQUEST {
  uint8_t cdb[16];
  uint32_t cdbLength;
  uint32_t direction;
  void* data;
  uint32_t length;
  uint32_t timeout;
  uint8_t status;
  uint8_t senseLength;
  uint16_t hostStatus;
  uint16_t driverStatus;
  uint32_t residue;
  uint8_t sense[OSD_SG_SENSE_BYTES];
};

// The simulated target's module: when the system profile's section "scsiGeneric" names a
// "world" directory and the OS layer runs beneath a root prefix, the first open or listing
// loads the module and hands it the directory ([0] UTF-8 text) and the root ([1] UTF-8 text)
// with this command, sent with no instance; the module then registers itself as the backend.
#define OSD_SG_SIMULATOR_MODULE "ssm"
enum : uint32_t { OSD_SG_IOCMD_OPEN_WORLD = 0x4000100 };

// A backend answers with 0 or an errno value, as the system's calls would.
struct OSD_SG_BACKEND {
  void* context;
  int (*open)(void* context, uint32_t index, int* handle, uint32_t* maximumTransfer);
  int (*execute)(void* context, int handle, OSD_SG_REQUEST* request);
  int (*close)(void* context, int handle);
};

// Routes the later opens, commands and closes to the backend (null: the system's again). The
// backend must outlive its use; set it while no device is open.
SUP_EXPORT void SvcExtSgSetBackend(const OSD_SG_BACKEND* backend);

// The devices of "sys/class/scsi_generic" in node order; an entry whose address or type cannot
// be read is left out. 0 with count 0 when the folder is missing; 96 when more than capacity.
SUP_STATUS SvcExtSgListDevices(OSD_SG_DEVICE* devices, uint32_t capacity, uint32_t* count);
// Opens "dev/sg<index>" for reading and writing; `maximumTransfer` gets the node's transfer
// limit (0 when it does not tell). 4422 for a node that is not there, else 4024.
SUP_STATUS SvcExtSgOpen(uint32_t index, int* handle, uint32_t* maximumTransfer);
// Sends the command: 0 when it reached the device (status and sense in the request), 4422 when
// the device is gone or not connected, 4027 for a time-out, 4024 for any other failure.
SUP_STATUS SvcExtSgExecute(int handle, OSD_SG_REQUEST* request);
SUP_STATUS SvcExtSgClose(int handle);
