// The Windows build's device identity: the vendor, product, revision and serial number texts
// and the storage bus type of a device, from its storage device descriptor.
#pragma once

#include "sup/base.h"
#include "sup/osdwinfile.h"

// Each text into a buffer of its size (a size of 0 asks for none), blanks and tabs trimmed;
// a text the descriptor lacks, or one that does not lie within its answer, is empty. 105 when
// the device does not take the query, else 0 or the mapped error (default 122).
SUP_STATUS SvcExtScsiGetInquiryInfoByHandle(SVC_FILE_HANDLE device, uint32_t vendorSize,
                                            char* vendor, uint32_t productSize, char* product,
                                            uint32_t revisionSize, char* revision,
                                            uint32_t serialSize, char* serial, uint32_t* busType);
// The same for a device path, opened without data access.
SUP_STATUS SvcExtScsiGetInquiryInfo(const char* path, uint32_t vendorSize, char* vendor,
                                    uint32_t productSize, char* product, uint32_t revisionSize,
                                    char* revision, uint32_t serialSize, char* serial,
                                    uint32_t* busType);
