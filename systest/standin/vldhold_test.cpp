// Virtual loader requests against the device controller stand-in while the node is slow: the
// catalog gives its lock up while ADD_VLD or REMOVE_VLD is on the wire, so other requests are
// served at once and the node could call back without a deadlock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "dbsxdel_int.h"
#include "dbsxobj_int.h"
#include "dbsxvld_int.h"
#include "standin_fixture.h"

namespace {

using standin_client::Scripted;
using standin_fixture::StandInTest;

constexpr SVC_GUID kNode{{0x1001, 0x41, 0x42, 0x43}};
constexpr uint64_t kHoldMs = 2000;
constexpr auto kPromptly = std::chrono::milliseconds(1000);
constexpr auto kBound = std::chrono::seconds(20);
constexpr auto kLogPoll = std::chrono::milliseconds(5);

class VirtualLoaderHoldTest : public StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    if (HasFatalFailure()) return;
    network_ = Add(root_, CNT_NETWORK, "Network");
    const SVC_GUID control = Add(root_, 0x230, "Control");
    DtbWellKnownIds().network = network_;
    DtbWellKnownIds().nodes = Add(control, 0x230, "Nodes");
    host_ = RegisterServedHost("alpha", kNode);
    // The machine's registration made its devices container.
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsGetDeviceContainerOnHost(&engine_, &host_, &devices_), SVC_OK);
  }
  void TearDown() override {
    DtbWellKnownIds().nodes = SVC_GUID{};
    DtbWellKnownIds().network = SVC_GUID{};
    StandInTest::TearDown();
  }

  // Whether the stand-in took the request within the bound: the request is then on the wire.
  bool Sent(uint32_t request) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!standIn_.CallsOf(ZsdRequestCall(request)).empty()) return true;
      std::this_thread::sleep_for(kLogPoll);
    }
    return false;
  }

  // While the node holds its answer, another object of the catalog is read at once.
  void ExpectServedMeanwhile(std::future<uint32_t>* slow) {
    const auto begun = std::chrono::steady_clock::now();
    _tagDTBOBJECT object{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetObject(&engine_, &host_, 0, &object), SVC_OK);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begun, kPromptly);
    EXPECT_EQ(slow->wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the node still holds its answer";
    ASSERT_EQ(slow->wait_for(kBound), std::future_status::ready);
  }

  SVC_GUID network_{}, host_{}, devices_{};
};

TEST_F(VirtualLoaderHoldTest, TheCatalogServesOthersWhileTheNodeHoldsItsAnswer) {
  Scripted hold;
  hold.words = {kHoldMs};
  standIn_.Script(ZsdRequestCall(DCS_REQUEST_ADD_VLD), hold);
  standIn_.Script(ZsdRequestCall(DCS_REQUEST_REMOVE_VLD), hold);

  SVC_GUID loader{};
  std::future<uint32_t> added = std::async(std::launch::async, [&] {
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = DtbClsAddSimpleObject(&engine_, &devices_, 0, CNT_VIR_LOADER, 0, "VL1", &loader);
    }
    return status;
  });
  ASSERT_TRUE(Sent(DCS_REQUEST_ADD_VLD));
  ExpectServedMeanwhile(&added);
  ASSERT_EQ(added.get(), SVC_OK);

  std::future<uint32_t> removed = std::async(std::launch::async, [&] {
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = DtbClsDeleteObject(&engine_, &loader, 0);
    }
    return status;
  });
  ASSERT_TRUE(Sent(DCS_REQUEST_REMOVE_VLD));
  ExpectServedMeanwhile(&removed);
  EXPECT_EQ(removed.get(), SVC_OK);
  DTBOBJ_PRI primary{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_NE(DtbClsReadPrimary(&engine_, &loader, &primary), SVC_OK) << "the loader is gone";
  }
  const std::vector<standin_client::Logged> sent =
      standIn_.CallsOf(ZsdRequestCall(DCS_REQUEST_REMOVE_VLD));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::string(sent[0].blob.begin(), sent[0].blob.end()), "VL1");
}

}  // namespace
