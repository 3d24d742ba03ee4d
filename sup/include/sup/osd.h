// Linux OS layer, common part: errno turned into statuses, local single-byte text, and the
// fixed answers of the operations that have no meaning on Linux. Files are in
// "sup/osdfile.h", processes in "sup/osdproc.h".
#pragma once

#include "sup/base.h"
#include "sup/link.h"
#include "sup/osddisk.h"
#include "sup/osdshare.h"
#include "sup/txtutil.h"

// errno to status. The first table maps onto the errno-derived codes (3011 to 3056) and
// maps 0 to 0; the second onto the kernel's general codes and maps 0 to the default.
SUP_STATUS SvcExtMapOsError(int32_t error, uint32_t defaultCode);
SUP_STATUS SvcExtMapOsErrorToSoftbus(int32_t error, uint32_t defaultCode);

// Local single-byte text: units of value 128 or less pass, others become "#". The capacity
// counts output units including the terminator; always 0.
SUP_EXPORT uint32_t OsdConvertUtf16ToMbcs(char* out, const uint16_t* text, uint32_t capacity);
SUP_EXPORT uint32_t OsdConvertMbcsToUtf16(uint16_t* out, const char* text, uint32_t capacity);

SUP_EXPORT uint32_t OsdGetInsRootPath(char* path, uint32_t size);
