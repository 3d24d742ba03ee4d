// Fuzzes the compiled-script loader with arbitrary files: a load answers a status and keeps no
// code unless the whole file holds; a loaded image is listed and run under an instruction
// budget, the run ends with a status, and an image that has run is not saved again.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_script.h"
#include "scr/script.h"
#include "scr/status.h"
#include "screngine_int.h"
#include "sup/memory.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace {

using fuzz_script::Require;

constexpr size_t kInputLimit = 1u << 16;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_script::Initialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kInputLimit) return 0;
  fuzz_script::WriteFile(std::string(fuzz_script::Folder()) + "/x.cmp", data, size);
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
