// The client calls of the server's own upgrade download against the catalog service of this
// process: what each call sends, what reaches the caller, and that a failure writes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "client_view.h"
#include "dtb/upgrade.h"

namespace {

using client_view::ClientViewTest;

// Each test calls the client functions with the fixture's view, then checks both ends: the
// requests that Sent recorded for a command id, and the caller's own buffer. By default the
// catalog of this process answers. The last test installs callbacks with SetAnswer that answer
// chosen ids themselves and return false for the rest. The ids pair up as 65 information, 66
// start, 67 cancel and 68 status.
class ServerUpgradeClientTest : public ClientViewTest {};

TEST_F(ServerUpgradeClientTest, NothingStartedReadsBothSlotsIdle) {
  uint8_t record[DTB_SERVER_UPGRADE_STATUS_RECORD_BYTES];
  // The fill makes the zeros below meaningful: they can only come from the call having written the
  // whole record.
  std::memset(record, 0xAB, sizeof record);
  ASSERT_EQ(EntGetServerUpgradeStatus(view_, record), SVC_OK);
  EXPECT_EQ(std::vector<uint8_t>(record, record + sizeof record),
            std::vector<uint8_t>(sizeof record, 0));
  const auto sent = Sent(68);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body.size(), 8u) << "the server view alone";
}

TEST_F(ServerUpgradeClientTest, EachCallSendsItsViewAndFlag) {
  uint8_t info[DTB_SERVER_UPGRADE_INFO_RECORD_BYTES] = {};
  struct Case {
    uint32_t id;
    uint32_t flag;
  };
  const Case cases[] = {{65, 1}, {65, 0}, {66, 1}, {67, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Id 65 is sent by two cases, so without this the second would find two requests and fail the
    // count of one.
    ForgetSent();
    uint32_t status = SVC_OK;
    switch (c.id) {
      case 65:
        status = EntGetServerUpgradeInfo(view_, c.flag, info);
        break;
      case 66:
        status = EntStartServerUpgrade(view_, c.flag);
        break;
      default:
        status = EntCancelServerUpgrade(view_, c.flag);
        break;
    }
    // This node has no update service: a start has nothing to fetch.
    EXPECT_EQ(status, c.id == 66 ? uint32_t{SVC_NOT_HANDLED} : uint32_t{SVC_OK});
    const auto sent = Sent(c.id);
    ASSERT_EQ(sent.size(), 1u) << "sent once, whatever it answered";
    // Eight bytes of view, then the four-byte flag at offset 8, make 12.
    ASSERT_EQ(sent[0].body.size(), 12u);
    EXPECT_EQ(client_view::Get32(sent[0].body.data() + 8), c.flag);
    EXPECT_NE(client_view::Get64(sent[0].body.data()), 0u) << "the server view, not 0";
  }
}

TEST_F(ServerUpgradeClientTest, TheRecordComesOverWordForWordAndAFailureWritesNothing) {
  SetAnswer([](uint32_t id, SVC_HANDLE connection, uint8_t*, uint32_t, uint32_t* status) {
    if (id != 65) return false;
    uint8_t* reply = nullptr;
    if (SvcResizeConnectionBuffer(connection, 100, &reply) != SVC_OK) return false;
    // The record starts at offset 20, and twenty words of four bytes end it at 100. Each word gets
    // a distinct nonzero value, so a shifted or skipped word shows.
    for (uint32_t word = 0; word < 20; ++word) client_view::Put32(reply + 20 + 4 * word, word + 1);
    SUP_IGNORE_STATUS(SvcSetCommandLength(reply, 100));
    *status = SVC_OK;
    return true;
  });
  uint8_t info[DTB_SERVER_UPGRADE_INFO_RECORD_BYTES] = {};
  ASSERT_EQ(EntGetServerUpgradeInfo(view_, 1, info), SVC_OK);
  for (uint32_t word = 0; word < 20; ++word)
    EXPECT_EQ(client_view::Get32(info + 4 * word), word + 1);

  SetAnswer([](uint32_t id, SVC_HANDLE, uint8_t*, uint32_t, uint32_t* status) {
    if (id != 65 && id != 68) return false;
    *status = DTB_STATUS_NO_RIGHTS;
    return true;
  });
  // The buffer still holds the record of the successful call, so it is refilled to make any write
  // by the refused call visible.
  std::memset(info, 0xAB, sizeof info);
  EXPECT_EQ(EntGetServerUpgradeInfo(view_, 1, info), uint32_t{DTB_STATUS_NO_RIGHTS});
  EXPECT_EQ(std::vector<uint8_t>(info, info + sizeof info),
            std::vector<uint8_t>(sizeof info, 0xAB));
  uint8_t record[DTB_SERVER_UPGRADE_STATUS_RECORD_BYTES];
  std::memset(record, 0xAB, sizeof record);
  EXPECT_EQ(EntGetServerUpgradeStatus(view_, record), uint32_t{DTB_STATUS_NO_RIGHTS});
  EXPECT_EQ(std::vector<uint8_t>(record, record + sizeof record),
            std::vector<uint8_t>(sizeof record, 0xAB));
}

}  // namespace
