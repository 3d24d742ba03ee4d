// The Windows file-system agent's reparse layer: the target its reparse data names (print name,
// else substitute name, the kernel prefix made the long one, data of another tag and bytes that
// run past what was returned or the buffer refused), the resolution flags and the five
// predicates as tables.
#include "wofsreparse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sup/bytes.h"
#include "sup/status.h"
#include "wofsrec.h"

namespace {

// Junctions and mounted volumes share this tag, so the tag alone can't tell them apart. The tables
// below separate them by the target and by bit 0x1 of the resolution flags.
constexpr uint32_t kMount = 0xA0000003;
constexpr uint32_t kLink = 0xA000000C;
// All bits set, the value Windows returns when attributes can't be read. It contains both the
// directory and the reparse bit, so a plain bit test on it succeeds.
constexpr uint32_t kUnknown = 0xFFFFFFFF;
constexpr uint32_t kDirectory = 0x10;
constexpr uint32_t kReparse = 0x400;

// Widens byte by byte without decoding, so it is right for ASCII text only.
std::u16string U16(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// Reparse data as the system gives it: the substitute name, then the print name, each with a
// terminator the lengths leave out; a symbolic link's flags before them.
std::vector<uint8_t> Reparse(uint32_t tag, const std::u16string& substitute,
                             const std::u16string& print, uint32_t linkFlags = 0) {
  const bool link = tag == kLink;
  // Bytes between the 8-byte header and the names: four 16-bit offsets and lengths, plus a link's
  // 32-bit flags. The names therefore start at byte 16 for a mount point and at byte 20 for a
  // link.
  const size_t fixed = link ? 12 : 8;
  std::vector<uint8_t> data(8 + fixed, 0);
  bytes::PutU32(data.data(), tag);
  bytes::PutU16(data.data() + 8, 0);
  bytes::PutU16(data.data() + 10, static_cast<uint16_t>(substitute.size() * 2));
  // Offsets count from the start of the name area, not of the buffer. For the junction below, the
  // substitute name has 11 units or 22 bytes, so the print name starts at 24, past the terminator.
  bytes::PutU16(data.data() + 12, static_cast<uint16_t>(substitute.size() * 2 + 2));
  bytes::PutU16(data.data() + 14, static_cast<uint16_t>(print.size() * 2));
  if (link) bytes::PutU32(data.data() + 16, linkFlags);
  for (const std::u16string* name : {&substitute, &print}) {
    for (char16_t unit : *name) {
      // Low byte first, the order in which the names are stored.
      data.push_back(static_cast<uint8_t>(unit));
      data.push_back(static_cast<uint8_t>(unit >> 8));
    }
    data.push_back(0);
    data.push_back(0);
  }
  // Set last because the size is known only once both names are in. It leaves out the 8-byte
  // header: the junction below is 56 bytes long and declares 48.
  bytes::PutU16(data.data() + 4, static_cast<uint16_t>(data.size() - 8));
  return data;
}

// Takes the buffer by value, so one field can be spoiled for a row while the shared sample stays
// intact.
std::vector<uint8_t> With16(std::vector<uint8_t> data, size_t at, uint16_t value) {
  bytes::PutU16(data.data() + at, value);
  return data;
}

TEST(WofsReparseTest, TheTargetIsThePrintNameElseTheSubstituteNameInItsLongForm) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    size_t returned;  // 0: all of it
    uint32_t status;
    std::string target;
  };
  const std::vector<uint8_t> junction = Reparse(kMount, U16("\\??\\C:\\data"), U16("C:\\data"));
  const std::vector<uint8_t> volume =
      Reparse(kMount, U16("\\??\\Volume{d0000000-0000-0000-0000-00000000000d}\\"), u"");
  // The non-zero flags matter: a reader that took a link's names from byte 16, as for a mount
  // point, would pick up the wrong bytes.
  const std::vector<uint8_t> link = Reparse(kLink, U16("..\\lib"), U16("..\\lib"), 1);
  const std::vector<uint8_t> absolute = Reparse(kLink, U16("\\??\\C:\\x"), u"");
  std::vector<uint8_t> other = junction;
  // Everything but the tag is still a well-formed junction, so only the tag can be the reason for
  // the refusal.
  bytes::PutU32(other.data(), 0x8000001D);
  std::vector<uint8_t> huge(wofs::kReparseBufferBytes + 1, 0);
  bytes::PutU32(huge.data(), kMount);
  // Each spoiled row aims at one check. The junction's name area is 40 bytes: a print length of 16
  // at offset 24 still fits exactly, so only the terminator inside the name gives it away. Offset
  // 0xFFFE plus 14 bytes would wrap to 12 in 16 bits and seem to fit, so the sum needs a wider
  // type.
  const std::vector<Case> cases = {
      {"a junction's print name", junction, 0, SVC_OK, "C:\\data"},
      {"a mount point without a print name", volume, 0, SVC_OK,
       "\\\\?\\Volume{d0000000-0000-0000-0000-00000000000d}\\"},
      {"a relative link's print name behind its flags", link, 0, SVC_OK, "..\\lib"},
      {"a link's substitute name made long", absolute, 0, SVC_OK, "\\\\?\\C:\\x"},
      {"another tag", other, 0, 3020, ""},
      {"only the header returned", junction, 8, 3020, ""},
      {"fewer bytes than the header", junction, 7, 3020, ""},
      {"a data length past the bytes returned", junction, junction.size() - 1, 3020, ""},
      {"a data length shorter than the fixed part", With16(link, 4, 11), 0, 3020, ""},
      {"a print name past the data", With16(junction, 14, 200), 0, 3020, ""},
      {"a print name's offset past the data", With16(junction, 12, 400), 0, 3020, ""},
      {"a substitute name of an odd length", With16(volume, 10, 3), 0, 3020, ""},
      {"an odd offset", With16(junction, 12, 1), 0, 3020, ""},
      {"a name holding its terminator", With16(junction, 14, 16), 0, 3020, ""},
      {"a name offset wrapping at 16 bits", With16(junction, 12, 0xFFFE), 0, 3020, ""},
      {"more bytes than the buffer holds", huge, 0, 3020, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A marker that shows a refused call leaves the caller's string as it was.
    std::string target = "untouched";
    const size_t returned = c.returned == 0 ? c.data.size() : c.returned;
    EXPECT_EQ(wofs::ReparseTarget(c.data.data(), returned, 4096, &target), c.status);
    EXPECT_EQ(target, c.status == SVC_OK ? c.target : "untouched");
  }
  // A 0x4400 buffer whose names claim more than it holds: refused, never read past.
  std::vector<uint8_t> full(wofs::kReparseBufferBytes, 'a');
  bytes::PutU32(full.data(), kMount);
  bytes::PutU16(full.data() + 4, 0xFFFF);
  bytes::PutU16(full.data() + 8, 0);
  bytes::PutU16(full.data() + 10, 0x4400);
  bytes::PutU16(full.data() + 14, 0);
  std::string target;
  EXPECT_EQ(wofs::ReparseTarget(full.data(), full.size(), 4096, &target), 3020u);
  // The declared data length now matches the buffer, so the refusal has to come from the
  // substitute name, whose 0x4400 bytes can't fit behind the 16 bytes before it.
  bytes::PutU16(full.data() + 4, 0x4400 - 8);
  EXPECT_EQ(wofs::ReparseTarget(full.data(), full.size(), 4096, &target), 3020u);
  // A target longer than the caller's room is refused, not cut.
  EXPECT_EQ(wofs::ReparseTarget(junction.data(), junction.size(), 6, &target), 3266u);
  // The room is counted without a terminator: the 7 characters of the target fit in exactly 7.
  EXPECT_EQ(wofs::ReparseTarget(junction.data(), junction.size(), 7, &target), SVC_OK);
  EXPECT_EQ(target, "C:\\data");
}

TEST(WofsReparseTest, ResolutionFlagsFollowTheTargetAndTheKind) {
  struct Case {
    const char* what;
    uint32_t attributes;
    uint32_t tag;
    std::string target;
    bool root;
    uint32_t flags;
  };
  const std::vector<Case> cases = {
      {"a folder mount point", kDirectory | kReparse, kMount,
       "\\\\?\\Volume{e8628686-83dd-11db-abec-806d6172696f}\\", true, 0xC0001000},
      {"a junction to a folder", kDirectory | kReparse, kMount, "C:\\data", false, 0x80001001},
      {"a junction to a drive root", kDirectory | kReparse, kMount, "\\\\?\\D:\\", true,
       0xC0001001},
      {"a directory link", kDirectory | kReparse, kLink, "c:\\boot", false, 0x80001000},
      {"a file link", kReparse, kLink, "c:\\boot", false, 0x1000},
      {"a file link to a root", kReparse, kLink, "D:\\", true, 0x40001000},
      {"the mount-point tag on a file", kReparse, kMount, "C:\\data", false, 0x1000},
      {"unknown attributes", kUnknown, kMount, "C:\\data", false, 0x80001001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wofs::ResolutionFlags(c.attributes, c.tag, c.target, c.root), c.flags);
  }
}

TEST(WofsReparseTest, ThePredicatesTellTheKindsApart) {
  struct Case {
    const char* what;
    uint32_t version;
    uint32_t attributes;
    uint32_t tag;
    uint32_t flags;
    bool candidate, mount, link, junction;
  };
  const uint32_t dir = kDirectory | kReparse;
  // The mount predicate holds for junctions too; the junction one also needs flag 0x1. At version
  // 0x502 a link is still a candidate but not yet a symbolic link, and at 0x400 nothing is a
  // candidate.
  const std::vector<Case> cases = {
      {"a mount point", 0x601, dir, kMount, 0xC0001000, true, true, false, false},
      {"a junction", 0x601, dir, kMount, 0x80001001, true, true, false, true},
      {"a directory link", 0x601, dir, kLink, 0x80001000, true, false, true, false},
      {"a file link", 0x601, kReparse, kLink, 0x1000, true, false, true, false},
      {"a link before links", 0x502, kReparse, kLink, 0x1000, true, false, false, false},
      {"before reparse points", 0x400, dir, kMount, 0x80001001, false, false, false, false},
      {"without the reparse bit", 0x601, kDirectory, kMount, 0x80001001, false, false, false,
       false},
      {"a tag of another maker", 0x601, dir, 0x0000001D, 0x80001001, false, false, false, false},
      {"the mount-point tag on a file", 0x601, kReparse, kMount, 0x1001, true, false, false, false},
      {"unknown attributes pass", 0x601, kUnknown, kMount, 0x80001001, true, true, false, true},
      {"unknown attributes of a link", 0x600, kUnknown, kLink, 0, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wofs::IsReparseCandidate(c.version, c.attributes, c.tag), c.candidate);
    EXPECT_EQ(wofs::IsMountPointEntry(c.version, c.attributes, c.tag), c.mount);
    EXPECT_EQ(wofs::IsSymbolicLinkEntry(c.version, c.attributes, c.tag), c.link);
    EXPECT_EQ(wofs::IsJunctionEntry(c.version, c.attributes, c.tag, c.flags), c.junction);
  }
  struct Root {
    const char* what;
    uint32_t classId;
    uint32_t attributes;
    uint32_t flags;
    bool root;
  };
  // Class 0x601 is a root even with no flags. Class 0x604 is one only when the reparse bit is
  // gone, the root bit 0x40000000 is set and the junction bit 0x1 is clear; each false row of that
  // class breaks one of these.
  const std::vector<Root> roots = {
      {"a volume", 0x601, kDirectory, 0, true},
      {"a mount point saved as such", 0x604, dir, 0xC0001000, false},
      {"a mount point followed (no reparse bit)", 0x604, kDirectory, 0xC0001000, true},
      {"a followed junction to a root", 0x604, kDirectory, 0xC0001001, false},
      {"a followed mount point to a folder", 0x604, kDirectory, 0x80001000, false},
      {"a directory", 0x602, kDirectory, 0xC0001000, false},
  };
  for (const Root& c : roots) {
    SCOPED_TRACE(c.what);
    // The first 0x601 in the table is a class, while this one is the system version, held fixed
    // along with the tag so that only class, attributes and flags vary.
    EXPECT_EQ(wofs::IsVolumeRootEntry(c.classId, 0x601, c.attributes, kMount, c.flags), c.root);
  }
}

}  // namespace
