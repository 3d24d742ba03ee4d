// The device controller as a stranger meets it: every slot of its request table asked on a
// connection from another node that never logged in to the catalog nor showed it a ticket.
// Each answer is a refusal, except the reviewed open requests the table lists.
#include <gtest/gtest.h>

#include "dcs_fixture.h"

namespace {

using namespace dcs_fixture;

// Zeroed body long enough for the largest fixed request, so that no slot refuses for a short
// packet rather than for who asks.
constexpr size_t kBodyBytes = 8192;

// What a row's body names: nothing (zeros), the drive "A" for an allocation of the row's kind,
// or the loader "B".
enum class Target { kNothing, kDrive, kLoader };

struct Row {
  uint32_t command;
  const char* name;
  uint32_t status;  // 0 only on the reviewed open rows
  Target target = Target::kNothing;
  uint32_t kind = 0;  // an allocation's kind
};

// The reviewed table. Open: QUERY echoes the request, and the rescan status tells only whether
// a rescan of this node's devices runs. An allocation of a real drive or loader is refused for
// the ticket it carries (of no login); a loader's requests need a ticket the catalog accepted
// on the connection; every request on a device handle names none of the stranger's
// allocations (there are none).
const Row kRows[] = {
    {0, "(empty)", SVC_NOT_HANDLED},
    {DCS_REQUEST_QUERY, "QUERY", SVC_OK},
    {DCS_REQUEST_ALLOCATE, "ALLOCATE of nothing", SVC_NOT_FOUND},
    {DCS_REQUEST_ALLOCATE, "ALLOCATE drive", DTB_STATUS_NO_RIGHTS, Target::kDrive,
     DCS_ALLOCATE_DRIVE},
    {DCS_REQUEST_ALLOCATE, "ALLOCATE connect", DTB_STATUS_NO_RIGHTS, Target::kDrive,
     DCS_ALLOCATE_CONNECT},
    {DCS_REQUEST_ALLOCATE, "ALLOCATE ask", DTB_STATUS_NO_RIGHTS, Target::kDrive, DCS_ALLOCATE_ASK},
    {DCS_REQUEST_ALLOCATE, "ALLOCATE loader", DTB_STATUS_NO_RIGHTS, Target::kLoader,
     DCS_ALLOCATE_LOADER},
    {DCS_REQUEST_RELEASE, "RELEASE", SVC_NOT_HANDLED},
    {DCS_REQUEST_CONTROL_OBJECT, "CONTROL_OBJECT", SVC_TYPE_MISMATCH},
    {DCS_REQUEST_FORMAT, "FORMAT", SVC_TYPE_MISMATCH},
    {DCS_REQUEST_GET_MEDIA_PARAM, "GET_MEDIA_PARAM", SVC_TYPE_MISMATCH},
    {DCS_REQUEST_GET_ELEMENT_STATUS, "GET_ELEMENT_STATUS", SVC_TYPE_MISMATCH},
    {DCS_REQUEST_GET_DEVICE_RESCAN_STATUS, "GET_DEVICE_RESCAN_STATUS", SVC_OK},
    {DCS_REQUEST_READ, "READ", SVC_TYPE_MISMATCH},
    {DCS_REQUEST_WRITE, "WRITE", SVC_TYPE_MISMATCH},
    {DCS_REQUEST_LTF_READ, "LTF_READ", SVC_TYPE_MISMATCH},
    {DCS_REQUEST_LTF_WRITE, "LTF_WRITE", SVC_TYPE_MISMATCH},
    {DCS_REQUEST_ADD_VLD, "ADD_VLD", DTB_STATUS_NO_RIGHTS},
    {DCS_REQUEST_REMOVE_VLD, "REMOVE_VLD", DTB_STATUS_NO_RIGHTS},
    {DCS_REQUEST_GET_TAPE_ALERTS, "GET_TAPE_ALERTS", SVC_TYPE_MISMATCH},
    {DCS_REQUEST_IMPORT, "IMPORT", SVC_TYPE_MISMATCH},
    {DCS_REQUEST_RSTDTB, "RSTDTB", SVC_TYPE_MISMATCH},
    {DCS_REQUEST_COPY, "COPY", SVC_TYPE_MISMATCH},
    {DCS_REQUEST_RESCAN_DEVICES, "RESCAN_DEVICES", DTB_STATUS_NO_RIGHTS},
    {DCS_REQUEST_RSTVER, "RSTVER", SVC_TYPE_MISMATCH},
    {DCS_REQUEST_IDENTIFY, "IDENTIFY", SVC_TYPE_MISMATCH},
    {DCS_REQUEST_BIND_PHY_MEDIA_ID, "BIND_PHY_MEDIA_ID", SVC_TYPE_MISMATCH},
    {DCS_REQUEST_GET_VLD_DEFAULT_CONFIG, "GET_VLD_DEFAULT_CONFIG", DTB_STATUS_NO_RIGHTS},
    {DCS_REQUEST_BIND_DEVICES, "BIND_DEVICES", DTB_STATUS_NO_RIGHTS, Target::kLoader},
    {DCS_REQUEST_GET_ALLOC_COUNT, "GET_ALLOC_COUNT", DTB_STATUS_NO_RIGHTS, Target::kLoader},
    {DCS_REQUEST_ENUM_VTC_INFO, "ENUM_VTC_INFO", SVC_TYPE_MISMATCH},
    {DCS_REQUEST_IMPORT_VTC, "IMPORT_VTC", SVC_TYPE_MISMATCH},
    {DCS_REQUEST_EXPORT_VTC, "EXPORT_VTC", SVC_TYPE_MISMATCH},
    {DCS_REQUEST_REPAIR_VTC, "REPAIR_VTC", SVC_TYPE_MISMATCH},
    {DCS_REQUEST_DELETE_VTC, "DELETE_VTC", SVC_TYPE_MISMATCH},
    {DCS_REQUEST_MAKE_MEDIA_BOOTABLE, "MAKE_MEDIA_BOOTABLE", SVC_TYPE_MISMATCH},
    {DCS_REQUEST_SLOTS, "(beyond the table)", SVC_BAD_ARGUMENT},
};

class DcsStrangerTest : public DcsTest {
 protected:
  std::vector<uint8_t> Body(const Row& row) {
    std::vector<uint8_t> body(kBodyBytes, 0);
    std::vector<uint8_t> fields;
    if (row.target == Target::kDrive || row.command == DCS_REQUEST_ALLOCATE) {
      const SVC_GUID object = row.target == Target::kNothing ? SVC_GUID{}
                              : row.target == Target::kDrive ? Object("A")
                                                             : Object("B");
      fields = AllocateBody(row.kind, object, _tagDTBTKT{});
    } else if (row.target == Target::kLoader) {
      fields.assign(16, 0);
      std::memcpy(fields.data(), &Object("B"), sizeof(SVC_GUID));
    }
    std::copy(fields.begin(), fields.end(), body.begin());
    return body;
  }
};

TEST_F(DcsStrangerTest, EverySlotRefusesAStrangerButTheReviewedOpenOnes) {
  ASSERT_NO_FATAL_FAILURE(StartDcsWithDrives());
  SetObjectId(Instance("loader1"), Object("B"));
  SVC_HANDLE stranger = Remote();
  const uint32_t drive1Pins = PinCount(drive1_);
  for (const Row& row : kRows) {
    const DcsReply reply = Send(stranger, row.command, Body(row));
    EXPECT_EQ(reply.status, row.status) << row.command << " " << row.name;
  }
  EXPECT_TRUE(PinsSettleAt(drive1_, drive1Pins));
}

}  // namespace
