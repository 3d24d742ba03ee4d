// The Windows build's module loader over real module files on a world's volume, its raw memory
// and the kernel's atomic counters on it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver_int.h"
#include "memory_int.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "trace_int.h"
#include "w32sim/loader.h"
#include "world_fixture.h"

namespace {

namespace fs = std::filesystem;

class ModuleLoaderTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    volume_ = fs::path(directory_) / "c";
    fs::create_directories(volume_ / "bin");
    Write("drives", "[drives]\nC=c\n");
    Open({});
    PrvSetTraceSink(&Sink, this);
  }
  void TearDown() override {
    PrvSetTraceSink(nullptr, nullptr);
    EXPECT_EQ(W32SimLoadedModuleCount(), 0u);
    WorldFixture::TearDown();
  }
  static void Sink(uint32_t traceClass, const char* line, void* context) {
    auto* self = static_cast<ModuleLoaderTest*>(context);
    const std::lock_guard<std::mutex> lock(self->mutex_);
    if ((traceClass & ~TRACE_CONTINUATION) == TRACE_CRITICAL) self->critical_.emplace_back(line);
  }
  std::vector<std::string> Critical() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return critical_;
  }
  // Copies a built module file onto the volume as C:\bin\<name>.
  fs::path Install(const char* built, const std::string& name) {
    const fs::path target = volume_ / "bin" / name;
    fs::copy_file(built, target);
    return target;
  }
  // Whether this machine's loader still holds the library of that file.
  static bool StillLoaded(const fs::path& file) {
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return false;
    dlclose(library);
    return true;
  }

  fs::path volume_;
  std::mutex mutex_;
  std::vector<std::string> critical_;
};

TEST_F(ModuleLoaderTest, AModuleThatIsMissingOrNoLibraryOrNotAnsiIs40WithItsLine) {
  std::ofstream(volume_ / "bin" / "krwinzqt.dll") << "not a library";
  const struct {
    std::string path;
    const char* error;
  } cases[] = {
      {"C:\\bin\\krwinzqx.dll", "126"},
      {"C:\\bin\\KRWINZQT.DLL", "193"},
      {"C:\\bin\\krwin\xE4\xB8\xAD.dll", "123"},
      {(fs::path(directory_) / "none.dll").string(), "126"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OsdLoadModule(c.path.c_str()), SVC_MODULE_OPEN) << c.path;
    ASSERT_FALSE(Critical().empty()) << c.path;
    EXPECT_EQ(Critical().back(),
              "Msg: Failed to load library " + c.path + " Last error: " + c.error);
  }
  EXPECT_EQ(Critical().size(), 4u);
}

TEST_F(ModuleLoaderTest, AModuleWithoutLoadEntryIs41AndIsUnloadedAgain) {
  const fs::path file = Install(KR_WIN_MODULE_NO_ENTRY, "krwinzqn.dll");
  EXPECT_EQ(OsdLoadModule("C:\\bin\\krwinzqn.dll"), SVC_MODULE_NO_LOAD);
  EXPECT_EQ(Critical(),
            std::vector<std::string>{
                "Msg: Failed to get proc address of function _ModuleLoad Last error: 127"});
  EXPECT_FALSE(StillLoaded(file));
}

TEST_F(ModuleLoaderTest, ALoadEntrysRefusalIsTheStatusAndTheModuleIsUnloaded) {
  const fs::path file = Install(KR_WIN_MODULE_REFUSES, "krwinzqr.dll");
  // By its path on the volume, and by this machine's path as the kernel's program directory
  // still gives it.
  for (const std::string& path : {std::string("c:\\BIN\\krwinzqr.dll"), file.string()}) {
    EXPECT_EQ(OsdLoadModule(path.c_str()), 7u) << path;
    EXPECT_FALSE(StillLoaded(file)) << path;
    EXPECT_EQ(W32SimLoadedModuleCount(), 0u) << path;
  }
  EXPECT_TRUE(Critical().empty());
}

TEST_F(ModuleLoaderTest, TheUnloadRunsTheUnloadEntryAndFreesTheLibrary) {
  Install(KR_WIN_MODULE_REFUSES, "krwinzqr.dll");
  // A second hold keeps the library for the test to ask it how often it was unloaded.
  HMODULE held = LoadLibraryA("C:\\bin\\krwinzqr.dll");
  ASSERT_NE(held, nullptr);
  _tagSYSMOD descriptor{};
  descriptor.library = LoadLibraryA("C:\\bin\\krwinzqr.dll");
  ASSERT_EQ(descriptor.library, static_cast<void*>(held));
  EXPECT_EQ(OsdUnloadModule(&descriptor), SVC_OK);
  using Count = uint32_t();
  auto* unloads =
      reinterpret_cast<Count*>(reinterpret_cast<void (*)()>(GetProcAddress(held, "ModuleUnloads")));
  ASSERT_NE(unloads, nullptr);
  EXPECT_EQ(unloads(), 1u);
  EXPECT_EQ(W32SimLoadedModuleCount(), 1u);
  EXPECT_TRUE(FreeLibrary(held));
  // A record without a library: nothing to do.
  _tagSYSMOD empty{};
  EXPECT_EQ(OsdUnloadModule(&empty), SVC_OK);
}

using RawMemoryTest = WorldFixture;

TEST_F(RawMemoryTest, PageAlignedBlocksAreWholeZeroedPagesAndHeapBlocksAreZeroedToo) {
  Open({});
  const struct {
    uint32_t kind;
    uint64_t size;
    uint32_t alignment;
    uint32_t blocks;
  } cases[] = {{1, 1, 4096, 1}, {1, 10000, 4096, 1}, {0, 1, 8, 0}, {2, 100, 8, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    uint32_t alignment = 0;
    EXPECT_EQ(OsdGetMemoryAlignment(0, c.kind, &alignment), SVC_OK);
    EXPECT_EQ(alignment, c.alignment);
    void* block = nullptr;
    ASSERT_EQ(OsdAllocateMemory(c.size, c.kind, &block), SVC_OK);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % c.alignment, 0u);
    const auto* bytes = static_cast<const unsigned char*>(block);
    EXPECT_EQ(std::count(bytes, bytes + c.size, 0), static_cast<std::ptrdiff_t>(c.size));
    EXPECT_EQ(W32SimVirtualBlockCount(), c.blocks);
    EXPECT_EQ(OsdReleaseMemory(c.kind, block), SVC_OK);
    EXPECT_EQ(W32SimVirtualBlockCount(), 0u);
  }
  W32SimFailCalls("VirtualAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
  void* block = reinterpret_cast<void*>(1);
  EXPECT_EQ(OsdAllocateMemory(1, 1, &block), SVC_NO_MEMORY);
  EXPECT_EQ(block, nullptr);
}

TEST(AtomicCounterTest, ADecrementOfZeroGivesMinusOneAndConcurrentStepsAllCount) {
  uint32_t counter = 0;
  EXPECT_EQ(static_cast<int32_t>(SvcGetAtomicDec(&counter)), -1);
  EXPECT_EQ(static_cast<int32_t>(counter), -1);
  EXPECT_EQ(SvcGetAtomicInc(&counter), 0u);
  constexpr int kThreads = 4;
  constexpr int kSteps = 20000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&counter] {
      for (int step = 0; step < kSteps; ++step) {
        EXPECT_EQ(SvcAtomicInc(&counter), SVC_OK);
        EXPECT_EQ(SvcAtomicInc(&counter), SVC_OK);
        EXPECT_EQ(SvcAtomicDec(&counter), SVC_OK);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, static_cast<uint32_t>(kThreads * kSteps));
}

}  // namespace
