// Fuzzes the script compiler with arbitrary sources: a block, or a file with the sources it
// includes beside it in the scripts directory. A compilation answers a status, keeps code only
// when it succeeded, and a compiled image is listed, run under an instruction budget, saved and
// loaded back.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_script.h"
#include "scr/script.h"
#include "scr/status.h"
#include "scrcontext_int.h"
#include "screngine_int.h"
#include "sup/memory.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace {

using fuzz_script::Require;

constexpr size_t kInputLimit = 1u << 16;
// Parts of an input: the main source, then the sources "1.scr", "2.scr", ... it may include.
constexpr char kSeparator[] = "\n//--\n";
constexpr int kMaxIncludes = 4;

void WriteSource(const std::string& path, const std::string& text) {
  fuzz_script::WriteFile(path, text.data(), text.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_script::Initialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kInputLimit) return 0;
  // The first byte chooses a block or a file; a block ends at its first NUL.
  const bool asFile = (data[0] & 1) != 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string main = input;
  size_t at = input.find(kSeparator);
  if (at != std::string::npos) {
    main = input.substr(0, at);
    std::string rest = input.substr(at + sizeof kSeparator - 1);
    for (int part = 1; part <= kMaxIncludes; ++part) {
      size_t end = rest.find(kSeparator);
      WriteSource(std::string(fuzz_script::Folder()) + "/" + std::to_string(part) + ".scr", rest.substr(0, end));
      if (end == std::string::npos) break;
      rest = rest.substr(end + sizeof kSeparator - 1);
    }
  }
  _tagSCR_CONTEXT* context = nullptr;
  Require(SeAllocateContext(&context) == SVC_OK);
  uint32_t status = SVC_OK;
  if (asFile) {
    WriteSource(std::string(fuzz_script::Folder()) + "/main.scr", main);
    status = SeCompileFile(context, "main");
  } else {
    status = SeCompileBlock(context, main.c_str());
  }
  Require((status == SVC_OK) == (context->codePresent == 1));
  Require(context->sourceDepth == 0);
  if (status == SVC_OK) {
    Require(context->entryPoint > 0 && context->entryPoint < context->instructionCount);
    Require(SeSaveScript(context, "out.cmp") == SVC_OK);
    _tagSCR_CONTEXT* loaded = nullptr;
    Require(SeAllocateContext(&loaded) == SVC_OK);
    Require(SeLoadScript(loaded, "out.cmp") == SVC_OK);
    Require(SeReleaseContext(loaded) == SVC_OK);
    Require(SeDisassemble(context) == SVC_OK);
    SUP_IGNORE_STATUS(SeExecute(context));
  } else {
    Require(SeExecute(context) == SCR_NO_CODE);
  }
  Require(SeReleaseContext(context) == SVC_OK);
  return 0;
}
