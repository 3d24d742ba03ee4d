// Fuzzes the REV driver's open over arbitrary drive replies and transferred counts: READ
// CAPACITY and the data header, then a transfer or a positioning. A cartridge opens only when
// its layout holds, and position and end of data then stay within the cartridge.
//
// Input: byte 0 the operation, byte 1 the count the drive reports (0xFF: the bytes it copied;
// else up to 16 bytes more or less than asked), then the reply every command gets.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dcs/scsi.h"
#include "rev_int.h"
#include "scsi_reply.h"
#include "sup/status.h"

using scsi_reply::Require;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scsi_reply::InitKernel();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!scsi_reply::Take(data, size)) return 0;
  const std::vector<uint8_t>& reply = scsi_reply::g_reply.bytes;
  auto drive = std::make_unique<REV_DRIVE>();
  scsi_reply::Attach(&drive->scsi, DCS_CLASS_PHY_OPTICAL);
  Require(RevHeaderEndOfData(reply.data(), static_cast<uint32_t>(reply.size())) == 0 ||
          reply.size() >= 12);
  if (RevOpen(*drive, 1 + data[0] % 3) != SVC_OK) return 0;
  Require(drive->lastBlock >= REV_MINIMUM_LAST_BLOCK && drive->endOfData <= drive->limit);
  std::vector<uint8_t> buffer(4 * REV_BLOCK);
  uint32_t blocks = 4;
  switch ((data[0] / 3) % 3) {
    case 0:
      SUP_IGNORE_STATUS(
          RevRead(*drive, buffer.data(), static_cast<uint32_t>(buffer.size()), &blocks));
      Require(blocks <= 4);
      break;
    case 1:
      SUP_IGNORE_STATUS(RevWrite(*drive, buffer.data(), &blocks));
      Require(blocks <= 4);
      break;
    default:
      SUP_IGNORE_STATUS(RevSetPosition(*drive, data[1]));
      break;
  }
  Require(drive->position <= drive->limit);
  return 0;
}
