// The catalog agent in the data stream's process beside a started catalog: its probe on and
// off the catalog server, the machine's scan record, the catalog's continuous mode from an
// open for backup to its one end on every path, and a restore through the object requests
// that leaves a complete "rst " set, its copies in "Temp" until the instance stops.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dbsx_int.h"
#include "dbsxmod_int.h"
#include "dtb/catalogbackup.h"
#include "local_catalog.h"
#include "obj_fixture.h"
#include "odb_int.h"
#include "sup/index.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/record.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;
using obj_fixture::Buffer;
using obj_fixture::Reply;

// A failed query gives 0xFFFFFFFF, which matches none of the depths the tests expect (0 or 1).
uint32_t Depth(SVC_HANDLE handle, bool index) {
  _tagRECINFO info{};
  const uint32_t status = index ? SvcGetIndexInfo(handle, &info) : SvcGetRecordInfo(handle, &info);
  return status == SVC_OK ? info.continuousDepth : 0xFFFFFFFF;
}

// The continuous-mode depth of all six catalog files, alike or 0xFFFFFFFF.
uint32_t CatalogDepth() {
  // The handles are read from the catalog's globals at each call, so a test that swaps one out
  // must put it back before asking for the depth.
  DTB_GLOBALS& g = DtbGlobals();
  const uint32_t depths[] = {Depth(g.indexProperty, true), Depth(g.indexObject, true),
                             Depth(g.fileControl, false),  Depth(g.fileProperty, false),
                             Depth(g.fileInstance, false), Depth(g.fileObject, false)};
  for (uint32_t depth : depths) {
    if (depth != depths[0]) return 0xFFFFFFFF;
  }
  return depths[0];
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch and not as an error of its own.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a started catalog on its own database directory, the agent's module registered
// with one running instance, and one remote connection. The helpers drive the agent through the
// object requests, as a client would.
class OdbAgentTest : public obj_fixture::OdsTest {
 protected:
  void SetUp() override {
    OdsTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be checked
    // here before its results are used.
    if (HasFatalFailure()) return;
    database_ = tree_.path() / "database";
    ASSERT_NO_FATAL_FAILURE(
        local_catalog::Start(ProgramDirectory(), database_, PrvDtbIoCommand, &catalog_));
    _tagSYSMOD* module = &PrvOdbModule()->descriptor;
    // The order matters: registration comes before the module's handle is used to mark it ready,
    // and an instance is allocated and started only after that.
    ASSERT_EQ(SvcRegisterModule(module), SVC_OK);
    ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle), SVC_OK);
    ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "odb", "odb1", &odb_), SVC_OK);
    ASSERT_EQ(SvcStartInstance(odb_, 0), SVC_OK);
    connection_ = Remote();
  }

  // Undoes SetUp in reverse. Objects go first, because an open one pins the agent's instance; the
  // catalog stops only after the agent that uses it. Google Test also calls this when SetUp
  // failed, hence the checks for zero handles.
  void TearDown() override {
    if (connection_ != 0) SUP_IGNORE_STATUS(PrvReleaseObjectsOfConnection(connection_));
    StopAgent();
    SUP_IGNORE_STATUS(SvcDeregisterModule(&PrvOdbModule()->descriptor));
    local_catalog::Stop(catalog_);
    OdsTest::TearDown();
  }

  void StopAgent() {
    if (odb_ != 0) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(odb_));
    // Clearing the handle lets a test stop the agent itself without TearDown stopping it a second
    // time.
    odb_ = 0;
  }

  // Builds the two-level path machine, then database. The database name comes from the message
  // table, the same source the scan test compares against.
  static _tagDTBPATH ObjectPath() {
    _tagDTBPATH path{};
    const std::pair<uint32_t, const char*> components[] = {
        {ODB_CLASS_MACHINE, "host"}, {ODB_CLASS_DATABASE, SvcGetMessagePtr(ODB_NAME_MESSAGE)}};
    for (const auto& [classId, name] : components) {
      _tagDTBCOMP component{};
      component.classId = classId;
      std::snprintf(component.name, sizeof component.name, "%s", name);
      EXPECT_EQ(EntAppendPathComponent(&path, &component, sizeof path), SVC_OK);
    }
    return path;
  }

  // The handle is returned even when the open fails, so the caller can still close or release the
  // object; the outcome of the open is in `status`.
  SVC_HANDLE OpenObject(uint32_t mode, uint32_t* status) {
    SVC_HANDLE object = 0;
    EXPECT_EQ(Allocate(connection_, &object), SVC_OK);
    *status = Open(connection_, object, mode, ObjectPath(), 0);
    return object;
  }

  // Opens the object for backup, reads it whole and closes it.
  std::vector<Buffer> Backup(uint32_t* end) {
    uint32_t status = 0;
    const SVC_HANDLE object = OpenObject(ODS_OPEN_BACKUP, &status);
    EXPECT_EQ(status, SVC_OK);
    EXPECT_EQ(CatalogDepth(), 1u);
    std::vector<Buffer> buffers = ReadAll(connection_, object, end);
    // Reading to the end does not end continuous mode; the depth must fall from 1 to 0 at the
    // close.
    EXPECT_EQ(CatalogDepth(), 1u);
    EXPECT_EQ(Close(connection_, object), SVC_OK);
    EXPECT_EQ(CatalogDepth(), 0u);
    EXPECT_EQ(Release(connection_, object), SVC_OK);
    return buffers;
  }

  // Writes a backup's buffers back as a restore of the object and closes it with `flags`.
  uint32_t Restore(const std::vector<Buffer>& buffers, uint32_t flags, uint32_t* restoreEnd) {
    uint32_t status = 0;
    const SVC_HANDLE object = OpenObject(ODS_OPEN_RESTORE, &status);
    EXPECT_EQ(status, SVC_OK);
    uint32_t written = SVC_OK;
    for (const Buffer& buffer : buffers) {
      // Writing stops at the first status other than SVC_OK. End of object is such a status too,
      // but the return below accepts it as success.
      if (written != SVC_OK) break;
      written = Write(connection_, object, buffer.header, buffer.data);
    }
    void* record = nullptr;
    // The record is pinned before the close so that its end flags can be read afterwards, and it
    // is given back before the release.
    EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, object, &record), SVC_OK);
    const uint32_t closed = Close(connection_, object, flags);
    *restoreEnd = static_cast<_tagODSOBJECT*>(record)->restoreEndFlags;
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, object, &record), SVC_OK);
    EXPECT_EQ(Release(connection_, object), SVC_OK);
    // A real write error takes precedence over the close's status, so the caller sees the first
    // cause.
    return written != SVC_OK && written != ODS_STATUS_END_OF_OBJECT ? written : closed;
  }

  // The request is encoded as a complete packet, but Send takes only the body, so the packet
  // header is cut off and `length` marks where the encoded bytes end.
  Reply ScanRequest(uint32_t operation, SVC_HANDLE scan, const _tagDTBPATH& path) {
    ODS_SCAN_REQUEST request{};
    request.operation = operation;
    request.scan = scan;
    request.path = path;
    std::vector<uint8_t> packet(uint32_t{ODS_SCAN_REQUEST_BYTES} + sizeof path);
    uint32_t length = 0;
    EXPECT_EQ(
        OdsPutRequest_SCAN(&request, static_cast<uint32_t>(packet.size()), packet.data(), &length),
        SVC_OK);
    std::vector<uint8_t> body(packet.begin() + SVC_PACKET_HEADER_BYTES, packet.begin() + length);
    return Send(connection_, ODS_REQUEST_SCAN, body, PrvRpl_ODS_SCAN);
  }

  fs::path database_;
  SVC_HANDLE catalog_ = 0;
  // Zero means no instance is held, which is what StopAgent tests.
  SVC_HANDLE odb_ = 0;
  SVC_HANDLE connection_ = 0;
};

TEST_F(OdbAgentTest, TheProbeAnswersOnlyOnTheCatalogServer) {
  SVC_IO_ENTRY entry = PrvOdbModule()->descriptor.ioEntry;
  EXPECT_EQ(entry(nullptr, IOCMD_AUTODETECT, nullptr), SVC_OK);
  // The flag is global to the process. The check that follows is an EXPECT, so the line restoring
  // it runs even when the check fails.
  Global().isDatabaseServer = 0;
  EXPECT_EQ(entry(nullptr, IOCMD_AUTODETECT, nullptr), SVC_NO_MORE);
  Global().isDatabaseServer = 1;
}

// Adds up the file sizes in the database directory independently and expects the scan record to
// carry the same total. The 5000-byte log would push the reported size over that sum if logs were
// counted.
TEST_F(OdbAgentTest, TheMachinesScanShowsTheCatalogObjectWithTheBackupsSize) {
  // The catalog's own files are what a backup takes; its logs are not.
  std::ofstream(database_ / "extra.log") << std::string(5000, 'l');
  uint64_t expected = 0;
  for (const auto& entry : fs::directory_iterator(database_)) {
    const std::string name = entry.path().filename().string();
    // The length test comes first because `size() - 4` would wrap around for a shorter name.
    if (entry.is_regular_file() && name.size() > 4 && name.substr(name.size() - 4) != ".log") {
      expected += entry.file_size();
    }
  }
  // Without this, a record reporting no size at all could pass the comparison at the end.
  ASSERT_GT(expected, 0u);
  _tagDTBPATH machine{};
  _tagDTBCOMP component{};
  component.classId = ODB_CLASS_MACHINE;
  std::snprintf(component.name, sizeof component.name, "host");
  ASSERT_EQ(EntAppendPathComponent(&machine, &component, sizeof machine), SVC_OK);
  // A scan takes three requests: allocate returns the handle, first uses it with the machine's
  // path, and release gives it back.
  Reply reply = ScanRequest(ODS_SCAN_ALLOCATE, 0, {});
  ODS_SCAN_REPLY fixed{};
  ASSERT_EQ(OdsGetReply_SCAN(reply.packet.data(), reply.length, &fixed), SVC_OK);
  const SVC_HANDLE scan = fixed.scan;
  reply = ScanRequest(ODS_SCAN_FIRST, scan, machine);
  ASSERT_EQ(OdsGetReply_SCAN(reply.packet.data(), reply.length, &fixed), SVC_OK);
  std::vector<DTBOBJECT> objects;
  // Records follow the fixed part of the reply; each decode moves `at` on to the next one, so they
  // must be read in order.
  uint32_t at = ODS_SCAN_REPLY_FIXED_BYTES;
  for (uint32_t i = 0; i < fixed.count; ++i) {
    DTBOBJECT object{};
    ASSERT_EQ(OdsGetScanRecord(reply.packet.data(), reply.length, &at, &object), SVC_OK);
    if (object.classId == ODB_CLASS_DATABASE) objects.push_back(object);
  }
  // Released before the count is asserted, so a wrong count does not leave the scan allocated.
  SUP_IGNORE_STATUS(ScanRequest(ODS_SCAN_RELEASE, scan, {}).status);
  ASSERT_EQ(objects.size(), 1u);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&objects[0]);
  // Fields are read by byte offset through memcpy, so the checks pin the record's layout itself
  // and not just its member names.
  auto word = [&](size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
  };
  EXPECT_EQ(word(68), ODB_CLASS_DATABASE);
  EXPECT_EQ(word(76), 32u);
  EXPECT_EQ(word(84), 32u);
  EXPECT_EQ(word(276), 1u);
  EXPECT_STREQ(objects[0].name, SvcGetMessagePtr(ODB_NAME_MESSAGE));
  EXPECT_EQ(uint64_t{objects[0].dataSizeHigh} << 32 | objects[0].dataSizeLow, expected);
}

// Continuous mode lasts from the open for backup to one end, whichever way the object goes.
TEST_F(OdbAgentTest, AnOpenForBackupEndsContinuousModeOnceOnEveryPath) {
  // Each row gives the open mode, whether the object is read to its end, how it goes away, and the
  // depth expected while it is open. Verify mode reads the same object but must never raise the
  // depth.
  const struct {
    const char* what;
    uint32_t mode;
    bool read;
    int end;  // 0 close, 1 release without close, 2 lost connection, 3 the agent's stop
    uint32_t depthOpen;
  } cases[] = {
      {"close without a read", ODS_OPEN_BACKUP, false, 0, 1},
      {"close after the read", ODS_OPEN_BACKUP, true, 0, 1},
      {"release", ODS_OPEN_BACKUP, false, 1, 1},
      {"lost connection", ODS_OPEN_BACKUP, true, 2, 1},
      {"verify mode", ODS_OPEN_VERIFY, true, 0, 0},
      {"the agent's stop", ODS_OPEN_BACKUP, false, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(CatalogDepth(), 0u);
    // Every case has its own connection, since the lost-connection and stop cases release
    // everything the connection holds.
    const SVC_HANDLE connection = Remote();
    SVC_HANDLE object = 0;
    ASSERT_EQ(Allocate(connection, &object), SVC_OK);
    ASSERT_EQ(Open(connection, object, c.mode, ObjectPath(), 0), SVC_OK);
    EXPECT_EQ(CatalogDepth(), c.depthOpen);
    if (c.read) {
      uint32_t end = 0;
      ReadAll(connection, object, &end);
      EXPECT_EQ(end, ODS_STATUS_END_OF_OBJECT);
      EXPECT_EQ(CatalogDepth(), c.depthOpen);
    }
    if (c.end == 0) {
      // A close before the read ended stops the read: 66.
      const uint32_t closed = Close(connection, object);
      // A close may come before or after the read that the open started has ended.
      EXPECT_TRUE(closed == SVC_OK || (!c.read && closed == SVC_STOP_REQUESTED)) << closed;
    } else if (c.end == 1) {
      EXPECT_EQ(Release(connection, object), SVC_OK);
    } else if (c.end == 2) {
      EXPECT_EQ(PrvReleaseObjectsOfConnection(connection), SVC_OK);
    }
    // Stopping must end continuous mode although the object is still open. Only then are the
    // objects released, which lets the instance go, and a new one is started for any later case
    // and for TearDown.
    if (c.end == 3) {
      // The stop comes first; the open object pins the instance until it goes.
      SUP_IGNORE_STATUS(SvcStopInstance(odb_));
      EXPECT_EQ(CatalogDepth(), 0u);
      SUP_IGNORE_STATUS(PrvReleaseObjectsOfConnection(connection));
      SUP_IGNORE_STATUS(SvcReleaseInstance(odb_));
      ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "odb", "odb2", &odb_), SVC_OK);
      ASSERT_EQ(SvcStartInstance(odb_, 0), SVC_OK);
    }
    // Checked again after the object has gone: in the stop case this shows that its release did
    // not change the depth a second time.
    EXPECT_EQ(CatalogDepth(), 0u);
  }
}

// A missing property file handle makes the begin fail. The open must report that, and no catalog
// file may be left with its depth raised.
TEST_F(OdbAgentTest, ABeginThatFailsFailsTheOpenAndLeavesNoFileInContinuousMode) {
  const SVC_HANDLE property = DtbGlobals().fileProperty;
  DtbGlobals().fileProperty = 0;
  uint32_t status = 0;
  const SVC_HANDLE object = OpenObject(ODS_OPEN_BACKUP, &status);
  // Put back at once, because CatalogDepth reads this same handle and teardown needs it as well.
  DtbGlobals().fileProperty = property;
  EXPECT_NE(status, SVC_OK);
  EXPECT_EQ(CatalogDepth(), 0u);
  // Closing an object whose open failed must not end a mode that never began, so the depth has to
  // stay at 0.
  SUP_IGNORE_STATUS(Close(connection_, object));
  EXPECT_EQ(CatalogDepth(), 0u);
}

TEST_F(OdbAgentTest, ACompletedRestoreLeavesTheRstSetAndItsCopiesUntilTheStop) {
  std::ofstream(database_ / "trace.log") << "log";
  // Keyed by file name and therefore sorted, which the pairwise walk further down relies on.
  std::map<std::string, std::string> live;
  for (const auto& entry : fs::directory_iterator(database_)) {
    const std::string name = entry.path().filename().string();
    // Logs (the trace's, the catalog files' own) and the service's lock are not the catalog's.
    if (entry.is_regular_file() && !name.ends_with(".log") && name != DtbDirectoryLockName) {
      live[name] = ReadFile(entry.path());
    }
  }
  ASSERT_FALSE(live.empty());
  uint32_t end = 0;
  const std::vector<Buffer> buffers = Backup(&end);
  EXPECT_EQ(end, ODS_STATUS_END_OF_OBJECT);

  // Not completed: nothing of the set appears.
  uint32_t restoreEnd = 0;
  // All the data is written but the close lacks the completed flag, so the restore must be dropped
  // without an "rst " file appearing.
  EXPECT_EQ(Restore(buffers, 0, &restoreEnd), SVC_OK);
  EXPECT_EQ(restoreEnd & ODB_RESTORED_FLAG, 0u);
  for (const auto& entry : fs::directory_iterator(database_)) {
    EXPECT_NE(entry.path().filename().string().rfind("rst ", 0), 0u) << entry.path();
  }

  EXPECT_EQ(Restore(buffers, ODB_CLOSE_RST_COMPLETED, &restoreEnd), SVC_OK);
  EXPECT_NE(restoreEnd & ODB_RESTORED_FLAG, 0u);
  std::map<std::string, std::string> restored;
  std::map<std::string, std::string> copies;
  for (const auto& entry : fs::directory_iterator(database_)) {
    const std::string name = entry.path().filename().string();
    // Cutting the four characters of "rst " gives back the live name, so the keys can be compared
    // directly.
    if (name.rfind("rst ", 0) == 0) restored[name.substr(4)] = ReadFile(entry.path());
  }
  for (const auto& entry : fs::directory_iterator(database_ / OdbCopyDirectory)) {
    copies[entry.path().filename().string().substr(4)] = ReadFile(entry.path());
  }
  // The catalog's headers move on after the backup; the set holds every file it had, and not
  // the lock of the service that ran it.
  EXPECT_EQ(restored.count(DtbDirectoryLockName), 0u);
  ASSERT_EQ(restored.size(), live.size());
  // Walking both maps together is sound only because their sizes were asserted equal. Contents are
  // not compared with the live files, only names and sizes.
  for (auto at = restored.begin(), from = live.begin(); at != restored.end(); ++at, ++from) {
    EXPECT_EQ(at->first, from->first);
    EXPECT_EQ(at->second.size(), from->second.size()) << at->first;
  }
  // Unlike the live files, the copies must match the restored set byte for byte.
  EXPECT_EQ(copies, restored);
  EXPECT_FALSE(fs::exists(database_ / OdbStageDirectory));
  // The stop empties the copy directory but keeps the directory itself, while the "rst " files in
  // the database directory must survive with their contents unchanged.
  StopAgent();
  EXPECT_TRUE(fs::is_empty(database_ / OdbCopyDirectory));
  EXPECT_EQ(ReadFile(database_ / ("rst " + restored.begin()->first)), restored.begin()->second)
      << "the set waits for the catalog's next start";
}

}  // namespace
