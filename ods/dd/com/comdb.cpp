// The COM+ catalog agent's database (com_int.h): its export and import through the COM+
// administration catalog, the bundle of an export and its restore through temporary files.
#include <cstring>
#include <vector>

#include "com_int.h"
#include "sup/identity.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utl.h"
#include "utlwide.h"
#include "utlwin.h"
#include "w32sim/sysstate.h"

namespace com {

namespace {

constexpr char kConnector[] = "$product$ Windows COM+ Connector";
constexpr char kTempPrefix[] = "Com";
constexpr char kTempExtension[] = "COMP.TMP";

// One call of the catalog on a file: 0, or the mapped failure, each logged.
uint32_t CallCatalog(const std::string& path, bool import) {
  // Each text is used twice on a failure. The number in brackets is first the place, 10001 for
  // creating the catalog object or 10002 for the call on it, and then the mapped status.
  const char* text = import ? "Com: Unable to import %s hr:%08X (%lu) '%s'"
                            : "Com: Unable to export %s hr:%08X (%lu) '%s'";
  ICOMAdminCatalog* catalog = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_COMAdminCatalog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_ICOMAdminCatalog, reinterpret_cast<void**>(&catalog));
  uint32_t locus = kLocusCreate;
  // Success with a null pointer is turned into E_FAIL below, so it is reported as a failed
  // creation.
  if (hr >= 0 && catalog != nullptr) {
    BSTR file = SysAllocString(utl::Wide(path).c_str());
    hr = import ? catalog->RestoreREGDB(file) : catalog->BackupREGDB(file);
    // The string belongs to the caller, so it is freed here whether the call succeeded or not.
    SysFreeString(file);
    catalog->Release();
    locus = kLocusCall;
  } else if (hr >= 0) {
    hr = E_FAIL;
  }
  if (hr == S_OK) return SVC_OK;
  Msg(kTrace, text, kConnector, static_cast<unsigned>(hr), static_cast<unsigned long>(locus),
      path.c_str());
  // A positive result other than S_OK is a warning of the catalog's, not a failure.
  if (hr > 0) return SVC_OK;
  // For example, S_FALSE has already returned as success above, while E_FAIL arrives here; 59 is
  // the default handed to the mapping.
  const uint32_t status = UtlMapHresult(static_cast<uint32_t>(hr), kStatusDefault);
  Msg(kTraceCritical, text, kConnector, static_cast<unsigned>(hr),
      static_cast<unsigned long>(status), path.c_str());
  return status;
}

// An empty path or an absent file is no error, as an export may fail before it makes one. The
// result of the deletion is dropped so that it cannot replace the caller's status.
void DeleteTemp(const std::string& path) {
  if (!path.empty() && UtlPathExists(path.c_str()) != 0) {
    SUP_IGNORE_STATUS(UtlDeleteFile(path.c_str(), 1));
  }
}

}  // namespace

uint32_t Export(const std::string& path) {
  return CallCatalog(path, false);
}

uint32_t Import(const std::string& path) {
  return CallCatalog(path, true);
}

// On failure the caller's string is left as it was. Backup and Restore start with an empty one, so
// a later DeleteTemp has nothing to do.
uint32_t TempName(std::string* path) {
  char name[UTL_PATH_BYTES];
  const uint32_t status =
      UtlMakeTempName(nullptr, "", kTempPrefix, kTempExtension, sizeof name, name);
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Com: Get temporary file name failed (%lu) '%s'",
        static_cast<unsigned long>(status), kTempExtension);
    return status;
  }
  *path = name;
  return SVC_OK;
}

// The size is found by making a complete export and reading the file's length, so it costs as much
// as the export of a backup. The stop flag is not looked at.
uint32_t Measure(uint64_t* bytes, const uint32_t*) {
  *bytes = 0;
  if (SvcIsDrMode() != 0) return SVC_OK;
  std::string temp;
  uint32_t status = TempName(&temp);
  if (status != SVC_OK) return status;
  status = Export(temp);
  UTL_ENTRY entry{};
  if (status == SVC_OK) status = UtlGetEntryInfo(temp.c_str(), &entry);
  if (status == SVC_OK) *bytes = entry.size;
  // An empty export is noted in the trace but still counts as a successful measurement of 0 bytes.
  if (status == SVC_OK && *bytes == 0) {
    Msg(kTrace, "Com: Found zero size for COM+ datbase (%lu) %s", 0ul, temp.c_str());
  }
  DeleteTemp(temp);
  if (status != SVC_OK) *bytes = 0;
  return status;
}

// Each step runs only while the status is good, and the first failure is the one returned. If the
// export fails with 59, both headers and the file are skipped, the section is ended with 59, the
// bundle is finished and 59 comes back.
uint32_t Backup(BND_CTX* ctx, uint64_t* offset) {
  std::string temp;
  uint32_t status = TempName(&temp);
  if (status == SVC_OK) status = Export(temp);
  if (status == SVC_OK) status = PrvWriteBundleCountHeader(ctx, 1, offset);
  if (status == SVC_OK) {
    status = PrvWriteBundleHeader(ctx, kSection, 1, 0, 0, nullptr, nullptr, offset);
    if (status != SVC_OK) {
      Msg(kTraceCritical, "Com: Copying COM+ database to bundle failed, loc:%lu (%lu) '%s'", 1ul,
          static_cast<unsigned long>(status), temp.c_str());
    }
  }
  if (status == SVC_OK) {
    status = BndAddFile(ctx, temp.c_str(), temp.c_str(), nullptr, offset);
    if (status != SVC_OK) {
      Msg(kTraceCritical, "Com: Copying COM+ database to bundle failed, loc:%lu (%lu) '%s'", 2ul,
          static_cast<unsigned long>(status), temp.c_str());
    }
  }
  // Ending the section and finishing the bundle happen on failure too; their own results count
  // only if nothing failed before.
  const uint32_t ended = BndEndSection(ctx, kSection, status, offset);
  if (status == SVC_OK) status = ended;
  const uint32_t finished = BndFinish(ctx);
  if (status == SVC_OK) status = finished;
  DeleteTemp(temp);
  Msg(kTrace, "Com: COM+ database backup - ending, (%lu) processed:%lu sections:%lu",
      static_cast<unsigned long>(status), 1ul, 1ul);
  // Success leaves here as 3085, the end of the object, and not as SVC_OK.
  return status == SVC_OK ? uint32_t{kStatusEndOfObject} : status;
}

uint32_t Restore(BND_CTX* ctx, uint64_t* offset, uint32_t* processed, uint32_t* sections) {
  *processed = 0;
  *sections = 0;
  uint32_t status = BndReadBegin(ctx, sections, offset);
  if (status != SVC_OK) return status;
  // Every temporary file made goes at the end, whatever happened; the last one is imported.
  std::vector<std::string> temps;
  for (uint32_t section = 0; status == SVC_OK && section < *sections; ++section) {
    uint16_t type = 0;
    uint32_t count = 0;
    status = BndReadSection(ctx, 0, &type, &count, nullptr, nullptr, offset);
    // The loop below needs a real number of files, so a section with an open count is refused
    // before it starts.
    if (status == SVC_OK && count == bnd::kCountUnknown) status = SST_STATUS_BAD_RECORD;
    for (uint32_t file = 0; status == SVC_OK && file < count; ++file) {
      std::string temp;
      status = TempName(&temp);
      if (status != SVC_OK) break;
      // The name is noted before the file is written, so a file that was only partly restored is
      // deleted as well.
      temps.push_back(temp);
      status = BndRestoreFile(ctx, temp.c_str(), nullptr, BND_RESTORE_OVERWRITE, offset);
      if (status == SVC_OK) ++*processed;
    }
    if (status == SVC_OK) status = SstReadSectionEnd(ctx, type, offset);
  }
  // A bundle without files is refused. This also guarantees that temps has a last element for the
  // import.
  if (status == SVC_OK && *processed == 0) status = SST_STATUS_BAD_RECORD;
  // The import waits until every section has been read to its end, so a bundle damaged further on
  // does not reach the database. With two sections of one file each, processed is 2 and the second
  // file is imported.
  if (status == SVC_OK) status = Import(temps.back());
  for (const std::string& temp : temps) DeleteTemp(temp);
  return status;
}

}  // namespace com
