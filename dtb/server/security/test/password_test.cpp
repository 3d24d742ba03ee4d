// The stored form of passwords: which field forms match which passwords, and that a damaged
// field matches nothing, not even the empty password.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dbsxpwd_int.h"
#include "server_fixture.h"
#include "sup/scramble.h"

namespace {

// Stores passwords in several field forms, damages copies of them, and checks which clear password
// each field matches and whether it is reported as the older form. Field holds the raw bytes, and
// Clear turns a literal into the secret that the calls take. The last test decodes a wire field
// and tries text at the length limit.
struct Field {
  uint8_t bytes[DTB_PASSWORD_FIELD_BYTES] = {};
  std::string text() const { return reinterpret_cast<const char*>(bytes); }
  // The text must be shorter than the field, so that the zeroing leaves a terminator for text().
  void Set(const std::string& text) {
    std::memset(bytes, 0, sizeof(bytes));
    std::memcpy(bytes, text.data(), text.size());
  }
};

// A temporary Clear lives until the end of the full expression, so the reference it converts to
// stays valid for the call it is passed to.
struct Clear {
  explicit Clear(const char* text) { EXPECT_EQ(PrvPasswordFromText(text, &password), SVC_OK); }
  operator const PrvSecret&() const { return password; }
  PrvSecret password;
};

class PasswordTest : public server_fixture::ServerTest {
 protected:
  void SetUp() override { SetUpNode(true, "passwordIterations=5\n"); }
};

TEST_F(PasswordTest, FieldFormsMatchOnlyTheirPassword) {
  // The 5 set in SetUp lies below the minimum, so the minimum is what counts.
  EXPECT_EQ(PrvGetPasswordIterations(), uint32_t{DTB_PASSWORD_ITERATIONS_MIN}) << "floor";
  Field digest;
  ASSERT_EQ(PrvStorePassword(Clear("pa55word"), digest.bytes), SVC_OK);
  Field older;
  ASSERT_EQ(SvcEncrypt2(reinterpret_cast<char*>(older.bytes), "pa55word", sizeof(older.bytes)),
            SVC_OK);
  Field empty;
  ASSERT_EQ(PrvStorePassword(Clear(""), empty.bytes), SVC_OK);
  EXPECT_EQ(empty.text(), "");

  Field tampered = digest;
  tampered.bytes[tampered.text().size() - 1] ^= 0x01;  // a hex digit of the hash
  Field fewerRounds;
  // Swaps the count 1000 for 1001 and keeps the rest, so the hash no longer belongs to the rounds
  // the field names.
  fewerRounds.Set("$pbkdf2-sha256$1001" + digest.text().substr(std::strlen("$pbkdf2-sha256$1000")));
  Field cut;
  cut.Set(digest.text().substr(0, digest.text().size() - 2));
  Field untagged;
  untagged.Set("pa55word");
  Field full;
  std::memset(full.bytes, 'A', sizeof(full.bytes));  // letters, but no terminator

  struct Case {
    const char* name;
    const Field* field;
    const char* password;
    bool matches;
    bool olderForm;
  } cases[] = {
      {"digest, its password", &digest, "pa55word", true, false},
      {"digest, another", &digest, "pa55wore", false, false},
      {"digest, empty", &digest, "", false, false},
      {"older form, its password", &older, "pa55word", true, true},
      {"older form, a prefix", &older, "pa55wor", false, true},
      {"older form, empty", &older, "", false, true},
      {"no password set, empty", &empty, "", true, false},
      {"no password set, any", &empty, "x", false, false},
      {"tampered hash", &tampered, "pa55word", false, false},
      {"other iteration count", &fewerRounds, "pa55word", false, false},
      {"cut digest", &cut, "pa55word", false, false},
      {"cut digest, empty", &cut, "", false, false},
      {"clear text stored", &untagged, "pa55word", false, false},
      {"unterminated field", &full, "", false, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Starts as the opposite of the expected value, so a call that leaves the flag unset fails the
    // row, even where the password does not match.
    bool olderForm = !row.olderForm;
    EXPECT_EQ(PrvPasswordMatches(row.field->bytes, Clear(row.password), &olderForm), row.matches);
    EXPECT_EQ(olderForm, row.olderForm);
  }
}

TEST_F(PasswordTest, WirePasswordsAreDecodedWithinTheirField) {
  uint8_t wire[DTB_PASSWORD_FIELD_BYTES] = {};
  ASSERT_EQ(SvcEncrypt2(reinterpret_cast<char*>(wire), "on the wire", sizeof(wire)), SVC_OK);
  PrvSecret password;
  ASSERT_EQ(PrvPasswordFromWire(wire, &password), SVC_OK);
  EXPECT_STREQ(password.text(), "on the wire");
  std::memset(wire, 'B', sizeof(wire));
  EXPECT_EQ(PrvPasswordFromWire(wire, &password), SVC_BAD_ARGUMENT);
  // The secret still held "on the wire" from the first decode, so an empty one shows that the
  // refusal cleared it.
  EXPECT_TRUE(PrvPasswordIsEmpty(password)) << "a refused field leaves nothing behind";
  EXPECT_EQ(PrvPasswordFromText(std::string(64, 'x').c_str(), &password), SVC_BAD_ARGUMENT);
  EXPECT_EQ(PrvPasswordFromText(std::string(63, 'x').c_str(), &password), SVC_OK);
}

}  // namespace
