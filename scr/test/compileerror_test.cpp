// Tests of the compile-error reporter in a started kernel: the error line it writes into the
// context, the compile-error event with its two variants, and the event's result it answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel_tree.h"
#include "scr/script.h"
#include "scrcontext_int.h"
#include "sup/convert.h"
#include "sup/errtext.h"
#include "sup/event.h"
#include "sup/kernel.h"
#include "sup/memory.h"
#include "sup/scrcerr.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kOutOfMemory = SVC_NO_MEMORY;  // "Out of memory" in the error catalog

// What the handler saw of the last event, plus the answer it is to give. The text is a copy, while
// the context is kept as a bare address for comparison.
struct Raised {
  uint32_t count;
  uint32_t firstType;
  const void* context;
  uint32_t secondType;
  std::string text;
  uint32_t answer;
};
// Shared by handler and tests in both directions: a test sets answer before the call and reads the
// other fields after it.
Raised g_raised;

// Only compile errors are claimed; the kernel's own events go on.
uint32_t OnCompileError(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  if (eventId != SVC_EVENT_SCRIPT_COMPILE_ERROR) return SVC_NOT_HANDLED;
  ++g_raised.count;
  g_raised.firstType = arguments[0].type;
  g_raised.context = arguments[0].value.pointer;
  g_raised.secondType = arguments[1].type;
  g_raised.text = arguments[1].value.text;
  return g_raised.answer;
}

// Runs the reporter on a context with a hand-made name table and no compiled script, so the
// expected lines depend on nothing but the position, the status and the token.
class CompileErrorTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tree_.Start(SVC_START_BASIC_SERVICES | SVC_START_SYSTEM,
                          kernel_tree::LoopbackProfile(kernel_tree::FreePort())),
              SVC_OK);
    // The exact lines below contain this catalog text. Checking it here makes a changed catalog
    // fail at its cause and not in every comparison.
    ASSERT_STREQ(SvcGetErrorMessage(kOutOfMemory), "Out of memory");
    g_raised = {};
    ASSERT_EQ(SvcAllocateEventHandlerEx(OnCompileError, "Test: Compile errors",
                                        SVC_EVENT_GROUP_SCRIPTS, 0, 0, nullptr, &handler_),
              SVC_OK);
    ASSERT_EQ(SeAllocateContext(&context_), SVC_OK);
    // Two sources: "main.scr" and "lib/inc.scr".
    static const char kNames[] = "\0main.scr\0lib/inc.scr";
    void* segment = nullptr;
    // TearDown releases the context and not this block, and one test passes it to
    // SvcReleaseMemory, so it has to come from the kernel's allocator and not from new or malloc.
    ASSERT_EQ(SvcAllocateMemory(sizeof kNames, 0, "Sup: Script String", &segment), SVC_OK);
    // sizeof counts the leading zero and the one that ends the literal, 22 bytes in all, so the
    // second name is terminated within the segment too.
    std::memcpy(segment, kNames, sizeof kNames);
    context_->dataSegment = static_cast<char*>(segment);
    context_->dataSegmentSize = sizeof kNames;
    // The index is the source number, the value the offset of its name in the segment. Byte 0 is
    // an empty string, "main.scr" fills 1 to 8 with its zero at 9, and "lib/inc.scr" starts at 10.
    context_->scriptNames[1] = 1;
    context_->scriptNames[2] = 10;
  }

  // A test may have released the handler itself and set it to 0, so both members are checked
  // before they are released.
  void TearDown() override {
    if (handler_ != 0) {
      EXPECT_EQ(SvcReleaseEventHandler(handler_), SVC_OK);
    }
    if (context_ != nullptr) {
      EXPECT_EQ(SeReleaseContext(context_), SVC_OK);
    }
  }

  kernel_tree::KernelTree tree_;
  SVC_HANDLE handler_ = 0;
  _tagSCR_CONTEXT* context_ = nullptr;
};

TEST_F(CompileErrorTest, WritesTheLineAndRaisesItWithTheContext) {
  struct Case {
    uint32_t position;
    const char* token;
    const char* line;
  };
  const Case cases[] = {
      {0x0100000C, "foo", "main.scr(12): error C14: Out of memory : 'foo'"},
      {0x0100000C, "", "main.scr(12): error C14: Out of memory"},
      {0x0100000C, nullptr, "main.scr(12): error C14: Out of memory"},
      {0, "x", "main.scr(0): error C14: Out of memory : 'x'"},
      {0x02000003, "a b", "lib/inc.scr(3): error C14: Out of memory : 'a b'"},
      {0x01ABCDEF, nullptr, "main.scr(11259375): error C14: Out of memory"},
  };
  g_raised.answer = 0;
  for (const Case& c : cases) {
    // Reset for each case, so the count of 1 below means one event per reported error.
    g_raised.count = 0;
    EXPECT_EQ(PrvCompileError(context_, c.position, kOutOfMemory, c.token), SVC_OK);
    EXPECT_STREQ(context_->message, c.line);
    EXPECT_EQ(g_raised.count, 1u);
    EXPECT_EQ(g_raised.firstType, SVC_VT_POINTER);
    EXPECT_EQ(g_raised.context, context_);
    EXPECT_EQ(g_raised.secondType, SVC_VT_PUTF8);
    EXPECT_EQ(g_raised.text, c.line);
  }
}

TEST_F(CompileErrorTest, AnswersTheEventsResult) {
  // 77 is neither success nor the reported status 2500, so it shows that the handler's answer is
  // passed through and not derived from the error.
  for (uint32_t answer : {0u, 77u, 2500u}) {
    g_raised.answer = answer;
    EXPECT_EQ(PrvCompileError(context_, 0x01000001, 2500, "parse error"), answer);
  }
  ASSERT_EQ(SvcReleaseEventHandler(handler_), SVC_OK);
  // Zero tells TearDown that the handler is gone; it would be released twice otherwise.
  handler_ = 0;
  g_raised.count = 0;
  EXPECT_EQ(PrvCompileError(context_, 0x01000001, 2500, "parse error"), SVC_NOT_HANDLED);
  EXPECT_EQ(g_raised.count, 0u);
  // With nobody to claim the event, the line is still written into the context. rfind from
  // position 0 is a prefix test, which leaves the catalog text of 2500 open.
  EXPECT_EQ(std::string(context_->message).rfind("main.scr(1): error C2500: ", 0), 0u);
}

TEST_F(CompileErrorTest, StatusZeroDoesNothing) {
  // A marker in the buffer, so that an untouched message can be told from one that was cleared.
  std::strcpy(context_->message, "earlier line");
  EXPECT_EQ(PrvCompileError(context_, 0x01000001, SVC_OK, "token"), SVC_OK);
  EXPECT_EQ(g_raised.count, 0u);
  EXPECT_STREQ(context_->message, "earlier line");
}

// A token longer than the buffer is cut at a whole character and the line stays terminated.
TEST_F(CompileErrorTest, LongLinesAreCutToTheBuffer) {
  const std::string prefix = "main.scr(1): error C14: Out of memory : '";
  std::string twoByte;
  for (int i = 0; i < 3000; ++i) twoByte += "\xC3\xA9";
  // The third token shifts the two-byte characters by one. Whichever way the buffer's size falls,
  // one of the two makes the cut land in the middle of a character.
  for (const std::string& token : {std::string(5000, 'x'), twoByte, "a" + twoByte}) {
    g_raised.count = 0;
    EXPECT_EQ(PrvCompileError(context_, 0x01000001, kOutOfMemory, token.c_str()), SVC_OK);
    // Bounded by the buffer, so a missing terminator gives the full size and fails the next check
    // without reading further.
    size_t length = strnlen(context_->message, sizeof context_->message);
    ASSERT_LT(length, sizeof context_->message);
    // A full buffer holds size - 1 bytes. Dropping half of a two-byte character costs one more, so
    // size - 2 is the shortest correct result.
    EXPECT_GE(length, sizeof context_->message - 2);
    EXPECT_EQ(Utf8Valid(context_->message), 1u);
    std::string line = context_->message;
    EXPECT_EQ(line.rfind(prefix, 0), 0u);
    // What follows the prefix is the beginning of the token and nothing else: the closing quote is
    // cut off along with the rest.
    EXPECT_EQ(line.substr(prefix.size()), token.substr(0, line.size() - prefix.size()));
    EXPECT_EQ(g_raised.text, line);
  }
}

// Without a data segment the line names no source.
TEST_F(CompileErrorTest, WithoutDataSegmentTheNameIsEmpty) {
  ASSERT_EQ(SvcReleaseMemory(context_->dataSegment), SVC_OK);
  // Cleared right after the block is released, so neither the reporter nor the release of the
  // context meets a dangling pointer.
  context_->dataSegment = nullptr;
  EXPECT_EQ(PrvCompileError(context_, 0x01000004, kOutOfMemory, nullptr), SVC_OK);
  EXPECT_STREQ(context_->message, "(4): error C14: Out of memory");
}

}  // namespace
