// The OS layer's network shares, server browsing and firewall rules, apart from the rest of its calls so the
// Windows layer, which has its own error mapping, can define them.
#pragma once

#include <cstdint>

#include "sup/base.h"

// A server search: the kinds asked for (bit 0 servers, bit 1 workstations), then what the OS
// layer keeps between the calls: the system's result buffer, the next entry, the entries read
// and the total.
struct SVC_SERVER_SEARCH {
  uint32_t kind;
  void* buffer;
  uint32_t next;
  uint32_t read;
  uint32_t total;
};
SUP_EXPORT uint32_t OsdAddShare(const char* server, const char* share, const char* path);
SUP_EXPORT uint32_t OsdRemoveShare(const char* server, const char* share);
SUP_EXPORT uint32_t OsdFindFirstServer(void* search, uint32_t size, char* name);
SUP_EXPORT uint32_t OsdFindNextServer(void* search, uint32_t size, char* name);
SUP_EXPORT uint32_t OsdFindServerClose(void* search);
// A firewall rule for the program (its file path) under the rule name, and its removal (by the
// rule name on Vista and later, by the program before); 105 on Linux.
SUP_EXPORT uint32_t OsdCreateFirewallRule(const char* program, const char* name);
SUP_EXPORT uint32_t OsdDeleteFirewallRule(const char* program);
