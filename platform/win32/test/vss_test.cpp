// The shadow-copy service: snapshot sets frozen as read-only copies of the volumes, reached
// through their device objects, listed, deleted, failed by script and cancelled.
#include "w32sim/vss.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "w32sim/file.h"
#include "w32sim/volume.h"
#include "world_fixture.h"

namespace {

const std::u16string kCName = u"\\\\?\\Volume{c0000000-0000-0000-0000-000000000001}\\";

// The registry's FilesNotToSnapshot key holding one multi-string value.
std::string Exclusions(const std::vector<std::u16string>& strings) {
  std::string hex;
  const auto put = [&hex](char16_t unit) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (const int byte : {unit & 0xFF, unit >> 8}) {
      hex.push_back(kDigits[byte >> 4]);
      hex.push_back(kDigits[byte & 15]);
    }
  };
  for (const std::u16string& text : strings) {
    for (const char16_t unit : text) put(unit);
    put(0);
  }
  put(0);
  return "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Control\\\\"
         "BackupRestore\\\\FilesNotToSnapshot\nvalue=7\\t" +
         hex + "\\tProduct\n";
}

class VssTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    for (const char* folder : {"volumes/c/Data/deep", "volumes/c/Logs/old", "volumes/r"}) {
      std::filesystem::create_directories(directory_ + "/" + folder);
    }
    Write("volumes/c/Data/a.txt", "before");
    Write("volumes/c/Data/b.txt", "to delete");
    Write("volumes/c/Data/skip.tmp", "left out");
    Write("volumes/c/Data/deep/skip.tmp", "left out beneath");
    Write("volumes/c/Data/deep/kept.txt", "kept");
    Write("volumes/c/Logs/old/a.log", "left out at any depth");
    Write("volumes/c/Logs/a.log", "left out");
    Write("volumes/c/Logs/a.txt", "kept");
    Open({{"drives", "[drives]\nC=volumes/c\nR=volumes/r\n"},
          {"volumeset",
           "[{c0000000-0000-0000-0000-000000000001}]\nletter=C\n"
           "[{d0000000-0000-0000-0000-000000000002}]\nletter=R\ndrive=2\n"},
          {"registry", Exclusions({u"C:\\Data\\*.tmp", u"C:\\Logs\\*.LOG /s"})}});
    ASSERT_EQ(CreateVssBackupComponents(&components_), S_OK);
    ASSERT_EQ(components_->InitializeForBackup(nullptr), S_OK);
    ASSERT_EQ(components_->SetBackupState(true, true, VSS_BT_FULL, false), S_OK);
  }
  void TearDown() override {
    if (components_ != nullptr) components_->Release();
    WorldFixture::TearDown();
  }

  // Waits for an asynchronous call and answers its status.
  static HRESULT Finish(IVssAsync* async) {
    EXPECT_EQ(async->Wait(0xFFFFFFFF), S_OK);
    HRESULT status = S_OK;
    EXPECT_EQ(async->QueryStatus(&status, nullptr), S_OK);
    async->Release();
    return status;
  }
  // Starts a set of drive C: and its snapshot; null where a step failed.
  IVssAsync* StartSet() {
    VSS_ID set{}, snapshot{};
    IVssAsync* async = nullptr;
    EXPECT_EQ(components_->StartSnapshotSet(&set), S_OK);
    EXPECT_EQ(components_->AddToSnapshotSet(const_cast<WCHAR*>(kCName.c_str()), GUID{}, &snapshot),
              S_OK);
    EXPECT_EQ(components_->DoSnapshotSet(&async), S_OK);
    return async;
  }
  // Takes a set of drive C: and answers its device object.
  std::u16string TakeSet() {
    IVssAsync* async = StartSet();
    if (async == nullptr) return {};
    EXPECT_EQ(Finish(async), VSS_S_ASYNC_FINISHED);
    const std::vector<VSS_SNAPSHOT_PROP> all = Snapshots();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? std::u16string() : device_;
  }
  std::vector<VSS_SNAPSHOT_PROP> Snapshots() {
    std::vector<VSS_SNAPSHOT_PROP> found;
    IVssEnumObject* objects = nullptr;
    EXPECT_EQ(components_->Query(GUID{}, VSS_OBJECT_NONE, VSS_OBJECT_SNAPSHOT, &objects), S_OK);
    if (objects == nullptr) return found;
    VSS_OBJECT_PROP object{};
    ULONG fetched = 0;
    while (objects->Next(1, &object, &fetched) == S_OK && fetched == 1) {
      found.push_back(object.Obj.Snap);
      device_ = reinterpret_cast<const char16_t*>(object.Obj.Snap.m_pwszSnapshotDeviceObject);
      VssFreeSnapshotProperties(&object.Obj.Snap);
    }
    objects->Release();
    return found;
  }
  static HANDLE OpenForReading(const std::u16string& path) {
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                       nullptr);
  }
  static std::string ReadPath(const std::u16string& path) {
    HANDLE file = OpenForReading(path);
    if (file == INVALID_HANDLE_VALUE) return "<error " + std::to_string(GetLastError()) + ">";
    char buffer[256];
    DWORD got = 0;
    const BOOL read = ReadFile(file, buffer, sizeof buffer, &got, nullptr);
    CloseHandle(file);
    return read ? std::string(buffer, got) : "<read error>";
  }
  static uint64_t FileId(const std::u16string& path) {
    HANDLE file = OpenForReading(path);
    if (file == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION information{};
    const BOOL got = GetFileInformationByHandle(file, &information);
    CloseHandle(file);
    return got ? (uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow : 0;
  }

  IVssBackupComponents* components_ = nullptr;
  std::u16string device_;
};

TEST_F(VssTest, ASnapshotHoldsTheVolumeAsItWasAtTheFreeze) {
  const uint64_t liveA = FileId(u"C:\\Data\\a.txt");
  const uint64_t liveB = FileId(u"C:\\Data\\b.txt");
  ASSERT_NE(liveA, 0u);
  ASSERT_TRUE(
      SetFileAttributesW(u"C:\\Data\\a.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
  const std::u16string device = TakeSet();
  // The side table's attributes are the copy's too, and stay as they were at the freeze.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\Data\\a.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesW((device + u"\\Data\\a.txt").c_str()),
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(GetFileAttributesW((device + u"\\Data\\deep\\kept.txt").c_str()),
            FILE_ATTRIBUTE_ARCHIVE);
  ASSERT_EQ(device.rfind(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy", 0), 0u);
  // The live volume changes after the freeze, as a writer's thaw would change it.
  Write("volumes/c/Data/a.txt", "after the thaw");
  ASSERT_TRUE(DeleteFileW(u"C:\\Data\\b.txt"));
  EXPECT_EQ(ReadPath(u"C:\\Data\\a.txt"), "after the thaw");
  EXPECT_EQ(ReadPath(device + u"\\Data\\a.txt"), "before");
  EXPECT_EQ(ReadPath(device + u"\\data\\B.TXT"), "to delete");
  EXPECT_EQ(ReadPath(device + u"\\Data\\deep\\kept.txt"), "kept");
  // What FilesNotToSnapshot lists is left out, beneath its folder only without " /s".
  EXPECT_EQ(ReadPath(device + u"\\Data\\skip.tmp"), "<error 2>");
  EXPECT_EQ(ReadPath(device + u"\\Data\\deep\\skip.tmp"), "left out beneath");
  EXPECT_EQ(ReadPath(device + u"\\Logs\\old\\a.log"), "<error 2>");
  EXPECT_EQ(ReadPath(device + u"\\Logs\\a.log"), "<error 2>");
  EXPECT_EQ(ReadPath(device + u"\\Logs\\a.txt"), "kept");
  // A file of the copy reports its live file's id.
  EXPECT_EQ(FileId(device + u"\\Data\\a.txt"), liveA);
  EXPECT_EQ(FileId(device + u"\\Data\\b.txt"), liveB);
}

TEST_F(VssTest, EveryChangeInACopyFailsWriteProtected) {
  const std::u16string device = TakeSet();
  const std::u16string file = device + u"\\Data\\a.txt";
  const std::u16string folder = device + u"\\Data\\new";
  struct Case {
    const char* what;
    std::function<BOOL()> change;
  } cases[] = {
      {"open for writing",
       [&] {
         HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
         if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
         return h != INVALID_HANDLE_VALUE;
       }},
      {"create",
       [&] {
         HANDLE h = CreateFileW((device + u"\\Data\\c.txt").c_str(), GENERIC_READ, 0, nullptr,
                                CREATE_NEW, 0, nullptr);
         if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
         return h != INVALID_HANDLE_VALUE;
       }},
      {"delete", [&] { return DeleteFileW(file.c_str()); }},
      {"make a folder", [&] { return CreateDirectoryW(folder.c_str(), nullptr); }},
      {"remove a folder", [&] { return RemoveDirectoryW((device + u"\\Data\\deep").c_str()); }},
      {"set attributes", [&] { return SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_HIDDEN); }},
      {"rename", [&] { return MoveFileW(file.c_str(), (device + u"\\Data\\z.txt").c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_FALSE(c.change());
    EXPECT_EQ(GetLastError(), ERROR_WRITE_PROTECT);
  }
  EXPECT_EQ(ReadPath(file), "before");
  EXPECT_NE(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(VssTest, DeleteRemovesTheCopyAndItsListing) {
  const std::u16string device = TakeSet();
  const std::vector<VSS_SNAPSHOT_PROP> all = Snapshots();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].m_lSnapshotsCount, 1);
  ASSERT_TRUE(std::filesystem::exists(directory_ + "/shadow/1/Data/a.txt"));
  LONG deleted = 0;
  VSS_ID notDeleted{};
  EXPECT_EQ(components_->DeleteSnapshots(all[0].m_SnapshotId, VSS_OBJECT_SNAPSHOT, TRUE, &deleted,
                                         &notDeleted),
            S_OK);
  EXPECT_EQ(deleted, 1);
  EXPECT_FALSE(std::filesystem::exists(directory_ + "/shadow/1"));
  EXPECT_TRUE(Snapshots().empty());
  EXPECT_EQ(ReadPath(device + u"\\Data\\a.txt"), "<error 3>");
  EXPECT_EQ(components_->DeleteSnapshots(all[0].m_SnapshotId, VSS_OBJECT_SNAPSHOT, TRUE, &deleted,
                                         &notDeleted),
            VSS_E_OBJECT_NOT_FOUND);
}

TEST_F(VssTest, ASnapshotOfAnotherProcessIsListedAfterTheWorldReopens) {
  TakeSet();
  components_->Release();
  components_ = nullptr;
  W32SimCloseWorld();
  ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);
  ASSERT_EQ(CreateVssBackupComponents(&components_), S_OK);
  const std::vector<VSS_SNAPSHOT_PROP> all = Snapshots();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(ReadPath(device_ + u"\\Data\\a.txt"), "before");
}

TEST_F(VssTest, ScriptedRefusalsAnswerForExactlyTheirCalls) {
  struct Case {
    const char* call;
    HRESULT refusal;
  } cases[] = {
      {"IVssBackupComponents::StartSnapshotSet", VSS_E_SNAPSHOT_SET_IN_PROGRESS},
      {"IVssBackupComponents::AddToSnapshotSet", VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    IVssBackupComponents* components = nullptr;
    ASSERT_EQ(CreateVssBackupComponents(&components), S_OK);
    ASSERT_EQ(components->InitializeForBackup(nullptr), S_OK);
    W32SimFailCalls(c.call, 3, static_cast<DWORD>(c.refusal));
    const auto call = [&] {
      VSS_ID id{};
      if (std::string(c.call).ends_with("StartSnapshotSet"))
        return components->StartSnapshotSet(&id);
      return components->AddToSnapshotSet(const_cast<WCHAR*>(kCName.c_str()), GUID{}, &id);
    };
    if (std::string(c.call).ends_with("AddToSnapshotSet")) {
      VSS_ID set{};
      ASSERT_EQ(components->StartSnapshotSet(&set), S_OK);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call(), c.refusal) << "call " << i;
    EXPECT_EQ(call(), S_OK);
    components->Release();
  }
}

TEST_F(VssTest, VolumesAreSupportedWhenFixed) {
  struct Case {
    const char16_t* volume;
    HRESULT result;
    BOOL supported;
  } cases[] = {{u"C:\\", S_OK, TRUE},
               {kCName.c_str(), S_OK, TRUE},
               {u"\\\\?\\Volume{d0000000-0000-0000-0000-000000000002}\\", S_OK, FALSE},
               {u"Q:\\", VSS_E_OBJECT_NOT_FOUND, FALSE}};
  for (const Case& c : cases) {
    BOOL supported = 2;
    EXPECT_EQ(components_->IsVolumeSupported(GUID{}, const_cast<WCHAR*>(c.volume), &supported),
              c.result);
    EXPECT_EQ(supported, c.supported);
  }
  VSS_ID set{}, snapshot{};
  ASSERT_EQ(components_->StartSnapshotSet(&set), S_OK);
  EXPECT_EQ(components_->AddToSnapshotSet(const_cast<WCHAR*>(u"R:\\"), GUID{}, &snapshot),
            VSS_E_VOLUME_NOT_SUPPORTED);
}

// The operation waits at its start until the test has cancelled it.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool reached = false;
  bool go = false;
};

TEST_F(VssTest, ACancelledSnapshotSetLeavesNothing) {
  Gate gate;
  W32SimActAtCall(
      "IVssAsync.operation", 0,
      [](void* context) {
        auto* at = static_cast<Gate*>(context);
        std::unique_lock<std::mutex> lock(at->lock);
        at->reached = true;
        at->changed.notify_all();
        at->changed.wait_for(lock, std::chrono::seconds(30), [at] { return at->go; });
      },
      &gate);
  IVssAsync* async = StartSet();
  ASSERT_NE(async, nullptr);
  {
    std::unique_lock<std::mutex> lock(gate.lock);
    ASSERT_TRUE(
        gate.changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate.reached; }));
  }
  HRESULT status = S_OK;
  EXPECT_EQ(async->Cancel(), S_OK);
  {
    const std::lock_guard<std::mutex> lock(gate.lock);
    gate.go = true;
    gate.changed.notify_all();
  }
  EXPECT_EQ(async->Wait(0xFFFFFFFF), S_OK);
  EXPECT_EQ(async->QueryStatus(&status, nullptr), S_OK);
  EXPECT_EQ(status, VSS_S_ASYNC_CANCELLED);
  EXPECT_EQ(async->Cancel(), S_OK);
  async->Release();
  EXPECT_TRUE(Snapshots().empty());
  EXPECT_FALSE(std::filesystem::exists(directory_ + "/shadow/1"));
}

TEST_F(VssTest, AFailedOperationHandsItsErrorToTheWait) {
  W32SimFailCalls("IVssAsync.operation", 1, 0x80042302);
  IVssAsync* async = StartSet();
  ASSERT_NE(async, nullptr);
  EXPECT_EQ(Finish(async), static_cast<HRESULT>(0x80042302));
  EXPECT_TRUE(Snapshots().empty());
}

TEST_F(VssTest, TheDocumentNamesTheBackupType) {
  BSTR document = nullptr;
  ASSERT_EQ(components_->SaveAsXML(&document), S_OK);
  const std::u16string text = reinterpret_cast<const char16_t*>(document);
  SysFreeString(document);
  EXPECT_EQ(text.rfind(u"<BackupComponents ", 0), 0u);
  EXPECT_NE(text.find(u"backupType=\"FULL\""), std::u16string::npos);
}

}  // namespace
