// The message catalogs' files in the Windows build: a resource directory on the world's volumes
// read through the stand-in's file calls, in either form of its path, any other through this
// machine's; sizes, reads at offsets and the end of a catalog, a missing one, and the close.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "message_int.h"
#include "sup/status.h"
#include "w32sim/file.h"
#include "w32sim/world.h"
#include "world_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr char kCatalog[] = "0123456789abcdef";

class CatalogFileTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    for (const char* folder : {"/c/res", "/elsewhere/res"}) {
      fs::create_directories(directory_ + folder);
      std::ofstream(directory_ + folder + "/xxxsup.cat", std::ios::binary) << kCatalog;
    }
    Open({{"drives", "[drives]\nC=c\n"}});
  }
  void TearDown() override {
    PrvSetResourceDirectory(nullptr);
    WorldFixture::TearDown();
  }
};

TEST_F(CatalogFileTest, ACatalogOnAVolumeIsReadThroughWindows) {
  struct Case {
    const char* what;
    std::string directory;
    bool throughWindows;
  };
  const Case cases[] = {
      {"Windows path", "C:\\res", true},
      {"path beneath the volume", directory_ + "/c/res", true},
      {"path beneath no volume", directory_ + "/elsewhere/res", false},
  };
  for (const Case& c : cases) {
    PrvSetResourceDirectory(c.directory.c_str());
    const uint64_t opens = W32SimCallCount("CreateFileW");
    uint64_t file = 0;
    ASSERT_EQ(OsdOpenCatalogFile("xxxsup.cat", &file), SVC_OK) << c.what;
    EXPECT_NE(file, 0u) << c.what;
    EXPECT_EQ(W32SimCallCount("CreateFileW") > opens, c.throughWindows) << c.what;
    uint64_t size = 0;
    EXPECT_EQ(OsdGetCatalogFileSize(file, &size), SVC_OK) << c.what;
    EXPECT_EQ(size, sizeof kCatalog - 1) << c.what;
    char bytes[32] = "";
    uint32_t done = 0;
    EXPECT_EQ(OsdReadCatalogFile(file, 3, 5, bytes, &done), SVC_OK) << c.what;
    EXPECT_EQ(std::string(bytes, done), "34567") << c.what;
    // At the end fewer come, and past it none.
    EXPECT_EQ(OsdReadCatalogFile(file, 12, 10, bytes, &done), SVC_OK) << c.what;
    EXPECT_EQ(std::string(bytes, done), "cdef") << c.what;
    EXPECT_EQ(OsdReadCatalogFile(file, 100, 10, bytes, &done), SVC_OK) << c.what;
    EXPECT_EQ(done, 0u) << c.what;
    uint64_t missing = 7;
    EXPECT_EQ(OsdOpenCatalogFile("missing.cat", &missing), SVC_CATALOG_OPEN) << c.what;
    EXPECT_EQ(missing, 0u) << c.what;
    OsdCloseCatalogFile(file);
  }
  // The catalog is closed: an open that shares nothing passes again.
  PrvSetResourceDirectory("C:\\res");
  uint64_t file = 0;
  ASSERT_EQ(OsdOpenCatalogFile("xxxsup.cat", &file), SVC_OK);
  EXPECT_EQ(CreateFileW(u"C:\\res\\xxxsup.cat", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
            INVALID_HANDLE_VALUE);
  OsdCloseCatalogFile(file);
  const HANDLE alone = CreateFileW(u"C:\\res\\xxxsup.cat", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(alone, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(alone));
}

// A failed read of a catalog opened through Windows is reported, not taken for its end.
TEST_F(CatalogFileTest, AFailedReadIsReported) {
  PrvSetResourceDirectory("C:\\res");
  uint64_t file = 0;
  ASSERT_EQ(OsdOpenCatalogFile("xxxsup.cat", &file), SVC_OK);
  W32SimFailCalls("ReadFile", 1, ERROR_ACCESS_DENIED);
  char bytes[8] = "";
  uint32_t done = 0;
  EXPECT_EQ(OsdReadCatalogFile(file, 0, 4, bytes, &done), SVC_SHORT_READ);
  W32SimFailCalls("ReadFile", 0, 0);
  EXPECT_EQ(OsdReadCatalogFile(file, 0, 4, bytes, &done), SVC_OK);
  EXPECT_EQ(std::string(bytes, done), "0123");
  OsdCloseCatalogFile(file);
}

}  // namespace
