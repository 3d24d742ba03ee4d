// Tests of control requests: codes the root class answers (host, link target), codes it does
// not know, codes a client may not send, variants that must not arrive from the wire, and the
// visible right the object needs; over the engine calls and over CONTROL_OBJECT.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "dbsxctl_int.h"
#include "store_fixture.h"

namespace {

using namespace store_fixture;

// Builds small object trees, sends hand-made control bodies to the server, and compares the reply
// status and the returned variants with what was sent. ControlBody gives both request tests the
// same numbered variants, so an answer written into the first one can be told from the untouched
// rest. The last test skips the wire and calls the engine directly, which is why it takes the
// database guard itself.
constexpr uint32_t kCmdControl = 12;
constexpr uint32_t kTapeDrive = 0x251;

class ObjectControlTest : public StoreTest {
 protected:
  // The size is exact: a 32-byte head plus 20 variants of 24 bytes gives 512. Bytes 0 to 3 stay
  // zero.
  static std::vector<uint8_t> ControlBody(uint64_t view, const SVC_GUID& id, uint32_t code) {
    std::vector<uint8_t> body(512);
    Put64(body.data() + 4, view);
    PutId(body, 12, id);
    Put32(body.data() + 28, code);
    // The type stands at the start of a variant and the value 8 bytes in, so variant 1 begins at
    // 56 and holds 1001 at 64.
    for (uint32_t i = 0; i < 20; ++i) {
      Put32(body.data() + 32 + 24 * i, SVC_VT_NUMBER);
      Put32(body.data() + 32 + 24 * i + 8, 1000 + i);
    }
    return body;
  }
};

TEST_F(ObjectControlTest, CodesReachTheClassAndTheRootKnowsOnlyHostAndTarget) {
  const SVC_GUID machine = Add(root_, CNT_DRV_MACHINE, "Host");
  const SVC_GUID devices = Add(machine, CNT_DEVICES, "Devices");
  const SVC_GUID drive = Add(devices, kTapeDrive, "Tape");
  uint64_t view = 0;
  const SVC_HANDLE client = Client(kFullRights, &view);
  const std::vector<uint8_t> sent = ControlBody(view, drive, 0x80000001);
  Reply refused = Request(client, kCmdControl, sent);
  EXPECT_EQ(refused.status, 3u);
  // 20 header bytes plus 480 bytes of variants. This must hold before the comparison below, which
  // walks the reply body against the 480 bytes of sent that follow its head.
  ASSERT_EQ(refused.length, 500u);
  EXPECT_TRUE(std::equal(refused.body.begin(), refused.body.end(), sent.begin() + 32))
      << "the variants come back unchanged";

  Reply host = Request(client, kCmdControl, ControlBody(view, drive, 1));
  ASSERT_EQ(host.status, SVC_OK);
  ASSERT_EQ(host.length, 500u);
  EXPECT_EQ(Get32(host.body.data()), uint32_t{SVC_VT_GUID});
  EXPECT_EQ(Get32(host.body.data() + 4), 0u);
  // The host is found two levels up, past the Devices container.
  EXPECT_TRUE(Same(GetId(host.body.data() + 8), machine));
  EXPECT_EQ(Get32(host.body.data() + 24 + 8), 1001u) << "the other variants stay";

  const SVC_GUID link = AddLink(drive, OBJ_USER);
  Reply target = Request(client, kCmdControl, ControlBody(view, link, 2));
  ASSERT_EQ(target.status, SVC_OK);
  EXPECT_TRUE(Same(GetId(target.body.data() + 8), drive));
  EXPECT_EQ(Request(client, kCmdControl, ControlBody(view, drive, 5)).status, 3u);

  // The bad type sits in variant 3, at offset 104, and code 1 is otherwise answered, so the
  // refusal comes from a variant other than the first.
  std::vector<uint8_t> pointer = ControlBody(view, drive, 1);
  Put32(pointer.data() + 32 + 24 * 3, SVC_VT_POINTER);
  EXPECT_EQ(Request(client, kCmdControl, pointer).status, 36u);
  EXPECT_EQ(Request(client, kCmdControl, std::vector<uint8_t>(100)).status, 36u);
}

TEST_F(ObjectControlTest, AnObjectTheCallerMayNotSeeGives1001) {
  const SVC_GUID machine = Add(root_, CNT_DRV_MACHINE, "Host");
  uint64_t view = 0;
  const SVC_HANDLE blind = Client(0, &view);
  Reply reply = Request(blind, kCmdControl, ControlBody(view, machine, 1));
  EXPECT_EQ(reply.status, 1001u);
  // Offset 8 is where a successful code 1 would have put the host's id.
  EXPECT_EQ(Get32(reply.body.data() + 8), 1000u) << "nothing written into the variants";
  uint64_t otherView = 0;
  Client(kFullRights, &otherView);
  EXPECT_EQ(Request(blind, kCmdControl, ControlBody(otherView, machine, 1)).status, 1001u)
      << "another connection's view";
}

TEST_F(ObjectControlTest, RunIsRefusedWhileTheEngineStops) {
  const SVC_GUID machine = Add(root_, CNT_DRV_MACHINE, "Host");
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  EXPECT_EQ(DtbClsRunObject(&engine_, &machine, nullptr), uint32_t{SVC_NOT_FOUND})
      << "the driver class starts only a registered instance";
  // The flag is global, so it is set back to 0 right after the call; the EXPECT between the two
  // stores lets the test go on to that reset even when it fails.
  DtbGlobals().databaseDeiniting.store(1);
  EXPECT_EQ(DtbClsRunObject(&engine_, &machine, nullptr), 66u);
  DtbGlobals().databaseDeiniting.store(0);
  SVC_GUID host{};
  EXPECT_EQ(DtbClsGetTargetObjectId(&engine_, &machine, &host), SVC_OK);
  EXPECT_TRUE(Same(host, machine));
}

}  // namespace
