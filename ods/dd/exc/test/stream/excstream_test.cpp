// The Exchange stream records: golden bytes laid out from the offset tables apart from the
// codec, a decode that encodes back to the same bytes, every other length refused, and each
// field read only within itself (names terminated inside, counts equal to the names present).
#include "excstream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::string_literals;

// Writes the lowest byte first whatever the host's byte order, so 0x544E43FF becomes FF 43 4E 54.
// There is no bounds check: the caller must leave four bytes from `at`.
void Put32(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Writes no terminator. The callers' buffers start out zero, and the text must end before its
// field does for a zero unit to follow.
void Put16Text(Bytes& bytes, size_t at, const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    bytes[at + 2 * i] = static_cast<uint8_t>(text[i]);
    bytes[at + 2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
}

// Names packed from `at`, each followed by a zero unit.
void PutNames(Bytes& bytes, size_t at, const std::vector<std::u16string>& names) {
  // Moves on by the name and its zero unit, two bytes each: after "db" the next name starts 6
  // bytes later.
  for (const std::u16string& name : names) {
    Put16Text(bytes, at, name);
    at += 2 * (name.size() + 1);
  }
}

// Every length from 0 to twice the record's size but its own is refused.
template <typename Decode>
void ExpectOnlyItsLength(const Bytes& record, Decode decode) {
  // The buffer is extended by seven bytes so that the oversized lengths still point at memory that
  // exists. For a 32-byte record the loop tries 0 to 39 without 32, and the record's own content
  // stays valid, so only the length can cause the refusal.
  Bytes longer = record;
  longer.resize(record.size() + 7, 0);
  for (size_t size = 0; size <= longer.size(); ++size) {
    if (size == record.size()) continue;
    EXPECT_EQ(decode(longer.data(), static_cast<uint32_t>(size)), EXC_STATUS_BAD_STREAM)
        << "length " << size;
  }
}

// ---- Count header ----

TEST(ExcCountHeader, GoldenBytesDecodeAndEncodeBack) {
  // Fields end at offset 16 and the remaining 16 bytes are zero. Comparing the encoder's output
  // with these bytes therefore covers the unused part as well.
  Bytes golden(32, 0);
  Put32(golden, 0, 0x544E43FF);
  Put32(golden, 4, 3);
  Put32(golden, 8, 6249);
  Put32(golden, 12, 2);
  EXPECT_EQ((Bytes{golden.begin(), golden.begin() + 4}), (Bytes{0xFF, 'C', 'N', 'T'}));

  EXC_COUNT_HEADER header;
  ASSERT_EQ(ExcDecodeCountHeader(golden.data(), 32, &header), 0u);
  EXPECT_EQ(header.version, 3u);
  EXPECT_EQ(header.build, 6249u);
  EXPECT_EQ(header.count, 2u);
  // Filled with a non-zero pattern so that any byte the encoder leaves unwritten shows up as a
  // difference. The other encode-back tests do the same.
  Bytes encoded(32, 0xAA);
  ASSERT_EQ(ExcEncodeCountHeader(header, encoded.data()), 0u);
  EXPECT_EQ(encoded, golden);

  ExpectOnlyItsLength(golden, [](const uint8_t* bytes, uint32_t size) {
    EXC_COUNT_HEADER out;
    return ExcDecodeCountHeader(bytes, size, &out);
  });
  for (const uint32_t signature :
       {uint32_t{EXC_SIG_BACKUP}, uint32_t{EXC_SIG_FILE}, uint32_t{EXC_SIG_MTA}, 0u}) {
    Bytes wrong = golden;
    Put32(wrong, 0, signature);
    EXPECT_EQ(ExcDecodeCountHeader(wrong.data(), 32, &header), EXC_STATUS_BAD_STREAM);
  }
}

// ---- Exchange backup header, both forms ----

struct BackupForm {
  // The offsets follow from one another: the list starts at 24, the display name right behind it,
  // and each of the three texts takes 522 bytes. For the current form that is 24 + 65,536 =
  // 65,560, then 66,082, 66,604 and the end at 67,126; for format 1 it is 4,184, 4,706, 5,228 and
  // 5,750.
  uint32_t format;
  size_t bytes;
  size_t listBytes;
  size_t displayAt, groupAt, guidAt;
};
// The current form must stay first, since FieldsReadOnlyWithinThemselves picks it by index.
constexpr BackupForm kForms[] = {
    {EXC_FORMAT_CURRENT, 67126, 65536, 65560, 66082, 66604},
    {EXC_FORMAT_V1, 5750, 4160, 4184, 4706, 5228},
};

EXC_BACKUP_HEADER SampleBackup() {
  EXC_BACKUP_HEADER header;
  header.databaseCount = 2;
  header.classId = 1603;
  header.kind = EXC_KIND_FULL;
  header.files = {u"C:\\Exchsrvr\\mdbdata\\priv1.edb", u"C:\\Exchsrvr\\mdbdata\\priv1.stm"};
  header.displayName = u"Mailbox Store (SERVER)";
  header.storageGroup = u"First Storage Group";
  header.guidText = u"00112233445566778899AABBCCDDEEFF";
  return header;
}

// Writes the record from the offsets alone, without the codec, so that an error shared by encoder
// and decoder cannot hide. The file count is taken from the list, while version and databaseCount
// are copied from the header as they stand.
Bytes GoldenBackup(const BackupForm& form, const EXC_BACKUP_HEADER& header) {
  Bytes golden(form.bytes, 0);
  Put32(golden, 0, 0x4B4142FF);
  Put32(golden, 4, header.version);
  Put32(golden, 8, static_cast<uint32_t>(header.files.size()));
  Put32(golden, 12, header.databaseCount);
  Put32(golden, 16, header.classId);
  Put32(golden, 20, header.kind);
  PutNames(golden, 24, header.files);
  Put16Text(golden, form.displayAt, header.displayName);
  Put16Text(golden, form.groupAt, header.storageGroup);
  Put16Text(golden, form.guidAt, header.guidText);
  return golden;
}

// Decoding the hand-laid bytes and encoding the result must give the same bytes. Fields not
// compared one by one, such as version and classId, are still covered by that last comparison.
TEST(ExcBackupHeader, GoldenBytesOfBothFormsDecodeAndEncodeBack) {
  for (const BackupForm& form : kForms) {
    SCOPED_TRACE(form.bytes);
    const EXC_BACKUP_HEADER sample = SampleBackup();
    const Bytes golden = GoldenBackup(form, sample);
    EXC_BACKUP_HEADER header;
    ASSERT_EQ(ExcDecodeBackupHeader(golden.data(), static_cast<uint32_t>(golden.size()),
                                    form.format, &header),
              0u);
    EXPECT_EQ(header.files, sample.files);
    EXPECT_EQ(header.displayName, sample.displayName);
    EXPECT_EQ(header.storageGroup, sample.storageGroup);
    EXPECT_EQ(header.guidText, sample.guidText);
    EXPECT_EQ(header.databaseCount, 2u);
    EXPECT_EQ(header.kind, 1u);
    Bytes encoded(form.bytes, 0xAA);
    ASSERT_EQ(ExcEncodeBackupHeader(header, form.format, encoded.data()), 0u);
    EXPECT_EQ(encoded, golden);

    ExpectOnlyItsLength(golden, [&](const uint8_t* bytes, uint32_t size) {
      EXC_BACKUP_HEADER out;
      return ExcDecodeBackupHeader(bytes, size, form.format, &out);
    });
  }
}

// Covers both ends of the file list: a count of zero with an all-zero list, and a list without one
// spare byte.
TEST(ExcBackupHeader, ALogsOnlyHeaderWithoutFilesAndOneFillingItsListBothRoundTrip) {
  for (const BackupForm& form : kForms) {
    EXC_BACKUP_HEADER header = SampleBackup();
    header.kind = EXC_KIND_LOGS;
    header.files.clear();
    Bytes encoded(form.bytes, 0);
    ASSERT_EQ(ExcEncodeBackupHeader(header, form.format, encoded.data()), 0u);
    EXPECT_EQ(encoded, GoldenBackup(form, header));
    // One name whose terminator takes the list's last two bytes.
    header.files = {std::u16string(form.listBytes / 2 - 1, u'x')};
    // For format 1 the name has 4,160 / 2 - 1 = 2,079 units, and its terminator makes 2,080 units
    // or 4,160 bytes; for the current form it is 32,767 units and the terminator. One unit more is
    // refused in the test of texts that do not fit.
    ASSERT_EQ(ExcEncodeBackupHeader(header, form.format, encoded.data()), 0u);
    EXC_BACKUP_HEADER back;
    ASSERT_EQ(ExcDecodeBackupHeader(encoded.data(), static_cast<uint32_t>(form.bytes), form.format,
                                    &back),
              0u);
    EXPECT_EQ(back.files, header.files);
  }
}

// Each case breaks one field of an otherwise valid record, so the refusal can be traced to that
// field.
TEST(ExcBackupHeader, FieldsReadOnlyWithinThemselves) {
  const BackupForm& form = kForms[0];
  const Bytes golden = GoldenBackup(form, SampleBackup());
  struct Case {
    const char* what;
    // A plain function pointer takes only lambdas without captures, which is why the form is
    // passed as an argument.
    void (*edit)(Bytes&, const BackupForm&);
  };
  const Case cases[] = {
      {"wrong signature", [](Bytes& b, const BackupForm&) { Put32(b, 0, 0x4C4946FF); }},
      {"count above the names", [](Bytes& b, const BackupForm&) { Put32(b, 8, 3); }},
      {"count the list cannot hold", [](Bytes& b, const BackupForm&) { Put32(b, 8, 0xFFFFFFFF); }},
      {"kind 0", [](Bytes& b, const BackupForm&) { Put32(b, 20, 0); }},
      {"kind 3", [](Bytes& b, const BackupForm&) { Put32(b, 20, 3); }},
      {"list name running to the list's end",
       [](Bytes& b, const BackupForm& f) {
         // Counts one name and fills the whole list with non-zero bytes. A zero unit does exist
         // further on, behind the display name, so a decoder that searched past the list would
         // find an end and accept the record. The three text cases work the same way, each over
         // its full 522 bytes.
         Put32(b, 8, 1);
         std::memset(b.data() + 24, 'x', f.listBytes);
       }},
      {"display name not terminated",
       [](Bytes& b, const BackupForm& f) { std::memset(b.data() + f.displayAt, 'x', 522); }},
      {"storage-group name not terminated",
       [](Bytes& b, const BackupForm& f) { std::memset(b.data() + f.groupAt, 'x', 522); }},
      {"GUID text not terminated",
       [](Bytes& b, const BackupForm& f) { std::memset(b.data() + f.guidAt, 'x', 522); }},
  };
  for (const Case& c : cases) {
    Bytes edited = golden;
    c.edit(edited, form);
    EXC_BACKUP_HEADER header;
    // A refused record must leave the caller's header as it was, so the decoder may not fill it
    // field by field before all checks have passed.
    header.displayName = u"kept";
    EXPECT_EQ(ExcDecodeBackupHeader(edited.data(), static_cast<uint32_t>(edited.size()),
                                    form.format, &header),
              EXC_STATUS_BAD_STREAM)
        << c.what;
    EXPECT_EQ(header.displayName, u"kept") << c.what;
  }
  // Fewer names counted than present: the rest of the list carries no meaning.
  Bytes fewer = golden;
  // The list still holds two names, but the count decides: one is returned and the second is
  // ignored without an error. The reverse, a count above the names present, is refused.
  Put32(fewer, 8, 1);
  EXC_BACKUP_HEADER header;
  ASSERT_EQ(ExcDecodeBackupHeader(fewer.data(), static_cast<uint32_t>(fewer.size()), form.format,
                                  &header),
            0u);
  EXPECT_EQ(header.files.size(), 1u);
  // An unknown data format decodes nothing.
  EXPECT_EQ(ExcDecodeBackupHeader(golden.data(), static_cast<uint32_t>(golden.size()), 2, &header),
            EXC_STATUS_BAD_STREAM);
}

// The encoder must refuse what the decoder could not give back unchanged, instead of shortening
// it.
TEST(ExcBackupHeader, TextsAndListsThatDoNotFitAreRefusedNotCut) {
  for (const BackupForm& form : kForms) {
    struct Case {
      const char* what;
      void (*edit)(EXC_BACKUP_HEADER&, size_t listBytes);
    };
    // A text field of 522 bytes holds 261 units including the terminator, so 260 is the longest
    // text and 261 fails. The s suffix keeps the zero inside "A\0B"; a plain literal would end
    // there and give a valid "A".
    const Case cases[] = {
        {"display name of 261",
         [](EXC_BACKUP_HEADER& h, size_t) { h.displayName.assign(261, u'd'); }},
        {"storage group of 261",
         [](EXC_BACKUP_HEADER& h, size_t) { h.storageGroup.assign(261, u'g'); }},
        {"GUID with a terminator", [](EXC_BACKUP_HEADER& h, size_t) { h.guidText = u"A\0B"s; }},
        {"empty path", [](EXC_BACKUP_HEADER& h, size_t) { h.files.push_back(u""); }},
        {"list one unit too long",
         [](EXC_BACKUP_HEADER& h, size_t listBytes) {
           // As many units as the list holds, 2,080 for format 1, which leaves no room for the
           // terminator.
           h.files = {std::u16string(listBytes / 2, u'x')};
         }},
    };
    for (const Case& c : cases) {
      EXC_BACKUP_HEADER header = SampleBackup();
      c.edit(header, form.listBytes);
      Bytes out(form.bytes, 0xAA);
      EXPECT_EQ(ExcEncodeBackupHeader(header, form.format, out.data()), EXC_STATUS_BAD_ARGUMENT)
          << c.what;
      // After a refusal the whole record is zero: neither the 0xAA fill nor the fields encoded
      // before the fault remain. This differs from the decoders, which leave their output
      // untouched.
      EXPECT_EQ(out, Bytes(form.bytes, 0)) << c.what;
    }
  }
}

// ---- Name areas ----

TEST(ExcNames, PutGivesTheNamesThatFitAndRefusesTheRest) {
  // Twelve bytes are six units. "ab" and "cd" with their terminators take three each and fill the
  // field, so "e" has no place.
  Bytes field(12, 0xAA);
  uint32_t fitted = 9;
  EXPECT_EQ(ExcPutNames({u"ab", u"cd", u"e"}, field.data(), 12, &fitted), EXC_STATUS_BAD_ARGUMENT);
  // The number is set even though the call fails, replacing the 9 given before, and the names that
  // fit are written. A caller can use this to see how far it got.
  EXPECT_EQ(fitted, 2u);
  Bytes expected(12, 0);
  PutNames(expected, 0, {u"ab", u"cd"});
  EXPECT_EQ(field, expected);
  // A field filled to its last byte is no error.
  EXPECT_EQ(ExcPutNames({u"ab", u"cd"}, field.data(), 12, &fitted), 0u);
  EXPECT_EQ(fitted, 2u);

  std::vector<std::u16string> names;
  ASSERT_EQ(ExcGetNames(field.data(), 12, 2, &names), 0u);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"ab", u"cd"}));
  // Asking for more names than the field holds is a failure and does not return a shorter list. A
  // count of zero succeeds and empties the list.
  EXPECT_EQ(ExcGetNames(field.data(), 12, 3, &names), EXC_STATUS_BAD_STREAM);
  EXPECT_EQ(ExcGetNames(field.data(), 12, 0, &names), 0u);
  EXPECT_TRUE(names.empty());
}

// ---- File header ----

TEST(ExcFileHeader, GoldenBytesDecodeAndEncodeBack) {
  // The fields are not aligned: the size is two 32-bit halves at 4 and 8, low half first, the
  // directory flag is at 12, and the name length runs from 15 to the end at 19. Bytes 13 and 14
  // stay zero.
  Bytes golden(19, 0);
  Put32(golden, 0, 0x4C4946FF);
  Put32(golden, 4, 0x89ABCDEF);
  Put32(golden, 8, 0x5);  // a size above 4 GiB
  golden[12] = 0;
  Put32(golden, 15, 31);
  EXC_FILE_HEADER header;
  ASSERT_EQ(ExcDecodeFileHeader(golden.data(), 19, false, &header), 0u);
  // The halves 0x89ABCDEF and 0x5 join to 0x589ABCDEF; a decoder working in 32 bits would lose the
  // 5.
  EXPECT_EQ(header.size, 0x589ABCDEFull);
  EXPECT_EQ(header.directory, 0);
  EXPECT_EQ(header.nameBytes, 31u);
  Bytes encoded(19, 0xAA);
  ExcEncodeFileHeader(header, encoded.data());
  EXPECT_EQ(encoded, golden);
  ExpectOnlyItsLength(golden, [](const uint8_t* bytes, uint32_t size) {
    EXC_FILE_HEADER out;
    return ExcDecodeFileHeader(bytes, size, false, &out);
  });
}

// The length includes the terminator, so a UTF-8 name needs at least 2 bytes and a UTF-16 name an
// even number; 4,096 is the limit for both. The directory flag may be 0 or 1 and nothing else,
// whatever the name's encoding.
TEST(ExcFileHeader, NameLengthAndDirectoryFlagWithinTheirBounds) {
  struct Case {
    uint32_t nameBytes;
    uint8_t directory;
    bool utf16;
    bool accepted;
  };
  const Case cases[] = {
      {0, 0, false, false},   {1, 0, false, false},    {2, 0, false, true},
      {4096, 0, false, true}, {4097, 0, false, false}, {0xFFFFFFFF, 0, false, false},
      {3, 0, true, false},    {4, 0, true, true},      {4096, 0, true, true},
      {4095, 0, true, false}, {4098, 0, true, false},  {10, 1, false, true},
      {10, 2, false, false},  {10, 0xFF, true, false},
  };
  for (const Case& c : cases) {
    Bytes bytes(19, 0);
    Put32(bytes, 0, 0x4C4946FF);
    bytes[12] = c.directory;
    Put32(bytes, 15, c.nameBytes);
    EXC_FILE_HEADER header;
    EXPECT_EQ(ExcDecodeFileHeader(bytes.data(), 19, c.utf16, &header) == 0, c.accepted)
        << c.nameBytes << " directory " << int{c.directory} << " utf16 " << c.utf16;
  }
  // The length of 10 is valid, so the log signature is the only fault.
  Bytes wrong(19, 0);
  Put32(wrong, 0, 0x32474CFF);
  Put32(wrong, 15, 10);
  EXC_FILE_HEADER header;
  EXPECT_EQ(ExcDecodeFileHeader(wrong.data(), 19, false, &header), EXC_STATUS_BAD_STREAM);
}

// The terminator must be the last unit and the only zero one. A zero earlier on is refused too,
// since it would make the name end before the length the header gave.
TEST(ExcFileName, TerminatedExactlyAtItsEnd) {
  struct Case {
    Bytes bytes;
    bool utf16;
    bool accepted;
    std::u16string name16;
    std::string name8;
  };
  // The bytes 'a' 0 'b' 0 fail in both encodings for different reasons: as UTF-8 there is a zero
  // inside the name, as UTF-16 they are the two units of "ab" without an end. A lone terminator
  // decodes to an empty name here, although the file header decoder refuses a length of 1.
  const Case cases[] = {
      {{'a', 'b', 0}, false, true, u"", "ab"},
      {{0}, false, true, u"", ""},
      {{'a', 'b'}, false, false, u"", ""},
      {{'a', 0, 'b', 0}, false, false, u"", ""},
      {{'a', 0, 'b', 0, 0, 0}, true, true, u"ab", ""},
      {{'a', 0, 0, 0, 'b', 0, 0, 0}, true, false, u"", ""},
      {{'a', 0, 'b', 0}, true, false, u"", ""},
      {{'a', 0, 0}, true, false, u"", ""},
  };
  for (const Case& c : cases) {
    const uint32_t size = static_cast<uint32_t>(c.bytes.size());
    if (c.utf16) {
      // Shows that a refused name leaves the caller's string alone; the UTF-8 branch checks the
      // same.
      std::u16string name = u"kept";
      EXPECT_EQ(ExcDecodeName16(c.bytes.data(), size, &name) == 0, c.accepted) << size;
      EXPECT_EQ(name, c.accepted ? c.name16 : u"kept");
    } else {
      std::string name = "kept";
      EXPECT_EQ(ExcDecodeName8(c.bytes.data(), size, &name) == 0, c.accepted) << size;
      EXPECT_EQ(name, c.accepted ? c.name8 : "kept");
    }
  }
}

// ---- Log header ----

TEST(ExcLogHeader, GoldenBytesCountBoundAndAreaSizes) {
  Bytes golden(8, 0);
  Put32(golden, 0, 0x32474CFF);
  Put32(golden, 4, 3);
  EXPECT_EQ((Bytes{golden.begin(), golden.begin() + 4}), (Bytes{0xFF, 'L', 'G', '2'}));
  uint32_t signature = 0;
  uint32_t count = 0;
  ASSERT_EQ(ExcDecodeLogHeader(golden.data(), 8, &signature, &count), 0u);
  EXPECT_EQ(signature, EXC_SIG_LOGS);
  EXPECT_EQ(count, 3u);
  Bytes encoded(8, 0xAA);
  ExcEncodeLogHeader(signature, count, encoded.data());
  EXPECT_EQ(encoded, golden);
  ExpectOnlyItsLength(golden, [](const uint8_t* bytes, uint32_t size) {
    uint32_t s, c;
    return ExcDecodeLogHeader(bytes, size, &s, &c);
  });

  // A name area of at most 64 MiB: the count is refused before anything is allocated for it.
  const uint32_t most = (64u << 20) / 520;
  // The bound is 67,108,864 / 520 rounded down, 129,055. That many names take 67,108,600 bytes,
  // and one more would need 67,109,120, over the limit.
  Put32(golden, 4, most);
  EXPECT_EQ(ExcDecodeLogHeader(golden.data(), 8, &signature, &count), 0u);
  for (const uint32_t over : {most + 1, 0xFFFFFFFFu}) {
    Put32(golden, 4, over);
    // A refused count must not reach the caller, who would size an area by it.
    count = 7;
    EXPECT_EQ(ExcDecodeLogHeader(golden.data(), 8, &signature, &count), EXC_STATUS_BAD_STREAM);
    EXPECT_EQ(count, 7u);
  }
  // This decoder is not told the data format, so it takes both log signatures and reports which
  // one it met. Whether that signature suits the format is left to ExcReadLogNames.
  Put32(golden, 0, EXC_SIG_LOGS_OLD);
  Put32(golden, 4, 2);
  EXPECT_EQ(ExcDecodeLogHeader(golden.data(), 8, &signature, &count), 0u);
  EXPECT_EQ(signature, EXC_SIG_LOGS_OLD);
  Put32(golden, 0, EXC_SIG_FILE);
  EXPECT_EQ(ExcDecodeLogHeader(golden.data(), 8, &signature, &count), EXC_STATUS_BAD_STREAM);

  struct Area {
    uint32_t format, signature, count, bytes;
  };
  // Only the current signature scales with the count: 3 * 520 = 1,560, and nothing at all for zero
  // names. The old signature has a fixed area, 522,240 bytes in the current format for 3 names as
  // for 5,000, and 4,160 in format 1.
  const Area areas[] = {
      {EXC_FORMAT_CURRENT, EXC_SIG_LOGS, 0, 0},
      {EXC_FORMAT_CURRENT, EXC_SIG_LOGS, 3, 1560},
      {EXC_FORMAT_CURRENT, EXC_SIG_LOGS_OLD, 3, 522240},
      {EXC_FORMAT_CURRENT, EXC_SIG_LOGS_OLD, 5000, 522240},
      {EXC_FORMAT_V1, EXC_SIG_LOGS_OLD, 3, 4160},
  };
  for (const Area& a : areas)
    EXPECT_EQ(ExcLogAreaBytes(a.format, a.signature, a.count), a.bytes) << a.count;
}

// ---- MTA header ----

EXC_MTA_HEADER SampleMta() {
  // Sets only paths and lists. The version, class and remaining values come from the struct's
  // defaults, which have to match the constants in GoldenMta for the direct encode comparison to
  // hold.
  EXC_MTA_HEADER header;
  header.databasePath = u"C:\\Exchsrvr\\mtadata\\";
  header.runDirectory = u"C:\\Exchsrvr\\mtarun\\";
  header.databaseList = {u"db", u"db\\queue.dat", u"mta.cfg"};
  header.runList = {u"run.log"};
  return header;
}

Bytes GoldenMta(const EXC_MTA_HEADER& header) {
  // The paths take 522 bytes each from 28 and 550, and the lists 16,384 bytes each from 1,072 and
  // 17,456. The second list ends at 33,840, so the last 16 bytes of the record stay zero.
  Bytes golden(33856, 0);
  Put32(golden, 0, 0x41544DFF);
  Put32(golden, 4, 3);
  // One entry count covers both lists, 3 + 1 = 4 for the sample. The decoder checks it against the
  // names it finds, so a name added to either list has to be counted here.
  Put32(golden, 8, static_cast<uint32_t>(header.databaseList.size() + header.runList.size()));
  Put32(golden, 12, 1606);
  Put32(golden, 16, 1);
  uint32_t chars = 0;
  // The length of a list is given in characters with a terminator for each name, not in bytes:
  // "run.log" counts as 8 and takes 16 bytes.
  for (const auto& name : header.databaseList) chars += static_cast<uint32_t>(name.size()) + 1;
  Put32(golden, 20, chars);
  chars = 0;
  for (const auto& name : header.runList) chars += static_cast<uint32_t>(name.size()) + 1;
  Put32(golden, 24, chars);
  Put16Text(golden, 28, header.databasePath);
  Put16Text(golden, 550, header.runDirectory);
  PutNames(golden, 1072, header.databaseList);
  PutNames(golden, 17456, header.runList);
  return golden;
}

// The boolean given to the decoder says which signature to expect, and the other is then refused.
// Neither form is tried as a fallback for the other.
TEST(ExcMtaHeader, GoldenBytesDecodeAndEncodeBack) {
  const EXC_MTA_HEADER sample = SampleMta();
  const Bytes golden = GoldenMta(sample);
  EXC_MTA_HEADER header;
  ASSERT_EQ(ExcDecodeMtaHeader(golden.data(), 33856, false, &header), 0u);
  EXPECT_EQ(header.databasePath, sample.databasePath);
  EXPECT_EQ(header.runDirectory, sample.runDirectory);
  EXPECT_EQ(header.databaseList, sample.databaseList);
  EXPECT_EQ(header.runList, sample.runList);
  EXPECT_EQ(header.classId, 1606u);
  Bytes encoded(33856, 0xAA);
  ASSERT_EQ(ExcEncodeMtaHeader(header, encoded.data()), 0u);
  EXPECT_EQ(encoded, golden);
  ExpectOnlyItsLength(golden, [](const uint8_t* bytes, uint32_t size) {
    EXC_MTA_HEADER out;
    return ExcDecodeMtaHeader(bytes, size, false, &out);
  });
  // The older form carries SIG_BACKUP where SIG_MTA stands.
  Bytes older = golden;
  Put32(older, 0, 0x4B4142FF);
  EXPECT_EQ(ExcDecodeMtaHeader(older.data(), 33856, true, &header), 0u);
  EXPECT_EQ(ExcDecodeMtaHeader(older.data(), 33856, false, &header), EXC_STATUS_BAD_STREAM);
  EXPECT_EQ(ExcDecodeMtaHeader(golden.data(), 33856, true, &header), EXC_STATUS_BAD_STREAM);
}

TEST(ExcMtaHeader, ListsWithinTheirCharactersAndTheEntryCountEqualToBoth) {
  // A run directory equal to the database path: an empty second list.
  EXC_MTA_HEADER same = SampleMta();
  same.runDirectory = same.databasePath;
  // The second list then has zero characters and adds nothing to the entry count.
  same.runList.clear();
  Bytes bytes(33856, 0);
  ASSERT_EQ(ExcEncodeMtaHeader(same, bytes.data()), 0u);
  EXPECT_EQ(bytes, GoldenMta(same));

  const Bytes golden = GoldenMta(SampleMta());  // database list of 20 characters
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  };
  // Each case overwrites one 32-bit field: the entry count at 8 or the characters of a list at 20
  // and 24. With the run characters set to zero only three names are found against the four
  // counted. Values above 8,192 would reach past the list's 16,384 bytes.
  const Case cases[] = {
      {"entry count one more", 8, 5},
      {"entry count one less", 8, 3},
      {"database characters end inside a name", 20, 19},
      {"database characters past the names", 20, 21},
      {"database characters over 8,192", 20, 8193},
      {"run characters over 8,192", 24, 0xFFFFFFFF},
      {"run characters zero with a run entry counted", 24, 0},
  };
  for (const Case& c : cases) {
    Bytes edited = golden;
    Put32(edited, c.at, c.value);
    EXC_MTA_HEADER header;
    EXPECT_EQ(ExcDecodeMtaHeader(edited.data(), 33856, false, &header), EXC_STATUS_BAD_STREAM)
        << c.what;
  }
  // A list of exactly 8,192 characters reads; its names fill the whole field.
  EXC_MTA_HEADER full = SampleMta();
  full.databaseList = {std::u16string(4095, u'a'), std::u16string(4095, u'b')};
  // Each name takes 4,095 + 1 = 4,096 characters, so two make exactly 8,192. Adding "c" needs two
  // more and is refused.
  ASSERT_EQ(ExcEncodeMtaHeader(full, bytes.data()), 0u);
  EXC_MTA_HEADER back;
  ASSERT_EQ(ExcDecodeMtaHeader(bytes.data(), 33856, false, &back), 0u);
  EXPECT_EQ(back.databaseList, full.databaseList);
  full.databaseList.push_back(u"c");
  EXPECT_EQ(ExcEncodeMtaHeader(full, bytes.data()), EXC_STATUS_BAD_ARGUMENT);
  EXC_MTA_HEADER path = SampleMta();
  path.databasePath.assign(261, u'p');
  EXPECT_EQ(ExcEncodeMtaHeader(path, bytes.data()), EXC_STATUS_BAD_ARGUMENT);
  Bytes unterminated = golden;
  // Fills the run directory's field to its end at 1,072. The search for a terminator must stop
  // there and not go on into the database list.
  std::memset(unterminated.data() + 550, 'r', 522);
  EXPECT_EQ(ExcDecodeMtaHeader(unterminated.data(), 33856, false, &back), EXC_STATUS_BAD_STREAM);
}

// ---- Database GUID text ----

TEST(ExcGuidText, TwoUpperCaseDigitsPerByteInMemoryOrder) {
  // The digits follow the bytes as they lie in memory, with no dashes and no swapping of the
  // leading groups as in the usual registry notation: the third byte 0xAB gives the fifth and
  // sixth digit.
  const uint8_t guid[16] = {0x00, 0x01, 0xAB, 0xCD, 0xEF, 0x10, 0x9A, 0x7F,
                            0x80, 0xFF, 0x0F, 0xF0, 0x12, 0x34, 0x56, 0x78};
  const std::u16string text = ExcGuidText(guid);
  EXPECT_EQ(text, u"0001ABCDEF109A7F80FF0FF012345678");
  uint8_t back[16] = {};
  ASSERT_EQ(ExcGuidFromText(text, back), 0u);
  EXPECT_EQ(std::memcmp(back, guid, 16), 0);
  // The wrong texts are the empty one, 31 digits, 33 digits, lower-case digits and a last
  // character that is no digit. Lower case is refused even though its value would be clear.
  for (const std::u16string bad :
       {u"", u"0001ABCDEF109A7F80FF0FF01234567", u"0001ABCDEF109A7F80FF0FF0123456789",
        u"0001abcdef109A7F80FF0FF012345678", u"0001ABCDEF109A7F80FF0FF01234567G"}) {
    // The 7 must survive. With a fault in the very last character, a decoder that stored bytes as
    // it went would already have put 0 here, so the whole text has to be checked before anything
    // is written.
    uint8_t kept[16] = {7};
    EXPECT_EQ(ExcGuidFromText(bad, kept), EXC_STATUS_BAD_STREAM);
    EXPECT_EQ(kept[0], 7);
  }
}

// ---- Exchange 5.5 records ----

TEST(Exc5Records, GoldenBytesDecodeAndEncodeBack) {
  // The record has the same signature as the current backup header but only 20 bytes and no names,
  // so the signature alone does not tell the two apart.
  Bytes backup(20, 0);
  Put32(backup, 0, 0x4B4142FF);
  Put32(backup, 4, 2);
  Put32(backup, 8, 2);
  Put32(backup, 12, 1618);
  Put32(backup, 16, 0);
  EXC5_BACKUP_HEADER header;
  ASSERT_EQ(Exc5DecodeBackupHeader(backup.data(), 20, &header), 0u);
  EXPECT_EQ(header.version, 2u);
  EXPECT_EQ(header.fileCount, 2u);
  EXPECT_EQ(header.classId, 1618u);
  Bytes encoded(20, 0xAA);
  Exc5EncodeBackupHeader(header, encoded.data());
  EXPECT_EQ(encoded, backup);

  // Here the header has 20 bytes: the type is at 12, three zero bytes follow, and the name length
  // is at 16, unlike the 19-byte header with its length at 15. The size halves 0x10 and 0x1 join
  // to 0x100000010.
  Bytes file(20, 0);
  Put32(file, 0, 0x4C4946FF);
  Put32(file, 4, 0x10);
  Put32(file, 8, 0x1);
  file[12] = 0x82;
  Put32(file, 16, 12);
  EXC5_FILE_HEADER fileHeader;
  ASSERT_EQ(Exc5DecodeFileHeader(file.data(), 20, &fileHeader), 0u);
  EXPECT_EQ(fileHeader.size, 0x100000010ull);
  EXPECT_EQ(fileHeader.type, 0x82);
  EXPECT_EQ(fileHeader.nameBytes, 12u);
  encoded.assign(20, 0xAA);
  Exc5EncodeFileHeader(fileHeader, encoded.data());
  EXPECT_EQ(encoded, file);

  Bytes logs(8, 0);
  Put32(logs, 0, 0x474F4CFF);
  Put32(logs, 4, 4);
  uint32_t count = 0;
  ASSERT_EQ(Exc5DecodeLogHeader(logs.data(), 8, &count), 0u);
  EXPECT_EQ(count, 4u);
  encoded.assign(8, 0xAA);
  Exc5EncodeLogHeader(count, encoded.data());
  EXPECT_EQ(encoded, logs);

  // Every other length refused, with the 5.5 agent's status.
  const Bytes* records[] = {&backup, &file, &logs};
  // ExpectOnlyItsLength cannot serve here because it expects EXC_STATUS_BAD_STREAM. The pointer
  // comparisons choose the decoder that belongs to the record, and status starts at 0 so that a
  // record without a decoder would fail the check.
  for (const Bytes* record : records) {
    Bytes longer = *record;
    longer.resize(record->size() + 5, 0);
    for (uint32_t size = 0; size <= longer.size(); ++size) {
      if (size == record->size()) continue;
      uint32_t status = 0;
      if (record == &backup) status = Exc5DecodeBackupHeader(longer.data(), size, &header);
      if (record == &file) status = Exc5DecodeFileHeader(longer.data(), size, &fileHeader);
      if (record == &logs) status = Exc5DecodeLogHeader(longer.data(), size, &count);
      EXPECT_EQ(status, EXC5_STATUS_BAD_STREAM) << size;
    }
  }
}

TEST(Exc5Records, CountsLengthsAndSignaturesWithinTheirBounds) {
  struct Case {
    const char* what;
    uint32_t files, locationBytes, signature;
    bool accepted;
  };
  // Both limits are inclusive: 1,000 files and a location block of 65,536 bytes pass, and one more
  // of either fails.
  const Case cases[] = {
      {"1,000 files", 1000, 0, 0x4B4142FF, true},
      {"1,001 files", 1001, 0, 0x4B4142FF, false},
      {"a block of 65,536", 0, 65536, 0x4B4142FF, true},
      {"a block of 65,537", 0, 65537, 0x4B4142FF, false},
      {"another signature", 0, 0, 0x544E43FF, false},
  };
  for (const Case& c : cases) {
    Bytes bytes(20, 0);
    Put32(bytes, 0, c.signature);
    Put32(bytes, 8, c.files);
    Put32(bytes, 16, c.locationBytes);
    EXC5_BACKUP_HEADER header;
    EXPECT_EQ(Exc5DecodeBackupHeader(bytes.data(), 20, &header) == 0, c.accepted) << c.what;
  }
  // A length of 1 would be a terminator without a name. As in the other file header, the length
  // counts the terminator and may not exceed 4,096.
  for (const uint32_t nameBytes : {0u, 1u, 4097u}) {
    Bytes bytes(20, 0);
    Put32(bytes, 0, 0x4C4946FF);
    Put32(bytes, 16, nameBytes);
    EXC5_FILE_HEADER header;
    EXPECT_EQ(Exc5DecodeFileHeader(bytes.data(), 20, &header), EXC5_STATUS_BAD_STREAM) << nameBytes;
  }
  Bytes logs(8, 0);
  // The log signature of the other stream form; the 5.5 decoder knows only its own.
  Put32(logs, 0, 0x32474CFF);
  uint32_t count = 0;
  EXPECT_EQ(Exc5DecodeLogHeader(logs.data(), 8, &count), EXC5_STATUS_BAD_STREAM);
  std::string name;
  const uint8_t unterminated[] = {'a', 'b'};
  EXPECT_EQ(Exc5DecodeName(unterminated, 2, &name), EXC5_STATUS_BAD_STREAM);
}

// An entry is a type byte, a path and a zero byte, and a type of zero ends the block. The two
// zeros closing the expected bytes are therefore different things: the end of the last path, then
// the ending entry.
TEST(Exc5Locations, EntriesParsedWithinTheBlockUpToTheEmptyOne) {
  const std::vector<EXC5_LOCATION> locations = {{0x82, "C:\\exchsrvr\\mdbdata"},
                                                {0x83, "C:\\exchsrvr\\mdbdata\\edb.chk"}};
  std::vector<uint8_t> block;
  ASSERT_EQ(Exc5EncodeLocations(locations, &block), 0u);
  Bytes golden = {0x82};
  for (char c : std::string("C:\\exchsrvr\\mdbdata")) golden.push_back(static_cast<uint8_t>(c));
  golden.push_back(0);
  golden.push_back(0x83);
  for (char c : std::string("C:\\exchsrvr\\mdbdata\\edb.chk"))
    golden.push_back(static_cast<uint8_t>(c));
  golden.push_back(0);
  golden.push_back(0);
  EXPECT_EQ(block, golden);
  std::vector<EXC5_LOCATION> back;
  ASSERT_EQ(Exc5DecodeLocations(block.data(), static_cast<uint32_t>(block.size()), &back), 0u);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].type, 0x83);
  EXPECT_EQ(back[1].path, locations[1].path);

  struct Case {
    const char* what;
    Bytes bytes;
    bool accepted;
    size_t entries;
  };
  const std::string longPath(4094, 'p');
  // The longest entry allowed is 1 type byte + 4,094 path bytes + 1 terminator = 4,096; the final
  // zero is the ending entry and does not count towards it.
  Bytes longest = {0x82};
  longest.insert(longest.end(), longPath.begin(), longPath.end());
  longest.push_back(0);
  longest.push_back(0);
  Bytes tooLong = longest;
  // Inserted behind the type byte, so the path grows to 4,095 bytes and the entry to 4,097 while
  // all else stays valid.
  tooLong.insert(tooLong.begin() + 1, 'q');
  // The ending entry is required even when there are no locations, so an empty block fails while a
  // single zero passes. Whatever follows the ending entry is ignored.
  const Case cases[] = {
      {"only the ending entry", {0}, true, 0},
      {"empty block", {}, false, 0},
      {"no ending entry", {0x82, 'a', 0}, false, 0},
      {"path not terminated", {0x82, 'a', 'b'}, false, 0},
      {"entry without a path", {0x82, 0, 0}, false, 0},
      {"bytes after the end carry nothing", {0x82, 'a', 0, 0, 'x', 'y'}, true, 1},
      {"entry of 4,096 bytes", longest, true, 1},
      {"entry of 4,097 bytes", tooLong, false, 0},
  };
  for (const Case& c : cases) {
    std::vector<EXC5_LOCATION> out;
    EXPECT_EQ(Exc5DecodeLocations(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &out) == 0,
              c.accepted)
        << c.what;
    if (c.accepted) {
      EXPECT_EQ(out.size(), c.entries) << c.what;
    }
  }
  // The first byte is already an ending entry, so the content would be accepted as an empty list.
  // Only the size, one over 65,536, causes the refusal.
  Bytes big(65537, 0);
  EXPECT_EQ(Exc5DecodeLocations(big.data(), 65537, &back), EXC5_STATUS_BAD_STREAM);
  // A type of zero would read back as the end of the block and an empty path as a malformed entry,
  // so the encoder refuses both. It reports EXC_STATUS_BAD_ARGUMENT, while the 5.5 decoders use
  // EXC5_STATUS_BAD_STREAM.
  EXPECT_EQ(Exc5EncodeLocations({{0, "x"}}, &block), EXC_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(Exc5EncodeLocations({{0x82, ""}}, &block), EXC_STATUS_BAD_ARGUMENT);
}

}  // namespace
