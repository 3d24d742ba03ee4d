// The SQL Server agents' test fixture: a stand-in world of its own per test whose SQL engine the
// test lays out (instances, logins, databases) before the agent's start, the agent of either
// build started in the data stream's process, and the scans, configuration pages and object
// requests the tests send it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "fresh_world.h"
#include "obj_fixture.h"
#include "odsx_int.h"
#include "odsxbkp_int.h"
#include "odsxtask_int.h"
#include "sql_int.h"
#include "sqlfmt.h"
#include "sup/bytes.h"
#include "sup/scramble.h"
#include "sup/status.h"
#include "task_catalog.h"
#include "w32sim/sqlengine.h"
#include "w32sim/world.h"

namespace sql_fixture {

namespace fs = std::filesystem;

// Registers the environment while statics are initialised, before the tests run. Being inline, it
// is registered once even if several sources of one program include this header, and GoogleTest
// owns and deletes the object.
[[maybe_unused]] inline ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

constexpr char kFolder[] = "C:\\SQL\\Data";
constexpr uint32_t kTagFamily = 0x80000001;
constexpr uint32_t kTagPipe = 48;
constexpr uint32_t kTagFormat = 20;
constexpr uint32_t kTagVersion = 44;
constexpr uint32_t kTagLevel = 45;
constexpr uint32_t kModeIncremental = 0x400;
constexpr uint32_t kModeDifferential = 0x800;
constexpr uint32_t kLeaveRestoring = 0x1000000;

using obj_fixture::Listed;

// What the data stream read of one database object.
struct Backed {
  // Only the open status is set in every case; end and close get a value after a successful open
  // and otherwise keep their 0.
  uint32_t open = 0;
  uint32_t end = 0;
  uint32_t close = 0;
  // Keyed by the tag's number; if a tag comes twice in the record, the later value stays.
  std::map<uint32_t, std::string> tags;
  std::string data;  // stream 1's bytes: the chunks
  std::vector<obj_fixture::Buffer> buffers;
};

// A tag's 32-bit value as the backup's attribute record holds it; 0xFFFFFFFF without it.
inline uint32_t Tag(const Backed& backed, uint32_t tag) {
  const auto found = backed.tags.find(tag);
  // A value shorter than four bytes counts as missing; of a longer one only the first four bytes
  // are read.
  if (found == backed.tags.end() || found->second.size() < 4) return 0xFFFFFFFF;
  return bytes::GetU32(reinterpret_cast<const uint8_t*>(found->second.data()));
}

// A module of the data stream's kind that notes the filters announced to it: "kind path" per
// filter its owner still holds.
struct FilterRecorder {
  // Guards the list below. Both are function statics, made at first use and shared by every test
  // of the process, which is why SetUp empties the list.
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  // Returns the list itself, so the caller must hold Mutex() for as long as it uses the reference.
  static std::vector<std::pair<SVC_HANDLE, std::string>>& Held() {
    static std::vector<std::pair<SVC_HANDLE, std::string>> held;
    return held;
  }
  // Handles start and stop, so the module can run as an instance, and the two filter commands. In
  // those, argument 0 is the kind, 1 the path and 2 the handle of the owner.
  static uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
    switch (command) {
      case IOCMD_START:
        return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
      case IOCMD_STOP:
        return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
      case IOCMD_ODS_ADD_FILTER: {
        std::lock_guard<std::mutex> hold(Mutex());
        // Stores a string of its own, for example "1 C:\SQL\Data\Sales.mdf", so the announcer's
        // text need not outlive the call.
        Held().push_back({arguments[2].value.handle,
                          std::to_string(arguments[0].value.u32) + " " + arguments[1].value.text});
        return SVC_OK;
      }
      case IOCMD_ODS_REMOVE_FILTER: {
        std::lock_guard<std::mutex> hold(Mutex());
        const SVC_HANDLE owner = arguments[2].value.handle;
        // Removes only what this owner announced. The kind 0xFFFFFFFF takes back all of the
        // owner's filters, and the path isn't looked at then; any other kind has to match kind and
        // path exactly.
        std::erase_if(Held(), [&](const auto& held) {
          return held.first == owner && (arguments[0].value.u32 == 0xFFFFFFFF ||
                                         held.second == std::to_string(arguments[0].value.u32) +
                                                            " " + arguments[1].value.text);
        });
        return SVC_OK;
      }
      default:
        return SVC_NOT_HANDLED;
    }
  }
  // Copies the owner's filters under the lock and sorts them, so tests neither hold the lock nor
  // depend on the order of announcement.
  static std::vector<std::string> Of(SVC_HANDLE owner) {
    std::lock_guard<std::mutex> hold(Mutex());
    std::vector<std::string> paths;
    for (const auto& [who, text] : Held()) {
      if (who == owner) paths.push_back(text);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  // One static descriptor, because SetUp and TearDown must register and deregister the same
  // object; SetUp reads its moduleHandle after registering it.
  static _tagSYSMOD* Module() {
    static _tagSYSMOD module = {0,         0x500, 0,       "flt",  MODULE_FLAG_REENTRANT,
                                "Filters", "",    "",      Entry,  nullptr,
                                nullptr,   0,     nullptr, nullptr};
    return &module;
  }
};

// Base of the agents' tests. A derived class lays out the engine in Prepare and picks the build
// with Desktop; SetUp then brings up world, kernel and filter recorder but not the agent. A test
// starts that with StartAgent and needs StartJob before it uses Backup or Restore.
class SqlTest : public obj_fixture::OdsTest {
 protected:
  // The world before the kernel starts; the engine's instances are laid out by Prepare.
  virtual void Prepare() {}
  // Module, Short and the three class numbers all follow from this answer, so overriding it
  // switches the whole fixture to the other build.
  virtual bool Desktop() const { return false; }

  void SetUp() override {
    // A fatal assertion leaves only the function it stands in, so each nested step is wrapped or
    // followed by a check of HasFatalFailure; otherwise SetUp would go on with half a world.
    ASSERT_NO_FATAL_FAILURE(
        fresh_world::Open({{"identity", "[machine]\nname=HOST\n"},
                           {"token", "[token]\nuser=S-1-5-18\ngroup=S-1-5-32-544\n"},
                           {"version", "[version]\nmajor=5\nminor=2\nbuild=3790\nplatform=2\n"}}));
    ASSERT_NO_FATAL_FAILURE(Prepare());
    OdsTest::SetUp();
    if (HasFatalFailure()) return;
    // Stops the agent that the base fixture started and forgets its handle, so that only the SQL
    // agent under test and the recorder are added from here on.
    testagent::Stop(agent_);
    agent_ = 0;
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxsql.msg",
                  ProgramDirectory() / "resource" / "krxxxsql.msg",
                  fs::copy_options::overwrite_existing);
    connection_ = Remote();
    {
      std::lock_guard<std::mutex> hold(FilterRecorder::Mutex());
      // The recorder's list outlives the tests, so entries of an earlier one are dropped before
      // this one announces anything.
      FilterRecorder::Held().clear();
    }
    _tagSYSMOD* recorder = FilterRecorder::Module();
    // Register, mark ready, allocate, start: StartAgent goes through the same order. The recorder
    // has to run before the agent does, because the agent announces its filters while it starts.
    ASSERT_EQ(SvcRegisterModule(recorder), SVC_OK);
    ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, recorder->moduleHandle), SVC_OK);
    ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "flt", "flt1", &recorder_), SVC_OK);
    ASSERT_EQ(SvcStartInstance(recorder_, 0), SVC_OK);
  }

  // Takes things down in the reverse order: job, agent, recorder, base. The agent stops while the
  // recorder still runs, so a filter command sent on its way down still finds a receiver.
  void TearDown() override {
    if (job_ != 0) {
      EXPECT_EQ(PrvReleaseDummyOdsTask(job_), SVC_OK);
      PrvOdsSetCatalogCalls(nullptr);
      // The backup calls were set from calls_, a member of this fixture, so they are reset before
      // the object is destroyed.
      PrvOdsSetBackupCalls(nullptr);
    }
    StopAgent();
    if (recorder_ != 0) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(recorder_));
    SUP_IGNORE_STATUS(SvcDeregisterModule(FilterRecorder::Module()));
    OdsTest::TearDown();
  }

  AGENT_MODULE* Module() const { return Desktop() ? PrvSqwModule() : PrvSqlModule(); }
  const char* Short() const { return Desktop() ? "sqw" : "sql"; }
  // The builds use separate class numbers, 1569 to 1571 for sql and 1572 to 1574 for sqw; instance
  // and database follow the root by 1 and 2.
  uint32_t RootClass() const { return Desktop() ? 1572 : 1569; }
  uint32_t InstanceClass() const { return RootClass() + 1; }
  uint32_t DatabaseClass() const { return RootClass() + 2; }

  uint32_t Probe() {
    SVC_VARIANT arguments[8]{};
    // Calls the module's entry directly and without an instance, so a test can probe before
    // anything is registered.
    return Module()->descriptor.ioEntry(nullptr, IOCMD_AUTODETECT, arguments);
  }

  // Each step runs only if the one before succeeded, and the first failure is returned. The
  // instance must be started after its allocation has filled sql_.
  uint32_t StartAgent() {
    _tagSYSMOD* module = &Module()->descriptor;
    uint32_t status = SvcRegisterModule(module);
    if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle);
    if (status == SVC_OK) status = SvcAllocateInstance(0, INSTANCE_ANY, Short(), "sql1", &sql_);
    if (status == SVC_OK) status = SvcStartInstance(sql_, 0);
    // Set even after a failure, so that StopAgent cleans up a start that got only part of the way.
    registered_ = true;
    return status;
  }

  // Releases the instance before its module. Handle and flag are reset, so a test may stop the
  // agent itself and TearDown's second call does nothing.
  void StopAgent() {
    if (sql_ != 0) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(sql_));
    sql_ = 0;
    if (registered_) SUP_IGNORE_STATUS(SvcDeregisterModule(&Module()->descriptor));
    registered_ = false;
  }

  uint32_t Call(uint32_t command, std::vector<SVC_VARIANT> arguments) {
    // Fills the list up to eight zeroed arguments, so a command that reads further than the test
    // wrote finds zeros instead of memory past the vector.
    arguments.resize(8);
    return SvcCallDriverByHandle(sql_, command, arguments.data());
  }

  static SVC_VARIANT Number(uint32_t value) {
    SVC_VARIANT variant{};
    variant.type = SVC_VT_NUMBER;
    variant.value.u32 = value;
    return variant;
  }
  static SVC_VARIANT Pointer(void* pointer) {
    SVC_VARIANT variant{};
    variant.type = SVC_VT_POINTER;
    variant.value.pointer = pointer;
    return variant;
  }
  // Carries the pointer only, as Pointer does; the text has to live until the call returns.
  static SVC_VARIANT Text(const char* text) {
    SVC_VARIANT variant{};
    variant.type = SVC_VT_PUTF8;
    variant.value.text = text;
    return variant;
  }

  // The configuration command as the support service passes it on.
  uint32_t Configure(uint32_t kind, const char* name, uint8_t* page,
                     uint32_t bytes = SQL_PAGE_BYTES) {
    // The size is only what the agent is told. A test can claim SQL_PAGE_BYTES - 1 while the
    // buffer stays whole.
    return Call(IOCMD_CONFIGURATION, {Number(kind), Number(1), Number(bytes), Pointer(page),
                                      Text(name), Number(0), Number(0)});
  }

  std::vector<uint8_t> Page(const char* user, const char* password, uint32_t connect,
                            uint32_t login, uint32_t incremental = 1, uint32_t differential = 2,
                            uint32_t full = 0) {
    SQL_PAGE page{};
    page.incremental = incremental;
    page.differential = differential;
    page.full = full;
    // Copies at most one byte less than the field into a zeroed page, so the NUL that
    // SqlDecodePage insists on is there.
    std::strncpy(page.user, user, sizeof page.user - 1);
    // The page carries the password in its scrambled form, never as plain text; tests that need
    // other letters replace the field afterwards.
    EXPECT_EQ(SvcEncrypt2(page.password, password, sizeof page.password), SVC_OK);
    page.connectTimeout = connect;
    page.loginTimeout = login;
    std::vector<uint8_t> bytes(SQL_PAGE_BYTES);
    SqlEncodePage(page, bytes.data());
    return bytes;
  }

  SQL_PAGE Get(const char* name) {
    // With 0xEE in every byte, a get that writes nothing can't pass for a page of zeros.
    std::vector<uint8_t> bytes(SQL_PAGE_BYTES, 0xEE);
    EXPECT_EQ(Configure(sql::kConfigGet, name, bytes.data()), SVC_OK);
    SQL_PAGE page{};
    EXPECT_EQ(SqlDecodePage(bytes.data(), SQL_PAGE_BYTES, &page), SVC_OK);
    // Checks the whole password field, not just its first byte, so letters left behind a NUL would
    // also be found. Every test that gets a page through here repeats this check.
    for (uint32_t at = SQL_PAGE_PASSWORD_AT; at < SQL_PAGE_UNUSED_AT; ++at) {
      EXPECT_EQ(bytes[at], 0) << "password byte " << at;
    }
    return page;
  }

  void StartJob() {
    PrvOdsSetCatalogCalls(&task_catalog::kCalls);
    // Takes a copy of the current calls and installs that copy, so a test can exchange single
    // entries in calls_ without touching the defaults.
    calls_ = PrvOdsBackupCalls();
    PrvOdsSetBackupCalls(&calls_);
    _tagDTBTKT ticket{};
    ASSERT_EQ(PrvAllocateDummyOdsTask(0, 0x99, &ticket, &job_), SVC_OK);
  }

  static _tagDTBPATH PathOf(std::vector<std::pair<uint32_t, std::string>> components) {
    // The machine comes first in each path, so PathOf({}) names the machine itself, the container
    // in which the agent's root is listed.
    components.insert(components.begin(), {sql::kClassMachine, "host"});
    _tagDTBPATH path{};
    for (const auto& [id, text] : components) {
      _tagDTBCOMP component{};
      component.classId = id;
      // Copies at most 255 bytes into the zeroed component, which keeps a NUL at the end. The
      // tests' names of 128 and 129 characters fit uncut.
      std::memcpy(component.name, text.data(), std::min<size_t>(text.size(), 255));
      EXPECT_EQ(EntAppendPathComponent(&path, &component, sizeof path), SVC_OK);
    }
    return path;
  }
  // Both builds use the name "SQL Server" here, though the desktop root is listed as "Desktop SQL
  // Server"; its class number is what tells them apart.
  _tagDTBPATH RootPath() const { return PathOf({{RootClass(), "SQL Server"}}); }
  _tagDTBPATH InstancePath(const std::string& instance) const {
    return PathOf({{RootClass(), "SQL Server"}, {InstanceClass(), instance}});
  }
  _tagDTBPATH DatabasePath(const std::string& instance, const std::string& database) const {
    return PathOf(
        {{RootClass(), "SQL Server"}, {InstanceClass(), instance}, {DatabaseClass(), database}});
  }

  // Every object of a scan of the container at `path` for the test's job.
  std::vector<Listed> Scan(const _tagDTBPATH& path, uint32_t* end) {
    // Without StartJob the job is 0; listing tests scan that way.
    return ScanAll(connection_, job_, path, end);
  }
  static std::vector<std::string> Names(const std::vector<Listed>& listed) {
    return SortedNames(listed);
  }

  // The job's mode word (its first) and options word of the object's own task.
  static void SetJobWords(SVC_HANDLE object, uint32_t mode, uint32_t flags) {
    void* record = nullptr;
    // The record is only borrowed: each SvcGetPointerEx needs its SvcPutPointerEx, and the pointer
    // isn't used after that.
    EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, object, &record), SVC_OK);
    bytes::PutU32(static_cast<_tagODSOBJECT*>(record)->task->jobOptions, mode | flags);
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, object, &record), SVC_OK);
  }

  // Opens the database for backup with the job's mode word, with the open flags the data
  // stream's backup gives (that word and 1), reads it to its end, closes it.
  Backed Backup(const _tagDTBPATH& path, uint32_t mode = 0,
                const std::function<void()>& between = {}) {
    Backed backed;
    SVC_HANDLE object = 0;
    EXPECT_EQ(Allocate(connection_, &object, job_), SVC_OK);
    SetJobWords(object, mode, 0);
    backed.open = Open(connection_, object, ODS_OPEN_BACKUP, path, 0, mode | 1);
    if (backed.open == SVC_OK) {
      // Runs after the open and before the first read, so a test can change the world in the
      // middle of a backup.
      if (between) between();
      std::string attributes;
      backed.buffers = ReadAll(connection_, object, &backed.end);
      for (const obj_fixture::Buffer& buffer : backed.buffers) {
        // Stream 0 is gathered whole before it is parsed, because a record may be spread over
        // several buffers. Other streams than 0 and 1 remain visible in the list of buffers only.
        if (buffer.header.logStrId == 0) {
          attributes += buffer.data;
        } else if (buffer.header.logStrId == 1) {
          backed.data += buffer.data;
        }
      }
      size_t at = 0;
      while (at + ATTRIBUTE_HEADER_BYTES <= attributes.size()) {
        const auto* header = reinterpret_cast<const uint8_t*>(attributes.data()) + at;
        const uint32_t length = bytes::GetU32(header + 4);
        backed.tags[bytes::GetU32(header)] = attributes.substr(at + ATTRIBUTE_HEADER_BYTES, length);
        // Values are padded to four bytes: one of 5 bytes takes 8, so the next header starts 8
        // bytes after the value's beginning. The stored length stays 5.
        at += ATTRIBUTE_HEADER_BYTES + ((length + 3) & ~uint32_t{3});
      }
      backed.close = Close(connection_, object, 0x100);
    }
    // The object was allocated before the open, so it is released whether or not the open
    // succeeded.
    EXPECT_EQ(Release(connection_, object), SVC_OK);
    return backed;
  }

  // Writes a backup's buffers (its attribute record first) to the database opened for restore
  // with the job's flags; the first status that was not 0, the close's otherwise.
  uint32_t Restore(const _tagDTBPATH& path, const std::vector<obj_fixture::Buffer>& buffers,
                   uint32_t flags = 0) {
    SVC_HANDLE object = 0;
    EXPECT_EQ(Allocate(connection_, &object, job_), SVC_OK);
    SetJobWords(object, 0, flags);
    uint32_t status = Open(connection_, object, ODS_OPEN_RESTORE, path, 0, 0);
    // Writes in the order the backup gave and stops at the first refusal; after a failed open no
    // write is tried.
    for (size_t at = 0; status == SVC_OK && at < buffers.size(); ++at) {
      status = Write(connection_, object, buffers[at].header, buffers[at].data);
    }
    // Closes in every case, also after a failed open or write, but lets the close's status count
    // only when nothing failed earlier.
    const uint32_t closed = Close(connection_, object, 0x400);
    if (status == SVC_OK) status = closed;
    EXPECT_EQ(Release(connection_, object), SVC_OK);
    return status;
  }

  SVC_HANDLE sql_ = 0;
  SVC_HANDLE recorder_ = 0;
  bool registered_ = false;
  SVC_HANDLE connection_ = 0;
  SVC_HANDLE job_ = 0;
  ODS_BACKUP_CALLS calls_{};
};

}  // namespace sql_fixture
