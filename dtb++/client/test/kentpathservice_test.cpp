// Tests of the class client's paths against the catalog service itself: display paths to ids
// and back, the id asked for once per path, text paths resolved, machines found and paths
// added below the network container.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "catalog_service.h"
#include "dtb++/kentcontext.h"
#include "dtb++/kentpath.h"
#include "dtb/class.h"
#include "dtb/object.h"
#include "sup++/kerror.h"

namespace {

using catalog_service::ServiceTest;

unsigned int RaisedCode(std::function<void()> const& call) {
  try {
    call();
  } catch (KB::KError const& error) {
    return error.GetCcode();
  }
  return 0;
}

std::string Below(DTB::KEntPath const& path) {
  return std::string(static_cast<char const*>(path.ConvertToDisplayPath(CNT_NETWORK, false)));
}

_tagDTBCOMP Component(uint32_t classId, char const* name) {
  _tagDTBCOMP component{};
  component.classId = classId;
  std::strncpy(component.name, name, sizeof component.name - 1);
  return component;
}

class KEntPathServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    network_ = Add(root_, CNT_NETWORK, "Network");
    DtbWellKnownIds().network = network_;
    machine_ = Add(network_, CNT_DRV_MACHINE, "Node1");
    folder_ = Add(machine_, 0x600, "Files");
    view_ = View();
  }
  void TearDown() override {
    DtbWellKnownIds().network = SVC_GUID{};
    ServiceTest::TearDown();
  }
  SVC_GUID network_{}, machine_{}, folder_{};
  SVC_HANDLE view_ = 0;
};

TEST_F(KEntPathServiceTest, ADisplayPathResolvesToItsIdAndBack) {
  DTB::KEntView view(view_, "KEntView");
  DTB::KEntPath path(view, KB::KString("/Catalog/Network/Node1/Files"), true, "KEntPath");
  EXPECT_TRUE(DtbSameObjectId(path.GetObjectId(), folder_));
  EXPECT_EQ(path[1].classId, uint32_t{CNT_NETWORK});
  const DTB::KEntPath back(view, folder_, 0, "KEntPath");
  // The service names the root after its node.
  EXPECT_EQ(Below(back), "Network/Node1/Files");
  EXPECT_TRUE(DtbSameObjectId(back.GetHostObjectId(view), machine_));
  EXPECT_TRUE(DtbSameObjectId(
      DTB::KEntPath::GetHostObjectIdFromDisplayPath(view, KB::KString("/Catalog/Network/Node1")),
      machine_));
  EXPECT_NE(RaisedCode([&] {
              DTB::KEntPath(view, KB::KString("/Catalog/Network/Nobody"), true, "KEntPath");
            }),
            0u);
}

TEST_F(KEntPathServiceTest, TheObjectIdIsAskedForOncePerComponents) {
  DTB::KEntView view(view_, "KEntView");
  const DTB::KEntPath found(view, machine_, 0, "KEntPath");
  DTB::KEntPath path(static_cast<_tagDTBPATH const*>(found), 4096, "KEntPath");
  const uint32_t before = Served(DTB_REQUEST_MAP_PATH_TO_OBJECT_ID);
  EXPECT_TRUE(DtbSameObjectId(path.GetObjectId(view, false), machine_));
  EXPECT_TRUE(DtbSameObjectId(path.GetObjectId(view, false), machine_));
  EXPECT_EQ(Served(DTB_REQUEST_MAP_PATH_TO_OBJECT_ID), before + 1);
  path.AddComponent(Component(0x600, "Files"));
  EXPECT_TRUE(DtbSameObjectId(path.GetObjectId(view, false), folder_));
  EXPECT_EQ(Served(DTB_REQUEST_MAP_PATH_TO_OBJECT_ID), before + 2);
  path.AddComponent(Component(0x600, "Missing"));
  EXPECT_NE(RaisedCode([&] { (void)path.GetObjectId(view, false); }), 0u);
  EXPECT_FALSE(path.IsObjectIdKnown());
}

TEST_F(KEntPathServiceTest, NormalizeResolvesATextPathOnce) {
  DTB::KEntView view(view_, "KEntView");
  DTB::KEntPath path(KB::KString("\\Catalog\\Network/node1"), "KEntPath");
  EXPECT_EQ(RaisedCode([&] { (void)path.GetHostObjectId(view); }), uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(RaisedCode([&] { (void)path.AddPath(view); }), uint32_t{SVC_BAD_ARGUMENT});
  const uint32_t before = Served(DTB_REQUEST_GET_PATH_FROM_DISPLAY_PATH);
  path.Normalize(view, true);
  EXPECT_FALSE(path.IsBuiltFromText());
  EXPECT_EQ(path[2].classId, uint32_t{CNT_DRV_MACHINE});
  EXPECT_TRUE(DtbSameObjectId(path.GetHostObjectId(view), machine_));
  path.Normalize(view, true);
  EXPECT_EQ(Served(DTB_REQUEST_GET_PATH_FROM_DISPLAY_PATH), before + 1);
}

TEST_F(KEntPathServiceTest, AddPathCreatesWhatIsMissingOnce) {
  DTB::KEntView view(view_, "KEntView");
  DTB::KEntPath path(view, machine_, 0, "KEntPath");
  path += Component(0x600, "New");
  path += Component(0x601, "Leaf");
  const DTB::KObjId added = path.AddPath(view);
  EXPECT_TRUE(added.IsValid());
  EXPECT_TRUE(DtbSameObjectId(path.AddPath(view), added));
  const DTB::KEntPath back(view, added, 0, "KEntPath");
  EXPECT_EQ(Below(back), "Network/Node1/New/Leaf");
}

}  // namespace
