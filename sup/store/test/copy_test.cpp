// Tests of file copying: byte ranges through the callbacks (rounds, short sources and writes,
// offsets past 4 GiB), files of compressed blocks, whole files replaced in one step, and
// directory trees with patterns, callbacks and links in the destination.
#include "sup/copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "file_fixture.h"
#include "sup/compress.h"
#include "sup/file.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;
using file_fixture::FileLayerTest;
using file_fixture::ReadFile;
using file_fixture::WriteFile;

// Builds its inputs inside the fixture's folder, runs a copy function on them and compares the
// status, the copied bytes and often the directory listing. Sources come from Pattern as plain
// text or from CompressedFile as signed records, so the expected destination is known to the byte.
// Lower-level copies work on handles from Open, which are closed before the result is read back;
// whole files and trees are mostly named relative to kMap, which a test must bind to the folder
// with SvcSetPathMap first. Recorder takes the place of the files in a range copy, while Seen
// watches a tree copy and can stop it.
constexpr PATH_MAP kMap = 40;

// Joins words numbered 0 to 49 and cuts the last one to fit the length. The generator's sequence
// is fixed by its seed, so equal arguments give equal text, and the few distinct words leave
// repetition for the compressor. Length 0 gives an empty string.
std::string Pattern(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string text;
  while (text.size() < length) text += "block " + std::to_string(generator() % 50) + " ";
  text.resize(length);
  return text;
}

// Lists files and directories alike, as paths relative to root, without descending into directory
// links. The iterator throws when root does not exist, so an empty result also shows that root is
// there.
std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    names.insert(fs::relative(entry.path(), root).string());
  }
  return names;
}

class CopyTest : public FileLayerTest {
 protected:
  std::string Path(const std::string& leaf) const { return folder_ / leaf; }

  // The create flag lets the same helper open a prepared source and a target that does not exist
  // yet. A failed open is recorded as a test failure but does not end the test.
  SVC_HANDLE Open(const std::string& leaf) {
    SVC_HANDLE file = 0;
    EXPECT_EQ(SvcOpenFile(PATH_MAP_NONE, Path(leaf).c_str(), SVC_OPEN_CREATE, &file), SVC_OK);
    return file;
  }

  void Close(SVC_HANDLE file) { EXPECT_EQ(SvcCloseFile(file), SVC_OK); }

  // A file of compressed records, each block made by the compressor.
  std::string CompressedFile(const std::vector<std::string>& contents) {
    SVC_HANDLE context = 0;
    EXPECT_EQ(SvcAllocateCompressionContext(&context), SVC_OK);
    std::string file;
    for (const std::string& content : contents) {
      // SvcCompress is given no capacity for its output, so the buffer must hold the worst case,
      // in which the block grows beyond its content.
      std::vector<uint8_t> block(content.size() + SVC_COMPRESS_EXPAND_BYTES);
      uint32_t length = 0;
      EXPECT_EQ(SvcCompress(context, content.data(), static_cast<uint32_t>(content.size()),
                            block.data(), &length),
                SVC_OK);
      // The header carries the compressed length, and just that many bytes follow it; the unused
      // rest of the buffer stays out of the file.
      file += Record("CFSZ", length, std::string(block.begin(), block.begin() + length));
    }
    EXPECT_EQ(SvcReleaseCompressionContext(context), SVC_OK);
    return file;
  }

  // Lays out a record as four signature bytes, the length with its lowest byte first, then the
  // block: 0x8001 becomes 01 80 00 00. The length is not derived from the block, so the caller has
  // to make them agree.
  static std::string Record(const char* signature, uint32_t length, const std::string& block) {
    std::string record(signature, 4);
    for (int shift = 0; shift < 32; shift += 8) record += static_cast<char>(length >> shift);
    return record + block;
  }

  // Looks at the top level alone, directories included, so a temporary file left beside a
  // destination would show up as an extra name.
  std::set<std::string> FolderEntries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
};

// Ranges with the plain callbacks, counted in read and write calls of the handles.
TEST_F(CopyTest, RangesMoveInChunks) {
  struct Case {
    const char* name;
    size_t sourceBytes;
    uint32_t sourceOffset;
    uint32_t destinationOffset;
    uint32_t length;
    uint32_t status;
    uint32_t reads;
    uint32_t writes;
    // Bytes expected in the target from destinationOffset on, also when the copy ends with an
    // error.
    size_t copied;
  };
  // A chunk is 0x80000 bytes, so 1048577 bytes move as 524288 + 524288 + 1 in three writes. With
  // the whole source asked for, a fourth read is needed to find the end; with the exact length
  // nothing is left to ask for after the third. When 5000 bytes are asked of 1000, the second read
  // comes up short, yet the first 1000 stay written.
  const Case cases[] = {
      {"nothing asked", 100, 0, 0, 0, SVC_OK, 0, 0, 0},
      {"empty source", 0, 0, 0, SVC_COPY_WHOLE_SOURCE, SVC_OK, 1, 0, 0},
      {"three rounds", 1048577, 0, 0, SVC_COPY_WHOLE_SOURCE, SVC_OK, 4, 3, 1048577},
      {"exact length", 1048577, 0, 0, 1048577, SVC_OK, 3, 3, 1048577},
      {"longer than source", 1000, 0, 0, 5000, SVC_SHORT_READ, 2, 1, 1000},
      {"offsets", 1000, 10, 7, 100, SVC_OK, 1, 1, 100},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    std::string content = Pattern(item.sourceBytes, 7);
    WriteFile(Path("source"), content);
    // Without this the size and bytes checked below could come from the previous case.
    std::filesystem::remove(Path("target"));
    SVC_HANDLE source = Open("source");
    SVC_HANDLE target = Open("target");
    EXPECT_EQ(
        SvcCopyFileToFileEx(source, item.sourceOffset, target, item.destinationOffset, item.length),
        item.status);
    uint32_t reads = 0;
    uint32_t writes = 0;
    // The counters belong to the open handles, so they are fetched before closing.
    ASSERT_EQ(SvcGetFileInfo(source, &reads, nullptr), SVC_OK);
    ASSERT_EQ(SvcGetFileInfo(target, nullptr, &writes), SVC_OK);
    EXPECT_EQ(reads, item.reads);
    EXPECT_EQ(writes, item.writes);
    Close(source);
    Close(target);
    std::string copied = ReadFile(Path("target"));
    // An offset counts towards the size: 7 + 100 gives 107. This must be asserted first, because
    // substr below throws if the offset lies past the end.
    ASSERT_EQ(copied.size(), item.copied == 0 ? 0 : item.destinationOffset + item.copied);
    EXPECT_EQ(copied.substr(item.destinationOffset),
              content.substr(item.sourceOffset, item.copied));
  }
}

// A stand-in for both files: records every call and answers as told.
struct Recorder {
  // One entry per call here and in offsets, but four in types, so call i owns types[4 * i] to
  // types[4 * i + 3].
  std::vector<uint32_t> operations;
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> types;
  uint32_t readBytes = 0;  // 0: consume the whole chunk
  // How many bytes fewer than offered a write reports as done.
  uint32_t writeShort = 0;
  // The operation to refuse; 0 matches neither a read (1) nor a write (2).
  uint32_t failOperation = 0;

  // Argument 2 points to a count that arrives as the chunk's size and leaves as the bytes handled;
  // a read reports a count through argument 4 as well. The call is recorded before it is refused,
  // so failing calls are in the lists too.
  static uint32_t Callback(uint32_t operation, SVC_VARIANT* arguments, void* user) {
    auto& self = *static_cast<Recorder*>(user);
    self.operations.push_back(operation);
    self.offsets.push_back(arguments[1].value.u64);
    for (int i = 0; i < 4; ++i) self.types.push_back(arguments[i].type);
    if (operation == self.failOperation) return SVC_DAMAGED;
    uint32_t* count = arguments[2].value.pu32;
    if (operation == SVC_COPY_READ) {
      if (self.readBytes != 0) *count = self.readBytes;
      *arguments[4].value.pu32 = *count;
      return SVC_OK;
    }
    *count -= self.writeShort;
    return SVC_OK;
  }
};

TEST_F(CopyTest, CallbacksSeeTheArgumentsAndEndTheCopy) {
  // No file is opened here: 1 and 2 merely fill the places of the handles, and Recorder does not
  // use them.
  Recorder recorder;
  // Offsets go on past 4 GiB instead of wrapping onto the start of the files.
  ASSERT_EQ(SvcCopyFileToFileExEx(1, 0xFFFF0000u, 2, 0xFFFFFF00u, 0x100000, Recorder::Callback,
                                  &recorder),
            SVC_OK);
  EXPECT_EQ(recorder.operations, (std::vector<uint32_t>{1, 2, 1, 2}));
  // The length 0x100000 makes two rounds of 0x80000, each a read and then a write. The second read
  // is at 0xFFFF0000 + 0x80000 = 0x100070000; a 32-bit sum would give 0x70000.
  EXPECT_EQ(recorder.offsets,
            (std::vector<uint64_t>{0xFFFF0000u, 0xFFFFFF00u, 0x10007'0000u, 0x10007'FF00u}));
  for (size_t i = 0; i < recorder.types.size(); i += 4) {
    EXPECT_EQ(recorder.types[i], SVC_VT_HANDLE);
    EXPECT_EQ(recorder.types[i + 1], SVC_VT_UINT64);
    EXPECT_EQ(recorder.types[i + 2], SVC_VT_PNUMBER);
    EXPECT_EQ(recorder.types[i + 3], SVC_VT_POINTER);
  }

  struct Case {
    const char* name;
    uint32_t readBytes;
    uint32_t writeShort;
    uint32_t failOperation;
    uint32_t status;
  };
  const Case cases[] = {
      {"short write", 0, 1, 0, SVC_SHORT_WRITE},
      {"read fails", 0, 0, SVC_COPY_READ, SVC_DAMAGED},
      {"write fails", 0, 0, SVC_COPY_WRITE, SVC_DAMAGED},
      {"read claims more than the chunk", SVC_COPY_BUFFER_BYTES + 1, 0, 0, SVC_BAD_ARGUMENT},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    Recorder failing;
    failing.readBytes = item.readBytes;
    failing.writeShort = item.writeShort;
    failing.failOperation = item.failOperation;
    EXPECT_EQ(
        SvcCopyFileToFileExEx(1, 0, 2, 0, SVC_COPY_WHOLE_SOURCE, Recorder::Callback, &failing),
        item.status);
    // With readBytes at 0 the recorder claims a full chunk each time and so never signals the end
    // of the source. The failure itself must end the copy within the first round, one read and at
    // most one write.
    EXPECT_LE(failing.operations.size(), 2u);
  }
}

TEST_F(CopyTest, CompressedFilesDecompress) {
  std::string first = Pattern(20000, 1);
  std::string second = Pattern(30000, 2);
  std::string good = CompressedFile({first, second});
  // The second record has a valid signature and a length matching its nine bytes, so the fault
  // shows only when the block is decompressed.
  std::string damagedBlock =
      CompressedFile({first}) + Record("CFSZ", 9, {0, 0, 0, 0, '\xFC', '\xFF', 'a', 'b', 'c'});
  struct Case {
    const char* name;
    std::string file;
    uint32_t length;
    uint32_t status;
    std::string data;  // what the destination holds afterwards
  };
  // Blocks finished before a fault stay in the destination, hence the cases that expect first
  // along with an error. Three stray bytes are less than the eight of a header and count as the
  // end of the file. The bad signature replaces the first four bytes of good, leaving the length
  // behind it valid. A length of 0x8001 is refused although all 32769 bytes are present.
  const Case cases[] = {
      {"two blocks", good, SVC_COPY_WHOLE_SOURCE, SVC_OK, first + second},
      {"header cut short at the end", good + "CFS", SVC_COPY_WHOLE_SOURCE, SVC_OK, first + second},
      {"bad signature in the second block", CompressedFile({first}) + "XFSZ" + good.substr(4),
       SVC_COPY_WHOLE_SOURCE, SVC_NO_BLOCK_SIGNATURE, first},
      {"block too long", Record("CFSZ", 0x8001, std::string(0x8001, '\0')), SVC_COPY_WHOLE_SOURCE,
       SVC_SHORT_READ, ""},
      {"block cut short", good.substr(0, good.size() - 1), SVC_COPY_WHOLE_SOURCE, SVC_SHORT_READ,
       first},
      {"damaged block", damagedBlock, SVC_COPY_WHOLE_SOURCE, SVC_DAMAGED, first},
      {"chunk too small", good, 0x1000, SVC_SHORT_READ, ""},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    WriteFile(Path("packed"), item.file);
    std::filesystem::remove(Path("plain"));
    SVC_HANDLE source = Open("packed");
    SVC_HANDLE target = Open("plain");
    EXPECT_EQ(SvcCopyAndDecompressFileToFileEx(source, 0, target, 0, item.length), item.status);
    Close(source);
    Close(target);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 50000 bytes.
    EXPECT_TRUE(ReadFile(Path("plain")) == item.data);
  }
}

TEST_F(CopyTest, WholeFileCopies) {
  ASSERT_EQ(SvcSetPathMap(kMap, folder_.path().c_str()), SVC_OK);
  std::string content = Pattern(70000, 3);
  WriteFile(Path("source"), content);
  WriteFile(Path("packed"), CompressedFile({content}));

  // Neither new nor new/parents exists yet; the copy has to create both.
  ASSERT_EQ(SvcCopyFile(kMap, "source", kMap, "new/parents/copy"), SVC_OK);
  EXPECT_EQ(ReadFile(Path("new/parents/copy")), content);

  // A read-only destination is replaced and ends up writable.
  WriteFile(Path("readonly"), "old");
  ASSERT_EQ(SvcSetEntryAttributes(kMap, "readonly", SVC_ATTRIBUTE_READ_ONLY), SVC_OK);
  ASSERT_EQ(SvcCopyFile(kMap, "source", kMap, "readonly"), SVC_OK);
  EXPECT_EQ(ReadFile(Path("readonly")), content);
  uint32_t attributes = 0;
  ASSERT_EQ(SvcGetEntryAttributes(kMap, "readonly", &attributes), SVC_OK);
  EXPECT_EQ(attributes & SVC_ATTRIBUTE_READ_ONLY, 0u);

  // An empty directory in the way gives way to the file.
  fs::create_directory(Path("was-directory"));
  ASSERT_EQ(SvcCopyFile(kMap, "source", kMap, "was-directory"), SVC_OK);
  EXPECT_EQ(ReadFile(Path("was-directory")), content);

  ASSERT_EQ(SvcCopyFileEx(0, kMap, "packed", 0, kMap, "unpacked", 1), SVC_OK);
  EXPECT_EQ(ReadFile(Path("unpacked")), content);
  // The full listing also proves that no temporary file outlived the copies.
  EXPECT_EQ(FolderEntries(), (std::set<std::string>{"new", "packed", "readonly", "source",
                                                    "unpacked", "was-directory"}));
}

// A failed copy leaves the previous destination as it was and no new file beside it.
TEST_F(CopyTest, FailedCopiesKeepThePreviousFile) {
  ASSERT_EQ(SvcSetPathMap(kMap, folder_.path().c_str()), SVC_OK);
  WriteFile(Path("target"), "previous");
  // The tail is eight bytes long, a whole header with a wrong signature; a shorter one would pass
  // as the end of the file. The error thus comes after a good block has been decompressed, when a
  // copy writing straight into the target would already have spoiled it.
  WriteFile(Path("packed"), CompressedFile({Pattern(100, 4)}) + "XFSZ1234");
  struct Case {
    const char* name;
    SVC_HANDLE destinationConnection;
    const char* source;
    uint32_t decompress;
    uint32_t status;
  };
  const Case cases[] = {
      {"missing source", 0, "missing", 0, SVC_OS_NO_ENTRY},
      {"damaged source", 0, "packed", 1, SVC_NO_BLOCK_SIGNATURE},
      {"destination on another node", 0x40001'00000001ull, "packed", 0, SVC_NOT_SUPPORTED},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(SvcCopyFileEx(0, kMap, item.source, item.destinationConnection, kMap, "target",
                            item.decompress),
              item.status);
    EXPECT_EQ(ReadFile(Path("target")), "previous");
    EXPECT_EQ(FolderEntries(), (std::set<std::string>{"packed", "target"}));
  }
  EXPECT_EQ(SvcCopyFileEx(0, kMap, "packed", 0x40001'00000001ull, kMap, "elsewhere/new", 0),
            SVC_NOT_SUPPORTED);
  // The refusal has to come before missing parent directories are created.
  EXPECT_FALSE(fs::exists(Path("elsewhere")));
}

struct Seen {
  std::vector<std::pair<std::string, std::string>> entries;
  // Returned from each call; a value other than SVC_OK stops the tree copy and becomes its status.
  uint32_t answer = SVC_OK;

  static uint32_t Callback(const char* source, const char* destination, void* value) {
    auto& self = *static_cast<Seen*>(value);
    self.entries.emplace_back(source, destination);
    return self.answer;
  }
};

TEST_F(CopyTest, DirectoryTrees) {
  // Each file holds its own relative name, so contents swapped between files would be noticed.
  for (const char* leaf : {"a.txt", "b.dat", "sub/c.txt", "sub/deeper/d.txt", "other/e.dat"}) {
    WriteFile(folder_.path() / "from" / leaf, leaf);
  }
  fs::create_directories(Path("from/empty"));
  ASSERT_EQ(SvcSetPathMap(kMap, folder_.path().c_str()), SVC_OK);
  struct Case {
    const char* name;
    const char* pattern;
    uint32_t flags;
    std::set<std::string> copied;
  };
  // A pattern selects files, and directories appear only where a match lies below them: *.txt
  // brings sub and sub/deeper but not empty or other. Without a pattern, empty directories are
  // copied too.
  const Case cases[] = {
      {"text files of every level",
       "*.txt",
       SVC_COPY_SUBDIRECTORIES,
       {"a.txt", "sub", "sub/c.txt", "sub/deeper", "sub/deeper/d.txt"}},
      {"top level only", "*.txt", 0, {"a.txt"}},
      {"everything",
       nullptr,
       SVC_COPY_SUBDIRECTORIES,
       {"a.txt", "b.dat", "empty", "other", "other/e.dat", "sub", "sub/c.txt", "sub/deeper",
        "sub/deeper/d.txt"}},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    fs::remove_all(Path("to"));
    Seen seen;
    ASSERT_EQ(SvcCopyDirectoryEx(kMap, "from", kMap, "to/new", item.pattern, item.flags,
                                 Seen::Callback, &seen),
              SVC_OK);
    EXPECT_EQ(Tree(Path("to/new")), item.copied);
    for (const auto& [source, destination] : seen.entries) {
      // The callback gets full paths, so cutting off the source root leaves a part such as
      // /sub/c.txt, which must reappear under the destination root.
      std::string relative = source.substr(Path("from").size());
      EXPECT_EQ(destination, Path("to/new") + relative);
      // Directories can be reported as well, and they have no content to compare.
      if (fs::is_regular_file(source)) {
        EXPECT_EQ(ReadFile(destination), ReadFile(source));
      }
    }
  }

  fs::remove_all(Path("to"));
  Seen refusing;
  refusing.answer = SVC_CANCELLED;
  EXPECT_EQ(SvcCopyDirectoryEx(kMap, "from", kMap, "to", nullptr, SVC_COPY_SUBDIRECTORIES,
                               Seen::Callback, &refusing),
            SVC_CANCELLED);
  EXPECT_EQ(refusing.entries.size(), 1u);
  // The destination root exists by now, but the refused entry was not copied into it.
  EXPECT_TRUE(Tree(Path("to")).empty());

  fs::remove_all(Path("to"));
  ASSERT_EQ(SvcCopyDirectory(kMap, "from", kMap, "to", 0), SVC_OK);
  // Without the subdirectory flag and without a pattern, the top-level directories are still
  // created, but stay empty.
  EXPECT_EQ(Tree(Path("to")), (std::set<std::string>{"a.txt", "b.dat", "empty", "other", "sub"}));
}

// A link in the destination tree that leads outside it is not followed.
TEST_F(CopyTest, DirectoryCopyStaysInsideTheDestination) {
  WriteFile(folder_.path() / "from" / "sub" / "c.txt", "c");
  fs::create_directories(Path("outside"));
  fs::create_directories(Path("to"));
  // The link has the name of the source's subdirectory, so following it would put c.txt into
  // outside.
  fs::create_directory_symlink(Path("outside"), Path("to/sub"));
  EXPECT_EQ(SvcCopyDirectory(PATH_MAP_NONE, Path("from").c_str(), PATH_MAP_NONE, Path("to").c_str(),
                             SVC_COPY_SUBDIRECTORIES),
            SVC_BAD_ARGUMENT);
  // The status alone would not show whether something was written through the link before the copy
  // failed.
  EXPECT_TRUE(fs::is_empty(Path("outside")));
}

}  // namespace
