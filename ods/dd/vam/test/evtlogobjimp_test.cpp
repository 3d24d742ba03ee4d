// The event-log object over a world whose event-log service key holds the classic logs: each
// log's channel gives its file path, expanded, and the backup takes each non-empty one as a
// file of its own. A channel that cannot be opened, a property read that fails and an answer
// out of bounds each skip that channel with its line and the backup goes on; the property's
// text is taken only where it lies inside the buffer read.
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kclientctx.h"
#include "kevtlogobjimp.h"
#include "kfiledescriptor.h"
#include "ksysobjctx.h"
#include "registry_text.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_trace.h"
#include "w32sim/winevt.h"
#include "w32sim/world.h"

namespace {

using registry_text::Key;
using vam_test::StatusOf;

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

constexpr char kLogKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
constexpr uint32_t kTraceVamEvl = 229;
constexpr char kOpening[] = "KEvtLogObjImp Opening event channel config key ";
constexpr char kOpenFailed[] = "KEvtLogObjImp Failed to open event channel config key ";
constexpr char kGeneralFailure[] = "KEvtLogObjImp General failure processing event log hive ";

std::string Text(KB::KString const& text) {
  return static_cast<char const*>(text);
}

registry_text::Value ExpandText(std::u16string const& text) {
  return {"File", 2, registry_text::WideHex(text)};
}

vam::ObjectEntry LogEntry() {
  vam::ObjectEntry entry;
  entry.className = "KEvtLogObjImp";
  entry.bundleType = 9;
  return entry;
}

class EvtLogObjImpTest : public VamTest {
 protected:
  // The key's logs, in the order the registry lists them.
  virtual std::string Logs() const {
    return Key(std::string(kLogKey) + "Application",
               {ExpandText(u"%SystemRoot%\\System32\\winevt\\Logs\\Application.evtx")}) +
           Key(std::string(kLogKey) + "Security",
               {ExpandText(u"%SystemRoot%\\System32\\winevt\\Logs\\Security.evtx")}) +
           // A log of no file: its channel's path is empty.
           Key(std::string(kLogKey) + "Setup") +
           Key(std::string(kLogKey) + "System",
               {registry_text::Text("File", u"D:\\Logs\\Sys.evtx")});
  }
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"drives", "[drives]\nC=c\nD=d\n"},
            {"volumeset",
             "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"
             "[{d0000000-0000-0000-0000-00000000000d}]\nletter=D\n"},
            {"environment", "[variables]\nSystemRoot=C:\\\\Windows\n"},
            {"registry",
             Key("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog") + Logs()}};
  }
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    for (char const* drive : {"c", "d"}) {
      std::filesystem::create_directories(fresh_world::Environment::Folder() / drive);
    }
    SvcEnableMessage(static_cast<TRACE_MESSAGE>(kTraceVamEvl));
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    manager_->Initialize();
    object_ = std::make_unique<vam::KEvtLogObjImp>(manager_.get(), nullptr, LogEntry(),
                                                   KB::KString("Event Logs"));
    client_ = std::make_unique<vam::KClientCtx>(manager_.get(), 0);
    client_->InitializeForBackup({object_.get()});
    context_ = object_->CreateObjectCtx(client_.get(), nullptr);
  }
  void TearDown() override {
    W32SimFailCalls("EvtOpenChannelConfig", 0, 0);
    W32SimFailCalls("EvtGetChannelConfigProperty", 0, 0);
    W32SimFailCalls("EvtClose", 0, 0);
    context_.reset();
    client_.reset();
    object_.reset();
    manager_.reset();
    vam_test::MadeRoot() = nullptr;
    SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(kTraceVamEvl)));
    VamTest::TearDown();
  }

  // The backup's descriptors as directory and specification.
  std::vector<std::string> Backup() const {
    std::vector<std::string> files;
    for (auto const& descriptor : context_->GetBackupList()) {
      EXPECT_FALSE(descriptor->IsRecursive());
      files.push_back(Text(descriptor->GetPath()) + "|" + Text(descriptor->GetFileSpec()));
    }
    return files;
  }
  // Every channel opened was closed again; `failed` opens did not open one.
  static void ExpectAllClosed(uint64_t failed = 0) {
    EXPECT_EQ(W32SimCallCount("EvtClose") + failed, W32SimCallCount("EvtOpenChannelConfig"));
  }

  std::unique_ptr<vam::KManager> manager_;
  std::unique_ptr<vam::KEvtLogObjImp> object_;
  std::unique_ptr<vam::KClientCtx> client_;
  std::unique_ptr<vam::KSysObjCtx> context_;
};

// The size is asked first (122 with the size), then the path read; each log is a single file.
TEST_F(EvtLogObjImpTest, TheClassicLogsAddTheirExpandedFilesInTheKeysOrder) {
  TraceWatch trace;
  object_->BackupBegin(context_.get());
  EXPECT_EQ(Backup(), (std::vector<std::string>{
                          "C:\\Windows\\System32\\winevt\\Logs\\|Application.evtx",
                          "C:\\Windows\\System32\\winevt\\Logs\\|Security.evtx",
                          "D:\\Logs\\|Sys.evtx",
                      }));
  EXPECT_EQ(W32SimCallCount("EvtGetChannelConfigProperty"), 8u);
  EXPECT_EQ(trace.Count(kOpening, kTraceVamEvl), 4u);
  EXPECT_EQ(trace.Count("KEvtLogObjImp Found event hive path: "
                        "C:\\Windows\\System32\\winevt\\Logs\\Security.evtx",
                        kTraceVamEvl),
            1u);
  EXPECT_EQ(context_->GetVolumes().size(), 2u);
  ExpectAllClosed();
  EXPECT_EQ(trace.Critical(), 0u);
}

TEST_F(EvtLogObjImpTest, AnEmptyPathOrAnUnknownChannelGivesAnEmptyPath) {
  const struct {
    char const* channel;
    size_t openFailed;
  } rows[] = {{"Setup", 0}, {"NoSuchLog", 1}};
  for (auto const& row : rows) {
    SCOPED_TRACE(row.channel);
    TraceWatch trace;
    KB::KString path("left over");
    object_->GetEventHivePath(KB::KString(row.channel), path);
    EXPECT_TRUE(path.IsEmpty());
    EXPECT_EQ(trace.Count(kOpenFailed, kTraceVamEvl), row.openFailed);
    EXPECT_EQ(trace.Count(kGeneralFailure), 0u);
    EXPECT_EQ(trace.Count("Found event hive path: "), 0u);
  }
  ExpectAllClosed(1);
}

// A channel that cannot be opened, or whose property read fails in either query, is skipped
// with its line; the logs after it are still backed up and every opened channel is closed.
TEST_F(EvtLogObjImpTest, AFailingChannelIsSkippedWithItsLineAndTheBackupGoesOn) {
  const struct {
    char const* name;
    char const* call;
    uint64_t passing;
    DWORD error;
    char const* line;
    uint32_t lineClass;
  } rows[] = {
      {"an unknown channel", "EvtOpenChannelConfig", 0, ERROR_EVT_CHANNEL_NOT_FOUND, kOpenFailed,
       kTraceVamEvl},
      {"a refused size query", "EvtGetChannelConfigProperty", 0, ERROR_ACCESS_DENIED,
       kGeneralFailure, kTraceVamEvl},
      {"a refused read", "EvtGetChannelConfigProperty", 1, ERROR_ACCESS_DENIED, kGeneralFailure,
       kTraceVamEvl},
  };
  uint64_t opensFailed = 0;
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.line == kOpenFailed) ++opensFailed;
    context_ = object_->CreateObjectCtx(client_.get(), nullptr);
    TraceWatch trace;
    W32SimFailCallAfter(row.call, row.passing, row.error);
    EXPECT_EQ(StatusOf([&] { object_->BackupBegin(context_.get()); }), SVC_OK);
    EXPECT_EQ(Backup(), (std::vector<std::string>{
                            "C:\\Windows\\System32\\winevt\\Logs\\|Security.evtx",
                            "D:\\Logs\\|Sys.evtx",
                        }));
    EXPECT_EQ(trace.Count(row.line, row.lineClass), 1u);
    if (row.line == kGeneralFailure) {
      EXPECT_EQ(trace.Count(std::string(kGeneralFailure) + "Application "), 1u);
    }
    ExpectAllClosed(opensFailed);
  }
}

// A close that fails loses nothing of the path read.
TEST_F(EvtLogObjImpTest, AFailedCloseKeepsThePath) {
  W32SimFailCalls("EvtClose", 1, ERROR_INVALID_HANDLE);
  KB::KString path;
  object_->GetEventHivePath(KB::KString("System"), path);
  EXPECT_EQ(Text(path), "D:\\Logs\\Sys.evtx");
}

// A path whose property passes 64 KiB is skipped whole, never cut.
class LongLogTest : public EvtLogObjImpTest {
 protected:
  std::string Logs() const override {
    std::u16string longPath = u"C:\\";
    longPath.append(40000, u'a');
    return Key(std::string(kLogKey) + "Huge", {registry_text::Text("File", longPath)}) +
           Key(std::string(kLogKey) + "System",
               {registry_text::Text("File", u"D:\\Logs\\Sys.evtx")});
  }
};

TEST_F(LongLogTest, APropertyLargerThan64KiBSkipsTheChannel) {
  TraceWatch trace;
  object_->BackupBegin(context_.get());
  EXPECT_EQ(Backup(), (std::vector<std::string>{"D:\\Logs\\|Sys.evtx"}));
  EXPECT_EQ(trace.Count(std::string(kGeneralFailure) + "Huge "), 1u);
  ExpectAllClosed();
}

// ---- The property's text ----

struct Property {
  alignas(EVT_VARIANT) unsigned char bytes[64] = {};
  EVT_VARIANT* Variant() { return reinterpret_cast<EVT_VARIANT*>(bytes); }
  // The text's units at the offset, and the variant pointing at them.
  void Put(size_t offset, std::u16string const& units) {
    std::memcpy(bytes + offset, units.data(), units.size() * sizeof(char16_t));
    Variant()->StringVal = reinterpret_cast<LPCWSTR>(bytes + offset);
    Variant()->Type = EvtVarTypeString;
  }
};

TEST(EvtLogPropertyText, OnlyATextEndedInsideTheBufferIsTaken) {
  const struct {
    char const* name;
    size_t offset;
    std::u16string units;
    uint32_t size;
    DWORD type;
    bool taken;
    char const* text;
  } rows[] = {
      {"a path", 16, std::u16string(u"C:\\a.evtx\0", 10), 64, EvtVarTypeString, true, "C:\\a.evtx"},
      {"an empty path", 16, std::u16string(u"\0", 1), 18, EvtVarTypeString, true, ""},
      {"a null value", 16, u"", 16, EvtVarTypeNull, true, ""},
      {"the terminator past the size", 16, u"C:\\a.evtx", 34, EvtVarTypeString, false, ""},
      {"the terminator's last byte past the size", 16, std::u16string(u"ab\0", 3), 21,
       EvtVarTypeString, false, ""},
      {"an odd offset", 17, std::u16string(u"xy\0", 3), 64, EvtVarTypeString, true, "xy"},
      {"another type", 16, std::u16string(u"x\0", 2), 64, 8, false, ""},
      {"less than a variant", 16, std::u16string(u"x\0", 2), 15, EvtVarTypeString, false, ""},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    Property property;
    property.Put(row.offset, row.units);
    property.Variant()->Type = row.type;
    KB::KString text("before");
    EXPECT_EQ(vam::KEvtLogObjImp::PropertyText(property.Variant(), row.size, text), row.taken);
    EXPECT_EQ(Text(text), row.text);
  }
  // A pointer before the buffer or past its end.
  for (std::ptrdiff_t at : {-16, 64, 4096}) {
    SCOPED_TRACE(at);
    Property property;
    property.Put(16, std::u16string(u"x\0", 2));
    property.Variant()->StringVal = reinterpret_cast<LPCWSTR>(
        reinterpret_cast<uintptr_t>(property.bytes) + static_cast<uintptr_t>(at));
    KB::KString text;
    EXPECT_FALSE(vam::KEvtLogObjImp::PropertyText(property.Variant(), 64, text));
  }
}

}  // namespace
