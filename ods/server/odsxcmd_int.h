// Job commands: the command property, the script of a command line, its run with the task's
// keys and the command records (odsxcmd.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "dtb/records.h"
#include "dtb/task.h"
#include "ods/protocol.h"
#include "sup/base.h"
#include "sup/guid.h"

enum : uint32_t {
  ODS_COMMAND_PRE = 0,
  ODS_COMMAND_POST = 1,
  ODS_COMMAND_FAIL = 2,
  ODS_COMMAND_TYPES = 3,
  ODS_COMMAND_LINE_BYTES = 255,
  ODS_COMMAND_BUFFER_BYTES = 8192,
  ODS_COMMAND_PROPERTY = 0x20010400,
  ODS_COMMAND_PROPERTY_BYTES = 809,
  ODS_JOB_CLASS_FIRST = 816,
  ODS_JOB_CLASS_LAST = 863,
  ODS_MACRO_KEYS = 7,
  ODS_MACRO_VALUE_BYTES = 4097,
};

// The task's macro keys, as the command runner hands them to the child's environment.
enum : uint32_t {
  ODS_KEY_JOBNAME = 0,
  ODS_KEY_JOBPATH = 1,
  ODS_KEY_ROTATION_SET = 2,
  ODS_KEY_COPY_SET = 3,
  ODS_KEY_JOB_OBJECT_ID = 4,
  ODS_KEY_HOST_OBJECT_ID = 5,
  ODS_KEY_JOBCCODE = 6,
};
extern const char* const OdsMacroKeyNames[ODS_MACRO_KEYS];
struct ODS_MACRO_VALUES {
  uint8_t set[ODS_MACRO_KEYS];
  char value[ODS_MACRO_KEYS][ODS_MACRO_VALUE_BYTES];
};

// The 809-byte command property, decoded field by field.
struct ODS_COMMAND_PROPERTY_RECORD {
  char line[ODS_COMMAND_TYPES][ODS_COMMAND_LINE_BYTES];
  uint32_t timeout[ODS_COMMAND_TYPES];
  uint32_t allHosts[ODS_COMMAND_TYPES];
  uint32_t stopIfNotRun;
  uint32_t stopOnExitCode;
  uint32_t rangeCheck;
  uint32_t boundA;
  uint32_t boundB;
};
void PrvOdsDecodeCommandProperty(const uint8_t* bytes, ODS_COMMAND_PROPERTY_RECORD* out);

// The script the shell gets for a command line: a key of the task's table becomes a quoted
// reference to the variable of that name, set in the child; any other "$name$" stays as
// written. 36 when the line is not terminated in its 255 bytes or the script would pass
// 8,192 bytes; nothing is cut.
[[nodiscard]] uint32_t PrvOdsPrepareCommand(const char* line, uint32_t lineBytes, char* script,
                                            uint32_t scriptBytes);
// The first token of the line: up to the first blank outside quotes; leading blanks kept.
// Nothing past lineBytes is read, whether or not the line ends before.
void PrvOdsFirstToken(const char* line, uint32_t lineBytes, char* token, uint32_t tokenBytes);
// 1 when a restricted run refuses the line (its program given with a directory).
uint32_t PrvOdsIsRestrictedRefused(const char* line, uint32_t lineBytes);
// 1 when a pre command's run stops its job.
uint32_t PrvOdsShouldJobStop(const ODS_COMMAND_PROPERTY_RECORD& property, uint32_t runStatus,
                             uint32_t exitCode);
// 1 when the command of the type runs on this node.
uint32_t PrvOdsShouldRunOnHost(const ODS_COMMAND_PROPERTY_RECORD& property, uint32_t classId,
                               uint32_t type, uint32_t databaseServer);
// Runs the prepared script with the keys in the child's environment, no other expansion;
// time-out in ms (0xFFFFFFFF none). The exit code, the output (up to 8,192 bytes) and the run
// status go into the result. With task flags, their cancel bit set while the command runs
// ends it (the run's group asked to end, then killed, SvcExtRunProgramEx) with status 66.
void PrvOdsRunCommand(const char* script, const ODS_MACRO_VALUES& keys, uint32_t timeoutMs,
                      const std::atomic<uint32_t>* taskFlags, BVR_PREPOSTCMD_RESULT* result);

struct _tagODSTSK;
// The command record behind a handle of type 0x70003.
struct ODS_PREPOST_CMD {
  SVC_HANDLE handle;
  SVC_HANDLE task;
  SVC_HANDLE macroContext;
  SVC_GUID objectId;
  uint64_t initialFailedCount;
  DTBOBJECT object;
  char displayPath[ODS_PATH_MAX_BYTES];
  BVR_PREPOSTCMD_RESULT result[ODS_COMMAND_TYPES];
  ODS_COMMAND_PROPERTY_RECORD property;
};

extern "C" {
SUP_EXPORT uint32_t OdsClsExecAllocateCommand(const SVC_GUID* objectId, _tagODSTSK* task,
                                              SVC_HANDLE macroContext, SVC_HANDLE* command);
SUP_EXPORT uint32_t OdsClsExecReleaseCommand(SVC_HANDLE command);
SUP_EXPORT uint32_t OdsClsExecPreCommand(SVC_HANDLE command);
SUP_EXPORT uint32_t OdsClsExecPostCommand(SVC_HANDLE command);
SUP_EXPORT uint32_t OdsClsExecFailCommand(SVC_HANDLE command);
SUP_EXPORT uint32_t OdsClsExecPreCommandByTask(SVC_HANDLE task);
SUP_EXPORT uint32_t OdsClsExecPostCommandByTaskPtr(_tagODSTSK* task);
SUP_EXPORT uint32_t OdsClsExecFailCommandByTaskPtr(_tagODSTSK* task);
SUP_EXPORT uint32_t OdsClsExecLogCommand(SVC_HANDLE command);
SUP_EXPORT uint32_t OdsClsExecLogCommandByTask(SVC_HANDLE task);
SUP_EXPORT uint32_t OdsClsExecLogCommandByTaskPtr(_tagODSTSK* task);
}
