// The device base class that drive drivers defer their unhandled device commands to, the
// generic class beneath it, and the execution of device commands on a drive's driver.
#pragma once

#include "dcs/driver.h"
#include "dcs/iopb.h"
#include "sup/base.h"
#include "sup/instance.h"
#include "sup/variant.h"

// The drive's start and stop, settings, open, close, read and write with the medium's software
// encryption around them, load, tape alerts, cleaning flag and transfer caps; every other code
// goes to the generic class. The IOPB, where a command has one, is the first argument (a data
// pointer). 38 for an instance whose record is not a started drive's. A write at or past the
// maximum block position writes nothing and answers 4034, one across it is cut to end there and
// answers 4034; a read whose driver reports more bytes than the space given answers 36 and
// nothing of it is decrypted.
SUP_STATUS DcsClsDeviceClassIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments);
// Start and stop of a record, the maximum transfer setting and its clamp; the physical start
// and stop answer 0, anything else 3.
SUP_STATUS DcsClsGenericClassIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments);
// The common start and stop of every drive and loader record.
SUP_STATUS DcsClsStartDriver(_tagSYSINS* instance, SVC_VARIANT* arguments);
SUP_STATUS DcsClsStopDriver(_tagSYSINS* instance);

// A drive driver's own block sizes, set after the device class's start: the frame's block
// size, the device block size the drive writes in, and the logical block sizes it accepts.
struct DCS_BLOCK_SIZES {
  uint32_t blockSize;
  uint32_t logicalBlockSize;
  uint32_t minimumBlockSize;
  uint32_t maximumBlockSize;
};
// 36 for another class, a short record or sizes out of order (the device block size outside
// the logical limits, a zero size); 38 before the device class's start.
SUP_STATUS DcsClsSetDeviceBlockSizes(_tagSYSINS* instance, const DCS_BLOCK_SIZES* sizes);

// Sends the IOPB with its own code to the drive's driver; 38 when the instance cannot take
// commands.
SUP_STATUS DcsClsExecute(_tagDCSDEV* device, DCS_IOPB* iopb);
// Sends a code with its arguments; codes without DCS_IOCMD_PHYSICAL are counted as issued
// before and completed after the call.
SUP_STATUS DcsClsExecuteEx(_tagDCSDEV* device, uint32_t code, SVC_VARIANT* arguments);
// The IOPB on the loader the drive is bound to, or on the loader's bound drive of that index,
// pinned for the call; 4071 when nothing is bound there.
SUP_STATUS DcsClsCallDeviceLoader(_tagDCSDEV* device, DCS_IOPB* iopb);
SUP_STATUS DcsClsCallLoaderDevice(_tagDCSLDR* loader, uint32_t driveIndex, DCS_IOPB* iopb);

// The bit number of a power of two; 36 for 0 or any other value.
SUP_STATUS PrvGetShift(uint32_t value, uint32_t* shift);
