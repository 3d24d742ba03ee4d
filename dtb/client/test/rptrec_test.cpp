// Tests of the report settings record: the catalog's default record as stored bytes, decoded
// into a print's options and encoded back, and the sizes it refuses.
#include <gtest/gtest.h>

#include <vector>

#include "dtb/control.h"
#include "sup/status.h"

namespace {

// The record a new catalog gives each of its reports: the root's fixed id, a summary, one
// copy, pages 1 to 10.
const std::vector<uint8_t> kDefault = {
    0x02, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF,
    0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00,
};

TEST(ReportSettingsTest, TheDefaultRecordDecodesIntoAPrintsOptionsAndEncodesBackTheSame) {
  _tagDTBRPTOPT options{};
  ASSERT_EQ(DtbDecodeReportSettings(kDefault.data(), 32, &options.report), SVC_OK);
  const uint32_t root[4] = {0x1002, 0, 0, 0xFFFF0000};
  for (int word = 0; word < 4; ++word)
    EXPECT_EQ(options.report.baseObjectId.data[word], root[word]);
  EXPECT_EQ(options.report.reportType, 2u);
  EXPECT_EQ(options.report.copies, 1u);
  EXPECT_EQ(options.report.startPage, 1u);
  EXPECT_EQ(options.report.endPage, 10u);
  std::vector<uint8_t> again(32, 0xEE);
  ASSERT_EQ(DtbEncodeReportSettings(&options.report, 32, again.data()), SVC_OK);
  EXPECT_EQ(again, kDefault);
}

// Nothing is checked or mended: a type of 0 and a page range backwards stay as they are.
TEST(ReportSettingsTest, UncheckedValuesPassThroughUnchanged) {
  _tagDTBPRP_REPORT record{};
  record.baseObjectId = SVC_GUID{{1, 2, 3, 4}};
  record.reportType = 0;
  record.copies = 0;
  record.startPage = 5;
  record.endPage = 2;
  std::vector<uint8_t> bytes(32);
  ASSERT_EQ(DtbEncodeReportSettings(&record, 32, bytes.data()), SVC_OK);
  _tagDTBPRP_REPORT back{};
  back.reportType = 9;
  ASSERT_EQ(DtbDecodeReportSettings(bytes.data(), 32, &back), SVC_OK);
  EXPECT_EQ(back.reportType, 0u);
  EXPECT_EQ(back.copies, 0u);
  EXPECT_EQ(back.startPage, 5u);
  EXPECT_EQ(back.endPage, 2u);
  EXPECT_EQ(back.baseObjectId.data[3], 4u);
}

TEST(ReportSettingsTest, OnlyTheRecordsOwnSizeIsTaken) {
  std::vector<uint8_t> bytes(kDefault);
  bytes.push_back(0);
  _tagDTBPRP_REPORT record{};
  for (uint32_t size = 0; size <= 33; ++size) {
    if (size == 32) continue;
    EXPECT_EQ(DtbDecodeReportSettings(bytes.data(), size, &record), uint32_t{SVC_BAD_ARGUMENT})
        << size;
    EXPECT_EQ(DtbEncodeReportSettings(&record, size, bytes.data()), uint32_t{SVC_BAD_ARGUMENT})
        << size;
  }
  EXPECT_EQ(DtbDecodeReportSettings(nullptr, 32, &record), uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(DtbDecodeReportSettings(bytes.data(), 32, nullptr), uint32_t{SVC_BAD_ARGUMENT});
}

}  // namespace
