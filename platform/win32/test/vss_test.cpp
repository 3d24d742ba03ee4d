// The shadow-copy service: snapshot sets frozen as read-only copies of the volumes, reached
// through their device objects, listed, deleted, failed by script and cancelled.
#include "w32sim/vss.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "w32sim/backup.h"
#include "w32sim/file.h"
#include "w32sim/volume.h"
#include "world_fixture.h"

namespace {

// Matches the first section of the volumeset given in SetUp, which carries letter C, so snapshots
// asked for by this name copy the folder volumes/c.
const std::u16string kCName = u"\\\\?\\Volume{c0000000-0000-0000-0000-000000000001}\\";

// The registry's FilesNotToSnapshot key holding one multi-string value.
std::string Exclusions(const std::vector<std::u16string>& strings) {
  std::string hex;
  // Appends one UTF-16 unit as four hex digits, low byte first, as the registry stores text. The
  // letter C, 0x0043, becomes 4300.
  const auto put = [&hex](char16_t unit) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (const int byte : {unit & 0xFF, unit >> 8}) {
      hex.push_back(kDigits[byte >> 4]);
      hex.push_back(kDigits[byte & 15]);
    }
  };
  // Each string ends in a zero unit, and one more zero unit ends the list, which is the layout of
  // a multi-string value. A list holding only A becomes 4100 0000 0000, written without the
  // spaces.
  for (const std::u16string& text : strings) {
    for (const char16_t unit : text) put(unit);
    put(0);
  }
  put(0);
  // Type 7 is REG_MULTI_SZ. Type, data and the third field are separated by the world's own \t
  // escape, so the backslash is doubled in the literal, and the key's path has its backslashes
  // doubled once more.
  return "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Control\\\\"
         "BackupRestore\\\\FilesNotToSnapshot\nvalue=7\\t" +
         hex + "\\tProduct\n";
}

class VssTest : public WorldFixture {
 protected:
  // The files are laid out before the world opens, with names chosen for the two exclusions: the
  // same skip.tmp lies in Data and beneath it, and a.log lies in Logs and beneath it. Most tests
  // compare a copy with these contents, so a changed text here changes their expectations.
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
    // The first exclusion has no /s and covers the Data folder itself; the second has it and
    // reaches any depth. The second is written in capitals while the files are a.log, so the match
    // has to ignore case. R: is declared with another drive type than C:, so that a volume exists
    // which the service refuses.
    Open({{"drives", "[drives]\nC=volumes/c\nR=volumes/r\n"},
          {"volumeset",
           "[{c0000000-0000-0000-0000-000000000001}]\nletter=C\n"
           "[{d0000000-0000-0000-0000-000000000002}]\nletter=R\ndrive=2\n"},
          {"registry", Exclusions({u"C:\\Data\\*.tmp", u"C:\\Logs\\*.LOG /s"})},
          {"vss", Writers()}});
    ASSERT_EQ(CreateVssBackupComponents(&components_), S_OK);
    // The object is initialised as a backup before its backup state is set. Tests that need a
    // restore or an uninitialised object make a new one.
    ASSERT_EQ(components_->InitializeForBackup(nullptr), S_OK);
    ASSERT_EQ(components_->SetBackupState(true, true, VSS_BT_FULL, false), S_OK);
  }
  // The writers the world declares: none here.
  virtual std::string Writers() const { return {}; }
  void TearDown() override {
    // Some tests release the object themselves and set the pointer to null, so it is checked
    // before the release.
    if (components_ != nullptr) components_->Release();
    WorldFixture::TearDown();
  }

  // Waits for an asynchronous call and answers its status.
  static HRESULT Finish(IVssAsync* async) {
    // 0xFFFFFFFF is the infinite time-out. The operation must not be null, which callers check
    // first, and its reference is used up here. Wait reports only that the waiting worked; the
    // outcome comes from QueryStatus.
    EXPECT_EQ(async->Wait(0xFFFFFFFF), S_OK);
    HRESULT status = S_OK;
    EXPECT_EQ(async->QueryStatus(&status, nullptr), S_OK);
    async->Release();
    return status;
  }
  // Starts a set of drive C: and its snapshot; null where a step failed.
  IVssAsync* StartSet() {
    VSS_ID set{}, snapshot{};
    // Stays null when DoSnapshotSet hands nothing out. The checks here are non-fatal because a
    // function that returns a value cannot use the fatal ones, so callers test the result.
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
    // Listing the snapshots is what fills device_, so this call is needed for the returned path as
    // well as for the count. The expected count of one means a test can take only one set at a
    // time this way.
    const std::vector<VSS_SNAPSHOT_PROP> all = Snapshots();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? std::u16string() : device_;
  }
  std::vector<VSS_SNAPSHOT_PROP> Snapshots() {
    std::vector<VSS_SNAPSHOT_PROP> found;
    IVssEnumObject* objects = nullptr;
    // The empty GUID with VSS_OBJECT_NONE puts no limit on the query, so snapshots made by other
    // components objects are listed too.
    EXPECT_EQ(components_->Query(GUID{}, VSS_OBJECT_NONE, VSS_OBJECT_SNAPSHOT, &objects), S_OK);
    if (objects == nullptr) return found;
    VSS_OBJECT_PROP object{};
    ULONG fetched = 0;
    // Objects are fetched one at a time, and the loop stops at the first answer that is not a full
    // one, which is how an enumeration signals its end.
    while (objects->Next(1, &object, &fetched) == S_OK && fetched == 1) {
      // This copies the structure but not its strings, which are freed two lines below. Callers
      // may therefore read ids and counts from the result but not its text pointers; the device
      // path is saved in device_ before the release, and the last snapshot wins.
      found.push_back(object.Obj.Snap);
      device_ = reinterpret_cast<const char16_t*>(object.Obj.Snap.m_pwszSnapshotDeviceObject);
      VssFreeSnapshotProperties(&object.Obj.Snap);
    }
    objects->Release();
    return found;
  }
  // Opens only an existing file and asks for no write access, so it works on a read-only copy as
  // well as on the live volume. Callers close the handle.
  static HANDLE OpenForReading(const std::u16string& path) {
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                       nullptr);
  }
  static std::string ReadPath(const std::u16string& path) {
    HANDLE file = OpenForReading(path);
    // Turning the failure into text lets a test compare one string for content and error alike: a
    // missing file gives <error 2> and a missing path <error 3>. The error is read at once, before
    // another call can replace it.
    if (file == INVALID_HANDLE_VALUE) return "<error " + std::to_string(GetLastError()) + ">";
    // At most 256 bytes are read, which is enough for the short texts the tests write; a longer
    // file would be compared by its beginning only.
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
    // Joins the two 32-bit halves; the high one is widened before the shift, so no bits are lost.
    // High 1 and low 5 give 0x100000005. Zero stands for a failed open or query, so tests check
    // that a live id is not zero before relying on it.
    return got ? (uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow : 0;
  }

  IVssBackupComponents* components_ = nullptr;
  // The device path of the snapshot listed last by Snapshots, without a closing backslash, so
  // tests append paths that begin with one.
  std::u16string device_;
};

TEST_F(VssTest, ASnapshotHoldsTheVolumeAsItWasAtTheFreeze) {
  // Both ids are read before the set is taken, because b.txt is deleted from the live volume later
  // and could not be asked then.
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
  // Deletes the live file after the freeze; the copy must still give both its content and its id.
  ASSERT_TRUE(DeleteFileW(u"C:\\Data\\b.txt"));
  EXPECT_EQ(ReadPath(u"C:\\Data\\a.txt"), "after the thaw");
  EXPECT_EQ(ReadPath(device + u"\\Data\\a.txt"), "before");
  // The path is written in another case than the file on disk, so this also shows that lookup
  // within a copy ignores case.
  EXPECT_EQ(ReadPath(device + u"\\data\\B.TXT"), "to delete");
  EXPECT_EQ(ReadPath(device + u"\\Data\\deep\\kept.txt"), "kept");
  // What FilesNotToSnapshot lists is left out, beneath its folder only without " /s".
  EXPECT_EQ(ReadPath(device + u"\\Data\\skip.tmp"), "<error 2>");
  // The exclusion C:\Data\*.tmp has no /s, so the file of the same name one folder down is kept in
  // the copy.
  EXPECT_EQ(ReadPath(device + u"\\Data\\deep\\skip.tmp"), "left out beneath");
  EXPECT_EQ(ReadPath(device + u"\\Logs\\old\\a.log"), "<error 2>");
  EXPECT_EQ(ReadPath(device + u"\\Logs\\a.log"), "<error 2>");
  EXPECT_EQ(ReadPath(device + u"\\Logs\\a.txt"), "kept");
  // A file of the copy reports its live file's id.
  EXPECT_EQ(FileId(device + u"\\Data\\a.txt"), liveA);
  // The live b.txt no longer exists at this point, so the id has to come from what was recorded
  // when the copy was made.
  EXPECT_EQ(FileId(device + u"\\Data\\b.txt"), liveB);
}

// The copy's record of ids holds the volume's root among its entries: every entry after it is
// found by its path, in a folder of many files as for one.
TEST_F(VssTest, EveryFileOfACopyReportsItsLiveFilesId) {
  std::filesystem::create_directories(directory_ + "/volumes/c/Many");
  std::vector<std::pair<std::u16string, uint64_t>> live;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "f" + std::to_string(i);
    Write("volumes/c/Many/" + name, name);
    const std::u16string path = u"\\Many\\" + std::u16string(name.begin(), name.end());
    live.emplace_back(path, FileId(u"C:" + path));
    // FileId answers 0 on failure. Without this check, a file that opened neither live nor in the
    // copy would compare as 0 to 0 and pass.
    ASSERT_NE(live.back().second, 0u) << name;
  }
  const std::u16string device = TakeSet();
  int wrong = 0;
  // The comparison yields 0 or 1 and is added to the count, so a broken lookup gives one failure
  // with the number of wrong ids instead of up to two hundred.
  for (const auto& [path, id] : live) wrong += FileId(device + path) != id;
  EXPECT_EQ(wrong, 0);
}

// A file of three names is one file of three names in the copy too, a name left out by
// FilesNotToSnapshot not among them; the copy's names are apart from the live file.
TEST_F(VssTest, AFileOfSeveralNamesKeepsItsNamesInTheCopy) {
  Write("volumes/c/Data/one.txt", "before");
  const std::string live = directory_ + "/volumes/c/";
  std::filesystem::create_hard_link(live + "Data/one.txt", live + "Data/deep/two.txt");
  std::filesystem::create_hard_link(live + "Data/one.txt", live + "Logs/three.txt");
  // The fourth name falls under the exclusion of *.tmp in Data. The live file therefore has four
  // links while the copy is expected to report three.
  std::filesystem::create_hard_link(live + "Data/one.txt", live + "Data/gone.tmp");
  const std::u16string device = TakeSet();
  // Written through one live name after the copy was made. If the copy shared its storage with the
  // live file, the three reads below would show the new text.
  Write("volumes/c/Data/one.txt", "after the thaw");
  for (const char16_t* name :
       {u"\\Data\\one.txt", u"\\Data\\deep\\two.txt", u"\\Logs\\three.txt"}) {
    EXPECT_EQ(ReadPath(device + name), "before");
  }
  EXPECT_EQ(ReadPath(device + u"\\Data\\gone.tmp"), "<error 2>");
  HANDLE file = OpenForReading(device + u"\\Logs\\three.txt");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION information{};
  EXPECT_TRUE(GetFileInformationByHandle(file, &information));
  CloseHandle(file);
  EXPECT_EQ(information.nNumberOfLinks, 3u);
  // Given and returned in characters. The call replaces it with the length of the name it found,
  // so it is set back to the buffer's size before each further call in the loop.
  DWORD length = 64;
  WCHAR name[64];
  std::vector<std::u16string> names;
  const HANDLE find = FindFirstFileNameW((device + u"\\Data\\one.txt").c_str(), 0, &length, name);
  ASSERT_NE(find, INVALID_HANDLE_VALUE) << GetLastError();
  do {
    names.emplace_back(name);
    length = 64;
  } while (FindNextFileNameW(find, &length, name));
  EXPECT_TRUE(FindClose(find));
  // The first name found is the one that was asked about and stays in place. The order of the
  // others is not relied on, so only those are sorted before the comparison.
  std::sort(names.begin() + 1, names.end());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"\\Data\\one.txt", u"\\Data\\deep\\two.txt",
                                                u"\\Logs\\three.txt"}));
}

// A file with holes keeps them in the copy, so the copy is sparse as the live file is, of
// the live file's size, with its bytes where the live file has them; a file without holes
// stays dense.
TEST_F(VssTest, AFileWithHolesKeepsThemInTheCopy) {
  constexpr off_t kMiB = off_t{1} << 20;
  // The rows put the hole at the end, before the data and between pieces. The second ends exactly
  // with its piece, at 48 MiB + 4096 bytes, and the last is a single full piece with no hole.
  const struct {
    const char* name;
    off_t size;
    std::vector<off_t> data;  // a 4 KiB piece written at each offset
  } rows[] = {
      {"hole-at-end.bin", 64 * kMiB, {0}},
      {"data-past-hole.bin", 48 * kMiB + 4096, {48 * kMiB}},
      {"holes-between.bin", 64 * kMiB, {0, 20 * kMiB, 60 * kMiB}},
      {"dense.bin", 4096, {0}},
  };
  const std::string live = directory_ + "/volumes/c/Data/";
  for (const auto& row : rows) {
    const int file =
        open((live + row.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0) << row.name;
    for (const off_t at : row.data) {
      // The letter follows from the offset, so a piece copied to a wrong place is noticed: offset
      // 0 gives a, 20 MiB gives u, 48 MiB gives w, and 60 MiB, with 60 % 26 = 8, gives i. The
      // check on the copy repeats this formula, and the two must agree.
      const std::string piece(4096, static_cast<char>('a' + at / kMiB % 26));
      ASSERT_EQ(pwrite(file, piece.data(), piece.size(), at), 4096) << row.name;
    }
    // Sets the final size without writing any data. For the first row this extends the file from
    // 4096 bytes to 64 MiB and leaves the rest as a hole.
    ASSERT_EQ(ftruncate(file, row.size), 0) << row.name;
    close(file);
  }
  const std::u16string device = TakeSet();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::u16string name(row.name, row.name + std::strlen(row.name));
    const DWORD liveAttributes = GetFileAttributesW((u"C:\\Data\\" + name).c_str());
    const DWORD copyAttributes = GetFileAttributesW((device + u"\\Data\\" + name).c_str());
    // The live file is the measure for the copy here; the next check then pins down the value
    // itself, so the two cannot agree on a wrong answer.
    EXPECT_EQ(copyAttributes & FILE_ATTRIBUTE_SPARSE_FILE,
              liveAttributes & FILE_ATTRIBUTE_SPARSE_FILE);
    // Only dense.bin has a size of 4096, so the size alone tells which rows must be reported as
    // sparse.
    EXPECT_EQ((copyAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0, row.size > 4096);
    HANDLE file = OpenForReading(device + u"\\Data\\" + name);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size{};
    EXPECT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, row.size);
    for (const off_t at : row.data) {
      LARGE_INTEGER to{};
      to.QuadPart = at;
      // Moves straight to each piece, so the test compares the data regions without reading tens
      // of megabytes of zeros.
      ASSERT_TRUE(SetFilePointerEx(file, to, nullptr, FILE_BEGIN));
      char buffer[4096];
      DWORD got = 0;
      ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &got, nullptr));
      EXPECT_EQ(std::string(buffer, got),
                std::string(4096, static_cast<char>('a' + at / kMiB % 26)))
          << at;
    }
    CloseHandle(file);
  }
}

// A path in a copy lies on the copy's device, its root the device's; a device of no copy is
// not found.
TEST_F(VssTest, APathInACopyIsHeldByTheCopysDevice) {
  const std::u16string device = TakeSet();
  ASSERT_FALSE(device.empty());
  WCHAR root[128] = {};
  int row = 0;
  for (const char16_t* path : {u"\\Data\\deep\\kept.txt", u"\\Data", u"\\"}) {
    // The paths are UTF-16 text, so the trace gives the row's number to say which one failed.
    SCOPED_TRACE(row++);
    ASSERT_TRUE(GetVolumePathNameW((device + path).c_str(), root, 128)) << GetLastError();
    // The root is the device path with one closing backslash, the same for a file, a folder and
    // the root itself.
    EXPECT_EQ(std::u16string(root), device + u"\\");
  }
  ASSERT_TRUE(GetVolumePathNameW(u"C:\\Data\\a.txt", root, 128));
  EXPECT_EQ(std::u16string(root), u"C:\\");
  // The fixture holds a single copy, so number 77 belongs to no device and the call must fail
  // instead of deriving a root from the form of the path.
  EXPECT_FALSE(GetVolumePathNameW(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy77\\Data",
                                  root, 128));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(VssTest, EveryChangeInACopyFailsWriteProtected) {
  const std::u16string device = TakeSet();
  const std::u16string file = device + u"\\Data\\a.txt";
  const std::u16string folder = device + u"\\Data\\new";
  // Each change is wrapped as a call that answers true when it went through, so functions that
  // return a handle and those that return a BOOL share one check.
  struct Case {
    const char* what;
    std::function<BOOL()> change;
  } cases[] = {
      {"open for writing",
       [&] {
         // The handle is turned into a yes or no, and closed if the open succeeds against
         // expectation. On the expected path nothing runs after CreateFileW, so its last error is
         // still there for the loop.
         HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
         if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
         return h != INVALID_HANDLE_VALUE;
       }},
      {"create",
       [&] {
         // Asks for read access only, so the refusal has to come from creating the file, not from
         // the access requested.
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
    // Cleared for each row, so a write-protect error left by the row before cannot pass for this
    // one's.
    SetLastError(0);
    EXPECT_FALSE(c.change());
    EXPECT_EQ(GetLastError(), ERROR_WRITE_PROTECT);
  }
  // Shows that the refused delete, rename and open left the file in place with its content.
  EXPECT_EQ(ReadPath(file), "before");
  EXPECT_NE(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(VssTest, DeleteRemovesTheCopyAndItsListing) {
  const std::u16string device = TakeSet();
  const std::vector<VSS_SNAPSHOT_PROP> all = Snapshots();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].m_lSnapshotsCount, 1);
  // The copy is a plain folder in the world's directory, numbered from 1. Checking that it exists
  // first gives meaning to the check that it is gone after the delete.
  ASSERT_TRUE(std::filesystem::exists(directory_ + "/shadow/1/Data/a.txt"));
  LONG deleted = 0;
  VSS_ID notDeleted{};
  EXPECT_EQ(components_->DeleteSnapshots(all[0].m_SnapshotId, VSS_OBJECT_SNAPSHOT, TRUE, &deleted,
                                         &notDeleted),
            S_OK);
  EXPECT_EQ(deleted, 1);
  EXPECT_FALSE(std::filesystem::exists(directory_ + "/shadow/1"));
  EXPECT_TRUE(Snapshots().empty());
  // With the copy deleted its device no longer exists, so the answer is error 3, path not found. A
  // file missing from a living copy gives error 2.
  EXPECT_EQ(ReadPath(device + u"\\Data\\a.txt"), "<error 3>");
  // The id was valid a moment ago. Deleting it again must report an unknown object instead of
  // succeeding with nothing done.
  EXPECT_EQ(components_->DeleteSnapshots(all[0].m_SnapshotId, VSS_OBJECT_SNAPSHOT, TRUE, &deleted,
                                         &notDeleted),
            VSS_E_OBJECT_NOT_FOUND);
}

TEST_F(VssTest, ASnapshotOfAnotherProcessIsListedAfterTheWorldReopens) {
  TakeSet();
  components_->Release();
  // The object is released before its world closes, and the pointer is cleared so that TearDown
  // does not release it again if reopening fails.
  components_ = nullptr;
  W32SimCloseWorld();
  // Opens the same directory anew, so the snapshot can only be known from what was kept on disk.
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
    // A new object for each row, because the first row ends with a snapshot set started on its
    // object, which should not be in the way of the second.
    IVssBackupComponents* components = nullptr;
    ASSERT_EQ(CreateVssBackupComponents(&components), S_OK);
    ASSERT_EQ(components->InitializeForBackup(nullptr), S_OK);
    // Scripts three refusals for one named call. The three calls in the loop use them up, and the
    // fourth reaches the service and succeeds.
    W32SimFailCalls(c.call, 3, static_cast<DWORD>(c.refusal));
    const auto call = [&] {
      VSS_ID id{};
      if (std::string(c.call).ends_with("StartSnapshotSet"))
        return components->StartSnapshotSet(&id);
      return components->AddToSnapshotSet(const_cast<WCHAR*>(kCName.c_str()), GUID{}, &id);
    };
    // A volume can be added only to a started set. This start is a different call from the one
    // scripted to fail in this row, so it uses up none of the three refusals.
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
    // Neither TRUE nor FALSE, so the comparison below shows that the call writes its answer even
    // where it fails, as it does for the unknown drive Q:.
    BOOL supported = 2;
    EXPECT_EQ(components_->IsVolumeSupported(GUID{}, const_cast<WCHAR*>(c.volume), &supported),
              c.result);
    EXPECT_EQ(supported, c.supported);
  }
  VSS_ID set{}, snapshot{};
  ASSERT_EQ(components_->StartSnapshotSet(&set), S_OK);
  // The refusal applies where it matters as well: a volume reported as unsupported cannot be put
  // into a set either.
  EXPECT_EQ(components_->AddToSnapshotSet(const_cast<WCHAR*>(u"R:\\"), GUID{}, &snapshot),
            VSS_E_VOLUME_NOT_SUPPORTED);
}

// The operation waits at its start until the test has cancelled it.
struct Gate {
  // Guards both flags. The operation sets reached and waits for go; the test waits for reached and
  // sets go, so each side knows how far the other has come.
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
        // The wait gives up the lock while it sleeps, which lets the test see reached and set go.
        // The predicate copes with early wake-ups, and the 30 seconds keep a failing test from
        // hanging.
        at->changed.wait_for(lock, std::chrono::seconds(30), [at] { return at->go; });
      },
      &gate);
  IVssAsync* async = StartSet();
  ASSERT_NE(async, nullptr);
  {
    std::unique_lock<std::mutex> lock(gate.lock);
    // Once this returns, the operation is known to be held at its start, so the cancel that
    // follows falls neither before it began nor after it ended.
    ASSERT_TRUE(
        gate.changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate.reached; }));
  }
  HRESULT status = S_OK;
  EXPECT_EQ(async->Cancel(), S_OK);
  {
    // The operation is let go only after Cancel has returned. In the opposite order it could
    // finish the snapshot first, and the test would depend on timing.
    const std::lock_guard<std::mutex> lock(gate.lock);
    gate.go = true;
    gate.changed.notify_all();
  }
  // A cancelled operation still ends its wait with S_OK; that it was cancelled is told by the
  // status. The wait also makes sure the operation is done with the gate, which lives on this
  // stack frame.
  EXPECT_EQ(async->Wait(0xFFFFFFFF), S_OK);
  EXPECT_EQ(async->QueryStatus(&status, nullptr), S_OK);
  EXPECT_EQ(status, VSS_S_ASYNC_CANCELLED);
  // Cancelling an operation that has already ended is accepted and is no error.
  EXPECT_EQ(async->Cancel(), S_OK);
  async->Release();
  EXPECT_TRUE(Snapshots().empty());
  EXPECT_FALSE(std::filesystem::exists(directory_ + "/shadow/1"));
}

TEST_F(VssTest, AFailedOperationHandsItsErrorToTheWait) {
  // The operation fails, not the call that starts it: StartSet still expects S_OK from
  // DoSnapshotSet and gets an object, and the scripted code comes out of Finish.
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
  // Searching backwards from position 0 can match only at the very start, so this checks what the
  // document begins with.
  EXPECT_EQ(text.rfind(u"<BackupComponents ", 0), 0u);
  // The value follows from VSS_BT_FULL, which SetUp passed to SetBackupState.
  EXPECT_NE(text.find(u"backupType=\"full\""), std::u16string::npos);
}

// These four ids are the binary forms of those in the text that Writers returns below. A change on
// one side has to be made on the other.
const GUID kDataInstance = {0x11111111, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
const GUID kDataWriter = {0xAAAAAAAA, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
const GUID kOtherInstance = {0x22222222, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
const GUID kOtherWriter = {0xBBBBBBBB, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};

// Two writers: one whose thaw rewrites and deletes files, one whose freeze rewrites a file
// and whose state fails at the phase a case scripts.
class VssWriterTest : public VssTest {
 protected:
  std::string Writers() const override {
    // The order of the sections is the order in which the tests index the writers: Data Writer is
    // 0, Other Writer is 1. An empty fail_ leaves the second writer without a failing phase. The
    // caption holds both an escaped line break and an escaped backslash, so reading it exercises
    // the two escapes.
    return "[writer]\ninstance={11111111-0000-0000-0000-000000000001}\n"
           "id={AAAAAAAA-0000-0000-0000-000000000001}\nname=Data Writer\ninstanceName=First\n"
           "usage=2\nsource=1\nrestoreMethod=5\nrestoreCondition=2\nservice=DataSvc\n"
           "userProcedure=http://help\nreboot=yes\nmappings=3\nschema=0x300\n"
           "exclude=C:\\\\Data\\\\deep\\tskip.tmp\\tno\\t0\n"
           "thaw=rewrite\\tC:\\\\Data\\\\a.txt\\tafter the "
           "thaw\nthaw=delete\\tC:\\\\Data\\\\b.txt\n"
           "[component]\ntype=1\nname=Db\ncaption=Line one\\nC:\\\\Data\nflags=4\n"
           "file=C:\\\\Data\\t*.txt\\tyes\\t0x1\ndatabase=C:\\\\Data\\ta.txt\\tno\\t0\n"
           "log=C:\\\\Data\\\\deep\\tkept.txt\\tno\\t0x100\n"
           "dependency={BBBBBBBB-0000-0000-0000-000000000002}\\tOther\\tPart\n"
           "[writer]\ninstance={22222222-0000-0000-0000-000000000002}\n"
           "id={BBBBBBBB-0000-0000-0000-000000000002}\nname=Other Writer\n"
           "fail=" +
           fail_ +
           "\nfailure=0x800423F2\n"
           "freeze=rewrite\\tC:\\\\Data\\\\deep\\\\kept.txt\\tfrozen\n";
  }
  // A step of a backup: 0 the metadata, 1 the preparation, 2 the snapshot set, 3 the end.
  void Step(int step) {
    IVssAsync* async = nullptr;
    switch (step) {
      case 0:
        ASSERT_EQ(components_->GatherWriterMetadata(&async), S_OK);
        break;
      case 1:
        ASSERT_EQ(components_->PrepareForBackup(&async), S_OK);
        break;
      case 2:
        async = StartSet();
        break;
      default:
        ASSERT_EQ(components_->BackupComplete(&async), S_OK);
    }
    // Also covers step 2, where StartSet reports its own failures and answers null; Finish must
    // not be reached with that.
    ASSERT_NE(async, nullptr);
    EXPECT_EQ(Finish(async), VSS_S_ASYNC_FINISHED);
    if (step == 2) {
      // Beyond the count, this listing refreshes device_, through which tests read the copy after
      // step 2.
      EXPECT_EQ(Snapshots().size(), 1u);
    }
  }
  struct Status {
    VSS_WRITER_STATE state = VSS_WS_UNKNOWN;
    HRESULT failure = S_OK;
    std::u16string name;
  };
  // The writers' states as a status gathering reports them, by instance.
  std::vector<std::pair<GUID, Status>> States() {
    std::vector<std::pair<GUID, Status>> states;
    IVssAsync* async = nullptr;
    EXPECT_EQ(components_->GatherWriterStatus(&async), S_OK);
    if (async == nullptr) return states;
    EXPECT_EQ(Finish(async), VSS_S_ASYNC_FINISHED);
    UINT count = 0;
    EXPECT_EQ(components_->GetWriterStatusCount(&count), S_OK);
    for (UINT i = 0; i < count; ++i) {
      GUID instance{}, writer{};
      BSTR name = nullptr;
      Status status;
      EXPECT_EQ(components_->GetWriterStatus(i, &instance, &writer, &name, &status.state,
                                             &status.failure),
                S_OK);
      status.name = reinterpret_cast<const char16_t*>(name);
      SysFreeString(name);
      states.emplace_back(instance, status);
    }
    // Gives back the gathered statuses. States gathers anew each time it is called, so a test can
    // call it after each step and compare how a state changes.
    EXPECT_EQ(components_->FreeWriterStatus(), S_OK);
    return states;
  }
  static std::u16string Take(BSTR text) {
    std::u16string out = text == nullptr ? u"" : reinterpret_cast<const char16_t*>(text);
    SysFreeString(text);
    return out;
  }

  // The phase at which Other Writer fails. SetUp reads it through Writers when it opens the world,
  // so it has to be set in a constructor; later changes have no effect.
  std::string fail_;
};

TEST_F(VssWriterTest, TheMetadataIsWhatTheWorldDeclares) {
  Step(0);
  UINT count = 0;
  ASSERT_EQ(components_->GetWriterMetadataCount(&count), S_OK);
  ASSERT_EQ(count, 2u);
  // The older interface pointer is cast down to the extended one without a query, because the
  // object made in the fixture offers both through the same pointer.
  auto* ex = static_cast<IVssBackupComponentsEx*>(components_);
  GUID instance{}, writer{};
  IVssExamineWriterMetadataEx* metadata = nullptr;
  ASSERT_EQ(ex->GetWriterMetadataEx(0, &instance, &metadata), S_OK);
  EXPECT_TRUE(std::memcmp(&instance, &kDataInstance, sizeof instance) == 0);
  BSTR name = nullptr, instanceName = nullptr;
  int32_t usage = 0, source = 0;
  ASSERT_EQ(metadata->GetIdentityEx(&instance, &writer, &name, &instanceName, &usage, &source),
            S_OK);
  EXPECT_TRUE(std::memcmp(&writer, &kDataWriter, sizeof writer) == 0);
  EXPECT_EQ(Take(name), u"Data Writer");
  EXPECT_EQ(Take(instanceName), u"First");
  EXPECT_EQ(usage, 2);
  EXPECT_EQ(source, 1);
  // The starting value 9 is none of the expected counts, so the zero for includes has to be
  // written by the call.
  UINT includes = 9, excludes = 9, componentCount = 9;
  ASSERT_EQ(metadata->GetFileCounts(&includes, &excludes, &componentCount), S_OK);
  EXPECT_EQ(includes, 0u);
  EXPECT_EQ(excludes, 1u);
  EXPECT_EQ(componentCount, 1u);
  int32_t method = 0, condition = 0;
  bool reboot = false;
  UINT mappings = 0;
  BSTR service = nullptr, procedure = nullptr;
  ASSERT_EQ(
      metadata->GetRestoreMethod(&method, &service, &procedure, &condition, &reboot, &mappings),
      S_OK);
  EXPECT_EQ(method, 5);
  EXPECT_EQ(condition, 2);
  EXPECT_TRUE(reboot);
  EXPECT_EQ(mappings, 3u);
  EXPECT_EQ(Take(service), u"DataSvc");
  EXPECT_EQ(Take(procedure), u"http://help");
  DWORD schema = 0;
  ASSERT_EQ(metadata->GetBackupSchema(&schema), S_OK);
  EXPECT_EQ(schema, 0x300u);
  IVssWMFiledesc* exclude = nullptr;
  ASSERT_EQ(metadata->GetExcludeFile(0, &exclude), S_OK);
  BSTR path = nullptr;
  ASSERT_EQ(exclude->GetPath(&path), S_OK);
  EXPECT_EQ(Take(path), u"C:\\Data\\deep");
  exclude->Release();
  EXPECT_EQ(metadata->GetExcludeFile(1, &exclude), E_INVALIDARG);

  IVssWMComponent* component = nullptr;
  ASSERT_EQ(metadata->GetComponent(0, &component), S_OK);
  PVSSCOMPONENTINFO info = nullptr;
  ASSERT_EQ(component->GetComponentInfo(&info), S_OK);
  EXPECT_EQ(info->type, VSS_CT_DATABASE);
  EXPECT_EQ(info->bstrLogicalPath, nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info->bstrComponentName)), u"Db");
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info->bstrCaption)),
            u"Line one\nC:\\Data");
  EXPECT_TRUE(info->bSelectable);
  // Nothing is declared for either selection flag: bSelectable defaults to true and this one to
  // false.
  EXPECT_FALSE(info->bSelectableForRestore);
  EXPECT_EQ(info->dwComponentFlags, 4u);
  EXPECT_EQ(info->cFileCount, 1u);
  EXPECT_EQ(info->cDatabases, 1u);
  EXPECT_EQ(info->cLogFiles, 1u);
  EXPECT_EQ(info->cDependencies, 1u);
  EXPECT_EQ(component->FreeComponentInfo(info), S_OK);
  struct FileCase {
    // A pointer to the getter lets one loop test files, database files and log files, which share
    // a signature and a result type but come from separate lists.
    HRESULT (IVssWMComponent::*get)(UINT, IVssWMFiledesc**);
    const char16_t* path;
    const char16_t* spec;
    bool recursive;
    DWORD mask;
  } files[] = {
      {&IVssWMComponent::GetFile, u"C:\\Data", u"*.txt", true, 0x1},
      {&IVssWMComponent::GetDatabaseFile, u"C:\\Data", u"a.txt", false, 0},
      {&IVssWMComponent::GetDatabaseLogFile, u"C:\\Data\\deep", u"kept.txt", false, 0x100}};
  for (const FileCase& c : files) {
    SCOPED_TRACE(&c - files);
    IVssWMFiledesc* file = nullptr;
    ASSERT_EQ((component->*c.get)(0, &file), S_OK);
    BSTR text = nullptr;
    // Starts as the opposite of the expected answer, and the mask below starts at a value no row
    // expects, so a call that wrote nothing would fail the check.
    bool recursive = !c.recursive;
    DWORD mask = 0xFFFF;
    EXPECT_EQ(file->GetPath(&text), S_OK);
    EXPECT_EQ(Take(text), c.path);
    EXPECT_EQ(file->GetFilespec(&text), S_OK);
    EXPECT_EQ(Take(text), c.spec);
    EXPECT_EQ(file->GetRecursive(&recursive), S_OK);
    EXPECT_EQ(recursive, c.recursive);
    EXPECT_EQ(file->GetBackupTypeMask(&mask), S_OK);
    EXPECT_EQ(mask, c.mask);
    file->Release();
    // The component has one entry of each kind, so index 1 is the first beyond the end for all
    // three getters.
    EXPECT_EQ((component->*c.get)(1, &file), E_INVALIDARG);
  }
  IVssWMDependency* dependency = nullptr;
  ASSERT_EQ(component->GetDependency(0, &dependency), S_OK);
  GUID dependsOn{};
  BSTR text = nullptr;
  EXPECT_EQ(dependency->GetWriterId(&dependsOn), S_OK);
  EXPECT_TRUE(std::memcmp(&dependsOn, &kOtherWriter, sizeof dependsOn) == 0);
  EXPECT_EQ(dependency->GetLogicalPath(&text), S_OK);
  EXPECT_EQ(Take(text), u"Other");
  EXPECT_EQ(dependency->GetComponentName(&text), S_OK);
  EXPECT_EQ(Take(text), u"Part");
  dependency->Release();
  component->Release();
  metadata->Release();
}

TEST_F(VssWriterTest, ASnapshotHoldsTheFilesAsTheyWereBeforeTheThaw) {
  Step(0);
  Step(1);
  Step(2);
  // The thaw has run by the end of step 2, so the live files show its rewrite and its deletion,
  // while the copy below was made before it.
  EXPECT_EQ(ReadPath(u"C:\\Data\\a.txt"), "after the thaw");
  EXPECT_EQ(ReadPath(u"C:\\Data\\b.txt"), "<error 2>");
  EXPECT_EQ(ReadPath(device_ + u"\\Data\\a.txt"), "before");
  EXPECT_EQ(ReadPath(device_ + u"\\Data\\b.txt"), "to delete");
  // What the freeze wrote is in the copy.
  EXPECT_EQ(ReadPath(device_ + u"\\Data\\deep\\kept.txt"), "frozen");
}

TEST_F(VssWriterTest, ADisabledWriterTakesNoPart) {
  Step(0);
  // Done after the metadata gathering and before the preparation. The Data Writer then takes no
  // part in the snapshot set, so its scripted thaw does not touch the live files checked below.
  ASSERT_EQ(components_->DisableWriterInstances(&kDataInstance, 1), S_OK);
  Step(1);
  Step(2);
  EXPECT_EQ(ReadPath(u"C:\\Data\\a.txt"), "before");
  EXPECT_EQ(ReadPath(u"C:\\Data\\b.txt"), "to delete");
  const auto states = States();
  // The disabled writer is missing from the status list altogether, so the remaining writer moves
  // from index 1 to index 0.
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].second.name, u"Other Writer");
  char disabled[128] = {};
  ASSERT_LE(W32SimVssDisabledWriters(disabled, sizeof disabled), sizeof disabled);
  // The record gives the instance id, not the writer id, because the call disables single
  // instances. Each id ends with a line break.
  EXPECT_EQ(std::string(disabled), "{11111111-0000-0000-0000-000000000001}\n");
}

TEST_F(VssWriterTest, ComponentsEnterTheDocumentWithTheirOutcome) {
  Step(0);
  // The rows run in order and build on each other: the second fails only because the first has
  // added the same component. The last two show that type, name and instance must fit a declared
  // component together.
  struct Case {
    GUID instance;
    VSS_COMPONENT_TYPE type;
    const char16_t* name;
    HRESULT result;
  } cases[] = {{kDataInstance, VSS_CT_DATABASE, u"Db", S_OK},
               {kDataInstance, VSS_CT_DATABASE, u"Db", VSS_E_OBJECT_ALREADY_EXISTS},
               {kDataInstance, VSS_CT_FILEGROUP, u"Other", VSS_E_OBJECT_NOT_FOUND},
               {kOtherInstance, VSS_CT_DATABASE, u"Db", VSS_E_OBJECT_NOT_FOUND}};
  for (const Case& c : cases) {
    EXPECT_EQ(components_->AddComponent(c.instance, kDataWriter, c.type, nullptr, c.name),
              c.result);
  }
  // The component was added with a null logical path and is found here with an empty one, so the
  // two count as the same path.
  EXPECT_EQ(components_->SetBackupSucceeded(kDataInstance, kDataWriter, VSS_CT_DATABASE, u"", u"Db",
                                            true),
            S_OK);
  EXPECT_EQ(components_->SetBackupSucceeded(kDataInstance, kDataWriter, VSS_CT_DATABASE, u"",
                                            u"None", true),
            VSS_E_OBJECT_NOT_FOUND);
  UINT count = 0;
  ASSERT_EQ(components_->GetWriterComponentsCount(&count), S_OK);
  // Four additions were tried and one succeeded, so one writer has components; the writer without
  // any is not counted.
  ASSERT_EQ(count, 1u);
  IVssWriterComponentsExt* writer = nullptr;
  ASSERT_EQ(components_->GetWriterComponents(0, &writer), S_OK);
  GUID instance{}, id{};
  ASSERT_EQ(writer->GetWriterInfo(&instance, &id), S_OK);
  EXPECT_TRUE(std::memcmp(&instance, &kDataInstance, sizeof instance) == 0);
  IVssComponent* component = nullptr;
  ASSERT_EQ(writer->GetComponent(0, &component), S_OK);
  BSTR name = nullptr;
  bool succeeded = false;
  EXPECT_EQ(component->GetComponentName(&name), S_OK);
  EXPECT_EQ(Take(name), u"Db");
  EXPECT_EQ(component->GetBackupSucceeded(&succeeded), S_OK);
  EXPECT_TRUE(succeeded);
  component->Release();
  writer->Release();
  BSTR document = nullptr;
  ASSERT_EQ(components_->SaveAsXML(&document), S_OK);
  const std::u16string text = Take(document);
  EXPECT_NE(text.find(u"<WRITER_COMPONENTS instanceId=\"{11111111-0000-0000-0000-000000000001}\""),
            std::u16string::npos);
  EXPECT_NE(text.find(u"componentName=\"Db\" componentType=\"database\" backupSucceeded=\"yes\""),
            std::u16string::npos);
}

// A writer's state stays stable until the phase it is scripted to fail at, then keeps its
// failed state and reports its failure.
struct PhaseCase {
  const char* phase;
  // The step, counted as in Step, from which the state is expected to be failed. Several phases
  // share step 2, because one snapshot set runs through all of them.
  int failingStep;  // -1: none
  VSS_WRITER_STATE failed;
};

class VssWriterPhaseTest : public VssWriterTest, public ::testing::WithParamInterface<PhaseCase> {
 protected:
  // Runs before SetUp, which is what lets the world's text contain this case's phase.
  VssWriterPhaseTest() { fail_ = GetParam().phase; }
};

TEST_P(VssWriterPhaseTest, TheStateFailsAtItsPhaseOnly) {
  const PhaseCase& c = GetParam();
  for (int step = 0; step < 4; ++step) {
    SCOPED_TRACE(step);
    Step(step);
    const auto states = States();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].second.state, VSS_WS_STABLE);
    // Once failed, the state stays so. For thaw, with step 2, the states after steps 0 to 3 are
    // stable, stable, failed, failed; with -1 they are stable throughout.
    const bool failed = c.failingStep >= 0 && step >= c.failingStep;
    EXPECT_EQ(states[1].second.state, failed ? c.failed : VSS_WS_STABLE);
    EXPECT_EQ(states[1].second.failure, failed ? static_cast<HRESULT>(0x800423F2) : S_OK);
  }
  // A writer failed at or before its freeze does not act at the freeze.
  const bool froze = c.failingStep != 0 && c.failingStep != 1 &&
                     c.failed != VSS_WS_FAILED_AT_PREPARE_SNAPSHOT &&
                     c.failed != VSS_WS_FAILED_AT_FREEZE;
  // The step number alone cannot tell the phases of step 2 apart, so the state decides there. A
  // writer failing at thaw had already frozen and the copy holds frozen; one failing at
  // prepareSnapshot had not, and the copy holds kept.
  EXPECT_EQ(ReadPath(device_ + u"\\Data\\deep\\kept.txt"), froze ? "frozen" : "kept");
}

INSTANTIATE_TEST_SUITE_P(
    Phases, VssWriterPhaseTest,
    ::testing::Values(PhaseCase{"", -1, VSS_WS_STABLE},
                      PhaseCase{"identify", 0, VSS_WS_FAILED_AT_IDENTIFY},
                      PhaseCase{"prepareBackup", 1, VSS_WS_FAILED_AT_PREPARE_BACKUP},
                      PhaseCase{"prepareSnapshot", 2, VSS_WS_FAILED_AT_PREPARE_SNAPSHOT},
                      PhaseCase{"freeze", 2, VSS_WS_FAILED_AT_FREEZE},
                      PhaseCase{"thaw", 2, VSS_WS_FAILED_AT_THAW},
                      PhaseCase{"postSnapshot", 2, VSS_WS_FAILED_AT_POST_SNAPSHOT},
                      PhaseCase{"backupComplete", 3, VSS_WS_FAILED_AT_BACKUP_COMPLETE}),
    [](const ::testing::TestParamInfo<PhaseCase>& info) {
      // An empty phase would give an empty test name, which the framework does not accept.
      return std::string(*info.param.phase != 0 ? info.param.phase : "none");
    });

// The backup's document with the Data writer's component, which succeeded, and a fresh
// components object initialised from it in place of the backup's.
class VssRestoreTest : public VssWriterTest {
 protected:
  void Restore() {
    // The metadata is gathered first, as in the other tests that add components, so the writers'
    // declared components are known when one is named.
    Step(0);
    ASSERT_EQ(components_->AddComponent(kDataInstance, kDataWriter, VSS_CT_DATABASE, u"", u"Db"),
              S_OK);
    ASSERT_EQ(components_->SetBackupSucceeded(kDataInstance, kDataWriter, VSS_CT_DATABASE, u"",
                                              u"Db", true),
              S_OK);
    BSTR document = nullptr;
    ASSERT_EQ(components_->SaveAsXML(&document), S_OK);
    // Kept as a member after the backup's object is gone, because one test cuts and alters this
    // text to make documents that must be refused.
    document_ = Take(document);
    components_->Release();
    components_ = nullptr;
    ASSERT_EQ(CreateVssBackupComponents(&components_), S_OK);
    BSTR copy = SysAllocString(document_.c_str());
    ASSERT_EQ(components_->InitializeForRestore(copy), S_OK);
    // An object can be initialised only once; the second attempt fails and leaves the first in
    // force, as the steps after it show.
    EXPECT_EQ(components_->InitializeForRestore(copy), VSS_E_BAD_STATE);
    SysFreeString(copy);
    // The new object knows the components from the document but has not met the writers yet, so
    // their metadata is gathered again.
    Step(0);
  }
  std::u16string document_;
};

TEST_F(VssRestoreTest, ARestoreSelectsTheComponentsOfTheBackupsDocument) {
  Restore();
  UINT count = 0;
  ASSERT_EQ(components_->GetWriterComponentsCount(&count), S_OK);
  ASSERT_EQ(count, 1u);
  const GUID wrongInstance = kOtherInstance;
  // Calls that must fail stand between those that must succeed, and the read-back below shows that
  // they did not disturb the selection made by the first row.
  struct Case {
    const char* what;
    HRESULT expected;
    std::function<HRESULT()> call;
  } cases[] = {
      {"select", S_OK,
       [&] {
         return components_->SetSelectedForRestore(kDataWriter, VSS_CT_DATABASE, u"", u"Db", true);
       }},
      {"select unknown", VSS_E_OBJECT_NOT_FOUND,
       [&] {
         return components_->SetSelectedForRestore(kDataWriter, VSS_CT_DATABASE, u"", u"No", true);
       }},
      {"select another instance's", VSS_E_OBJECT_NOT_FOUND,
       [&] {
         return static_cast<IVssBackupComponentsEx*>(components_)
             ->SetSelectedForRestoreEx(kDataWriter, VSS_CT_DATABASE, u"", u"Db", true,
                                       wrongInstance);
       }},
      {"options", S_OK,
       [&] {
         return components_->SetRestoreOptions(kDataWriter, VSS_CT_DATABASE, u"", u"Db",
                                               u"overwrite");
       }},
      {"additional", S_OK,
       [&] {
         return components_->SetAdditionalRestores(kDataWriter, VSS_CT_DATABASE, u"", u"Db", true);
       }},
      {"new target", S_OK,
       [&] {
         return components_->AddNewTarget(kDataWriter, VSS_CT_DATABASE, u"", u"Db", u"C:\\Data",
                                          u"a.txt", false, u"C:\\New");
       }},
      {"subcomponent", S_OK,
       [&] {
         return components_->AddRestoreSubcomponent(kDataWriter, VSS_CT_DATABASE, u"", u"Db", u"Db",
                                                    u"Part", false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.expected);
  }
  IVssWriterComponentsExt* writer = nullptr;
  ASSERT_EQ(components_->GetWriterComponents(0, &writer), S_OK);
  IVssComponent* component = nullptr;
  ASSERT_EQ(writer->GetComponent(0, &component), S_OK);
  bool selected = false, additional = false, succeeded = false;
  UINT targets = 0, subcomponents = 0;
  VSS_COMPONENT_TYPE type = VSS_CT_UNDEFINED;
  BSTR options = nullptr;
  EXPECT_EQ(component->IsSelectedForRestore(&selected), S_OK);
  EXPECT_TRUE(selected);
  EXPECT_EQ(component->GetAdditionalRestores(&additional), S_OK);
  EXPECT_TRUE(additional);
  EXPECT_EQ(component->GetBackupSucceeded(&succeeded), S_OK);
  // This was set on the backup's object, which no longer exists, so the value has travelled
  // through the saved document.
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(component->GetComponentType(&type), S_OK);
  EXPECT_EQ(type, VSS_CT_DATABASE);
  EXPECT_EQ(component->GetNewTargetCount(&targets), S_OK);
  EXPECT_EQ(targets, 1u);
  EXPECT_EQ(component->GetRestoreSubcomponentCount(&subcomponents), S_OK);
  EXPECT_EQ(subcomponents, 1u);
  EXPECT_EQ(component->GetRestoreOptions(&options), S_OK);
  EXPECT_EQ(Take(options), u"overwrite");
  component->Release();
  writer->Release();
}

TEST_F(VssRestoreTest, OnlyTheServicesOwnDocumentInitialisesARestore) {
  Restore();
  // Drops the final character, so the closing tag of the root is incomplete while all before it is
  // intact.
  const std::u16string cut = document_.substr(0, document_.size() - 1);
  // The four refused texts are nothing at all, a foreign root element, the truncated document, and
  // one that is well formed but has a component directly beneath the root without a writer around
  // it.
  const std::u16string cases[] = {u"", u"<Other/>", cut,
                                  document_.substr(0, document_.find(u"<WRITER_COMPONENTS")) +
                                      u"<COMPONENT name=\"x\"/></BackupComponents>"};
  for (const std::u16string& text : cases) {
    IVssBackupComponents* components = nullptr;
    ASSERT_EQ(CreateVssBackupComponents(&components), S_OK);
    BSTR copy = SysAllocString(text.c_str());
    EXPECT_EQ(components->InitializeForRestore(copy), static_cast<HRESULT>(0x80042311));
    SysFreeString(copy);
    components->Release();
  }
  // A backup's components take no restore selection.
  IVssBackupComponents* backup = nullptr;
  ASSERT_EQ(CreateVssBackupComponents(&backup), S_OK);
  ASSERT_EQ(backup->InitializeForBackup(nullptr), S_OK);
  // The component's name is a real one, but the object was initialised for a backup, and the state
  // is what the call is refused for.
  EXPECT_EQ(backup->SetSelectedForRestore(kDataWriter, VSS_CT_DATABASE, u"", u"Db", true),
            VSS_E_BAD_STATE);
  backup->Release();
}

class VssRestorePhaseTest : public VssRestoreTest, public ::testing::WithParamInterface<PhaseCase> {
 protected:
  VssRestorePhaseTest() { fail_ = GetParam().phase; }
};

TEST_P(VssRestorePhaseTest, TheStateFailsAtItsRestorePhaseOnly) {
  const PhaseCase& c = GetParam();
  Restore();
  for (int step = 0; step < 2; ++step) {
    SCOPED_TRACE(step);
    IVssAsync* async = nullptr;
    ASSERT_EQ(step == 0 ? components_->PreRestore(&async) : components_->PostRestore(&async), S_OK);
    EXPECT_EQ(Finish(async), VSS_S_ASYNC_FINISHED);
    const auto states = States();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].second.state, VSS_WS_STABLE);
    // A writer failing at preRestore is failed after both steps and keeps that state; one failing
    // at postRestore is still stable after the first step.
    EXPECT_EQ(states[1].second.state, step >= c.failingStep ? c.failed : VSS_WS_STABLE);
  }
}

INSTANTIATE_TEST_SUITE_P(
    RestorePhases, VssRestorePhaseTest,
    ::testing::Values(PhaseCase{"preRestore", 0, VSS_WS_FAILED_AT_PRE_RESTORE},
                      PhaseCase{"postRestore", 1, VSS_WS_FAILED_AT_POST_RESTORE}),
    [](const ::testing::TestParamInfo<PhaseCase>& info) { return std::string(info.param.phase); });

// What the writers were told and did, a line each.
std::vector<std::string> RestoreRecord() {
  char buffer[8192] = {};
  // The call answers the size it needs, so a value within the buffer's size means the record was
  // not cut off.
  EXPECT_LE(W32SimVssRestoreRecord(buffer, sizeof buffer), sizeof buffer);
  std::vector<std::string> lines;
  std::string text = buffer;
  // The text a, line break, b, line break gives two lines and no empty third, because the loop
  // ends when the start reaches the end of the text. A last line without a break is kept as well.
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

constexpr char kData[] = "{AAAAAAAA-0000-0000-0000-000000000001}";
constexpr char kDataInst[] = "{11111111-0000-0000-0000-000000000001}";
constexpr char kOther[] = "{BBBBBBBB-0000-0000-0000-000000000002}";

TEST_F(VssRestoreTest, TheWritersRecordWhatTheyAreToldAndTheComponentHandsItBack) {
  Restore();
  auto* extended = static_cast<IVssBackupComponentsEx*>(components_);
  // The extended call names the instance, so its line in the record has the instance filled in.
  // The calls after it identify the writer alone and leave that field empty.
  ASSERT_EQ(extended->SetSelectedForRestoreEx(kDataWriter, VSS_CT_DATABASE, u"", u"Db", true,
                                              kDataInstance),
            S_OK);
  ASSERT_EQ(components_->SetRestoreOptions(kDataWriter, VSS_CT_DATABASE, u"", u"Db", u"a=b"), S_OK);
  ASSERT_EQ(components_->AddNewTarget(kDataWriter, VSS_CT_DATABASE, u"", u"Db", u"C:\\Data",
                                      u"*.txt", true, u"C:\\Alt"),
            S_OK);
  ASSERT_EQ(components_->AddRestoreSubcomponent(kDataWriter, VSS_CT_DATABASE, u"", u"Db", u"Db",
                                                u"Part", true),
            S_OK);
  ASSERT_EQ(components_->SetAdditionalRestores(kDataWriter, VSS_CT_DATABASE, u"", u"Db", false),
            S_OK);
  // A refused call tells the writer nothing.
  EXPECT_EQ(components_->SetRestoreOptions(kDataWriter, VSS_CT_DATABASE, u"", u"No", u"x"),
            VSS_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(components_->SetSelectedForRestore(kDataWriter, VSS_CT_DATABASE, u"", u"Db", false),
            S_OK);
  // The call's name goes before this and the instance, or nothing, after it. A line without an
  // instance then continues with two tabs, the second one around an empty logical path.
  const std::string head = std::string("\t") + kData + "\t";
  // Six lines in the order of the calls. The options for the unknown component No are absent,
  // which shows that a refused call is not recorded.
  EXPECT_EQ(RestoreRecord(), (std::vector<std::string>{
                                 "select" + head + kDataInst + "\t\tDb\tyes",
                                 "options" + head + "\t\tDb\ta=b",
                                 "target" + head + "\t\tDb\tC:\\Data\t*.txt\tyes\tC:\\Alt",
                                 "subcomponent" + head + "\t\tDb\tDb\tPart\tyes",
                                 "additional" + head + "\t\tDb\tno",
                                 "select" + head + "\t\tDb\tno",
                             }));

  IVssWriterComponentsExt* writer = nullptr;
  ASSERT_EQ(components_->GetWriterComponents(0, &writer), S_OK);
  IVssComponent* component = nullptr;
  ASSERT_EQ(writer->GetComponent(0, &component), S_OK);
  IVssWMFiledesc* target = nullptr;
  ASSERT_EQ(component->GetNewTarget(0, &target), S_OK);
  BSTR text = nullptr;
  bool recursive = false;
  EXPECT_EQ(target->GetPath(&text), S_OK);
  EXPECT_EQ(Take(text), u"C:\\Data");
  EXPECT_EQ(target->GetFilespec(&text), S_OK);
  EXPECT_EQ(Take(text), u"*.txt");
  EXPECT_EQ(target->GetAlternateLocation(&text), S_OK);
  EXPECT_EQ(Take(text), u"C:\\Alt");
  EXPECT_EQ(target->GetRecursive(&recursive), S_OK);
  EXPECT_TRUE(recursive);
  target->Release();
  // One target was added, so index 1 is out of range and is refused.
  EXPECT_EQ(component->GetNewTarget(1, &target), E_INVALIDARG);
  BSTR path = nullptr, name = nullptr;
  bool repair = false;
  ASSERT_EQ(component->GetRestoreSubcomponent(0, &path, &name, &repair), S_OK);
  EXPECT_EQ(Take(path), u"Db");
  EXPECT_EQ(Take(name), u"Part");
  EXPECT_TRUE(repair);
  EXPECT_EQ(component->GetRestoreSubcomponent(1, &path, &name, &repair), E_INVALIDARG);
  component->Release();
  writer->Release();
}

// The restore wrote a target's files to its alternate location C:\Alt; the writer moves those
// its specification matches back to C:\Data\Back at the post-restore.
class VssRestoreMoveTest : public VssRestoreTest {
 protected:
  void SetUp() override {
    VssRestoreTest::SetUp();
    for (const char* folder : {"volumes/c/Alt/deep"}) {
      std::filesystem::create_directories(directory_ + "/" + folder);
    }
    // Three files for three outcomes: one matched in the folder itself, one matched a level down,
    // which only a recursive target reaches, and one the specification does not match.
    Write("volumes/c/Alt/a.txt", "restored a");
    Write("volumes/c/Alt/deep/b.txt", "restored b");
    Write("volumes/c/Alt/c.log", "not matched");
  }
  void Target(bool recursive, const char16_t* alternate = u"C:\\Alt") {
    // The specification is in capitals while the files end in .txt, so matching has to ignore
    // case. The destination C:\Data\Back is not created by the fixture, so the move has to make
    // it.
    ASSERT_EQ(components_->AddNewTarget(kDataWriter, VSS_CT_DATABASE, u"", u"Db", u"C:\\Data\\Back",
                                        u"*.TXT", recursive, alternate),
              S_OK);
  }
  void Select(bool selected) {
    ASSERT_EQ(
        components_->SetSelectedForRestore(kDataWriter, VSS_CT_DATABASE, u"", u"Db", selected),
        S_OK);
  }
  // The pre- and the post-restore, each finished.
  void PrePost() {
    for (int step = 0; step < 2; ++step) {
      IVssAsync* async = nullptr;
      ASSERT_EQ(step == 0 ? components_->PreRestore(&async) : components_->PostRestore(&async),
                S_OK);
      EXPECT_EQ(Finish(async), VSS_S_ASYNC_FINISHED);
    }
  }
  std::vector<std::string> Steps() {
    std::vector<std::string> steps;
    for (const std::string& line : RestoreRecord()) {
      // Leaves out the lines written by the test's own setup calls, so a test can compare just
      // what happened during the pre-restore and post-restore.
      if (!line.starts_with("target") && !line.starts_with("select")) steps.push_back(line);
    }
    return steps;
  }
  VSS_WRITER_STATE DataState() {
    for (const auto& [instance, status] : States()) {
      if (std::memcmp(&instance, &kDataInstance, sizeof instance) == 0) return status.state;
    }
    // Reached only when the Data Writer is not among the states; it equals neither of the states
    // the tests expect, so a missing writer fails the check.
    return VSS_WS_UNKNOWN;
  }
  bool Exists(const std::string& name) {
    return std::filesystem::exists(directory_ + "/volumes/c/" + name);
  }
};

TEST_F(VssRestoreMoveTest, ASelectedComponentsTargetFilesComeBackAtThePostRestore) {
  Restore();
  Target(true);
  Select(true);
  PrePost();
  EXPECT_EQ(Read("volumes/c/Data/Back/a.txt"), "restored a");
  // The path beneath the alternate folder is kept beneath the destination: deep\b.txt arrives as
  // deep\b.txt.
  EXPECT_EQ(Read("volumes/c/Data/Back/deep/b.txt"), "restored b");
  EXPECT_FALSE(Exists("Alt/a.txt"));
  EXPECT_FALSE(Exists("Alt/deep/b.txt"));
  EXPECT_TRUE(Exists("Alt/c.log"));
  EXPECT_FALSE(Exists("Data/Back/c.log"));
  const std::vector<std::string> steps = Steps();
  // Both writers finish a phase's lines before the next phase begins, and the moves are recorded
  // after the last postRestore line, the file in the folder itself before the one beneath it.
  EXPECT_EQ(steps, (std::vector<std::string>{
                       std::string("preRestore\t") + kData, std::string("preRestore\t") + kOther,
                       std::string("postRestore\t") + kData, std::string("postRestore\t") + kOther,
                       "move\tC:\\Alt\\a.txt\tC:\\Data\\Back\\a.txt",
                       "move\tC:\\Alt\\deep\\b.txt\tC:\\Data\\Back\\deep\\b.txt"}));
  EXPECT_EQ(DataState(), VSS_WS_STABLE);
}

TEST_F(VssRestoreMoveTest, WithoutRecursionOnlyTheAlternateFolderItselfMoves) {
  Restore();
  Target(false);
  Select(true);
  PrePost();
  EXPECT_EQ(Read("volumes/c/Data/Back/a.txt"), "restored a");
  EXPECT_TRUE(Exists("Alt/deep/b.txt"));
  // The subfolder is not even created at the destination when nothing is moved into it.
  EXPECT_FALSE(Exists("Data/Back/deep"));
}

TEST_F(VssRestoreMoveTest, AnUnselectedComponentsFilesStayWhereTheRestoreWroteThem) {
  Restore();
  Target(true);
  // The target is still registered, so this shows that the selection, not the target, decides
  // whether files are moved.
  Select(false);
  PrePost();
  EXPECT_TRUE(Exists("Alt/a.txt"));
  EXPECT_TRUE(Exists("Alt/deep/b.txt"));
  EXPECT_FALSE(Exists("Data/Back"));
  for (const std::string& line : RestoreRecord()) EXPECT_FALSE(line.starts_with("move")) << line;
}

TEST_F(VssRestoreMoveTest, AMoveThatFailsFailsTheWriterAtThePostRestore) {
  Restore();
  // No such alternate folder exists, so the move cannot succeed. PrePost still expects both
  // operations to finish; the failure is visible only in the writer's state.
  Target(false, u"C:\\Missing");
  Select(true);
  PrePost();
  EXPECT_EQ(DataState(), VSS_WS_FAILED_AT_POST_RESTORE);
  EXPECT_TRUE(Exists("Alt/a.txt"));
}

// A writer that takes a restore's files where its new targets put them, as a database's writer
// restoring into another database does: the files stay at the alternate location, nothing moves
// and the writer stays stable.
class VssRestoreKeepTest : public VssRestoreMoveTest {
 protected:
  std::string Writers() const override {
    std::string writers = VssRestoreMoveTest::Writers();
    const std::string named = "name=Data Writer\n";
    // Puts the extra line directly after the name, inside the first writer's section and before
    // its component. The search relies on the name line standing in the text exactly as written
    // above.
    return writers.insert(writers.find(named) + named.size(), "keepNewTargets=yes\n");
  }
};

TEST_F(VssRestoreKeepTest, TheFilesStayAtTheNewTargetsAlternateLocation) {
  Restore();
  Target(true);
  Select(true);
  PrePost();
  EXPECT_EQ(Read("volumes/c/Alt/a.txt"), "restored a");
  EXPECT_EQ(Read("volumes/c/Alt/deep/b.txt"), "restored b");
  EXPECT_FALSE(Exists("Data/Back"));
  for (const std::string& line : RestoreRecord()) EXPECT_FALSE(line.starts_with("move")) << line;
  EXPECT_EQ(DataState(), VSS_WS_STABLE);
}

}  // namespace

namespace {

// The service's message module: carried where the world does not describe it, a line per
// result; a world's own description of it holds instead.
class VssTraceTest : public WorldFixture {
 protected:
  static std::u16string Text(HMODULE module, DWORD id, DWORD* error) {
    WCHAR buffer[512] = {};
    SetLastError(0);
    // Inserts are ignored because no arguments are passed; a placeholder in a message would
    // otherwise be looked up. On failure the length is 0 and the result is an empty string.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        module, id, 0, buffer, 512, nullptr);
    *error = GetLastError();
    return std::u16string(reinterpret_cast<const char16_t*>(buffer), length);
  }
};

TEST_F(VssTraceTest, EachResultOfTheServiceHasItsLine) {
  Open({});
  HMODULE module = LoadLibraryW(u"vsstrace.dll");
  ASSERT_NE(module, nullptr);
  const DWORD results[] = {0x80042301, 0x80042308, 0x8004230C, 0x8004230D,
                           0x80042316, 0x80042317, 0x800423F2, 0x800423F4};
  std::vector<std::u16string> seen;
  for (const DWORD result : results) {
    SCOPED_TRACE(result);
    DWORD error = 0;
    const std::u16string text = Text(module, result, &error);
    // Two characters are the line end alone, so a longer text is required for the message to say
    // something.
    ASSERT_GT(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), u"\r\n");
    // Each text is compared with those seen before, so two results that share one line would be
    // caught.
    EXPECT_EQ(std::find(seen.begin(), seen.end(), text), seen.end());
    seen.push_back(text);
  }
  DWORD error = 0;
  EXPECT_EQ(Text(module, 0x80042399, &error), u"");
  EXPECT_EQ(error, ERROR_MR_MID_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(module));
  // Only the system directory's module is the service's.
  EXPECT_EQ(LoadLibraryW(u"C:\\Other\\vsstrace.dll"), nullptr);
}

TEST_F(VssTraceTest, AWorldsOwnModuleHoldsInstead) {
  Open({{"modules", "[C:\\Windows\\System32\\vsstrace.dll]\nmessage.0x80042316=Busy\n"}});
  HMODULE module = LoadLibraryW(u"vsstrace.dll");
  ASSERT_NE(module, nullptr);
  DWORD error = 0;
  EXPECT_EQ(Text(module, 0x80042316, &error), u"Busy");
  // The built-in module has a line for this id, as the test above shows. It is missing here, so
  // the world's description replaces the whole module and does not merely add to it.
  EXPECT_EQ(Text(module, 0x80042317, &error), u"");
  EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
