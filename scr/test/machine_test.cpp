// Tests of the script machine on hand-built images: instruction results, the run-time faults
// and their register dump, calls, exception levels, bound host modules and classes, the host
// call interface, the bounds on texts and the release of everything a run held.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kernel_tree.h"
#include "memory_int.h"
#include "scr/hostcall.h"
#include "scr/script.h"
#include "scr/status.h"
#include "script_image.h"
#include "scrcontext_int.h"
#include "scrimage_int.h"
#include "sup/event.h"
#include "sup/kernel.h"
#include "sup/status.h"

namespace {

// Number of blocks the allocator has handed out at this moment. The fixture compares counts taken
// before and after a step, so a block left behind shows as a difference without the tests having
// to know who allocated it.
uint32_t BlocksInUse() {
  PRV_MEMORY_STATISTICS statistics{};
  PrvGetMemoryStatistics(&statistics);
  return statistics.blocksInUse;
}

// Error lines in the order they were raised. Install clears the list, but a further SeExecute on
// the same context adds to what the run before it left.
std::vector<std::string> g_lines;

// Collects the script run errors. The text is copied into a std::string, so it can be checked
// after the event is over. Other events are answered with SVC_NOT_HANDLED and leave no line.
uint32_t OnRunError(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  if (eventId != SVC_EVENT_SCRIPT_RUN_ERROR) return SVC_NOT_HANDLED;
  EXPECT_EQ(arguments[0].type, SVC_VT_POINTER);
  EXPECT_EQ(arguments[1].type, SVC_VT_PUTF8);
  g_lines.emplace_back(arguments[1].value.text);
  return SVC_OK;
}

using Build = std::function<void(ScriptImage&)>;

// Holds at most one context and checks its memory at two levels: a run must bring the block count
// back to installed_, and releasing the context must bring it back to baseline_. The context stays
// alive after a run, so a test can read its descriptors or run it again.
class MachineTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tree_.Start(SVC_START_BASIC_SERVICES | SVC_START_SYSTEM,
                          kernel_tree::LoopbackProfile(kernel_tree::FreePort())),
              SVC_OK);
    ASSERT_EQ(SvcAllocateEventHandlerEx(OnRunError, "Test: Script run errors",
                                        SVC_EVENT_GROUP_SCRIPTS, 0, 0, nullptr, &handler_),
              SVC_OK);
    g_lines.clear();
    // The allocator's own bookkeeping grows on first use and stays.
    _tagSCR_CONTEXT* warm = nullptr;
    // Without this round trip the first Install would take baseline_ before that growth, and the
    // check in Release would report it as a leak.
    ASSERT_EQ(SeAllocateContext(&warm), SVC_OK);
    ASSERT_EQ(SeReleaseContext(warm), SVC_OK);
  }

  void TearDown() override {
    // The context goes while the kernel still runs: tree_ is a member and is destroyed after
    // TearDown. The handler goes last, so errors raised during the release would still be
    // collected.
    Release();
    // googletest calls TearDown even when an ASSERT stopped SetUp, so the handler may never have
    // been registered; 0 marks that.
    if (handler_ != 0) {
      EXPECT_EQ(SvcReleaseEventHandler(handler_), SVC_OK);
    }
  }

  // Builds the image, runs it in a fresh context kept for inspection, and answers the result.
  uint32_t Run(const Build& build) {
    Install(build);
    // One number carries two meanings: errResult if the script reaches "end", or the status of the
    // fault that stopped it. Tests that expect a plain result therefore also check that g_lines is
    // empty.
    uint32_t result = SeExecute(context_);
    // A run keeps nothing beyond the image it was given.
    EXPECT_EQ(BlocksInUse(), installed_);
    return result;
  }

  // A fresh context holding the image, not run.
  void Install(const Build& build) {
    // The previous context goes first, so its blocks do not count into the new baseline_. That is
    // what lets a test call Run many times in a loop.
    Release();
    ScriptImage image;
    build(image);
    // Taken after the old context is gone and before the new one exists, so the difference checked
    // in Release belongs to the new context alone.
    baseline_ = BlocksInUse();
    EXPECT_EQ(SeAllocateContext(&context_), SVC_OK);
    image.Install(context_);
    // Context plus image with nothing run yet: the count a run has to return to.
    installed_ = BlocksInUse();
    g_lines.clear();
  }

  void Release() {
    // True on the first Install and after an earlier Release; baseline_ describes no live context
    // then, so it is not compared.
    if (context_ == nullptr) return;
    EXPECT_EQ(SeReleaseContext(context_), SVC_OK);
    context_ = nullptr;
    EXPECT_EQ(BlocksInUse(), baseline_);
  }

  // The descriptor as the last run left it. The reference points into context_ and ends with the
  // next Install or Release.
  const _tagSCR_DATA& Data(uint32_t index) const { return context_->data[index]; }
  std::string Text(uint32_t index) const {
    const _tagSCR_DATA& data = Data(index);
    if (data.text != nullptr) return data.text;
    return context_->dataSegment + data.value;
  }

  kernel_tree::KernelTree tree_;
  SVC_HANDLE handler_ = 0;
  _tagSCR_CONTEXT* context_ = nullptr;
  uint32_t baseline_ = 0;
  uint32_t installed_ = 0;
};

// The operation on two constants, its numResult handed back as the run's result.
Build Binary(uint32_t opcode, int32_t a, int32_t b) {
  // Captured by value, because the builder is called later, inside Install, when the parameters of
  // Binary are gone. Copying numResult to errResult is what makes the number visible outside: 2 +
  // 3 comes back from SeExecute as 5. Opcodes with one operand are listed with 0 for b.
  return [=](ScriptImage& s) {
    uint32_t x = s.Number(a);
    uint32_t y = s.Number(b);
    s.Op(opcode, x, y);
    s.Op(SCR_OP_ERR_SET, SCR_ERR_RESULT, SCR_NUM_RESULT);
    s.Op(SCR_OP_END);
  };
}

TEST_F(MachineTest, NumberInstructionsLeaveTheirResultInNumResult) {
  struct Case {
    uint32_t opcode;
    int32_t a, b, expected;
  };
  // Arithmetic wraps at 32 bits: 65536 * 65536 is 2^32 and leaves 0, and INT_MIN / -1 stays
  // INT_MIN. A zero divisor gives 0 and no fault. Shift counts are taken modulo 32, so 1 shifted
  // left by 33 moves one place and gives 2, and 8 shifted right by 35 moves three places and gives
  // 1. A right shift keeps the sign.
  const Case cases[] = {
      {SCR_OP_NUM_ADD, 2, 3, 5},
      {SCR_OP_NUM_ADD, INT_MAX, 1, INT_MIN},
      {SCR_OP_NUM_SUB, INT_MIN, 1, INT_MAX},
      {SCR_OP_NUM_MUL, 65536, 65536, 0},
      {SCR_OP_NUM_MUL, -7, 6, -42},
      {SCR_OP_NUM_DIV, -7, 2, -3},
      {SCR_OP_NUM_DIV, 7, 0, 0},
      {SCR_OP_NUM_DIV, INT_MIN, -1, INT_MIN},
      {SCR_OP_NUM_REM, -7, 2, -1},
      {SCR_OP_NUM_REM, 7, 0, 0},
      {SCR_OP_NUM_REM, INT_MIN, -1, 0},
      {SCR_OP_NUM_SHL, 1, 33, 2},
      {SCR_OP_NUM_SHL, 1, 31, INT_MIN},
      {SCR_OP_NUM_SHR, -8, 1, -4},
      {SCR_OP_NUM_SHR, 8, 35, 1},
      {SCR_OP_NUM_BITAND, 12, 10, 8},
      {SCR_OP_NUM_BITXOR, 12, 10, 6},
      {SCR_OP_NUM_BITOR, 12, 10, 14},
      {SCR_OP_NUM_LOGAND, 2, 0, 0},
      {SCR_OP_NUM_LOGAND, 2, -1, 1},
      {SCR_OP_NUM_LOGOR, 0, 0, 0},
      {SCR_OP_NUM_LOGOR, 0, 9, 1},
      {SCR_OP_NUM_CMP_EQ, 4, 4, 1},
      {SCR_OP_NUM_CMP_NE, 4, 4, 0},
      {SCR_OP_NUM_CMP_LT, -1, 0, 1},
      {SCR_OP_NUM_CMP_LE, 0, 0, 1},
      {SCR_OP_NUM_CMP_GT, -1, 0, 0},
      {SCR_OP_NUM_CMP_GE, INT_MIN, INT_MAX, 0},
      {SCR_OP_ERR_CMP_LT, -5, 5, 1},
      {SCR_OP_ERR_CMP_GE, 5, 5, 1},
      {SCR_OP_ERR_LOGAND, 1, 1, 1},
      {SCR_OP_ERR_LOGOR, 0, 0, 0},
      {SCR_OP_NUM_NOT, 0, 0, 1},
      {SCR_OP_NUM_NOT, 5, 0, 0},
      {SCR_OP_ERR_NOT, 0, 0, 1},
      {SCR_OP_NUM_ONESCOMP, 0, 0, -1},
      {SCR_OP_NUM_ONESCOMP, INT_MAX, 0, INT_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "opcode " << c.opcode << " " << c.a << ", " << c.b);
    // SeExecute answers an unsigned number, so a negative result is compared by its bits: -42
    // arrives as 0xFFFFFFD6.
    EXPECT_EQ(Run(Binary(c.opcode, c.a, c.b)), static_cast<uint32_t>(c.expected));
    // Tells a computed number from a fault status, since both come back through the same return
    // value.
    EXPECT_TRUE(g_lines.empty());
  }
}

TEST_F(MachineTest, StringInstructions) {
  struct Case {
    uint32_t opcode;
    const char* a;
    const char* b;
    int32_t expected;
  };
  // A text that is the beginning of a longer one sorts before it, as "ab" before "abc". The size
  // counts characters, not bytes: h, one two-byte character, l, l and o take six bytes and give 5.
  const Case cases[] = {
      {SCR_OP_STR_CMP_EQ, "abc", "abc", 1},
      {SCR_OP_STR_CMP_NE, "abc", "abd", 1},
      {SCR_OP_STR_CMP_LT, "ab", "abc", 1},
      {SCR_OP_STR_CMP_LE, "b", "a", 0},
      // Bytes compare unsigned: a two-byte character sorts after every ASCII letter.
      {SCR_OP_STR_CMP_GT, "\xC3\xA9", "z", 1},
      {SCR_OP_STR_CMP_GE, "", "", 1},
      {SCR_OP_STR_SIZ, "h\xC3\xA9llo", "", 5},
      {SCR_OP_STR_SIZ, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "opcode " << c.opcode << " '" << c.a << "' '" << c.b << "'");
    // Capturing by reference works here because Run calls the builder before it returns, while c
    // is still alive.
    EXPECT_EQ(Run([&](ScriptImage& s) {
                uint32_t x = s.String(c.a);
                uint32_t y = s.String(c.b);
                s.Op(c.opcode, x, y);
                s.Op(SCR_OP_ERR_SET, SCR_ERR_RESULT, SCR_NUM_RESULT);
                s.Op(SCR_OP_END);
              }),
              static_cast<uint32_t>(c.expected));
  }
}

// "str.add" reads its operands before it sizes the string result, even when an operand is
// the string result itself, named directly or through a reference.
TEST_F(MachineTest, StringAddJoinsIntoTheStringResult) {
  // The text after the first two joins: 2 + 40 + 2 = 44 bytes. The third join doubles it to 88.
  const std::string once = "ab" + std::string(40, 'c') + "ab";
  uint32_t variable = 0;
  EXPECT_EQ(Run([&](ScriptImage& s) {
              uint32_t a = s.String("ab");
              uint32_t b = s.String(std::string(40, 'c'));
              uint32_t expected = s.String(once + once);
              variable = s.Variable(SCR_DATA_EMPTY);
              s.Op(SCR_OP_STR_ADD, a, b);
              s.Op(SCR_OP_STR_ADD, SCR_STR_RESULT, a);
              // The new slot refers to the string result, so both operands of the next join are
              // the text held in the very buffer that has to make room for 88 bytes. Sizing it
              // before reading the 44 would lose them.
              s.Op(SCR_OP_PUSHREF, SCR_STR_RESULT);
              s.Op(SCR_OP_STR_ADD, SCR_STACK_TOP, SCR_STR_RESULT);
              s.Op(SCR_OP_POP, 1);
              s.Op(SCR_OP_STR_SET, variable, SCR_STR_RESULT);
              // Leaves 1 in numResult when the 88 bytes match. The comparison runs on the copy in
              // the variable, so the assignment from the string result is covered too.
              s.Op(SCR_OP_STR_CMP_EQ, variable, expected);
              s.Op(SCR_OP_ERR_SET, SCR_ERR_RESULT, SCR_NUM_RESULT);
              s.Op(SCR_OP_END);
            }),
            1u);
  // The run's own buffers are gone with it; the variable stays a string.
  EXPECT_EQ(Data(variable).type, SCR_DATA_STRING);
  EXPECT_EQ(Data(variable).text, nullptr);
  EXPECT_EQ(Data(SCR_STR_RESULT).text, nullptr);
}

// Every fault ends the run with its status; none of them leaks what the run held.
TEST_F(MachineTest, FaultsEndTheRunWithTheirStatus) {
  struct Case {
    const char* what;
    Build build;
    uint32_t status;
    // Past the code the failing instruction has no line; before the first, one line alone.
    const char* where = "test.scr(1)";
    // One error line and the five register lines spelled out in the lea test. The two refused
    // stack sizes give the error line alone.
    size_t events = 6;
  };
  // Instructions are numbered from 1, so in an image of one instruction an entry of 2 already lies
  // past the code. Most of these images need no "end", as the fault comes before the code runs
  // out.
  const Case cases[] = {
      {"opcode 0", [](ScriptImage& s) { s.Op(SCR_OP_NOP); }, SCR_BAD_INSTRUCTION},
      {"opcode 70", [](ScriptImage& s) { s.Op(70); }, SCR_BAD_INSTRUCTION},
      {"a jump past the code", [](ScriptImage& s) { s.Op(SCR_OP_JMP, 99); }, SCR_BAD_INSTRUCTION,
       "test.scr(0)"},
      {"an entry past the code", [](ScriptImage& s) { s.Op(SCR_OP_END); s.entry = 2; },
       SCR_BAD_INSTRUCTION, "test.scr(0)"},
      {"a pop from the empty stack", [](ScriptImage& s) { s.Op(SCR_OP_POP, 1); }, SCR_STACK_EMPTY},
      {"a pop of a function's locals",
       [](ScriptImage& s) {
         // The call goes to the next instruction, which makes two locals, and the push lays one
         // value above them. Popping two would take a local as well, so it fails although the
         // stack is not empty.
         s.Op(SCR_OP_CALL_ADDRESS, 2, 0);
         s.Op(SCR_OP_ENTER, 2);
         s.Op(SCR_OP_PUSH, SCR_NUM_RESULT);
         s.Op(SCR_OP_POP, 2);
       },
       SCR_STACK_EMPTY},
      {"the fifth push into four slots",
       [](ScriptImage& s) {
         s.stack = 4;
         // Four pushes fill the stack and the fifth faults, so the "end" behind them is not
         // reached.
         for (int i = 0; i < 5; ++i) s.Op(SCR_OP_PUSH, SCR_NUM_RESULT);
         s.Op(SCR_OP_END);
       },
       SCR_STACK_FULL},
      {"a stack of no slots", [](ScriptImage& s) { s.stack = 0; s.Op(SCR_OP_END); }, SCR_STACK_FULL,
       "test.scr(0)", 1},
      {"a stack past its bound",
       [](ScriptImage& s) { s.stack = SCR_MAX_STACK_SLOTS + 1; s.Op(SCR_OP_END); }, SCR_STACK_FULL,
       "test.scr(0)", 1},
      {"a 256th exception level", [](ScriptImage& s) { s.Op(SCR_OP_TRY_BGN, 1); s.Op(SCR_OP_JMP, 1); },
       SCR_STACK_FULL},
      {"try.end with no level open", [](ScriptImage& s) { s.Op(SCR_OP_TRY_END, 2); }, SCR_NO_FRAME},
      {"try.pop of more levels than open",
       [](ScriptImage& s) { s.Op(SCR_OP_TRY_BGN, 3); s.Op(SCR_OP_TRY_POP, 2); }, SCR_NO_FRAME},
      {"catch with no level open", [](ScriptImage& s) { s.Op(SCR_OP_CATCH, SCR_ERR_RESULT); },
       SCR_NO_FRAME},
      {"ret at the outermost level", [](ScriptImage& s) { s.Op(SCR_OP_RET); }, SCR_NO_FRAME},
      {"a parameter at the outermost level",
       [](ScriptImage& s) { s.Op(SCR_OP_PUSH, SCR_PARAMETER_BASE); }, SCR_NO_FRAME},
      {"a parameter beyond the frame's",
       [](ScriptImage& s) {
         // One value is passed, and it is parameter 0 at SCR_PARAMETER_BASE. Adding 1 names a
         // second parameter that the call did not pass.
         s.Op(SCR_OP_PUSH, SCR_NUM_RESULT);
         s.Op(SCR_OP_CALL_ADDRESS, 3, 1);
         s.Op(SCR_OP_PUSH, SCR_PARAMETER_BASE + 1);
       },
       SCR_BAD_ADDRESS},
      {"a local beyond the frame's",
       [](ScriptImage& s) {
         s.Op(SCR_OP_CALL_ADDRESS, 2, 0);
         // Makes local 0 and no other, so SCR_LOCAL_BASE + 1 is the first address outside the
         // frame.
         s.Op(SCR_OP_ENTER, 1);
         s.Op(SCR_OP_PUSH, SCR_LOCAL_BASE + 1);
       },
       SCR_BAD_ADDRESS},
      {"address 0xF2000000", [](ScriptImage& s) { s.Op(SCR_OP_PUSH, 0xF2000000); }, SCR_BAD_ADDRESS},
      {"address 0x02000000", [](ScriptImage& s) { s.Op(SCR_OP_PUSH, 0x02000000); }, SCR_BAD_ADDRESS},
      {"a data index past the table", [](ScriptImage& s) { s.Op(SCR_OP_PUSH, 500); }, SCR_BAD_ADDRESS},
      {"a stack slot above the top",
       [](ScriptImage& s) { s.Op(SCR_OP_PUSH, SCR_NUM_RESULT); s.Op(SCR_OP_PUSH, SCR_STACK_BASE + 2); },
       SCR_BAD_ADDRESS},
      {"a reference to a slot above the top",
       [](ScriptImage& s) {
         // The reference is checked when an instruction follows it, not when the image is taken
         // in: the push succeeds, and num.inc faults with a script line and a register dump.
         uint32_t r = s.Add(SCR_DATA_REFERENCE, 0, SCR_STACK_BASE + 2);
         s.Op(SCR_OP_PUSH, SCR_NUM_RESULT);
         s.Op(SCR_OP_NUM_INC, r);
       },
       SCR_BAD_ADDRESS},
      {"a number read from a string",
       [](ScriptImage& s) { s.Op(SCR_OP_NUM_ADD, SCR_STR_RESULT, SCR_NUM_RESULT); }, SCR_WRONG_TYPE},
      {"a string written over a number",
       [](ScriptImage& s) { s.Op(SCR_OP_STR_SET, SCR_NUM_RESULT, SCR_STR_RESULT); }, SCR_WRONG_TYPE},
      {"num.inc of a string", [](ScriptImage& s) { s.Op(SCR_OP_NUM_INC, SCR_STR_RESULT); },
       SCR_WRONG_TYPE},
      {"num.dec of an object", [](ScriptImage& s) { s.Op(SCR_OP_NUM_DEC, SCR_OBJ_RESULT); },
       SCR_WRONG_TYPE},
      {"num.clr of a string", [](ScriptImage& s) { s.Op(SCR_OP_NUM_CLR, SCR_STR_RESULT); },
       SCR_WRONG_TYPE},
      {"err.clr of an effective address",
       [](ScriptImage& s) { s.Op(SCR_OP_ERR_CLR, s.Add(SCR_DATA_EFFECTIVE_ADDRESS)); },
       SCR_WRONG_TYPE},
      {"obj.cls of a number", [](ScriptImage& s) { s.Op(SCR_OP_OBJ_CLS, SCR_NUM_RESULT, 1); },
       SCR_WRONG_TYPE},
      {"a jump on a function",
       [](ScriptImage& s) {
         // The jump target 1 is valid, so what fails is the test of the operand: a function has no
         // truth value.
         uint32_t f = s.Add(SCR_DATA_FUNCTION_NUMBER, s.Text("f"), 1);
         s.Op(SCR_OP_JMP_TRUE, 1, f);
       },
       SCR_WRONG_TYPE},
      {"a call of a number", [](ScriptImage& s) { s.Op(SCR_OP_CALL_VARIABLE, SCR_NUM_RESULT, 0); },
       SCR_WRONG_TYPE},
      {"a throw with no level open",
       [](ScriptImage& s) { s.Op(SCR_OP_THROW, s.Error(7)); }, SCR_UNCAUGHT},
      {"a reference to a reference",
       [](ScriptImage& s) {
         // r refers to descriptor 0 and r + 1 refers to r. A second hop is refused, so references
         // that form a ring cannot keep the machine following them.
         uint32_t r = s.Add(SCR_DATA_REFERENCE, 0, 0);
         s.Add(SCR_DATA_REFERENCE, 0, r);
         s.Op(SCR_OP_PUSH, r + 1);
       },
       SCR_REFERENCE_LOOP},
      {"obj.new of an unregistered class",
       [](ScriptImage& s) {
         uint32_t o = s.Add(SCR_DATA_OBJECT, 0, 0, s.Text("NoSuchClass"));
         s.Op(SCR_OP_OBJ_NEW, o);
       },
       SCR_NO_CLASS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(c.build), c.status);
    // Has to stop the test on a mismatch, because the next check reads g_lines[0].
    ASSERT_EQ(g_lines.size(), c.events);
    // With position 0, rfind can match at the start and nowhere else, which makes this a prefix
    // test. The wording after the status number is left open.
    EXPECT_EQ(g_lines[0].rfind(std::string(c.where) + ": error R" + std::to_string(c.status) + ": ",
                               0),
              0u)
        << g_lines[0];
  }
}

// "lea" with an index outside the array: the error line and the register dump.
TEST_F(MachineTest, AFailingLeaReportsItsLineAndRegisters) {
  // An array of three has the indexes 0 to 2, so these are the nearest values on either side.
  for (int32_t index : {-1, 3}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(Run([&](ScriptImage& s) {
                // This becomes descriptor 8 and the array descriptor 9, which is why the dump
                // shows the operands 00000009 and 00000008 and a DAT of ten. The array claims to
                // begin at descriptor 20, past that table, yet the status is SCR_BAD_INDEX: the
                // index is tested first.
                uint32_t i = s.Number(index);
                uint32_t array = s.Add(SCR_DATA_NUMBER, s.Text("a"), 3, 20);
                s.Op(SCR_OP_PUSH, SCR_NUM_RESULT, 0, 4);
                // obj.use keeps the address without resolving it. No frame with a local 2 exists
                // here, still nothing faults, and the dump shows the address as it was given.
                s.Op(SCR_OP_OBJ_USE, SCR_LOCAL_BASE + 2, 0, 4);
                // One open level with handler 9 accounts for ExcLvl and ExcAdd. A machine fault is
                // not handed to that handler: it ends the run even inside a try.
                s.Op(SCR_OP_TRY_BGN, 9, 0, 4);
                // The last argument is the script line. The other instructions carry 4 and this
                // one 16, so the error line proves that the failing instruction's own line is
                // reported.
                s.Op(SCR_OP_LEA, array, i, 16);
              }),
              SCR_BAD_INDEX);
    // EIP is the number of the failing instruction, the fourth. ESP is 1 from the single push, and
    // EBP is 0 because no call was made.
    const std::vector<std::string> expected = {
        "test.scr(16): error R2519: Script index out of range",
        "     EIP: 00000004    OpCode: 0c 00000009 00000008",
        "     ESP: 00000001    Use   : f1000002",
        "     EBP: 00000000    ExcLvl: 00000001",
        "     COD: 00000005    ExcAdd: 00000009",
        "     DAT: 0000000a    Start : 00000001",
    };
    EXPECT_EQ(g_lines, expected);
  }
}

// Control flow, calls, exception levels and the values they leave; each case's result is
// errResult at "end".
TEST_F(MachineTest, ControlFlowCallsAndExceptionLevels) {
  struct Case {
    const char* what;
    Build build;
    int32_t result;
  };
  // Each image is laid out so that a wrong turn gives another result or a fault. The numbers in
  // the trailing comments are instruction positions counted from 1, and jumps, calls and handlers
  // name them, so an instruction added in the middle means renumbering the targets behind it.
  const Case cases[] = {
      {"end first gives the initial error result", [](ScriptImage& s) { s.Op(SCR_OP_END); }, 0},
      {"a throw of 0 goes on",
       [](ScriptImage& s) {
         // No level is open here, so any other number would end the run with SCR_UNCAUGHT. A 0 is
         // no error and execution falls through to the next instruction.
         s.Op(SCR_OP_THROW, s.Error(0));
         s.Op(SCR_OP_ERR_SET, SCR_ERR_RESULT, s.Error(5));
         s.Op(SCR_OP_END);
       },
       5},
      {"a throw inside a try reaches the handler and catch closes the level",
       [](ScriptImage& s) {
         uint32_t v = s.Variable(SCR_DATA_EMPTY);
         s.Op(SCR_OP_TRY_BGN, 5);
         // Control goes to 5 with the value 7, which the catch stores in v. Falling through
         // instead would end the run with 1.
         s.Op(SCR_OP_THROW, s.Error(7));
         s.Op(SCR_OP_ERR_SET, SCR_ERR_RESULT, s.Error(1));
         s.Op(SCR_OP_END);
         s.Op(SCR_OP_CATCH, v);  // 5
         s.Op(SCR_OP_ERR_CLR, SCR_ERR_RESULT);
         s.Op(SCR_OP_TRY_BGN, 10);  // level 1 again: the catch closed the first
         // Popping one level works because exactly one is open; with none open it would end the
         // run with SCR_NO_FRAME.
         s.Op(SCR_OP_TRY_POP, 1);
         s.Op(SCR_OP_ERR_SET, SCR_ERR_RESULT, v);
         s.Op(SCR_OP_END);  // 10
       },
       7},
      {"try.end closes the level and jumps",
       [](ScriptImage& s) {
         s.Op(SCR_OP_TRY_BGN, 9);
         // Skips the "end" at 3, which would give 0. Handler 9 does not exist in this code, which
         // does no harm as nothing is thrown.
         s.Op(SCR_OP_TRY_END, 4);
         s.Op(SCR_OP_END);
         s.Op(SCR_OP_ERR_SET, SCR_ERR_RESULT, s.Error(3));  // 4
         s.Op(SCR_OP_END);
       },
       3},
      {"jumps read an empty operand as false",
       [](ScriptImage& s) {
         uint32_t empty = s.Variable(SCR_DATA_EMPTY);
         // Not taken, otherwise the result would be 1. The next jump tests for false and is taken
         // to 6, which gives 2.
         s.Op(SCR_OP_JMP_TRUE, 4, empty);
         s.Op(SCR_OP_JMP_FALSE, 6, empty);
         s.Op(SCR_OP_END);
         s.Op(SCR_OP_ERR_SET, SCR_ERR_RESULT, s.Error(1));  // 4
         s.Op(SCR_OP_END);
         s.Op(SCR_OP_ERR_SET, SCR_ERR_RESULT, s.Error(2));  // 6
         s.Op(SCR_OP_END);
       },
       2},
      {"jumps test texts, numbers and objects",
       [](ScriptImage& s) {
         uint32_t v = s.Variable(SCR_DATA_EMPTY);
         // Target 99 lies past the code, so a jump taken wrongly ends in SCR_BAD_INSTRUCTION. An
         // empty text and an object result without an object count as false; "x", -1 and the error
         // 4 count as true.
         s.Op(SCR_OP_JMP_TRUE, 99, s.String(""));
         s.Op(SCR_OP_JMP_TRUE, 99, SCR_OBJ_RESULT);
         s.Op(SCR_OP_JMP_FALSE, 99, s.String("x"));
         s.Op(SCR_OP_JMP_FALSE, 99, s.Number(-1));
         s.Op(SCR_OP_JMP_TRUE, 7, s.Error(4));
         s.Op(SCR_OP_END);
         s.Op(SCR_OP_NUM_INC, v);  // 7
         s.Op(SCR_OP_ERR_SET, SCR_ERR_RESULT, v);
         s.Op(SCR_OP_END);
       },
       1},
      {"num.inc and num.dec make an empty operand a number and wrap",
       [](ScriptImage& s) {
         uint32_t v = s.Variable(SCR_DATA_EMPTY);
         uint32_t low = s.Number(INT_MIN);
         // v goes from empty to -1, then 0, then 1. The decrement of low wraps INT_MIN to INT_MAX,
         // and adding v wraps it back to INT_MIN.
         s.Op(SCR_OP_NUM_DEC, v);
         s.Op(SCR_OP_NUM_INC, v);
         s.Op(SCR_OP_NUM_INC, v);
         s.Op(SCR_OP_NUM_DEC, low);
         s.Op(SCR_OP_NUM_ADD, low, v);  // INT_MAX + 1
         s.Op(SCR_OP_ERR_SET, SCR_ERR_RESULT, SCR_NUM_RESULT);
         s.Op(SCR_OP_END);
       },
       INT_MIN},
      {"a call passes parameters and keeps locals in its frame",
       [](ScriptImage& s) {
         uint32_t ten = s.Number(10);
         // The first value pushed is parameter 0, so the function computes 2 - 3 = -1, keeps it in
         // its local and multiplies it by 10. Numbering the parameters the other way round would
         // give 10. After "ret" the run goes on at 4, where the caller pops the two parameters
         // itself.
         s.Op(SCR_OP_PUSH, s.Number(2));
         s.Op(SCR_OP_PUSH, s.Number(3));
         s.Op(SCR_OP_CALL_ADDRESS, 7, 2);
         s.Op(SCR_OP_POP, 2);
         s.Op(SCR_OP_ERR_SET, SCR_ERR_RESULT, SCR_NUM_RESULT);
         s.Op(SCR_OP_END);
         s.Op(SCR_OP_ENTER, 1);  // 7
         s.Op(SCR_OP_NUM_SUB, SCR_PARAMETER_BASE, SCR_PARAMETER_BASE + 1);
         s.Op(SCR_OP_NUM_SET, SCR_LOCAL_BASE, SCR_NUM_RESULT);
         s.Op(SCR_OP_PUSH, ten);  // left above the locals: "ret" releases it
         s.Op(SCR_OP_NUM_MUL, SCR_LOCAL_BASE, SCR_STACK_TOP);
         s.Op(SCR_OP_RET);
       },
       -10},
      {"a parameter passed by reference writes the caller's variable",
       [](ScriptImage& s) {
         uint32_t v = s.Variable(SCR_DATA_EMPTY);
         uint32_t f = s.Add(SCR_DATA_FUNCTION_NUMBER, s.Text("f"), 7);
         // Both parameters end up referring to v: the function sets it to 9 through the first and
         // raises it to 10 through the second.
         s.Op(SCR_OP_PUSHREF, v);
         s.Op(SCR_OP_PUSHREF, SCR_STACK_TOP);  // a reference pushed again stays one reference
         s.Op(SCR_OP_CALL_VARIABLE, f, 2);
         s.Op(SCR_OP_POP, 2);
         s.Op(SCR_OP_ERR_SET, SCR_ERR_RESULT, v);
         s.Op(SCR_OP_END);
         s.Op(SCR_OP_ENTER, 0);  // 7
         s.Op(SCR_OP_NUM_SET, SCR_PARAMETER_BASE, s.Number(9));
         s.Op(SCR_OP_NUM_INC, SCR_PARAMETER_BASE + 1);
         s.Op(SCR_OP_RET);
       },
       10},
      {"lea addresses an element through effAddr",
       [](ScriptImage& s) {
         uint32_t first = s.Number(0);
         uint32_t second = s.Number(0);
         s.Number(0);
         uint32_t array = s.Add(SCR_DATA_NUMBER, s.Text("a"), 3, first);
         // Indexes count from 0, so element 1 is the descriptor of second. The write through
         // effAddr changes that descriptor, and reading second directly proves it.
         s.Op(SCR_OP_LEA, array, s.Number(1));
         s.Op(SCR_OP_NUM_SET, SCR_EFF_ADDR, s.Number(42));
         s.Op(SCR_OP_ERR_SET, SCR_ERR_RESULT, second);
         s.Op(SCR_OP_END);
       },
       42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(c.build), static_cast<uint32_t>(c.result));
    EXPECT_TRUE(g_lines.empty()) << g_lines.front();
  }
}

// Descriptors start the next run where the last one's release left them.
TEST_F(MachineTest, ASecondRunStartsFromTheFirstRunsValues) {
  EXPECT_EQ(Run([](ScriptImage& s) {
              uint32_t v = s.Variable(SCR_DATA_EMPTY);
              s.Op(SCR_OP_NUM_INC, v);
              s.Op(SCR_OP_ERR_SET, SCR_ERR_RESULT, v);
              s.Op(SCR_OP_END);
            }),
            1u);
  // Called directly, since Run would build a fresh context in which v is empty again. Here v still
  // holds 1, and the increment gives 2.
  EXPECT_EQ(SeExecute(context_), 2u);
  EXPECT_EQ(BlocksInUse(), installed_);
}

// A host module whose one function reports what it read of its call.
struct ModuleLog {
  int firstUse = 0;
  int endOfRun = 0;
  // Returned for each session command. A value other than 0 at first use refuses the run and
  // becomes its status.
  uint32_t sessionAnswer = 0;
  // What Describe returns, and so what the script finds in errResult after the call.
  uint32_t answer = 0;
  uint32_t count = 0;
  uint32_t types[2] = {};
  int32_t numbers[2] = {};
  // Status of reading parameter 2, one past the two that were passed.
  uint32_t beyond = 0;
  const void* data = nullptr;
};
// The callbacks get no pointer to the fixture, so what they see goes into a global that is reset
// before use.
ModuleLog g_module;

uint32_t OnModuleSession(_tagSCR_CONTEXT*, uint32_t command, void*) {
  if (command == SCR_SESSION_FIRST_USE) ++g_module.firstUse;
  if (command == SCR_SESSION_END_OF_RUN) ++g_module.endOfRun;
  return g_module.sessionAnswer;
}

// Runs in the middle of a script call and records what it sees for the test to check later. With 5
// pushed by value and an empty variable by reference it reads 5 and 0. The reads come before the
// writes below, which would otherwise change what is recorded.
uint32_t Describe(_tagSCR_CONTEXT* context, void* data) {
  g_module.data = data;
  EXPECT_EQ(SeGetNumberOfParameters(context, &g_module.count), SVC_OK);
  for (uint32_t i = 0; i < 2; ++i) {
    // An empty parameter keeps its type when asked for it, and reading it as a number gives 0 and
    // not an error.
    EXPECT_EQ(SeGetParameterType(context, i, &g_module.types[i]), SVC_OK);
    EXPECT_EQ(SeGetNumberParameter(context, i, &g_module.numbers[i]), SVC_OK);
  }
  int32_t ignored = 0;
  g_module.beyond = SeGetNumberParameter(context, 2, &ignored);
  EXPECT_EQ(SeSetNumberParameter(context, 0, 99), SVC_OK);  // a copy: the caller keeps its 5
  EXPECT_EQ(SeSetNumberParameter(context, 1, 77), SVC_OK);  // the caller's variable
  EXPECT_EQ(SeSetNumberResult(context, g_module.numbers[0] + g_module.numbers[1]), SVC_OK);
  EXPECT_EQ(SeSetErrorResult(context, 1), SVC_OK);  // overwritten by the answer
  return g_module.answer;
}

// The empty last entry ends the table, since SeRegisterModule is given no count.
_tagSCR_MEMBER g_moduleMembers[] = {
    {{}, SCR_MEMBER_MODULE_NUMBER, SCR_MEMBER_OF_MODULE, "describe", nullptr, nullptr, {0}, 0, 0,
     2, 0, {.function = Describe}},
    {},
};
_tagSCR_MODULE g_testModule = {{}, "testmod", OnModuleSession, nullptr, 0};

class HostModuleTest : public MachineTest {
 protected:
  void SetUp() override {
    // Comes first so that the kernel is running when the module is registered. Registration falls
    // before Install takes baseline_, so blocks it holds are not mistaken for a leak.
    MachineTest::SetUp();
    g_module = {};
    ASSERT_EQ(SeRegisterModule(&g_testModule, g_moduleMembers), SVC_OK);
  }
  void TearDown() override {
    // Releases the context first, so the module is no longer bound to one when it is deregistered.
    MachineTest::TearDown();
    EXPECT_EQ(SeDeregisterModule(&g_testModule), SVC_OK);
  }
};

// push 5, pushref v, call testmod::describe; errResult is then the handler's answer.
Build CallDescribe(uint32_t* value, uint32_t* variable) {
  // The two pointers are copied and written through when the image is built, so the caller's
  // variables must live until Run returns. They receive descriptor indexes, not values.
  return [=](ScriptImage& s) {
    uint32_t f = s.Add(SCR_DATA_MODULE_NUMBER, s.Text("describe"), 0, s.Text("testmod"));
    *value = s.Number(5);
    *variable = s.Variable(SCR_DATA_EMPTY);
    s.Op(SCR_OP_PUSH, *value);
    s.Op(SCR_OP_PUSHREF, *variable);
    s.Op(SCR_OP_CALL_VARIABLE, f, 2);
    // Neither this nor the assignment below touches errResult, so the answer of the call is still
    // there at "end" and becomes the run's result.
    s.Op(SCR_OP_POP, 2);
    s.Op(SCR_OP_NUM_SET, *variable, SCR_NUM_RESULT);  // the script goes on after a failure
    s.Op(SCR_OP_END);
  };
}

TEST_F(HostModuleTest, AFunctionReadsItsParametersAndItsAnswerLandsInErrResult) {
  g_module.answer = 2540;
  uint32_t value = 0;
  uint32_t variable = 0;
  EXPECT_EQ(Run(CallDescribe(&value, &variable)), 2540u);
  // A function that answers with an error is no machine fault: nothing is reported, and the script
  // decides what to do with errResult.
  EXPECT_TRUE(g_lines.empty());
  EXPECT_EQ(g_module.count, 2u);
  EXPECT_EQ(g_module.types[0], SCR_DATA_NUMBER);
  EXPECT_EQ(g_module.types[1], SCR_DATA_EMPTY);  // after the reference
  EXPECT_EQ(g_module.numbers[0], 5);
  EXPECT_EQ(g_module.numbers[1], 0);
  EXPECT_EQ(g_module.beyond, SCR_BAD_ADDRESS);
  // The second argument of the function is the module's own area in this context, found through
  // the slot number of the module.
  EXPECT_EQ(g_module.data, context_->moduleData[g_testModule.slot].bytes);
  EXPECT_EQ(Data(value).value, 5u);
  EXPECT_EQ(Data(variable).value, 5u);  // 77 from the call, then numResult 5 + 0
}

TEST_F(HostModuleTest, EachRunTellsTheModuleItsStartAndEndOnce) {
  uint32_t value = 0;
  uint32_t variable = 0;
  EXPECT_EQ(Run(CallDescribe(&value, &variable)), 0u);
  EXPECT_EQ(g_module.firstUse, 1);
  EXPECT_EQ(g_module.endOfRun, 1);
  // The second run on the same context binds afresh, so the module hears of a start and an end
  // again and both counts go to 2.
  EXPECT_EQ(SeExecute(context_), 0u);
  EXPECT_EQ(g_module.firstUse, 2);
  EXPECT_EQ(g_module.endOfRun, 2);
  EXPECT_EQ(g_module.numbers[1], 5);  // the variable kept the first run's value
}

TEST_F(HostModuleTest, BindingFailuresAreEarlyErrorsNamingWhatIsMissing) {
  struct Case {
    const char* what;
    const char* module;
    const char* member;
    uint32_t type;
    uint32_t sessionAnswer;
    uint32_t status;
    const char* line;
    int endOfRun;
  };
  const Case cases[] = {
      {"an unregistered module", "nomod", "describe", SCR_DATA_MODULE_NUMBER, 0, SCR_NO_MODULE,
       "test.scr(0): error R2528: Script module not registered : 'nomod'", 1},
      {"a missing module member", "testmod", "nomember", SCR_DATA_MODULE_NUMBER, 0,
       SCR_NO_MODULE_MEMBER, "test.scr(0): error R2534: Script module member not found : 'nomember'",
       1},
      {"a module refusing the run", "testmod", "describe", SCR_DATA_MODULE_NUMBER, 2540, 2540,
       "test.scr(0): error R2540: No connection : 'testmod'", 0},
      {"an unregistered class", "NoClass", "m", SCR_DATA_CLASS_NUMBER, 0, SCR_NO_CLASS,
       "test.scr(0): error R2532: Script class not registered : 'NoClass'", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each row, because the end count is compared with an absolute number.
    g_module = {};
    g_module.sessionAnswer = c.sessionAnswer;
    // A bound function first, then the failing external: the module told of the run's start
    // still hears of its end.
    EXPECT_EQ(Run([&](ScriptImage& s) {
                s.Add(SCR_DATA_MODULE_NUMBER, s.Text("describe"), 0, s.Text("testmod"));
                // The type decides where the name is looked up: 'NoClass' is searched among the
                // classes, 'nomod' among the modules.
                s.Add(c.type, s.Text(c.member), 0, s.Text(c.module));
                s.Op(SCR_OP_END);
              }),
              c.status);
    EXPECT_EQ(g_lines, std::vector<std::string>{c.line});
    EXPECT_EQ(g_module.endOfRun, c.endOfRun);
    // The mark for the module in use has to be clear after a failed binding too.
    EXPECT_EQ(context_->moduleInUse[g_testModule.slot], 0u);
  }
}

TEST_F(MachineTest, AContextWithoutCodeIsAnEarlyError) {
  // Set by hand because Install would put an image into the context. Release compares against it
  // in TearDown.
  baseline_ = BlocksInUse();
  ASSERT_EQ(SeAllocateContext(&context_), SVC_OK);
  EXPECT_EQ(SeExecute(context_), SCR_NO_CODE);
  // No image has been installed, so nothing stands before the line number where other tests show
  // "test.scr".
  EXPECT_EQ(g_lines, std::vector<std::string>{"(0): error R2507: Script has no code"});
  EXPECT_EQ(SeExecute(nullptr), SVC_BAD_ARGUMENT);
}

// A class with a number property (id 1), a string property (id 2) and a method; its objects
// ask for fewer bytes than their header.
struct ClassLog {
  int constructed = 0;
  int destructed = 0;
  // Last value put into property 1; reading the property gives twice this.
  int32_t stored = 0;
  uint32_t objectBytes = 0;
  const _tagSCR_OBJECT* touched = nullptr;
  // Reference count of the object as seen from inside Touch, while the script still holds it.
  uint32_t references = 0;
  uint32_t useStatus = 0;
};
ClassLog g_class;

// variants[0] carries the object. variants[1] takes the answer for the size command and holds the
// property id for the property commands, and variants[2] is the property's value in either
// direction.
uint32_t OnThing(_tagSCR_CONTEXT*, uint32_t command, _tagVariant* variants) {
  auto* object = static_cast<_tagSCR_OBJECT*>(variants[0].value.pointer);
  switch (command) {
    case SCR_CLASS_INSTANCE_SIZE:
      variants[1].type = SVC_VT_NUMBER;
      // Smaller than the object header on purpose. The size measured on construction shows that
      // the machine still allocates room for the header.
      variants[1].value.u32 = 4;
      return SVC_OK;
    case SCR_CLASS_CONSTRUCT:
      ++g_class.constructed;
      EXPECT_EQ(SvcGetMemorySize(object, &g_class.objectBytes), SVC_OK);
      return SVC_OK;
    case SCR_CLASS_DESTRUCT:
      ++g_class.destructed;
      return SVC_OK;
    case SCR_CLASS_PUT_PROPERTY:
      // The string property has no way to be written, so any id but 1 is declined.
      if (variants[1].value.u32 != 1) return SVC_NOT_HANDLED;
      EXPECT_EQ(variants[2].type, SVC_VT_NUMBER);
      g_class.stored = variants[2].value.i32;
      return SVC_OK;
    case SCR_CLASS_GET_PROPERTY:
      if (variants[1].value.u32 == 1) {
        // Doubled so that a value read back through the property cannot be confused with the
        // number that was pushed: 21 goes in and 42 comes out.
        variants[2].value.i32 = g_class.stored * 2;
        return SVC_OK;
      }
      EXPECT_EQ(variants[2].type, SVC_VT_PUTF8);
      // The text goes into the buffer the machine passed in; the variant declares it const, hence
      // the cast.
      std::strcpy(const_cast<char*>(variants[2].value.text), "thing");
      return SVC_OK;
    default:
      return SVC_NOT_HANDLED;
  }
}

uint32_t Touch(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  g_class.touched = static_cast<_tagSCR_OBJECT*>(variants[0].value.pointer);
  _tagSCR_OBJECT* used = nullptr;
  g_class.useStatus = SeGetUseObject(context, &used);
  EXPECT_EQ(used, g_class.touched);
  // Fetching the object in use adds no reference of its own, so the count is the script's alone.
  g_class.references = used->referenceCount;
  return SVC_OK;
}

// Of the numbers 1 and 2 that end the property entries, OnThing gets the one for the property in
// variants[1]. The properties carry no function: they are served by the class handler.
_tagSCR_MEMBER g_thingMembers[] = {
    {{}, SCR_MEMBER_CLASS_NUMBER, SCR_MEMBER_OF_CLASS, "touch", nullptr, nullptr, {0}, 0xFFFFFFFF,
     0, 0, 0, {.method = Touch}},
    {{}, SCR_MEMBER_CLASS_NUMBER, SCR_MEMBER_OF_CLASS | SCR_MEMBER_PROPERTY, "size", nullptr,
     nullptr, {0}, 0xFFFFFFFF, 0, 1, 1, {}},
    {{}, SCR_MEMBER_CLASS_STRING, SCR_MEMBER_OF_CLASS | SCR_MEMBER_PROPERTY, "label", nullptr,
     nullptr, {0}, 0xFFFFFFFF, 0, 0, 2, {}},
    {},
};
_tagSCR_CLASS g_thing = {{}, "Thing", OnThing, nullptr, {}};

class HostClassTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    g_class = {};
    ASSERT_EQ(SeRegisterClass(&g_thing, g_thingMembers), SVC_OK);
  }
  void TearDown() override {
    MachineTest::TearDown();
    EXPECT_EQ(SeDeregisterClass(&g_thing), SVC_OK);
  }
};

// One object made, assigned to itself, used for a method and both properties, and left on the
// stack at "end": the run's end still destructs it, once.
TEST_F(HostClassTest, ObjectsLiveByTheirReferencesAndDieWithTheRun) {
  uint32_t label = 0;
  EXPECT_EQ(Run([&](ScriptImage& s) {
              uint32_t o = s.Add(SCR_DATA_OBJECT, s.Text("o"), 0, s.Text("Thing"));
              uint32_t touch = s.Add(SCR_DATA_CLASS_NUMBER, s.Text("touch"), 0, s.Text("Thing"));
              uint32_t size = s.Add(SCR_DATA_CLASS_NUMBER, s.Text("size"), 0, s.Text("Thing"));
              uint32_t text = s.Add(SCR_DATA_CLASS_STRING, s.Text("label"), 0, s.Text("Thing"));
              label = s.Variable(SCR_DATA_EMPTY);
              uint32_t number = s.Variable(SCR_DATA_EMPTY);
              s.Op(SCR_OP_OBJ_NEW, o);
              // Assigning the object to itself must not drop its one reference first, as that
              // would destruct it here. The single destruction counted at the end shows it
              // survives.
              s.Op(SCR_OP_OBJ_SET, o, o);
              s.Op(SCR_OP_OBJ_USE, o);
              s.Op(SCR_OP_PUSH, o);
              s.Op(SCR_OP_CALL_VARIABLE, touch, 0);
              s.Op(SCR_OP_PUSH, s.Number(21));
              // With one parameter the property is written and then read, leaving 42 in numResult;
              // label below is called with none and is read alone.
              s.Op(SCR_OP_CALL_VARIABLE, size, 1);  // put 21, then get
              s.Op(SCR_OP_POP, 1);
              s.Op(SCR_OP_NUM_SET, number, SCR_NUM_RESULT);
              s.Op(SCR_OP_CALL_VARIABLE, text, 0);
              s.Op(SCR_OP_STR_SET, label, SCR_STR_RESULT);
              s.Op(SCR_OP_STR_CMP_EQ, label, s.String("thing"));
              // The comparison of the label left 1, so 42 + 1 gives the 43 expected as the run's
              // result. One number thus covers both properties.
              s.Op(SCR_OP_NUM_ADD, number, SCR_NUM_RESULT);
              s.Op(SCR_OP_ERR_SET, SCR_ERR_RESULT, SCR_NUM_RESULT);
              s.Op(SCR_OP_END);
            }),
            43u);
  EXPECT_EQ(g_class.references, 2u);  // the variable's and the stack copy's
  EXPECT_TRUE(g_lines.empty());
  EXPECT_EQ(g_class.stored, 21);
  EXPECT_EQ(g_class.useStatus, SVC_OK);
  EXPECT_EQ(g_class.constructed, 1);
  EXPECT_EQ(g_class.destructed, 1);
  EXPECT_GE(g_class.objectBytes, sizeof(_tagSCR_OBJECT));
}

TEST_F(HostClassTest, AMemberCallNeedsAnObjectInUse) {
  // The member exists and is bound, so the failure comes from the call itself: no obj.use came
  // before it.
  EXPECT_EQ(Run([](ScriptImage& s) {
              uint32_t touch = s.Add(SCR_DATA_CLASS_NUMBER, s.Text("touch"), 0, s.Text("Thing"));
              s.Op(SCR_OP_CALL_VARIABLE, touch, 0);
            }),
            SCR_NO_OBJECT);
  // The member is never called; naming it among the externals is enough to stop the run before its
  // first instruction.
  EXPECT_EQ(Run([](ScriptImage& s) {
              s.Add(SCR_DATA_CLASS_NUMBER, s.Text("nomember"), 0, s.Text("Thing"));
              s.Op(SCR_OP_END);
            }),
            SCR_NO_MEMBER);
  EXPECT_EQ(g_lines,
            std::vector<std::string>{
                "test.scr(0): error R2533: Script class member not found : 'nomember'"});
}

// The host call interface outside a call, and objects made by a host.
TEST_F(HostClassTest, HostCallsOutsideACallAndHostMadeObjects) {
  // Installed but not run, so the calls below meet a context with no call in progress.
  Install([](ScriptImage& s) { s.Op(SCR_OP_END); });
  uint32_t count = 0;
  int32_t number = 0;
  EXPECT_EQ(SeGetNumberOfParameters(context_, &count), SCR_BAD_ADDRESS);
  EXPECT_EQ(SeGetNumberParameter(context_, 0, &number), SCR_NO_FRAME);
  _tagSCR_OBJECT* used = nullptr;
  EXPECT_EQ(SeGetUseObject(context_, &used), SCR_NO_OBJECT);

  char* buffer = nullptr;
  // Room is given in steps: 100 becomes 128 here, and 129 becomes 160 below.
  ASSERT_EQ(SeGetStringResultBuffer(context_, 100, &buffer), SVC_OK);
  EXPECT_EQ(Data(SCR_STR_RESULT).auxiliary, 128u);
  std::strcpy(buffer, "kept");
  char* again = nullptr;
  // 64 fits into the 128 already there, so the same buffer comes back with its text intact.
  ASSERT_EQ(SeGetStringResultBuffer(context_, 64, &again), SVC_OK);
  EXPECT_EQ(again, buffer);
  EXPECT_STREQ(again, "kept");
  // One byte more than the buffer holds. A new one replaces it and starts empty; the old text is
  // not carried over.
  ASSERT_EQ(SeGetStringResultBuffer(context_, 129, &again), SVC_OK);
  EXPECT_EQ(Data(SCR_STR_RESULT).auxiliary, 160u);
  EXPECT_STREQ(again, "");

  // Counted with the string buffer in place, so the comparisons below see the objects alone.
  uint32_t before = BlocksInUse();
  _tagSCR_OBJECT* object = nullptr;
  EXPECT_EQ(SeNewObject(context_, "NoClass", &object), SCR_NO_CLASS);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(BlocksInUse(), before);
  // A new object starts with no references. Storing it as the result makes one, the added
  // reference two, and the removal takes it back to one, so it lives until the result is cleared.
  ASSERT_EQ(SeNewObject(context_, "Thing", &object), SVC_OK);
  EXPECT_EQ(object->referenceCount, 0u);
  EXPECT_EQ(object->objectClass, &g_thing);
  EXPECT_EQ(g_class.destructed, 0);
  EXPECT_EQ(SeSetObjectResult(context_, object), SVC_OK);
  EXPECT_EQ(SeAddObjectReference(context_, object), SVC_OK);
  EXPECT_EQ(SeRemoveObjectReference(context_, object), SVC_OK);
  EXPECT_EQ(g_class.destructed, 0);
  EXPECT_EQ(SeSetObjectResult(context_, nullptr), SVC_OK);  // the result's reference goes
  EXPECT_EQ(g_class.destructed, 1);
  EXPECT_EQ(BlocksInUse(), before);

  ASSERT_EQ(SeNewObject(context_, "Thing", &object), SVC_OK);
  EXPECT_EQ(SeRemoveObjectReference(context_, object), SVC_OK);  // never stored: freed at once
  EXPECT_EQ(g_class.destructed, 2);
  EXPECT_EQ(BlocksInUse(), before);
  // A request for 0 bytes is valid too. The count is back at installed_ after the run, although
  // the buffer was made before it.
  ASSERT_EQ(SeGetStringResultBuffer(context_, 0, &again), SVC_OK);
  EXPECT_EQ(SeExecute(context_), 0u);  // the run releases the result's buffer
  EXPECT_EQ(BlocksInUse(), installed_);
}

// A text that doubles until it passes the bound on one text ends the run with 14.
TEST_F(MachineTest, DoublingATextEndsAtItsBound) {
  // 1000 bytes become 2000, 4000 and so on, with no way out of the loop but the failing join. The
  // run therefore ends at instruction 2.
  EXPECT_EQ(Run([](ScriptImage& s) {
              uint32_t text = s.Variable(SCR_DATA_EMPTY);
              s.Op(SCR_OP_STR_SET, text, s.String(std::string(1000, 'x')));
              s.Op(SCR_OP_STR_ADD, text, text);  // 2
              s.Op(SCR_OP_STR_SET, text, SCR_STR_RESULT);
              s.Op(SCR_OP_JMP, 2);
            }),
            SVC_NO_MEMORY);
  ASSERT_EQ(g_lines.size(), 6u);
  EXPECT_EQ(g_lines[0], "test.scr(1): error R14: Out of memory");
  // Cut after the opcode to leave out the operands. EIP 2 places the failure in the join and not
  // in the copy at 3.
  EXPECT_EQ(g_lines[1].substr(0, 32), "     EIP: 00000002    OpCode: 19");
  // The context's count of text bytes must fall back to 0 after a failed run as well, or later
  // runs would start with less room.
  EXPECT_EQ(context_->valueBytes, 0u);
}

// Contexts share nothing while they run: two threads run one loop each at once.
TEST_F(MachineTest, TwoContextsRunOnTwoThreadsAtOnce) {
  // Each round joins, copies and clears a text, so both threads keep allocating and freeing side
  // by side. The variable starts out empty, which the join reads as an empty text.
  auto loop = [](ScriptImage& s) {
    uint32_t i = s.Variable(SCR_DATA_EMPTY);
    uint32_t text = s.Variable(SCR_DATA_EMPTY);
    uint32_t limit = s.Number(20000);
    s.Op(SCR_OP_NUM_INC, i);  // 1
    s.Op(SCR_OP_STR_ADD, text, s.String("ab"));
    s.Op(SCR_OP_STR_SET, text, SCR_STR_RESULT);
    s.Op(SCR_OP_STR_CLR, text);
    // After round 20000 this is 0, the jump is not taken, and i becomes the result.
    s.Op(SCR_OP_NUM_CMP_LT, i, limit);
    s.Op(SCR_OP_JMP_TRUE, 1, SCR_NUM_RESULT);
    s.Op(SCR_OP_ERR_SET, SCR_ERR_RESULT, i);
    s.Op(SCR_OP_END);
  };
  _tagSCR_CONTEXT* contexts[2] = {};
  // The fixture keeps one context, so these two are made and released here. The image is gone
  // after each pass, well before its context runs.
  for (auto*& context : contexts) {
    ScriptImage image;
    loop(image);
    ASSERT_EQ(SeAllocateContext(&context), SVC_OK);
    image.Install(context);
  }
  uint32_t results[2] = {};
  std::thread first([&] { results[0] = SeExecute(contexts[0]); });
  std::thread second([&] { results[1] = SeExecute(contexts[1]); });
  // Both threads must be finished before the results are read and the contexts are released.
  first.join();
  second.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i], 20000u);
    EXPECT_EQ(SeReleaseContext(contexts[i]), SVC_OK);
  }
}

// A constant is read only from a segment whose last text ends inside it.
TEST_F(MachineTest, ConstantsOfAnUnendedSegmentAreNotRead) {
  uint32_t text = 0;
  Install([&](ScriptImage& s) {
    text = s.String("last");
    s.Op(SCR_OP_STR_SET, SCR_STR_RESULT, text);
    s.Op(SCR_OP_END);
  });
  // Overwrites the zero that ends the last text, so that reading it would run past the segment.
  context_->dataSegment[context_->dataSegmentSize - 1] = 'x';
  EXPECT_EQ(SeExecute(context_), SCR_BAD_ADDRESS);
  // With the zero back the same context runs to "end", so the earlier failure left nothing behind
  // that blocks it.
  context_->dataSegment[context_->dataSegmentSize - 1] = '\0';
  EXPECT_EQ(SeExecute(context_), 0u);
}

}  // namespace
