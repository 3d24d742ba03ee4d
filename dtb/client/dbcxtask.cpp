// The task client: task signals, the walk of a backup's pre-allocated streams, the task's
// name and object by its handle, and the logging of a job command's result. Every request
// goes to the catalog on the view's connection; offsets below are body offsets.
//
// TASK_SIGNAL (36): the 228-byte record in and out. GET_NEXT_PRE_ALLOCATED_STREAM (48): 0 u64
// task, 8 node id, 24 cursor; reply 0 u32 stream word, 4 stream id, 20 u32 fork point count
// n, 24 n ids. GET_TASK_NAME_FROM_HANDLE (50) and GET_TASK_OBJECT_FROM_HANDLE (52): 0 u64
// task. LOG_COMMAND_RESULT (55): 0 u64 task, 8 command id, 24 u32 kind, 28 host id, 44 the
// 8216-byte result; no reply body.
#include <cstring>
#include <vector>

#include "dbcxctx_int.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "dtb/records.h"
#include "dtb/status.h"
#include "dtb/task.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/status.h"

namespace {

enum : uint32_t {
  REQUEST_TASK_SIGNAL = 36,
  REQUEST_NEXT_STREAM = 48,
  REQUEST_TASK_NAME = 50,
  REQUEST_TASK_OBJECT = 52,
  REQUEST_COMMAND_RESULT = 55,
  STREAM_REQUEST_BYTES = 40,
  STREAM_WORD = 0,
  STREAM_ID = 4,
  STREAM_COUNT = 20,
  STREAM_FORKS = 24,
  NAME_REPLY_BYTES = 3 * DTB_TASK_TEXT_BYTES,
  RESULT_REQUEST_BYTES = 44 + DTB_COMMAND_RESULT_BYTES,
  RESULT_OUTPUT = 16,
  RESULT_START = 8208,
  RESULT_END = 8212,
};

void CopyText(const uint8_t* from, uint32_t size, char* text) {
  if (text == nullptr || size == 0) return;
  const char* source = reinterpret_cast<const char*>(from);
  const size_t length = strnlen(source, DTB_TASK_TEXT_BYTES - 1);
  const size_t copied = length < size - 1 ? length : size - 1;
  std::memcpy(text, source, copied);
  text[copied] = '\0';
}

uint32_t HandleRequest(SVC_HANDLE view, uint32_t request, SVC_HANDLE task, uint8_t* reply,
                       uint32_t replyBytes) {
  uint8_t body[8];
  bytes::PutU64(body, task);
  return PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t) {
    return PrvDtbRequest(connection, request, body, sizeof body,
                         DTB_REPLY{reply, replyBytes, false});
  });
}

}  // namespace

uint32_t DtbClsPut_BVR_PREPOSTCMD_RESULT(const BVR_PREPOSTCMD_RESULT* record, uint32_t capacity,
                                         uint8_t* out) {
  if (record == nullptr || out == nullptr || capacity < DTB_COMMAND_RESULT_BYTES)
    return SVC_BAD_ARGUMENT;
  bytes::PutU32(out, record->executed);
  bytes::PutU32(out + 4, record->logged);
  bytes::PutU32(out + 8, record->exitCode);
  bytes::PutU32(out + 12, record->status);
  std::memcpy(out + RESULT_OUTPUT, record->output, DTB_COMMAND_OUTPUT_BYTES);
  bytes::PutU32(out + RESULT_START, record->startTime);
  bytes::PutU32(out + RESULT_END, record->endTime);
  return SVC_OK;
}

uint32_t DtbClsGet_BVR_PREPOSTCMD_RESULT(const uint8_t* in, uint32_t size,
                                         BVR_PREPOSTCMD_RESULT* record) {
  if (in == nullptr || record == nullptr || size < DTB_COMMAND_RESULT_BYTES)
    return SVC_BAD_ARGUMENT;
  if (memchr(in + RESULT_OUTPUT, '\0', DTB_COMMAND_OUTPUT_BYTES) == nullptr)
    return SVC_BAD_ARGUMENT;
  record->executed = bytes::GetU32(in);
  record->logged = bytes::GetU32(in + 4);
  record->exitCode = bytes::GetU32(in + 8);
  record->status = bytes::GetU32(in + 12);
  std::memcpy(record->output, in + RESULT_OUTPUT, DTB_COMMAND_OUTPUT_BYTES);
  record->startTime = bytes::GetU32(in + RESULT_START);
  record->endTime = bytes::GetU32(in + RESULT_END);
  return SVC_OK;
}

uint32_t EntTaskSignal(SVC_HANDLE view, DTBTSK_SIG* record) {
  if (record == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t body[DTB_TSK_SIG_BYTES];
  uint32_t status = DtbClsPut_DTBTSK_SIG(record, sizeof body, body);
  if (status != SVC_OK) return status;
  uint8_t answer[DTB_TSK_SIG_BYTES] = {};
  status = PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t) {
    return PrvDtbRequest(connection, REQUEST_TASK_SIGNAL, body, sizeof body,
                         DTB_REPLY{answer, sizeof answer, false});
  });
  if (status != SVC_OK) return status;
  DTBTSK_SIG decoded{};
  status = DtbClsGet_DTBTSK_SIG(answer, sizeof answer, &decoded);
  if (status == SVC_OK) *record = decoded;
  return status;
}

namespace {

void PostedSignalAnswered(void* context, uint32_t status, const uint8_t* packet) {
  auto* answer = static_cast<DTB_TASK_SIGNAL_ANSWER*>(context);
  DTBTSK_SIG decoded{};
  if (status == SVC_OK) {
    uint32_t length = 0;
    status = SvcGetCommandLength(packet, &length);
    if (status == SVC_OK) {
      status =
          length < uint32_t{SVC_PACKET_HEADER_BYTES} + DTB_TSK_SIG_BYTES
              ? uint32_t{SVC_DAMAGED}
              : DtbClsGet_DTBTSK_SIG(packet + SVC_PACKET_HEADER_BYTES, DTB_TSK_SIG_BYTES, &decoded);
    }
  }
  answer->answered(answer, status, status == SVC_OK ? &decoded : nullptr);
}

}  // namespace

uint32_t EntPostTaskSignal(SVC_HANDLE view, const DTBTSK_SIG* record,
                           DTB_TASK_SIGNAL_ANSWER* answer) {
  if (record == nullptr || answer == nullptr || answer->answered == nullptr)
    return SVC_BAD_ARGUMENT;
  uint8_t body[DTB_TSK_SIG_BYTES];
  uint32_t status = DtbClsPut_DTBTSK_SIG(record, sizeof body, body);
  if (status != SVC_OK) return status;
  return PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t) {
    uint8_t* packet = nullptr;
    uint32_t sent = SvcAllocateCommand(connection, DTB_SERVICE, REQUEST_TASK_SIGNAL,
                                       uint32_t{SVC_PACKET_HEADER_BYTES} + sizeof body, &packet);
    if (sent != SVC_OK) return sent;
    std::memcpy(packet + SVC_PACKET_HEADER_BYTES, body, sizeof body);
    sent = SvcPostRequest(connection, packet, PostedSignalAnswered, answer);
    SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
    return sent;
  });
}

uint32_t EntSettleViewRequests(SVC_HANDLE view) {
  DtbPinnedView pinned(view);
  if (pinned.status() != SVC_OK) return pinned.status();
  DTB_CONTEXT* record = pinned->record;
  SVC_HANDLE connection = 0;
  {
    DtbContextLock hold(record);
    connection = record->connection;
  }
  return connection != 0 ? SvcSettleRequests(connection) : uint32_t{SVC_OK};
}

uint32_t EntTaskGetNextPreAllocatedStream(SVC_HANDLE task, SVC_HANDLE view, const SVC_GUID* node,
                                          SVC_GUID* cursor, uint32_t* streamWord,
                                          uint32_t* capacity, SVC_GUID* forkPoints) {
  if (node == nullptr || cursor == nullptr || streamWord == nullptr || capacity == nullptr ||
      (*capacity != 0 && forkPoints == nullptr))
    return SVC_BAD_ARGUMENT;
  uint8_t body[STREAM_REQUEST_BYTES];
  bytes::PutU64(body, task);
  DtbPutObjectId(body + 8, *node);
  DtbPutObjectId(body + 24, *cursor);
  // Room for as many fork points as the caller can take: the count tells whether it is enough.
  std::vector<uint8_t> answer(STREAM_FORKS + 16 * static_cast<size_t>(*capacity));
  uint32_t received = 0;
  const uint32_t status = PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t) {
    DTB_REPLY reply{answer.data(), static_cast<uint32_t>(answer.size()), false};
    reply.received = &received;
    return PrvDtbRequest(connection, REQUEST_NEXT_STREAM, body, sizeof body, reply);
  });
  if (status != SVC_OK) return status;
  if (received < STREAM_FORKS) return SVC_BAD_ARGUMENT;
  const uint32_t count = bytes::GetU32(answer.data() + STREAM_COUNT);
  if (count > *capacity) {
    *capacity = count;
    return DTB_STATUS_CAPACITY;
  }
  if (received < STREAM_FORKS + 16u * count) return SVC_BAD_ARGUMENT;
  *capacity = count;
  *cursor = DtbGetObjectId(answer.data() + STREAM_ID);
  for (uint32_t i = 0; i < count; ++i)
    forkPoints[i] = DtbGetObjectId(answer.data() + STREAM_FORKS + 16 * i);
  *streamWord = bytes::GetU32(answer.data() + STREAM_WORD);
  return SVC_OK;
}

uint32_t EntGetTaskObjectFromHandle(SVC_HANDLE view, SVC_HANDLE task, _tagDTBOBJECT* object) {
  if (object == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t answer[DTB_OBJECT_MAX_BYTES] = {};
  uint32_t status = HandleRequest(view, REQUEST_TASK_OBJECT, task, answer, sizeof answer);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT decoded{};
  status = DtbClsGet_DTBOBJECT(answer, sizeof answer, &decoded, nullptr);
  if (status != SVC_OK) return status;
  DtbClsByteOrder_DTBOBJECT(&decoded);
  *object = decoded;
  return SVC_OK;
}

uint32_t EntGetTaskNameFromHandle(SVC_HANDLE view, SVC_HANDLE task, uint32_t size1, char* text1,
                                  uint32_t size2, char* text2, uint32_t size3, char* text3) {
  uint8_t answer[NAME_REPLY_BYTES] = {};
  const uint32_t status = HandleRequest(view, REQUEST_TASK_NAME, task, answer, sizeof answer);
  if (status != SVC_OK) return status;
  CopyText(answer, size1, text1);
  CopyText(answer + 2 * DTB_TASK_TEXT_BYTES, size2, text2);
  CopyText(answer + DTB_TASK_TEXT_BYTES, size3, text3);
  return SVC_OK;
}

uint32_t EntTaskLogCommandResult(SVC_HANDLE view, SVC_HANDLE task, uint32_t kind,
                                 const SVC_GUID* command, const SVC_GUID* host,
                                 const BVR_PREPOSTCMD_RESULT* result) {
  if (command == nullptr || host == nullptr || result == nullptr) return SVC_BAD_ARGUMENT;
  std::vector<uint8_t> body(RESULT_REQUEST_BYTES);
  bytes::PutU64(body.data(), task);
  DtbPutObjectId(body.data() + 8, *command);
  bytes::PutU32(body.data() + 24, kind);
  DtbPutObjectId(body.data() + 28, *host);
  uint32_t status =
      DtbClsPut_BVR_PREPOSTCMD_RESULT(result, DTB_COMMAND_RESULT_BYTES, body.data() + 44);
  if (status != SVC_OK) return status;
  return PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t) {
    return PrvDtbRequest(connection, REQUEST_COMMAND_RESULT, body.data(),
                         static_cast<uint32_t>(body.size()), DTB_REPLY{nullptr, 0, false});
  });
}
