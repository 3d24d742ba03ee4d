// The stand-in's backup calls on a world of two volumes: the backup stream's bytes against golden
// headers, streams written back onto the other volume, headers that do not match their bytes,
// reparse records, the names of a file's links, short names, encrypted files' raw form and the
// volumes' information.
#include "w32sim/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "world_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr char kGuid[] = "{0A1B2C3D-0000-0000-0000-000000000001}";

// Bytes from hex digits; spaces are skipped.
std::string Hex(std::string_view digits) {
  std::string bytes;
  int high = -1;
  for (const char c : digits) {
    if (c == ' ' || c == '\n') continue;
    // Digits sort before letters in ASCII, so one comparison tells them apart. OR with 0x20 lowers
    // a letter: 'E' becomes 'e', and 'e' - 'a' + 10 is 14.
    const int value = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<char>(high << 4 | value));
      high = -1;
    }
  }
  return bytes;
}

// A path's short and long forms as the stand-in gives them, "" where it refuses.
std::u16string ShortPath(const char16_t* path) {
  char16_t buffer[MAX_PATH] = {};
  const DWORD units = GetShortPathNameW(path, buffer, MAX_PATH);
  // On success the call returns the length without the terminator; a result of MAX_PATH or more is
  // the size it would have needed, with no usable text in the buffer. Both that and 0 end up as
  // "".
  return units != 0 && units < MAX_PATH ? std::u16string(buffer, units) : std::u16string();
}

std::u16string LongPath(const char16_t* path) {
  char16_t buffer[MAX_PATH] = {};
  const DWORD units = GetLongPathNameW(path, buffer, MAX_PATH);
  return units != 0 && units < MAX_PATH ? std::u16string(buffer, units) : std::u16string();
}

// The raw bytes of the UTF-16 units as they lie in memory, without a terminator. The golden
// records are little-endian, so the comparisons hold on a little-endian host.
std::string Units(std::u16string_view text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

// Each test gets a fresh world of volumes C, D and E, backed by host folders. Tests prepare and
// inspect entries through std::filesystem on c_ and d_ and act on the same entries through the
// Win32 calls, so the two views check each other.
class BackupTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    c_ = fs::path(directory_) / "volumes" / "c";
    d_ = fs::path(directory_) / "volumes" / "d";
    fs::create_directories(c_);
    fs::create_directories(d_ / "mnt" / "usb");
    // Files made by the tests belong to whoever runs them. Mapping that uid and gid to fixed SIDs
    // lets the golden descriptors hold the same bytes for any account.
    const std::string uid = std::to_string(getuid());
    const std::string gid = std::to_string(getgid());
    fs::create_directories(fs::path(directory_) / "volumes" / "e");
    // The token starts with SeRestorePrivilege held and enabled, which SetFileShortNameW needs.
    // The junctions row makes a host symlink at C:\junction count as a junction; it takes effect
    // only once a test creates that link.
    Open({{"drives", "[drives]\nC=volumes/c\nD=volumes/d\nE=volumes/e\n"},
          {"accounts",
           "[users]\n" + uid + "=S-1-5-21-7-1001\n[groups]\n" + gid + "=S-1-5-21-7-513\n"},
          {"token",
           "[token]\nuser=S-1-5-21-7-1001\nprivilege=SeRestorePrivilege\n"
           "enabled=SeRestorePrivilege\n"},
          {"junctions", "[C]\njunction=yes\n"},
          {"volumeset",
           std::string("[") + kGuid +
               "]\nletter=E\nmount=D:\\\\mnt\\\\usb\\\\\nlabel=Backup\nserial=1234ABCD\n"}});
  }
  // Replaces the whole content of an existing file. The unnamed stream is destroyed at the end of
  // its statement, so the bytes are flushed and the file closed before any Win32 call looks at it.
  void Put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // A file that cannot be opened gives "", the same as an empty one, so a test that expects ""
  // proves nothing about existence.
  static std::string Get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // FILE_FLAG_BACKUP_SEMANTICS is added to each open because CreateFileW gives no handle to a
  // directory without it. This overload would hide the base class's Open, which SetUp uses to load
  // the world; the using-declaration keeps both visible.
  static HANDLE Open(const char16_t* path, DWORD access, DWORD disposition, DWORD flags = 0) {
    return CreateFileW(path, access, FILE_SHARE_READ, nullptr, disposition,
                       flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  using WorldFixture::Open;
  // The whole backup stream of a path, read `chunk` bytes at a time.
  static std::string Stream(const char16_t* path, bool security, DWORD chunk = 4096) {
    // Opening the reparse point itself makes a link's stream describe the link; without the flag
    // the handle would lead to the target and yield the target's data.
    const HANDLE file = Open(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    std::string stream;
    std::vector<BYTE> buffer(chunk);
    // BackupRead keeps its position in this context between calls. It has to start as null, go
    // back unchanged with each call, and be released at the end by a call whose abort argument is
    // TRUE.
    void* context = nullptr;
    while (true) {
      DWORD read = 0;
      if (!BackupRead(file, buffer.data(), chunk, &read, FALSE, security, &context)) {
        ADD_FAILURE() << "BackupRead " << GetLastError();
        break;
      }
      // Success with zero bytes is the end of the backup stream, so a file whose stream is empty
      // leaves here on the first pass.
      if (read == 0) break;
      stream.append(reinterpret_cast<char*>(buffer.data()), read);
    }
    EXPECT_TRUE(BackupRead(file, nullptr, 0, nullptr, TRUE, FALSE, &context));
    EXPECT_EQ(context, nullptr);
    CloseHandle(file);
    return stream;
  }
  // Writes a stream onto an open handle `chunk` bytes at a time: 0 or the first error.
  static DWORD WriteStream(HANDLE file, const std::string& stream, size_t chunk) {
    // The writer's context carries a half-received header or block from one piece to the next,
    // which is what allows pieces of any size.
    void* context = nullptr;
    DWORD error = ERROR_SUCCESS;
    // The loop stops at the first error, so nothing after the refused piece is sent. An empty
    // stream never enters it and ends as ERROR_SUCCESS.
    for (size_t at = 0; at < stream.size() && error == ERROR_SUCCESS; at += chunk) {
      std::string piece = stream.substr(at, chunk);
      DWORD written = 0;
      if (!BackupWrite(file, reinterpret_cast<BYTE*>(piece.data()),
                       static_cast<DWORD>(piece.size()), &written, FALSE, TRUE, &context)) {
        error = GetLastError();
      } else if (written != piece.size()) {
        // A short write is still a successful call and leaves no error code to fetch, so one is
        // supplied to make the caller's comparison fail.
        error = ERROR_INVALID_DATA;
      }
    }
    // The context is given back after a failure too; only then may the handle be closed by the
    // caller.
    EXPECT_TRUE(BackupWrite(file, nullptr, 0, nullptr, TRUE, FALSE, &context));
    return error;
  }

  fs::path c_;
  fs::path d_;
};

// Builds the 20 bytes that open each part of a backup stream: a 4-byte id, 4 bytes of attributes,
// an 8-byte size and a 4-byte name length, here zero. The arguments are little-endian hex digits,
// so a size of 3 is written "0300000000000000".
std::string Header(const char* id, const char* attributes, const char* size) {
  return Hex(std::string(id) + attributes + size + "00000000");
}

// Compares complete streams with bytes worked out by hand, covering an empty file, plain data,
// sparse blocks, a symbolic link's record and a security descriptor. A change in any field's
// order, width or offset shows up here first.
TEST_F(BackupTest, StreamsMatchTheirGoldenBytes) {
  Put(c_ / "empty", "");
  Put(c_ / "abc", "abc");
  // A file of 1 MiB with one 4 KiB extent of data at 512 KiB.
  Put(c_ / "sparse", "");
  // Growing the file without writing leaves it one large hole. Opening it next for both reading
  // and writing avoids truncation, so the 4 KiB written at 512 KiB become its only data.
  fs::resize_file(c_ / "sparse", 1 << 20);
  {
    std::fstream out(c_ / "sparse", std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(512 * 1024);
    out << std::string(4096, 'x');
  }
  fs::create_directories(c_ / "t");
  fs::create_symlink("../t/x", c_ / "t" / "link");
  Put(c_ / "mode", "");
  fs::permissions(c_ / "mode", static_cast<fs::perms>(0640));
  // The name is 6 units, so 12 bytes or 0x0C. The link's record holds 12 bytes of fields and flags
  // plus the name twice, 36 or 0x24; with the 8-byte record header that makes the stream size of
  // 44, or 0x2C.
  const std::string relative = Units(u"..\\t\\x");
  // The SIDs follow from SetUp's mapping: 0x15, 7 and 0x3E9 are the 21, 7 and 1001 of the user,
  // and 0x201 is the group's 513. Each of these takes 20 bytes, while the one for everyone takes
  // 12.
  const std::string owner = Hex("010300000000000515000000 07000000 E9030000");
  const std::string group = Hex("010300000000000515000000 07000000 01020000");
  const std::string everyone = Hex("010100000000000100000000");
  // Offsets count from the descriptor's start: owner at 20, group at 40, no SACL, DACL at 60. The
  // DACL is an 8-byte header and entries of 28, 28 and 20 bytes, together 84 or 0x54, so the whole
  // is 144, the 0x90 in the stream header. Mode 0640 shows in the masks: read and write for the
  // owner, read for the group, nothing for everyone.
  const std::string descriptor = Hex("01000480 14000000 28000000 00000000 3C000000") + owner +
                                 group + Hex("02005400 03000000") + Hex("00001C00 9F011200") +
                                 owner + Hex("00001C00 89001200") + group +
                                 Hex("00001400 00000000") + everyone;
  struct Case {
    const char16_t* path;
    bool security;
    std::string expected;
  };
  // A sparse block's size includes its 8-byte offset: 4096 + 8 is 0x1008, placed at 0x80000. The
  // closing block has size 8, so no data, only the offset 0x100000; that is how the stream carries
  // the file's 1 MiB length past the last extent.
  const Case cases[] = {
      {u"C:\\empty", false, ""},
      {u"C:\\abc", false, Header("01000000", "00000000", "0300000000000000") + "abc"},
      {u"C:\\sparse", false,
       Header("09000000", "08000000", "0810000000000000") + Hex("0000080000000000") +
           std::string(4096, 'x') + Header("09000000", "08000000", "0800000000000000") +
           Hex("0000100000000000")},
      {u"C:\\t\\link", false,
       Header("08000000", "00000000", "2C00000000000000") +
           Hex("0C0000A0 2400 0000 0000 0C00 0C00 0C00 01000000") + relative + relative},
      {u"C:\\mode", true, Header("03000000", "00000000", "9000000000000000") + descriptor},
  };
  for (const Case& one : cases) {
    const std::u16string path = one.path;
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    EXPECT_EQ(Stream(one.path, one.security), one.expected);
    // Pieces smaller than a header split the same bytes.
    EXPECT_EQ(Stream(one.path, one.security, 7), one.expected);
  }
}

// A full round trip: each entry is read from C with its security, written onto D in awkward
// pieces, and then compared through the host's file system for bytes, mode, holes and link text.
TEST_F(BackupTest, StreamsWrittenBackOntoAnotherVolumeGiveTheSameEntries) {
  struct Case {
    const char* name;
    std::string bytes;
    fs::perms mode;
  };
  // The modes go past plain rwx bits: 07777 and 02750 include set-id and sticky bits, which have
  // to come back as well. 0400 takes away the owner's write permission, so restoring it must not
  // stop the data that goes through the handle already open.
  const Case files[] = {
      {"zero", "", static_cast<fs::perms>(0644)},
      {"one", "1", static_cast<fs::perms>(0400)},
      {"big", std::string((1 << 20) + 1, 'b'), static_cast<fs::perms>(0755)},
      {"special", "s", static_cast<fs::perms>(07777)},
      {"setgid", "g", static_cast<fs::perms>(02750)},
  };
  for (const Case& one : files) {
    Put(c_ / one.name, one.bytes);
    fs::permissions(c_ / one.name, one.mode);
  }
  Put(c_ / "holes", "");
  // Size and data offset both lie beyond 32 bits, so an offset cut to a DWORD anywhere on the way
  // would put the data in the wrong place. 5 GiB is 0x140000000 and would become 1 GiB.
  fs::resize_file(c_ / "holes", 6ULL << 30);
  {
    std::fstream out(c_ / "holes", std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(5ULL << 30);
    out << std::string(8192, 'h');
  }
  fs::create_directories(c_ / "dir");
  fs::permissions(c_ / "dir", static_cast<fs::perms>(01750));
  // The ".." in the middle is deliberate: the link's text has to return as written, not shortened
  // to "one". The next link is absolute and bears the name listed in the junctions configuration,
  // which makes it a junction.
  fs::create_symlink("dir/../one", c_ / "link");
  fs::create_symlink((c_ / "dir").string(), c_ / "junction");

  // The target must exist before a stream can be written to it. A directory is created first and
  // then opened, while anything else starts as a new empty file, links included. CREATE_NEW means
  // that a name can be restored only once per test.
  const auto restore = [&](const std::string& name, bool directory) {
    const std::u16string from = u"C:\\" + std::u16string(name.begin(), name.end());
    const std::u16string to = u"D:\\" + std::u16string(name.begin(), name.end());
    const std::string stream = Stream(from.c_str(), true, 65536);
    if (directory) {
      EXPECT_TRUE(CreateDirectoryW(to.c_str(), nullptr));
    }
    const HANDLE file = Open(to.c_str(), GENERIC_WRITE, directory ? OPEN_EXISTING : CREATE_NEW);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    // Odd pieces cross every header and block boundary.
    EXPECT_EQ(WriteStream(file, stream, 4093), ERROR_SUCCESS);
    CloseHandle(file);
  };
  for (const Case& one : files) {
    SCOPED_TRACE(one.name);
    restore(one.name, false);
    EXPECT_EQ(Get(d_ / one.name), one.bytes);
    EXPECT_EQ(fs::status(d_ / one.name).permissions(), one.mode);
  }
  restore("holes", false);
  struct stat source {};
  struct stat target {};
  ASSERT_EQ(stat((c_ / "holes").c_str(), &source), 0);
  ASSERT_EQ(stat((d_ / "holes").c_str(), &target), 0);
  // The data ends at 5 GiB + 8 KiB, so equal sizes prove that the trailing hole was restored too.
  // st_blocks counts units of 512 bytes; less than 1 MiB allocated for a 6 GiB file shows that
  // zeros were not written out.
  EXPECT_EQ(target.st_size, source.st_size);
  EXPECT_LT(target.st_blocks * 512, 1 << 20);  // the holes stayed holes
  {
    std::ifstream in(d_ / "holes", std::ios::binary);
    in.seekg(5ULL << 30);
    std::string data(8192, '\0');
    in.read(data.data(), 8192);
    EXPECT_EQ(data, std::string(8192, 'h'));
  }
  // The sparse attribute belongs to the file with holes and must not spread to an ordinary one
  // restored the same way.
  EXPECT_NE(GetFileAttributesW(u"D:\\holes") & FILE_ATTRIBUTE_SPARSE_FILE, 0u);
  EXPECT_EQ(GetFileAttributesW(u"D:\\one") & FILE_ATTRIBUTE_SPARSE_FILE, 0u);

  restore("dir", true);
  EXPECT_EQ(fs::status(d_ / "dir").permissions(), static_cast<fs::perms>(01750));
  // Links: made from empty files, the link itself restored, its target kept as it was.
  restore("link", false);
  ASSERT_TRUE(fs::is_symlink(d_ / "link"));
  EXPECT_EQ(fs::read_symlink(d_ / "link"), "dir/../one");
  restore("junction", false);
  ASSERT_TRUE(fs::is_symlink(d_ / "junction"));
  // The junction's record names C:\dir, and turning that back into a host path gives the resolved
  // folder on the C volume. The comparison therefore uses the canonical path, and the target is
  // still on C although the junction is now on D.
  EXPECT_EQ(fs::read_symlink(d_ / "junction"), fs::canonical(c_ / "dir"));
  EXPECT_EQ(GetFileAttributesW(u"D:\\junction"),
            FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(GetFileAttributesW(u"D:\\link"), FILE_ATTRIBUTE_REPARSE_POINT);
  // A host symlink alone does not say whether it is a junction, so the restore has to add a row
  // for it under the new volume.
  EXPECT_NE(Read("junctions").find("[D]\njunction=yes"), std::string::npos);
}

// Checks how a Windows target becomes the text of a host link, that the directory flag is
// remembered beside the link, and that a backup stream restored onto another volume takes its kind
// from the entry it is written over.
TEST_F(BackupTest, SymbolicLinksAreMadeOfTheirKindAndComeBackSo) {
  fs::create_directories(c_ / "dir");
  Put(c_ / "taken", "t");
  struct Case {
    const char16_t* link;
    const char16_t* target;
    DWORD flags;
    DWORD error;       // 0: made
    std::string host;  // the link's bytes on this machine
    DWORD attributes;
  };
  const std::string c = fs::canonical(c_).string();
  const std::string d = fs::canonical(d_).string();
  const Case cases[] = {
      {u"C:\\rel", u"..\\lib", 0, 0, "../lib", FILE_ATTRIBUTE_REPARSE_POINT},
      {u"C:\\dirlink", u"C:\\dir", SYMBOLIC_LINK_FLAG_DIRECTORY, 0, c + "/dir",
       FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
      {u"C:\\long", u"\\\\?\\D:\\x", 0, 0, d + "/x", FILE_ATTRIBUTE_REPARSE_POINT},
      {u"C:\\rooted", u"\\dir", SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE, 0, c + "/dir",
       FILE_ATTRIBUTE_REPARSE_POINT},
      {u"C:\\taken", u"C:\\dir", 0, ERROR_ALREADY_EXISTS, "", 0},
      {u"C:\\odd", u"C:\\dir", 0x4, ERROR_INVALID_PARAMETER, "", 0},
      {u"C:\\empty", u"", 0, ERROR_INVALID_PARAMETER, "", 0},
      {u"C:\\nowhere", u"Q:\\x", 0, ERROR_PATH_NOT_FOUND, "", 0},
      {u"C:\\", u"C:\\dir", 0, ERROR_ACCESS_DENIED, "", 0},
  };
  for (const Case& one : cases) {
    const std::u16string path = one.link;
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    EXPECT_EQ(CreateSymbolicLinkW(one.link, one.target, one.flags), one.error == 0 ? 1 : 0);
    if (one.error != 0) {
      EXPECT_EQ(GetLastError(), one.error);
      continue;
    }
    // Skipping three characters drops "C:\" and leaves the name below the host folder of C.
    const fs::path made = c_ / std::string(path.begin() + 3, path.end());
    ASSERT_TRUE(fs::is_symlink(made));
    EXPECT_EQ(fs::read_symlink(made).string(), one.host);
    EXPECT_EQ(GetFileAttributesW(one.link), one.attributes);
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(one.link, &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    // A search reports the reparse tag in dwReserved0, the one place where a caller can tell a
    // symbolic link from a junction without opening it.
    EXPECT_EQ(found.dwReserved0, IO_REPARSE_TAG_SYMLINK);
    EXPECT_EQ(found.dwFileAttributes, one.attributes);
    FindClose(search);
  }
  // The refused creation over an existing file must leave that file's bytes alone.
  EXPECT_EQ(Get(c_ / "taken"), "t");
  // The directory kind has no counterpart in a host symlink, so it is kept as a row of the
  // junctions configuration, added after the row that SetUp wrote.
  EXPECT_NE(Read("junctions").find("[C]\njunction=yes\ndirlink=directory"), std::string::npos);
  // A directory link's backup stream restored over a new directory is a directory link again;
  // over a file, a file link.
  const std::string stream = Stream(u"C:\\dirlink", false);
  ASSERT_TRUE(CreateDirectoryW(u"D:\\dirlink", nullptr));
  HANDLE file = Open(u"D:\\dirlink", GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WriteStream(file, stream, 7), ERROR_SUCCESS);
  CloseHandle(file);
  EXPECT_EQ(GetFileAttributesW(u"D:\\dirlink"),
            FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
  file = Open(u"D:\\filelink", GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WriteStream(file, stream, 7), ERROR_SUCCESS);
  CloseHandle(file);
  EXPECT_EQ(GetFileAttributesW(u"D:\\filelink"), FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(fs::read_symlink(d_ / "filelink").string(), c + "/dir");
  // Taken away as a directory, its row with it; the folder it names stays.
  EXPECT_FALSE(DeleteFileW(u"C:\\dirlink"));
  EXPECT_TRUE(RemoveDirectoryW(u"C:\\dirlink"));
  EXPECT_TRUE(fs::is_directory(c_ / "dir"));
  // The row has to go together with the link; left behind, it would turn a later link of the same
  // name into a directory link.
  EXPECT_EQ(Read("junctions").find("[C]\njunction=yes\ndirlink"), std::string::npos);
}

// Each stream contains one length, offset or tag that contradicts the bytes around it. The write
// has to fail with ERROR_INVALID_DATA and leave the target's content, type and mode as they were.
TEST_F(BackupTest, HeadersThatDoNotMatchTheirBytesAreRefused) {
  struct Case {
    const char* what;
    std::string stream;
    DWORD error;
  };
  // The numbers behind the cases: a descriptor header takes 20 bytes, so 10 are too few and an
  // owner at 0xF0 lies outside; a DACL of 0xFF bytes does not fit in a descriptor of 28. A reparse
  // stream of 24 bytes has 16 after its 8-byte header, so a name of 0x40 bytes or a length of 0x14
  // disagrees. A sparse block needs 8 bytes for its offset, and UTF-16 names take an even number
  // of bytes.
  const Case cases[] = {
      {"a descriptor shorter than its header",
       Header("03000000", "00000000", "0A00000000000000") + std::string(10, '\1'),
       ERROR_INVALID_DATA},
      {"an owner past the descriptor's end",
       Header("03000000", "00000000", "1400000000000000") +
           Hex("01000480 F0000000 00000000 00000000 00000000"),
       ERROR_INVALID_DATA},
      {"a DACL larger than the descriptor",
       Header("03000000", "00000000", "1C00000000000000") +
           Hex("01000480 00000000 00000000 00000000 14000000 0200FF00 00000000"),
       ERROR_INVALID_DATA},
      {"a reparse name past the record's end",
       Header("08000000", "00000000", "1800000000000000") +
           Hex("0C0000A0 1000 0000 0000 4000 0400 0400 01000000") + "a\0b\0"s,
       ERROR_INVALID_DATA},
      {"a reparse length other than the stream's",
       Header("08000000", "00000000", "1800000000000000") +
           Hex("0C0000A0 1400 0000 0000 0400 0400 0400 01000000") + "a\0b\0"s,
       ERROR_INVALID_DATA},
      {"a reparse tag of another kind",
       Header("08000000", "00000000", "1800000000000000") +
           Hex("13000080 1000 0000 0000 0400 0400 0400 01000000") + "a\0b\0"s,
       ERROR_INVALID_DATA},
      {"a sparse block without its offset",
       Header("09000000", "08000000", "0400000000000000") + "abcd", ERROR_INVALID_DATA},
      {"a stream name of an odd length",
       Hex("01000000 00000000 0100000000000000 03000000") + "abcx", ERROR_INVALID_DATA},
      {"a size past the largest offset", Header("01000000", "00000000", "FFFFFFFFFFFFFFFF") + "x",
       ERROR_INVALID_DATA},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    // The target is written anew for each case, so damage done by one case cannot hide in or spoil
    // the next.
    Put(c_ / "target", "kept");
    fs::permissions(c_ / "target", static_cast<fs::perms>(0644));
    const HANDLE file = Open(u"C:\\target", GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WriteStream(file, one.stream, one.stream.size()), one.error);
    CloseHandle(file);
    EXPECT_EQ(Get(c_ / "target"), "kept");
    EXPECT_FALSE(fs::is_symlink(c_ / "target"));
    EXPECT_EQ(fs::status(c_ / "target").permissions(), static_cast<fs::perms>(0644));
  }
  // Data needs a handle that writes; a stream it does not know is skipped.
  Put(c_ / "target", "kept");
  // The handle may only read, so a well-formed data stream is refused for lack of access, not for
  // its content.
  HANDLE file = Open(u"C:\\target", GENERIC_READ, OPEN_EXISTING);
  EXPECT_EQ(WriteStream(file, Header("01000000", "00000000", "0100000000000000") + "x", 64),
            ERROR_ACCESS_DENIED);
  CloseHandle(file);
  file = Open(u"C:\\target", GENERIC_WRITE, OPEN_EXISTING);
  // The 3 bytes of stream 4 have to be counted off exactly, even across pieces of 5, or the next
  // header would be read from the wrong place. The data stream then overwrites from the start
  // without truncating: "ne" over "kept" leaves "nept".
  EXPECT_EQ(WriteStream(file,
                        Header("04000000", "00000000", "0300000000000000") + "alt" +
                            Header("01000000", "00000000", "0200000000000000") + "ne",
                        5),
            ERROR_SUCCESS);
  CloseHandle(file);
  EXPECT_EQ(Get(c_ / "target"), "nept");
  // A context that was never handed out is refused.
  int stranger = 0;
  void* context = &stranger;
  DWORD written = 0;
  BYTE byte = 0;
  EXPECT_FALSE(BackupWrite(file, &byte, 1, &written, FALSE, TRUE, &context));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Covers what FSCTL_GET_REPARSE_POINT returns for each kind of link, the errors for short buffers,
// mounting a volume by restoring its record, and which delete call accepts which kind.
TEST_F(BackupTest, ReparseRecordsNameLinksJunctionsAndMountPoints) {
  fs::create_directories(c_ / "dir" / "t");
  fs::create_symlink((c_ / "dir" / "t").string(), c_ / "dir" / "abs");
  fs::create_symlink("/nowhere/x", c_ / "dir" / "outside");
  fs::create_symlink((c_ / "dir").string(), c_ / "junction");
  Put(c_ / "plain", "p");
  const auto symlink = [](std::u16string_view substitute, std::u16string_view print,
                          const char* flags) {
    const std::string names = Units(substitute) + Units(print);
    std::string record = Hex("0C0000A0") + std::string(2, '\0') + Hex("0000 0000");
    record[4] = static_cast<char>(12 + names.size());
    record += std::string(1, static_cast<char>(substitute.size() * 2)) + '\0';
    record += std::string(1, static_cast<char>(substitute.size() * 2)) + '\0';
    record += std::string(1, static_cast<char>(print.size() * 2)) + '\0';
    return record + Hex(flags) + names;
  };
  // A junction or mount point has no flags, so its fields take 8 bytes instead of 12, and both
  // names end in a two-byte terminator. The lengths leave the terminators out, while the print
  // name's offset has to step over the first one, hence the + 2.
  const auto mount = [](std::u16string_view substitute, std::u16string_view print) {
    const std::string names =
        Units(substitute) + std::string(2, '\0') + Units(print) + std::string(2, '\0');
    std::string record = Hex("030000A0") + std::string(2, '\0') + Hex("0000 0000");
    record[4] = static_cast<char>(8 + names.size());
    record += std::string(1, static_cast<char>(substitute.size() * 2)) + '\0';
    record += std::string(1, static_cast<char>(substitute.size() * 2 + 2)) + '\0';
    record += std::string(1, static_cast<char>(print.size() * 2)) + '\0';
    return record + names;
  };
  // The array's size includes the terminator, which must not get into the middle of the name.
  const std::u16string volume =
      u"\\??\\Volume" + std::u16string(kGuid, kGuid + sizeof kGuid - 1) + u"\\";
  struct Case {
    const char16_t* path;
    DWORD attributes;
    std::string record;  // empty: not a reparse point
  };
  const Case cases[] = {
      {u"C:\\dir\\abs", FILE_ATTRIBUTE_REPARSE_POINT,
       symlink(u"\\??\\C:\\dir\\t", u"C:\\dir\\t", "00000000")},
      {u"C:\\dir\\outside", FILE_ATTRIBUTE_REPARSE_POINT,
       symlink(u"\\nowhere\\x", u"\\nowhere\\x", "00000000")},
      {u"C:\\junction", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY,
       mount(u"\\??\\C:\\dir", u"C:\\dir")},
      {u"D:\\mnt\\usb", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY,
       mount(volume, u"")},
      {u"C:\\dir", FILE_ATTRIBUTE_DIRECTORY, ""},
      {u"C:\\plain", FILE_ATTRIBUTE_ARCHIVE, ""},
  };
  for (const Case& one : cases) {
    const std::u16string path = one.path;
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    EXPECT_EQ(GetFileAttributesW(one.path), one.attributes);
    // The open asks for no access rights at all, which is enough to query the reparse data.
    const HANDLE file = Open(one.path, 0, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    std::vector<BYTE> out(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD returned = 0;
    const BOOL got = DeviceIoControl(file, FSCTL_GET_REPARSE_POINT, nullptr, 0, out.data(),
                                     static_cast<DWORD>(out.size()), &returned, nullptr);
    if (one.record.empty()) {
      EXPECT_FALSE(got);
      EXPECT_EQ(GetLastError(), ERROR_NOT_A_REPARSE_POINT);
    } else {
      ASSERT_TRUE(got) << GetLastError();
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), returned), one.record);
      // Too small a buffer: the header alone is too little, more than it gets a part.
      EXPECT_FALSE(DeviceIoControl(file, FSCTL_GET_REPARSE_POINT, nullptr, 0, out.data(), 4,
                                   &returned, nullptr));
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
      // Twelve bytes hold the 8-byte header and the first 4 bytes of data, so the call reports how
      // much it filled in although it fails. The 4 bytes offered before could not even hold the
      // header.
      EXPECT_FALSE(DeviceIoControl(file, FSCTL_GET_REPARSE_POINT, nullptr, 0, out.data(), 12,
                                   &returned, nullptr));
      EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
      EXPECT_EQ(returned, 12u);
    }
    CloseHandle(file);
  }
  // A mount point's record written back onto an empty folder mounts the volume there too; onto
  // a folder that is not empty it fails and mounts nothing.
  const std::string stream = Stream(u"D:\\mnt\\usb", false);
  // The same stream is tried on an empty folder first and then on one with an entry in it. The
  // restored mount is judged by its error code and also by whether the volume's name can be found
  // through the folder.
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty);
    const std::u16string folder = empty ? u"C:\\again" : u"C:\\full";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    if (!empty) Put(c_ / "full" / "in", "x");
    const HANDLE made = Open(folder.c_str(), GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(made, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(WriteStream(made, stream, 7) == ERROR_SUCCESS, empty);
    CloseHandle(made);
    WCHAR name[64] = {};
    EXPECT_EQ(GetVolumeNameForVolumeMountPointW((folder + u"\\").c_str(), name, 64) != FALSE,
              empty);
    if (empty) {
      EXPECT_EQ(std::u16string(name), u"\\\\?" + volume.substr(3));
      EXPECT_EQ(GetFileAttributesW(folder.c_str()),
                FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
      EXPECT_NE(Read("volumeset").find("mount=C:\\\\again\\\\"), std::string::npos)
          << Read("volumeset");
    }
  }
  // The first mount point is still there.
  WCHAR first[64] = {};
  EXPECT_TRUE(GetVolumeNameForVolumeMountPointW(u"D:\\mnt\\usb\\", first, 64));

  // Without FILE_FLAG_OPEN_REPARSE_POINT a junction opens at its target; a search shows its tag.
  const HANDLE followed = Open(u"C:\\junction", 0, OPEN_EXISTING);
  ASSERT_NE(followed, INVALID_HANDLE_VALUE) << GetLastError();
  WCHAR reached[64] = {};
  EXPECT_NE(GetFinalPathNameByHandleW(followed, reached, 64, VOLUME_NAME_DOS), 0u);
  EXPECT_EQ(std::u16string(reached), u"\\\\?\\C:\\dir");
  CloseHandle(followed);
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW(u"C:\\junction", &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_EQ(found.dwReserved0, IO_REPARSE_TAG_MOUNT_POINT);
  FindClose(search);
  // A junction goes as a directory, as itself; a link as a file.
  EXPECT_FALSE(DeleteFileW(u"C:\\junction"));
  EXPECT_TRUE(RemoveDirectoryW(u"C:\\junction"));
  // The dereferenced unique_ptr only supplies an error_code object to pick the overload that does
  // not throw. exists() follows links and C:\dir is still there, so a junction left in place would
  // be reported as existing.
  EXPECT_FALSE(fs::exists(c_ / "junction", *std::make_unique<std::error_code>()));
  EXPECT_TRUE(fs::exists(c_ / "dir" / "t"));
  // The link leads to a directory but was not made as a directory link, so RemoveDirectoryW
  // refuses it. Deleting it as a file must take the link and leave the folder it names.
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\dir\\abs"));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_TRUE(DeleteFileW(u"C:\\dir\\abs"));
  EXPECT_TRUE(fs::exists(c_ / "dir" / "t"));
}

// Lists a file's hard links: the name it was asked by comes first, then the other, each without
// the drive. It also checks the length protocol and how the listing ends.
TEST_F(BackupTest, AFilesLinkNamesComeGivenPathFirst) {
  Put(c_ / "a" / "first", "x");
  fs::create_directories(c_ / "b" / "c");
  fs::create_hard_link(c_ / "a" / "first", c_ / "b" / "c" / "second");
  Put(c_ / "alone", "y");
  DWORD length = 64;
  WCHAR name[64];
  const HANDLE find = FindFirstFileNameW(u"C:\\B\\c\\second", 0, &length, name);
  ASSERT_NE(find, INVALID_HANDLE_VALUE) << GetLastError();
  // The path was asked for with a capital B; the answer has the entry's own spelling. The length
  // counts the terminator, 11 characters and one more.
  EXPECT_EQ(std::u16string(name), u"\\b\\c\\second");
  EXPECT_EQ(length, 12u);
  // With too small a buffer the call fails but reports the size needed, 9 for "\a\first" and its
  // terminator. The name is not used up: the repeated call, with length now 9, still gets it.
  length = 3;
  EXPECT_FALSE(FindNextFileNameW(find, &length, name));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(length, 9u);
  ASSERT_TRUE(FindNextFileNameW(find, &length, name));
  EXPECT_EQ(std::u16string(name), u"\\a\\first");
  EXPECT_FALSE(FindNextFileNameW(find, &length, name));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  EXPECT_TRUE(FindClose(find));
  EXPECT_FALSE(FindNextFileNameW(find, &length, name));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  length = 64;
  const HANDLE alone = FindFirstFileNameW(u"C:\\alone", 0, &length, name);
  ASSERT_NE(alone, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(FindNextFileNameW(alone, &length, name));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  FindClose(alone);
  EXPECT_EQ(FindFirstFileNameW(u"C:\\missing", 0, &length, name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Follows one short name through its life: rejected forms, acceptance, use in searches and path
// conversion, transfer to another entry, and the rights that a change requires.
TEST_F(BackupTest, ShortNamesAreValidatedUniqueAndShownBySearches) {
  Put(c_ / "d" / "Long File Name.txt", "1");
  Put(c_ / "d" / "other.txt", "2");
  Put(c_ / "d" / "LONGFI~1.TXT.bak", "3");
  const HANDLE file = Open(u"C:\\d\\Long File Name.txt", GENERIC_WRITE | DELETE, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  struct Case {
    const char16_t* name;
    DWORD error;  // 0: taken
  };
  // The form is 1 to 8 characters, optionally a dot and 1 to 3 more. OTHER.TXT collides with
  // other.txt because case does not count. The accepted name comes last, as the checks after the
  // loop rely on it being set; it is given in lower case and read back in upper case.
  const Case cases[] = {
      {u"TOOLONGNAME.TXT", ERROR_INVALID_PARAMETER},
      {u"A.TEXT", ERROR_INVALID_PARAMETER},
      {u"A B.TXT", ERROR_INVALID_PARAMETER},
      {u".TXT", ERROR_INVALID_PARAMETER},
      {u"A.", ERROR_INVALID_PARAMETER},
      {u"OTHER.TXT", ERROR_ALREADY_EXISTS},  // another entry's long name
      {u"longfi~1.txt", 0},
  };
  for (const Case& one : cases) {
    const std::u16string name = one.name;
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    const BOOL set = SetFileShortNameW(file, one.name);
    EXPECT_EQ(set != FALSE, one.error == 0);
    if (one.error != 0) {
      EXPECT_EQ(GetLastError(), one.error);
    }
  }
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(u"C:\\d\\Long*", &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(found.cAlternateFileName), u"LONGFI~1.TXT");
  FindClose(search);
  // A path's short form takes the name, its long form gives the entry back.
  EXPECT_EQ(ShortPath(u"C:\\d\\Long File Name.txt"), u"C:\\d\\LONGFI~1.TXT");
  EXPECT_EQ(LongPath(u"C:\\d\\LONGFI~1.TXT"), u"C:\\d\\Long File Name.txt");

  // Another entry cannot take it; an empty name gives it up.
  const HANDLE other = Open(u"C:\\d\\other.txt", DELETE, OPEN_EXISTING);
  EXPECT_FALSE(SetFileShortNameW(other, u"LONGFI~1.TXT"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The order matters: the second entry can take the name only after the first has given it up, as
  // the refusal just above shows.
  EXPECT_TRUE(SetFileShortNameW(file, u""));
  EXPECT_TRUE(SetFileShortNameW(other, u"LONGFI~1.TXT"));
  search = FindFirstFileW(u"C:\\d\\Long*", &found);
  EXPECT_EQ(std::u16string(found.cAlternateFileName), u"");
  FindClose(search);
  // An entry without a short name keeps its long one in the short form of its path.
  EXPECT_EQ(ShortPath(u"C:\\d\\Long File Name.txt"), u"C:\\d\\Long File Name.txt");
  EXPECT_EQ(ShortPath(u"C:\\d\\other.txt"), u"C:\\d\\LONGFI~1.TXT");
  CloseHandle(other);

  // Without delete access or the restore privilege nothing changes.
  const HANDLE reader = Open(u"C:\\d\\Long File Name.txt", FILE_READ_ATTRIBUTES, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // The privilege is still enabled at this point, so the refusal can only come from the handle's
  // missing DELETE access.
  EXPECT_FALSE(SetFileShortNameW(reader, u"LFN.TXT"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(reader);
  TOKEN_PRIVILEGES none{};
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
  // With TRUE as the second argument all privileges are disabled and the empty structure is
  // ignored. The first handle still has DELETE access, so the error that follows comes from the
  // privilege alone. Nothing later in this test may depend on the privilege.
  ASSERT_TRUE(AdjustTokenPrivileges(token, TRUE, &none, 0, nullptr, nullptr));
  CloseHandle(token);
  EXPECT_FALSE(SetFileShortNameW(file, u"LFN.TXT"));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  CloseHandle(file);
}

// Export and import callbacks over a string.
struct RawBuffer {
  std::string bytes;
  // Position from which Import hands out its next bytes. Export does not move it, so a buffer just
  // filled by an export can be imported straight away.
  size_t at = 0;
  // Sizes of the blocks that Export received, in order.
  std::vector<size_t> blocks;
  // Error that either callback returns; 0 means success.
  DWORD fail = 0;
};

// The block is stored before the error is returned, so even an export that is refused leaves a
// record of how often it was called.
DWORD Export(BYTE* data, void* context, ULONG length) {
  auto* raw = static_cast<RawBuffer*>(context);
  raw->bytes.append(reinterpret_cast<char*>(data), length);
  raw->blocks.push_back(length);
  return raw->fail;
}

// On entry *length is the room in data, on return the number of bytes supplied; 0 marks the end of
// the source. A set error is returned at once, before any byte is given.
DWORD Import(BYTE* data, void* context, ULONG* length) {
  auto* raw = static_cast<RawBuffer*>(context);
  if (raw->fail != 0) return raw->fail;
  // The cap of 1000 bytes is far below what a block can hold, so the importer has to put the
  // stream together from many short answers. Its 100024 bytes take 100 full answers and one of 24.
  const size_t take =
      std::min<size_t>(*length, std::min<size_t>(raw->bytes.size() - raw->at, 1000));
  std::memcpy(data, raw->bytes.data() + raw->at, take);
  raw->at += take;
  *length = static_cast<ULONG>(take);
  return 0;
}

// Exports an encrypted file to its raw form, checks the header and block sizes, imports it on the
// other volume, and then tries damaged forms, failing callbacks, a hidden target and a directory.
TEST_F(BackupTest, EncryptedFilesMoveInTheirRawForm) {
  std::string secret(100000, '\0');
  // The pattern repeats only after 256 bytes, so lost, doubled or shifted blocks are likely to
  // change the comparison, which a constant fill would not reveal.
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<char>(i * 7);
  Put(c_ / "secret", secret);
  Put(c_ / "plain", "p");
  // 0x4020 is the encrypted bit 0x4000 together with the archive bit 0x20. The world is opened
  // again so that the changed configuration is read.
  Write("attributes", "[C]\nfile=0x4020 secret\n");
  ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(GetFileAttributesW(u"C:\\secret"), FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_ARCHIVE);

  void* context = nullptr;
  EXPECT_EQ(OpenEncryptedFileRawW(u"C:\\plain", 0, &context), ERROR_FILE_NOT_ENCRYPTED);
  ASSERT_EQ(OpenEncryptedFileRawW(u"C:\\secret", 0, &context), ERROR_SUCCESS);
  RawBuffer raw;
  ASSERT_EQ(ReadEncryptedFileRaw(Export, &raw, context), ERROR_SUCCESS);
  CloseEncryptedFileRaw(context);
  ASSERT_EQ(raw.bytes.size(), W32SIM_RAW_HEADER_SIZE + secret.size());
  // The header is 24 bytes: a 9-letter magic, a byte of 1, six zeros and the content's size in 8
  // bytes. 100000 is 0x186A0, written A0 86 01 from the low end.
  EXPECT_EQ(raw.bytes.substr(0, 24),
            "W32SIMRAW\x01"s + std::string(6, '\0') + Hex("A086010000000000"));
  // The content is stored with each byte XORed with 0xA5. The fourth byte is 3 * 7 = 21, or 0x15,
  // and becomes 0xB0.
  EXPECT_EQ(static_cast<BYTE>(raw.bytes[24 + 3]), static_cast<BYTE>(secret[3] ^ 0xA5));
  // The header shares the first 64 KiB block with the content, so the second block holds the
  // remaining 34488 bytes.
  EXPECT_EQ(raw.blocks, (std::vector<size_t>{65536, 100000 + 24 - 65536}));

  // Imported onto the other volume: the same bytes, marked encrypted.
  ASSERT_EQ(OpenEncryptedFileRawW(u"D:\\secret", CREATE_FOR_IMPORT | OVERWRITE_HIDDEN, &context),
            ERROR_SUCCESS);
  ASSERT_EQ(WriteEncryptedFileRaw(Import, &raw, context), ERROR_SUCCESS);
  CloseEncryptedFileRaw(context);
  EXPECT_EQ(Get(d_ / "secret"), secret);
  EXPECT_EQ(GetFileAttributesW(u"D:\\secret"), FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_ARCHIVE);
  // Setting attributes keeps the file encrypted.
  ASSERT_TRUE(SetFileAttributesW(u"D:\\secret", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(u"D:\\secret"), FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(SetFileAttributesW(u"D:\\secret", FILE_ATTRIBUTE_NORMAL));

  struct Case {
    const char* what;
    std::string bytes;
    DWORD fail;
    DWORD error;
  };
  std::string longer = raw.bytes + "x";
  std::string shorter = raw.bytes.substr(0, raw.bytes.size() - 1);
  std::string magic = raw.bytes;
  magic[0] = 'X';
  // Each case alters one thing in a form that was just imported successfully. One byte too many is
  // as wrong as one too few, and an error from the callback has to come back unchanged.
  const Case cases[] = {
      {"more bytes than the header's size", longer, 0, ERROR_INVALID_DATA},
      {"fewer bytes than the header's size", shorter, 0, ERROR_INVALID_DATA},
      {"another magic", magic, 0, ERROR_INVALID_DATA},
      {"a header cut short", raw.bytes.substr(0, 10), 0, ERROR_INVALID_DATA},
      {"the callback's error", raw.bytes, ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    ASSERT_EQ(OpenEncryptedFileRawW(u"D:\\again", CREATE_FOR_IMPORT, &context), ERROR_SUCCESS);
    RawBuffer source{one.bytes, 0, {}, one.fail};
    EXPECT_EQ(WriteEncryptedFileRaw(Import, &source, context), one.error);
    CloseEncryptedFileRaw(context);
    // This also proves that the file exists after the failed import: for a path that is not there
    // the call returns all bits set, and the encrypted bit would be among them. What stays behind
    // must not be marked encrypted.
    EXPECT_EQ(GetFileAttributesW(u"D:\\again") & FILE_ATTRIBUTE_ENCRYPTED, 0u);
  }
  // A hidden file is replaced only when the open says so; a directory's form has no data.
  ASSERT_TRUE(SetFileAttributesW(u"D:\\secret", FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(OpenEncryptedFileRawW(u"D:\\secret", CREATE_FOR_IMPORT, &context), ERROR_ACCESS_DENIED);
  // A header alone, with a size of zero: the 10 bytes of magic and version are followed by 14
  // zeros, which makes 24.
  RawBuffer folder{"W32SIMRAW\x01"s + std::string(14, '\0'), 0, {}, 0};
  ASSERT_EQ(OpenEncryptedFileRawW(u"D:\\folder", CREATE_FOR_IMPORT | CREATE_FOR_DIR, &context),
            ERROR_SUCCESS);
  EXPECT_EQ(WriteEncryptedFileRaw(Import, &folder, context), ERROR_SUCCESS);
  CloseEncryptedFileRaw(context);
  EXPECT_EQ(GetFileAttributesW(u"D:\\folder"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ENCRYPTED);
  // An export stops at the callback's error.
  ASSERT_EQ(OpenEncryptedFileRawW(u"C:\\secret", 0, &context), ERROR_SUCCESS);
  RawBuffer refusing;
  refusing.fail = ERROR_NOT_ENOUGH_MEMORY;
  EXPECT_EQ(ReadEncryptedFileRaw(Export, &refusing, context), ERROR_NOT_ENOUGH_MEMORY);
  // Exactly one block arrived, so the export did not call again after the error, although a second
  // block was due.
  EXPECT_EQ(refusing.blocks.size(), 1u);
  CloseEncryptedFileRaw(context);
}

// Reads a volume's information through its drive letter, its mount folder and its volume name,
// which must agree, and checks a volume without settings as well as roots that are refused.
TEST_F(BackupTest, VolumesTellTheirLabelSerialAndSpace) {
  struct Case {
    const char16_t* root;
    bool answers;
    const char16_t* label;
    DWORD serial;
    DWORD error;
  };
  // The first three roots all reach E and give the label and serial set in SetUp. C has no section
  // there, so its label is empty and its serial ends in the drive letter's code, 0x4B520043. A
  // root needs its closing backslash, which is why "C:" is refused as a name.
  const Case cases[] = {
      {u"E:\\", true, u"Backup", 0x1234ABCD, 0},
      {u"D:\\mnt\\usb\\", true, u"Backup", 0x1234ABCD, 0},
      {u"\\\\?\\Volume{0A1B2C3D-0000-0000-0000-000000000001}\\", true, u"Backup", 0x1234ABCD, 0},
      {u"C:\\", true, u"", 0x4B520000 + u'C', 0},
      {u"C:", false, u"", 0, ERROR_INVALID_NAME},
      {u"Q:\\", false, u"", 0, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& one : cases) {
    const std::u16string root = one.root;
    SCOPED_TRACE(std::string(root.begin(), root.end()));
    // The buffers start with a question mark so that an empty label counts only if the call really
    // wrote it.
    WCHAR label[32] = {u'?'};
    WCHAR system[32] = {u'?'};
    DWORD serial = 0;
    DWORD longest = 0;
    DWORD flags = 0;
    const BOOL got =
        GetVolumeInformationW(one.root, label, 32, &serial, &longest, &flags, system, 32);
    ASSERT_EQ(got != FALSE, one.answers);
    if (!one.answers) {
      EXPECT_EQ(GetLastError(), one.error);
      continue;
    }
    EXPECT_EQ(std::u16string(label), one.label);
    EXPECT_EQ(serial, one.serial);
    EXPECT_EQ(longest, 255u);
    EXPECT_EQ(std::u16string(system), u"NTFS");
    EXPECT_NE(flags & FILE_SUPPORTS_SPARSE_FILES, 0u);
    DWORD sectors = 0, bytes = 0, free = 0, total = 0;
    ASSERT_TRUE(GetDiskFreeSpaceW(one.root, &sectors, &bytes, &free, &total));
    // Sectors per cluster times bytes per sector is the cluster size; only the product is fixed,
    // not how it is divided.
    EXPECT_EQ(sectors * bytes, 4096u);
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);
  }
  // "Backup" needs 7 units with its terminator, so 3 are too few. The null pointers show that
  // results nobody asks for may be left out.
  WCHAR small[3];
  EXPECT_FALSE(GetVolumeInformationW(u"E:\\", small, 3, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
}

}  // namespace

namespace {

// Checks two separate things: that file times keep their full precision, on a file and on a link
// itself, and that delayed moves are only queued in the registry.
TEST_F(BackupTest, TimesLandToTheHundredNanosecondAndMovesWaitForTheRestart) {
  Put(c_ / "timed", "t");
  fs::create_symlink("timed", c_ / "link");
  const HANDLE file = Open(u"C:\\timed", GENERIC_WRITE, OPEN_EXISTING);
  const HANDLE link =
      Open(u"C:\\link", FILE_WRITE_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  const HANDLE reader = Open(u"C:\\timed", FILE_READ_ATTRIBUTES, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_NE(link, INVALID_HANDLE_VALUE);
  // 2020-01-02 and a few hundred nanoseconds, 1999 for the access.
  const uint64_t write = 132224352001234567ULL;
  const uint64_t access = 125596800009876543ULL;
  // FILETIME splits the 64-bit count into two 32-bit halves, low part first; the ticks lambda
  // below joins them again.
  const FILETIME written{static_cast<DWORD>(write), static_cast<DWORD>(write >> 32)};
  const FILETIME accessed{static_cast<DWORD>(access), static_cast<DWORD>(access >> 32)};
  ASSERT_TRUE(SetFileTime(file, nullptr, &accessed, &written));
  FILETIME times[3];
  ASSERT_TRUE(GetFileTime(reader, &times[0], &times[1], &times[2]));
  const auto ticks = [](const FILETIME& time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  };
  EXPECT_EQ(ticks(times[1]), access);
  EXPECT_EQ(ticks(times[2]), write);
  // A null time stays; a link's own times change, not its target's.
  const FILETIME later{static_cast<DWORD>(write + 10), static_cast<DWORD>((write + 10) >> 32)};
  ASSERT_TRUE(SetFileTime(link, nullptr, nullptr, &later));
  ASSERT_TRUE(GetFileTime(reader, nullptr, &times[1], &times[2]));
  EXPECT_EQ(ticks(times[1]), access);
  EXPECT_EQ(ticks(times[2]), write);
  struct stat status {};
  ASSERT_EQ(lstat((c_ / "link").c_str(), &status), 0);
  // lstat reads the link itself. The ticks within the second, 1234577, times 100 give 123457700
  // nanoseconds.
  EXPECT_EQ(status.st_mtim.tv_nsec % 1000000000, static_cast<long>((write + 10) % 10000000) * 100);
  EXPECT_FALSE(SetFileTime(reader, nullptr, nullptr, &later));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(file);
  CloseHandle(link);
  CloseHandle(reader);

  // Pairs at the next start follow what another program left, nothing moves now.
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                      nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  // The s suffix keeps both zeros: one ends the string, the other ends the list. New entries have
  // to go in before the list's closing zero, or readers would stop in front of them.
  const std::u16string before = u"\\??\\C:\\o\0\0"s;
  ASSERT_EQ(RegSetValueExW(key, u"PendingFileRenameOperations", 0, REG_MULTI_SZ,
                           reinterpret_cast<const BYTE*>(before.data()),
                           static_cast<DWORD>(before.size() * 2)),
            ERROR_SUCCESS);
  ASSERT_TRUE(MoveFileExW(u"\\\\?\\C:\\timed", u"C:\\moved",
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT));
  ASSERT_TRUE(MoveFileExW(u"C:\\gone", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_TRUE(fs::exists(c_ / "timed"));
  char16_t value[128] = {};
  DWORD type = 0;
  DWORD size = sizeof value;
  ASSERT_EQ(RegQueryValueExW(key, u"PendingFileRenameOperations", nullptr, &type,
                             reinterpret_cast<BYTE*>(value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_MULTI_SZ);
  EXPECT_EQ(std::u16string(value, size / 2),
            u"\\??\\C:\\o\0\\??\\C:\\timed\0!\\??\\C:\\moved\0\\??\\C:\\gone\0\0\0"s);
  // A value of another type stays as it is.
  const DWORD number = 36;
  ASSERT_EQ(RegSetValueExW(key, u"PendingFileRenameOperations", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&number), 4),
            ERROR_SUCCESS);
  // The value is now a number, to which no pair can be appended, so the call has to fail instead
  // of replacing it.
  EXPECT_FALSE(MoveFileExW(u"C:\\timed", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  RegCloseKey(key);
}

}  // namespace

namespace {

// Short names and junction marks are kept apart from the host entries they describe, so renames
// and deletions have to move or drop them too. Otherwise a new entry at an old name would inherit
// them.
TEST_F(BackupTest, ShortNamesAndJunctionsFollowTheirEntriesMovesAndGoWithThem) {
  Put(c_ / "d" / "a", "a");
  HANDLE file = Open(u"C:\\d\\a", DELETE, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetFileShortNameW(file, u"SHORT.TXT"));
  CloseHandle(file);
  // Gives the short name that a search for exactly this path reports, "" where the entry has none.
  const auto alternate = [](const char16_t* path) {
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(path, &found);
    EXPECT_NE(search, INVALID_HANDLE_VALUE);
    FindClose(search);
    return std::u16string(found.cAlternateFileName);
  };
  ASSERT_TRUE(MoveFileW(u"C:\\d\\a", u"C:\\d\\b"));
  EXPECT_EQ(alternate(u"C:\\d\\b"), u"SHORT.TXT");
  // The old name is used again after the move; the new file must come without a short name, since
  // that one now belongs to C:\d\b.
  Put(c_ / "d" / "a", "new");
  EXPECT_EQ(alternate(u"C:\\d\\a"), u"");
  ASSERT_TRUE(DeleteFileW(u"C:\\d\\b"));
  Put(c_ / "d" / "b", "new");
  EXPECT_EQ(alternate(u"C:\\d\\b"), u"");
  // A directory's move takes the rows of its entries along.
  file = Open(u"C:\\d\\a", DELETE, OPEN_EXISTING);
  ASSERT_TRUE(SetFileShortNameW(file, u"INNER.TXT"));
  CloseHandle(file);
  // Only the parent is renamed, yet the short name set on the entry inside has to be found under
  // the new path.
  ASSERT_TRUE(MoveFileW(u"C:\\d", u"C:\\e"));
  EXPECT_EQ(alternate(u"C:\\e\\a"), u"INNER.TXT");

  // The world's junction goes as itself; a link made later at its name is a plain link.
  fs::create_directories(c_ / "target");
  // The name matches the junctions row from SetUp, so this host symlink counts as a junction, as
  // the attributes confirm.
  fs::create_symlink(c_ / "target", c_ / "junction");
  ASSERT_EQ(GetFileAttributesW(u"C:\\junction"),
            FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  ASSERT_TRUE(RemoveDirectoryW(u"C:\\junction"));
  EXPECT_TRUE(fs::is_directory(c_ / "target"));
  // The link has the same name as before, but its row went with the junction, so it shows up
  // without the directory attribute even though it leads to a folder.
  fs::create_symlink("target", c_ / "junction");
  EXPECT_EQ(GetFileAttributesW(u"C:\\junction"), FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(Read("junctions").find("junction=yes"), std::string::npos);
}

}  // namespace
