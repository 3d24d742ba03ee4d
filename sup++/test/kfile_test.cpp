// Tests of the file classes: how each open treats missing files and directories, transfers at
// offsets and at the position (and what a failure leaves), the object's own buffer, 64-bit
// offsets, the static helpers, close failures that must not be lost, and the directory walk's
// order, matching, recursion and failures.
#include "sup++/kfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kfile_fixture.h"
#include "sup++/kfileenum.h"
#include "sup/file.h"
#include "sup/status.h"
#include "unprivileged.h"

namespace {

namespace fs = std::filesystem;
using kbase_fixture::Raised;
using kbase_fixture::RaisedBy;
using kfile_fixture::ReadBytes;
using kfile_fixture::WriteBytes;

// Takes the length from Size() and not from a terminator, so zero bytes in the buffer are kept and
// the buffer need not end in one.
std::string Text(KB::KHeapPtr<unsigned char> const& buffer) {
  return std::string(static_cast<char const*>(buffer.GetVoidPtr()), buffer.Size());
}

class FileTest : public kfile_fixture::KFileTest {
 protected:
  FileTest() : KFileTest({HANDLE_TYPE_FILE}) {}
};

// ---- Opening ----

enum class How { READ, WRITE, CREATE, OPEN_CREATE_WRITE, OPEN_WRITE };

// Runs one of the five ways to open. OPEN_CREATE_WRITE and OPEN_WRITE differ in the create bit
// alone, so comparing their cases shows what that bit adds.
void OpenBy(KB::KFile& file, How how, std::string const& path) {
  switch (how) {
    case How::READ:
      return file.OpenForRead(KB::KString(path));
    case How::WRITE:
      return file.OpenForWrite(KB::KString(path));
    case How::CREATE:
      return file.Create(KB::KString(path));
    case How::OPEN_CREATE_WRITE:
      return file.Open(KB::KString(path), SVC_OPEN_CREATE | SVC_OPEN_WRITE);
    case How::OPEN_WRITE:
      return file.Open(KB::KString(path), SVC_OPEN_WRITE);
  }
}

struct OpenCase {
  // Becomes part of the test's name, so it must be unique in the list and hold only letters,
  // digits and underscores.
  char const* label;
  How how;
  char const* existing;  // content of the file before, null when it is missing
  char const* path;      // below the test's folder
  unsigned int code;     // 0 when the open succeeds
  char const* after;     // content afterwards, null when the file must not exist
};

// Takes the parameter through WithParamInterface because FileTest already brings the googletest
// base; TestWithParam would add a second one.
class OpenTest : public FileTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenTest, MissingFilesAndDirectories) {
  OpenCase const& c = GetParam();
  if (c.existing != nullptr) WriteBytes(Path(c.path), c.existing);
  KB::KFile file;
  Raised raised = RaisedBy([&] { OpenBy(file, c.how, Path(c.path)); });
  // RaisedBy() gives code 0 when nothing was raised, so this one comparison covers the successful
  // cases as well.
  EXPECT_EQ(raised.code, c.code);
  if (c.code != 0) {
    EXPECT_EQ(raised.mask, KB::TRACE_SUP_EXC);
    // The failing cases go through OpenForRead(), OpenForWrite() and Open(), and all of them must
    // name "Open" as the raising function.
    EXPECT_EQ(raised.function, "Open");
    EXPECT_EQ(static_cast<unsigned long long>(file), 0u) << "a failed open leaves it closed";
  } else {
    EXPECT_NE(static_cast<unsigned long long>(file), 0u);
    // A file opened with its content kept also starts at position 0, not at its end.
    EXPECT_EQ(KB::KQword(file.Offset()).GetDword64(), 0u);
  }
  if (c.after == nullptr) {
    EXPECT_FALSE(fs::exists(Path(c.path)));
  } else {
    EXPECT_EQ(ReadBytes(Path(c.path)), c.after);
  }
}

// Create() empties an existing file ("old" becomes ""), while Open() with the create bit keeps it
// ("kept" stays). Both make missing parent folders. OpenForWrite() does not create, so a missing
// file fails with SVC_OS_NO_ENTRY and is still missing afterwards.
INSTANTIATE_TEST_SUITE_P(
    KFile, OpenTest,
    ::testing::Values(
        OpenCase{"create_makes_parents", How::CREATE, nullptr, "a/b/c/new", 0, ""},
        OpenCase{"create_truncates", How::CREATE, "old", "f", 0, ""},
        OpenCase{"create_bit_makes_parents", How::OPEN_CREATE_WRITE, nullptr, "x/y/f", 0, ""},
        OpenCase{"create_bit_keeps_content", How::OPEN_CREATE_WRITE, "kept", "f", 0, "kept"},
        OpenCase{"read_existing", How::READ, "data", "f", 0, "data"},
        OpenCase{"read_missing", How::READ, nullptr, "f", SVC_OS_NO_ENTRY, nullptr},
        OpenCase{"write_missing", How::WRITE, nullptr, "f", SVC_OS_NO_ENTRY, nullptr},
        OpenCase{"write_missing_parent", How::OPEN_WRITE, nullptr, "p/f", SVC_OS_NO_ENTRY,
                 nullptr}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(FileTest, OpenWithCreateTracesTheFirstFailureOnly) {
  Mark();
  // The first attempt fails because deep/er is missing. The parents are then made and the open
  // succeeds, which must not add a second "Open" line.
  KB::KFile file(KB::KString(Path("deep/er/f")), SVC_OPEN_CREATE | SVC_OPEN_WRITE);
  EXPECT_EQ(Lines("Open").size(), 1u) << "the open that made the parents necessary is traced";
  // Also shows that p is missing before the next step, so the last check of this test can only
  // fail through the open in between.
  EXPECT_FALSE(fs::exists(Path("p"))) << "nothing beside the path is made";

  Mark();
  Raised raised = RaisedBy([&] { KB::KFile missing(KB::KString(Path("p/f")), SVC_OPEN_READ); });
  EXPECT_EQ(raised.code, SVC_OS_NO_ENTRY) << "the constructor propagates the failure";
  EXPECT_FALSE(fs::exists(Path("p"))) << "without the create bit no directory is made";
}

TEST_F(FileTest, AFailedReopenClosesThePreviousFile) {
  KB::KFile file(KB::KString(Path("one")), KB::KFileBase::OPEN_CREATE);
  EXPECT_NE(RaisedBy([&] { file.OpenForRead(KB::KString(Path("none"))); }).code, 0u);
  EXPECT_EQ(static_cast<unsigned long long>(file), 0u);
  // Starts at 1 so that a call that leaves the count untouched cannot pass for a count of 0.
  uint32_t count = 1;
  ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_FILE, &count), SVC_OK);
  EXPECT_EQ(count, 0u) << "the first file was closed by the reopen";
}

// ---- Transfers ----

class TransferTest : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    // A fatal failure in the base SetUp() only returns from that function, so it has to be checked
    // here before anything is built on it.
    if (HasFatalFailure()) return;
    WriteBytes(Path("data"), "0123456789");
    file_ = std::make_unique<KB::KFile>();
    // Without the create bit the ten bytes stay as written, and each test starts at position 0
    // with both reading and writing allowed.
    file_->Open(KB::KString(Path("data")), SVC_OPEN_READ | SVC_OPEN_WRITE);
  }
  void TearDown() override {
    // Destroys the file before the base class tears down what SetUp() started, since the object
    // was made under it.
    file_.reset();
    FileTest::TearDown();
  }

  // Raises when the file is closed, as Offset() does, so it can only be asked while file_ is open.
  unsigned long long Position() const { return KB::KQword(file_->Offset()).GetDword64(); }

  // Made once the class layer runs.
  std::unique_ptr<KB::KFile> file_;
};

TEST_F(TransferTest, PositionAdvancesByWhatWasMoved) {
  char four[4] = {};
  // The position goes 0, 4, 7, 10, 12. The write at 4 replaces "456" with "abc", the read of 8
  // finds only "789", and the last write extends the file from 10 to 12 bytes.
  file_->Read(4, four);
  EXPECT_EQ(std::string(four, 4), "0123");
  EXPECT_EQ(Position(), 4u);
  file_->Write(3, "abc");
  EXPECT_EQ(Position(), 7u);
  char rest[8] = {};
  EXPECT_EQ(file_->ReadEx(8, rest), 3u) << "up to the end only";
  EXPECT_EQ(std::string(rest, 3), "789");
  EXPECT_EQ(Position(), 10u) << "by the count, not the length asked";
  EXPECT_EQ(file_->WriteEx(2, "XY"), 2u);
  EXPECT_EQ(Position(), 12u);
  EXPECT_EQ(file_->Length().GetDword64(), 12u);
  file_->Close();
  EXPECT_EQ(ReadBytes(Path("data")), "0123abc789XY");
}

TEST_F(TransferTest, OffsetFormsLeaveThePositionAlone) {
  // A null target sends the bytes to the object's own buffer, which is then as long as the read: 3
  // bytes from offset 2 are "234".
  file_->Read(KB::KQword(2), 3, nullptr);
  EXPECT_EQ(Text(file_->GetBuffer()), "234");
  file_->Write(KB::KQword(8), 2, "zz");
  // Offset 10 is the end of the ten bytes, so this write extends the file to 11. The read at 9
  // then spans both writes and gives "z!".
  EXPECT_EQ(file_->WriteEx(KB::KQword(10), 1, "!"), 1u);
  char two[2] = {};
  EXPECT_EQ(file_->ReadEx(KB::KQword(9), 2, two), 2u);
  EXPECT_EQ(std::string(two, 2), "z!");
  EXPECT_EQ(Position(), 0u);
  EXPECT_EQ(ReadBytes(Path("data")), "01234567zz!");
}

TEST_F(TransferTest, ReadingPastTheEnd) {
  // Leaves 2 of the 10 bytes, so the full read of 5 below must come up short while ReadEx() can
  // still return "89".
  file_->Read(8, nullptr);
  ASSERT_EQ(Position(), 8u);
  // A full read that comes up short fails and leaves both position and buffer.
  Raised raised = RaisedBy([&] { file_->Read(5, nullptr); });
  EXPECT_EQ(raised.code, SVC_SHORT_READ);
  EXPECT_EQ(raised.function, "Read");
  EXPECT_EQ(Position(), 8u);
  EXPECT_EQ(Text(file_->GetBuffer()), "01234567");
  // A single read returns what there is and the buffer is exactly that long.
  EXPECT_EQ(file_->ReadEx(100, nullptr), 2u);
  EXPECT_EQ(Text(file_->GetBuffer()), "89");
  // At the end of the file ReadEx() returns 0 without raising, and the buffer shrinks to nothing
  // and does not keep the "89".
  EXPECT_EQ(file_->ReadEx(100, nullptr), 0u);
  EXPECT_EQ(file_->GetBuffer().Size(), 0u);
  EXPECT_EQ(Position(), 10u) << "a read at the end leaves the position";
}

TEST_F(TransferTest, WriteToAReadOnlyFileFailsAndKeepsThePosition) {
  file_->OpenForRead(KB::KString(Path("data")));
  // Moves the position off 0, so that a failed write that reset it would be noticed.
  file_->Read(2, nullptr);
  for (auto const& write : std::vector<std::function<void()>>{[&] { file_->Write(2, "ab"); },
                                                              [&] { file_->WriteEx(2, "ab"); }}) {
    Raised raised = RaisedBy(write);
    EXPECT_NE(raised.code, 0u);
    EXPECT_EQ(raised.mask, KB::TRACE_SUP_EXC);
    EXPECT_EQ(Position(), 2u);
  }
  EXPECT_EQ(ReadBytes(Path("data")), "0123456789");
}

TEST_F(TransferTest, OffsetsBeyondFourGibibytes) {
  // 5 GiB + 3 is 5368709123, and its low 32 bits are 1073741827. An offset cut to 32 bits would
  // put "far!" there, which is why the last read expects zeros at that place. The bytes skipped by
  // the write are a hole and read as zero.
  constexpr unsigned long long kFar = (5ull << 30) + 3;
  file_->Write(KB::KQword(kFar), 4, "far!");
  EXPECT_EQ(file_->Length().GetDword64(), kFar + 4);
  char back[4] = {};
  file_->Read(KB::KQword(kFar), 4, back);
  EXPECT_EQ(std::string(back, 4), "far!");
  char early[2] = {};
  file_->Read(KB::KQword(kFar & 0xFFFFFFFFu), 2, early);
  EXPECT_EQ(std::string(early, 2), std::string(2, '\0')) << "the low half alone is a hole";
}

TEST_F(TransferTest, CopyMovesARangeThroughTheTargetsBuffer) {
  KB::KFile target(KB::KString(Path("copy")), KB::KFileBase::OPEN_CREATE);
  // The range lands at the same offset in the target, not at its start: bytes 3 to 6 are written
  // and the three before them read as zeros, 7 bytes in all.
  target.Copy(*file_, KB::KQword(3), 4);
  EXPECT_EQ(Text(target.GetBuffer()), "3456");
  EXPECT_EQ(file_->GetBuffer().Size(), 0u) << "the source's buffer is not used";
  target.Close();
  EXPECT_EQ(ReadBytes(Path("copy")), std::string(3, '\0') + "3456");

  KB::KFile other(KB::KString(Path("copy")), SVC_OPEN_READ | SVC_OPEN_WRITE);
  // The source has 10 bytes and the range would end at 12, so the read comes up short.
  Raised raised = RaisedBy([&] { other.Copy(*file_, KB::KQword(8), 4); });
  EXPECT_EQ(raised.code, SVC_SHORT_READ) << "a range past the source's end";
  // The whole range must be read before anything is written. Had the two available bytes been
  // written at offset 8, the length would now be 10.
  EXPECT_EQ(other.Length().GetDword64(), 7u) << "nothing written";
}

// ---- Closed files and closing ----

TEST_F(FileTest, ClosedFile) {
  KB::KFile file;
  Raised offset = RaisedBy([&] { (void)file.Offset(); });
  EXPECT_EQ(offset.code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(offset.mask, KB::TRACE_SUP_EXC);
  EXPECT_EQ(offset.function, "Offset");
  Raised length = RaisedBy([&] { (void)file.Length(); });
  EXPECT_NE(length.code, 0u);
  // The two queries fail in different trace classes: Length() on a closed file raises under
  // TRACE_CRITICAL, Offset() under TRACE_SUP_EXC.
  EXPECT_EQ(length.mask, KB::TRACE_CRITICAL);
  EXPECT_EQ(length.function, "Length");
  EXPECT_NE(RaisedBy([&] { file.Read(1, nullptr); }).code, 0u);
  // Closing a file that was never opened, and closing it again, must do nothing; a raise here
  // would escape and fail the test.
  file.Close();
  file.Close();
  EXPECT_EQ(static_cast<unsigned long long>(file), 0u);
}

TEST_F(FileTest, AFailedCloseIsReported) {
  KB::KFile file(KB::KString(Path("f")), KB::KFileBase::OPEN_CREATE);
  // The handle goes behind the object's back, so its own close must fail.
  ASSERT_EQ(SvcCloseFile(static_cast<unsigned long long>(file)), SVC_OK);
  Raised raised = RaisedBy([&] { file.Close(); });
  EXPECT_EQ(raised.code, SVC_INVALID_HANDLE);
  EXPECT_EQ(raised.function, "Close");
  // The object drops its handle even though the close failed. If it kept it, the second Close()
  // below would fail as well.
  EXPECT_EQ(static_cast<unsigned long long>(file), 0u);
  EXPECT_EQ(RaisedBy([&] { file.Close(); }).code, 0u) << "forgotten after the failure";

  Mark();
  {
    // An exception leaving a destructor would normally end the program, so the failed close at the
    // end of this scope can only show up in the trace.
    KB::KFile dying(KB::KString(Path("g")), KB::KFileBase::OPEN_CREATE);
    ASSERT_EQ(SvcCloseFile(static_cast<unsigned long long>(dying)), SVC_OK);
  }
  std::vector<kbase_fixture::TraceLine> lines = Lines("Close");
  ASSERT_EQ(lines.size(), 1u) << "the destructor's failed close is traced";
  EXPECT_EQ(lines[0].traceClass, KB::TRACE_CRITICAL);
}

// ---- Static helpers ----

TEST_F(FileTest, StaticHelpers) {
  WriteBytes(Path("src"), "content");
  fs::create_directories(Path("dir"));
  EXPECT_TRUE(KB::KFileBase::DoesFileExist(KB::KString(Path("src"))));
  // A directory counts as existing too, despite the name of the helper.
  EXPECT_TRUE(KB::KFileBase::DoesFileExist(KB::KString(Path("dir"))));
  EXPECT_FALSE(KB::KFileBase::DoesFileExist(KB::KString(Path("none"))));

  // The folder "to" does not exist yet, so CopyFile() has to make the destination's parent.
  KB::KFileBase::CopyFile(KB::KString(Path("src")), KB::KString(Path("to/dst")));
  EXPECT_EQ(ReadBytes(Path("to/dst")), "content");
  Raised copy = RaisedBy(
      [&] { KB::KFileBase::CopyFile(KB::KString(Path("none")), KB::KString(Path("to/dst"))); });
  EXPECT_NE(copy.code, 0u);
  EXPECT_EQ(copy.function, "CopyFile");
  // The missing source has to be noticed before the destination is touched; opening the
  // destination first with truncation would have emptied it.
  EXPECT_EQ(ReadBytes(Path("to/dst")), "content") << "a failed copy keeps the destination";

  KB::KFileBase::DeleteFile(KB::KString(Path("src")));
  EXPECT_FALSE(fs::exists(Path("src")));
  // Deleting a file that is already gone raises and does not pass as done.
  Raised removal = RaisedBy([&] { KB::KFileBase::DeleteFile(KB::KString(Path("src"))); });
  EXPECT_NE(removal.code, 0u);
  EXPECT_EQ(removal.mask, KB::TRACE_SUP_EXC);
  EXPECT_EQ(removal.function, "DeleteFile");
}

// ---- Directory walk ----

struct Found {
  std::string relative;  // below the walk's directory
  bool directory;
};

class WalkTest : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    if (HasFatalFailure()) return;
    // Each entry serves a rule of the walk: C.TXT has upper case to show that matching ignores
    // case, skip.dat fails the *.txt patterns, long.txt has more than one character before its
    // dot, and "empty" is a folder with nothing to descend into.
    WriteBytes(Path("tree/a.txt"), "a");
    WriteBytes(Path("tree/long.txt"), "long");
    WriteBytes(Path("tree/skip.dat"), "skip!");
    WriteBytes(Path("tree/sub/b.txt"), "bb");
    WriteBytes(Path("tree/sub/deeper/C.TXT"), "ccc");
    WriteBytes(Path("tree/other/d.txt"), "dddd");
    fs::create_directories(Path("tree/empty"));
    // A link to a folder and a link to a file. No expected list holds either of them or a path
    // below "link", so the walk must leave both out.
    fs::create_symlink(Path("tree/sub"), Path("tree/link"));
    fs::create_symlink(Path("tree/a.txt"), Path("tree/link.txt"));
  }

  // Every entry the walk yields, checking the current fields of each against the disk.
  std::vector<Found> Walk(KB::KFileEnum& walk) {
    std::string root = Path("tree/");
    std::vector<Found> found;
    while (walk.EnumFile()) {
      std::string path(static_cast<char const*>(walk.m_currentPath));
      // A search from the back limited to index 0 finds the root only as a prefix, so 0 means that
      // the path starts with it.
      EXPECT_EQ(path.rfind(root, 0), 0u) << path;
      std::string relative = path.substr(root.size());
      bool directory = fs::is_directory(path);
      EXPECT_EQ(walk.m_currentIsDirectory, directory) << relative;
      EXPECT_EQ(fs::path(path).filename().string(), walk.m_currentFind.name);
      // Directories must report size 0, whatever size the disk gives them.
      EXPECT_EQ(walk.m_currentSize.GetDword64(), directory ? 0u : fs::file_size(path)) << relative;
      found.push_back({relative, directory});
    }
    return found;
  }

  // A set compares without regard to the order in which a directory hands out its entries, which
  // is not fixed. DepthFirstPreOrder checks the order on the vector itself.
  static std::set<std::string> Names(std::vector<Found> const& found) {
    std::set<std::string> names;
    for (Found const& entry : found) names.insert(entry.relative);
    return names;
  }
};

struct WalkCase {
  char const* label;
  // Alternatives are separated by semicolons and compared with the entry's name alone, not its
  // path, ignoring case. An empty pattern takes everything.
  char const* pattern;
  bool recurse;
  // Whether directories are yielded. It does not decide whether they are searched, which is up to
  // recurse.
  bool directories;
  std::set<std::string> expected;
};

class WalkMatchTest : public WalkTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(WalkMatchTest, YieldsTheMatchingEntries) {
  WalkCase const& c = GetParam();
  KB::KFileEnum walk(KB::KString(Path("tree")), KB::KString(c.pattern), c.recurse, c.directories);
  EXPECT_EQ(Names(Walk(walk)), c.expected);
  EXPECT_FALSE(walk.EnumFile()) << "a complete walk stays complete";
}

// "?.TXT" takes a.txt but not long.txt, because ? stands for exactly one character. With
// "b.txt;c.txt" the folder sub is not yielded, since its name does not match, but it is still
// searched. In directories_flat it is the other way round: sub is yielded and nothing below it is.
INSTANTIATE_TEST_SUITE_P(
    KFileEnum, WalkMatchTest,
    ::testing::Values(
        WalkCase{"suffix_recursive",
                 "*.txt",
                 true,
                 false,
                 {"a.txt", "long.txt", "sub/b.txt", "sub/deeper/C.TXT", "other/d.txt"}},
        WalkCase{"suffix_flat", "*.txt", false, false, {"a.txt", "long.txt"}},
        WalkCase{"every_entry_with_directories",
                 "*",
                 true,
                 true,
                 {"a.txt", "long.txt", "skip.dat", "sub", "sub/b.txt", "sub/deeper",
                  "sub/deeper/C.TXT", "other", "other/d.txt", "empty"}},
        WalkCase{"directories_flat",
                 "*",
                 false,
                 true,
                 {"a.txt", "long.txt", "skip.dat", "sub", "other", "empty"}},
        WalkCase{"non_matching_directories_are_searched",
                 "b.txt;c.txt",
                 true,
                 true,
                 {"sub/b.txt", "sub/deeper/C.TXT"}},
        WalkCase{"single_character",
                 "?.TXT",
                 true,
                 false,
                 {"a.txt", "sub/b.txt", "sub/deeper/C.TXT", "other/d.txt"}},
        WalkCase{
            "bracket_class", "[a-c].txt", true, false, {"a.txt", "sub/b.txt", "sub/deeper/C.TXT"}},
        WalkCase{"directory_names", "sub;deeper", true, true, {"sub", "sub/deeper"}},
        WalkCase{"empty_pattern_takes_all", "", false, false, {"a.txt", "long.txt", "skip.dat"}},
        WalkCase{"nothing_matches", "*.none", true, true, {}}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(WalkTest, DepthFirstPreOrder) {
  KB::KFileEnum walk(KB::KString(Path("tree")), KB::KString("*"), true, true);
  std::vector<Found> found = Walk(walk);
  // Maps each path to its place in the walk, so that a directory can be compared with what lies
  // below it.
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < found.size(); ++i) at[found[i].relative] = i;
  for (Found const& entry : found) {
    if (!entry.directory) continue;
    // The directory comes first and everything below it follows at once, without a gap.
    std::string prefix = entry.relative + "/";
    size_t first = at[entry.relative];
    size_t below = 0;
    for (size_t i = 0; i < found.size(); ++i) {
      if (found[i].relative.rfind(prefix, 0) != 0) continue;
      ++below;
      EXPECT_GT(i, first) << found[i].relative << " before " << entry.relative;
      // The entries below a directory must fill the places right after it. With sub at 3, its
      // three entries have to be at 4, 5 and 6: the second one found may be at 5 at most, and an
      // unrelated entry in between would push it to 6.
      EXPECT_LE(i, first + below) << found[i].relative << " apart from " << entry.relative;
    }
  }
  // Also catches an empty walk, which passes the loops above unchecked: at[] then gives 0 for both
  // names, and 0 is not less than 0.
  EXPECT_LT(at["sub"], at["sub/b.txt"]);
}

TEST_F(WalkTest, PathWithPatternIsSplitAtTheLastSeparator) {
  // This form has no separate pattern, so the part after the last slash becomes one and tree/sub
  // is the directory. Walk() cuts off "tree/" only, hence "sub/b.txt" in the result.
  KB::KFileEnum split(KB::KString(Path("tree/sub/*.txt")), false, false);
  EXPECT_EQ(Names(Walk(split)), (std::set<std::string>{"sub/b.txt"}));
}

TEST_F(WalkTest, IdleMissingAndRestartedWalks) {
  KB::KFileEnum walk;
  EXPECT_FALSE(walk.EnumFile()) << "idle";

  // An empty path raises and leaves the walk idle, while the missing directory below is no error
  // and merely yields nothing.
  Raised empty = RaisedBy([&] { walk.BeginFileEnum(KB::KString(""), "*", true, true); });
  EXPECT_EQ(empty.code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(empty.mask, KB::TRACE_CRITICAL);
  EXPECT_EQ(empty.function, "BeginFileEnum");
  EXPECT_FALSE(walk.EnumFile());

  walk.BeginFileEnum(KB::KString(Path("none")), "*", true, true);
  EXPECT_FALSE(walk.EnumFile()) << "a missing directory yields nothing";

  walk.BeginFileEnum(KB::KString(Path("tree")), "*", true, true);
  ASSERT_TRUE(walk.EnumFile());
  ASSERT_TRUE(walk.EnumFile());
  // Begins again in the middle of a walk. Entries left from the first one, with its "*" pattern,
  // would show up beside skip.dat.
  walk.BeginFileEnum(KB::KString(Path("tree")), "*.dat", true, false);
  EXPECT_EQ(Names(Walk(walk)), (std::set<std::string>{"skip.dat"})) << "begun anew";

  walk.BeginFileEnum(KB::KString(Path("tree")), "*", true, true);
  ASSERT_TRUE(walk.EnumFile());
  walk.EndFileEnum();
  // Ending the walk also resets the current fields, whichever entry was read last.
  EXPECT_FALSE(walk.m_currentIsDirectory);
  EXPECT_FALSE(walk.EnumFile()) << "ended";
}

TEST_F(WalkTest, ADestroyedWalkClosesItsSearches) {
  std::string deep = "tree";
  for (int i = 0; i < 5; ++i) {
    deep += "/level";
    WriteBytes(Path(deep + "/f.txt"), "f");
  }
  {
    KB::KFileEnum walk(KB::KString(Path("tree")), KB::KString("f.txt"), true, false);
    std::vector<Found> some;
    // There are exactly five f.txt, one per level. The count is tested before EnumFile(), so the
    // call that would report the end is never made and the walk is destroyed while still inside
    // the deepest folder.
    for (int i = 0; i < 5 && walk.EnumFile(); ++i) some.push_back({"", false});
    ASSERT_EQ(some.size(), 5u);
  }
  // The searches' directory streams are the C library's: the leak check at exit sees them.
  // Kernel memory is checked by the fixture; deleting the tree proves nothing holds it.
  fs::remove_all(Path("tree"));
  EXPECT_FALSE(fs::exists(Path("tree")));
}

TEST_F(WalkTest, AnUnreadableDirectoryRaisesAndTheWalkGoesOn) {
  // Lets any user enter and list the test's folder, so that the mode of tree/sub is what denies
  // access.
  fs::permissions(dir_, fs::perms(0755));
  // Mode bits do not stop the superuser, so the walk below runs with an Unprivileged object in
  // scope.
  fs::permissions(Path("tree/sub"), fs::perms::none);
  std::vector<std::string> found;
  std::vector<Raised> failures;
  {
    Unprivileged guard;
    KB::KFileEnum walk(KB::KString(Path("tree")), KB::KString("*.txt"), true, false);
    // Three files, one failure and the final false take five rounds. The limit of ten ends the
    // loop if the walk kept raising on the same directory.
    for (int rounds = 0; rounds < 10; ++rounds) {
      bool more = false;
      Raised raised = RaisedBy([&] { more = walk.EnumFile(); });
      if (raised.code != 0) {
        failures.push_back(raised);
        // Calls EnumFile() again on the same walk, without a new BeginFileEnum(); it has to go on
        // with the remaining entries.
        continue;
      }
      if (!more) break;
      found.push_back(static_cast<char const*>(walk.m_currentPath));
    }
  }
  // The unreadable directory is reported once and not tried again on the next call.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].code, SVC_ACCESS_DENIED);
  EXPECT_EQ(failures[0].mask, KB::TRACE_CRITICAL);
  EXPECT_EQ(failures[0].function, "HandleError");
  // The order of entries within a directory is not fixed, so the paths are sorted before they are
  // compared.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{Path("tree/a.txt"), Path("tree/long.txt"),
                                             Path("tree/other/d.txt")}))
      << "everything outside the unreadable directory";
}

}  // namespace
