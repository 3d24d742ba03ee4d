// Shell commands: the runner with its path-map completion, shell-command records that run a
// command as a work item behind a handle, the support service's requests that start and steer
// records for another node, and their client side.
//
// A record's run state is one atomic word: the work routine sets RUN_FINISHED once its status
// and exit code are stored, a detach sets RUN_DETACHED; whichever comes second releases a
// detached record, which nobody holds any longer.
#include "sup/shell.h"

#include <atomic>
#include <cstring>
#include <new>

#include "bytes_int.h"
#include "caller_int.h"
#include "handle_int.h"
#include "kernel_int.h"
#include "shell_int.h"
#include "sup/connection.h"
#include "sup/event.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/memory.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/utf8.h"
#include "sup/work.h"

namespace {

constexpr char kHandlerName[] = "Sup: Shell command cleanup";
constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;

enum : uint32_t {
  RUN_STARTED = 0x1,   // the work routine has begun: it unpins the record itself
  RUN_FINISHED = 0x2,  // status and exit code are stored
  RUN_DETACHED = 0x4,
  RUN_RELEASED = 0x8,  // taken by whoever releases the record
};

// Request 16, offsets from the first byte after the header.
enum : uint32_t {
  ALLOCATE_TICKET_OFFSET = 0,
  ALLOCATE_MAP_OFFSET = 16,
  ALLOCATE_SHOW_OFFSET = 20,
  ALLOCATE_WAIT_OFFSET = 24,
  ALLOCATE_DETACHED_OFFSET = 28,
  ALLOCATE_TEXT_OFFSET = 32,
  ALLOCATE_MIN_LENGTH = 20 + 32 + 1,  // an empty text still has its terminator
  HANDLE_REQUEST_LENGTH = 24,
  VALUE_REPLY_LENGTH = 24,
  EMPTY_REPLY_LENGTH = 20,
};

}  // namespace

// The object of a SHELL_COMMAND handle; the command text follows it.
struct _tagSYSSHCMD {
  SVC_HANDLE handle;
  std::atomic<uint32_t> abandoned;
  // Set by a kill; read by the run, so that a kill that comes while the run still waits in the
  // pool's queue ends it as soon as it begins.
  std::atomic<uint32_t> killed;
  std::atomic<SVC_HANDLE> work;
  std::atomic<uint32_t> detached;
  std::atomic<uint32_t> completionStatus;
  uint32_t wait;
  uint32_t returnCode;  // written by the routine before RUN_FINISHED
  uint32_t show;
  uint32_t pathMap;
  std::atomic<uint32_t> runState;
  char command[1];
};

namespace {

using PinnedCommand = PrvPinned<_tagSYSSHCMD, HANDLE_TYPE_SHELL_COMMAND>;

std::atomic<SVC_HANDLE> g_cleanupHandler{0};

// ---- Records ----

// Waits for every pin, then frees the record.
void DropRecord(SVC_HANDLE handle) {
  SUP_IGNORE_STATUS(SvcSetHandleNotReady(HANDLE_TYPE_SHELL_COMMAND, handle, nullptr));
  SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_SHELL_COMMAND, handle));
}

// True for the one caller that may release the record.
bool ClaimRelease(_tagSYSSHCMD* record) {
  return (record->runState.fetch_or(RUN_RELEASED) & RUN_RELEASED) == 0;
}

uint32_t LclShellWorkTerminateCallback(SVC_VARIANT* data) {
  auto* record = static_cast<_tagSYSSHCMD*>(data->value.pointer);
  SVC_HANDLE work = record->work.load();
  if (work != 0 && SvcHasWorkBeenCancelled(work) != SVC_OK) return SVC_STOP_REQUESTED;
  if (record->killed.load() != 0) return SVC_STOP_REQUESTED;
  return record->abandoned.load() != 0 ? SVC_STOP_REQUESTED : SVC_OK;
}

uint32_t RunRecord(_tagSYSSHCMD* record, uint32_t wait) {
  SVC_VARIANT data{};
  data.type = SVC_VT_POINTER;
  data.value.pointer = record;
  return SvcExecuteShellCommandExEx(record->pathMap, record->command, wait, record->show,
                                    &record->returnCode, &LclShellWorkTerminateCallback, &data, 0,
                                    nullptr);
}

// The record stays pinned from the submit until here.
uint32_t LclServiceShellCmd(SVC_HANDLE item, uint32_t count, SVC_VARIANT* arguments) {
  if (count < 1 || arguments[0].type != SVC_VT_POINTER) return SVC_BAD_ARGUMENT;
  auto* record = static_cast<_tagSYSSHCMD*>(arguments[0].value.pointer);
  const SVC_HANDLE handle = record->handle;
  PinnedCommand pinned = PinnedCommand::Adopt(handle, record);
  record->work.store(item);
  record->runState.fetch_or(RUN_STARTED);
  uint32_t status =
      record->killed.load() != 0 ? uint32_t{SVC_COMMAND_KILLED} : RunRecord(record, record->wait);
  record->completionStatus.store(status);
  uint32_t state = record->runState.fetch_or(RUN_FINISHED);
  bool release = (state & RUN_DETACHED) != 0 && ClaimRelease(record);
  SUP_IGNORE_STATUS(pinned.reset());
  if (release) DropRecord(handle);
  return status;
}

// A detached record is reachable by nobody; it goes once its child is started.
uint32_t LclServiceShellCmd_Detached(SVC_HANDLE, uint32_t count, SVC_VARIANT* arguments) {
  if (count < 1 || arguments[0].type != SVC_VT_HANDLE) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE handle = arguments[0].value.handle;
  PinnedCommand record(handle);
  if (record.status() != SVC_OK) return record.status();
  uint32_t status = RunRecord(record.get(), 0);
  record->completionStatus.store(status);
  SUP_IGNORE_STATUS(record.reset());
  DropRecord(handle);
  return status;
}

uint32_t MakeRecord(PATH_MAP map, const char* command, uint32_t wait, uint32_t show,
                    SVC_HANDLE* handle, _tagSYSSHCMD** made) {
  const size_t length = std::strlen(command);
  if (length > SVC_PACKET_MAX_LENGTH) return SVC_BAD_ARGUMENT;
  void* object = nullptr;
  uint32_t status = SvcAllocateHandle(HANDLE_TYPE_SHELL_COMMAND,
                                      static_cast<uint32_t>(sizeof(_tagSYSSHCMD) + length), command,
                                      handle, &object);
  if (status != SVC_OK) return status;
  auto* record = new (object) _tagSYSSHCMD{};
  record->handle = *handle;
  record->wait = wait;
  record->show = show;
  record->pathMap = map;
  std::memcpy(record->command, command, length + 1);
  status = SvcSetHandleReady(HANDLE_TYPE_SHELL_COMMAND, *handle);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_SHELL_COMMAND, *handle));
    return status;
  }
  *made = record;
  return SVC_OK;
}

uint32_t SubmitDetached(SVC_HANDLE handle, const char* command) {
  SVC_VARIANT argument{};
  argument.type = SVC_VT_HANDLE;
  argument.value.handle = handle;
  return SvcSubmitWork(&LclServiceShellCmd_Detached, command, 0, 1, &argument, nullptr);
}

uint32_t SubmitAttached(SVC_HANDLE handle, _tagSYSSHCMD* record) {
  PinnedCommand pinned(handle);
  if (pinned.status() != SVC_OK) return pinned.status();
  SVC_VARIANT argument{};
  argument.type = SVC_VT_POINTER;
  argument.value.pointer = record;
  SVC_HANDLE work = 0;
  uint32_t status = SvcSubmitWork(&LclServiceShellCmd, record->command, 0, 1, &argument, &work);
  if (status != SVC_OK) return status;
  pinned.release();  // the run's now
  SVC_HANDLE expected = 0;
  record->work.compare_exchange_strong(expected, work);
  return SVC_OK;
}

// Waits until the run can no longer touch the record. A work item cancelled before it began
// never unpins the record, so that pin is given back here.
void FinishRun(SVC_HANDLE handle, _tagSYSSHCMD* record) {
  // The cancel test reads the work handle until the routine ends.
  SVC_HANDLE work = record->work.load();
  if (work == 0) return;
  SUP_IGNORE_STATUS(SvcWaitForWorkToComplete(&work));
  record->work.store(0);
  if ((record->runState.load() & RUN_STARTED) == 0) {
    SUP_IGNORE_STATUS(PinnedCommand::Adopt(handle, record).reset());
  }
}

// ---- Connection end ----

uint32_t ReleaseOwnedRecord(uint32_t, SVC_HANDLE handle) {
  SUP_IGNORE_STATUS(SvcReleaseShellCommand(handle));
  return SVC_OK;
}

uint32_t LclShellCmdEventHandler(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  return PrvReleaseOwnedAtConnectionEnd(eventId, arguments, HANDLE_TYPE_SHELL_COMMAND,
                                        &ReleaseOwnedRecord);
}

uint32_t LclShellCmdHandleCleanup(uint32_t, SVC_HANDLE handle) {
  PinnedCommand record(handle);
  if (record.status() != SVC_OK) return SVC_OK;
  record->abandoned.store(1);
  return SVC_OK;
}

// ---- Request handlers ----

// The handle of a follow-up request, once the record is known to belong to the caller.
uint32_t OwnedHandle(SVC_HANDLE connection, uint32_t length, const uint8_t* packet,
                     SVC_HANDLE* handle) {
  if (length < HANDLE_REQUEST_LENGTH) return SVC_BAD_ARGUMENT;
  *handle = PrvHandleFromWire(HANDLE_TYPE_SHELL_COMMAND, bytes::GetU32(packet + kHeader));
  return SvcCheckOwner(HANDLE_TYPE_SHELL_COMMAND, *handle, HANDLE_TYPE_CONNECTION, connection);
}

uint32_t ReplyValue(uint8_t* packet, uint32_t value) {
  bytes::PutU32(packet + kHeader, value);
  return SvcSetCommandLength(packet, VALUE_REPLY_LENGTH);
}

uint32_t ReplyEmpty(uint8_t* packet) {
  return SvcSetCommandLength(packet, EMPTY_REPLY_LENGTH);
}

// A request on one of the caller's own records that answers with an empty reply.
uint32_t ServeOwned(SVC_HANDLE connection, uint32_t length, uint8_t* packet,
                    uint32_t (*action)(SVC_HANDLE)) {
  SVC_HANDLE handle = 0;
  uint32_t status = OwnedHandle(connection, length, packet, &handle);
  if (status == SVC_OK) status = action(handle);
  SUP_IGNORE_STATUS(ReplyEmpty(packet));
  return status;
}

// The text of request 16 must end inside the packet.
const char* RequestText(uint32_t length, const uint8_t* packet) {
  if (length < ALLOCATE_MIN_LENGTH) return nullptr;
  const uint8_t* text = packet + kHeader + ALLOCATE_TEXT_OFFSET;
  const uint32_t room = length - kHeader - ALLOCATE_TEXT_OFFSET;
  return std::memchr(text, 0, room) != nullptr ? reinterpret_cast<const char*>(text) : nullptr;
}

}  // namespace

// ---- Runner ----

uint32_t LclPrepareCommandline(PATH_MAP map, const char* command, char* line) {
  if (command == nullptr || line == nullptr) return SVC_BAD_ARGUMENT;
  const size_t length = std::strlen(command);
  if (length < 2 || length >= SVC_SHELL_COMMAND_BYTES) return SVC_BUFFER_TOO_SMALL;
  char directory[SVC_PATH_BYTES];
  uint32_t status = SvcGetPathMap(map, SVC_PATH_BYTES, directory);
  if (status != SVC_OK) return status;
  const char* program = command;
  size_t programLength = 0;
  const char* rest = nullptr;
  if (command[0] == '"') {
    program = command + 1;
    const char* close = std::strchr(program, '"');
    programLength = close != nullptr ? static_cast<size_t>(close - program) : length - 1;
    if (close != nullptr && close[1] != 0) rest = close + 1;
  } else {
    const char* blank = std::strchr(command, ' ');
    programLength = blank != nullptr ? static_cast<size_t>(blank - command) : length;
    if (blank != nullptr) rest = blank;
  }
  const size_t directoryLength = std::strlen(directory);
  const size_t restLength = rest != nullptr ? std::strlen(rest) + 1 : 0;
  if (directoryLength + programLength + restLength + 4 > SVC_SHELL_COMMAND_BYTES) {
    return SVC_BUFFER_TOO_SMALL;
  }
  char* at = line;
  *at++ = '"';
  std::memcpy(at, directory, directoryLength);
  at += directoryLength;
  *at++ = '/';
  std::memcpy(at, program, programLength);
  at += programLength;
  *at++ = '"';
  if (rest != nullptr) {
    *at++ = ' ';
    std::memcpy(at, rest, restLength - 1);
    at += restLength - 1;
  }
  *at = 0;
  return SVC_OK;
}

uint32_t SvcExecuteShellCommandExEx(PATH_MAP map, const char* command, uint32_t wait, uint32_t show,
                                    uint32_t* returnCode, SVC_SHELL_CANCEL_CALLBACK cancel,
                                    SVC_VARIANT* data, uint32_t size, char* finalCommand) {
  if (command == nullptr) return SVC_BAD_ARGUMENT;
  char prepared[SVC_SHELL_COMMAND_BYTES];
  const char* line = command;
  if (map != PATH_MAP_NONE) {
    uint32_t status = LclPrepareCommandline(map, command, prepared);
    if (status != SVC_OK) return status;
    line = prepared;
  }
  uint32_t status = OsdExecuteShellCommandExEx(line, wait, show, cancel, data, returnCode);
  if (finalCommand != nullptr && size != 0) Utf8ncpy(finalCommand, line, size);
  return status;
}

uint32_t SvcExecuteShellCommandEx(const char* command, uint32_t waitFlag, uint32_t show) {
  return SvcExecuteShellCommandExEx(PATH_MAP_NONE, command,
                                    waitFlag != 0 ? uint32_t{SVC_SHELL_WAIT_FOREVER} : 0u, show,
                                    nullptr, nullptr, nullptr, 0, nullptr);
}

uint32_t SvcExecuteShellCommand(const char* command, uint32_t waitFlag) {
  return SvcExecuteShellCommandEx(command, waitFlag, 1);
}

// ---- Records ----

uint32_t SvcAllocateShellCommand(PATH_MAP map, const char* command, uint32_t wait, uint32_t show,
                                 uint32_t detached, SVC_HANDLE* handle) {
  if (command == nullptr || handle == nullptr) return SVC_BAD_ARGUMENT;
  *handle = 0;
  SVC_HANDLE made = 0;
  _tagSYSSHCMD* record = nullptr;
  uint32_t status = MakeRecord(map, command, wait, show, &made, &record);
  if (status != SVC_OK) return status;
  if (detached != 0) {
    record->detached.store(1);
    status = SubmitDetached(made, record->command);
  } else {
    status = SubmitAttached(made, record);
  }
  if (status != SVC_OK) {
    DropRecord(made);
    return status;
  }
  if (detached == 0) *handle = made;
  return SVC_OK;
}

uint32_t SvcHasShellCommandCompleted(SVC_HANDLE handle, uint32_t* completed) {
  if (completed == nullptr) return SVC_BAD_ARGUMENT;
  PinnedCommand record(handle);
  if (record.status() != SVC_OK) return record.status();
  if ((record->runState.load() & RUN_FINISHED) == 0) {
    *completed = 0;
    return SVC_OK;
  }
  *completed = 1;
  return record->completionStatus.load();
}

uint32_t SvcGetShellCommandReturnCode(SVC_HANDLE handle, uint32_t* returnCode) {
  if (returnCode == nullptr) return SVC_BAD_ARGUMENT;
  PinnedCommand record(handle);
  if (record.status() != SVC_OK) return record.status();
  if ((record->runState.load() & RUN_FINISHED) == 0) return SVC_STILL_RUNNING;
  uint32_t status = record->completionStatus.load();
  if (status != SVC_OK) return status;
  *returnCode = record->returnCode;
  return SVC_OK;
}

uint32_t SvcKillShellCommand(SVC_HANDLE handle) {
  PinnedCommand record(handle);
  if (record.status() != SVC_OK) return record.status();
  if (record->detached.load() != 0) return SVC_OK;
  // Cancelling the work item would drop a run still queued without ever finishing the record.
  record->killed.store(1);
  return SVC_OK;
}

uint32_t SvcDetachShellCommand(SVC_HANDLE handle) {
  PinnedCommand record(handle);
  if (record.status() != SVC_OK) return record.status();
  if (record->detached.load() != 0) return SVC_OK;
  SVC_HANDLE work = record->work.exchange(0);
  uint32_t status = work != 0 ? SvcDetachWork(work) : SVC_OK;
  if (status != SVC_OK) {
    record->work.store(work);
    return status;
  }
  record->detached.store(1);
  uint32_t state = record->runState.fetch_or(RUN_DETACHED);
  bool release = (state & RUN_FINISHED) != 0 && ClaimRelease(record.get());
  SUP_IGNORE_STATUS(record.reset());
  if (release) DropRecord(handle);
  return SVC_OK;
}

uint32_t SvcReleaseShellCommand(SVC_HANDLE handle) {
  PinnedCommand record(handle);
  if (record.status() != SVC_OK) return record.status();
  if (record->detached.load() != 0 || !ClaimRelease(record.get())) return SVC_OK;
  SVC_HANDLE work = record->work.load();
  if (work != 0 && (record->runState.load() & RUN_FINISHED) == 0) {
    SUP_IGNORE_STATUS(SvcCancelWork(work));
  }
  FinishRun(handle, record.get());
  SUP_IGNORE_STATUS(record.reset());
  DropRecord(handle);
  return SVC_OK;
}

// ---- Manager ----

uint32_t PrvInitShellCommands(void) {
  SVC_HANDLE handler = 0;
  uint32_t status = SvcAllocateEventHandlerEx(&LclShellCmdEventHandler, kHandlerName,
                                              SVC_EVENT_GROUP_KERNEL, 0, 0, nullptr, &handler);
  if (status != SVC_OK) return status;
  g_cleanupHandler.store(handler);
  return SVC_OK;
}

uint32_t PrvDeinitShellCommands(void) {
  SVC_HANDLE handler = g_cleanupHandler.exchange(0);
  if (handler != 0) SUP_IGNORE_STATUS(SvcReleaseEventHandler(handler));
  SUP_IGNORE_STATUS(SvcEnumHandles(HANDLE_TYPE_SHELL_COMMAND, &LclShellCmdHandleCleanup));
  SUP_IGNORE_STATUS(SvcEnumHandles(HANDLE_TYPE_SHELL_COMMAND, &ReleaseOwnedRecord));
  return SVC_OK;
}

// ---- Requests ----

uint32_t PrvRpl_SYS_ALLOCATE_SHELL_CMD(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                       uint8_t* packet) {
  return PrvGuarded([&]() -> uint32_t {
    const char* text = RequestText(length, packet);
    const uint8_t* body = packet + kHeader;
    // The fields are read before the reply overwrites them.
    const _tagDTBTKT ticket =
        text != nullptr ? DtbDecodeTicket(body + ALLOCATE_TICKET_OFFSET) : _tagDTBTKT{};
    const uint32_t map = text != nullptr ? bytes::GetU32(body + ALLOCATE_MAP_OFFSET) : 0;
    const uint32_t show = text != nullptr ? bytes::GetU32(body + ALLOCATE_SHOW_OFFSET) : 0;
    const uint32_t wait = text != nullptr ? bytes::GetU32(body + ALLOCATE_WAIT_OFFSET) : 0;
    const uint32_t detached = text != nullptr ? bytes::GetU32(body + ALLOCATE_DETACHED_OFFSET) : 0;
    uint32_t status = text != nullptr ? PrvCheckCallerTicket(connection, ticket) : SVC_BAD_ARGUMENT;
    SVC_HANDLE handle = 0;
    if (status == SVC_OK)
      status = SvcAllocateShellCommand(map, text, wait, show, detached, &handle);
    if (status == SVC_OK && handle != 0) {
      status = SvcSetOwner(HANDLE_TYPE_SHELL_COMMAND, handle, HANDLE_TYPE_CONNECTION, connection);
      if (status != SVC_OK) SUP_IGNORE_STATUS(SvcReleaseShellCommand(handle));
    }
    const uint32_t replied = status == SVC_OK ? static_cast<uint32_t>(handle) : 0;
    SUP_IGNORE_STATUS(ReplyValue(packet, replied));
    return status;
  });
}

uint32_t PrvRpl_SYS_HAS_SHELL_CMD_COMPLETED(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                            uint8_t* packet) {
  SVC_HANDLE handle = 0;
  uint32_t status = OwnedHandle(connection, length, packet, &handle);
  uint32_t completed = 0;
  if (status == SVC_OK) status = SvcHasShellCommandCompleted(handle, &completed);
  SUP_IGNORE_STATUS(ReplyValue(packet, completed));
  return status;
}

uint32_t PrvRpl_SYS_KILL_SHELL_CMD(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                   uint8_t* packet) {
  return ServeOwned(connection, length, packet, SvcKillShellCommand);
}

uint32_t PrvRpl_SYS_RELEASE_SHELL_CMD(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                      uint8_t* packet) {
  return ServeOwned(connection, length, packet, SvcReleaseShellCommand);
}

uint32_t PrvRpl_SYS_GET_SHELL_CMD_RETURN_CODE(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                              uint8_t* packet) {
  SVC_HANDLE handle = 0;
  uint32_t status = OwnedHandle(connection, length, packet, &handle);
  uint32_t code = 0;
  if (status == SVC_OK) status = SvcGetShellCommandReturnCode(handle, &code);
  SUP_IGNORE_STATUS(ReplyValue(packet, status == SVC_OK ? code : 0));
  return status;
}

uint32_t PrvRpl_SYS_DETACH_SHELL_CMD(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                     uint8_t* packet) {
  return ServeOwned(connection, length, packet, SvcDetachShellCommand);
}

// ---- Client side ----

namespace {

// The first reply word, when asked for, of a reply that holds one.
uint32_t ReadReplyWord(const uint8_t* packet, uint32_t length, uint32_t* word) {
  if (word == nullptr) return SVC_OK;
  if (length < VALUE_REPLY_LENGTH) return SVC_DAMAGED;
  *word = bytes::GetU32(packet + kHeader);
  return SVC_OK;
}

uint32_t HandleRequest(SVC_HANDLE connection, uint32_t command, SVC_HANDLE handle,
                       uint32_t* replyWord) {
  return PrvSupportRequest(
      connection, command, HANDLE_REQUEST_LENGTH - kHeader,
      [handle](uint8_t* body) { bytes::PutU32(body, static_cast<uint32_t>(handle)); },
      [replyWord](const uint8_t* packet, uint32_t length) {
        return ReadReplyWord(packet, length, replyWord);
      });
}

}  // namespace

uint32_t PrvReiAllocateCommand(SVC_HANDLE connection, const _tagDTBTKT* ticket, PATH_MAP map,
                               const char* command, uint32_t wait, uint32_t show, uint32_t detached,
                               SVC_HANDLE* handle) {
  if (ticket == nullptr || command == nullptr || handle == nullptr) return SVC_BAD_ARGUMENT;
  const size_t textBytes = std::strlen(command) + 1;
  if (textBytes > uint32_t{SVC_PACKET_MAX_LENGTH} - ALLOCATE_MIN_LENGTH)
    return SVC_REQUEST_TOO_LONG;
  uint32_t remote = 0;
  uint32_t status = PrvSupportRequest(
      connection, SYS_ALLOCATE_SHELL_CMD, ALLOCATE_TEXT_OFFSET + static_cast<uint32_t>(textBytes),
      [&](uint8_t* body) {
        DtbEncodeTicket(*ticket, body + ALLOCATE_TICKET_OFFSET);
        bytes::PutU32(body + ALLOCATE_MAP_OFFSET, map);
        bytes::PutU32(body + ALLOCATE_SHOW_OFFSET, show);
        bytes::PutU32(body + ALLOCATE_WAIT_OFFSET, wait);
        bytes::PutU32(body + ALLOCATE_DETACHED_OFFSET, detached);
        std::memcpy(body + ALLOCATE_TEXT_OFFSET, command, textBytes);
      },
      [&remote](const uint8_t* packet, uint32_t length) {
        return ReadReplyWord(packet, length, &remote);
      });
  if (status == SVC_OK) *handle = remote;
  return status;
}

uint32_t PrvReiHasCommandCompleted(SVC_HANDLE connection, SVC_HANDLE handle, uint32_t* completed) {
  if (completed == nullptr) return SVC_BAD_ARGUMENT;
  return HandleRequest(connection, SYS_HAS_SHELL_CMD_COMPLETED, handle, completed);
}

uint32_t PrvReiKillCommand(SVC_HANDLE connection, SVC_HANDLE handle) {
  return HandleRequest(connection, SYS_KILL_SHELL_CMD, handle, nullptr);
}

uint32_t PrvReiReleaseCommand(SVC_HANDLE connection, SVC_HANDLE handle) {
  return HandleRequest(connection, SYS_RELEASE_SHELL_CMD, handle, nullptr);
}

uint32_t PrvReiGetCommandReturnCode(SVC_HANDLE connection, SVC_HANDLE handle,
                                    uint32_t* returnCode) {
  if (returnCode == nullptr) return SVC_BAD_ARGUMENT;
  return HandleRequest(connection, SYS_GET_SHELL_CMD_RETURN_CODE, handle, returnCode);
}

uint32_t PrvReiDetachCommand(SVC_HANDLE connection, SVC_HANDLE handle) {
  return HandleRequest(connection, SYS_DETACH_SHELL_CMD, handle, nullptr);
}
