// Connection tests of the support service: pings that check a node answers and time round
// trips, transfer exchanges that measure a connection's data rate, and the node's session mode.
//
// Transfer request (service 0x30000000, command 2), little-endian:
//   offset  size  field
//        0    20  packet header
//       20     4  request payload length R
//       24     4  reply payload length P
//       28     1  request fill byte
//       29     1  reply fill byte
//       30     1  verify flag: 0 payloads are left as they are, else filled and checked
//       31     1  0
//       32     R  request payload
// The reply keeps bytes 20 to 31 and carries P payload bytes from byte 32.
#pragma once

#include "sup/base.h"

enum : uint32_t {
  SVC_SYS_PING = 1,
  SVC_SYS_TRANSFER = 2,
  SVC_PING_MIN_LENGTH = 28,
  SVC_PING_TEST_ITERATIONS = 1024,
  SVC_TRANSFER_HEADER_BYTES = 32,
  SVC_TRANSFER_MAX_PAYLOAD = 5242868,  // the maximum packet length less the transfer header
  SVC_TRANSFER_MODES = 4,
};

// Transfer modes: request and reply payload lengths.
enum : uint32_t {
  SVC_TRANSFER_MODE_SMALL = 0,     // 32 out, 256 back
  SVC_TRANSFER_MODE_UPLOAD = 1,    // the maximum out, 64 back
  SVC_TRANSFER_MODE_DOWNLOAD = 2,  // 64 out, the maximum back
  SVC_TRANSFER_MODE_BOTH = 3,      // the maximum both ways
};

// Session modes of SvcGetSessionMode.
enum : uint32_t {
  SVC_SESSION_PRIMARY = 0,
  SVC_SESSION_SECONDARY = 1,
  SVC_SESSION_NOT_BOUND = 2,
};

// Callbacks return 0 to go on; anything else stops the test, and 2 stops it as a success.
typedef uint32_t (*SVC_PING_CALLBACK)(uint32_t iteration, uint32_t milliseconds, void* user);
typedef uint32_t (*SVC_TRANSFER_CALLBACK)(uint32_t iteration, uint32_t rate, void* user);

// One ping of the total length (raised to 28): 87 when the echoed body is not all 1s.
SUP_STATUS SvcPing(SVC_HANDLE connection, uint32_t totalLength);
// Up to 1,024 pings 500 ms apart, each round trip in ms reported to the callback.
SUP_STATUS SvcPingTest(SVC_HANDLE connection, SVC_PING_CALLBACK callback, void* user);
// One exchange in the mode; the bytes it counts for the rate go to `bytes` on success. 36 for
// an unknown mode, 87 when verification finds a reply byte other than the reply fill byte.
SUP_STATUS SvcSimulateTransfer(SVC_HANDLE connection, uint32_t mode, uint8_t requestFill,
                               uint8_t replyFill, uint32_t verify, uint32_t* bytes);
// Exchanges until the callback or a failure stops them; rates in KiB per second.
SUP_STATUS SvcTransferTest(SVC_HANDLE connection, uint32_t verify, uint32_t mode,
                           SVC_TRANSFER_CALLBACK callback, void* user);
// Exchanges for `duration` ms and stores the rate in KiB per second (0 first).
SUP_STATUS SvcGetConnectionTransferRate(SVC_HANDLE connection, uint32_t verify, uint32_t mode,
                                        uint32_t duration, uint32_t* rate);

// 0 primary, 1 secondary, 2 not bound; 36 for a null output.
SUP_STATUS SvcGetSessionMode(uint32_t* mode);
