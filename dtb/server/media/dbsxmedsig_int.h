// Request SIGNAL_NEW_MEDIA: the device controller made or imported a medium, and the catalog
// hands its media record to the medium's object as a control call with the signal's code.
//
// SIGNAL_NEW_MEDIA (51), offsets from the packet's start: 20 view (64-bit); 28 signal (0x20005
// formatted, 0x20008 imported); 32 the media record (4,540 bytes), whose media object id lies at
// 2124. Reply: the header.
#pragma once

#include <cstdint>

#include "dbsx_int.h"

uint32_t PrvRpl_DTB_SIGNAL_NEW_MEDIA(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                     uint8_t* packet);
