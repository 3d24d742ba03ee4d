// Tests of the script disassembler: the listing of a hand-built image read back from the trace
// log, with its location column, raw words, mnemonics and rendered operands.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kernel_tree.h"
#include "scr/script.h"
#include "script_image.h"
#include "sup/kernel.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

// The message the listing is written under; the tests switch it on or off to control whether
// anything reaches the log.
constexpr TRACE_MESSAGE kTraceScript = 105;

// Called by SvcEnumLog for the log's lines, with the result vector as user. Only lines that begin
// with the listing's prefix are kept, as the running kernel may log others; skipped lines return
// SVC_OK too.
uint32_t CollectListing(const char*, const char* text, void* user) {
  std::string line = text;
  if (line.rfind("Scr: ", 0) == 0) static_cast<std::vector<std::string>*>(user)->push_back(line);
  return SVC_OK;
}

// Formats an operand as the raw word column does, for a value the test can't write down
// beforehand, such as the offset of a text in the image.
std::string Hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

class DisassemblerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tree_.Start(SVC_START_BASIC_SERVICES | SVC_START_SYSTEM,
                          kernel_tree::LoopbackProfile(kernel_tree::FreePort())),
              SVC_OK);
    ASSERT_EQ(SeAllocateContext(&context_), SVC_OK);
  }
  void TearDown() override {
    // Switched off again so that the setting doesn't carry over into a later test; the call's
    // status has no bearing on the result.
    SUP_IGNORE_STATUS(SvcDisableMessage(kTraceScript));
    EXPECT_EQ(SeReleaseContext(context_), SVC_OK);
  }

  std::vector<std::string> Listing() {
    // The log is flushed before it is read, so that the listing just written is there to be found.
    EXPECT_EQ(SvcFlushLog(), SVC_OK);
    std::vector<std::string> lines;
    EXPECT_EQ(SvcEnumLog(CollectListing, &lines), SVC_OK);
    return lines;
  }

  kernel_tree::KernelTree tree_;
  _tagSCR_CONTEXT* context_ = nullptr;
};

TEST_F(DisassemblerTest, ListsEachInstructionWithItsOperands) {
  ScriptImage s;
  // Each entry's index turns up in the raw words below: this one is 8, the next 9, and so on to
  // 0x12 for frame. Adding or moving an entry shifts the expected words after it.
  uint32_t number = s.Number(42);
  uint32_t unnamed = s.Add(SCR_DATA_ERROR, 0, static_cast<uint32_t>(-3));
  // Twenty characters, of which the listing shows the first sixteen.
  uint32_t longText = s.String("abcdefghijklmnopqrst");
  uint32_t tab = s.String("a\tb");
  // Has a name but no text, so the listing shows the name; the next entry has neither and shows
  // UNKSTR.
  uint32_t named = s.Add(SCR_DATA_STRING, s.Text("label"));
  uint32_t anonymous = s.Add(SCR_DATA_STRING);
  uint32_t object = s.Add(SCR_DATA_OBJECT, s.Text("o"));
  uint32_t function = s.Add(SCR_DATA_FUNCTION_NUMBER, s.Text("main"), 1);
  uint32_t external = s.Add(SCR_DATA_MODULE_NUMBER, s.Text("describe"), 0, s.Text("mod"));
  uint32_t member = s.Add(SCR_DATA_CLASS_STRING, s.Text("label"), 0, s.Text("Thing"));
  uint32_t frame = s.Add(SCR_DATA_FRAME);
  uint32_t className = s.Text("Thing");
  s.Op(SCR_OP_ENTER, 0, 0, 1);
  s.Op(SCR_OP_NUM_ADD, number, unnamed, 1);
  s.Op(SCR_OP_STR_SET, longText, tab, 2);
  s.Op(SCR_OP_STR_ADD, named, anonymous, 2);
  s.Op(SCR_OP_OBJ_CLS, object, className, 2);
  s.Op(SCR_OP_CALL_VARIABLE, function, 2, 3);
  s.Op(SCR_OP_JMP_TRUE, 0x1F, external, 3);
  s.Op(SCR_OP_PUSH, member, 0, 3);
  // An offset from either base is listed as a decimal index: f0000002 becomes param[2] and
  // f100000b becomes local[11].
  s.Op(SCR_OP_NUM_SET, SCR_PARAMETER_BASE + 2, SCR_LOCAL_BASE + 11, 3);
  s.Op(SCR_OP_STR_SET, SCR_STACK_TOP, SCR_EFF_ADDR, 3);
  s.Op(SCR_OP_OBJ_SET, SCR_OBJ_RESULT, SCR_ERR_RESULT, 3);
  // Two operands that can't be rendered: a frame entry has no form as a number, and 0x02000000 is
  // no address in the image.
  s.Op(SCR_OP_NUM_SET, frame, 0x02000000, 3);
  s.Op(SCR_OP_POP, 0x1A, 0, 3);
  s.Op(SCR_OP_RET, 0, 0, 3);
  // 70 is 0x46, an opcode without a mnemonic: its raw words are listed, but its operands are not
  // rendered.
  s.Op(70, 1, 2, 3);
  s.Install(context_);
  ASSERT_EQ(SvcEnableMessage(kTraceScript), SVC_OK);
  ASSERT_EQ(SeDisassemble(context_), SVC_OK);
  // Seventeen blanks take the place of a location such as "test.scr    !0001", which keeps the
  // address column aligned.
  const std::string blank(17, ' ');
  const std::vector<std::string> expected = {
      "Scr: test.scr    !0000 00000000: 00 00000000 00000000    nop         ",
      "Scr: test.scr    !0001 00000001: 08 00000000 00000000    enter        0",
      "Scr: " + blank + " 00000002: 23 00000008 00000009    num.add      42,-3",
      "Scr: test.scr    !0002 00000003: 18 0000000a 0000000b    str.set      "
      "\"abcdefghijklmnop\",\"a.b\"",
      "Scr: " + blank + " 00000004: 19 0000000c 0000000d    str.add      label,UNKSTR",
      "Scr: " + blank + " 00000005: 38 0000000e " + Hex8(className) + "    obj.cls      o,\"Thing\"",
      "Scr: test.scr    !0003 00000006: 0a 0000000f 00000002    call         [main],2",
      "Scr: " + blank + " 00000007: 06 0000001f 00000010    jmp.true     0000001f,[extern:describe]",
      "Scr: " + blank + " 00000008: 03 00000011 00000000    push         [extern:Thing::label]",
      "Scr: " + blank + " 00000009: 22 f0000002 f100000b    num.set      param[2],local[11]",
      "Scr: " + blank + " 0000000a: 18 efffffff 00000005    str.set      stack,effAddr",
      "Scr: " + blank + " 0000000b: 36 00000004 00000003    obj.set      objResult,errResult",
      "Scr: " + blank + " 0000000c: 22 00000012 02000000    num.set      UNKNOWN:[00000012],"
      "INVADDR:[02000000]",
      "Scr: " + blank + " 0000000d: 04 0000001a 00000000    pop          1a",
      "Scr: " + blank + " 0000000e: 0b 00000000 00000000    ret         ",
      "Scr: " + blank + " 0000000f: 46 00000001 00000002    ???         ",
  };
  // Comparing whole vectors also catches missing, extra or reordered lines.
  EXPECT_EQ(Listing(), expected);
}

// The listing is a trace: with its class off nothing is written.
TEST_F(DisassemblerTest, WritesNothingWithItsTraceClassOff) {
  ScriptImage s;
  s.Op(SCR_OP_END);
  s.Install(context_);
  ASSERT_EQ(SvcDisableMessage(kTraceScript), SVC_OK);
  ASSERT_EQ(SeDisassemble(context_), SVC_OK);
  EXPECT_TRUE(Listing().empty());
  // A null context is refused even while the trace is off, when a real one returns SVC_OK without
  // writing.
  EXPECT_EQ(SeDisassemble(nullptr), SVC_BAD_ARGUMENT);
}

}  // namespace
