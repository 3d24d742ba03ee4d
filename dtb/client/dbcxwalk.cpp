// Device walks of a client view: the server sends the devices ten at a time in walk order, and
// the caller's state hands them out one by one, asking for the next part once it is used up.
#include <algorithm>

#include "bytes_int.h"
#include "dbcxctx_int.h"
#include "dtb/walk.h"
#include "sup/status.h"

namespace {

enum : uint32_t {
  ANCESTRY_OPERATION = 0,
  ANCESTRY_VIEW = 4,
  ANCESTRY_CURSOR = 12,
  ANCESTRY_FIRST = 0,
  ANCESTRY_NEXT = 1,
  ELEMENT_SLOT_FIRST = 100,
  ELEMENT_PORT_FIRST = 1300,
  ELEMENT_PORT_END = 1500,
};

// Hands out the next entry the state holds; false when it holds none.
bool HandOut(_tagDTBDEVICEANCESTRY* state, _tagDTBDEVICE* device) {
  const uint32_t held = std::min<uint32_t>(state->count, DTB_ANCESTRY_ENTRIES);
  if (state->next >= held) return false;
  *device = state->entries[state->next++];
  return true;
}

uint32_t NextDevice(SVC_HANDLE view, uint64_t cursor, uint32_t operation,
                    _tagDTBDEVICEANCESTRY* state, _tagDTBDEVICE* device) {
  if (state == nullptr || device == nullptr) return SVC_BAD_ARGUMENT;
  if (HandOut(state, device)) return SVC_OK;
  _tagDTBDEVICEANCESTRY part{};
  uint32_t status = PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[DTB_ANCESTRY_BODY_BYTES] = {};
    bytes::PutU32(body + ANCESTRY_OPERATION, operation);
    bytes::PutU64(body + ANCESTRY_VIEW, serverView);
    bytes::PutU64(body + ANCESTRY_CURSOR, cursor);
    uint8_t reply[DTB_ANCESTRY_BYTES];
    uint32_t sent = PrvDtbRequest(connection, DTB_REQUEST_GET_DEVICE_ANCESTRY, body, sizeof body,
                                  {reply, sizeof reply, false});
    if (sent != SVC_OK) return sent;
    return DtbClsGet_DTBDEVICEANCESTRY(reply, sizeof reply, &part);
  });
  if (status != SVC_OK) return status;
  DtbClsByteOrder_DTBDEVICEANCESTRY(&part);
  *state = part;
  state->next = 0;
  return HandOut(state, device) ? uint32_t{SVC_OK} : uint32_t{SVC_NOT_FOUND};
}

}  // namespace

uint32_t EntGetFirstDtbDeviceEx(SVC_HANDLE view, uint64_t cursor, _tagDTBDEVICEANCESTRY* state,
                                _tagDTBDEVICE* device) {
  if (state == nullptr) return SVC_BAD_ARGUMENT;
  state->count = 0;
  state->next = 0;
  return NextDevice(view, cursor, ANCESTRY_FIRST, state, device);
}

uint32_t EntGetFirstDtbDevice(SVC_HANDLE view, _tagDTBDEVICEANCESTRY* state,
                              _tagDTBDEVICE* device) {
  return EntGetFirstDtbDeviceEx(view, 0, state, device);
}

uint32_t EntGetNextDtbDeviceEx(SVC_HANDLE view, uint64_t cursor, _tagDTBDEVICEANCESTRY* state,
                               _tagDTBDEVICE* device) {
  return NextDevice(view, cursor, ANCESTRY_NEXT, state, device);
}

uint32_t EntGetNextDtbDevice(SVC_HANDLE view, _tagDTBDEVICEANCESTRY* state, _tagDTBDEVICE* device) {
  return EntGetNextDtbDeviceEx(view, 0, state, device);
}

uint32_t EntGetUserFriendlyElementId(uint32_t element) {
  if (element >= ELEMENT_SLOT_FIRST && element < ELEMENT_PORT_FIRST)
    return element - ELEMENT_SLOT_FIRST;
  if (element >= ELEMENT_PORT_FIRST && element < ELEMENT_PORT_END)
    return element - ELEMENT_PORT_FIRST;
  return element;
}
