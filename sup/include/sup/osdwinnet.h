// The Windows build's network interfaces: the installed transport protocols, the adapters and
// interfaces, and the interface and route Windows would use towards an address.
// Only the Windows build (libkrwinsup.so) carries it.
#pragma once

#include "sup/base.h"

// The index of the interface for the IPv4 address (four bytes, first octet first) into `index`;
// 105 without the IP helper's function, 122 when Windows finds none.
SUP_EXPORT uint32_t SvcExtGetBestInterface(const uint8_t address[4], uint32_t* index);
// The route Windows takes towards the IPv4 address, from any source, as its own record
// (MIB_IPFORWARDROW, 56 bytes) into `route`; 105 without the function, 122 when there is none.
SUP_EXPORT uint32_t SvcExtGetBestRoute(const uint8_t address[4], void* route);
// The installed Winsock protocols (`filter`: null, or a zero-ended list of protocol numbers)
// as WSAPROTOCOL_INFOW records into `buffer` of `*length` bytes, their number into `count`;
// 123 and the length needed in `*length` when they do not fit, 57 when none is installed.
SUP_EXPORT uint32_t SvcExtWSAEnumProtocols(const int32_t* filter, void* buffer, uint32_t* length,
                                           uint32_t* count);
// The adapter list (IP_ADAPTER_INFO records linked by their Next) into `*list`, in tracked
// memory the caller releases with SvcReleaseMemory; 105 without the IP helper, 122 when Windows
// gives none.
SUP_EXPORT uint32_t SvcExtGetAdaptersInfo(void** list);
// The interface table (MIB_IFTABLE) into `*table`, likewise.
SUP_EXPORT uint32_t SvcExtGetIfTable(void** table);
