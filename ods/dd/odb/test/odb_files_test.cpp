// The catalog agent's files: the listing one backup counts and bundles, the bundle's layout
// and its closing record in every case, and a restore staged, put in place as a whole "rst "
// set, refused for names that are not plain, and dropped when not completed.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bnd_fixture.h"
#include "dtb/catalogbackup.h"
#include "odb_int.h"
#include "sup/handle.h"
#include "syscall_faults.h"

namespace {

namespace fs = std::filesystem;
using bnd_fixture::Pattern;
using bnd_fixture::ReadBytes;
using bnd_fixture::WriteBytes;

class OdbFilesTest : public bnd_fixture::BundleTest {
 protected:
  void SetUp() override {
    BundleTest::SetUp();
    database_ = Path("db");
    fs::create_directories(database_);
  }

  std::vector<std::string> List() {
    std::vector<std::string> names;
    EXPECT_EQ(PrvOdbListFiles(database_.c_str(), &names, nullptr), 0u);
    return names;
  }

  // The bundle of the directory as it is now.
  uint32_t Backup(const std::vector<std::string>& names) {
    uint64_t offset = 0;
    const uint32_t status = PrvOdbBackupBundle(&ctx_, database_.c_str(), names, &offset);
    EXPECT_EQ(offset, stream_.bytes.size());
    return status;
  }

  bnd::SectionRecord SectionAt(size_t at) {
    bnd::SectionRecord record;
    EXPECT_GE(stream_.bytes.size(), at + bnd::kSectionBytes);
    EXPECT_EQ(bnd::DecodeSection(stream_.bytes.data() + at, bnd::kSectionBytes, &record), 0u);
    return record;
  }

  bnd::SectionRecord Closing() { return SectionAt(stream_.bytes.size() - bnd::kSectionBytes); }

  // Restores the bytes written so far into the database directory's staging.
  uint32_t Stage(std::vector<uint8_t> bytes) {
    ReadFrom(std::move(bytes), "");
    uint64_t offset = 0;
    return PrvOdbRestoreStage(&ctx_, database_.c_str(), &offset);
  }

  std::string database_;
};

TEST_F(OdbFilesTest, TheListingTakesEveryFileButLogsTheServicesLockRestoreFilesAndDirectories) {
  // Odd names (one letter, ".." inside, ";" first) are plain names here, measured like any other.
  for (const char* name :
       {"krcontrol.dat.rec", "noext", "a..dt", ";a..dt", ";.", "b", "trace.log", "OLD.LOG",
        "rst krcontrol.dat.rec", "rst swap.1", DtbDirectoryLockName}) {
    WriteBytes(database_ + "/" + name, name);
  }
  fs::create_directories(database_ + "/Temp");
  WriteBytes(database_ + "/Temp/inner.dat", "x");
  std::vector<std::string> names;
  uint64_t bytes = 0;
  ASSERT_EQ(PrvOdbListFiles(database_.c_str(), &names, &bytes), 0u);
  const std::vector<std::string> taken{";.", ";a..dt", "a..dt", "b", "krcontrol.dat.rec", "noext"};
  EXPECT_EQ(names, taken);
  uint64_t expected = 0;
  for (const std::string& name : taken) expected += name.size();
  EXPECT_EQ(bytes, expected);
}

TEST_F(OdbFilesTest, ABackupCountsTheFilesItBundlesAndAlwaysCloses) {
  WriteBytes(database_ + "/one.dat", Pattern(69980, 1));
  WriteBytes(database_ + "/two.dat", "");
  WriteBytes(database_ + "/skip.log", "log");
  const std::vector<std::string> names = List();
  ASSERT_EQ(Backup(names), bnd::kStatusEndOfObject);
  uint32_t sections = 0;
  ASSERT_EQ(bnd::DecodeBegin(stream_.bytes.data(), bnd::kBeginBytes, &sections), 0u);
  EXPECT_EQ(sections, 1u);
  const bnd::SectionRecord section = SectionAt(bnd::kBeginBytes);
  EXPECT_EQ(section.header.type, ODB_SECTION_TYPE);
  EXPECT_EQ(section.header.value, 2u);
  EXPECT_STREQ(section.name1, database_.c_str());
  const bnd::SectionRecord closing = Closing();
  EXPECT_EQ(closing.header.type, ODB_SECTION_TYPE);
  EXPECT_EQ(closing.header.value, 0u);
  EXPECT_EQ(closing.header.flags, bnd::kFlagEnd);
  EXPECT_EQ(closing.status, 0u);
  EXPECT_STREQ(closing.name1, database_.c_str());
}

// Failures of the backup still end the object with the closing record, holding the status.
TEST_F(OdbFilesTest, FailedBackupsWriteTheirStatusInTheClosingRecord) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> vanish;
    uint32_t status;
  } cases[] = {
      {"only logs", {"a.log", "b.LOG"}, {}, ODB_STATUS_NO_FILE},
      {"a file gone after the listing",
       {"a.dat", "b.dat", "c.dat"},
       {"b.dat"},
       ODB_STATUS_COUNT_SHORT},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    fs::remove_all(database_);
    fs::create_directories(database_);
    for (const auto& name : row.files) WriteBytes(database_ + "/" + name, Pattern(100, 2));
    const std::vector<std::string> names = List();
    for (const auto& name : row.vanish) fs::remove(database_ + "/" + name);
    BndCloseContext(&ctx_);
    stream_ = bnd_fixture::MemoryStream{};
    BndInitContext(&ctx_, &stream_, bnd_fixture::MemoryStream::Calls());
    EXPECT_EQ(Backup(names), row.status);
    const bnd::SectionRecord closing = Closing();
    EXPECT_EQ(closing.header.type, ODB_SECTION_TYPE);
    EXPECT_EQ(closing.header.flags, bnd::kFlagEnd);
    EXPECT_EQ(closing.status, row.status);
  }
}

// A file added after the listing is not in the bundle: the section's count stays its files'.
TEST_F(OdbFilesTest, AFileAddedAfterTheListingIsLeftOutAndTheCountHolds) {
  WriteBytes(database_ + "/a.dat", "a");
  const std::vector<std::string> names = List();
  WriteBytes(database_ + "/b.dat", "b");
  ASSERT_EQ(Backup(names), bnd::kStatusEndOfObject);
  EXPECT_EQ(SectionAt(bnd::kBeginBytes).header.value, 1u);
  fs::remove_all(database_);
  fs::create_directories(database_);
  ASSERT_EQ(Stage(stream_.bytes), 0u);
  ASSERT_EQ(PrvOdbCommitRestore(database_.c_str()), 0u);
  EXPECT_EQ(bnd_fixture::Tree(database_), (std::map<std::string, std::string>{{"rst a.dat", "a"}}));
}

TEST_F(OdbFilesTest, ACompletedRestoreReplacesThePreviousSetWhole) {
  const std::string one = Pattern(69980, 3);
  const std::string two = Pattern(5000, 4);
  WriteBytes(database_ + "/one.dat", one);
  WriteBytes(database_ + "/two.dat", two);
  ASSERT_EQ(Backup(List()), bnd::kStatusEndOfObject);
  const std::vector<uint8_t> bundle = stream_.bytes;
  WriteBytes(database_ + "/rst stale.dat", "stale");
  ASSERT_EQ(Stage(bundle), 0u);
  // Staged data match neither the catalog's swap nor "rst *".
  for (const auto& entry : fs::directory_iterator(database_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.rfind("rst ", 0) != 0 || name == "rst stale.dat") << name;
  }
  ASSERT_EQ(PrvOdbCommitRestore(database_.c_str()), 0u);
  EXPECT_EQ(ReadBytes(database_ + "/rst one.dat"), one);
  EXPECT_EQ(ReadBytes(database_ + "/rst two.dat"), two);
  EXPECT_FALSE(fs::exists(database_ + "/rst stale.dat"));
  EXPECT_FALSE(fs::exists(database_ + "/" + OdbStageDirectory));
  EXPECT_EQ(ReadBytes(database_ + "/one.dat"), one) << "the live files stay";
}

TEST_F(OdbFilesTest, ARestoreNotCompletedLeavesThePreviousSet) {
  WriteBytes(database_ + "/one.dat", "new");
  ASSERT_EQ(Backup(List()), bnd::kStatusEndOfObject);
  std::vector<uint8_t> bundle = stream_.bytes;
  WriteBytes(database_ + "/rst one.dat", "previous");
  ASSERT_EQ(Stage(bundle), 0u);
  PrvOdbDropStaged(database_.c_str());
  EXPECT_EQ(ReadBytes(database_ + "/rst one.dat"), "previous");
  EXPECT_FALSE(fs::exists(database_ + "/" + OdbStageDirectory));
  // A bundle cut anywhere stages nothing and leaves the previous set.
  for (size_t cut : {size_t{bnd::kBeginBytes}, bundle.size() / 2, bundle.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_NE(Stage(std::vector<uint8_t>(bundle.begin(), bundle.begin() + cut)), 0u);
    EXPECT_FALSE(fs::exists(database_ + "/" + OdbStageDirectory));
    EXPECT_EQ(ReadBytes(database_ + "/rst one.dat"), "previous");
  }
}

// A rename that fails part way through the set puts back the previous set as it was.
TEST_F(OdbFilesTest, ACommitFailingPartWayRestoresThePreviousSet) {
  WriteBytes(database_ + "/a.dat", "new a");
  WriteBytes(database_ + "/b.dat", "new b");
  WriteBytes(database_ + "/c.dat", "new c");
  ASSERT_EQ(Backup(List()), bnd::kStatusEndOfObject);
  const std::vector<uint8_t> bundle = stream_.bytes;
  WriteBytes(database_ + "/rst a.dat", "old a");
  WriteBytes(database_ + "/rst c.dat", "old c");
  // The second name is taken by a directory the rename cannot replace.
  WriteBytes(database_ + "/rst b.dat/keep", "in the way");
  ASSERT_EQ(Stage(bundle), 0u);
  EXPECT_NE(PrvOdbCommitRestore(database_.c_str()), 0u);
  EXPECT_EQ(ReadBytes(database_ + "/rst a.dat"), "old a");
  EXPECT_EQ(ReadBytes(database_ + "/rst c.dat"), "old c");
  EXPECT_EQ(ReadBytes(database_ + "/rst b.dat/keep"), "in the way");
  EXPECT_FALSE(fs::exists(database_ + "/" + OdbStageDirectory));
}

// Recorded paths name nothing here but a plain file beneath the database directory.
TEST_F(OdbFilesTest, RecordedPathsThatAreNotPlainNamesAreRefused) {
  const std::string base = Path("source");
  struct Case {
    const char* what;
    std::string recorded;
  } cases[] = {
      {"a subdirectory", base + "/sub/x.dat"},
      {"a parent entry", base + "/../x.dat"},
      {"a name too long for its prefix", base + "/" + std::string(253, 'n')},
      {"outside the section", Path("elsewhere") + "/x.dat"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    std::vector<uint8_t> bundle;
    {
      bnd_fixture::MemoryStream out;
      BND_CTX writer{};
      BndInitContext(&writer, &out, bnd_fixture::MemoryStream::Calls());
      uint64_t offset = 0;
      ASSERT_EQ(PrvWriteBundleCountHeader(&writer, 1, &offset), 0u);
      ASSERT_EQ(
          PrvWriteBundleHeader(&writer, ODB_SECTION_TYPE, 1, 0, 0, base.c_str(), nullptr, &offset),
          0u);
      const BND_FILE_TIMES times{};
      ASSERT_EQ(BndWriteFileRecord(&writer, bnd::kTypeFile, row.recorded.c_str(), bnd::kPartSize, 0,
                                   bnd::kAttributeArchive, &times, &offset),
                0u);
      ASSERT_EQ(BndWritePart(&writer, 0, 0, bnd::kFlagEnd, &offset), 0u);
      ASSERT_EQ(PrvWriteBundleHeader(&writer, ODB_SECTION_TYPE, 0, bnd::kFlagEnd, 0, base.c_str(),
                                     nullptr, &offset),
                0u);
      BndCloseContext(&writer);
      bundle = out.bytes;
    }
    EXPECT_EQ(Stage(bundle), ODB_STATUS_BAD_NAME);
    EXPECT_FALSE(fs::exists(database_ + "/" + OdbStageDirectory));
    EXPECT_FALSE(fs::exists(Path("x.dat")));
  }
}

TEST_F(OdbFilesTest, CopiesReplaceTheRestoreFilesOfTheirTarget) {
  const std::string copies = database_ + "/Temp";
  WriteBytes(database_ + "/rst a.dat", "a");
  WriteBytes(database_ + "/rst b.dat", "b");
  WriteBytes(database_ + "/live.dat", "live");
  WriteBytes(copies + "/rst old.dat", "old");
  WriteBytes(copies + "/keep.txt", "keep");
  ASSERT_EQ(PrvOdbCopyRestoreFiles(database_.c_str(), copies.c_str()), 0u);
  EXPECT_EQ(bnd_fixture::Tree(copies),
            (std::map<std::string, std::string>{
                {"keep.txt", "keep"}, {"rst a.dat", "a"}, {"rst b.dat", "b"}}));
  PrvOdbDeleteRestoreFiles(copies.c_str());
  EXPECT_EQ(bnd_fixture::Tree(copies), (std::map<std::string, std::string>{{"keep.txt", "keep"}}));
  EXPECT_NE(PrvOdbCopyRestoreFiles(copies.c_str(), database_.c_str()), 0u) << "nothing to copy";
  EXPECT_TRUE(fs::exists(database_ + "/rst a.dat"));
}

uint32_t OpenFiles() {
  uint32_t count = 0;
  EXPECT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_FILE, &count), 0u);
  return count;
}

// The n-th write, fsync or rename of a restore fails, for n = 1, 2, ... until one completes:
// each failure is reported, leaves the previous set and its copies whole, no staged or
// temporary file and no open file, and the restore then run again completes.
TEST_F(OdbFilesTest, AFailingWriteSyncOrRenameAnywhereInARestoreLeavesThePreviousSet) {
  const std::string copies = database_ + "/Temp";
  WriteBytes(database_ + "/a.dat", Pattern(69980, 5));
  WriteBytes(database_ + "/b.dat", "new b");
  WriteBytes(database_ + "/c.dat", "");
  ASSERT_EQ(Backup(List()), bnd::kStatusEndOfObject);
  const std::vector<uint8_t> bundle = stream_.bytes;
  fs::remove_all(database_);
  WriteBytes(database_ + "/a.dat", "live a");
  WriteBytes(database_ + "/rst a.dat", "old a");
  WriteBytes(database_ + "/rst b.dat", "old b");
  WriteBytes(copies + "/rst a.dat", "old a");
  WriteBytes(copies + "/rst b.dat", "old b");
  const auto previous = bnd_fixture::Tree(database_);
  const uint32_t openBefore = OpenFiles();
  // The restore as the agent's close with a completed restore runs it.
  const auto restore = [&] {
    uint32_t status = Stage(bundle);
    if (status == 0) status = PrvOdbCommitRestore(database_.c_str());
    if (status == 0) status = PrvOdbCopyRestoreFiles(database_.c_str(), copies.c_str());
    return status;
  };
  for (auto call :
       {syscall_faults::Call::kWrite, syscall_faults::Call::kSync, syscall_faults::Call::kRename}) {
    bool completed = false;
    uint32_t failures = 0;
    for (uint64_t nth = 1; nth < 100 && !completed; ++nth) {
      SCOPED_TRACE(testing::Message() << "call " << static_cast<int>(call) << " #" << nth);
      uint32_t status = 0;
      {
        syscall_faults::Guard guard;
        guard.FailNth(call, nth, EIO);
        status = restore();
      }
      EXPECT_EQ(OpenFiles(), openBefore);
      const auto after = bnd_fixture::Tree(database_);
      if (status == 0) {
        completed = true;
        EXPECT_EQ(ReadBytes(database_ + "/rst a.dat"), Pattern(69980, 5));
        EXPECT_EQ(ReadBytes(copies + "/rst b.dat"), "new b");
        EXPECT_EQ(ReadBytes(copies + "/rst c.dat"), "");
        continue;
      }
      ++failures;
      // The set in place is the previous one or the new one whole, never a mixture; copies
      // may lag behind it (gone, or still the previous ones), but each is a whole file, and
      // nothing else is left: no staged data, no temporary name.
      if (after.at("rst a.dat") == "old a") {
        ASSERT_EQ(after, previous);
      } else {
        const std::map<std::string, std::string> set{
            {"rst a.dat", Pattern(69980, 5)}, {"rst b.dat", "new b"}, {"rst c.dat", ""}};
        for (const auto& [name, content] : after) {
          if (name == "a.dat" || name == "Temp") continue;
          const bool copy = name.rfind("Temp/", 0) == 0;
          const std::string setName = copy ? name.substr(5) : name;
          ASSERT_TRUE(set.count(setName)) << "left over: " << name;
          const bool whole = content == set.at(setName) ||
                             (copy && previous.count(name) && content == previous.at(name));
          ASSERT_TRUE(whole) << name;
          if (!copy) {
            ASSERT_EQ(content, set.at(setName)) << name;
          }
        }
        for (const auto& [name, content] : set) ASSERT_TRUE(after.count(name)) << name;
      }
      ASSERT_FALSE(fs::exists(database_ + "/" + OdbStageDirectory));
      // The next try starts from the previous set.
      fs::remove_all(database_);
      for (const auto& [name, content] : previous) {
        if (content != "/") WriteBytes(database_ + "/" + name, content);
      }
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(failures, 0u);
    ASSERT_EQ(restore(), 0u) << "a restore after the faults";
    fs::remove_all(database_);
    for (const auto& [name, content] : previous) {
      if (content != "/") WriteBytes(database_ + "/" + name, content);
    }
  }
}

}  // namespace
