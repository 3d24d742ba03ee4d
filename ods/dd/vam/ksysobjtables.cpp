// The system-state objects' constant tables and the failure lines built from their entries.
#include "ksysobjtables.h"

#include "kvambuild.h"
#include "sup++/win/kwinutil.h"

namespace vam {

namespace {

struct ExtraFileRow {
  char const* directory;
  char const* specification;
  bool subdirectories;
};

// Directories before expansion, in the order the files are added. The older build keeps no
// machine key store among them.
constexpr ExtraFileRow kExtraFileRows[] = {
    {"%windir%\\system32", "Perf*.dat", false},
    {"%windir%\\system32", "Prf*.dat", false},
    {"%windir%\\system32", "*.C7483456-A289-439d-8115-601632D005A0", false},
#if KR_VAM_VSS != 51
    {"%ProgramData%\\Microsoft\\Crypto\\RSA\\MachineKeys", "*", true},
#endif
    {"%SystemRoot%\\System32\\Microsoft\\Protect", "*", true},
    {"%windir%\\Microsoft.Net\\Framework", "*", true},
    {"%windir%\\Microsoft.Net\\Framework64", "*", true},
    {"%windir%\\assembly", "*", true},
    {"%windir%\\system32\\tasks", "*", true},
    {"%windir%\\tasks", "*", false},
};

constexpr char kSystemHive[] = "system";

unsigned int LastSeparator(KB::KString const& path) {
  const size_t at = path.rfind('\\');
  return at == KB::KString::npos ? KB::KString::NOT_FOUND : static_cast<unsigned int>(at);
}

}  // namespace

std::vector<KKeyNotToRestore> FixedKeysNotToRestore() {
  return {
      {HKEY_LOCAL_MACHINE,
       KB::KString("CurrentControlSet\\Control\\Session Manager\\PendingFileRenameOperations"),
       kKeepValue, KB::KString(kSystemHive)},
      {HKEY_LOCAL_MACHINE, KB::KString("MountedDevices\\"), kKeepKey, KB::KString(kSystemHive)},
      {HKEY_LOCAL_MACHINE, KB::KString("CurrentControlSet\\Services\\"), kKeepKeyTree,
       KB::KString(kSystemHive)},
  };
}

KB::KString ValueKeyPath(KKeyNotToRestore const& entry) {
  const unsigned int at = LastSeparator(entry.path);
  return at == KB::KString::NOT_FOUND ? KB::KString() : entry.path.Left(at);
}

KB::KString ValueName(KKeyNotToRestore const& entry) {
  const unsigned int at = LastSeparator(entry.path);
  return at == KB::KString::NOT_FOUND ? entry.path : entry.path.Mid(at + 1);
}

KSysObjTables::KSysObjTables() {
  m_extraFiles.reserve(std::size(kExtraFileRows));
  for (ExtraFileRow const& row : kExtraFileRows) {
    m_extraFiles.push_back({KB::KWinUtil::ExpandEnvironmentMacros(KB::KString(row.directory)),
                            KB::KString(row.specification), row.subdirectories});
  }
}

KB::KString ExcludedValueText(KKeyNotToRestore const& entry) {
  return KB::KString(kTextExcludedValueFailed) + entry.path + "\\" + ValueName(entry);
}

KB::KString ExchangeObjectText(bool componentPresent) {
  return KB::KString(kTextExchangeObjectFailed) + (componentPresent ? "true" : "false") +
         kTextDueToError;
}

}  // namespace vam
