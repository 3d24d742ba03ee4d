// The container's open (sys_int.h): the coordinator's state gathered and stored at a backup,
// and at a restore the coordinator's log reset where the machine has lost it.
#include <cstring>
#include <string>
#include <vector>

#include "ods/classdrv.h"
#include "sup/attribute.h"
#include "sup/identity.h"
#include "sup/osdproc.h"
#include "sup/osdwin.h"
#include "sup/osdwinfile.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sys_int.h"
#include "utl.h"
#include "utlwin.h"
#include "w32sim/registry.h"

namespace {

using namespace sys;

// Serves the open of the system-state container: a backup goes to SaveState, a restore to
// RestoreState. Both learn the machine's present state from GatherMsdtc; the backup encodes it
// into attribute 54, and the restore weighs it against the record found there. The coordinator's
// program is run only if the record says a log existed and the machine now has the service,
// stopped and without its log. A missing service or record is by itself no failure.
constexpr char kService[] = "MSDTC";
constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\Msdtc";
constexpr char kImagePath[] = "ImagePath";
constexpr char kLogName[] = "msdtc\\msdtc.log";
constexpr char kProgramName[] = "msdtc.exe";
constexpr char kResetArgument[] = "-resetlog";
constexpr char16_t kBackupPrivilege[] = u"SeBackupPrivilege";
constexpr uint32_t kPrivilegeEnabled = 2;
// Path buffers are as large as a text field of the record, so a path that fits here with its
// terminator also fits there.
constexpr uint32_t kPathBytes = SYS_MSDTC_TEXT_BYTES;
constexpr uint32_t kLocationRegistry = 1;
constexpr uint32_t kLocationProgram = 2;
constexpr uint32_t kLocationRun = 1;

// Empty when the system directory cannot be had, which callers must check. The separator is added
// only where the directory does not already end in one.
std::string SystemFile(const char* name) {
  char directory[kPathBytes] = {};
  if (SvcExtGetSystemDirectory(sizeof directory, directory) == 0) return {};
  std::string path = directory;
  if (!path.empty() && path.back() != '\\') path += '\\';
  return path + name;
}

void GatherFailed(uint32_t status) {
  Msg(kTraceCritical, "Sys: Getting MSDTC service information failed, ccode:%ld(%e) service:%s",
      static_cast<long>(status), status, kService);
}

// The service's program: its "ImagePath", else msdtc.exe of the system directory, with the
// environment's variables expanded.
uint32_t ProgramPath(std::string* program) {
  char image[kPathBytes] = {};
  uint32_t status = SvcExtRegGetSubValueString(kTraceSys, HKEY_LOCAL_MACHINE, kServiceKey,
                                               kImagePath, sizeof image, image);
  // An empty value is treated like a failed read. Neither is final yet, since the system directory
  // may still give the path.
  if (status != SVC_OK || image[0] == '\0') {
    Msg(kTraceSys,
        "Sys: Getting path to MSDTC executable from registry failed, loc:%ld ccode:%ld(%e) key:%s",
        static_cast<long>(kLocationRegistry), static_cast<long>(status), status, kServiceKey);
    const std::string fallback = SystemFile(kProgramName);
    // The copy below takes the terminator too, so a path of 1,024 bytes is already too long.
    if (fallback.empty() || fallback.size() >= sizeof image) {
      status = SVC_OS_ERROR;
      Msg(kTraceCritical,
          "Sys: Getting path to MSDTC executable from registry failed, loc:%ld ccode:%ld(%e) "
          "key:%s",
          static_cast<long>(kLocationProgram), static_cast<long>(status), status, kServiceKey);
      return status;
    }
    std::memcpy(image, fallback.c_str(), fallback.size() + 1);
  }
  char expanded[kPathBytes] = {};
  status = UtlExpandEnvironment(image, sizeof expanded, expanded);
  if (status != SVC_OK) {
    Msg(kTraceCritical,
        "Sys: Getting path to MSDTC executable from registry failed, loc:%ld ccode:%ld(%e) key:%s",
        static_cast<long>(kLocationProgram), static_cast<long>(status), status, kServiceKey);
    return status;
  }
  *program = expanded;
  return SVC_OK;
}

// The stored record of a restored container; 3136 for one that is not whole.
uint32_t StoredState(_tagODSOBJECT* object, bool* present, SYS_MSDTC_STATE* state) {
  *present = false;
  // No attributes, or none with this tag, is success with `present` false; from here on the record
  // must decode.
  if (object->attributes == nullptr || SvcSeekToTag(object->attributes, SYS_MSDTC_TAG) != SVC_OK) {
    return SVC_OK;
  }
  *present = true;
  uint32_t length = 0;
  void* data = nullptr;
  if (SvcPeekAtNextTag(object->attributes, nullptr, &length) != SVC_OK ||
      SvcGetTagPtr(object->attributes, &data) != SVC_OK) {
    return SYS_STATUS_BAD_RECORD;
  }
  // The decoder compares the stored length with 3,088 before it reads a field.
  return SysDecodeMsdtc(static_cast<const uint8_t*>(data), length, state);
}

uint32_t SaveState(_tagODSOBJECT* object) {
  if (SvcExtAdjustPrivilege(kBackupPrivilege, kPrivilegeEnabled) != SVC_OK) {
    return kStatusAccessDenied;
  }
  SYS_MSDTC_STATE state;
  uint32_t status = GatherMsdtc(true, &state);
  if (status != SVC_OK) return status;
  // Without a log no attribute is written, so a later restore finds no record and runs nothing.
  if ((state.state & SYS_MSDTC_LOG_EXISTS) == 0) return SVC_OK;
  std::vector<uint8_t> record(SYS_MSDTC_BYTES);
  status = SysEncodeMsdtc(state, record.data());
  if (status == SVC_OK) {
    status = SvcPutTagStructure(&object->attributes, SYS_MSDTC_TAG, SYS_MSDTC_BYTES, record.data());
  }
  if (status != SVC_OK) {
    GatherFailed(status);
    return status;
  }
  Msg(kTraceSys, "Sys: Saved MSDTC state, state:%08X start:%08X service:%s path:%s", state.state,
      state.startType, state.service.c_str(), state.program.c_str());
  return SVC_OK;
}

// The program runs by its path with its one argument; no command line is made of the path.
uint32_t RestoreState(_tagODSOBJECT* object) {
  // In this mode the stored record is not even looked at, so a malformed one does not fail the
  // open.
  if (SvcIsDrMode() != 0) return SVC_OK;
  bool present = false;
  SYS_MSDTC_STATE stored;
  uint32_t status = StoredState(object, &present, &stored);
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Sys: Stored MSDTC state refused, ccode:%ld", static_cast<long>(status));
    return status;
  }
  if (!present || (stored.state & SYS_MSDTC_LOG_EXISTS) == 0) return SVC_OK;
  SYS_MSDTC_STATE now;
  status = GatherMsdtc(false, &now);
  if (status != SVC_OK) return status;
  // Only a present state of exactly 1 goes on: 3 (running), 5 (log there) and 7 all return here
  // with nothing run.
  if ((now.state & SYS_MSDTC_INSTALLED) == 0 ||
      (now.state & (SYS_MSDTC_RUNNING | SYS_MSDTC_LOG_EXISTS)) != 0) {
    return SVC_OK;
  }
  // For the messages only; the program gets the array below, which a null pointer ends.
  const std::string shown = now.program + " " + kResetArgument;
  const char* const arguments[] = {now.program.c_str(), kResetArgument, nullptr};
  status = SvcExtRunProgram(arguments, kResetWaitMs, nullptr);
  if (status != SVC_OK) {
    Msg(kTraceCritical,
        "Sys: Restore of MSDTC state failed, executing shell command, loc:%ld ccode:%ld(%e) "
        "command:%s",
        static_cast<long>(kLocationRun), static_cast<long>(status), status, shown.c_str());
    return status;
  }
  // Set only after the program has succeeded, so a failed reset asks for no restart.
  object->restoreEndFlags |= kRestartNeeded;
  Msg(kTraceSys, "Sys: Restored MSDTC state, state:%08X start:%08X service:%s command:%s",
      now.state, now.startType, now.service.c_str(), shown.c_str());
  return SVC_OK;
}

}  // namespace

namespace sys {

// Fills `state` step by step and can return early: a failure leaves the bits and the log path
// found so far, so callers use it only on SVC_OK. A zero state with SVC_OK means that the service
// is not installed.
uint32_t GatherMsdtc(bool forBackup, SYS_MSDTC_STATE* state) {
  *state = SYS_MSDTC_STATE{};
  // A service that is not there has no state to keep or to reset.
  if (SvcExtIsServiceRunning(0, kService) == 0) return SVC_OK;
  state->state |= SYS_MSDTC_INSTALLED;
  state->log = SystemFile(kLogName);
  if (state->log.empty() || state->log.size() >= kPathBytes) {
    GatherFailed(SVC_OS_ERROR);
    return SVC_OS_ERROR;
  }
  if (UtlPathExists(state->log.c_str()) != 0) state->state |= SYS_MSDTC_LOG_EXISTS;
  // A backup has nothing to keep without a log and stops before the program's path could fail it.
  // A restore goes on, because the missing log is its reason to need that path.
  if (forBackup && (state->state & SYS_MSDTC_LOG_EXISTS) == 0) return SVC_OK;
  uint32_t status = ProgramPath(&state->program);
  if (status == SVC_OK && SvcExtIsServiceRunning(1, kService) != 0) {
    state->state |= SYS_MSDTC_RUNNING;
  }
  if (status == SVC_OK) status = SvcExtGetServiceStartType(kService, &state->startType);
  if (status != SVC_OK) {
    GatherFailed(status);
    return status;
  }
  state->service = kService;
  return SVC_OK;
}

// The read flag is tested first and wins if both are set; with neither, the open succeeds after
// setting the three values.
uint32_t OpenContainer(_tagODSOBJECT* object) {
  object->value20 = 0;
  object->value45 = kValue45;
  object->value44 = kValue44;
  if (object->readFlag != 0) return SaveState(object);
  if (object->writeFlag != 0) return RestoreState(object);
  return SVC_OK;
}

}  // namespace sys
