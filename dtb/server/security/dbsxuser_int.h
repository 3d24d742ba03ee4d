// The user and group classes on the server: their home containers, profiles and default
// folders, the guard over their security fields (rights, memberships, equivalences, the login
// record's policy and allowed nodes), and the last user holding all rights on the root.
//
// Preferences record (property 0x2001010E), 308 bytes: u32 words; a new user has words 1 and 4
// and the word at byte 304 set to 1, everything else 0.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "sup/base.h"

enum : uint32_t {
  DTB_PROPERTY_PREFERENCES = 0x2001010E,
  DTB_PAGE_USER_PRINTER = 0x20010B00,
  DTB_PAGE_GROUP_MEMBERS = 0x22010108,
  DTB_PREFERENCES_BYTES = 308,
  DTB_CLASS_GROUP_HOME = 0x302,
  DTB_CLASS_PROFILE = 0x310,
  DTB_CLASS_GUI_PROFILE = 0x318,
  DTB_CLASS_CONSOLE_PROFILE = 0x311,
  DTB_CLASS_JOB_MEDIA = 0x320,
  DTB_CLASS_ACTION_MEDIA = 0x321,
  DTB_MSG_DEFAULT_GROUP = 0x1E0093,
  DTB_MSG_JOB_MEDIA = 0x1E00A1,
  DTB_MSG_ACTION_MEDIA_1 = 0x1E00A2,
  DTB_MSG_ACTION_MEDIA_2 = 0x1E00A3,
  DTB_MSG_PROFILE = 0x1E00B7,
  DTB_MSG_GUI_PROFILE = 0x1E00B9,
  DTB_MSG_CONSOLE_PROFILE = 0x1E00BA,
  DTB_RIGHTS_USER_ON_SELF = 0x34,
  DTB_RIGHTS_USER_ON_HOME = 0x3F,
  DTB_RIGHTS_GROUP_ON_HOME = 0x3E,
};

uint32_t PrvAddObject_OBJ_USER(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvAddObject_OBJ_GROUP(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvRenameObject_OBJ_USER(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvRenameObject_OBJ_GROUP(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetProperty_OBJ_USER(void* call);
uint32_t PrvPutProperty_OBJ_USER(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvPutProperty_OBJ_GROUP(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvDeleteObject_OBJ_USER(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvDeleteObject_CNT_USER(void* call);
uint32_t PrvGetPages_OBJ_USER(void* call);
uint32_t PrvGetPages_OBJ_GROUP(void* call);

// Makes the named profile (empty: the default profile) anew in the user's home container,
// replacing one of that name; the default profile also gets its two screen profiles, whose ids
// go into the login record.
[[nodiscard]] uint32_t PrvCreateProfile(const _tagDTBRQU* request, const SVC_GUID& user,
                                        const SVC_GUID& home, const char* name)
    SUP_REQUIRES(PrvDatabaseLock());

// Makes sure the user's jobs folder and two action folders exist in its home container, and
// writes their ids into the login record (with the request) and, when given, the login.
[[nodiscard]] uint32_t PrvCreateDefaultFolders(const _tagDTBRQU* request, const SVC_GUID& user,
                                               DTB_LOGIN* login) SUP_REQUIRES(PrvDatabaseLock());
// The named profile of the user's home container (the default profile for an empty name) and
// its two screen profiles go into the login; one that is missing is traced, and the login
// keeps the ids it had for it.
void PrvApplyProfileOverride(DTB_LOGIN* login, const char* name) SUP_REQUIRES(PrvDatabaseLock());
