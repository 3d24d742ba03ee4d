// Tests of objects opened for change through the class client, against the catalog service
// with the object requests answered by the test: nothing is sent for a close with nothing
// open, a lock held elsewhere leaves nothing open, a failed open unlocks, a failed save keeps
// the object open and locked, and a second open closes the first unsaved.
#include "dtb++/kentopen.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "client_view.h"
#include "dtb/control.h"
#include "dtb/hive.h"
#include "sup++/kerror.h"

namespace {

using namespace client_view;

constexpr uint32_t kSaveRefused = 1001;

unsigned int RaisedCode(std::function<void()> const& call) {
  try {
    call();
  } catch (KB::KError const& error) {
    return error.GetCcode();
  }
  return 0;
}

class KEntOpenObjectTest : public ClientViewTest {
 protected:
  // The catalog opens, saves and closes objects as the test says; `failOpen` and `failSave`
  // refuse them.
  void Answer() {
    // Server views for the opens, made before the answer runs: it runs inside a request.
    for (int i = 0; i < 3; ++i) serverViews_.push_back(ServerView(connection_));
    SetAnswer(
        [this](uint32_t id, SVC_HANDLE connection, uint8_t* packet, uint32_t, uint32_t* status) {
          if (id != DTB_REQUEST_CONTROL_OBJECT) return false;
          const uint32_t code = Get32(packet + kHeader + 28);
          if (code != DTB_CTL_OPEN && code != DTB_CTL_SAVE && code != DTB_CTL_CLOSE) return false;
          codes_.push_back(code);
          if ((code == DTB_CTL_OPEN && failOpen_) || (code == DTB_CTL_SAVE && failSave_)) {
            *status = kSaveRefused;
            return true;
          }
          std::vector<uint8_t> variants(480);
          if (code == DTB_CTL_OPEN) {
            Put32(variants.data(), SVC_VT_HANDLE);
            if (serverViews_.empty()) return false;
            Put64(variants.data() + 8, serverViews_.back());
            serverViews_.pop_back();
          }
          *status = SetReply(connection, variants);
          return true;
        });
  }
  bool Locked(SVC_GUID const& id) {
    uint32_t locked = 9;
    EXPECT_EQ(EntGetObjectLock(view_, &id, &locked, 0, nullptr, 0, nullptr), SVC_OK);
    return locked != 0;
  }

  std::vector<uint64_t> serverViews_;
  std::vector<uint32_t> codes_;
  bool failOpen_ = false;
  bool failSave_ = false;
};

TEST_F(KEntOpenObjectTest, NothingOpenSendsNothingAndHasNoView) {
  DTB::KEntOpenObject object("KEntOpenObject");
  ForgetSent();
  object.Close(true);
  object.Close(false);
  EXPECT_TRUE(Sent(DTB_REQUEST_CONTROL_OBJECT).empty());
  EXPECT_TRUE(Sent(DTB_REQUEST_LOCK_UNLOCK_OBJECT).empty());
  EXPECT_EQ(RaisedCode([&] { (void)object.GetObjectView(); }), uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(RaisedCode([&] { (void)object.GetObjectServerView(); }), uint32_t{SVC_BAD_ARGUMENT});
}

TEST_F(KEntOpenObjectTest, OpensSavesAndClosesAsOneUnit) {
  Answer();
  DTB::KEntView view(view_, "KEntView");
  KB::KGuid home;
  home = home_;
  DTB::KEntOpenObject object(view, home, "KEntOpenObject");
  EXPECT_TRUE(object.IsOpen());
  EXPECT_TRUE(Locked(home_));
  EXPECT_NE(object.GetObjectServerView(), 0u);
  object.Close(true);
  EXPECT_FALSE(object.IsOpen());
  EXPECT_FALSE(Locked(home_));
  EXPECT_EQ(codes_, (std::vector<uint32_t>{DTB_CTL_OPEN, DTB_CTL_SAVE, DTB_CTL_CLOSE}));
}

TEST_F(KEntOpenObjectTest, ALockHeldElsewhereLeavesNothingOpen) {
  Answer();
  SVC_HANDLE otherConnection = 0, otherContext = 0, other = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(AddUser("Bea"), &otherConnection, &otherContext, &other));
  ASSERT_EQ(EntLockObject(other, &home_), SVC_OK);
  DTB::KEntView view(view_, "KEntView");
  KB::KGuid home;
  home = home_;
  DTB::KEntOpenObject object("KEntOpenObject");
  EXPECT_EQ(RaisedCode([&] { object.Open(view, home); }), uint32_t{DTB_STATUS_OBJECT_LOCKED});
  EXPECT_FALSE(object.IsOpen());
  EXPECT_TRUE(codes_.empty());
  EXPECT_EQ(EntUnlockObject(other, &home_), SVC_OK);
}

TEST_F(KEntOpenObjectTest, AFailedOpenUnlocksAndAFailedSaveKeepsTheObjectOpen) {
  Answer();
  DTB::KEntView view(view_, "KEntView");
  KB::KGuid home;
  home = home_;
  DTB::KEntOpenObject object("KEntOpenObject");
  failOpen_ = true;
  EXPECT_EQ(RaisedCode([&] { object.Open(view, home); }), kSaveRefused);
  EXPECT_FALSE(object.IsOpen());
  EXPECT_FALSE(Locked(home_)) << "a failed open unlocks";
  failOpen_ = false;
  object.Open(view, home);
  failSave_ = true;
  EXPECT_EQ(RaisedCode([&] { object.Close(true); }), kSaveRefused);
  EXPECT_TRUE(object.IsOpen());
  EXPECT_TRUE(Locked(home_));
  object.Close(false);
  EXPECT_FALSE(object.IsOpen());
  EXPECT_FALSE(Locked(home_));
}

TEST_F(KEntOpenObjectTest, ASecondOpenClosesTheFirstUnsaved) {
  Answer();
  DTB::KEntView view(view_, "KEntView");
  KB::KGuid home;
  home = home_;
  KB::KGuid security;
  security = security_;
  DTB::KEntOpenObject object(view, home, "KEntOpenObject");
  object.Open(view, security);
  EXPECT_FALSE(Locked(home_));
  EXPECT_TRUE(Locked(security_));
  EXPECT_EQ(codes_, (std::vector<uint32_t>{DTB_CTL_OPEN, DTB_CTL_CLOSE, DTB_CTL_OPEN}));
}

}  // namespace
