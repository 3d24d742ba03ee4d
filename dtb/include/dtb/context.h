// Catalog client contexts: one login to one catalog server, made lazily and renewed after a
// lost connection; login with a user name and password or with a ticket, logout, tickets for
// other services, password change and the default login of the system profile.
//
// Request bodies (service 0x32020202, after the 20-byte header, little-endian):
//   LOGIN (24), 400 bytes:        0 user name (256, terminated UTF-8); 256 password (128,
//                                 scrambled letters, terminated); 384 client node id (16).
//                                 Reply: 0 u32 server time; 4 user object id (16).
//   AUTHENTICATE (30), 16 bytes:  the ticket's four wire words. Reply: 0 user object id.
//   LOGOUT (25):                  no body; its status is not used.
//   GET_TICKET (29):              no body. Reply: the ticket's four wire words.
//   PASSWORD (23), 280 bytes:     0 u64 server view id (0: none); 8 user object id;
//                                 24 old password (128, scrambled); 152 new password (128).
// A password is scrambled into two letters "A" to "P" per byte: at most 63 bytes travel, and a
// longer one (or a scrambled one of 128 letters or more) is refused with 36, never cut.
#pragma once

#include "dtb/status.h"
#include "dtb/ticket.h"
#include "sup/base.h"

enum : uint32_t {
  DTB_CONTEXT_KIND_PLAIN = 0,
  DTB_CONTEXT_KIND_ADMINISTRATOR = 1,  // requests on an in-process server run on a pool thread
  DTB_CONTEXT_KIND_ANY_REVISION = 2,   // accepts a server of another protocol revision
  DTB_LOGIN_ANY_SERVER = 0x4,          // the named server even when it names this machine
  DTB_LOGIN_SCRAMBLED = 0x8,           // the password is already scrambled
  DTB_EVENT_LOGIN_WARNING = 0x20006,   // 13 status, 14 context, 12 user object id, 110 user
  DTB_PASSWORD_PROPERTY = 0x40010100,  // the user's password policy record
  DTB_PASSWORD_PROPERTY_BYTES = 348,
  DTB_PASSWORD_POLICY_OFFSET = 20,
  DTB_PASSWORD_NO_OLD = 0x40,  // policy bit: a change need not give the old password
};

// Makes a context, logged out and unconnected; nothing is sent. 0 or the failing status; the
// handle is written only on success.
SUP_STATUS EntAllocateContextEx(uint32_t kind, SVC_HANDLE* context);
SUP_STATUS EntAllocateContext(SVC_HANDLE* context);
// Logs out, waits for every pin and frees the context.
SUP_STATUS EntReleaseContext(SVC_HANDLE context);

// Connects and logs in. An empty or absent server name, or one naming this machine without
// DTB_LOGIN_ANY_SERVER, means the domain's catalog server; a name that does not resolve
// gives 100. A warning (1025 to 1028) stands when a handler of DTB_EVENT_LOGIN_WARNING
// answers 0; otherwise it is returned and the login undone. On failure the stored user name
// and password are wiped. The domain's name is copied into domainId (size bytes) on success.
// A context that is logged in already gives 36: log out first.
SUP_STATUS EntLoginEx(SVC_HANDLE context, const char* server, const char* user,
                      const char* password, uint32_t flags, uint32_t domainIdSize, char* domainId);
SUP_STATUS EntLogin(SVC_HANDLE context, const char* server, const char* user, const char* password);
// Logs in to the domain's catalog server with the ticket; 36 when logged in already.
SUP_STATUS EntAuthenticate(SVC_HANDLE context, const _tagDTBTKT* ticket);
// Releases the context's views, logs out, drops the connection and wipes the credentials.
SUP_STATUS EntLogout(SVC_HANDLE context);
// Hands an unconnected context a connection that is logged in already (the catalog engine's
// own login is made on the server's side): the context sends neither login nor logout on it.
// 36 when the context is connected. EntDetachContextConnection takes it back: the context is
// unconnected again and the caller releases the connection (0 when there was none).
SUP_STATUS EntAttachContextConnection(SVC_HANDLE context, SVC_HANDLE connection,
                                      const SVC_GUID* user);
SUP_STATUS EntDetachContextConnection(SVC_HANDLE context, SVC_HANDLE* connection);
// 129 when the context is not connected or its connection is dead, else 0.
SUP_STATUS EntIsConnectionDead(SVC_HANDLE context);

// GET_TICKET through the view's request frame.
SUP_STATUS EntGetViewTicket(SVC_HANDLE view, _tagDTBTKT* ticket);
// GET_TICKET on the context's current connection: no connect, no retry.
SUP_STATUS EntGetContextTicket(SVC_HANDLE context, _tagDTBTKT* ticket);

// PASSWORD on the view's connection, or without a view (0) on a connection of its own to
// the domain's catalog server. Given a context instead of a view, PASSWORD goes on the
// context's connection; while its login waits for a new password of its user, that password
// is kept for the login to be made again. The Ex form takes both passwords already scrambled.
SUP_STATUS EntChangePassword(SVC_HANDLE view, const SVC_GUID* user, const char* oldPassword,
                             const char* newPassword);
SUP_STATUS EntChangePasswordEx(SVC_HANDLE view, const SVC_GUID* user, const char* oldPassword,
                               const char* newPassword);
// Whether a password change for the user must give the old password: 1 without a view or
// for the view's own user, else from the user's password policy.
SUP_STATUS EntRequireOldPassword(SVC_HANDLE view, const SVC_GUID* user, uint32_t* required);

// The default login of the system profile; each output may be absent (size 0 or null).
SUP_STATUS EntGetDefaultLogin(uint32_t serverSize, char* server, uint32_t userSize, char* user,
                              uint32_t passwordSize, char* password);
// Kept for callers; does nothing. 0.
SUP_STATUS EntSetDefaultLogin(const char* server, const char* user);
