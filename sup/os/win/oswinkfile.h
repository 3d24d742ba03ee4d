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

// Whether a path names a drive ("X:...").
bool HasDrive(const char* path);
// The Windows path of a place on the world's volumes (a Windows path, or a path of this machine
// beneath a volume's directory); false for a place beneath none of them.
bool WorldPath(const char* path, std::u16string* windows);
// The status of a Windows call that failed: its last error mapped, or `defaultCode` where the
// call failed without saying why.
uint32_t LastError(uint32_t defaultCode);
// A search of the directory of a Windows path, read and closed as OsdOpenDirectory's streams
// are; as OsdOpenDirectory for a place on a volume.
uint32_t OpenWorldSearch(std::u16string windows, void** stream);

// A relative path of the kernel's beneath a directory on a world volume, as a Windows path, and
// where the directory's part of it ends (`folder`, at its last separator). The stand-in resolves
// each entry from its volume and follows no link nor "..", so nothing swapped in between a check
// and a call leads out of the directory. False for a directory beneath no volume; else *status
// is 36 for an empty or absolute path or an entry "..".
bool WorldPathBeneath(const char* directory, const char* path, std::u16string* windows,
                      size_t* folder, uint32_t* status);
// The status of a call beneath a directory: a failed one that met a link on the way from the
// volume's root (at the last entry too where `last`) is a refused path, 36, as the Linux
// layer's walk refuses it; else the status as it is.
uint32_t BeneathStatus(uint32_t status, const std::u16string& windows, bool last);

}  // namespace oswin
