// Fuzzes the compiled-script loader with arbitrary files: a load answers a status and keeps no
// code unless the whole file holds; a loaded image is listed and run under an instruction
// budget, the run ends with a status, and an image that has run is not saved again.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kernel_int.h"
#include "scr/script.h"
#include "scr/status.h"
#include "screngine_int.h"
#include "sup/memory.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace {

constexpr size_t kInputLimit = 1u << 16;
// One instruction may copy a text of up to 16 MiB: a thousand of them stay well inside
// libFuzzer's unit time-out under the sanitizers, however the image loops.
constexpr uint32_t kInstructionBudget = 1000;

char g_folder[] = "/tmp/krscrloadXXXXXX";

void RemoveFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(g_folder, ignored);
}

void Require(bool condition) {
  if (!condition) std::abort();
}

void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  Require(file != nullptr);
  Require(size == 0 || std::fwrite(data, 1, size, file) == size);
  Require(std::fclose(file) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Require(OsdInitSemaphoreManager() == SVC_OK);
  Require(OsdInitMemoryManager() == SVC_OK);
  Require(PrvInitMemoryManager() == SVC_OK);
  Require(PrvInitHandleManager() == SVC_OK);
  Require(PrvInitSemaphoreManager() == SVC_OK);
  Require(mkdtemp(g_folder) != nullptr);
  std::atexit(&RemoveFolder);
  Require(SvcSetPathMap(PATH_MAP_SCRIPTS, g_folder) == SVC_OK);
  PrvSetInstructionLimit(kInstructionBudget);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kInputLimit) return 0;
  WriteBytes(std::string(g_folder) + "/x.cmp", data, size);
  _tagSCR_CONTEXT* context = nullptr;
  Require(SeAllocateContext(&context) == SVC_OK);
  uint32_t status = SeLoadScript(context, "x");
  if (status == SVC_OK) {
    Require(SeDisassemble(context) == SVC_OK);
    SUP_IGNORE_STATUS(SeExecute(context));
    Require(SeSaveScript(context, "y.cmp") == SVC_BAD_ARGUMENT);
  } else {
    Require(SeExecute(context) == SCR_NO_CODE);
  }
  Require(SeReleaseContext(context) == SVC_OK);
  return 0;
}
