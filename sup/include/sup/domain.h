// The catalog domains a node knows, each named by its catalog server's address: the list in
// the system profile's section "domainList", one key per address with an empty value.
#pragma once

#include "sup/base.h"

enum : uint32_t { DOMAIN_ADDRESS_BYTES = 256 };  // an address text with its terminator

// Called once per listed address with the caller's data; a nonzero answer stops the walk.
typedef uint32_t (*SVC_DOMAIN_CALLBACK)(const char* address, void* data);

// Lists the address once: letters, digits, ".", "-", "_" and ":" (a host name or dotted
// address with an optional port), at most 255 bytes. 15 for another character, 36 for a
// null, empty or longer text; else the status of opening, changing or writing the profile.
SUP_STATUS SvcAddDomainAddress(const char* address);
// Calls the callback for each listed address in profile order: 0 at the end, the first
// nonzero answer, or the status of opening the system profile.
SUP_STATUS SvcEnumDomains(SVC_DOMAIN_CALLBACK callback, void* data);
