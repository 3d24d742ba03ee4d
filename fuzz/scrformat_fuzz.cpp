// Fuzzes the two formatters report scripts feed their own texts and values to: the system
// module's "format" and the report stream class's "formatLine", each with an arbitrary format
// and up to nine arbitrary text or number arguments, run in a report context whose stream is a
// memory stream. Whatever the format asks for, only its own arguments are read and the line
// written stays within its bound.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dbcxscrhost_int.h"
#include "fuzz_script.h"
#include "scr/script.h"
#include "scrhost_int.h"
#include "sup/status.h"
#include "sup/stream.h"

namespace {

using fuzz_script::Require;

constexpr size_t kInputLimit = 1u << 12;
constexpr size_t kArguments = 9;
constexpr size_t kNumberDigits = 9;
// One line of the stream: its text and the stream's own framing.
constexpr uint32_t kStreamBound = 64 * 1024;

// The bytes as a script's string literal.
std::string Literal(const std::string& bytes) {
  std::string literal = "\"";
  for (char c : bytes) {
    if (c == '\\' || c == '"') literal += '\\';
    if (static_cast<unsigned char>(c) == 0xFF) continue;
    literal += c;
  }
  return literal + "\"";
}

// "#" and digits is a number argument, anything else a text.
std::string Argument(const std::string& piece) {
  if (piece.empty() || piece[0] != '#') return Literal(piece);
  std::string digits;
  for (size_t i = 1; i < piece.size() && digits.size() < kNumberDigits; ++i) {
    if (piece[i] >= '0' && piece[i] <= '9') digits += piece[i];
  }
  return digits.empty() ? "0" : digits;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_script::Initialize();
  Require(PrvSys_GeneralInit() == SVC_OK);
  Require(PrvStm_Init() == SVC_OK);
  Require(PrvRpt_Init() == SVC_OK);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kInputLimit) return 0;
  const bool line = (data[0] & 1) != 0;
  std::vector<std::string> pieces(1);
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      if (pieces.size() == kArguments + 1) break;
      pieces.emplace_back();
    } else {
      pieces.back() += static_cast<char>(data[i]);
    }
  }
  std::string call = (line ? "s.formatLine(" : "keep = format(") + Literal(pieces[0]);
  for (size_t i = 1; i < pieces.size(); ++i) call += ", " + Argument(pieces[i]);
  call += ");";
  const std::string source =
      "string keep;\nnumber main() {\n object r(\"rptObj\") = new();\n"
      " object s(\"stmObj\") = new();\n s.use(r.stream());\n s.sectionBegin(\"Lines\");\n " +
      call + "\n return 0;\n}\n";

  SVC_HANDLE stream = 0;
  Require(SvcAllocateMemoryStream(STREAM_TYPE_TEXT, 0, &stream) == SVC_OK);
  _tagSCR_CONTEXT* context = nullptr;
  Require(SeAllocateContext(&context) == SVC_OK);
  const SVC_GUID root{};
  if (SeCompileBlock(context, source.c_str()) == SVC_OK) {
    Require(SeRpt_SetScriptParameters(context, 0, const_cast<SVC_GUID*>(&root), 2, stream, nullptr,
                                      nullptr) == SVC_OK);
    SUP_IGNORE_STATUS(SeExecute(context));
  }
  Require(SeReleaseContext(context) == SVC_OK);
  uint32_t length = 0;
  Require(SvcGetStreamTextSize(stream, &length) == SVC_OK);
  Require(length < kStreamBound);
  Require(SvcReleaseMemoryStream(stream) == SVC_OK);
  return 0;
}
