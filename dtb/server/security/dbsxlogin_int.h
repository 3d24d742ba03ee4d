// Logins of catalog connections: by name and password (LOGIN), by ticket (AUTHENTICATE),
// logout, tickets (GET_TICKET) and password changes (PASSWORD), over the user's login record.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dbsxpwd_int.h"
#include "dbsxrights_int.h"
#include "sup/base.h"

enum : uint32_t {
  DTB_USER_RECORD_PROPERTY = 0x10010116,
  DTB_USER_RECORD_BYTES = 3352,
  // Fields of the login record; numbers are u32, times u32 seconds of local time.
  DTB_UR_CONTAINER = 0,
  DTB_UR_GUI_PROFILE = 16,
  DTB_UR_CONSOLE_PROFILE = 32,
  DTB_UR_DISABLED = 48,
  DTB_UR_ACCOUNT_EXPIRES = 52,
  DTB_UR_MAY_CHANGE = 56,
  DTB_UR_REQUIRED = 60,
  DTB_UR_GRACE_ENABLED = 64,
  DTB_UR_GRACE_ALLOWED = 68,
  DTB_UR_PASSWORD_EXPIRES = 72,
  DTB_UR_UNIQUE = 76,
  DTB_UR_MAX_LOGINS = 80,
  DTB_UR_MIN_LENGTH = 84,
  DTB_UR_LIFETIME_DAYS = 88,
  DTB_UR_ACCOUNT_EXPIRY = 92,
  DTB_UR_PASSWORD_EXPIRY = 96,
  DTB_UR_GRACE_LEFT = 100,
  DTB_UR_PASSWORD = 104,
  DTB_UR_HISTORY = 232,
  DTB_UR_HISTORY_ENTRIES = 8,
  DTB_UR_NODES = 1256,
  DTB_UR_NODE_SLOTS = 128,
  DTB_UR_JOB_MEDIA = 3304,
  DTB_UR_ACTION_MEDIA = 3320,
  DTB_STATUS_NOT_FOUND = 64,
};

// Where logins find users, their login records, their rights lists, their default folders
// and the machine a peer maps to. Each answers 0 or a status; `find` and `machineOfPeer`
// answer 64 for "nothing there".
struct DTB_USER_STORE {
  uint32_t (*find)(const char* name, SVC_GUID* user);
  uint32_t (*read)(const SVC_GUID& user, uint8_t* record);
  uint32_t (*write)(const SVC_GUID& user, const uint8_t* record);
  uint32_t (*machineOfPeer)(SVC_HANDLE connection, SVC_GUID* machine);
  uint32_t (*rights)(const SVC_GUID& user, DTB_RIGHTS_LIST** list);
  uint32_t (*defaultFolders)(const SVC_GUID& user, DTB_LOGIN* login);
};
// Tests: the store logins use; null restores the catalog's own.
void PrvSetUserStore(const DTB_USER_STORE* store);

// The common login step, with the database lock held: `password` null for a ticket login,
// which checks neither password nor machine and gives no warning. An interactive login
// answers 0 or 1026 with the login made; every other status leaves the connection logged out.
// A `profile` name (empty: the default profile) replaces the record's screen profiles; with
// `createProfile` that profile is first made anew in the user's home container.
[[nodiscard]] uint32_t PrvLogin(SVC_HANDLE connection, const SVC_GUID& user,
                                const PrvSecret* password, const char* profile = nullptr,
                                bool createProfile = false) SUP_REQUIRES(PrvDatabaseLock());
// Changes a user's password for the caller (null: not logged in), with the database lock held.
[[nodiscard]] uint32_t DtbClsChangePassword(const DTB_LOGIN* caller, const SVC_GUID& user,
                                            const PrvSecret& oldPassword,
                                            const PrvSecret& newPassword)
    SUP_REQUIRES(PrvDatabaseLock());

uint32_t PrvRpl_DTB_PASSWORD(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                             uint8_t* packet);
uint32_t PrvRpl_DTB_LOGIN(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                          uint8_t* packet);
uint32_t PrvRpl_DTB_LOGOUT(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                           uint8_t* packet);
uint32_t PrvRpl_DTB_GET_TICKET(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet);
uint32_t PrvRpl_DTB_AUTHENTICATE(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet);
