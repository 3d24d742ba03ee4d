// Handlers of the catalog root (the domain settings) and of the abstract bases of the catalog's
// own objects and of the hosts' file-system objects. Each ends in its base class's handler of
// the same slot.
#pragma once

#include <cstdint>

enum : uint32_t {
  DTB_ROOT_MAIL = 0x10221,
  DTB_ROOT_LIMITS = 0x10222,
  DTB_ROOT_UPGRADE = 0x10223,
  DTB_ROOT_NODES = 0x10224,
  DTB_ROOT_SETTING_2B = 0x1022B,
  DTB_ROOT_DOMAIN_SECURITY = 0x1022C,
  DTB_ROOT_SETTING_2D = 0x1022D,
  DTB_ROOT_LOGS = 0x20010602,
  DTB_ROOT_BARCODE = 0x4001021E,
  DTB_ROOT_BARCODE_HEAD = 0x2001021E,
  DTB_ROOT_BARCODE_BODY = 0x20010220,
  DTB_ROOT_BARCODE_TAIL = 0x2001021F,
  DTB_ROOT_MAIL_BYTES = 516,
  DTB_ROOT_LOGS_BYTES = 4000,
  DTB_ROOT_LOGS_ENTRIES = 200,
  DTB_ROOT_BARCODE_BYTES = 8148,
  DTB_CLASS_DATABASE = 0x670,
  DTB_PROPERTY_EXECUTION = 0x20010400,  // execution options of a storage object or machine
  DTB_PROPERTY_STORAGE_OPTIONS = 0x4001010C,
  DTB_STORAGE_OPTIONS_BYTES = 8,
  DTB_PROPERTY_STREAM_SET = 0x22010401,  // a machine's bound set of its stream objects
  DTB_OBJECT_FLAG_STREAM = 0x1000,       // the stored record's mark of a stream set member
  DTB_PAGE_STORAGE_GENERAL = 0x40010100,
  DTB_MSG_DATABASE_NAME = 0x280959,
};

uint32_t PrvGetPages_CNT_ROOT(void* call);
uint32_t PrvGetProperty_CNT_ROOT(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvPutProperty_CNT_ROOT(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvAddObject_OBJ_PUR_VIRTUAL(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvRenameObject_OBJ_PUR_VIRTUAL(void* call);
uint32_t PrvGetObject_OBJ_PUR_VIRTUAL(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvAddObject_OBJ_PUR_STORAGE(void* call);
uint32_t PrvGetObject_OBJ_PUR_STORAGE(void* call);
uint32_t PrvGetPages_OBJ_PUR_STORAGE(void* call);
uint32_t PrvGetProperty_OBJ_PUR_STORAGE(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvPutProperty_OBJ_PUR_STORAGE(void* call) SUP_REQUIRES(PrvDatabaseLock());
