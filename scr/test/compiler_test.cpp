// Tests of the compiler: the image a small script compiles to and its file, what compiled
// scripts compute when run, the instructions of the statements that patch jumps, every compile
// error with its line, and sources included from the scripts directory.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "looping_module.h"
#include "scr/script.h"
#include "scr/status.h"
#include "scrcompile_int.h"
#include "scrcontext_int.h"
#include "scrimage_int.h"
#include "scripts_tree.h"
#include "sup/event.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Compile and run errors are kept apart, so a test can require that one kind occurred and the
// other did not.
std::vector<std::string> g_compileLines;
std::vector<std::string> g_runLines;

// Sorts the two script errors into their lists and leaves any other event unclaimed. Both events
// carry the finished line in the second variant.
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

// The digest as 64 lowercase hexadecimal digits, the form in which the golden value is written.
std::string Sha256(const Bytes& bytes) {
  unsigned char digest[32] = {};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  // Room for two digits and the terminating zero that snprintf adds.
  char two[3] = {};
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// An instruction without its line word, so that expected code can be compared without regard to
// where the source breaks its lines.
struct Op {
  uint32_t opcode;
  uint32_t operand1;
  uint32_t operand2;
  bool operator==(const Op&) const = default;
};

// Lets a failed comparison print instructions in place of raw bytes. It goes back to decimal at
// the end because a vector prints several in a row, and the next opcode would come out in
// hexadecimal.
std::ostream& operator<<(std::ostream& out, const Op& op) {
  return out << "{" << op.opcode << ", 0x" << std::hex << op.operand1 << ", 0x" << op.operand2
             << std::dec << "}";
}

// Starts a kernel with a scripts directory and collects the error lines of both kinds. Tests
// compile into context_ directly or through Run, which exchanges that context for a new one.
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
  // A test that stops the kernel itself releases both members first and sets them to null and 0;
  // the checks keep them from being released again.
  void TearDown() override {
    if (context_ != nullptr) {
      EXPECT_EQ(SeReleaseContext(context_), SVC_OK);
    }
    if (handler_ != 0) {
      EXPECT_EQ(SvcReleaseEventHandler(handler_), SVC_OK);
    }
  }

  // Compiles text and not a file, so its errors name "(Script Block)" as their source.
  uint32_t Compile(const std::string& source) { return SeCompileBlock(context_, source.c_str()); }

  // Compiles into a fresh context and runs it; the run's result.
  uint32_t Run(const std::string& source) {
    // Replaces the context, so nothing of an earlier script carries over. Pointers a test took
    // from the old context_ are dead after this call, while the new image stays for inspection.
    EXPECT_EQ(SeReleaseContext(context_), SVC_OK);
    EXPECT_EQ(SeAllocateContext(&context_), SVC_OK);
    uint32_t status = Compile(source);
    // Adds the source and the first compile error to the failure message, since the status alone
    // does not tell what the compiler objected to.
    EXPECT_EQ(status, SVC_OK) << source << (g_compileLines.empty() ? "" : "\n" + g_compileLines[0]);
    // A failed compilation is returned as the result and nothing is executed. The case then also
    // fails on its expected value, and the test goes on to the next one.
    if (status != SVC_OK) return status;
    return SeExecute(context_);
  }

  // Copies up to count instructions. It stops at the end of the code, so an image that is too
  // short gives a shorter vector and a failed comparison, not a read past the array.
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
    // Zero can mean "not found" because the search starts at 1 by default and the compiled code
    // begins there. Callers check for it before they use the result as an index.
    return 0;
  }

  Bytes Read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // Creates the directories on the way, so names such as "sub/more.scr" work at once. The name is
  // joined unchecked, and a leading "../" writes beside the scripts directory, which the include
  // test relies on.
  void Write(const std::string& name, const std::string& text) const {
    fs::create_directories((tree_.Scripts() / name).parent_path());
    std::ofstream(tree_.Scripts() / name, std::ios::binary) << text;
  }

  ScriptsTree tree_;
  SVC_HANDLE handler_ = 0;
  _tagSCR_CONTEXT* context_ = nullptr;
};

// Called for each log line; user is the vector to fill. It keeps lines with the "Scr: " prefix and
// those indented by five blanks, which continue a size report, and drops the rest of the kernel's
// log.
uint32_t CollectListing(const char*, const char* text, void* user) {
  std::string line = text;
  if (line.rfind("Scr: ", 0) == 0 || line.rfind("     ", 0) == 0) {
    static_cast<std::vector<std::string>*>(user)->push_back(line);
  }
  return SVC_OK;
}

// Compares whole lines, so a wrong column or an extra blank in the listing counts as a miss.
bool Holds(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& each : lines) {
    if (each == line) return true;
  }
  return false;
}

TEST_F(CompilerTest, TheSumOfTwoLiteralsCompilesToTheGoldenImageAndFile) {
  constexpr TRACE_MESSAGE kTraceScript = 105;
  // The trace message is on for this one compilation only, so the listing holds the code of a
  // single script. The flush comes before the enumeration, so that lines still buffered are not
  // missed.
  ASSERT_EQ(SvcEnableMessage(kTraceScript), SVC_OK);
  ASSERT_EQ(Compile("number main() { return 2 + 3; }"), SVC_OK);
  ASSERT_EQ(SvcDisableMessage(kTraceScript), SVC_OK);
  ASSERT_EQ(SvcFlushLog(), SVC_OK);
  std::vector<std::string> listing;
  ASSERT_EQ(SvcEnumLog(CollectListing, &listing), SVC_OK);
  // The compilation lists its code and reports its sizes.
  EXPECT_TRUE(
      Holds(listing, "Scr: (Script Bloc!0001 00000001: 08 00000000 00000000    enter        0"))
      << testing::PrintToString(listing);
  // The second instruction comes from the same source line as the first. The nineteen blanks stand
  // where the first entry shows the source name and line.
  EXPECT_TRUE(Holds(listing, "Scr:" + std::string(19, ' ') +
                                 "00000002: 23 00000008 00000009    num.add      2,3"));
  // The sizes add up: 8 instructions of 16 bytes are 128, 10 descriptors of 20 bytes are 200, and
  // with 79 bytes of data that makes 407.
  EXPECT_TRUE(Holds(listing, "Scr: Code size       : 8 (128 bytes)"));
  EXPECT_TRUE(Holds(listing, "     Variable size   : 10 (200 bytes)"));
  EXPECT_TRUE(Holds(listing, "     Data size       : 79"));
  EXPECT_TRUE(Holds(listing, "     Total size      : 407"));
  EXPECT_TRUE(Holds(listing, "     Stack size      : 1024 (20480 bytes)"));
  // "main" takes instructions 1 to 4. The entry point is behind it, at the short sequence that
  // calls it, stores its result and ends the run.
  EXPECT_EQ(context_->entryPoint, 5u);
  EXPECT_EQ(context_->instructionCount, 8u);
  EXPECT_EQ(context_->dataCount, 10u);
  EXPECT_EQ(context_->stackSize, 1024u);
  // Operands 8 and 9 are the literals, the first descriptors after the eight fixed ones. One RET
  // belongs to the return statement, the other closes the function body. ERR_SET copies the number
  // result, descriptor 1, into the error result, descriptor 3, and that becomes the result of the
  // run.
  const std::vector<Op> golden = {
      {SCR_OP_ENTER, 0, 0},        {SCR_OP_NUM_ADD, 8, 9}, {SCR_OP_RET, 0, 0}, {SCR_OP_RET, 0, 0},
      {SCR_OP_CALL_ADDRESS, 1, 0}, {SCR_OP_ERR_SET, 3, 1}, {SCR_OP_END, 0, 0},
  };
  EXPECT_EQ(Code(1, 7), golden);
  for (uint32_t i = 1; i < 8; ++i) EXPECT_EQ(context_->code[i].lineWord, 0x01000001u) << i;

  ASSERT_EQ(SeSaveScript(context_, "golden.cmp"), SVC_OK);
  const Bytes file = Read(tree_.Scripts() / "golden.cmp");
  // 36 bytes of header and the 407 bytes of the listing's total.
  ASSERT_EQ(file.size(), 443u);
  // The digest covers every byte of the file. The header and descriptor compared after it say more
  // about where a difference lies when it fails.
  EXPECT_EQ(Sha256(file), "15e737ba30af3ddaa1636d51375adab240caecee035b8dbcd541f3b28848caf4");
  // Entry 5, 8 instructions, 10 descriptors, 79 bytes of segment and stack 1024, then the offsets
  // 36, 164 and 364: 36 + 128 is 164, and 164 + 200 is 364.
  const Bytes header = {0xAF, 0x89, 0x12, 0x65, 0x05, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,
                        0x0A, 0x00, 0x00, 0x00, 0x4F, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00,
                        0x24, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 0x00, 0x6C, 0x01, 0x00, 0x00};
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 36), header);
  // Descriptor 8, the constant "2": type, name, auxiliary, pointer, value.
  const Bytes descriptor = {1, 0, 0, 0, 75, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(Bytes(file.begin() + 164 + 8 * 20, file.begin() + 164 + 9 * 20), descriptor);

  // A second context, so that the file alone supplies the image and nothing is left over from the
  // compilation.
  _tagSCR_CONTEXT* loaded = nullptr;
  ASSERT_EQ(SeAllocateContext(&loaded), SVC_OK);
  ASSERT_EQ(SeLoadScript(loaded, "golden.cmp"), SVC_OK);
  // Saved before it is run, since an image that has run is bound and no longer accepted for
  // saving.
  ASSERT_EQ(SeSaveScript(loaded, "again.cmp"), SVC_OK);
  EXPECT_EQ(Read(tree_.Scripts() / "again.cmp"), file);
  EXPECT_EQ(SeExecute(loaded), 5u);
  EXPECT_EQ(SeReleaseContext(loaded), SVC_OK);
  EXPECT_TRUE(g_compileLines.empty());
}

// One script and the result its run must have. The name appears in failure messages, as the
// sources are hard to tell apart.
struct RunCase {
  const char* name;
  const char* source;
  uint32_t result;
};

// What compiled scripts compute: the run's result is errResult at the end, which a number
// "main" sets from its return value.
TEST_F(CompilerTest, CompiledScriptsComputeTheirResults) {
  // Results are chosen so that a wrong reading gives another number. In "shifts and bits", 255 &
  // 15 is 15, 15 ^ 3 is 12, and 16 | 12 is 28. In "globals initialise in reverse order", c reads b
  // while it is still 0, then b reads a, which already holds 1, so c * 10 + b is 1. In "global
  // array with initializers" the third element is 0 and the size 3, giving 100 + 20 + 0 + 3000.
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
      {"short local texts over many calls",
       "string f(string t) { string s = \"ab\"; string u = t; s += u; return s; }\n"
       "number main() { number i; number bad = 0; string keep = \"x\"; for (i = 0; i < 50; i++) {"
       " if (f(\"c\") != \"abc\") bad++; keep = f(\"x\"); } return bad * 1000 + (keep == \"abx\"); "
       "}",
       1},
      {"a block's local stays visible after it",
       "number main() { if (1) { number a = 5; } return a; }", 5},
      {"for variable is gone after the for",
       "number i = 9;\nnumber main() { number s = 0; for (number i = 0; i < 3; i++) s += i; return "
       "s * 10 + i; }",
       39},
      {"comma expression takes its first value",
       "number main() { number a; number b; a = 1, b = 2; return a * 10 + b; }", 12},
  };
  for (const RunCase& c : cases) {
    // Emptied before the run, because Run prints the first line of this list when a compilation
    // fails, and that should be the line of this case.
    g_compileLines.clear();
    EXPECT_EQ(Run(c.source), c.result) << c.name;
    EXPECT_TRUE(g_runLines.empty()) << c.name << ": " << (g_runLines.empty() ? "" : g_runLines[0]);
    // Emptied even when the check has just failed, so one failing case is not reported again for
    // those behind it.
    g_runLines.clear();
  }
}

// A host class for member calls: "count" a property, "limit" a read-only one, "add" a method.
struct Counter {
  // The one count that all script objects of the class share; it is not kept in the instance
  // memory of an object.
  int32_t count = 0;
};
Counter g_counter;

// The class procedure: the runtime asks it for the instance size and sends it construction,
// destruction and property access. For a property, variants[1] holds the id from the member table
// and variants[2] the value, in either direction. Methods do not come through here; they have
// their own function in the table.
uint32_t OnCounter(_tagSCR_CONTEXT*, uint32_t command, _tagVariant* variants) {
  switch (command) {
    case SCR_CLASS_INSTANCE_SIZE:
      variants[1].type = SVC_VT_NUMBER;
      // Four bytes are announced for each instance, though this procedure keeps its state in
      // g_counter and leaves them alone.
      variants[1].value.u32 = 4;
      return SVC_OK;
    case SCR_CLASS_CONSTRUCT:
    case SCR_CLASS_DESTRUCT:
      return SVC_OK;
    case SCR_CLASS_PUT_PROPERTY:
      g_counter.count = variants[2].value.i32;
      return SVC_OK;
    case SCR_CLASS_GET_PROPERTY:
      // Id 2 is "limit", a fixed 10. Any other id reads the count, which is enough while the table
      // has two properties; a third would need its own branch.
      variants[2].value.i32 = variants[1].value.u32 == 2 ? 10 : g_counter.count;
      return SVC_OK;
    default:
      return SVC_NOT_HANDLED;
  }
}

// Adds its first argument to the shared count and returns the new total as the number result. If
// the argument cannot be read, that status goes back and the count stays as it was.
uint32_t CounterAdd(_tagSCR_CONTEXT* context, _tagVariant*) {
  int32_t amount = 0;
  uint32_t status = SeGetNumberParameter(context, 0, &amount);
  if (status != SVC_OK) return status;
  g_counter.count += amount;
  return SeSetNumberResult(context, g_counter.count);
}

// The ids 1 and 2 near the end of the two property rows are what OnCounter receives in
// variants[1], so table and procedure have to change together. The method row carries a function
// pointer instead. An empty row ends the table.
_tagSCR_MEMBER g_counterMembers[] = {
    {{},
     SCR_MEMBER_CLASS_NUMBER,
     SCR_MEMBER_OF_CLASS | SCR_MEMBER_PROPERTY,
     "count",
     nullptr,
     nullptr,
     {0},
     0xFFFFFFFF,
     0,
     1,
     1,
     {}},
    {{},
     SCR_MEMBER_CLASS_NUMBER,
     SCR_MEMBER_OF_CLASS | SCR_MEMBER_PROPERTY | SCR_MEMBER_READ_ONLY,
     "limit",
     nullptr,
     nullptr,
     {0},
     0xFFFFFFFF,
     0,
     1,
     2,
     {}},
    {{},
     SCR_MEMBER_CLASS_NUMBER,
     SCR_MEMBER_OF_CLASS,
     "add",
     nullptr,
     nullptr,
     {0},
     0,
     1,
     1,
     0,
     {.method = CounterAdd}},
    {},
};
_tagSCR_CLASS g_counterClass = {{}, "Counter", OnCounter, nullptr, {}};

// Adds the host class to the compiler fixture, so that scripts can declare objects of "Counter".
class ClassCompilerTest : public CompilerTest {
 protected:
  // The base comes first, because the class can be registered only in a started kernel.
  void SetUp() override {
    CompilerTest::SetUp();
    g_counter = {};
    ASSERT_EQ(SeRegisterClass(&g_counterClass, g_counterMembers), SVC_OK);
  }
  void TearDown() override {
    // The opposite order of SetUp: the base releases the context, and with it the script that
    // refers to the class, before the class is taken away. The kernel still runs here, as tree_
    // lives until the fixture is destroyed.
    CompilerTest::TearDown();
    EXPECT_EQ(SeDeregisterClass(&g_counterClass), SVC_OK);
  }
};

TEST_F(ClassCompilerTest, MemberCallsReachTheObjectNamedOrTheOneOfTheWith) {
  // "property written" sets 40 and adds the fixed limit 10. In "break out of a with" the break
  // leaves the block after .add(1), so .add(9) is skipped and the count stays 1.
  const RunCase cases[] = {
      {"method and property",
       "object c(\"Counter\") = new();\n"
       "number main() { c.add(5); c.add(2); return c.count(); }",
       7},
      {"property written",
       "number main() { object c(\"Counter\"); c = new(); c.count(40); return c.count() + "
       "c.limit(); }",
       50},
      {"with statement",
       "number main() { object c(\"Counter\") = new(); with (c) { .add(3); .add(4); } return "
       "c.count(); }",
       7},
      {"break out of a with",
       "number main() { object c(\"Counter\") = new(); with (c) { .add(1); break; .add(9); }"
       " return c.count(); }",
       1},
  };
  for (const RunCase& c : cases) {
    // The count is global and survives the new context of each Run, so it starts from zero here.
    g_counter = {};
    EXPECT_EQ(Run(c.source), c.result) << c.name;
    EXPECT_TRUE(g_runLines.empty()) << c.name << ": " << (g_runLines.empty() ? "" : g_runLines[0]);
    g_runLines.clear();
  }
  // One linkage descriptor serves every call of a member.
  ASSERT_EQ(Compile("object c(\"Counter\") = new();\n"
                    "number main() { c.add(1); c.add(2); c.add(3); return 0; }"),
            SVC_OK);
  // Counts the descriptors of the class member type. Three calls of "add" would give three of them
  // if each call made its own.
  uint32_t linkages = 0;
  for (uint32_t i = 0; i < context_->dataCount; ++i) {
    if (context_->data[i].type == SCR_DATA_CLASS_NUMBER) ++linkages;
  }
  EXPECT_EQ(linkages, 1u);
}

// The statements that patch jumps, as instructions from their first one on.
TEST_F(CompilerTest, StatementsCompileToTheirJumps) {
  ASSERT_EQ(Compile("number f(number x) { number a; if (x) a = 1; else a = 2; return a; }\n"
                    "number main() { return f(1); }"),
            SVC_OK);
  // The first conditional jump in the code is the if statement in "f". The expectations are
  // relative to it, so they hold wherever the function starts.
  const uint32_t k = Find(SCR_OP_JMP_TRUE);
  ASSERT_NE(k, 0u);
  const std::vector<Op> selection = Code(k, 7);
  // The descriptor indices of the constants 1 and 2 are read from the code, not assumed; their
  // values are checked below.
  const uint32_t one = selection[3].operand2;
  const uint32_t two = selection[5].operand2;
  // A true condition jumps to k + 3, the first branch; a false one falls to k + 1, which jumps to
  // the else branch at k + 5. The end of the first branch goes back to k + 2, which leads on to k
  // + 6 behind the statement. 0xF0000000 is the parameter x and 0xF1000000 the local a; the last
  // instruction stores a as the number result.
  EXPECT_EQ(selection, (std::vector<Op>{{SCR_OP_JMP_TRUE, k + 3, 0xF0000000},
                                        {SCR_OP_JMP, k + 5, 0},
                                        {SCR_OP_JMP, k + 6, 0},
                                        {SCR_OP_NUM_SET, 0xF1000000, one},
                                        {SCR_OP_JMP, k + 2, 0},
                                        {SCR_OP_NUM_SET, 0xF1000000, two},
                                        {SCR_OP_NUM_SET, 1, 0xF1000000}}));
  EXPECT_EQ(context_->data[one].value, 1u);
  EXPECT_EQ(context_->data[two].value, 2u);
  EXPECT_EQ(Code(1, 1), (std::vector<Op>{{SCR_OP_ENTER, 1, 0}}));  // one local

  // The first call's result waits on the stack while the second call runs.
  ASSERT_EQ(Compile("number one() { return 1; }\nnumber two() { return 2; }\n"
                    "number main() { return one() + two(); }"),
            SVC_OK);
  // Each function is four instructions long, so "one" starts at 1 and "two" at 5, the operands of
  // the two calls.
  const uint32_t call = Find(SCR_OP_CALL_ADDRESS);
  // Both calls leave their value in descriptor 1, so the first is pushed before the second
  // overwrites it. The addition reads the pushed value through 0xEFFFFFFF, and POP then removes
  // that one entry.
  EXPECT_EQ(Code(call, 5), (std::vector<Op>{{SCR_OP_CALL_ADDRESS, 1, 0},
                                            {SCR_OP_PUSH, 1, 0},
                                            {SCR_OP_CALL_ADDRESS, 5, 0},
                                            {SCR_OP_NUM_ADD, 0xEFFFFFFF, 1},
                                            {SCR_OP_POP, 1, 0}}));

  // Three strings: the first sum waits on the stack for the third operand.
  ASSERT_EQ(Compile("number main() { string a; string b; string c; a = a + b + c; return 0; }"),
            SVC_OK);
  const uint32_t add = Find(SCR_OP_STR_ADD);
  ASSERT_NE(add, 0u);
  // The first sum, a + b, leaves its text in descriptor 2, the string result, where the second sum
  // will write as well.
  const std::vector<Op> sum = Code(add, 5);
  EXPECT_EQ(sum[1], (Op{SCR_OP_PUSH, 2, 0}));
  // The pushed first sum is the left operand. The right one is c, declared right after b and so
  // one operand higher than the second operand of the first sum.
  EXPECT_EQ(sum[2], (Op{SCR_OP_STR_ADD, 0xEFFFFFFF, sum[0].operand2 + 1}));
  EXPECT_EQ(sum[3], (Op{SCR_OP_POP, 1, 0}));
  EXPECT_EQ(sum[4], (Op{SCR_OP_STR_SET, sum[0].operand1, 2}));

  // A call inside a try raises its error; one outside does not.
  ASSERT_EQ(Compile("error f() { return 0; }\nnumber main() { error e; f(); try { f(); }"
                    " catch (e) { } return 0; }"),
            SVC_OK);
  // The search for ENTER starts at 2 to pass the one of "f" at 1, and so finds the start of
  // "main". The first call after that is the one before the try.
  const uint32_t outside = Find(SCR_OP_CALL_ADDRESS, Find(SCR_OP_ENTER, 2));
  EXPECT_NE(context_->code[outside + 1].opcode, uint32_t{SCR_OP_THROW});
  const uint32_t inside = Find(SCR_OP_CALL_ADDRESS, outside + 1);
  // Inside the try the call is followed by a THROW of descriptor 3, the error result, so an error
  // returned by "f" can reach the catch.
  EXPECT_EQ(Code(inside + 1, 1), (std::vector<Op>{{SCR_OP_THROW, 3, 0}}));
  EXPECT_EQ(context_->code[inside - 1].opcode, uint32_t{SCR_OP_TRY_BGN});

  // A break out of a try closes its level before it jumps.
  ASSERT_EQ(
      Compile("number main() { error e; while (1) { try { break; } catch (e) { } } return 0; }"),
      SVC_OK);
  const uint32_t pop = Find(SCR_OP_TRY_POP);
  ASSERT_NE(pop, 0u);
  // The conditional jump of the while. The instruction behind it is reached when the condition is
  // false, so a break that jumps there leaves the loop the same way.
  const uint32_t loop = Find(SCR_OP_JMP_TRUE);
  // TRY_POP closes one level, the single try around the break. Without it the level would stay
  // open after the loop had been left.
  EXPECT_EQ(Code(pop, 2), (std::vector<Op>{{SCR_OP_TRY_POP, 1, 0}, {SCR_OP_JMP, loop + 1, 0}}));
}

// The line is compared as a prefix without the source name, so an entry may end after the error
// number and leave the message text open.
struct ErrorCase {
  const char* name;
  const char* source;
  const char* line;  // the first error line reported
};

// Each compile error at its line, with the name concerned; the compilation fails with 2507.
TEST_F(CompilerTest, EachCompileErrorIsReportedAtItsLine) {
  std::string parameters;
  std::string arguments;
  // Builds "number p0" to "number p16" and seventeen arguments, one more than the sixteen a
  // function may have.
  for (int i = 0; i < 17; ++i) {
    parameters += std::string(i == 0 ? "" : ", ") + "number p" + std::to_string(i);
    arguments += std::string(i == 0 ? "" : ", ") + "1";
  }
  const std::string seventeen =
      "number f(" + parameters + ") { return 0; }\nnumber main() { return 0; }";
  const std::string sixteen = "number f(" + parameters.substr(0, parameters.rfind(',')) +
                              ") { return 0; }\nnumber main() { return f(" + arguments + "); }";
  std::string deepCall = "number f(number x) { return x; }\nnumber main() { return ";
  // 33 calls, each the argument of the one around it. The parentheses are closed by the second
  // loop, so the text is correct and only its depth is refused.
  for (int i = 0; i < 33; ++i) deepCall += "f(";
  deepCall += "1";
  for (int i = 0; i < 33; ++i) deepCall += ")";
  deepCall += "; }";
  std::string deepLoops = "number main() {\n";
  for (int i = 0; i < 32; ++i) deepLoops += "while (1) ";
  deepLoops += "; return 0; }";
  const std::string b = "(Script Block)";
  const ErrorCase cases[] = {
      {"syntax", "number main() {\n return 1 +; }",
       "(2): error C2500: Script syntax error : 'parse error'"},
      {"function as a value",
       "number f() { return 1; }\nnumber main() { number a; a = f; return 0; }",
       "(2): error C2500: Script syntax error : 'f'"},
      {"call of a variable", "number main() { number a; a(); return 0; }",
       "(1): error C2500: Script syntax error : 'a'"},
      {"case outside a switch", "number main() { case 1: return 0; }",
       "(1): error C2500: Script syntax error"},
      {"default outside a switch", "number main() { default: return 0; }",
       "(1): error C2500: Script syntax error"},
      {"function inside a body", "number main() { number g() { return 1; } return 0; }",
       "(1): error C2500: Script syntax error : 'g'"},
      {"with on a number", "number main() { number a; with (a) ; return 0; }",
       "(1): error C2506: Script type mismatch : 'a'"},
      {"member call outside a with", "number main() { .add(1); return 0; }",
       "(1): error C2506: Script type mismatch"},
      {"member call on a number", "number main() { number a; a.add(1); return 0; }",
       "(1): error C2506: Script type mismatch : 'a'"},
      {"switch on an object", "number main() { object o; switch (o) { } return 0; }",
       "(1): error C2506: Script type mismatch"},
      {"seventeen parameters", seventeen.c_str(),
       "(1): error C2512: Too many script arguments : 'p16'"},
      {"seventeen arguments", sixteen.c_str(), "(2): error C2512: Too many script arguments"},
      {"more arguments than taken", "number f() { return 0; }\nnumber main() { return f(1); }",
       "(2): error C2512: Too many script arguments : 'f'"},
      {"fewer arguments than needed",
       "number f(number a) { return a; }\nnumber main() { return f(); }",
       "(2): error C2513: Too few script arguments : 'f'"},
      {"argument of another type",
       "number f(number a) { return a; }\nnumber main() { return f(\"x\"); }",
       "(2): error C2514: Invalid script address"},
      {"class argument on a number", "number a(\"Counter\");\nnumber main() { return 0; }",
       "(1): error C2514: Invalid script address : 'a'"},
      {"calls nested 33 deep", deepCall.c_str(), "(2): error C2515: Script nesting too deep"},
      {"loops nested 32 deep", deepLoops.c_str(), "(2): error C2515: Script nesting too deep"},
      {"operands of two types", "number main() { number a; string s; a = a + s; return 0; }",
       "(1): error C2518: Script type mismatch"},
      {"assignment of another type", "number main() { number a; string s; a = s; return 0; }",
       "(1): error C2518: Script type mismatch"},
      {"return of another type", "number main() { return \"x\"; }",
       "(1): error C2518: Script type mismatch"},
      {"throw of a string",
       "number main() { error e; try { throw(\"x\"); } catch (e) { } return 0; }",
       "(1): error C2518: Script type mismatch"},
      {"catch into a number", "number main() { number n; try { } catch (n) { } return 0; }",
       "(1): error C2518: Script type mismatch : 'n'"},
      {"entry of string type", "string main() { return \"\"; }",
       "(1): error C2518: Script type mismatch : 'main'"},
      {"initializer of another type", "number a = \"x\";\nnumber main() { return 0; }",
       "(1): error C2518: Script type mismatch"},
      {"array without index", "number a[2];\nnumber main() { return a; }",
       "(2): error C2519: Script index out of range : 'a'"},
      {"index on a scalar", "number a;\nnumber main() { return a[0]; }",
       "(2): error C2519: Script index out of range : 'a'"},
      {"size of a scalar", "number a;\nnumber main() { return size(a); }",
       "(2): error C2519: Script index out of range : 'a'"},
      {"open array without initializers", "number a[];\nnumber main() { return 0; }",
       "(1): error C2519: Script index out of range : 'a'"},
      {"scalar with two initializers", "number a = {1, 2};\nnumber main() { return 0; }",
       "(1): error C2519: Script index out of range : 'a'"},
      {"object array", "object o[2];\nnumber main() { return 0; }",
       "(1): error C2519: Script index out of range : 'o'"},
      {"catch into an array", "number main() { error e[2]; try { } catch (e) { } return 0; }",
       "(1): error C2519: Script index out of range : 'e'"},
      {"too many initializers", "number a[2] = {1, 2, 3};\nnumber main() { return 0; }",
       "(1): error C2520: Too many initializers : 'a'"},
      {"break outside a loop", "number main() { break; return 0; }",
       "(1): error C2523: Misplaced break"},
      {"continue in a switch", "number main() { switch (1) { case 1: continue; } return 0; }",
       "(1): error C2524: Misplaced continue"},
      {"do loop", "number main() { do ; while (1); return 0; }",
       "(1): error C2525: Do loop not supported"},
      {"second default", "number main() { switch (1) { default: default: } return 0; }",
       "(1): error C2530: Second default"},
      {"unknown class", "object o(\"Nothing\");\nnumber main() { return 0; }",
       "(1): error C2532: Script class not registered : 'Nothing'"},
      {"unknown name", "number main() { return nothing; }", "(1): error C2534: "},
      {"no main", "number go() { return 0; }", "(1): error C2534: "},
      {"selection of two types", "number main() { return 1 ? 2 : \"x\"; }",
       "(1): error C2518: Script type mismatch"},
      {"empty block", "", "(1): error C2534: Script module member not found : 'main'"},
      {"throw outside a try", "number main() { throw(1) return 0; }", "(1): error C2535: "},
      {"stack size zero", "stack 0;\nnumber main() { return 0; }",
       "(1): error C2503: Script stack full"},
      {"byte outside the language", "number main() { return 1; } \x80",
       "(1): error C2500: Script syntax error"},
  };
  for (const ErrorCase& c : cases) {
    g_compileLines.clear();
    // The same context takes every source in turn, so a failed compilation must leave it fit for
    // the next one.
    EXPECT_EQ(Compile(c.source), SCR_NO_CODE) << c.name;
    EXPECT_EQ(context_->codePresent, 0u) << c.name;
    ASSERT_FALSE(g_compileLines.empty()) << c.name;
    // Only the first line is compared, since the compiler goes on after an error and may report
    // more that follow from it.
    EXPECT_EQ(g_compileLines[0].rfind(b + c.line, 0), 0u) << c.name << ": " << g_compileLines[0];
  }
}

TEST_F(ClassCompilerTest, MemberErrorsNameTheMember) {
  // A name the class does not have, an argument for a read-only property, and a call on an object
  // whose declaration gives no class, where no member can be looked up.
  const ErrorCase cases[] = {
      {"unknown member", "object c(\"Counter\");\nnumber main() { return c.nothing(); }",
       "(2): error C2533: Script class member not found : 'nothing'"},
      {"arguments to a read-only property",
       "object c(\"Counter\");\nnumber main() { return c.limit(1); }", "(2): error C2542: "},
      {"member of an object without class", "number main() { object o; return o.add(1); }",
       "(1): error C2532: Script class not registered"},
  };
  for (const ErrorCase& c : cases) {
    g_compileLines.clear();
    EXPECT_EQ(Compile(c.source), SCR_NO_CODE) << c.name;
    ASSERT_FALSE(g_compileLines.empty()) << c.name;
    EXPECT_EQ(g_compileLines[0].rfind(std::string("(Script Block)") + c.line, 0), 0u)
        << c.name << ": " << g_compileLines[0];
  }
}

// Errors in a body are recovered from one by one; the 27th ends the compilation.
TEST_F(CompilerTest, TheTwentySeventhErrorEndsTheCompilation) {
  std::string source = "number main() {\n";
  for (int i = 0; i < 30; ++i) source += "nothing;\n";
  source += "return 0; }";
  EXPECT_EQ(Compile(source), SCR_NO_CODE);
  ASSERT_EQ(g_compileLines.size(), 28u);
  EXPECT_EQ(g_compileLines[26].rfind("(Script Block)(28): error C2534: ", 0), 0u)
      << g_compileLines[26];
  EXPECT_EQ(g_compileLines[27].rfind("(Script Block)(0): error C2537: ", 0), 0u)
      << g_compileLines[27];

  // Two errors: both reported, and the compilation still fails.
  g_compileLines.clear();
  EXPECT_EQ(Compile("number main() {\n a;\n b;\n return 0; }"), SCR_NO_CODE);
  EXPECT_EQ(g_compileLines.size(), 2u);
}

TEST_F(CompilerTest, TenThousandAndOneParenthesesOverflowTheParserStack) {
  // The parentheses match, so the depth is the only thing wrong with this source.
  std::string source =
      "number main() { return " + std::string(10001, '(') + "1" + std::string(10001, ')') + "; }";
  EXPECT_EQ(Compile(source), SCR_NO_CODE);
  // A single line: the parser gives up at the overflow and does not try to recover from it as it
  // does from other errors.
  ASSERT_EQ(g_compileLines.size(), 1u);
  EXPECT_NE(g_compileLines[0].find(": error C2500: Script syntax error : 'parser stack overflow'"),
            std::string::npos)
      << g_compileLines[0];
  // The parser itself answers 2 for the overflow, 1 for errors it recovered from.
  for (const auto& [text, result] :
       {std::pair<std::string, int>{source, 2},
        std::pair<std::string, int>{"number main() { a; return 0; }", 1},
        std::pair<std::string, int>{"number main() { return 0; }", 0}}) {
    // Drives the parser without SeCompileBlock, which would not show its return value. Compiler
    // state, lexer and source have to be set up in this order before yyparse, and lexer and
    // compiler are taken down in reverse after it, ready for the next text.
    PrvInitCompiler(context_);
    ASSERT_EQ(PrvInitLex(context_), SVC_OK);
    // The null stands in the place of a file name: the source is the text itself.
    ASSERT_EQ(PrvOpenScript(context_, nullptr, text.c_str()), SVC_OK);
    EXPECT_EQ(yyparse(context_), result) << text.substr(0, 40);
    PrvDeinitLex(context_);
    PrvDeinitCompiler(context_);
  }
  // Deep but within the bound compiles.
  g_compileLines.clear();
  // A thousand levels, a tenth of the depth refused above, must still be accepted.
  source =
      "number main() { return " + std::string(1000, '(') + "1" + std::string(1000, ')') + "; }";
  EXPECT_EQ(Compile(source), SVC_OK);
}

// Included sources are found beneath the scripts directory, with or without ".scr", and never
// outside it; their lines are named by their own source.
TEST_F(CompilerTest, IncludesOpenBeneathTheScriptsDirectory) {
  Write("lib.scr", "number helper() { return 6; }\n");
  Write("sub/more.scr", "number more() { return 1; }\n");
  EXPECT_EQ(
      Run("include \"lib\"\ninclude \"sub/more.scr\"\nnumber main() { return helper() + more(); }"),
      7u);
  // Source 1 is the script itself, so entry 2 belongs to the first include. Entries are offsets
  // into the data segment, and 0 would mean that no name was stored.
  EXPECT_EQ(context_->scriptNames[2] != 0, true);

  // An error inside an included source names it and its line.
  Write("bad.scr", "number bad() {\n return nothing; }\n");
  // Drops earlier lines, since the check below looks at the first one.
  g_compileLines.clear();
  EXPECT_EQ(Compile("include \"bad\"\nnumber main() { return 0; }"), SCR_NO_CODE);
  ASSERT_FALSE(g_compileLines.empty());
  EXPECT_EQ(
      g_compileLines[0].rfind((tree_.Scripts() / "bad.scr").string() + "(2): error C2534: ", 0), 0u)
      << g_compileLines[0];

  // Outside the directory, absolute or missing: 16, and the compilation ends there.
  Write("../outside.scr", "number outside() { return 1; }\n");
  // The file really exists one level above the scripts directory. Both ways of naming it must fail
  // because of where it is, not because it is missing.
  const std::string outside = (tree_.Scripts().parent_path() / "outside.scr").string();
  for (const std::string& path : {std::string("../outside"), outside, std::string("none")}) {
    g_compileLines.clear();
    EXPECT_EQ(Compile("include \"" + path + "\"\nnumber main() { return 0; }"), SCR_NO_CODE)
        << path;
    // One line only: a failed include ends the compilation, so no errors follow from the functions
    // it would have brought in.
    ASSERT_EQ(g_compileLines.size(), 1u) << path;
    EXPECT_EQ(g_compileLines[0].rfind("(Script Block)(1): error C16: ", 0), 0u)
        << path << ": " << g_compileLines[0];
    EXPECT_NE(g_compileLines[0].find("'" + path + "'"), std::string::npos) << g_compileLines[0];
  }

  // A fourth open source is one too many.
  Write("one.scr", "include \"two\"\n");
  // The block includes "one", which includes "two", which includes "three". Each stays open while
  // the next is read, so the block and two includes make three open sources and "three" would be
  // the fourth.
  Write("two.scr", "include \"three\"\n");
  Write("three.scr", "number three() { return 3; }\n");
  g_compileLines.clear();
  EXPECT_EQ(Compile("include \"one\"\nnumber main() { return 0; }"), SCR_NO_CODE);
  ASSERT_FALSE(g_compileLines.empty());
  // Searched for anywhere in the line, because the line starts with the path of the included
  // source that held the failing include.
  EXPECT_NE(g_compileLines[0].find("error C2536: "), std::string::npos) << g_compileLines[0];
  EXPECT_EQ(context_->sourceDepth, 0u);  // the sources the failed include left open are closed

  // At most 255 sources in one compilation: the main one and 254 includes.
  Write("e.scr", "\n");
  std::string many;
  for (int i = 0; i < 254; ++i) many += "include \"e\"\n";
  EXPECT_EQ(Run(many + "number main() { return 2; }"), 2u);
  g_compileLines.clear();
  EXPECT_EQ(Compile(many + "include \"e\"\nnumber main() { return 2; }"), SCR_NO_CODE);
  ASSERT_EQ(g_compileLines.size(), 1u);
  EXPECT_EQ(g_compileLines[0].rfind("(Script Block)(255): error C2538: ", 0), 0u)
      << g_compileLines[0];

  // Source files themselves: found as given, with ".scr" and in the scripts directory.
  Write("job.scr", "number main() { return 4; }\n");
  EXPECT_EQ(SeCompileFile(context_, "job"), SVC_OK);
  EXPECT_EQ(SeExecute(context_), 4u);
  // A missing main source is answered with the file's own status, not with SCR_NO_CODE as for a
  // source that was opened and had errors.
  EXPECT_EQ(SeCompileFile(context_, "absent"), SVC_NO_ENTRY);

  // A directory of the name is no source: the next try takes the file, as given, beneath the
  // scripts directory and for an include.
  Write("daily/keep.scr", "");
  Write("daily.scr", "number main() { return 5; }\n");
  // Once as an absolute path and once as a bare name. The directory "daily" and the file
  // "daily.scr" exist side by side, so the first name tried finds the directory in both rounds.
  for (const std::string& name : {(tree_.Scripts() / "daily").string(), std::string("daily")}) {
    // A new context each round, so the result 5 cannot come from the image the previous round
    // left.
    EXPECT_EQ(SeReleaseContext(context_), SVC_OK);
    EXPECT_EQ(SeAllocateContext(&context_), SVC_OK);
    EXPECT_EQ(SeCompileFile(context_, name.c_str()), SVC_OK) << name;
    EXPECT_EQ(SeExecute(context_), 5u) << name;
  }
  Write("five/keep.scr", "");
  Write("five.scr", "number five() { return 5; }\n");
  // The include meets the same pair of directory and file; 5 from the included function plus 1
  // gives 6.
  EXPECT_EQ(Run("include \"five\"\nnumber main() { return five() + 1; }"), 6u);
}

TEST(CompiledNameTest, TheLastPartsExtensionBecomesCmp) {
  // A dot in a directory name is left alone, only the last extension is replaced, and a trailing
  // dot is not doubled: "job." becomes "job.cmp".
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"dir/job.scr", "dir/job.cmp"}, {"job", "job.cmp"},         {"a.b.scr", "a.b.cmp"},
      {"dir.d/job", "dir.d/job.cmp"}, {"dir\\j.x", "dir\\j.cmp"}, {"job.", "job.cmp"},
  };
  for (const auto& c : cases) {
    char path[64] = {};
    // The function rewrites its buffer in place, so each path is copied out of the constant table
    // first.
    std::snprintf(path, sizeof path, "%s", c.path);
    EXPECT_EQ(LclGetCompiledName(path, sizeof path), SVC_OK) << c.path;
    EXPECT_STREQ(path, c.name) << c.path;
  }
  // A name that does not fit is refused whole, never cut.
  char tight[8] = "abcdefg";
  // "abcdefg.cmp" needs 12 bytes with its zero and the buffer has 8. The next check shows that the
  // old name is still complete after the refusal.
  EXPECT_EQ(LclGetCompiledName(tight, sizeof tight), SVC_BUFFER_TOO_SMALL);
  EXPECT_STREQ(tight, "abcdefg");
  // "ab.cmp" takes 7 bytes with its zero. What counts is the length of the new name, not that of
  // the old one plus a suffix.
  char fits[8] = "ab.scr";
  EXPECT_EQ(LclGetCompiledName(fits, sizeof fits), SVC_OK);
  EXPECT_STREQ(fits, "ab.cmp");
}

// Each context compiles and runs on its own thread: two at once keep to their own images.
TEST_F(CompilerTest, TwoContextsCompileAndRunOnTwoThreadsAtOnce) {
  // One script is heavy on calls, the other on growing a text. fib(15) is 610. In the second, s
  // ends up 400 characters long, so the comparison gives 0, and 3 * 1000 + 3 is 3003.
  const std::string sources[2] = {
      "number fib(number n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\n"
      "number main() { return fib(15); }",
      "number t[] = {1, 2, 3};\nnumber main() { string s; number i; for (i = 0; i < 200; i++)"
      " s += \"ab\"; return (s == \"ab\") + size(t) * 1000 + t[2]; }"};
  const uint32_t expected[2] = {610, 3003};
  // Twenty rounds of allocate, compile, run and release on the calling thread. It returns at the
  // first wrong result, so the value the test sees is that of the failing round. The sources are
  // captured by reference; the futures are declared after them and wait in their destructors, so
  // they stay valid even if an ASSERT leaves the test early.
  auto work = [&](int which) {
    uint32_t last = 0;
    for (int round = 0; round < 20; ++round) {
      _tagSCR_CONTEXT* context = nullptr;
      if (SeAllocateContext(&context) != SVC_OK) return uint32_t{1};
      last = SeCompileBlock(context, sources[which].c_str());
      if (last == SVC_OK) last = SeExecute(context);
      // Released before the result is judged, so the early return below does not leave a context
      // behind.
      SUP_IGNORE_STATUS(SeReleaseContext(context));
      if (last != expected[which]) return last;
    }
    return last;
  };
  // std::launch::async asks for a thread of its own. A deferred call would run only at get(), one
  // script after the other, and wait_for would not answer ready.
  std::future<uint32_t> first = std::async(std::launch::async, work, 0);
  std::future<uint32_t> second = std::async(std::launch::async, work, 1);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(first.get(), 610u);
  EXPECT_EQ(second.get(), 3003u);
}

// The registry class answers 105 on Linux: a new object ends the run.
TEST_F(CompilerTest, ANewRegistryObjectEndsTheCompiledRunWith105) {
  // The object is declared with its class, which compiles; the run fails at new(), so Run returns
  // the run's status and not a compile error.
  EXPECT_EQ(Run("object r(\"regObj\");\nnumber main() { r = new(); return 0; }"),
            uint32_t{SVC_NOT_SUPPORTED});
  ASSERT_FALSE(g_runLines.empty());
  EXPECT_NE(g_runLines[0].find("error R105: "), std::string::npos) << g_runLines[0];
}

// A text that doubles without end meets the bound on one text and ends the run with 14.
TEST_F(CompilerTest, DoublingATextEndsTheRunWith14) {
  // The loop has no exit of its own. The text doubles from two characters, so the bound is met
  // after few rounds, and the error is the only way this script ends.
  EXPECT_EQ(Run("number main() { string s = \"ab\"; while (1) s += s; return 0; }"),
            uint32_t{SVC_NO_MEMORY});
  ASSERT_FALSE(g_runLines.empty());
  EXPECT_NE(g_runLines[0].find("(1): error R14: "), std::string::npos) << g_runLines[0];
  EXPECT_EQ(g_runLines.size(), 6u);
}

// A host module: "twice" doubles its argument, "bump" adds one to the variable it is given,
// "ANSWER" a named number constant.
uint32_t Twice(_tagSCR_CONTEXT* context, void*) {
  int32_t value = 0;
  uint32_t status = SeGetNumberParameter(context, 0, &value);
  // A failure to read the argument is passed on unchanged; otherwise the doubled value becomes the
  // number result of the call.
  return status != SVC_OK ? status : SeSetNumberResult(context, value * 2);
}
uint32_t Bump(_tagSCR_CONTEXT* context, void*) {
  int32_t value = 0;
  uint32_t status = SeGetNumberParameter(context, 0, &value);
  // Writes to parameter 0 itself. The script's variable was passed by reference, so it holds the
  // new value after the call. The function's own result is the status, matching its error type in
  // the member table.
  return status != SVC_OK ? status : SeSetNumberParameter(context, 0, value + 1);
}
// Accepts every session command without doing anything, as the module keeps no state for a script.
uint32_t CalcSession(_tagSCR_CONTEXT*, uint32_t, void*) {
  return SVC_OK;
}
// The constant carries 42 in the field that the functions leave at 0, and the functions carry a
// pointer in the last one. An empty row ends the table.
_tagSCR_MEMBER g_calcMembers[] = {
    {{},
     SCR_MEMBER_NUMBER_CONSTANT,
     SCR_MEMBER_OF_MODULE,
     "ANSWER",
     nullptr,
     nullptr,
     {42},
     0,
     0,
     0,
     0,
     {}},
    {{},
     SCR_MEMBER_MODULE_NUMBER,
     SCR_MEMBER_OF_MODULE,
     "twice",
     nullptr,
     nullptr,
     {0},
     0xFFFFFFFF,
     1,
     1,
     0,
     {.function = Twice}},
    {{},
     SCR_MEMBER_MODULE_ERROR,
     SCR_MEMBER_OF_MODULE,
     "bump",
     nullptr,
     nullptr,
     {0},
     0xFFFFFFFF,
     1,
     1,
     0,
     {.function = Bump}},
    {},
};
_tagSCR_MODULE g_calcModule = {{}, "calc", CalcSession, nullptr, 0};

// Adds the module "calc" to the compiler fixture, so its members can be used in scripts without a
// declaration.
class ModuleCompilerTest : public CompilerTest {
 protected:
  void SetUp() override {
    CompilerTest::SetUp();
    ASSERT_EQ(SeRegisterModule(&g_calcModule, g_calcMembers), SVC_OK);
  }
  void TearDown() override {
    // The base releases the context first, so no compiled script still refers to the module when
    // it is deregistered.
    CompilerTest::TearDown();
    EXPECT_EQ(SeDeregisterModule(&g_calcModule), SVC_OK);
  }
};

TEST_F(ModuleCompilerTest, ModuleFunctionsAndConstantsAreCalledAndHiddenByScriptNames) {
  // twice(42) + twice(1) is 84 + 2. In the second case bump changes v itself, so two calls take it
  // from 4 to 6.
  const RunCase cases[] = {
      {"function and constant", "number main() { return twice(ANSWER) + twice(1); }", 86},
      {"variables go by reference", "number main() { number v = 4; bump(v); bump(v); return v; }",
       6},
      {"a constant initializes", "number a = ANSWER;\nnumber main() { return a; }", 42},
  };
  for (const RunCase& c : cases) {
    EXPECT_EQ(Run(c.source), c.result) << c.name;
    EXPECT_TRUE(g_runLines.empty()) << c.name << ": " << (g_runLines.empty() ? "" : g_runLines[0]);
    g_runLines.clear();
  }
  // One linkage serves every call of a function.
  uint32_t linkages = 0;
  ASSERT_EQ(Compile("number main() { return twice(1) + twice(2) + twice(3); }"), SVC_OK);
  // Calls with three different arguments still share one descriptor of the module function type.
  for (uint32_t i = 0; i < context_->dataCount; ++i) {
    if (context_->data[i].type == SCR_DATA_MODULE_NUMBER) ++linkages;
  }
  EXPECT_EQ(linkages, 1u);
  // A script variable of the function's name hides it from the calls after it.
  g_compileLines.clear();
  // The script's own variable wins over the module's function, and calling a variable is a syntax
  // error that names it.
  EXPECT_EQ(Compile("number twice;\nnumber main() { return twice(1); }"), SCR_NO_CODE);
  ASSERT_FALSE(g_compileLines.empty());
  EXPECT_EQ(g_compileLines[0], "(Script Block)(2): error C2500: Script syntax error : 'twice'");
}

// A script that loops without end on a kernel thread of its host, as the catalog client runs
// script objects: the kernel's stop ends its run with 109 and the thread with it.
std::atomic<uint32_t> g_threadResult{0};

// Entry of the kernel thread. It compiles and runs in a context of its own, because context_
// belongs to the test's thread. Each step runs only if the one before succeeded, so the stored
// status is that of the first failure.
uint32_t ScriptThread(uint32_t, SVC_VARIANT*) {
  _tagSCR_CONTEXT* context = nullptr;
  uint32_t status = SeAllocateContext(&context);
  if (status == SVC_OK)
    status = SeCompileBlock(context, "number main() { while (1) looping(); return 0; }");
  if (status == SVC_OK) status = SeExecute(context);
  // Released on every path before the thread returns, as the test cannot reach this context.
  if (context != nullptr) SUP_IGNORE_STATUS(SeReleaseContext(context));
  g_threadResult = status;
  return status;
}

TEST_F(CompilerTest, AnEndlessScriptOnAKernelThreadEndsWith109AtTheKernelStop) {
  // The script calls looping(), so the module has to be registered before the thread compiles it.
  looping_module::LoopingModule loop;
  ASSERT_EQ(loop.Registered(), SVC_OK);
  g_threadResult = 0;
  ASSERT_EQ(SvcAllocateThread(ScriptThread, "Test: Script", 0, 0, nullptr), SVC_OK);
  std::string thread;
  // Waits for the thread to show up in the module, so the stop below meets a script in the middle
  // of its loop and not one still being compiled.
  ASSERT_TRUE(loop.WaitForThread(&thread));
  EXPECT_EQ(thread, "Test: Script");
  // Context and handler are released while the kernel still runs. Null and 0 then keep TearDown
  // from releasing them again after the stop.
  EXPECT_EQ(SeReleaseContext(context_), SVC_OK);
  context_ = nullptr;
  EXPECT_EQ(SvcReleaseEventHandler(handler_), SVC_OK);
  handler_ = 0;
  tree_.Stop();  // joins the kernel's threads
  // Read only after Stop has joined the thread, so the value is final. A script that the stop did
  // not end would hang in Stop and not get here.
  EXPECT_EQ(g_threadResult.load(), uint32_t{SVC_SERVICE_STATE});
}

}  // namespace
