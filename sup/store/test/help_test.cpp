// Tests of help archives: trees packed and read back page by page and unpacked, the exact
// bytes of the directory file, and archives that are cut short, damaged or name paths
// outside the target.
#include "sup/help.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "file_fixture.h"
#include "sup/compress.h"
#include "sup/file.h"
#include "sup/handle.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;
using file_fixture::ReadFile;
using file_fixture::WriteFile;

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kCreate = SVC_OPEN_READ | SVC_OPEN_WRITE | SVC_OPEN_CREATE_TRUNCATE;

Bytes ToBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Appends the value low byte first whatever the byte order of the machine: 0x01020304 goes out as
// 04 03 02 01.
void PutU32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// One directory entry as the format lays it out, written independently of the library.
struct Entry {
  // Encode pads a short name with zeros and cuts a long one at 64 bytes, so a name of 64
  // characters is stored without a terminator.
  std::string name;
  // 0 marks a page and 16 a directory; the damage cases use 1 as a kind that is neither.
  uint32_t kind;
  uint32_t length;
  // In the damage cases 0 asks the test to fill in the real block length, which is not known when
  // the table of cases is built.
  uint32_t compressedLength;
  // The position of this entry itself in the directory file: 0 for the first entry, 84 for the
  // second.
  uint32_t entryOffset;
  // Where the page's compressed block begins in the data file.
  uint32_t dataOffset;
};

// Writes 64 name bytes and five 32-bit words for an entry, 84 bytes in all, with no gap between
// entries. Values are stored as given, even when they contradict each other, which is what the
// damage tests rely on.
Bytes Encode(const std::vector<Entry>& entries) {
  Bytes out;
  for (const Entry& entry : entries) {
    Bytes name(SVC_HELP_NAME_BYTES, 0);
    // The limit of 64 keeps the copy inside the name field; a shorter name leaves the zeros behind
    // it as its terminator.
    std::memcpy(name.data(), entry.name.data(), std::min<size_t>(entry.name.size(), 64));
    out.insert(out.end(), name.begin(), name.end());
    PutU32(out, entry.kind);
    PutU32(out, entry.length);
    PutU32(out, entry.compressedLength);
    PutU32(out, entry.entryOffset);
    PutU32(out, entry.dataOffset);
  }
  return out;
}

std::string ToText(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Every regular file and directory below the root, by relative name, with the file contents.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(entry.path(), root).string();
    // The marker keeps a directory apart from an empty file, whose contents are "", and lets a
    // comparison of two trees notice a missing empty folder.
    tree[name] = entry.is_directory() ? "<dir>" : ReadFile(entry.path());
  }
  return tree;
}

class HelpTest : public file_fixture::FileLayerTest {
 protected:
  // The counts are taken before the base class's own teardown, so they show what the test itself
  // left open.
  void TearDown() override {
    EXPECT_EQ(HandleCount(HANDLE_TYPE_HELP), 0u) << "help handle left";
    EXPECT_EQ(HandleCount(HANDLE_TYPE_COMPRESS), 0u) << "compression context left";
    EXPECT_EQ(HandleCount(HANDLE_TYPE_FILE), 0u) << "file left open";
    FileLayerTest::TearDown();
  }

  // If the call fails the result stays 0, which would look like no leak, so the status is checked
  // here too.
  uint32_t HandleCount(uint32_t type) {
    uint32_t count = 0;
    EXPECT_EQ(SvcGetHandleCountOfType(type, &count), SVC_OK);
    return count;
  }

  std::string DataPath() const { return folder_ / "set.hlp"; }
  std::string DirectoryPath() const { return folder_ / "set.hid"; }

  uint32_t Open(uint32_t flags, SVC_HANDLE* help) {
    return SvcOpenHelp(PATH_MAP_NONE, DataPath().c_str(), DirectoryPath().c_str(), flags, help);
  }

  // Packs the folder below the test folder into set.hlp/set.hid.
  uint32_t Pack(const std::string& source) {
    SVC_HANDLE help = 0;
    uint32_t status = Open(kCreate, &help);
    if (status != SVC_OK) return status;
    status = SvcPackHelp(help, (folder_ / source).c_str());
    // The close runs whether or not packing worked, so a refused Pack leaves no handle for
    // TearDown to find. When both fail, the packing status is the one returned.
    uint32_t closed = SvcCloseHelp(help);
    return status != SVC_OK ? status : closed;
  }

  // Makes a block with the library's own compressor in a fresh context. Tests use it to predict
  // what Pack must have stored and to build archives by hand.
  Bytes Compress(const Bytes& data) {
    SVC_HANDLE context = 0;
    EXPECT_EQ(SvcAllocateCompressionContext(&context), SVC_OK);
    // Data that does not compress comes out longer than it went in, and the call is not told how
    // much room the block has, so the extra bytes have to be there beforehand.
    Bytes block(data.size() + SVC_COMPRESS_EXPAND_BYTES);
    uint32_t length = 0;
    EXPECT_EQ(SvcCompress(context, data.data(), static_cast<uint32_t>(data.size()), block.data(),
                          &length),
              SVC_OK);
    EXPECT_EQ(SvcReleaseCompressionContext(context), SVC_OK);
    // Cut to the bytes really written, since callers compare the block as a whole and use its size
    // as the compressed length.
    block.resize(length);
    return block;
  }

  void WriteArchive(const Bytes& data, const Bytes& directory) {
    WriteFile(DataPath(), ToText(data));
    WriteFile(DirectoryPath(), ToText(directory));
  }

  // Reads one page from the archive on disk: the status, and the page on success.
  uint32_t ReadPage(const std::string& name, std::string* page) {
    SVC_HANDLE help = 0;
    uint32_t status = Open(SVC_OPEN_READ, &help);
    if (status != SVC_OK) return status;
    // Length and buffer start with junk, 77 and a valid address, so the checks in the failure
    // branch prove that a refused read resets both and does not just leave them alone.
    uint32_t length = 77;
    void* buffer = &length;
    status = SvcReadHelp(help, name.c_str(), &length, &buffer);
    if (status == SVC_OK) {
      // The buffer belongs to the help handle, so the page is copied before the close. Copying by
      // length keeps zero bytes inside binary pages.
      page->assign(static_cast<const char*>(buffer), length);
    } else {
      EXPECT_EQ(length, 0u);
      EXPECT_EQ(buffer, nullptr);
    }
    EXPECT_EQ(SvcCloseHelp(help), SVC_OK);
    return status;
  }

  // Unpacks through a read-only handle into a folder below the test folder. The close is checked
  // on the spot, so the status returned is that of the unpacking.
  uint32_t Unpack(const std::string& target) {
    SVC_HANDLE help = 0;
    uint32_t status = Open(SVC_OPEN_READ, &help);
    if (status != SVC_OK) return status;
    status = SvcUnpackHelp(help, (folder_ / target).c_str());
    EXPECT_EQ(SvcCloseHelp(help), SVC_OK);
    return status;
  }
};

// A linear congruential generator: the same size and seed give the same bytes in each run, and the
// unsigned arithmetic wraps by definition. Seed 7 gives 108 as its first byte. Bits 16 to 23 are
// taken because the lowest bits of such a generator repeat after very few steps.
std::string Binary(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  for (char& c : data) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return data;
}

// The four pages cover a long run that compresses well, an empty page, bytes that hardly compress
// and a page several folders down; src/empty adds a directory without pages. Comparing whole trees
// at the end catches extra names as well as missing ones.
TEST_F(HelpTest, TreeRoundTripsThroughPagesAndUnpacking) {
  const std::map<std::string, std::string> files = {
      {"index.htm", "<html><body>" + std::string(3000, 'x') + "</body></html>"},
      {"zero.txt", ""},
      {"pics/logo.gif", Binary(5000, 7)},
      {"deep/a/b/page.htm", "deep page"},
  };
  fs::create_directories(folder_.path() / "src/empty");
  for (const auto& [name, content] : files) {
    fs::create_directories((folder_.path() / "src" / name).parent_path());
    WriteFile(folder_.path() / "src" / name, content);
  }
  ASSERT_EQ(Pack("src"), SVC_OK);

  for (const auto& [name, content] : files) {
    std::string page;
    ASSERT_EQ(ReadPage(name, &page), SVC_OK) << name;
    EXPECT_EQ(page, content) << name;
  }
  ASSERT_EQ(Unpack("out"), SVC_OK);
  EXPECT_EQ(Tree(folder_.path() / "out"), Tree(folder_.path() / "src"));
}

// Siblings may come in whatever order the file system lists them, so the test fixes no sequence of
// names. It demands only that a parent comes before its contents and that nothing foreign stands
// between them.
TEST_F(HelpTest, EntriesFollowTheTreeDepthFirstWithDataBackToBack) {
  fs::create_directories(folder_.path() / "src/a/b");
  fs::create_directories(folder_.path() / "src/c");
  WriteFile(folder_.path() / "src/a/b/one.htm", "one");
  WriteFile(folder_.path() / "src/a/two.htm", std::string(400, 't'));
  WriteFile(folder_.path() / "src/c/three.htm", Binary(300, 3));
  WriteFile(folder_.path() / "src/four.htm", "four");
  ASSERT_EQ(Pack("src"), SVC_OK);

  std::string directory = ReadFile(DirectoryPath());
  ASSERT_EQ(directory.size() % SVC_HELP_ENTRY_BYTES, 0u);
  std::vector<std::string> seen;
  uint32_t dataPosition = 0;
  for (size_t at = 0; at < directory.size(); at += SVC_HELP_ENTRY_BYTES) {
    const auto* record = reinterpret_cast<const uint8_t*>(directory.data() + at);
    // Reads a word low byte first, the reverse of PutU32, by starting at its last byte.
    auto u32 = [record](size_t offset) {
      uint32_t value = 0;
      for (int i = 3; i >= 0; --i) value = value << 8 | record[offset + i];
      return value;
    };
    std::string name(reinterpret_cast<const char*>(record));
    auto slash = name.rfind('/');
    if (slash != std::string::npos) {
      // The parent came earlier, and everything since then lies inside it.
      std::string parent = name.substr(0, slash);
      auto found = std::find(seen.begin(), seen.end(), parent);
      ASSERT_NE(found, seen.end()) << name;
      // For "a/two.htm" the parent is "a", and names seen after it, such as "a/b" and
      // "a/b/one.htm", have to begin with "a/". Had "c" been written in between, it would fail
      // here.
      for (auto inside = found + 1; inside != seen.end(); ++inside) {
        EXPECT_EQ(inside->rfind(parent + "/", 0), 0u) << name << " after " << *inside;
      }
    }
    // The words follow the 64 name bytes: kind at 64, length at 68, compressed length at 72, own
    // offset at 76, data offset at 80.
    EXPECT_EQ(u32(76), at) << name;
    if (u32(64) == SVC_HELP_KIND_FILE) {
      // The running sum of compressed lengths is where the next block has to begin, so a gap or an
      // overlap shows at the first page behind it.
      EXPECT_EQ(u32(80), dataPosition) << name;
      dataPosition += u32(72);
    } else {
      EXPECT_EQ(u32(64), SVC_HELP_KIND_DIRECTORY);
      // The OR of the three words is zero just when length, compressed length and data offset are
      // each zero.
      EXPECT_EQ(u32(68) | u32(72) | u32(80), 0u) << name;
    }
    seen.push_back(name);
  }
  // Three directories, "a", "a/b" and "c", and four pages.
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(ReadFile(DataPath()).size(), dataPosition) << "no gaps, no headers";
}

// The expected bytes are set at literal offsets and not through Encode, so a mistake shared by
// Encode and the library's constants would still show here.
TEST_F(HelpTest, DirectoryFileHoldsTheExactLayout) {
  fs::create_directories(folder_.path() / "src/d");
  const std::string page = "Hi there, help page";
  WriteFile(folder_.path() / "src/d/a.htm", page);
  ASSERT_EQ(Pack("src"), SVC_OK);

  Bytes block = Compress(ToBytes(page));
  ASSERT_EQ(ReadFile(DataPath()), ToText(block));
  // The golden entry sets just the lowest byte of the compressed length, so the next line makes
  // sure that the block is short enough for one byte.
  auto clen = static_cast<uint8_t>(block.size());
  ASSERT_EQ(clen, block.size());
  // Starting from zeros covers the fields not set below: the directory's lengths and offsets, and
  // the page's kind and data offset, which are 0 because it is a page and its block is the first.
  Bytes golden(2 * SVC_HELP_ENTRY_BYTES, 0);
  golden[0] = 'd';
  golden[64] = 16;
  std::memcpy(&golden[84], "d/a.htm", 7);
  golden[84 + 68] = static_cast<uint8_t>(page.size());
  golden[84 + 72] = clen;
  // The second entry begins at byte 84 and has to say so itself.
  golden[84 + 76] = 84;
  EXPECT_EQ(ReadFile(DirectoryPath()), ToText(golden));
}

// Other case, a bare file name, a trailing space, the empty name and a directory, with or without
// its slash, must all miss. "Dir" does have an entry, but it is not a page.
TEST_F(HelpTest, PagesAreFoundByTheirExactName) {
  fs::create_directories(folder_.path() / "src/Dir");
  WriteFile(folder_.path() / "src/Dir/Page.htm", "page");
  ASSERT_EQ(Pack("src"), SVC_OK);
  for (const char* name :
       {"dir/page.htm", "Dir/Page.HTM", "Page.htm", "Dir/Page.htm ", "", "Dir", "Dir/"}) {
    std::string page;
    EXPECT_EQ(ReadPage(name, &page), SVC_NOT_FOUND) << name;
  }
}

TEST_F(HelpTest, EachReadReplacesThePageOfTheHandle) {
  fs::create_directories(folder_.path() / "src");
  WriteFile(folder_.path() / "src/one.htm", "first page");
  WriteFile(folder_.path() / "src/two.htm", "second");
  ASSERT_EQ(Pack("src"), SVC_OK);

  SVC_HANDLE help = 0;
  ASSERT_EQ(Open(SVC_OPEN_READ, &help), SVC_OK);
  uint32_t length = 0;
  void* buffer = nullptr;
  // Asking for "one.htm" twice covers a repeated read on the same handle. The bytes are compared
  // within the loop because the next read replaces them.
  for (const char* name : {"one.htm", "one.htm", "two.htm"}) {
    ASSERT_EQ(SvcReadHelp(help, name, &length, &buffer), SVC_OK) << name;
    EXPECT_EQ(std::string(static_cast<char*>(buffer), length),
              ReadFile(folder_.path() / "src" / name));
  }
  // A miss also takes the earlier page away: the buffer comes back null and not as the page read
  // before.
  EXPECT_EQ(SvcReadHelp(help, "none.htm", &length, &buffer), SVC_NOT_FOUND);
  EXPECT_EQ(buffer, nullptr);
  ASSERT_EQ(SvcReadHelp(help, "one.htm", &length, &buffer), SVC_OK);
  EXPECT_EQ(SvcReleaseHelpBuffer(help), SVC_OK);
  // By now there is nothing left to release, and the call still has to succeed.
  EXPECT_EQ(SvcReleaseHelpBuffer(help), SVC_OK);
  EXPECT_EQ(SvcCloseHelp(help), SVC_OK);
  EXPECT_NE(SvcReadHelp(help, "one.htm", &length, &buffer), SVC_OK) << "closed handle";
  // A closed handle is refused by a second close, while the handle 0 on the next line counts as
  // nothing to close and succeeds.
  EXPECT_NE(SvcCloseHelp(help), SVC_OK);
  EXPECT_EQ(SvcCloseHelp(0), SVC_OK);
}

TEST_F(HelpTest, OpeningMissingFilesLeavesNothing) {
  // Starts nonzero so that the zero checked below must have been written by the failed open.
  SVC_HANDLE help = 5;
  EXPECT_NE(Open(SVC_OPEN_READ, &help), SVC_OK);
  EXPECT_EQ(help, 0u);
  // Now the data file can be opened and only the directory file is absent; if the data file stayed
  // open, the count in TearDown would show it.
  WriteFile(DataPath(), "");
  EXPECT_NE(Open(SVC_OPEN_READ, &help), SVC_OK) << "directory file missing";
  EXPECT_EQ(help, 0u);
}

TEST_F(HelpTest, NamesOfSixtyFourBytesAreNotPacked) {
  // The name field holds 64 bytes including the terminator, and "d/" takes two of them, which
  // leaves 64 - 1 - 2 = 61 characters. The "x" added further down makes the whole name 64 long,
  // with no room for the terminator.
  const std::string fits(SVC_HELP_NAME_BYTES - 1 - 2, 'n');
  fs::create_directories(folder_.path() / "ok/d");
  WriteFile(folder_.path() / "ok/d" / fits, "fits");
  ASSERT_EQ(Pack("ok"), SVC_OK);
  std::string page;
  EXPECT_EQ(ReadPage("d/" + fits, &page), SVC_OK);
  EXPECT_EQ(page, "fits");

  fs::create_directories(folder_.path() / "long/d");
  WriteFile(folder_.path() / "long/d" / (fits + "x"), "too long");
  EXPECT_EQ(Pack("long"), SVC_BUFFER_TOO_SMALL);
}

TEST_F(HelpTest, EveryTruncationIsRefused) {
  // Part of the page hardly compresses and part is one long run, so the cuts fall in both kinds of
  // compressed data.
  const std::string page = Binary(200, 11) + std::string(300, 'r');
  fs::create_directories(folder_.path() / "src");
  WriteFile(folder_.path() / "src/page.htm", page);
  ASSERT_EQ(Pack("src"), SVC_OK);
  const std::string data = ReadFile(DataPath());
  const std::string directory = ReadFile(DirectoryPath());
  ASSERT_EQ(directory.size(), SVC_HELP_ENTRY_BYTES);

  // The directory file stays whole here and so promises more bytes than the shortened data file
  // has, down to a cut at 0.
  for (size_t cut = 0; cut < data.size(); ++cut) {
    WriteFile(DataPath(), data.substr(0, cut));
    std::string read;
    ASSERT_EQ(ReadPage("page.htm", &read), SVC_SHORT_READ) << "data cut at " << cut;
  }
  WriteFile(DataPath(), data);
  for (size_t cut = 0; cut < directory.size(); ++cut) {
    WriteFile(DirectoryPath(), directory.substr(0, cut));
    std::string read;
    // An empty directory file is a valid archive without pages, so the page is not found and
    // unpacking succeeds. Cuts at 1 to 83 leave part of an entry and are refused.
    ASSERT_EQ(ReadPage("page.htm", &read), cut == 0 ? SVC_NOT_FOUND : SVC_SHORT_READ)
        << "directory cut at " << cut;
    ASSERT_EQ(Unpack("out"), cut == 0 ? SVC_OK : SVC_SHORT_READ) << "directory cut at " << cut;
  }
}

struct DamageCase {
  const char* what;
  Entry entry;
  // Expected from reading the page and from unpacking alike.
  uint32_t status;
};

class HelpDamageTest : public HelpTest, public ::testing::WithParamInterface<DamageCase> {};

// The page "abcabcabcabc..." of 60 bytes, stored at data offset 4 behind 4 other bytes.
constexpr uint32_t kPageLength = 60;

TEST_P(HelpDamageTest, DamagedEntriesAreRefusedByReadAndUnpack) {
  std::string text;
  while (text.size() < kPageLength) text += "abc";
  // With four foreign bytes in front, a data offset of 3 misses the block by one byte and yet
  // stays inside the file, so the damage has to be found in the data itself.
  Bytes data = ToBytes("ZZZZ");
  Bytes block = Compress(ToBytes(text));
  data.insert(data.end(), block.begin(), block.end());
  Entry entry = GetParam().entry;
  if (entry.compressedLength == 0) entry.compressedLength = static_cast<uint32_t>(block.size());
  WriteArchive(data, Encode({entry}));

  std::string page;
  // Asks for at most 63 characters, the longest name that can be stored with a terminator. The
  // unterminated case thus asks for 63 "p" and still expects damage, not a miss.
  EXPECT_EQ(ReadPage(entry.name.substr(0, 63), &page), GetParam().status) << GetParam().what;
  if (GetParam().status == SVC_OK) {
    EXPECT_EQ(page, text);
  }
  EXPECT_EQ(Unpack("out"), GetParam().status) << GetParam().what;
  bool unpacked = fs::exists(folder_.path() / "out" / "p.htm");
  EXPECT_EQ(unpacked, GetParam().status == SVC_OK) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, HelpDamageTest,
    ::testing::Values(
        DamageCase{"sound", {"p.htm", 0, kPageLength, 0, 0, 4}, SVC_OK},
        DamageCase{"name without terminator",
                   {std::string(64, 'p'), 0, kPageLength, 0, 0, 4},
                   SVC_DAMAGED},
        DamageCase{"unknown kind", {"p.htm", 1, kPageLength, 0, 0, 4}, SVC_DAMAGED},
        DamageCase{"own offset elsewhere", {"p.htm", 0, kPageLength, 0, 84, 4}, SVC_DAMAGED},
        DamageCase{
            "page longer than recorded", {"p.htm", 0, kPageLength - 1, 0, 0, 4}, SVC_DAMAGED},
        DamageCase{
            "page shorter than recorded", {"p.htm", 0, kPageLength + 1, 0, 0, 4}, SVC_DAMAGED},
        DamageCase{"length no block can yield", {"p.htm", 0, 0xFFFFFFF0u, 0, 0, 4}, SVC_DAMAGED},
        DamageCase{"data offset off the block", {"p.htm", 0, kPageLength, 0, 0, 3}, SVC_DAMAGED},
        DamageCase{
            "data beyond the file", {"p.htm", 0, kPageLength, 0, 0, 0xFFFFFFF0u}, SVC_SHORT_READ},
        DamageCase{"compressed length beyond the file",
                   {"p.htm", 0, kPageLength, 0x7FFFFFFF, 0, 4},
                   SVC_SHORT_READ}),
    [](const ::testing::TestParamInfo<DamageCase>& info) {
      // Test names may hold only letters, digits and underscores, so the spaces of the description
      // are replaced.
      std::string name = info.param.what;
      for (char& c : name) {
        if (c == ' ') c = '_';
      }
      return name;
    });

// Each bad name is tried as a page and as a directory, behind a sound entry. "a/.." is refused
// although it would resolve to the target itself, and the backslash name shows that a backslash
// counts as a separator too.
TEST_F(HelpTest, StoredNamesLeadingOutOfTheTargetAreRefused) {
  Bytes block = Compress(ToBytes("escaped"));
  auto clen = static_cast<uint32_t>(block.size());
  for (const char* name : {"/tmp/escaped.htm", "../escaped.htm", "a/../../escaped.htm", "a/..",
                           "..", "a\\..\\..\\escaped.htm", ""}) {
    for (uint32_t kind : {SVC_HELP_KIND_FILE, SVC_HELP_KIND_DIRECTORY}) {
      uint32_t length = kind == SVC_HELP_KIND_FILE ? 7 : 0;
      // Kind, lengths and offsets of the second entry are valid, and it shares the block of the
      // first, so the name is the one thing left to refuse.
      WriteArchive(block, Encode({{"fine.htm", 0, 7, clen, 0, 0},
                                  {name, kind, length, kind == 0 ? clen : 0, 84, 0}}));
      // The target lies two levels down, so "../escaped.htm" would land in "target", still inside
      // the test folder, where the count of names below would reveal it.
      EXPECT_EQ(Unpack("target/inner"), SVC_BAD_ARGUMENT) << name << " kind " << kind;
    }
  }
  EXPECT_EQ(ReadFile(folder_ / "target/inner/fine.htm"), "escaped");
  EXPECT_EQ(Tree(folder_.path()).size(), 5u) << "set.hlp, set.hid, target, inner, fine.htm";
}

TEST_F(HelpTest, EmptyArchiveUnpacksToAnEmptyTarget) {
  fs::create_directories(folder_.path() / "src");
  ASSERT_EQ(Pack("src"), SVC_OK);
  EXPECT_EQ(ReadFile(DirectoryPath()), "");
  EXPECT_EQ(ReadFile(DataPath()), "");
  // Neither "a" nor "a/b" exists yet: unpacking creates the target with its parents even when
  // there is nothing to put in it.
  ASSERT_EQ(Unpack("a/b"), SVC_OK);
  EXPECT_TRUE(fs::is_directory(folder_.path() / "a/b"));
  EXPECT_TRUE(fs::is_empty(folder_.path() / "a/b"));
}

TEST_F(HelpTest, PackingNeedsAnExistingDirectory) {
  SVC_HANDLE help = 0;
  ASSERT_EQ(Open(kCreate, &help), SVC_OK);
  EXPECT_NE(SvcPackHelp(help, (folder_ / "missing").c_str()), SVC_OK);
  WriteFile(folder_.path() / "plain", "not a directory");
  // The same handle is used again after the first refusal, and it still has to close normally
  // after both.
  EXPECT_EQ(SvcPackHelp(help, (folder_ / "plain").c_str()), SVC_OS_NOT_DIRECTORY);
  EXPECT_EQ(SvcCloseHelp(help), SVC_OK);
}

}  // namespace
