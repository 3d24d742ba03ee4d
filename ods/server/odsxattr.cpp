// The attribute records' byte-order converters. The stream's order is the host's on the
// little-endian hosts this builds for, so each leaves its record as it is; a big-endian build
// would need the agents' layouts to swap each field.
#include <bit>

#include "ods/attrorder.h"

static_assert(std::endian::native == std::endian::little,
              "the attribute converters swap nothing: a big-endian host needs the record layouts");

void OdsClsByteOrder_LinuxAcl(void*) {}
void OdsClsByteOrder_SolAcl(void*) {}
void OdsClsByteOrder_SolAcl7(void*) {}
void OdsClsByteOrder_LinuxEa(void*) {}
void OdsClsByteOrder_BasicAttrib(void*) {}
void OdsClsByteOrder_NfsInfo(void*) {}
void OdsClsByteOrder_UnixNode(void*) {}
void OdsClsByteOrder_XplatSoftLink(void*) {}
