// Tests of modules: built-in modules by name, a library loaded once and shared by its users,
// unloaded with the last release, the fallback module for libraries that cannot be loaded,
// the loader's refusal of bare names, the module manager held by each of its starts, and the
// process's fatal error.
#include "sup/module.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "driver_fixture.h"
#include "handle_int.h"
#include "sup/handle.h"
#include "sup/status.h"

namespace {

using driver_fixture::DriverTest;
using driver_fixture::fs::path;

uint32_t ModuleHandles() {
  uint32_t count = 0;
  EXPECT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_MODULE, &count), SVC_OK);
  return count;
}

// The module of the kernel's support instance, which holds it while the kernel runs.
SVC_HANDLE SupportModule() {
  PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> support(SvcGetGlobalDataEx()->supInstance);
  EXPECT_EQ(support.status(), SVC_OK);
  return support.status() == SVC_OK ? support->module : 0;
}

class ModuleTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    StartModules();
    kernelModules_ = ModuleHandles();
    ASSERT_EQ(kernelModules_, 1u) << "the support instance's module";
    events_.Clear();  // the support instance's module came in with the start
  }

  uint32_t kernelModules_ = 0;  // loaded by the kernel's start itself
};

struct BuiltInCase {
  const char* name;
  const char* shortName;
  uint32_t driverType;
  uint32_t flags;
  bool held;  // loaded already, for the support instance
};

TEST_F(ModuleTest, BuiltInModulesAreFoundWithoutRegardToCaseAndNeedNoLibrary) {
  const BuiltInCase cases[] = {
      {"sup", "sup", DRIVER_TYPE_SUPPORT, MODULE_FLAG_BUILT_IN, true},
      {"SUP", "sup", DRIVER_TYPE_SUPPORT, MODULE_FLAG_BUILT_IN, true},
      {"Unk", "unk", DRIVER_TYPE_UNKNOWN, MODULE_FLAG_BUILT_IN | MODULE_FLAG_REENTRANT, false},
  };
  for (const BuiltInCase& c : cases) {
    SCOPED_TRACE(c.name);
    events_.Clear();
    SVC_HANDLE handle = 0;
    _tagSYSMOD* descriptor = nullptr;
    ASSERT_EQ(SvcAllocateModule(c.name, &handle, &descriptor), SVC_OK);
    ASSERT_NE(descriptor, nullptr);
    EXPECT_STREQ(descriptor->shortName, c.shortName);
    EXPECT_EQ(descriptor->driverType, c.driverType);
    EXPECT_EQ(descriptor->flags, c.flags);
    EXPECT_EQ(descriptor->library, nullptr);
    EXPECT_EQ(descriptor->moduleHandle, handle);
    if (c.held) {
      EXPECT_EQ(handle, SupportModule());
      EXPECT_TRUE(events_.Of(SVC_EVENT_MODULE_LOADED).empty());
      EXPECT_EQ(Lines(std::string("Mod: Driver ") + c.name + " is already loaded, reusing module",
                      TRACE_MODULE)
                    .size(),
                1u);
    } else {
      ASSERT_EQ(events_.Of(SVC_EVENT_MODULE_LOADED).size(), 1u);
      EXPECT_EQ(events_.Of(SVC_EVENT_MODULE_LOADED)[0].handle, handle);
    }
    ASSERT_EQ(SvcReleaseModule(handle, &descriptor), SVC_OK);
    EXPECT_EQ(descriptor, nullptr);
    std::vector<std::string> unloaded;
    if (!c.held) unloaded.push_back("6:" + std::string(c.shortName));
    EXPECT_EQ(events_.Names({SVC_EVENT_MODULE_UNLOADED}), unloaded);
    EXPECT_EQ(ModuleHandles(), kernelModules_);
  }
}

TEST_F(ModuleTest, ALibraryIsLoadedOnceSharedAndUnloadedWithTheLastRelease) {
  SVC_HANDLE first = 0;
  SVC_HANDLE second = 0;
  _tagSYSMOD* firstDescriptor = nullptr;
  _tagSYSMOD* secondDescriptor = nullptr;
  ASSERT_EQ(SvcAllocateModule("zqt", &first, &firstDescriptor), SVC_OK);
  ASSERT_EQ(SvcAllocateModule("ZQT", &second, &secondDescriptor), SVC_OK);
  EXPECT_EQ(first, second);
  EXPECT_EQ(firstDescriptor, secondDescriptor);
  EXPECT_STREQ(firstDescriptor->shortName, "zqt");
  EXPECT_NE(firstDescriptor->library, nullptr);
  EXPECT_EQ(firstDescriptor->flags & MODULE_FLAG_BUILT_IN, 0u);
  EXPECT_EQ(events_.Of(SVC_EVENT_MODULE_LOADED).size(), 1u);
  EXPECT_EQ(Lines("Mod: Driver zqt has been loaded", TRACE_MODULE).size(), 1u);
  EXPECT_EQ(Lines("Mod: Driver ZQT is already loaded, reusing module", TRACE_MODULE).size(), 1u);

  ASSERT_EQ(SvcReleaseModule(first, &firstDescriptor), SVC_OK);
  EXPECT_EQ(Lines("Mod: Driver zqt is still in use, remaining loaded", TRACE_MODULE).size(), 1u);
  EXPECT_TRUE(events_.Of(SVC_EVENT_MODULE_UNLOADED).empty());
  EXPECT_EQ(ModuleHandles(), kernelModules_ + 1);

  ASSERT_EQ(SvcReleaseModule(second, &secondDescriptor), SVC_OK);
  EXPECT_EQ(events_.Names({SVC_EVENT_MODULE_UNLOADED}), std::vector<std::string>{"6:zqt"});
  EXPECT_EQ(Lines("Mod: Driver zqt has been unloaded", TRACE_MODULE).size(), 1u);
  EXPECT_EQ(ModuleHandles(), kernelModules_);
  EXPECT_EQ(SvcReleaseModule(second, &secondDescriptor), SVC_INVALID_HANDLE);

  // Unloaded means loaded again by the next allocation.
  SVC_HANDLE again = 0;
  _tagSYSMOD* againDescriptor = nullptr;
  ASSERT_EQ(SvcAllocateModule("zqt", &again, &againDescriptor), SVC_OK);
  EXPECT_NE(again, first);
  EXPECT_EQ(events_.Of(SVC_EVENT_MODULE_LOADED).size(), 2u);
  ASSERT_EQ(SvcReleaseModule(again, &againDescriptor), SVC_OK);
}

struct FallbackCase {
  const char* name;
  const char* statusLine;  // the second critical line
};

TEST_F(ModuleTest, ALibraryThatCannotBeLoadedGivesTheFallbackModule) {
  std::ofstream(ProgramDirectory() / "libkrlinzqg.so") << "not a shared library";
  const FallbackCase cases[] = {
      {"zzz", "Ins: Status 40: "},  // no library file
      {"zqg", "Ins: Status 40: "},  // a file the loader cannot open
      {"zqb", "Ins: Status 41: "},  // no load entry
      {"zqs", "Ins: Status 41: "},  // a load entry that registers nothing
      {"zqr", "Ins: Status 99: "},  // a load entry that registers and then refuses
  };
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    size_t statusLines = Lines(c.statusLine, TRACE_CRITICAL).size();
    SVC_HANDLE handle = 0;
    _tagSYSMOD* descriptor = nullptr;
    ASSERT_EQ(SvcAllocateModule(c.name, &handle, &descriptor), SVC_OK);
    EXPECT_STREQ(descriptor->shortName, "unk");
    EXPECT_EQ(ModuleHandles(), kernelModules_ + 1);
    EXPECT_EQ(
        Lines(std::string("Ins: Driver ") + c.name + " could not be loaded", TRACE_CRITICAL).size(),
        1u);
    EXPECT_EQ(Lines(c.statusLine, TRACE_CRITICAL).size(), statusLines + 1);
    ASSERT_EQ(SvcReleaseModule(handle, &descriptor), SVC_OK);
    EXPECT_EQ(ModuleHandles(), kernelModules_);
  }
}

TEST_F(ModuleTest, TheLibraryComesFromTheNamesDirectoryOrFromBeneathTheProgramDirectory) {
  path elsewhere = tree_.path() / "elsewhere";
  path beneath = ProgramDirectory() / "sub";
  for (const path& directory : {elsewhere, beneath}) {
    driver_fixture::fs::create_directories(directory);
    driver_fixture::fs::copy_file(ProgramDirectory() / "libkrlinzqt.so",
                                  directory / "libkrlinzqs.so");
  }
  driver_fixture::fs::copy_file(ProgramDirectory() / "libkrlinzqt.so",
                                elsewhere / "libkrlinzqx.so");
  struct Case {
    std::string name;
    const char* shortName;
  } cases[] = {
      {(elsewhere / "zqx").string(), "zqt"},  // the copy registers itself as "zqt"
      {"sub/zqs", "zqt"},                     // not the program directory's misbehaving zqs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SVC_HANDLE handle = 0;
    _tagSYSMOD* descriptor = nullptr;
    ASSERT_EQ(SvcAllocateModule(c.name.c_str(), &handle, &descriptor), SVC_OK);
    EXPECT_STREQ(descriptor->shortName, c.shortName);
    EXPECT_NE(descriptor->library, nullptr);
    ASSERT_EQ(SvcReleaseModule(handle, &descriptor), SVC_OK);
  }
}

TEST_F(ModuleTest, TheLoaderOpensOnlyFullPaths) {
  EXPECT_EQ(OsdLoadModule("libkrlinzqt.so"), SVC_MODULE_OPEN);
  EXPECT_EQ(OsdLoadModule("./libkrlinzqt.so"), SVC_MODULE_OPEN);
  EXPECT_EQ(ModuleHandles(), kernelModules_);
}

TEST_F(ModuleTest, RegistrationRefusesDescriptorsWithoutNameOrRegisteredAlready) {
  _tagSYSMOD unnamed{};
  EXPECT_EQ(SvcRegisterModule(&unnamed), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcRegisterModule(nullptr), SVC_BAD_ARGUMENT);
  _tagSYSMOD named{};
  named.shortName = "zqq";
  ASSERT_EQ(SvcRegisterModule(&named), SVC_OK);
  EXPECT_NE(named.moduleHandle, 0u);
  EXPECT_EQ(SvcRegisterModule(&named), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcDeregisterModule(&named), SVC_OK);
  EXPECT_EQ(named.moduleHandle, 0u);
  EXPECT_EQ(ModuleHandles(), kernelModules_);
}

TEST_F(ModuleTest, TheModuleManagerRunsWhileAnyOfItsStartsHoldsIt) {
  StopModules();  // the system manager's start still holds it
  SVC_HANDLE handle = 0;
  _tagSYSMOD* descriptor = nullptr;
  ASSERT_EQ(SvcAllocateModule("unk", &handle, &descriptor), SVC_OK);
  ASSERT_EQ(SvcReleaseModule(handle, &descriptor), SVC_OK);
  ASSERT_EQ(SvcDeinitialize(driver_fixture::kKernelFlags), SVC_OK);
  EXPECT_EQ(SvcAllocateModule("unk", &handle, &descriptor), SVC_NOT_HANDLED)
      << "the system manager's stop must give the module manager up";
}

// A kernel without the system manager, so that only the test starts the module manager.
class ModuleManagerTest : public DriverTest {};

TEST_F(ModuleManagerTest, WithoutTheModuleManagerNothingIsLoaded) {
  ASSERT_EQ(Start(SVC_START_BASIC_SERVICES), SVC_OK);
  ASSERT_EQ(SupportInstance(), 0u);
  SVC_HANDLE handle = 0;
  _tagSYSMOD* descriptor = nullptr;
  EXPECT_EQ(SvcAllocateModule("unk", &handle, &descriptor), SVC_NOT_HANDLED);
  EXPECT_EQ(ModuleHandles(), 0u);

  ASSERT_EQ(PrvInitModuleManager(), SVC_OK);
  modulesStarted_ = true;
  ASSERT_EQ(SvcAllocateModule("unk", &handle, &descriptor), SVC_OK);
  ASSERT_EQ(SvcReleaseModule(handle, &descriptor), SVC_OK);
  StopModules();
  EXPECT_EQ(SvcAllocateModule("unk", &handle, &descriptor), SVC_NOT_HANDLED);
}

TEST_F(ModuleTest, AFatalErrorStaysUntilAnotherReplacesIt) {
  EXPECT_EQ(SvcGetFatalError(), SVC_OK);
  const struct {
    uint32_t set;
    uint32_t after;
  } steps[] = {{SVC_TIMEOUT, SVC_TIMEOUT}, {SVC_OK, SVC_TIMEOUT}, {SVC_NO_MEMORY, SVC_NO_MEMORY}};
  for (const auto& step : steps) {
    EXPECT_EQ(SvcSetFatalError(step.set), SVC_OK);
    EXPECT_EQ(SvcGetFatalError(), step.after);
  }
}

}  // namespace
