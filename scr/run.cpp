// Compiling a source file or an in-memory block into a context, and the script runner that a
// program calls to compile, save, load and run a script as section "script" says. Report
// scripts' parameters are not served by this engine yet: that call answers 3.
#include <cstring>

#include "scr/script.h"
#include "scr/status.h"
#include "scrcompile_int.h"
#include "scrimage_int.h"
#include "scrsymbol_int.h"
#include "sup/format.h"
#include "sup/memory.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr TRACE_MESSAGE kTraceScript = 105;
constexpr const char* kSection = "script";
constexpr uint32_t kNameBytes = 4096;

struct Reserved {
  const char* name;
  uint32_t type;
};
// Created first in every compilation, so that their indexes are fixed.
constexpr Reserved kReserved[] = {
    {"numResult", SCR_DATA_NUMBER},          {"strResult", SCR_DATA_STRING},
    {"errResult", SCR_DATA_ERROR},           {"objResult", SCR_DATA_OBJECT},
    {"effAddr", SCR_DATA_EFFECTIVE_ADDRESS}, {"@strResult", SCR_DATA_STRING},
    {"@strResult", SCR_DATA_STRING},
};

void Release(void** block) {
  if (*block != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(*block));
  *block = nullptr;
}

// A context compiles from nothing: whatever image it held before goes.
void DropImage(_tagSCR_CONTEXT* context) {
  Release(reinterpret_cast<void**>(&context->code));
  Release(reinterpret_cast<void**>(&context->data));
  Release(reinterpret_cast<void**>(&context->dataSegment));
  Release(reinterpret_cast<void**>(&context->textIndex));
  context->codeCapacity = context->codeUsed = 0;
  context->dataCapacity = context->dataUsed = 0;
  context->dataSegmentCapacity = context->dataSegmentSize = 0;
  context->textIndexCapacity = context->textIndexUsed = 0;
  context->instructionCount = context->dataCount = 0;
  context->entryPoint = 0;
  context->sourceNameCount = 0;
  std::memset(context->scriptNames, 0, sizeof context->scriptNames);
  context->hasRun = 0;
  context->tokenValue = nullptr;
}

void TraceSizes(const _tagSCR_CONTEXT* context) {
  using UL = unsigned long;
  const UL code = context->instructionCount;
  const UL data = context->dataCount;
  const UL segment = context->dataSegmentSize;
  const UL stack = context->stackSize;
  Msg(kTraceScript, "Scr: Code size       : %ld (%ld bytes)", code, code * 16);
  Msg(kTraceScript, "     Variable size   : %ld (%ld bytes)", data, data * 20);
  Msg(kTraceScript, "     Data size       : %ld", segment);
  Msg(kTraceScript, "     Total size      : %ld", code * 16 + data * 20 + segment);
  Msg(kTraceScript, "     Stack size      : %ld (%ld bytes)", stack, stack * 20);
}

uint32_t LclCompile(_tagSCR_CONTEXT* context, const char* path, const char* text) {
  if (context == nullptr || (path == nullptr && text == nullptr)) return SVC_BAD_ARGUMENT;
  context->codePresent = 0;
  DropImage(context);
  PrvInitCompiler(context);
  uint32_t status = PrvInitLex(context);
  if (status == SVC_OK) status = PrvOpenScript(context, path, text);
  for (const Reserved& reserved : kReserved) {
    uint32_t index = 0;
    if (status == SVC_OK) status = PrvGenData(context, reserved.name, reserved.type, &index);
  }
  if (status == SVC_OK && yyparse(context) != 0) status = SCR_NO_CODE;
  if (status == SVC_OK) {
    context->codePresent = 1;
    context->stackSize = context->stackSlots;
    context->dataCount = context->dataUsed;
    context->instructionCount = context->codeUsed;
    SUP_IGNORE_STATUS(SeDisassemble(context));
    TraceSizes(context);
  }
  PrvDeinitLex(context);
  PrvDeinitCompiler(context);
  return status;
}

}  // namespace

uint32_t SeCompileFile(_tagSCR_CONTEXT* context, const char* path) {
  if (path == nullptr) return SVC_BAD_ARGUMENT;
  return LclCompile(context, path, nullptr);
}

uint32_t SeCompileBlock(_tagSCR_CONTEXT* context, const char* text) {
  if (text == nullptr) return SVC_BAD_ARGUMENT;
  return LclCompile(context, nullptr, text);
}

// The part after the last separator keeps everything up to its last "."; a name that would
// not fit is refused whole rather than cut.
uint32_t LclGetCompiledName(char* path, uint32_t size) {
  if (path == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  const size_t length = strnlen(path, size);
  if (length == size) return SVC_BAD_ARGUMENT;
  size_t start = 0;
  for (size_t i = 0; i < length; ++i) {
    if (path[i] == '/' || path[i] == '\\') start = i + 1;
  }
  size_t cut = length;
  for (size_t i = start; i < length; ++i) {
    if (path[i] == '.') cut = i;
  }
  const bool dotted = cut != length;
  const size_t needed = (dotted ? cut + 1 : length + 1) + 3 + 1;
  if (needed > size) return SVC_BUFFER_TOO_SMALL;
  if (!dotted) path[length] = '.';
  std::memcpy(path + (dotted ? cut + 1 : length + 1), "cmp", 4);
  return SVC_OK;
}

namespace {

struct Runner {
  _tagSCR_CONTEXT* context = nullptr;
  SVC_HANDLE profile = 0;
  bool verbose = false;
};

uint32_t CompileWithReport(Runner& runner, const char* name) {
  uint32_t status = SeCompileFile(runner.context, name);
  if (status != SVC_OK) {
    Txtprintf("Could not compile script %s\n", name);
    return status;
  }
  if (runner.verbose) {
    using UL = unsigned long;
    const _tagSCR_CONTEXT* c = runner.context;
    const UL code = c->instructionCount;
    const UL data = c->dataCount;
    const UL segment = c->dataSegmentSize;
    const UL stack = c->stackSize;
    Txtprintf("%s compilation complete\n", name);
    Txtprintf("   Code size       : %ld (%ld bytes)\n", code, code * 16);
    Txtprintf("   Variable size   : %ld (%ld bytes)\n", data, data * 20);
    Txtprintf("   Data size       : %ld\n", segment);
    Txtprintf("   Total size      : %ld\n\n", code * 16 + data * 20 + segment);
    Txtprintf("   Stack size      : %ld (%ld bytes)\n\n", stack, stack * 20);
  }
  return SVC_OK;
}

uint32_t ExecuteWithReport(Runner& runner, const char* name) {
  uint32_t result = SeExecute(runner.context);
  if (runner.verbose) {
    Txtprintf("%s execution complete, returning code (%ld)\n", name, static_cast<long>(result));
  }
  return result;
}

uint32_t Save(Runner& runner, const char* source) {
  char output[kNameBytes] = {};
  uint32_t status =
      SvcGetProfileString(runner.profile, kSection, "output", "", sizeof output, output);
  if (status != SVC_OK) return status;
  if (output[0] == '\0') {
    Txtsnprintf(output, sizeof output, "%s", source);
    status = LclGetCompiledName(output, sizeof output);
    if (status != SVC_OK) {
      Txtprintf("Could not save compiled script %s (%ld)\n", source, static_cast<long>(status));
      return status;
    }
  }
  status = SeSaveScript(runner.context, output);
  if (status != SVC_OK) {
    Txtprintf("Could not save compiled script %s (%ld)\n", output, static_cast<long>(status));
  }
  return status;
}

uint32_t RunSteps(Runner& runner, const char* defaultScript) {
  uint32_t verbose = 0;
  SUP_IGNORE_STATUS(SvcGetProfileYesNo(runner.profile, kSection, "verbose", 0, &verbose));
  runner.verbose = verbose != 0;
  runner.context->verbose = verbose;
  char name[kNameBytes] = {};
  uint32_t status = SvcGetProfileString(runner.profile, kSection, "compile", "", sizeof name, name);
  if (status != SVC_OK) return status;
  if (name[0] != '\0') {
    status = CompileWithReport(runner, name);
    return status != SVC_OK ? status : Save(runner, name);
  }
  status = SvcGetProfileString(runner.profile, kSection, "run", "", sizeof name, name);
  if (status != SVC_OK) return status;
  if (name[0] != '\0') {
    status = SeLoadScript(runner.context, name);
    if (status != SVC_OK) {
      Txtprintf("Could not load compiled script %s (%ld)\n", name, static_cast<long>(status));
      return status;
    }
    return ExecuteWithReport(runner, name);
  }
  status = SvcGetProfileString(runner.profile, kSection, "script",
                               defaultScript == nullptr ? "" : defaultScript, sizeof name, name);
  if (status != SVC_OK) return status;
  status = CompileWithReport(runner, name);
  return status != SVC_OK ? status : ExecuteWithReport(runner, name);
}

}  // namespace

uint32_t SeProcessCommandLineOptions(const char* defaultScript) {
  Runner runner;
  uint32_t status = SeAllocateContext(&runner.context);
  if (status != SVC_OK) return status;
  status = SvcOpenSystemProfile(&runner.profile);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SeReleaseContext(runner.context));
    return status;
  }
  uint32_t result = RunSteps(runner, defaultScript);
  SUP_IGNORE_STATUS(SvcCloseSystemProfile(runner.profile));
  SUP_IGNORE_STATUS(SeReleaseContext(runner.context));
  return result;
}
