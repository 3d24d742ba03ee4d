// Script and report objects run on this machine: the object's script text is copied from its
// hive into a file of its own in the scripts directory, compiled and run by the script engine,
// and the file is removed after the run. Each run creates its file exclusively under a unique
// name, so concurrent runs and prints never compile or remove each other's script; the text is
// the object's own and nothing a caller passes is ever made part of it.
#include <atomic>
#include <cstring>

#include "dbcxscript_int.h"
#include "dtb/control.h"
#include "dtb/hive.h"
#include "dtb/objectid.h"
#include "dtb/render.h"
#include "file_int.h"
#include "sup/file.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/thread.h"

namespace {

constexpr char kScriptTag[] = "Dtb: Script";
constexpr char kThreadName[] = "Dtb: Script";
constexpr char kFileName[] = "tempscr.scr";
constexpr uint32_t kPathBytes = 1024;

enum : uint32_t {
  MSG_PRINT_PREPARING = 0x280168,
  MSG_PRINT_RUNNING = 0x280169,
  MSG_PRINT_DONE = 0x28016A,
  ARG_OBJECT = 0,
  ARG_VIEW = 1,
  ARG_FILE = 2,
  THREAD_ARGUMENTS = 3,
};

constexpr DTB_SCRIPT_ENGINE kScriptEngine = {SeAllocateContext, SeReleaseContext, SeCompileFile,
                                             SeExecute, SeRpt_SetScriptParameters};

std::atomic<const DTB_SCRIPT_ENGINE*> gEngine{&kScriptEngine};

const DTB_SCRIPT_ENGINE& Engine() {
  return *gEngine.load();
}

// The script's file once it exists: its name in the scripts directory, and its full path, by
// which it is compiled, so that no file of the same name elsewhere (the working directory is
// the compiler's first try) is ever taken for it.
struct ScriptFile {
  char name[kPathBytes];
  char path[kPathBytes];
};

const char* BaseName(const char* path) {
  const char* base = std::strrchr(path, '/');
  return base != nullptr ? base + 1 : path;
}

uint32_t WriteAll(int32_t descriptor, const uint8_t* data, uint32_t size) {
  uint32_t done = 0;
  while (done < size) {
    SVC_QWORD offset{};
    offset.low = done;
    uint32_t count = size - done;
    const uint32_t status = OsdWriteFileAt(descriptor, &offset, data + done, &count);
    if (status != SVC_OK) return status;
    if (count == 0) return SVC_SHORT_WRITE;
    done += count;
  }
  return SVC_OK;
}

// Creates the file exclusively (mode 0600) under a unique name beside the shared one and
// writes the text; on failure no file is left.
uint32_t CreateScriptFile(const uint8_t* text, uint32_t size, ScriptFile* file) {
  char path[kPathBytes];
  uint32_t status = SvcGetPathName(PATH_MAP_SCRIPTS, kFileName, sizeof path, path);
  if (status != SVC_OK) return status;
  char unique[kPathBytes];
  int32_t descriptor = 0;
  status = OsdCreateUniqueFile(path, sizeof unique, unique, &descriptor);
  if (status != SVC_OK) return status;
  status = WriteAll(descriptor, text, size);
  const uint32_t closed = OsdCloseFile(descriptor, 0);
  if (status == SVC_OK) status = closed;
  std::memcpy(file->path, unique, std::strlen(unique) + 1);
  const char* base = BaseName(unique);
  std::memmove(file->name, base, std::strlen(base) + 1);
  if (status != SVC_OK) SUP_IGNORE_STATUS(SvcDeleteFile(PATH_MAP_SCRIPTS, file->name));
  return status;
}

void RemoveScriptFile(const char* name) {
  SUP_IGNORE_STATUS(SvcDeleteFile(PATH_MAP_SCRIPTS, name));
}

// Reads the whole of the object's script hive into a file of its own.
uint32_t CopyScript(SVC_HANDLE view, const SVC_GUID& objectId, ScriptFile* file) {
  uint64_t hive = 0;
  uint32_t status =
      EntOpenObjectHive(view, &objectId, DTB_SCRIPT_HIVE, DTB_SCRIPT_HIVE_MODE, &hive);
  if (status != SVC_OK) return status;
  uint32_t size = 0;
  void* text = nullptr;
  status = EntGetObjectHiveSize(view, &objectId, hive, &size);
  if (status == SVC_OK) status = SvcAllocateMemory(size == 0 ? 1 : size, 0, kScriptTag, &text);
  if (status == SVC_OK) status = EntReadObjectHive(view, &objectId, hive, 0, size, text);
  if (status == SVC_OK) status = CreateScriptFile(static_cast<const uint8_t*>(text), size, file);
  if (text != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(text));
  const uint32_t closed = EntCloseObjectHive(view, &objectId, hive);
  if (status == SVC_OK && closed != SVC_OK) {
    RemoveScriptFile(file->name);
    status = closed;
  }
  return status;
}

uint32_t ScriptThread(uint32_t count, SVC_VARIANT* arguments) {
  if (count != THREAD_ARGUMENTS) return SVC_BAD_ARGUMENT;
  auto* name = static_cast<char*>(arguments[ARG_FILE].value.pointer);
  const DTB_SCRIPT_ENGINE& engine = Engine();
  _tagSCR_CONTEXT* context = nullptr;
  uint32_t status = engine.allocateContext(&context);
  if (status == SVC_OK) status = engine.compileFile(context, name);
  if (status == SVC_OK) status = engine.execute(context);
  // The file goes before the context, so a run has left nothing behind once its context is
  // released.
  RemoveScriptFile(BaseName(name));
  if (context != nullptr) SUP_IGNORE_STATUS(engine.releaseContext(context));
  SUP_IGNORE_STATUS(SvcReleaseMemory(name));
  return status;
}

SVC_VARIANT Text(uint32_t message) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_PUTF8;
  variant.value.text = SvcGetMessagePtr(message);
  return variant;
}

uint32_t Progress(DTB_PRINT_CALLBACK callback, uint32_t phase, uint32_t message, void* user) {
  const SVC_VARIANT text = Text(message);
  return callback(phase, &text, user);
}

// Steps 2 to 5 of a print; the stream and the context are left for the caller to release.
struct Print {
  SVC_HANDLE view;
  const SVC_GUID* reportId;
  _tagDTBRPTOPT* options;
  const SVC_PRINTER_SETUP* printer;
  DTB_PRINT_CALLBACK callback;
  void* user;
  ScriptFile file;
  bool fileWritten;
  SVC_HANDLE stream;
  _tagSCR_CONTEXT* context;
};

uint32_t RunPrint(Print* p) {
  uint32_t status = CopyScript(p->view, *p->reportId, &p->file);
  if (status != SVC_OK) return status;
  p->fileWritten = true;
  const _tagDTBPRP_REPORT& report = p->options->report;
  const SVC_PRINT_RANGE pages = {report.copies, report.startPage, report.endPage};
  status =
      EntAllocatePrinterStream(p->view, p->options->streamOptions, p->printer, &pages, &p->stream);
  if (status != SVC_OK) return status;
  const DTB_SCRIPT_ENGINE& engine = Engine();
  status = engine.allocateContext(&p->context);
  if (status == SVC_OK) status = engine.compileFile(p->context, p->file.path);
  if (status == SVC_OK) {
    status = engine.setReportParameters(p->context, p->view, &p->options->report.baseObjectId,
                                        report.reportType, p->stream, p->callback, p->user);
  }
  if (status == SVC_OK)
    status = Progress(p->callback, DTB_PRINT_PHASE_PROGRESS, MSG_PRINT_RUNNING, p->user);
  if (status == SVC_OK) status = engine.execute(p->context);
  if (status == SVC_OK)
    status = Progress(p->callback, DTB_PRINT_PHASE_PROGRESS, MSG_PRINT_DONE, p->user);
  return status;
}

}  // namespace

void PrvSetScriptEngine(const DTB_SCRIPT_ENGINE* engine) {
  gEngine.store(engine != nullptr ? engine : &kScriptEngine);
}

uint32_t PrvRunScriptObject(SVC_HANDLE view, const SVC_GUID& objectId) {
  ScriptFile file{};
  uint32_t status = CopyScript(view, objectId, &file);
  if (status != SVC_OK) return status;
  const size_t length = std::strlen(file.path) + 1;
  void* name = nullptr;
  status = SvcAllocateMemory(static_cast<uint32_t>(length), 0, kScriptTag, &name);
  if (status != SVC_OK) {
    RemoveScriptFile(file.name);
    return status;
  }
  std::memcpy(name, file.path, length);
  SVC_VARIANT arguments[THREAD_ARGUMENTS] = {};
  arguments[ARG_OBJECT].type = SVC_VT_GUID;
  arguments[ARG_OBJECT].value.guid = objectId;
  arguments[ARG_VIEW].type = SVC_VT_HANDLE;
  arguments[ARG_VIEW].value.handle = view;
  arguments[ARG_FILE].type = SVC_VT_PUTF8;
  arguments[ARG_FILE].value.pointer = name;
  status = SvcAllocateThread(ScriptThread, kThreadName, 0, THREAD_ARGUMENTS, arguments);
  if (status != SVC_OK) {
    RemoveScriptFile(file.name);
    SUP_IGNORE_STATUS(SvcReleaseMemory(name));
  }
  return status;
}

uint32_t EntPrintReport(SVC_HANDLE view, const SVC_GUID* reportId, _tagDTBRPTOPT* reportOptions,
                        const SVC_PRINTER_SETUP* printer, DTB_PRINT_CALLBACK callback, void* user) {
  if (reportId == nullptr || reportOptions == nullptr || callback == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  Print p{view, reportId, reportOptions, printer, callback, user, {}, false, 0, nullptr};
  uint32_t status = Progress(callback, DTB_PRINT_PHASE_START, MSG_PRINT_PREPARING, user);
  if (status == SVC_OK) status = RunPrint(&p);
  if (p.context != nullptr) SUP_IGNORE_STATUS(Engine().releaseContext(p.context));
  if (p.stream != 0) {
    if (status != SVC_OK) SUP_IGNORE_STATUS(EntCancelStream(p.stream));
    const uint32_t released = EntReleasePrinterStream(p.stream);
    if (status == SVC_OK) status = released;
  }
  if (p.fileWritten) RemoveScriptFile(p.file.name);
  const uint32_t ended = callback(DTB_PRINT_PHASE_END, nullptr, user);
  if (status == SVC_OK) status = ended;
  return status == SVC_STOP_REQUESTED ? SVC_OK : status;
}
