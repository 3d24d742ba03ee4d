// A password change over a user object of the catalog: the login record is read from and
// written back to the user's property, holding digests only.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbsxlogin_int.h"
#include "dtb/objectid.h"
#include "store_fixture.h"
#include "sup/bytes.h"
#include "sup/scramble.h"

namespace {

using namespace store_fixture;

class UserRecordTest : public StoreTest {
 protected:
  // The status goes back to the caller, which can assert on it; a fatal assertion is not possible
  // in a function that returns a value.
  std::vector<uint8_t> ReadRecord(const SVC_GUID& user, uint32_t* status) {
    std::vector<uint8_t> record(DTB_USER_RECORD_BYTES);
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    *status = DtbClsGetProperty(&engine_, &user, DTB_USER_RECORD_PROPERTY, DTB_USER_RECORD_BYTES,
                                0, record.data());
    return record;
  }
  Reply ChangePassword(SVC_HANDLE connection, const SVC_GUID& user, const char* oldPassword,
                       const char* newPassword) {
    // The body holds the user's id at 8, the old password at 24 and the new one at 152. Both
    // password fields are 128 bytes and scrambled, so 152 + 128 = 280 is its full length.
    std::vector<uint8_t> body(280);
    DtbPutObjectId(body.data() + 8, user);
    EXPECT_EQ(SvcEncrypt2(reinterpret_cast<char*>(body.data() + 24), oldPassword, 128), SVC_OK);
    EXPECT_EQ(SvcEncrypt2(reinterpret_cast<char*>(body.data() + 152), newPassword, 128), SVC_OK);
    return Request(connection, 23, body);
  }
};

TEST_F(UserRecordTest, APasswordChangeRewritesTheUsersPropertyWithDigests) {
  const SVC_GUID user = AddUser("Ada");
  std::vector<uint8_t> record(DTB_USER_RECORD_BYTES);
  // The record is built from zeros, so the permission to change the password has to be set by
  // hand.
  bytes::PutU32(record.data() + DTB_UR_MAY_CHANGE, 1);
  bytes::PutU32(record.data() + DTB_UR_LIFETIME_DAYS, 40);
  PrvSecret first;
  ASSERT_EQ(PrvPasswordFromText("First-pass", &first), SVC_OK);
  ASSERT_EQ(PrvStorePassword(first, record.data() + DTB_UR_PASSWORD), SVC_OK);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsPutProperty(&engine_, &user, DTB_USER_RECORD_PROPERTY, DTB_USER_RECORD_BYTES, 0,
                                record.data()),
              SVC_OK);
  }

  SVC_HANDLE connection = 0;
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &connection), SVC_OK);
  connections_.push_back(connection);
  // A wrong old password must leave the stored one alone: the next change still succeeds with
  // First-pass.
  EXPECT_EQ(ChangePassword(connection, user, "wrong", "Second-pass").status, 1021u);
  ASSERT_EQ(ChangePassword(connection, user, "First-pass", "Second-pass").status, SVC_OK);

  uint32_t status = 0;
  const std::vector<uint8_t> stored = ReadRecord(user, &status);
  ASSERT_EQ(status, SVC_OK);
  PrvSecret second;
  ASSERT_EQ(PrvPasswordFromText("Second-pass", &second), SVC_OK);
  EXPECT_TRUE(PrvPasswordMatches(stored.data() + DTB_UR_PASSWORD, second, nullptr));
  // The replaced password moves to the history, again as a digest that matches.
  EXPECT_TRUE(PrvPasswordMatches(stored.data() + DTB_UR_HISTORY, first, nullptr));
  // The field is read as a string up to its first zero byte, and the new password must not appear
  // in it as plain text.
  const std::string field(reinterpret_cast<const char*>(stored.data() + DTB_UR_PASSWORD));
  EXPECT_EQ(field.find("Second-pass"), std::string::npos);

  // The status differs from the 1021 of a wrong password, so a caller can tell the two cases
  // apart.
  EXPECT_EQ(ChangePassword(connection, security_, "", "Any-pass1").status, 1020u)
      << "an object without a login record";
}

}  // namespace
