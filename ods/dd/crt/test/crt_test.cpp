// The certificate services agent on a Windows 2000 server world holding a certificate
// authority: its probe, its object listed while the authority is online, the force modes of its
// configuration page and the attributes they give, the one-section bundle of an EDB run with
// the recorded locations, and the restore with the service stopped that the service's next
// start takes.
#include <gtest/gtest.h>

#include <cstring>

#include "bndfmt.h"
#include "catalog_fixture.h"
#include "crt_int.h"
#include "edbfmt.h"
#include "ods/classdrv.h"
#include "osux_fixture.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sysstate_world.h"
#include "w32sim/certadm.h"
#include "w32sim/file.h"
#include "w32sim/service.h"
#include "w32sim/world.h"

namespace {

using sysstate_world::SysStateTest;
namespace fs = std::filesystem;

constexpr char16_t kAuthority[] = u"CA1";
constexpr char16_t kFolder[] = u"C:\\Windows\\system32\\CertLog";
constexpr char kDatabase[] = "Windows/system32/CertLog/CA1.edb";
constexpr char kConfiguration[] = "SYSTEM\\CurrentControlSet\\Services\\CertSvc\\Configuration";

// A bundle taken apart: its begin record, its opening section record, the EDB run and its
// closing section record.
struct Parts {
  std::string begin, opening, run, closing;
};

bool Split(const std::string& bundle, Parts* parts) {
  if (bundle.size() < bnd::kBeginBytes + 2 * bnd::kSectionBytes) return false;
  parts->begin = bundle.substr(0, bnd::kBeginBytes);
  parts->opening = bundle.substr(bnd::kBeginBytes, bnd::kSectionBytes);
  const size_t runAt = bnd::kBeginBytes + bnd::kSectionBytes;
  parts->run = bundle.substr(runAt, bundle.size() - runAt - bnd::kSectionBytes);
  parts->closing = bundle.substr(bundle.size() - bnd::kSectionBytes);
  return true;
}

const uint8_t* Bytes(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// One file of an EDB run: its header and name.
struct RunFile {
  EDB_FILE_HEADER header;
  std::u16string name;
  std::string data;
};

// The run's header, location block, database files and logs; false where it does not hold up.
bool ReadRun(const std::string& run, EDB_BACKUP_HEADER* header, std::string* block,
             std::vector<RunFile>* databases, std::vector<RunFile>* logs) {
  if (EdbDecodeBackupHeader(Bytes(run), run.size(), header) != 0) return false;
  size_t at = EDB_BACKUP_HEADER_SIZE;
  if (run.size() - at < header->locationBytes) return false;
  *block = run.substr(at, header->locationBytes);
  at += header->locationBytes;
  const auto files = [&](uint32_t count, std::vector<RunFile>* out) {
    for (uint32_t i = 0; i < count; ++i) {
      RunFile file{};
      if (EdbDecodeFileHeader(Bytes(run) + at, run.size() - at, &file.header) != 0) return false;
      at += EDB_FILE_HEADER_SIZE;
      if (run.size() - at < file.header.nameBytes) return false;
      if (EdbParseName(Bytes(run) + at, file.header.nameBytes, &file.name) != 0) return false;
      at += file.header.nameBytes;
      if (run.size() - at < file.header.fileSize) return false;
      file.data = run.substr(at, file.header.fileSize);
      at += file.header.fileSize;
      out->push_back(file);
    }
    return true;
  };
  if (!files(header->databaseCount, databases)) return false;
  EDB_LOG_HEADER logHeader{};
  if (EdbDecodeLogHeader(Bytes(run) + at, run.size() - at, &logHeader) != 0) return false;
  if (logHeader.signature != EDB_LOG_SIGNATURE) return false;
  at += EDB_LOG_HEADER_SIZE;
  return files(logHeader.logCount, logs) && at == run.size();
}

std::string Utf16Block(const std::vector<std::pair<char16_t, std::string>>& entries) {
  std::string block;
  const auto unit = [&block](char16_t c) {
    block.push_back(static_cast<char>(c & 0xFF));
    block.push_back(static_cast<char>(c >> 8));
  };
  for (const auto& [type, path] : entries) {
    unit(type);
    for (const char c : path) unit(static_cast<unsigned char>(c));
    unit(0);
  }
  unit(0);
  return block;
}

class CrtTest : public SysStateTest {
 protected:
  CrtTest() : SysStateTest(PrvCrtModule(), "crt") {}

  void SetUp() override {
    SysStateTest::SetUp();
    if (HasFatalFailure()) return;
    // The machine's name, which the library's shares carry.
    ASSERT_EQ(W32SimSaveWorld(), ERROR_SUCCESS);
    W32SimCloseWorld();
    sysstate_world::WriteHost(world_ / "identity", "[machine]\nname=CA1SRV\n");
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
    ASSERT_EQ(W32SimAddCertificateAuthority(kAuthority, kFolder, flags_, TRUE), ERROR_SUCCESS);
    // A service that depends on the certificate service, running.
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    const SC_HANDLE service =
        CreateServiceW(manager, u"CertWeb", u"Certificate enrollment", SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                       u"certweb.exe", nullptr, nullptr, u"CertSvc\0", nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(StartServiceW(service, 0, nullptr));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    Change(0, "issued certificates");
  }

  void Change(uint64_t offset, const std::string& bytes) {
    ASSERT_EQ(W32SimEseWrite(kAuthority, kAuthority, 0, offset, bytes.data(),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
  }
  static DWORD ServiceState(const char16_t* name) {
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    const SC_HANDLE service = OpenServiceW(manager, name, SERVICE_ALL_ACCESS);
    SERVICE_STATUS status{};
    const BOOL queried = service != nullptr && QueryServiceStatus(service, &status);
    if (service != nullptr) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return queried ? status.dwCurrentState : 0;
  }
  static void Switch(const char16_t* name, bool running) {
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    const SC_HANDLE service = OpenServiceW(manager, name, SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS status{};
    EXPECT_TRUE(running ? StartServiceW(service, 0, nullptr)
                        : ControlService(service, SERVICE_CONTROL_STOP, &status));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
  }
  // The force modes of the configuration page: set (operation 2) or read (1).
  uint32_t Configure(uint32_t operation, uint32_t page, uint32_t modes[3]) {
    uint8_t record[12] = {};
    for (int i = 0; i < 3; ++i) bytes::PutU32(record + 4 * i, modes[i]);
    SVC_VARIANT arguments[8]{};
    arguments[0].type = SVC_VT_NUMBER;
    arguments[0].value.u32 = operation;
    arguments[1].type = SVC_VT_NUMBER;
    arguments[1].value.u32 = page;
    arguments[2].type = SVC_VT_NUMBER;
    arguments[2].value.u32 = sizeof record;
    arguments[3].type = SVC_VT_POINTER;
    arguments[3].value.pointer = record;
    const uint32_t status = SvcCallDriverByHandle(instance_, IOCMD_CONFIGURATION, arguments);
    for (int i = 0; i < 3; ++i) modes[i] = bytes::GetU32(record + 4 * i);
    return status;
  }
  void SetModes(uint32_t incremental, uint32_t differential) {
    uint32_t modes[3] = {incremental, differential, 0};
    ASSERT_EQ(Configure(2, crt::kPageId, modes), SVC_OK);
  }
  // An open for backup with the job's flags, read whole and closed: the buffers, the end and
  // the object's attributes 20, 45 and 44 after the read.
  std::vector<obj_fixture::Buffer> BackupWith(uint32_t flags, uint32_t* end,
                                              std::vector<uint32_t>* values = nullptr) {
    SVC_HANDLE object = 0;
    EXPECT_EQ(Allocate(connection_, &object), SVC_OK);
    const uint32_t opened =
        Open(connection_, object, ODS_OPEN_BACKUP, ObjectPath(crt::kClass), 0, flags);
    std::vector<obj_fixture::Buffer> buffers;
    if (opened == SVC_OK) {
      buffers = ReadAll(connection_, object, end);
      void* record = nullptr;
      EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, object, &record), SVC_OK);
      const auto* opened_object = static_cast<_tagODSOBJECT*>(record);
      if (values != nullptr) {
        *values = {opened_object->value20, opened_object->value45, opened_object->value44};
      }
      EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, object, &record), SVC_OK);
      const uint32_t closed = Close(connection_, object);
      EXPECT_TRUE(closed == SVC_OK || closed == *end) << closed;
    } else {
      *end = opened;
    }
    EXPECT_EQ(Release(connection_, object), SVC_OK);
    return buffers;
  }
  // The run of a backup's bundle.
  void RunOf(const std::vector<obj_fixture::Buffer>& buffers, EDB_BACKUP_HEADER* header,
             std::string* block, std::vector<RunFile>* databases, std::vector<RunFile>* logs) {
    Parts parts;
    ASSERT_TRUE(Split(BundleOf(buffers), &parts));
    ASSERT_TRUE(ReadRun(parts.run, header, block, databases, logs));
  }
  bool Pending() {
    EXPECT_EQ(W32SimSaveWorld(), ERROR_SUCCESS);
    return sysstate_world::ReadHost(world_ / "certsrv").find("[restore]") != std::string::npos;
  }

  DWORD flags_ = 0;
};

TEST_F(CrtTest, TheProbeAnswersFromWindows2000ToVersion5Point32WhereCertSvcIsInstalled) {
  const struct {
    uint32_t major, minor, status;
  } cases[] = {{4, 0, 59}, {5, 0, 0}, {5, 2, 0}, {5, 32, 0}, {5, 33, 59}, {6, 0, 59}};
  for (const auto& c : cases) {
    EXPECT_EQ(ProbeOn(c.major, c.minor), c.status) << c.major << "." << c.minor;
  }
  // Installed is enough: a stopped service still answers 0.
  Switch(u"CertWeb", false);
  Switch(u"CertSvc", false);
  EXPECT_EQ(ProbeOn(5, 0), 0u);
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  const SC_HANDLE service = OpenServiceW(manager, u"CertSvc", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(DeleteService(service));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  EXPECT_EQ(ProbeOn(5, 0), 59u);
}

TEST_F(CrtTest, TheObjectIsListedWhileTheAuthorityIsOnlineWithItsFilesSize) {
  // Its name is the system-state catalog's.
  fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxsys.msg",
                ProgramDirectory() / "resource" / "krxxxsys.msg");
  ASSERT_EQ(SvcLoadMessage(66, "xxxsys"), SVC_OK);
  // Another authority's database and a log of another name do not count.
  sysstate_world::WriteHost(C("Windows/system32/CertLog/CA2.edb"), "other authority");
  sysstate_world::WriteHost(C("Windows/system32/CertLog/res1.log"), "reserve");
  uint64_t expected = fs::file_size(C(kDatabase));
  for (const auto& entry : fs::directory_iterator(C("Windows/system32/CertLog"))) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("edb0") && name.ends_with(".log")) expected += entry.file_size();
    if (name.ends_with(".chk")) expected += entry.file_size();
  }
  std::vector<DTBOBJECT> objects = ScanContainer();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].classId, crt::kClass);
  EXPECT_STREQ(objects[0].name, "Certificate Services");
  EXPECT_EQ(objects[0].attributes, 32u);
  EXPECT_EQ(objects[0].nameSpace, 5u);
  EXPECT_EQ(objects[0].dataSizeLow, expected);
  EXPECT_TRUE(ScanContainer(1027).empty());
  // Without "Active" every database of the folder counts.
  ASSERT_NO_FATAL_FAILURE(DeleteKey(kConfiguration));
  ASSERT_NO_FATAL_FAILURE(
      SetString(kConfiguration, "DBDirectory", "%SystemRoot%\\system32\\CertLog"));
  objects = ScanContainer();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].dataSizeLow, expected + std::string("other authority").size());
  Switch(u"CertWeb", false);
  Switch(u"CertSvc", false);
  EXPECT_TRUE(ScanContainer().empty());
}

TEST_F(CrtTest, TheForceModesDecideTheBackupAndItsAttributes) {
  // A first full backup lets logs-only ones follow.
  uint32_t end = 0;
  BackupWith(0, &end);
  ASSERT_EQ(end, 3085u);
  struct Case {
    uint32_t incremental, differential, flags;
    std::vector<uint32_t> values;  // attributes 20, 45, 44
    uint32_t databases;
    bool truncated;
  };
  const Case cases[] = {
      {0, 0, 0x10, {4, 0x110, 29990}, 1, true},  // the defaults: every job is full
      {0, 0, 0x20, {4, 0x110, 29990}, 1, true},
      {1, 2, 0x10, {5, 0x410, 29991}, 0, true},   // incremental: logs only, then truncated
      {1, 2, 0x20, {5, 0x210, 29991}, 0, false},  // differential: logs only, kept
      {1, 2, 0, {4, 0x110, 29990}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.incremental) + " " + std::to_string(c.flags));
    SetModes(c.incremental, c.differential);
    Change(0, "changed " + std::to_string(c.flags));
    ASSERT_EQ(W32SimEseRollLog(kAuthority), ERROR_SUCCESS);
    Change(4, "again");
    std::vector<uint32_t> values;
    const auto buffers = BackupWith(c.flags, &end, &values);
    ASSERT_EQ(end, 3085u);
    EXPECT_EQ(values, c.values);
    EDB_BACKUP_HEADER header{};
    std::string block;
    std::vector<RunFile> databases, logs;
    ASSERT_NO_FATAL_FAILURE(RunOf(buffers, &header, &block, &databases, &logs));
    EXPECT_EQ(header.databaseCount, c.databases);
    ASSERT_FALSE(logs.empty());
    const std::string name = EdbTraceText(logs.back().name);
    const std::string host = "Windows/system32/CertLog/" + name.substr(name.rfind('\\') + 1);
    EXPECT_EQ(fs::exists(C(host)), !c.truncated) << host;
  }
}

// An authority that refuses logs-only backups: its flags and the lines an incremental job logs.
struct Refusal {
  DWORD flags;
  std::vector<std::string> lines;
};

class CrtRefusedLogsTest : public CrtTest, public ::testing::WithParamInterface<Refusal> {
 protected:
  CrtRefusedLogsTest() { flags_ = GetParam().flags; }
};

TEST_P(CrtRefusedLogsTest, AnIncrementalJobBecomesAFullBackupWithItsLines) {
  SetModes(1, 2);
  osux_fixture::TraceCapture trace;
  uint32_t end = 0;
  std::vector<uint32_t> values;
  const auto buffers = BackupWith(0x10, &end, &values);
  ASSERT_EQ(end, 3085u);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], 4u);
  EDB_BACKUP_HEADER header{};
  std::string block;
  std::vector<RunFile> databases, logs;
  ASSERT_NO_FATAL_FAILURE(RunOf(buffers, &header, &block, &databases, &logs));
  EXPECT_EQ(header.databaseCount, 1u);
  std::vector<std::string> edb;
  for (const std::string& line : trace.Texts(TRACE_CRITICAL)) {
    if (line.find("Edb: ") != std::string::npos) edb.push_back(line.substr(line.find("Edb: ")));
  }
  EXPECT_EQ(edb, GetParam().lines);
}

// The library's refusal explained with its text, then the three lines of the full backup.
INSTANTIATE_TEST_SUITE_P(
    Refusals, CrtRefusedLogsTest,
    ::testing::Values(
        Refusal{W32SIM_ESE_CIRCULAR,
                {"Edb: Error -939589621: Circular logging is enabled: only full backups are "
                 "possible.",
                 "Edb: Database <CERT> can only be backed up in full mode",
                 "Edb: because circular logging is enabled. The backup",
                 "Edb: will proceed in full backup mode."}},
        Refusal{W32SIM_ESE_NO_LOG_BACKUPS,
                {"Edb: Error -939589623: Incremental and differential backups are disabled.",
                 "Edb: Database <CERT> can only be backed up in full mode",
                 "Edb: because incremental/differential backup is currently",
                 "Edb: disabled. The backup will proceed in full backup mode."}}));

TEST_F(CrtTest, TheBundleIsOneSectionOfTheRunWithTheRecordedLocations) {
  uint32_t end = 0;
  const auto buffers = BackupWith(0, &end);
  ASSERT_EQ(end, 3085u);
  Parts parts;
  ASSERT_TRUE(Split(BundleOf(buffers), &parts));
  uint8_t begin[bnd::kBeginBytes];
  bnd::EncodeBegin(1, begin);
  EXPECT_EQ(parts.begin, std::string(reinterpret_cast<char*>(begin), sizeof begin));
  bnd::SectionRecord opening{};
  opening.header.type = crt::kSection;
  opening.header.length = bnd::kSectionBytes;
  std::string expected(bnd::kSectionBytes, '\0');
  ASSERT_EQ(bnd::EncodeSection(opening, reinterpret_cast<uint8_t*>(expected.data())), SVC_OK);
  EXPECT_EQ(parts.opening, expected);
  bnd::SectionRecord closing{};
  ASSERT_EQ(bnd::DecodeSection(Bytes(parts.closing), parts.closing.size(), &closing), SVC_OK);
  EXPECT_EQ(closing.header.type, crt::kSection);
  EXPECT_EQ(closing.header.flags, bnd::kFlagEnd);
  EXPECT_EQ(closing.status, 0u);
  ASSERT_EQ(bnd::EncodeSection(closing, reinterpret_cast<uint8_t*>(expected.data())), SVC_OK);
  EXPECT_EQ(parts.closing, expected);

  EDB_BACKUP_HEADER header{};
  std::string block;
  std::vector<RunFile> databases, logs;
  ASSERT_TRUE(ReadRun(parts.run, &header, &block, &databases, &logs));
  EXPECT_EQ(parts.run.substr(0, 8), std::string("\xFF"
                                                "BAK\x03\0\0\0",
                                                8));
  EXPECT_EQ(header.databaseCount, 1u);
  EXPECT_EQ(header.callerValue, 1824u);
  uint8_t encoded[EDB_BACKUP_HEADER_SIZE];
  EdbEncodeBackupHeader(header, encoded);
  EXPECT_EQ(parts.run.substr(0, sizeof encoded),
            std::string(reinterpret_cast<char*>(encoded), sizeof encoded));
  const std::string share = "\\\\CA1SRV\\C$\\Windows\\system32\\CertLog";
  EXPECT_EQ(block, Utf16Block({{0x41, share + "\\CA1.edb"}, {0x82, share}, {0x83, share}}));
  ASSERT_EQ(databases.size(), 1u);
  EXPECT_EQ(databases[0].header.type, 0x41);
  EXPECT_EQ(databases[0].data, sysstate_world::ReadHost(C(kDatabase)));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].header.type, 0x20);
  EXPECT_EQ(EdbTraceText(logs[0].name), share + "\\edb00001.log");
  // The logs backed up are truncated after a full backup.
  EXPECT_FALSE(fs::exists(C("Windows/system32/CertLog/edb00001.log")));
}

TEST_F(CrtTest, ARestoreStopsTheServiceAndItsDependentsAndTheNextStartTakesIt) {
  uint32_t end = 0;
  const auto buffers = BackupWith(0, &end);
  ASSERT_EQ(end, 3085u);
  const std::string backedUp = sysstate_world::ReadHost(C(kDatabase));
  Change(0, "revoked since then!");
  ASSERT_NE(sysstate_world::ReadHost(C(kDatabase)), backedUp);
  uint32_t restoreEnd = 0;
  ASSERT_EQ(Restore(crt::kClass, buffers, &restoreEnd), SVC_OK);
  EXPECT_EQ(restoreEnd & 0x4, 0x4u);
  // Stopped before the library's preparation, and left so.
  EXPECT_EQ(ServiceState(u"CertSvc"), SERVICE_STOPPED);
  EXPECT_EQ(ServiceState(u"CertWeb"), SERVICE_STOPPED);
  EXPECT_EQ(sysstate_world::ReadHost(C(kDatabase)), backedUp);
  EXPECT_TRUE(fs::exists(C("Windows/system32/CertLog/edb00001.log")));
  EXPECT_TRUE(Pending());
  Switch(u"CertSvc", true);
  EXPECT_FALSE(Pending());
  EXPECT_EQ(sysstate_world::ReadHost(C(kDatabase)), backedUp);
  W32SIM_ESE_STATE state{};
  ASSERT_EQ(W32SimEseState(kAuthority, nullptr, &state), ERROR_SUCCESS);
  EXPECT_GE(state.generation, 2u);
  // No temporary of the layer nor staged file stays beside the files.
  for (const auto& [path, bytes] : Files()) {
    EXPECT_EQ(path.find(".tmp"), std::string::npos) << path;
    EXPECT_EQ(path.find(".CRT."), std::string::npos) << path;
  }
}

TEST_F(CrtTest, RecordedLocationsAreUsedOnlyWhereTheLibraryNamesTheSameOnesNow) {
  uint32_t end = 0;
  const auto buffers = BackupWith(0, &end);
  ASSERT_EQ(end, 3085u);
  const std::string bundle = BundleOf(buffers);
  const size_t runAt = bnd::kBeginBytes + bnd::kSectionBytes;
  const uint32_t blockBytes = bytes::GetU32(Bytes(bundle) + runAt + 16);
  const size_t blockAt = runAt + EDB_BACKUP_HEADER_SIZE;
  // The block's UTF-16 text with one unit of its first path changed.
  const auto edited = [&](size_t unit, char to) {
    std::string copy = bundle;
    copy[blockAt + 2 * unit] = to;
    return copy;
  };
  std::string withoutBlock = bundle;
  withoutBlock.erase(blockAt, blockBytes);
  bytes::PutU32(reinterpret_cast<uint8_t*>(withoutBlock.data()) + runAt + 16, 0);
  // The type, then "\\CA1SRV\C$\Windows\...": unit 14 is the 'i' of "Windows".
  ASSERT_EQ(bundle[blockAt + 2 * 14], 'i');
  const struct {
    const char* what;
    std::string bundle;
    uint32_t status;
  } cases[] = {
      {"letter case only", edited(14, 'I'), 0},
      {"another folder", edited(14, 'o'), 3136},
      {"no block", withoutBlock, 3136},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Change(0, std::string("live now ") + c.what);
    const auto files = Files();
    uint32_t restoreEnd = 0;
    EXPECT_EQ(Restore(crt::kClass, WithBundle(buffers, c.bundle), &restoreEnd), c.status);
    EXPECT_EQ(restoreEnd & 0x4, c.status == 0 ? 0x4u : 0u);
    EXPECT_EQ(Pending(), c.status == 0);
    if (c.status != 0) {
      EXPECT_TRUE(Files() == files);
    }
    // A place recorded in another letter case is written as the live one spells it.
    for (const auto& [path, bytes] : Files()) {
      EXPECT_TRUE(path.starts_with("Windows/") || !path.starts_with("WIndows")) << path;
    }
    EXPECT_FALSE(fs::exists(C("WIndows")));
    if (ServiceState(u"CertSvc") != SERVICE_RUNNING) Switch(u"CertSvc", true);
  }
}

TEST_F(CrtTest, ALogsOnlyBundleHasNoRestoreMapToRegisterAndIsRefusedWith3022) {
  uint32_t end = 0;
  BackupWith(0, &end);
  ASSERT_EQ(end, 3085u);
  SetModes(1, 2);
  Change(0, "after the full backup");
  ASSERT_EQ(W32SimEseRollLog(kAuthority), ERROR_SUCCESS);
  const auto buffers = BackupWith(0x10, &end);
  ASSERT_EQ(end, 3085u);
  const auto files = Files();
  uint32_t restoreEnd = 0;
  EXPECT_EQ(Restore(crt::kClass, buffers, &restoreEnd), 3022u);
  EXPECT_EQ(restoreEnd & 0x4, 0u);
  EXPECT_FALSE(Pending());
  EXPECT_TRUE(Files() == files);
}

TEST_F(CrtTest, ARefusedPreparationRegistrationOrCompletionLeavesEveryFile) {
  uint32_t end = 0;
  const auto buffers = BackupWith(0, &end);
  ASSERT_EQ(end, 3085u);
  Change(0, "live since the backup");
  const auto files = Files();
  const struct {
    const char* call;
    DWORD error;
    uint32_t status;
  } cases[] = {
      {"CertSrvRestorePrepareW", 0xC7FF0FFF, 3133},
      {"CertSrvRestoreRegisterW", 0xC7FF0FFF, 3134},
      {"CertSrvRestoreRegisterComplete", 0xC7FF0FFF, 3134},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    W32SimFailCalls(c.call, 1, c.error);
    uint32_t restoreEnd = 0;
    const uint32_t status = Restore(crt::kClass, buffers, &restoreEnd);
    W32SimFailCalls(c.call, 0, 0);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(restoreEnd & 0x4, 0u);
    EXPECT_FALSE(Pending());
    EXPECT_TRUE(Files() == files);
  }
}

TEST_F(CrtTest, EveryFailedMoveOfTheRestoreLeavesTheSetAllOldOrAllNew) {
  uint32_t end = 0;
  const auto buffers = BackupWith(0, &end);
  ASSERT_EQ(end, 3085u);
  Change(0, "live since the backup");
  const auto before = Files();
  // The moves: each file's temporary onto its staged name, then each live file aside and its
  // staged file onto its name.
  bool passed = false;
  for (uint64_t passing = 0; !passed && passing < 20; ++passing) {
    SCOPED_TRACE(passing);
    for (const auto& [path, bytes] : before) sysstate_world::WriteHost(C(path), bytes);
    W32SimFailCallAfter("MoveFileExW", passing, ERROR_ACCESS_DENIED);
    uint32_t restoreEnd = 0;
    const uint32_t status = Restore(crt::kClass, buffers, &restoreEnd);
    W32SimFailCalls("MoveFileExW", 0, 0);
    passed = status == SVC_OK;
    EXPECT_EQ(Pending(), passed);
    EXPECT_EQ(restoreEnd & 0x4, passed ? 0x4u : 0u);
    if (!passed) {
      EXPECT_TRUE(Files() == before);
    }
    for (const auto& [path, bytes] : Files()) {
      EXPECT_EQ(path.find(".CRT."), std::string::npos) << path;
    }
  }
  EXPECT_TRUE(passed);
}

TEST_F(CrtTest, ACutBundleIsRefusedWithNoFileChangedAndNothingRegistered) {
  uint32_t end = 0;
  const auto buffers = BackupWith(0, &end);
  ASSERT_EQ(end, 3085u);
  const std::string bundle = BundleOf(buffers);
  const size_t runAt = bnd::kBeginBytes + bnd::kSectionBytes;
  Change(0, "live since the backup");
  const auto files = Files();
  for (const size_t cut :
       {size_t{0}, size_t{5}, size_t{bnd::kBeginBytes + 100}, runAt + 10, runAt + 30, runAt + 200,
        bundle.size() - bnd::kSectionBytes - 3, bundle.size() - 1}) {
    SCOPED_TRACE(cut);
    uint32_t restoreEnd = 0;
    EXPECT_EQ(Restore(crt::kClass, WithBundle(buffers, bundle.substr(0, cut)), &restoreEnd), 3136u);
    EXPECT_EQ(restoreEnd & 0x4, 0u);
    EXPECT_FALSE(Pending());
    // Every file staged waits for the whole bundle: none is in place, none left beside.
    EXPECT_TRUE(Files() == files);
  }
}

TEST_F(CrtTest, TheConfigurationPageHoldsTheThreeModes) {
  uint32_t modes[3] = {7, 7, 7};
  ASSERT_EQ(Configure(1, crt::kPageId, modes), SVC_OK);
  EXPECT_EQ(std::vector<uint32_t>(modes, modes + 3), (std::vector<uint32_t>{0, 0, 0}));
  uint32_t set[3] = {1, 2, 9};
  ASSERT_EQ(Configure(2, crt::kPageId, set), SVC_OK);
  EXPECT_EQ(std::vector<uint32_t>(set, set + 3), (std::vector<uint32_t>{1, 2, 9}));
  const struct {
    uint32_t operation, page, status;
  } refused[] = {
      {2, 0x80F0501, 36}, {1, 0x80F0501, 36}, {2, 0, 36}, {2, 2, 36}, {3, crt::kPageId, 3}};
  for (const auto& c : refused) {
    uint32_t other[3] = {0, 0, 0};
    EXPECT_EQ(Configure(c.operation, c.page, other), c.status);
  }
  ASSERT_EQ(Configure(1, crt::kPageId, modes), SVC_OK);
  EXPECT_EQ(std::vector<uint32_t>(modes, modes + 3), (std::vector<uint32_t>{1, 2, 9}));
  // The catalog's request counts its one record where the page id would be, and reaches the
  // page all the same.
  uint32_t fromCatalog[3] = {0, 1, 4};
  ASSERT_EQ(Configure(2, crt::kPageRequestRecords, fromCatalog), SVC_OK);
  uint32_t read[3] = {7, 7, 7};
  ASSERT_EQ(Configure(1, crt::kPageRequestRecords, read), SVC_OK);
  EXPECT_EQ(std::vector<uint32_t>(read, read + 3), (std::vector<uint32_t>{0, 1, 4}));
  ASSERT_EQ(Configure(1, crt::kPageId, modes), SVC_OK);
  EXPECT_EQ(std::vector<uint32_t>(modes, modes + 3), (std::vector<uint32_t>{0, 1, 4}));
}

TEST_F(CrtTest, ALibraryWithoutOneOfItsCallsIsNotOnline) {
  ASSERT_EQ(W32SimSaveWorld(), ERROR_SUCCESS);
  W32SimCloseWorld();
  std::string modules = sysstate_world::ReadHost(world_ / "modules");
  const std::string call = "export=CertSrvRestoreEnd\n";
  ASSERT_NE(modules.find(call), std::string::npos);
  modules.erase(modules.find(call), call.size());
  sysstate_world::WriteHost(world_ / "modules", modules);
  ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(crt::CheckApi(), 40u);
  osux_fixture::TraceCapture trace;
  EXPECT_TRUE(ScanContainer().empty());
  uint32_t end = 0;
  BackupWith(0, &end);
  EXPECT_EQ(end, 59u);
  bool logged = false;
  for (const std::string& line : trace.Texts(TRACE_CRITICAL)) {
    logged = logged || (line.find("Crt: Failed to get Certificate Services Api, os error:") !=
                            std::string::npos &&
                        line.find("module:'certadm.dll'") != std::string::npos);
  }
  EXPECT_TRUE(logged);
}

}  // namespace
