// The boot and protected-files agent's groups (sfp_int.h): where their files are, their count,
// the bundle a backup writes of them and its restore.
#include <cstring>
#include <string>

#include "bndfmt.h"
#include "bndmatch.h"
#include "sfp_int.h"
#include "sup/macro.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utl.h"
#include "utlwide.h"
#include "utlwin.h"
#include "w32sim/sysstate.h"

namespace sfp {

const uint16_t kSectionTypes[kGroups] = {kSectionBoot,  kSectionCatalog,     kSectionProtected,
                                         kSectionCache, kSectionPerformance, kSectionMetabase};
const char* const kGroupNames[kGroups] = {
    "boot", "catalog", "sfp", "cache", "performance counter", "IIS metabase"};
const char kRestoreTemplate[] = "$BUNDLEMGR_ORIG_PATH$$BUNDLEMGR_ORIG_FILE$.SFP.TMP";
const char* const kPerformancePatterns[2] = {"perf?00?.dat", "perf?00?.bak"};

namespace {

constexpr char kMetaback[] = "%systemroot%\\system32\\inetsrv\\metaback\\";
constexpr char kSessionManager[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr char kProtectedRenames[] = "AllowProtectedRenames";
constexpr uint32_t kIisXmlVersion = 6;
// The places of the missing-files line: the groups after the boot files, counted from 1.
constexpr uint32_t kFirstPlace = 1;

std::string Expand(const char* text) {
  char out[UTL_PATH_BYTES];
  if (UtlExpandEnvironment(text, sizeof out, out) != SVC_OK) return text;
  return out;
}

bool Exists(const std::string& path) {
  return UtlPathExists(path.c_str()) != 0;
}

uint32_t ZeroSize(const std::string& path) {
  Msg(kTrace, "Sfp: Found zero size for Boot and SFP object (%s).", path.c_str());
  return SVC_OK;
}

void CountFile(const std::string& path, uint32_t* files, uint64_t* bytes) {
  uint64_t size = 0;
  uint32_t directory = 0;
  if (BndGetEntrySize(path.c_str(), &size, &directory) != SVC_OK || directory != 0) {
    ZeroSize(path);
    return;
  }
  if (size == 0) ZeroSize(path);
  ++*files;
  *bytes += size;
}

void CountTree(const std::string& path, uint32_t* files, uint64_t* bytes) {
  uint64_t size = 0;
  uint32_t count = 0;
  if (!Exists(path) || BndCountDirectoryTree(path.c_str(), nullptr, &size, &count) != SVC_OK) {
    ZeroSize(path);
    return;
  }
  *files += count;
  *bytes += size;
}

bool Stopping(const uint32_t* stop) {
  return stop != nullptr && std::atomic_ref<const uint32_t>(*stop).load() == BND_SIZE_STOP;
}

// One group's files into the bundle after its section record; `written` counts them.
uint32_t AddTree(BND_CTX* ctx, const std::string& tree, uint32_t* written, uint64_t* offset) {
  if (!Exists(tree)) return SVC_OK;
  uint32_t count = 0;
  const uint32_t status = BndAddDirectoryTree(ctx, tree.c_str(), nullptr, &count, offset);
  *written += count;
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Sfp: Failed to backup sfp path, (%lu) osErr:%lu path:%s",
        static_cast<unsigned long>(status), 0ul, tree.c_str());
  }
  return status;
}

uint32_t AddOne(BND_CTX* ctx, const std::string& path, const char* openPath, const char* filters,
                uint32_t* written, uint64_t* offset) {
  if (openPath == nullptr && !Exists(path)) return SVC_OK;
  const uint32_t status = BndAddFile(ctx, path.c_str(), openPath, filters, offset);
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Sfp: Failed to backup sfp path, (%lu) osErr:%lu path:%s",
        static_cast<unsigned long>(status), 0ul, path.c_str());
    return status;
  }
  ++*written;
  return SVC_OK;
}

// The first exported file of the backup name with the extension's start, in the export folder.
std::string FindExport(const std::string& name, const char* extension) {
  const std::string folder = Expand(kMetaback);
  UTL_ENTRY entry{};
  std::snprintf(entry.pattern, sizeof entry.pattern, "%s%s*", name.c_str(), extension);
  if (UtlFindFirst(folder.c_str(), &entry) != SVC_OK) return "";
  std::string found = folder + entry.name;
  UtlFindClose(&entry);
  return found;
}

// The web server's metabase exported by its administration object, then added under the live
// files' names; the exports are deleted after.
uint32_t AddMetabase(BND_CTX* ctx, const Sources& sources, uint32_t* written, uint64_t* offset) {
  if (sources.iisVersion == 0) return SVC_OK;
  char name[UTL_NAME_BYTES] = "$prefix$IisBackUp$time$";
  if (SvcExpandString(sizeof name, name) != SVC_OK) std::strcpy(name, "IisBackUp");
  IMSAdminBase* admin = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_MSAdminBase, nullptr, CLSCTX_INPROC_SERVER, IID_IMSAdminBase,
                                reinterpret_cast<void**>(&admin));
  std::vector<std::pair<std::string, std::string>> files;  // live name, file read
  if (hr < 0 || admin == nullptr) {
    Msg(kTraceCritical, "Failed to get Active Directory object (%lu) osErr:%08X '%s'",
        static_cast<unsigned long>(UtlMapHresult(static_cast<uint32_t>(hr), UTL_STATUS_NO_PATH)),
        static_cast<unsigned>(hr), "IIS://localhost");
    // The export counts as done with none; the live files are read as they are.
    for (const std::string& live : sources.metabase) files.emplace_back(live, "");
  } else {
    const std::u16string wide = utl::Wide(name);
    hr = admin->Backup(wide.c_str(), MD_BACKUP_NEXT_VERSION,
                       MD_BACKUP_FORCE_BACKUP | MD_BACKUP_SAVE_FIRST);
    if (hr >= 0) hr = admin->SaveData();
    uint32_t status = SVC_OK;
    if (hr < 0) {
      status = UtlMapHresult(static_cast<uint32_t>(hr), 19);
      Msg(kTraceCritical, "Failed to export metabase (%lu) osErr:%08X '%s'",
          static_cast<unsigned long>(status), static_cast<unsigned>(hr), name);
    }
    admin->Release();
    Msg(kTrace, "Export of IIS metabase status - post (%lu) osErr:%08X path:%s obj:%s",
        static_cast<unsigned long>(status), static_cast<unsigned>(hr), kMetaback, name);
    if (status != SVC_OK) return status;
    const std::string metabase = FindExport(name, ".md");
    const std::string schema =
        sources.iisVersion >= kIisXmlVersion ? FindExport(name, ".sc") : std::string();
    Msg(kTrace, "Export of IIS metabase status - end (%lu) osErr:%08X path:%s mb:%s obj:%s", 0ul,
        static_cast<unsigned>(hr), kMetaback, metabase.c_str(), name);
    if (!metabase.empty() && !sources.metabase.empty()) {
      files.emplace_back(sources.metabase[0], metabase);
    }
    if (!schema.empty() && sources.metabase.size() > 1) {
      files.emplace_back(sources.metabase[1], schema);
    }
  }
  uint32_t status = SVC_OK;
  for (const auto& [live, read] : files) {
    if (status == SVC_OK) {
      status = AddOne(ctx, live, read.empty() ? nullptr : read.c_str(), nullptr, written, offset);
    }
    if (!read.empty()) SUP_IGNORE_STATUS(UtlDeleteFile(read.c_str(), 1));
  }
  return status;
}

uint32_t AddGroup(BND_CTX* ctx, Group group, const Sources& sources, const Counts& counts,
                  uint32_t* written, uint64_t* offset) {
  static const char* const kStarts[kGroups] = {
      "Sfp: Backing up windows boot files.",
      "Sfp: Backing up SFP service catalog files.",
      "Sfp: Beginning backup of SFP files.",
      "Sfp: Beginning backup of SFP cache files.",
      "Sfp: Beginning backup of Performance Counter Configuration files.",
      "Sfp: Beginning backup of IIS Metabase files."};
  Msg(kTrace, "%s", kStarts[group]);
  uint32_t status = SVC_OK;
  switch (group) {
    case kBoot:
      for (const std::string& file : sources.bootFiles) {
        if (status == SVC_OK) status = AddOne(ctx, file, nullptr, nullptr, written, offset);
      }
      return status;
    case kCatalog:
      return AddTree(ctx, sources.catalogTree, written, offset);
    case kProtected:
      for (const std::string& file : counts.protectedFiles) {
        if (status == SVC_OK) {
          status = AddOne(ctx, file, nullptr, sources.filterList.data(), written, offset);
        }
      }
      return status;
    case kCache:
      return AddTree(ctx, sources.cacheTree, written, offset);
    case kPerformance:
      for (uint32_t i = 0; i < 2 && status == SVC_OK; ++i) {
        uint32_t count = 0;
        BND_MATCH_LIST listing{counts.performance[i]};
        status = PrvBackupMatchToBundle(ctx, sources.system32.c_str(), kPerformancePatterns[i],
                                        nullptr, &count, offset, &listing);
        *written += count;
        if (status == UTL_STATUS_NO_PATH) status = SVC_OK;
      }
      return status;
    case kMetabase:
      status = AddMetabase(ctx, sources, written, offset);
      for (const std::string& tree : sources.keyStores) {
        if (status == SVC_OK) status = AddTree(ctx, tree, written, offset);
      }
      return status;
    case kGroups:
      break;
  }
  return SVC_OK;
}

}  // namespace

void Count(const Sources& sources, Counts* counts, const uint32_t* stop) {
  *counts = Counts{};
  for (const std::string& file : sources.bootFiles) {
    CountFile(file, &counts->files[kBoot], &counts->bytes);
  }
  for (const std::string& file : sources.listed) {
    if (Stopping(stop)) return;
    if (!Exists(file)) continue;
    counts->protectedFiles.push_back(file);
    CountFile(file, &counts->files[kProtected], &counts->bytes);
  }
  if (Stopping(stop)) return;
  CountTree(sources.cacheTree, &counts->files[kCache], &counts->bytes);
  CountTree(sources.catalogTree, &counts->files[kCatalog], &counts->bytes);
  for (uint32_t i = 0; i < 2; ++i) {
    uint64_t bytes = 0;
    uint32_t count = 0;
    BND_MATCH_LIST listing;
    if (PrvGetMatchSize(sources.system32.c_str(), kPerformancePatterns[i], nullptr, &bytes, &count,
                        &listing) == SVC_OK) {
      counts->performance[i] = std::move(listing.paths);
      counts->files[kPerformance] += count;
      counts->bytes += bytes;
    }
  }
  for (const std::string& file : sources.metabase) {
    if (Exists(file)) CountFile(file, &counts->files[kMetabase], &counts->bytes);
  }
  for (const std::string& tree : sources.keyStores) {
    if (Stopping(stop)) return;
    if (Exists(tree)) CountTree(tree, &counts->files[kMetabase], &counts->bytes);
  }
}

uint32_t Backup(BND_CTX* ctx, uint64_t* offset, uint64_t* counted) {
  *counted = 0;
  Sources sources;
  uint32_t status = FindSources(&sources);
  if (status != SVC_OK) return status;
  Counts counts;
  Count(sources, &counts, nullptr);
  *counted = counts.bytes;
  uint32_t groups = 0;
  for (uint32_t count : counts.files) groups += count != 0 ? 1 : 0;
  status = PrvWriteBundleCountHeader(ctx, groups, offset);
  for (uint32_t at = 0; at < kGroups && status == SVC_OK; ++at) {
    const auto group = static_cast<Group>(at);
    const uint32_t expected = counts.files[group];
    if (expected == 0) continue;
    Msg(kTrace, "Sfp: Adding %s files to SFP backup.", kGroupNames[group]);
    if (group == kBoot && expected != sources.bootFiles.size()) {
      status = kStatusBootIncomplete;
    } else {
      status =
          PrvWriteBundleHeader(ctx, kSectionTypes[group], expected, 0, 0, nullptr, nullptr, offset);
    }
    uint32_t written = 0;
    if (status == SVC_OK) status = AddGroup(ctx, group, sources, counts, &written, offset);
    const bool short_ = group == kCatalog ? written < expected : written != expected;
    if (status == SVC_OK && short_) {
      Msg(kTraceCritical,
          "Sfp: Missing %s files, Counts: [Backup]:%lu [Pre-BackupScan]:%lu loc:%lu (%lu)",
          kGroupNames[group], static_cast<unsigned long>(written),
          static_cast<unsigned long>(expected),
          static_cast<unsigned long>(group - kCatalog + kFirstPlace),
          static_cast<unsigned long>(SST_STATUS_MISSING));
      status = SST_STATUS_MISSING;
    }
    if (group != kBoot || status != kStatusBootIncomplete) {
      const uint32_t ended = BndEndSection(ctx, kSectionTypes[group], status, offset);
      if (status == SVC_OK) status = ended;
    }
    if (status != SVC_OK) {
      Msg(kTraceCritical, "Sfp: Failed to add %s files to sfp backup (%lu)", kGroupNames[group],
          static_cast<unsigned long>(status));
    }
  }
  const uint32_t finished = BndFinish(ctx);
  if (status == SVC_OK) status = finished;
  return status == SVC_OK ? uint32_t{kStatusEndOfObject} : status;
}

std::vector<SST_PLACE> Places(const Sources& sources, uint16_t sectionType) {
  std::vector<SST_PLACE> places;
  const auto add = [&places](SST_PLACE::Kind kind, const std::string& path,
                             const std::string& pattern = "") {
    places.push_back({kind, path, pattern});
  };
  switch (sectionType) {
    case kSectionBoot:
      for (const std::string& file : sources.bootFiles) add(SST_PLACE::kFile, file);
      break;
    case kSectionCatalog:
      add(SST_PLACE::kTree, sources.catalogTree);
      break;
    case kSectionProtected:
      for (const std::string& file : sources.listed) add(SST_PLACE::kFile, file);
      break;
    case kSectionCache:
      add(SST_PLACE::kTree, sources.cacheTree);
      break;
    case kSectionPerformance:
      for (const char* pattern : kPerformancePatterns) {
        add(SST_PLACE::kPattern, sources.system32, pattern);
      }
      break;
    case kSectionMetabase:
      for (const std::string& file : sources.metabase) add(SST_PLACE::kFile, file);
      for (const std::string& tree : sources.keyStores) add(SST_PLACE::kTree, tree);
      break;
    default:
      break;
  }
  return places;
}

namespace {

constexpr char kStageTemplate[] = "$BUNDLEMGR_ORIG_PATH$$BUNDLEMGR_ORIG_FILE$.SFP.NEW";
constexpr char kSideSuffix[] = ".SFP.TMP";

}  // namespace

uint32_t Restore(BND_CTX* ctx, bool drMode, uint64_t* offset, bool* beside, uint32_t* processed,
                 uint32_t* sections) {
  *beside = false;
  *processed = 0;
  Sources sources;
  uint32_t status = FindSources(&sources);
  if (status == SVC_OK) status = BndReadBegin(ctx, sections, offset);
  SST_PLACE_CHECK check{{}, "Sfp", {}};
  ctx->checkRecorded = SstCheckRecorded;
  ctx->checkUser = &check;
  // What this restore wrote: the boot files (in recovery every file) staged beside their
  // targets go in place only once the whole bundle was read, and a failure takes every file it
  // wrote away again.
  SST_STAGED_SET set{"Sfp", ".SFP.NEW", ".SFP.OLD", {}, {}};
  for (uint32_t section = 0; status == SVC_OK && section < *sections; ++section) {
    uint16_t type = 0;
    uint32_t count = 0;
    status = BndReadSection(ctx, 0, &type, &count, nullptr, nullptr, offset);
    if (status != SVC_OK) break;
    check.places = Places(sources, type);
    if (check.places.empty() || count == bnd::kCountUnknown) {
      status = SST_STATUS_BAD_RECORD;
      break;
    }
    const bool staged = drMode || type == kSectionBoot;
    for (uint32_t file = 0; status == SVC_OK && file < count; ++file) {
      check.last.clear();
      if (staged) {
        status = BndRestoreFile(ctx, nullptr, kStageTemplate, BND_RESTORE_OVERWRITE, offset);
      } else {
        status = BndRestoreFile(ctx, nullptr, kRestoreTemplate,
                                BND_RESTORE_DEFERRED_MOVE | BND_RESTORE_OVERWRITE, offset);
      }
      if (status != SVC_OK) break;
      ++*processed;
      // A directory or a stub leaves no file beside its target.
      if (check.last.empty()) continue;
      if (staged) {
        SstStage(&set, check.last);
        continue;
      }
      const std::string side = check.last + kSideSuffix;
      if (UtlPathExists(side.c_str()) == 0) continue;
      set.sides.push_back(side);
      *beside = true;
    }
    if (status == SVC_OK) status = SstReadSectionEnd(ctx, type, offset);
  }
  ctx->checkRecorded = nullptr;
  ctx->checkUser = nullptr;
  status = SstPutStagedSet(&set, status);
  if (*beside) {
    const uint32_t allowed = SvcExtRegSetSubValueDword(kTrace, HKEY_LOCAL_MACHINE, kSessionManager,
                                                       kProtectedRenames, status == SVC_OK ? 1 : 0);
    if (status == SVC_OK) status = allowed;
  }
  return status;
}

}  // namespace sfp
