// An object's own pointer and the hold its task contexts keep on it: pinned over the handle
// through which its container owns it, plain for an object no container holds that way, and a
// container that goes while a context of one of its objects lives deletes that object only once
// the context is gone.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "fault_points.h"
#include "handle_int.h"
#include "ksyscntimp.h"
#include "ksysobjctx.h"
#include "kvssobjptr.h"
#include "sup/handle.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_trace.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

constexpr auto kBound = std::chrono::seconds(30);

// A system object below the parent the test gives it; it says when it is deleted.
class HeldObject : public vam_test::QuietObject<vam::KSysObjImp> {
 public:
  HeldObject(vam::KSysCntImp* parent, char const* name, std::atomic<bool>* gone)
      : QuietObject(nullptr, parent, KB::KString(name), "HeldObject"), gone_(gone) {}
  ~HeldObject() override { gone_->store(true); }

 private:
  std::atomic<bool>* gone_;
};

vam::ContainerEntry Entry(char const* name) {
  vam::ContainerEntry entry;
  entry.name = name;
  entry.className = "KSysCntImp";
  return entry;
}

// Pins held on the object behind the pointer's handle.
uint32_t PinsOf(vam::KSysObjPtr const& pointer) {
  uint32_t count = 0;
  EXPECT_EQ(SvcGetHandleReferenceCount(HANDLE_TYPE_K_SYSOBJIMP, pointer.GetHandleValue(), &count),
            SVC_OK);
  return count;
}

class SysObjPtrTest : public VamTest {
 protected:
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    container_ = std::make_unique<vam::KSysCntImp>(nullptr, nullptr, Entry("Top"), "KSysCntImp");
    auto made = std::make_unique<HeldObject>(container_.get(), "Owned", &ownedGone_);
    owned_ = made.get();
    container_->AddSysObject(std::move(made));
  }
  void TearDown() override {
    container_.reset();
    VamTest::TearDown();
  }

  std::unique_ptr<vam::KSysCntImp> container_;
  HeldObject* owned_ = nullptr;
  std::atomic<bool> ownedGone_{false};
};

TEST_F(SysObjPtrTest, AnObjectsPointerPinsItOverItsContainersHandleElseIsPlain) {
  std::atomic<bool> gone{false};
  // Below the container but not owned by it, and below no container at all.
  HeldObject stray(container_.get(), "Stray", &gone);
  HeldObject loose(nullptr, "Loose", &gone);
  struct Row {
    char const* name;
    vam::KSysObjImp* object;
    bool pinned;
  };
  const Row rows[] = {{"owned", owned_, true}, {"stray", &stray, false}, {"loose", &loose, false}};
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    vam::KSysObjPtr pointer = row.object->GetObjectPtr();
    EXPECT_EQ(pointer.operator->(), row.object);
    EXPECT_STREQ(pointer.GetDerivedName(), "CSysObjPtr");
    if (!row.pinned) {
      EXPECT_EQ(pointer.GetHandleValue(), 0u);
      continue;
    }
    ASSERT_NE(pointer.GetHandleValue(), 0u);
    EXPECT_EQ(PinsOf(pointer), 1u);
    {
      const vam::KSysObjPtr copy(pointer);
      EXPECT_EQ(PinsOf(pointer), 2u);
    }
    EXPECT_EQ(PinsOf(pointer), 1u);
  }
  EXPECT_FALSE(gone.load());
}

TEST_F(SysObjPtrTest, AContextHoldsItsObjectsPinUntilItGoes) {
  const vam::KSysObjPtr probe = owned_->GetObjectPtr();
  ASSERT_NE(probe.GetHandleValue(), 0u);
  {
    const std::unique_ptr<vam::KSysObjCtx> context = owned_->CreateObjectCtx(nullptr, nullptr);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->GetObject(), owned_);
    EXPECT_EQ(PinsOf(probe), 2u);
  }
  EXPECT_EQ(PinsOf(probe), 1u);
  // A context of an object no container owns holds nothing and still reaches it.
  std::atomic<bool> gone{false};
  HeldObject loose(nullptr, "Loose", &gone);
  const std::unique_ptr<vam::KSysObjCtx> plain = loose.CreateObjectCtx(nullptr, nullptr);
  EXPECT_EQ(plain->GetObject(), &loose);
  EXPECT_EQ(PinsOf(probe), 1u);
}

TEST_F(SysObjPtrTest, AContainerThatGoesLeavesItsObjectToALivingContext) {
  std::unique_ptr<vam::KSysObjCtx> context = owned_->CreateObjectCtx(nullptr, nullptr);
  TraceWatch trace;
  fault_points::Guard points;
  // The release reports the pins it waits for at once, and again each millisecond.
  points.Set(kPrvHandleReportPeriodPoint, 1);
  std::promise<void> released;
  std::future<void> done = released.get_future();
  std::thread releasing([&] {
    container_.reset();
    released.set_value();
  });
  // The release waits on the context's pin: the object and its name are still there.
  const bool waiting = trace.WaitFor("Sup: Handle not put Type: ");
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(ownedGone_.load());
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  if (waiting) {
    EXPECT_EQ(context->GetObject()->GetName(), KB::KString("Owned"));
  }
  context.reset();
  EXPECT_EQ(done.wait_for(kBound), std::future_status::ready);
  releasing.join();
  EXPECT_TRUE(ownedGone_.load());
}

}  // namespace
