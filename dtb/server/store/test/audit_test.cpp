// Tests of audit trails: the lines a put and the audit switch write into an audited object's
// audit hive, in the job-log record format, and the trail kept across switching off and on.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dbsxaudit_int.h"
#include "dbsxhive_int.h"
#include "joblog_records.h"
#include "store_fixture.h"
#include "sup/datetime.h"
#include "sup/handle.h"
#include "sup/message.h"

namespace {

constexpr uint32_t kElementFolder = 0x240;  // a container with no handlers of its own

using namespace store_fixture;

using joblog_records::Line;

class AuditTest : public StoreTest {
 protected:
  std::filesystem::path TrailPath(const SVC_GUID& id) {
    char name[DTB_HIVE_NAME_BYTES] = {};
    EXPECT_EQ(DtbClsGetHiveFileName(&id, DTB_HIVE_AUDIT, sizeof name, name), SVC_OK);
    return database_ / name;
  }
  // Every record of the trail, read back with the job-log decoder.
  std::vector<Line> Trail(const SVC_GUID& id) {
    std::ifstream file(TrailPath(id), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
    return joblog_records::Lines(bytes);
  }
  uint32_t SetAudit(const _tagDTBRQU& request, const SVC_GUID& id, bool on, uint32_t options) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    _tagDTBOBJECT object{};
    EXPECT_EQ(DtbClsGetObject(&engine_, &id, 0, &object), SVC_OK);
    object.flags = on ? (object.flags | DTB_OBJECT_FLAG_AUDITED)
                      : (object.flags & ~uint32_t{DTB_OBJECT_FLAG_AUDITED});
    const uint32_t status = DtbClsUpdateObject(&request, &id, options, &object);
    return status;
  }
  uint32_t Put(const SVC_GUID& id, uint32_t propertyId) {
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsPutProperty(&engine_, &id, propertyId, sizeof data, 0, data);
    return status;
  }
  static uint32_t Now() {
    uint32_t now = 0;
    EXPECT_EQ(SvcGetTime(&now), SVC_OK);
    return now;
  }
  static std::string Enabled() { return SvcGetMessagePtr(DTB_MSG_AUDIT_ENABLED); }
};

TEST_F(AuditTest, AnObjectWithoutTheSwitchKeepsNoTrail) {
  const SVC_GUID user = AddUser("Ada");
  EXPECT_EQ(Put(user, 0x20010400), SVC_OK);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAudit(&engine_, &user, 1, "event %d", 1), SVC_OK);
  }
  EXPECT_FALSE(std::filesystem::exists(TrailPath(user)));
}

TEST_F(AuditTest, TheSwitchThenAPutWriteDatedLinesInOrder) {
  const SVC_GUID user = AddUser("Ada");
  const uint32_t start = Now();
  const uint32_t files = HandleCount(HANDLE_TYPE_FILE);
  ASSERT_EQ(SetAudit(engine_, user, true, 0), SVC_OK);
  ASSERT_EQ(Put(user, 0x20010400), SVC_OK);
  const std::vector<Line> lines = Trail(user);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, Enabled());
  EXPECT_EQ(lines[1].first, "Property 20010400 written");
  for (const Line& line : lines) {
    EXPECT_EQ(line.type, uint32_t{DTB_AUDIT_LINE_TYPE});
    EXPECT_GE(line.value, start);
    EXPECT_LE(line.value, Now());
    EXPECT_EQ(line.second, "");
    EXPECT_EQ(line.length % 4, 0u);
  }
  // Sending the same flags again enables nothing more.
  ASSERT_EQ(SetAudit(engine_, user, true, 0), SVC_OK);
  EXPECT_EQ(Trail(user).size(), 2u);
  // The trail is open only while a line is written.
  EXPECT_EQ(HandleCount(HANDLE_TYPE_FILE), files);
}

TEST_F(AuditTest, ALineWithoutTheTimeFlagAndALongTextCutOnACharacter) {
  const SVC_GUID user = AddUser("Ada");
  ASSERT_EQ(SetAudit(engine_, user, true, 0), SVC_OK);
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";  // 600 bytes
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAudit(&engine_, &user, 0, "%s", "untimed"), SVC_OK);
    EXPECT_EQ(DtbClsAudit(&engine_, &user, 0, "x%s", accents.c_str()), SVC_OK);
  }
  const std::vector<Line> lines = Trail(user);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].value, uint32_t{DTB_AUDIT_NO_TIME});
  EXPECT_EQ(lines[1].first, "untimed");
  // "x" and 255 whole characters: the 256th would end beyond byte 511.
  EXPECT_EQ(lines[2].first, "x" + accents.substr(0, 510));
}

TEST_F(AuditTest, SwitchingOffAndOnKeepsTheEarlierLines) {
  const SVC_GUID user = AddUser("Ada");
  ASSERT_EQ(SetAudit(engine_, user, true, 0), SVC_OK);
  ASSERT_EQ(Put(user, 0x20010400), SVC_OK);
  ASSERT_EQ(SetAudit(engine_, user, false, 0), SVC_OK);
  EXPECT_TRUE(std::filesystem::exists(TrailPath(user)));
  ASSERT_EQ(Put(user, 0x20010401), SVC_OK);
  // A client switches it with the audit right only.
  const _tagDTBRQU modifier = ClientRequest(Client(DTB_RIGHT_MODIFY));
  ASSERT_EQ(SetAudit(modifier, user, true, DTB_OPTION_CLIENT), SVC_OK);
  EXPECT_EQ(Trail(user).size(), 2u);
  const _tagDTBRQU auditor = ClientRequest(Client(DTB_RIGHT_AUDIT | DTB_RIGHT_MODIFY));
  ASSERT_EQ(SetAudit(auditor, user, true, DTB_OPTION_CLIENT), SVC_OK);
  const std::vector<Line> lines = Trail(user);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].first, Enabled());
  EXPECT_EQ(lines[1].first, "Property 20010400 written");
  EXPECT_EQ(lines[2].first, Enabled());
}

TEST_F(AuditTest, AnObjectAddedAuditedStartsItsTrail) {
  SVC_GUID id{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // A folder: a user's add writes properties of its own, each an audited line.
    ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &security_, DTB_OPTION_UNCHECKED, kElementFolder,
                                    DTB_OBJECT_FLAG_AUDITED, "Audited", &id),
              SVC_OK);
  }
  const std::vector<Line> lines = Trail(id);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, Enabled());
}

}  // namespace
