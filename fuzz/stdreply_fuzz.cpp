// Fuzzes the tape driver's reply parsers over arbitrary device replies and transferred counts:
// media parameters (density descriptors, the capacity log page, the WORM pages and attributes),
// tape alerts, the media label in cartridge memory and vendor memory, the encryption
// capabilities and next-block pages. Every command gets the reply; nothing may be read past
// what the device sent, and the chosen algorithm and alert entries stay within their tables.
//
// Input: byte 0 the operation, byte 1 the count the device reports (0xFF: the bytes it copied;
// else that many bytes less than asked, at most), then the reply.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dcs/record.h"
#include "dcs/scsi.h"
#include "scsi_reply.h"
#include "std_int.h"
#include "sup/status.h"

namespace {

using scsi_reply::Require;

uint32_t Key(STD_DRIVE*, uint32_t size, uint8_t* key) {
  std::memset(key, 0x11, size);
  return SVC_OK;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scsi_reply::InitKernel();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!scsi_reply::Take(data, size)) return 0;
  const std::vector<uint8_t>& reply = scsi_reply::g_reply.bytes;
  auto record = std::make_unique<_tagDCSDEV>();
  record->blockSize = 65536;
  record->logicalBlockSize = 4096;
  record->minimumBlockSize = 512;
  record->maximumBlockSize = 1u << 20;
  record->maximumTransferSize = 1u << 20;
  auto drive = std::make_unique<STD_DRIVE>();
  scsi_reply::Attach(&drive->scsi, DCS_CLASS_PHY_TAPE);
  drive->record = record.get();
  drive->nextKey = Key;
  switch (data[0] % 7) {
    case 0: {
      DCSMED media{};
      SUP_IGNORE_STATUS(StdMediaParameters(*drive, &media));
      Require(std::memchr(media.mediaTypeText, 0, sizeof media.mediaTypeText) != nullptr);
      break;
    }
    case 1: {
      uint8_t entries[DCS_IOPB_ALERT_ENTRIES * DCS_IOPB_ALERT_BYTES] = {};
      SUP_IGNORE_STATUS(StdTapeAlerts(*drive, entries));
      for (uint32_t i = 0; i < DCS_IOPB_ALERT_ENTRIES; ++i) {
        const uint32_t alert = bytes::GetU32(entries + i * DCS_IOPB_ALERT_BYTES);
        Require(alert == 0 || (alert >= 4072 && alert <= 4135));
      }
      break;
    }
    case 2: {
      SVC_GUID guid{};
      SUP_IGNORE_STATUS(StdGetMediaLabel(*drive, &guid));
      break;
    }
    case 3: {
      const SVC_GUID guid = {{1, 2, 3, 4}};
      SUP_IGNORE_STATUS(StdSetMediaLabel(*drive, &guid));
      break;
    }
    case 4: {
      const uint32_t status = StdDetectEncryption(*drive, false);
      Require(status != SVC_OK || drive->algorithmIndex <= 0xFF);
      break;
    }
    case 5: {
      record->media.encryptionMode = 0;
      drive->algorithmIndex = 1;
      uint32_t perRead = 0;
      SUP_IGNORE_STATUS(StdPrepareRead(*drive, &perRead));
      Require(perRead == 1);
      break;
    }
    default: {
      const uint32_t status = StdChooseAlgorithm(
          *drive, reply.data(), static_cast<uint32_t>(reply.size() < 4 ? 0 : reply.size()),
          (data[1] & 1) != 0);
      Require(status == SVC_OK || status == STD_ST_NO_DRIVE_ENCRYPTION ||
              status == STD_ST_MEDIUM_NOT_ENCRYPTABLE);
      break;
    }
  }
  return 0;
}
