// Device names from inquiry data: cleaning of the fields, the serial number page's checks and
// the destination's capacity.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dcs/scsi.h"
#include "sup/status.h"

namespace {

// Builds inquiry data with the vendor at byte 8 and the product at byte 16. The 24 bytes from 8 to
// 31 are blanked first, so a short text is padded like a real field. Longer texts are cut to 8 and
// 16 bytes and no terminator is copied.
std::vector<uint8_t> Inquiry(const char* vendor, const char* product) {
  std::vector<uint8_t> inquiry(SCS_INQUIRY_BYTES, 0);
  std::memset(inquiry.data() + 8, ' ', 24);
  std::memcpy(inquiry.data() + 8, vendor, std::min<size_t>(std::strlen(vendor), 8));
  std::memcpy(inquiry.data() + 16, product, std::min<size_t>(std::strlen(product), 16));
  return inquiry;
}

// `length` goes into the page as given and need not match `text`, so a row can claim more or fewer
// bytes than it has. The rest of the page is blank. The copy has no bound, so `text` must stay
// within the 40 bytes after the header.
std::vector<uint8_t> SerialPage(uint8_t length, const char* text) {
  std::vector<uint8_t> page(4 + 40, ' ');
  page[0] = 0x01;
  page[1] = 0x80;
  page[2] = 0;
  page[3] = length;
  std::memcpy(page.data() + 4, text, std::strlen(text));
  return page;
}

const uint32_t kAddress[4] = {1, 0, 5, 0};

TEST(DeviceName, FieldsAreCleaned) {
  const struct {
    const char* vendor;
    const char* product;
    const char* expected;
  } rows[] = {
      {"  ABC   ", "DRIVE", "ABC DRIVE (1.0.5.0)"},
      {"ACME", "LTO  ULTRIUM", "ACME LTO ULTRIUM (1.0.5.0)"},
      {"AC\x01ME", "T\x7fX\x80Y", "ACME T\x7fXY (1.0.5.0)"},
  };
  // Leading blanks go and a run of blanks shrinks to one. The bytes 0x01 and 0x80 are dropped
  // without a blank in their place, while 0x7F stays.
  for (const auto& row : rows) {
    const std::vector<uint8_t> inquiry = Inquiry(row.vendor, row.product);
    char name[128];
    ASSERT_EQ(ScsBuildDeviceNameEx(name, sizeof name, kAddress, inquiry.data(), ""), SVC_OK);
    EXPECT_STREQ(name, row.expected) << row.vendor;
  }
}

TEST(DeviceName, SerialPageDecidesTheTail) {
  const struct {
    uint8_t length;
    const char* text;
    const char* expected;
  } rows[] = {
      {2, "AB", "ACME TAPE (1.0.5.0)"},
      {25, "ABCDEFGHIJKLMNOPQRSTUVWXY", "ACME TAPE (1.0.5.0)"},
      {3, "   ", "ACME TAPE (1.0.5.0)"},
      {3, "XYZ", "ACME TAPE (Serial Number XYZ)"},
      {24, "  SN 12345", "ACME TAPE (Serial Number SN 12345)"},
  };
  const std::vector<uint8_t> inquiry = Inquiry("ACME", "TAPE");
  // The rows mark the accepted lengths: 2 and 25 fall back to the address, 3 and 24 give the
  // serial number. Three blanks have a valid length but no text, so they fall back too. A refused
  // page is no failure of the call, which still returns SVC_OK.
  for (const auto& row : rows) {
    const std::vector<uint8_t> page = SerialPage(row.length, row.text);
    char name[128];
    ASSERT_EQ(ScsBuildDeviceName(name, sizeof name, kAddress, inquiry.data(), page.data(),
                                 static_cast<uint32_t>(page.size())),
              SVC_OK);
    EXPECT_STREQ(name, row.expected) << +row.length;
  }
}

TEST(DeviceName, APageShorterThanItsLengthByteIsInvalid) {
  std::vector<uint8_t> page = SerialPage(10, "ABCDEFGHIJ");
  char serial[32] = "kept";
  // The length byte says 10, so 4 + 10 bytes are needed: 13 is refused and 14 accepted. A refusal
  // leaves the caller's buffer as it was.
  EXPECT_EQ(ScsIsSerialNumberValid(page.data(), 4 + 9, serial, sizeof serial), 0u);
  EXPECT_STREQ(serial, "kept");
  EXPECT_EQ(ScsIsSerialNumberValid(page.data(), 4 + 10, serial, sizeof serial), 1u);
  EXPECT_STREQ(serial, "ABCDEFGHIJ");
  EXPECT_EQ(ScsIsSerialNumberValid(page.data(), 3, serial, sizeof serial), 0u);
}

TEST(DeviceName, DestinationsAreCutToTheirCapacity) {
  const std::vector<uint8_t> inquiry = Inquiry("ACME", "TAPE");
  char name[12];
  std::memset(name, 'x', sizeof name);
  // The capacity passed is 8, not the array's 12: seven characters and the terminator fit, and the
  // byte after them must keep its 'x'. A cut name still counts as success.
  ASSERT_EQ(ScsBuildDeviceNameEx(name, 8, kAddress, inquiry.data(), "SERIAL"), SVC_OK);
  EXPECT_STREQ(name, "ACME TA");
  EXPECT_EQ(name[8], 'x');

  char text[6] = "ab";
  const uint8_t source[] = "\t  long text  ";
  // With 0 as last argument the text is appended: "ab" leaves room for three more characters. With
  // 1 it replaces the old text. Leading white space is skipped before the cut, so a blank at the
  // cut stays, as in "long ".
  ASSERT_EQ(ScsGetString(text, sizeof text, source, sizeof source - 1, 0), SVC_OK);
  EXPECT_STREQ(text, "ablon");
  ASSERT_EQ(ScsGetString(text, sizeof text, source, sizeof source - 1, 1), SVC_OK);
  EXPECT_STREQ(text, "long ");
}

TEST(DeviceName, SeparatorsInVendorAndProductBecomeBlanks) {
  std::vector<uint8_t> inquiry = Inquiry("A/B", "C\\D");
  inquiry[40] = '/';  // outside the fields: kept
  ASSERT_EQ(ScsPrepareInquiryData(inquiry.data()), SVC_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry.data()) + 8, 3), "A B");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry.data()) + 16, 3), "C D");
  EXPECT_EQ(inquiry[40], '/');
}

}  // namespace
