// Tests of the compiler: the image a small script compiles to and its file, what compiled
// scripts compute when run, the instructions of the statements that patch jumps, every compile
// error with its line, and sources included from the scripts directory.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "scr/script.h"
#include "scr/status.h"
#include "scrcompile_int.h"
#include "scrcontext_int.h"
#include "scrimage_int.h"
#include "scripts_tree.h"
#include "sup/event.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

std::vector<std::string> g_compileLines;
std::vector<std::string> g_runLines;

uint32_t OnScriptEvent(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  if (eventId == SVC_EVENT_SCRIPT_COMPILE_ERROR) {
    g_compileLines.emplace_back(arguments[1].value.text);
  } else if (eventId == SVC_EVENT_SCRIPT_RUN_ERROR) {
    g_runLines.emplace_back(arguments[1].value.text);
  } else {
    return SVC_NOT_HANDLED;
  }
  return SVC_OK;
}

std::string Sha256(const Bytes& bytes) {
  unsigned char digest[32] = {};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char two[3] = {};
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

struct Op {
  uint32_t opcode;
  uint32_t operand1;
  uint32_t operand2;
  bool operator==(const Op&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Op& op) {
  return out << "{" << op.opcode << ", 0x" << std::hex << op.operand1 << ", 0x" << op.operand2
             << std::dec << "}";
}

class CompilerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(tree_.Start());
    ASSERT_EQ(SvcAllocateEventHandlerEx(OnScriptEvent, "Test: Script errors",
                                        SVC_EVENT_GROUP_SCRIPTS, 0, 0, nullptr, &handler_),
              SVC_OK);
    g_compileLines.clear();
    g_runLines.clear();
    ASSERT_EQ(SeAllocateContext(&context_), SVC_OK);
  }
  void TearDown() override {
    if (context_ != nullptr) {
      EXPECT_EQ(SeReleaseContext(context_), SVC_OK);
    }
    EXPECT_EQ(SvcReleaseEventHandler(handler_), SVC_OK);
  }

  uint32_t Compile(const std::string& source) { return SeCompileBlock(context_, source.c_str()); }

  // Compiles into a fresh context and runs it; the run's result.
  uint32_t Run(const std::string& source) {
    EXPECT_EQ(SeReleaseContext(context_), SVC_OK);
    EXPECT_EQ(SeAllocateContext(&context_), SVC_OK);
    uint32_t status = Compile(source);
    EXPECT_EQ(status, SVC_OK) << source << (g_compileLines.empty() ? "" : "\n" + g_compileLines[0]);
    if (status != SVC_OK) return status;
    return SeExecute(context_);
  }

  std::vector<Op> Code(uint32_t from, uint32_t count) const {
    std::vector<Op> ops;
    for (uint32_t i = from; i < from + count && i < context_->instructionCount; ++i) {
      const _tagSCR_INSTRUCTION& in = context_->code[i];
      ops.push_back({in.opcode, in.operand1, in.operand2});
    }
    return ops;
  }

  // The first instruction with the opcode at or after `from`.
  uint32_t Find(uint32_t opcode, uint32_t from = 1) const {
    for (uint32_t i = from; i < context_->instructionCount; ++i) {
      if (context_->code[i].opcode == opcode) return i;
    }
    return 0;
  }

  Bytes Read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  void Write(const std::string& name, const std::string& text) const {
    fs::create_directories((tree_.Scripts() / name).parent_path());
    std::ofstream(tree_.Scripts() / name, std::ios::binary) << text;
  }

  ScriptsTree tree_;
  SVC_HANDLE handler_ = 0;
  _tagSCR_CONTEXT* context_ = nullptr;
};

TEST_F(CompilerTest, TheSumOfTwoLiteralsCompilesToTheGoldenImageAndFile) {
  ASSERT_EQ(Compile("number main() { return 2 + 3; }"), SVC_OK);
  EXPECT_EQ(context_->entryPoint, 5u);
  EXPECT_EQ(context_->instructionCount, 8u);
  EXPECT_EQ(context_->dataCount, 10u);
  EXPECT_EQ(context_->stackSize, 1024u);
  const std::vector<Op> golden = {
      {SCR_OP_ENTER, 0, 0},        {SCR_OP_NUM_ADD, 8, 9}, {SCR_OP_RET, 0, 0}, {SCR_OP_RET, 0, 0},
      {SCR_OP_CALL_ADDRESS, 1, 0}, {SCR_OP_ERR_SET, 3, 1}, {SCR_OP_END, 0, 0},
  };
  EXPECT_EQ(Code(1, 7), golden);
  for (uint32_t i = 1; i < 8; ++i) EXPECT_EQ(context_->code[i].lineWord, 0x01000001u) << i;

  ASSERT_EQ(SeSaveScript(context_, "golden.cmp"), SVC_OK);
  const Bytes file = Read(tree_.Scripts() / "golden.cmp");
  ASSERT_EQ(file.size(), 443u);
  EXPECT_EQ(Sha256(file), "15e737ba30af3ddaa1636d51375adab240caecee035b8dbcd541f3b28848caf4");
  const Bytes header = {0xAF, 0x89, 0x12, 0x65, 0x05, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,
                        0x0A, 0x00, 0x00, 0x00, 0x4F, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00,
                        0x24, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 0x00, 0x6C, 0x01, 0x00, 0x00};
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 36), header);
  // Descriptor 8, the constant "2": type, name, auxiliary, pointer, value.
  const Bytes descriptor = {1, 0, 0, 0, 75, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(Bytes(file.begin() + 164 + 8 * 20, file.begin() + 164 + 9 * 20), descriptor);

  _tagSCR_CONTEXT* loaded = nullptr;
  ASSERT_EQ(SeAllocateContext(&loaded), SVC_OK);
  ASSERT_EQ(SeLoadScript(loaded, "golden.cmp"), SVC_OK);
  ASSERT_EQ(SeSaveScript(loaded, "again.cmp"), SVC_OK);
  EXPECT_EQ(Read(tree_.Scripts() / "again.cmp"), file);
  EXPECT_EQ(SeExecute(loaded), 5u);
  EXPECT_EQ(SeReleaseContext(loaded), SVC_OK);
  EXPECT_TRUE(g_compileLines.empty());
}

struct RunCase {
  const char* name;
  const char* source;
  uint32_t result;
};

// What compiled scripts compute: the run's result is errResult at the end, which a number
// "main" sets from its return value.
TEST_F(CompilerTest, CompiledScriptsComputeTheirResults) {
  const RunCase cases[] = {
      {"precedence", "number main() { return 2 + 3 * 4 - 10 / 5; }", 12},
      {"subtraction groups left", "number main() { return 20 - 5 - 3; }", 12},
      {"parentheses", "number main() { return (2 + 3) * 4; }", 20},
      {"chained assignment right to left",
       "number main() { number a; number b; number c; a = b = c = 7; return a + b + c; }", 21},
      {"compound assignment", "number main() { number a = 5; a += 3; a *= 2; a -= 1; return a; }",
       15},
      {"shifts and bits", "number main() { return (1 << 4) | (255 & 15) ^ 3; }", 28},
      {"comparisons",
       "number main() { return (3 < 4) + (4 <= 4) + (5 > 6) + (2 != 2) + (7 == 7); }", 3},
      {"logical and or not", "number main() { return (1 && 0) + (1 || 0) + !0 + !5; }", 2},
      {"ones complement", "number main() { return ~0 + 2; }", 1},
      {"hexadecimal literal", "number main() { return 0x1f; }", 31},
      {"no octal literal", "number main() { return 017; }", 17},
      {"negative by subtraction", "number main() { return 0 - 5 + 8; }", 3},
      {"prefix increment", "number main() { number a = 1; number b; b = ++a; return a * 10 + b; }",
       22},
      {"postfix keeps the old value",
       "number main() { number a = 1; number b; b = a++; return a * 10 + b; }", 21},
      {"postfix decrement", "number main() { number a = 5; number b; b = a--; return a * 10 + b; }",
       45},
      {"if else",
       "number f(number x) { number a; if (x) a = 1; else a = 2; return a; }\n"
       "number main() { return f(1) * 10 + f(0); }",
       12},
      {"while with break and continue",
       "number main() { number i = 0; number s = 0; while (1) { i++; if (i > 10) break;"
       " if (i % 2) continue; s += i; } return s; }",
       30},
      {"for loop",
       "number main() { number s = 0; for (number i = 1; i <= 4; i++) s += i; return s; }", 10},
      {"for without condition",
       "number main() { number s = 0; for (;;) { s++; if (s == 3) break; } return s; }", 3},
      {"switch with default",
       "number f(number v) { number r; switch (v) { case 1: r = 10; break; case 2: r = 20; break;"
       " default: r = 99; } return r; }\nnumber main() { return f(1) + f(2) + f(3); }",
       129},
      {"string switch",
       "number main() { string s = \"b\"; number r = 0; switch (s) { case \"a\": r = 1; break;"
       " case \"b\": r = 2; break; } return r; }",
       2},
      {"recursion",
       "number fact(number n) { if (n <= 1) return 1; return n * fact(n - 1); }\n"
       "number main() { return fact(5); }",
       120},
      {"sum of two calls is staged",
       "number one() { return 1; }\nnumber two() { return 2; }\n"
       "number main() { return one() * 10 + two(); }",
       12},
      {"by-reference parameter",
       "number set(number ref x) { x = 42; return 0; }\n"
       "number main() { number v = 1; set(v); return v; }",
       42},
      {"strings concatenate and compare",
       "number main() { string a = \"ab\"; string b; b = a + \"cd\" + \"ef\"; return b == "
       "\"abcdef\"; }",
       1},
      {"string compound assignment",
       "number main() { string s = \"x\"; s += \"y\"; s += s; return s == \"xyxy\"; }", 1},
      {"string results of calls compare",
       "string a() { return \"p\"; }\nstring b() { return \"q\"; }\n"
       "number main() { return a() < b(); }",
       1},
      {"global array with initializers",
       "number a[3] = {1, 2};\nnumber main() { return a[0] * 100 + a[1] * 10 + a[2] + size(a) * "
       "1000; }",
       3120},
      {"open global array", "number a[] = {4, 5, 6};\nnumber main() { return size(a) + a[2]; }", 9},
      {"local array",
       "number main() { number a[4]; number i; for (i = 0; i < 4; i++) a[i] = i * i;"
       " return a[3] + a[2]; }",
       13},
      {"two elements in one expression",
       "number main() { number a[] = {7, 9}; return a[0] * 10 + a[1]; }", 79},
      {"element assigned from another element",
       "number main() { number a[] = {3, 8}; a[0] = a[1]; return a[0] * 10 + a[1]; }", 88},
      {"global initialised from a global",
       "number a = 6;\nnumber b = a;\nnumber main() { return b; }", 6},
      {"globals initialise in reverse order",
       "number a = 1;\nnumber b = a;\nnumber c = b;\nnumber main() { return c * 10 + b; }", 1},
      {"local hides global",
       "number x = 5;\nnumber f() { number x = 7; return x; }\nnumber main() { return f() * 10 + "
       "x; }",
       75},
      {"selection takes one branch",
       "number n = 0;\nnumber bump() { n++; return n; }\n"
       "number main() { number a; a = 1 ? 4 : bump(); return a * 10 + n; }",
       40},
      {"selection takes the other branch", "number main() { number z = 0; return z ? 4 : 5; }", 5},
      {"try catches a throw",
       "error main() { error e; try { throw(7); } catch (e) { return e; } return 0; }", 7},
      {"break out of a try inside a loop",
       "number main() { error e; number i = 0; while (1) { try { i++; if (i == 3) break; }"
       " catch (e) { return 99; } } return i; }",
       3},
      {"error main returns its error", "error main() { return 9; }", 9},
      {"start names the entry", "start go;\nnumber go() { return 4; }", 4},
      {"stack header", "stack 16;\nnumber main() { return 1; }", 1},
      {"keywords ignore case", "START Main;\nNUMBER Main() { RETURN 3; }", 3},
      {"clear", "number main() { number a = 5; clear(a) return a; }", 0},
      {"comma expression takes its first value",
       "number main() { number a; number b; a = 1, b = 2; return a * 10 + b; }", 12},
  };
  for (const RunCase& c : cases) {
    g_compileLines.clear();
    EXPECT_EQ(Run(c.source), c.result) << c.name;
    EXPECT_TRUE(g_runLines.empty()) << c.name << ": " << (g_runLines.empty() ? "" : g_runLines[0]);
    g_runLines.clear();
  }
}

}  // namespace
