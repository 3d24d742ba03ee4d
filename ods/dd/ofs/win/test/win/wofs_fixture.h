// The Windows file-system agent's test fixture: the stand-in world every test of the agent
// runs in (its volumes, drive types, registry and version), and the agent started in the data
// stream's process with the requests the tests send it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "fault_points.h"
#include "obj_fixture.h"
#include "odsx_int.h"
#include "odsxbkp_int.h"
#include "odsxtask_int.h"
#include "sup/bytes.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "task_catalog.h"
#include "w32sim/disk.h"
#include "w32sim/file.h"
#include "w32sim/world.h"
#include "wofs_int.h"

namespace wofs_fixture {

namespace fs = std::filesystem;

// UTF-16LE units as the hex bytes of a world's registry value.
inline std::string WideHex(const std::u16string& text) {
  std::string hex;
  char pair[5];
  for (char16_t unit : text) {
    std::snprintf(pair, sizeof pair, "%02X%02X", unit & 0xFF, unit >> 8);
    hex += pair;
  }
  return hex;
}

// The world of every test: C: a fixed volume that keeps quotas, D: a CD, E: a removable volume, A:
// a floppy drive, N: a network share's letter; each a folder beneath the world; S: C:'s folder,
// which the tests substitute.
class WorldEnvironment : public ::testing::Environment {
 public:
  static fs::path& Folder() {
    static fs::path folder;
    return folder;
  }
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "wofsXXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    Folder() = pattern;
    const fs::path world = pattern;
    for (const char* volume : {"a", "c", "d", "e", "n"}) fs::create_directories(world / volume);
    std::ofstream(world / "drives") << "[drives]\nA=a\nC=c\nD=d\nE=e\nN=n\nS=c\n";
    std::ofstream(world / "volumeset")
        << "[{a0000000-0000-0000-0000-00000000000a}]\nletter=A\ndrive=2\n"
        << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\nquotas=yes\n"
        << "[{d0000000-0000-0000-0000-00000000000d}]\nletter=D\ndrive=5\n"
        << "[{e0000000-0000-0000-0000-00000000000e}]\nletter=E\ndrive=2\n";
    // C: keeps quotas for three users.
    std::ofstream(world / "quotas") << "[{c0000000-0000-0000-0000-00000000000c}]\n"
                                    << "S-1-5-21-7-1001=4096,-1,1048576,131000000000000000\n"
                                    << "S-1-5-32-544=0,500,1000,131000000000000001\n"
                                    << "S-1-5-21-7-1002=12,-1,-1,131000000000000002\n";
    std::ofstream(world / "network") << "[drives]\nN=\\\\\\\\server\\\\share\n";
    std::ofstream(world / "version")
        << "[version]\nmajor=6\nminor=1\nbuild=7601\nplatform=2\nproduct=3\n";
    // Setting a restored file's short name takes the restore privilege.
    std::ofstream(world / "token")
        << "[token]\nprivilege=SeRestorePrivilege\nenabled=SeRestorePrivilege\n";
    // kernel32.dll with its calls of every world, the one that sets a short name, those that
    // make a link and take a mount point away, and those that name a mount point's volume.
    std::ofstream(world / "modules")
        << "[C:\\Windows\\System32\\ntdll.dll]\nexport=NtQueryQuotaInformationFile\n"
        << "export=NtSetQuotaInformationFile\n[C:\\Windows\\System32\\fmifs.dll]\n"
        << "[C:\\Windows\\System32\\kernel32.dll]\n";
    for (const char* call :
         {"GetVersionExA", "GetProductInfo", "CreateToolhelp32Snapshot", "Module32First",
          "Module32Next", "SetFileShortNameW", "CreateSymbolicLinkW", "DeleteVolumeMountPointW",
          "GetVolumeNameForVolumeMountPointW", "GetVolumePathNameW", "GetFinalPathNameByHandleW"}) {
      std::ofstream(world / "modules", std::ios::app) << "export=" << call << "\n";
    }
    // advapi32.dll with the encryption engine's calls.
    std::ofstream(world / "modules", std::ios::app) << "[C:\\Windows\\System32\\advapi32.dll]\n";
    for (const char* call :
         {"EncryptFileW", "DecryptFileW", "OpenEncryptedFileRawW", "ReadEncryptedFileRaw",
          "WriteEncryptedFileRaw", "CloseEncryptedFileRaw"}) {
      std::ofstream(world / "modules", std::ios::app) << "export=" << call << "\n";
    }
    // The files no backup takes: one list with a tree and a file, and a value of another type.
    std::ofstream(world / "registry")
        << "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Control\\\\"
           "BackupRestore\\\\FilesNotToBackup\n"
        << "value=7\\t" << WideHex(std::u16string(u"C:\\temp\\* /s\0D:\\x.dat\0", 22))
        << "0000\\tTemp\nvalue=4\\t05000000\\tCount\n";
    ASSERT_EQ(W32SimOpenWorld(pattern.c_str()), ERROR_SUCCESS);
  }
  void TearDown() override {
    W32SimCloseWorld();
    std::error_code ignored;
    fs::remove_all(Folder(), ignored);
  }
};

inline SVC_VARIANT Number(uint32_t value) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_NUMBER;
  variant.value.u32 = value;
  return variant;
}

inline SVC_VARIANT Pointer(void* pointer) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_POINTER;
  variant.value.pointer = pointer;
  return variant;
}

// Lines a stand-in of a test recorded, under their own lock: one set per owner.
template <typename Owner>
struct LineRecord {
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(Mutex());
    std::vector<std::string> lines;
    lines.swap(Lines());
    return lines;
  }
};

// The job log of the tests' job: the lines the data stream writes to it, "status text".
struct JobLog : LineRecord<JobLog> {
  static constexpr uint64_t kLog = 0x10C;
  static uint32_t Write(SVC_HANDLE view, uint64_t log, uint32_t section, uint32_t status,
                        const char* text) {
    std::lock_guard<std::mutex> hold(Mutex());
    if (view != task_catalog::kTaskView || log != kLog || section != ODS_JOB_LOG_ERROR_SECTION) {
      Lines().push_back("elsewhere");
    }
    Lines().push_back(std::to_string(status) + " " + text);
    return SVC_OK;
  }
};

using obj_fixture::Listed;

class WofsTest : public obj_fixture::OdsTest {
 protected:
  void SetUp() override {
    OdsTest::SetUp();
    if (HasFatalFailure()) return;
    // The fixture's own agent serves classes of ours: the agent takes them.
    testagent::Stop(agent_);
    agent_ = 0;
    _tagSYSMOD* module = &PrvWofsModule()->descriptor;
    ASSERT_EQ(SvcRegisterModule(module), SVC_OK);
    ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle), SVC_OK);
    ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "ofs", "ofs1", &ofs_), SVC_OK);
    // A start without the agent's message catalog fails with the loader's status and leaves
    // every class free.
    EXPECT_EQ(SvcStartInstance(ofs_, 0), 29u);
    EXPECT_EQ(OdsClsGetClassDriverHandle(wofs::kClassFileSystem), 0u);
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxofs.msg",
                  ProgramDirectory() / "resource" / "krxxxofs.msg");
    ASSERT_EQ(SvcStartInstance(ofs_, 0), SVC_OK);
    connection_ = Remote();
  }

  void TearDown() override {
    if (job_ != 0) {
      EXPECT_EQ(PrvReleaseDummyOdsTask(job_), SVC_OK);
      PrvOdsSetCatalogCalls(nullptr);
      PrvOdsSetBackupCalls(nullptr);
      JobLog::Take();
    }
    if (ofs_ != 0) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(ofs_));
    SUP_IGNORE_STATUS(SvcDeregisterModule(&PrvWofsModule()->descriptor));
    for (const fs::path& made : made_) RemoveMade(made);
    OdsTest::TearDown();
  }

  // A folder of Folder() taken away through the world's own calls first, so that its records of
  // the entries (attributes, encryption, reparse data) go with them and reach no later test that
  // makes the same names; what those calls leave is removed beneath the world.
  static void RemoveMade(const fs::path& made) {
    std::error_code ignored;
    const fs::path relative = made.lexically_relative(WorldEnvironment::Folder());
    if (!relative.empty() && relative.begin()->string().size() == 1) {
      const std::u16string letter(
          1, static_cast<char16_t>(std::toupper(relative.begin()->string()[0])));
      const fs::path volume = WorldEnvironment::Folder() / *relative.begin();
      std::vector<fs::path> entries{made};
      for (fs::recursive_directory_iterator it(made, ignored), end; it != end;
           it.increment(ignored)) {
        entries.push_back(it->path());
      }
      // Deepest first: an entry before the directory that holds it.
      for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        std::u16string path = letter + u":";
        try {
          for (const fs::path& part : entry->lexically_relative(volume)) {
            path += u"\\" + part.u16string();
          }
        } catch (const fs::filesystem_error&) {
          continue;  // a name that is no UTF-8 has no wide form: left to the removal beneath
        }
        const auto* wide = reinterpret_cast<LPCWSTR>(path.c_str());
        SetFileAttributesW(wide, FILE_ATTRIBUTE_NORMAL);
        if (!DeleteFileW(wide)) RemoveDirectoryW(wide);
      }
    }
    fs::remove_all(made, ignored);
  }

  // A task of a job with a job log (JobLog), for the scans and objects of the test from then
  // on; the data stream's other catalog calls succeed.
  void StartJob() {
    PrvOdsSetCatalogCalls(&task_catalog::kCalls);
    calls_ = PrvOdsBackupCalls();
    calls_.logStringError = JobLog::Write;
    PrvOdsSetBackupCalls(&calls_);
    _tagDTBTKT ticket{};
    ASSERT_EQ(PrvAllocateDummyOdsTask(0, 0x99, &ticket, &job_), SVC_OK);
    void* record = nullptr;
    ASSERT_EQ(SvcGetPointerEx(nullptr, 0, ODS_HANDLE_TASK, job_, &record), SVC_OK);
    static_cast<_tagODSTSK*>(record)->jobLog = JobLog::kLog;
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, ODS_HANDLE_TASK, job_, &record), SVC_OK);
  }

  uint32_t Call(uint32_t command, std::vector<SVC_VARIANT> arguments) {
    arguments.resize(8);
    return SvcCallDriverByHandle(ofs_, command, arguments.data());
  }

  uint32_t Configure(uint32_t operation, uint32_t page, uint32_t bytes, uint8_t* record) {
    return Call(IOCMD_CONFIGURATION,
                {Number(operation), Number(page), Number(bytes), Pointer(record)});
  }

  std::vector<uint8_t> ReadPage() {
    std::vector<uint8_t> page(wofs::kPageBytes);
    EXPECT_EQ(Configure(wofs::kPageRead, wofs::kPageId, wofs::kPageBytes, page.data()), SVC_OK);
    return page;
  }

  void SetFlags(const std::vector<std::pair<uint32_t, uint32_t>>& words, const char* enabled = "",
                const char* disabled = "") {
    std::vector<uint8_t> page(wofs::kPageBytes, 0);
    for (const auto& [offset, value] : words) bytes::PutU32(page.data() + offset, value);
    std::strcpy(reinterpret_cast<char*>(page.data() + wofs::kPageEnabledLetters), enabled);
    std::strcpy(reinterpret_cast<char*>(page.data() + wofs::kPageDisabledLetters), disabled);
    ASSERT_EQ(Configure(wofs::kPageWrite, wofs::kPageId, wofs::kPageBytes, page.data()), SVC_OK);
  }

  static _tagDTBPATH PathOf(std::vector<std::pair<uint32_t, std::string>> components) {
    components.insert(components.begin(), {wofs::kClassMachine, "host"});
    _tagDTBPATH path{};
    for (const auto& [id, text] : components) {
      _tagDTBCOMP component{};
      component.classId = id;
      std::memcpy(component.name, text.data(), std::min<size_t>(text.size(), 255));
      EXPECT_EQ(EntAppendPathComponent(&path, &component, sizeof path), SVC_OK);
    }
    return path;
  }

  // Every object of a scan of the container at `path` for the test's job.
  std::vector<Listed> Scan(const _tagDTBPATH& path, uint32_t* end) {
    return ScanAll(connection_, job_, path, end);
  }
  static std::vector<std::string> Names(const std::vector<Listed>& listed) {
    return SortedNames(listed);
  }

  // A folder of the volume's, removed after the test.
  fs::path Folder(const char* volume, const std::string& name) {
    const fs::path folder = WorldEnvironment::Folder() / volume / name;
    fs::create_directories(folder);
    made_.push_back(folder);
    return folder;
  }

  SVC_HANDLE ofs_ = 0;
  SVC_HANDLE connection_ = 0;
  SVC_HANDLE job_ = 0;  // StartJob's task
  ODS_BACKUP_CALLS calls_{};
  std::vector<fs::path> made_;
};
}  // namespace wofs_fixture
