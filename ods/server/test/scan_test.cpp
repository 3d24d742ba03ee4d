// Object scans: the SCAN request's replies, filled from 32 on with 32-aligned records up to
// 1 MiB, the host object's scan over every agent, drivers ended when a scan starts afresh or
// goes, and the records a driver must not hand on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "handle_int.h"
#include "obj_fixture.h"
#include "odsx_int.h"
#include "odsxbkp_int.h"
#include "sup/status.h"
#include "task_catalog.h"

namespace {

using obj_fixture::OdsTest;

// The class of the scanned container, whose driver is asked; the objects it gives carry
// kChildClass instead.
constexpr uint32_t kScanClass = 0x700;
constexpr uint32_t kChildClass = 0x701;

// A scan driver: gives `count` objects named "<prefix><n>"; may fail its next command after
// `failAfter` objects, or hand on one malformed record first.
struct Source {
  std::string prefix;
  uint32_t count = 0;
  // The default is never reached by the counts used here, so a source fails only when a test asks
  // for it.
  uint32_t failAfter = ~0u;
  uint32_t failure = 0;
  // Spoils the first two objects: number 0 gets a name without a terminator, number 1 gets class
  // 0.
  bool malformed = false;
  // Sets each object's configuration page: 1 with the driver's a (the object's number plus
  // one), 2 without.
  uint32_t configPage = 0;
};

constexpr uint32_t kPageId = 0x280C0006;
constexpr uint32_t kPageBytes = 256;

// One entry function serves all the drivers of a test, so sources and positions are kept in maps
// keyed by the instance handle. The log is shared by all drivers, which makes the order between
// them visible.
struct ScanDriver {
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::map<SVC_HANDLE, Source>& Sources() {
    static std::map<SVC_HANDLE, Source> sources;
    return sources;
  }
  // The number of the next object for each driver; a begin puts it back to 0.
  static std::map<SVC_HANDLE, uint32_t>& Next() {
    static std::map<SVC_HANDLE, uint32_t> next;
    return next;
  }
  static std::vector<std::string>& Log() {
    static std::vector<std::string> log;
    return log;
  }

  // Fills the scan's current object with the source's next one: 2 after the last.
  static uint32_t Give(SVC_HANDLE self, SVC_VARIANT* arguments) {
    // The driver writes straight into the scan's current object, which arrives as a pointer in the
    // second argument.
    auto* object = static_cast<DTBOBJECT*>(arguments[1].value.pointer);
    std::lock_guard<std::mutex> hold(Mutex());
    const Source& source = Sources()[self];
    uint32_t& next = Next()[self];
    // Looked at before the count, so a failure set at the very end wins over the end of the scan.
    // With count 5 and failAfter 1, object 0 is given and the next command answers the failure.
    if (next == source.failAfter) return source.failure;
    if (next >= source.count) return ODS_STATUS_END_OF_SCAN;
    // Clears what the previous object left, including the configuration-page words, so a source
    // with configPage 0 gives four zeros.
    std::memset(object, 0, sizeof *object);
    object->classId = kChildClass;
    object->objectId = SVC_GUID{{0x1002, 1, 0, next}};
    std::snprintf(object->name, sizeof object->name, "%s%u", source.prefix.c_str(), next);
    if (source.malformed && next == 0) std::memset(object->name, 'x', sizeof object->name);
    if (source.malformed && next == 1) object->classId = 0;
    if (source.configPage == 1) {
      // Has to come after the memset, which would wipe the words. The number is next + 1 so that
      // object 0 already differs from the 0 of the variant without it.
      EXPECT_EQ(OdsClsUpdateConfigPageEx(arguments[1].value.pointer, next + 1, kPageId, kPageBytes),
                SVC_OK);
    } else if (source.configPage == 2) {
      EXPECT_EQ(OdsClsUpdateConfigPage(arguments[1].value.pointer, kPageId, kPageBytes), SVC_OK);
    }
    // Only a given object moves the position; a failure or an end leaves it where it was.
    ++next;
    return SVC_OK;
  }

  static uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
    SVC_HANDLE self = 0;
    SUP_IGNORE_STATUS(SvcGetInstanceHandle(instance, &self));
    switch (command) {
      case IOCMD_START:
        return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
      case IOCMD_STOP:
        return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
      case IOCMD_ODS_SCAN_BEGIN: {
        {
          // The inner block lets go of the mutex before Give takes it again: it is not recursive,
          // and holding it across the call would deadlock.
          std::lock_guard<std::mutex> hold(Mutex());
          Next()[self] = 0;
          Log().push_back("begin " + Sources()[self].prefix);
        }
        // The begin already delivers the first object, so an empty source answers it with the end
        // of the scan.
        return Give(self, arguments);
      }
      case IOCMD_ODS_SCAN_NEXT:
        return Give(self, arguments);
      case IOCMD_ODS_SCAN_END: {
        std::lock_guard<std::mutex> hold(Mutex());
        Log().push_back("end " + Sources()[self].prefix);
        return SVC_OK;
      }
      default:
        return SVC_NOT_HANDLED;
    }
  }
};

// One SCAN reply taken apart. The offsets count from the start of the packet, header included, and
// the three vectors have one entry for each record.
struct Page {
  uint32_t status = 0;
  uint32_t length = 0;
  SVC_HANDLE scan = 0;
  std::vector<std::string> names;
  std::vector<uint32_t> offsets;
  std::vector<std::vector<uint32_t>> pageWords;  // other-info 0 to 3 of each record
};

class ScanTest : public OdsTest {
 protected:
  void SetUp() override {
    OdsTest::SetUp();
    if (HasFatalFailure()) return;
    // These containers are static and outlive a test; old log lines would break the comparisons of
    // whole logs.
    ScanDriver::Sources().clear();
    ScanDriver::Next().clear();
    ScanDriver::Log().clear();
    connection_ = Remote();
  }

  void TearDown() override {
    for (SVC_HANDLE instance : drivers_) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(instance));
    OdsTest::TearDown();
  }

  // A scan driver instance; with a class it is that class's driver, else an agent of the host.
  SVC_HANDLE Driver(const Source& source, uint32_t classId = 0) {
    SVC_HANDLE instance = 0;
    EXPECT_EQ(SvcAllocateVirtualInstance(0, source.prefix.c_str(), ODS_AGENT_INSTANCE_TYPE, 0,
                                         ScanDriver::Entry, &instance),
              SVC_OK);
    {
      std::lock_guard<std::mutex> hold(ScanDriver::Mutex());
      // The source is stored before the instance starts; a command arriving without one would
      // create an empty source in the map.
      ScanDriver::Sources()[instance] = source;
    }
    EXPECT_EQ(SvcStartInstance(instance, 0), SVC_OK);
    if (classId != 0) {
      EXPECT_EQ(OdsClsRegisterClass(&instance, classId), SVC_OK);
    }
    drivers_.push_back(instance);
    return instance;
  }

  // Gives a path of one component for the machine itself and of two for any other class:
  // PathTo(0x700) is the machine "host" with "container" of class 0x700 below it.
  static _tagDTBPATH PathTo(uint32_t classId) {
    _tagDTBPATH path{};
    _tagDTBCOMP host{};
    host.classId = ODS_CLASS_MACHINE;
    std::strcpy(host.name, "host");
    EXPECT_EQ(EntAppendPathComponent(&path, &host, sizeof path), SVC_OK);
    if (classId != ODS_CLASS_MACHINE) {
      _tagDTBCOMP leaf{};
      leaf.classId = classId;
      std::strcpy(leaf.name, "container");
      EXPECT_EQ(EntAppendPathComponent(&path, &leaf, sizeof path), SVC_OK);
    }
    return path;
  }

  // Packs the request, sends its body on the test's connection and unpacks every record of the
  // reply. Each call also checks that the reply's length matches the record bytes it announces.
  Page Scan(uint32_t operation, SVC_HANDLE scan, const _tagDTBPATH& path = {},
            SVC_HANDLE task = 0) {
    ODS_SCAN_REQUEST request{};
    request.operation = operation;
    request.scan = scan;
    request.task = task;
    request.path = path;
    std::vector<uint8_t> packet(uint32_t{ODS_SCAN_REQUEST_BYTES} + sizeof path);
    uint32_t length = 0;
    // Requests the packing function refuses are still sent, to see the server's own answer. In
    // that case only the operation and the scan handle are written by hand, at their places in the
    // packet, and the length is that of the fixed part.
    if (OdsPutRequest_SCAN(&request, static_cast<uint32_t>(packet.size()), packet.data(),
                           &length) != SVC_OK) {
      length = ODS_SCAN_REQUEST_BYTES;
      bytes::PutU32(packet.data() + 20, operation);
      bytes::PutU64(packet.data() + 32, scan);
    }
    // Send takes the body alone, so the packet header is cut off here.
    std::vector<uint8_t> body(packet.begin() + SVC_PACKET_HEADER_BYTES, packet.begin() + length);
    obj_fixture::Reply reply = Send(connection_, ODS_REQUEST_SCAN, body, PrvRpl_ODS_SCAN);
    Page page;
    page.status = reply.status;
    page.length = reply.length;
    ODS_SCAN_REPLY fixed{};
    EXPECT_EQ(OdsGetReply_SCAN(reply.packet.data(), reply.length, &fixed), SVC_OK);
    page.scan = fixed.scan;
    // `records` is the size of the records in bytes and `count` their number; the reply has
    // nothing after the last record.
    EXPECT_EQ(reply.length, ODS_SCAN_REPLY_FIXED_BYTES + fixed.records);
    uint32_t at = ODS_SCAN_REPLY_FIXED_BYTES;
    for (uint32_t i = 0; i < fixed.count; ++i) {
      // Noted before the read, since OdsGetScanRecord moves `at` on to the next record.
      page.offsets.push_back(at);
      DTBOBJECT object{};
      EXPECT_EQ(OdsGetScanRecord(reply.packet.data(), reply.length, &at, &object), SVC_OK);
      page.names.push_back(object.name);
      page.pageWords.push_back({object.otherInfo, object.otherInfo + 4});
    }
    return page;
  }

  SVC_HANDLE Allocate(SVC_HANDLE task = 0) {
    Page page = Scan(ODS_SCAN_ALLOCATE, 0, {}, task);
    EXPECT_EQ(page.status, SVC_OK);
    EXPECT_NE(page.scan, 0u);
    return page.scan;
  }

  // Every page of a scan until it ends; its end status in *end.
  std::vector<Page> ScanAll(SVC_HANDLE scan, const _tagDTBPATH& path, uint32_t* end) {
    // Only the first request carries the path; the following ones name the scan alone, which keeps
    // its place between replies.
    std::vector<Page> pages{Scan(ODS_SCAN_FIRST, scan, path)};
    // SVC_OK means there is more to fetch, and any other status ends the loop. The limit of 100
    // keeps a scan that never ends from hanging the test.
    while (pages.back().status == SVC_OK && pages.size() < 100) {
      pages.push_back(Scan(ODS_SCAN_NEXT, scan));
    }
    *end = pages.back().status;
    return pages;
  }

  SVC_HANDLE connection_ = 0;
  std::vector<SVC_HANDLE> drivers_;
};

// The upper bound is exclusive: Names("obj-", 0, 2) gives "obj-0" and "obj-1".
std::vector<std::string> Names(const std::string& prefix, uint32_t from, uint32_t to) {
  std::vector<std::string> names;
  for (uint32_t n = from; n < to; ++n) names.push_back(prefix + std::to_string(n));
  return names;
}

// 5,000 records do not fit one reply: each reply is full up to its last record, records stand
// 32-aligned from byte 32, and the record that did not fit opens the next reply.
TEST_F(ScanTest, RecordsThatDoNotFitOpenTheNextReply) {
  // Counted at 288 bytes each, 5,000 records take 1,440,000 bytes, more than the 1,048,576 of one
  // reply.
  Driver({"obj-", 5000}, kScanClass);
  const SVC_HANDLE scan = Allocate();
  uint32_t end = 0;
  const std::vector<Page> pages = ScanAll(scan, PathTo(kScanClass), &end);
  EXPECT_EQ(end, ODS_STATUS_END_OF_SCAN);
  ASSERT_GE(pages.size(), 2u);
  std::vector<std::string> all;
  for (const Page& page : pages) {
    for (uint32_t offset : page.offsets) EXPECT_EQ(offset % ODS_SCAN_RECORD_ALIGN, 0u);
    if (!page.offsets.empty()) {
      EXPECT_EQ(page.offsets.front(), ODS_SCAN_REPLY_FIXED_BYTES);
    }
    EXPECT_LE(page.length, 0x100000u);
    all.insert(all.end(), page.names.begin(), page.names.end());
  }
  // Full: the next record (288 bytes padded) would have reached the reply's end.
  EXPECT_GE(pages.front().length + 288u, 0x100000u - 1);
  // Compares all the pages joined together, so a record lost or doubled at the border between two
  // replies would show.
  EXPECT_EQ(all, Names("obj-", 0, 5000));
  EXPECT_EQ(Scan(ODS_SCAN_RELEASE, scan).scan, 0u);
  EXPECT_EQ(HandleCount(ODS_HANDLE_SCAN), 0u);
}

// The host object asks each agent in turn; a failing agent's part ends and the next is asked.
TEST_F(ScanTest, TheHostScanWalksEveryAgent) {
  Driver({"a-", 2});
  // Gives "broken-0" and then answers 4321. The host scan does not report that status: it still
  // sends the driver its end and goes on to "c-".
  Driver({"broken-", 5, 1, 4321});
  Driver({"c-", 1});
  const SVC_HANDLE scan = Allocate();
  uint32_t end = 0;
  const std::vector<Page> pages = ScanAll(scan, PathTo(ODS_CLASS_MACHINE), &end);
  EXPECT_EQ(end, ODS_STATUS_END_OF_SCAN);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].names, (std::vector<std::string>{"a-0", "a-1", "broken-0", "c-0"}));
  // Each agent is ended before the next one begins, the failing one included.
  EXPECT_EQ(ScanDriver::Log(), (std::vector<std::string>{"begin a-", "end a-", "begin broken-",
                                                         "end broken-", "begin c-", "end c-"}));
}

TEST_F(ScanTest, AHostWithoutAgentsScansNothing) {
  ASSERT_EQ(SvcStopAndReleaseInstance(agent_), SVC_OK);
  agent_ = 0;
  const SVC_HANDLE scan = Allocate();
  const Page page = Scan(ODS_SCAN_FIRST, scan, PathTo(ODS_CLASS_MACHINE));
  EXPECT_EQ(page.status, ODS_STATUS_END_OF_SCAN);
  EXPECT_TRUE(page.names.empty());
}

TEST_F(ScanTest, RefusedScansAnswerTheirStatus) {
  // The same scan serves all the cases below, so it must stay usable after a refusal.
  Driver({"bad-", 3, 2, 4444}, kScanClass);
  const SVC_HANDLE scan = Allocate();
  struct Case {
    // With failAfter 2 the driver gives "bad-0" and "bad-1" and then 4444. A class's own driver
    // passes its failure on to the reply next to the two records, unlike an agent in the host
    // scan.
    const char* name;
    uint32_t operation;
    _tagDTBPATH path;
    uint32_t status;
    size_t records;
  };
  const Case cases[] = {
      {"no driver for the class", ODS_SCAN_FIRST, PathTo(0x7FF), ODS_STATUS_BAD_CLASS, 0},
      {"a driver failing mid-way keeps what it gave", ODS_SCAN_FIRST, PathTo(kScanClass), 4444, 2},
      {"operation 6", 6, {}, SVC_NOT_HANDLED, 0},
      {"a path without components", ODS_SCAN_FIRST, {}, SVC_BAD_ARGUMENT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Page page = Scan(c.operation, scan, c.path);
    EXPECT_EQ(page.status, c.status);
    EXPECT_EQ(page.names.size(), c.records);
  }
}

// An unterminated name or class 0 never reaches the reply.
TEST_F(ScanTest, MalformedDriverRecordsAreDropped) {
  // Of the four objects numbers 0 and 1 are spoiled. They are left out without ending the scan, so
  // "m-2" and "m-3" still arrive.
  Source source{"m-", 4};
  source.malformed = true;
  Driver(source, kScanClass);
  const SVC_HANDLE scan = Allocate();
  const Page page = Scan(ODS_SCAN_FIRST, scan, PathTo(kScanClass));
  EXPECT_EQ(page.status, ODS_STATUS_END_OF_SCAN);
  EXPECT_EQ(page.names, (std::vector<std::string>{"m-2", "m-3"}));
}

// A scan on a task: the task's filters apply, and the task's release ends the scan first.
TEST_F(ScanTest, ATasksScanAppliesItsFiltersAndEndsWithIt) {
  // The filters have to be set up before one can be added to the task, and are taken down at the
  // end, after the task is gone.
  ASSERT_EQ(PrvInitFilters(0), SVC_OK);
  PrvOdsSetCatalogCalls(&task_catalog::kCalls);
  {
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> support(SupportInstance());
    ASSERT_EQ(support.status(), SVC_OK);
    support->objectId = SVC_GUID{{0x1002, 9, 9, 9}};
  }
  const SVC_GUID job{{0x1002, 8, 8, 8}};
  _tagDTBTKT ticket{};
  SVC_HANDLE task = 0;
  ASSERT_EQ(PrvAllocateOdsTask(0, &job, 0x55, 0x99, 0, 0, &ticket, &task), SVC_OK);
  _tagODSTSK* record = nullptr;
  ASSERT_EQ(PrvGetOdsTaskEx(task, &record), SVC_OK);
  // Added to the task record before the scan reads anything: "keep-1" is held back while its
  // neighbours pass.
  EXPECT_EQ(OdsClsAddFilter(record, ODS_FILTER_OBJECT_EXCLUDE, "keep-1", 0), SVC_OK);
  SUP_IGNORE_STATUS(PrvPutOdsTaskEx(task, &record));
  Driver({"keep-", 3}, kScanClass);
  const SVC_HANDLE scan = Allocate(task);
  const Page page = Scan(ODS_SCAN_FIRST, scan, PathTo(kScanClass));
  EXPECT_EQ(page.status, ODS_STATUS_END_OF_SCAN);
  EXPECT_EQ(page.names, (std::vector<std::string>{"keep-0", "keep-2"}));
  // No release request is sent for the scan: it is still allocated here, and the task's release
  // has to take it along, as the handle counts below show.
  EXPECT_EQ(PrvReleaseOdsTask(task, 0), SVC_OK);
  EXPECT_EQ(HandleCount(ODS_HANDLE_SCAN), 0u);
  EXPECT_EQ(HandleCount(ODS_HANDLE_TASK), 0u);
  PrvOdsSetCatalogCalls(nullptr);
  SUP_IGNORE_STATUS(PrvDeinitFilters());
}

// The configuration-page words a driver sets reach the reply with its own instance handle.
TEST_F(ScanTest, ADriversConfigurationPageReachesTheRecords) {
  // Every case has a class of its own because the drivers live until TearDown, and a class that
  // has a driver refuses another.
  const struct {
    uint32_t configPage;
    bool withA;
    uint32_t classId;  // one driver per case
  } cases[] = {{1, true, 0x710}, {2, false, 0x711}, {0, false, 0x712}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configPage);
    Source source{"page" + std::to_string(c.configPage) + "-", 3};
    source.configPage = c.configPage;
    const SVC_HANDLE driver = Driver(source, c.classId);
    const SVC_HANDLE scan = Allocate();
    const Page page = Scan(ODS_SCAN_FIRST, scan, PathTo(c.classId));
    EXPECT_EQ(page.status, ODS_STATUS_END_OF_SCAN);
    ASSERT_EQ(page.pageWords.size(), 3u);
    for (uint32_t n = 0; n < 3; ++n) {
      // The first word is the low 32 bits of the driver's handle. The driver never passes it, so
      // it is filled in on the way; for configPage 1 the second words run 1, 2, 3.
      const std::vector<uint32_t> expected =
          c.configPage == 0 ? std::vector<uint32_t>{0, 0, 0, 0}
                            : std::vector<uint32_t>{static_cast<uint32_t>(driver),
                                                    c.withA ? n + 1 : 0, kPageId, kPageBytes};
      EXPECT_EQ(page.pageWords[n], expected) << n;
    }
    EXPECT_EQ(Scan(ODS_SCAN_RELEASE, scan).scan, 0u);
  }
  EXPECT_EQ(OdsClsUpdateConfigPageEx(nullptr, 1, 2, 3), SVC_BAD_ARGUMENT);
}

// A first read on a scan that stopped mid-way ends the pending driver and starts afresh.
TEST_F(ScanTest, AFirstReadEndsThePendingDriver) {
  // Enough objects to overfill one reply, so the first read returns SVC_OK with the driver still
  // pending.
  Driver({"big-", 5000}, kScanClass);
  const SVC_HANDLE scan = Allocate();
  const Page first = Scan(ODS_SCAN_FIRST, scan, PathTo(kScanClass));
  ASSERT_EQ(first.status, SVC_OK);
  EXPECT_EQ(ScanDriver::Log(), (std::vector<std::string>{"begin big-"}));
  const Page again = Scan(ODS_SCAN_FIRST, scan, PathTo(kScanClass));
  EXPECT_EQ(ScanDriver::Log(), (std::vector<std::string>{"begin big-", "end big-", "begin big-"}));
  // Equal names mean that the second read began at object 0 again, and that the record left over
  // from the first reply was not put in front.
  EXPECT_EQ(again.names, first.names);
  EXPECT_EQ(Scan(ODS_SCAN_CLOSE, scan).status, SVC_OK);
  EXPECT_EQ(ScanDriver::Log().back(), "end big-");
}

// A scan goes with its connection's clean-up, ending its driver first.
TEST_F(ScanTest, AScanEndsWithItsConnection) {
  // The scan must be unfinished when the connection is cleaned up, otherwise its driver would have
  // been ended before.
  Driver({"gone-", 5000}, kScanClass);
  const SVC_HANDLE scan = Allocate();
  ASSERT_EQ(Scan(ODS_SCAN_FIRST, scan, PathTo(kScanClass)).status, SVC_OK);
  EXPECT_EQ(SvcCheckOwner(ODS_HANDLE_SCAN, scan, ODS_OWNER_CONNECTION, connection_), SVC_OK);
  // Runs the clean-up function over the scans this connection owns, without releasing the
  // connection itself.
  EXPECT_EQ(SvcEnumHandlesEx(ODS_HANDLE_SCAN, ODS_OWNER_CONNECTION, connection_, LclHandleCleanup),
            SVC_OK);
  EXPECT_EQ(HandleCount(ODS_HANDLE_SCAN), 0u);
  EXPECT_EQ(ScanDriver::Log().back(), "end gone-");
}

}  // namespace
