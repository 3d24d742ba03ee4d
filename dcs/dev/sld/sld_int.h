// Internals of the SCSI loader driver "sld": the changer's state behind the loader record and
// the operations on it. They work on the changer's SCSI part alone, so that tests run them
// against a changer with no instance around it; where a drive instance must be looked up, the
// changer carries the look-ups the module gives it.
#pragma once

#include <cstdint>

#include "dcs/scsi.h"
#include "drvframe.h"
#include "sup/base.h"

inline constexpr uint32_t SLD_TRACE = 323;
inline constexpr uint32_t SLD_MESSAGE_GROUP = 75;

enum : uint32_t {
  SLD_DRIVE_ELEMENTS = 100,
  SLD_STORAGE_ELEMENTS = 1200,
  SLD_PORT_ELEMENTS = 200,
  SLD_FIRST_STORAGE = 100,
  SLD_FIRST_PORT = 1300,
  SLD_NO_SOURCE = 0xFFFFFFFFu,
  SLD_BARCODE_BYTES = 64,
  SLD_ST_NO_DRIVE_FOUND = 4071,
  SLD_CLASS_TAPE = 0x251,
  SLD_CLASS_OPTICAL = 0x252,
  // Geometry flags.
  SLD_GEO_PORTS_STORE = 0x01,
  SLD_GEO_PORT_TO_PORT = 0x04,
  SLD_GEO_SLOT_TO_SLOT = 0x08,
  SLD_GEO_DRIVE_TO_DRIVE = 0x10,
  SLD_GEO_SLOT_PORT = 0x20,
  SLD_GEO_SLOT_DRIVE = 0x40,
  SLD_GEO_PORT_DRIVE = 0x80,
};

// Element kinds in the order of the element address assignment page.
enum SLD_KIND : uint32_t { SLD_TRANSPORT = 0, SLD_STORAGE = 1, SLD_PORT = 2, SLD_DRIVE = 3 };

// The element type code of a kind in READ ELEMENT STATUS and the attribute commands.
inline uint8_t SldTypeCode(SLD_KIND kind) {
  return static_cast<uint8_t>(kind + 1);
}

struct SLD_CHANGER;

// How the module finds drive instances; each answers 0 with the handle or a failure.
struct SLD_LOOKUPS {
  // The instance the changer's profile names for drive `index` ("device-%ld"), of type 0x251
  // or 0x252.
  uint32_t (*profileDevice)(SLD_CHANGER* changer, uint32_t index, SVC_HANDLE* handle);
  // An instance of type 0x251, 0x252, 0x256, 0x261 or 0x503 whose serial matches, ignoring case.
  uint32_t (*bySerial)(SLD_CHANGER* changer, const char* serial, SVC_HANDLE* handle);
  // An instance of the class at the changer's adapter with that target and logical unit.
  uint32_t (*byAddress)(SLD_CHANGER* changer, uint32_t classId, uint32_t target, uint32_t lun,
                        SVC_HANDLE* handle);
};

struct SLD_GEOMETRY {
  uint32_t drives;
  uint32_t slots;
  uint32_t ports;
  uint32_t flags;
};

struct SLD_ELEMENT_STATUS {
  uint32_t full;
  uint32_t source;  // SLD_NO_SOURCE when the changer gives none
  char barcode[SLD_BARCODE_BYTES + 1];
};

// One changer. The device controller serialises a loader's commands.
struct SLD_CHANGER {
  SCS_DEVICE scsi;
  SLD_LOOKUPS lookups{};
  void* context = nullptr;                         // the module's, for the look-ups
  void (*delay)(uint32_t milliseconds) = nullptr;  // the ready loop's pauses; null: none

  // The element map: first address and count per kind, counts cut to the logical ranges.
  uint32_t first[4] = {};
  uint32_t count[4] = {};
  bool mapKnown = false;
  uint8_t storageFlags = 0;
  uint8_t moves[4] = {};      // per source kind, destination bits by kind
  uint8_t exchanges[4] = {};  // the same for exchanges

  // Settings, also set by the driver when the changer refuses the form.
  bool disableVolumeTag = false;
  bool disableMoveEject = false;
  bool disableMagazineEject = false;
  bool noSecondEject = false;

  // The module's: device access held from the start to the physical stop.
  bool accessHeld = false;
};

// ---- The changer's operations (sldchg.cpp) ----
// The element address assignment and device capabilities pages into the changer's map and
// the geometry record.
uint32_t SldGeometry(SLD_CHANGER& changer, SLD_GEOMETRY* geometry);
// A logical element number to its address and kind; 36 outside the element map.
uint32_t SldElementAddress(const SLD_CHANGER& changer, uint32_t element, uint32_t* address,
                           SLD_KIND* kind);
// An address to its logical number by the first range that holds it; false for none.
bool SldLogicalElement(const SLD_CHANGER& changer, uint32_t address, uint32_t* element);
uint32_t SldElementStatus(SLD_CHANGER& changer, uint32_t element, SLD_ELEMENT_STATUS* status);
uint32_t SldMove(SLD_CHANGER& changer, uint32_t source, uint32_t destination);
uint32_t SldReady(SLD_CHANGER& changer, uint32_t count);
uint32_t SldInitElementStatus(SLD_CHANGER& changer);
uint32_t SldEjectMagazine(SLD_CHANGER& changer);
// The drive instance of data-transfer element `index`, by the strategies in turn.
uint32_t SldFindDevice(SLD_CHANGER& changer, uint32_t index, SVC_HANDLE* handle);

// ---- The module (sldxdrv.cpp) ----
DRV_MODULE* PrvSldModule();
uint32_t PrvSldIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments);
