// Tests of the object base: the start-order check, trace names, copies, the class tree's
// zero-filling allocation and the kernel event handler behind EventHandler.
#include "sup++/kbase.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kbase_fixture.h"
#include "sup++/kerror.h"
#include "sup++/kmemorytracker.h"
#include "sup/event.h"
#include "sup/status.h"

namespace {

using kbase_fixture::ClassLayerTest;
using kbase_fixture::EventClassLayerTest;
using kbase_fixture::RaisedBy;

// Small subclasses drive KB::KBase: a named object, one with an untouched byte array, and a
// listener that notes events in a vector owned by the test. The global SupMemoryTracker is shared
// by them; the fixture starts it before a test body runs, and tests stop or restart it to see what
// building and destroying do without it. In the event tests a Listener registers through
// AllocateEventHandler, Raise sends an event through the kernel, and the status together with the
// entries in the vector shows who was called.
class Named : public KB::KBase {
 public:
  explicit Named(char const* name) : KB::KBase(name, true) {}
};

// Left uninitialised on purpose: only the allocator can make it zero.
class Raw : public KB::KBase {
 public:
  Raw() : KB::KBase("Raw", true) {}
  unsigned char bytes[200];
};

using KBaseTest = ClassLayerTest;

TEST_F(KBaseTest, BuildingBeforeTheStartRaisesAfterTheOrderLine) {
  StopTracker();
  // The caught error is copied out, so the checks run after the try block and can be followed by
  // those on the trace.
  KB::KError thrown;
  try {
    // The constructor throws, so `early` never comes to exist and its destructor does not run;
    // FAIL is reached only when construction succeeds.
    Named early("early");
    FAIL() << "built without a memory tracker";
  } catch (KB::KError const& error) {
    thrown = error;
  }
  EXPECT_EQ(thrown.GetCcode(), SVC_BAD_ARGUMENT);
  EXPECT_EQ(thrown.GetMessageMask(), KB::TRACE_CRITICAL);
  EXPECT_STREQ(thrown.GetFunction(), "Construct");
  // The recorded file may carry a directory in front of the name, so the name is searched for
  // rather than compared.
  EXPECT_NE(std::string(thrown.GetFile()).find("kbase.cpp"), std::string::npos);
  EXPECT_NE(thrown.GetLine(), 0u);

  auto lines = Lines();
  // Mark was not called, so the count covers the whole trace: the order line first, then the
  // error's own summary.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].traceClass, KB::TRACE_CRITICAL);
  EXPECT_EQ(lines[0].text, "Sup++: Incorrect init order detected");
  EXPECT_EQ(lines[1].traceClass, KB::TRACE_CRITICAL);
  EXPECT_EQ(lines[1].text, static_cast<char const*>(thrown.GetSummary()));
}

TEST_F(KBaseTest, HeapObjectBuiltBeforeTheStartReturnsItsMemory) {
  // When a constructor throws inside a new expression, the language calls the matching operator
  // delete; the outer `delete` is not reached. That hidden call is what is tested here.
  StopTracker();
  // ASan reports the block if the failed construction kept it.
  EXPECT_EQ(RaisedBy([] { delete new Named("early"); }).code, SVC_BAD_ARGUMENT);
}

TEST_F(KBaseTest, ObjectOutlivingTheTrackerTouchesNoTracker) {
  StartTracker(true);
  // Held by pointer so that the object can be destroyed at a chosen moment, after the tracker is
  // gone.
  auto late = std::make_unique<Named>("late");
  StopTracker();
  // Lines written while building the object and stopping the tracker are left out of the check
  // below.
  Mark();
  late.reset();  // a tracker access here is a use after free
  EXPECT_TRUE(Lines().empty());
}

struct NameCase {
  char const* given;
  std::string stored;
};

class KBaseNameTest : public ClassLayerTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(KBaseNameTest, StoresAtMost31BytesOfWholeCharacters) {
  Named object(GetParam().given);
  EXPECT_EQ(std::string(object.GetDerivedName()), GetParam().stored);
  // The copy constructor takes the name along, already shortened, unlike assignment, which leaves
  // the target's name alone.
  Named copy(object);
  EXPECT_EQ(std::string(copy.GetDerivedName()), GetParam().stored);
}

// The limit is 31 bytes: 26 letters and 5 digits just fit, and a sixth digit is dropped. In the
// last case 30 ASCII bytes precede a two-byte character; cutting at 31 would keep half of it, so
// 30 bytes are stored. A null name is stored as an empty one.
INSTANTIATE_TEST_SUITE_P(
    Names, KBaseNameTest,
    ::testing::Values(
        NameCase{"KString", "KString"}, NameCase{"", ""}, NameCase{nullptr, ""},
        NameCase{"abcdefghijklmnopqrstuvwxyz01234", "abcdefghijklmnopqrstuvwxyz01234"},
        NameCase{"abcdefghijklmnopqrstuvwxyz012345", "abcdefghijklmnopqrstuvwxyz01234"},
        // A two-byte character that would end at byte 32 is left out whole.
        NameCase{"abcdefghijklmnopqrstuvwxyz0123\xC3\xA9", "abcdefghijklmnopqrstuvwxyz0123"}));

TEST_F(KBaseTest, AssignmentKeepsTheTargetsName) {
  Named target("target");
  Named source("source");
  target = source;
  EXPECT_STREQ(target.GetDerivedName(), "target");
}

TEST_F(KBaseTest, BaseHandlesNoEvent) {
  Named object("object");
  EXPECT_FALSE(object.EventHandler(0x10018, nullptr));
}

TEST_F(KBaseTest, NewHandsOutZeroFilledMemory) {
  // Under the sanitiser plain malloc fills fresh blocks with a non-zero pattern.
  std::unique_ptr<Raw> single(new Raw);
  for (unsigned char byte : single->bytes) ASSERT_EQ(byte, 0);
  // The array form goes through operator new[], a separate function that has to zero its block as
  // well; the loop looks at the elements behind the first too.
  std::unique_ptr<Raw[]> several(new Raw[3]);
  for (int i = 0; i < 3; ++i) {
    for (unsigned char byte : several[i].bytes) ASSERT_EQ(byte, 0);
  }
}

TEST_F(KBaseTest, ExhaustedHeapRaisesOutOfMemoryUnlogged) {
  Mark();
  KB::KError thrown;
  try {
    // The allocation functions are called directly, so no object is built. If a block did come
    // back, the enclosing operator delete would free it before FAIL reports.
    KB::KBase::operator delete(KB::KBase::operator new(SIZE_MAX / 2), SIZE_MAX / 2);
    FAIL() << "the heap handed out an impossible block";
  } catch (KB::KError const& error) {
    thrown = error;
  }
  EXPECT_EQ(thrown.GetCcode(), SVC_NO_MEMORY);
  EXPECT_EQ(thrown.GetMessageMask(), KB::TRACE_CRITICAL);
  // This error carries no place of origin, unlike the one raised by a wrong start order, and it
  // leaves no trace line.
  EXPECT_STREQ(thrown.GetFile(), "");
  EXPECT_STREQ(thrown.GetFunction(), "");
  EXPECT_EQ(thrown.GetLine(), 0u);
  EXPECT_TRUE(Lines().empty());
}

// What a listener saw; kept outside the listeners so it can be read after they are gone.
struct Seen {
  // Compared as an address and not dereferenced, so an entry can still be matched after its object
  // is destroyed.
  KB::KBase const* object;
  unsigned int event;
  unsigned int value;
};

// Takes events and records them; claims them or throws when told to.
class Listener : public KB::KBase {
 public:
  Listener(std::vector<Seen>* seen, bool claim = false)
      : KB::KBase("Listener", true), seen_(seen), claim_(claim) {}
  // The defaulted copy and assignment carry seen_, claim_ and throws_ over, so a copy records into
  // the same vector; what happens to the handler is left to the KBase part, which the copy and
  // assignment tests examine.
  Listener(Listener const& other) = default;
  Listener& operator=(Listener const& other) = default;
  // The handler is released while the Listener part still exists. Once this destructor has
  // finished, a virtual call would no longer reach the override below.
  ~Listener() override { ReleaseEventHandler(); }

  bool EventHandler(unsigned int event, _tagVariant const* args) override {
    // The event is recorded before a possible throw, so a call that throws is counted as well.
    // Without arguments the value is noted as 0.
    seen_->push_back({this, event, args != nullptr ? args[0].value.u32 : 0u});
    // Code 0 means that nothing is thrown.
    if (throws_ != 0)
      throw KB::KError(KB::TRACE_SUP_EXC, throws_, KB::KErrorBase::KB_ERROR, 0, nullptr, nullptr,
                       nullptr);
    return claim_;
  }

  void Throw(unsigned int code) { throws_ = code; }

 private:
  std::vector<Seen>* seen_;
  bool claim_;
  unsigned int throws_ = 0;
};

uint32_t Raise(unsigned int event, unsigned int value = 0) {
  _tagVariant argument{};
  argument.type = SVC_VT_NUMBER;
  argument.value.u32 = value;
  // The argument lives on this stack frame and serves for the duration of the call; the returned
  // status is the answer the tests compare.
  return SvcRaiseEvent(event, &argument);
}

// How often the object saw the event.
size_t SeenBy(std::vector<Seen> const& seen, KB::KBase const* object, unsigned int event) {
  size_t count = 0;
  for (Seen const& one : seen) count += one.object == object && one.event == event ? 1 : 0;
  return count;
}

struct MaskCase {
  char const* name;
  unsigned int mask;
  unsigned int event;
  bool delivered;
};

class KBaseEventMaskTest : public EventClassLayerTest,
                           public ::testing::WithParamInterface<MaskCase> {};

TEST_P(KBaseEventMaskTest, HandlerSeesTheGroupsOfItsMaskOnly) {
  MaskCase const& c = GetParam();
  std::vector<Seen> seen;
  // The listener claims what it gets, so SVC_OK stands for delivered and SVC_NOT_HANDLED for held
  // back by the mask.
  Listener listener(&seen, true);
  listener.AllocateEventHandler(c.mask);
  EXPECT_EQ(Raise(c.event, 77), c.delivered ? SVC_OK : SVC_NOT_HANDLED);
  ASSERT_EQ(seen.size(), c.delivered ? 1u : 0u);
  // For a withheld event `seen` is empty, and seen[0] below would read past its end.
  if (!c.delivered) return;
  EXPECT_EQ(seen[0].object, &listener);
  EXPECT_EQ(seen[0].event, c.event);
  EXPECT_EQ(seen[0].value, 77u);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, KBaseEventMaskTest,
    ::testing::Values(
        MaskCase{"all", SVC_EVENT_MASK_ALL, SVC_EVENT_MOUNTS_CHANGED, true},
        MaskCase{"kernel", SVC_EVENT_GROUP_KERNEL, SVC_EVENT_THREAD_ENDED, true},
        MaskCase{"kernel only", SVC_EVENT_GROUP_KERNEL, SVC_EVENT_MOUNTS_CHANGED, false},
        MaskCase{"two groups", SVC_EVENT_GROUP_OS | SVC_EVENT_GROUP_SCRIPTS,
                 SVC_EVENT_MOUNTS_CHANGED, true},
        // Group 0x30000 shares the bit 0x10000 with the kernel's group.
        MaskCase{"shared bit", SVC_EVENT_GROUP_CATALOG_OBJECTS, SVC_EVENT_PROGRESS, true},
        MaskCase{"no group", 0, SVC_EVENT_PROGRESS, false}),
    [](auto const& info) {
      std::string name = info.param.name;
      // GoogleTest does not accept spaces in parameter names: "kernel only" becomes "kernel_only".
      for (char& ch : name) ch = ch == ' ' ? '_' : ch;
      return name;
    });

TEST_F(EventClassLayerTest, TheAnswerOfEventHandlerDecidesWhetherTheEventGoesOn) {
  std::vector<Seen> seen;
  Listener first(&seen, false);
  Listener second(&seen, false);
  first.AllocateEventHandler(SVC_EVENT_MASK_ALL);
  second.AllocateEventHandler(SVC_EVENT_MASK_ALL);
  // Both listeners decline, so the event passes from one to the other and ends unhandled.
  EXPECT_EQ(Raise(SVC_EVENT_PROGRESS), SVC_NOT_HANDLED);
  EXPECT_EQ(SeenBy(seen, &first, SVC_EVENT_PROGRESS), 1u);
  EXPECT_EQ(SeenBy(seen, &second, SVC_EVENT_PROGRESS), 1u);

  // A thrown error's code ends the raise as the answer.
  seen.clear();
  first.Throw(SVC_BAD_ARGUMENT);
  // Both listeners throw, so the test need not know which is called first: whichever it is ends
  // the raise, and one entry is recorded.
  second.Throw(SVC_BAD_ARGUMENT);
  EXPECT_EQ(Raise(SVC_EVENT_PROGRESS), SVC_BAD_ARGUMENT);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(EventClassLayerTest, ASecondAllocationKeepsTheFirstHandlerAndItsMask) {
  std::vector<Seen> seen;
  Listener listener(&seen, true);
  listener.AllocateEventHandler(SVC_EVENT_GROUP_KERNEL);
  // This second call has no effect. The OS event below stays unhandled, the kernel event is still
  // claimed, and the single entry shows that the listener was not registered twice.
  listener.AllocateEventHandler(SVC_EVENT_GROUP_OS);
  EXPECT_EQ(Raise(SVC_EVENT_MOUNTS_CHANGED), SVC_NOT_HANDLED);
  EXPECT_EQ(Raise(SVC_EVENT_PROGRESS), SVC_OK);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(EventClassLayerTest, NoCallAfterReleaseOrDestruction) {
  std::vector<Seen> seen;
  // Neither listener claims events; a claim by one could keep the event from the other and hide a
  // call that should not happen.
  auto released = std::make_unique<Listener>(&seen);
  auto destroyed = std::make_unique<Listener>(&seen);
  released->AllocateEventHandler(SVC_EVENT_MASK_ALL);
  destroyed->AllocateEventHandler(SVC_EVENT_MASK_ALL);
  released->ReleaseEventHandler();
  // Releasing twice must be harmless; the destructor of Listener relies on that too, as it
  // releases again.
  released->ReleaseEventHandler();
  // The address is kept for comparison with the recorded entries alone.
  KB::KBase const* gone = destroyed.get();
  destroyed.reset();  // a call into it now would be a use after free
  EXPECT_EQ(Raise(SVC_EVENT_PROGRESS), SVC_NOT_HANDLED);
  EXPECT_TRUE(seen.empty());

  // Released, the object can take a handler again.
  released->AllocateEventHandler(SVC_EVENT_MASK_ALL);
  EXPECT_EQ(Raise(SVC_EVENT_PROGRESS), SVC_NOT_HANDLED);
  EXPECT_EQ(SeenBy(seen, released.get(), SVC_EVENT_PROGRESS), 1u);
  EXPECT_EQ(SeenBy(seen, gone, SVC_EVENT_PROGRESS), 0u);
}

// The kernel's built-in slot holds a handler registered while the event manager is not
// running; it must be emptied when the object goes.
TEST_F(KBaseTest, AHandlerInTheKernelsOwnSlotIsEmptiedOnDestruction) {
  std::vector<Seen> seen;
  auto listener = std::make_unique<Listener>(&seen, true);
  listener->AllocateEventHandler(SVC_EVENT_MASK_ALL);
  EXPECT_EQ(Raise(SVC_EVENT_PROGRESS), SVC_OK);
  EXPECT_EQ(seen.size(), 1u);
  listener.reset();
  EXPECT_EQ(Raise(SVC_EVENT_PROGRESS), SVC_NOT_HANDLED);
  // The count stays at 1: the second raise did not reach the destroyed listener.
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(EventClassLayerTest, ACopyHasNoHandler) {
  std::vector<Seen> seen;
  Listener original(&seen);
  original.AllocateEventHandler(SVC_EVENT_MASK_ALL);
  // Copied after the original registered, so a handler taken along by the copy would show up as an
  // entry for its address.
  Listener copy(original);
  EXPECT_EQ(Raise(SVC_EVENT_PROGRESS), SVC_NOT_HANDLED);
  EXPECT_EQ(SeenBy(seen, &original, SVC_EVENT_PROGRESS), 1u);
  EXPECT_EQ(SeenBy(seen, &copy, SVC_EVENT_PROGRESS), 0u);
}

struct AssignCase {
  char const* name;
  unsigned int targetMask;  // 0: no handler
  bool sourceHas;
  unsigned int event;
  bool targetSees;
};

class KBaseAssignmentTest : public EventClassLayerTest,
                            public ::testing::WithParamInterface<AssignCase> {};

TEST_P(KBaseAssignmentTest, TheTargetsHandlerFollowsTheSource) {
  AssignCase const& c = GetParam();
  std::vector<Seen> seen;
  Listener target(&seen);
  Listener source(&seen);
  if (c.targetMask != 0) target.AllocateEventHandler(c.targetMask);
  if (c.sourceHas) source.AllocateEventHandler(SVC_EVENT_GROUP_KERNEL);
  target = source;
  // Neither object claims the event, so a source with a handler does not hide it from the target.
  EXPECT_EQ(Raise(c.event), SVC_NOT_HANDLED);
  // Entries are counted per object because the source records into the same vector.
  EXPECT_EQ(SeenBy(seen, &target, c.event), c.targetSees ? 1u : 0u);
}

// The source's mask is the kernel group wherever it has a handler. A target without one gains a
// handler that also takes SVC_EVENT_MOUNTS_CHANGED, which that mask excludes; a target that has
// one keeps its mask. A source without a handler takes the target's away.
INSTANTIATE_TEST_SUITE_P(
    Assignments, KBaseAssignmentTest,
    ::testing::Values(
        // The target's new handler takes every group, whatever the source's mask.
        AssignCase{"gains_all_groups", 0, true, SVC_EVENT_MOUNTS_CHANGED, true},
        AssignCase{"keeps_its_own_mask", SVC_EVENT_GROUP_KERNEL, true, SVC_EVENT_MOUNTS_CHANGED,
                   false},
        AssignCase{"keeps_its_own_handler", SVC_EVENT_GROUP_KERNEL, true, SVC_EVENT_PROGRESS, true},
        AssignCase{"loses_its_handler", SVC_EVENT_MASK_ALL, false, SVC_EVENT_PROGRESS, false},
        AssignCase{"stays_without", 0, false, SVC_EVENT_PROGRESS, false}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(EventClassLayerTest, SelfAssignmentKeepsTheHandler) {
  std::vector<Seen> seen;
  Listener listener(&seen);
  listener.AllocateEventHandler(SVC_EVENT_GROUP_KERNEL);
  Listener& same = listener;
  // Source and target are one object here. Releasing the handler before looking at the source
  // would lose it, and allocating it anew as for a bare target would widen its mask to every
  // group; the counts below rule out both.
  listener = same;
  EXPECT_EQ(Raise(SVC_EVENT_PROGRESS), SVC_NOT_HANDLED);
  EXPECT_EQ(Raise(SVC_EVENT_MOUNTS_CHANGED), SVC_NOT_HANDLED);
  EXPECT_EQ(SeenBy(seen, &listener, SVC_EVENT_PROGRESS), 1u);
  EXPECT_EQ(SeenBy(seen, &listener, SVC_EVENT_MOUNTS_CHANGED), 0u);
}

}  // namespace
