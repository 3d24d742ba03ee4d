// The frame of the SCSI driver modules (tape, loader, REV) on top of the driver frame: the
// unit each instance keeps on the heap behind a pointer in its data (made at the start before
// the SCSI class runs, released at the stop), the commands every SCSI driver passes on alike,
// the IOPB's common fields, the identity each unit gives to the instance walk a changer finds
// its drives by, and what drives and changers share: the tape-alert log page read with their
// own flag tables, the cartridge-memory label and the configuration record. The device
// controller serialises the commands of one unit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "dcs/iopb.h"
#include "dcs/media.h"
#include "dcs/scsi.h"
#include "drvframe.h"
#include "sup/instance.h"
#include "sup/status.h"

// The IOPB in the first variant of a device command; null when there is none.
DCS_IOPB* DrvScsIopbOf(SVC_VARIANT* arguments);
// The IOPB's 32-bit argument; 0 without an IOPB.
uint32_t DrvScsArgument(const DCS_IOPB* iopb);
// The media record whose address the IOPB's argument holds; null when none.
DCSMED* DrvScsMediaOf(const DCS_IOPB* iopb);
// The pauses of the drivers' waits, on the kernel's clock.
void DrvScsDelay(uint32_t milliseconds);

// The identity a SCSI driver on this frame gives for its unit (code DRV_SCS_IOCMD_IDENTITY,
// the record's address in the first variant), so that a changer can find the drive it holds
// among the running instances.
struct DRV_SCS_IDENTITY {
  char serial[SCS_SERIAL_BYTES];
  uint32_t address[4];  // adapter, bus, target, lun
};
inline constexpr uint32_t DRV_SCS_IOCMD_IDENTITY = 0xA010001;

// The first running instance of one of the types whose driver gives an identity that
// `match` takes; 64 when none does (the handle is then not written).
uint32_t DrvScsFindUnit(const uint32_t* types, uint32_t typeCount,
                        const std::function<bool(const DRV_SCS_IDENTITY&)>& match,
                        SVC_HANDLE* handle);

// What every SCSI driver does alike with a code it does not serve itself: the record's stop
// drops the SCSI part's record, the physical stop answers 0 whatever the class says, the
// identity is given, all else goes to the SCSI class. With a `prefix`, a code nobody handles
// is traced as "<prefix>: Unknown <code>" in the module's trace class.
uint32_t DrvScsDefault(const DRV_MODULE* module, SCS_DEVICE* scsi, uint32_t code,
                       SVC_VARIANT* arguments, const char* prefix);

// One tape-alert flag of a device kind's table and the severity it is listed with.
struct DRV_SCS_ALERT {
  uint8_t flag;
  uint8_t severity;
};

// The tape-alert log page (0x2E) into the IOPB's 64 alert entries, in the table's order:
// each set flag gets `base` + flag and its severity. A refused page switches tape alerts off
// for good ("disableTapeAlert"); while off, 3.
uint32_t DrvScsTapeAlerts(SCS_DEVICE* scsi, const DRV_SCS_ALERT (&table)[DCS_IOPB_ALERT_ENTRIES],
                          uint32_t base, uint8_t* entries);

// Cartridge memory (MAM) attributes: the list header, an item's header, the first read's size.
enum : uint32_t {
  DRV_SCS_ATTRIBUTE_BYTES = 256,
  DRV_SCS_ATTRIBUTE_ITEM_HEADER = 5,
  DRV_SCS_ATTRIBUTE_LIST_HEADER = 4,
};

// The cartridge an attribute command reaches: the drive's own (element 0, type 0), or the one
// in a changer's element of that address and READ ELEMENT STATUS type code.
struct DRV_SCS_ELEMENT {
  uint32_t address = 0;
  uint8_t type = 0;
};

// The media label in the cartridge memory's attribute 0x0803, read whole (a 9-byte probe for
// its length, then one read of at most 64 KiB) and within the bytes transferred. A refused or
// failed attribute list switches cartridge memory off ("disableMam"); while off, 3. The write
// keeps an existing attribute's length and writes a 160-byte text attribute where none is.
uint32_t DrvScsGetMamLabel(SCS_DEVICE* scsi, DRV_SCS_ELEMENT where, SVC_GUID* guid);
uint32_t DrvScsSetMamLabel(SCS_DEVICE* scsi, DRV_SCS_ELEMENT where, const SVC_GUID* guid);
// A label GUID as media memory holds it: four big-endian words (zeros for none).
void DrvScsPutGuid(const SVC_GUID* guid, uint8_t* to);
void DrvScsGetGuid(const uint8_t* from, SVC_GUID* guid);

// The drive's configuration page and its record (0x1000004, get 1 and set 2): the buffer size
// (frames of 1 KiB, 2 to 256, 0 for the default of 4; a change while the drive is allocated is
// refused with 4000), the boot-mode flag, the vendor and product texts.
inline constexpr uint32_t DRV_SCS_CONFIG_PAGE = 0x80F0251;
inline constexpr uint32_t DRV_SCS_CONFIG_RECORD_BYTES = 38;
uint32_t DrvScsConfiguration(_tagDCSDEV& record, const SCS_DEVICE& scsi, bool bootMode,
                             SVC_VARIANT* arguments);

// A read or write through the IOPB's transfer record: `move` works on the record, which goes
// back into the IOPB whatever it answers; 36 without a valid record.
template <typename Move>
uint32_t DrvScsTransfer(DCS_IOPB* iopb, Move move) {
  DCS_IOPB_TRANSFER transfer{};
  if (iopb == nullptr || DcsClsGetIopbTransfer(iopb, &transfer) != SVC_OK) return SVC_BAD_ARGUMENT;
  const uint32_t status = move(transfer);
  SUP_IGNORE_STATUS(DcsClsPutIopbTransfer(&transfer, iopb));
  return status;
}

// The units of one module, `Unit` holding the SCSI part as `scsi`. The module's descriptor
// sizes its instance data with room for one pointer after the frame's part.
template <typename Unit>
struct DrvScsUnits {
  // Fills in the module's own fields of a new unit from the instance's facts.
  using Setup = void (*)(Unit& unit, const SVC_INSTANCE_FACTS& facts);

  static Unit** SlotOf(const DRV_MODULE* module, _tagSYSINS* instance) {
    return static_cast<Unit**>(DrvModuleData(module, instance, sizeof(Unit*)));
  }

  static Unit* Of(const DRV_MODULE* module, _tagSYSINS* instance) {
    Unit** slot = SlotOf(module, instance);
    return slot != nullptr ? *slot : nullptr;
  }

  // The module's base: the unit is made at the start, then everything goes to the SCSI class;
  // a stop without a unit has nothing to stop.
  static uint32_t Base(const DRV_MODULE* module, _tagSYSINS* instance, uint32_t code,
                       SVC_VARIANT* arguments, uint32_t classId, Setup setup) {
    if (code == IOCMD_START) {
      if (uint32_t status = Make(module, instance, classId, setup)) return status;
    }
    Unit* unit = Of(module, instance);
    if (unit == nullptr) return code == IOCMD_STOP ? uint32_t{SVC_OK} : uint32_t{SVC_NOT_RUNNING};
    return ScsGenericClassIoCommand(&unit->scsi, code, arguments);
  }

  static void Release(const DRV_MODULE* module, _tagSYSINS* instance) {
    Unit** slot = SlotOf(module, instance);
    if (slot == nullptr || *slot == nullptr) return;
    delete *slot;
    *slot = nullptr;
  }

 private:
  static uint32_t Make(const DRV_MODULE* module, _tagSYSINS* instance, uint32_t classId,
                       Setup setup) {
    Unit** slot = SlotOf(module, instance);
    if (slot == nullptr) return SVC_BAD_ARGUMENT;
    if (*slot != nullptr) return SVC_OK;
    SVC_INSTANCE_FACTS facts{};
    if (uint32_t status = SvcGetInstanceFacts(instance, &facts)) return status;
    auto unit = std::make_unique<Unit>();
    ScsInitDevice(&unit->scsi, classId, facts.name);
    unit->scsi.instance = instance;
    unit->scsi.instanceHandle = facts.handle;
    if (setup != nullptr) setup(*unit, facts);
    *slot = unit.release();
    return SVC_OK;
  }
};
