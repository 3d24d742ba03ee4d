// Tests of the barcode filter and the job allowance: patterns and ranges as a table, the
// refusal of media without a barcode, filter and element records whose texts do not end in
// their fields, and the allowed-jobs list by job class.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crsfixture.h"
#include "dcsxldr_int.h"
#include "sup/bytes.h"

namespace {

// The flags go to byte 0, the included list to 4 and the excluded list to 4076. The size + 1
// copies each terminator too, and the rest stays zero. The texts must fit their fields, as nothing
// here checks their length.
std::vector<uint8_t> FilterRecord(uint32_t flags, const std::string& included,
                                  const std::string& excluded) {
  std::vector<uint8_t> record(DCS_BCF_RECORD_BYTES);
  bytes::PutU32(record.data(), flags);
  std::memcpy(record.data() + 4, included.c_str(), included.size() + 1);
  std::memcpy(record.data() + 4076, excluded.c_str(), excluded.size() + 1);
  return record;
}

class BarcodeFilterTest : public crs_fixture::KernelTest {
 protected:
  // Runs a barcode through the whole path, from record to parsed filter to verdict. A parse
  // failure is reported without ending the test, so the check still runs after it.
  uint32_t Check(const std::string& included, const std::string& excluded,
                 const std::string& barcode, uint32_t flags = DCS_BCF_OWN_FILTER) {
    const std::vector<uint8_t> record = FilterRecord(flags, included, excluded);
    auto filter = std::make_unique<DCS_BARCODE_FILTER>();
    EXPECT_EQ(PrvBcfParseFilter(record.data(), static_cast<uint32_t>(record.size()), filter.get()),
              SVC_OK);
    return PrvBcfCheckBarcode(filter.get(), barcode.c_str());
  }
};

// With an included list a barcode must match it, and an excluded match wins over an included one:
// ABC900L3 fits ABC* but also ABC9*, so it is refused. Letter case doesn't count, as abc100L3 and
// 000150l4 show.
TEST_F(BarcodeFilterTest, PatternsAndRanges) {
  constexpr uint32_t kRefused = DCS_STATUS_BARCODE_REFUSED;
  const struct {
    const char* included;
    const char* excluded;
    const char* barcode;
    // Both ends of a range belong to it, and text after the six digits is ignored unless a suffix
    // range follows the dot: 000199ZZ passes, 000200L4 does not. With .L3-L4 a barcode without a
    // suffix is refused, yet the longer suffix L5X passes. A malformed range refuses the barcode
    // when it is the only included entry, but lets it pass when it is the only excluded one.
    uint32_t expected;
  } rows[] = {
      {"ABC*", "ABC9*", "abc100L3", SVC_OK},
      {"ABC*", "ABC9*", "ABC900L3", kRefused},
      {"ABC*", "ABC9*", "XYZ100L3", kRefused},
      {"000100-000199", "", "000150L4", SVC_OK},
      {"000100-000199", "", "000100L4", SVC_OK},
      {"000100-000199", "", "000199ZZ", SVC_OK},
      {"000100-000199", "", "000200L4", kRefused},
      {"000100-000199", "", "000099L4", kRefused},
      {"000100-000199.L3-L4", "", "000150L3", SVC_OK},
      {"000100-000199.L3-L4", "", "000150l4", SVC_OK},
      {"000100-000199.L3-L4", "", "000150L5", kRefused},
      {"000100-000199.L3-L4", "", "000150", kRefused},
      {"000100-000199.L3-L4", "", "000150L5X", SVC_OK},
      {"ABC*, 000100-000199", "", "000150L4", SVC_OK},
      {"", "ABC9*", "ABC900L3", kRefused},
      {"", "ABC9*", "ABC100L3", SVC_OK},
      {"", "000100-000199", "000150L4", kRefused},
      // Malformed ranges match nothing.
      {"000100-", "", "000100L1", kRefused},
      {"000100-000199.L3", "", "000150L3", kRefused},
      {"000100-000199.L3-", "", "000150L3", kRefused},
      {"", "000100-.X-Y", "000150L3", SVC_OK},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Check(row.included, row.excluded, row.barcode), row.expected)
        << "included '" << row.included << "' excluded '" << row.excluded << "' barcode "
        << row.barcode;
  }
}

TEST_F(BarcodeFilterTest, EmptyListsLetEverythingPass) {
  // The refusal flag has no effect while both lists are empty, so even a missing barcode passes
  // with it set.
  for (uint32_t flags : {0u, uint32_t{DCS_BCF_REFUSE_NO_BARCODE}}) {
    EXPECT_EQ(Check("", "", "ABC100L3", flags), SVC_OK);
    EXPECT_EQ(Check("", "", "", flags), SVC_OK);
  }
  // A null filter stands for no filter and is not an error.
  EXPECT_EQ(PrvBcfCheckBarcode(nullptr, "ABC"), SVC_OK);
}

TEST_F(BarcodeFilterTest, MediaWithoutABarcodeAreRefusedOnlyWhenAsked) {
  // A missing barcode has its own status, apart from BARCODE_REFUSED, and either list is enough to
  // bring it about. Without the flag the medium passes although an empty barcode doesn't match
  // ABC*.
  EXPECT_EQ(Check("ABC*", "", "", DCS_BCF_REFUSE_NO_BARCODE), DCS_STATUS_NO_BARCODE);
  EXPECT_EQ(Check("ABC*", "", "", 0), SVC_OK);
  EXPECT_EQ(Check("", "XYZ*", "", DCS_BCF_REFUSE_NO_BARCODE), DCS_STATUS_NO_BARCODE);
}

TEST_F(BarcodeFilterTest, RecordsWhoseTextsRunPastTheirFieldsAreRefused) {
  auto filter = std::make_unique<DCS_BARCODE_FILTER>();
  std::vector<uint8_t> record = FilterRecord(0, "ABC*", "");
  // The buffer is whole, so it is the stated length, one byte short, that must be refused.
  EXPECT_EQ(PrvBcfParseFilter(record.data(), DCS_BCF_RECORD_BYTES - 1, filter.get()),
            SVC_BAD_ARGUMENT);
  for (uint32_t field : {4u, 4076u}) {
    // A fresh copy for each field keeps the other text terminated, so just one field is open at a
    // time, and `record` stays valid for the element checks below.
    std::vector<uint8_t> open = record;
    std::memset(open.data() + field, 'A', DCS_BCF_LIST_BYTES);
    EXPECT_EQ(PrvBcfParseFilter(open.data(), DCS_BCF_RECORD_BYTES, filter.get()), SVC_BAD_ARGUMENT)
        << field;
  }
  std::vector<uint8_t> element(2272);
  // The barcode field of an element record covers bytes 480 to 607. Filled to its end it has no
  // terminator, which is refused even without a filter.
  std::memset(element.data() + 480, 'B', 128);
  EXPECT_EQ(PrvBcfCheckElementRecord(nullptr, element.data(), 2272), SVC_BAD_ARGUMENT);
  // A terminator in the field's last byte leaves 127 characters, the longest text that fits.
  element[607] = 0;
  EXPECT_EQ(PrvBcfCheckElementRecord(nullptr, element.data(), 2272), SVC_OK);
  ASSERT_EQ(PrvBcfParseFilter(record.data(), DCS_BCF_RECORD_BYTES, filter.get()), SVC_OK);
  EXPECT_EQ(PrvBcfCheckElementRecord(filter.get(), element.data(), 2272),
            DCS_STATUS_BARCODE_REFUSED);
  // The filter was built with flags 0, so an empty barcode passes although ABC* is included.
  element[480] = 0;
  EXPECT_EQ(PrvBcfCheckElementRecord(filter.get(), element.data(), 2272), SVC_OK)
      << "a record without a barcode passes";
}

TEST_F(BarcodeFilterTest, AllowedJobsGuardOnlyWritingJobClasses) {
  const SVC_GUID job{{0x1002, 0x10, 0x20, 0x30}};
  const SVC_GUID otherA{{0x1002, 0x11, 0x21, 0x31}};
  const SVC_GUID otherB{{0x1002, 0x12, 0x22, 0x32}};
  const SVC_GUID invalid{{0x9999, 1, 2, 3}};
  // The ids follow the barcode field directly, at 480 + 128 = 608, and take 16 bytes each: word 2
  // of the second id lands at 608 + 16 + 8 = 632. More than 104 ids would run past the 2272 bytes.
  auto record = [](std::vector<SVC_GUID> ids) {
    std::vector<uint8_t> out(2272);
    for (size_t i = 0; i < ids.size(); ++i) {
      for (uint32_t w = 0; w < 4; ++w)
        bytes::PutU32(out.data() + 608 + 16 * i + 4 * w, ids[i].data[w]);
    }
    return out;
  };
  const struct {
    const char* what;
    uint32_t jobClass;
    std::vector<SVC_GUID> ids;
    // A job is refused when its class is guarded and the list holds a valid id but not the job's
    // own. An invalid id counts as no entry: alone it leaves the job free, but beside otherB the
    // copy is still refused.
    uint32_t expected;
  } rows[] = {
      {"backup, two other jobs", 0x340, {otherA, otherB}, DCS_STATUS_JOB_NOT_ALLOWED},
      {"restore, two other jobs", 0x341, {otherA, otherB}, SVC_OK},
      {"backup, its own job among them", 0x340, {otherA, job}, SVC_OK},
      {"format, no valid id", 0x350, {invalid}, SVC_OK},
      {"erase, empty list", 0x352, {}, SVC_OK},
      {"media copy, another job", 0x35D, {otherA}, DCS_STATUS_JOB_NOT_ALLOWED},
      {"library copy, another job", 0x35E, {invalid, otherB}, DCS_STATUS_JOB_NOT_ALLOWED},
  };
  for (const auto& row : rows) {
    const std::vector<uint8_t> bytes = record(row.ids);
    EXPECT_EQ(PrvJofCheckAllowance(row.jobClass, &job, bytes.data(), 2272), row.expected)
        << row.what;
  }
  const std::vector<uint8_t> short_record(700);
  EXPECT_EQ(PrvJofCheckAllowance(0x340, &job, short_record.data(), 700), SVC_BAD_ARGUMENT);
  // Without a job there is nothing to check, so the same short record that was refused above is
  // accepted.
  EXPECT_EQ(PrvJofCheckAllowance(0x340, nullptr, short_record.data(), 700), SVC_OK)
      << "a drive without a job";
}

}  // namespace
