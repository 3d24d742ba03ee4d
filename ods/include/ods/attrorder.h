// Byte-order converters of the attribute records that agents put into an object's data: each
// converts one record in place between the host's order and the stream's little-endian order.
// A writer calls it just before the record goes into a buffer, a reader just after taking it
// out. The records' layouts are the agents'.
#pragma once

#include "sup/base.h"

extern "C" {
SUP_EXPORT void OdsClsByteOrder_LinuxAcl(void* record);
SUP_EXPORT void OdsClsByteOrder_SolAcl(void* record);
SUP_EXPORT void OdsClsByteOrder_SolAcl7(void* record);
SUP_EXPORT void OdsClsByteOrder_LinuxEa(void* record);
SUP_EXPORT void OdsClsByteOrder_BasicAttrib(void* record);
SUP_EXPORT void OdsClsByteOrder_NfsInfo(void* record);
SUP_EXPORT void OdsClsByteOrder_UnixNode(void* record);
SUP_EXPORT void OdsClsByteOrder_XplatSoftLink(void* record);
}
