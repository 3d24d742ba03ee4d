// Loaders and libraries: the internals the loader base class shares with the loader jobs, a
// job's barcode filter and the allowed jobs of an element, and the virtual loaders
// (dcsxldr.cpp, dcsxldrinv.cpp, dcsxbcf.cpp, dcsxvld.cpp).
#pragma once

#include <cstdint>

#include "dcs/iopb.h"
#include "dcs/record.h"
#include "sup/base.h"
#include "sup/guid.h"
#include "sup/instance.h"
#include "sup/lockguard.h"
#include "sup/status.h"
#include "sup/taglist.h"
#include "sup/threadsafety.h"

// The loader's inventory lock for a scope, which its inventory, restow and cleaning take and the
// re-init tick waits on. held() says whether it was taken; a loader that has none gives 38.
class DcsInventoryHold {
 public:
  explicit DcsInventoryHold(const _tagDCSLDR* loader)
      : lock_(loader->inventoryLock),
        status_(lock_ != 0 ? SvcLockResource(lock_) : uint32_t{SVC_NOT_RUNNING}) {}
  ~DcsInventoryHold() {
    if (status_ == SVC_OK) SvcUnlockResourceOrDie(lock_);
  }
  DcsInventoryHold(const DcsInventoryHold&) = delete;
  DcsInventoryHold& operator=(const DcsInventoryHold&) = delete;

  uint32_t status() const { return status_; }
  bool held() const { return status_ == SVC_OK; }

 private:
  SVC_HANDLE lock_;
  uint32_t status_;
};

// Loader internals shared by the base class and the loader jobs. The element status reads go
// to the driver's physical command directly (barcode trimmed and terminated); the locked form
// and the loader move run with the loader's device lock held.
void PrvLdrCopyElementStatus(const DCS_IOPB* iopb, uint32_t* full, uint32_t* source,
                             uint32_t length, char* text);
[[nodiscard]] uint32_t PrvLdrElementStatus(_tagDCSLDR* loader, uint32_t element, uint32_t* full,
                                           uint32_t* source, uint32_t length, char* text);
[[nodiscard]] uint32_t PrvLdrElementStatusLocked(_tagDCSLDR* loader, uint32_t element,
                                                 uint32_t* full, uint32_t* source, uint32_t length,
                                                 char* text)
    SUP_REQUIRES(loader->common.deviceLockPin);
[[nodiscard]] uint32_t PrvLdrLoaderMove(_tagDCSLDR* loader, DCS_IOPB* iopb)
    SUP_REQUIRES(loader->common.deviceLockPin);
// How the loader jobs reach the catalog's element status records and media maps: a move of a
// drive with a catalog context reads source and destination, the inventory reads and writes
// every element. The client's calls by default; null puts them back.
struct DCS_ELEMENT_RECORD_CALLS {
  uint32_t (*elementObject)(SVC_HANDLE view, const SVC_GUID* loaderId, uint32_t element,
                            SVC_GUID* elementId);
  uint32_t (*getProperty)(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t propertyId,
                          uint32_t size, uint32_t options, void* buffer);
  uint32_t (*putProperty)(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t propertyId,
                          uint32_t length, uint32_t options, const void* bytes);
  uint32_t (*mapBarcode)(SVC_HANDLE view, const char* barcode, SVC_GUID* mediaId);
  uint32_t (*mapSerial)(SVC_HANDLE view, const char* serial, SVC_GUID* mediaId);
};
void PrvLdrSetElementRecordCalls(const DCS_ELEMENT_RECORD_CALLS* calls);

// ---- Barcode filter and job allowance (dcsxbcf.cpp) ----
enum : uint32_t {
  DCS_BCF_RECORD_BYTES = 8148,  // property 0x4001021E
  DCS_BCF_LIST_BYTES = 4072,
  DCS_BCF_MAX_ENTRIES = 509,
  DCS_BCF_OWN_FILTER = 0x1,
  DCS_BCF_REFUSE_NO_BARCODE = 0x2,
  DCS_STATUS_BARCODE_REFUSED = 4467,
  DCS_STATUS_JOB_NOT_ALLOWED = 4468,
  DCS_STATUS_NO_BARCODE = 4469,
};
// A job's filter with both lists parsed in place: the entries point into the texts.
struct DCS_BARCODE_FILTER {
  uint32_t flags;
  uint32_t includedCount;
  uint32_t excludedCount;
  char includedText[DCS_BCF_LIST_BYTES];
  char excludedText[DCS_BCF_LIST_BYTES];
  char* included[DCS_BCF_MAX_ENTRIES];
  char* excluded[DCS_BCF_MAX_ENTRIES];
};
// 36 for a record shorter than 8148 bytes or a list that does not end inside its field.
[[nodiscard]] uint32_t PrvBcfParseFilter(const uint8_t* record, uint32_t length,
                                         DCS_BARCODE_FILTER* filter);
// 0 when the barcode may be used, 4467 refused by the lists, 4469 no barcode where one is
// needed; a null filter or one with both lists empty lets everything pass.
[[nodiscard]] uint32_t PrvBcfCheckBarcode(const DCS_BARCODE_FILTER* filter, const char* barcode);
// The barcode of an element status record (offset 480, ending in its 128 bytes, else 36); a
// record without a barcode passes.
[[nodiscard]] uint32_t PrvBcfCheckElementRecord(const DCS_BARCODE_FILTER* filter,
                                                const uint8_t* record, uint32_t length);
// 0 when a job of the class may use the element's medium, 4468 when the record's allowed-jobs
// list names valid jobs and not this one.
[[nodiscard]] uint32_t PrvJofCheckAllowance(uint32_t jobClass, const SVC_GUID* job,
                                            const uint8_t* record, uint32_t length);

// ---- Virtual loaders (dcsxvld.cpp) ----
// A virtual loader's name: terminated within 256 bytes, not empty, one directory entry (no
// "/", a backslash, "..", "=", "[", "]" or control characters) that fits path map 10 joined with it
// in 512 bytes.
bool PrvDcsIsValidVldName(const char* name);
// The lock of the virtual-loader profile, made at service start and released at its stop.
[[nodiscard]] uint32_t PrvDcsInitVld();
void PrvDcsDeinitVld();
// Starts every loader of "virtualLoaders" (invalid keys skipped with a trace); a failure to
// open the profile is returned, those of single loaders are not.
uint32_t PrvStartVLDs(SVC_HANDLE profile, SVC_HANDLE owner);
uint32_t PrvStartVLD(SVC_HANDLE profile, SVC_HANDLE owner, const char* name, SVC_HANDLE* handle);
// The driver's cartridge commands. The list is one the caller set up with 428-byte items; on
// a failure of the allocation it is released before the failure is returned.
uint32_t DcsClsVldAllocateVtcList(_tagDCSLDR* loader, SVC_TAGGED_LIST* list);
uint32_t DcsClsVldReleaseVtcList(_tagDCSLDR* loader, SVC_TAGGED_LIST* list);
uint32_t DcsClsVldImportVtc(_tagDCSLDR* loader, const SVC_GUID* guid);
uint32_t DcsClsVldExportVtc(_tagDCSLDR* loader, const SVC_GUID* guid);
uint32_t DcsClsVldRepairVtc(_tagDCSLDR* loader, const SVC_GUID* guid);
uint32_t DcsClsVldDeleteVtc(_tagDCSLDR* loader, uint32_t flags, const SVC_GUID* guid);
// ADD_VLD, REMOVE_VLD and GET_VLD_DEFAULT_CONFIG: in-process or node-control callers; 36 for
// an invalid name. The cartridge requests: 36 for a handle that is no virtual loader, 1001
// when the caller's connection does not hold it.
uint32_t PrvRpl_DCS_ADD_VLD(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                            uint8_t* packet);
uint32_t PrvRpl_DCS_REMOVE_VLD(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet);
uint32_t PrvRpl_DCS_GET_VLD_DEFAULT_CONFIG(_tagSYSINS* instance, SVC_HANDLE connection,
                                           uint32_t length, uint8_t* packet);
uint32_t PrvRpl_DCS_ENUM_VTC_INFO(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                  uint8_t* packet);
uint32_t PrvRpl_DCS_IMPORT_VTC(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet);
uint32_t PrvRpl_DCS_EXPORT_VTC(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet);
uint32_t PrvRpl_DCS_REPAIR_VTC(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet);
uint32_t PrvRpl_DCS_DELETE_VTC(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet);
