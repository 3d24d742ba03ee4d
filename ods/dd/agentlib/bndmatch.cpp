// The bundle engine's filter matches and counting walks (bndmatch.h).
#include "bndmatch.h"

#include <cstring>

#include "bnd_int.h"
#include "dtb/path.h"
#include "sup/file.h"
#include "sup/osdfile.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "utl.h"

namespace {

constexpr uint32_t kFilterBytes = 4096;
constexpr char kEveryName[] = "*.*";

bool NameMatches(const char* pattern, const char* name) {
  return SvcCheckMatch(MATCH_MODE_NO_CASE, pattern, name) == SVC_OK;
}

const char* LastComponent(const char* path) {
  const char* name = path;
  for (const char* at = path; *at != '\0'; ++at) {
    if (*at == '/' || *at == '\\') name = at + 1;
  }
  return name;
}

uint32_t CountWalk(const char* path, uint32_t flags, const char* filterList, uint64_t* bytes,
                   uint32_t* count) {
  ++*count;
  return BndForEachEntry(path, [&](const char* entry, bool directory) -> uint32_t {
    bool taken = false;
    uint32_t status = BndTakesEntry(flags, entry, filterList, &taken);
    if (status != SVC_OK || !taken) return status;
    if (directory && (flags & BND_DIRECTORY_RECURSE) != 0) {
      return CountWalk(entry, flags, filterList, bytes, count);
    }
    uint64_t size = 0;
    uint32_t isDirectory = 0;
    status = BndGetEntrySize(entry, &size, &isDirectory);
    if (status != SVC_OK) return status;
    *bytes += isDirectory != 0 ? 0 : size;
    ++*count;
    return SVC_OK;
  });
}

uint32_t ListMatches(const char* dir, const char* wildcard, const char* filterList,
                     BND_MATCH_LIST* listing) {
  const bool everyName = std::strcmp(wildcard, kEveryName) == 0;
  return BndForEachEntry(dir, [&](const char* entry, bool directory) -> uint32_t {
    if (directory || (!everyName && !NameMatches(wildcard, LastComponent(entry)))) return SVC_OK;
    bool taken = false;
    const uint32_t status = BndTakesEntry(BND_DIRECTORY_LEAVE_OUT, entry, filterList, &taken);
    if (status == SVC_OK && taken) listing->paths.emplace_back(entry);
    return status;
  });
}

}  // namespace

uint32_t BndTakesEntry(uint32_t flags, const char* path, const char* filterList, bool* taken) {
  *taken = true;
  if (filterList == nullptr || filterList[0] == '\0') return SVC_OK;
  const uint32_t status = BndMatchFilterList(path, filterList);
  if (status != SVC_OK && status != BND_STATUS_NO_FILTER_MATCH) return status;
  const bool matches = status == SVC_OK;
  *taken = matches ? (flags & BND_DIRECTORY_LEAVE_OUT) == 0 : (flags & BND_DIRECTORY_ONLY) == 0;
  return SVC_OK;
}

uint32_t BndMatchFilterEntry(uint32_t scope, const char* entry, const char* path,
                             const char* fileName) {
  if (entry == nullptr || path == nullptr || fileName == nullptr) return BND_STATUS_BAD_ARGUMENT;
  _tagDTBPATH entryPath{};
  _tagDTBPATH pathPath{};
  uint32_t status = EntGetPathFromString(entry, sizeof entryPath, &entryPath);
  if (status == SVC_OK) status = EntGetPathFromString(path, sizeof pathPath, &pathPath);
  if (status != SVC_OK) return status;
  const uint32_t entries = entryPath.count;
  const bool below = scope == 6 || scope == 7;
  if (entries == 0 || (below ? entries > pathPath.count : entries != pathPath.count)) {
    return BND_STATUS_NO_FILTER_MATCH;
  }
  for (uint32_t index = 0; index < entries; ++index) {
    const _tagDTBCOMP* wanted = nullptr;
    status = EntGetPathComponentPtr(&entryPath, index, &wanted);
    if (status != SVC_OK) return status;
    const char* name = fileName;
    if (index + 1 < entries) {
      const _tagDTBCOMP* found = nullptr;
      status = EntGetPathComponentPtr(&pathPath, index, &found);
      if (status != SVC_OK) return status;
      name = found->name;
    }
    if (!NameMatches(wanted->name, name)) return BND_STATUS_NO_FILTER_MATCH;
  }
  return SVC_OK;
}

uint32_t BndMatchFilterList(const char* path, const char* filterList) {
  if (filterList == nullptr || filterList[0] == '\0' || path == nullptr) {
    return BND_STATUS_NO_FILTER_MATCH;
  }
  const char* fileName = LastComponent(path);
  for (const char* item = filterList; *item != '\0'; item += std::strlen(item) + 1) {
    char entry[kFilterBytes];
    uint32_t scope = 0;
    uint32_t status = std::strlen(item) < sizeof entry ? SVC_OK : SVC_NO_MEMORY;
    if (status == SVC_OK) {
      std::strcpy(entry, item);
      status = UtlParseFilterPath(sizeof entry, entry, &scope);
    }
    if (status == SVC_OK) status = BndMatchFilterEntry(scope, entry, path, fileName);
    if (status == SVC_OK) return SVC_OK;
    if (status != BND_STATUS_NO_FILTER_MATCH) {
      Msg(BND_TRACE_CRITICAL, "Bnd: Unexpected filter match error, (%lu), path:'%s'",
          static_cast<unsigned long>(status), path);
      return status;
    }
  }
  return BND_STATUS_NO_FILTER_MATCH;
}

uint32_t BndCountDirectory(const char* path, uint32_t flags, const char* filterList,
                           uint64_t* bytes, uint32_t* count) {
  if (path == nullptr || bytes == nullptr || count == nullptr) return BND_STATUS_BAD_ARGUMENT;
  *bytes = 0;
  *count = 0;
  uint64_t size = 0;
  uint32_t isDirectory = 0;
  if (BndGetEntrySize(path, &size, &isDirectory) != SVC_OK || isDirectory == 0) {
    return BND_STATUS_BAD_ARGUMENT;
  }
  const uint32_t status = CountWalk(path, flags, filterList, bytes, count);
  if (status != SVC_OK) return status;
  return *count > 1 ? SVC_OK : SVC_NO_ENTRY;
}

uint32_t BndCountDirectoryTree(const char* path, const char* filterList, uint64_t* bytes,
                               uint32_t* count) {
  return BndCountDirectory(path, BND_DIRECTORY_TREE, filterList, bytes, count);
}

uint32_t PrvGetMatchSize(const char* dir, const char* wildcard, const char* filterList,
                         uint64_t* bytes, uint32_t* count, BND_MATCH_LIST* listing) {
  if (dir == nullptr || wildcard == nullptr || bytes == nullptr || count == nullptr) {
    return BND_STATUS_BAD_ARGUMENT;
  }
  *bytes = 0;
  *count = 0;
  BND_MATCH_LIST own;
  BND_MATCH_LIST* list = listing != nullptr ? listing : &own;
  list->paths.clear();
  const uint32_t status = ListMatches(dir, wildcard, filterList, list);
  if (status != SVC_OK) return status;
  std::vector<std::string> kept;
  for (const std::string& path : list->paths) {
    uint64_t size = 0;
    uint32_t isDirectory = 0;
    if (BndGetEntrySize(path.c_str(), &size, &isDirectory) != SVC_OK) continue;  // gone
    *bytes += size;
    ++*count;
    kept.push_back(path);
  }
  list->paths.swap(kept);
  return SVC_OK;
}

uint32_t PrvBackupMatchToBundle(BND_CTX* ctx, const char* dir, const char* wildcard,
                                const char* filterList, uint32_t* count, uint64_t* offset,
                                const BND_MATCH_LIST* listing) {
  if (ctx == nullptr || dir == nullptr || wildcard == nullptr || count == nullptr ||
      offset == nullptr) {
    return BND_STATUS_BAD_ARGUMENT;
  }
  *count = 0;
  Msg(BND_TRACE, "Bnd: Backing up directory to bundle:  %s\\%s", dir, wildcard);
  BND_MATCH_LIST own;
  if (listing == nullptr) {
    const uint32_t status = ListMatches(dir, wildcard, filterList, &own);
    if (status != SVC_OK) return status;
    listing = &own;
  }
  for (const std::string& path : listing->paths) {
    SUP_IGNORE_STATUS(SvcDispatch());
    const uint32_t status = BndAddFile(ctx, path.c_str(), nullptr, nullptr, offset);
    if (status == SVC_OK) {
      ++*count;
      continue;
    }
    uint64_t size = 0;
    uint32_t isDirectory = 0;
    // A file that went since it was listed is left out; the caller sees the count fall short.
    if (BndGetEntrySize(path.c_str(), &size, &isDirectory) != SVC_OK) continue;
    return status;
  }
  return SVC_OK;
}
