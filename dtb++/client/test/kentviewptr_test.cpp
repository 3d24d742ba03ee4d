// Tests of the catalog view pointer against the scripted catalog stand-in: the pin it holds
// while it lives, the record it reaches, which assignments pin at once, later or never and
// that each drops its old pin, and a release of the view that waits for the pin to go.
#include "dtb++/kentviewptr.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "blocked_thread.h"
#include "catalog_standin.h"
#include "dtb++/kentcontext.h"
#include "dtb/context.h"
#include "sup++/kerror.h"
#include "sup/status.h"

namespace {

// The fixture logs in to the catalog, opens two views on that one context and records how many
// pins each view has before the test body runs. Tests compare later counts with these baselines,
// so they don't depend on how many pins a fresh view starts with. Pins reads a view's current
// count, and RaisedCode turns a thrown KError into a number that can be compared with a status.
// The context must outlive both views, so teardown releases the views first.
class KEntViewPtrTest : public standin::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the login would still be tried.
    if (HasFatalFailure()) return;
    context_ = std::make_unique<DTB::KEntContext>(KB::KString(""), KB::KString("alice"),
                                                  KB::KString("secret"), 0, "KEntContext");
    ASSERT_EQ(EntAllocateView(*context_, nullptr, 7, &first_), SVC_OK);
    ASSERT_EQ(EntAllocateView(*context_, nullptr, 7, &second_), SVC_OK);
    firstPins_ = Pins(first_);
    secondPins_ = Pins(second_);
  }

  void TearDown() override {
    // A handle is still 0 if SetUp stopped early, and a test that releases a view itself must zero
    // the member, or the view would be released twice.
    for (SVC_HANDLE view : {first_, second_}) {
      if (view != 0) {
        EXPECT_EQ(EntReleaseView(view), SVC_OK);
      }
    }
    context_.reset();
    CatalogTest::TearDown();
  }

  static uint32_t Pins(SVC_HANDLE view) {
    SVC_HANDLE_INFO info{};
    EXPECT_EQ(SvcGetHandleInfo(HANDLE_TYPE_ENTVIEW, view, &info), SVC_OK);
    return info.pinCount;
  }

  // Gives SVC_OK when nothing is thrown; an exception of another type passes through to the test
  // framework.
  static unsigned int RaisedCode(std::function<void()> const& call) {
    try {
      call();
    } catch (KB::KError const& error) {
      return error.GetCcode();
    }
    return SVC_OK;
  }

  std::unique_ptr<DTB::KEntContext> context_;
  SVC_HANDLE first_ = 0;
  SVC_HANDLE second_ = 0;
  uint32_t firstPins_ = 0;
  uint32_t secondPins_ = 0;
};

TEST_F(KEntViewPtrTest, APointerPinsTheViewForItsLifeAndReachesItsRecord) {
  {
    DTB::KEntViewPtr view(first_, "KEntViewPtr");
    EXPECT_EQ(Pins(first_), firstPins_ + 1);
    EXPECT_EQ(view->self, first_);
    EXPECT_EQ(view->context, context_->GetHandleValue());
    EXPECT_STREQ(view.GetDerivedName(), "KEntViewPtr");
    DTB::KEntViewPtr copy(view);
    EXPECT_EQ(Pins(first_), firstPins_ + 2) << "a copy holds a pin of its own";
    EXPECT_EQ(copy->self, first_);
    // The copy does not take over the name given to its source.
    EXPECT_STREQ(copy.GetDerivedName(), "KHandlePtr");
  }
  EXPECT_EQ(Pins(first_), firstPins_);
}

TEST_F(KEntViewPtrTest, AHandleThatNamesNoViewThrowsAndPinsNothing) {
  EXPECT_EQ(RaisedCode([&] { DTB::KEntViewPtr(context_->GetHandleValue(), "KEntViewPtr"); }),
            uint32_t{SVC_TYPE_MISMATCH})
      << "a context handle";
  ASSERT_EQ(EntReleaseView(second_), SVC_OK);
  SVC_HANDLE const released = second_;
  second_ = 0;
  EXPECT_EQ(RaisedCode([&] { DTB::KEntViewPtr(released, "KEntViewPtr"); }),
            uint32_t{SVC_INVALID_HANDLE})
      << "a released view";
  EXPECT_EQ(Pins(first_), firstPins_);
}

// Each assignment drops the pin the target held on the first view.
TEST_F(KEntViewPtrTest, AssignmentsPinAtOnceAtFirstUseOrNever) {
  struct Case {
    char const* form;
    std::function<void(DTB::KEntViewPtr& target, DTB::KEntViewPtr const& source,
                       _tagENTVIEW const* record)>
        assign;
    uint32_t pinnedAfterAssignment;  // the target's pins on the second view
    // The count after one dereference. By reference, the second view goes from baseline + 1 to
    // baseline + 2 at that point; from a plain pointer it stays at baseline + 1.
    uint32_t pinnedAfterUse;
  };
  Case const cases[] = {
      {"by reference", [](auto& target, auto const& source, auto) { target = source; }, 0, 1},
      {"through a pointer", [](auto& target, auto const& source, auto) { target = &source; }, 1, 1},
      {"from a plain pointer", [](auto& target, auto const&, auto record) { target = record; }, 0,
       0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.form);
    // This pin accounts for the 1 in the sums below and holds the view while the plain record
    // pointer is in use.
    DTB::KEntViewPtr source(second_, "KEntViewPtr");
    _tagENTVIEW const* record = source.operator->();
    DTB::KEntViewPtr target(first_, "KEntViewPtr");
    ASSERT_EQ(Pins(first_), firstPins_ + 1);
    c.assign(target, source, record);
    EXPECT_EQ(Pins(first_), firstPins_) << "the old pin is dropped";
    EXPECT_EQ(Pins(second_), secondPins_ + 1 + c.pinnedAfterAssignment);
    // This dereference is the first use that takes a delayed pin, so it has to stay between the
    // two counts.
    EXPECT_EQ(target->self, second_);
    EXPECT_EQ(Pins(second_), secondPins_ + 1 + c.pinnedAfterUse);
  }
  EXPECT_EQ(Pins(second_), secondPins_) << "every pin given back";
}

TEST_F(KEntViewPtrTest, AssigningAPointerToItselfKeepsItsPin) {
  DTB::KEntViewPtr view(first_, "KEntViewPtr");
  DTB::KEntViewPtr& same = view;
  view = same;
  view = &same;
  // Exactly one pin rules out both a lost pin and a second one left over.
  EXPECT_EQ(Pins(first_), firstPins_ + 1);
  EXPECT_EQ(view->self, first_);
}

TEST_F(KEntViewPtrTest, ReleasingAPinnedViewWaitsForTheUnpin) {
  auto view = std::make_unique<DTB::KEntViewPtr>(first_, "KEntViewPtr");
  SVC_HANDLE const handle = first_;
  first_ = 0;
  // The release runs on its own thread because it waits for a pin that only this thread gives up.
  blocked_thread::Call release([handle] { return EntReleaseView(handle); });
  // The release withdraws the handle first and then waits for its pins.
  ASSERT_TRUE(handle_fixture::WaitUntil([&] {
    SVC_HANDLE_INFO info{};
    return SvcGetHandleInfo(HANDLE_TYPE_ENTVIEW, handle, &info) == SVC_OK &&
           (info.flags & HANDLE_FLAG_READY) == 0;
  }));
  // A cleared ready flag shows only that the handle was withdrawn, so the wait itself is checked
  // separately.
  ASSERT_TRUE(release.WaitUntilBlocked());
  EXPECT_FALSE(release.Ended());
  EXPECT_EQ((*view)->self, handle) << "the record is still there to read";
  // Dropping the pin lets the release finish, so this must come before its result is asked for.
  view.reset();
  EXPECT_EQ(release.Result(), SVC_OK);
  uint32_t type = 0;
  EXPECT_NE(EntGetViewType(handle, &type), SVC_OK) << "the view is gone";
}

}  // namespace
