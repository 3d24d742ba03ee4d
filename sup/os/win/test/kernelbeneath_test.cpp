// The kernel's calls beneath a folder in the Windows build on the world's volumes: each call
// over a good path, each refusal, a link swapped in after a good call, trees deleted without
// following their links, link checks and link removal; and this machine's paths through a link
// on a volume, which never reach the place the link leads to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "file_int.h"
#include "free_port.h"
#include "kernel_start.h"
#include "replace_int.h"
#include "sup/file.h"
#include "sup/osdfile.h"
#include "sup/status.h"
#include "w32sim/file.h"
#include "w32sim/world.h"
#include "world_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kCreate = SVC_OPEN_READ | SVC_OPEN_WRITE | SVC_OPEN_CREATE;

std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void Put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every entry of a tree as it stands, links not followed: kind, mode, size, times, bytes and
// link targets, so that any change to it shows.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat record {};
    EXPECT_EQ(lstat(entry.path().c_str(), &record), 0) << entry.path();
    std::ostringstream line;
    line << std::oct << record.st_mode << std::dec << " " << record.st_size << " "
         << record.st_mtim.tv_sec << "." << record.st_mtim.tv_nsec;
    if (S_ISLNK(record.st_mode)) line << " to " << fs::read_symlink(entry.path()).string();
    if (S_ISREG(record.st_mode)) line << " " << Bytes(entry.path());
    entries[entry.path().lexically_relative(root).string()] = line.str();
  }
  return entries;
}

uint32_t WriteText(void* context, const char*, uint64_t, uint32_t, const void** data,
                   uint64_t* size) {
  const auto* text = static_cast<const std::string*>(context);
  *data = text->data();
  *size = text->size();
  return SVC_OK;
}

// Volume C holds the folder "maps"; "elsewhere" lies beneath no volume, with files, a folder
// and a link of its own, and "maps/away" leads to it.
class KernelBeneathTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    fs::create_directories(OnVolume("maps/inside/sub"));
    fs::create_directories(OnVolume("outside/empty"));
    fs::create_directories(Elsewhere("empty"));
    fs::create_directories(Elsewhere("tree/deep"));
    Open({{"drives", "[drives]\nC=c\n"}});
    Put(OnVolume("maps/inside/file"), "inside");
    Put(Elsewhere("kept"), "outside");
    Put(Elsewhere("tree/deep/file"), "deep");
    fs::create_symlink("kept", Elsewhere("link"));
    Put(OnVolume("outside/secret"), "secret");
    // Links out of the folder, to this volume and to no volume, and one that stays inside.
    fs::create_directory_symlink(Elsewhere(""), OnVolume("maps/away"));
    fs::create_directory_symlink("../outside", OnVolume("maps/out"));
    fs::create_symlink("../outside/secret", OnVolume("maps/secretlink"));
    fs::create_symlink("inside/file", OnVolume("maps/innerlink"));
    before_ = Snapshot(directory_ + "/elsewhere");
    outsideBefore_ = Snapshot(OnVolume("outside"));
  }
  void TearDown() override {
    EXPECT_EQ(Snapshot(directory_ + "/elsewhere"), before_) << "the tree beneath no volume changed";
    EXPECT_EQ(Snapshot(OnVolume("outside")), outsideBefore_) << "the volume's other folder changed";
    WorldFixture::TearDown();
  }
  std::string OnVolume(const std::string& relative) const { return directory_ + "/c/" + relative; }
  std::string Elsewhere(const std::string& relative) const {
    return directory_ + "/elsewhere/" + relative;
  }

  std::map<std::string, std::string> before_;
  std::map<std::string, std::string> outsideBefore_;
};

// The folder in both forms the kernel names it.
std::vector<std::string> Folders(const std::string& host) {
  return {"C:\\maps", host};
}

// The names a directory read beneath the folder lists, or the status of its open.
uint32_t ListBeneath(const std::string& folder, const char* path, std::vector<std::string>* names) {
  void* stream = reinterpret_cast<void*>(1);
  const uint32_t status = OsdOpenDirectoryBeneath(folder.c_str(), path, 1, &stream);
  if (status != SVC_OK) {
    EXPECT_EQ(stream, nullptr);
    return status;
  }
  char name[256];
  uint32_t kind = 0;
  while (OsdReadDirectoryEntry(stream, sizeof name, name, &kind) == SVC_OK) names->push_back(name);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(OsdCloseDirectory(stream), SVC_OK);
  return status;
}

// Calls of the stand-in's that the calls beneath a folder make.
uint64_t FileCalls() {
  uint64_t calls = 0;
  for (const char* call : {"CreateFileW", "GetFileAttributesW", "SetFileAttributesW", "DeleteFileW",
                           "RemoveDirectoryW", "CreateDirectoryW", "MoveFileExW", "FindFirstFileW"})
    calls += W32SimCallCount(call);
  return calls;
}

// One call beneath a folder, over one path.
struct Call {
  const char* name;
  uint32_t (*call)(const char* folder, const char* path);
};
const Call kCalls[] = {
    {"delete", [](const char* f, const char* p) { return OsdDeleteFileBeneath(f, p, 1); }},
    {"remove folder",
     [](const char* f, const char* p) { return OsdRemoveDirectoryBeneath(f, p, 1); }},
    {"attributes",
     [](const char* f, const char* p) {
       uint32_t attributes = 0;
       return OsdGetEntryAttributesBeneath(f, p, 1, &attributes);
     }},
    {"set attributes",
     [](const char* f, const char* p) {
       return OsdSetEntryAttributesBeneath(f, p, 1, SVC_ATTRIBUTE_READ_ONLY);
     }},
    {"rename from",
     [](const char* f, const char* p) { return OsdRenameBeneath(f, p, "moved", 1); }},
    {"rename to",
     [](const char* f, const char* p) { return OsdRenameBeneath(f, "inside/file", p, 1); }},
    {"new folder", [](const char* f, const char* p) { return OsdCreateDirectoryBeneath(f, p, 1); }},
    {"delete tree",
     [](const char* f, const char* p) { return OsdDeleteDirectoryTreeBeneath(f, p, 1); }},
    {"open folder",
     [](const char* f, const char* p) {
       void* stream = nullptr;
       const uint32_t status = OsdOpenDirectoryBeneath(f, p, 1, &stream);
       if (status == SVC_OK) {
         EXPECT_EQ(OsdCloseDirectory(stream), SVC_OK);
       }
       return status;
     }},
};

// This machine's path through a link on a volume names the link's place there, which Windows
// does not follow on the way: no call through it makes, changes or deletes anything where the
// link leads, out of every volume.
TEST_F(KernelBeneathTest, APathThroughALinkOnAVolumeNeverReachesWhereItLeads) {
  const std::string away = OnVolume("maps/away/");
  const std::string text = "[new]\nkey=1\n";
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
  };
  const Case cases[] = {
      {"new file",
       [&] {
         int32_t descriptor = 0;
         uint32_t locked = 0;
         return OsdOpenFile((away + "new").c_str(), kCreate, &descriptor, &locked);
       }},
      {"truncated file",
       [&] {
         int32_t descriptor = 0;
         uint32_t locked = 0;
         return OsdOpenFile((away + "kept").c_str(), kCreate | SVC_OPEN_CREATE_TRUNCATE,
                            &descriptor, &locked);
       }},
      {"delete", [&] { return OsdDeleteFile((away + "kept").c_str()); }},
      {"delete a link", [&] { return OsdDeleteFile((away + "link").c_str()); }},
      {"new folder", [&] { return OsdCreateDirectory((away + "made").c_str()); }},
      {"folder removed", [&] { return OsdRemoveDirectory((away + "empty").c_str()); }},
      {"rename", [&] { return OsdRenameEntry((away + "kept").c_str(), (away + "moved").c_str()); }},
      {"rename in",
       [&] {
         return OsdRenameEntry(OnVolume("maps/inside/file").c_str(), (away + "planted").c_str());
       }},
      {"attributes",
       [&] { return OsdSetEntryAttributes((away + "kept").c_str(), SVC_ATTRIBUTE_READ_ONLY); }},
      {"times", [&] { return OsdSetEntryTimes((away + "kept").c_str(), 1000000000, 1000000000); }},
      {"replaced",
       [&] {
         const OSD_REPLACE_OPTIONS options{0, 0, 0, nullptr};
         return OsdReplaceFile((away + "kept").c_str(), "new", 3, &options);
       }},
      {"profile",
       [&] {
         return OsdMergeProfileFile((away + "kept").c_str(), 0, &WriteText,
                                    const_cast<std::string*>(&text));
       }},
  };
  for (const Case& c : cases) EXPECT_NE(c.call(), SVC_OK) << c.name;
  EXPECT_EQ(Bytes(OnVolume("maps/inside/file")), "inside");
}

// Each call over a good path, in both forms of the folder, acts beneath it through Windows.
TEST_F(KernelBeneathTest, EachCallActsBeneathTheFolderThroughWindows) {
  for (const std::string& folder : Folders(OnVolume("maps"))) {
    SCOPED_TRACE(folder);
    const char* at = folder.c_str();
    fs::remove_all(OnVolume("maps/batch"));
    fs::create_directories(OnVolume("maps/batch/full/sub"));
    Put(OnVolume("maps/batch/a"), "a");
    Put(OnVolume("maps/batch/taken"), "taken");
    Put(OnVolume("maps/batch/full/sub/file"), "x");
    const uint64_t calls = FileCalls();

    EXPECT_EQ(OsdCreateDirectoryBeneath(at, "batch/new//deeper/", 1), SVC_OK);
    EXPECT_TRUE(fs::is_directory(OnVolume("maps/batch/new/deeper")));
    EXPECT_EQ(OsdCreateDirectoryBeneath(at, "batch/new", 1), SVC_OK) << "one already there";
    EXPECT_NE(OsdCreateDirectoryBeneath(at, "batch/a", 1), SVC_OK) << "a file is no folder";

    uint32_t attributes = 0;
    EXPECT_EQ(OsdGetEntryAttributesBeneath(at, "batch/new", 1, &attributes), SVC_OK);
    EXPECT_NE(attributes & SVC_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(OsdSetEntryAttributesBeneath(at, "batch\\a", 1, SVC_ATTRIBUTE_READ_ONLY), SVC_OK);
    EXPECT_EQ(OsdGetEntryAttributesBeneath(at, "batch/a", 1, &attributes), SVC_OK);
    EXPECT_EQ(attributes & (SVC_ATTRIBUTE_READ_ONLY | SVC_ATTRIBUTE_DIRECTORY),
              uint32_t{SVC_ATTRIBUTE_READ_ONLY});
    EXPECT_NE(OsdDeleteFileBeneath(at, "batch/a", 1), SVC_OK) << "read-only";
    EXPECT_EQ(OsdSetEntryAttributesBeneath(at, "batch/a", 1, SVC_ATTRIBUTE_ARCHIVE), SVC_OK);

    // A rename moves the entry, and replaces one of the new name.
    EXPECT_EQ(OsdRenameBeneath(at, "batch/a", "batch/new/b", 1), SVC_OK);
    EXPECT_EQ(Bytes(OnVolume("maps/batch/new/b")), "a");
    EXPECT_EQ(OsdRenameBeneath(at, "batch/new/b", "batch/taken", 1), SVC_OK);
    EXPECT_EQ(Bytes(OnVolume("maps/batch/taken")), "a");
    EXPECT_FALSE(fs::exists(OnVolume("maps/batch/new/b")));

    std::vector<std::string> names;
    EXPECT_EQ(ListBeneath(folder, "batch", &names), SVC_OK);
    EXPECT_EQ(names, (std::vector<std::string>{"full", "new", "taken"}));

    EXPECT_EQ(OsdDeleteFileBeneath(at, "batch/taken", 1), SVC_OK);
    EXPECT_FALSE(fs::exists(OnVolume("maps/batch/taken")));
    EXPECT_EQ(OsdRemoveDirectoryBeneath(at, "batch/full", 1), SVC_READ_ONLY) << "not empty";
    EXPECT_EQ(OsdRemoveDirectoryBeneath(at, "batch/new/deeper", 1), SVC_OK);
    EXPECT_FALSE(fs::exists(OnVolume("maps/batch/new/deeper")));
    EXPECT_EQ(OsdDeleteDirectoryTreeBeneath(at, "batch", 1), SVC_OK);
    EXPECT_FALSE(fs::exists(OnVolume("maps/batch")));
    EXPECT_GT(FileCalls(), calls + 10) << "through Windows";
  }
  EXPECT_EQ(Bytes(OnVolume("maps/inside/file")), "inside");
}

// What is not plainly beneath the folder is refused before any Windows call; what meets a link
// on the way, out of the folder or not, is refused by the walk that follows none.
TEST_F(KernelBeneathTest, PathsThatAreNotPlainlyBeneathAreRefused) {
  const char* const unsafe[] = {
      "",          "/outside/secret",   "\\outside\\secret",           "C:\\outside\\secret",
      "c:outside", "../outside/secret", "inside/../../outside/secret", "inside\\..\\..\\outside",
      "inside/.."};
  const char* const throughLinks[] = {"out/secret", "out/new",        "away/kept",
                                      "away/empty", "away/tree/deep", "innerlink/x"};
  for (const std::string& folder : Folders(OnVolume("maps"))) {
    for (const Call& c : kCalls) {
      for (const char* path : unsafe) {
        const uint64_t calls = FileCalls();
        EXPECT_EQ(c.call(folder.c_str(), path), SVC_BAD_ARGUMENT) << c.name << " " << path;
        EXPECT_EQ(FileCalls(), calls) << c.name << " " << path;
      }
      for (const char* path : throughLinks) {
        EXPECT_EQ(c.call(folder.c_str(), path), SVC_BAD_ARGUMENT) << c.name << " " << path;
      }
    }
  }
  // A folder named through a link on its volume is refused the same way.
  for (const Call& c : kCalls) {
    EXPECT_EQ(c.call(OnVolume("maps/away").c_str(), "kept"), SVC_BAD_ARGUMENT) << c.name;
    EXPECT_EQ(c.call(OnVolume("maps/away/tree").c_str(), "deep"), SVC_BAD_ARGUMENT) << c.name;
    EXPECT_EQ(c.call("C:\\maps\\out", "secret"), SVC_BAD_ARGUMENT) << c.name;
  }
  EXPECT_EQ(Bytes(OnVolume("maps/inside/file")), "inside");
}

// A last entry "." or empty names the folder itself, which no delete, removal or rename beneath
// it may take.
TEST_F(KernelBeneathTest, TheFolderItselfIsNoEntryBeneathIt) {
  const std::string folder = "C:\\maps\\inside\\sub";
  for (const Call& c : kCalls) {
    const std::string name = c.name;
    if (name != "delete" && name != "remove folder" && name != "delete tree" &&
        name != "rename from") {
      continue;
    }
    for (const char* path : {".", "./", "..\\sub", "x/.", "x/"}) {
      EXPECT_EQ(c.call(folder.c_str(), path), SVC_BAD_ARGUMENT) << name << " " << path;
    }
  }
  EXPECT_EQ(OsdRenameBeneath(folder.c_str(), "x", ".", 1), SVC_BAD_ARGUMENT);
  EXPECT_TRUE(fs::is_directory(OnVolume("maps/inside/sub")));
  std::vector<std::string> names;
  EXPECT_EQ(ListBeneath("C:\\maps", ".", &names), SVC_OK) << "a listing may name it";
  EXPECT_EQ(names, (std::vector<std::string>{"away", "innerlink", "inside", "out", "secretlink"}));
}

// A link as the last entry is never followed: a delete or rename takes the link itself, the
// other calls refuse it.
TEST_F(KernelBeneathTest, ALinkAsTheLastEntryIsTakenItselfOrRefused) {
  struct Case {
    const char* call;
    const char* path;
    uint32_t status;
  };
  const Case cases[] = {
      {"remove folder", "out", SVC_READ_ONLY},
      {"remove folder", "away", SVC_READ_ONLY},
      {"attributes", "secretlink", SVC_BAD_ARGUMENT},
      {"attributes", "away", SVC_BAD_ARGUMENT},
      {"set attributes", "secretlink", SVC_BAD_ARGUMENT},
      {"set attributes", "innerlink", SVC_BAD_ARGUMENT},
      {"new folder", "out", SVC_BAD_ARGUMENT},
      {"new folder", "away", SVC_BAD_ARGUMENT},
      {"delete tree", "out", SVC_READ_ONLY},
      {"delete tree", "away", SVC_READ_ONLY},
      {"open folder", "out", SVC_BAD_ARGUMENT},
      {"open folder", "away", SVC_BAD_ARGUMENT},
      {"rename to", "secretlink", SVC_OK},
  };
  for (const Case& c : cases) {
    const auto call = std::find_if(std::begin(kCalls), std::end(kCalls),
                                   [&](const Call& k) { return std::string(k.name) == c.call; });
    ASSERT_NE(call, std::end(kCalls)) << c.call;
    EXPECT_EQ(call->call("C:\\maps", c.path), c.status) << c.call << " " << c.path;
  }
  // The rename replaced the link itself with the file.
  EXPECT_EQ(Bytes(OnVolume("maps/secretlink")), "inside");
  EXPECT_FALSE(fs::is_symlink(OnVolume("maps/secretlink")));
  EXPECT_EQ(OsdRenameBeneath("C:\\maps", "innerlink", "inside/moved", 1), SVC_OK);
  EXPECT_TRUE(fs::is_symlink(OnVolume("maps/inside/moved")));
  EXPECT_EQ(OsdDeleteFileBeneath(OnVolume("maps").c_str(), "away", 1), SVC_OK);
  EXPECT_FALSE(fs::exists(fs::symlink_status(OnVolume("maps/away"))));
  EXPECT_EQ(OsdDeleteFileBeneath("C:\\maps", "out", 1), SVC_OK);
  EXPECT_FALSE(fs::exists(fs::symlink_status(OnVolume("maps/out"))));
}

// A folder checked, then swapped for a link out of every volume: no call that follows reaches
// where the link leads, whatever it does.
TEST_F(KernelBeneathTest, ALinkSwappedInAfterAGoodCheckLeadsNowhere) {
  const std::map<std::string, const char*> paths = {
      {"delete", "swap/kept"},          {"remove folder", "swap/empty"},
      {"attributes", "swap/kept"},      {"set attributes", "swap/kept"},
      {"rename from", "swap/kept"},     {"rename to", "swap/planted"},
      {"new folder", "swap/made/more"}, {"delete tree", "swap/tree"},
      {"open folder", "swap/tree"},
  };
  for (const Call& c : kCalls) {
    fs::create_directories(OnVolume("maps/swap/empty"));
    fs::create_directories(OnVolume("maps/swap/tree/deep"));
    Put(OnVolume("maps/swap/kept"), "kept");
    uint32_t attributes = 0;
    ASSERT_EQ(OsdGetEntryAttributesBeneath("C:\\maps", "swap/kept", 1, &attributes), SVC_OK);
    fs::rename(OnVolume("maps/swap"), OnVolume("maps/swapped"));
    fs::create_directory_symlink(Elsewhere(""), OnVolume("maps/swap"));
    EXPECT_EQ(c.call("C:\\maps", paths.at(c.name)), SVC_BAD_ARGUMENT) << c.name;
    fs::remove(OnVolume("maps/swap"));
    fs::remove_all(OnVolume("maps/swapped"));
  }
  EXPECT_EQ(Bytes(OnVolume("maps/inside/file")), "inside");
}

// A tree's links go themselves, never what they lead to: a link to a folder out of every
// volume goes and the folder stays whole; read-only entries go too.
TEST_F(KernelBeneathTest, ATreeDeleteTakesItsLinksAndNeverWhatTheyName) {
  for (const std::string& folder : Folders(OnVolume("maps"))) {
    SCOPED_TRACE(folder);
    fs::create_directories(OnVolume("maps/tree/sub/inner"));
    Put(OnVolume("maps/tree/file"), "x");
    Put(OnVolume("maps/tree/sub/inner/deep"), "y");
    Put(OnVolume("maps/tree/sub/fixed"), "z");
    ASSERT_TRUE(SetFileAttributesW(u"C:\\maps\\tree\\sub\\fixed", FILE_ATTRIBUTE_READONLY));
    fs::create_directory_symlink(Elsewhere(""), OnVolume("maps/tree/sub/away"));
    fs::create_directory_symlink(Elsewhere("tree"), OnVolume("maps/tree/awayTree"));
    fs::create_directory_symlink(OnVolume("outside"), OnVolume("maps/tree/out"));
    fs::create_symlink(Elsewhere("kept"), OnVolume("maps/tree/fileLink"));
    fs::create_symlink("sub", OnVolume("maps/tree/near"));
    const uint64_t removed = W32SimCallCount("RemoveDirectoryW");
    EXPECT_EQ(OsdDeleteDirectoryTreeBeneath(folder.c_str(), "tree", 1), SVC_OK);
    EXPECT_FALSE(fs::exists(fs::symlink_status(OnVolume("maps/tree"))));
    EXPECT_GE(W32SimCallCount("RemoveDirectoryW"), removed + 3);
  }
  // What is not a folder is no tree: a file, a missing entry.
  EXPECT_NE(OsdDeleteDirectoryTreeBeneath("C:\\maps", "inside/file", 1), SVC_OK);
  EXPECT_EQ(Bytes(OnVolume("maps/inside/file")), "inside");
  EXPECT_NE(OsdDeleteDirectoryTreeBeneath("C:\\maps", "missing", 1), SVC_OK);
}

// A folder swapped for a link out of every volume while a tree delete walks, between the
// listing that saw it and the search of it: inside the tree the link goes as the link it now is;
// as the tree itself it is refused and stays. What it leads to stays whole either way.
TEST_F(KernelBeneathTest, AFolderSwappedForALinkDuringATreeDeleteIsNeverWalked) {
  struct Swap {
    std::string folder;
    std::string target;
    bool done;
  };
  struct Case {
    const char* swapped;
    uint64_t searchesBefore;  // the tree's own search comes first
    uint32_t status;
  };
  const Case cases[] = {{"maps/tree/swapme", 1, SVC_OK}, {"maps/tree", 0, SVC_READ_ONLY}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.swapped);
    fs::create_directories(OnVolume("maps/tree/swapme"));
    Swap swap{OnVolume(c.swapped), Elsewhere(""), false};
    W32SimActAtCall(
        "FindFirstFileW", c.searchesBefore,
        [](void* context) {
          auto* swap = static_cast<Swap*>(context);
          std::error_code error;
          fs::remove_all(swap->folder, error);
          fs::create_directory_symlink(swap->target, swap->folder, error);
          swap->done = !error;
        },
        &swap);
    EXPECT_EQ(OsdDeleteDirectoryTreeBeneath("C:\\maps", "tree", 1), c.status);
    EXPECT_TRUE(swap.done);
    if (c.status == SVC_OK) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(OnVolume("maps/tree"))));
    } else {
      EXPECT_TRUE(fs::is_symlink(OnVolume(c.swapped)));
      fs::remove(OnVolume(c.swapped));
    }
  }
}

// The kernel's own delete of a folder with all in it, on a volume: the links in the tree go
// first, themselves, so the folders that hold them empty and go too.
TEST_F(KernelBeneathTest, TheKernelsTreeDeleteOnAVolumeTakesTheLinksInIt) {
  Write("version", "[version]\nmajor=5\nminor=2\nbuild=3790\nplatform=2\nproduct=3\n");
  Write("modules", "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n");
  ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);
  const uint32_t port = kernel_tree::FreePort();
  ASSERT_NE(port, 0u);
  kernel_start::Kernel kernel(fs::path(directory_) / "tree", port);
  ASSERT_EQ(kernel.Start(), SVC_OK);
  for (const std::string& tree : {std::string("C:\\maps\\tree"), OnVolume("maps/tree")}) {
    SCOPED_TRACE(tree);
    fs::create_directories(OnVolume("maps/tree/sub"));
    Put(OnVolume("maps/tree/sub/file"), "x");
    fs::create_directory_symlink(Elsewhere(""), OnVolume("maps/tree/sub/away"));
    fs::create_directory_symlink(OnVolume("outside"), OnVolume("maps/tree/out"));
    fs::create_symlink(Elsewhere("kept"), OnVolume("maps/tree/fileLink"));
    EXPECT_EQ(SvcDeleteDirectory(PATH_MAP_NONE, tree.c_str(), 1), SVC_OK);
    EXPECT_FALSE(fs::exists(fs::symlink_status(OnVolume("maps/tree"))));
    fs::remove_all(OnVolume("maps/tree"));
  }
}

// On a volume every link after the folder is refused, inside or out; what is not there holds
// none; a path that is not beneath the folder is refused.
TEST_F(KernelBeneathTest, LinkChecksRefuseEveryLinkAfterTheFolder) {
  struct Case {
    const char* beneath;
    uint32_t status;
  };
  const Case cases[] = {
      {"", SVC_OK},
      {"inside", SVC_OK},
      {"inside/file", SVC_OK},
      {"inside/missing/more", SVC_OK},
      {"innerlink", SVC_BAD_ARGUMENT},
      {"secretlink", SVC_BAD_ARGUMENT},
      {"out/secret", SVC_BAD_ARGUMENT},
      {"away", SVC_BAD_ARGUMENT},
      {"away/kept", SVC_BAD_ARGUMENT},
  };
  const struct {
    std::string folder;
    char separator;
  } forms[] = {{"C:\\maps", '\\'}, {OnVolume("maps"), '/'}};
  for (const auto& form : forms) {
    for (const Case& c : cases) {
      std::string path = form.folder;
      if (c.beneath[0] != '\0') path += form.separator + std::string(c.beneath);
      std::replace(path.begin() + static_cast<std::ptrdiff_t>(form.folder.size()), path.end(), '/',
                   form.separator);
      EXPECT_EQ(OsdCheckLinksBeneath(form.folder.c_str(), path.c_str()), c.status) << path;
    }
  }
  const struct {
    std::string folder;
    std::string path;
    uint32_t status;
  } others[] = {
      {"C:\\maps", "C:\\maps\\inside\\..\\out\\secret", SVC_BAD_ARGUMENT},
      {"C:\\maps", "C:\\outside\\secret", SVC_BAD_ARGUMENT},
      {"C:\\maps", "C:\\mapsother", SVC_BAD_ARGUMENT},
      {"C:\\maps", "c:\\MAPS\\inside", SVC_OK},
      {"C:\\maps", "C:\\maps/inside/file", SVC_OK},
      {"C:\\maps", "C:\\maps/out/secret", SVC_BAD_ARGUMENT},
      {OnVolume("maps"), Elsewhere("kept"), SVC_BAD_ARGUMENT},
      {"C:\\nothing", "C:\\nothing\\link", SVC_OK},
      {"C:\\", "C:\\maps\\out", SVC_BAD_ARGUMENT},
  };
  for (const auto& c : others) {
    EXPECT_EQ(OsdCheckLinksBeneath(c.folder.c_str(), c.path.c_str()), c.status) << c.path;
  }
}

// The links directly in a folder go, never what they lead to, and nothing else does; a folder
// beneath no volume keeps this machine's calls.
TEST_F(KernelBeneathTest, LinksOfAFolderGoThemselves) {
  fs::create_symlink("file", OnVolume("maps/inside/sub/keptLink"));
  const uint64_t searches = W32SimCallCount("FindFirstFileW");
  EXPECT_EQ(OsdDeleteLinks("C:\\maps"), SVC_OK);
  EXPECT_GT(W32SimCallCount("FindFirstFileW"), searches);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(OnVolume("maps"))) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"inside"}));
  EXPECT_TRUE(fs::is_symlink(OnVolume("maps/inside/sub/keptLink"))) << "only the folder's own";
  EXPECT_EQ(OsdDeleteLinks(OnVolume("maps/inside/sub").c_str()), SVC_OK);
  EXPECT_FALSE(fs::exists(fs::symlink_status(OnVolume("maps/inside/sub/keptLink"))));
  EXPECT_EQ(Bytes(OnVolume("maps/inside/file")), "inside");
  EXPECT_NE(OsdDeleteLinks("C:\\missing"), SVC_OK);

  fs::create_directories(directory_ + "/beside");
  fs::create_symlink(Elsewhere("kept"), directory_ + "/beside/link");
  const uint64_t before = W32SimCallCount("FindFirstFileW");
  EXPECT_EQ(OsdDeleteLinks((directory_ + "/beside").c_str()), SVC_OK);
  EXPECT_EQ(W32SimCallCount("FindFirstFileW"), before);
  EXPECT_FALSE(fs::exists(fs::symlink_status(directory_ + "/beside/link")));
}

}  // namespace
