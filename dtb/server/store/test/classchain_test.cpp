// Tests of the frame of the server class handlers over a running catalog: a call passed from
// class to base class up to the root, a base call of an unknown class, and the property rule
// that only registration writes a node's address.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "class_fixture.h"

namespace {

using namespace class_fixture;

// ---- Chaining ----

// Each level of the ancestry gets a spy that notes which class's slot was called and which
// handler it held, then runs that handler.
struct Hop {
  uint32_t classId;
  DTB_CLASS_OPERATION handler;
};
constexpr int kLevels = 8;
std::vector<Hop>* g_trail = nullptr;
std::array<Hop, kLevels> g_held{};

template <int Level>
uint32_t Spy(void* call) {
  g_trail->push_back(g_held[Level]);
  return g_held[Level].handler(call);
}
template <int... Levels>
constexpr std::array<DTB_CLASS_OPERATION, kLevels> Spies(std::integer_sequence<int, Levels...>) {
  return {Spy<Levels>...};
}
constexpr auto kSpies = Spies(std::make_integer_sequence<int, kLevels>());

// Spies in the slot of every ancestor of the class; they go again when the object is dropped.
class AncestorSpies {
 public:
  AncestorSpies(uint32_t classId, DtbClassSlot slot, std::vector<Hop>* trail)
      : member_(PrvClassSlot(slot)) {
    g_trail = trail;
    int level = 0;
    for (_tagDTBCLS* d = EntGetClassEx(classId)->baseClass; d != nullptr; d = d->baseClass) {
      EXPECT_LT(level, kLevels);
      g_held[level] = Hop{d->classId, d->*member_};
      d->*member_ = kSpies[level];
      spied_.push_back(d);
      ++level;
    }
  }
  ~AncestorSpies() {
    for (size_t level = 0; level < spied_.size(); ++level)
      spied_[level]->*member_ = g_held[level].handler;
    g_trail = nullptr;
  }

 private:
  DTB_CLASS_OPERATION _tagDTBCLS::*member_;
  std::vector<_tagDTBCLS*> spied_;
};

TEST_F(ClassHandlerTest, AnUnknownPropertyPassesFromTheBackupJobThroughItsAncestorsToTheRoot) {
  const SVC_GUID job = Add(root_, CNT_JOB_BACKUP, "Nightly", DTB_OPTION_UNCHECKED);
  const DTB_CLASS_OPERATION bvr = EntGetClassEx(OBJ_PUR_BVR_JOB)->GetProperty;
  const DTB_CLASS_OPERATION task = EntGetClassEx(OBJ_PUR_TASK)->GetProperty;
  std::vector<Hop> trail;
  std::vector<uint8_t> data(16);
  {
    AncestorSpies spies(CNT_JOB_BACKUP, dtb_slot::GET_PROPERTY, &trail);
    EXPECT_EQ(Get(engine_, job, 0x00010999, &data), SVC_NOT_FOUND);
  }
  ASSERT_EQ(trail.size(), 3u);
  EXPECT_EQ(trail[0].classId, uint32_t{OBJ_PUR_BVR_JOB});
  EXPECT_EQ(trail[0].handler, bvr);
  EXPECT_EQ(trail[1].handler, task) << "the job class has none of its own: the task's runs";
  EXPECT_EQ(trail[2].handler, &PrvGetProperty_OBJ_PUR_ROOT);
  // The same property, stored, comes back along the same way.
  ASSERT_EQ(Put(engine_, job, 0x00010999, Pattern(16, 3)), SVC_OK);
  EXPECT_EQ(Get(engine_, job, 0x00010999, &data), SVC_OK);
  EXPECT_EQ(data, Pattern(16, 3));
}

TEST_F(ClassHandlerTest, ABaseCallOfAClassThatIsNotRegisteredAnswers1002) {
  std::vector<uint8_t> data(4);
  DTB_PROPERTY_CALL call{};
  call.request = &engine_;
  call.buffer = data.data();
  call.length = 4;
  EXPECT_EQ(PrvCallBaseClass(0xFFE, dtb_slot::GET_PROPERTY, &call), uint32_t{DTB_STATUS_NO_CLASS});
  EXPECT_EQ(PrvCallBaseClass(OBJ_PUR_ROOT, dtb_slot::GET_PROPERTY, &call), SVC_NOT_HANDLED)
      << "the root has no base";
}

// ---- Property rules of the engine ----

TEST_F(ClassHandlerTest, OnlyTheEngineWritesANodesAddress) {
  const SVC_GUID node = AddUser("Node");
  const std::vector<uint8_t> address = Pattern(64, 2);
  const SVC_HANDLE admin = Client(kFullRights);
  EXPECT_EQ(Put(ClientRequest(admin), node, DTB_PROPERTY_NODE_ADDRESS, address, DTB_OPTION_CLIENT),
            uint32_t{DTB_STATUS_NO_RIGHTS});
  EXPECT_FALSE(Stored(node, DTB_PROPERTY_NODE_ADDRESS));
  ASSERT_EQ(Put(engine_, node, DTB_PROPERTY_NODE_ADDRESS, address), SVC_OK);
  std::vector<uint8_t> data(64);
  const SVC_HANDLE nobody = Client(0);
  EXPECT_EQ(Get(ClientRequest(nobody), node, DTB_PROPERTY_NODE_ADDRESS, &data), SVC_OK)
      << "reads of it need no right";
  EXPECT_EQ(data, address);
  EXPECT_EQ(
      Put(ClientRequest(admin), node, DTB_PROPERTY_NODE_ADDRESS, Pattern(64, 5), DTB_OPTION_CLIENT),
      uint32_t{DTB_STATUS_NO_RIGHTS});
  uint64_t view = 0;
  const SVC_HANDLE wire = Client(kFullRights, &view);
  const Reply reply = Request(wire, kCmdPutProperty,
                              PutBody(view, node, DTB_PROPERTY_NODE_ADDRESS, 0, Pattern(64, 6)));
  EXPECT_EQ(reply.status, uint32_t{DTB_STATUS_NO_RIGHTS}) << "a PUT_PROPERTY request is a client's";
  EXPECT_EQ(Get(engine_, node, DTB_PROPERTY_NODE_ADDRESS, &data), SVC_OK);
  EXPECT_EQ(data, address);
}

}  // namespace
