// Tests of the client's hive and job-log calls against the catalog service's own hives: the
// pieces a long read or write is cut into, appends that land whole at the end, the client's
// log writers, and the listing and deletion of logs. The client's context runs on a local
// connection of this process, so every request reaches the catalog's request table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "client_view.h"
#include "dbcxctx_int.h"
#include "dbcxjlog_int.h"
#include "dbsxhive_int.h"
#include "dbsxjlog_int.h"
#include "dtb/context.h"
#include "dtb/hive.h"
#include "dtb/joblog.h"
#include "dtb/view.h"
#include "joblog_records.h"
#include "store_fixture.h"
#include "sup/connection.h"
#include "sup/datetime.h"
#include "sup/message.h"
#include "sup/service.h"
#include "sup/stream.h"
#include "sup/variant.h"

namespace {

using namespace store_fixture;

// A hive piece the catalog was asked for: the request, its count and offset.
struct Piece {
  uint32_t command;
  uint32_t count;
  uint32_t offset;
  bool operator==(const Piece&) const = default;
};

std::vector<Piece>* gPieces = nullptr;

uint32_t Recorder(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  if (command == SVC_IOCMD_SERVICE_REQUEST && gPieces != nullptr) {
    const uint32_t id = arguments[SVC_REQUEST_ARG_COMMAND].value.u32;
    const auto* packet =
        static_cast<const uint8_t*>(arguments[SVC_REQUEST_ARG_PACKET].value.pointer);
    if (id == DTB_REQUEST_HIVE_READ || id == DTB_REQUEST_HIVE_WRITE) {
      gPieces->push_back({id, Get32(packet + kHeader + 16), Get32(packet + kHeader + 20)});
    }
  }
  return client_view::Hooked(instance, command, arguments);
}

class ClientHiveTest : public client_view::ClientViewTest {
 protected:
  SVC_IO_ENTRY CatalogEntry() override { return Recorder; }

  void SetUp() override {
    ClientViewTest::SetUp();
    if (HasFatalFailure()) return;
    gPieces = &pieces_;
    object_ = user_;
  }
  void TearDown() override {
    gPieces = nullptr;
    ClientViewTest::TearDown();
  }

  uint64_t Open(uint32_t hive) {
    uint64_t handle = 0;
    EXPECT_EQ(EntOpenObjectHive(view_, &object_, hive, DTB_LOG_OPEN_FLAGS, &handle), SVC_OK);
    return handle;
  }
  std::vector<uint8_t> HiveFile(uint32_t hive) {
    char name[DTB_HIVE_NAME_BYTES] = {};
    EXPECT_EQ(DtbClsGetHiveFileName(&object_, hive, sizeof name, name), SVC_OK);
    std::ifstream file(database_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  bool HiveExists(uint32_t hive) {
    char name[DTB_HIVE_NAME_BYTES] = {};
    EXPECT_EQ(DtbClsGetHiveFileName(&object_, hive, sizeof name, name), SVC_OK);
    return std::filesystem::exists(database_ / name);
  }

  std::vector<Piece> pieces_;
  SVC_GUID object_{};
};

TEST_F(ClientHiveTest, LongStretchesGoInBufferSizedPieces) {
  uint32_t length = 0;
  ASSERT_EQ(SvcGetDefaultBufferLength(connection_, &length), SVC_OK);
  ASSERT_EQ(length, 16404u);
  const uint64_t hive = Open(7);
  const std::vector<uint8_t> data = Pattern(40000, 3);
  ASSERT_EQ(EntWriteObjectHive(view_, &object_, hive, 0, 40000, data.data()), SVC_OK);
  const std::vector<Piece> writes = {{DTB_REQUEST_HIVE_WRITE, 16360, 0},
                                     {DTB_REQUEST_HIVE_WRITE, 16360, 16360},
                                     {DTB_REQUEST_HIVE_WRITE, 7280, 32720}};
  EXPECT_EQ(pieces_, writes);
  EXPECT_EQ(HiveFile(7), data);

  pieces_.clear();
  std::vector<uint8_t> back(40000);
  ASSERT_EQ(EntReadObjectHive(view_, &object_, hive, 0, 40000, back.data()), SVC_OK);
  const std::vector<Piece> reads = {{DTB_REQUEST_HIVE_READ, 16380, 0},
                                    {DTB_REQUEST_HIVE_READ, 16380, 16380},
                                    {DTB_REQUEST_HIVE_READ, 7240, 32760}};
  EXPECT_EQ(pieces_, reads);
  EXPECT_EQ(back, data);
  EXPECT_EQ(EntCloseObjectHive(view_, &object_, hive), SVC_OK);
}

TEST_F(ClientHiveTest, ReadingPastTheEndReportsWhatWasThere) {
  const uint64_t hive = Open(8);
  const std::vector<uint8_t> data = Pattern(20000, 9);
  ASSERT_EQ(EntWriteObjectHive(view_, &object_, hive, 0, 20000, data.data()), SVC_OK);
  pieces_.clear();
  std::vector<uint8_t> back(50000);
  uint32_t count = 50000;
  ASSERT_EQ(EntReadObjectHiveEx(view_, &object_, hive, 100, &count, back.data()), SVC_OK);
  EXPECT_EQ(count, 19900u);
  EXPECT_TRUE(std::equal(data.begin() + 100, data.end(), back.begin()));
  EXPECT_EQ(pieces_.size(), 2u) << "a short piece is the end of the hive";
  EXPECT_EQ(EntReadObjectHive(view_, &object_, hive, 0, 20001, back.data()), SVC_SHORT_READ);

  pieces_.clear();
  count = 0;
  EXPECT_EQ(EntReadObjectHiveEx(view_, &object_, hive, 0, &count, back.data()), SVC_OK);
  EXPECT_EQ(EntWriteObjectHive(view_, &object_, hive, 0, 0, data.data()), SVC_OK);
  EXPECT_TRUE(pieces_.empty()) << "nothing to move sends nothing";
  count = 16;
  EXPECT_EQ(EntReadObjectHiveEx(view_, &object_, hive, 0xFFFFFFF8, &count, back.data()),
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(pieces_.empty());

  uint32_t size = 0;
  ASSERT_EQ(EntGetObjectHiveSize(view_, &object_, hive, &size), SVC_OK);
  EXPECT_EQ(size, 20000u);
}

TEST_F(ClientHiveTest, AnAppendOfAnyLengthLandsWholeAtTheEnd) {
  const uint64_t hive = Open(9);
  const std::vector<uint8_t> head = Pattern(1000, 1);
  const std::vector<uint8_t> tail = Pattern(40000, 2);
  ASSERT_EQ(EntWriteObjectHive(view_, &object_, hive, 0, 1000, head.data()), SVC_OK);
  pieces_.clear();
  ASSERT_EQ(EntWriteObjectHive(view_, &object_, hive, DTB_HIVE_APPEND_OFFSET, 40000, tail.data()),
            SVC_OK);
  ASSERT_EQ(pieces_.size(), 3u);
  for (const Piece& piece : pieces_) EXPECT_EQ(piece.offset, uint32_t{DTB_HIVE_APPEND_OFFSET});
  std::vector<uint8_t> expected = head;
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(HiveFile(9), expected);
  uint32_t size = 0;
  ASSERT_EQ(EntGetObjectHiveSize(view_, &object_, hive, &size), SVC_OK);
  EXPECT_EQ(size, 41000u);
  EXPECT_EQ(EntCloseObjectHive(view_, &object_, hive), SVC_OK);
  EXPECT_NE(EntGetObjectHiveSize(view_, &object_, hive, &size), SVC_OK) << "closed";
  EXPECT_EQ(EntRemoveObjectHive(view_, &object_, 9), SVC_OK);
  EXPECT_FALSE(HiveExists(9));
}

TEST_F(ClientHiveTest, HostAndLinkTargetComeFromTheCatalog) {
  const SVC_GUID link = AddLink(object_, OBJ_USER);
  SVC_GUID target{};
  ASSERT_EQ(EntGetLinkObjectId(view_, &link, &target), SVC_OK);
  EXPECT_TRUE(Same(target, object_));

  constexpr uint32_t kTapeDrive = 0x251;
  SVC_GUID machine{};
  SVC_GUID devices{};
  SVC_GUID drive{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &root_, DTB_OPTION_UNCHECKED, CNT_DRV_MACHINE, 0,
                                    "Host", &machine),
              SVC_OK);
    ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &machine, DTB_OPTION_UNCHECKED, CNT_DEVICES, 0,
                                    "Devices", &devices),
              SVC_OK);
    ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &devices, DTB_OPTION_UNCHECKED, kTapeDrive, 0, "Tape",
                                    &drive),
              SVC_OK);
  }
  SVC_GUID host{};
  ASSERT_EQ(EntGetHostObjectId(view_, &drive, &host), SVC_OK);
  EXPECT_TRUE(Same(host, machine));
  const SVC_GUID missing{{0x1002, 0, 0, 0x7FFF}};
  SVC_GUID untouched{{1, 2, 3, 4}};
  EXPECT_NE(EntGetHostObjectId(view_, &missing, &untouched), SVC_OK);
  EXPECT_EQ(untouched.data[0], 1u) << "written on success only";
}

TEST_F(ClientHiveTest, ClientLogWritersCapRecordsAsTheService) {
  const uint64_t hive = Open(3);
  const std::string first(1199, 'a');
  const std::string second(999, 'b');
  ASSERT_EQ(EntLogStringString(view_, hive, 0x02000000, first.c_str(), second.c_str()), SVC_OK);
  ASSERT_EQ(EntLogBlank(view_, hive, 0x0400FFFF), SVC_OK);
  ASSERT_EQ(EntLogStringError(view_, hive, 0x01000000, 1001, nullptr), SVC_OK);
  uint32_t before = 0;
  ASSERT_EQ(SvcGetTime(&before), SVC_OK);
  ASSERT_EQ(EntLogDateString(view_, hive, 0x01000000, 0, "now"), SVC_OK);
  ASSERT_EQ(EntLogStringNumber(view_, hive, 0x01000000, 12, "n"), SVC_OK);
  ASSERT_EQ(EntCloseObjectHive(view_, &object_, hive), SVC_OK);
  const auto records = joblog_records::Lines(HiveFile(3));
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].length, 2044u);
  EXPECT_EQ(records[0].first, first);
  EXPECT_EQ(records[0].second, second.substr(0, 831));
  EXPECT_EQ(records[1].length, 16u);
  EXPECT_EQ(records[1].type, 0x0400000Eu);
  EXPECT_EQ(records[2].type, 0x01000008u);
  EXPECT_EQ(records[2].value, 1001u);
  EXPECT_EQ(records[2].first, "");
  EXPECT_GE(records[3].value, before);
  EXPECT_EQ(records[4].type, 0x01000004u);
  EXPECT_EQ(records[4].value, 12u);
}

uint32_t Collect(SVC_HANDLE, const SVC_GUID*, uint32_t value, uint32_t logId, void* user) {
  auto* seen = static_cast<std::vector<std::pair<uint32_t, uint32_t>>*>(user);
  seen->push_back({logId, value});
  return 0;
}

uint32_t StopAtThird(SVC_HANDLE view, const SVC_GUID* id, uint32_t value, uint32_t logId,
                     void* user) {
  SUP_IGNORE_STATUS(Collect(view, id, value, logId, user));
  return static_cast<std::vector<std::pair<uint32_t, uint32_t>>*>(user)->size() == 3 ? 77 : 0;
}

TEST_F(ClientHiveTest, LogsAreListedAndDeletedByLogId) {
  std::vector<uint8_t> list(DTB_LOG_LIST_BYTES);
  Put32(list.data() + 4 * 0, 500);
  Put32(list.data() + 4 * 7, 507);
  Put32(list.data() + 4 * 249, 749);
  ASSERT_EQ(Put(engine_, object_, DTB_LOG_LIST_PROPERTY, list), SVC_OK);
  const uint64_t last = Open(250);
  ASSERT_EQ(EntLogBlank(view_, last, 0x01000000), SVC_OK);
  ASSERT_EQ(EntCloseObjectHive(view_, &object_, last), SVC_OK);
  ASSERT_TRUE(HiveExists(250));

  std::vector<std::pair<uint32_t, uint32_t>> seen;
  ASSERT_EQ(EntEnumLogs(view_, &object_, Collect, &seen), SVC_OK);
  const std::vector<std::pair<uint32_t, uint32_t>> listed = {
      {0x4101F001, 500}, {0x4101F008, 507}, {0x4101F0FA, 749}};
  EXPECT_EQ(seen, listed);

  const struct {
    uint32_t logId;
    uint32_t status;
  } refused[] = {
      {0x4101F0FB, SVC_BAD_ARGUMENT}, {0x4101F000, SVC_BAD_ARGUMENT}, {0, SVC_BAD_ARGUMENT}};
  for (const auto& c : refused) {
    EXPECT_EQ(EntDeleteLog(view_, &object_, c.logId), c.status) << std::hex << c.logId;
  }
  ASSERT_EQ(EntDeleteLog(view_, &object_, 0x4101F0FA), SVC_OK);
  EXPECT_FALSE(HiveExists(250));
  EXPECT_EQ(EntDeleteLog(view_, &object_, 0x4101F002), SVC_OK) << "no such log";
  ASSERT_EQ(Get(engine_, object_, DTB_LOG_LIST_PROPERTY, &list), SVC_OK);
  EXPECT_EQ(Get32(list.data() + 4 * 249), 0u);
  EXPECT_EQ(Get32(list.data() + 4 * 7), 507u);
  seen.clear();
  ASSERT_EQ(EntEnumLogs(view_, &object_, Collect, &seen), SVC_OK);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(ClientHiveTest, AListingStopsAtTheCallbacksAnswer) {
  std::vector<uint8_t> list(DTB_LOG_LIST_BYTES);
  for (uint32_t i = 0; i < 5; ++i) Put32(list.data() + 4 * i, 100 + i);
  ASSERT_EQ(Put(engine_, object_, DTB_LOG_LIST_PROPERTY, list), SVC_OK);
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  EXPECT_EQ(EntEnumLogs(view_, &object_, StopAtThird, &seen), 77u);
  EXPECT_EQ(seen.size(), 3u);
}

// The log page of hive 4 on a text stream; the stream's text.
class LogPageTest : public ClientHiveTest {
 protected:
  std::string Render(uint32_t options = 0) {
    SVC_HANDLE stream = 0;
    EXPECT_EQ(SvcAllocateMemoryStream(STREAM_TYPE_TEXT, 0, &stream), SVC_OK);
    DTB_RENDER_CONTEXT render{};
    render.view = view_;
    render.stream = stream;
    render.objectId = object_;
    render.pageId = 0x4101F004;
    render.options = options;
    std::string text;
    EXPECT_EQ(PrvRenderInit_Hive(&render), SVC_OK);
    EXPECT_EQ(PrvRenderPage_Hive(&render), SVC_OK);
    EXPECT_EQ(render.nextPage, uint32_t{DTB_RENDER_COMPLETE});
    EXPECT_EQ(PrvRenderDeinit_Hive(&render), SVC_OK);
    EXPECT_EQ(render.privateSlot.type, 0u);
    const char* out = nullptr;
    EXPECT_EQ(SvcGetStreamTextPointer(stream, &out), SVC_OK);
    if (out != nullptr) text = out;
    EXPECT_EQ(SvcReleaseMemoryStream(stream), SVC_OK);
    return text;
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++found;
    }
    return found;
  }
  static std::string Title(uint32_t message) { return SvcGetMessagePtr(message); }
};

TEST_F(LogPageTest, ARecordAcrossAReadBoundaryIsShownOnceAndOneSectionHasNoContents) {
  const uint64_t hive = Open(4);
  const std::string filler(2100, 'f');
  // Records of 2044 bytes: the fifth starts at 8176 and runs across the first 8192-byte read.
  for (int i = 0; i < 9; ++i) {
    const std::string label = "line" + std::to_string(100 + i);
    ASSERT_EQ(EntLogStringString(view_, hive, 0x01000000, label.c_str(), filler.c_str()), SVC_OK);
  }
  ASSERT_EQ(EntCloseObjectHive(view_, &object_, hive), SVC_OK);
  ASSERT_EQ(HiveFile(4).size(), 9u * 2044);
  const std::string text = Render();
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(Count(text, "line" + std::to_string(100 + i)), 1u) << i;
  }
  EXPECT_EQ(Count(text, Title(0x2800E7)), 0u) << "one section has no contents";
  EXPECT_GE(Count(text, Title(0x2800E8)), 1u);
}

TEST_F(LogPageTest, SectionsFollowThePageOrderUnderContents) {
  const uint64_t hive = Open(4);
  ASSERT_EQ(EntLogStringString(view_, hive, 0x05000000, "fifth", "v5"), SVC_OK);
  ASSERT_EQ(EntLogStringString(view_, hive, 0x01000000, "first", "v1"), SVC_OK);
  ASSERT_EQ(EntLogStringError(view_, hive, 0x03000000, 0, "job line"), SVC_OK);
  ASSERT_EQ(EntLogStringString(view_, hive, 0x11000000, "seventeenth", "never"), SVC_OK);
  ASSERT_EQ(EntLogStringString(view_, hive, 0x00000000, "zeroth", "never"), SVC_OK);
  ASSERT_EQ(EntCloseObjectHive(view_, &object_, hive), SVC_OK);
  const std::string text = Render();
  EXPECT_EQ(Count(text, Title(0x2800E7)), 1u);
  const size_t job = text.find("job line");
  const size_t first = text.find("first");
  const size_t fifth = text.find("fifth");
  ASSERT_NE(job, std::string::npos);
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(fifth, std::string::npos);
  EXPECT_LT(job, first) << "section 3 comes first";
  EXPECT_LT(first, fifth) << "section 1 before section 5, both under one title";
  EXPECT_GE(Count(text, Title(0x2800E8)), 2u);
  EXPECT_EQ(Count(text, Title(0x2800E2)), 1u) << "a status of 0 is shown as its text";
  EXPECT_EQ(Count(text, "seventeenth"), 0u);
  EXPECT_EQ(Count(text, "zeroth"), 0u);
  EXPECT_EQ(Count(Render(DTB_RENDER_OMIT_CONTENTS), Title(0x2800E7)), 0u);
}

TEST_F(LogPageTest, ADamagedRecordEndsTheWalkAndKeepsWhatCameBefore) {
  const uint64_t hive = Open(4);
  ASSERT_EQ(EntLogStringString(view_, hive, 0x01000000, "before", "ok"), SVC_OK);
  uint8_t damaged[16] = {};
  Put32(damaged, 9000);  // longer than any record
  Put32(damaged + 4, 0x01000007);
  ASSERT_EQ(
      EntWriteObjectHive(view_, &object_, hive, DTB_HIVE_APPEND_OFFSET, sizeof damaged, damaged),
      SVC_OK);
  ASSERT_EQ(EntLogStringString(view_, hive, 0x01000000, "after", "lost"), SVC_OK);
  ASSERT_EQ(EntCloseObjectHive(view_, &object_, hive), SVC_OK);
  const std::string text = Render();
  EXPECT_EQ(Count(text, "before"), 1u);
  EXPECT_EQ(Count(text, "after"), 0u);
}

}  // namespace
