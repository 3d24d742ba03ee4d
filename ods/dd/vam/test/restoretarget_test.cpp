// The restore stream's target names: which descriptors are refused before anything is made, and
// where the file and its links go with and without an alternate path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kbase_fixture.h"
#include "krestoretarget.h"
#include "ods++/kvamheader.h"
#include "osux_fixture.h"
#include "sup/bytes.h"
#include "vam_int.h"
#include "vam_writers.h"

namespace {

using kbase_fixture::RaisedBy;

// Code that each refusal in this file must raise. The table of accepted descriptors compares
// against 0 instead, which is how RaisedBy shows that nothing was raised.
constexpr uint32_t kCorrupt = 4055;
// Sentinel for Descriptor that leaves the written count alone. It takes 0xFFFFFFFF out of use as a
// count a row could ask for.
constexpr uint32_t kNoCount = 0xFFFFFFFF;
// Handed to each resolve call as the stream's name. Expected trace lines such as
// "KBundleRestoreStream 0 hard link on another volume D:\x\g.txt" begin with this text, so the two
// must change together.
constexpr char kStream[] = "KBundleRestoreStream 0";
// The hex digits mix lower and upper case on purpose of the comparison: one accepted row spells
// the same volume with the cases swapped. The first four characters are the long prefix, which a
// refused row cuts off with substr(4).
constexpr char16_t kGuidVolume[] = u"\\\\?\\Volume{6b29fc40-CA47-1067-B31D-00DD010662DA}";

// A version-1 descriptor of the entries given, each "long*short"; `count` other than kNoCount
// replaces the path count the writer put in.
std::vector<uint8_t> Descriptor(std::vector<std::u16string> const& texts, uint32_t count) {
  std::vector<ODS::VamPathEntry> entries;
  for (std::u16string const& text : texts) {
    // Splits at the first star: "C:\a\b\f.txt*F.TXT" has it at index 12, giving the long name from
    // 0 to 11 and "F.TXT" from 13 on. Without a star, find returns npos, substr(0, npos) takes the
    // whole text and the short name stays empty.
    const size_t star = text.find(u'*');
    entries.push_back(
        {text.substr(0, star), star == std::u16string::npos ? u"" : text.substr(star + 1)});
  }
  // The writer fills a buffer that already exists, so it has to be sized from the same entries
  // first.
  std::vector<uint8_t> bytes(ODS::VamRecord::FileHeaderV1Size(entries));
  ODS::VamRecord::PutFileHeaderV1(bytes, 0, 1, ODS::VamFileFields{}, entries);
  // Patched after the writer has run, so only the count changes and the list stays as written. One
  // entry with a count of 2 therefore gives "reported 2 detected 1".
  if (count != kNoCount) bytes::PutU32(bytes.data() + ODS::VamFormat::OFF_V1_PATH_COUNT, count);
  return bytes;
}

// The cast is needed because char16_t and unsigned short are distinct types. The returned
// std::string copies the characters before the temporary KString is destroyed at the end of the
// statement.
std::string Utf8(std::u16string const& text) {
  return static_cast<char const*>(
      KB::KString(reinterpret_cast<unsigned short const*>(text.c_str())));
}

// Copies into a std::string so that gtest compares and prints characters, not pointers.
std::string Of(KB::KString const& text) {
  return static_cast<char const*>(text);
}

class RestoreTargetTest : public kbase_fixture::ClassLayerTest {};

// With D:\restore as alternate path, C:\a\b\f.txt becomes D:\restore\f.txt in mode 1 but
// D:\restore\a\b\f.txt in mode 0. Links keep their folders in both modes.
TEST_F(RestoreTargetTest, NamesArePlacedAsTheModeAndAlternatePathSay) {
  // The entries, mode and alternate path are the input, and the last three fields are the expected
  // result. An empty alternate path means restoring in place.
  struct Row {
    char const* what;
    std::vector<std::u16string> entries;
    uint32_t mode;
    char const* alternate;
    std::string file;
    std::string shortName;
    std::vector<std::string> links;
  };
  // A std::u16string, because the rows append to it with + and two character pointers cannot be
  // added.
  const std::u16string guid = kGuidVolume;
  // Without any short name the first entry is the file; otherwise the first entry that has one is,
  // even when it comes later in the list. The remaining entries become links in their order,
  // except those equal to the file.
  const std::vector<Row> rows = {
      {"in place",
       {u"C:\\a\\b\\f.txt*F.TXT", u"C:\\a\\c\\g.txt"},
       0,
       "",
       "C:\\a\\b\\f.txt",
       "F.TXT",
       {"C:\\a\\c\\g.txt"}},
      {"mode 1: the file directly in the folder, links keep theirs",
       {u"C:\\a\\b\\f.txt*F.TXT", u"C:\\a\\c\\g.txt*G.TXT"},
       1,
       "D:\\restore",
       "D:\\restore\\f.txt",
       "F.TXT",
       {"D:\\restore\\a\\c\\g.txt"}},
      {"mode 1 with a closing separator",
       {u"C:\\a\\b\\f.txt"},
       1,
       "D:\\restore\\",
       "D:\\restore\\f.txt",
       "",
       {}},
      {"mode 0: the volume replaced",
       {u"C:\\a\\b\\f.txt", u"C:\\x\\g.txt"},
       0,
       "D:\\restore",
       "D:\\restore\\a\\b\\f.txt",
       "",
       {"D:\\restore\\x\\g.txt"}},
      {"an alternate volume root", {u"C:\\a\\f.txt"}, 0, "D:\\", "D:\\a\\f.txt", "", {}},
      {"the volume root onto the alternate folder",
       {u"C:\\"},
       0,
       "D:\\restore",
       "D:\\restore",
       "",
       {}},
      {"the volume root onto an alternate volume root", {u"C:\\"}, 0, "D:\\", "D:\\", "", {}},
      {"a volume root in place", {u"C:\\"}, 0, "", "C:\\", "", {}},
      // A backup names each folder above its files with a closing separator.
      {"a folder in place", {u"C:\\a\\"}, 0, "", "C:\\a\\", "", {}},
      {"a folder onto the alternate folder",
       {u"C:\\a\\b\\"},
       0,
       "D:\\restore",
       "D:\\restore\\a\\b\\",
       "",
       {}},
      {"the first entry with a short name is the file",
       {u"C:\\a\\long name.txt", u"C:\\b\\f.txt*F.TXT"},
       0,
       "",
       "C:\\b\\f.txt",
       "F.TXT",
       {"C:\\a\\long name.txt"}},
      {"an entry equal to the file is no link",
       {u"C:\\a\\f.txt", u"C:\\a\\f.txt"},
       0,
       "",
       "C:\\a\\f.txt",
       "",
       {}},
      {"drive letters of either case are one volume",
       {u"c:\\a\\f.txt", u"C:\\b\\g.txt"},
       0,
       "D:\\r",
       "D:\\r\\a\\f.txt",
       "",
       {"D:\\r\\b\\g.txt"}},
      {"the long prefix names the same volume",
       {u"\\\\?\\C:\\a\\f.txt", u"c:\\b\\g.txt"},
       1,
       "\\\\?\\D:\\r",
       "\\\\?\\D:\\r\\f.txt",
       "",
       {"\\\\?\\D:\\r\\b\\g.txt"}},
      {"a volume GUID path",
       {guid + u"\\a\\f.txt", guid + u"\\b\\g.txt"},
       0,
       "",
       Utf8(guid + u"\\a\\f.txt"),
       "",
       {Utf8(guid + u"\\b\\g.txt")}},
      {"a volume GUID path in either case, below an alternate path",
       {guid + u"\\a\\f.txt", u"\\\\?\\VOLUME{6B29FC40-ca47-1067-B31D-00DD010662DA}\\b\\g.txt"},
       0,
       "D:\\r",
       "D:\\r\\a\\f.txt",
       "",
       {"D:\\r\\b\\g.txt"}},
      {"names with dots and spaces that are no parent",
       {u"C:\\a..b\\...\\ f .txt"},
       0,
       "D:\\r",
       "D:\\r\\a..b\\...\\ f .txt",
       "",
       {}},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<uint8_t> bytes = Descriptor(row.entries, kNoCount);
    // Declared outside the lambda so that the result outlives the call that RaisedBy wraps.
    vam::KRestoreTarget target;
    // Asserted, since after a raise the target would still be default-made and the comparisons
    // below would mean nothing. A failure here ends the whole test, so later rows do not run.
    ASSERT_EQ(RaisedBy([&] {
                target =
                    vam::ResolveRestoreTarget(bytes, row.mode, KB::KString(row.alternate), kStream);
              }).code,
              0u);
    EXPECT_EQ(Of(target.file.path), row.file);
    EXPECT_EQ(Of(target.file.shortName), row.shortName);
    std::vector<std::string> links;
    for (vam::KRestoreName const& link : target.links) links.push_back(Of(link.path));
    // Compares number and order as well as text. Short names of links are not looked at here; the
    // next test covers them.
    EXPECT_EQ(links, row.links);
  }
}

// The primary keeps the lower-case drive letter and the original folder of the first entry, even
// though mode 1 sends the file itself to D:\restore.
TEST_F(RestoreTargetTest, LinksKeepTheirShortNamesAndThePrimaryIsAsRead) {
  const std::vector<uint8_t> bytes =
      Descriptor({u"c:\\a\\b\\f.txt*F.TXT", u"C:\\a\\c\\longer name.txt*LONGER~1.TXT"}, kNoCount);
  const vam::KRestoreTarget target =
      vam::ResolveRestoreTarget(bytes, 1, KB::KString("D:\\restore"), kStream);
  EXPECT_EQ(Of(target.primary), "c:\\a\\b\\f.txt");
  // Must stop the test on failure, because the next lines index links[0].
  ASSERT_EQ(target.links.size(), 1u);
  EXPECT_EQ(Of(target.links[0].path), "D:\\restore\\a\\c\\longer name.txt");
  EXPECT_EQ(Of(target.links[0].shortName), "LONGER~1.TXT");
}

TEST_F(RestoreTargetTest, DescriptorsThatCouldLeadAnywhereAreRefused) {
  // Only the two rows about reported paths set a real count; the others pass kNoCount, so the
  // count matches the list and the path itself is what gets refused.
  struct Row {
    char const* what;
    std::vector<std::u16string> entries;
    uint32_t count;
    uint32_t mode;
    char const* alternate;
    char const* line;  // a CRITICAL line the refusal leaves, or null
  };
  const std::u16string guid = kGuidVolume;
  // The same path rules are tried on the file, on links and on the alternate path. The first row's
  // expected line ends in a star because the long and short names are printed joined by one and
  // the short name is empty. The GUID that is no GUID has 11 digits in its last group instead of
  // 12. The name with a NUL is built with an explicit length, as a pointer alone would end it at
  // "f".
  const std::vector<Row> rows = {
      {"a parent component",
       {u"C:\\a\\..\\..\\x.txt"},
       kNoCount,
       0,
       "",
       "KBundleRestoreStream 0 failed to parse path string C:\\a\\..\\..\\x.txt*"},
      {"a parent component as the last", {u"C:\\a\\.."}, kNoCount, 0, "", nullptr},
      {"a current-folder component", {u"C:\\a\\.\\f.txt"}, kNoCount, 0, "", nullptr},
      {"an empty component", {u"C:\\a\\\\f.txt"}, kNoCount, 0, "", nullptr},
      {"two closing separators", {u"C:\\a\\\\"}, kNoCount, 0, "", nullptr},
      {"a relative path", {u"a\\f.txt"}, kNoCount, 0, "", nullptr},
      {"a rooted path without a volume", {u"\\a\\f.txt"}, kNoCount, 0, "", nullptr},
      {"a drive-relative path", {u"C:f.txt"}, kNoCount, 0, "", nullptr},
      {"a drive alone", {u"C:"}, kNoCount, 0, "", nullptr},
      {"a UNC path", {u"\\\\server\\share\\f.txt"}, kNoCount, 0, "", nullptr},
      {"a device path", {u"\\\\.\\C:\\f.txt"}, kNoCount, 0, "", nullptr},
      {"a snapshot device path",
       {u"\\\\?\\GlobalRoot\\Device\\HarddiskVolume1\\f.txt"},
       kNoCount,
       0,
       "",
       nullptr},
      {"a forward slash", {u"C:\\a/../../f.txt"}, kNoCount, 0, "", nullptr},
      {"a stream colon", {u"C:\\a\\f.txt:hidden"}, kNoCount, 0, "", nullptr},
      {"a second drive inside", {u"C:\\a\\D:\\f.txt"}, kNoCount, 0, "", nullptr},
      {"a volume GUID that is no GUID",
       {u"\\\\?\\Volume{6B29FC40-CA47-1067-B31D-00DD010662D}\\f"},
       kNoCount,
       0,
       "",
       nullptr},
      {"a volume GUID without its brace",
       {u"\\\\?\\Volume{6B29FC40-CA47-1067-B31D-00DD010662DA\\f"},
       kNoCount,
       0,
       "",
       nullptr},
      {"a volume GUID path without the long prefix",
       {guid.substr(4) + u"\\f.txt"},
       kNoCount,
       0,
       "",
       nullptr},
      {"a NUL inside a name", {std::u16string(u"C:\\a\\f\0x.txt", 13)}, kNoCount, 0, "", nullptr},
      {"a short name with a separator", {u"C:\\a\\f.txt*..\\X.TXT"}, kNoCount, 0, "", nullptr},
      {"a short name of a parent", {u"C:\\a\\f.txt*.."}, kNoCount, 0, "", nullptr},
      {"a parent component in a link",
       {u"C:\\a\\f.txt", u"C:\\a\\..\\..\\g.txt"},
       kNoCount,
       0,
       "",
       nullptr},
      {"an empty link", {u"C:\\a\\f.txt", u""}, kNoCount, 0, "", nullptr},
      {"a link on another volume",
       {u"C:\\a\\f.txt", u"D:\\x\\g.txt"},
       kNoCount,
       0,
       "",
       "KBundleRestoreStream 0 hard link on another volume D:\\x\\g.txt"},
      {"a link already beneath the alternate folder on another volume",
       {u"C:\\a\\f.txt", u"D:\\restore\\a\\g.txt"},
       kNoCount,
       0,
       "D:\\restore",
       nullptr},
      {"a link on a GUID volume beside a drive",
       {u"C:\\a\\f.txt", guid + u"\\a\\g.txt"},
       kNoCount,
       0,
       "",
       nullptr},
      {"a link on another GUID volume",
       {guid + u"\\a\\f.txt", u"\\\\?\\Volume{00000000-CA47-1067-B31D-00DD010662DA}\\g.txt"},
       kNoCount,
       0,
       "",
       nullptr},
      {"two paths reported, one found",
       {u"C:\\a\\f.txt"},
       2,
       0,
       "",
       "Failed to detect all reported paths, reported 2 detected 1"},
      {"one path reported, two found",
       {u"C:\\a\\f.txt", u"C:\\b\\g.txt"},
       1,
       0,
       "",
       "Failed to detect all reported paths, reported 1 detected 2"},
      {"mode 1 with a volume root", {u"C:\\"}, kNoCount, 1, "D:\\restore", nullptr},
      {"an alternate path with a parent", {u"C:\\a\\f.txt"}, kNoCount, 0, "D:\\r\\..\\..", nullptr},
      {"a relative alternate path", {u"C:\\a\\f.txt"}, kNoCount, 1, "restore", nullptr},
      {"an alternate path with two closing separators",
       {u"C:\\a\\f.txt"},
       kNoCount,
       0,
       "D:\\\\",
       nullptr},
      {"a UNC alternate path", {u"C:\\a\\f.txt"}, kNoCount, 0, "\\\\server\\share", nullptr},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<uint8_t> bytes = Descriptor(row.entries, row.count);
    // Made anew for each row and before the call, so it is in place when the refusal is traced and
    // a line left by an earlier row cannot satisfy this one.
    osux_fixture::TraceCapture trace;
    const kbase_fixture::Raised raised = RaisedBy([&] {
      (void)vam::ResolveRestoreTarget(bytes, row.mode, KB::KString(row.alternate), kStream);
    });
    // Expected rather than asserted, so one failing row does not hide the results of the rows
    // after it.
    EXPECT_EQ(raised.code, kCorrupt);
    EXPECT_EQ(raised.mask, vam::kTraceCritical);
    // Rows with a null line check only the code and the mask.
    if (row.line != nullptr) {
      EXPECT_TRUE(vam_test::HasLine(trace.Texts(vam::kTraceCritical), row.line));
    }
  }
}

// Starts from one well-formed descriptor and spoils it in two ways: by shortening it to each
// length below the end of its path list, and by changing its leading type value.
TEST_F(RestoreTargetTest, ACutOrForeignDescriptorIsRefused) {
  const std::vector<uint8_t> whole = Descriptor({u"C:\\a\\f.txt"}, kNoCount);
  // Bytes past the list's end mark are slack the size field may cover; every cut before it fails.
  const size_t listEnd = ODS::KVamHeader::CheckPathList(whole, ODS::VamFormat::OFF_V1_PATH_LIST, 1);
  // Runs from 0, an empty buffer, to listEnd - 1, where just the last byte of the list is missing.
  for (size_t cut = 0; cut < listEnd; ++cut) {
    SCOPED_TRACE(cut);
    // Iterator offsets are signed, hence the cast from size_t.
    const std::vector<uint8_t> bytes(whole.begin(), whole.begin() + static_cast<long>(cut));
    EXPECT_EQ(
        RaisedBy([&] { (void)vam::ResolveRestoreTarget(bytes, 0, KB::KString(), kStream); }).code,
        kCorrupt);
  }
  // A full copy, so that nothing but the type value differs from the well-formed descriptor and
  // the refusal cannot come from a damaged list.
  std::vector<uint8_t> foreign = whole;
  // Overwrites the first four bytes, putting another record type in front of an otherwise intact
  // path list.
  bytes::PutU32(foreign.data(), ODS::VamFormat::FILE_DATA);
  EXPECT_EQ(
      RaisedBy([&] { (void)vam::ResolveRestoreTarget(foreign, 0, KB::KString(), kStream); }).code,
      kCorrupt);
}

}  // namespace
