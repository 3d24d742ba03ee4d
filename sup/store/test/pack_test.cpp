// Tests of pack archives: the record bytes on disk, trees packed and extracted unchanged, the
// signature guarding every byte before anything is extracted, names that would leave the
// target, damaged and truncated archives, and the I/O callback.
#include "sup/pack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "file_fixture.h"
#include "sup/file.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;
using file_fixture::FileLayerTest;
using file_fixture::ReadFile;
using file_fixture::WriteFile;

// A map number above the named fixed directories; the fixture points it at the temporary folder,
// so archive, sources and output all lie below it.
constexpr PATH_MAP kMap = 41;
// Signed without its terminator: Pack and Extract take it through std::string, which gives 13
// bytes. A call that passes the array itself has to use sizeof minus one to match.
constexpr char kKey[] = "pack test key";
constexpr char kArchive[] = "archive.pak";

// Reads four bytes as a little-endian number, starting with the highest: 0C 00 00 00 gives 12. The
// cast to uint8_t keeps a byte such as 0xEE from being sign-extended where char is signed. The
// caller makes sure that at + 4 lies within the text.
uint32_t Le32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// The same seed gives the same bytes in each run, so a failure can be repeated. Such bytes give a
// compressor nothing to shorten, which the tests of stored blocks rely on.
std::string Random(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string text(length, '\0');
  for (auto& c : text) c = static_cast<char>(generator());
  return text;
}

struct Entry {
  std::string path;  // below the map's directory
  std::string name;  // stored name
  uint32_t compress;
};

// The three words that follow magic and length in a block record, in their order on disk. A flag
// of 0 goes with data stored as it is, 1 with compressed data.
struct BlockInfo {
  uint32_t flag;
  uint32_t stored;
  uint32_t uncompressed;
};

class PackTest : public FileLayerTest {
 protected:
  void SetUp() override {
    FileLayerTest::SetUp();
    ASSERT_EQ(SvcSetPathMap(kMap, folder_.path().c_str()), SVC_OK);
  }

  // Undoes SetUp in reverse: the number is cleared with a null directory before the base class
  // takes down its part.
  void TearDown() override {
    EXPECT_EQ(SvcSetPathMap(kMap, nullptr), SVC_OK);
    FileLayerTest::TearDown();
  }

  // Writes a whole archive and returns the first status that is not SVC_OK. After a failed add,
  // Finalize is left out, so the close removes the unfinished archive and no test reads a
  // half-written one.
  uint32_t Pack(const std::vector<Entry>& entries, const std::string& key = kKey) {
    SVC_HANDLE archive = 0;
    uint32_t status =
        SvcPack2Open(kMap, kArchive, 1, static_cast<uint32_t>(key.size()), key.data(), &archive);
    if (status != SVC_OK) return status;
    for (const auto& entry : entries) {
      status =
          SvcPack2AddFileEx(archive, kMap, entry.path.c_str(), entry.name.c_str(), entry.compress);
      if (status != SVC_OK) break;
    }
    if (status == SVC_OK) status = SvcPack2Finalize(archive);
    // Closes after a failed add or finalize too, so the handle does not stay open. The earlier
    // failure wins over the status of the close.
    uint32_t closed = SvcPack2Close(archive);
    return status != SVC_OK ? status : closed;
  }

  // Opens the archive for reading and extracts it into "out"; the open's failure is the result.
  uint32_t Extract(const std::string& key = kKey) {
    SVC_HANDLE archive = 0;
    uint32_t status =
        SvcPack2Open(kMap, kArchive, 0, static_cast<uint32_t>(key.size()), key.data(), &archive);
    if (status != SVC_OK) return status;
    EXPECT_NE(archive, 0u);
    status = SvcPack2Extract(archive, kMap, "out");
    // Checked here and not returned, so the caller sees the status of the extraction itself.
    EXPECT_EQ(SvcPack2Close(archive), SVC_OK);
    return status;
  }

  std::string ArchiveBytes() { return ReadFile(folder_ / kArchive); }
  void SetArchiveBytes(const std::string& bytes) { WriteFile(folder_ / kArchive, bytes); }

  // A missing "out" counts as empty, because a refused extraction may stop before or after the
  // directory is made.
  bool OutputEmpty() {
    fs::path out = folder_.path() / "out";
    return !fs::exists(out) || fs::is_empty(out);
  }

  // The data blocks of the archive, in order; fails the test on a record it does not know.
  std::vector<BlockInfo> Blocks() {
    std::string bytes = ArchiveBytes();
    std::vector<BlockInfo> blocks;
    // Walks from record to record by the length field, which counts the 8 bytes of magic and
    // length as well. The condition makes sure that those 8 bytes can be read.
    for (size_t at = 0; at + 8 <= bytes.size();) {
      uint32_t magic = Le32(bytes, at);
      uint32_t length = Le32(bytes, at + 4);
      EXPECT_GE(length, 8u);
      // EXPECT_GE does not end the loop, and a length of 0 would keep it at the same place for
      // ever.
      if (length < 8) break;
      if (magic == SVC_PACK_MAGIC_BLOCK) {
        blocks.push_back({Le32(bytes, at + 8), Le32(bytes, at + 12), Le32(bytes, at + 16)});
        // Twenty bytes stand before the data: magic, length and the three words read above. Five
        // stored bytes therefore make a record of 25.
        EXPECT_EQ(blocks.back().stored + 20, length);
      }
      at += length;
    }
    return blocks;
  }

  // Makes the parent directories first, so a test can name a nested file without preparing its
  // folder.
  void Source(const std::string& path, const std::string& content) {
    fs::create_directories((folder_.path() / path).parent_path());
    WriteFile(folder_ / path, content);
  }
};

// Pins the format byte by byte with one uncompressed five-byte file. The records are 12, 30, 25
// and 53 bytes long, the last being 12 bytes followed by 40 hex digits and a zero byte, hence the
// 0x29 (41) in it. The name is given as "./d/a.txt" and stored as "d/a.txt" with three zero bytes,
// ten bytes together, as many as the given name takes with its terminator.
TEST_F(PackTest, RecordsHaveTheirExactBytes) {
  Source("src/d/a.txt", "hello");
  uint32_t attributes = 0;
  ASSERT_EQ(SvcGetEntryAttributes(kMap, "src/d/a.txt", &attributes), SVC_OK);
  ASSERT_EQ(attributes, 0u) << "the signature below assumes a plain file";
  ASSERT_EQ(Pack({{"src/d/a.txt", "./d/a.txt", 0}}, "k"), SVC_OK);
  // The length is given because the text holds zero bytes and would otherwise end at the first
  // one. The name stands in a literal of its own: directly after \x00 its "d" would be read as a
  // further hex digit of the escape.
  const std::string expected = std::string(
                                   "\xEE\xFF\xAA\x0A\x0C\x00\x00\x00\x01\x00\x00\x00"
                                   "\x1F\x13\x23\x01\x1E\x00\x00\x00\x00\x00\x00\x00"
                                   "\x05\x00\x00\x00\x00\x00\x00\x00"
                                   "d/a.txt\x00\x00\x00"
                                   "\xDB\xF1\xAF\x1F\x19\x00\x00\x00\x00\x00\x00\x00"
                                   "\x05\x00\x00\x00\x05\x00\x00\x00hello"
                                   "\xAA\x0A\xEE\xFF\x35\x00\x00\x00\x29\x00\x00\x00",
                                   12 + 30 + 25 + 12) +
                               std::string("c967967937191c3c218f450f0767bfa50b02bb2a") +
                               std::string(1, '\0');
  EXPECT_EQ(ArchiveBytes(), expected);
}

TEST_F(PackTest, TreeComesBackBitIdentical) {
  // The sizes sit around the block limit: no data at all, less than a block, exactly one block,
  // and one byte more, which needs a second block.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty", ""},
      {"small.txt", "a few words, a few words, a few words"},
      {"d/exact", std::string(SVC_PACK_BLOCK_BYTES, 'x')},
      {"d/e/over", Random(SVC_PACK_BLOCK_BYTES + 1, 7)},
      {"d/e/f/noise", Random(3000, 8)},
  };
  std::vector<Entry> entries;
  for (const auto& [name, content] : files) {
    Source("src/" + name, content);
    // Stored with a leading "./" but looked up below without it, so the names must come out at the
    // same places either way.
    entries.push_back({"src/" + name, "./" + name, 1});
  }
  ASSERT_EQ(Pack(entries), SVC_OK);
  ASSERT_EQ(Extract(), SVC_OK);
  for (const auto& [name, content] : files) {
    fs::path out = folder_.path() / "out" / name;
    ASSERT_TRUE(fs::exists(out)) << name;
    EXPECT_EQ(ReadFile(out), content) << name;
  }
}

TEST_F(PackTest, BlocksAreCutAtOneMebibyteAndStoredWhenNotSmaller) {
  struct Case {
    std::string content;
    std::vector<BlockInfo> blocks;
  };
  const uint32_t mib = SVC_PACK_BLOCK_BYTES;
  // An empty file has no block. One byte over the limit gives a full block and a block of 1 byte.
  // Compression is asked for in each case, yet random data does not get smaller, so flag 0 and
  // equal lengths are expected.
  const std::vector<Case> cases = {
      {"", {}},
      {Random(100, 1), {{0, 100, 100}}},
      {Random(mib, 2), {{0, mib, mib}}},
      {Random(mib + 1, 3), {{0, mib, mib}, {0, 1, 1}}},
  };
  for (const auto& c : cases) {
    Source("src/f", c.content);
    ASSERT_EQ(Pack({{"src/f", "f", 1}}), SVC_OK);
    auto blocks = Blocks();
    // Has to be an ASSERT: the loop below indexes both lists with the same number.
    ASSERT_EQ(blocks.size(), c.blocks.size()) << c.content.size();
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].flag, c.blocks[i].flag);
      EXPECT_EQ(blocks[i].stored, c.blocks[i].stored);
      EXPECT_EQ(blocks[i].uncompressed, c.blocks[i].uncompressed);
    }
  }
  // The opposite case: a run of one letter shrinks, so the block is flagged as compressed. Its
  // exact stored length is left open, as it depends on the compressor.
  Source("src/f", std::string(mib, 'z'));
  ASSERT_EQ(Pack({{"src/f", "f", 1}}), SVC_OK);
  auto blocks = Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].flag, 1u);
  EXPECT_LT(blocks[0].stored, mib);
  EXPECT_EQ(blocks[0].uncompressed, mib);
}

TEST_F(PackTest, AnyChangedByteAfterTheHeaderExtractsNothing) {
  Source("src/one", "first file, first file, first file");
  Source("src/two", "second");
  ASSERT_EQ(Pack({{"src/one", "one", 1}, {"src/two", "two", 0}}), SVC_OK);
  const std::string good = ArchiveBytes();
  // Starts behind the header because damage to the header's first bytes already fails the open,
  // with SVC_NOT_PACK; see DamagedHeaderIsNotAPack. From here on the open succeeds and the
  // signature has to catch the change, also when it hits the signature's own record.
  for (size_t at = SVC_PACK_HEADER_BYTES; at < good.size(); ++at) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    SetArchiveBytes(bad);
    EXPECT_EQ(Extract(), SVC_PACK_SIGNATURE) << "byte " << at;
    EXPECT_TRUE(OutputEmpty()) << "byte " << at;
    // Each round starts without "out", so files left by one failing byte are not blamed on the
    // next.
    fs::remove_all(folder_.path() / "out");
  }
}

// The name "link/one" has no ".." and is not absolute, so as text it is fine; it leads out only
// through the link on disk. That is why the status is SVC_BAD_ARGUMENT and not the SVC_NOT_PACK
// given for bad names.
TEST_F(PackTest, ALinkOutOfTheFolderIsNotFollowed) {
  file_fixture::TempFolder outside;
  ASSERT_TRUE(outside.made());
  fs::create_directories(folder_.path() / "out");
  fs::create_directory_symlink(outside.path(), folder_.path() / "out" / "link");
  Source("src/one", "content");
  ASSERT_EQ(Pack({{"src/one", "link/one", 1}}), SVC_OK);
  EXPECT_EQ(Extract(), SVC_BAD_ARGUMENT);
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(PackTest, AFailedCheckStaysFailed) {
  Source("src/one", "content");
  ASSERT_EQ(Pack({{"src/one", "one", 1}}), SVC_OK);
  SVC_HANDLE archive = 0;
  // Opening with a wrong key succeeds, since the key first matters when the signature is checked
  // during extraction.
  ASSERT_EQ(SvcPack2Open(kMap, kArchive, 0, 5, "other", &archive), SVC_OK);
  EXPECT_EQ(SvcPack2Extract(archive, kMap, "out"), SVC_PACK_SIGNATURE);
  // A second call on the same handle must not take the check as done and go on to write files.
  EXPECT_EQ(SvcPack2Extract(archive, kMap, "out"), SVC_PACK_SIGNATURE);
  EXPECT_EQ(SvcPack2Close(archive), SVC_OK);
  EXPECT_TRUE(OutputEmpty());
}

TEST_F(PackTest, AnotherKeyExtractsNothing) {
  Source("src/one", "content");
  ASSERT_EQ(Pack({{"src/one", "one", 1}}), SVC_OK);
  EXPECT_EQ(Extract("another key"), SVC_PACK_SIGNATURE);
  EXPECT_TRUE(OutputEmpty());
  // The failed attempt leaves the archive as it was: the right key still extracts it.
  EXPECT_EQ(Extract(), SVC_OK);
  EXPECT_EQ(ReadFile(folder_.path() / "out" / "one"), "content");
}

TEST_F(PackTest, DamagedHeaderIsNotAPack) {
  Source("src/one", "content");
  ASSERT_EQ(Pack({{"src/one", "one", 1}}), SVC_OK);
  const std::string good = ArchiveBytes();
  // The first eight bytes are the magic and the length of the header record.
  for (size_t at = 0; at < 8; ++at) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x40);
    SetArchiveBytes(bad);
    // Preset to a value other than 0, so the test shows that a failed open clears the handle.
    SVC_HANDLE archive = 7;
    EXPECT_EQ(SvcPack2Open(kMap, kArchive, 0, 3, "key", &archive), SVC_NOT_PACK) << at;
    EXPECT_EQ(archive, 0u);
  }
}

TEST_F(PackTest, EveryTruncationFailsAndExtractsNothing) {
  Source("src/one", "some content to pack");
  ASSERT_EQ(Pack({{"src/one", "one", 1}}), SVC_OK);
  const std::string good = ArchiveBytes();
  // Goes through each shorter length, including cuts exactly between two records, where what is
  // left is well formed but has lost its signature.
  for (size_t length = 0; length < good.size(); ++length) {
    SetArchiveBytes(good.substr(0, length));
    // Once the header is there, a cut is damage like any other.
    uint32_t status = Extract();
    if (length < SVC_PACK_HEADER_BYTES) {
      // Below the header size just a failure is asked for, without fixing which status an empty or
      // very short file gives.
      EXPECT_NE(status, SVC_OK) << length;
    } else {
      EXPECT_EQ(status, SVC_PACK_SIGNATURE) << length;
    }
    EXPECT_TRUE(OutputEmpty()) << length;
  }
}

// The good entry is packed first. Extraction that checked each name as it came to it would have
// written "ok" before meeting the bad one, so an empty "out" shows that the names are checked
// ahead of all writing.
TEST_F(PackTest, NamesLeavingTheTargetAreRefusedBeforeAnyFile) {
  Source("src/ok", "fine");
  fs::create_directories(folder_.path() / "out");
  // Packing accepts these names; extraction refuses them. Backslashes count as separators here
  // too, although they are ordinary characters in Linux file names.
  const std::vector<std::string> names = {"../escape", "a/../../escape",    "/tmp/escape",
                                          "..",        "a\\..\\..\\escape", "\\escape"};
  for (const auto& name : names) {
    Source("src/bad", "evil");
    ASSERT_EQ(Pack({{"src/ok", "ok", 1}, {"src/bad", name, 1}}), SVC_OK) << name;
    EXPECT_EQ(Extract(), SVC_NOT_PACK) << name;
    EXPECT_TRUE(OutputEmpty()) << name;
    // This is where "../escape" and "a/../../escape" would land when resolved from "out".
    EXPECT_FALSE(fs::exists(folder_.path() / "escape")) << name;
  }
}

TEST_F(PackTest, CloseWithoutFinalizeRemovesTheArchive) {
  Source("src/one", "content");
  SVC_HANDLE archive = 0;
  ASSERT_EQ(SvcPack2Open(kMap, kArchive, 1, 3, "key", &archive), SVC_OK);
  ASSERT_EQ(SvcPack2AddFile(archive, kMap, "src/one"), SVC_OK);
  // A failed add leaves the archive open and on disk; it is the close without Finalize that
  // removes it.
  EXPECT_NE(SvcPack2AddFile(archive, kMap, "src/missing"), SVC_OK);
  EXPECT_TRUE(fs::exists(folder_.path() / kArchive));
  EXPECT_EQ(SvcPack2Close(archive), SVC_OK);
  EXPECT_FALSE(fs::exists(folder_.path() / kArchive));
}

TEST_F(PackTest, WrongModeIsRefused) {
  Source("src/one", "content");
  ASSERT_EQ(Pack({{"src/one", "one", 1}}), SVC_OK);
  SVC_HANDLE archive = 0;
  ASSERT_EQ(SvcPack2Open(kMap, kArchive, 0, 3, "key", &archive), SVC_OK);
  EXPECT_EQ(SvcPack2AddFile(archive, kMap, "src/one"), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcPack2Finalize(archive), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcPack2Close(archive), SVC_OK);
  ASSERT_EQ(SvcPack2Open(kMap, kArchive, 1, 3, "key", &archive), SVC_OK);
  EXPECT_EQ(SvcPack2Extract(archive, kMap, "out"), SVC_BAD_ARGUMENT);
  // An archive without entries can be finalized. After that it takes no more files, and the close
  // keeps it on disk.
  ASSERT_EQ(SvcPack2Finalize(archive), SVC_OK);
  EXPECT_EQ(SvcPack2AddFile(archive, kMap, "src/one"), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcPack2Close(archive), SVC_OK);
  EXPECT_TRUE(fs::exists(folder_.path() / kArchive));
}

TEST_F(PackTest, NotAnArchiveIsRefused) {
  SetArchiveBytes("this is plainly some other file");
  SVC_HANDLE archive = 7;
  EXPECT_EQ(SvcPack2Open(kMap, kArchive, 0, 3, "key", &archive), SVC_NOT_PACK);
  EXPECT_EQ(archive, 0u);
}

// Passes everything to the default handler but refuses the file it was set up to refuse.
uint32_t RefusingHandler(uint32_t operation, SVC_VARIANT* variants, uint32_t* data) {
  if (operation == SVC_PACK_IO_BEFORE_FILE &&
      fs::path(variants[0].value.text).filename() == "two") {
    ++data[0];
    return data[1];
  }
  return SvcPackDefaultIoHandler(operation, variants, data);
}

TEST_F(PackTest, CallbackRefusalEndsExtractionWithItsStatus) {
  Source("src/one", "1");
  Source("src/two", "2");
  Source("src/three", "3");
  ASSERT_EQ(Pack({{"src/one", "one", 1}, {"src/two", "two", 1}, {"src/three", "three", 1}}),
            SVC_OK);
  // Word 1 holds the 77 that the handler returns; Extract must hand back the same number and not
  // one of its own.
  const uint32_t data[SVC_PACK_CALLBACK_WORDS] = {0, 77, 0, 0, 0, 0};
  SVC_HANDLE archive = 0;
  ASSERT_EQ(
      SvcPack2OpenEx(kMap, kArchive, 0, RefusingHandler, data, sizeof(kKey) - 1, kKey, &archive),
      SVC_OK);
  EXPECT_EQ(SvcPack2Extract(archive, kMap, "out"), 77u);
  EXPECT_EQ(SvcPack2Close(archive), SVC_OK);
  // Entries are extracted in archive order, and what was written before the refusal stays.
  EXPECT_TRUE(fs::exists(folder_.path() / "out" / "one"));
  EXPECT_FALSE(fs::exists(folder_.path() / "out" / "two"));
  EXPECT_FALSE(fs::exists(folder_.path() / "out" / "three"));
}

TEST(PackDefaultHandler, UnknownOperationIsNotHandled) {
  SVC_VARIANT variants[SVC_PACK_IO_VARIANTS] = {};
  uint32_t data[SVC_PACK_CALLBACK_WORDS] = {};
  // An operation the handler does not know is reported as such, so it can be told apart from
  // success and from an I/O error.
  EXPECT_EQ(SvcPackDefaultIoHandler(11, variants, data), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcPackDefaultIoHandler(SVC_PACK_IO_BEFORE_FILE, variants, data), SVC_OK);
}

}  // namespace
