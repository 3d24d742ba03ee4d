// The Windows build's network interfaces: the interface and route Windows would use towards an
// address.
// Only the Windows build (libkrwinsup.so) carries it.
#pragma once

#include "sup/base.h"

// The index of the interface for the IPv4 address (four bytes, first octet first) into `index`;
// 105 without the IP helper's function, 122 when Windows finds none.
SUP_EXPORT uint32_t SvcExtGetBestInterface(const uint8_t address[4], uint32_t* index);
// The route Windows takes towards the IPv4 address, from any source, as its own record
// (MIB_IPFORWARDROW, 56 bytes) into `route`; 105 without the function, 122 when there is none.
SUP_EXPORT uint32_t SvcExtGetBestRoute(const uint8_t address[4], void* route);
