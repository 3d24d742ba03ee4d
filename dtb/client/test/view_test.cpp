// Tests of the catalog client's views: the default filter of each view type, the filter
// record's wire form, and the request frame against the catalog stand-in (what a new view
// sends, retries after a lost connection, the rights check and the view's release).
#include "dtb/view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalog_standin.h"
#include "dbcxfilter_int.h"
#include "handle_fixture.h"

namespace {

using standin::CatalogTest;

struct Column {
  uint32_t id;
  uint32_t width;
};

struct FilterCase {
  uint32_t type;
  uint32_t flags;
  std::vector<uint32_t> classes;
  std::vector<uint32_t> detail;  // all seven words
  std::vector<Column> columns;
  uint32_t excludedFlags;
};

class DefaultFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(DefaultFilterTest, HoldsTheCommonDefaultsAndTheTypesRow) {
  const FilterCase& c = GetParam();
  DTBFILTER filter;
  std::memset(&filter, 0xEE, sizeof filter);
  EntSetDefaultFilter(c.type, &filter);
  EXPECT_EQ(filter.viewType, c.type);
  EXPECT_EQ(filter.filterFlags, c.flags);
  uint32_t stored = 0;
  while (stored < DTB_FILTER_CLASSES && filter.includeClasses[stored].classId != 0) ++stored;
  ASSERT_EQ(stored, c.classes.size());
  for (uint32_t i = 0; i < stored; ++i) EXPECT_EQ(filter.includeClasses[i].classId, c.classes[i]);
  EXPECT_EQ(std::vector<uint32_t>(filter.detailView, filter.detailView + 7), c.detail);
  ASSERT_EQ(filter.columns.count, c.columns.size());
  for (uint32_t i = 0; i < filter.columns.count; ++i) {
    EXPECT_EQ(filter.columns.ids[i], c.columns[i].id) << i;
    EXPECT_EQ(filter.columns.widths[i], c.columns[i].width) << i;
    EXPECT_EQ(filter.columns.words[i], 0u);
  }
  EXPECT_EQ(filter.excludedFlags, c.excludedFlags);
  EXPECT_EQ(filter.backupTimeRange.low, 1u);
  EXPECT_EQ(filter.accessTimeRange.high, 0xFFFFFFFFu);
  EXPECT_EQ(filter.sizeRange.high, ~uint64_t{0});
  EXPECT_EQ(filter.showContainers, 1u);
  EXPECT_EQ(filter.wildcardFlags, 1u);
  EXPECT_EQ(filter.filterObjectId.data[0], 0x1002u);
  EXPECT_EQ(filter.filterObjectId.data[3], 0xFFFF0000u);
  EXPECT_EQ(filter.mediaIds[31].data[0], 0u);
  EXPECT_EQ(filter.includeWildcard[0], '\0');
}

const std::vector<uint32_t> kPlainDetail = {0, 0, 200, 4, 2, 0, 0};
const std::vector<uint32_t> kDetail31 = {3, 1, 200, 4, 2, 0, 0};
const std::vector<uint32_t> kTaskDetail = {3, 1, 200, 4, 0x50003, 0, 0};
const std::vector<Column> kPlainColumns = {{2, 150}, {4, 125}};
const std::vector<uint32_t> kDetail1 = {1, 0, 200, 4, 2, 0, 0};
const std::vector<uint32_t> kDetail3 = {3, 0, 200, 4, 2, 0, 0};
const std::vector<Column> kScheduleColumns = {
    {2, 150},      {4, 125},      {3, 75},       {0x10001, 100}, {0x10007, 75},
    {0x10003, 90}, {0x10004, 90}, {0x10005, 75}, {0x10006, 100}, {0x10009, 75}};
const std::vector<Column> kLogScheduleColumns = {
    {2, 150},      {4, 125},      {3, 75},        {0x10001, 100}, {0x10007, 75}, {0x10003, 90},
    {0x10004, 90}, {0x10005, 75}, {0x10006, 100}, {0x10004, 90},  {0x10009, 75}};
const std::vector<Column> kEditColumns = {{2, 300}, {4, 125}, {0x50006, 100}, {0x50002, 75}};
const std::vector<Column> kMediaColumns = {{2, 150},      {4, 125},  {5, 50},
                                           {0x20001, 75}, {14, 100}, {15, 100}};
const std::vector<uint32_t> kJobClasses = {0x401, 0x402, 0x403, 0x405, 0x240, 0x250, 0x251, 0x252,
                                           0x253, 0x254, 0x260, 0x261, 0x262, 0x263, 0x256};

INSTANTIATE_TEST_SUITE_P(
    ViewTypes, DefaultFilterTest,
    ::testing::Values(
        FilterCase{0, 0x1, {}, kPlainDetail, kPlainColumns, 0},
        FilterCase{14, 0x1, {}, kPlainDetail, kPlainColumns, 0},
        FilterCase{144, 0x1, {}, kPlainDetail, kPlainColumns, 0},
        FilterCase{
            2,
            0x1,
            {0x300, 0x301, 0x302, 0x320, 0x321, 0x360, 0x361, 0x340, 0x350, 0x351, 0x35D, 0x35E},
            kDetail31,
            {{2, 150}, {4, 125}, {5, 50}, {0x20001, 75}, {14, 100}, {15, 100}},
            0},
        FilterCase{3,
                   0x1,
                   kJobClasses,
                   kTaskDetail,
                   {{2, 200},
                    {4, 125},
                    {0x50006, 100},
                    {0x50001, 75},
                    {0x50002, 75},
                    {17, 75},
                    {0x50003, 75}},
                   0},
        FilterCase{7,
                   0x1,
                   {},
                   kDetail31,
                   {{2, 150},
                    {4, 125},
                    {0xFF00F0, 100},
                    {0xFF00F1, 100},
                    {0xFF00F2, 100},
                    {0xFF00F3, 100},
                    {0xFF00F4, 100}},
                   0},
        FilterCase{13, 0x1, {}, {0, 0, 200, 1, 2, 0, 0}, kPlainColumns, 0},
        FilterCase{128,
                   0x11,
                   {},
                   kDetail31,
                   {{2, 150}, {4, 125}, {5, 75}, {6, 75}, {11, 75}, {8, 75}},
                   0x600},
        FilterCase{129, 0x1D, {}, kDetail31, {{2, 150}, {4, 125}, {10, 125}, {19, 125}}, 0x200},
        FilterCase{132,
                   0x11,
                   kJobClasses,
                   kTaskDetail,
                   {{2, 300}, {4, 125}, {0x50006, 100}, {0x50002, 75}, {0x50003, 75}},
                   0},
        FilterCase{4, 0x1, {0x270, 0x271, 0x272}, kDetail1, kPlainColumns, 0},
        FilterCase{5,
                   0x1,
                   {0x330, 0x340, 0x341, 0x342, 0x350, 0x351, 0x352, 0x354, 0x355, 0x356, 0x357,
                    0x358, 0x359, 0x35A, 0x35D, 0x35E, 0x35F},
                   kDetail3,
                   kScheduleColumns,
                   0},
        FilterCase{6, 0x1, {0x401, 0x402, 0x403}, kDetail31, kPlainColumns, 0},
        FilterCase{8,
                   0x1,
                   {0x320, 0x321, 0x360, 0x35D, 0x35E, 0x340, 0x342, 0x341, 0x350, 0x351, 0x352,
                    0x354, 0x355, 0x356, 0x357, 0x358, 0x359, 0x35A, 0x35F, 0x35D, 0x35E, 0x330},
                   kDetail31,
                   kLogScheduleColumns,
                   0},
        FilterCase{9, 0x1, {}, kDetail3, kPlainColumns, 0},
        FilterCase{10, 0x1, {}, kDetail1, kPlainColumns, 0},
        FilterCase{11,
                   0x1,
                   {0x300, 0x301, 0x302, 0x320, 0x321, 0x360, 0x361, 0x35D, 0x35E,
                    0x340, 0x342, 0x341, 0x350, 0x351, 0x352, 0x354, 0x355, 0x356,
                    0x357, 0x358, 0x359, 0x35A, 0x35F, 0x35D, 0x35E, 0x330},
                   kDetail1,
                   {{2, 150},
                    {4, 125},
                    {0xFF00F0, 75},
                    {0xFF00F1, 75},
                    {0xFF00F2, 75},
                    {0xFF00F3, 75},
                    {0xFF00F4, 75}},
                   0},
        FilterCase{12, 0x1, {}, kDetail31, {{2, 150}, {4, 125}, {5, 75}, {6, 75}, {8, 75}}, 0},
        FilterCase{130, 0x1D, {}, kDetail31, {{2, 150}, {4, 125}, {10, 125}, {19, 125}}, 0x200},
        FilterCase{131,
                   0x11,
                   {0x401, 0x402, 0x403, 0x405, 0x240, 0x250, 0x251, 0x252, 0x260, 0x261, 0x256},
                   kDetail31,
                   kEditColumns,
                   0},
        FilterCase{133,
                   0x11,
                   {0x300, 0x301, 0x302, 0x320, 0x321, 0x360, 0x361, 0x340, 0x350, 0x351},
                   kDetail31,
                   kMediaColumns,
                   0},
        FilterCase{134,
                   0x11,
                   {0x401, 0x402, 0x403, 0x405, 0x252},
                   kDetail31,
                   {{2, 150}, {4, 125}, {0x50006, 100}, {0x50002, 75}},
                   0},
        FilterCase{135,
                   0x11,
                   {0x300, 0x301, 0x302, 0x320, 0x321, 0x360, 0x340, 0x342, 0x341, 0x350, 0x351,
                    0x352, 0x354, 0x355, 0x356, 0x357, 0x358, 0x359, 0x35A, 0x35F, 0x35D, 0x35E},
                   kDetail31,
                   kLogScheduleColumns,
                   0},
        FilterCase{136, 0x11, {0x401, 0x402, 0x403}, kDetail31, {{2, 150}, {4, 125}, {3, 75}}, 0},
        FilterCase{137,
                   0x11,
                   {0x401, 0x402, 0x403, 0x600, 0x601, 0x602, 0x603, 0x706, 0x604, 0x605, 0x606,
                    0x607, 0x700, 0x701, 0x702, 0x703, 0x704, 0x705},
                   kDetail31,
                   {{2, 150}, {4, 125}, {5, 75}, {6, 75}},
                   0},
        FilterCase{138,
                   0x11,
                   {0x401, 0x402, 0x403, 0x600, 0x601, 0x602},
                   kDetail31,
                   {{2, 150}, {4, 125}, {5, 75}, {6, 75}},
                   0},
        FilterCase{
            139,
            0x11,
            {0x401, 0x402, 0x403, 0x405, 0x240, 0x240, 0x250, 0x253, 0x254, 0x260, 0x262, 0x263},
            kTaskDetail,
            {{2, 300}, {4, 125}, {0x50006, 100}, {0x50002, 75}, {0x50003, 75}},
            0},
        FilterCase{140,
                   0x11,
                   {0x401, 0x402, 0x403, 0x405, 0x240, 0x250, 0x251},
                   kDetail31,
                   kEditColumns,
                   0},
        FilterCase{141,
                   0x11,
                   {0x401, 0x402, 0x403, 0x405, 0x240, 0x260, 0x261},
                   kDetail31,
                   kEditColumns,
                   0},
        FilterCase{143,
                   0x11,
                   {0x401, 0x402, 0x403, 0x405, 0x251, 0x252, 0x256, 0x250},
                   kDetail31,
                   kEditColumns,
                   0},
        FilterCase{127, 0x1, {}, kPlainDetail, kPlainColumns, 0},
        FilterCase{1000, 0x1, {}, kPlainDetail, kPlainColumns, 0},
        FilterCase{142,
                   0x1,
                   {0x300, 0x301, 0x302, 0x320, 0x321, 0x360, 0x340, 0x350, 0x351},
                   kDetail31,
                   kPlainColumns,
                   0}),
    [](const ::testing::TestParamInfo<FilterCase>& info) {
      return "Type" + std::to_string(info.param.type);
    });

TEST(DefaultFilterRows, EightRepeatsTheSecondScheduleColumnAndLogViewsCountInstances) {
  DTBFILTER filter{};
  EntSetDefaultFilter(8, &filter);
  ASSERT_EQ(filter.columns.count, 11u);
  EXPECT_EQ(filter.columns.ids[9], 0x10004u);
  EXPECT_EQ(filter.columns.ids[10], 0x10009u);
  EntSetDefaultFilter(130, &filter);
  EXPECT_EQ(filter.excludeClasses[0].classId, 0x717u);
  EXPECT_EQ(filter.excludeClasses[0].kinds[0], 6);
  EXPECT_EQ(filter.excludeClasses[1].classId, 0u);
  EXPECT_EQ(filter.instanceCountRange.low, 1u);
  EntSetDefaultFilter(129, &filter);
  EXPECT_EQ(filter.excludeClasses[0].classId, 0u);
}

TEST(FilterColumns, TheSixtyFourthColumnIsNeverStored) {
  DTB_COLUMNS columns{};
  for (uint32_t id = 1; id <= 70; ++id) PrvAddFilterColumn(&columns, id, id * 10);
  EXPECT_EQ(columns.count, 63u);
  EXPECT_EQ(columns.ids[62], 63u);
  EXPECT_EQ(columns.ids[63], 0u);
  EXPECT_EQ(columns.widths[63], 0u);
  PrvSetFilterColumnWidth(&columns, 5, 999);
  EXPECT_EQ(columns.widths[4], 999u);
}

TEST(FilterCodec, FieldsAtTheirOffsetsAndBackAgain) {
  DTBFILTER filter{};
  EntSetDefaultFilter(130, &filter);
  std::strcpy(filter.includeWildcard, "*.doc");
  filter.mediaIds[31] = SVC_GUID{{0x1002, 1, 2, 3}};
  filter.applicationFlags = 3;
  std::vector<uint8_t> wire(DTB_FILTER_BYTES + 4, 0xAB);
  PrvEncodeFilter(filter, wire.data());
  const uint8_t* at = wire.data();
  EXPECT_EQ(bytes::GetU32(at), 130u);
  EXPECT_EQ(bytes::GetU32(at + 4), 0x1Du);
  EXPECT_EQ(bytes::GetU32(at + 776), 0x717u);
  EXPECT_EQ(at[780], 6);
  EXPECT_EQ(bytes::GetU32(at + 1420), 0x200u);
  EXPECT_EQ(bytes::GetU32(at + 1428), 1u);
  EXPECT_EQ(bytes::GetU32(at + 1432), 0xFFFFFFFFu);
  EXPECT_EQ(bytes::GetU64(at + 1496), ~uint64_t{0});
  EXPECT_EQ(bytes::GetU32(at + 1508), 1u);
  EXPECT_EQ(bytes::GetU32(at + 1548), 0xFFFF0000u);
  EXPECT_EQ(bytes::GetU32(at + 1552), 3u);
  EXPECT_EQ(bytes::GetU32(at + 1580), 4u);
  EXPECT_EQ(bytes::GetU32(at + 1584 + 12), 19u);
  EXPECT_EQ(bytes::GetU32(at + 1584 + 512 + 12), 125u);
  EXPECT_STREQ(reinterpret_cast<const char*>(at + 2352), "*.doc");
  EXPECT_EQ(bytes::GetU32(at + 2862 + 31 * 16 + 12), 3u);
  EXPECT_EQ(bytes::GetU32(at + 3374), 3u);
  EXPECT_EQ(wire[DTB_FILTER_BYTES], 0xAB) << "wrote past the record";
  DTBFILTER decoded{};
  ASSERT_EQ(PrvDecodeFilter(wire.data(), &decoded), SVC_OK);
  std::vector<uint8_t> again(DTB_FILTER_BYTES);
  PrvEncodeFilter(decoded, again.data());
  EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + DTB_FILTER_BYTES), again);
}

TEST(FilterCodec, RefusesUnterminatedWildcardsAndTooManyColumns) {
  DTBFILTER filter{};
  EntSetDefaultFilter(2, &filter);
  std::vector<uint8_t> good(DTB_FILTER_BYTES);
  PrvEncodeFilter(filter, good.data());
  for (uint32_t offset : {2352u, 2607u}) {
    std::vector<uint8_t> bad = good;
    std::memset(&bad[offset], 'x', DTB_WILDCARD_BYTES);
    DTBFILTER out{};
    out.viewType = 77;
    EXPECT_EQ(PrvDecodeFilter(bad.data(), &out), SVC_DAMAGED) << offset;
    EXPECT_EQ(out.viewType, 77u) << "written on failure";
  }
  std::vector<uint8_t> bad = good;
  bytes::PutU32(&bad[1580], 64);
  DTBFILTER out{};
  EXPECT_EQ(PrvDecodeFilter(bad.data(), &out), SVC_DAMAGED);
}

// ---- The request frame against the stand-in ----

class ViewFrameTest : public CatalogTest {
 protected:
  SVC_HANDLE NewView(SVC_HANDLE context, uint32_t type = 7) {
    SVC_HANDLE view = 0;
    EXPECT_EQ(EntAllocateView(context, nullptr, type, &view), SVC_OK);
    return view;
  }

  uint32_t Ticket(SVC_HANDLE view) {
    _tagDTBTKT ticket{};
    return EntGetViewTicket(view, &ticket);
  }

  void DropConnection(SVC_HANDLE context) {
    ASSERT_EQ(SvcMarkConnectionDead(ConnectionOf(context)), SVC_OK);
  }

  void Capture() { PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &lines_); }

  handle_fixture::TraceLines lines_;
};

constexpr char kRetryLine[] = "Dtb: Post processing view retry conn purpose Dtb: Context";

TEST_F(ViewFrameTest, AllocatingAViewSendsNothing) {
  SVC_HANDLE context = LoggedIn();
  uint32_t before = Report(DTB_REQUEST_VIEW).total;
  SVC_HANDLE view = NewView(context);
  EXPECT_EQ(Report(DTB_REQUEST_VIEW).total, before);
  uint32_t type = 0;
  ASSERT_EQ(EntGetViewType(view, &type), SVC_OK);
  EXPECT_EQ(type, 7u);
  SVC_HANDLE other = 0;
  EXPECT_NE(EntAllocateView(context + 1, nullptr, 7, &other), SVC_OK) << "no such context";
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ENTVIEW), 1u);
}

TEST_F(ViewFrameTest, FirstRequestAllocatesAndReadsTheFilterSecondSendsOnlyItself) {
  SVC_HANDLE view = NewView(LoggedIn(), 12);
  standin::Report views = Report(DTB_REQUEST_VIEW);
  standin::Report filters = Report(DTB_REQUEST_FILTER);
  ASSERT_EQ(Ticket(view), SVC_OK);
  standin::Report allocated = Report(DTB_REQUEST_VIEW);
  ASSERT_EQ(allocated.count, views.count + 1);
  ASSERT_EQ(allocated.last.size(), 16u);
  EXPECT_EQ(bytes::GetU32(&allocated.last[0]), 0u);
  EXPECT_EQ(bytes::GetU64(&allocated.last[4]), 0u);
  EXPECT_EQ(bytes::GetU32(&allocated.last[12]), 12u);
  standin::Report read = Report(DTB_REQUEST_FILTER);
  ASSERT_EQ(read.count, filters.count + 1);
  ASSERT_EQ(read.last.size(), 12u + DTB_FILTER_BYTES);
  EXPECT_EQ(bytes::GetU32(&read.last[0]), 0u) << "operation read";
  EXPECT_NE(bytes::GetU64(&read.last[4]), 0u) << "the new server view";
  uint32_t total = Report(DTB_REQUEST_GET_TICKET).total;
  ASSERT_EQ(Ticket(view), SVC_OK);
  standin::Report after = Report(DTB_REQUEST_GET_TICKET);
  EXPECT_EQ(after.total, total + 1) << "only the request itself";
}

TEST_F(ViewFrameTest, ALostConnectionIsTriedAgainAfterANewLogin) {
  SVC_HANDLE context = LoggedIn();
  SVC_HANDLE view = NewView(context);
  ASSERT_EQ(Ticket(view), SVC_OK);
  uint32_t logins = Report(DTB_REQUEST_LOGIN).count;
  uint32_t views = Report(DTB_REQUEST_VIEW).count;
  DropConnection(context);
  Capture();
  EXPECT_EQ(Ticket(view), SVC_OK);
  EXPECT_EQ(Report(DTB_REQUEST_LOGIN).count, logins + 1);
  EXPECT_EQ(Report(DTB_REQUEST_VIEW).count, views + 1) << "a new server view";
  EXPECT_EQ(lines_.Matching(kRetryLine).size(), SvcIsDebugBuild() != 0 ? 1u : 0u);
  EXPECT_EQ(EntIsConnectionDead(context), SVC_OK);
}

TEST_F(ViewFrameTest, WithTheTopStartFlagBitALostConnectionEndsAfterOneTry) {
  SVC_HANDLE context = LoggedIn();
  SVC_HANDLE view = NewView(context);
  ASSERT_EQ(Ticket(view), SVC_OK);
  uint32_t logins = Report(DTB_REQUEST_LOGIN).count;
  const uint32_t flags = Global().startFlags.load();
  Global().startFlags.store(flags | 0x80000000u);
  DropConnection(context);
  Capture();
  EXPECT_EQ(Ticket(view), uint32_t{DTB_STATUS_CONNECTION_LOST});
  Global().startFlags.store(flags);
  EXPECT_EQ(Report(DTB_REQUEST_LOGIN).count, logins);
  EXPECT_TRUE(lines_.Matching(kRetryLine).empty());
  EXPECT_EQ(EntIsConnectionDead(context), uint32_t{DTB_STATUS_NOT_CONNECTED});
}

TEST_F(ViewFrameTest, AnAttachedViewIsNeverReconnected) {
  SVC_HANDLE context = LoggedIn();
  SVC_HANDLE owner = NewView(context);
  ASSERT_EQ(Ticket(owner), SVC_OK);
  standin::Report read = Report(DTB_REQUEST_FILTER);
  const uint64_t serverView = bytes::GetU64(&read.last[4]);
  SVC_HANDLE attached = 0;
  ASSERT_EQ(EntConnectView(context, serverView, 1, &standin::kObject, &attached), SVC_OK);
  standin::Report connected = Report(DTB_REQUEST_FILTER);
  EXPECT_EQ(connected.count, read.count + 1) << "the filter is read at once";
  EXPECT_EQ(bytes::GetU64(&connected.last[4]), serverView);
  uint32_t type = 0;
  ASSERT_EQ(EntGetViewType(attached, &type), SVC_OK);
  EXPECT_EQ(type, 7u) << "the server view's filter";
  uint32_t views = Report(DTB_REQUEST_VIEW).count;
  ASSERT_EQ(Ticket(attached), SVC_OK);
  EXPECT_EQ(Report(DTB_REQUEST_VIEW).count, views) << "the server view exists already";
  uint32_t logins = Report(DTB_REQUEST_LOGIN).count;
  DropConnection(context);
  Capture();
  EXPECT_EQ(Ticket(attached), uint32_t{DTB_STATUS_CONNECTION_LOST});
  EXPECT_EQ(Report(DTB_REQUEST_LOGIN).count, logins);
  EXPECT_EQ(lines_.Matching(kRetryLine).size(), SvcIsDebugBuild() != 0 ? 4u : 0u);
  SVC_HANDLE missing = 0;
  EXPECT_NE(EntConnectView(context, 999999, 0, nullptr, &missing), SVC_OK);
  EXPECT_EQ(missing, 0u);
}

TEST_F(ViewFrameTest, AFilterNotYetOnTheServerIsWrittenBeforeTheRequest) {
  SVC_HANDLE view = NewView(LoggedIn(), 7);
  ASSERT_EQ(Ticket(view), SVC_OK);
  DtbPinnedView record(view);
  ASSERT_EQ(record.status(), SVC_OK);
  record->state &= ~uint32_t{DTB_VIEW_FILTER_CURRENT};
  record->filter.filterFlags = 0x20 | 0x10 | 0x4;
  std::strcpy(record->filter.includeWildcard, "*.log");
  ASSERT_EQ(record.reset(), SVC_OK);
  ASSERT_EQ(Ticket(view), SVC_OK);
  standin::Report written = Report(DTB_REQUEST_FILTER);
  ASSERT_EQ(written.last.size(), 12u + DTB_FILTER_BYTES);
  EXPECT_EQ(bytes::GetU32(&written.last[0]), 1u) << "operation write";
  EXPECT_EQ(bytes::GetU32(&written.last[12 + 4]), 0x34u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&written.last[12 + 2352]), "*.log");
  record = DtbPinnedView(view);
  ASSERT_EQ(record.status(), SVC_OK);
  EXPECT_EQ(record->filter.filterFlags, 0x21u) << "the server keeps only the browse bit";
  EXPECT_STREQ(record->filter.includeWildcard, "*.log");
  EXPECT_EQ(record->state,
            uint32_t{DTB_VIEW_ALLOCATED | DTB_VIEW_FILTER_READ | DTB_VIEW_FILTER_CURRENT});
  ASSERT_EQ(record.reset(), SVC_OK);
}

TEST_F(ViewFrameTest, ViewsOfOneContextTakeTurnsOnItsConnection) {
  SVC_HANDLE context = LoggedIn();
  SVC_HANDLE views[2] = {NewView(context), NewView(context)};
  uint32_t failures[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) failures[t] += Ticket(views[t]) != SVC_OK ? 1 : 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures[0] + failures[1], 0u);
  EXPECT_EQ(EntLogout(context), SVC_OK);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ENTVIEW), 0u);
}

TEST_F(ViewFrameTest, RightsCheckMakesTheServerViewFirstAndNeverSendsViewZero) {
  SVC_HANDLE view = NewView(LoggedIn());
  const uint32_t views = Report(DTB_REQUEST_VIEW).count;
  ASSERT_EQ(EntCheckRights(view, &standin::kObject, 0x40), SVC_OK);
  EXPECT_EQ(Report(DTB_REQUEST_VIEW).count, views + 1);
  standin::Report filter = Report(DTB_REQUEST_FILTER);
  const uint32_t serverView = static_cast<uint32_t>(bytes::GetU64(&filter.last[4]));
  ASSERT_NE(serverView, 0u);
  standin::Report check = Report(DTB_REQUEST_CHECK_RIGHTS);
  ASSERT_EQ(check.last.size(), 24u);
  EXPECT_EQ(bytes::GetU32(&check.last[0]), serverView);
  EXPECT_EQ(bytes::GetU32(&check.last[4]), 0x1002u);
  EXPECT_EQ(bytes::GetU32(&check.last[20]), 0x40u);
  EXPECT_EQ(EntCheckRights(view, &standin::kObject, 0x80), uint32_t{DTB_STATUS_NO_RIGHTS});
  EXPECT_EQ(Report(DTB_REQUEST_VIEW).count, views + 1) << "the server view is made once";
  EXPECT_EQ(bytes::GetU32(&Report(DTB_REQUEST_CHECK_RIGHTS).last[0]), serverView);
}

TEST_F(ViewFrameTest, ReleaseFreesTheServerViewDisconnectLeavesIt) {
  SVC_HANDLE context = LoggedIn();
  SVC_HANDLE released = NewView(context);
  SVC_HANDLE disconnected = NewView(context);
  ASSERT_EQ(Ticket(released), SVC_OK);
  ASSERT_EQ(Ticket(disconnected), SVC_OK);
  uint32_t views = Report(DTB_REQUEST_VIEW).count;
  uint32_t total = Report(DTB_REQUEST_VIEW).total;
  ASSERT_EQ(EntDisconnectView(disconnected), SVC_OK);
  EXPECT_EQ(Report(DTB_REQUEST_VIEW).total, total) << "nothing sent";
  ASSERT_EQ(EntReleaseView(released), SVC_OK);
  standin::Report release = Report(DTB_REQUEST_VIEW);
  EXPECT_EQ(release.count, views + 1);
  EXPECT_EQ(bytes::GetU32(&release.last[0]), 1u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ENTVIEW), 0u);
  uint32_t type = 0;
  EXPECT_NE(EntGetViewType(released, &type), SVC_OK);
}

TEST_F(ViewFrameTest, RightsByTicketLogsInChecksAndLeavesNothing) {
  SetStandIn("ticket", "{11111111-22222222-33333333-44444444}");
  const _tagDTBTKT good{0x11111111, 0x22222222, 0x33333333, 0x44444444};
  const _tagDTBTKT bad{0x11111111, 0x22222222, 0x33333333, 0x55555555};
  EXPECT_EQ(EntCheckRightsByTicket(&good, &standin::kObject, 0x40), SVC_OK);
  EXPECT_EQ(EntCheckRightsByTicket(&good, &standin::kObject, 0x41), 1001u);
  EXPECT_EQ(EntCheckRightsByTicket(&bad, &standin::kObject, 0x40), 1023u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ENTCTX), 0u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ENTVIEW), 0u);
  standin::Report check = Report(DTB_REQUEST_CHECK_RIGHTS);
  EXPECT_NE(bytes::GetU32(&check.last[0]), 0u) << "the ticket's own server view";
}

}  // namespace
