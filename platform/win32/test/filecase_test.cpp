// Letter case in the stand-in's paths: every call that names an entry of a world's volume finds
// it whatever the case of each of the path's names; on a case-insensitive volume a new entry
// keeps the caller's case beneath the folders as they are and a directory of another case is the
// existing one; names that differ only by case on the host resolve the same way every time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "file_fixture.h"
#include "file_int.h"
#include "w32sim/file.h"

namespace {

namespace fs = std::filesystem;

// C: is case-insensitive, as a Windows system volume is; D: keeps the default, whose
// directories tell names apart by case.
class FileCaseTest : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    if (HasFatalFailure()) return;
    WorldFixture::Open(
        {{"drives", "[drives]\nC=volumes/c\nD=volumes/d\n[case]\nC=insensitive\nD=sensitive\n"}});
  }
  // Every entry on the volume, by its path below it.
  std::set<std::string> Entries() const {
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(volume_)) {
      entries.insert(fs::relative(entry.path(), volume_).string());
    }
    return entries;
  }
  static HANDLE Open(const std::u16string& path, DWORD access, DWORD disposition) {
    return FileTest::Open(path.c_str(), access, FILE_SHARE_READ, disposition);
  }
  // The names a search finds, in the order found.
  static std::vector<std::u16string> Search(const std::u16string& pattern) {
    std::vector<std::u16string> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
      names.emplace_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    EXPECT_TRUE(FindClose(search));
    return names;
  }
};

std::string Narrow(const std::u16string& text) {
  return fs::path(text).string();
}

// One call on an existing file, given the path in some letter case and the file's own Windows
// path; true where it behaved as on the file's own spelling.
struct Call {
  const char* name;
  std::function<bool(const std::u16string& path, const std::u16string& own)> run;
};

std::u16string LastName(const std::u16string& path) {
  return path.substr(path.find_last_of(u"\\/") + 1);
}
std::u16string FolderOf(const std::u16string& path) {
  return path.substr(0, path.find_last_of(u"\\/"));
}

// Each file is laid as `own` spells it and named by each variant; each call must find the laid
// file and leave no entry of another spelling behind. A path of one folder takes the walk only,
// the deeper ones the single open of their folders first.
TEST_F(FileCaseTest, EveryCallFindsAnEntryWhateverTheCaseOfItsNames) {
  struct File {
    std::u16string own;
    std::vector<std::u16string> variants;
  };
  const File files[] = {
      {u"C:\\Windows\\win.ini", {u"c:\\windows\\WIN.INI", u"C:\\WINDOWS\\Win.Ini"}},
      {u"C:\\Windows\\System32\\PerfH009.dat",
       {u"C:\\Windows\\system32\\perfh009.dat", u"C:\\WINDOWS\\SYSTEM32\\PERFH009.DAT",
        u"c:/wINDOWS/sYSTEM32/pERFh009.DAT"}},
      {u"C:\\Windows\\System32\\Tasks\\Microsoft\\Windows\\Defrag\\ScheduledDefrag",
       {u"C:\\Windows\\system32\\tasks\\microsoft\\windows\\defrag\\scheduleddefrag",
        u"C:\\Windows\\System32\\Tasks\\Microsoft\\WINDOWS\\Defrag\\ScheduledDefrag"}},
  };
  const std::string content = "counters";
  const Call calls[] = {
      {"open and read",
       [&](const std::u16string& path, const std::u16string&) {
         const HANDLE file = Open(path, GENERIC_READ, OPEN_EXISTING);
         if (file == INVALID_HANDLE_VALUE) return false;
         char bytes[32] = {};
         DWORD read = 0;
         const bool same = ReadFile(file, bytes, sizeof bytes, &read, nullptr) &&
                           std::string(bytes, read) == content;
         return CloseHandle(file) && same;
       }},
      {"open always",
       [](const std::u16string& path, const std::u16string&) {
         const HANDLE file = Open(path, GENERIC_READ, OPEN_ALWAYS);
         const DWORD error = GetLastError();
         return file != INVALID_HANDLE_VALUE && CloseHandle(file) && error == ERROR_ALREADY_EXISTS;
       }},
      {"create new",
       [](const std::u16string& path, const std::u16string&) {
         return Open(path, GENERIC_WRITE, CREATE_NEW) == INVALID_HANDLE_VALUE &&
                GetLastError() == ERROR_FILE_EXISTS;
       }},
      {"final path",
       [](const std::u16string& path, const std::u16string& own) {
         const HANDLE file = Open(path, GENERIC_READ, OPEN_EXISTING);
         if (file == INVALID_HANDLE_VALUE) return false;
         WCHAR final[MAX_PATH] = {};
         const DWORD length = GetFinalPathNameByHandleW(file, final, MAX_PATH, VOLUME_NAME_DOS);
         return CloseHandle(file) && std::u16string(final, length) == u"\\\\?\\" + own;
       }},
      {"attributes",
       [](const std::u16string& path, const std::u16string&) {
         return GetFileAttributesW(path.c_str()) == FILE_ATTRIBUTE_ARCHIVE;
       }},
      {"attributes and size",
       [&](const std::u16string& path, const std::u16string&) {
         WIN32_FILE_ATTRIBUTE_DATA data{};
         return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
                data.nFileSizeLow == content.size();
       }},
      {"set attributes",
       [](const std::u16string& path, const std::u16string& own) {
         return SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN) &&
                GetFileAttributesW(own.c_str()) == FILE_ATTRIBUTE_HIDDEN &&
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_ARCHIVE);
       }},
      {"search by name",
       [](const std::u16string& path, const std::u16string& own) {
         return Search(path) == std::vector<std::u16string>{LastName(own)};
       }},
      {"search by pattern in the folder",
       [](const std::u16string& path, const std::u16string& own) {
         const std::vector<std::u16string> names = Search(FolderOf(path) + u"\\*");
         return std::find(names.begin(), names.end(), LastName(own)) != names.end();
       }},
      {"folder made again",
       [](const std::u16string& path, const std::u16string&) {
         return !CreateDirectoryW(FolderOf(path).c_str(), nullptr) &&
                GetLastError() == ERROR_ALREADY_EXISTS;
       }},
      // Back under its own name: the name given a moved entry is new, and kept as given.
      {"moved away and back",
       [](const std::u16string& path, const std::u16string& own) {
         const std::u16string aside = path + u".moved";
         return MoveFileExW(path.c_str(), aside.c_str(), 0) &&
                GetFileAttributesW((own + u".moved").c_str()) != INVALID_FILE_ATTRIBUTES &&
                MoveFileExW(aside.c_str(), own.c_str(), 0);
       }},
  };
  for (const File& file : files) {
    std::string own = Narrow(file.own.substr(3));
    std::replace(own.begin(), own.end(), '\\', '/');
    Put(own, content);
  }
  const std::set<std::string> before = Entries();
  for (const File& file : files) {
    for (const std::u16string& variant : file.variants) {
      for (const Call& call : calls) {
        SCOPED_TRACE(testing::Message() << call.name << " " << Narrow(variant));
        SetLastError(ERROR_SUCCESS);
        EXPECT_TRUE(call.run(variant, file.own)) << GetLastError();
        EXPECT_EQ(Entries(), before);
      }
    }
  }
}

// A new entry takes the caller's name for itself, beneath the existing folders as they are
// spelt: "a\B" where "A\b" exists is that folder, and its file goes into it.
TEST_F(FileCaseTest, NewEntriesKeepTheirCaseBeneathTheFoldersThatExist) {
  fs::create_directories(volume_ / "A" / "b");
  fs::create_directories(volume_ / "Windows" / "System32");
  struct Case {
    const char* what;
    std::function<BOOL()> run;
    DWORD error;  // 0: succeeds
  };
  const Case cases[] = {
      {"folder of another case", [] { return CreateDirectoryW(u"C:\\a", nullptr); },
       ERROR_ALREADY_EXISTS},
      {"folder below one of another case", [] { return CreateDirectoryW(u"C:\\a\\B", nullptr); },
       ERROR_ALREADY_EXISTS},
      {"new folder", [] { return CreateDirectoryW(u"C:\\WINDOWS\\system32\\Tasks", nullptr); }, 0},
      {"new folder again",
       [] { return CreateDirectoryW(u"C:\\windows\\SYSTEM32\\TASKS", nullptr); },
       ERROR_ALREADY_EXISTS},
      {"new file",
       [] {
         const HANDLE file = CreateFileW(u"C:\\a\\B\\New.Txt", GENERIC_WRITE, 0, nullptr,
                                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
         return file != INVALID_HANDLE_VALUE && CloseHandle(file);
       },
       0},
      {"file replaced whatever its case",
       [] {
         const HANDLE file = CreateFileW(u"C:\\A\\b\\NEW.TXT", GENERIC_WRITE, 0, nullptr,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
         return file != INVALID_HANDLE_VALUE && CloseHandle(file);
       },
       0},
      {"new file in the new folder",
       [] {
         const HANDLE file = CreateFileW(u"c:\\windows\\system32\\tasks\\Job1", GENERIC_WRITE, 0,
                                         nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
         return file != INVALID_HANDLE_VALUE && CloseHandle(file);
       },
       0},
      {"moved into a folder of another case",
       [] { return MoveFileExW(u"C:\\a\\b\\new.txt", u"C:\\WINDOWS\\SYSTEM32\\Moved.txt", 0); }, 0},
      {"moved onto an entry of another case",
       [] {
         return MoveFileExW(u"C:\\windows\\system32\\tasks\\JOB1",
                            u"C:\\windows\\system32\\MOVED.TXT", 0);
       },
       ERROR_ALREADY_EXISTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(c.run(), c.error == 0 ? TRUE : FALSE);
    if (c.error != 0) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  const std::set<std::string> expected = {"A",
                                          "A/b",
                                          "Windows",
                                          "Windows/System32",
                                          "Windows/System32/Tasks",
                                          "Windows/System32/Tasks/Job1",
                                          "Windows/System32/Moved.txt"};
  EXPECT_EQ(Entries(), expected);
}

// Names that differ only by case can both be on the host (a world laid so, or a POSIX-semantics
// create): a name given exactly is its own entry, any other spelling the first of them in byte
// order, for every call alike, whatever order the host lists them in.
TEST_F(FileCaseTest, NamesThatDifferOnlyByCaseResolveTheSameWayEveryTime) {
  // Laid in both orders, so the host's own order cannot decide.
  Put("pair/low", "lower folder");
  Put("PAIR/up", "upper folder");
  Put("zz.txt", "lower file");
  Put("ZZ.TXT", "upper file");
  Put("Zz.txt", "mixed file");
  const auto read = [](const char16_t* path) {
    const HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::string("error ") + std::to_string(GetLastError());
    char bytes[32] = {};
    DWORD count = 0;
    EXPECT_TRUE(ReadFile(file, bytes, sizeof bytes, &count, nullptr));
    EXPECT_TRUE(CloseHandle(file));
    return std::string(bytes, count);
  };
  struct Case {
    const char16_t* path;
    std::string content;
  };
  const Case cases[] = {
      {u"C:\\pair\\low", "lower folder"}, {u"C:\\PAIR\\up", "upper folder"},
      {u"C:\\Pair\\up", "upper folder"},  {u"C:\\pAIR\\UP", "upper folder"},
      {u"C:\\Pair\\low", "error 2"},  // the folder taken is "PAIR"
      {u"C:\\zz.txt", "lower file"},      {u"C:\\ZZ.TXT", "upper file"},
      {u"C:\\Zz.txt", "mixed file"},      {u"C:\\zZ.Txt", "upper file"},
      {u"C:\\Zz.TXT", "upper file"},  // close to "Zz.txt", but no name of the host's
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(Narrow(c.path));
      EXPECT_EQ(read(c.path), c.content);
    }
  }
  // Searches, attributes and new entries take the same entry.
  EXPECT_EQ(Search(u"C:\\pAir"), std::vector<std::u16string>{u"PAIR"});
  EXPECT_EQ(Search(u"C:\\zZ.tXT"), std::vector<std::u16string>{u"ZZ.TXT"});
  EXPECT_EQ(Search(u"C:\\zz.txt"), std::vector<std::u16string>{u"zz.txt"});
  std::vector<std::u16string> all = Search(u"C:\\*");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::u16string>{u"PAIR", u"ZZ.TXT", u"Zz.txt", u"pair", u"zz.txt"}));
  ASSERT_TRUE(SetFileAttributesW(u"C:\\zZ.TXT", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(u"C:\\ZZ.TXT"), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(GetFileAttributesW(u"C:\\zz.txt"), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_FALSE(CreateDirectoryW(u"C:\\Pair", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  const HANDLE made = CreateFileW(u"C:\\paiR\\new", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(made, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(made));
  EXPECT_TRUE(fs::exists(volume_ / "PAIR" / "new"));
  EXPECT_FALSE(fs::exists(volume_ / "pair" / "new"));
}

// The directory that FindFolded picks, by itself: the name given where it is there, else the
// first in byte order, none where no name folds to it.
TEST_F(FileCaseTest, TheFoldedLookupPrefersTheNameGivenThenTheFirstInByteOrder) {
  for (const char* name : {"b", "B", "bb", "Bc", "bC", "\xC3\xA4", "\xFE"}) Put(name, "");
  const int directory = open(volume_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  struct Case {
    const char* name;
    const char* found;  // null: none
  };
  // Only ASCII letters fold ("\xC3\x84" is no spelling of "\xC3\xA4"); names that are no UTF-8
  // are found by their bytes.
  const Case cases[] = {
      {"b", "b"},   {"B", "B"},     {"BB", "bb"},          {"BC", "Bc"},     {"bc", "Bc"},
      {"bC", "bC"}, {"c", nullptr}, {"\xC3\x84", nullptr}, {"\xFE", "\xFE"}, {"\xDE", nullptr},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string found = "untouched";
    EXPECT_EQ(w32sim::FindFolded(directory, c.name, &found), c.found != nullptr);
    if (c.found != nullptr) {
      EXPECT_EQ(found, c.found);
    }
  }
  close(directory);
}

// Which volumes fold a new directory's name is the world's to say, per drive; the directories of
// each report it, as the file-system agent reads it before it tells entries apart by case.
TEST_F(FileCaseTest, EachVolumeSaysWhetherItsDirectoriesTellNamesApartByCase) {
  const fs::path d = fs::path(directory_) / "volumes" / "d";
  fs::create_directories(volume_ / "pair");
  fs::create_directories(d / "pair");
  struct Case {
    const char16_t* folder;
    BOOL made;
    ULONG flags;
    const char* host;  // the host folder that must exist afterwards
  };
  const Case cases[] = {
      {u"C:\\PAIR", FALSE, 0, "c/pair"},
      {u"D:\\PAIR", TRUE, FILE_CS_FLAG_CASE_SENSITIVE_DIR, "d/PAIR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.folder));
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateDirectoryW(c.folder, nullptr), c.made);
    if (!c.made) {
      EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    }
    EXPECT_TRUE(fs::is_directory(fs::path(directory_) / "volumes" / c.host));
    const HANDLE folder = CreateFileW(c.folder, FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    FILE_CASE_SENSITIVE_INFO info{7};
    EXPECT_TRUE(GetFileInformationByHandleEx(folder, FileCaseSensitiveInfo, &info, sizeof info));
    EXPECT_EQ(info.Flags, c.flags);
    EXPECT_TRUE(CloseHandle(folder));
  }
  EXPECT_FALSE(fs::exists(volume_ / "PAIR"));
  // A world without the section keeps every volume as it was.
  WorldFixture::Open({{"drives", "[drives]\nC=volumes/c\n"}});
  EXPECT_TRUE(CreateDirectoryW(u"C:\\PAIR", nullptr));
  EXPECT_TRUE(fs::is_directory(volume_ / "PAIR"));
}

}  // namespace
