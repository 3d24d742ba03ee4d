// The Exchange restore target's record: its fields by offset, every length short of the record
// refused, a text that fills its field without a NUL refused, and which folders a restore may
// clear files in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kbase_fixture.h"
#include "kexcrestorerecord.h"
#include "sup/bytes.h"
#include "vam_int.h"

namespace {

using kbase_fixture::RaisedBy;

constexpr uint32_t kBadArgument = 36;

// Lays the fields out by hand at bytes 0, 4, 132 and 388, independently of the decoder, so a field
// read from elsewhere shows up as a failure. The vector starts zeroed, so a text shorter than its
// field ends in a NUL without one being written. Lengths are not checked here: a name over 127
// characters or a folder over 255 loses its NUL or runs past its field.
std::vector<uint8_t> Record(uint32_t kind, std::string const& name, std::string const& database,
                            std::string const& log) {
  std::vector<uint8_t> bytes(vam::kExcRestoreRecordBytes);
  bytes::PutU32(bytes.data(), kind);
  std::memcpy(bytes.data() + 4, name.data(), name.size());
  std::memcpy(bytes.data() + 132, database.data(), database.size());
  std::memcpy(bytes.data() + 388, log.data(), log.size());
  return bytes;
}

// Copies into a std::string so that EXPECT_EQ compares characters, including leading and trailing
// blanks.
std::string Of(KB::KString const& text) {
  return static_cast<char const*>(text);
}

class ExcRestoreRecordTest : public kbase_fixture::ClassLayerTest {};

TEST_F(ExcRestoreRecordTest, TheFieldsComeFromTheirOffsets) {
  const std::vector<uint8_t> bytes =
      Record(0x01020002, " DB1 - Recovery\t", "E:\\Restore\\Db\\", "F:\\Logs");
  const vam::KExcRestoreRecord record = vam::DecodeExcRestoreRecord(bytes);
  EXPECT_EQ(record.kind, 0x01020002u);
  // Trimming the name is the target's choice, not the record's.
  EXPECT_EQ(Of(record.databaseName), " DB1 - Recovery\t");
  EXPECT_EQ(Of(record.databaseFolder), "E:\\Restore\\Db\\");
  EXPECT_EQ(Of(record.logFolder), "F:\\Logs");
  // Texts that fill their fields but for the NUL are whole.
  const std::vector<uint8_t> full = Record(2, std::string(127, 'n'), "C:\\" + std::string(252, 'd'),
                                           "C:\\" + std::string(252, 'l'));
  const vam::KExcRestoreRecord filled = vam::DecodeExcRestoreRecord(full);
  // The name field spans bytes 4 to 131, so 128 bytes leave room for 127 characters. A folder
  // field has 256 bytes, and the three characters of the drive root plus 252 letters make 255.
  EXPECT_EQ(std::strlen(filled.databaseName), 127u);
  EXPECT_EQ(std::strlen(filled.logFolder), 255u);
}

TEST_F(ExcRestoreRecordTest, EveryShortLengthAndEveryUnterminatedFieldIsRefused) {
  const std::vector<uint8_t> bytes = Record(2, "DB1", "D:\\Db", "D:\\Logs");
  // Starts with an empty span and stops one byte before the full record. The buffer behind the
  // span stays whole, so the refusal has to come from the length alone.
  for (size_t length = 0; length < bytes.size(); ++length) {
    const auto raised = RaisedBy(
        [&] { (void)vam::DecodeExcRestoreRecord(std::span<uint8_t const>(bytes.data(), length)); });
    EXPECT_EQ(raised.code, kBadArgument) << length;
  }
  for (size_t at : {size_t{4}, size_t{132}, size_t{388}}) {
    std::vector<uint8_t> unterminated = bytes;
    // The fill reaches the last byte of the field. For offset 132 it covers bytes 132 to 387, so a
    // reader that looked for a NUL beyond the field would run on into the log folder.
    const size_t room = at == 4 ? 128 : 256;
    // A drive path filling the field, so only the missing NUL is at fault.
    std::memcpy(unterminated.data() + at, "D:\\", 3);
    std::memset(unterminated.data() + at + 3, 'x', room - 3);
    const auto raised = RaisedBy([&] { (void)vam::DecodeExcRestoreRecord(unterminated); });
    EXPECT_EQ(raised.code, kBadArgument) << at;
    EXPECT_EQ(raised.mask, vam::kTraceCritical) << at;
  }
}

TEST_F(ExcRestoreRecordTest, FoldersAreDrivePathsOfPlainEntriesBelowTheRoot) {
  const struct {
    char const* folder;
    bool taken;
  } cases[] = {
      {"D:\\Restore", true},
      {"d:\\Restore\\Db\\", true},
      {"D:\\Mail Box\\DB 1.files", true},
      {"D:\\", false},
      {"D:", false},
      {"D:Restore", false},
      {"\\Restore", false},
      {"Restore\\Db", false},
      {"..\\x", false},
      {"D:\\Restore\\..\\Windows", false},
      {"D:\\..", false},
      {"D:\\Restore\\.\\Db", false},
      {"D:\\Restore\\..", false},
      {"D:\\Restore\\...", false},
      {"D:\\Restore\\.. ", false},
      {"D:\\Restore\\\\Db", false},
      {"D:\\Restore\\\\", false},
      {"D:\\Restore/../Windows", false},
      {"\\\\server\\share\\Db", false},
      {"\\\\?\\D:\\Restore", false},
      {"D:\\Restore\\C:\\x", false},
      {"D:\\Re*\\x", false},
      {"D:\\Re\tx", false},
      {"1:\\Restore", false},
  };
  // Each row goes through the predicate and then through the decoder, once as the database folder
  // and once as the log folder, so the three have to agree. The other folder stays empty, so the
  // accepted rows also show that the decoder takes an empty folder.
  for (auto const& c : cases) {
    EXPECT_EQ(vam::IsRestoreFolderPath(KB::KString(c.folder)), c.taken) << c.folder;
    const auto raised =
        RaisedBy([&] { (void)vam::DecodeExcRestoreRecord(Record(2, "", c.folder, "")); });
    EXPECT_EQ(raised.code, c.taken ? 0u : kBadArgument) << c.folder;
    const auto log =
        RaisedBy([&] { (void)vam::DecodeExcRestoreRecord(Record(2, "", "", c.folder)); });
    EXPECT_EQ(log.code, c.taken ? 0u : kBadArgument) << c.folder;
  }
}

}  // namespace
