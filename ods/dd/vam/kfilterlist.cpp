// What the manager puts into the file filters: the preset and the administrators' lists of
// paths no one backs up, the filters of a task's objects, and the answer to the file-system
// agent's question whether a file is handled; and the paths every snapshot leaves out.
//
// The lists are profiles in the configuration directory: "$prefix$filter.ini" holds the preset
// ones, "$prefix$config.ini" the administrators'. A key may stand any number of times in its
// section; each occurrence is one path, in file order.
#include <functional>
#include <vector>

#include "kclientctx.h"
#include "kfilter.h"
#include "kfilteraddthread.h"
#include "ksysobjctx.h"
#include "kvamobjects.h"
#include "ods/classdrv.h"
#include "ods/kodstask.h"
#include "sup++/kerror.h"
#include "sup++/kprofile.h"
#include "sup++/kutil.h"
#include "sup++/win/kbackupfile.h"
#include "sup++/win/kvolume.h"
#include "sup/trace.h"
#include "vam_int.h"
#include "winapi.h"

namespace vam {

namespace {

constexpr uint32_t kConfigurationDirectory = 6;
constexpr char kPresetProfile[] = "$prefix$filter.ini";
constexpr char kUserProfile[] = "$prefix$config.ini";
constexpr char kFilterSection[] = "filters.vam";
constexpr char kSnapshotSection[] = "snap.exclude.vam";
constexpr char kExcludePathKey[] = "excludePath";
constexpr char kExcludeSnapKey[] = "excludeSnap";
constexpr unsigned long kNetworkDrive = 4;

char const* TextOf(KB::KString const& text) {
  return static_cast<char const*>(text);
}

// Each value of the key in the section of the profile, macros expanded, in file order. A
// profile that cannot be opened or read throws.
void ForEachEntry(char const* file, char const* section, char const* key,
                  std::function<void(KB::KString const&)> const& each) {
  const KB::KProfile profile(KB::KUtil::GetPathName(kConfigurationDirectory, file));
  const KB::KString wanted(key);
  profile.BeginKeyEnum(KB::KString(section), nullptr);
  std::vector<KB::KString> values;
  while (profile.EnumKey(nullptr, true)) {
    KB::KString name = profile.m_currentKey;
    name.TrimWhiteSpaces();
    if (name != wanted) continue;
    values.push_back(profile.m_currentValue);
  }
  for (KB::KString const& value : values) each(value);
}

// The file's id joins the filter on the volume of its path; a path that cannot be opened adds
// nothing.
void AddListedFile(KFilter& filter, KB::KString const& path) {
  try {
    const KB::KVolume volume(path);
    const KB::KBackupFile file(KB::KBackupFile::OPEN_STAT, path, KB::KBackupFile::OPT_NONE,
                               INVALID_HANDLE_VALUE);
    SUP_IGNORE_STATUS(static_cast<uint32_t>(filter.AddFile(volume, file)));
  } catch (KB::KError const&) {
  }
}

}  // namespace

void KManager::LoadFilters(_tagODSTSK*, KFilter& filter) {
  struct List {
    char const* file;
    char const* trace;
  };
  static constexpr List kLists[] = {
      {kPresetProfile, "KManager Adding preset filter %s"},
      {kUserProfile, "KManager Adding user filter %s"},
  };
  try {
    for (List const& list : kLists) {
      ForEachEntry(list.file, kFilterSection, kExcludePathKey, [&](KB::KString const& path) {
        Msg(kTraceVamFilter, list.trace, TextOf(path));
        AddListedFile(filter, path);
      });
    }
  } catch (KB::KError const& error) {
    Msg(kTraceVamFilter, "KManager Failed to add common filters %s",
        static_cast<char const*>(error.GetSummary()));
  }
}

void KManager::LoadSnapshotFilters() {
  struct List {
    char const* file;
    char const* section;
    char const* trace;
    char const* failure;
  };
  static constexpr List kLists[] = {
      {kPresetProfile, kFilterSection, "KManager Adding preset snapshot filter %s",
       "KManager Failed to add core excludes %s"},
      {kUserProfile, kSnapshotSection, "KManager Adding user snapshot filter %s",
       "KManager Failed to add user excludes %s"},
  };
  for (List const& list : kLists) {
    try {
      ForEachEntry(list.file, list.section, kExcludeSnapKey, [&](KB::KString const& path) {
        Msg(kTraceVam, list.trace, TextOf(path));
        AddFixedSnapshotFilter(path);
      });
    } catch (KB::KError const& error) {
      Msg(kTraceVam, list.failure, static_cast<char const*>(error.GetSummary()));
    }
  }
}

// One failing object fails the snapshot phase; a stopped task's 66 is neither traced as
// critical nor kept by the object.
void KManager::BuildFilters(_tagODSTSK* task, KClientCtx& context) {
  LoadFilters(task, *context.GetFilter());
  Msg(kTraceVamFilter, "KManager Adding filters for selected objects");
  // The catalog learns the task's totals only while they cover every object.
  if (m_filterManager->AllObjectsCached()) {
    KOdsBackupTask backup(OdsClsGetTaskHandle(task), "KOdsBackupTask");
    backup.SignalFilterTotals(static_cast<unsigned int>(m_filterManager->GetFilterFileCount()),
                              m_filterManager->GetFilterTotals());
  }
  for (KSysObjImp* object : context.GetSelectedObjects()) {
    KSysObjCtx* const objectCtx = context.GetSysObjectCtx(object);
    try {
      object->BeginFilter(objectCtx, 0, 0);
      object->AddToFilter(objectCtx);
      object->EndFilter(objectCtx);
    } catch (KB::KError const& error) {
      if (error.GetOriginalCcode() != kStatusCancelled) {
        Msg(kTraceCritical, "KManager Failed to add filters for object %s %s",
            TextOf(object->GetName()), static_cast<char const*>(error.GetSummary()));
        objectCtx->ReportPendingError(error);
      }
      throw;
    }
  }
  try {
    Msg(kTraceVamFilter, "KManager Updating filters for un-selected objects");
    std::vector<KSysObjImp*> unselected;
    CollectUnselectedObjects(&context, &unselected);
    m_filterManager->GetObjectFilters(task, unselected, *context.GetFilter());
    Msg(kTraceVamFilter, "KManager Finished creating filters");
    KFilter& global = *m_listing->GetFilter();
    global.Clear();
    m_filterManager->MergeAllCachedFilters(global);
  } catch (KB::KError const& error) {
    Msg(kTraceCritical, "KManager Failed to get filters from object filter manager %s",
        static_cast<char const*>(error.GetSummary()));
    throw;
  }
}

// Every failure answers no, so the file-system agent backs the file up itself.
bool KManager::IsFileHandled(_tagODSTSK* task, char const* volumePath, char const* filePath) {
  try {
    const KB::KVolume volume(WithoutLongPrefix(KB::KString(volumePath)));
    if (volume.GetDriveTypeW() == kNetworkDrive) return false;
    std::shared_ptr<KFilter> filter;
    KB::KString path;
    if (task != nullptr) {
      filter = GetClientCtx(OdsClsGetTaskHandle(task), nullptr)->GetFilter();
      path = KB::KString(filePath);
    } else {
      filter = m_listing->GetFilter();
      path = KB::KString(volumePath);
    }
    const KB::KBackupFile file(KB::KBackupFile::OPEN_STAT, path, KB::KBackupFile::OPT_NONE,
                               INVALID_HANDLE_VALUE);
    return filter->Contains(volume, file.GetInode().GetDword64());
  } catch (KB::KError const& error) {
    Msg(kTraceVam, "KManager Failed to see if file is handled %s %s", volumePath,
        static_cast<char const*>(error.GetSummary()));
    return false;
  }
}

}  // namespace vam
