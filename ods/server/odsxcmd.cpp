// Pre, post and fail commands of a job or object: the command record, where and how a command
// runs, the stop-the-job rule after a pre command, and the results logged to the catalog.
//
// A command line is the job's own shell text, but the values of the task's keys come from
// outside (job and set names): they reach the child as environment variables, never spliced
// into the line, and no other placeholder is expanded.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dtb/records.h"
#include "dtb/task.h"
#include "ods/protocol.h"
#include "odsx_int.h"
#include "odsxcmd_int.h"
#include "odsxtask_int.h"
#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/handle.h"
#include "sup/osdproc.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"

namespace {

constexpr char kCommandTag[] = "Ods: prepost cmd";
// Started in front of the shell: it drops and sets the key variables for the child alone, leaving
// this process's own environment as it is.
constexpr char kEnvProgram[] = "/usr/bin/env";
constexpr char kShell[] = "/bin/sh";
// $0 the output file, $1 the prepared script: the child's output goes to the file the runner
// reads back (made new, never one already there), and the script runs as the shell's own text.
constexpr char kWrapper[] = "set -C; exec >\"$0\" 2>&1 </dev/null; set +C; eval \"$1\"";
// The wait passed to the runner when a command's timeout property is 0.
constexpr uint32_t kNoLimit = 0xFFFFFFFF;
constexpr uint32_t kTokenBytes = 4096;
// Kept as the result's status, not its exit code, when the program to start is not found.
constexpr uint32_t kExitCannotRun = 16;

// Tells apart the output files of commands this process runs at the same time, even if the random
// part repeats.
std::atomic<uint32_t> g_outputSerial{0};

bool InJobClass(uint32_t classId) {
  return classId >= ODS_JOB_CLASS_FIRST && classId <= ODS_JOB_CLASS_LAST;
}

// Finds a key by exact length and bytes. The name is a slice of the command line without
// terminator, so its length is passed along: "jobname" with 7 gives 0, "job" with 3 gives -1.
int KeyOf(const char* name, size_t length) {
  for (uint32_t key = 0; key < ODS_MACRO_KEYS; ++key) {
    if (std::strlen(OdsMacroKeyNames[key]) == length &&
        std::memcmp(OdsMacroKeyNames[key], name, length) == 0) {
      return static_cast<int>(key);
    }
  }
  return -1;
}

bool Put(std::string* out, const char* text, size_t bytes, uint32_t capacity) {
  // One byte stays reserved for the terminator. With a capacity of 8 and 5 bytes held, 2 more fit
  // and 3 are refused, leaving the text unchanged.
  if (out->size() + bytes + 1 > capacity) return false;
  out->append(text, bytes);
  return true;
}

// Builds a name such as odscmd-0000002a-3.out without creating the file. The shell wrapper creates
// it and refuses one that exists, so the name need not be proven free here.
std::string OutputPath() {
  char directory[ODS_PATH_MAX_BYTES]{};
  if (SvcGetPathMap(PATH_MAP_TEMP, sizeof directory, directory) != SVC_OK || directory[0] == 0) {
    std::strcpy(directory, "/tmp/");
  }
  std::string path(directory);
  if (path.back() != '/') path.push_back('/');
  uint32_t random = 0;
  SUP_IGNORE_STATUS(SvcGetRandomValue(&random));
  char name[64];
  std::snprintf(name, sizeof name, "odscmd-%08x-%u.out", random, g_outputSerial.fetch_add(1));
  return path + name;
}

void ReadOutput(const std::string& path, BVR_PREPOSTCMD_RESULT* result) {
  std::ifstream file(path, std::ios::binary);
  if (file) {
    // Output longer than the field is cut to leave room for the terminator. A short read is
    // normal, and gcount then gives the end of the text.
    file.read(result->output, sizeof result->output - 1);
    result->output[file.gcount()] = 0;
  }
  // Removed even when it could not be opened, so no run leaves its file behind on purpose.
  std::remove(path.c_str());
}

// The runner's callback while a command runs; the variant carries the address of the task's flags.
// It does not check for null, so it is passed or called only when there are flags.
uint32_t Cancelled(SVC_VARIANT* flags) {
  const auto* word = static_cast<const std::atomic<uint32_t>*>(flags->value.pointer);
  return (word->load() & ODS_TASK_CANCELLED) != 0 ? 1 : 0;
}

uint32_t Now() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTime(&now));
  return now;
}

// Pins the command record; each success needs one PutCommand with the same handle.
uint32_t GetCommand(SVC_HANDLE handle, ODS_PREPOST_CMD** record) {
  void* pinned = nullptr;
  uint32_t status = SvcGetPointerEx(nullptr, 0, ODS_HANDLE_COMMAND, handle, &pinned);
  *record = static_cast<ODS_PREPOST_CMD*>(pinned);
  return status;
}

void PutCommand(SVC_HANDLE handle, ODS_PREPOST_CMD** record) {
  void* pinned = *record;
  SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, ODS_HANDLE_COMMAND, handle, &pinned));
  *record = nullptr;
}

// Steps 3 to 6 of a run with the record and its task pinned.
uint32_t RunPinned(_tagODSTSK* task, ODS_PREPOST_CMD* record, uint32_t type) {
  const ODS_COMMAND_PROPERTY_RECORD& property = record->property;
  const char* line = property.line[type];
  // An empty line is no command: `executed` stays 0, so the log step passes over it.
  if (line[0] == 0) return SVC_OK;
  // Checked before the result is touched, so a command skipped on this host is not logged as run.
  if (PrvOdsShouldRunOnHost(property, record->object.classId, type, SvcIsDatabaseServer()) == 0) {
    // The trace formatter takes no "*" precision: the line goes as a string of its own length.
    const std::string shown(line, strnlen(line, ODS_COMMAND_LINE_BYTES));
    Msg(ODS_TRACE_EXEC,
        "OdsExec: Run on all hosts not enabled, and host not database, not attempting "
        "command %s",
        shown.c_str());
    return SVC_OK;
  }
  BVR_PREPOSTCMD_RESULT& result = record->result[type];
  // Set ahead of the checks below, so a command refused by them still reaches the catalog's log
  // with its status.
  result.executed = 1;
  result.startTime = Now();
  std::vector<char> script(ODS_COMMAND_BUFFER_BYTES);
  // A line that does not end inside its field is refused before anything reads it as text:
  // the bytes after it belong to the next field.
  if (std::memchr(line, 0, ODS_COMMAND_LINE_BYTES) == nullptr) {
    result.status = SVC_BAD_ARGUMENT;
  } else if (task->catalogSetting != 0 &&
             PrvOdsIsRestrictedRefused(line, ODS_COMMAND_LINE_BYTES) != 0) {
    result.status = ODS_STATUS_COMMAND_REFUSED;
    // The refused line takes the place of the output, so the log shows what was refused.
    std::snprintf(result.output, sizeof result.output, "%.*s", ODS_COMMAND_LINE_BYTES, line);
  } else if (result.status == SVC_OK) {
    // Reached only while the result's status is still 0. A record is kept between calls, so a
    // command type that failed once is not started again on it; its old status is judged again
    // further down.
    result.status = PrvOdsPrepareCommand(line, ODS_COMMAND_LINE_BYTES, script.data(),
                                         static_cast<uint32_t>(script.size()));
    if (result.status == SVC_OK) {
      Msg(ODS_TRACE_EXEC, "OdsExec: Executing shell command %s", script.data());
      const uint32_t timeout = property.timeout[type] == 0 ? kNoLimit : property.timeout[type];
      // The task's release cancels it before its post or fail command: only a cancel that
      // comes while the command runs ends it.
      const bool released = (task->flags.load() & ODS_TASK_CANCELLED) != 0;
      PrvOdsRunCommand(script.data(), task->keys, timeout, released ? nullptr : &task->flags,
                       &result);
    }
  }
  // Set for refused commands as well, so each logged result has both times.
  result.endTime = Now();
  if (result.status == ODS_STATUS_CANCELLED) {
    Msg(ODS_TRACE_EXEC, "OdsExec: Shell command ended by the task's cancel");
    // Returned ahead of the stop rule: a cancelled pre command is reported to the caller and does
    // not stop the job from here.
    return ODS_STATUS_CANCELLED;
  }
  // Failures of post and fail commands, and of objects outside the job classes, stay in the result
  // and the caller sees SVC_OK.
  if (type != ODS_COMMAND_PRE || !InJobClass(record->object.classId)) return SVC_OK;
  if (PrvOdsShouldJobStop(property, result.status, result.exitCode) == 0) return SVC_OK;
  // From here the caller's status is that of the request to stop the job; how the command itself
  // ended is read from the result.
  return PrvOdsCatalog().stopJob(task->taskView, &record->objectId, ODS_STATUS_JOB_STOPPED);
}

// Runs one command type of a record. A caller that holds the task passes it and keeps it pinned
// for the call; with null, the task named in the record is pinned here.
uint32_t LclExecuteCommand(_tagODSTSK* task, SVC_HANDLE handle, uint32_t type) {
  // A task without a command has handle 0, so running one by task answers ODS_STATUS_BAD_HANDLE,
  // not success.
  if (handle == 0 || type >= ODS_COMMAND_TYPES) return ODS_STATUS_BAD_HANDLE;
  ODS_PREPOST_CMD* record = nullptr;
  uint32_t status = GetCommand(handle, &record);
  if (status != SVC_OK) {
    Msg(ODS_TRACE_EXEC, "OdsExec: Failed to get pre/post command context ptr %u", status);
    return status;
  }
  // Stays empty when the caller brought its own task, so the release further down gives back only
  // a pin taken here.
  OdsPinnedTask own;
  if (task == nullptr) {
    own = OdsPinnedTask(record->task);
    status = own.status();
    if (status != SVC_OK) {
      Msg(ODS_TRACE_EXEC, "OdsExec: Failed to get task context ptr %u", status);
      PutCommand(handle, &record);
      return status;
    }
    task = own.get();
  }
  status = RunPinned(task, record, type);
  // The record's pin is held until the task's is back, the reverse of the order they were taken
  // in.
  SUP_IGNORE_STATUS(own.reset());
  PutCommand(handle, &record);
  return status;
}

uint32_t LclLogCommandResult(_tagODSTSK* task, SVC_HANDLE handle) {
  ODS_PREPOST_CMD* record = nullptr;
  uint32_t status = handle == 0 ? ODS_STATUS_BAD_HANDLE : GetCommand(handle, &record);
  // The pinned record must name the handle it was reached by; otherwise it is given back and
  // treated as a bad handle.
  if (status == SVC_OK && record->handle != handle) {
    PutCommand(handle, &record);
    status = ODS_STATUS_BAD_HANDLE;
  }
  if (status != SVC_OK) {
    Msg(TRACE_CRITICAL, "Ods: Failed to log ods command (%u)", status);
    return status;
  }
  OdsPinnedTask own;
  if (task == nullptr) {
    own = OdsPinnedTask(record->task);
    status = own.status();
    if (status != SVC_OK) {
      Msg(TRACE_CRITICAL, "Ods: Failed to log ods command (%u)", status);
      PutCommand(handle, &record);
      return status;
    }
    task = own.get();
  }
  for (uint32_t type = 0; type < ODS_COMMAND_TYPES; ++type) {
    BVR_PREPOSTCMD_RESULT& result = record->result[type];
    // Passes over types that were not run and those already sent, so logging may be called after
    // each command and sends just the new results.
    if (result.executed == 0 || result.logged != 0) continue;
    // Marked before the call, so a refused or failed send is not repeated by the next one.
    result.logged = 1;
    // The catalog's answer is not looked at: a result is logged at most once.
    SUP_IGNORE_STATUS(PrvOdsCatalog().logCommandResult(task->taskView, task->catalogTask, type,
                                                       &record->objectId, &task->hostId, &result));
  }
  SUP_IGNORE_STATUS(own.reset());
  PutCommand(handle, &record);
  return SVC_OK;
}

// The task stays pinned by the local object until the function returns, which covers the whole run
// of the command.
uint32_t ByTask(SVC_HANDLE taskHandle, uint32_t type) {
  OdsPinnedTask pinned(taskHandle);
  _tagODSTSK* task = pinned.get();
  uint32_t status = pinned.status();
  if (status != SVC_OK) return status;
  status = LclExecuteCommand(task, task->command, type);
  return status;
}

}  // namespace

// The position is the key's number, the index into the task's `set` and `value` arrays, so the
// order must match theirs. Each name is also the placeholder in a command line and the child's
// variable, so it has to be a valid shell name.
const char* const OdsMacroKeyNames[ODS_MACRO_KEYS] = {
    "jobname", "jobpath", "rotationSet", "copySet", "jobObjectId", "hostObjectId", "jobccode",
};

// Reads the property's packed bytes; the buffer must reach to 809, the end of the last word at
// 805. A line is copied as it is, with or without a terminator, and RunPinned checks that before
// use.
void PrvOdsDecodeCommandProperty(const uint8_t* bytes, ODS_COMMAND_PROPERTY_RECORD* out) {
  *out = ODS_COMMAND_PROPERTY_RECORD{};
  for (uint32_t type = 0; type < ODS_COMMAND_TYPES; ++type) {
    std::memcpy(out->line[type], bytes + type * ODS_COMMAND_LINE_BYTES, ODS_COMMAND_LINE_BYTES);
    // The words follow each other by type without padding: timeouts at 765, 769 and 773, then the
    // all-hosts words at 777, 781 and 785.
    out->timeout[type] = bytes::GetU32(bytes + 765 + 4 * type);
    out->allHosts[type] = bytes::GetU32(bytes + 777 + 4 * type);
  }
  out->stopIfNotRun = bytes::GetU32(bytes + 789);
  out->stopOnExitCode = bytes::GetU32(bytes + 793);
  out->rangeCheck = bytes::GetU32(bytes + 797);
  out->boundA = bytes::GetU32(bytes + 801);
  out->boundB = bytes::GetU32(bytes + 805);
}

// Turns each known $key$ into a quoted variable reference: echo $jobname$ becomes echo
// "${jobname}". All other text is copied as it stands. On failure the script buffer is not
// written.
uint32_t PrvOdsPrepareCommand(const char* line, uint32_t lineBytes, char* script,
                              uint32_t scriptBytes) {
  if (line == nullptr || script == nullptr || scriptBytes == 0) return SVC_BAD_ARGUMENT;
  const void* end = std::memchr(line, 0, lineBytes);
  if (end == nullptr) return SVC_BAD_ARGUMENT;
  const size_t length = static_cast<const char*>(end) - line;
  std::string out;
  for (size_t at = 0; at < length;) {
    if (line[at] == '$') {
      const void* close = std::memchr(line + at + 1, '$', length - at - 1);
      if (close != nullptr) {
        const size_t nameLength = static_cast<const char*>(close) - (line + at + 1);
        // For "$5 $jobname$" the first pair encloses "5 ", which is no key. Just that one $ is
        // then copied, so the second $ is tried in its turn and opens the real placeholder.
        const int key = KeyOf(line + at + 1, nameLength);
        if (key >= 0) {
          // The quotes keep a value with blanks or shell characters as one word: the shell puts it
          // in after parsing and does not read it as commands.
          const std::string reference = std::string("\"${") + OdsMacroKeyNames[key] + "}\"";
          if (!Put(&out, reference.data(), reference.size(), scriptBytes)) return SVC_BAD_ARGUMENT;
          // The 2 covers the opening and closing $.
          at += nameLength + 2;
          continue;
        }
      }
    }
    // Too long a result is refused whole, since a script cut short could do something other than
    // the line asked for.
    if (!Put(&out, line + at, 1, scriptBytes)) return SVC_BAD_ARGUMENT;
    ++at;
  }
  // The terminator fits because Put kept a byte for it with each piece.
  std::memcpy(script, out.c_str(), out.size() + 1);
  return SVC_OK;
}

// Copies the first word of a line, its leading blanks and quotes included. A quoted part ends the
// word at its closing quote: "/opt/a b" x gives "/opt/a b" with both quotes. A word longer than
// the buffer is cut, still terminated.
void PrvOdsFirstToken(const char* line, uint32_t lineBytes, char* token, uint32_t tokenBytes) {
  if (tokenBytes == 0) return;
  uint32_t used = 0;
  size_t at = 0;
  while (at < lineBytes && (line[at] == ' ' || line[at] == '\t')) {
    if (used + 1 < tokenBytes) token[used++] = line[at];
    ++at;
  }
  char quote = 0;
  for (; at < lineBytes && line[at] != 0; ++at) {
    const char c = line[at];
    // Blanks end the word only outside quotes, so a quoted program path with spaces is seen whole.
    if (quote == 0 && (c == ' ' || c == '\t')) break;
    if (used + 1 < tokenBytes) token[used++] = c;
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (quote != 0 && c == quote) {
      ++at;
      break;
    }
  }
  token[used] = 0;
}

uint32_t PrvOdsIsRestrictedRefused(const char* line, uint32_t lineBytes) {
  char token[kTokenBytes];
  PrvOdsFirstToken(line, lineBytes, token, sizeof token);
  // The first word alone is judged: cleanup.sh /var passes, ./cleanup.sh is refused. Either kind
  // of slash counts.
  return std::strchr(token, '/') != nullptr || std::strchr(token, '\\') != nullptr ? 1 : 0;
}

uint32_t PrvOdsShouldJobStop(const ODS_COMMAND_PROPERTY_RECORD& property, uint32_t runStatus,
                             uint32_t exitCode) {
  // Covers a command that could not be run, was refused or was killed. Such a run has exit code 0,
  // so without this setting the rules below do not stop the job for it.
  if (property.stopIfNotRun != 0 && runStatus != SVC_OK) return 1;
  if (property.stopOnExitCode == 0 || exitCode == 0) return 0;
  if (property.rangeCheck == 0) return 1;
  // The bounds may be stored in either order. With 10 and 4 the range is 4 to 10: exit codes 4 and
  // 10 let the job go on, 3 and 11 stop it.
  const uint32_t low = property.boundA < property.boundB ? property.boundA : property.boundB;
  const uint32_t high = property.boundA < property.boundB ? property.boundB : property.boundA;
  return exitCode < low || exitCode > high ? 1 : 0;
}

uint32_t PrvOdsShouldRunOnHost(const ODS_COMMAND_PROPERTY_RECORD& property, uint32_t classId,
                               uint32_t type, uint32_t databaseServer) {
  // The host rule concerns job classes alone; a command of another object runs wherever it is
  // asked for.
  if (!InJobClass(classId)) return 1;
  if (type < ODS_COMMAND_TYPES && property.allHosts[type] != 0) return 1;
  return databaseServer != 0 ? 1 : 0;
}

// Builds one argument list: env, the removals, the settings, then the shell with its wrapper. With
// only jobname set to Daily it reads env -u jobpath and so on, jobname=Daily, /bin/sh -c. No value
// passes through shell text.
void PrvOdsRunCommand(const char* script, const ODS_MACRO_VALUES& keys, uint32_t timeoutMs,
                      const std::atomic<uint32_t>* taskFlags, BVR_PREPOSTCMD_RESULT* result) {
  // Keys that are not set are removed, so a variable of the same name in this process's
  // environment never stands in for them.
  std::vector<std::string> settings;
  std::vector<const char*> arguments{kEnvProgram};
  for (uint32_t key = 0; key < ODS_MACRO_KEYS; ++key) {
    if (keys.set[key] != 0) {
      settings.push_back(std::string(OdsMacroKeyNames[key]) + "=" + keys.value[key]);
    } else {
      // The removals go straight into the list while the settings wait in their own vector,
      // because env takes its options before the first assignment.
      arguments.push_back("-u");
      arguments.push_back(OdsMacroKeyNames[key]);
    }
  }
  // The pointers are taken once the vector is complete: growing it would move the strings and
  // leave earlier pointers dangling.
  for (const std::string& setting : settings) arguments.push_back(setting.c_str());
  const std::string output = OutputPath();
  // After the wrapper's text the shell takes the next argument as $0 and the one after as $1, so
  // the output path must come before the script.
  arguments.insert(arguments.end(), {kShell, "-c", kWrapper, output.c_str(), script, nullptr});
  uint32_t exitCode = 0;
  SVC_VARIANT flags{};
  flags.type = SVC_VT_POINTER;
  // The variant has no const pointer; Cancelled only reads the word.
  flags.value.pointer = const_cast<std::atomic<uint32_t>*>(taskFlags);
  const uint32_t status = SvcExtRunProgramEx(
      arguments.data(), timeoutMs, taskFlags != nullptr ? Cancelled : nullptr, &flags, &exitCode);
  // An exit code counts only when the run itself succeeded; otherwise 0 is stored and the status
  // tells what happened.
  result->exitCode = status == SVC_OK ? exitCode : 0;
  result->status = status == SVC_NO_ENTRY ? kExitCannotRun : status;
  // A timeout and a cancel both end as a killed command. The task's flag tells them apart: without
  // it the status stays SVC_COMMAND_KILLED.
  if (status == SVC_COMMAND_KILLED && taskFlags != nullptr && Cancelled(&flags) != 0)
    result->status = ODS_STATUS_CANCELLED;
  // Read after failed runs too, so what a killed command wrote before its end is kept.
  ReadOutput(output, result);
}

uint32_t OdsClsExecAllocateCommand(const SVC_GUID* objectId, _tagODSTSK* task,
                                   SVC_HANDLE macroContext, SVC_HANDLE* command) {
  if (objectId == nullptr || task == nullptr || command == nullptr) return SVC_BAD_ARGUMENT;
  *command = 0;
  const ODS_CATALOG_CALLS& catalog = PrvOdsCatalog();
  std::vector<uint8_t> property(ODS_COMMAND_PROPERTY_BYTES);
  // Both catalog reads come before the handle is allocated, so when one fails there is nothing to
  // undo.
  uint32_t status = catalog.getProperty(task->taskView, objectId, ODS_COMMAND_PROPERTY,
                                        ODS_COMMAND_PROPERTY_BYTES, property.data());
  DTBOBJECT object{};
  if (status == SVC_OK) status = catalog.getObject(task->taskView, objectId, &object);
  if (status != SVC_OK) return status;
  SVC_HANDLE handle = 0;
  void* memory = nullptr;
  status =
      SvcAllocateHandle(ODS_HANDLE_COMMAND, sizeof(ODS_PREPOST_CMD), kCommandTag, &handle, &memory);
  if (status != SVC_OK) return status;
  // The braces zero the record: no command type counts as executed or logged yet, and each status
  // starts at 0, which RunPinned needs to start one.
  auto* record = new (memory) ODS_PREPOST_CMD{};
  record->handle = handle;
  record->task = task->handle;
  record->macroContext = macroContext;
  record->objectId = *objectId;
  record->object = object;
  PrvOdsDecodeCommandProperty(property.data(), &record->property);
  // Ties the record to its task's handle before it can be used.
  status = SvcSetOwner(ODS_HANDLE_COMMAND, handle, ODS_HANDLE_TASK, task->handle);
  // Made ready last, when the record is filled in and owned, so nobody can pin it half built.
  if (status == SVC_OK) status = SvcSetHandleReady(ODS_HANDLE_COMMAND, handle);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseHandle(ODS_HANDLE_COMMAND, handle));
    return status;
  }
  *command = handle;
  return SVC_OK;
}

uint32_t OdsClsExecReleaseCommand(SVC_HANDLE command) {
  if (command == 0) return ODS_STATUS_BAD_HANDLE;
  void* record = nullptr;
  const uint32_t status = SvcSetHandleNotReady(ODS_HANDLE_COMMAND, command, &record);
  // A handle that is no longer ready counts as released, so a repeated release answers SVC_OK and
  // does not release twice.
  if (status == SVC_NOT_READY) return SVC_OK;
  if (status != SVC_OK) return status;
  return SvcReleaseHandle(ODS_HANDLE_COMMAND, command);
}

uint32_t OdsClsExecPreCommand(SVC_HANDLE command) {
  return LclExecuteCommand(nullptr, command, ODS_COMMAND_PRE);
}

uint32_t OdsClsExecPostCommand(SVC_HANDLE command) {
  return LclExecuteCommand(nullptr, command, ODS_COMMAND_POST);
}

uint32_t OdsClsExecFailCommand(SVC_HANDLE command) {
  return LclExecuteCommand(nullptr, command, ODS_COMMAND_FAIL);
}

uint32_t OdsClsExecPreCommandByTask(SVC_HANDLE task) {
  return ByTask(task, ODS_COMMAND_PRE);
}

// The ByTaskPtr calls take no pin of their own: the caller keeps the task alive until they return.
uint32_t OdsClsExecPostCommandByTaskPtr(_tagODSTSK* task) {
  if (task == nullptr) return ODS_STATUS_BAD_HANDLE;
  return LclExecuteCommand(task, task->command, ODS_COMMAND_POST);
}

uint32_t OdsClsExecFailCommandByTaskPtr(_tagODSTSK* task) {
  if (task == nullptr) return ODS_STATUS_BAD_HANDLE;
  return LclExecuteCommand(task, task->command, ODS_COMMAND_FAIL);
}

uint32_t OdsClsExecLogCommand(SVC_HANDLE command) {
  return LclLogCommandResult(nullptr, command);
}

uint32_t OdsClsExecLogCommandByTask(SVC_HANDLE taskHandle) {
  // Pinned for the whole call, since the log step reads the task's view, catalog task and host id.
  OdsPinnedTask pinned(taskHandle);
  _tagODSTSK* task = pinned.get();
  uint32_t status = pinned.status();
  if (status != SVC_OK) return status;
  status = LclLogCommandResult(task, task->command);
  return status;
}

uint32_t OdsClsExecLogCommandByTaskPtr(_tagODSTSK* task) {
  if (task == nullptr) return ODS_STATUS_BAD_HANDLE;
  return LclLogCommandResult(task, task->command);
}
