// The directory agent on a Windows 2000 domain controller world: its probe, the object listed
// while the directory is online, the bundle of one EDB run with the expiry token in the object's
// tags, the restore in the directory's restore mode taking effect at its next start, the refusals
// of damaged bundles and tokens, and the operator's alert at the start of a restore task.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "acd_int.h"
#include "bndfmt.h"
#include "catalog_fixture.h"
#include "global_int.h"
#include "ods/classdrv.h"
#include "osux_fixture.h"
#include "oswin_int.h"
#include "sup/bytes.h"
#include "sup/identity.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sysstate_world.h"
#include "thread_int.h"
#include "w32sim/ntdsbcli.h"
#include "w32sim/world.h"

namespace {

using sysstate_world::SysStateTest;
namespace fs = std::filesystem;

constexpr char16_t kDirectory[] = u"NTDS";
constexpr char16_t kDatabase[] = u"ntds";
constexpr char kDit[] = "Windows/NTDS/ntds.dit";
constexpr char kParameters[] = "SYSTEM\\CurrentControlSet\\Services\\Ntds\\Parameters";
constexpr size_t kEdbAt = bnd::kBeginBytes + bnd::kSectionBytes;

// UTF-16LE bytes of a text, with its terminator.
std::string Utf16(const std::string& text) {
  std::string out;
  for (const char c : text + '\0') out += {c, '\0'};
  return out;
}

std::string U32(uint32_t value) {
  std::string out(4, '\0');
  bytes::PutU32(reinterpret_cast<uint8_t*>(out.data()), value);
  return out;
}

std::string U64(uint64_t value) {
  return U32(static_cast<uint32_t>(value)) + U32(static_cast<uint32_t>(value >> 32));
}

// An EDB file record as the run carries it: header 21, name, bytes.
std::string FileRecord(char16_t type, const std::string& name, const std::string& bytes) {
  const std::string wide = Utf16(name);
  return std::string(
             "\xFF"
             "FIL",
             4) +
         U64(bytes.size()) + std::string(1, char(type)) + std::string(4, '\0') +
         U32(static_cast<uint32_t>(wide.size())) + wide + bytes;
}

// The raw attributes of a buffer list (the streams beside the bundle's), each tag with its data.
std::vector<std::pair<uint32_t, std::string>> Attributes(
    const std::vector<obj_fixture::Buffer>& buffers) {
  std::string raw;
  for (const obj_fixture::Buffer& buffer : buffers)
    if (buffer.header.logStrId != 1) raw += buffer.data;
  std::vector<std::pair<uint32_t, std::string>> tags;
  for (size_t at = 0; at + 8 <= raw.size();) {
    const auto* head = reinterpret_cast<const uint8_t*>(raw.data() + at);
    const uint32_t length = bytes::GetU32(head + 4);
    tags.emplace_back(bytes::GetU32(head), raw.substr(at + 8, length));
    at += 8 + ((length + 3) & ~size_t{3});
  }
  return tags;
}

class AcdTest : public SysStateTest {
 protected:
  AcdTest() : SysStateTest(PrvAcdModule(), "acd") {}

  void SetUp() override {
    SysStateTest::SetUp();
    if (HasFatalFailure()) return;
    identity_ = const_cast<oswin::WindowsIdentity*>(&oswin::Identity());
    controller_ = identity_->domainController;
    W32SIM_DIRECTORY directory{};
    directory.registryValues = TRUE;
    ASSERT_EQ(W32SimAddDirectory(&directory), ERROR_SUCCESS);
    SetController(true);
    Change(0, "directory base");
    flags_ = SvcGetGlobalDataEx()->startFlags.load();
  }
  void TearDown() override {
    if (identity_ != nullptr) identity_->domainController = controller_;
    SvcGetGlobalDataEx()->startFlags.store(flags_);
    acd::SetAlertCalls(nullptr);
    SysStateTest::TearDown();
  }
  void SetController(bool on) { identity_->domainController = on ? 1 : 0; }
  void Recovery(bool on) {
    SvcGetGlobalDataEx()->startFlags.store(on ? (flags_ | SVC_START_DR_MODE)
                                              : (flags_ & ~uint32_t{SVC_START_DR_MODE}));
  }
  void Change(uint64_t offset, const std::string& bytes) {
    ASSERT_EQ(W32SimEseWrite(kDirectory, kDatabase, 0, offset, bytes.data(),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
  }
  std::string Host(const std::string& relative) const {
    return sysstate_world::ReadHost(C(relative));
  }
  // A backup opened with these flags: its buffers and end status.
  std::vector<obj_fixture::Buffer> BackupWith(uint32_t flags, uint32_t* end) {
    SVC_HANDLE object = 0;
    EXPECT_EQ(Allocate(connection_, &object), SVC_OK);
    const uint32_t opened =
        Open(connection_, object, ODS_OPEN_BACKUP, ObjectPath(acd::kClass), 0, flags);
    std::vector<obj_fixture::Buffer> buffers;
    if (opened == SVC_OK) {
      buffers = ReadAll(connection_, object, end);
      SUP_IGNORE_STATUS(Close(connection_, object));
    } else {
      *end = opened;
    }
    EXPECT_EQ(Release(connection_, object), SVC_OK);
    return buffers;
  }
  std::vector<obj_fixture::Buffer> GoodBackup() {
    uint32_t end = 0;
    std::vector<obj_fixture::Buffer> buffers = Backup(acd::kClass, &end);
    EXPECT_EQ(end, 3085u);
    return buffers;
  }
  std::vector<uint64_t> Sizes() {
    std::vector<uint64_t> sizes;
    for (const DTBOBJECT& object : ScanContainer()) {
      EXPECT_EQ(object.classId, acd::kClass);
      sizes.push_back((uint64_t{object.dataSizeHigh} << 32) | object.dataSizeLow);
    }
    return sizes;
  }

  // The buffers with their attributes replaced by `tags`.
  static std::vector<obj_fixture::Buffer> WithAttributes(
      const std::vector<obj_fixture::Buffer>& buffers,
      const std::vector<std::pair<uint32_t, std::string>>& tags) {
    std::string raw;
    for (const auto& [tag, data] : tags) {
      raw += U32(tag) + U32(static_cast<uint32_t>(data.size())) + data;
      raw.resize((raw.size() + 3) & ~size_t{3}, '\0');
    }
    std::vector<obj_fixture::Buffer> out;
    obj_fixture::Buffer attributes;
    attributes.data = raw;
    attributes.header = Header(0, 0, raw);
    out.push_back(attributes);
    for (const obj_fixture::Buffer& buffer : buffers)
      if (buffer.header.logStrId == 1) out.push_back(buffer);
    return out;
  }

  oswin::WindowsIdentity* identity_ = nullptr;
  uint32_t controller_ = 0;
  uint32_t flags_ = 0;
};

TEST_F(AcdTest, TheProbeAnswersFromWindows2000ToVersion5Point32) {
  const struct {
    uint32_t major, minor, status;
  } cases[] = {{4, 0, 59}, {5, 0, 0}, {5, 2, 0}, {5, 32, 0}, {5, 33, 59}, {6, 0, 59}};
  for (const auto& c : cases) {
    EXPECT_EQ(ProbeOn(c.major, c.minor), c.status) << c.major << "." << c.minor;
  }
}

TEST_F(AcdTest, OnlyAnOnlineDirectoryIsListedAndBackedUp) {
  const struct {
    const char* name;
    bool controller, restoreMode;
    size_t listed;
    uint32_t backup;
  } cases[] = {
      {"member server", false, false, 0, 3127},
      {"restore mode", true, true, 0, 3127},
      {"domain controller", true, false, 1, 3085},
  };
  // The object's name is the system-state catalog's.
  fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxsys.msg",
                ProgramDirectory() / "resource" / "krxxxsys.msg");
  ASSERT_EQ(SvcLoadMessage(66, "xxxsys"), SVC_OK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetController(c.controller);
    ASSERT_EQ(W32SimSetDirectoryRestoreMode(c.restoreMode ? TRUE : FALSE), ERROR_SUCCESS);
    std::vector<DTBOBJECT> objects = ScanContainer();
    ASSERT_EQ(objects.size(), c.listed);
    if (c.listed != 0) {
      EXPECT_EQ(objects[0].classId, acd::kClass);
      EXPECT_STREQ(objects[0].name, "Active Directory");
      EXPECT_EQ(objects[0].attributes, 32u);
      EXPECT_EQ(objects[0].nameSpace, 5u);
    }
    uint32_t end = 0;
    Backup(acd::kClass, &end);
    EXPECT_EQ(end, c.backup);
  }
  EXPECT_TRUE(ScanContainer(1027).empty());
}

TEST_F(AcdTest, TheSizeIsTheDatabaseAndTheCurrentLogByTheRegistryOrTheDefaults) {
  const uint64_t both = fs::file_size(C(kDit)) + fs::file_size(C("Windows/NTDS/edb.log"));
  EXPECT_EQ(Sizes(), std::vector<uint64_t>{both});
  // Without the values the default places under the system root are measured.
  DeleteKey(kParameters);
  EXPECT_EQ(Sizes(), std::vector<uint64_t>{both});
  // The log path's value has "\edb.log" appended.
  sysstate_world::WriteHost(C("logs/edb.log"), "12345");
  SetString(kParameters, "Database log files path", "C:\\logs");
  EXPECT_EQ(Sizes(), std::vector<uint64_t>{fs::file_size(C(kDit)) + 5});
  Recovery(true);
  EXPECT_EQ(Sizes(), std::vector<uint64_t>{0});
}

TEST_F(AcdTest, TheBundleIsOneSectionOfOneEdbRunWithTheTokenInTheTags) {
  const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
  const std::string bundle = BundleOf(buffers);
  const auto* data = reinterpret_cast<const uint8_t*>(bundle.data());
  uint32_t sections = 0;
  ASSERT_EQ(bnd::DecodeBegin(data, bnd::kBeginBytes, &sections), SVC_OK);
  EXPECT_EQ(sections, 1u);
  bnd::SectionRecord opening;
  ASSERT_EQ(bnd::DecodeSection(data + bnd::kBeginBytes, bnd::kSectionBytes, &opening), SVC_OK);
  EXPECT_EQ(opening.header.type, acd::kSection);
  EXPECT_EQ(opening.header.value, 2u);  // the database and the current log were found
  EXPECT_EQ(opening.status, 0u);
  EXPECT_STREQ(opening.name1, "");
  // The run: header (class id as the caller's value, no location block), the database file,
  // the log header and the log closed for the backup.
  const std::string database = "directory base";
  std::string log;
  ASSERT_EQ(fs::exists(C("Windows/NTDS/edb00001.log")), false);  // truncated
  const std::string run = bundle.substr(kEdbAt, bundle.size() - kEdbAt - bnd::kSectionBytes);
  const std::string head = std::string(
                               "\xFF"
                               "BAK",
                               4) +
                           U32(3) + U32(1) + U32(1816) + U32(0);
  ASSERT_GE(run.size(), head.size());
  EXPECT_EQ(run.substr(0, 20), head);
  const std::string file = FileRecord(0x41, "\\\\W32SIM\\C$\\Windows\\NTDS\\ntds.dit", database);
  EXPECT_EQ(run.substr(20, file.size()), file);
  const size_t logAt = 20 + file.size();
  EXPECT_EQ(run.substr(logAt, 8), std::string("\xFF"
                                              "LOG",
                                              4) +
                                      U32(1));
  const std::string logName = Utf16("\\\\W32SIM\\C$\\Windows\\NTDS\\edb00001.log");
  const std::string logRecord = run.substr(logAt + 8);
  ASSERT_GE(logRecord.size(), 21 + logName.size());
  EXPECT_EQ(logRecord.substr(0, 4), std::string("\xFF"
                                                "FIL",
                                                4));
  EXPECT_EQ(static_cast<uint8_t>(logRecord[12]), 0x20);
  EXPECT_EQ(logRecord.substr(21, logName.size()), logName);
  EXPECT_EQ(
      logRecord.size(),
      21 + logName.size() + bytes::GetU64(reinterpret_cast<const uint8_t*>(logRecord.data() + 4)));
  bnd::SectionRecord closing;
  ASSERT_EQ(
      bnd::DecodeSection(data + bundle.size() - bnd::kSectionBytes, bnd::kSectionBytes, &closing),
      SVC_OK);
  EXPECT_EQ(closing.header.type, acd::kSection);
  EXPECT_EQ(closing.header.flags, bnd::kFlagEnd);
  EXPECT_EQ(closing.status, 0u);
  // The token's size and bytes are the object's tags 0x80000001 and 0x80000002.
  std::string size, token;
  for (const auto& [tag, bytes] : Attributes(buffers)) {
    if (tag == acd::kTagTokenSize) size = bytes;
    if (tag == acd::kTagToken) token = bytes;
  }
  EXPECT_EQ(size, U32(DS_TOKEN_BYTES));
  ASSERT_EQ(token.size(), DS_TOKEN_BYTES);
  EXPECT_EQ(token.substr(0, 4), "DSXT");
  // The open sets attribute 20 to 0; the backup the open starts on the producer's thread sets
  // it to 4 once the directory is prepared, and may have got there before the record is read.
  const std::vector<uint32_t> opened = OpenedValues(acd::kClass);
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_TRUE(opened[0] == 0 || opened[0] == uint32_t{acd::kValue20Prepared}) << opened[0];
  EXPECT_EQ(opened[1], 16u);
  EXPECT_EQ(opened[2], 29990u);
}

TEST_F(AcdTest, AnIncrementalOrDifferentialJobStillBacksUpTheWholeDirectory) {
  for (const uint32_t flags : {uint32_t{EDB_OPEN_INCREMENTAL}, uint32_t{EDB_OPEN_DIFFERENTIAL}}) {
    SCOPED_TRACE(flags);
    osux_fixture::TraceCapture trace;
    uint32_t end = 0;
    const std::string bundle = BundleOf(BackupWith(flags, &end));
    EXPECT_EQ(end, 3085u);
    const std::vector<std::string> lines = trace.Texts(acd::kTrace);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Acd: Log only backup disallowed."),
              lines.end());
    ASSERT_GT(bundle.size(), kEdbAt + 20);
    // The database file is in the run.
    EXPECT_EQ(bytes::GetU32(reinterpret_cast<const uint8_t*>(bundle.data() + kEdbAt + 8)), 1u);
  }
}

TEST_F(AcdTest, InDisasterRecoveryTheSectionCountsNoFiles) {
  Recovery(true);
  const std::string bundle = BundleOf(GoodBackup());
  bnd::SectionRecord opening;
  ASSERT_EQ(bnd::DecodeSection(reinterpret_cast<const uint8_t*>(bundle.data()) + bnd::kBeginBytes,
                               bnd::kSectionBytes, &opening),
            SVC_OK);
  EXPECT_EQ(opening.header.value, 0u);
}

TEST_F(AcdTest, ARestoreInRestoreModeTakesEffectAtTheDirectorysNextStart) {
  const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
  Change(0, "changed later!");
  uint32_t restoreEnd = 0;
  // Outside the restore mode the open refuses and nothing is written.
  EXPECT_EQ(Restore(acd::kClass, buffers, &restoreEnd), 3128u);
  EXPECT_EQ(Host(kDit), "changed later!");
  ASSERT_EQ(W32SimSetDirectoryRestoreMode(TRUE), ERROR_SUCCESS);
  const auto before = Files();
  ASSERT_EQ(Restore(acd::kClass, buffers, &restoreEnd), SVC_OK);
  EXPECT_EQ(restoreEnd & SST_RESTART_NEEDED, SST_RESTART_NEEDED);
  EXPECT_EQ(Host(kDit), "directory base");
  EXPECT_EQ(Host("Windows/NTDS/edb00001.log").empty(), false);
  // Nothing is left beside the files.
  for (const auto& [path, bytes] : Files()) {
    EXPECT_EQ(path.find(".ACD."), std::string::npos) << path;
    if (before.count(path) == 0) {
      EXPECT_EQ(path, "Windows/NTDS/edb00001.log");
    }
  }
  ASSERT_EQ(W32SimSetDirectoryRestoreMode(FALSE), ERROR_SUCCESS);
  EXPECT_EQ(Host(kDit), "directory base");
  EXPECT_FALSE(ScanContainer().empty());
}

TEST_F(AcdTest, EveryCutOfTheBundleIsRefusedWithNothingWritten) {
  const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
  Change(0, "changed later!");
  ASSERT_EQ(W32SimSetDirectoryRestoreMode(TRUE), ERROR_SUCCESS);
  const std::string bundle = BundleOf(buffers);
  // Cuts inside and just after each record of the run, and every so often in the files' bytes.
  std::set<size_t> cuts = {0,
                           4,
                           bnd::kBeginBytes,
                           kEdbAt - 1,
                           kEdbAt,
                           kEdbAt + 19,
                           kEdbAt + 20,
                           kEdbAt + 40,
                           bundle.size() - bnd::kSectionBytes,
                           bundle.size() - 1};
  for (size_t at = kEdbAt; at < bundle.size(); at += bundle.size() / 30) cuts.insert(at);
  const auto before = Files();
  for (const size_t cut : cuts) {
    SCOPED_TRACE(cut);
    uint32_t restoreEnd = 0;
    EXPECT_EQ(Restore(acd::kClass, WithBundle(buffers, bundle.substr(0, cut)), &restoreEnd), 3136u);
    EXPECT_EQ(restoreEnd & SST_RESTART_NEEDED, 0u);
    EXPECT_EQ(Files(), before);
  }
  EXPECT_EQ(Host(kDit), "changed later!");
  // Nothing was registered for the next start.
  ASSERT_EQ(W32SimSetDirectoryRestoreMode(FALSE), ERROR_SUCCESS);
  EXPECT_EQ(Host(kDit), "changed later!");
}

TEST_F(AcdTest, ABundleOfOtherThanOneSectionIsRefusedWithNothingWritten) {
  const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
  Change(0, "changed later!");
  ASSERT_EQ(W32SimSetDirectoryRestoreMode(TRUE), ERROR_SUCCESS);
  const std::string bundle = BundleOf(buffers);
  const std::string tail = bundle.substr(bnd::kBeginBytes);
  const std::string twice = tail + tail;
  const auto before = Files();
  for (const auto& [count, rest] :
       {std::pair<uint32_t, std::string>{0, ""}, std::pair<uint32_t, std::string>{2, twice}}) {
    SCOPED_TRACE(count);
    std::string changed = bundle.substr(0, 4) + U32(count) + rest;
    uint32_t restoreEnd = 0;
    EXPECT_EQ(Restore(acd::kClass, WithBundle(buffers, changed), &restoreEnd), 3136u);
    EXPECT_EQ(restoreEnd & SST_RESTART_NEEDED, 0u);
    EXPECT_EQ(Files(), before);
  }
}

TEST_F(AcdTest, ATokenMissingOrTooLongFailsTheRestoreBeforeAnyWrite) {
  const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
  const auto tags = Attributes(buffers);
  Change(0, "changed later!");
  ASSERT_EQ(W32SimSetDirectoryRestoreMode(TRUE), ERROR_SUCCESS);
  const auto without = [&](uint32_t dropped) {
    std::vector<std::pair<uint32_t, std::string>> kept;
    for (const auto& tag : tags)
      if (tag.first != dropped) kept.push_back(tag);
    return kept;
  };
  auto longer = tags;
  for (auto& [tag, bytes] : longer)
    if (tag == acd::kTagTokenSize) bytes = U32(acd::kTokenBytesMax + 1);
  auto shorter = tags;
  for (auto& [tag, bytes] : shorter)
    if (tag == acd::kTagToken) bytes.pop_back();
  auto forged = tags;
  for (auto& [tag, bytes] : forged)
    if (tag == acd::kTagToken) bytes[5] ^= 1;
  const struct {
    const char* name;
    std::vector<std::pair<uint32_t, std::string>> tags;
    uint32_t status;
  } cases[] = {
      {"no size", without(acd::kTagTokenSize), 70}, {"no token", without(acd::kTagToken), 70},
      {"size over the buffer", longer, 3136},       {"token shorter than its size", shorter, 3136},
      {"token of no backup", forged, 3133},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t restoreEnd = 0;
    EXPECT_EQ(Restore(acd::kClass, WithAttributes(buffers, c.tags), &restoreEnd), c.status);
    EXPECT_EQ(restoreEnd & SST_RESTART_NEEDED, 0u);
    EXPECT_EQ(Host(kDit), "changed later!");
  }
}

TEST_F(AcdTest, ALibraryFailureEndsTheRunWithItsStatusAndTheClientsContext) {
  const struct {
    const char* call;
    uint32_t status;
    bool bundle;  // the failure comes after the bundle began
  } backups[] = {
      {"DsBackupPrepareW", 3133, false},      {"DsBackupGetDatabaseNamesW", 3133, true},
      {"DsBackupOpenFileW", 3133, true},      {"DsBackupRead", 3131, true},
      {"DsBackupGetBackupLogsW", 3133, true}, {"DsBackupTruncateLogs", 3132, true},
  };
  for (const auto& c : backups) {
    SCOPED_TRACE(c.call);
    W32SimFailCalls(c.call, 1, ERROR_ACCESS_DENIED);
    uint32_t end = 0;
    const std::string bundle = BundleOf(Backup(acd::kClass, &end));
    EXPECT_EQ(end, c.status);
    EXPECT_EQ(W32SimEseContextCount(), 0u);
    ASSERT_EQ(bundle.empty(), !c.bundle);
    if (c.bundle) {
      bnd::SectionRecord closing;
      ASSERT_EQ(bnd::DecodeSection(reinterpret_cast<const uint8_t*>(bundle.data()) + bundle.size() -
                                       bnd::kSectionBytes,
                                   bnd::kSectionBytes, &closing),
                SVC_OK);
      EXPECT_EQ(closing.status, c.status);
    }
    W32SimFailCalls(c.call, 0, 0);
  }
  const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
  Change(0, "changed later!");
  ASSERT_EQ(W32SimSetDirectoryRestoreMode(TRUE), ERROR_SUCCESS);
  const auto before = Files();
  const struct {
    const char* call;
    uint32_t status;
  } restores[] = {{"DsRestorePrepareW", 3133},
                  {"DsRestoreGetDatabaseLocationsW", 3133},
                  {"DsRestoreRegisterW", 3134},
                  {"DsRestoreRegisterComplete", 3134}};
  for (const auto& c : restores) {
    SCOPED_TRACE(c.call);
    W32SimFailCalls(c.call, 1, ERROR_ACCESS_DENIED);
    uint32_t restoreEnd = 0;
    EXPECT_EQ(Restore(acd::kClass, buffers, &restoreEnd), c.status);
    EXPECT_EQ(restoreEnd & SST_RESTART_NEEDED, 0u);
    EXPECT_EQ(W32SimEseContextCount(), 0u);
    W32SimFailCalls(c.call, 0, 0);
    EXPECT_EQ(Files(), before);
  }
  // Nothing was registered for the next start.
  ASSERT_EQ(W32SimSetDirectoryRestoreMode(FALSE), ERROR_SUCCESS);
  EXPECT_EQ(Host(kDit), "changed later!");
}

// The catalog and the operator as a restore task's start meets them.
struct FakeCatalog {
  bool container = true;
  uint32_t directoryFlags = acd::kSelected;
  uint32_t answerAt = 0;  // the round whose ask finds the reply; 0 never
  uint32_t answer = DTB_ALERT_CONTINUE;
  uint32_t cancelAt = 0;  // the round at which the task is cancelled; 0 never
  uint32_t asks = 0;
  uint32_t raised = 0, withdrawn = 0;
  _tagDTBALERT_RQU record{};
  uint64_t clock = 0;
};
FakeCatalog* g_catalog = nullptr;
constexpr SVC_GUID kJob = {{0x10, 0x20, 0x30, 0x40}};
constexpr SVC_GUID kNode = {{0x11, 0x21, 0x31, 0x41}};

const acd::AlertCalls kFakeCalls = {
    [](_tagODSTSK*, SVC_HANDLE* view, SVC_GUID* job) -> uint32_t {
      *view = 7;
      *job = kJob;
      return SVC_OK;
    },
    [](SVC_GUID* node) -> uint32_t {
      *node = kNode;
      return SVC_OK;
    },
    [](_tagODSTSK*, const SVC_GUID* parent, uint32_t classId, DTBOBJECT* record) -> uint32_t {
      *record = DTBOBJECT{};
      if (classId == 1808) {
        if (!g_catalog->container || std::memcmp(parent, &kNode, sizeof kNode) != 0) return 64;
        record->objectId = kJob;
        return SVC_OK;
      }
      record->flags = g_catalog->directoryFlags;
      return classId == acd::kClass ? uint32_t{SVC_OK} : uint32_t{64};
    },
    [](SVC_HANDLE view, const _tagDTBALERT_RQU* record, SVC_HANDLE* alert) -> uint32_t {
      EXPECT_EQ(view, 7u);
      g_catalog->record = *record;
      ++g_catalog->raised;
      *alert = 99;
      return SVC_OK;
    },
    [](SVC_HANDLE, SVC_HANDLE alert, DTBALERT_RPL* reply) -> uint32_t {
      EXPECT_EQ(alert, 99u);
      ++g_catalog->asks;
      if (g_catalog->asks != g_catalog->answerAt) return 1039;
      reply->value = g_catalog->answer;
      return SVC_OK;
    },
    [](SVC_HANDLE, SVC_HANDLE alert) -> uint32_t {
      EXPECT_EQ(alert, 99u);
      ++g_catalog->withdrawn;
      return SVC_OK;
    },
    [](_tagODSTSK*) -> uint32_t {
      return g_catalog->cancelAt != 0 && g_catalog->asks >= g_catalog->cancelAt ? 66u : 0u;
    },
};

TEST_F(AcdTest, ARestoreTaskOutsideRestoreModeAsksTheOperatorOnTheKernelsClock) {
  const struct {
    const char* name;
    bool restoreMode, container;
    uint32_t flags, answerAt, answer, cancelAt;
    uint32_t status, raised, asks, withdrawn;
    uint64_t waited;
  } cases[] = {
      {"restore mode", true, true, acd::kSelected, 0, 0, 0, 0, 0, 0, 0, 0},
      {"directory not selected", false, true, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"no system state", false, false, acd::kSelected, 0, 0, 0, 0, 0, 0, 0, 0},
      {"go on", false, true, acd::kSelected, 3, DTB_ALERT_CONTINUE, 0, 0, 1, 3, 0, 2000},
      {"cancelled by the operator", false, true, acd::kSelected, 2, DTB_ALERT_CANCEL, 0, 3128, 1, 2,
       0, 1000},
      {"task cancelled", false, true, acd::kSelected, 0, 0, 5, 3128, 1, 5, 1, 4000},
      {"never answered", false, true, acd::kSelected, 0, 0, 0, 3128, 1, 1800, 1, 1800000},
  };
  PrvSetKernelSleep([](uint32_t milliseconds, void*) { g_catalog->clock += milliseconds; },
                    nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCatalog catalog;
    catalog.container = c.container;
    catalog.directoryFlags = c.flags;
    catalog.answerAt = c.answerAt;
    catalog.answer = c.answer;
    catalog.cancelAt = c.cancelAt;
    g_catalog = &catalog;
    acd::SetAlertCalls(&kFakeCalls);
    ASSERT_EQ(W32SimSetDirectoryRestoreMode(c.restoreMode ? TRUE : FALSE), ERROR_SUCCESS);
    auto* task = reinterpret_cast<_tagODSTSK*>(&catalog);
    EXPECT_EQ(acd::BeginRestore(task), c.status);
    EXPECT_EQ(catalog.raised, c.raised);
    EXPECT_EQ(catalog.asks, c.asks);
    EXPECT_EQ(catalog.withdrawn, c.withdrawn);
    EXPECT_EQ(catalog.clock, c.waited);
    if (c.raised != 0) {
      EXPECT_EQ(catalog.record.code, 3128u);
      EXPECT_EQ(catalog.record.flags, 0x1040005u);
      EXPECT_EQ(std::memcmp(&catalog.record.objectIds[0], &kJob, sizeof kJob), 0);
      EXPECT_EQ(std::memcmp(&catalog.record.objectIds[1], &kNode, sizeof kNode), 0);
    }
  }
  PrvSetKernelSleep(nullptr, nullptr);
  g_catalog = nullptr;
}

}  // namespace
