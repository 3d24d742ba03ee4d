// Filters: the global and a task's include and exclude lists, their lock and the profile's
// sections (odsxflt.cpp).
#pragma once

#include <cstdint>

#include "dtb/path.h"
#include "sup/base.h"
#include "sup/guid.h"
#include "sup/status.h"

struct _tagODSTSK;

enum : uint32_t {
  ODS_FILTER_OBJECT_EXCLUDE = 0,
  ODS_FILTER_PATH_EXCLUDE = 1,
  ODS_FILTER_OBJECT_INCLUDE = 2,
  ODS_FILTER_PATH_INCLUDE = 3,
  ODS_FILTER_RECURSIVE_EXCLUDE = 6,
  ODS_FILTER_RECURSIVE_INCLUDE = 7,
  ODS_FILTER_ALL_OF_OWNER = 0xFFFFFFFF,
  ODS_FILTER_TEXT_ANCHOR = 1536,
  ODS_FILTER_OWNER_NAME_BYTES = 256,
};

struct ODS_FILTER {
  ODS_FILTER* next;
  ODS_FILTER* previous;
  uint32_t type;
  uint32_t anchorClass;
  SVC_HANDLE owner;
  char ownerName[ODS_FILTER_OWNER_NAME_BYTES];
  SVC_GUID ownerId;
  _tagDTBPATH path;
};

struct ODS_FILTER_LIST {
  ODS_FILTER* first;
  ODS_FILTER* last;
};

extern "C" {
SUP_EXPORT uint32_t OdsClsAddFilter(_tagODSTSK* task, uint32_t type, const char* text,
                                    SVC_HANDLE owner);
SUP_EXPORT uint32_t OdsClsAddFilterByDtbPath(_tagODSTSK* task, uint32_t type, uint32_t anchorClass,
                                             const _tagDTBPATH* path, SVC_HANDLE owner);
SUP_EXPORT uint32_t OdsClsRemoveFilter(_tagODSTSK* task, uint32_t type, const char* text,
                                       SVC_HANDLE owner);
SUP_EXPORT uint32_t OdsClsCheckPathFilter(_tagODSTSK* task, const _tagDTBPATH* parent,
                                          const char* name, uint32_t classId);
SUP_EXPORT ODS_FILTER_LIST* OdsClsGetGlobalExcludeList(void);
}
uint32_t PrvCheckObjectFilter(_tagODSTSK* task, const _tagDTBPATH* parent, const DTBOBJECT* object);
[[nodiscard]] uint32_t PrvInitFilters(SVC_HANDLE systemProfile);
uint32_t PrvDeinitFilters();
// Empties a task's lists.
void PrvOdsReleaseFilterList(ODS_FILTER_LIST* list);
[[nodiscard]] uint32_t PrvLockFilters_Read();
uint32_t PrvUnlockFilters_Read();
[[nodiscard]] uint32_t PrvLockFilters_Modify();
uint32_t PrvUnlockFilters_Modify();
// The filter lists held for a scope: by a reader (checks run beside each other) or by the one
// modifier (alone, once the readers are gone). held() says whether it was taken, status() why
// not.
class PrvFilterHold {
 public:
  enum Kind { kRead, kModify };
  explicit PrvFilterHold(Kind kind)
      : kind_(kind), status_(kind == kRead ? PrvLockFilters_Read() : PrvLockFilters_Modify()) {}
  ~PrvFilterHold() {
    if (status_ != SVC_OK) return;
    SUP_IGNORE_STATUS(kind_ == kRead ? PrvUnlockFilters_Read() : PrvUnlockFilters_Modify());
  }
  PrvFilterHold(const PrvFilterHold&) = delete;
  PrvFilterHold& operator=(const PrvFilterHold&) = delete;

  uint32_t status() const { return status_; }
  bool held() const { return status_ == SVC_OK; }

 private:
  Kind kind_;
  uint32_t status_;
};
// The filters of one profile section, broadcast as add-filter commands.
[[nodiscard]] uint32_t LclLoadFilterSection(SVC_HANDLE profile, const char* section,
                                            uint32_t exclude);
