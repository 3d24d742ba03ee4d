// Tests of the driver, machine, storage and volume columns, a machine's connection page and the
// root's page titles: driver states, machine words and address, storage times that need their
// flags, a volume's free space that never wraps, the lines of a connection, a driver's
// diagnostics page read from its instance, and names escaped in the columns and titles.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbcxrender_int.h"
#include "dbcxrmedia_int.h"
#include "driver_int.h"
#include "dtb/host.h"
#include "dtb/object.h"
#include "dtb/tables.h"
#include "dtb/texts.h"
#include "handle_int.h"
#include "render_support.h"
#include "sup/diag.h"
#include "sup/format.h"
#include "sup/instance.h"

namespace {

using namespace render_support;
using store_fixture::Put32;

constexpr uint32_t kMachine = 0x403;
constexpr uint32_t kFile = 0x603;
constexpr uint32_t kTime = 1700000000;

// The format comes from the message table and is given exactly one string, so this is only for
// titles that take a name. A title without a placeholder is compared directly.
std::string Formatted(const std::string& format, const char* name) {
  char text[512] = {};
  SUP_IGNORE_STATUS(Txtsnprintf(text, sizeof text, format.c_str(), name));
  return text;
}

// Expected dates are formatted when the test runs, so no spelled-out date ties the tests to one
// time zone.
std::string DateColumn(uint32_t time) {
  char text[64] = {};
  SUP_IGNORE_STATUS(Txtsnprintf(text, sizeof text, "%1m", time));
  return text;
}

// The title a general column's value goes behind.
std::string Title(uint32_t column) {
  // A column without a title fails the test here and gives an empty string, since building a
  // std::string from null is undefined.
  const char* title = nullptr;
  EXPECT_EQ(EntGetColumnName(column, &title), SVC_OK);
  return title != nullptr ? title : "";
}

class MachineRenderTest : public RenderTest {};

TEST_F(MachineRenderTest, TheDriverStateColumnTellsTheStateOfAnAvailableDriver) {
  // The top bit of the flags decides first: without it the text is 0x2801E4 whatever the word
  // holds. With it, 0 to 3 each have a text and an unknown state such as 9 gets 0x2801DF.
  const struct {
    uint32_t flags;
    uint32_t word;
    uint32_t text;
  } kCases[] = {
      {0, 1, 0x2801E4},
      {0x80000000, 0, 0x2801E3},
      {0x80000000, 1, 0x2801E0},
      {0x80000000, 2, 0x2801E1},
      {0x80000000, 3, 0x2801E2},
      {0x80000000, 9, 0x2801DF},
      {0x80000000, 0x102, 0x2801E1},  // only the low byte is the state
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.word);
    _tagDTBOBJECT record = Named(kMachine, "alpha");
    record.flags = c.flags;
    record.otherInfo[4] = c.word;
    const Column column = ColumnOf(record, 3);
    EXPECT_EQ(column.status, SVC_OK);
    EXPECT_EQ(column.text, T(c.text));
    // The refresh time is the same for all the states, including a driver that is not available,
    // so a view keeps asking and picks up a change.
    EXPECT_EQ(column.refresh, 5000u);
  }
}

// The catalog reports a registered instance's flags word, whose low byte is the load state the
// instance's node keeps: what the column says must be that state, not its neighbour's.
TEST_F(MachineRenderTest, TheDriverStateColumnNamesTheInstancesLoadState) {
  // The words are spelled out and not looked up by message number. A lookup would agree with
  // whatever the table holds under that number, and a state shown with its neighbour's text would
  // pass.
  const struct {
    uint32_t loadState;
    const char* text;
  } kCases[] = {
      {INSTANCE_RUNNING, "Running"},
      {INSTANCE_STOPPING, "Stopping"},
      {INSTANCE_STARTING, "Starting"},
      {INSTANCE_STOPPED, "Stopped"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    _tagDTBOBJECT record = Named(kMachine, "alpha");
    record.flags = 0x80000000;
    // The enabled flag is set beside the state, as in a real flags word, so the column has to mask
    // the state out before it compares.
    record.otherInfo[4] = INSTANCE_FLAG_ENABLED | c.loadState;
    EXPECT_EQ(ColumnOf(record, 3).text, c.text);
  }
}

TEST_F(MachineRenderTest, MachineColumnsShowItsWordsAndItsAddress) {
  const SVC_GUID machine = Add(root_, kMachine, "alpha");
  std::vector<uint8_t> address(DTB_PROPERTY_ADDRESS_BYTES);
  address[16] = 192;
  address[17] = 0;
  address[18] = 2;
  address[19] = 7;
  Put32(&address[16 + 32], SYSADR_FAMILY_IPV4);
  Put32(&address[16 + 36], 4101);
  ASSERT_EQ(Put(engine_, machine, DTB_PROPERTY_ADDRESS, address), SVC_OK);
  // The words set below exist only in this local copy of the record. The address is different: it
  // was stored in the catalog as a property of the object, which is why this test adds a real
  // machine.
  _tagDTBOBJECT record = ReadRecord(machine);
  record.otherInfo[13] = kTime;
  record.otherInfo[14] = 42;
  record.selectedInsTime = kTime;
  // The first general column repeats column 0x60002 with its title in front. Column 19 stays empty
  // until flag 0x4000000 is set, although the record holds a selected time in both cases.
  const struct {
    const char* name;
    uint32_t column;
    uint32_t flags;
    std::string text;
    uint32_t refresh;
  } kCases[] = {
      {"time", 0x60001, 0, DateColumn(kTime), 5000},
      {"number", 0x60002, 0, "42", DTB_COLUMN_REFRESH_NONE},
      {"address", 0x60003, 0, "192.0.2.7:4101", DTB_COLUMN_REFRESH_NONE},
      {"first general column", 0xFF00F0, 0, Title(0x60002) + ": 42", DTB_COLUMN_REFRESH_NONE},
      {"selected time without its flag", 19, 0, "", DTB_COLUMN_REFRESH_NONE},
      {"selected time", 19, 0x4000000, DateColumn(kTime), DTB_COLUMN_REFRESH_NONE},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    record.flags = c.flags;
    const Column column = ColumnOf(record, c.column);
    EXPECT_EQ(column.status, SVC_OK);
    EXPECT_EQ(column.text, c.text);
    EXPECT_EQ(column.refresh, c.refresh);
  }
  // Zero means the word is not known, so both columns must be empty and not show a date at the
  // epoch or the digit 0.
  record.otherInfo[13] = 0;
  record.otherInfo[14] = 0;
  EXPECT_EQ(ColumnOf(record, 0x60001).text, "") << "no time";
  EXPECT_EQ(ColumnOf(record, 0x60002).text, "") << "no number";
}

TEST_F(MachineRenderTest, StorageColumnsShowTimesOnlyWhereTheirFlagsSaySo) {
  _tagDTBOBJECT record = Named(kFile, "report.txt");
  // 3 << 20 is 3145728 bytes, that is 3 MiB.
  record.dataSizeLow = 3 << 20;
  record.accessTime = kTime;
  record.modifyTime = kTime + 1;
  record.createTime = kTime + 2;
  record.deleteTime = kTime + 3;
  record.backupTime = kTime + 4;
  record.selectedInsTime = kTime + 5;
  // The attribute text is made by the client's own call, so this test checks that the column
  // passes it on and not how the letters are chosen.
  char attributes[DTB_ATTRIBUTE_TEXT_BYTES] = {};
  ASSERT_EQ(EntGetAttributeString(record.attributes, record.flags, attributes), SVC_OK);
  // The deleted time needs bit 0x400 and the selected time needs 0x4000000, while the other times
  // show without a flag. General column 0xFF00F2 is the third and repeats column 8, the modified
  // time, behind its title.
  const struct {
    const char* name;
    uint32_t column;
    uint32_t flags;
    std::string text;
    const char* title;  // what the column's title says it shows; null: not checked here
  } kCases[] = {
      {"size", 5, 0, Size(3 << 20), "Size"},
      {"attributes", 6, 0, attributes, "Attributes"},
      {"accessed", 7, 0, DateColumn(kTime), "Accessed"},
      {"modified", 8, 0, DateColumn(kTime + 1), "Modified"},
      {"created", 9, 0, DateColumn(kTime + 2), "Created"},
      {"deleted without the deleted bit", 10, 0, "", "Deleted"},
      {"deleted", 10, 0x400, DateColumn(kTime + 3), "Deleted"},
      {"backed up", 11, 0, DateColumn(kTime + 4), "Backed Up"},
      {"selected without its flag", 19, 0, "", nullptr},
      {"selected", 19, 0x4000000, DateColumn(kTime + 5), nullptr},
      {"third general column", 0xFF00F2, 0, Title(8) + ": " + DateColumn(kTime + 1), nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    record.flags = c.flags;
    const Column column = ColumnOf(record, c.column);
    EXPECT_EQ(column.status, SVC_OK);
    EXPECT_EQ(column.text, c.text);
    EXPECT_EQ(column.refresh, 60000u);
    // The titles are spelled out where given, so a column that shows the right time under the
    // wrong heading fails too.
    if (c.title != nullptr) {
      EXPECT_EQ(Title(c.column), c.title) << "the title over the value";
    }
  }
  record.flags = 0;
  const Column name = ColumnOf(record, 2);
  // Column 2 is not one of the storage columns. It has to reach the root's handler, which gives
  // the object's name.
  EXPECT_EQ(name.text, "report.txt") << "the root's columns below";
}

TEST_F(MachineRenderTest, FileViewsOfferTheSelectedTimeColumn) {
  for (uint32_t viewType : {7u, 129u, 130u}) {
    SCOPED_TRACE(viewType);
    DTB_COLUMNS list{};
    ASSERT_EQ(EntGetClassColumns(kFile, viewType, &list), SVC_OK);
    bool selected = false;
    for (uint32_t i = 0; i < list.count; ++i) selected = selected || list.ids[i] == 19;
    // View types 129 and 130 list column 19 and type 7 does not, so the loop checks both that the
    // column is offered and that it is left out.
    EXPECT_EQ(selected, viewType != 7);
  }
}

TEST_F(MachineRenderTest, AVolumesFreeSpaceIsNeverBelowNothing) {
  // The words count KiB and the column shows bytes: 150 - 100 is 50, and 50 << 10 is 51200. With
  // 100 and 150 an unsigned subtraction would wrap to 4294967246, so the expected value is 0.
  // 0x00800000 KiB is 8 GiB, which is lost if the shift is done in 32 bits.
  const struct {
    const char* name;
    uint32_t valid;
    uint32_t size;
    uint32_t used;
    uint32_t column;
    std::string text;
  } kCases[] = {
      {"used above the size", 1, 100, 150, 0x40003, Size(0)},
      {"free", 1, 150, 100, 0x40003, Size(50 << 10)},
      {"size", 1, 100, 150, 0x40002, Size(100 << 10)},
      {"used", 1, 100, 150, 0x40001, Size(150 << 10)},
      {"KiB past 4 GiB", 1, 0x00800000, 0, 0x40002, Size(uint64_t{0x00800000} << 10)},
      {"words not valid", 0, 100, 50, 0x40003, ""},
      {"first general column", 1, 100, 50, 0xFF00F0, Title(0x40001) + ": " + Size(50 << 10)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    _tagDTBOBJECT record = Named(CNT_VOLUME, "C:");
    // Word 9 tells whether the other two can be used. When it is 0 the column is empty, even
    // though size and used hold plausible numbers.
    record.otherInfo[9] = c.valid;
    record.otherInfo[10] = c.size;
    record.otherInfo[11] = c.used;
    const Column column = ColumnOf(record, c.column);
    EXPECT_EQ(column.status, SVC_OK);
    EXPECT_EQ(column.text, c.text);
  }
}

TEST_F(MachineRenderTest, PagesAreTitledByTheRootWithTheNameWhereTheTitleTakesIt) {
  // Pages 0x4101F001 and 0x4101F0FB share one title, while the next number, 0x4101F0FC, has the
  // bare name. Page 0x41010002 has a title that takes no name.
  const struct {
    uint32_t page;
    std::string title;
  } kCases[] = {
      {0x41010001, Formatted(T(0x2800CE), "<script>x")},
      {0x41010002, T(0x2800D1)},
      {0x4101F001, Formatted(T(0x2800D3), "<script>x")},
      {0x4101F0FB, Formatted(T(0x2800D3), "<script>x")},
      {0x4101F0FC, "<script>x"},
      {0x4101FF05, Formatted(T(0x2800D0), "<script>x")},
  };
  // The renderer starts zeroed, and the root's handler is called directly with only the name, step
  // and page set. The title it leaves holds the name as it is, without escaping, which has to
  // happen when the title is written into markup.
  auto r = std::make_unique<_tagDTBRENDERER>();
  std::strcpy(r->object.name, "<script>x");
  r->step = DTB_RENDER_STEP_BEGIN_PAGE;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.page);
    r->pageId = c.page;
    ASSERT_EQ(PrvRender_OBJ_PUR_ROOT(r.get()), SVC_OK);
    EXPECT_EQ(std::string(r->title), c.title);
  }
  // The page from the last case is still set, so it is the step alone that is refused.
  r->step = 9;
  EXPECT_EQ(PrvRender_OBJ_PUR_ROOT(r.get()), SVC_BAD_ARGUMENT) << "an unknown step";
}

TEST_F(MachineRenderTest, AMachinesNameIsEscapedInTheTitleAndTheColumns) {
  const SVC_GUID machine = Add(root_, kMachine, "<script>x");
  // The same name is checked on two ways out, the page written as HTML and the column text.
  const Rendered page = Render(machine, kStatusPage, STREAM_TYPE_HTML, 0);
  EXPECT_EQ(page.text.find("<script>x"), std::string::npos) << page.text;
  EXPECT_NE(page.text.find("&lt;script&gt;x"), std::string::npos);
  const _tagDTBOBJECT record = ReadRecord(machine);
  EXPECT_EQ(ColumnOf(record, 2).text, "&lt;script&gt;x");
  // Column text is escaped unless the caller asks for plain text. A caller that uses this flag
  // must escape the name itself before it goes into markup.
  EXPECT_EQ(ColumnOf(record, 2, DTB_COLUMN_PLAIN_TEXT).text, "<script>x");
}

TEST_F(MachineRenderTest, AConnectionPageOfAMachineThatCannotBeReachedHasNoLines) {
  // This machine is only added. It is neither marked as registered nor given an address, so there
  // is nothing to connect to, and the body must be empty rather than hold lines without values.
  const SVC_GUID machine = Add(root_, kMachine, "beta");
  uint8_t options[DTB_RENDER_PAGE_OPTIONS_BYTES] = {};
  options[32] = 0x2A;
  const Rendered page = Render(machine, 0x4001010D, STREAM_TYPE_LIST, kBodyOnly, options);
  EXPECT_EQ(page.text, "");
}

TEST_F(MachineRenderTest, AConnectionsLinesComeInRecordOrderWithTheFlagsTold) {
  SVC_HANDLE stream = 0;
  ASSERT_EQ(SvcAllocateMemoryStream(STREAM_TYPE_LIST, 0, &stream), SVC_OK);
  auto r = std::make_unique<_tagDTBRENDERER>();
  r->stream = stream;
  SYSCONINF info{};
  // The page shows only the low part of the connection number: 7 is expected, and the 0x12345
  // above the low 32 bits is dropped.
  info.connection = 0x1234500000007ull;
  info.peerId = 9;
  info.peerAddress.address[0] = 127;
  info.peerAddress.address[3] = 1;
  info.peerAddress.family = SYSADR_FAMILY_IPV4;
  info.peerAddress.port = 4101;
  info.flags = 0x1 | 0x8;
  info.alertPending = 2;
  // Six different numbers, so two counters that changed places would show. They are expected in
  // this order under consecutive labels, from 0x280266 with 11 to 0x28026B with 16.
  const uint32_t counters[] = {11, 12, 13, 14, 15, 16};
  info.requestsReceived = counters[0];
  info.requestsSent = counters[1];
  info.repliesReceived = counters[2];
  info.repliesSent = counters[3];
  info.packetsReceived = counters[4];
  info.packetsSent = counters[5];
  info.idleCount = 3;
  std::strcpy(info.peerName, "</td>node");
  std::strcpy(info.purpose, "Backup");
  ASSERT_EQ(LclRenderConn(r.get(), info), SVC_OK);
  std::string counterLines;
  for (uint32_t i = 0; i < 6; ++i) counterLines += L(0x280266 + i, std::to_string(counters[i]));
  const std::string expected =
      S(0x280250, L(0x280254, "</td>node") + L(0x280255, "127.0.0.1:4101") + L(0x280253, "Backup") +
                      L(0x280256, T(0x280257)) + L(0x280259, T(0x28025B)) +
                      L(0x28025C, T(0x28025D)) + L(0x280264, "3") + L(0x280265, "2") +
                      L(0x280262, "7") + L(0x280263, "9")) +
      S(0x280251, counterLines) + S(0x280252, L(0x28026C, T(0x28026E)) + L(0x28026F, T(0x280271)));
  const char* text = nullptr;
  ASSERT_EQ(SvcGetStreamTextPointer(stream, &text), SVC_OK);
  // The text pointer belongs to the stream, so the text is copied and compared before the stream
  // is released.
  EXPECT_EQ(std::string(text), Crlf(expected));
  EXPECT_EQ(SvcReleaseMemoryStream(stream), SVC_OK);

  // The peer's own texts go into markup escaped.
  ASSERT_EQ(SvcAllocateMemoryStream(STREAM_TYPE_HTML, 0, &stream), SVC_OK);
  // The renderer is reused with the same connection and pointed at the new stream, as the first
  // one has been released. Only the stream's type differs between the two runs.
  r->stream = stream;
  ASSERT_EQ(LclRenderConn(r.get(), info), SVC_OK);
  ASSERT_EQ(SvcGetStreamTextPointer(stream, &text), SVC_OK);
  const std::string html = text;
  // The search includes the word after the tag, because the page has closing cell tags of its own.
  EXPECT_EQ(html.find("</td>node"), std::string::npos) << html;
  EXPECT_NE(html.find("&lt;/td&gt;node"), std::string::npos) << html;
  EXPECT_EQ(SvcReleaseMemoryStream(stream), SVC_OK);
}

// ---- Driver diagnostics ----

constexpr uint32_t kServiceDriver = 0x500;
constexpr uint32_t kDiagnosticsPage = 0x40010900;

// An instance is allocated with a driver routine. This one accepts whatever it is asked and does
// nothing, so the diagnostics shown are only those the fixture adds.
uint32_t IdleDriver(_tagSYSINS*, uint32_t, SVC_VARIANT*) {
  return SVC_OK;
}

// A driver object below a reachable machine, and an instance of this node that registration
// gave the object's id, with a section of diagnostics.
class DriverDiagnosticsTest : public MachineRenderTest {
 protected:
  void SetUp() override {
    MachineRenderTest::SetUp();
    if (HasFatalFailure()) return;
    machine_ = Add(root_, kMachine, "host");
    MarkRegistered(machine_);
    ASSERT_EQ(Put(engine_, machine_, DTB_PROPERTY_ADDRESS,
                  std::vector<uint8_t>(DTB_PROPERTY_ADDRESS_BYTES)),
              SVC_OK);
    driver_ = Add(machine_, kServiceDriver, "tape service");
    MarkRegistered(driver_);
    // The instance is made without the object's id. Each test ties the two together through Adopt,
    // so a test that leaves this out has an instance the page cannot match.
    ASSERT_EQ(SvcAllocateVirtualInstance(0, "diagnosed", kServiceDriver, 0, IdleDriver, &instance_),
              SVC_OK);
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> pinned(instance_);
    ASSERT_EQ(pinned.status(), SVC_OK);
    // The order of these calls is the order on the page: the section comes first and the two items
    // added after it stand under its heading.
    ASSERT_EQ(SvcAddDiagnosticSection(pinned.get(), "Queue <1>"), SVC_OK);
    // The address of the member is registered, not its value, so waiting_ has to live as long as
    // the instance does.
    ASSERT_EQ(SvcAddDiagnosticDword(pinned.get(), "Waiting", &waiting_), SVC_OK);
    ASSERT_EQ(SvcAddDiagnosticString(pinned.get(), "Last", last_), SVC_OK);
  }
  void TearDown() override {
    // The handle is 0 if SetUp stopped before the allocation. The release comes first, while the
    // fixture's members that the items point to still exist.
    if (instance_ != 0) {
      EXPECT_EQ(SvcReleaseInstance(instance_), SVC_OK);
    }
    MachineRenderTest::TearDown();
  }
  // As the catalog's registration reply leaves the instance.
  void Adopt(const SVC_GUID& objectId, bool confirmed = true) {
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> pinned(instance_);
    ASSERT_EQ(pinned.status(), SVC_OK);
    // The id is set in both cases and only the flag tells whether it counts. Setting and clearing
    // that one bit leaves the rest of the state word alone, including the load state in its low
    // byte.
    pinned->objectId = objectId;
    if (confirmed) {
      pinned->stateWord.fetch_or(INSTANCE_FLAG_OBJECT_ID_VALID);
    } else {
      pinned->stateWord.fetch_and(~uint32_t{INSTANCE_FLAG_OBJECT_ID_VALID});
    }
  }

  SVC_GUID machine_{};
  SVC_GUID driver_{};
  SVC_HANDLE instance_ = 0;
  // Read by the page through its address. The test changes it between two renderings.
  uint32_t waiting_ = 3;
  const char* last_ = "</td>x";
};

TEST_F(DriverDiagnosticsTest, ThePageShowsTheItemsOfTheInstanceRegisteredAsTheObject) {
  Adopt(driver_);
  const Rendered page = Render(driver_, kDiagnosticsPage, STREAM_TYPE_TEXT);
  EXPECT_EQ(page.status, SVC_OK);
  EXPECT_EQ(page.refresh, 1000u);
  // The header's lines, then each section's heading and items in list order.
  const size_t header = page.text.find("Instance GUID");
  const size_t section = page.text.find("Queue <1>");
  const size_t waiting = page.text.find("Waiting  3");
  const size_t last = page.text.find("Last  </td>x");
  ASSERT_NE(header, std::string::npos) << page.text;
  ASSERT_NE(section, std::string::npos) << page.text;
  ASSERT_NE(waiting, std::string::npos) << page.text;
  ASSERT_NE(last, std::string::npos) << page.text;
  EXPECT_LT(header, section);
  EXPECT_LT(section, waiting);
  EXPECT_LT(waiting, last);

  // The values are read at every rendering.
  waiting_ = 42;
  EXPECT_NE(Render(driver_, kDiagnosticsPage, STREAM_TYPE_TEXT).text.find("Waiting  42"),
            std::string::npos);

  const Rendered html = Render(driver_, kDiagnosticsPage, STREAM_TYPE_HTML, 0);
  EXPECT_EQ(html.status, SVC_OK);
  // Both the item's value and the section's heading contain markup characters, since each is
  // written to the page by its own step and has to be escaped there.
  EXPECT_EQ(html.text.find("</td>x"), std::string::npos) << html.text;
  EXPECT_NE(html.text.find("&lt;/td&gt;x"), std::string::npos) << html.text;
  EXPECT_NE(html.text.find("Queue &lt;1&gt;"), std::string::npos);
}

TEST_F(DriverDiagnosticsTest, OnlyTheInstanceTheCatalogGaveTheObjectsIdIsRead) {
  const SVC_GUID other = Add(machine_, kServiceDriver, "other service");
  // Each case breaks one condition: the id is another object's, the id matches but its flag is
  // clear, or both are right and the page is not the diagnostics page.
  const struct {
    const char* name;
    SVC_GUID adopted;
    bool confirmed;
    uint32_t page;
  } kCases[] = {
      {"another object's instance", other, true, kDiagnosticsPage},
      {"an id not yet confirmed", driver_, false, kDiagnosticsPage},
      {"the driver's other pages", driver_, true, kStatusPage},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Adopt writes the id and the flag together, so a case does not depend on what the one before
    // it left in the instance.
    Adopt(c.adopted, c.confirmed);
    const Rendered page = Render(driver_, c.page, STREAM_TYPE_TEXT);
    // An instance that does not match is no error. The page is still shown and only the section
    // and its items are left out.
    EXPECT_EQ(page.status, SVC_OK) << "the page is shown, without the items";
    EXPECT_EQ(page.text.find("Waiting"), std::string::npos) << page.text;
    EXPECT_EQ(page.text.find("Queue <1>"), std::string::npos) << page.text;
  }
}

}  // namespace
