// Free space in the Windows build: the volume that holds a path is asked, in whole MiB, with more
// than 32 bits of MiB the most that fits, and a failing query mapped.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "machine_world.h"
#include "sup/status.h"
#include "volume_int.h"

namespace {

constexpr uint64_t kTiB = uint64_t{1} << 40;
constexpr uint64_t kPiB = uint64_t{1} << 50;

// A volume record of the world with a letter and the bytes free to the caller.
std::string Volume(char letter, uint64_t free) {
  const char digit = static_cast<char>('0' + (letter - 'a'));
  return std::string("[{") + digit + "0000000-0000-0000-0000-00000000000" + digit +
         "}]\nletter=" + letter + "\nfree=" + std::to_string(free) + "\n";
}

class FreeSpaceTest : public MachineWorldFixture {
 protected:
  // C: 5 TiB free with a volume of 3.5 MiB free mounted at C:\mnt\small\; D: 5 TiB and a MiB
  // less a byte; E: the last MiB below 4 PiB; F: 4 PiB; G: 9 PiB; H: 1,023 bytes.
  void SetUp() override {
    MachineWorldFixture::SetUp();
    for (const char* folder : {"c/mnt/small/folder", "c/dir", "d", "e", "f", "g", "h"}) {
      std::filesystem::create_directories(directory_ + "/" + folder);
    }
    Start({{"drives", "[drives]\nC=c\nD=d\nE=e\nF=f\nG=g\nH=h\n"},
           {"volumeset", Volume('c', 5 * kTiB) + Volume('d', 5 * kTiB + (uint64_t{1} << 20) - 1) +
                             Volume('e', 4 * kPiB - 1) + Volume('f', 4 * kPiB) +
                             Volume('g', 9 * kPiB) + Volume('h', 1023) +
                             "[{90000000-0000-0000-0000-000000000009}]\n"
                             "mount=C:\\\\mnt\\\\small\\\\\nfree=3670016\n"}},
          {});
  }
};

TEST_F(FreeSpaceTest, TheVolumeThatHoldsThePathIsMeasuredInWholeMegabytes) {
  struct Case {
    const char* path;
    uint32_t megabytes;
  };
  const Case cases[] = {
      {"C:\\", 5242880},
      {"C:\\dir\\file", 5242880},
      {"D:\\", 5242880},  // rounded down
      {"E:\\", 0xFFFFFFFF},
      {"F:\\", 0xFFFFFFFF},
      {"G:\\", 0xFFFFFFFF},
      {"H:\\", 0},
      // A folder on a mounted volume takes the volume that holds it.
      {"C:\\mnt\\small\\folder", 3},
      {"C:\\mnt\\small\\", 3},
  };
  for (const Case& c : cases) {
    uint32_t megabytes = 77;
    EXPECT_EQ(OsdGetDiskFreeSpace(c.path, &megabytes), SVC_OK) << c.path;
    EXPECT_EQ(megabytes, c.megabytes) << c.path;
  }
}

TEST_F(FreeSpaceTest, AFailingQueryGivesItsMappedErrorAndNoSpace) {
  struct Case {
    DWORD error;
    uint32_t status;
  };
  for (const Case& c :
       {Case{ERROR_ACCESS_DENIED, SVC_ACCESS_DENIED},
        Case{ERROR_NOT_READY, SvcExtMapOsError(ERROR_NOT_READY, SVC_NOT_HANDLED)}}) {
    W32SimFailCalls("GetDiskFreeSpaceExW", 1, c.error);
    uint32_t megabytes = 77;
    EXPECT_EQ(OsdGetDiskFreeSpace("C:\\dir", &megabytes), c.status);
    EXPECT_EQ(megabytes, 0u);
  }
  // A drive the world does not have.
  uint32_t megabytes = 77;
  EXPECT_NE(OsdGetDiskFreeSpace("Q:\\dir", &megabytes), SVC_OK);
  EXPECT_EQ(megabytes, 0u);
}

}  // namespace
