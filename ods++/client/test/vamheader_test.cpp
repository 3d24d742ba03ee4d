// Shadow-copy file headers: the readers on a golden version-2 header, every truncation and
// damaged field refused, the change test, the conversion to version 1, rebuilt headers, renames
// and the dumps' exact lines.
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "kbase_fixture.h"
#include "ods++/kvamheader.h"
#include "sup++/klog.h"
#include "sup/status.h"
#include "sup/util.h"
#include "vam_records.h"

namespace {

using kbase_fixture::RaisedBy;
using ODS::VamRename;
using vam_records::Bytes;
using vam_records::FileHeaderFields;
using vam_records::FileHeaderV2;
namespace Header = ODS::VamFileHeader;

// Checks the shadow-copy file header code against records from FileHeaderV2, with one field
// changed or the bytes cut short where a refusal is expected. The readers take version-2 headers;
// conversion turns such a header into version 1, which the rebuild, rename and dump tests then
// start from. VamHeaderTest supplies a header with two paths, and VamDumpTest adds a log whose
// buffer is read back as text. Refusals surface as raised errors, which RaisedBy turns into a code
// to compare.
constexpr char16_t kLongPath[] = u"C:\\Data\\Reports\\annual-report.docx";

class VamHeaderTest : public kbase_fixture::ClassLayerTest {
 protected:
  // One entry has a short name behind the "*" and one has none, so both the walk to the second
  // entry and the split at the "*" are exercised.
  static FileHeaderFields TwoPaths() {
    FileHeaderFields fields;
    fields.paths = {std::u16string(kLongPath) + u"*C:\\DATA\\REPORTS\\ANNUAL~1.DOC",
                    u"C:\\Links\\report"};
    return fields;
  }
};

// The unique string joins the inode in hexadecimal to the volume path: 31 gives `0x1f-`. Index 2
// is refused because valid indexes run from 0 to the count less one.
TEST_F(VamHeaderTest, ReadersTakeEachFieldOfAVersionTwoHeader) {
  Bytes record = FileHeaderV2(TwoPaths());
  EXPECT_EQ(Header::FileSize(record), 0x1234u);
  EXPECT_EQ(Header::FileAttributes(record), 0x20u);
  EXPECT_EQ(Header::CreationTime(record), 0x01D0000000000001ull);
  EXPECT_EQ(Header::LastAccessTime(record), 0x01D0000000000002ull);
  EXPECT_EQ(Header::LastWriteTime(record), 0x01D0000000000003ull);
  EXPECT_EQ(Header::ReparseType(record), 0u);
  EXPECT_EQ(Header::FileInode(record), 31u);
  EXPECT_EQ(Header::VolumePath(record), "\\\\?\\Volume{1}\\");
  EXPECT_EQ(Header::UniqueFileString(record), "0x1f-\\\\?\\Volume{1}\\");
  EXPECT_EQ(Header::PathCount(record), 2u);
  // The long path before the "*", and a path without one whole.
  EXPECT_EQ(Header::FilePath(record, 0), kLongPath);
  EXPECT_EQ(Header::FilePath(record, 1), u"C:\\Links\\report");
  EXPECT_EQ(RaisedBy([&] { (void)Header::FilePath(record, 2); }).code, SVC_BAD_ARGUMENT);
}

TEST_F(VamHeaderTest, EveryTruncationAndABadSignatureAreRefused) {
  Bytes record = FileHeaderV2(TwoPaths());
  // The list ends at the first of its two line-feed units, the last four bytes; every cut
  // before that unit loses the end mark or more.
  for (size_t length = 0; length < record.size() - 2; ++length) {
    Bytes cut(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(RaisedBy([&] { (void)Header::FilePath(cut, 1); }).code, SVC_BAD_ARGUMENT) << length;
    // A reader needs the 152-byte minimum even for a field near the front: the attributes end at
    // byte 32, yet a 151-byte record is refused.
    if (length < 152) {
      EXPECT_EQ(RaisedBy([&] { (void)Header::FileAttributes(cut); }).code, SVC_BAD_ARGUMENT)
          << length;
    }
  }
  // The size field limits the record as the bytes do.
  Bytes shortField = record;
  // The bytes are all present, but a size field below 152 is enough to refuse them.
  bytes::PutU32(shortField.data() + 16, 150);
  EXPECT_EQ(RaisedBy([&] { (void)Header::FileSize(shortField); }).code, SVC_BAD_ARGUMENT);
  // Three bytes less leaves half of the first line-feed unit, so the list has no end mark.
  bytes::PutU32(shortField.data() + 16, static_cast<uint32_t>(record.size() - 3));
  EXPECT_EQ(RaisedBy([&] { (void)Header::FilePath(shortField, 1); }).code, SVC_BAD_ARGUMENT);

  Bytes wrong = record;
  // The version-1 signature: these readers do not accept a converted header, whose inode and
  // volume path are gone.
  bytes::PutU32(wrong.data(), 0x41454446);
  EXPECT_EQ(RaisedBy([&] { (void)Header::FileInode(wrong); }).code, SVC_BAD_ARGUMENT);
}

TEST_F(VamHeaderTest, DamagedFieldsInsideTheRecordAreRefused) {
  Bytes record = FileHeaderV2(TwoPaths());
  Bytes volume = record;
  // The text must end inside its own field; the nonzero count that follows at 132 is not part of
  // it. The unique string contains the volume path and so fails too.
  std::fill(volume.begin() + 68, volume.begin() + 132, 'V');  // no terminator in 64 bytes
  EXPECT_EQ(RaisedBy([&] { (void)Header::VolumePath(volume); }).code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(RaisedBy([&] { (void)Header::UniqueFileString(volume); }).code, SVC_BAD_ARGUMENT);

  // A count past the entries the list holds walks into its end mark.
  Bytes count = record;
  // Index 3 passes the check against a count of 5, so the refusal has to come from the walk, which
  // finds two entries and then the end mark.
  bytes::PutU32(count.data() + 132, 5);
  EXPECT_EQ(RaisedBy([&] { (void)Header::FilePath(count, 3); }).code, SVC_BAD_ARGUMENT);

  // Entries without terminators to the end of the record.
  Bytes unterminated = record;
  std::fill(unterminated.begin() + 136, unterminated.end(), 'x');
  EXPECT_EQ(RaisedBy([&] { (void)Header::FilePath(unterminated, 0); }).code, SVC_BAD_ARGUMENT);
}

// One edit to the default fields and whether it counts as a change. The lambdas capture nothing,
// which lets them convert to a plain function pointer.
struct ChangeCase {
  char const* name;
  void (*edit)(FileHeaderFields&);
  bool changed;
};

// A changed size or access time alone does not count; the last write time, the compressed and
// encrypted bits, the path count and the paths do.
TEST_F(VamHeaderTest, HasFileChangedComparesWhatAFileChangeShows) {
  ChangeCase const cases[] = {
      {"identical", [](FileHeaderFields&) {}, false},
      {"file size", [](FileHeaderFields& f) { f.fileSize = 99; }, false},
      {"access time", [](FileHeaderFields& f) { f.access = 7; }, false},
      {"compressed bit", [](FileHeaderFields& f) { f.attributes |= 0x800; }, true},
      {"encrypted bit", [](FileHeaderFields& f) { f.attributes |= 0x4000; }, true},
      {"last write", [](FileHeaderFields& f) { f.write = 8; }, true},
      {"path count", [](FileHeaderFields& f) { f.paths.push_back(u"C:\\x"); }, true},
      {"first path", [](FileHeaderFields& f) { f.paths[0] = u"C:\\Data\\b.txt"; }, true},
  };
  Bytes before = FileHeaderV2();
  for (ChangeCase const& c : cases) {
    FileHeaderFields fields;
    c.edit(fields);
    EXPECT_EQ(Header::HasFileChanged(before, FileHeaderV2(fields)), c.changed) << c.name;
  }
  Bytes wrong = FileHeaderV2();
  // A record with another signature cannot be compared and is reported as changed rather than
  // refused.
  bytes::PutU32(wrong.data(), 0x41333334);
  EXPECT_TRUE(Header::HasFileChanged(before, wrong));
  // Too short to compare: changed; shorter than a bundle header: refused.
  Bytes shortOne(before.begin(), before.begin() + 100);
  EXPECT_TRUE(Header::HasFileChanged(before, shortOne));
  Bytes tiny(before.begin(), before.begin() + 12);
  EXPECT_EQ(RaisedBy([&] { (void)Header::HasFileChanged(tiny, before); }).code, SVC_BAD_ARGUMENT);
}

// Bytes 60 to 131, 8 of inode and 64 of volume path, are cut out. The path count moves from 132 to
// 60 and the list from 136 to 64, while the rest keeps its place.
TEST_F(VamHeaderTest, ConversionToVersionOneRemovesInodeAndVolumePath) {
  Bytes v2 = FileHeaderV2(TwoPaths());
  Bytes v1 = v2;
  ODS::KVamHeader::ConvertToV1FileHeder(v1);
  ASSERT_EQ(v1.size(), v2.size() - 72);
  EXPECT_EQ(bytes::GetU32(v1.data()), 0x41454446u);
  // The size field must follow the shorter length, or later readers would run past the end.
  EXPECT_EQ(bytes::GetU32(v1.data() + 16), v2.size() - 72);
  EXPECT_TRUE(std::equal(v1.begin() + 4, v1.begin() + 16, v2.begin() + 4));
  EXPECT_TRUE(std::equal(v1.begin() + 20, v1.begin() + 60, v2.begin() + 20));
  EXPECT_EQ(bytes::GetU32(v1.data() + 60), 2u);
  EXPECT_TRUE(std::equal(v1.begin() + 64, v1.end(), v2.begin() + 136));

  // Converting twice is refused, and the record keeps its bytes; a second cut would remove path
  // data.
  Bytes notV2 = v1;
  EXPECT_EQ(RaisedBy([&] { ODS::KVamHeader::ConvertToV1FileHeder(notV2); }).code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(notV2, v1);
}

// The size is 64 bytes up to the list, two per path unit, two for the "*", four zeros ending the
// entry and four for the end mark: 74 plus 16 for the eight units here.
TEST_F(VamHeaderTest, ARebuiltHeaderHoldsOneEntryInSeventyFourPlusTwiceItsLength) {
  Bytes v1 = FileHeaderV2(TwoPaths());
  ODS::KVamHeader::ConvertToV1FileHeder(v1);
  std::u16string path = u"E:\\New\\x";
  Bytes rebuilt = ODS::KVamHeader::RebuildFileHeaderV1(v1, path);
  ASSERT_EQ(rebuilt.size(), 74 + 2 * path.size());
  EXPECT_EQ(ODS::KVamHeader::CalculateFileHdrSize(path), rebuilt.size());
  EXPECT_TRUE(std::equal(rebuilt.begin(), rebuilt.begin() + 16, v1.begin()));
  // The size field between the two copied ranges is the new record's own.
  EXPECT_EQ(bytes::GetU32(rebuilt.data() + 16), rebuilt.size());
  EXPECT_TRUE(std::equal(rebuilt.begin() + 20, rebuilt.begin() + 60, v1.begin() + 20));
  EXPECT_EQ(bytes::GetU32(rebuilt.data() + 60), 1u);
  Bytes list;
  vam_records::PutUnits(list, path + u"*");
  // Two zero units end the entry and two line-feed units end the list.
  list.insert(list.end(), {0, 0, 0, 0, 10, 0, 10, 0});
  EXPECT_EQ(Bytes(rebuilt.begin() + 64, rebuilt.end()), list);
}

// `result` is compared only where the rename applies.
struct RenameCase {
  std::u16string path;
  bool applies;
  std::u16string result;
};

// The flag `true` renames a folder and what lies under it, ignoring case; `false` needs the exact
// path, case included. The folder's trailing backslash is optional: `C:\DATA` matches `C:\Data\`
// and becomes `E:\New`. A match must start the path and end at a separator, which rules out
// `D:\C:\Data\x` and `C:\Database\x`.
TEST_F(VamHeaderTest, RenamesApplyToTheLeadOfAPathOrToTheExactPath) {
  std::vector<VamRename> within = {{u"C:\\Data\\", u"E:\\New\\", true}};
  std::vector<VamRename> exact = {{u"C:\\Data\\a.txt", u"F:\\b.txt", false}};
  RenameCase const withinCases[] = {
      {u"c:\\data\\x", true, u"E:\\New\\x"},
      {u"C:\\DATA", true, u"E:\\New"},
      {u"C:\\Database\\x", false, u""},
      {u"D:\\C:\\Data\\x", false, u""},
  };
  for (RenameCase const& c : withinCases) {
    std::u16string renamed;
    EXPECT_EQ(ODS::ApplyVamRename(within, c.path, renamed), c.applies);
    if (c.applies) {
      EXPECT_EQ(renamed, c.result);
    }
  }
  RenameCase const exactCases[] = {
      {u"C:\\Data\\a.txt", true, u"F:\\b.txt"},
      {u"c:\\data\\a.txt", false, u""},
      {u"C:\\Data\\a.txt2", false, u""},
  };
  for (RenameCase const& c : exactCases) {
    std::u16string renamed;
    EXPECT_EQ(ODS::ApplyVamRename(exact, c.path, renamed), c.applies);
    if (c.applies) {
      EXPECT_EQ(renamed, c.result);
    }
  }
  // The first rename that applies wins.
  std::vector<VamRename> both = {{u"C:\\Data", u"G:\\", true}, exact[0]};
  std::u16string renamed;
  ASSERT_TRUE(ODS::ApplyVamRename(both, u"C:\\Data\\a.txt", renamed));
  EXPECT_EQ(renamed, u"G:\\a.txt");
}

// The first path matches no rename, the second does. The rebuilt header then holds the renamed
// path alone, so the unmatched entry is dropped as well.
TEST_F(VamHeaderTest, ARenamedHeaderIsRebuiltAndAnUnmatchedOneKept) {
  FileHeaderFields fields;
  fields.paths = {u"C:\\Other\\y*C:\\OTHER\\Y", u"c:\\data\\x*C:\\DATA\\X"};
  Bytes v1 = FileHeaderV2(fields);
  ODS::KVamHeader::ConvertToV1FileHeder(v1);
  // Copied first, because RenameFileHeaderV1 replaces the record in place.
  Bytes kept = v1;
  std::vector<VamRename> renames = {{u"C:\\Data", u"E:\\New", true}};
  ASSERT_TRUE(ODS::RenameFileHeaderV1(renames, v1));
  EXPECT_EQ(v1, ODS::KVamHeader::RebuildFileHeaderV1(kept, u"E:\\New\\x"));
  Bytes unmatched = kept;
  std::vector<VamRename> none = {{u"Z:\\", u"Y:\\", true}};
  EXPECT_FALSE(ODS::RenameFileHeaderV1(none, unmatched));
  EXPECT_EQ(unmatched, kept);
}

// ---- dumps ----

class VamDumpTest : public VamHeaderTest {
 protected:
  void SetUp() override {
    VamHeaderTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so its outcome is
    // checked before the log is made.
    if (HasFatalFailure()) return;
    log_ = new KB::KLog(KB::TRACE_SOFTBUS, "Ods++", "KLog");
  }
  void TearDown() override {
    log_->ClearBuffer();
    delete log_;
    VamHeaderTest::TearDown();
  }
  std::string Dumped(Bytes const& record) {
    // Leaves nothing of an earlier dump in front of this one.
    log_->ClearBuffer();
    ODS::KVamHeader header;
    header.Buffer().CopyAndResize(record.data(), static_cast<uint32_t>(record.size()));
    *log_ << header;
    // Copied into a string before the buffer is cleared; the text ends at the first zero byte.
    std::string text(reinterpret_cast<char const*>(log_->GetBuffer()));
    log_->ClearBuffer();
    return text;
  }
  // The log's size text, padded as the dumps pad it.
  static std::string Size(uint64_t value, int width) {
    SVC_QWORD count{};
    // The size is handed over as two 32-bit halves.
    count.low = static_cast<uint32_t>(value);
    count.high = static_cast<uint32_t>(value >> 32);
    char text[64] = {};
    EXPECT_EQ(SvcGetSizeStringFromQword(&count, sizeof text, text), SVC_OK);
    std::ostringstream padded;
    padded << std::setw(width) << text;
    return padded.str();
  }
  // The part of the line shared by the dumped record types; its widths of 32, 3 and 9 are part of
  // the exact text compared.
  static std::string Common(uint32_t size, uint32_t stream, uint32_t sequence) {
    std::ostringstream line;
    line << "   Header size: " << Size(size, 32) << "   Stream id: " << std::setw(3) << stream
         << "   Sequence id: " << std::setw(9) << sequence;
    return line.str();
  }
  KB::KLog* log_ = nullptr;
};

// Takes a size, so that a test can place fields behind the 20-byte header; the rest stays zero.
Bytes BundleHeader(uint32_t type, uint32_t size, uint32_t stream, uint32_t sequence) {
  Bytes record(size, 0);
  bytes::PutU32(record.data(), type);
  bytes::PutU32(record.data() + 4, 0xFEFFEF01);
  bytes::PutU32(record.data() + 8, stream);
  bytes::PutU32(record.data() + 12, sequence);
  bytes::PutU32(record.data() + 16, size);
  return record;
}

// Begin, end and file-data records have lines of their own. The data size comes from offset 20,
// apart from the header size: 300 against 324.
TEST_F(VamDumpTest, EachRecordTypeDumpsItsLines) {
  EXPECT_EQ(Dumped(BundleHeader(0x47454242, 20, 0, 4)),
            "   Bundle header type: Begin\n" + Common(20, 0, 4) + "\n");
  EXPECT_EQ(Dumped(BundleHeader(0x444E4542, 20, 1, 12)),
            "   Bundle header type: End\n" + Common(20, 1, 12) + "\n");
  Bytes data = BundleHeader(0x41414446, 24 + 300, 0, 7);
  bytes::PutU32(data.data() + 20, 300);
  EXPECT_EQ(Dumped(data),
            "File data\n" + Common(324, 0, 7) + "   Data size: " + Size(300, 32) + "\n");
  // These types put nothing in the log, not even an empty line.
  for (uint32_t silent : {0x42414443u, 0x45414443u, 0x11111111u}) {
    EXPECT_EQ(Dumped(BundleHeader(silent, 28, 0, 1)), "") << std::hex << silent;
  }
}

// The dump expects a version-1 header, hence the conversion. Times are hexadecimal without leading
// zeros, a path without a "*" gets an empty short name, and no newline ends the last path.
TEST_F(VamDumpTest, AFileHeaderDumpsItsFieldsAndEveryPath) {
  FileHeaderFields fields;
  fields.paths = {u"C:\\Data\\a.txt*C:\\DATA\\A.TXT", u"C:\\NoShort"};
  Bytes v1 = FileHeaderV2(fields);
  ODS::KVamHeader::ConvertToV1FileHeder(v1);
  std::string expected =
      "File descriptor\n" + Common(static_cast<uint32_t>(v1.size()), 5, 9) +
      "   File size: " + Size(0x1234, 32) + "\n" + "   Number of paths:  2   Attributes: 0x20" +
      "   Creation time: 0x1d0000000000001   Access time: 0x1d0000000000002" +
      "   Last write time: 0x1d0000000000003\n" +
      " 0: [LONG] C:\\Data\\a.txt [SHORT] C:\\DATA\\A.TXT\n 1: [LONG] C:\\NoShort [SHORT] ";
  EXPECT_EQ(Dumped(v1), expected);
}

TEST_F(VamDumpTest, TruncatedRecordsDumpOnlyWhatTheyHold) {
  FileHeaderFields fields;
  fields.paths = {u"C:\\Data\\a.txt*C:\\DATA\\A.TXT"};
  Bytes v1 = FileHeaderV2(fields);
  ODS::KVamHeader::ConvertToV1FileHeder(v1);
  std::string whole = Dumped(v1);
  for (size_t length = 0; length < v1.size(); ++length) {
    std::string part = Dumped(Bytes(v1.begin(), v1.begin() + static_cast<std::ptrdiff_t>(length)));
    // 80 is the version-2 minimum of 152 less the 72 bytes removed by conversion. From there on, a
    // cut record may show fewer lines but must show a prefix of the whole text.
    if (length < 80) {
      EXPECT_EQ(part, "") << length;
    } else {
      // Never more than the whole record shows.
      EXPECT_EQ(whole.compare(0, part.size(), part), 0) << length;
    }
  }
  Bytes data = BundleHeader(0x41414446, 24, 0, 1);
  // One byte short of the 24-byte file-data header, so its data size is incomplete and nothing is
  // shown.
  EXPECT_EQ(Dumped(Bytes(data.begin(), data.begin() + 23)), "");
}

}  // namespace
