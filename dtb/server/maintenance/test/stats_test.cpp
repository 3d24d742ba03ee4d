// The usage report: the document parsed back with TinyXML (its declaration, its sections in
// order, the runs since the window began, machines, application objects and devices), catalog
// texts kept as they are, and the sending to an HTTP endpoint of the test's own: nothing while
// the switch is off or no endpoint is set, the last-sent time moved only after a 200.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbsxdrive_int.h"
#include "dbsxhive_int.h"
#include "dbsxobj_int.h"
#include "dbsxrec_int.h"
#include "dbsxstats_int.h"
#include "dbsxtsk_int.h"
#include "device_class_info.h"
#include "dtb/schedule.h"
#include "global_int.h"
#include "script_server.h"
#include "store_fixture.h"
#include "sup/datetime.h"
#include "sup/des.h"
#include "sup/identity.h"
#include "sup/macro.h"
#include "sup/memory.h"
#include "sup/timer.h"
#include "usage_int.h"

namespace {

using script_server::Server;
using store_fixture::StoreTest;

constexpr uint32_t kBackupJob = 0x340;
constexpr uint32_t kOtherJob = 0x35D;
constexpr uint32_t kMachine = 0x403;
constexpr uint32_t kNetwork = 0x401;
constexpr uint32_t kWorkgroup = 0x402;
constexpr uint32_t kTape = 0x251;
constexpr uint32_t kDevicesContainer = 0x405;
constexpr uint32_t kDeleted = 0x400;
constexpr uint32_t kSqlDatabase = 0x622;
// Start of the report window in seconds, used by the tests that build the document directly. Run
// times are given relative to it, so kWindow - 10 lies just before the window and kWindow + 95
// inside it.
constexpr uint32_t kWindow = 1000000;
constexpr const char* kOk = "HTTP/1.0 200 OK\r\n\r\n";

// Keeps document order and repeated names, so comparing the result with a list checks order,
// completeness and duplicates at once. Text nodes and comments are skipped. The element must not
// be null.
std::vector<std::string> ChildNames(const TiXmlElement* element) {
  std::vector<std::string> names;
  for (const TiXmlElement* child = element->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement())
    names.push_back(child->Value());
  return names;
}

// A missing child and a child without text both give the empty string, so a test that must tell
// them apart has to check ChildNames. With repeated children only the first is read.
std::string TextOf(const TiXmlElement* element, const char* name) {
  const TiXmlElement* child = element->FirstChildElement(name);
  return child != nullptr && child->GetText() != nullptr ? child->GetText() : "";
}

// Direct children only, in document order. The pointers belong to the TiXmlDocument and are valid
// only as long as it lives and is not parsed again.
std::vector<const TiXmlElement*> All(const TiXmlElement* parent, const char* name) {
  std::vector<const TiXmlElement*> found;
  for (const TiXmlElement* child = parent->FirstChildElement(name); child != nullptr;
       child = child->NextSiblingElement(name))
    found.push_back(child);
  return found;
}

// The report as the endpoint received it: the body's hex digits deciphered, blanks stripped.
std::string Deciphered(const std::string& request) {
  // The first blank line ends the HTTP headers, and the 4 skips its two line ends. A request
  // without one leaves hex empty, so the result is an empty text and the later parse fails.
  const size_t at = request.find("\r\n\r\n");
  std::string hex = at == std::string::npos ? "" : request.substr(at + 4);
  std::string text;
  const auto* key = reinterpret_cast<const uint8_t*>(PRV_STATS_DEFAULT_KEY);
  // Sixteen hex digits make one 8-byte block, and a shorter tail is not read: 40 digits give
  // blocks at 0 and 16, and the last 8 digits are ignored.
  for (size_t i = 0; i + 16 <= hex.size(); i += 16) {
    uint8_t block[8];
    uint8_t plain[8];
    for (int b = 0; b < 8; ++b)
      block[b] = static_cast<uint8_t>(std::stoul(hex.substr(i + 2 * b, 2), nullptr, 16));
    // Each block is deciphered on its own, with nothing carried over from the one before, so the
    // plain blocks can simply be appended in order.
    SvcDecryptDes(key, block, plain);
    text.append(reinterpret_cast<const char*>(plain), 8);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Every drive counts as registered and ready, as a node's registration would leave it.
uint32_t Ready(const SVC_GUID*, bool) {
  return SVC_OK;
}
uint32_t Cleared(const SVC_GUID*) {
  return SVC_OK;
}
// The registry callbacks take no context argument, so the fixture passes its class information
// handle to StandAlone through this global. It is 0 outside a test.
SVC_HANDLE g_classInfo = 0;
// The class comes from the object's own primary record, so a device added by a test is described
// with the class it was added under. The facts are filled in whatever the read returns, and the
// read's status is passed back.
uint32_t StandAlone(const SVC_GUID* driveId, DTB_DEVICE_FACTS* facts) {
  *facts = DTB_DEVICE_FACTS{};
  DTBOBJ_PRI primary{};
  const uint32_t status = DtbClsReadPrimary(&DtbGlobals().globalRequest, driveId, &primary);
  facts->classId = primary.classId;
  facts->ready = 1;
  facts->classInfo = g_classInfo;
  return status;
}
// The registration keeps using this table after SetUp returns, so it must have static storage,
// which a constant at namespace scope has.
constexpr DTB_DEVICE_REGISTRY kReady{Ready, Cleared, StandAlone};

// Fixture for all the report tests. It builds a small catalog tree, points the well-known ids at
// it and registers a device registry that calls every drive ready. The helpers write catalog data
// in its stored byte layout, each under its own database guard, and Build and SendNow then run the
// code under test on that data.
class StatsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // tree would be built on a store that did not open.
    if (HasFatalFailure()) return;
    // The switch and the server address are process-wide and the tests overwrite them, so both are
    // saved here and put back in TearDown. Otherwise one test's endpoint would leak into the next.
    switchWas_ = SvcGetOEMDataEx()->usageStatistics;
    std::memcpy(serverWas_, SvcGetGlobalDataEx()->statisticsServer, sizeof serverWas_);
    // The tree is root, Network, Lab, Storage host, Devices. The storage host is itself a machine,
    // so it shows up in the machine section of every document built here.
    network_ = Add(root_, kNetwork, "Network");
    const SVC_GUID lab = Add(network_, kWorkgroup, "Lab");
    devices_ = Add(Add(lab, kMachine, "Storage host"), kDevicesContainer, "Devices");
    DtbWellKnownIds().network = network_;
    DtbWellKnownIds().root = root_;
    classInfo_ = std::make_unique<device_class_info::Held>();
    g_classInfo = classInfo_->handle();
    // Registered last, once g_classInfo holds a valid handle, so StandAlone cannot be asked for
    // facts before it can answer.
    PrvSetDeviceRegistry(&kReady);
  }

  void TearDown() override {
    // The reverse of SetUp: first the callbacks are withdrawn, then the handle is cleared, and
    // only then is the object that owns it destroyed.
    PrvSetDeviceRegistry(nullptr);
    g_classInfo = 0;
    classInfo_.reset();
    SvcGetOEMDataEx()->usageStatistics = switchWas_;
    std::memcpy(SvcGetGlobalDataEx()->statisticsServer, serverWas_, sizeof serverWas_);
    DtbWellKnownIds().network = SVC_GUID{};
    DtbWellKnownIds().devices = SVC_GUID{};
    DtbWellKnownIds().root = SVC_GUID{};
    StoreTest::TearDown();
  }

  static void SetEndpoint(const std::string& address) {
    // Writes straight into the global buffer, bounded by its size. A longer address would be cut
    // short but still terminated.
    std::snprintf(SvcGetGlobalDataEx()->statisticsServer,
                  sizeof SvcGetGlobalDataEx()->statisticsServer, "%s", address.c_str());
  }

  // The document of the window from `from`, parsed back.
  void Build(uint32_t from, TiXmlDocument* document) {
    char* text = nullptr;
    // The devices container is a well-known id only while the document is built. It is reset
    // before the first assertion, because a failing ASSERT returns at once and would leave it set.
    DtbWellKnownIds().devices = devices_;
    const uint32_t status = LclBuildStatsString(&text, from);
    DtbWellKnownIds().devices = SVC_GUID{};
    ASSERT_EQ(status, SVC_OK);
    ASSERT_NE(text, nullptr);
    // The builder hands over ownership of the text. It is copied into text_ so that the tests can
    // also search the raw document, then released with SvcReleaseMemory, the library's own release
    // call.
    text_ = text;
    EXPECT_EQ(SvcReleaseMemory(text), SVC_OK);
    // A failed parse is fatal only to Build itself, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test too.
    document->Parse(text_.c_str());
    ASSERT_FALSE(document->Error()) << document->ErrorDesc() << "\n" << text_;
  }

  // Gives null when the document has no root or the section is missing.
  const TiXmlElement* Section(TiXmlDocument* document, const char* name) {
    const TiXmlElement* root = document->RootElement();
    return root != nullptr ? root->FirstChildElement(name) : nullptr;
  }

  // Reads the record, adds the flag and writes it back under one guard, so the other flags are
  // kept and no change can slip in between. The object stays in the catalog and is only marked.
  void MarkDeleted(const SVC_GUID& id) {
    DTBOBJ_PRI primary{};
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsReadPrimary(&engine_, &id, &primary), SVC_OK);
    primary.flags |= kDeleted;
    EXPECT_EQ(DtbClsWritePrimary(&engine_, &id, &primary), SVC_OK);
  }

  // The word is an index into the object's information: the machine test sets word 5 and reads it
  // back as OSType, and word 15 as OSVersion.
  void SetInfo(const SVC_GUID& id, uint32_t word, uint32_t value) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsUpdateObjectInfo(&engine_, &id, word, value), SVC_OK);
  }

  void PutProperty(const SVC_GUID& id, uint32_t property, const std::vector<uint8_t>& data) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsPutProperty(&engine_, &id, property, static_cast<uint32_t>(data.size()),
                                DTB_OPTION_UNCHECKED, data.data()),
              SVC_OK)
        << std::hex << property;
  }

  // Start and end are in seconds. The four counts and sizes share one order: selected, completed,
  // failed, not attempted. In the tests, flags 0x20 yield the counts alone and 0x30 the counts
  // with their sizes.
  struct Run {
    uint32_t code, start, end, flags;
    uint32_t counts[4];
    uint64_t sizes[4];
  };

  // Stores the runs as a job's history hive: a header, then one fixed-size entry per run. At least
  // one run is needed, because the header's first word is the index of the last entry, size minus
  // one. Two runs give 1 and 2 in the header.
  void WriteRuns(const SVC_GUID& job, const std::vector<Run>& runs) {
    // The vector starts out zeroed, so entry bytes not written below, such as 0 to 15 and 24 to
    // 27, are stored as zero.
    std::vector<uint8_t> hive(DTB_HISTORY_HEADER_BYTES + DTB_HISTORY_ENTRY_BYTES * runs.size());
    bytes::PutU32(hive.data(), static_cast<uint32_t>(runs.size()) - 1);
    bytes::PutU32(hive.data() + 4, static_cast<uint32_t>(runs.size()));
    for (size_t i = 0; i < runs.size(); ++i) {
      uint8_t* entry = hive.data() + DTB_HISTORY_HEADER_BYTES + DTB_HISTORY_ENTRY_BYTES * i;
      bytes::PutU32(entry + 16, runs[i].code);
      bytes::PutU32(entry + 20, runs[i].start);
      bytes::PutU32(entry + 28, runs[i].end);
      bytes::PutU32(entry + 32, runs[i].flags);
      for (int p = 0; p < 4; ++p) {
        // Each group takes 12 bytes, a 4-byte count followed by an 8-byte size. For the failed
        // runs, p = 2, the count is at 60 and the size at 64.
        bytes::PutU32(entry + 36 + 12 * p, runs[i].counts[p]);
        bytes::PutU64(entry + 40 + 12 * p, runs[i].sizes[p]);
      }
    }
    SVC_HANDLE handle = 0;
    // One guard spans open, write and close, so the handle is never used outside the lock.
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    const uint32_t opened =
        DtbClsOpenHive(&engine_, &job, DTB_HISTORY_HIVE, DTB_TASK_STATUS_OPEN, &handle);
    // Fatal, because without an open hive there is no handle to write to or close.
    ASSERT_EQ(opened, SVC_OK) << "task status hive";
    uint32_t length = static_cast<uint32_t>(hive.size());
    EXPECT_EQ(DtbClsWriteHive(&engine_, handle, 0, &length, hive.data()), SVC_OK);
    EXPECT_EQ(DtbClsCloseHive(&engine_, handle), SVC_OK);
  }

  SVC_GUID AddDevice(const char* name, uint64_t written, uint64_t read, const char* vendor) {
    const SVC_GUID id = Add(devices_, kTape, name);
    std::vector<uint8_t> totals(48);
    // Bytes written are at offset 8 of the totals and bytes read at 24. The rest stays zero.
    bytes::PutU64(totals.data() + 8, written);
    bytes::PutU64(totals.data() + 24, read);
    PutProperty(id, 0x10700, totals);
    std::vector<uint8_t> identity(38);
    // The vendor takes bytes 12 to 19. strncpy adds no terminator to a name of 8 or more
    // characters, so the zero already at byte 20 ends it. The product follows at 21 with up to 16
    // bytes, and byte 37 ends that.
    std::strncpy(reinterpret_cast<char*>(identity.data()) + 12, vendor, 8);
    std::strncpy(reinterpret_cast<char*>(identity.data()) + 21, "ULT3580", 16);
    // A configuration property holds what the device's driver accepted: stored as it is.
    DTB_PUT_CALL call{};
    call.request = &engine_;
    call.objectId = &id;
    call.propertyId = 0x80F0251;
    call.length = static_cast<uint32_t>(identity.size());
    call.data = identity.data();
    {
      const PrvDatabaseGuard lock;
      // EXPECT and not ASSERT, since this method returns a value and GoogleTest's fatal assertions
      // work only in functions returning void.
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsPutPersistentProperty(&call), SVC_OK);
    }
    return id;
  }

  // Reads the time from the root object. The tests take 0 to mean that no report has been sent
  // yet.
  uint32_t LastSent() {
    uint8_t stored[4] = {};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetProperty(&engine_, &root_, DTB_ROOT_STATS_LAST_SENT, 4, 0, stored),
                SVC_OK);
    }
    return bytes::GetU32(stored);
  }

  uint32_t SendNow() {
    uint32_t status = 0;
    {
      // DtbClsSendStats is called with the database guard held. The inner block releases it before
      // returning, so LastSent can take its own afterwards.
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = DtbClsSendStats();
    }
    return status;
  }

  uint32_t switchWas_ = 0;
  std::unique_ptr<device_class_info::Held> classInfo_;
  char serverWas_[GLOBAL_NAME_BYTES] = {};
  SVC_GUID network_{};
  SVC_GUID devices_{};
  // The raw text of the last document built, for checks on whitespace and escaping that parsing
  // would hide.
  std::string text_;
};

TEST_F(StatsTest, TheDocumentHasTheDeclarationAndTheSectionsInOrder) {
  TiXmlDocument document;
  ASSERT_NO_FATAL_FAILURE(Build(kWindow, &document));
  const TiXmlDeclaration* declaration = document.FirstChild()->ToDeclaration();
  ASSERT_NE(declaration, nullptr);
  EXPECT_STREQ(declaration->Version(), "1.2");
  EXPECT_STREQ(declaration->Encoding(), "utf-8");
  EXPECT_STREQ(declaration->Standalone(), "");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // runs on the raw text because the parser does not keep the line breaks and tabs.
  EXPECT_EQ(text_.rfind("<?xml version=\"1.2\" encoding=\"utf-8\" ?>\n<QTVStatistics>\n\t<", 0), 0u)
      << text_;
  const TiXmlElement* root = document.RootElement();
  ASSERT_STREQ(root->Value(), "QTVStatistics");
  EXPECT_EQ(ChildNames(root),
            (std::vector<std::string>{"BasicInformation", "JobStatistics", "DatabaseInformation",
                                      "MachineStatistics", "DeviceStatistics"}));

  const TiXmlElement* basic = Section(&document, "BasicInformation");
  EXPECT_EQ(ChildNames(basic),
            (std::vector<std::string>{
                "lastUpdateTime", "Version", "DatabaseCreated", "DatabaseCreationDate", "AgeInDays",
                "DatabaseCreationVersion", "UptimeInDays", "lngId", "OS", "osproc", "OSVersion"}));
  EXPECT_EQ(TextOf(basic, "lastUpdateTime"), std::to_string(kWindow));
  // The report's own texts are expanded, the language macro without regard to case.
  for (const char* macro : {"$verinfowithbuild$", "$lngid$", "$os$", "$osproc$"}) {
    char expanded[256];
    std::snprintf(expanded, sizeof expanded, "%s", macro);
    ASSERT_EQ(SvcExpandString(sizeof expanded, expanded), SVC_OK);
    // Proves that the macro really was replaced. Without it, a report that left the macro as it
    // stood could match an expansion that did nothing.
    EXPECT_NE(std::string(expanded), macro);
    const char* element = std::string(macro) == "$verinfowithbuild$" ? "Version"
                          : std::string(macro) == "$lngid$"          ? "lngId"
                          : std::string(macro) == "$os$"             ? "OS"
                                                                     : "osproc";
    EXPECT_EQ(TextOf(basic, element), expanded) << macro;
  }

  const TiXmlElement* files = Section(&document, "DatabaseInformation");
  EXPECT_EQ(ChildNames(files),
            (std::vector<std::string>{"FileControl", "FileObject", "FileProperty", "FileInstance",
                                      "IndexObject", "IndexProperty"}));
  for (const TiXmlElement* file = files->FirstChildElement(); file != nullptr;
       file = file->NextSiblingElement()) {
    EXPECT_EQ(ChildNames(file),
              (std::vector<std::string>{"needsRepair", "phyReads", "phyWrites", "cacheHits",
                                        "cacheMisses", "recordFiles", "deletedRecords",
                                        "activeRecords", "allocatedRecords"}))
        << file->Value();
  }
}

TEST_F(StatsTest, RunsEndedBeforeTheWindowAreLeftOutAndFlagsChooseTheFigures) {
  const SVC_GUID backup = Add(home_, kBackupJob, "Nightly");
  const SVC_GUID other = Add(home_, kOtherJob, "Copy");
  // The end time decides, not the start. The first run ended 10 seconds before the window and is
  // dropped. The second began 5 seconds before it but ended 95 seconds in, so it stays, with a
  // duration of 95 + 5 = 100 seconds.
  WriteRuns(backup, {{1, kWindow - 500, kWindow - 10, 0x30, {1, 2, 3, 4}, {10, 20, 30, 40}},
                     {66, kWindow - 5, kWindow + 95, 0x20, {5, 6, 7, 8}, {50, 60, 70, 80}}});
  WriteRuns(other, {{0, kWindow, kWindow + 61, 0x30, {1, 2, 3, 4}, {10, 20, 30, 40}}});
  TiXmlDocument document;
  ASSERT_NO_FATAL_FAILURE(Build(kWindow, &document));
  const std::vector<const TiXmlElement*> jobs = All(Section(&document, "JobStatistics"), "Job");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(TextOf(jobs[0], "Type"), "0x340");
  const std::vector<const TiXmlElement*> runs = All(jobs[0], "Status");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_STREQ(runs[0]->Attribute("taskStartTime"), std::to_string(kWindow - 5).c_str());
  EXPECT_EQ(
      ChildNames(runs[0]),
      (std::vector<std::string>{"completionCode", "DurationInSeconds", "Duration", "selectedCount",
                                "completedCount", "failedCount", "notAttemptedCount"}));
  EXPECT_EQ(TextOf(runs[0], "completionCode"), "66");
  EXPECT_EQ(TextOf(runs[0], "DurationInSeconds"), "100");
  EXPECT_EQ(TextOf(runs[0], "notAttemptedCount"), "8");

  EXPECT_EQ(TextOf(jobs[1], "Type"), "0x35d");
  const std::vector<const TiXmlElement*> both = All(jobs[1], "Status");
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(
      ChildNames(both[0]),
      (std::vector<std::string>{"completionCode", "DurationInSeconds", "Duration", "selectedCount",
                                "selectedSize", "completedCount", "completedSize", "failedCount",
                                "failedSize", "notAttemptedCount", "failedSize"}));
  const std::vector<const TiXmlElement*> failedSizes = All(both[0], "failedSize");
  ASSERT_EQ(failedSizes.size(), 2u);
  EXPECT_STREQ(failedSizes[0]->GetText(), "30");
  EXPECT_STREQ(failedSizes[1]->GetText(), "40");  // the not-attempted size
}

TEST_F(StatsTest, ABackupJobsScheduleGivesItsQueueAndSetGroups) {
  const SVC_GUID backup = Add(home_, kBackupJob, "Nightly");
  std::vector<uint8_t> queue(DTB_QUEUE_BYTES);
  bytes::PutU32(queue.data() + 4, 3);
  bytes::PutU32(queue.data() + 64, 0x11);
  bytes::PutU32(queue.data() + 68, 2);
  // The set groups begin at byte 72 and take 32 bytes each, so group 5 is at 72 + 160 = 232. Its
  // first three words are enable, backup type and number of sets.
  bytes::PutU32(queue.data() + 72 + 32 * 5, 1);
  bytes::PutU32(queue.data() + 72 + 32 * 5 + 4, 7);
  bytes::PutU32(queue.data() + 72 + 32 * 5 + 8, 4);
  PutProperty(backup, DTB_PRP_QUEUE, queue);
  TiXmlDocument document;
  ASSERT_NO_FATAL_FAILURE(Build(kWindow, &document));
  const TiXmlElement* job = Section(&document, "JobStatistics")->FirstChildElement("Job");
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(TextOf(job, "queueType"), "3");
  EXPECT_EQ(TextOf(job, "rotationFlags"), "17");
  EXPECT_EQ(TextOf(job, "rotationType"), "2");
  const std::vector<const TiXmlElement*> sets = All(job, "set");
  // All eight groups are reported, including those left at zero, which is why group 0 can be
  // checked for enable 0 below.
  ASSERT_EQ(sets.size(), 8u);
  EXPECT_STREQ(sets[5]->Attribute("eventType"), "5");
  EXPECT_STREQ(sets[5]->Attribute("enable"), "1");
  EXPECT_STREQ(sets[5]->Attribute("backupType"), "7");
  EXPECT_STREQ(sets[5]->Attribute("numberSets"), "4");
  EXPECT_STREQ(sets[0]->Attribute("enable"), "0");
}

TEST_F(StatsTest, MachinesShowTheirApplicationObjectsOnlyWhileActive) {
  const SVC_GUID office = Add(network_, kWorkgroup, "Office");
  const SVC_GUID alpha = Add(office, kMachine, "alpha");
  const SVC_GUID beta = Add(network_, kMachine, "beta");
  SetInfo(alpha, 5, 8);
  SetInfo(alpha, 15, 0x60A);
  std::vector<uint8_t> os(136);
  std::strcpy(reinterpret_cast<char*>(os.data()), "$product$ <b>");
  // The text has the first 128 bytes and the size the last 8. The value is above 4294967295, so a
  // size cut to 32 bits on its way to the report would show.
  bytes::PutU64(os.data() + 128, 5000000000ull);
  PutProperty(alpha, 0x2001022F, os);
  // Of alpha's three children only this one should be reported: the next is marked deleted and the
  // third is not of an application class.
  Add(alpha, kSqlDatabase, "Payroll");
  MarkDeleted(Add(alpha, kSqlDatabase, "Deleted database"));
  Add(alpha, 0x230, "Not an application");
  Add(beta, kSqlDatabase, "On a deleted machine");
  MarkDeleted(beta);

  TiXmlDocument document;
  ASSERT_NO_FATAL_FAILURE(Build(kWindow, &document));
  const std::vector<const TiXmlElement*> machines =
      All(Section(&document, "MachineStatistics"), "Machine");
  ASSERT_EQ(machines.size(), 3u);  // with the storage host
  const TiXmlElement* a = nullptr;
  const TiXmlElement* deleted = nullptr;
  for (const TiXmlElement* machine : machines) {
    // No order of machines is assumed. Alpha is recognised by the OSType it was given and beta by
    // being inactive.
    if (TextOf(machine, "OSType") == "8") a = machine;
    if (TextOf(machine, "Active") == "FALSE") deleted = machine;
  }
  ASSERT_NE(a, nullptr);
  ASSERT_NE(deleted, nullptr);
  EXPECT_EQ(TextOf(a, "OSType"), "8");
  EXPECT_EQ(TextOf(a, "OSVersion"), "0x60a");
  EXPECT_EQ(TextOf(a, "osIssue"), "$product$ <b>") << "catalog texts go in as they are";
  EXPECT_EQ(TextOf(a, "highestAllocSize"), "5000000000");
  EXPECT_EQ(TextOf(a, "Active"), "TRUE");
  const std::vector<const TiXmlElement*> objects = All(a, "Object");
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_STREQ(objects[0]->Attribute("classId"), "0x622");
  EXPECT_STREQ(objects[0]->Attribute("dataSize"), "0");
  // The parser turns entities back into characters, so only the raw text can show that the angle
  // brackets were escaped.
  EXPECT_NE(text_.find("&lt;b&gt;"), std::string::npos);

  // Beta's database is not marked deleted itself. It is left out because its machine is.
  EXPECT_TRUE(All(deleted, "Object").empty());
}

TEST_F(StatsTest, DevicesWithoutTrafficAreLeftOut) {
  AddDevice("Idle", 0, 0, "IDLE");
  // 1 << 20 is the 1048576 expected below. The vendor has nine characters, one more than the field
  // holds, and looks like a macro, so it also shows that device texts are not expanded.
  AddDevice("Busy", 1u << 20, 3, "$product$");
  TiXmlDocument document;
  ASSERT_NO_FATAL_FAILURE(Build(kWindow, &document));
  const std::vector<const TiXmlElement*> devices =
      All(Section(&document, "DeviceStatistics"), "Device");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_STREQ(devices[0]->Attribute("classId"), "0x251");
  EXPECT_STREQ(devices[0]->Attribute("vendorId"), "$product");  // 8 bytes and the terminator
  EXPECT_STREQ(devices[0]->Attribute("productId"), "ULT3580");
  EXPECT_STREQ(devices[0]->Attribute("totalSizeWrite"), "1048576");
  EXPECT_STREQ(devices[0]->Attribute("totalSizeRead"), "3");
  EXPECT_STREQ(devices[0]->Attribute("InLoader"), "FALSE");
}

// ---- Sending ----

TEST_F(StatsTest, WhileSwitchedOffThereIsNoTimerAndNothingIsSent) {
  Server server(1, script_server::HttpAnswering({kOk}));
  SetEndpoint(server.address());
  SvcGetOEMDataEx()->usageStatistics = 0;
  // The manager is taken down and started again after the switch is changed, so that its start
  // sees the new value.
  EXPECT_EQ(PrvDtbDeinitStatsManager(), SVC_OK);
  ASSERT_EQ(PrvDtbInitStatsManager(nullptr), SVC_OK);
  EXPECT_EQ(PrvDtbStatsTimer(), 0u);
  EXPECT_EQ(SendNow(), uint32_t{DTB_STATUS_STATS_OFF});
  server.Stop();
  EXPECT_EQ(server.accepted(), 0u);
  EXPECT_EQ(LastSent(), 0u);
}

TEST_F(StatsTest, NothingIsSentToAnEmptyEndpoint) {
  EXPECT_STREQ(SvcGetOEMDataEx()->statisticsServerDefault, "");
  SetEndpoint("");
  EXPECT_EQ(SendNow(), uint32_t{SVC_NOT_HANDLED});
  EXPECT_EQ(LastSent(), 0u);
}

TEST_F(StatsTest, TheLastSentTimeMovesOnlyAfterA200) {
  {
    Server refusing(1, script_server::HttpAnswering({"HTTP/1.0 500 Oops\r\n\r\n"}));
    SetEndpoint(refusing.address());
    EXPECT_EQ(SendNow(), uint32_t{SVC_STATS_REFUSED});
    refusing.Finish();
    // The endpoint did receive the report, so the unchanged time below comes from the refusal and
    // not from a call that was never made.
    EXPECT_EQ(refusing.records().size(), 1u);
    EXPECT_EQ(LastSent(), 0u);
  }
  Server server(1, script_server::HttpAnswering({kOk}));
  SetEndpoint(server.address());
  uint32_t before = 0;
  // Taken before sending, so that this time and the stored one bracket the moment of the call.
  ASSERT_EQ(SvcGetTime(&before), SVC_OK);
  EXPECT_EQ(SendNow(), SVC_OK);
  server.Finish();
  ASSERT_EQ(server.records().size(), 1u);
  EXPECT_EQ(server.records()[0].rfind("POST /cgi-bin/stats.cgi?", 0), 0u);
  const uint32_t sent = LastSent();
  EXPECT_GE(sent, before);

  // The first report after installation covers the last seven days.
  TiXmlDocument document;
  document.Parse(Deciphered(server.records()[0]).c_str());
  ASSERT_FALSE(document.Error()) << document.ErrorDesc();
  const TiXmlElement* basic = document.RootElement()->FirstChildElement("BasicInformation");
  ASSERT_NE(basic, nullptr);
  const uint32_t from = static_cast<uint32_t>(std::stoul(TextOf(basic, "lastUpdateTime")));
  // The window start is the sending time less the window length, and the sending time lies between
  // before and sent. With 4998 and 5000, it must be from 4998 to 5000 less that length.
  EXPECT_GE(from, before - DTB_STATS_WINDOW_S);
  EXPECT_LE(from, sent - DTB_STATS_WINDOW_S);
}

TEST_F(StatsTest, TheTimerSendsWhenDue) {
  Server server(1, script_server::HttpAnswering({kOk}));
  SetEndpoint(server.address());
  SvcGetOEMDataEx()->usageStatistics = 1;
  EXPECT_EQ(PrvDtbDeinitStatsManager(), SVC_OK);
  ASSERT_EQ(PrvDtbInitStatsManager(nullptr), SVC_OK);
  const SVC_HANDLE timer = PrvDtbStatsTimer();
  ASSERT_NE(timer, 0u);
  uint32_t frequency = 0;
  ASSERT_EQ(SvcGetTimerFrequency(timer, &frequency), SVC_OK);
  EXPECT_EQ(frequency, uint32_t{DTB_STATS_FIRST_DELAY_MS});
  // A last service time of 0 makes the timer overdue at once, so the test need not wait out the
  // first delay.
  ASSERT_EQ(SvcSetTimerLastServiceTime(timer, 0), SVC_OK);
  server.Finish();
  ASSERT_EQ(server.records().size(), 1u);
  EXPECT_EQ(PrvDtbDeinitStatsManager(), SVC_OK);  // waits for the call to finish
  // Read only after the manager has stopped, because the time is stored after the answer arrives
  // and could still be missing when the server is done.
  EXPECT_NE(LastSent(), 0u);
}

}  // namespace
