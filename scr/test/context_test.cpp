// Tests of script contexts: a fresh context is empty, its release frees what it owns and
// nothing else, member lookups copy into its symbol list, and source names are read from its
// name table and data segment.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string>

#include "kernel_services.h"
#include "memory_int.h"
#include "scr/script.h"
#include "scr/status.h"
#include "scrcontext_int.h"
#include "scrregistry_int.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

// Leak checks in the fixtures and tests compare this count with baseline_, so a block left behind
// or one freed too many shows as a difference.
uint32_t BlocksInUse() {
  PRV_MEMORY_STATISTICS statistics{};
  PrvGetMemoryStatistics(&statistics);
  return statistics.blocksInUse;
}

// Fails the raw allocation when the countdown reaches it; the ones before it succeed.
uint32_t g_allocationsBeforeFailure = 0;
// The countdown stays at zero once it gets there, so with 2 set, two requests reach
// OsdAllocateMemory and every later one fails until the hook is removed. A failing call leaves
// *pointer unwritten.
uint32_t FailingAllocate(uint64_t size, uint32_t kind, void** pointer) {
  if (g_allocationsBeforeFailure == 0) return SVC_NO_MEMORY;
  --g_allocationsBeforeFailure;
  return OsdAllocateMemory(size, kind, pointer);
}

// Brackets each test between two block counts, so a test fails if it ends with more or fewer
// blocks than it began with. The kernel services run once for the whole suite, also for the suite
// of a derived fixture.
class ContextTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { KernelServices::Start(); }
  static void TearDownTestSuite() { KernelServices::Stop(); }

  void SetUp() override {
    // Handle groups and lock bookkeeping grow on their first use and stay.
    _tagSCR_CONTEXT* warm = nullptr;
    ASSERT_EQ(SeAllocateContext(&warm), SVC_OK);
    ASSERT_EQ(SeReleaseContext(warm), SVC_OK);
    // Read after the warm-up pair, so the growth that stays is part of the baseline and TearDown
    // doesn't take it for a leak.
    baseline_ = BlocksInUse();
  }

  void TearDown() override {
    // Clears the allocation hook whatever way the test ended, so FailingAllocate can't stay in
    // place for the next test.
    PrvSetOsAllocate(nullptr);
    EXPECT_EQ(BlocksInUse(), baseline_);
  }

  // Hands out 64 bytes whatever type the caller casts them to, since the tests only store the
  // pointer and never look inside. The block belongs to the context it is put in, whose release
  // has to free it.
  static void* Block(const char* tag) {
    void* block = nullptr;
    EXPECT_EQ(SvcAllocateMemory(64, 0, tag, &block), SVC_OK);
    return block;
  }

  uint32_t baseline_ = 0;
};

TEST_F(ContextTest, FreshContextIsZeroButItsSymbolList) {
  _tagSCR_CONTEXT* context = nullptr;
  ASSERT_EQ(SeAllocateContext(&context), SVC_OK);
  ASSERT_NE(context, nullptr);
  const auto* bytes = reinterpret_cast<const uint8_t*>(context);
  const size_t listStart = offsetof(_tagSCR_CONTEXT, symbols);
  const size_t listEnd = listStart + sizeof(SVC_LIST);
  // Walking raw bytes covers padding and any field added to the struct later, not just the fields
  // known by name. The list's own range is skipped because its kind and lock are not zero; the
  // checks after the loop cover it.
  for (size_t at = 0; at < sizeof(_tagSCR_CONTEXT); ++at) {
    if (at >= listStart && at < listEnd) continue;
    ASSERT_EQ(bytes[at], 0) << "byte " << at;
  }
  EXPECT_EQ(context->symbols.kind, LIST_KIND_LOCKED);
  EXPECT_NE(context->symbols.lock, 0u);
  EXPECT_EQ(context->symbols.first, nullptr);
  EXPECT_EQ(context->symbols.last, nullptr);
  EXPECT_EQ(SeReleaseContext(context), SVC_OK);
}

TEST_F(ContextTest, ReleaseAtOnceFreesOnlyTheContextAndItsList) {
  _tagSCR_CONTEXT* context = nullptr;
  ASSERT_EQ(SeAllocateContext(&context), SVC_OK);
  // Shows that the count does see a context's blocks; without this the equality after the release
  // would prove little.
  EXPECT_GT(BlocksInUse(), baseline_);
  EXPECT_EQ(SeReleaseContext(context), SVC_OK);
  EXPECT_EQ(BlocksInUse(), baseline_);
}

TEST_F(ContextTest, ReleaseFreesEveryOwnedBlockPresent) {
  // Each combination of the four owned blocks.
  for (uint32_t present = 0; present < 16; ++present) {
    _tagSCR_CONTEXT* context = nullptr;
    ASSERT_EQ(SeAllocateContext(&context), SVC_OK);
    // The loop counter is a bit mask: bit 0 is data, bit 1 code, bit 2 stack and bit 3
    // dataSegment. With 5, data and stack are set and the other two stay null; 0 leaves all four
    // null.
    if (present & 1) context->data = static_cast<_tagSCR_DATA*>(Block("Sup: Script Data"));
    if (present & 2) {
      context->code = static_cast<_tagSCR_INSTRUCTION*>(Block("Sup: Script Code"));
    }
    if (present & 4) context->stack = static_cast<_tagSCR_DATA*>(Block("Sup: Script Stack"));
    if (present & 8) context->dataSegment = static_cast<char*>(Block("Sup: Script String"));
    EXPECT_EQ(SeReleaseContext(context), SVC_OK);
    ASSERT_EQ(BlocksInUse(), baseline_) << "blocks " << present;
  }
}

TEST_F(ContextTest, FailedAllocationHandsOutNothingAndLeaksNothing) {
  _tagSCR_CONTEXT* context = nullptr;
  uint32_t failAt = 0;
  // Round 0 fails the first raw allocation, round 1 the second, and so on, until the context gets
  // all it needs. So each allocation on the way has its turn to fail.
  for (;; ++failAt) {
    ASSERT_LT(failAt, 16u) << "allocation never succeeded";
    g_allocationsBeforeFailure = failAt;
    PrvSetOsAllocate(FailingAllocate);
    // A marker that is compared but never dereferenced: a failed call must leave the caller's
    // pointer exactly as it was.
    auto* untouched = reinterpret_cast<_tagSCR_CONTEXT*>(uintptr_t{0x5A5A});
    context = untouched;
    uint32_t status = SeAllocateContext(&context);
    PrvSetOsAllocate(nullptr);
    if (status == SVC_OK) break;
    EXPECT_EQ(status, SVC_NO_MEMORY) << "failing allocation " << failAt;
    EXPECT_EQ(context, untouched);
    ASSERT_EQ(BlocksInUse(), baseline_) << "failing allocation " << failAt;
  }
  EXPECT_EQ(SeReleaseContext(context), SVC_OK);
}

// A class with two members of one name and one of another, as a host would register it.
class MemberLookupTest : public ContextTest {
 protected:
  void SetUp() override {
    // The baseline has to be read before the class and the context exist, so TearDown must give
    // both back before the base class compares the counts.
    ContextTest::SetUp();
    scriptClass_.name = "dtbObj";
    members_[0] = Member("open", SCR_MEMBER_CLASS_ERROR, 0x1D, 1, 3, 0);
    members_[1] = Member("name", SCR_MEMBER_CLASS_STRING, 0x1, 0, 1, 51);
    members_[1].flags |= SCR_MEMBER_PROPERTY;
    // Shares its name with members_[0] but differs in type and argument limits, so a lookup that
    // returned this one would show.
    members_[2] = Member("open", SCR_MEMBER_CLASS_NUMBER, 0, 0, 0, 0);
    ASSERT_EQ(SeRegisterClass(&scriptClass_, members_.data()), SVC_OK);
    ASSERT_EQ(SeAllocateContext(&context_), SVC_OK);
  }

  void TearDown() override {
    EXPECT_EQ(SeReleaseContext(context_), SVC_OK);
    EXPECT_EQ(SeDeregisterClass(&scriptClass_), SVC_OK);
    ContextTest::TearDown();
  }

  // Never called here; its address only shows that the handler was copied.
  static uint32_t Method(_tagSCR_CONTEXT*, _tagVariant*) { return 0; }

  static _tagSCR_MEMBER Member(const char* name, uint32_t type, uint32_t types, uint32_t least,
                               uint32_t most, uint32_t property) {
    _tagSCR_MEMBER member{};
    member.type = type;
    member.flags = SCR_MEMBER_OF_CLASS;
    member.name = name;
    member.argumentTypes = types;
    member.referenceMask = 0xFFFFFFFF;
    member.minimumArguments = least;
    member.maximumArguments = most;
    member.propertyId = property;
    member.handler.method = Method;
    return member;
  }

  _tagSCR_CLASS scriptClass_{};
  // Three members in four slots: registration is given no count, so the last entry stays all zero
  // to end the list.
  std::array<_tagSCR_MEMBER, 4> members_{};
  _tagSCR_CONTEXT* context_ = nullptr;
};

TEST_F(MemberLookupTest, CopiesTheEarliestMemberToTheEndOfTheSymbols) {
  _tagSCR_SYMBOL* first = nullptr;
  ASSERT_EQ(PrvFindMember(context_, "dtbObj", "open", &first), SVC_OK);
  ASSERT_NE(first, nullptr);
  // The symbol must be a separate object, not the registered member itself.
  EXPECT_NE(static_cast<void*>(first), static_cast<void*>(&members_[0]));
  EXPECT_EQ(first->kind, SCR_MEMBER_CLASS_ERROR);
  EXPECT_EQ(first->flags, SCR_MEMBER_OF_CLASS);
  EXPECT_STREQ(first->name, "open");
  EXPECT_STREQ(first->className, "dtbObj");
  EXPECT_STREQ(first->moduleName, "");
  EXPECT_EQ(first->argumentTypes, 0x1Du);
  EXPECT_EQ(first->referenceMask, 0xFFFFFFFFu);
  EXPECT_EQ(first->minimumArguments, 1u);
  EXPECT_EQ(first->maximumArguments, 3u);
  EXPECT_EQ(first->handler.method, &Method);
  EXPECT_EQ(first->scopeLevel, 0u);
  EXPECT_EQ(first->address, 0u);
  EXPECT_EQ(context_->symbols.last, &first->link);

  _tagSCR_SYMBOL* second = nullptr;
  ASSERT_EQ(PrvFindMember(context_, "dtbObj", "name", &second), SVC_OK);
  EXPECT_EQ(second->flags, SCR_MEMBER_OF_CLASS | SCR_MEMBER_PROPERTY);
  EXPECT_EQ(second->propertyId, 51u);
  // The second lookup appends behind the first, so the head of the list stays the same and only
  // its end moves.
  EXPECT_EQ(context_->symbols.first, &first->link);
  EXPECT_EQ(context_->symbols.last, &second->link);
}

TEST_F(MemberLookupTest, MissingClassOrMemberAddsNoSymbol) {
  struct Case {
    const char* className;
    const char* memberName;
    uint32_t status;
  };
  // Names are compared with case: "dtbobj" misses the class and "Open" misses the member. A
  // missing class is reported even though "open" exists in another class.
  const Case cases[] = {{"dtbobj", "open", SCR_NO_CLASS},
                        {"nothere", "open", SCR_NO_CLASS},
                        {"dtbObj", "Open", SCR_NO_MEMBER},
                        {"dtbObj", "close", SCR_NO_MEMBER}};
  for (const Case& c : cases) {
    // Starts non-null so that the check below proves the lookup writes null on a miss, unlike
    // SeAllocateContext, which leaves its out pointer alone.
    auto* untouched = reinterpret_cast<_tagSCR_SYMBOL*>(uintptr_t{0x5A5A});
    _tagSCR_SYMBOL* symbol = untouched;
    EXPECT_EQ(PrvFindMember(context_, c.className, c.memberName, &symbol), c.status)
        << c.className << "." << c.memberName;
    EXPECT_EQ(symbol, nullptr);
  }
  EXPECT_EQ(context_->symbols.first, nullptr);
}

// Source names: "main.scr" at offset 1, "inc.scr" at offset 10, in a data segment of its own.
class ScriptNameTest : public testing::Test {
 protected:
  void SetUp() override {
    // Byte 0 is a zero, "main.scr" fills 1 to 8 with its terminator at 9, and "inc.scr" fills 10
    // to 16 with its terminator at 17, which makes 18 bytes.
    std::memcpy(segment_.data(), "\0main.scr\0inc.scr", 18);
    context_.dataSegment = segment_.data();
    context_.dataSegmentSize = 18;
    context_.scriptNames[1] = 1;
    context_.scriptNames[2] = 10;
  }

  std::string Name(uint32_t lineWord) const {
    const char* name = nullptr;
    EXPECT_EQ(PrvGetScriptName(&context_, lineWord, &name), SVC_OK);
    // The text for null keeps a missing name from passing as an empty one.
    return name != nullptr ? name : "(null)";
  }

  std::array<char, 32> segment_{};
  _tagSCR_CONTEXT context_{};
};

TEST_F(ScriptNameTest, TopByteSelectsTheEntry) {
  struct Case {
    uint32_t lineWord;
    const char* name;
  };
  // A word of 0 as a whole gives the first source, but 5, whose top byte is also 0, gives none.
  // 0x01FFFFFF shows that the low 24 bits don't affect the choice. Entry 3 was never set, so its
  // offset is 0.
  const Case cases[] = {{0, "main.scr"},         {0x01000001, "main.scr"}, {0x01FFFFFF, "main.scr"},
                        {0x02000007, "inc.scr"}, {0x00000005, ""},         {0x03000001, ""},
                        {0xFF000001, ""}};
  for (const Case& c : cases) EXPECT_EQ(Name(c.lineWord), c.name) << std::hex << c.lineWord;
}

TEST_F(ScriptNameTest, WithoutDataSegmentEveryNameIsEmpty) {
  context_.dataSegment = nullptr;
  for (uint32_t lineWord : {0u, 0x01000001u, 0x02000007u}) EXPECT_EQ(Name(lineWord), "");
}

// A loaded image's table may point anywhere: only names inside the segment are taken.
TEST_F(ScriptNameTest, EntriesOutsideTheSegmentReadEmpty) {
  // 18 is the first offset past the segment, and 0xFFFFFFF0 lies so near the 32-bit limit that
  // adding a small length to it would wrap.
  context_.scriptNames[3] = 18;
  context_.scriptNames[4] = 0xFFFFFFF0;
  EXPECT_EQ(Name(0x03000001), "");
  EXPECT_EQ(Name(0x04000001), "");
  context_.dataSegmentSize = 17;  // "inc.scr" loses its terminator
  EXPECT_EQ(Name(0x02000001), "");
  // Its terminator at byte 9 is still inside the shortened segment, so this name must go on
  // working.
  EXPECT_EQ(Name(0x01000001), "main.scr");
}

}  // namespace
