// The stand-in's directory client (the system's LDAP library): our own declarations of the
// calls the Windows build makes, over the world's directory.
//
// World file "directory": one [entry] per directory object, "dn" its distinguished name and
// every other key an attribute value of that name (a key that repeats is an attribute of many
// values). The directory server is the machine's domain controller: reachable only while the
// machine is in a DNS domain ("identity" [machine] dnsDomain) and the world has the file.
// Searches match a base by the trailing components of an entry's name, letters folded, and a
// filter of "(attr=value)", "(attr=*)" and "(&...)" of them, values compared with letters
// folded. Entries come back in the file's order.
#pragma once

#include "w32sim/win32.h"

using LDAP = struct W32LdapSession;
using LDAPMessage = struct W32LdapMessage;
using BerElement = struct W32LdapAttributeWalk;
using PWCHAR = WCHAR*;

constexpr ULONG LDAP_PORT = 389;
constexpr ULONG LDAP_SUCCESS = 0x00;
constexpr ULONG LDAP_NO_SUCH_OBJECT = 0x20;
constexpr ULONG LDAP_INVALID_CREDENTIALS = 0x31;
constexpr ULONG LDAP_OPERATIONS_ERROR = 0x01;
constexpr ULONG LDAP_SERVER_DOWN = 0x51;
constexpr ULONG LDAP_FILTER_ERROR = 0x57;
constexpr ULONG LDAP_PARAM_ERROR = 0x59;
constexpr ULONG LDAP_NOT_SUPPORTED = 0x5C;

constexpr int LDAP_OPT_PROTOCOL_VERSION = 0x11;
constexpr ULONG LDAP_VERSION3 = 3;
constexpr ULONG LDAP_AUTH_NTLM = 0x486;
constexpr ULONG LDAP_SCOPE_BASE = 0;
constexpr ULONG LDAP_SCOPE_ONELEVEL = 1;
constexpr ULONG LDAP_SCOPE_SUBTREE = 2;

struct LDAP_TIMEVAL {
  LONG tv_sec;
  LONG tv_usec;
};

// A session to `host` (null: the domain's directory server) on `port`; nothing is reached
// until the connect. Null on failure, with LdapGetLastError.
W32SIM_API LDAP* ldap_initW(const WCHAR* host, ULONG port);
// The protocol version (2 or 3) is the one option.
W32SIM_API ULONG ldap_set_optionW(LDAP* session, int option, const void* value);
// LDAP_SERVER_DOWN where the machine has no directory server.
W32SIM_API ULONG ldap_connect(LDAP* session, LDAP_TIMEVAL* timeout);
// NTLM with no name and no credentials: the process's own account, always let in once
// connected; any other method LDAP_NOT_SUPPORTED.
W32SIM_API ULONG ldap_bind_sW(LDAP* session, const WCHAR* name, const WCHAR* credentials,
                              ULONG method);
// A synchronous search; `attributes` null-ended (null: all). The result is handed out even
// when no entry matches; a bad filter LDAP_FILTER_ERROR and no result.
W32SIM_API ULONG ldap_search_ext_sW(LDAP* session, const WCHAR* base, ULONG scope,
                                    const WCHAR* filter, WCHAR** attributes, ULONG attributesOnly,
                                    void** serverControls, void** clientControls,
                                    LDAP_TIMEVAL* timeout, ULONG sizeLimit, LDAPMessage** result);
W32SIM_API ULONG ldap_count_entries(LDAP* session, LDAPMessage* result);
W32SIM_API LDAPMessage* ldap_first_entry(LDAP* session, LDAPMessage* result);
W32SIM_API LDAPMessage* ldap_next_entry(LDAP* session, LDAPMessage* entry);
// An entry's attribute names in turn (each freed with ldap_memfreeW; the walk with ber_free).
W32SIM_API WCHAR* ldap_first_attributeW(LDAP* session, LDAPMessage* entry, BerElement** walk);
W32SIM_API WCHAR* ldap_next_attributeW(LDAP* session, LDAPMessage* entry, BerElement* walk);
W32SIM_API void ldap_memfreeW(WCHAR* block);
W32SIM_API void ber_free(BerElement* walk, int freeBuffer);
// An attribute's values, null-ended (null for an attribute the entry lacks); their count; free.
W32SIM_API WCHAR** ldap_get_valuesW(LDAP* session, LDAPMessage* entry, const WCHAR* attribute);
W32SIM_API ULONG ldap_count_valuesW(WCHAR** values);
W32SIM_API ULONG ldap_value_freeW(WCHAR** values);
W32SIM_API ULONG ldap_msgfree(LDAPMessage* result);
W32SIM_API ULONG ldap_unbind(LDAP* session);
// The calling thread's last LDAP error.
W32SIM_API ULONG LdapGetLastError(void);
