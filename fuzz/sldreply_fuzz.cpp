// Fuzzes the loader driver's reply parsers over arbitrary changer replies and transferred
// counts: the element address and capabilities pages, element status with its tags and the
// drive identifiers and addresses the drive look-up reads. Nothing may be read past what the
// changer sent, element numbers stay within their ranges and barcodes stay terminated.
//
// Input: byte 0 the operation, byte 1 the count the changer reports (0xFF: the bytes it
// copied; else up to 16 bytes more or less than asked), then the reply.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dcs/scsi.h"
#include "scsi_reply.h"
#include "sld_int.h"
#include "sup/status.h"

namespace {

using scsi_reply::Require;

uint32_t AnySerial(SLD_CHANGER*, const char* serial, SVC_HANDLE* handle) {
  Require(std::strlen(serial) <= 64);
  *handle = 1;
  return serial[0] == 'A' ? SVC_OK : SVC_NOT_FOUND;
}

uint32_t AnyAddress(SLD_CHANGER*, uint32_t, uint32_t target, uint32_t lun, SVC_HANDLE*) {
  Require(target <= 0xFF && lun <= 7);
  return SVC_NOT_FOUND;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scsi_reply::InitKernel();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!scsi_reply::Take(data, size)) return 0;
  auto changer = std::make_unique<SLD_CHANGER>();
  scsi_reply::Attach(&changer->scsi, DCS_CLASS_PHY_LOADER);
  changer->lookups = SLD_LOOKUPS{nullptr, AnySerial, AnyAddress};
  // A map of every kind at its full count, so that element status reaches the changer.
  for (uint32_t kind = 0; kind < 4; ++kind) {
    changer->first[kind] = kind * 0x1000;
    changer->count[kind] = kind == SLD_TRANSPORT ? 1 : 8;
  }
  changer->mapKnown = true;
  switch (data[0] % 3) {
    case 0: {
      SLD_GEOMETRY geometry{};
      if (SldGeometry(*changer, &geometry) == SVC_OK) {
        Require(geometry.drives <= SLD_DRIVE_ELEMENTS && geometry.slots <= SLD_STORAGE_ELEMENTS &&
                geometry.ports <= SLD_PORT_ELEMENTS);
      }
      break;
    }
    case 1: {
      SLD_ELEMENT_STATUS status{};
      std::memset(status.barcode, 'x', sizeof status.barcode);
      if (SldElementStatus(*changer, 100 + data[1] % 8, &status) == SVC_OK) {
        Require(std::memchr(status.barcode, 0, sizeof status.barcode) != nullptr);
        Require(status.full <= 1);
      }
      break;
    }
    default: {
      SVC_HANDLE handle = 0;
      SUP_IGNORE_STATUS(SldFindDevice(*changer, data[1] % 8, &handle));
      break;
    }
  }
  return 0;
}
