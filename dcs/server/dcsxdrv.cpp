// What driver modules set in their drive's record through the module's exports: the block
// sizes a driver's own defaults replace after the device class's start.
#include "dcs/devclass.h"
#include "dcs/record.h"
#include "dcsxrec_int.h"
#include "sup/instance.h"
#include "sup/status.h"

uint32_t DcsClsSetDeviceBlockSizes(_tagSYSINS* instance, const DCS_BLOCK_SIZES* sizes) {
  SVC_INSTANCE_FACTS facts{};
  if (instance == nullptr || sizes == nullptr) return SVC_BAD_ARGUMENT;
  if (SvcGetInstanceFacts(instance, &facts) != SVC_OK) return SVC_BAD_ARGUMENT;
  if (!PrvDcsIsDriveClass(facts.type) || facts.data == nullptr ||
      facts.dataBytes < sizeof(_tagDCSDEV)) {
    return SVC_BAD_ARGUMENT;
  }
  auto* device = static_cast<_tagDCSDEV*>(facts.data);
  if (device->common.magic != DCS_RECORD_MAGIC_DEVICE) return SVC_NOT_RUNNING;
  if (sizes->minimumBlockSize == 0 || sizes->minimumBlockSize > sizes->maximumBlockSize ||
      sizes->logicalBlockSize < sizes->minimumBlockSize ||
      sizes->logicalBlockSize > sizes->maximumBlockSize || sizes->blockSize == 0) {
    return SVC_BAD_ARGUMENT;
  }
  device->blockSize = sizes->blockSize;
  device->logicalBlockSize = sizes->logicalBlockSize;
  device->minimumBlockSize = sizes->minimumBlockSize;
  device->maximumBlockSize = sizes->maximumBlockSize;
  return SVC_OK;
}
