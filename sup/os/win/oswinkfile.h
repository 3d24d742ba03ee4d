// What the kernel's own file calls (oswinkfile.cpp) take of the Windows layer. They see the
// kernel's file header, whose SvcExt* are this machine's, so nothing here names the Windows
// ones' types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sup/txtutil.h"

namespace oswin {

// UTF-8 to UTF-16 for a Windows call; 36 for text that is not UTF-8. Units without their pair
// pass both ways, as the kernel's converters encode them.
uint32_t WideFromUtf8(const char* text, std::u16string* out);
// A name or path from Windows into `buffer` of `size` bytes whole, or not at all: false, and the
// buffer left empty, when it does not fit with its terminator.
bool NameFromWide(std::u16string_view text, char* buffer, uint32_t size);

// One transfer of *count bytes at the offset through an open Windows file, as the exported
// SvcExtReadFile and SvcExtWriteFile of the Windows build make it (*count becomes the bytes
// moved, 0 on failure).
uint32_t ReadAt(void* file, const SVC_QWORD* offset, uint32_t* count, void* buffer);
uint32_t WriteAt(void* file, const SVC_QWORD* offset, uint32_t* count, const void* data);

}  // namespace oswin
