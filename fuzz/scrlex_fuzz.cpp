// Fuzzes the script lexer with arbitrary blocks: every block ends in the end-of-input token
// after at most one token per byte, token texts stay inside their buffer, and identifiers and
// string literals keep texts that end inside the token strings.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel_int.h"
#include "scr/script.h"
#include "scrlex_int.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

constexpr size_t kInputLimit = 1u << 16;

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Require(OsdInitSemaphoreManager() == SVC_OK);
  Require(OsdInitMemoryManager() == SVC_OK);
  Require(PrvInitMemoryManager() == SVC_OK);
  Require(PrvInitHandleManager() == SVC_OK);
  Require(PrvInitSemaphoreManager() == SVC_OK);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kInputLimit) return 0;
  // A block ends at its first NUL, as a text handed over by a program does.
  const std::string block(reinterpret_cast<const char*>(data), size);
  _tagSCR_CONTEXT* context = nullptr;
  Require(SeAllocateContext(&context) == SVC_OK);
  Require(PrvInitLex(context) == SVC_OK);
  Require(PrvOpenScript(context, nullptr, block.c_str()) == SVC_OK);
  size_t tokens = 0;
  for (;;) {
    SCR_TOKEN_VALUE value{};
    int code = yylex(&value, context);
    Require(std::memchr(context->tokenText, '\0', sizeof context->tokenText) != nullptr);
    Require((value.lineWord >> 24) == 1);
    if (code == SCR_TOKEN_END) break;
    // A character of its own is no letter, digit, quote, blank or byte outside the language.
    if (code < SCR_TOKEN_INCLUDE) {
      Require(code > 0 && code < 0x80 && std::strchr(" \t\r\n\"_", code) == nullptr);
      Require(!std::isalnum(code));
    } else {
      Require(code <= SCR_TOKEN_THROW);
    }
    if (code == SCR_TOKEN_IDENTIFIER || code == SCR_TOKEN_STRING_LITERAL) {
      Require(value.value < context->tokenStringUsed);
      Require(std::memchr(PrvGetString(context, &value), '\0',
                          context->tokenStringUsed - value.value) != nullptr);
    }
    Require(++tokens <= size + 1);
  }
  Require(context->sourceDepth == 0);
  PrvDeinitLex(context);
  Require(SeReleaseContext(context) == SVC_OK);
  return 0;
}
