// The EDB run's records byte for byte, and the rules on names, log numbers, targets and the
// transfer size.
#include "edbfmt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Encoders, decoders and name rules are checked against fixed byte tables and rows of cases. A
// golden test encodes a header, compares it, decodes the golden bytes, encodes the result again
// and then expects each shorter length to be refused. A refusal test has the encoder write a bad
// field and expects the decoder to answer 3136. Hex and List only build input bytes, and the tests
// share no state, so each can run alone.
std::vector<uint8_t> Hex(const std::vector<int>& values) {
  return std::vector<uint8_t>(values.begin(), values.end());
}

// A UTF-16 little-endian list of (type, path) entries, each terminated, ending in `end`.
std::vector<uint8_t> List(const std::vector<std::pair<char16_t, std::u16string>>& entries,
                          bool end = true) {
  std::vector<uint8_t> out;
  // Mask and shift work on the value, so the low byte comes first whatever the host's byte order.
  auto unit = [&](char16_t u) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (const auto& [type, path] : entries) {
    unit(type);
    for (char16_t u : path) unit(u);
    unit(0);
  }
  if (end) unit(0);
  return out;
}

TEST(EdbRecords, BackupHeaderGoldenBytes) {
  const EDB_BACKUP_HEADER header{EDB_BACKUP_SIGNATURE, EDB_VERSION, 2, 1816, 6};
  const std::vector<uint8_t> golden =
      Hex({0xFF, 0x42, 0x41, 0x4B, 3, 0, 0, 0, 2, 0, 0, 0, 0x18, 0x07, 0, 0, 6, 0, 0, 0});
  std::vector<uint8_t> bytes(EDB_BACKUP_HEADER_SIZE);
  EdbEncodeBackupHeader(header, bytes.data());
  EXPECT_EQ(bytes, golden);
  EDB_BACKUP_HEADER back{};
  ASSERT_EQ(EdbDecodeBackupHeader(golden.data(), golden.size(), &back), 0u);
  // Encoding the decoded header again covers all its fields at once: one that the decoder dropped
  // or misplaced would change these bytes.
  std::vector<uint8_t> again(EDB_BACKUP_HEADER_SIZE);
  EdbEncodeBackupHeader(back, again.data());
  EXPECT_EQ(again, golden);
  EXPECT_EQ(back.databaseCount, 2u);
  EXPECT_EQ(back.callerValue, 1816u);
  for (size_t cut = 0; cut < golden.size(); ++cut)
    EXPECT_EQ(EdbDecodeBackupHeader(golden.data(), cut, &back), 3136u) << cut;
}

TEST(EdbRecords, BackupHeaderRefusals) {
  // The first two rows hold the accepted ends, 0 and 65536. After them 65538 is just past the
  // limit, 7 is odd and 0xFFFFFFFE is even but far too large. The signature rows keep blockBytes
  // at 0, so only the signature can cause their refusal; a file header's signature is no better
  // than a wrong one here.
  struct Case {
    uint32_t signature;
    uint32_t blockBytes;
    uint32_t status;
  } const cases[] = {
      {EDB_BACKUP_SIGNATURE, 0, 0},
      {EDB_BACKUP_SIGNATURE, 65536, 0},
      {EDB_BACKUP_SIGNATURE, 65538, 3136},
      {EDB_BACKUP_SIGNATURE, 7, 3136},
      {EDB_BACKUP_SIGNATURE, 0xFFFFFFFE, 3136},
      {0x4B4142FE, 0, 3136},
      {EDB_FILE_SIGNATURE, 0, 3136},
  };
  for (const Case& c : cases) {
    uint8_t bytes[EDB_BACKUP_HEADER_SIZE];
    EdbEncodeBackupHeader({c.signature, EDB_VERSION, 0, 0, c.blockBytes}, bytes);
    EDB_BACKUP_HEADER back{};
    EXPECT_EQ(EdbDecodeBackupHeader(bytes, sizeof bytes, &back), c.status)
        << std::hex << c.signature << " " << c.blockBytes;
  }
}

TEST(EdbRecords, FileHeaderGoldenBytes) {
  const EDB_FILE_HEADER header{EDB_FILE_SIGNATURE, 0x0000000123456789ull, 0x41, 26};
  const std::vector<uint8_t> golden =
      Hex({0xFF, 0x46, 0x49, 0x4C, 0x89, 0x67, 0x45, 0x23, 0x01, 0, 0,
           0,    0x41, 0,    0,    0,    0,    26,   0,    0,    0});
  std::vector<uint8_t> bytes(EDB_FILE_HEADER_SIZE);
  EdbEncodeFileHeader(header, bytes.data());
  EXPECT_EQ(bytes, golden);
  EDB_FILE_HEADER back{};
  ASSERT_EQ(EdbDecodeFileHeader(golden.data(), golden.size(), &back), 0u);
  std::vector<uint8_t> again(EDB_FILE_HEADER_SIZE);
  EdbEncodeFileHeader(back, again.data());
  EXPECT_EQ(again, golden);
  // The value needs 33 bits; a decoder that kept only the low half would give 0x23456789.
  EXPECT_EQ(back.fileSize, 0x123456789ull);
  EXPECT_EQ(back.type, 0x41);
  for (size_t cut = 0; cut < golden.size(); ++cut)
    EXPECT_EQ(EdbDecodeFileHeader(golden.data(), cut, &back), 3136u) << cut;
}

TEST(EdbRecords, FileHeaderRefusals) {
  // A name's size counts its terminator and is even. The least is 4, one character and the
  // terminator; the most is 8194, which is (4096 + 1) * 2. So 2 would be an empty name, 5 is odd
  // and 8196 is one character too long. The reserved-byte and signature rows use a valid 10, which
  // leaves one cause for each refusal.
  struct Case {
    uint32_t signature;
    uint32_t nameBytes;
    int reservedAt;  // -1: reserved bytes zero
    uint32_t status;
  } const cases[] = {
      {EDB_FILE_SIGNATURE, 4, -1, 0},
      {EDB_FILE_SIGNATURE, 8194, -1, 0},
      {EDB_FILE_SIGNATURE, 2, -1, 3136},
      {EDB_FILE_SIGNATURE, 0, -1, 3136},
      {EDB_FILE_SIGNATURE, 5, -1, 3136},
      {EDB_FILE_SIGNATURE, 8196, -1, 3136},
      {EDB_FILE_SIGNATURE, 0xFFFFFFFE, -1, 3136},
      {EDB_FILE_SIGNATURE, 10, 14, 3136},
      {EDB_FILE_SIGNATURE, 10, 16, 3136},
      {EDB_BACKUP_SIGNATURE, 10, -1, 3136},
  };
  for (const Case& c : cases) {
    uint8_t bytes[EDB_FILE_HEADER_SIZE];
    EdbEncodeFileHeader({c.signature, 5, 0x21, c.nameBytes}, bytes);
    // Set after encoding, because the four header fields given to the encoder include no reserved
    // bytes.
    if (c.reservedAt >= 0) bytes[c.reservedAt] = 1;
    EDB_FILE_HEADER back{};
    EXPECT_EQ(EdbDecodeFileHeader(bytes, sizeof bytes, &back), c.status)
        << std::hex << c.signature << " " << std::dec << c.nameBytes << " " << c.reservedAt;
  }
}

TEST(EdbRecords, LogHeaderGoldenBytes) {
  const std::vector<uint8_t> golden = Hex({0xFF, 0x4C, 0x4F, 0x47, 3, 0, 0, 0});
  std::vector<uint8_t> bytes(EDB_LOG_HEADER_SIZE);
  EdbEncodeLogHeader({EDB_LOG_SIGNATURE, 3}, bytes.data());
  EXPECT_EQ(bytes, golden);
  EDB_LOG_HEADER back{};
  ASSERT_EQ(EdbDecodeLogHeader(golden.data(), golden.size(), &back), 0u);
  EXPECT_EQ(back.logCount, 3u);
  std::vector<uint8_t> again(EDB_LOG_HEADER_SIZE);
  EdbEncodeLogHeader(back, again.data());
  EXPECT_EQ(again, golden);
  for (size_t cut = 0; cut < golden.size(); ++cut)
    EXPECT_EQ(EdbDecodeLogHeader(golden.data(), cut, &back), 3136u) << cut;
}

TEST(EdbLists, EntriesUpToTheEmptyOneOrTheEnd) {
  std::vector<EDB_ENTRY> entries;
  const std::vector<uint8_t> two = List({{0x82, u"C:\\logs"}, {0x83, u"C:\\chk"}});
  ASSERT_EQ(EdbParseList(two.data(), two.size(), &entries), 0u);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].type, 0x82);
  EXPECT_EQ(entries[0].path, u"C:\\logs");
  EXPECT_EQ(entries[1].path, u"C:\\chk");
  // Without the closing empty entry the list's end ends it; after it nothing more is read.
  const std::vector<uint8_t> open = List({{0x41, u"a"}}, false);
  ASSERT_EQ(EdbParseList(open.data(), open.size(), &entries), 0u);
  // The vector held two entries before this parse, so a count of one also shows that old entries
  // are replaced, not added to.
  EXPECT_EQ(entries.size(), 1u);
  std::vector<uint8_t> trailing = List({{0x41, u"a"}});
  const std::vector<uint8_t> more = List({{0x42, u"b"}});
  trailing.insert(trailing.end(), more.begin(), more.end());
  ASSERT_EQ(EdbParseList(trailing.data(), trailing.size(), &entries), 0u);
  EXPECT_EQ(entries.size(), 1u);
  // A null pointer with size 0 is a valid empty list and clears the earlier entries.
  ASSERT_EQ(EdbParseList(nullptr, 0, &entries), 0u);
  EXPECT_TRUE(entries.empty());
}

TEST(EdbLists, MalformedListsRefused) {
  const std::vector<uint8_t> good = List({{0x82, u"C:\\logs"}}, false);
  std::vector<EDB_ENTRY> entries;
  // Every cut inside the entry leaves its path unterminated, or its size odd.
  for (size_t cut = 1; cut < good.size(); ++cut)
    EXPECT_EQ(EdbParseList(good.data(), cut, &entries), 3136u) << cut;
  // A type followed at once by a terminator is a malformed entry, not the end of the list; the end
  // is a zero in the type's place.
  const std::vector<uint8_t> empty = List({{0x82, u""}});
  EXPECT_EQ(EdbParseList(empty.data(), empty.size(), &entries), 3136u);
  const std::vector<uint8_t> longest = List({{0x82, std::u16string(4096, u'a')}});
  EXPECT_EQ(EdbParseList(longest.data(), longest.size(), &entries), 0u);
  const std::vector<uint8_t> tooLong = List({{0x82, std::u16string(4097, u'a')}});
  EXPECT_EQ(EdbParseList(tooLong.data(), tooLong.size(), &entries), 3136u);
}

TEST(EdbLists, NamesTerminatedAtTheirEnd) {
  std::u16string path;
  const std::vector<uint8_t> name = EdbNameBytes(u"C:\\ntds\\ntds.dit");
  // 16 characters and the terminator, two bytes each.
  EXPECT_EQ(name.size(), 34u);
  ASSERT_EQ(EdbParseName(name.data(), name.size(), &path), 0u);
  EXPECT_EQ(path, u"C:\\ntds\\ntds.dit");
  // Missing terminator, a terminator early, odd or too small sizes.
  EXPECT_EQ(EdbParseName(name.data(), name.size() - 2, &path), 3136u);
  std::vector<uint8_t> early = name;
  // Zeroes the third character, so a terminator stands inside the name while the one at its end is
  // still there.
  early[4] = early[5] = 0;
  EXPECT_EQ(EdbParseName(early.data(), early.size(), &path), 3136u);
  EXPECT_EQ(EdbParseName(name.data(), name.size() - 1, &path), 3136u);
  // The empty name is a lone terminator of 2 bytes, refused just as a file header with nameBytes 2
  // is.
  const std::vector<uint8_t> none = EdbNameBytes(u"");
  EXPECT_EQ(EdbParseName(none.data(), none.size(), &path), 3136u);
}

TEST(EdbNames, LogNumbers) {
  // Digits are hexadecimal, so 0000A is 10, and the case of prefix and extension does not matter.
  // Five and eight digits pass; nine would not fit 32 bits. Other rows fail for having no digits,
  // a G among them, another extension or a letter before the prefix. 0xFFFFFFFF is a valid number,
  // so it can't serve as a mark for "not a log".
  struct Case {
    const char16_t* path;
    bool log;
    uint32_t number;
  } const cases[] = {
      {u"EDB0000A.log", true, 10},
      {u"C:\\WINNT\\NTDS\\edb00001.LOG", true, 1},
      {u"C:\\x\\EDB12345678.log", true, 0x12345678},
      {u"EDBFFFFFFFF.log", true, 0xFFFFFFFF},
      {u"EDB123456789.log", false, 0},
      {u"edb.chk", false, 0},
      {u"edb.log", false, 0},
      {u"EDB0001.jrs", false, 0},
      {u"res1.log", false, 0},
      {u"EDB00G1.log", false, 0},
      {u"XEDB00001.log", false, 0},
  };
  for (const Case& c : cases) {
    // A marker that no row uses as its number: a refused path must leave the caller's variable at
    // 7.
    uint32_t number = 7;
    EXPECT_EQ(EdbLogNumber(c.path, &number), c.log) << EdbTraceText(c.path);
    EXPECT_EQ(number, c.log ? c.number : 7u) << EdbTraceText(c.path);
  }
}

TEST(EdbNames, SplitAtTheLastSeparator) {
  const EDB_PATH_PARTS parts = EdbSplitPath(u"C:\\WINNT\\NTDS\\EDB00002.log");
  // The directory loses its closing separator while the extension keeps its dot, so joining the
  // parts again needs a separator after a non-empty directory.
  EXPECT_EQ(parts.directory, u"C:\\WINNT\\NTDS");
  EXPECT_EQ(parts.name, u"EDB00002");
  EXPECT_EQ(parts.extension, u".log");
  const EDB_PATH_PARTS bare = EdbSplitPath(u"ntds");
  EXPECT_EQ(bare.directory, u"");
  EXPECT_EQ(bare.name, u"ntds");
  EXPECT_EQ(bare.extension, u"");
}

TEST(EdbNames, LocalTargets) {
  struct Case {
    const char16_t* target;
    uint32_t status;
    const char16_t* local;
  } const cases[] = {
      {u"\\\\server\\d$\\ntds\\ntds.dit", 0, u"d:\\ntds\\ntds.dit"},
      {u"\\\\DC1\\C$\\WINNT\\NTDS", 0, u"C:\\WINNT\\NTDS"},
      {u"C:\\WINNT\\NTDS\\ntds.dit", 0, u"C:\\WINNT\\NTDS\\ntds.dit"},
      {u"\\\\server", 3136, nullptr},
      {u"\\\\server\\share\\ntds.dit", 3136, nullptr},
      {u"\\\\server\\d$", 3136, nullptr},
      {u"\\\\server\\d$\\", 3136, nullptr},
      {u"\\\\server\\dd$\\x", 3136, nullptr},
      {u"\\\\server\\1$\\x", 3136, nullptr},
      {u"\\\\?\\C:\\x", 3136, nullptr},
      {u"\\\\\\d$\\x", 3136, nullptr},
      {u"C:\\restore\\..\\WINNT\\ntds.dit", 3136, nullptr},
      {u"\\\\DC1\\c$\\..\\x", 3136, nullptr},
      {u"C:\\restore\\.\\ntds.dit", 3136, nullptr},
      {u"C:\\restore\\..ntds.dit", 0, u"C:\\restore\\..ntds.dit"},
  };
  for (const Case& c : cases) {
    std::u16string local;
    EXPECT_EQ(EdbLocalTarget(c.target, &local), c.status) << EdbTraceText(c.target);
    // For refused targets the rows fix only the status, not what is left in local.
    if (c.local != nullptr) {
      EXPECT_EQ(local, c.local);
    }
  }
}

TEST(EdbNames, TransferSizes) {
  // Kilobytes round down to a multiple of 4 and stay between 4 KiB and 1 MiB. So 7 gives 4 KiB,
  // 1023 gives 1020 KiB, 0 is raised to 4 KiB, and 1030 and 0xFFFFFFFF both stop at 1 MiB.
  struct Case {
    uint32_t kib;
    uint32_t bytes;
  } const cases[] = {{0, 4096},       {2, 4096},       {3, 4096},
                     {4, 4096},       {7, 4096},       {1023, 1020 * 1024},
                     {1024, 1 << 20}, {1030, 1 << 20}, {0xFFFFFFFF, 1 << 20}};
  for (const Case& c : cases) EXPECT_EQ(EdbTransferBytes(c.kib), c.bytes) << c.kib;
}

}  // namespace
