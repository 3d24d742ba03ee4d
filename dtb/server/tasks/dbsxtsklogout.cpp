// The finished task log leaves the catalog: saved to a file of the log directory, mailed and
// printed as the job's log options ask, and the job's start and end go to the system log.
//
// The stream work runs with the task lock given up, so signals are not held up while a file,
// a mail server or a printer is served; the database lock is taken only around the mail's
// hand-over, the printer's settings and the system-log decision.
#include <cstring>

#include "dbsxalert_int.h"
#include "dbsxjlog_int.h"
#include "dbsxredir_int.h"
#include "dbsxtsklist_int.h"
#include "dbsxtsklog_int.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "dtb/printer.h"
#include "dtb/render.h"
#include "dtb/texts.h"
#include "sup/bytes.h"
#include "sup/file.h"
#include "sup/format.h"
#include "sup/macro.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/stream.h"
#include "sup/syslog.h"
#include "sup/trace.h"

namespace {

// Log options (property 0x10203, 800 bytes): 0 u32 options word; 4 log file name (512 bytes);
// 516 mail recipients (256 bytes); 772 printer object id; 788 copies, first and last page.
enum : uint32_t {
  OPTIONS_WORD = 0,
  OPTIONS_NAME = 4,
  OPTIONS_NAME_BYTES = 512,
  OPTIONS_RECIPIENTS = 516,
  OPTIONS_RECIPIENTS_BYTES = 256,
  OPTIONS_PRINTER = 772,
  OPTIONS_PRINT_VALUES = 788,
  SAVE_FORMAT_MASK = 0xF00,
  SAVE_FORMAT_XML = 0x200,
  SAVE_FORMAT_CSV = 0x400,
  SAVE_FORMAT_TEXT = 0x800,
  MAIL_FORMAT_MASK = 0x30000,
  MAIL_FORMAT_TEXT = 0x20000,
  PRINT_LOG = 0x1000000,
  PAGE_JOB_LOG = 0x4101F000,
  PAGE_STATUS = 0x41010001,
  PRINTER_OS_THIS_NODE = 0xFFFFFFFF,
  EVENT_TEXT_BYTES = 256,
  CLASS_JOB_COPY_SECOND = 0x35E,
  MSG_LOG_OUTPUT = 0x1E0054,
  MSG_EVENT_START = 0x1E0086,
};

struct LogOptions {
  uint32_t word;
  bool nameTerminated;
  char name[OPTIONS_NAME_BYTES];
  bool recipientsTerminated;
  char recipients[OPTIONS_RECIPIENTS_BYTES];
  SVC_GUID printer;
  SVC_PRINT_RANGE range;
};

// A text field is taken only when it ends inside its field.
bool GetText(const uint8_t* at, uint32_t bytes, char* text) {
  const bool terminated = std::memchr(at, 0, bytes) != nullptr;
  std::memcpy(text, at, bytes);
  if (!terminated) text[0] = '\0';
  return terminated;
}

void DecodeLogOptions(const uint8_t* stored, LogOptions* options) {
  options->word = bytes::GetU32(stored + OPTIONS_WORD);
  options->nameTerminated = GetText(stored + OPTIONS_NAME, OPTIONS_NAME_BYTES, options->name);
  options->recipientsTerminated =
      GetText(stored + OPTIONS_RECIPIENTS, OPTIONS_RECIPIENTS_BYTES, options->recipients);
  options->printer = DtbGetObjectId(stored + OPTIONS_PRINTER);
  options->range.copies = bytes::GetU32(stored + OPTIONS_PRINT_VALUES);
  options->range.firstPage = bytes::GetU32(stored + OPTIONS_PRINT_VALUES + 4);
  options->range.lastPage = bytes::GetU32(stored + OPTIONS_PRINT_VALUES + 8);
}

uint32_t SaveKind(uint32_t word) {
  switch (word & SAVE_FORMAT_MASK) {
    case SAVE_FORMAT_XML:
      return STREAM_TYPE_XML;
    case SAVE_FORMAT_CSV:
      return STREAM_TYPE_CSV;
    case SAVE_FORMAT_TEXT:
      return STREAM_TYPE_TEXT;
    default:
      return STREAM_TYPE_HTML;
  }
}

// A memory stream of the task's login, released on every path.
class MemoryStream {
 public:
  MemoryStream() = default;
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  ~MemoryStream() {
    if (handle_ != 0) SUP_IGNORE_STATUS(EntReleaseMemoryStream(handle_));
  }
  uint32_t Allocate(const DTBTASK* task, uint32_t kind) {
    return EntAllocateMemoryStream(task->clientView, kind, 0, &handle_);
  }
  SVC_HANDLE handle() const { return handle_; }

 private:
  SVC_HANDLE handle_ = 0;
};

uint32_t Render(const DTBTASK* task, SVC_HANDLE stream, uint32_t page) {
  return EntRenderProperty(stream, &task->jobId, page, nullptr, 0, nullptr);
}

uint32_t RenderLog(const DTBTASK* task, SVC_HANDLE stream) {
  return Render(task, stream, PAGE_JOB_LOG + task->logNumber);
}

uint32_t StreamText(SVC_HANDLE stream, uint32_t* length, const char** text) {
  const uint32_t status = SvcGetStreamTextSize(stream, length);
  return status != SVC_OK ? status : SvcGetStreamTextPointer(stream, text);
}

// A plain file name beneath the log directory: no separator of either kind, not "." or "..",
// and no link leading out. The native path goes to `path`.
uint32_t CheckLogFileName(const char* name, uint32_t size, char* path) {
  if (name[0] == '\0' || std::strpbrk(name, "/\\") != nullptr || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0)
    return SVC_BAD_PATH;
  return SvcGetCheckedPathName(PATH_MAP_LOG, name, size, path) == SVC_OK ? uint32_t{SVC_OK}
                                                                         : uint32_t{SVC_BAD_PATH};
}

// The file is written whole beside its old content and renamed over it, so a failed save never
// leaves half a log nor destroys the previous one.
uint32_t SaveLog(DTBTASK* task, const LogOptions& options) SUP_REQUIRES(task->pMutex) {
  char name[OPTIONS_NAME_BYTES];
  std::memcpy(name, options.name, sizeof name);
  // A name a client set expands only the built-in placeholders (the date, the time).
  uint32_t status =
      options.nameTerminated ? SvcExpandBuiltInString(sizeof name, name) : uint32_t{SVC_BAD_PATH};
  char path[SVC_PATH_BYTES];
  if (status == SVC_OK) status = CheckLogFileName(name, sizeof path, path);
  if (status != SVC_OK) {
    Msg(DTB_TASK_TRACE, "Tsk: Log file name \"%s\" of %s refused", name, task->name);
    return SVC_BAD_PATH;
  }
  return PrvWithoutTaskLock(task, [&] {
    MemoryStream stream;
    uint32_t status = stream.Allocate(task, SaveKind(options.word));
    if (status == SVC_OK) status = RenderLog(task, stream.handle());
    uint32_t length = 0;
    const char* text = nullptr;
    if (status == SVC_OK) status = StreamText(stream.handle(), &length, &text);
    if (status != SVC_OK) return status;
    SVC_QWORD size{};
    SUP_IGNORE_STATUS(SvcSetQword(0, length, &size));
    return SvcReplaceFileContents(PATH_MAP_NONE, path, &size, text);
  });
}

uint32_t MailLog(DTBTASK* task, const LogOptions& options) SUP_REQUIRES(task->pMutex) {
  if (!options.recipientsTerminated) return SVC_BAD_ARGUMENT;
  const uint32_t kind = (options.word & MAIL_FORMAT_MASK) == MAIL_FORMAT_TEXT
                            ? STREAM_TYPE_TEXT_SPACED
                            : STREAM_TYPE_HTML_MAIL;
  return PrvWithoutTaskLock(task, [&] {
    MemoryStream stream;
    uint32_t status = stream.Allocate(task, kind);
    if (status == SVC_OK) status = RenderLog(task, stream.handle());
    if (status != SVC_OK) return status;
    return PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
      return DtbClsSendEmailStream(options.recipients, stream.handle());
    });
  });
}

uint32_t PrintLog(DTBTASK* task, const LogOptions& options) SUP_REQUIRES(task->pMutex) {
  uint8_t record[DTB_PRINTER_RECORD_BYTES] = {};
  uint32_t status = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsGetPrinterInfo(&task->request, &options.printer,
                                static_cast<int32_t>(PRINTER_OS_THIS_NODE), record);
  });
  if (status != SVC_OK) return status;
  SVC_PRINTER_SETUP setup{};
  status = DtbDecodePrinterRecord(record, sizeof record, &setup);
  if (status != SVC_OK) return status;
  return PrvWithoutTaskLock(task, [&] {
    SVC_HANDLE stream = 0;
    const uint32_t made =
        EntAllocatePrinterStream(task->clientView, 0, &setup, &options.range, &stream);
    if (made != SVC_OK) return made;
    const uint32_t rendered = RenderLog(task, stream);
    if (rendered != SVC_OK) SUP_IGNORE_STATUS(EntCancelStream(stream));
    // The release prints what was not cancelled.
    const uint32_t released = EntReleasePrinterStream(stream);
    return rendered != SVC_OK ? rendered : released;
  });
}

bool StartIsLogged(uint32_t jobClass) {
  return jobClass == CNT_JOB_BACKUP || jobClass == CNT_JOB_COPY ||
         jobClass == CLASS_JOB_COPY_SECOND;
}

bool ShouldBeLogged(uint32_t flag) {
  PrvDatabaseGuard lock;
  return lock.held() && DtbShouldAlertBeLogged(flag) != 0;
}

}  // namespace

uint32_t PrvTSKOutputAndSendLog(DTBTASK* task) {
  if (task == nullptr) return SVC_BAD_ARGUMENT;
  LogOptions options{};
  DecodeLogOptions(task->logOptions, &options);
  // Every step is tried; the first failure stays the result, so a later step that works does
  // not hide it.
  uint32_t first = SVC_OK;
  const auto keep = [&](uint32_t status) {
    if (status == SVC_OK) return;
    Msg(DTB_TASK_TRACE, "Tsk: Unable to output log %e", status);
    if (first == SVC_OK) first = status;
  };
  if ((options.word & SAVE_FORMAT_MASK) != 0) keep(SaveLog(task, options));
  if (!options.recipientsTerminated || options.recipients[0] != '\0') keep(MailLog(task, options));
  if ((options.word & PRINT_LOG) != 0 && EntCheckObjectId(&options.printer) == SVC_OK)
    keep(PrintLog(task, options));
  return first;
}

uint32_t PrvTSKLogEventStart(DTBTASK* task) {
  if (task == nullptr) return SVC_BAD_ARGUMENT;
  if (!StartIsLogged(task->jobClass)) return SVC_OK;
  if (DtbShouldAlertBeLogged(DTB_ALERT_INFORMATION) == 0) return SVC_OK;
  char text[EVENT_TEXT_BYTES] = {};
  Txtsnprintf(text, sizeof text, SvcGetMessagePtr(MSG_EVENT_START), EntGetJobType(task->jobClass),
              task->name);
  const uint32_t status = SvcLogAlertEvent(nullptr, SVC_ALERT_INFORMATIONAL, text);
  if (status != SVC_OK)
    Msg(DTB_TASK_TRACE, "Tsk: Unable to log the start of %s %e", task->name, status);
  return status;
}

uint32_t PrvTSKLogEventEnd(DTBTASK* task) {
  if (task == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t flag =
      task->figures.completionCode != 0 ? SVC_ALERT_ERROR : SVC_ALERT_INFORMATIONAL;
  if (!ShouldBeLogged(flag)) return SVC_OK;
  const uint32_t status = PrvWithoutTaskLock(task, [&] {
    MemoryStream stream;
    uint32_t status = stream.Allocate(task, STREAM_TYPE_TEXT);
    if (status == SVC_OK) status = Render(task, stream.handle(), PAGE_STATUS);
    uint32_t length = 0;
    const char* text = nullptr;
    if (status == SVC_OK) status = StreamText(stream.handle(), &length, &text);
    return status != SVC_OK ? status : SvcLogAlertEvent(nullptr, flag, text);
  });
  if (status != SVC_OK) Msg(DTB_TASK_TRACE, "Tsk: Unable to output log %e", status);
  return status;
}

void PrvTSKCloseLog(DTBTASK* task) {
  if (task == nullptr || task->log == 0) return;
  const uint32_t finalized = PrvTSKFinalizeLog(task);
  if (finalized != SVC_OK)
    Msg(DTB_TASK_TRACE, "Tsk: Closing block of %s not written %e", task->name, finalized);
  // Output comes before the close, so a failed output is a line of the log it failed to send.
  const uint32_t output = PrvTSKOutputAndSendLog(task);
  const uint32_t closed = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    if (output != SVC_OK)
      SUP_IGNORE_STATUS(DtbClsLogStringError(&task->request, task->log, DTB_LOG_SECTION_JOB, output,
                                             SvcGetMessagePtr(MSG_LOG_OUTPUT)));
    const uint32_t released = DtbClsReleaseLog(&task->request, task->log);
    task->log = 0;
    return released;
  });
  if (closed != SVC_OK) Msg(DTB_TASK_TRACE, "Tsk: Log of %s not closed %e", task->name, closed);
  SUP_IGNORE_STATUS(PrvTSKLogEventEnd(task));
}
