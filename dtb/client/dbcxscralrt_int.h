// Internal side of the script module and class "alrtObj": the alert list an object keeps, a
// snapshot of the catalog's open alerts taken through a "dtbConn" object's view.
#pragma once

#include <cstdint>

#include "dtb/alert.h"
#include "scr/hostcall.h"
#include "sup/base.h"

enum : uint32_t {
  ALRT_LIST_ENTRIES = 256,
  ALRT_ENTRY_OBJECTS = 3,
};

// One alert as the list keeps it, copied from the catalog's alert record.
struct ALRT_ENTRY {
  uint32_t code;
  uint32_t flags;
  SVC_GUID objectIds[ALRT_ENTRY_OBJECTS];
  uint32_t time;
};

struct ALRT_LIST {
  ALRT_ENTRY entries[ALRT_LIST_ENTRIES];
  SVC_HANDLE identities[ALRT_LIST_ENTRIES];  // 0 once answered through this list
  uint32_t count;
};

struct ALRT_SCRIPT_OBJ {
  _tagSCR_OBJECT header;
  _tagSCR_OBJECT* connection;  // a "dtbConn" object holding one reference, or null
  ALRT_LIST list;
};

// Takes one alert of the catalog's walk into the list: a full list, a missing record or an
// internal alert is passed over. Always 0, so that the walk goes on.
uint32_t PrvAlrt_Take(ALRT_LIST* list, SVC_HANDLE alert, const _tagDTBALERT_RQU* record);

[[nodiscard]] uint32_t PrvAlrt_Init(void);
uint32_t PrvAlrt_Deinit(void);
