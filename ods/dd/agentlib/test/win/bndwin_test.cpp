// The bundle engine's Windows file seam on the stand-in's volume T:: a file's backup stream is
// the one Windows' backup-read interface gives, written back through the backup-write interface
// with its times and attributes; an incomplete file never replaces the one it would; bit 1
// puts a restored file in place at the next start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bnd_fixture.h"
#include "bnd_int.h"
#include "bndmatch.h"
#include "obj_fixture.h"
#include "utl.h"
#include "w32sim/backup.h"
#include "w32sim/world.h"
#include "win_world.h"

namespace {

namespace fs = std::filesystem;
using bnd_fixture::MemoryStream;

// The tree test gives the same type to the section's header and to BndEndSection, so the section
// closes under the number it opened with.
constexpr uint16_t kSectionType = 0x0262;

// Each test works in one folder seen from two sides: the engine gets it as a path on T:, while
// Put, Get and Names reach it through the host's file system. What a restore left is thus checked
// without asking the code under test to read it back.
class BundleWinTest : public obj_fixture::OdsTest {
 protected:
  void SetUp() override {
    OdsTest::SetUp();
    // An ASSERT that fails in the base's SetUp returns from that function only, so the failure has
    // to be asked for here before anything is built on it.
    if (HasFatalFailure()) return;
    // The folder carries the running test's name, so tests that share the volume find nothing of
    // each other's in it.
    leaf_ =
        "bndwin_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    host_ = fs::path(win_world::VolumeFolder()) / leaf_;
    fs::create_directories(host_);
    // The context works on stream_ from here on. Tests empty the stream by assigning a new value
    // to it, which keeps the object at the address the context was given.
    BndInitContext(&ctx_, &stream_, MemoryStream::Calls());
  }
  void TearDown() override {
    BndCloseContext(&ctx_);
    // With an error code remove_all reports a failure instead of throwing, so a file that can't be
    // deleted doesn't keep the base's TearDown from running.
    std::error_code ignored;
    fs::remove_all(host_, ignored);
    OdsTest::TearDown();
  }
  // The Windows path of a place in the test's folder.
  std::string Path(const std::string& relative) const {
    // In a test named X, Path("src/a") gives T:\bndwin_X\src\a. Every slash is turned, so a case
    // that needs one left in its path must add it after the call, as the one with the other
    // separator does.
    std::string path = "T:\\" + leaf_ + "\\" + relative;
    for (char& c : path) c = c == '/' ? '\\' : c;
    return path;
  }
  static std::u16string Wide(const std::string& text) {
    // Each byte becomes one UTF-16 unit, which is right for ASCII only; keep the names used in
    // these tests to that.
    return std::u16string(text.begin(), text.end());
  }
  void Put(const std::string& relative, const std::string& bytes) {
    bnd_fixture::WriteBytes((host_ / relative).string(), bytes);
  }
  std::string Get(const std::string& relative) const {
    return bnd_fixture::ReadBytes((host_ / relative).string());
  }
  // A fresh context reading the given bytes, restoring beneath `root`.
  void ReadFrom(std::vector<uint8_t> bytes, const std::string& root) {
    // The bytes come by value because the tree test passes stream_.bytes itself: the copy exists
    // before stream_ is emptied below, and is then moved in. A reference would be left looking at
    // an empty vector.
    BndCloseContext(&ctx_);
    stream_ = MemoryStream{};
    stream_.bytes = std::move(bytes);
    BndInitContext(&ctx_, &stream_, MemoryStream::Calls());
    std::snprintf(ctx_.restoreRoot, sizeof ctx_.restoreRoot, "%s", root.c_str());
  }
  // The bytes of one file's backup: its record and parts.
  std::vector<uint8_t> BackupOf(const std::string& relative) {
    // Only the stream is emptied; the context stays the one in use. The engine moves the caller's
    // offset on by what it writes, so from 0 it must end at the stream's size. EXPECT is used
    // since ASSERT can't stand in a function that returns a value.
    stream_ = MemoryStream{};
    uint64_t offset = 0;
    EXPECT_EQ(BndAddFile(&ctx_, Path(relative).c_str(), nullptr, nullptr, &offset), 0u);
    EXPECT_EQ(offset, stream_.bytes.size());
    return stream_.bytes;
  }
  // The whole backup stream Windows gives for a path, with its security.
  std::string StreamOf(const std::string& relative) {
    // Backup semantics let the call open a directory as well as a file, and the reparse flag opens
    // a link itself instead of what it points to.
    const HANDLE file = CreateFileW(
        Wide(Path(relative)).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    std::string stream;
    std::vector<BYTE> buffer(4096);
    void* context = nullptr;
    DWORD read = 0;
    // BackupRead keeps its place in context between calls, so the same variable must go into each
    // of them. The end of the stream is a call that succeeds with nothing read; a call that fails
    // ends the loop too.
    while (BackupRead(file, buffer.data(), 4096, &read, FALSE, TRUE, &context) && read != 0) {
      stream.append(reinterpret_cast<char*>(buffer.data()), read);
    }
    // A last call with the abort argument TRUE frees what BackupRead holds in context. It needs
    // the file's handle, so it comes before CloseHandle.
    BackupRead(file, nullptr, 0, nullptr, TRUE, FALSE, &context);
    CloseHandle(file);
    return stream;
  }
  static FILETIME WriteTime(const std::u16string& path) {
    FILETIME creation{}, access{}, write{};
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(GetFileTime(file, &creation, &access, &write));
    CloseHandle(file);
    return write;
  }
  // The names in a folder of the test's.
  std::vector<std::string> Names(const std::string& relative) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(host_ / relative)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives entries in no set order; sorting makes the list comparable with a
    // literal one.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string leaf_;
  fs::path host_;
  // Serves both directions: a backup leaves its output in bytes, and ReadFrom puts a bundle there
  // for a restore to read.
  MemoryStream stream_;
  BND_CTX ctx_{};
};

TEST_F(BundleWinTest, AFilesDataIsWindowsBackupStreamInParts) {
  const std::string content = bnd_fixture::Pattern(70000, 5);
  Put("f", content);
  ASSERT_TRUE(SetFileAttributesW(Wide(Path("f")).c_str(), FILE_ATTRIBUTE_HIDDEN));
  // Read before the access time is set below, so that this reading can't touch the time the backup
  // has to leave alone.
  const std::string expected = StreamOf("f");
  ASSERT_GT(expected.size(), content.size());
  // An old last-access time, which the backup must leave as it found it.
  const FILETIME access{0x12345600, 0x01D00000};
  {
    const HANDLE file = CreateFileW(Wide(Path("f")).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Null pointers leave the creation and write times as they are; only the access time changes.
    ASSERT_TRUE(SetFileTime(file, nullptr, &access, nullptr));
    CloseHandle(file);
  }
  const std::vector<uint8_t> bytes = BackupOf("f");

  bnd::FileRecord file;
  ASSERT_EQ(bnd::DecodeFile(bytes.data(), bnd::kFileBytes, &file), 0u);
  EXPECT_EQ(std::string(file.path), Path("f"));
  EXPECT_EQ(file.partSize, 32768u);
  EXPECT_EQ(file.stub, 0u);
  // ARCHIVE is expected in the record although the test set HIDDEN alone. DIRECTORY is in the mask
  // and not in the expected value, which checks that it is absent; other attributes are not looked
  // at.
  EXPECT_EQ(
      file.attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_DIRECTORY),
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  const FILETIME written = WriteTime(Wide(Path("f")));
  // A FILETIME holds its low half first, and the record has one 64-bit number: the access time
  // above becomes 0x01D0000012345600. The high half is widened before the shift, since shifting a
  // 32-bit value by 32 is undefined.
  EXPECT_EQ(file.writeTime, uint64_t{written.dwHighDateTime} << 32 | written.dwLowDateTime);
  EXPECT_EQ(file.accessTime, uint64_t{access.dwHighDateTime} << 32 | access.dwLowDateTime);

  // The parts carry the stream whole, each at most a part's size, and end with the last part.
  const auto parts = bnd_fixture::PartsAfterFileRecord(bytes, 0);
  // The stream is longer than the content's 70000 bytes, which is 2 * 32768 + 4464, so it needs at
  // least three parts with data. The empty closing part makes four.
  ASSERT_GE(parts.size(), 4u);
  std::string carried;
  size_t at = bnd::kFileBytes;
  // The loop stops short of the closing part, which is checked by itself afterwards. Here at is
  // the start of a part's header and moves over header and data together, so that in the end one
  // header's length must remain.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    EXPECT_LE(parts[i].value, 32768u);
    EXPECT_EQ(parts[i].flags, 0u);
    carried.append(reinterpret_cast<const char*>(bytes.data()) + at + bnd::kPartBytes,
                   parts[i].value);
    at += bnd::kPartBytes + parts[i].value;
  }
  EXPECT_EQ(carried, expected);
  EXPECT_EQ(parts.back().value, 0u);
  EXPECT_EQ(parts.back().flags, 1u);
  EXPECT_EQ(parts.back().status, 0u);
  EXPECT_EQ(at + bnd::kPartBytes, bytes.size());

  FILETIME creation{}, after{}, write{};
  const HANDLE again = CreateFileW(Wide(Path("f")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(GetFileTime(again, &creation, &after, &write));
  CloseHandle(again);
  EXPECT_EQ(after.dwLowDateTime, access.dwLowDateTime);
  EXPECT_EQ(after.dwHighDateTime, access.dwHighDateTime);

  // A missing file is no object.
  uint64_t offset = 0;
  stream_ = MemoryStream{};
  // The refusal has to come before the file's record is written: a record already in the stream
  // would have no parts behind it, and the whole bundle would be spoilt by one missing file.
  EXPECT_EQ(BndAddFile(&ctx_, Path("none").c_str(), nullptr, nullptr, &offset), 16u);
  EXPECT_TRUE(stream_.bytes.empty());
}

TEST_F(BundleWinTest, ATreeRestoresEqualBeneathTheRestoreRoot) {
  Put("src/small", "small file");
  Put("src/big", bnd_fixture::Pattern(69980, 1));
  Put("src/empty", "");
  Put("src/sub/deeper/leaf", bnd_fixture::Pattern(100000, 2));
  fs::create_directories(host_ / "src" / "sub" / "none");
  {
    std::ofstream sparse(host_ / "src" / "sub" / "sparse", std::ios::binary);
    // Seeking past the end before writing leaves a hole of 1 MiB in front of three bytes, so the
    // file is 1048579 bytes long with hardly any data.
    sparse.seekp(1 << 20);
    sparse << "end";
  }
  ASSERT_TRUE(SetFileAttributesW(Wide(Path("src/small")).c_str(),
                                 FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
  uint64_t offset = 0;
  uint32_t count = 0;
  // One offset runs through all these calls, and their order is the bundle's layout: the count
  // header, the section's header, the tree's files, the section's end. BndFinish comes last.
  ASSERT_EQ(PrvWriteBundleCountHeader(&ctx_, 1, &offset), 0u);
  ASSERT_EQ(PrvWriteBundleHeader(&ctx_, kSectionType, bnd::kCountUnknown, 0, 0, Path("src").c_str(),
                                 "", &offset),
            0u);
  ASSERT_EQ(BndAddDirectoryTree(&ctx_, Path("src").c_str(), nullptr, &count, &offset), 0u);
  // Directories count as objects too: src, sub, deeper and none are four, and small, big, empty,
  // leaf and sparse are five.
  EXPECT_EQ(count, 9u);
  ASSERT_EQ(BndEndSection(&ctx_, kSectionType, 0, &offset), 0u);
  ASSERT_EQ(BndFinish(&ctx_), 0u);
  // Taken before the restore and compared with dst after it, so the empty file and the empty
  // folder have to come back like the rest.
  const auto backup = bnd_fixture::Tree((host_ / "src").string());

  ReadFrom(stream_.bytes, Path("dst"));
  offset = 0;
  EXPECT_EQ(PrvRestoreBundle(&ctx_, nullptr, BND_RESTORE_OVERWRITE, &offset), 0u);
  EXPECT_EQ(offset, stream_.bytes.size());
  EXPECT_EQ(bnd_fixture::Tree((host_ / "dst").string()), backup);
  EXPECT_EQ(GetFileAttributesW(Wide(Path("dst/small")).c_str()) &
                (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM),
            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM);
  EXPECT_NE(GetFileAttributesW(Wide(Path("dst/sub/sparse")).c_str()) & FILE_ATTRIBUTE_SPARSE_FILE,
            0u);
  for (const char* file : {"big", "sub/deeper/leaf"}) {
    const FILETIME source = WriteTime(Wide(Path(std::string("src/") + file)));
    const FILETIME restored = WriteTime(Wide(Path(std::string("dst/") + file)));
    EXPECT_EQ(source.dwLowDateTime, restored.dwLowDateTime) << file;
    EXPECT_EQ(source.dwHighDateTime, restored.dwHighDateTime) << file;
  }
  // The read-only attribute came back with the restore, so it is taken off the source and the copy
  // alike before TearDown removes the folder.
  for (const char* file : {"src/small", "dst/small"}) {
    ASSERT_TRUE(SetFileAttributesW(Wide(Path(file)).c_str(), FILE_ATTRIBUTE_NORMAL));
  }
}

TEST_F(BundleWinTest, RecordedPathsStayBeneathTheRestoreRoot) {
  Put("src/a", "data");
  uint64_t offset = 0;
  stream_ = MemoryStream{};
  ASSERT_EQ(BndAddFile(&ctx_, Path("src/a").c_str(), nullptr, nullptr, &offset), 0u);
  const std::vector<uint8_t> file = stream_.bytes;
  struct Case {
    const char* name;
    std::string recorded;
    uint32_t status;
  };
  // A recorded path is accepted when it lies below the section's name, compared without regard to
  // case and by whole components: srcx\a starts with the letters of src but lies beside it. Parent
  // entries and a second drive are refused even where the beginning fits.
  const Case cases[] = {
      {"beneath the section's name, in other letters", Path("SRC/a"), 0},
      {"outside the section's name", "T:\\other\\a", bnd::kStatusBadRecord},
      {"a name that only begins like the section's", Path("srcx/a"), bnd::kStatusBadRecord},
      {"a parent entry", Path("src/../a"), bnd::kStatusBadRecord},
      {"a parent entry with the other separator", Path("src") + "/../a", bnd::kStatusBadRecord},
      {"another drive inside", Path("src") + "\\C:\\a", bnd::kStatusBadRecord},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    std::error_code ignored;
    fs::remove_all(host_ / "dst", ignored);
    // The file's record with the case's recorded path, its parts as they were.
    bnd::FileRecord record;
    ASSERT_EQ(bnd::DecodeFile(file.data(), bnd::kFileBytes, &record), 0u);
    // The field is cleared first, because a recorded path shorter than the old one would otherwise
    // keep the old one's tail.
    std::memset(record.path, 0, sizeof record.path);
    std::memcpy(record.path, one.recorded.data(), one.recorded.size());
    std::vector<uint8_t> bytes(file);
    ASSERT_EQ(bnd::EncodeFile(record, bytes.data()), 0u);
    ReadFrom(bytes, Path("dst"));
    // No section header is read here, as BndRestoreNextFile is called directly, so the name the
    // recorded path is measured against is set by hand. What follows that name goes below the
    // root: SRC\a ends up as dst\a.
    std::snprintf(ctx_.work.sectionName, sizeof ctx_.work.sectionName, "%s", Path("src").c_str());
    offset = 0;
    EXPECT_EQ(BndRestoreNextFile(&ctx_, nullptr, BND_RESTORE_OVERWRITE, &offset), one.status);
    if (one.status == 0) {
      EXPECT_EQ(Get("dst/a"), "data");
    } else {
      // Not even the root folder may appear, so the path must be judged before anything is
      // created.
      EXPECT_FALSE(fs::exists(host_ / "dst"));
    }
  }
}

// A one-file bundle of the given file bytes for the target, and what its restore leaves.
struct OverCase {
  const char* name;
  bool exists;
  bool readOnly;
  uint32_t flags;
  uint32_t status;
  const char* left;  // the target's bytes afterwards
};

TEST_F(BundleWinTest, AnExistingTargetIsReplacedWholeOnlyWithOverwrite) {
  Put("src/f", "new bytes");
  const std::vector<uint8_t> bundle = BackupOf("src/f");
  const OverCase cases[] = {
      {"a free name", false, false, 0, 0, "new bytes"},
      {"taken, without overwrite", true, false, 0, UTL_STATUS_EXISTS, "old"},
      {"taken, with overwrite", true, false, BND_RESTORE_OVERWRITE, 0, "new bytes"},
      {"read-only, with overwrite", true, true, BND_RESTORE_OVERWRITE, 0, "new bytes"},
  };
  for (const OverCase& one : cases) {
    SCOPED_TRACE(one.name);
    std::error_code ignored;
    if (fs::exists(host_ / "dst" / "f")) {
      // The case before may have left a read-only target; the attribute is cleared so that the
      // removal below can delete it.
      SetFileAttributesW(Wide(Path("dst/f")).c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    fs::remove_all(host_ / "dst", ignored);
    if (one.exists) Put("dst/f", "old");
    if (one.readOnly) {
      ASSERT_TRUE(SetFileAttributesW(Wide(Path("dst/f")).c_str(), FILE_ATTRIBUTE_READONLY));
    }
    ReadFrom(bundle, Path("dst"));
    uint64_t offset = 0;
    EXPECT_EQ(BndRestoreFile(&ctx_, Path("dst/f").c_str(), nullptr, one.flags, &offset),
              one.status);
    EXPECT_EQ(Get("dst/f"), one.left);
    // The target must be alone in its folder after a refusal as well as after a success: no
    // working file of the restore may stay beside it.
    EXPECT_EQ(Names("dst"), std::vector<std::string>{"f"});
  }
  SetFileAttributesW(Wide(Path("dst/f")).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A caller that names its target asks for a file there: a directory's record makes nothing.
TEST_F(BundleWinTest, ADirectoryRecordIsRefusedWhereAFileIsNamed) {
  fs::create_directories(host_ / "src" / "d");
  const std::vector<uint8_t> bundle = BackupOf("src/d");
  fs::create_directories(host_ / "dst");
  ReadFrom(bundle, Path("dst"));
  uint64_t offset = 0;
  // Overwrite is allowed and the name is free, so the refusal can only come from the kind of
  // record.
  EXPECT_EQ(
      BndRestoreFile(&ctx_, Path("dst/t.tmp").c_str(), nullptr, BND_RESTORE_OVERWRITE, &offset),
      BND_STATUS_BAD_RECORD);
  EXPECT_TRUE(Names("dst").empty());
}

TEST_F(BundleWinTest, AnIncompleteFileNeverReplacesTheTarget) {
  Put("src/f", bnd_fixture::Pattern(70000, 9));
  const std::vector<uint8_t> whole = BackupOf("src/f");
  // A file whose read failed at backup: its data, then the last part with the failure.
  stream_ = MemoryStream{};
  uint64_t offset = 0;
  const BND_FILE_TIMES times{};
  // The failed backup is put together by hand: a file record, one part with the first 4096 bytes
  // of a real stream, then an empty part that carries both a failure status and the end flag.
  ASSERT_EQ(BndWriteFileRecord(&ctx_, bnd::kTypeFile, Path("src/f").c_str(), bnd::kPartSize, 0,
                               FILE_ATTRIBUTE_ARCHIVE, &times, &offset),
            0u);
  const std::string stream = StreamOf("src/f");
  ASSERT_EQ(BndWritePart(&ctx_, 4096, 0, 0, &offset), 0u);
  ASSERT_EQ(BndPutData(&ctx_, 4096, stream.data(), &offset), 0u);
  ASSERT_EQ(BndWritePart(&ctx_, 0, 3013, bnd::kFlagEnd, &offset), 0u);
  const std::vector<uint8_t> failed = stream_.bytes;

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t status;
  };
  std::vector<Case> cases;
  // The restore answers with its own status for a bad record, not with the 3013 stored in the
  // part.
  cases.push_back({"failed at backup", failed, bnd::kStatusBadRecord});
  // The first cut falls 100 bytes into the first part's data. The last one takes away only the
  // closing part, so all the data is there and the file must still be refused: nothing says it was
  // complete.
  for (const size_t cut : {size_t{bnd::kFileBytes + bnd::kPartBytes + 100}, whole.size() / 2,
                           whole.size() - bnd::kPartBytes}) {
    cases.push_back(
        {"cut", std::vector<uint8_t>(whole.begin(), whole.begin() + cut), bnd::kStatusEndOfObject});
  }
  for (const Case& one : cases) {
    SCOPED_TRACE(std::string(one.name) + " " + std::to_string(one.bytes.size()));
    Put("dst/f", "old");
    ReadFrom(one.bytes, Path("dst"));
    offset = 0;
    EXPECT_EQ(BndRestoreFile(&ctx_, Path("dst/f").c_str(), nullptr, BND_RESTORE_OVERWRITE, &offset),
              one.status);
    EXPECT_EQ(Get("dst/f"), "old");
    EXPECT_EQ(Names("dst"), std::vector<std::string>{"f"});
  }
}

TEST_F(BundleWinTest, BitOnePutsTheFileInPlaceAtTheNextStart) {
  Put("src/f", "restored at the next start");
  const std::vector<uint8_t> bundle = BackupOf("src/f");
  Put("dst/f", "in use");
  ReadFrom(bundle, Path("dst"));
  uint64_t offset = 0;
  ASSERT_EQ(BndRestoreFile(&ctx_, Path("dst/f").c_str(), nullptr,
                           BND_RESTORE_OVERWRITE | BND_RESTORE_DEFERRED_MOVE, &offset),
            0u);
  // Complete beside the file, which stays until the start.
  EXPECT_EQ(Get("dst/f"), "in use");
  const auto before = Names("dst");
  ASSERT_EQ(before.size(), 2u);
  // Names gives two entries, f and a working name the test doesn't know, so whichever is not f is
  // read.
  EXPECT_EQ(Get("dst/" + (before[0] == "f" ? before[1] : before[0])), "restored at the next start");
  ASSERT_EQ(W32SimRebootWorld(), ERROR_SUCCESS);
  EXPECT_EQ(Get("dst/f"), "restored at the next start");
  EXPECT_EQ(Names("dst"), std::vector<std::string>{"f"});

  // With a template the file waits under the template's name.
  ReadFrom(bundle, Path("dst"));
  offset = 0;
  // The template's path variable stands for the folder with its separator, so for dst\f it gives
  // dst\new.f. The target exists and the overwrite flag is absent, yet the call succeeds, since
  // nothing is replaced until the start.
  ASSERT_EQ(
      BndRestoreFile(&ctx_, Path("dst/f").c_str(), "$BUNDLEMGR_ORIG_PATH$new.$BUNDLEMGR_ORIG_FILE$",
                     BND_RESTORE_DEFERRED_MOVE, &offset),
      0u);
  EXPECT_EQ(Names("dst"), (std::vector<std::string>{"f", "new.f"}));
  ASSERT_EQ(W32SimRebootWorld(), ERROR_SUCCESS);
  EXPECT_EQ(Names("dst"), std::vector<std::string>{"f"});
  EXPECT_EQ(Get("dst/f"), "restored at the next start");
}

TEST_F(BundleWinTest, WalksCountAndTakeEntriesByFlagsAndFilters) {
  Put("db/a.dat", std::string(100, 'a'));
  Put("db/b.log", std::string(5, 'b'));
  Put("db/sub/c.dat", std::string(20, 'c'));
  Put("db/sub/d.log", std::string(2, 'd'));
  // Filter entries as agents write them: a path beneath any drive, " /s" for everything below.
  const std::string below = "\\" + leaf_ + "\\db\\*.log /s";
  struct Case {
    const char* name;
    uint32_t flags;
    std::string filter;
    uint32_t count;
    uint64_t bytes;
  };
  // The files hold 100, 5, 20 and 2 bytes, 127 in all, and directories add to the count but not to
  // the bytes. One level is db, a.dat, b.log and sub with 105 bytes; without logs, db, a.dat, sub
  // and c.dat remain with 120.
  const Case cases[] = {
      {"one level: the directory, two files and sub", 0, "", 4, 105},
      {"the tree", BND_DIRECTORY_TREE, "", 6, 127},
      {"the tree without logs", BND_DIRECTORY_TREE, below, 4, 120},
      // A subdirectory that matches no entry is not taken, so nothing below it is.
      {"only the logs", BND_DIRECTORY_RECURSE | BND_DIRECTORY_ONLY, below, 2, 5},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    std::string list = one.filter;
    // The filter is a list of strings that an empty one ends: the first null closes the entry and
    // the second closes the list.
    list.push_back('\0');
    list.push_back('\0');
    uint64_t bytes = 0;
    uint32_t count = 0;
    EXPECT_EQ(BndCountDirectory(Path("db").c_str(), one.flags,
                                one.filter.empty() ? nullptr : list.c_str(), &bytes, &count),
              0u);
    EXPECT_EQ(count, one.count);
    EXPECT_EQ(bytes, one.bytes);
    // The backup writes as many objects as the count found.
    stream_ = MemoryStream{};
    uint64_t offset = 0;
    uint32_t written = 0;
    EXPECT_EQ(BndAddDirectory(&ctx_, one.flags, Path("db").c_str(),
                              one.filter.empty() ? nullptr : list.c_str(), &written, &offset),
              0u);
    EXPECT_EQ(written, one.count);
  }
  uint64_t bytes = 0;
  uint32_t count = 0;
  // The count of one shows that neither db itself nor c.dat in the subfolder is taken: the match
  // covers the files of one level.
  EXPECT_EQ(PrvGetMatchSize(Path("db").c_str(), "*.dat", nullptr, &bytes, &count), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(bytes, 100u);
  // A file given as the directory gets the same answer as a path that doesn't exist.
  EXPECT_EQ(BndCountDirectory(Path("db/a.dat").c_str(), 0, nullptr, &bytes, &count),
            BND_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(BndCountDirectory(Path("none").c_str(), 0, nullptr, &bytes, &count),
            BND_STATUS_BAD_ARGUMENT);
}

}  // namespace
