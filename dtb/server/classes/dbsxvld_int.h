// Virtual loader handlers: a library on disk that a node's device controller emulates. Adding
// the object creates the library on the node, deleting it removes it there, and the stored
// configuration record shows as two views, one per administrator page. Callers hold the
// database lock; the requests to the node give it up while they wait.
//
// Configuration record (property 0x80F0250, 3,056 bytes) and its views:
//   0x40010003 (2,108 bytes): 0 record 44-59; 16 60-75; 32 76-91; 48 92-2139; 2096, 2100,
//              2104 the words at 0, 4 and 8
//   0x40010004 (944 bytes):   0 record 12-43 (eight words); 32 2144-3055
// Device controller requests ADD_VLD (13), REMOVE_VLD (14), GET_VLD_DEFAULT_CONFIG (23) to
// service 0x34050505: body 276 bytes, the loader's name at 0; the last one answers the
// 3,056-byte record after the header.
#pragma once

#include <cstdint>

#include "dbsx_int.h"

enum : uint32_t {
  DTB_VLD_CONFIG_PROPERTY = 0x80F0250,
  DTB_VLD_CONFIG_BYTES = 3056,
  DTB_VLD_CONFIG_VIEW = 0x40010003,
  DTB_VLD_CONFIG_VIEW_BYTES = 2108,
  DTB_VLD_POLICY_VIEW = 0x40010004,
  DTB_VLD_POLICY_VIEW_BYTES = 944,
  DTB_VLD_LOG_OPTIONS = 0x10203,
  DTB_VLD_LOG_OPTIONS_BYTES = 800,
  DTB_VLD_DEVICE_NAME = 0x10A02,
  DTB_VLD_NAME_BYTES = 256,
  DTB_VLD_REQUEST_BYTES = 276,
  DTB_VLD_MAX_NAME_CHARACTERS = 126,
  DTB_VLD_ADD_AGAIN = 0x50001,     // control code: create the library on the node again
  DTB_VLD_NO_NODE = 0x40,          // add and delete flag: the node is not called back
  DTB_VLD_REGISTERED = 0x2000000,  // add flag of an object the node's registration makes
  DTB_VLD_RUN_STATE = 0xFF,        // low byte of the registration's flags: 0 stopped
  DTB_VLD_COMMAND_ADD_AGAIN = 0xFF2005,
};

// The loader's name as the node knows it, checked: terminated within its 256 bytes, not
// empty, without "/", "\" or "..", so the node's library root is all it can name. 36 else.
[[nodiscard]] uint32_t PrvCheckVLDName(const char* name, uint32_t size);

uint32_t PrvGetContextInfo_CNT_VIR_LOADER(void* call);
uint32_t PrvAddObject_CNT_VIR_LOADER(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvDeleteObject_CNT_VIR_LOADER(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvControlObject_CNT_VIR_LOADER(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetPages_CNT_VIR_LOADER(void* call);
uint32_t PrvGetProperty_CNT_VIR_LOADER(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvPutProperty_CNT_VIR_LOADER(void* call) SUP_REQUIRES(PrvDatabaseLock());
