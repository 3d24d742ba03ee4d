// Tests of the catalog root's handlers: the defaults of the domain settings, the mail sender
// setting, the domain security word, the barcode options kept in parts, and the logs list
// filtered for each caller.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "class_fixture.h"
#include "dbsxroot_int.h"

namespace {

using namespace class_fixture;

// ---- The root ----

struct RootDefault {
  uint32_t propertyId;
  uint32_t length;
  std::vector<std::pair<uint32_t, uint32_t>> words;  // offset, value; every other word is 0
};

TEST_F(ClassHandlerTest, RootSettingsReadTheirDefaultsUntilWrittenWithoutStoringThem) {
  const RootDefault kCases[] = {
      {DTB_ROOT_MAIL, DTB_ROOT_MAIL_BYTES, {{256, 25}}},
      {DTB_ROOT_LIMITS, 20, {{0, 100}, {4, 4}}},
      {DTB_ROOT_UPGRADE, 16, {{0, 1}, {8, 5}}},
      {DTB_ROOT_NODES, 16, {{0, 1}, {4, 1}, {8, 1}, {12, 1}}},
      {DTB_ROOT_SETTING_2B, 4, {}},
      {DTB_ROOT_DOMAIN_SECURITY, 4, {}},
      {DTB_ROOT_SETTING_2D, 4, {}},
  };
  for (const RootDefault& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.propertyId);
    // The 0xEE fill makes a byte that the handler leaves unwritten show up as a mismatch, since
    // each expected byte is either 0 or part of a listed word or of the sender text.
    std::vector<uint8_t> data(c.length, 0xEE);
    ASSERT_EQ(Get(engine_, root_, c.propertyId, &data), SVC_OK);
    std::vector<uint8_t> expected(c.length, 0);
    for (const auto& [offset, value] : c.words) Put32(expected.data() + offset, value);
    if (c.propertyId == DTB_ROOT_MAIL) {
      // The sender text starts at byte 260, right behind the word at 256. Once it has been checked
      // as a string it is copied into the expected bytes, so the comparison of the whole buffer
      // also requires zeros after the text.
      const char* sender = reinterpret_cast<const char*>(data.data() + 260);
      EXPECT_STREQ(sender, "backup@localhost") << "the setting's default";
      std::memcpy(expected.data() + 260, sender, std::strlen(sender));
    }
    EXPECT_EQ(data, expected);
    // This has to be checked before the write below, because it shows that reading a default does
    // not create the property as a side effect.
    EXPECT_FALSE(Stored(root_, c.propertyId));
    const std::vector<uint8_t> written = Pattern(c.length, 9);
    ASSERT_EQ(Put(engine_, root_, c.propertyId, written), SVC_OK);
    ASSERT_EQ(Get(engine_, root_, c.propertyId, &data), SVC_OK);
    EXPECT_EQ(data, written);
  }
  // A property of the root that has no default is absent as any other.
  std::vector<uint8_t> data(4);
  EXPECT_EQ(Get(engine_, root_, 0x10230, &data), SVC_NOT_FOUND);
}

TEST_F(ClassHandlerTest, TheMailSenderDefaultIsASetting) {
  WriteSystemProfile("isDatabaseServer=yes\nmailSender=vault@example.org\n");
  std::vector<uint8_t> data(DTB_ROOT_MAIL_BYTES);
  ASSERT_EQ(Get(engine_, root_, DTB_ROOT_MAIL, &data), SVC_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(data.data() + 260), "vault@example.org");
  // An empty server name shows as a zero first byte, as the name begins at offset 0.
  EXPECT_EQ(data[0], 0) << "no mail server";
}

TEST_F(ClassHandlerTest, TheDomainSecurityWordFollowsItsWrites) {
  // The 0 after the 7 shows that a zero is copied to the global like other values, and the last
  // value has the top bit set. It stays in place as the word that the refused write below must not
  // change.
  for (uint32_t value : {7u, 0u, 0x80000001u}) {
    std::vector<uint8_t> data(4);
    Put32(data.data(), value);
    ASSERT_EQ(Put(engine_, root_, DTB_ROOT_DOMAIN_SECURITY, data), SVC_OK);
    EXPECT_EQ(DtbGlobals().domainSecuritySettings.load(), value);
  }
  // A refused write leaves the word as it was.
  const SVC_HANDLE reader = Client(0x01);
  std::vector<uint8_t> data(4);
  Put32(data.data(), 5);
  EXPECT_EQ(Put(ClientRequest(reader), root_, DTB_ROOT_DOMAIN_SECURITY, data),
            uint32_t{DTB_STATUS_NO_RIGHTS});
  // Without this check a handler that updated the global first and tested the caller's rights
  // afterwards would still pass on its status alone.
  EXPECT_EQ(DtbGlobals().domainSecuritySettings.load(), 0x80000001u);
}

TEST_F(ClassHandlerTest, BarcodeOptionsAreKeptInThreePartsAndReadBackWhole) {
  std::vector<uint8_t> whole(DTB_ROOT_BARCODE_BYTES, 0xEE);
  ASSERT_EQ(Get(engine_, root_, DTB_ROOT_BARCODE, &whole), SVC_OK);
  EXPECT_EQ(whole, std::vector<uint8_t>(DTB_ROOT_BARCODE_BYTES, 0)) << "absent parts read 0";
  const std::vector<uint8_t> written = Pattern(DTB_ROOT_BARCODE_BYTES, 1);
  ASSERT_EQ(Put(engine_, root_, DTB_ROOT_BARCODE, written), SVC_OK);
  // The write is split up, so nothing may be stored under the id of the whole. A copy there could
  // differ from the parts after one of them is written alone.
  EXPECT_FALSE(Stored(root_, DTB_ROOT_BARCODE));
  // The parts adjoin without a gap: bytes 0 to 3, 4 to 4075 and 4076 to 8147, which is 4 + 4072 +
  // 4072 = 8148 bytes.
  const struct {
    uint32_t id;
    uint32_t offset;
    uint32_t bytes;
  } kParts[] = {{DTB_ROOT_BARCODE_HEAD, 0, 4},
                {DTB_ROOT_BARCODE_BODY, 4, 4072},
                {DTB_ROOT_BARCODE_TAIL, 4076, 4072}};
  for (const auto& part : kParts) {
    std::vector<uint8_t> data(part.bytes);
    ASSERT_EQ(Get(engine_, root_, part.id, &data), SVC_OK);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), written.begin() + part.offset)) << part.id;
  }
  ASSERT_EQ(Get(engine_, root_, DTB_ROOT_BARCODE, &whole), SVC_OK);
  EXPECT_EQ(whole, written);
  // A buffer one byte short is refused instead of being filled with a cut answer.
  std::vector<uint8_t> shortBuffer(DTB_ROOT_BARCODE_BYTES - 1);
  EXPECT_EQ(Get(engine_, root_, DTB_ROOT_BARCODE, &shortBuffer), SVC_BAD_ARGUMENT);
}

// Builds the list as two parallel arrays: a word for each entry from offset 0 and the 16-byte ids
// from offset 800. Entry 1 thus has its word at 4 and its id at 816. The words have room for 800 /
// 4 = 200 entries, and unused slots stay zero.
std::vector<uint8_t> LogsList(const std::vector<std::pair<uint32_t, SVC_GUID>>& entries) {
  std::vector<uint8_t> data(DTB_ROOT_LOGS_BYTES, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    Put32(data.data() + 4 * i, entries[i].first);
    for (int w = 0; w < 4; ++w)
      Put32(data.data() + 800 + 16 * i + 4 * w, entries[i].second.data[w]);
  }
  return data;
}

TEST_F(ClassHandlerTest, TheLogsListShowsEachCallerOnlyTheLogsItMayRead) {
  std::vector<uint8_t> data(DTB_ROOT_LOGS_BYTES, 0xEE);
  ASSERT_EQ(Get(engine_, root_, DTB_ROOT_LOGS, &data), SVC_OK);
  EXPECT_EQ(data, LogsList({})) << "absent: all zeros";
  const SVC_GUID first = AddUser("First log");
  const SVC_GUID second = AddUser("Second log");
  // The other three words of the id still match the second user, so a lookup that ignored this
  // word would wrongly keep the entry.
  SVC_GUID gone = second;
  gone.data[2] ^= 0x55;  // the record's serial no longer matches
  // The entry without an id and the one with the changed id sit between the two good ones. The
  // answer must therefore close the gap: entry 14 moves from slot 3 to slot 1, its word and its id
  // together.
  const std::vector<uint8_t> stored =
      LogsList({{11, first}, {12, SVC_GUID{}}, {13, gone}, {14, second}});
  ASSERT_EQ(Put(engine_, root_, DTB_ROOT_LOGS, stored), SVC_OK);
  const struct {
    uint32_t rights;
    std::vector<std::pair<uint32_t, SVC_GUID>> kept;
  } kCases[] = {
      {0x7F, {{11, first}, {14, second}}},
      {0x01, {{11, first}, {14, second}}},
      {0x40, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rights);
    const SVC_HANDLE client = Client(c.rights);
    ASSERT_EQ(Get(ClientRequest(client), root_, DTB_ROOT_LOGS, &data), SVC_OK);
    EXPECT_EQ(data, LogsList(c.kept));
  }
  // The engine's own request is filtered too: the two entries that name no object are dropped for
  // it as well.
  ASSERT_EQ(Get(engine_, root_, DTB_ROOT_LOGS, &data), SVC_OK);
  EXPECT_EQ(data, LogsList({{11, first}, {14, second}}));
  std::vector<uint8_t> raw(DTB_ROOT_LOGS_BYTES);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // This call reads the property as it is stored, without the handler's filter, so it can tell
    // filtering on read from entries lost on write. It runs under the database guard, which the
    // inner scope releases again.
    DTB_PROPERTY_CALL call{&engine_,      0, 0,    nullptr,    &root_, CNT_ROOT, &root_,
                           DTB_ROOT_LOGS, 0, 4000, raw.data(), nullptr};
    ASSERT_EQ(DtbClsGetPersistentProperty(&call), SVC_OK);
  }
  EXPECT_EQ(raw, stored) << "the stored list keeps every entry";
}

}  // namespace
