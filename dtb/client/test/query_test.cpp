// Tests of a client view's filter and query against the catalog service: the media query drops
// what the filter held before, browse mode set and cleared, a write that fails leaves the
// caller's record alone, the query's status and cancel, and the texts of the filter dialogs.
#include "dtb/query.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "catalog_service.h"
#include "sup/datetime.h"
#include "sup/errtext.h"
#include "sup/format.h"
#include "sup/message.h"
#include "sup/txtutil.h"
#include "sup/util.h"

namespace {

using catalog_service::ServiceTest;
using store_fixture::Same;

constexpr uint32_t kMediaActionView = 11;

// Expected texts are taken from the message table by number and not spelled out, so a change of
// wording there does not have to be repeated in these tests.
std::string Message(uint32_t number) {
  return SvcGetMessagePtr(SvcMessageId(MSG_GROUP_SUPPORT, number));
}

class QueryTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    ServiceFilters();
  }
};

TEST_F(QueryTest, AMediaQueryTakesTheViewTypesDefaultFilterWithTheMedium) {
  const SVC_HANDLE view = View(kMediaActionView);
  DTBFILTER filter{};
  ASSERT_EQ(EntGetViewFilter(view, &filter), SVC_OK);
  EXPECT_EQ(filter.viewType, kMediaActionView);
  // The two wildcards, the size range and the medium in slot 3 give EntQueryMedia something to
  // drop. Without them the later comparison with the default filter would prove little.
  std::strcpy(filter.includeWildcard, "*.doc");
  std::strcpy(filter.excludeWildcard, "~*");
  filter.sizeRange = DTB_SIZE_RANGE{DTB_RANGE_ABOVE, 4096, 0};
  filter.mediaIds[3] = SVC_GUID{{0x1002, 9, 9, 9}};
  ASSERT_EQ(EntSetViewFilter(view, &filter), SVC_OK);
  EXPECT_STREQ(filter.includeWildcard, "*.doc");

  const SVC_GUID medium = Add(root_, OBJ_MEDIA, "Tape 7");
  ASSERT_EQ(EntQueryMedia(view, &medium), SVC_OK);
  DTBFILTER now{};
  ASSERT_EQ(EntGetViewFilter(view, &now), SVC_OK);
  // Works out the default for the same view type, to compare with the filter read back from the
  // service. The media query replaces the filter instead of adding to it: the wildcards are empty
  // again and slot 0 holds the new medium.
  DTBFILTER standard{};
  EntSetDefaultFilter(kMediaActionView, &standard);
  EXPECT_STREQ(now.includeWildcard, "");
  EXPECT_STREQ(now.excludeWildcard, "");
  EXPECT_EQ(now.sizeRange.kind, standard.sizeRange.kind);
  EXPECT_TRUE(Same(now.mediaIds[0], medium));
  EXPECT_TRUE(Same(now.mediaIds[1], SVC_GUID{})) << "the earlier media entry is gone";
  EXPECT_EQ(now.viewType, kMediaActionView);
  EXPECT_EQ(std::memcmp(now.includeClasses, standard.includeClasses, sizeof now.includeClasses), 0);

  EXPECT_EQ(EntQueryMedia(view, nullptr), SVC_BAD_ARGUMENT);
}

TEST_F(QueryTest, BrowseModeSetTwiceIsSetOnceAndClearingItTwiceWritesItUnchanged) {
  const SVC_HANDLE view = View();
  DTBFILTER before{};
  ASSERT_EQ(EntGetViewFilter(view, &before), SVC_OK);
  ASSERT_EQ(before.filterFlags & DTB_FILTER_BROWSE, 0u);
  // Taken after the first read, so the difference of 4 stems from the two set calls alone. The
  // second call writes as well, although the flag is already on.
  const uint32_t served = Served(DTB_REQUEST_FILTER);
  ASSERT_EQ(EntSetFilterViewBrowseMode(view), SVC_OK);
  ASSERT_EQ(EntSetFilterViewBrowseMode(view), SVC_OK);
  EXPECT_EQ(Served(DTB_REQUEST_FILTER) - served, 4u) << "a read and a write each";
  DTBFILTER after{};
  ASSERT_EQ(EntGetViewFilter(view, &after), SVC_OK);
  // The flags are compared as a whole: setting the mode may add its own bit and clearing may take
  // it away, but no other bit may change.
  EXPECT_EQ(after.filterFlags, before.filterFlags | DTB_FILTER_BROWSE);
  ASSERT_EQ(EntClearFilterViewBrowseMode(view), SVC_OK);
  ASSERT_EQ(EntClearFilterViewBrowseMode(view), SVC_OK);
  ASSERT_EQ(EntGetViewFilter(view, &after), SVC_OK);
  EXPECT_EQ(after.filterFlags, before.filterFlags);
}

TEST_F(QueryTest, AFilterTheServiceRefusesLeavesTheCallersRecordAlone) {
  const SVC_HANDLE view = View();
  DTBFILTER filter{};
  ASSERT_EQ(EntGetViewFilter(view, &filter), SVC_OK);
  std::memset(filter.includeWildcard, 'x', sizeof filter.includeWildcard);  // not terminated
  // Copied after the wildcard is filled, so the comparison tells whether the failed call changed
  // the record it was given.
  const DTBFILTER sent = filter;
  EXPECT_NE(EntSetViewFilter(view, &filter), SVC_OK);
  EXPECT_EQ(std::memcmp(&filter, &sent, sizeof filter), 0);
  DTBFILTER stored{};
  ASSERT_EQ(EntGetViewFilter(view, &stored), SVC_OK);
  EXPECT_EQ(stored.includeWildcard[0], 0) << "the service kept its own";
  EXPECT_EQ(EntGetViewFilter(view, nullptr), SVC_BAD_ARGUMENT);
}

TEST_F(QueryTest, WithoutARunningQueryTheStatusIsZeroAndACancelSucceeds) {
  const SVC_HANDLE view = View();
  // Start values other than zero, so that the zeros expected below must have been written by the
  // call.
  uint32_t running = 7;
  uint32_t count = 7;
  ASSERT_EQ(EntGetQueryStatus(view, &running, &count), SVC_OK);
  EXPECT_EQ(running, 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(EntCancelQuery(view), SVC_OK);
  // The cancel travels as a filter request: its action word comes first, and the filter starts at
  // byte 12, after the action and the rest of the 12 leading bytes.
  const std::vector<uint8_t> body = LastBody(DTB_REQUEST_FILTER);
  ASSERT_EQ(body.size(), uint32_t{DTB_FILTER_BODY_BYTES});
  EXPECT_EQ(bytes::GetU32(body.data()), uint32_t{DTB_FILTER_CANCEL});
  EXPECT_EQ(std::vector<uint8_t>(body.begin() + 12, body.end()),
            std::vector<uint8_t>(DTB_FILTER_BYTES, 0))
      << "a zeroed filter";
  EXPECT_EQ(EntGetQueryStatus(view, nullptr, &count), SVC_BAD_ARGUMENT);
}

TEST(FilterTexts, RangesFormatTheirKindsMessageWithTheValues) {
  const uint32_t low = 1700000000;
  const uint32_t high = 1800000000;
  char lowDate[128] = {};
  char highDate[128] = {};
  ASSERT_EQ(SvcGetDateTimeString(low, DATETIME_SHORT, sizeof lowDate, lowDate), SVC_OK);
  ASSERT_EQ(SvcGetDateTimeString(high, DATETIME_SHORT, sizeof highDate, highDate), SVC_OK);
  const uint64_t small = 2048;
  // The same sizes are needed as 64-bit numbers for the call and as SVC_QWORD for the expected
  // text. The low word comes first there, so 5 << 32 is {0, 5}.
  const uint64_t large = uint64_t{5} << 32;
  char smallText[128] = {};
  char largeText[128] = {};
  SVC_QWORD q{2048, 0};
  ASSERT_EQ(SvcGetSizeStringFromQword(&q, sizeof smallText, smallText), SVC_OK);
  q = SVC_QWORD{0, 5};
  ASSERT_EQ(SvcGetSizeStringFromQword(&q, sizeof largeText, largeText), SVC_OK);
  // Builds an expected text from a message and its values. Kinds that show a single value pass an
  // empty string as the second one.
  const auto formatted = [](uint32_t message, const char* a, const char* b) {
    char text[512] = {};
    Txtsnprintf(text, sizeof text, SvcGetMessagePtr(SvcMessageId(MSG_GROUP_SUPPORT, message)), a,
                b);
    return std::string(text);
  };
  // Kind 0 takes no values, 1 and 2 take both, 3 the high one alone and 4 the low one alone, so as
  // counts 3 shows 9 and 4 shows 3. Kind 5, beyond these, is no error but gives a question mark.
  const struct {
    uint32_t kind;
    std::string date;
    std::string size;
    std::string count;
  } kCases[] = {
      {0, Message(0x016B), Message(0x0170), Message(0x0175)},
      {1, formatted(0x016C, lowDate, highDate), formatted(0x0171, smallText, largeText),
       formatted(0x0176, "3", "9")},
      {2, formatted(0x016D, lowDate, highDate), formatted(0x0172, smallText, largeText),
       formatted(0x0177, "3", "9")},
      {3, formatted(0x016E, highDate, ""), formatted(0x0173, largeText, ""),
       formatted(0x0178, "9", "")},
      {4, formatted(0x016F, lowDate, ""), formatted(0x0174, smallText, ""),
       formatted(0x0179, "3", "")},
      {5, "?", "?", "?"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    char text[512] = "old";
    ASSERT_EQ(EntFormatFilterDate(c.kind, low, high, sizeof text, text), SVC_OK);
    EXPECT_EQ(std::string(text), c.date);
    ASSERT_EQ(EntFormatFilterSize(c.kind, &small, &large, sizeof text, text), SVC_OK);
    EXPECT_EQ(std::string(text), c.size);
    ASSERT_EQ(EntFormatFilterInstances(c.kind, 3, 9, sizeof text, text), SVC_OK);
    EXPECT_EQ(std::string(text), c.count);
  }
  // Room for four characters and the zero: a text that is too long is cut, and the call still
  // succeeds.
  char cut[5] = {};
  ASSERT_EQ(EntFormatFilterInstances(1, 3, 9, sizeof cut, cut), SVC_OK);
  EXPECT_EQ(std::string(cut), formatted(0x0176, "3", "9").substr(0, 4));
}

TEST(FilterTexts, AnAttributeMaskShowsOneMarkPerBitBetweenItsBrackets) {
  // A row lists the opening bracket, three marks and the closing bracket. Bits 0, 1 and 2 choose
  // the marks in that order: when set they give 0x017D, 0x017F and 0x0180. When unset the middle
  // one gives 0x017B and the outer two share 0x017C, so 0x2 changes the middle mark alone.
  const struct {
    uint32_t bits;
    std::vector<uint32_t> marks;
  } kCases[] = {
      {0, {0x017A, 0x017C, 0x017B, 0x017C, 0x0186}},
      {0x7, {0x017A, 0x017D, 0x017F, 0x0180, 0x0186}},
      {0x2, {0x017A, 0x017C, 0x017F, 0x017C, 0x0186}},
      {0xF8, {0x017A, 0x017C, 0x017B, 0x017C, 0x0186}},  // other bits are not shown
  };
  for (const auto& c : kCases) {
    std::string expected;
    for (uint32_t mark : c.marks) expected += Message(mark);
    char text[64] = "old";
    ASSERT_EQ(EntFormatFilterAttribute(c.bits, sizeof text, text), SVC_OK);
    EXPECT_EQ(std::string(text), expected) << c.bits;
  }
  char cut[3] = {};
  ASSERT_EQ(EntFormatFilterAttribute(0x7, sizeof cut, cut), SVC_OK);
  EXPECT_EQ(std::string(cut), (Message(0x017A) + Message(0x017D)).substr(0, 2));
}

}  // namespace
