// Small routines of the manager that stand on their own: the product's value of paths that
// every snapshot leaves out, the marker that the system state was restored, and whether this
// system can use shadow copies at all.
#include "sup++/kerror.h"
#include "sup++/win/kregistry.h"
#include "sup++/win/kwinutil.h"
#include "sup/trace.h"
#include "vam_int.h"
#include "winapi.h"

namespace vam {

namespace {

// Keeps two registry entries and answers one question about the system. Paths to leave out of
// snapshots are added to a multi-string value named after the product and removed again at
// shutdown, while the end of a restore writes a fresh GUID as its marker. Failures are traced, and
// only the marker's are passed on to the caller.
constexpr char kSnapshotExclusionsKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToSnapshot";
constexpr char kRestoreMarkerKey[] =
    "System\\CurrentControlSet\\Control\\BackupRestore\\SystemStateRestore";
constexpr char kRestoreMarkerValue[] = "LastRestoreId";
constexpr unsigned long kFullAccess = 0xF003F;
constexpr unsigned long kMultiStringType = 7;

KB::KString ProductValueName() {
  KB::KString name("$product$");
  name.Expand();
  return name;
}

void TraceFailure(char const* text, KB::KError const& error) {
  Msg(kTraceCritical, "KManager %s%s", text, static_cast<char const*>(error.GetSummary()));
}

}  // namespace

bool IsVssUsableOn(uint32_t productType, uint32_t major, uint32_t minor,
                   uint32_t servicePackMajor) {
  // Refuses a single case: a workstation at 6.0 with service pack 0. The same system with service
  // pack 1, a server at 6.0 and a workstation at 6.1 all pass.
  return !(productType == kProductWorkstation && major == 6 && minor == 0 && servicePackMajor == 0);
}

// The older build's system has no edition without shadow copies.
bool KManager::IsVssUsable() {
#if KR_VAM_VSS == 51
  return true;
#else
  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof version;
  // A version that cannot be read counts as usable, so a failed query does not switch the manager
  // off.
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version))) return true;
  return IsVssUsableOn(version.wProductType, version.dwMajorVersion, version.dwMinorVersion,
                       version.wServicePackMajor);
#endif
}

void KManager::AddFixedSnapshotFilter(KB::KString const& path) {
  try {
    KB::KRegistry key("KRegistry");
    key.Create(HKEY_LOCAL_MACHINE, KB::KString(kSnapshotExclusionsKey), 0, kFullAccess);
    const KB::KString name = ProductValueName();
    KB::KRegistryMultiString list("KRegistryMultiString");
    try {
      // A value that cannot be read, as before the first path is added, counts as an empty list.
      // Otherwise the new path joins those already there.
      key.GetValueMultiString(name, list);
    } catch (KB::KError const&) {
      list.Clear();
    }
    KB::KString expanded(path);
    expanded.Expand();
    list += expanded;
    key.SetValueMultiString(name, list);
  } catch (KB::KError const& error) {
    TraceFailure("Failed to add fixed snapshot filters ", error);
  }
}

void KManager::RemoveFixedSnapshotFilters() {
  try {
    KB::KRegistry key("KRegistry");
    // Opened and not created, so a removal never makes the key.
    key.Open(HKEY_LOCAL_MACHINE, KB::KString(kSnapshotExclusionsKey), 0, kFullAccess);
    const KB::KString product = ProductValueName();
    // Deleting while enumerating would shift the indexes: collect first.
    std::vector<KB::KString> doomed;
    key.ResetEnum();
    while (key.EnumValue()) {
      if (key.m_valueType != kMultiStringType) continue;
      // The product's name may stand anywhere in the value's name, so longer names containing it
      // are removed too.
      if (key.m_currentValueName.Find(product, 0, false) == KB::KString::NOT_FOUND) continue;
      doomed.push_back(key.m_currentValueName);
    }
    for (KB::KString const& name : doomed) key.DeleteValue(name);
  } catch (KB::KError const& error) {
    TraceFailure("Failed to remove fixed snapshot filters ", error);
  }
}

void KManager::SetLastRestoreId() {
  try {
    KB::KRegistry key("KRegistry");
    key.Create(HKEY_LOCAL_MACHINE, KB::KString(kRestoreMarkerKey), 0, kFullAccess);
    key.SetValueString(KB::KString(kRestoreMarkerValue), KB::KWinUtil::GetGuidString());
    key.Close();
  } catch (KB::KError const& error) {
    TraceFailure("Failed to set final system state restore key ", error);
    // Unlike the two filter routines this one rethrows, so TaskSignal's caller learns that the
    // marker is not set.
    throw;
  }
}

}  // namespace vam
