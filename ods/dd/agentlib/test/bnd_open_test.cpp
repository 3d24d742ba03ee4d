// The open and close of an object: the work area is cleared and freed, and the class lock is
// taken and given back in pairs through the class's driver.
#include <gtest/gtest.h>

#include <vector>

#include "bnd.h"
#include "bnd_fixture.h"
#include "clslock.h"

namespace {

// One call that reached the class's driver, kept so that a test can check the order and the
// arguments afterwards.
struct ClassCall {
  uint32_t classId;
  uint32_t command;
  uint32_t shared;
  void* object;
};

// The class call is a plain function pointer without room for a test's own state, so calls and
// answer are globals and SetUp resets them.
std::vector<ClassCall> g_calls;
uint32_t g_answer = 0;

uint32_t CallClass(uint32_t classId, uint32_t command, uint32_t shared, void* object) {
  // The call is recorded before it is answered, so a refused lock is seen too. Only the lock
  // command gets the set answer; an unlock succeeds.
  g_calls.push_back({classId, command, shared, object});
  return command == AGENT_IOCMD_LOCK ? g_answer : 0;
}

constexpr BND_STREAM_CALLS kCalls{bnd_fixture::MemoryStream::Put, bnd_fixture::MemoryStream::Get,
                                  bnd_fixture::MemoryStream::Flush, CallClass};

class OpenObjectTest : public bnd_fixture::BundleTest {
 protected:
  void SetUp() override {
    BundleTest::SetUp();
    // The context is closed and set up again on kCalls, so that lock commands end in CallClass.
    BndCloseContext(&ctx_);
    BndInitContext(&ctx_, &stream_, &kCalls);
    g_calls.clear();
    g_answer = 0;
  }
};

struct OpenCase {
  const char* name;
  uint32_t classId;
  uint32_t shared;
  uint32_t answer;  // of the lock command
  std::vector<uint32_t> commands;
};

TEST_F(OpenObjectTest, OpenAndCloseTakeAndGiveBackTheClassLockInPairs) {
  // A refused lock hands the driver's 3016 back unchanged and sends no unlock, as nothing was
  // taken.
  const OpenCase cases[] = {
      {"class 0 takes no lock", 0, 0, 0, {}},
      {"exclusive", 1864, 0, 0, {AGENT_IOCMD_LOCK, AGENT_IOCMD_UNLOCK}},
      {"shared", 1864, 1, 0, {AGENT_IOCMD_LOCK, AGENT_IOCMD_UNLOCK}},
      {"a refused lock fails the open", 1864, 0, 3016, {AGENT_IOCMD_LOCK}},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_calls.clear();
    g_answer = c.answer;
    // Left-over values show that the open clears the work area, even when the lock is then
    // refused.
    ctx_.work.restoreStatus = 5;
    std::strcpy(ctx_.work.sectionName, "left over");
    ASSERT_EQ(BndOpenObject(&ctx_, c.classId, c.shared), c.answer);
    EXPECT_EQ(ctx_.work.restoreStatus, 0u);
    EXPECT_STREQ(ctx_.work.sectionName, "");
    if (c.answer == 0) {
      uint8_t* buffer = nullptr;
      // A buffer is taken so that the close has something to free; the pointer must be null
      // afterwards.
      ASSERT_EQ(BndGetBuffer(&ctx_, 32768, &buffer), 0u);
      EXPECT_EQ(BndCloseObject(&ctx_, c.classId, c.shared), 0u);
      EXPECT_EQ(ctx_.work.buffer, nullptr);
    }
    std::vector<uint32_t> commands;
    for (const ClassCall& call : g_calls) {
      EXPECT_EQ(call.classId, c.classId);
      EXPECT_EQ(call.shared, c.shared);
      // The object passed to the driver is the stream pointer the context was set up with.
      EXPECT_EQ(call.object, &stream_);
      commands.push_back(call.command);
    }
    EXPECT_EQ(commands, c.commands);
  }
}

// Without a class call a nonzero class is refused at the open, while class 0 needs no lock and
// still opens.
TEST_F(OpenObjectTest, AClassLockNeedsAClassCall) {
  BndCloseContext(&ctx_);
  BndInitContext(&ctx_, &stream_, bnd_fixture::MemoryStream::Calls());
  EXPECT_EQ(BndOpenObject(&ctx_, 1864, 0), BND_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(BndOpenObject(&ctx_, 0, 0), 0u);
}

}  // namespace
