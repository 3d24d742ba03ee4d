// Service registry and dispatch: binds each service id of the process to the driver instance
// that serves it and hands a received request to that instance's request table.
#pragma once

#include "sup/base.h"
#include "sup/variant.h"

// The driver instance record; its layout belongs to the instance manager.
struct _tagSYSINS;

// Service ids of the system.
enum : uint32_t {
  SVC_SERVICE_SUPPORT = 0x30000000,
  SVC_SERVICE_CATALOG = 0x32020202,
  SVC_SERVICE_ODS = 0x33040404,
  SVC_SERVICE_DCS = 0x34050505,
  SVC_SERVICE_RECOVERY = 0x36070707,
};

enum : uint32_t {
  SVC_SERVICE_SLOTS = 64,  // distinct service ids one process can serve
  SVC_IOCMD_SERVICE_REQUEST = 0x2000001,
  SVC_REQUEST_ARGUMENTS = 4,       // variants of a service request, in the order below
  SVC_REQUEST_ARG_CONNECTION = 0,  // 14 handle: the connection the request came in on
  SVC_REQUEST_ARG_COMMAND = 1,     // 5 number: low 16 bits of the header's command id
  SVC_REQUEST_ARG_LENGTH = 2,      // 5 number: the request's total length
  SVC_REQUEST_ARG_PACKET = 3,      // 107 pointer: header and body; the reply overwrites it
};

// A request table slot: serves one command and returns the reply's status. The packet is the
// request (header first) in the connection's I/O buffer, `length` bytes of it received.
typedef uint32_t (*SVC_REQUEST_HANDLER)(_tagSYSINS* instance, SVC_HANDLE connection,
                                        uint32_t length, uint8_t* packet);

// Binds the id to the instance and stores id and argument in its registration words 8 and 9.
// 36 for id 0 or an id already bound, 58 when all slots are taken.
SUP_STATUS SvcRegisterService(_tagSYSINS* instance, const char* name, uint32_t serviceId,
                              uint32_t argument);
// Unbinds the instance's service; returns once the requests it is serving have ended. 36 when
// the instance serves none.
SUP_STATUS SvcDeregisterService(_tagSYSINS* instance);
// 59 when no slot holds the id; the handle is not written then.
SUP_STATUS SvcGetServiceInstance(uint32_t serviceId, SVC_HANDLE* instance);
// Calls the table's handler for the command id of the request arguments: 36 for an id at or
// beyond the number of slots or arguments of the wrong types, 3 for an empty slot.
SUP_STATUS SvcDispatchService(_tagSYSINS* instance, uint32_t slots,
                              const SVC_REQUEST_HANDLER* table, const SVC_VARIANT* arguments);
