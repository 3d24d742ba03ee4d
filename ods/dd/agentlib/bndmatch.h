// The bundle engine's filter matches and counting walks: which entries of a directory a
// bundle takes, and the objects and bytes a backup of them would write.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bnd.h"
#include "sup/file.h"
#include "sup/status.h"
#include "sup/thread.h"

// The files of a directory that a match walk takes, listed once so that a count and the
// bundle written after it name the same files.
struct BND_MATCH_LIST {
  std::vector<std::string> paths;
};

// 0 when the path matches an entry of the filter list (a multi-string of filter entries), 28
// when it matches none or the list is missing or empty.
[[nodiscard]] uint32_t BndMatchFilterList(const char* path, const char* filterList);
// One parsed filter entry (scope from UtlParseFilterPath) against a path and its file name:
// for scope 6 or 7 the entry may have fewer components than the path, else exactly as many;
// its leading components match the path's at the same places, its last the file name, each
// without case. 0 for a match, 28 otherwise.
[[nodiscard]] uint32_t BndMatchFilterEntry(uint32_t scope, const char* entry, const char* path,
                                           const char* fileName);

// Whether a walk of BndAddDirectory's flags takes the entry: every entry without a filter list,
// else by whether it matches and flag bits 1 and 2. A match failure other than 28 is returned.
[[nodiscard]] uint32_t BndTakesEntry(uint32_t flags, const char* path, const char* filterList,
                                     bool* taken);

// Visits each entry of dir with its full path, yielding the processor before each; the
// visitor's status other than 0 ends the walk, which otherwise ends with 0 after the last.
uint32_t BndForEachEntry(const char* dir,
                         const std::function<uint32_t(const char* entry, bool directory)>& visit);

// Size and kind of an entry, a symbolic link not followed.
[[nodiscard]] uint32_t BndGetEntrySize(const char* path, uint64_t* size, uint32_t* isDirectory);

// The walks of BndAddDirectory (flags as there), counting objects and summing file sizes: the
// directory itself counts 1 without size. 3022 when the path is no directory, 16 when it holds
// nothing to count.
[[nodiscard]] uint32_t BndCountDirectory(const char* path, uint32_t flags, const char* filterList,
                                         uint64_t* bytes, uint32_t* count);
[[nodiscard]] uint32_t BndCountDirectoryTree(const char* path, const char* filterList,
                                             uint64_t* bytes, uint32_t* count);

// The files of dir (no subdirectories, not dir itself) that match the wildcard ("*.*" takes
// every name) and no filter entry: PrvGetMatchSize counts them and their bytes (3022 without
// dir or wildcard) and, given a listing, keeps their paths in it; PrvBackupMatchToBundle adds
// them to the bundle, the listing's files when it is given. A listed file that has gone is
// left out and not counted.
[[nodiscard]] uint32_t PrvGetMatchSize(const char* dir, const char* wildcard,
                                       const char* filterList, uint64_t* bytes, uint32_t* count,
                                       BND_MATCH_LIST* listing = nullptr);
[[nodiscard]] uint32_t PrvBackupMatchToBundle(BND_CTX* ctx, const char* dir, const char* wildcard,
                                              const char* filterList, uint32_t* count,
                                              uint64_t* offset,
                                              const BND_MATCH_LIST* listing = nullptr);
