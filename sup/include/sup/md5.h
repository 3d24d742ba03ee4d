// MD5 message digest behind a handle: allocate, feed bytes in any pieces, finish into hex text.
#pragma once

#include "sup/base.h"

// Room for the digest text: 32 hex digits and the terminator.
enum : uint32_t { SVC_MD5_TEXT_BYTES = 33 };

SUP_STATUS SvcMd5Allocate(SVC_HANDLE* handle);
SUP_STATUS SvcMd5Reset(SVC_HANDLE handle);
SUP_STATUS SvcMd5Update(SVC_HANDLE handle, const void* bytes, uint32_t length);
// Writes the digest as lower-case hex into `text` (SVC_MD5_TEXT_BYTES). The context is then
// finished: updates and finishing are refused with SVC_NOT_HANDLED until SvcMd5Reset.
SUP_STATUS SvcMd5Finalize(SVC_HANDLE handle, char* text);
SUP_STATUS SvcMd5Release(SVC_HANDLE handle);
