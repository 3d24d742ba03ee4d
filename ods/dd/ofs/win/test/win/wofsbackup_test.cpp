// The backup and restore of one file-system object through the data stream, over the stand-in
// world: what each kind of object records and which streams it gives in the native and the
// plain format, a sparse file of 5 GiB read by its extents, a file that changes while it is
// read ending with 3013 as one held without read sharing does, and what the close leaves on
// the source; objects restored to new names, over existing files whole or not at all (also when
// any step of it fails), a file in use restored beside it and moved onto it at the next start,
// and the records and paths a restore refuses without writing anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "odsxtask_int.h"
#include "sup/bytes.h"
#include "w32sim/backup.h"
#include "w32sim/system.h"
#include "w32sim/world.h"
#include "wofs_fixture.h"
#include "wofs_int.h"
#include "wofs_objects.h"

namespace {

using namespace wofs_fixture;

// Each case builds real files in the host folder that appears as C:\bk, backs one up into a list
// of buffers, and judges either that list or what a restore of it leaves. Stream 0 of the buffers
// holds the attribute record and stream 1 the data, so a test can edit the record, cut the data
// anew or send only some buffers before restoring. Results are read both through the Win32 calls
// and straight from the Linux files. Where a backup is to be restored, its end status is nearly
// always checked first, since an incomplete capture would make the restore's verdict meaningless.
class WofsBackupTest : public WofsObjectTest {};

TEST_F(WofsBackupTest, EachObjectRecordsItsAttributesAndGivesItsStreamsInEitherFormat) {
  std::ofstream(root_ / "a.txt") << "hello world";
  std::ofstream(root_ / "empty");
  fs::create_directories(root_ / "sub");
  std::ofstream(root_ / "sub" / "in.txt") << "x";
  fs::create_symlink("a.txt", root_ / "link");
  fs::create_directory_symlink("sub", root_ / "dlink");

  // With false the path stops above the volume: that object is a record and nothing else. Without
  // it the same empty list names the root of C:, which has times, a kind of 0x10 and data of its
  // own.
  const _tagDTBPATH root = OnC({}, false);
  const _tagDTBPATH volume = OnC({});
  const _tagDTBPATH file = InBk(wofs::kClassFile, "a.txt");
  const _tagDTBPATH empty = InBk(wofs::kClassFile, "empty");
  const _tagDTBPATH directory = InBk(wofs::kClassDirectory, "sub");
  const _tagDTBPATH fileLink = InBk(wofs::kClassFileLink, "link");
  const _tagDTBPATH directoryLink = InBk(wofs::kClassDirectoryLink, "dlink");
  constexpr uint32_t kPlain = wofs::kJobNoNativeData;
  constexpr uint32_t kNone = 0xFFFFFFFF;
  struct Case {
    const char* what;
    // Points at one of the path locals above. The quota check in the loop compares this address
    // with that of `volume`, so a row holding a copy of the path would no longer match it.
    const _tagDTBPATH* path;
    uint32_t options;
    uint32_t open;
    // Format 1 is the native backup stream and 0 the plain contents. The root above the volumes
    // gives 0 even without the plain option, since it has no stream to describe.
    uint32_t format;
    uint32_t kind;
    bool times;                    // tags 7 and 46
    uint32_t reparseTag;           // tag 47's, kNone without it
    std::vector<uint32_t> pieces;  // native: the backup stream's ids; plain: none
    bool stream1;                  // buffers of stream 1: an empty stream sends none
    std::string data;              // plain: stream 1; native: its data piece
  };
  // A row reads as follows: "a file" opens, records format 1 and kind 0, has both attribute tags
  // and no reparse tag, and its stream 1 splits into piece 3 (security) and then piece 1 (data),
  // the latter holding "hello world". An empty file has no piece 1 at all, and a link ends with
  // piece 8, its reparse data.
  const std::vector<Case> cases = {
      {"the root, its record alone", &root, 0, SVC_OK, 0, 0, false, kNone, {}, false, ""},
      {"a volume root", &volume, 0, SVC_OK, 1, 0x10, true, kNone, {3}, true, ""},
      {"a file", &file, 0, SVC_OK, 1, 0, true, kNone, {3, 1}, true, "hello world"},
      {"an empty file", &empty, 0, SVC_OK, 1, 0, true, kNone, {3}, true, ""},
      {"a directory", &directory, 0, SVC_OK, 1, 0, true, kNone, {3}, true, ""},
      {"a file link", &fileLink, 0, SVC_OK, 1, 0, true, IO_REPARSE_TAG_SYMLINK, {3, 8}, true, ""},
      {"a directory link",
       &directoryLink,
       0,
       SVC_OK,
       1,
       0,
       true,
       IO_REPARSE_TAG_SYMLINK,
       {3, 8},
       true,
       ""},
      {"a plain file", &file, kPlain, SVC_OK, 0, 0, true, kNone, {}, true, "hello world"},
      {"a plain empty file", &empty, kPlain, SVC_OK, 0, 0, true, kNone, {}, false, ""},
      {"a plain directory", &directory, kPlain, SVC_OK, 0, 0, true, kNone, {}, false, ""},
      {"a plain volume root", &volume, kPlain, SVC_OK, 0, 0x10, true, kNone, {}, false, ""},
      // Links in the plain format: their link record (tag 55), no data.
      {"a plain file link",
       &fileLink,
       kPlain,
       SVC_OK,
       0,
       0,
       true,
       IO_REPARSE_TAG_SYMLINK,
       {},
       false,
       ""},
      {"a plain directory link",
       &directoryLink,
       kPlain,
       SVC_OK,
       0,
       0,
       true,
       IO_REPARSE_TAG_SYMLINK,
       {},
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Backed backed = Backup(*c.path, c.options);
    ASSERT_EQ(backed.open, c.open);
    if (c.open != SVC_OK) continue;
    // A read that went well ends with this status, not with SVC_OK. SVC_OK only means that more
    // buffers may follow.
    EXPECT_EQ(backed.end, uint32_t{ODS_STATUS_END_OF_OBJECT});
    EXPECT_EQ(backed.close, SVC_OK);
    EXPECT_EQ(Word(backed.tags.at(kTagFormat)), c.format);
    EXPECT_EQ(Word(backed.tags.at(kTagKind)), c.kind);
    EXPECT_EQ(Word(backed.tags.at(kTagSignal)), 15000u);
    EXPECT_EQ(backed.tags.count(wofs::kTagCatalogAttributes), c.times ? 1u : 0u);
    EXPECT_EQ(backed.tags.count(wofs::kTagWindowsAttributes), c.times ? 1u : 0u);
    if (c.times) {
      EXPECT_EQ(backed.tags.at(wofs::kTagCatalogAttributes).size(), 16u);
      // 28 bytes are the attribute word at 0 and three 8-byte values at 4, 12 and 20. The last
      // test of these relies on that layout to find the creation time at 4 and the last write at
      // 20.
      EXPECT_EQ(backed.tags.at(wofs::kTagWindowsAttributes).size(), 28u);
    }
    if (c.reparseTag == kNone) {
      EXPECT_EQ(backed.tags.count(wofs::kTagReparse), 0u);
    } else {
      ASSERT_EQ(backed.tags.count(wofs::kTagReparse), 1u);
      EXPECT_EQ(Word(backed.tags.at(wofs::kTagReparse)), c.reparseTag);
      EXPECT_NE(Word(backed.tags.at(wofs::kTagReparse), 4) & 0x1000, 0u);
    }
    std::vector<uint32_t> streams = c.stream1 ? std::vector<uint32_t>{1} : std::vector<uint32_t>{};
    // C: keeps quotas: its root in the native format has their stream after its data.
    if (c.path == &volume && c.options == 0) streams.push_back(4);
    // The order counts as well as the set: the quota stream has to come after stream 1, so the
    // volume root in the native format must give exactly 1, 4.
    EXPECT_EQ(backed.streams, streams);
    // Only the plain format needs a link record. In the native one the link travels inside stream
    // 1 as piece 8, and a record beside it would state the same thing twice.
    const bool linkRecord = c.format == 0 && c.reparseTag == IO_REPARSE_TAG_SYMLINK;
    EXPECT_EQ(backed.tags.count(wofs::kTagLinkRecord), linkRecord ? 1u : 0u);
    // Plain stream 1 is the file's bytes and can be compared directly. Native stream 1 first has
    // to be split at its piece headers, which is why the rest of the loop is for format 1 alone.
    if (c.format == 0) {
      EXPECT_EQ(backed.data, c.data);
      continue;
    }
    const std::vector<Piece> pieces = PiecesOf(backed.data);
    EXPECT_EQ(IdsOf(pieces), c.pieces);
    // Only the data piece has contents known in advance. The security piece is checked by its
    // presence and place in the id list, not by its bytes.
    for (const Piece& piece : pieces) {
      if (piece.id == BACKUP_DATA) {
        EXPECT_EQ(piece.data, c.data);
      }
    }
  }
}

TEST_F(WofsBackupTest, ASparseFileOf5GiBIsReadByItsExtents) {
  const std::string head = "head of the file";
  const std::string tail = "past four gibibytes";
  // This is 4.5 GiB, more than 32 bits can hold. If the high word of an offset were lost anywhere,
  // the tail would turn up at 0.5 GiB and the end, 5 GiB, at 1 GiB.
  const uint64_t tailAt = 4 * kGiB + kGiB / 2;
  const uint64_t size = 5 * kGiB;
  {
    const int file = open((root_ / "sparse").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    // Setting the length first makes the whole file one hole. The two writes then allocate only
    // the blocks they touch and leave the length alone, as the tail ends well before 5 GiB.
    ASSERT_EQ(ftruncate(file, static_cast<off_t>(size)), 0);
    ASSERT_EQ(pwrite(file, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(pwrite(file, tail.data(), tail.size(), static_cast<off_t>(tailAt)),
              static_cast<ssize_t>(tail.size()));
    close(file);
  }
  const Backed backed = Backup(InBk(wofs::kClassFile, "sparse"));
  ASSERT_EQ(backed.open, SVC_OK);
  EXPECT_EQ(backed.end, uint32_t{ODS_STATUS_END_OF_OBJECT});
  const std::vector<Piece> pieces = PiecesOf(backed.data);
  // The least that can be right is the security piece, one extent and the end mark. The exact
  // number of extents is checked further down, once they are sorted by offset.
  ASSERT_GE(pieces.size(), 3u);
  EXPECT_EQ(pieces.front().id, uint32_t{BACKUP_SECURITY_DATA});
  // Each extent comes as its offset and bytes (whole file-system blocks), the end as its offset.
  std::map<uint64_t, std::string> extents;
  // Starts at 1 because piece 0 is the security data checked above. Everything after it must be a
  // sparse block, so an ordinary data piece in between fails here.
  for (size_t at = 1; at < pieces.size(); ++at) {
    ASSERT_EQ(pieces[at].id, uint32_t{BACKUP_SPARSE_BLOCK});
    extents[pieces[at].offset] = pieces[at].data;
  }
  // The three are the head at 0, the tail's blocks and the empty one at the end. The map sorts
  // them by offset, so the checks below can go by position.
  ASSERT_EQ(extents.size(), 3u);
  EXPECT_EQ(extents.begin()->first, 0u);
  EXPECT_EQ(extents.begin()->second.substr(0, head.size()), head);
  auto second = std::next(extents.begin());
  // An extent is made of whole blocks, so it may begin before the tail and run on after it. The
  // tail is therefore looked for at the difference of the two offsets rather than at the start of
  // the bytes.
  ASSERT_LE(second->first, tailAt);
  ASSERT_GE(second->first + second->second.size(), tailAt + tail.size());
  EXPECT_EQ(second->second.substr(tailAt - second->first, tail.size()), tail);
  // The data stops half a GiB before the end of the file. Among the extents only this empty one,
  // at offset 5 GiB, tells how long the file is.
  EXPECT_EQ(extents.rbegin()->first, size);
  EXPECT_TRUE(extents.rbegin()->second.empty());
  // 64 MiB is far above the few blocks written and far below 5 GiB, so the limit fails as soon as
  // the holes are sent as zeros, whatever the block size is.
  EXPECT_LT(backed.data.size(), size_t{64} << 20);
}

TEST_F(WofsBackupTest, ASparseFileOf5GiBRestoresWithItsHoles) {
  const std::string tail = "past four gibibytes";
  const uint64_t tailAt = 4 * kGiB + kGiB / 2;
  const uint64_t size = 5 * kGiB;
  {
    const int file = open((root_ / "sparse").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    // Here the file starts with a hole too, as nothing is written at 0. The restore must get the
    // first extent's offset right with no data before it to lean on.
    ASSERT_EQ(ftruncate(file, static_cast<off_t>(size)), 0);
    ASSERT_EQ(pwrite(file, tail.data(), tail.size(), static_cast<off_t>(tailAt)),
              static_cast<ssize_t>(tail.size()));
    close(file);
  }
  const Backed backed = Backup(InBk(wofs::kClassFile, "sparse"));
  ASSERT_EQ(backed.end, uint32_t{ODS_STATUS_END_OF_OBJECT});
  const fs::path restored = Folder("c", "holes");
  ASSERT_EQ(Restore(OnC({{wofs::kClassDirectory, "holes"}, {wofs::kClassFile, "sparse"}}),
                    backed.buffers),
            SVC_OK);
  const fs::path file = restored / "sparse";
  // The length and the allocated space are checked apart. A restore that dropped the last hole
  // would be caught by the first, one that filled the holes with zeros by the second.
  struct stat made {};
  ASSERT_EQ(stat(file.c_str(), &made), 0);
  EXPECT_EQ(static_cast<uint64_t>(made.st_size), size);
  // st_blocks counts units of 512 bytes, whatever the file system's block size, hence the factor.
  EXPECT_LT(static_cast<uint64_t>(made.st_blocks) * 512, uint64_t{64} << 20);
  const int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  std::string read(tail.size(), '\0');
  // Reads at the far offset directly instead of reading the file through, so 4.5 GiB of zeros need
  // not pass through memory.
  EXPECT_EQ(pread(descriptor, read.data(), read.size(), static_cast<off_t>(tailAt)),
            static_cast<ssize_t>(read.size()));
  close(descriptor);
  EXPECT_EQ(read, tail);
}

TEST_F(WofsBackupTest, AFileThatChangesWhileItIsReadEndsWith3013InEitherFormat) {
  // Larger than the object's buffers, so that the read is still going once the change is made.
  const std::string content(16 << 20, 'd');
  struct Case {
    const char* what;
    uint32_t options;
    // Run by Backup once the read has begun. The open has already seen the old size and times by
    // then, so the difference can only be noticed later.
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"grown", 0, [](const fs::path& file) { std::ofstream(file, std::ios::app) << "more"; }},
      {"grown, plain", wofs::kJobNoNativeData,
       [](const fs::path& file) { std::ofstream(file, std::ios::app) << "more"; }},
      {"written at the same size", 0,
       [](const fs::path& file) {
         // UTIME_OMIT keeps the access time, and only the last write moves, to second 1000000000.
         // The size stays at 16 MiB, so this row fails if the check for a change looks at the size
         // alone.
         const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = root_ / "growing";
    // Truncating gives each row the same 16777216 bytes again. Without it the second row would
    // start from the four bytes the first one appended.
    std::ofstream(file, std::ios::trunc) << content;
    const Backed backed = Backup(InBk(wofs::kClassFile, "growing"), c.options, 0, kReadWhole,
                                 [&] { c.change(file); });
    // The open itself must succeed. The change shows only in the end status, when buffers have
    // already been handed out, so a caller must not count the object as saved before it has seen
    // the end.
    ASSERT_EQ(backed.open, SVC_OK);
    EXPECT_EQ(backed.end, 3013u);
  }
  // Left alone, the same file reads to its end.
  std::ofstream(root_ / "growing", std::ios::trunc) << content;
  // The same size and content without a change is the counter-check: it shows that the 3013 above
  // came from the change and not from the file being large.
  const Backed whole = Backup(InBk(wofs::kClassFile, "growing"), wofs::kJobNoNativeData);
  EXPECT_EQ(whole.end, uint32_t{ODS_STATUS_END_OF_OBJECT});
  EXPECT_EQ(whole.data, content);
}

TEST_F(WofsBackupTest, AFileHeldWithoutReadSharingFailsToOpenWith3013) {
  std::ofstream(root_ / "held") << "held";
  const std::u16string name = WindowsPath("held");
  // A share mode of 0 shuts out every other Win32 open of the file until the handle is closed. The
  // name must stay alive as its own variable because only a pointer into it is passed.
  const HANDLE held = CreateFileW(reinterpret_cast<LPCWSTR>(name.c_str()), GENERIC_READ, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Unlike a file that changes during the read, a held one gives 3013 at the open, before any
  // buffer exists.
  EXPECT_EQ(Backup(InBk(wofs::kClassFile, "held")).open, 3013u);
  CloseHandle(held);
  // The same path opens once the handle is gone, so the refusal came from the handle and left
  // nothing behind.
  EXPECT_EQ(Backup(InBk(wofs::kClassFile, "held")).open, SVC_OK);
}

TEST_F(WofsBackupTest, TheCloseTakesOnlyTheArchiveBitAndKeepsTheLastAccessTime) {
  constexpr uint32_t kHidden = FILE_ATTRIBUTE_HIDDEN;
  constexpr uint32_t kArchive = FILE_ATTRIBUTE_ARCHIVE;
  struct Case {
    const char* what;
    uint32_t before;
    uint32_t openFlags;
    uint32_t closeFlags;
    uint32_t recorded;  // tag 46's attributes
    // The bit is taken from the source only if the close says the object was read whole and the
    // open did not ask to keep it. In the other rows the source must end with the bits it began
    // with.
    uint32_t after;
  };
  // With hidden as 0x2 and archive as 0x20, the fourth row starts at 0x2, records 0x22 and leaves
  // 0x2: unless told to keep the bit as it is, the backup records archive as set even where the
  // file lacks it. The last row passes kKeepArchive and records the plain 0x2.
  const std::vector<Case> cases = {
      {"read whole", kHidden | kArchive, 0, kReadWhole, kHidden | kArchive, kHidden},
      {"not read whole", kHidden | kArchive, 0, 0, kHidden | kArchive, kHidden | kArchive},
      {"archive bits left alone", kHidden | kArchive, kKeepArchive, kReadWhole, kHidden | kArchive,
       kHidden | kArchive},
      {"no archive bit, recorded with one", kHidden, 0, kReadWhole, kHidden | kArchive, kHidden},
      {"no archive bit, left alone", kHidden, kKeepArchive, kReadWhole, kHidden, kHidden},
  };
  const fs::path file = root_ / "kept";
  std::ofstream(file) << "contents of the kept file";
  const std::u16string name = WindowsPath("kept");
  const auto* wide = reinterpret_cast<LPCWSTR>(name.c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew for each row, as the row before may have ended with the archive bit cleared.
    ASSERT_TRUE(SetFileAttributesW(wide, c.before));
    // An access time older than the last write, which a read moves on this machine's mounts.
    const timespec times[2] = {{978307200, 0}, {UTIME_OMIT, UTIME_OMIT}};
    // The first entry is the access time, 2001-01-01 in UTC. The second is omitted, so the last
    // write stays at the moment the file was made, and the access time is older than it.
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const Backed backed = Backup(InBk(wofs::kClassFile, "kept"), 0, c.openFlags, c.closeFlags);
    ASSERT_EQ(backed.open, SVC_OK);
    EXPECT_EQ(backed.close, SVC_OK);
    // 0x37 keeps read-only (0x1), hidden (0x2), system (0x4), directory (0x10) and archive (0x20).
    // Bits such as "normal" (0x80) say nothing about what a close took away and are left out.
    EXPECT_EQ(Word(backed.tags.at(wofs::kTagWindowsAttributes)) & 0x37, c.recorded);
    EXPECT_EQ(GetFileAttributesW(wide) & 0x37, c.after);
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    // The backup read the contents, so the access time would have moved unless it was held or put
    // back. A stat does not change it, so looking is harmless.
    EXPECT_EQ(status.st_atim.tv_sec, 978307200);
  }
}

// The names of a folder's entries.
std::vector<std::string> EntriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // The iterator gives entries in no fixed order. Sorting goes by byte value, so capitals come
  // before small letters, and expected lists must be written that way: "Mixed", "PAIR", "mIXED",
  // "pair".
  std::sort(names.begin(), names.end());
  return names;
}

std::string ContentOf(const fs::path& file) {
  // Read as raw bytes. A file that is missing or cannot be opened gives an empty string and no
  // error, so a comparison is only telling where the expected contents are not empty.
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(WofsBackupTest, AnObjectRestoresToANewNameWithItsDataTimesAndAttributes) {
  const std::string content = obj_fixture::Random(3 << 20, 7);
  std::ofstream(root_ / "src", std::ios::binary) << content;
  std::ofstream(root_ / "zero");
  fs::create_directories(root_ / "dir");
  const fs::path restored = Folder("c", "rs");
  struct Case {
    const char* what;
    uint32_t classId;
    const char* source;
    uint32_t options;
    // The class goes with each name because a path step is made as what its class says: the
    // directories on the way as directories, the last one as the object itself.
    std::vector<std::pair<uint32_t, std::string>> to;  // beneath C:\rs
    fs::path made;
  };
  const std::vector<Case> cases = {
      {"a file", wofs::kClassFile, "src", 0, {{wofs::kClassFile, "a"}}, restored / "a"},
      {"a plain file",
       wofs::kClassFile,
       "src",
       wofs::kJobNoNativeData,
       {{wofs::kClassFile, "b"}},
       restored / "b"},
      {"an empty file", wofs::kClassFile, "zero", 0, {{wofs::kClassFile, "c"}}, restored / "c"},
      {"a directory",
       wofs::kClassDirectory,
       "dir",
       0,
       {{wofs::kClassDirectory, "d"}},
       restored / "d"},
      {"beneath directories not there yet",
       wofs::kClassFile,
       "src",
       0,
       {{wofs::kClassDirectory, "x"}, {wofs::kClassDirectory, "y"}, {wofs::kClassFile, "e"}},
       restored / "x" / "y" / "e"},
  };
  // The source is given its attributes and times just before each backup, because reading it in
  // the row before may have moved its access time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string source = WindowsPath(c.source);
    // Hidden is set on files and directories alike, so that at least one bit other than directory
    // or archive has to come through the restore.
    ASSERT_TRUE(SetFileAttributesW(
        reinterpret_cast<LPCWSTR>(source.c_str()),
        FILE_ATTRIBUTE_HIDDEN | (c.classId == wofs::kClassDirectory ? FILE_ATTRIBUTE_DIRECTORY
                                                                    : FILE_ATTRIBUTE_ARCHIVE)));
    // The access time lies after the last write, and the two differ by 100000000 seconds, so a
    // restore that swapped them would fail both checks below.
    const timespec times[2] = {{1200000000, 0}, {1100000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root_ / c.source).c_str(), times, 0), 0);
    const Backed backed = Backup(InBk(c.classId, c.source), c.options, 0, 0);
    ASSERT_EQ(backed.end, uint32_t{ODS_STATUS_END_OF_OBJECT});
    std::vector<std::pair<uint32_t, std::string>> to = c.to;
    // The rows name paths below C:\rs. The folder itself is put in front here, and it already
    // exists, so "x" and "y" in the last row are the only directories the restore has to invent.
    to.insert(to.begin(), {wofs::kClassDirectory, "rs"});
    ASSERT_EQ(Restore(OnC(to), backed.buffers), SVC_OK);
    struct stat made {};
    // The status is taken before the contents are read, as ContentOf opens the file and could move
    // the access time checked below.
    ASSERT_EQ(lstat(c.made.c_str(), &made), 0);
    if (c.classId == wofs::kClassDirectory) {
      EXPECT_TRUE(S_ISDIR(made.st_mode));
    } else {
      // Compared with EXPECT_TRUE so that a failure does not print two strings of 3 MiB.
      EXPECT_TRUE(ContentOf(c.made) == ContentOf(root_ / c.source));
    }
    EXPECT_EQ(made.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(made.st_atim.tv_sec, 1200000000);
    // Builds the same place as `made`, as Windows sees it. For the last row this gives
    // C:\rs\x\y\e. Widening byte by byte is right because the names are plain ASCII.
    std::u16string wide = u"C:\\rs";
    for (const auto& [id, name] : c.to) wide += u"\\" + std::u16string(name.begin(), name.end());
    // The expected value is the first word of tag 46 in the backup, not the bits set above, so the
    // archive bit the backup adds by itself is expected as well.
    EXPECT_EQ(GetFileAttributesW(reinterpret_cast<LPCWSTR>(wide.c_str())) & 0x37,
              Word(backed.tags.at(wofs::kTagWindowsAttributes)) & 0x37);
  }
  // The names restored directly, with "x" standing for the row whose directories were missing. A
  // temporary file left by one of the restores would show as an extra name.
  EXPECT_EQ(EntriesOf(restored), (std::vector<std::string>{"a", "b", "c", "d", "x"}));
  // The file-system root is its record alone, and restores as such.
  const Backed root = Backup(OnC({}, false));
  EXPECT_EQ(Restore(OnC({}, false), root.buffers), SVC_OK);
}

// A restore walks the tree depth first: each entry made, replaced or given up in a restored
// directory leaves the directory with its recorded times, however deep the entry.
TEST_F(WofsBackupTest, RestoredDirectoriesKeepTheirRecordedTimesAsEntriesAreMadeInThem) {
  fs::create_directories(root_ / "top" / "sub");
  std::ofstream(root_ / "top" / "file", std::ios::binary) << obj_fixture::Random(70000, 3);
  // The write times of the two directories differ, 1000000000 and 1010000000, so that giving one
  // directory the times of the other is noticed.
  const timespec topTimes[2] = {{1300000000, 0}, {1000000000, 0}};
  const timespec subTimes[2] = {{1310000000, 0}, {1010000000, 0}};
  // Set only after all entries exist, as making an entry in a directory moves that directory's
  // last write to now.
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ / "top" / "sub").c_str(), subTimes, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ / "top").c_str(), topTimes, 0), 0);
  // Source paths, below C:\bk. The lambda `to` builds the same tree below C:\dt, so one list of
  // steps can name both ends.
  const auto in = [](std::vector<std::pair<uint32_t, std::string>> below) {
    below.insert(below.begin(), {wofs::kClassDirectory, "bk"});
    return OnC(below);
  };
  const auto to = [](std::vector<std::pair<uint32_t, std::string>> below) {
    below.insert(below.begin(), {wofs::kClassDirectory, "dt"});
    return OnC(below);
  };
  const Backed top = Backup(in({{wofs::kClassDirectory, "top"}}));
  const Backed sub = Backup(in({{wofs::kClassDirectory, "top"}, {wofs::kClassDirectory, "sub"}}));
  const Backed file = Backup(in({{wofs::kClassDirectory, "top"}, {wofs::kClassFile, "file"}}));
  ASSERT_EQ(file.end, uint32_t{ODS_STATUS_END_OF_OBJECT});
  const fs::path restored = Folder("c", "dt");
  // EXPECT is used here because gtest's ASSERT returns without a value and so cannot stand in a
  // function that returns one.
  const auto writeTime = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mtim.tv_sec;
  };
  struct Step {
    const char* what;
    std::vector<std::pair<uint32_t, std::string>> path;
    const Backed* backed;
    uint32_t closeFlags;
  };
  // The order is part of the test, as each step works on what the last one left. The third finds
  // the second's file in its way, the fourth gives up a restore over it, and the last needs the
  // directory of the fifth.
  const std::vector<Step> steps = {
      {"the directory", {{wofs::kClassDirectory, "top"}}, &top, kRestoredWhole},
      {"a file made in it",
       {{wofs::kClassDirectory, "top"}, {wofs::kClassFile, "file"}},
       &file,
       kRestoredWhole},
      {"the same file again, renamed over the first",
       {{wofs::kClassDirectory, "top"}, {wofs::kClassFile, "file"}},
       &file,
       kRestoredWhole},
      {"a file given up, its free name removed",
       {{wofs::kClassDirectory, "top"}, {wofs::kClassFile, "file"}},
       &file,
       0},
      {"a directory in it",
       {{wofs::kClassDirectory, "top"}, {wofs::kClassDirectory, "sub"}},
       &sub,
       kRestoredWhole},
      {"a file two levels down",
       {{wofs::kClassDirectory, "top"}, {wofs::kClassDirectory, "sub"}, {wofs::kClassFile, "deep"}},
       &file,
       kRestoredWhole},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(Restore(to(step.path), step.backed->buffers, step.closeFlags), SVC_OK);
    // Checked after each step, not once at the end. A wrong time after one step could otherwise be
    // put right by the next and go unseen.
    EXPECT_EQ(writeTime(restored / "top"), 1000000000);
    // "sub" exists only from the fifth step on. After the sixth, both levels must still show their
    // recorded times although "deep" was made in the lower one.
    if (fs::exists(restored / "top" / "sub")) {
      EXPECT_EQ(writeTime(restored / "top" / "sub"), 1010000000);
    }
  }
  // "file" is still there although its last restore was given up: only the name that restore was
  // writing to was removed, not the file already in place.
  EXPECT_EQ(EntriesOf(restored / "top"), (std::vector<std::string>{"file", "sub"}));
  // An entry outside the tree ends it: the folder restored into is no restored directory.
  ASSERT_EQ(Restore(to({{wofs::kClassFile, "beside"}}), file.buffers), SVC_OK);
  // The folder C:\dt was made by the test and not restored, so it has no recorded time to get
  // back, and an entry made in it may move its write time. "top", already left behind by the walk,
  // must not change any more.
  EXPECT_NE(writeTime(restored), 1000000000);
  EXPECT_EQ(writeTime(restored / "top"), 1000000000);
}

// The stand-in's directories tell names apart by case: files whose names differ only in case
// back up as themselves and restore as files of their own, whichever comes first, and a file
// restored over one of them replaces that one alone.
TEST_F(WofsBackupTest, FilesWhoseNamesDifferOnlyInCaseRestoreAsFilesOfTheirOwn) {
  fs::create_directories(root_ / "cs");
  // Each file has its own length and seed, so a mix-up of two names shows in the contents. The
  // order of the list matters, as the last checks take "pair" as entry 0 and "PAIR" as entry 1.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"pair", obj_fixture::Random(5000, 21)},
      {"PAIR", obj_fixture::Random(7000, 22)},
      {"Mixed", obj_fixture::Random(300, 23)},
      {"mIXED", obj_fixture::Random(400, 24)}};
  for (const auto& [name, content] : files) {
    std::ofstream(root_ / "cs" / name, std::ios::binary) << content;
  }
  const auto in = [](const std::string& top, const std::string& name) {
    return OnC(
        {{wofs::kClassDirectory, top}, {wofs::kClassDirectory, "cs"}, {wofs::kClassFile, name}});
  };
  // std::string keys compare byte by byte, so "pair" and "PAIR" keep separate backups. A map that
  // ignored case would merge them.
  std::map<std::string, Backed> backed;
  for (const auto& [name, content] : files) {
    backed[name] = Backup(in("bk", name));
    ASSERT_EQ(backed[name].end, uint32_t{ODS_STATUS_END_OF_OBJECT}) << name;
    // The contents must lie in the stream in one run. This shows that the backup opened the file
    // with exactly this spelling, before any restore can blur the cause of a failure.
    EXPECT_TRUE(backed[name].data.find(content) != std::string::npos) << name;
  }
  const fs::path restored = Folder("c", "rc");
  // Both orders are needed. If a lookup ignored case, the second name of a pair would land on the
  // first, and which file is lost would depend on which came first.
  for (const bool capitalsFirst : {false, true}) {
    SCOPED_TRACE(capitalsFirst ? "capitals first" : "small letters first");
    // Starts from no "cs" at all, so that in the second pass no file is simply replacing one from
    // the first.
    fs::remove_all(restored / "cs");
    std::vector<std::string> order = {"pair", "PAIR", "mIXED", "Mixed"};
    if (capitalsFirst) order = {"PAIR", "pair", "Mixed", "mIXED"};
    for (const std::string& name : order) {
      ASSERT_EQ(Restore(in("rc", name), backed[name].buffers), SVC_OK) << name;
    }
    EXPECT_EQ(EntriesOf(restored / "cs"),
              (std::vector<std::string>{"Mixed", "PAIR", "mIXED", "pair"}));
    for (const auto& [name, content] : files) {
      EXPECT_TRUE(ContentOf(restored / "cs" / name) == content) << name;
    }
    // Again over what is there: the file replaces its own name only.
    ASSERT_EQ(Restore(in("rc", "PAIR"), backed["PAIR"].buffers), SVC_OK);
    // The twin is looked at along with the file restored again: a replacement that picked its
    // target without regard to case would have overwritten or removed "pair".
    EXPECT_TRUE(ContentOf(restored / "cs" / "pair") == files[0].second);
    EXPECT_TRUE(ContentOf(restored / "cs" / "PAIR") == files[1].second);
  }
}

// Directories whose names differ only in case are directories of their own at restore, each
// with its own entries: whether restored as directories first or made for the files below
// them, in either order, "DIR" is never taken for "dir".
TEST_F(WofsBackupTest, DirectoriesWhoseNamesDifferOnlyInCaseRestoreApart) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"dir", obj_fixture::Random(3000, 31)},
      {"DIR", obj_fixture::Random(4000, 32)},
      {"Dir", obj_fixture::Random(500, 33)}};
  for (const auto& [name, content] : files) {
    // Below each spelling the path is the same, "deep" and then "inner". Only the case of the top
    // directory tells the three files apart, so a lost distinction there must end in the wrong
    // contents.
    fs::create_directories(root_ / "cd" / name / "deep");
    std::ofstream(root_ / "cd" / name / "deep" / "inner", std::ios::binary) << content;
  }
  using Path = std::vector<std::pair<uint32_t, std::string>>;
  // Adds the volume folder and "cd" in front. `top` is "bk" for the source and "rd" for the
  // restore.
  const auto in = [](const std::string& top, Path below) {
    below.insert(below.begin(), {{wofs::kClassDirectory, top}, {wofs::kClassDirectory, "cd"}});
    return OnC(below);
  };
  const auto directory = [](const std::string& name) {
    return Path{{wofs::kClassDirectory, name}};
  };
  const auto inner = [](const std::string& name) {
    return Path{{wofs::kClassDirectory, name},
                {wofs::kClassDirectory, "deep"},
                {wofs::kClassFile, "inner"}};
  };
  std::map<std::string, Backed> directories;
  std::map<std::string, Backed> inners;
  for (const auto& [name, content] : files) {
    directories[name] = Backup(in("bk", directory(name)));
    inners[name] = Backup(in("bk", inner(name)));
    ASSERT_EQ(inners[name].end, uint32_t{ODS_STATUS_END_OF_OBJECT}) << name;
    EXPECT_TRUE(inners[name].data.find(content) != std::string::npos) << name;
  }
  const fs::path restored = Folder("c", "rd");
  struct Case {
    const char* what;
    std::vector<std::string> order;
    // If false, no directory object is restored at all. "cd", the spelled directory and "deep"
    // must then all be made on the way to the file, which is a different path through the restore.
    bool directoriesFirst;
  };
  const Case cases[] = {
      {"directories first, small letters first", {"dir", "DIR", "Dir"}, true},
      {"directories first, capitals first", {"DIR", "Dir", "dir"}, true},
      {"made for their files, small letters first", {"dir", "Dir", "DIR"}, false},
      {"made for their files, capitals first", {"DIR", "dir", "Dir"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(restored / "cd");
    for (const std::string& name : c.order) {
      // The directory is restored right before its own file and not ahead of all the others. For
      // {"dir", "DIR", "Dir"} the sequence is dir, dir's file, DIR, DIR's file, so "DIR" is made
      // when "dir" already has contents.
      if (c.directoriesFirst) {
        ASSERT_EQ(Restore(in("rd", directory(name)), directories[name].buffers), SVC_OK) << name;
      }
      ASSERT_EQ(Restore(in("rd", inner(name)), inners[name].buffers), SVC_OK) << name;
    }
    // Three entries under the exact names. Two would mean that one spelling was taken for another.
    EXPECT_EQ(EntriesOf(restored / "cd"), (std::vector<std::string>{"DIR", "Dir", "dir"}));
    for (const auto& [name, content] : files) {
      EXPECT_EQ(EntriesOf(restored / "cd" / name / "deep"), std::vector<std::string>{"inner"})
          << name;
      EXPECT_TRUE(ContentOf(restored / "cd" / name / "deep" / "inner") == content) << name;
    }
  }
}

TEST_F(WofsBackupTest, AFileOverAnExistingOneIsReplacedWholeOrNotAtAll) {
  const std::string content = obj_fixture::Random(3 << 20, 11);
  std::ofstream(root_ / "new", std::ios::binary) << content;
  const Backed backed = Backup(InBk(wofs::kClassFile, "new"));
  ASSERT_EQ(backed.end, uint32_t{ODS_STATUS_END_OF_OBJECT});
  // The cut-short cases send two buffers. With at least three in the backup, those two are sure to
  // lack something.
  ASSERT_GE(backed.buffers.size(), 3u);
  const fs::path restored = Folder("c", "over");
  struct Case {
    const char* what;
    uint32_t oldAttributes;
    uint32_t closeFlags;
    // How many of the backup's buffers are sent, counted from the first; SIZE_MAX sends them all.
    size_t buffers;
    bool replaced;
  };
  // The last two rows differ in what is missing, the data or the word at the close. Even with all
  // bytes written the old file stays unless the close says the object is complete.
  const std::vector<Case> cases = {
      {"complete", FILE_ATTRIBUTE_ARCHIVE, kRestoredWhole, SIZE_MAX, true},
      {"complete over a read-only file", FILE_ATTRIBUTE_READONLY, kRestoredWhole, SIZE_MAX, true},
      {"cut short", FILE_ATTRIBUTE_ARCHIVE, 0, 2, false},
      {"all data, not told complete", FILE_ATTRIBUTE_ARCHIVE, 0, SIZE_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = restored / "file";
    std::error_code ignored;
    // An earlier row may have left the target read-only, which would stop the rewrite on the next
    // line. On the first row there is no file yet, and that error is ignored on purpose.
    fs::permissions(target, fs::perms::owner_all, ignored);
    std::ofstream(target, std::ios::trunc) << "the old contents";
    const std::u16string wide = u"C:\\over\\file";
    ASSERT_TRUE(SetFileAttributesW(reinterpret_cast<LPCWSTR>(wide.c_str()), c.oldAttributes));
    // SVC_OK is expected in each row. Giving up a restore is a normal close, so whether the file
    // was replaced can be told only from its contents.
    EXPECT_EQ(Restore(OnC({{wofs::kClassDirectory, "over"}, {wofs::kClassFile, "file"}}),
                      backed.buffers, c.closeFlags, c.buffers),
              SVC_OK);
    const std::string now = ContentOf(target);
    EXPECT_EQ(now == content, c.replaced) << now.size();
    // Together with the line above this allows just the two whole states. A mixture, or an empty
    // file, equals neither and fails in both kinds of row.
    EXPECT_EQ(now == "the old contents", !c.replaced) << now.size();
    // The one name left shows that whatever the restore wrote beside the target has been renamed
    // or removed.
    EXPECT_EQ(EntriesOf(restored), std::vector<std::string>{"file"});
  }
  // A cut-short restore to a free name leaves nothing.
  EXPECT_EQ(Restore(OnC({{wofs::kClassDirectory, "over"}, {wofs::kClassFile, "free"}}),
                    backed.buffers, 0, 2),
            SVC_OK);
  // No old file is there to fall back on, so an incomplete new one has to vanish and must not stay
  // under the name "free".
  EXPECT_EQ(EntriesOf(restored), std::vector<std::string>{"file"});
}

TEST_F(WofsBackupTest, EachFailedStepOfARestoreOverAFileLeavesItOldOrNewAndWhole) {
  const std::string content = obj_fixture::Random(256 << 10, 5);
  std::ofstream(root_ / "new", std::ios::binary) << content;
  const Backed backed = Backup(InBk(wofs::kClassFile, "new"));
  ASSERT_EQ(backed.end, uint32_t{ODS_STATUS_END_OF_OBJECT});
  const fs::path restored = Folder("c", "steps");
  const fs::path target = restored / "file";
  // Windows error 5, access denied.
  constexpr DWORD kDenied = 5;
  for (const char* call :
       {"CreateFileW", "SetFilePointerEx", "BackupWrite", "WriteFile", "SetFileTime",
        "FlushFileBuffers", "MoveFileExW", "SetFileAttributesW", "GetFileAttributesW"}) {
    // Collected over the four steps, because a later step may lie beyond the number of such calls
    // the restore makes, and then nothing fails.
    bool failed = false;
    // Lets 0 to 3 calls of the name through before the failure, so that not just the first use is
    // hit. With nine names that makes 36 restores.
    for (uint64_t step = 0; step < 4; ++step) {
      SCOPED_TRACE(std::string(call) + " after " + std::to_string(step));
      // Each round has to begin with the old contents, since the round before may well have
      // succeeded and replaced them.
      std::ofstream(target, std::ios::trunc) << "the old contents";
      W32SimFailCallAfter(call, step, kDenied);
      const uint32_t status = Restore(
          OnC({{wofs::kClassDirectory, "steps"}, {wofs::kClassFile, "file"}}), backed.buffers);
      // Disarmed before anything is checked. A failure that was never reached would otherwise wait
      // and strike in a later round under another name.
      W32SimFailCalls(call, 0, 0);
      const std::string now = ContentOf(target);
      EXPECT_TRUE(now == content || now == "the old contents") << now.size();
      // A reported failure must mean that the old file is untouched. A success is held only to
      // "old or new and whole", as some of these calls may fail without spoiling the restore.
      if (status != SVC_OK) {
        failed = true;
        EXPECT_EQ(now, "the old contents");
      }
      EXPECT_EQ(EntriesOf(restored), std::vector<std::string>{"file"});
    }
    // The data's flush and the rename have no second try: their failure is the restore's.
    if (std::string(call) == "MoveFileExW" || std::string(call) == "FlushFileBuffers" ||
        std::string(call) == "BackupWrite") {
      // One failing round out of four is enough. If none failed, an error from a call that carries
      // the data or puts it in place would have been swallowed.
      EXPECT_TRUE(failed);
    }
  }
}

TEST_F(WofsBackupTest, AFileInUseIsRestoredBesideItAndMovedOntoItAtTheNextStart) {
  const std::string content = obj_fixture::Random(512 << 10, 9);
  std::ofstream(root_ / "new", std::ios::binary) << content;
  const Backed backed = Backup(InBk(wofs::kClassFile, "new"));
  ASSERT_EQ(backed.end, uint32_t{ODS_STATUS_END_OF_OBJECT});
  const fs::path restored = Folder("c", "busy");
  const fs::path target = restored / "file";
  const std::u16string wide = u"C:\\busy\\file";
  const _tagDTBPATH path = OnC({{wofs::kClassDirectory, "busy"}, {wofs::kClassFile, "file"}});
  struct Case {
    const char* what;
    // 0x10000 allows the restore of a file in use. Without it the open ends with 3013, just as a
    // backup of a held file does.
    uint32_t openFlags;
    uint32_t closeFlags;
    uint32_t status;
    bool moved;  // at the next start
  };
  // The middle row separates the permission from the completion: being allowed to restore beside
  // the file must not leave a pending move when the close does not call the object whole.
  const std::vector<Case> cases = {
      {"in use not allowed", 0, kRestoredWhole, 3013, false},
      {"allowed, cut short", 0x10000, 0, SVC_OK, false},
      {"allowed", 0x10000, kRestoredWhole, SVC_OK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(target, std::ios::trunc) << "the old contents";
    // Held without sharing for the whole restore, so the new file cannot take the old one's place
    // while the restore runs.
    const HANDLE held = CreateFileW(reinterpret_cast<LPCWSTR>(wide.c_str()), GENERIC_READ, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    uint32_t endFlags = 0;
    EXPECT_EQ(Restore(path, backed.buffers, c.closeFlags, SIZE_MAX, c.openFlags, &endFlags),
              c.status);
    // The Linux read is not bound by the Win32 share mode, so the old contents can be checked
    // while the handle is still open.
    EXPECT_EQ(ContentOf(target), "the old contents");
    // Listed before the handle is closed, so the list shows what the restore itself left and
    // nothing that the closing might change.
    const std::vector<std::string> entries = EntriesOf(restored);
    CloseHandle(held);
    if (!c.moved) {
      EXPECT_EQ(entries, std::vector<std::string>{"file"});
      // Bit 0x4 must stay clear where no move is pending, or the user would be asked for a restart
      // that does nothing.
      EXPECT_EQ(endFlags & 0x4, 0u);
      continue;
    }
    // The old file and the new one beside it. "Ofs" sorts before "file" because capitals come
    // first, so entry 0 is the waiting one.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].substr(0, 3), "Ofs");
    EXPECT_NE(entries[0].find(".InUse.Tmp.Rst"), std::string::npos) << entries[0];
    EXPECT_EQ(endFlags & 0x4, 0x4u);  // a restart finishes the restore
    // Plays the restart, at which the pending move is carried out. Only after it may the target
    // hold the new contents, and the name beside it must be gone.
    ASSERT_EQ(W32SimRebootWorld(), ERROR_SUCCESS);
    EXPECT_TRUE(ContentOf(target) == content);
    EXPECT_EQ(EntriesOf(restored), std::vector<std::string>{"file"});
  }
}

TEST_F(WofsBackupTest, ALinkRestoredWithoutReparsePointsIsAPlainFileWhereverBuffersCutIt) {
  fs::create_symlink("target", root_ / "link");
  const Backed backed = Backup(InBk(wofs::kClassFileLink, "link"));
  ASSERT_EQ(backed.end, uint32_t{ODS_STATUS_END_OF_OBJECT});
  // Security first, then the reparse data. The restore has to step over both without writing
  // either, so the headers of both pieces are where a cut may fall.
  ASSERT_EQ(IdsOf(PiecesOf(backed.data)), (std::vector<uint32_t>{3, 8}));
  const fs::path restored = Folder("c", "nolinks");
  struct Case {
    const char* what;
    uint32_t options;
    size_t piece;  // bytes of stream 1 per buffer
    bool link;
  };
  // A native piece header without a name is 20 bytes long: two words, an 8-byte size and a word
  // for the name's length. Cuts of 19, 20 and 21 bytes therefore end one short of the first
  // header, exactly at its end and one byte into its data.
  const std::vector<Case> cases = {
      {"the link itself", 0, SIZE_MAX, true},
      {"one buffer", wofs::kJobNoReparsePoints, SIZE_MAX, false},
      {"bytes one by one", wofs::kJobNoReparsePoints, 1, false},
      {"headers cut", wofs::kJobNoReparsePoints, 7, false},
      {"a header less one", wofs::kJobNoReparsePoints, 19, false},
      {"a header whole", wofs::kJobNoReparsePoints, 20, false},
      {"a header and one", wofs::kJobNoReparsePoints, 21, false},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<obj_fixture::Buffer> buffers;
    // Keeps only the record's buffers. The data of stream 1 is added again below in pieces of the
    // row's size, so the cuts do not depend on how the backup happened to fill its buffers.
    for (const obj_fixture::Buffer& buffer : backed.buffers) {
      if (buffer.header.logStrId == 0) buffers.push_back(buffer);
    }
    // For SIZE_MAX the step is capped at the data's size, which ends the loop after one buffer.
    // The last piece may be shorter, as substr stops at the end.
    for (size_t at = 0; at < backed.data.size(); at += std::min(c.piece, backed.data.size())) {
      const std::string piece = backed.data.substr(at, c.piece);
      buffers.push_back({SVC_OK, Header(1, at, piece), piece});
    }
    // A name of its own for each row, l0, l1 and so on, so no row meets the link or file of
    // another.
    const std::string name = "l" + std::to_string(made++);
    // Restore takes the options from this member and not from an argument. It keeps its value from
    // one call to the next and is set back to 0 after the loop.
    restoreOptions_ = c.options;
    ASSERT_EQ(
        Restore(OnC({{wofs::kClassDirectory, "nolinks"}, {wofs::kClassFileLink, name}}), buffers),
        SVC_OK);
    const fs::path file = restored / name;
    EXPECT_EQ(fs::is_symlink(file), c.link);
    if (c.link) {
      EXPECT_EQ(fs::read_symlink(file), "target");
    } else {
      EXPECT_TRUE(fs::is_regular_file(file));
      // Empty, so neither the link's target nor bytes of a header cut in two have been written as
      // contents.
      EXPECT_EQ(fs::file_size(file), 0u);
    }
  }
  restoreOptions_ = 0;
}

// The record without the tags given.
std::string Without(const std::string& record, const std::vector<uint32_t>& tags) {
  // Walks the attributes of the record: each starts with its tag, has its length at byte 4, and is
  // followed by its data. The kept ones are copied with header and padding, in their old order.
  // The record must consist of whole attributes.
  std::string out;
  for (size_t at = 0; at + ATTRIBUTE_HEADER_BYTES <= record.size();) {
    const auto* header = reinterpret_cast<const uint8_t*>(record.data()) + at;
    // The length in the header does not count the padding, so it is rounded up to find the next
    // attribute: 5 bytes of data take 8, while 16 take 16.
    const size_t whole = ATTRIBUTE_HEADER_BYTES + ((bytes::GetU32(header + 4) + 3) & ~size_t{3});
    if (std::find(tags.begin(), tags.end(), bytes::GetU32(header)) == tags.end()) {
      out += record.substr(at, whole);
    }
    at += whole;
  }
  return out;
}

// An attribute of the record's form: its header, the data and zeros to a multiple of 4.
std::string Tag(uint32_t tag, const std::string& data) {
  std::string out(ATTRIBUTE_HEADER_BYTES, '\0');
  bytes::PutU32(reinterpret_cast<uint8_t*>(out.data()), tag);
  // The true length goes into the header before the padding is added. A text of 10 bytes is
  // recorded as 10 and takes 12, so a reader can tell the padding from the data.
  bytes::PutU32(reinterpret_cast<uint8_t*>(out.data()) + 4, static_cast<uint32_t>(data.size()));
  out += data;
  out.resize((out.size() + 3) & ~size_t{3}, '\0');
  return out;
}

std::string Bytes32(std::initializer_list<uint32_t> words) {
  std::string out;
  for (uint32_t word : words) {
    // Lowest byte first, as the record stores its words: 1 becomes the bytes 1, 0, 0, 0.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(word >> (8 * i)));
  }
  return out;
}

std::string Bytes64(std::initializer_list<uint64_t> words) {
  std::string out;
  for (uint64_t word : words) {
    // The low word goes first, which makes the eight bytes little-endian as a whole.
    out += Bytes32({static_cast<uint32_t>(word), static_cast<uint32_t>(word >> 32)});
  }
  return out;
}

// The record with the first word of a tag's data made `value`.
std::string WithWord(std::string record, uint32_t tag, uint32_t value) {
  for (size_t at = 0; at + ATTRIBUTE_HEADER_BYTES <= record.size();) {
    auto* header = reinterpret_cast<uint8_t*>(record.data()) + at;
    // Changes the data in place and leaves the length alone, so later attributes do not shift.
    // Each attribute with this tag is changed. If there is none the record comes back as it was,
    // and the tag must hold at least four bytes of data.
    if (bytes::GetU32(header) == tag) bytes::PutU32(header + ATTRIBUTE_HEADER_BYTES, value);
    at += ATTRIBUTE_HEADER_BYTES + ((bytes::GetU32(header + 4) + 3) & ~size_t{3});
  }
  return record;
}

// A file time of the seconds since 1970.
uint64_t FileTimeOfSeconds(uint64_t seconds) {
  // File times count units of 100 nanoseconds from 1601, which lies 11644473600 seconds before
  // 1970. Second 1000000000 becomes 12644473600 * 10000000 = 126444736000000000.
  return (seconds + 11644473600u) * 10000000u;
}

TEST_F(WofsBackupTest, AVolumeRootRecordsItsLabelAndTakesItBack) {
  const std::u16string root = u"C:\\";
  const auto* wide = reinterpret_cast<LPCWSTR>(root.c_str());
  ASSERT_TRUE(SetVolumeLabelW(wide, reinterpret_cast<LPCWSTR>(u"Backed up")));
  const Backed backed = Backup(OnC({}));
  ASSERT_EQ(backed.end, uint32_t{ODS_STATUS_END_OF_OBJECT});
  // Asserted because the line after it reads the tag with at(), which throws if the tag is
  // missing.
  ASSERT_EQ(backed.tags.count(wofs::kTagVolumeLabel), 1u);
  const std::u16string recorded = u"Backed up";
  // The recorded value includes its terminator: nine characters and the zero, two bytes each, make
  // 20 bytes.
  EXPECT_EQ(
      backed.tags.at(wofs::kTagVolumeLabel),
      std::string(reinterpret_cast<const char*>(recorded.c_str()), (recorded.size() + 1) * 2));
  // The label has to differ from the recorded one before the restore, or a restore that did
  // nothing would pass.
  ASSERT_TRUE(SetVolumeLabelW(wide, reinterpret_cast<LPCWSTR>(u"Changed")));
  EXPECT_EQ(Restore(OnC({}), backed.buffers), SVC_OK);
  WCHAR label[64] = {};
  ASSERT_TRUE(GetVolumeInformationW(wide, label, 64, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(label)), recorded);
  // A label of the code page, as older backups wrote it, where tag 42 is missing.
  const std::string codePage = Without(backed.record, {wofs::kTagVolumeLabel}) +
                               Tag(wofs::kTagLabelText, std::string("Code pag\xE4\0", 10));
  // The length of 10 is given because the text ends with a zero that belongs to the data: eight
  // ASCII characters, the byte E4 and the terminator. E4 must come back as U+00E4, which shows
  // that the text was converted and not merely widened from ASCII.
  EXPECT_EQ(Restore(OnC({}), WithRecord(backed.buffers, codePage)), SVC_OK);
  ASSERT_TRUE(GetVolumeInformationW(wide, label, 64, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(label)), u"Code pag\u00E4");
  // Removes the label, so that C: goes on without one after this test.
  ASSERT_TRUE(SetVolumeLabelW(wide, nullptr));
}

TEST_F(WofsBackupTest, PlainDataGoesToItsOffsetPastFourGiBAndCatalogTimesComeBackAsUtc) {
  std::ofstream(root_ / "src") << "x";
  const timespec times[2] = {{1200000000, 0}, {1100000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ / "src").c_str(), times, 0), 0);
  const Backed backed = Backup(InBk(wofs::kClassFile, "src"), wofs::kJobNoNativeData);
  ASSERT_EQ(backed.end, uint32_t{ODS_STATUS_END_OF_OBJECT});
  // Without tag 46 the times are the catalog's: local seconds to two, made UTC again.
  const std::string record = Without(backed.record, {wofs::kTagWindowsAttributes});
  // The low 32 bits of this offset are 12345. With the high word lost, the 26 bytes of the tail
  // would go there and the file would end at 12371 instead of beyond 4 GiB.
  const uint64_t far = 4 * kGiB + 12345;
  const std::string head = "head";
  const std::string tail = "tail beyond four gibibytes";
  // Built by hand: the record on stream 0 and two buffers of stream 1 with more than 4 GiB between
  // them that are never sent. The position must come from each buffer's header, not from counting
  // the bytes received.
  const std::vector<obj_fixture::Buffer> buffers = {
      {SVC_OK, Header(0, 0, record), record},
      {SVC_OK, Header(1, 0, head), head},
      {SVC_OK, Header(1, far, tail), tail},
  };
  const fs::path restored = Folder("c", "far");
  ASSERT_EQ(Restore(OnC({{wofs::kClassDirectory, "far"}, {wofs::kClassFile, "f"}}), buffers),
            SVC_OK);
  const fs::path file = restored / "f";
  // The times before any read here moves the access time.
  struct stat made {};
  ASSERT_EQ(stat(file.c_str(), &made), 0);
  // Catalog times go in steps of two seconds, hence the tolerance. Leaving the local time
  // unconverted would in general be off by a good part of an hour or more and stay outside it.
  EXPECT_LE(std::abs(made.st_mtim.tv_sec - 1100000000), 2);
  EXPECT_LE(std::abs(made.st_atim.tv_sec - 1200000000), 2);
  ASSERT_EQ(fs::file_size(file), far + tail.size());
  const int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  std::string read(tail.size(), '\0');
  EXPECT_EQ(pread(descriptor, read.data(), read.size(), static_cast<off_t>(far)),
            static_cast<ssize_t>(read.size()));
  std::string start(head.size(), '\0');
  EXPECT_EQ(pread(descriptor, start.data(), start.size(), 0), static_cast<ssize_t>(start.size()));
  close(descriptor);
  EXPECT_EQ(read, tail);
  // The start is checked too, since a far write that went astray to the beginning would overwrite
  // the head.
  EXPECT_EQ(start, head);
}

TEST_F(WofsBackupTest, ARestoreRefusesBadRecordsAndPathsAndWritesNothing) {
  std::ofstream(root_ / "f") << "file data";
  fs::create_directories(root_ / "d");
  const Backed file = Backup(InBk(wofs::kClassFile, "f"));
  const Backed directory = Backup(InBk(wofs::kClassDirectory, "d"));
  ASSERT_EQ(file.end, uint32_t{ODS_STATUS_END_OF_OBJECT});
  const fs::path restored = Folder("c", "bad");
  // These two stand in the way of the rows that restore an object of the other type over them.
  // Their contents are checked again after each row.
  std::ofstream(restored / "a file") << "kept";
  fs::create_directories(restored / "a directory");
  // A link out of the volume, to another volume's folder.
  const fs::path outside = Folder("e", "outside");
  // The restore must not follow this link as a directory on its path, or the new file would end up
  // in E:\outside, which has to stay empty.
  fs::create_directory_symlink(outside, restored / "link");
  // The record with its data format made 2, and with its tag 46 twice.
  fs::create_symlink("f", root_ / "l");
  const Backed link = Backup(InBk(wofs::kClassFileLink, "l"));
  ASSERT_EQ(link.end, uint32_t{ODS_STATUS_END_OF_OBJECT});
  // The native record of a link with its format made plain. It then claims a format whose links
  // travel in tag 55, which this record does not have.
  std::string plainLink = link.record;
  for (size_t at = 0; at + ATTRIBUTE_HEADER_BYTES <= link.record.size();) {
    const auto* header = reinterpret_cast<const uint8_t*>(link.record.data()) + at;
    // Only the lowest byte of the word is changed. As the word is little-endian and the format was
    // 1, that makes it 0.
    if (bytes::GetU32(header) == kTagFormat) plainLink[at + ATTRIBUTE_HEADER_BYTES] = 0;
    at += ATTRIBUTE_HEADER_BYTES + ((bytes::GetU32(header + 4) + 3) & ~size_t{3});
  }
  std::string format2 = file.record;
  std::string twice = file.record;
  for (size_t at = 0; at + ATTRIBUTE_HEADER_BYTES <= file.record.size();) {
    const auto* header = reinterpret_cast<const uint8_t*>(file.record.data()) + at;
    const uint32_t tag = bytes::GetU32(header);
    const uint32_t length = bytes::GetU32(header + 4);
    const size_t whole = ATTRIBUTE_HEADER_BYTES + ((length + 3) & ~size_t{3});
    if (tag == kTagFormat) format2[at + ATTRIBUTE_HEADER_BYTES] = 2;
    // Appends a full copy of the attribute, header and padding included. Each of the two is well
    // formed, so only their being two can be the reason for the refusal.
    if (tag == wofs::kTagWindowsAttributes) twice += file.record.substr(at, whole);
    at += whole;
  }
  using Path = std::vector<std::pair<uint32_t, std::string>>;
  // For the row that must fail while its exact status is left open. No row expects this value
  // itself as a status.
  constexpr uint32_t kAnyFailure = 0xFFFFFFFF;
  struct Case {
    const char* what;
    Path to;
    std::vector<obj_fixture::Buffer> buffers;
    uint32_t status;
  };
  // The rows fall into three groups: records that are malformed or contradict themselves, objects
  // of the wrong type in the way (82), and path steps that could leave the folder. 23 bytes of
  // file times are one less than the three 8-byte values that tag holds, and the text rows simply
  // lack their closing zero.
  const std::vector<Case> cases = {
      {"data format 2", {{wofs::kClassFile, "n1"}}, WithRecord(file.buffers, format2), 3010},
      {"a tag twice", {{wofs::kClassFile, "n2"}}, WithRecord(file.buffers, twice), 3136},
      {"file times one byte short",
       {{wofs::kClassFile, "n10"}},
       WithRecord(file.buffers, file.record + Tag(wofs::kTagFileTimes, std::string(23, '\1'))),
       3136},
      {"a code-page short name without its terminator",
       {{wofs::kClassFile, "n11"}},
       WithRecord(file.buffers, file.record + Tag(wofs::kTagShortNameText, "NAME~1")),
       3136},
      {"a link target without its terminator",
       {{wofs::kClassFile, "n12"}},
       WithRecord(file.buffers,
                  file.record + Tag(wofs::kTagLinkRecord, std::string(16, '\0') + "target")),
       3136},
      {"a link in the plain format without its link record",
       {{wofs::kClassFileLink, "n9"}},
       WithRecord(link.buffers, plainLink),
       3136},
      {"a directory over a file", {{wofs::kClassDirectory, "a file"}}, directory.buffers, 82},
      {"a file over a directory", {{wofs::kClassFile, "a directory"}}, file.buffers, 82},
      {"a parent step",
       {{wofs::kClassDirectory, ".."}, {wofs::kClassFile, "n3"}},
       file.buffers,
       3136},
      {"a current step",
       {{wofs::kClassDirectory, "."}, {wofs::kClassFile, "n4"}},
       file.buffers,
       3136},
      {"a separator", {{wofs::kClassFile, "x\\n5"}}, file.buffers, 3136},
      {"a slash", {{wofs::kClassFile, "x/n6"}}, file.buffers, 3136},
      {"a drive", {{wofs::kClassFile, "C:n7"}}, file.buffers, 3136},
      {"through a link",
       {{wofs::kClassDirectory, "link"}, {wofs::kClassFile, "n8"}},
       file.buffers,
       kAnyFailure},
  };
  // Taken before the loop as a picture of the volume. The ".." row, if it were followed, would
  // write beside C:\bad and not in it, and only this list would show that.
  const std::vector<std::string> volume = EntriesOf(WorldEnvironment::Folder() / "c");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Path to = c.to;
    to.insert(to.begin(), {wofs::kClassDirectory, "bad"});
    const uint32_t status = Restore(OnC(to), c.buffers);
    if (c.status == kAnyFailure) {
      EXPECT_NE(status, SVC_OK);
    } else {
      EXPECT_EQ(status, c.status);
    }
    // Checked after each row, so a trace left behind is blamed on the record or path that caused
    // it.
    EXPECT_EQ(EntriesOf(restored), (std::vector<std::string>{"a directory", "a file", "link"}));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(ContentOf(restored / "a file"), "kept");
    EXPECT_TRUE(fs::is_empty(restored / "a directory"));
    EXPECT_EQ(EntriesOf(WorldEnvironment::Folder() / "c"), volume);
  }
}

// What older backups and other writers record comes back: times from tag 8, attributes of the
// first catalog layout (tag 48) or as they are (format 17), the compression state set before the
// data for a compressed file and again at the close, a format the volume cannot take logged
// alone (the file whole), the sparse mark at the close, and short names of either form, set at
// the end of the task's restore.
TEST_F(WofsBackupTest, TheTagsOfOlderBackupsComeBack) {
  // Short names are set only when the task's restore ends, so this test needs a job for
  // PrvTask_EndRestore to finish.
  StartJob();
  std::ofstream(root_ / "src") << "the data of the file";
  ASSERT_TRUE(
      SetFileAttributesW(reinterpret_cast<LPCWSTR>(u"C:\\bk\\src"), FILE_ATTRIBUTE_ARCHIVE));
  const timespec times[2] = {{1200000000, 0}, {1100000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ / "src").c_str(), times, 0), 0);
  const Backed backed = Backup(InBk(wofs::kClassFile, "src"));
  ASSERT_EQ(backed.end, uint32_t{ODS_STATUS_END_OF_OBJECT});
  // With tag 46 present its times and attributes would be used, and the older tags could not show
  // their effect. The rows for those tags therefore start from a record without it.
  const std::string catalogOnly = Without(backed.record, {wofs::kTagWindowsAttributes});
  // Compressed in the first layout, a bit the catalog's does not know.
  const std::string firstLayout =
      WithWord(catalogOnly, wofs::kTagCatalogAttributes, 0x4000000 | 0x2 | 0x20);
  // The third value is the last write: the row expects 1250000000. The other two lie before and
  // after it, so taking the wrong one misses by 50000000 seconds or more.
  const std::string tag8 = Tag(
      wofs::kTagFileTimes, Bytes64({FileTimeOfSeconds(1000000000), FileTimeOfSeconds(1300000000),
                                    FileTimeOfSeconds(1250000000)}));
  // Here tag 7 is the one removed, so the state can come only from tag 46, whose first word
  // becomes compressed (0x800) and archive (0x20).
  const std::string compressed = WithWord(Without(backed.record, {wofs::kTagCatalogAttributes}),
                                          wofs::kTagWindowsAttributes, 0x800 | 0x20);
  // 13 bytes: the twelve characters and the terminator, which a short name must have to be
  // accepted.
  const std::string codePageName = Tag(25, std::string("CODEPA~1.TXT\0", 13));
  // The literal is split before the 1 because "\0" followed directly by a digit would be read as
  // one octal escape. The two parts give seven characters of two bytes, 14 in all, with the
  // terminator.
  const std::string wideName = Tag(43, std::string("W\0I\0D\0E\0~\0"
                                                   "1\0\0\0",
                                                   14));
  struct Case {
    const char* what;
    std::string record;
    uint32_t attributes;  // the bits the volumes keep (0x137)
    int64_t write;        // the last write, seconds
    // An ordinary file takes one such control in these rows. One recorded as compressed or sparse
    // takes two.
    uint64_t controls;    // compression and sparse controls of the restore
    std::u16string shortName;
  };
  // Rows three and four differ only in tag 48. With it the high bit of tag 7 is read as
  // compression and a second control is made; without it that bit is ignored, while hidden and
  // archive (0x22) come back in both. In the last row both short names are present and the wide
  // one wins.
  const std::vector<Case> cases = {
      {"the backup as it is", backed.record, 0x20, 1100000000, 1, u""},
      {"tag 8's times", catalogOnly + tag8, 0x20, 1250000000, 1, u""},
      {"tag 7 of the first layout", firstLayout + Tag(48, Bytes32({1})), 0x22, 1100000000, 2, u""},
      {"tag 7 of the catalog's layout", firstLayout, 0x22, 1100000000, 1, u""},
      {"tag 7 as it is in format 17",
       WithWord(WithWord(catalogOnly, kTagFormat, 17), wofs::kTagCatalogAttributes, 0x121), 0x121,
       1100000000, 1, u""},
      {"a compression format the volume cannot take", compressed + Tag(38, std::string("\2\0", 2)),
       0x20, 1100000000, 2, u""},
      {"a sparse file marked so", WithWord(compressed, wofs::kTagWindowsAttributes, 0x200 | 0x20),
       0x20, 1100000000, 2, u""},
      {"a code-page short name", backed.record + codePageName, 0x20, 1100000000, 1,
       u"CODEPA~1.TXT"},
      {"a short name in both forms", backed.record + codePageName + wideName, 0x20, 1100000000, 1,
       u"WIDE~1"},
  };
  const fs::path folder = Folder("c", "older");
  const auto* wide = reinterpret_cast<LPCWSTR>(u"C:\\older\\long file name.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    // Each row must make a new file. One left from the row before could keep that row's short name
    // or attributes.
    fs::remove(folder / "long file name.txt", ignored);
    // The counter runs on over all calls, so each row takes the difference. It is read again right
    // after the restore, before the end of the task can add calls of its own.
    const uint64_t before = W32SimCallCount("DeviceIoControl");
    ASSERT_EQ(
        Restore(OnC({{wofs::kClassDirectory, "older"}, {wofs::kClassFile, "long file name.txt"}}),
                WithRecord(backed.buffers, c.record)),
        SVC_OK);
    EXPECT_EQ(W32SimCallCount("DeviceIoControl") - before, c.controls);
    EXPECT_EQ(ContentOf(folder / "long file name.txt"), "the data of the file");
    // 0x137 adds temporary (0x100) to the usual set, which the format 17 row needs for its 0x121.
    EXPECT_EQ(GetFileAttributesW(wide) & 0x137, c.attributes);
    struct stat made {};
    ASSERT_EQ(stat((folder / "long file name.txt").c_str(), &made), 0);
    EXPECT_LE(std::abs(made.st_mtim.tv_sec - c.write), 2);
    // Must come before the search below: until the task's restore has ended, the short name is
    // only noted and not yet set.
    EXPECT_EQ(PrvTask_EndRestore(job_), SVC_OK);
    WIN32_FIND_DATAW found{};
    const HANDLE find = FindFirstFileW(wide, &found);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(FindClose(find));
    // The alternate name is empty where a file has no short name, which is what the rows with u""
    // expect.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(found.cAlternateFileName)),
              c.shortName);
  }
}

// The plain format carries a link as its link record (tag 55: its kind's bits, its target as the
// link holds it), no job-log line; its restore makes the link again. A plain record without tag
// 55 is refused and nothing is made.
TEST_F(WofsBackupTest, ALinkInThePlainFormatTravelsAsItsLinkRecord) {
  StartJob();
  std::ofstream(root_ / "f") << "file data";
  fs::create_symlink("f", root_ / "l");
  fs::create_directories(root_ / "d");
  // Made through the Win32 call with an absolute Windows path, unlike the relative "l". The
  // recorded target must be that path and not the Linux one the link holds on disk.
  ASSERT_TRUE(CreateSymbolicLinkW(u"C:\\bk\\dl", u"C:\\bk\\d", SYMBOLIC_LINK_FLAG_DIRECTORY));
  struct Case {
    const char* what;
    uint32_t classId;
    const char* name;
    // 16 bytes and then the target with its zero. The first word is 0 for a file link and
    // 0x80000000 for a directory link, whose lowest byte comes first: hence "\0\0\0\x80". The
    // target "C:\bk\d" takes 8 bytes with its terminator.
    std::string record;   // tag 55's golden bytes
    uint32_t attributes;  // the restored link's
  };
  const std::vector<Case> cases = {
      {"a file link", wofs::kClassFileLink, "l", std::string(16, '\0') + std::string("f\0", 2),
       FILE_ATTRIBUTE_REPARSE_POINT},
      {"a directory link", wofs::kClassDirectoryLink, "dl",
       std::string("\0\0\0\x80", 4) + std::string(12, '\0') + std::string("C:\\bk\\d\0", 8),
       FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
  };
  const fs::path folder = Folder("c", "plainlink");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Backed plain = Backup(InBk(c.classId, c.name), wofs::kJobNoNativeData);
    ASSERT_EQ(plain.open, SVC_OK);
    ASSERT_EQ(plain.tags.count(wofs::kTagLinkRecord), 1u);
    EXPECT_EQ(plain.tags.at(wofs::kTagLinkRecord), c.record);
    EXPECT_TRUE(plain.data.empty());
    // The log is looked at once after the backup and once after the restore, so a line written by
    // either is caught where it arises.
    EXPECT_EQ(JobLog::Take(), std::vector<std::string>{});
    const std::u16string to =
        u"C:\\plainlink\\" + std::u16string(c.name, c.name + std::strlen(c.name));
    ASSERT_EQ(
        Restore(OnC({{wofs::kClassDirectory, "plainlink"}, {c.classId, c.name}}), plain.buffers),
        SVC_OK);
    EXPECT_EQ(GetFileAttributesW(reinterpret_cast<LPCWSTR>(to.c_str())), c.attributes);
    ASSERT_TRUE(fs::is_symlink(folder / c.name));
    // A relative target must be the same text in both links. An absolute one is a host path on
    // disk, so the restored link is compared with the folder the source link leads to.
    EXPECT_EQ(fs::read_symlink(folder / c.name), fs::read_symlink(root_ / c.name).is_relative()
                                                     ? fs::read_symlink(root_ / c.name)
                                                     : fs::canonical(root_ / c.name));
    EXPECT_EQ(JobLog::Take(), std::vector<std::string>{});
  }
  // The native record made plain has no link record: refused, nothing made.
  const Backed native = Backup(InBk(wofs::kClassFileLink, "l"));
  ASSERT_EQ(native.end, uint32_t{ODS_STATUS_END_OF_OBJECT});
  std::string record = native.record;
  for (size_t at = 0; at + ATTRIBUTE_HEADER_BYTES <= record.size();) {
    const auto* header = reinterpret_cast<const uint8_t*>(record.data()) + at;
    // Turns the format from native to plain by its lowest byte, while the link's data stays in the
    // buffers. The missing tag 55 must be noticed from the record.
    if (bytes::GetU32(header) == kTagFormat) record[at + ATTRIBUTE_HEADER_BYTES] = 0;
    at += ATTRIBUTE_HEADER_BYTES + ((bytes::GetU32(header + 4) + 3) & ~size_t{3});
  }
  EXPECT_EQ(Restore(OnC({{wofs::kClassDirectory, "plainlink"}, {wofs::kClassFileLink, "n"}}),
                    WithRecord(native.buffers, record)),
            3136u);
  // The overload that does not throw needs an error_code it can write to. The one behind the
  // temporary pointer lives until the end of this expression.
  EXPECT_FALSE(fs::exists(folder / "n", *std::make_unique<std::error_code>()));
}

// A Unix agent's link (class 1795, its target as text in tag 21) comes back as a link whose kind
// is what its target is beside it: a directory link where "../lib" is a directory, a file link
// where it is a file or missing. A file, an empty directory or a link in its way is replaced; a
// directory that holds entries stays and the restore fails with 82.
TEST_F(WofsBackupTest, AUnixLinkComesBackAsALinkOfItsTargetsKind) {
  std::ofstream(root_ / "f") << "file data";
  fs::create_symlink("f", root_ / "l");
  const Backed plain = Backup(InBk(wofs::kClassFileLink, "l"), wofs::kJobNoNativeData);
  ASSERT_EQ(plain.open, SVC_OK);
  // The plain link's record as a Unix agent's of the path: its link record replaced by the
  // target's text, the path recorded that of the link restored.
  const auto recordOf = [&](const _tagDTBPATH& path, bool text) {
    std::string record;
    for (size_t at = 0; at + ATTRIBUTE_HEADER_BYTES <= plain.record.size();) {
      const auto* header = reinterpret_cast<const uint8_t*>(plain.record.data()) + at;
      const uint32_t tag = bytes::GetU32(header);
      const size_t whole = ATTRIBUTE_HEADER_BYTES + ((bytes::GetU32(header + 4) + 3) & ~size_t{3});
      // The path tag has to name the object being restored, and only the used length of the
      // structure is recorded, not its full size. The other tags are copied as they are, apart
      // from the link record, which is dropped.
      if (tag == ODS_TAG_PATH) {
        record +=
            Tag(tag, std::string(reinterpret_cast<const char*>(&path), EntGetPathLength(&path)));
      } else if (tag != wofs::kTagLinkRecord) {
        record += plain.record.substr(at, whole);
      }
      at += whole;
    }
    // The text is 7 bytes with its zero. Without it the record has neither form of a target, which
    // is the case that must be refused with 3136.
    return text ? record + Tag(wofs::kTagLinkText, std::string("../lib\0", 7)) : record;
  };
  // What already stands under the link's name when the restore begins.
  enum Way { kNothing, kFile, kEmptyDirectory, kFullDirectory, kOldLink };
  struct Case {
    const char* what;
    const char* lib;  // "dir", "file" or "" for none
    Way way;
    bool text;
    uint32_t status;
    uint32_t attributes;  // the link's, 0 where none is made
  };
  // Class 1795 does not say whether the link is for a file or a directory. The directory bit
  // expected in a row therefore follows from what "../lib" is at that moment, and a missing target
  // counts as a file.
  const std::vector<Case> cases = {
      {"a directory target", "dir", kNothing, true, SVC_OK,
       FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
      {"a file target", "file", kNothing, true, SVC_OK, FILE_ATTRIBUTE_REPARSE_POINT},
      {"a missing target", "", kNothing, true, SVC_OK, FILE_ATTRIBUTE_REPARSE_POINT},
      {"over a file", "dir", kFile, true, SVC_OK,
       FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
      {"over an empty directory", "", kEmptyDirectory, true, SVC_OK, FILE_ATTRIBUTE_REPARSE_POINT},
      {"over an old link", "dir", kOldLink, true, SVC_OK,
       FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
      {"over a directory with entries", "dir", kFullDirectory, true, 82, 0},
      {"without its text", "dir", kNothing, false, 3136, 0},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row has a top folder of its own, u0 to u7, so neither "lib" nor what stood in the way
    // is carried from one row to the next.
    const std::string top = "u" + std::to_string(round++);
    const fs::path folder = Folder("c", top);
    fs::create_directories(folder / "sub");
    // The link lies in "sub", so its "../lib" leads here, one level up. Looking from the top
    // folder or from the current directory would miss it.
    if (std::string(c.lib) == "dir") fs::create_directories(folder / "lib");
    if (std::string(c.lib) == "file") std::ofstream(folder / "lib") << "lib";
    const fs::path at = folder / "sub" / "lnk";
    if (c.way == kFile) std::ofstream(at) << "in the way";
    if (c.way == kEmptyDirectory) fs::create_directories(at);
    if (c.way == kFullDirectory) {
      fs::create_directories(at);
      std::ofstream(at / "kept") << "kept";
    }
    // This link leads nowhere. Replacing it must work on the link itself, since there is no target
    // to open.
    if (c.way == kOldLink) fs::create_symlink("elsewhere", at);
    const _tagDTBPATH path =
        OnC({{wofs::kClassDirectory, top}, {wofs::kClassDirectory, "sub"}, {1795, "lnk"}});
    const uint32_t status = Restore(path, WithRecord(plain.buffers, recordOf(path, c.text)));
    EXPECT_EQ(status, c.status);
    const std::string name = "C:\\" + top + "\\sub\\lnk";
    const std::u16string wide(name.begin(), name.end());
    // Reports the link and not its target, so a link with a missing target still has attributes to
    // compare.
    const DWORD attributes = GetFileAttributesW(reinterpret_cast<LPCWSTR>(wide.c_str()));
    if (c.attributes != 0) {
      EXPECT_EQ(attributes, c.attributes);
      ASSERT_TRUE(fs::is_symlink(at));
      EXPECT_EQ(fs::read_symlink(at), "../lib");
    } else if (c.way == kFullDirectory) {
      // The refusal must come before anything in the directory is deleted, or the entry would be
      // lost without a link to show for it.
      EXPECT_EQ(ContentOf(at / "kept"), "kept");
    } else {
      // Nothing stood in the way in this row, so a refused record must leave the name free.
      EXPECT_EQ(attributes, INVALID_FILE_ATTRIBUTES);
    }
  }
}

// A record cut anywhere inside a tag, or with a tag's length changed, is taken whole or refused
// (by the data stream's reader or the agent's) before anything is made: the restore's folder
// never appears for a refused one.
TEST_F(WofsBackupTest, AnAttributeRecordCutOrWithALengthChangedIsTakenWholeOrWritesNothing) {
  std::ofstream(root_ / "f") << "file data";
  const Backed file = Backup(InBk(wofs::kClassFile, "f"));
  ASSERT_EQ(file.end, uint32_t{ODS_STATUS_END_OF_OBJECT});
  const fs::path folder = Folder("c", "recordcuts");
  // The folder was made only to learn its path. Once it is gone, its presence after a restore
  // tells that something was written.
  fs::remove(folder);
  const _tagDTBPATH to = OnC({{wofs::kClassDirectory, "recordcuts"}, {wofs::kClassFile, "n"}});
  // A record that need not be refused may still be, but then nothing may exist; if it is accepted,
  // the file has to be whole. The tree is removed after a success so the next round starts from
  // nothing.
  const auto restore = [&](const std::string& record, bool mustRefuse) {
    const uint32_t status = Restore(to, WithRecord(file.buffers, record));
    if (mustRefuse) {
      EXPECT_NE(status, SVC_OK);
    }
    if (status != SVC_OK) {
      EXPECT_FALSE(fs::exists(folder)) << status;
      return;
    }
    EXPECT_EQ(ContentOf(folder / "n"), "file data");
    fs::remove_all(folder);
  };
  // The offsets at which an attribute begins. The cuts below are judged by them, and the second
  // loop finds each length at 4 bytes past such an offset.
  std::vector<size_t> starts;
  for (size_t at = 0; at + ATTRIBUTE_HEADER_BYTES <= file.record.size();) {
    starts.push_back(at);
    const uint32_t length =
        bytes::GetU32(reinterpret_cast<const uint8_t*>(file.record.data()) + at + 4);
    at += ATTRIBUTE_HEADER_BYTES + ((length + 3) & ~size_t{3});
  }
  ASSERT_GE(starts.size(), 3u);
  for (size_t cut = 0; cut < file.record.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // A cut at one of these offsets leaves a shorter list of whole attributes, which may or may
    // not be enough. Any other cut splits a header, data or padding and must be refused. Offset 0,
    // the empty record, counts as a boundary.
    const bool atTag = std::find(starts.begin(), starts.end(), cut) != starts.end();
    restore(file.record.substr(0, cut), !atTag);
  }
  const auto recordSize = static_cast<uint32_t>(file.record.size());
  for (size_t start : starts) {
    const uint32_t length =
        bytes::GetU32(reinterpret_cast<const uint8_t*>(file.record.data()) + start + 4);
    // For a length of 16, 15 still rounds up to 16 and the next attribute is found, while 17 and
    // 20 both lead four bytes too far. 0xFFFFFFFF is there because adding 3 to it in 32 bits wraps
    // to 2, which rounds to a length of 0.
    for (uint32_t changed : {length - 1, length + 1, length + 4, recordSize, 0xFFFFFFFFu}) {
      SCOPED_TRACE("tag at " + std::to_string(start) + " length " + std::to_string(changed));
      std::string record = file.record;
      bytes::PutU32(reinterpret_cast<uint8_t*>(record.data()) + start + 4, changed);
      // A length as large as the record cannot fit, as the header takes room too, so it must be
      // refused. This also covers a length of 0 less one, which wraps to 0xFFFFFFFF.
      restore(record, changed >= recordSize);
    }
  }
}

// What Windows keeps and a Linux file lacks stays inside the world: each attribute bit a caller
// sets goes into the backup and comes back on the restored file, without touching either Linux
// file's mode or extended attributes; the creation time is the one the world reports (the last
// write), recorded as such and never set at restore; and a Linux file has no compression,
// short name, alternate stream or link stream to record.
TEST_F(WofsBackupTest, WindowsOnlyMetadataGoesAndComesBackInsideTheWorldAlone) {
  constexpr uint32_t kBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                             FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_OFFLINE |
                             FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_TEMPORARY;
  constexpr uint32_t kKeepArchive = 0x40;
  // Offsets into the data of tag 46, after the attribute word at 0.
  constexpr size_t kCreationAt = 4;
  constexpr size_t kWriteAt = 20;
  // Each bit is tried alone before all of them together, so a failure names the bit that was lost.
  const struct {
    const char* name;
    uint32_t bits;
  } cases[] = {{"hidden", FILE_ATTRIBUTE_HIDDEN},
               {"system", FILE_ATTRIBUTE_SYSTEM},
               {"archive", FILE_ATTRIBUTE_ARCHIVE},
               {"offline", FILE_ATTRIBUTE_OFFLINE},
               {"notindexed", FILE_ATTRIBUTE_NOT_CONTENT_INDEXED},
               {"temporary", FILE_ATTRIBUTE_TEMPORARY},
               {"all", kBits}};
  const fs::path restored = Folder("c", "winonly");
  // A search is used because it reports the times as file times, which can be compared tick by
  // tick with those in the record.
  const auto found = [](const std::u16string& path, WIN32_FIND_DATAW* data) {
    const HANDLE search = FindFirstFileW(reinterpret_cast<LPCWSTR>(path.c_str()), data);
    if (search == INVALID_HANDLE_VALUE) return false;
    return FindClose(search) != FALSE;
  };
  const auto ticks = [](const FILETIME& time) {
    return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  };
  // With no buffer the call returns the space the attribute names would need. 0 means the file has
  // none, and an error gives -1, so a comparison with 0 fails on both.
  const auto attributes = [](const fs::path& path) { return llistxattr(path.c_str(), nullptr, 0); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(root_ / c.name) << "bytes of " << c.name;
    // 300 and 700 nanoseconds are 3 and 7 units of a file time. Nothing is lost in the conversion,
    // so the write times can be compared exactly.
    const timespec times[2] = {{1200000000, 300}, {1100000000, 700}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root_ / c.name).c_str(), times, 0), 0);
    const std::u16string source = WindowsPath(c.name);
    ASSERT_TRUE(SetFileAttributesW(reinterpret_cast<LPCWSTR>(source.c_str()), c.bits));
    struct stat before {};
    ASSERT_EQ(lstat((root_ / c.name).c_str(), &before), 0);
    WIN32_FIND_DATAW reported{};
    ASSERT_TRUE(found(source, &reported));

    // Opened to keep the archive bit as it is, which a backup otherwise records as set.
    const Backed backed = Backup(InBk(wofs::kClassFile, c.name), 0, kKeepArchive, 0);
    ASSERT_EQ(backed.end, uint32_t{ODS_STATUS_END_OF_OBJECT});
    const std::string& windows = backed.tags.at(wofs::kTagWindowsAttributes);
    EXPECT_EQ(Word(windows) & kBits, c.bits);
    const auto* record = reinterpret_cast<const uint8_t*>(windows.data());
    EXPECT_EQ(bytes::GetU64(record + kCreationAt), ticks(reported.ftCreationTime));
    // The creation time in the record is the last write, 16 bytes further on. A later change of
    // the write time would therefore change both.
    EXPECT_EQ(bytes::GetU64(record + kCreationAt), bytes::GetU64(record + kWriteAt));
    EXPECT_EQ(backed.tags.count(wofs::kTagCompression), 0u);
    EXPECT_EQ(backed.tags.count(wofs::kTagShortName), 0u);
    EXPECT_EQ(IdsOf(PiecesOf(backed.data)),
              (std::vector<uint32_t>{BACKUP_SECURITY_DATA, BACKUP_DATA}));

    // Restored with a creation time of its own in the record, which the world cannot take.
    std::string changed = backed.record;
    // Finds the attribute by its own 28 bytes instead of walking the tags, so the result points
    // directly at the data and the offsets above can be added to it.
    const size_t tagAt = changed.find(windows);
    ASSERT_NE(tagAt, std::string::npos);
    // Moves the recorded creation time back by 10000000000 units, which is 1000 seconds. Were it
    // used at restore, the difference could not be missed.
    bytes::PutU64(reinterpret_cast<uint8_t*>(changed.data()) + tagAt + kCreationAt,
                  ticks(reported.ftCreationTime) - 10'000'000'000);
    ASSERT_EQ(Restore(OnC({{wofs::kClassDirectory, "winonly"}, {wofs::kClassFile, c.name}}),
                      WithRecord(backed.buffers, changed)),
              SVC_OK);
    const std::u16string back =
        u"C:\\winonly\\" + std::u16string(c.name, c.name + std::strlen(c.name));
    EXPECT_EQ(GetFileAttributesW(reinterpret_cast<LPCWSTR>(back.c_str())) & kBits, c.bits);
    WIN32_FIND_DATAW made{};
    ASSERT_TRUE(found(back, &made));
    EXPECT_EQ(ticks(made.ftLastWriteTime), ticks(reported.ftLastWriteTime));
    // The restored file reports its last write as its creation time, not the value 1000 seconds
    // earlier that the record now carries.
    EXPECT_EQ(ticks(made.ftCreationTime), ticks(reported.ftLastWriteTime));
    // No Linux tool sees the bits: neither file's mode nor extended attributes carry them.
    struct stat after {};
    ASSERT_EQ(lstat((restored / c.name).c_str(), &after), 0);
    // The source's mode was taken after its bits were set, and the restored file must have the
    // same one.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(attributes(root_ / c.name), 0);
    EXPECT_EQ(attributes(restored / c.name), 0);
  }
}

}  // namespace
