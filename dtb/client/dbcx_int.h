// Internal side of the catalog client's registration request: the operation-3 record in host
// form and its codec (layout in dtb/client.h).
#pragma once

#include <cstdint>

#include "dtb/client.h"
#include "sup/netaddr.h"

enum : uint32_t {
  DTB_REGISTRATION_WORDS = 24,
  DTB_CONTEXT_MENU_WORDS = 32,
  DTB_DRVREG_TEXT_BYTES = 64,
  DTB_DRVREG_NAME_OFFSET = 480,
};

struct DTB_REGISTER_RECORD {
  SVC_GUID node;
  SVC_GUID hostObjectId;
  SVC_HANDLE instance;
  SVC_HANDLE machine;
  uint32_t classId;
  uint32_t flags;
  SVC_GUID guid;
  uint32_t status;
  uint32_t registration[DTB_REGISTRATION_WORDS];
  uint32_t contextMenu[DTB_CONTEXT_MENU_WORDS];
  _tagSYSADR address;
  const char* moduleName;  // cut to 63 bytes and terminated
  const char* secondText;  // cut to 63 bytes and terminated
  const char* name;        // sent whole
};

struct DTB_REGISTER_REPLY {
  SVC_GUID objectId;
  uint32_t flags;
  uint32_t status;
};

// The body's length for the record: the fixed part and the name with its terminator.
uint32_t PrvDtbRegisterBodyBytes(const DTB_REGISTER_RECORD& record);
// Writes PrvDtbRegisterBodyBytes bytes.
void PrvDtbEncodeRegister(const DTB_REGISTER_RECORD& record, uint8_t* body);
// 36 when fewer than DTB_DRVREG_REPLY_BYTES body bytes arrived; the reply is not written then.
[[nodiscard]] uint32_t PrvDtbDecodeRegisterReply(const uint8_t* body, uint32_t bodyBytes,
                                                 DTB_REGISTER_REPLY* reply);

// The challenge a catalog answers operation 4 with.
struct DTB_REGISTER_CHALLENGE {
  uint8_t nonce[16];
  uint32_t state;  // DTB_DRVREG_KEY_BOUND: a proof is wanted; else a first use
  uint32_t status;
  uint8_t salt[16];
};

// The 480 body bytes of operation 1 or 2, or of operation 1 with its proof (kind and 32 bytes).
void PrvDtbEncodeRun(uint32_t operation, const SVC_GUID& node, uint32_t proofKind,
                     const uint8_t* proof, uint8_t* body);
// 36 when fewer than DTB_DRVREG_CHALLENGE_REPLY_BYTES body bytes arrived; nothing written then.
[[nodiscard]] uint32_t PrvDtbDecodeChallengeReply(const uint8_t* body, uint32_t bodyBytes,
                                                  DTB_REGISTER_CHALLENGE* challenge);

// Waits `milliseconds` of the kernel clock on an event that nobody signals: the wait ends when
// the clock has moved on, however the clock is driven, so tests can run long waits fast.
[[nodiscard]] uint32_t PrvWaitKernelClock(SVC_HANDLE event, uint32_t milliseconds);
