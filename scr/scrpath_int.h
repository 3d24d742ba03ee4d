// Paths that scripts hand the file and profile classes: a location (path map number) and a
// path, checked before any file is reached, so that a script's text never leads outside the
// directory it names.
#pragma once

#include <cstdint>

#include "sup/pathmap.h"

// Reached after a path under a location other than 0 passed its check, before it is used.
constexpr char kPrvScrPathCheckedPoint[] = "script path checked";

// The native path of a script's location and path. Location 0 takes an absolute path without
// ".." entries; any other location a relative path that stays beneath its map's directory, no
// symbolic link leading out (SvcGetCheckedPathName). 36 for anything else, a location above 63
// or a path of 4,096 bytes or more (never cut); *native is then empty.
[[nodiscard]] uint32_t PrvScrNativePath(int32_t location, const char* path,
                                        char (&native)[SVC_PATH_BYTES]);
// An absolute path of fewer than 4,096 bytes without ".." entries.
[[nodiscard]] bool PrvScrIsPlainAbsolutePath(const char* path);
