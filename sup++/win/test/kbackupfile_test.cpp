// The backup file over the stand-in: its state rules, a round trip of every kind of entry
// across two world volumes (bytes, holes, modes, times to 100 ns, links), the stream's headers
// as they come, hard links re-created at Close, and restoring in place where the target is in
// the way: deleted, renamed and deleted at restart, or written beside it and moved at restart.
#include "sup++/win/kbackupfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backup_file_fixture.h"
#include "kglobal.h"
#include "sup++/kglobalapi.h"
#include "sup++/klogbase.h"
#include "sup++/kqword.h"
#include "w32sim/file.h"

namespace {

using KB::KBackupFile;

// What a backup of one entry keeps.
struct Saved {
  unsigned long attributes = 0;
  uint64_t creation = 0;
  uint64_t lastAccess = 0;
  uint64_t lastWrite = 0;
  uint64_t size = 0;
  std::string stream;
  std::vector<std::string> links;
  unsigned long reparse = 0;
};

// Windows file time of a Linux time.
uint64_t FileTimeOf(const timespec& time) {
  return (static_cast<uint64_t>(time.tv_sec) + 11644473600ull) * 10000000ull +
         static_cast<uint64_t>(time.tv_nsec) / 100;
}

// The stream's headers: id and size of each, in order.
std::vector<std::pair<uint32_t, uint64_t>> Headers(const std::string& stream) {
  std::vector<std::pair<uint32_t, uint64_t>> headers;
  size_t at = 0;
  while (at + W32SIM_STREAM_HEADER_SIZE <= stream.size()) {
    uint32_t id = 0;
    uint64_t size = 0;
    uint32_t nameSize = 0;
    std::memcpy(&id, stream.data() + at, 4);
    std::memcpy(&size, stream.data() + at + 8, 8);
    std::memcpy(&nameSize, stream.data() + at + 16, 4);
    headers.emplace_back(id, size);
    at += W32SIM_STREAM_HEADER_SIZE + nameSize + size;
  }
  EXPECT_EQ(at, stream.size());
  return headers;
}

class BackupFileTest : public BackupFileWorldTest {
 protected:
  static Saved Backup(KBackupFile& file, const char* path) {
    file.Open(KBackupFile::OPEN_READ, path, KBackupFile::OPT_NONE, INVALID_HANDLE_VALUE);
    Saved saved;
    saved.attributes = file.GetAttributes();
    saved.creation = file.GetCreateTime().GetDword64();
    saved.lastAccess = file.GetLastAccessTime().GetDword64();
    saved.lastWrite = file.GetLastWriteTime().GetDword64();
    saved.size = file.GetSize().GetDword64();
    saved.reparse = file.GetReparseType();
    for (unsigned long i = 0; i < file.GetHardLinkCount(); ++i) {
      saved.links.emplace_back(static_cast<char const*>(file.GetHardLink(i)));
    }
    for (;;) {
      file.Read();
      if (file.GetDataSize() == 0) break;
      EXPECT_EQ(file.GetOffset().GetDword64(), saved.stream.size());
      saved.stream.append(reinterpret_cast<char const*>(file.GetDataPtr()), file.GetDataSize());
    }
    file.Close();
    return saved;
  }
  // Restores in blocks of 64 KiB, its links named by `links`.
  static void Restore(KBackupFile& file, const char* path, const Saved& saved,
                      KBackupFile::OPTIONS options, const std::vector<std::string>& links = {}) {
    file.Open(KBackupFile::OPEN_WRITE, path, options, INVALID_HANDLE_VALUE);
    file.CreateShortFilePath("");
    for (const std::string& link : links) file.CreateHardlink(link.c_str(), "");
    file.SetAttributes(saved.attributes);
    file.SetTime(KB::KQword(saved.creation), KB::KQword(saved.lastAccess),
                 KB::KQword(saved.lastWrite));
    for (size_t at = 0; at < saved.stream.size(); at += 65536) {
      const size_t count = std::min<size_t>(65536, saved.stream.size() - at);
      file.Write(reinterpret_cast<unsigned char const*>(saved.stream.data() + at),
                 static_cast<unsigned long>(count));
    }
    file.Close();
  }
  // Opens the world and backs one entry up.
  Saved StartAndBackUp(const char* path) {
    Start();
    KBackupFile backup;
    return Backup(backup, path);
  }
  struct stat Stat(const std::string& volume, const std::string& relative) const {
    struct stat status {};
    EXPECT_EQ(lstat(Host(volume, relative).c_str(), &status), 0) << relative;
    return status;
  }
  void SetTimes(const std::string& volume, const std::string& relative, long accessNs,
                long writeNs) const {
    const timespec times[2] = {{1600000000, accessNs}, {1700000000, writeNs}};
    ASSERT_EQ(utimensat(AT_FDCWD, Host(volume, relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
};

TEST_F(BackupFileTest, StateRulesOfOpenReadWriteAndClose) {
  Put("c", "a", "abc");
  Start();
  KBackupFile file;
  EXPECT_FALSE(file.IsOpen());
  // Closing a closed object does nothing, however often.
  file.Close();
  file.Close();
  EXPECT_EQ(file.GetOpenMode(), KBackupFile::OPEN_NONE);
  // A read needs a file open for reading.
  ExpectError(Thrown([&] { file.Read(); }), KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT,
              KB::KErrorBase::KB_ERROR);
  file.Open(KBackupFile::OPEN_STAT, "C:\\a", KBackupFile::OPT_NONE, INVALID_HANDLE_VALUE);
  EXPECT_EQ(file.GetSize().GetDword64(), 3u);
  EXPECT_NE(file.GetInode().GetDword64(), 0u);
  ExpectError(Thrown([&] { file.Read(); }), KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT,
              KB::KErrorBase::KB_ERROR);
  // An unknown mode throws and stays stored.
  ExpectError(Thrown([&] {
                file.Open(static_cast<KBackupFile::OPEN_MODE>(7), "C:\\a", KBackupFile::OPT_NONE,
                          INVALID_HANDLE_VALUE);
              }),
              KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, KB::KErrorBase::KB_ERROR);
  EXPECT_TRUE(file.IsOpen());
  // A missing file does not open for reading, and is not made by trying.
  ExpectError(Thrown([&] {
                file.Open(KBackupFile::OPEN_READ, "C:\\missing", KBackupFile::OPT_NONE,
                          INVALID_HANDLE_VALUE);
              }),
              KB::TRACE_SUP_EXC, ERROR_FILE_NOT_FOUND, KB::KErrorBase::WIN32_ERROR);
  EXPECT_TRUE(file.IsOpen());
  EXPECT_FALSE(std::filesystem::exists(Host("c", "missing")));
  // A restore writes nothing before SetAttributes chose its handler.
  file.Open(KBackupFile::OPEN_WRITE, "D:\\a", KBackupFile::OPT_NONE, INVALID_HANDLE_VALUE);
  const unsigned char byte = 'x';
  ExpectError(Thrown([&] { file.Write(&byte, 1); }), KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT,
              KB::KErrorBase::KB_ERROR);
  EXPECT_EQ(file.GetOffset().GetDword64(), 0u);
  file.Close();
  EXPECT_EQ(Get("d", "a"), "");
  // After the end of a stream, the end again, with the offset standing still.
  const Saved saved = Backup(file, "C:\\a");
  file.Open(KBackupFile::OPEN_READ, "C:\\a", KBackupFile::OPT_NONE, INVALID_HANDLE_VALUE);
  do {
    file.Read();
  } while (file.GetDataSize() != 0);
  const uint64_t end = file.GetOffset().GetDword64();
  file.Read();
  EXPECT_EQ(file.GetDataSize(), 0u);
  EXPECT_EQ(file.GetOffset().GetDword64(), end);
  EXPECT_EQ(end, saved.stream.size());
}

TEST_F(BackupFileTest, AFolderOrAVolumeRootGainsItsSeparator) {
  std::filesystem::create_directories(Host("c", "dir"));
  Start();
  KBackupFile file;
  file.Open(KBackupFile::OPEN_READ, "C:\\dir", KBackupFile::OPT_NONE, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(static_cast<char const*>(file.GetPath()), "C:\\dir\\");
  file.Close();
  // A volume root restores as a folder: nothing is created, the path ends with a separator.
  file.Open(KBackupFile::OPEN_WRITE, "D:", KBackupFile::OPT_NONE, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(static_cast<char const*>(file.GetPath()), "D:\\");
  file.Close();
}

TEST_F(BackupFileTest, EveryKindOfEntryRoundTripsAcrossVolumes) {
  struct Case {
    const char* name;
    mode_t mode;
    std::vector<uint32_t> streams;  // header ids in order
  };
  // Files of 0, 1 and 1 MiB + 1 bytes, modes from 0400 to 7777.
  Put("c", "empty", "");
  Put("c", "one", "1");
  const std::string big = Pattern(1048577);
  Put("c", "big", big);
  Put("c", "all", "modes");
  Put("c", "readonly", "r");
  std::filesystem::create_directories(Host("c", "dir"));
  ASSERT_EQ(symlink("../one", Host("c", "link").c_str()), 0);
  ASSERT_EQ(chmod(Host("c", "empty").c_str(), 0400), 0);
  ASSERT_EQ(chmod(Host("c", "all").c_str(), 07777), 0);
  ASSERT_EQ(chmod(Host("c", "dir").c_str(), 0750), 0);
  // A sparse file of 5 GiB with data past 4 GiB.
  {
    const int fd = open(Host("c", "sparse").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "past four", 9, (4ll << 30) + 12345), 9);
    ASSERT_EQ(ftruncate(fd, 5ll << 30), 0);
    ASSERT_EQ(close(fd), 0);
  }
  WorldFile("attributes", "[C]\nfile=0x21 readonly\n");
  const Case cases[] = {
      {"empty", 0400, {3}},   {"one", 0644, {3, 1}},          {"big", 0644, {3, 1}},
      {"all", 07777, {3, 1}}, {"readonly", 0644, {3, 1}},     {"dir", 0750, {3}},
      {"link", 0777, {3, 8}}, {"sparse", 0644, {3, 9, 9, 9}},
  };
  // Times to the 100 ns, each entry's its own.
  long ns = 100;
  for (const Case& c : cases) {
    ns += 1234500;
    SetTimes("c", c.name, ns, ns + 700);
  }
  Start();
  KBackupFile file;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = std::string("C:\\") + c.name;
    const std::string target = std::string("D:\\") + c.name;
    const struct stat before = Stat("c", c.name);
    const Saved saved = Backup(file, source.c_str());
    std::vector<uint32_t> ids;
    for (const auto& header : Headers(saved.stream)) ids.push_back(header.first);
    EXPECT_EQ(ids, c.streams);
    EXPECT_EQ(saved.lastWrite, FileTimeOf(before.st_mtim));
    const bool folder = S_ISDIR(before.st_mode);
    Restore(file, target.c_str(), saved, folder ? KBackupFile::OPT_FOLDER : KBackupFile::OPT_NONE);
    const struct stat after = Stat("d", c.name);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    if (!S_ISLNK(before.st_mode)) {
      EXPECT_EQ(FileTimeOf(after.st_mtim), saved.lastWrite);
      EXPECT_EQ(FileTimeOf(after.st_atim), saved.lastAccess);
    }
    EXPECT_EQ(GetFileAttributesW(std::u16string(target.begin(), target.end()).c_str()),
              saved.attributes);
    EXPECT_EQ(file.GetPendingRenameOperations().GetPendingRenameCount(), 0u);
  }
  EXPECT_EQ(Get("d", "big"), big);
  EXPECT_EQ(Get("d", "one"), "1");
  EXPECT_EQ(std::filesystem::read_symlink(Host("d", "link")), "../one");
  // The holes stay holes: 5 GiB takes a few blocks.
  EXPECT_LT(Stat("d", "sparse").st_blocks * 512, 1 << 20);
  const int fd = open(Host("d", "sparse").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char past[9] = {};
  EXPECT_EQ(pread(fd, past, 9, (4ll << 30) + 12345), 9);
  EXPECT_EQ(std::string(past, 9), "past four");
  EXPECT_EQ(close(fd), 0);
}

TEST_F(BackupFileTest, AJunctionRoundTripsAsAJunction) {
  std::filesystem::create_directories(Host("c", "target"));
  // A junction names its target by its full path.
  ASSERT_EQ(symlink(Host("c", "target").c_str(), Host("c", "j").c_str()), 0);
  WorldFile("junctions", "[C]\nj=yes\n");
  Start();
  KBackupFile file;
  const Saved saved = Backup(file, "C:\\j");
  EXPECT_EQ(saved.reparse, IO_REPARSE_TAG_MOUNT_POINT);
  std::vector<uint32_t> ids;
  for (const auto& header : Headers(saved.stream)) ids.push_back(header.first);
  EXPECT_EQ(ids, (std::vector<uint32_t>{3, 8}));
  std::filesystem::create_directories(Host("d", "target"));
  Restore(file, "D:\\j", saved, KBackupFile::OPT_FOLDER);
  KBackupFile again;
  again.Open(KBackupFile::OPEN_STAT, "D:\\j", KBackupFile::OPT_NONE, INVALID_HANDLE_VALUE);
  EXPECT_EQ(again.GetReparseType(), IO_REPARSE_TAG_MOUNT_POINT);
}

TEST_F(BackupFileTest, HardLinksAreListedOnBackupAndMadeAtClose) {
  Put("c", "dir/a", "linked");
  ASSERT_EQ(link(Host("c", "dir/a").c_str(), Host("c", "dir/b").c_str()), 0);
  Start();
  KBackupFile file;
  const Saved saved = Backup(file, "C:\\dir\\a");
  // The file's own name is never among its links.
  EXPECT_EQ(saved.links, (std::vector<std::string>{"C:\\dir\\b"}));
  file.Open(KBackupFile::OPEN_READ, "C:\\dir\\a", KBackupFile::OPT_NONE, INVALID_HANDLE_VALUE);
  ExpectError(Thrown([&] { file.GetHardLink(1); }), KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT,
              KB::KErrorBase::KB_ERROR);
  EXPECT_EQ(file.GetShortPathCount(), file.GetHardLinkCount() + 1);
  file.Close();

  // A link given before the file's own short name is refused and recorded nowhere.
  file.Open(KBackupFile::OPEN_WRITE, "D:\\dir\\a", KBackupFile::OPT_NONE, INVALID_HANDLE_VALUE);
  ExpectError(Thrown([&] { file.CreateHardlink("D:\\dir\\b", ""); }), KB::TRACE_CRITICAL,
              SVC_BAD_ARGUMENT, KB::KErrorBase::KB_ERROR);
  file.Close();
  // The second name exists only after Close.
  Put("d", "dir/b", "in the way");
  Restore(file, "D:\\dir\\a", saved, KBackupFile::OPT_NONE, {"D:\\dir\\b"});
  EXPECT_EQ(Get("d", "dir/b"), "linked");
  EXPECT_EQ(Stat("d", "dir/a").st_ino, Stat("d", "dir/b").st_ino);
  EXPECT_EQ(Stat("d", "dir/a").st_nlink, 2u);
}

TEST_F(BackupFileTest, UniqueTemporaryPathsAreNumberedPerThreadInTheObjectsOwnFolder) {
  std::filesystem::create_directories(Host("d", "x"));
  Start();
  // A thread that has drawn no number yet; what it throws is reported, not thrown on.
  std::thread fresh([] {
    try {
      KBackupFile file;
      const std::string first = static_cast<char const*>(file.GetTempFilePath("D:\\x\\a.txt"));
      const std::string second = static_cast<char const*>(file.GetTempFilePath("D:\\x\\a.txt"));
      (void)file.GetTempFilePath("D:\\other.txt");
      EXPECT_EQ(first.substr(first.size() - 7), "\\0a.txt");
      EXPECT_EQ(second.substr(second.size() - 7), "\\1a.txt");
      EXPECT_EQ(first.substr(0, first.size() - 6), second.substr(0, second.size() - 6));
      EXPECT_EQ(first.rfind("\\\\?\\Volume{", 0), 0u);
      // One folder saved, however many paths use it; 36 past the last.
      EXPECT_EQ(file.GetTempPathCount(), 1u);
      EXPECT_EQ(std::string(static_cast<char const*>(file.GetTempPathW(0))) + "0a.txt", first);
      EXPECT_EQ(Thrown([&] { file.GetTempPathW(1); }).GetOriginalCcode(), SVC_BAD_ARGUMENT);
    } catch (KB::KError const& error) {
      ADD_FAILURE() << static_cast<char const*>(error.GetSummary());
    }
  });
  fresh.join();
}

// The numbers are the global object's counters of the drawing thread, which other threads'
// draws leave alone.
TEST_F(BackupFileTest, UniqueNumbersComeFromTheGlobalObjectsCounterOfTheThread) {
  std::filesystem::create_directories(Host("d", "x"));
  Start();
  KB::KThreadData<KB::KQword>& counters = static_cast<KB::KGlobal*>(SvcGetGlobal())->GetUniqueIds();
  *counters = KB::KQword(0x2aULL);
  std::thread other([&counters] {
    EXPECT_EQ(counters->GetDword64(), 0u);
    *counters = KB::KQword(0x70ULL);
  });
  other.join();
  KBackupFile file;
  const std::string path = static_cast<char const*>(file.GetTempFilePath("D:\\x\\a.txt"));
  EXPECT_EQ(path.substr(path.size() - 8), "\\2aa.txt");
  EXPECT_EQ(counters->GetDword64(), 0x2bu);
}

TEST_F(BackupFileTest, AnEncryptedFileMovesInItsRawFormAndKeepsNoTimesOfItsOwn) {
  const std::string content = Pattern(200000);
  Put("c", "secret", content);
  SetTimes("c", "secret", 100, 200);
  WorldFile("attributes", "[C]\nfile=0x4020 secret\n");
  Start();
  KBackupFile file;
  const Saved saved = Backup(file, "C:\\secret");
  ASSERT_NE(saved.attributes & FILE_ATTRIBUTE_ENCRYPTED, 0u);
  // The raw form, not a Win32 stream.
  EXPECT_EQ(saved.stream.substr(0, 9), "W32SIMRAW");
  EXPECT_EQ(saved.stream.size(), W32SIM_RAW_HEADER_SIZE + content.size());
  Restore(file, "D:\\secret", saved, KBackupFile::OPT_NONE);
  EXPECT_EQ(Get("d", "secret"), content);
  EXPECT_NE(GetFileAttributesW(u"D:\\secret") & FILE_ATTRIBUTE_ENCRYPTED, 0u);
  // The file keeps the time of its import.
  EXPECT_NE(FileTimeOf(Stat("d", "secret").st_mtim), saved.lastWrite);
}

TEST_F(BackupFileTest, OnlyACompressedRestoreAsksForCompressionAndBeforeItsData) {
  Start();
  struct Case {
    unsigned long attributes;
    uint64_t controls;
  };
  for (const Case c : {Case{FILE_ATTRIBUTE_ARCHIVE, 0}, Case{FILE_ATTRIBUTE_ARCHIVE | 0x800, 1}}) {
    SCOPED_TRACE(c.attributes);
    KBackupFile file;
    file.Open(KBackupFile::OPEN_WRITE, "D:\\packed", KBackupFile::OPT_NONE, INVALID_HANDLE_VALUE);
    const uint64_t before = W32SimCallCount("DeviceIoControl");
    file.SetAttributes(c.attributes);
    EXPECT_EQ(W32SimCallCount("DeviceIoControl"), before + c.controls);
    EXPECT_EQ(file.GetOffset().GetDword64(), 0u);
    file.Close();
  }
}

// The Session Manager's value as the world's registry holds it, after the object's pending
// renames were committed.
std::u16string CommittedRenames(KBackupFile& file) {
  file.GetPendingRenameOperations().Commit();
  HKEY key = nullptr;
  EXPECT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                    KEY_ALL_ACCESS, &key),
      ERROR_SUCCESS);
  DWORD type = 0;
  DWORD size = 0;
  std::u16string units;
  if (RegQueryValueExW(key, u"PendingFileRenameOperations", nullptr, &type, nullptr, &size) ==
      ERROR_SUCCESS) {
    units.resize(size / 2);
    EXPECT_EQ(RegQueryValueExW(key, u"PendingFileRenameOperations", nullptr, &type,
                               reinterpret_cast<BYTE*>(units.data()), &size),
              ERROR_SUCCESS);
  }
  // The next case sees only its own pairs.
  (void)RegDeleteValueW(key, u"PendingFileRenameOperations");
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  return units;
}

std::vector<std::string> Entries(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

TEST_F(BackupFileTest, ATargetInTheWayIsDeletedRenamedOrWrittenBesideAndMovedAtRestart) {
  enum Fault { kNone, kNoDelete, kNoDeleteNoRename };
  struct Case {
    const char* name;
    Fault fault;
    KBackupFile::OPTIONS options;
    bool opens;
    bool inPlace;
  };
  const Case cases[] = {
      {"deletable", kNone, KBackupFile::OPT_MOVE_ON_REBOOT_IF_IN_USE, true, true},
      {"renamable", kNoDelete, KBackupFile::OPT_MOVE_ON_REBOOT_IF_IN_USE, true, true},
      {"stuck", kNoDeleteNoRename, KBackupFile::OPT_MOVE_ON_REBOOT_IF_IN_USE, true, false},
      {"stuck without a choice", kNoDeleteNoRename, KBackupFile::OPT_NONE, false, false},
      {"always beside", kNone, KBackupFile::OPT_MOVE_ON_REBOOT_ALWAYS, true, false},
  };
  Put("c", "new", "new content");
  SetTimes("c", "new", 300, 400);
  WorldFile("registry",
            "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Control\\\\Session "
            "Manager\n");
  WorldFile("attributes", "[C]\nfile=0x22 new\n");
  const Saved saved = StartAndBackUp("C:\\new");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Host("d", "dir"));
    Put("d", "dir/x", "old content");
    if (c.fault != kNone) W32SimFailCalls("DeleteFileW", 1000, ERROR_ACCESS_DENIED);
    if (c.fault == kNoDeleteNoRename) W32SimFailCalls("MoveFileW", 1000, ERROR_ACCESS_DENIED);
    KBackupFile file;
    const KB::KError error = Thrown([&] { Restore(file, "D:\\dir\\x", saved, c.options); });
    W32SimFailCalls("DeleteFileW", 0, 0);
    W32SimFailCalls("MoveFileW", 0, 0);
    if (!c.opens) {
      ASSERT_TRUE(error.IsErrorSet());
      EXPECT_EQ(error.GetMessageMask(), KB::TRACE_CRITICAL);
      EXPECT_EQ(Get("d", "dir/x"), "old content");
      EXPECT_EQ(file.GetPendingRenameOperations().GetPendingRenameCount(), 0u);
      continue;
    }
    ASSERT_FALSE(error.IsErrorSet()) << static_cast<char const*>(error.GetSummary());
    const std::u16string committed = CommittedRenames(file);
    if (c.inPlace) {
      EXPECT_EQ(Get("d", "dir/x"), "new content");
      EXPECT_EQ(file.GetTempPathCount(), 0u);
      if (c.fault == kNone) {
        EXPECT_TRUE(committed.empty() || committed == std::u16string(1, u'\0'));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Host("d", "dir")), {}), 1);
      } else {
        // The old file went to its folder plus a number, to be deleted at restart.
        const std::vector<std::string> names = Entries(Host("d", "dir"));
        ASSERT_EQ(names.size(), 2u);
        const std::string renamed = names[0] == "x" ? names[1] : names[0];
        EXPECT_EQ(renamed.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(committed, Wide("\\??\\D:\\dir\\" + renamed) + u'\0' + u'\0' + u'\0');
        EXPECT_EQ(Get("d", "dir/" + renamed), "old content");
      }
      continue;
    }
    // Written beside the target, with its times and attributes; one move at restart.
    EXPECT_EQ(Get("d", "dir/x"), "old content");
    ASSERT_EQ(file.GetTempPathCount(), 1u);
    const std::string folder = static_cast<char const*>(file.GetTempPathW(0));
    // The folder is the object's own, named by a GUID, on the target's volume.
    const std::string guid =
        folder.substr(0, folder.size() - 1).substr(folder.rfind('\\', folder.size() - 2) + 1);
    const std::vector<std::string> written = Entries(Host("d", guid));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].back(), 'x');
    const std::string temporary = folder + written[0];
    EXPECT_EQ(committed, Wide("\\??\\" + temporary.substr(4)) + u'\0' + u'!' +
                             Wide("\\??\\D:\\dir\\x") + u'\0' + u'\0');
    KBackupFile stat(KBackupFile::OPEN_STAT, temporary.c_str(), KBackupFile::OPT_NONE,
                     INVALID_HANDLE_VALUE);
    EXPECT_EQ(stat.GetLastWriteTime().GetDword64(), saved.lastWrite);
    EXPECT_EQ(stat.GetAttributes(), saved.attributes);
    EXPECT_EQ(stat.GetSize().GetDword64(), 11u);
  }
}

// A target the node holds open is written beside and moved onto it at the world's restart,
// a read-only one too (the restart cannot replace a read-only file, so it loses that attribute
// when the move is queued); the moved file has the restored attributes.
TEST_F(BackupFileTest, ATargetHeldOpenGetsTheRestoredFileAtTheRestartReadOnlyOrNot) {
  Put("c", "new", "new content");
  Put("d", "plain", "old content");
  Put("d", "read-only", "old content");
  WorldFile("registry",
            "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Control\\\\Session "
            "Manager\n");
  WorldFile("attributes", "[C]\nfile=0x22 new\n[D]\nfile=0x21 read-only\n");
  const Saved saved = StartAndBackUp("C:\\new");
  for (const char* name : {"plain", "read-only"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string("D:\\") + name;
    const std::u16string wide = Wide(path);
    HANDLE held = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    KBackupFile file;
    const KB::KError error = Thrown(
        [&] { Restore(file, path.c_str(), saved, KBackupFile::OPT_MOVE_ON_REBOOT_IF_IN_USE); });
    EXPECT_TRUE(CloseHandle(held));
    ASSERT_FALSE(error.IsErrorSet()) << static_cast<char const*>(error.GetSummary());
    EXPECT_EQ(Get("d", name), "old content");
    EXPECT_EQ(file.GetTempPathCount(), 1u);
    file.GetPendingRenameOperations().Commit();
    ASSERT_EQ(W32SimRebootWorld(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(Get("d", name), "new content");
    EXPECT_EQ(GetFileAttributesW(wide.c_str()), saved.attributes);
  }
}

// A restore is complete only at its Close: until then the file it replaces waits beside it,
// and an abandoned restore removes what it wrote and puts the old file back, queueing nothing.
TEST_F(BackupFileTest, AnAbandonedRestoreLeavesTheOldFileAndACompleteOneReplacesIt) {
  struct Case {
    const char* name;
    bool existing;
    KBackupFile::OPTIONS options;
    bool complete;
  };
  const Case cases[] = {
      {"over a file, complete", true, KBackupFile::OPT_NONE, true},
      {"over a file, abandoned", true, KBackupFile::OPT_NONE, false},
      {"a new file, abandoned", false, KBackupFile::OPT_NONE, false},
      {"beside, abandoned", true, KBackupFile::OPT_MOVE_ON_REBOOT_ALWAYS, false},
  };
  Put("c", "new", Pattern(200000));
  const Saved saved = StartAndBackUp("C:\\new");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Host("d", "dir"));
    std::filesystem::create_directories(Host("d", "dir"));
    if (c.existing) Put("d", "dir/x", "old content");
    KBackupFile file;
    file.Open(KBackupFile::OPEN_WRITE, "D:\\dir\\x", c.options, INVALID_HANDLE_VALUE);
    file.CreateShortFilePath("");
    file.CreateHardlink("D:\\dir\\link", "");
    file.SetAttributes(saved.attributes);
    // Half the stream: the restore is cut in the middle of the file.
    const size_t half = saved.stream.size() / 2;
    file.Write(reinterpret_cast<unsigned char const*>(saved.stream.data()),
               static_cast<unsigned long>(c.complete ? saved.stream.size() : half));
    if (c.complete) {
      // Until the Close the old file waits beside the new one.
      EXPECT_EQ(Entries(Host("d", "dir")).size(), 2u);
      file.Close();
      EXPECT_EQ(Get("d", "dir/x"), Pattern(200000));
      EXPECT_EQ(Entries(Host("d", "dir")), (std::vector<std::string>{"link", "x"}));
    } else {
      file.Abandon();
      EXPECT_FALSE(file.IsOpen());
      const std::vector<std::string> left = Entries(Host("d", "dir"));
      if (c.existing) {
        EXPECT_EQ(left, std::vector<std::string>{"x"});
        EXPECT_EQ(Get("d", "dir/x"), "old content");
      } else {
        EXPECT_TRUE(left.empty());
      }
      // A temporary written beside is gone as well; its folder stays among the temporary paths.
      for (unsigned long i = 0; i < file.GetTempPathCount(); ++i) {
        const std::string folder = static_cast<char const*>(file.GetTempPathW(i));
        const std::string guid =
            folder.substr(0, folder.size() - 1).substr(folder.rfind('\\', folder.size() - 2) + 1);
        EXPECT_TRUE(Entries(Host("d", guid)).empty());
      }
    }
    EXPECT_EQ(file.GetPendingRenameOperations().GetPendingRenameCount(), 0u);
    // A second close after the abandon does nothing.
    file.Close();
    EXPECT_EQ(Get("d", "dir/x"),
              c.existing || c.complete ? (c.complete ? Pattern(200000) : "old content") : "");
  }
}

// Each write, flush, rename, deletion and time or attribute setting of a restore onto an
// existing file failing in turn: the restore either completes or is abandoned, and the target
// is then the old file or the new one, whole, with nothing else left in its folder (a replaced
// file that cannot be deleted is queued for deletion at the restart).
TEST_F(BackupFileTest, ACountdownOverARestoreOntoAFileLeavesItOldOrNewAndWhole) {
  Put("c", "new", Pattern(300000));
  const Saved saved = StartAndBackUp("C:\\new");
  const std::string fresh = Pattern(300000);
  struct Step {
    const char* call;
    // Whether its failure fails the restore; a replaced file that cannot be deleted does not.
    bool fails;
  };
  for (const auto& [call, fails] :
       {Step{"BackupWrite", true}, Step{"FlushFileBuffers", true}, Step{"MoveFileW", true},
        Step{"DeleteFileW", false}, Step{"SetFileTime", true}, Step{"SetFileAttributesW", true}}) {
    bool fired = true;
    int failed = 0;
    for (uint64_t passing = 0; fired && passing < 200; ++passing) {
      SCOPED_TRACE(std::string(call) + " after " + std::to_string(passing));
      std::filesystem::remove_all(Host("d", "dir"));
      Put("d", "dir/x", "old content");
      KBackupFile file;
      const uint64_t before = W32SimCallCount(call);
      W32SimFailCallAfter(call, passing, ERROR_ACCESS_DENIED);
      const KB::KError error = Thrown([&] {
        file.Open(KBackupFile::OPEN_WRITE, "D:\\dir\\x", KBackupFile::OPT_NONE,
                  INVALID_HANDLE_VALUE);
        file.CreateShortFilePath("");
        file.SetAttributes(saved.attributes);
        for (size_t at = 0; at < saved.stream.size(); at += 65536) {
          const size_t count = std::min<size_t>(65536, saved.stream.size() - at);
          file.Write(reinterpret_cast<unsigned char const*>(saved.stream.data() + at),
                     static_cast<unsigned long>(count));
        }
        file.Close();
      });
      fired = W32SimCallCount(call) > before + passing;
      W32SimFailCalls(call, 0, 0);
      SCOPED_TRACE(error.IsErrorSet() ? static_cast<char const*>(error.GetSummary()) : "done");
      if (error.IsErrorSet()) {
        // The restore's caller takes the unfinished file back.
        const KB::KError undone = Thrown([&] { file.Abandon(); });
        EXPECT_FALSE(undone.IsErrorSet()) << static_cast<char const*>(undone.GetSummary());
        ++failed;
      }
      const std::vector<std::string> left = Entries(Host("d", "dir"));
      EXPECT_TRUE(Get("d", "dir/x") == (error.IsErrorSet() ? "old content" : fresh));
      if (left.size() == 2 && !error.IsErrorSet()) {
        EXPECT_EQ(file.GetPendingRenameOperations().GetPendingRenameCount(), 1u);
      } else {
        EXPECT_EQ(left, std::vector<std::string>{"x"});
        EXPECT_EQ(file.GetPendingRenameOperations().GetPendingRenameCount(), 0u);
      }
    }
    EXPECT_FALSE(fired) << call;
    EXPECT_EQ(failed > 0, fails) << call;
  }
}

}  // namespace
