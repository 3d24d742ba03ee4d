// Tests of a medium's status page and columns against the catalog service: the sections in
// order with the ones a medium's history leaves out, the passphrase hint decoded and the
// passphrase never shown, the compression ratio, the flags column's markup, and texts from the
// catalog escaped wherever markup is written.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbsxsess_int.h"
#include "dtb/crypto.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/texts.h"
#include "dtb/util.h"
#include "render_support.h"
#include "sup/format.h"
#include "sup/scramble.h"

namespace {

using namespace render_support;
using store_fixture::Put32;
using store_fixture::Put64;

constexpr uint32_t kCreated = 1700000000;
constexpr uint32_t kFormatted = kCreated + 3600;
constexpr uint32_t kWritten = kCreated + 7200;
constexpr uint32_t kRead = kCreated + 9000;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kUnknown = ~uint64_t{0};
constexpr SVC_GUID kIdentifier{{0x11111111, 0x22222222, 0x33333333, 0x44444444}};

struct MediumSetUp {
  uint32_t readStart;
  uint32_t writeStart;
  uint64_t capacity;
  uint64_t remaining;
  uint32_t dataMode;
  const char* hint;
};

class MediaRenderTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    if (HasFatalFailure()) return;
    related_ = AddUser("Bea");
  }

  SVC_GUID AddMedium(const char* name, const char* label, const MediumSetUp& m) {
    const SVC_GUID id = Add(root_, OBJ_MEDIA, name);
    std::vector<uint8_t> info(DTB_MEDIA_INFO_BYTES);
    Put32(&info[0], kCreated);
    Put32(&info[4], kFormatted);
    Put32(&info[8], m.writeStart);
    Put64(&info[12], 5 << 20);
    Put32(&info[20], 3);
    Put32(&info[24], 90);
    Put32(&info[28], m.readStart);
    Put64(&info[32], 7 << 20);
    Put32(&info[40], 4);
    Put32(&info[44], 65);
    Put32(&info[48], 1);
    Put32(&info[52], 2);
    Put32(&info[56], 2);
    Put64(&info[60], 4 << 20);
    std::memcpy(&info[68], label, std::strlen(label));
    Put64(&info[324], m.capacity);
    Put64(&info[332], m.remaining);
    EXPECT_EQ(Put(engine_, id, DTB_PRP_MEDIA_INFO, info), SVC_OK);
    std::vector<uint8_t> control(DTB_MEDIA_CONTROL_BYTES);
    Put32(&control[DTB_MEDIA_FLAGS_OFFSET], 0x24);
    DtbPutObjectId(&control[1024], related_);
    DtbPutObjectId(&control[1048], kIdentifier);
    std::memcpy(&control[1064], "first", 5);
    std::memcpy(&control[1128], "second", 6);
    Put32(&control[DTB_MEDCTL_DATA_MODE], m.dataMode);
    std::memcpy(&control[1200], "secret-phrase", 13);
    EXPECT_EQ(SvcEncrypt2(reinterpret_cast<char*>(&control[1584]), m.hint, 512), SVC_OK);
    std::memcpy(&control[2112], "alpha", 5);
    std::memcpy(&control[2368], "note", 4);
    std::memcpy(&control[2624], "shelf", 5);
    EXPECT_EQ(Put(engine_, id, DTB_MEDIA_PROPERTY, control), SVC_OK);
    return id;
  }

  std::string EncryptionName(uint32_t mode) {
    char name[512] = {};
    EXPECT_EQ(EntCrsMapCrsDataModeSoftwareAlgIdToName(view_, mode, 0, sizeof name, name), SVC_OK);
    return name;
  }

  SVC_GUID related_{};
};

// The page as the medium's set-up should give it.
std::string ExpectedPage(const MediumSetUp& m, const std::string& encryption) {
  char identifier[64] = {};
  SUP_IGNORE_STATUS(Txtsnprintf(identifier, sizeof identifier, "%g", &kIdentifier));
  std::string page = S(0x2802BD, L(0x2802C6, "LBL-1") + L("", T(0x2802EB)) + L("", T(0x2802EE)) +
                                     L(0x2802F0, "shelf") + L(0x2802EF, "note") +
                                     L(0x2802F1, "alpha") + L(0x2802F3, "Bea"));
  page += S(0x2802E1, L(0x2802E3, encryption) + (m.hint[0] != '\0' ? L(0x2802E4, m.hint) : ""));
  page += S(0x2802BE, L(0x2802BF, Date(kCreated, 1)) + L(0x2802C0, Date(kFormatted, 1)));
  if (m.readStart != 0)
    page += S(0x2802C1, L(0x2802C2, Date(m.readStart, 1)) + L(0x2802C3, Size(7 << 20)) +
                            L(0x2802C4, "4") + L(0x2802C5, Elapsed(65)));
  if (m.writeStart != 0)
    page += S(0x2802C7, L(0x2802C8, Date(m.writeStart, 1)) + L(0x2802C9, Size(5 << 20)) +
                            L(0x2802CA, "3") + L(0x2802CB, Elapsed(90)));
  // The medium's format codes, physical 1 and logical 2, by their names in the message catalog.
  std::string format = L(0x2802CD, T(0x2801EC)) + L(0x2802CE, T(0x2801E6)) + L(0x2802CF, "2");
  if (m.capacity != 0) {
    format += L(0x2802D0, Size(m.capacity));
    if (m.remaining != kUnknown) format += L(0x2802D1, Size(m.remaining));
  }
  page += S(0x2802CC, format + L(0x2802D2, Size(4 << 20)));
  page += S(0x2802E6, L(0x2802D5, "first") + L(0x2802E7, "second") + L(0x2802D4, identifier));
  return page;
}

TEST_F(MediaRenderTest, TheStatusPageShowsTheSectionsTheMediumsHistoryCalls) {
  const struct {
    const char* name;
    MediumSetUp medium;
  } kCases[] = {
      {"read and written", {kRead, kWritten, 100 * kGiB, 40 * kGiB, 2, "my hint"}},
      {"never read or written", {0, 0, 100 * kGiB, 40 * kGiB, 2, "my hint"}},
      {"only written", {0, kWritten, 100 * kGiB, 40 * kGiB, 2, "my hint"}},
      {"remaining capacity unknown", {kRead, 0, 100 * kGiB, kUnknown, 2, "my hint"}},
      {"no capacity", {kRead, kWritten, 0, 40 * kGiB, 2, "my hint"}},
      {"empty hint", {kRead, kWritten, 100 * kGiB, 40 * kGiB, 2, ""}},
      {"not encrypted: the catalog keeps no hint", {kRead, kWritten, 100 * kGiB, 0, 0, ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const SVC_GUID id = AddMedium(c.name, "LBL-1", c.medium);
    const Rendered page = Render(id);
    EXPECT_EQ(page.status, SVC_OK);
    EXPECT_EQ(page.text, Crlf(ExpectedPage(c.medium, EncryptionName(c.medium.dataMode))));
    EXPECT_EQ(page.text.find("secret-phrase"), std::string::npos);
  }
}

TEST_F(MediaRenderTest, TheStatusPageIsTitledAndOtherPagesHaveNoBody) {
  const SVC_GUID id = AddMedium("Tape 1", "LBL-1", {kRead, kWritten, kGiB, kGiB, 2, "h"});
  const Rendered status = Render(id);
  EXPECT_EQ(status.title.rfind("Status of Tape 1", 0), 0u) << status.title;
  const Rendered other = Render(id, 0x41010000);
  EXPECT_EQ(other.text, "");
  EXPECT_EQ(other.title.rfind("Summary of Tape 1", 0), 0u) << other.title;
}

TEST_F(MediaRenderTest, ColumnsShowTheRecordsWordsWithTheirRefresh) {
  const SVC_GUID id = AddMedium("Tape 2", "LBL-2", {kRead, kWritten, 100 * kGiB, 40 * kGiB, 2, ""});
  const _tagDTBOBJECT stored = ReadRecord(id);
  const std::string flags = std::string("<b><font color=#FF0000>") + T(0x2802EB) +
                            "</font></b><BR>&nbsp;&nbsp;" + T(0x2802EE);
  const struct {
    const char* name;
    uint32_t column;
    uint32_t word;  // 99: the stored record as it is
    uint32_t value;
    uint32_t options;
    std::string text;
    uint32_t refresh;
  } kCases[] = {
      {"ratio 250", 0x2000B, 14, 250, 0, "2.5:1", 15000},
      {"ratio unknown", 0x2000B, 14, 0xFFFFFFFF, 0, "", 15000},
      {"ratio read unsigned", 0x2000B, 14, 0x80000000, 0, "21474836.0:1", 15000},
      {"flags 0x24", 0x2000D, 9, 0x24, 0, flags, 60000},
      {"flags 0x20 alone need no break", 0x2000D, 9, 0x20, 0, T(0x2802EE), 60000},
      {"flags in plain text", 0x2000D, 9, 0x24, DTB_COLUMN_PLAIN_TEXT, "", 60000},
      {"capacity", 0x20007, 99, 0, 0, Size(100 * kGiB), 15000},
      {"remaining", 0x20008, 99, 0, 0, Size(40 * kGiB), 15000},
      {"remaining unknown", 0x20008, 12, 0xFFFFFFFF, 0, "", 15000},
      {"label", 0x2000A, 99, 0, 0, "LBL-2", 15000},
      {"first description", 0x20001, 99, 0, 0, "first", 15000},
      {"second description", 13, 99, 0, 0, "second", 15000},
      {"the text at 2368", 0x2000C, 99, 0, 0, "note", 15000},
      {"not encrypted", 0x20006, 11, 0, 0, "", 15000},
      {"created", 0x20003, 99, 0, 0, Date(kCreated, 1), 60000},
      {"last read", 14, 99, 0, 0, Date(kRead, 1), 60000},
      {"last write", 15, 99, 0, 0, Date(kWritten, 1), 60000},
      {"never read", 14, 1, 0, 0, "", 60000},
      {"the class name comes from the root", 4, 99, 0, 0, T(stored.msgIdClassName),
       DTB_COLUMN_REFRESH_NONE},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    _tagDTBOBJECT record = stored;
    if (c.word != 99) record.otherInfo[c.word] = c.value;
    if (c.word == 12) record.otherInfo[13] = c.value;  // the remaining capacity's high word
    const Column column = ColumnOf(record, c.column, c.options);
    EXPECT_EQ(column.status, SVC_OK);
    EXPECT_EQ(column.text, c.text);
    EXPECT_EQ(column.refresh, c.refresh);
  }
  _tagDTBOBJECT encrypted = stored;
  EXPECT_EQ(ColumnOf(encrypted, 0x20006).text, EncryptionName(2));
  EXPECT_EQ(ColumnOf(encrypted, 0xFF00F1).text, T(0x28020F) + ": LBL-2")
      << "the second general column is the label";
}

TEST_F(MediaRenderTest, ColumnsOfAMediumThatCannotBeReadFail) {
  const SVC_GUID id = AddMedium("Gone", "LBL", {0, 0, kGiB, kGiB, 0, ""});
  _tagDTBOBJECT record = ReadRecord(id);
  record.objectId.data[3] ^= 0x7777;
  EXPECT_NE(ColumnOf(record, 0x2000A).status, SVC_OK);
  EXPECT_NE(ColumnOf(record, 0x20001).status, SVC_OK);
  EXPECT_EQ(ColumnOf(record, 0x2000B).status, SVC_OK) << "the words need no read";
}

TEST_F(MediaRenderTest, CatalogTextsAreEscapedInThePageAndTheColumns) {
  const SVC_GUID id =
      AddMedium("<script>x", "</td>lbl", {kRead, kWritten, kGiB, kGiB, 2, "</td>hint"});
  const Rendered page = Render(id, kStatusPage, STREAM_TYPE_HTML, 0);
  for (const char* raw : {"<script>x", "</td>lbl", "</td>hint"})
    EXPECT_EQ(page.text.find(raw), std::string::npos) << raw << "\n" << page.text;
  for (const char* escaped : {"&lt;script&gt;x", "&lt;/td&gt;lbl", "&lt;/td&gt;hint"})
    EXPECT_NE(page.text.find(escaped), std::string::npos) << escaped;
  const _tagDTBOBJECT record = ReadRecord(id);
  EXPECT_EQ(ColumnOf(record, 2).text, "&lt;script&gt;x");
  EXPECT_EQ(ColumnOf(record, 0x2000A).text, "&lt;/td&gt;lbl");
  EXPECT_EQ(ColumnOf(record, 2, DTB_COLUMN_PLAIN_TEXT).text, "<script>x");
  EXPECT_EQ(ColumnOf(record, 0x2000A, DTB_COLUMN_PLAIN_TEXT).text, "</td>lbl");
}

}  // namespace
