// The boot and protected-files agent's sources (sfp_int.h): where each group's files are on this
// machine, read afresh from the registry, the environment and the protected-file list.
#include <string>

#include "sfp_int.h"
#include "sup/osdwin.h"
#include "sup/osdwindisk.h"
#include "sup/osdwinfile.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utl.h"
#include "utlwide.h"
#include "utlwin.h"
#include "w32sim/loader.h"
#include "w32sim/sysstate.h"

namespace sfp {

namespace {

constexpr const char* kBootNames[] = {"ntldr", "boot.ini", "ntdetect.com"};
constexpr char kCatalogTree[] =
    "%systemroot%\\system32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}";
constexpr char kWinlogonKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
constexpr char kCacheValue[] = "SfcDllCache";
constexpr char kDefaultCache[] = "%systemroot%\\system32\\dllcache";
constexpr char kSystem32[] = "%systemroot%\\system32";
constexpr char kIisKey[] = "SOFTWARE\\Microsoft\\INetStp";
constexpr char kIisVersion[] = "MajorVersion";
constexpr char kInetsrv[] = "%systemroot%\\system32\\inetsrv\\";
constexpr const char* kKeyStores[] = {
    "%systemroot%\\system32\\microsoft\\protect",
    "%allusersprofile%\\Microsoft\\Crypto\\RSA\\MachineKeys",
    "%allusersprofile%\\Application Data\\Microsoft\\Crypto\\RSA\\MachineKeys"};
constexpr const char* kStubs[] = {"%systemroot%\\system32\\dtcsetup.exe",
                                  "%systemroot%\\system32\\ntdll.dll",
                                  "%systemroot%\\system32\\smss.exe"};
constexpr uint32_t kIisXmlVersion = 6;

std::string Expand(const char* text) {
  char out[UTL_PATH_BYTES];
  // A failed expansion hands the text back with its variables still in it, so callers have no
  // status to check.
  if (UtlExpandEnvironment(text, sizeof out, out) != SVC_OK) return text;
  return out;
}

using NextProtectedFile = BOOL (*)(HANDLE, PROTECTED_FILE_DATA*);

// Every file the system lists as protected, from the start of its list.
void ListProtected(std::vector<std::string>* files) {
  char system[UTL_PATH_BYTES];
  // Without the system directory, sfc.dll or its export, nothing is added to the list. No status
  // comes back either, so FindSources goes on with the other groups.
  if (SvcExtGetSystemDirectory(sizeof system, system) == 0) return;
  const std::u16string dll = utl::Wide(std::string(system) + "\\sfc.dll");
  const HMODULE module = LoadLibraryW(dll.c_str());
  if (module == nullptr) {
    Msg(kTraceCritical, "Sfp: Failed to bind sfc.dll (%lu)",
        static_cast<unsigned long>(GetLastError()));
    return;
  }
  const auto next = reinterpret_cast<NextProtectedFile>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "SfcGetNextProtectedFile")));
  if (next != nullptr) {
    PROTECTED_FILE_DATA data{};
    // SfcGetNextProtectedFile keeps its place in the FileNumber of this record, so the record
    // starts zeroed and the same one is passed on each turn.
    while (next(nullptr, &data)) {
      // FileName has 260 characters; a zero in the last one bounds the read in Narrow.
      data.FileName[259] = u'\0';
      files->push_back(Expand(utl::Narrow(data.FileName).c_str()));
    }
  }
  FreeLibrary(module);
}

}  // namespace

// The only failure returned is an overlong filter list, and it is found after everything else is
// filled in. A source that cannot be read leaves its group empty or at its default path.
uint32_t FindSources(Sources* sources) {
  *sources = Sources{};
  char boot[8] = "";
  if (SvcExtGetBootDriveLetter(sizeof boot, boot) == SVC_OK) {
    // The drive text already ends in a backslash: "C:\" and "ntldr" give "C:\ntldr".
    for (const char* name : kBootNames) sources->bootFiles.push_back(std::string(boot) + name);
  }
  sources->catalogTree = Expand(kCatalogTree);
  ListProtected(&sources->listed);
  char cache[UTL_PATH_BYTES] = "";
  // An empty value counts as none, since an empty path would leave the cache group without a tree.
  if (SvcExtRegGetSubValueString(kTrace, HKEY_LOCAL_MACHINE, kWinlogonKey, kCacheValue,
                                 sizeof cache, cache) == SVC_OK &&
      cache[0] != '\0') {
    sources->cacheTree = Expand(cache);
  } else {
    sources->cacheTree = Expand(kDefaultCache);
  }
  sources->system32 = Expand(kSystem32);
  uint32_t version = 0;
  // A failed read and a version of 0 are treated alike: metabase stays empty and iisVersion keeps
  // its initial value.
  if (SvcExtRegGetSubValueDword(kTrace, HKEY_LOCAL_MACHINE, kIisKey, kIisVersion, &version) ==
          SVC_OK &&
      version != 0) {
    sources->iisVersion = version;
    const std::string inetsrv = Expand(kInetsrv);
    // Version 5 gives the single metabase.bin, version 6 the XML file with its schema.
    if (version >= kIisXmlVersion) {
      sources->metabase = {inetsrv + "metabase.xml", inetsrv + "mbschema.xml"};
    } else {
      sources->metabase = {inetsrv + "metabase.bin"};
    }
  }
  for (const char* store : kKeyStores) sources->keyStores.push_back(Expand(store));
  for (const char* stub : kStubs) {
    // Each path is followed by a zero, and one more zero closes the list. With %systemroot% at
    // C:\Windows the entries take 33, 30 and 29 bytes, 93 with the closing zero.
    sources->filterList += Expand(stub);
    sources->filterList.push_back('\0');
  }
  sources->filterList.push_back('\0');
  // The size counts the closing zeros too, and a list of exactly kFilterBytes still passes.
  return sources->filterList.size() > kFilterBytes ? uint32_t{kStatusFilterTooLong}
                                                   : uint32_t{SVC_OK};
}

}  // namespace sfp
