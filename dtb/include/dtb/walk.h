// Device walks of a client view: the system's devices one at a time, each with the id of its
// parent in the device tree, and the element numbers that users see.
//
// GET_DEVICE_ANCESTRY (47), 40 bytes after the 20-byte header: 0 u32 0 first, 1 next; 4 u64
// server view id; 12 u64 cursor (0: the server view's own); 20 to 39 zero. Reply: the device
// ancestry record (3,112 bytes, records.h), or a status (64 once the walk is done). The walk
// position lives on the server connection; the record's walk state is not sent back.
#pragma once

#include "dtb/records.h"
#include "sup/base.h"

enum : uint32_t {
  DTB_REQUEST_GET_DEVICE_ANCESTRY = 47,
  DTB_ANCESTRY_BODY_BYTES = 40,
};

// The first device of a new walk: the state is reset, then as the next.
SUP_STATUS EntGetFirstDtbDeviceEx(SVC_HANDLE view, uint64_t cursor, _tagDTBDEVICEANCESTRY* state,
                                  _tagDTBDEVICE* device);
SUP_STATUS EntGetFirstDtbDevice(SVC_HANDLE view, _tagDTBDEVICEANCESTRY* state,
                                _tagDTBDEVICE* device);
// The next device: from the entries the state still holds, else from the server's next part
// of the walk. 64 when the walk is done; the device is written only on success.
SUP_STATUS EntGetNextDtbDeviceEx(SVC_HANDLE view, uint64_t cursor, _tagDTBDEVICEANCESTRY* state,
                                 _tagDTBDEVICE* device);
SUP_STATUS EntGetNextDtbDevice(SVC_HANDLE view, _tagDTBDEVICEANCESTRY* state,
                               _tagDTBDEVICE* device);

// The number a user sees for a loader's element: slots (100 to 1299) and ports (1300 to 1499)
// count from 0; drives (below 100) and anything else stay as they are.
SUP_EXPORT uint32_t EntGetUserFriendlyElementId(uint32_t element);
