// Tests of the driver frame over two modules of the test's own, one with a base class and one
// without: the start and stop sequences, the catalog each started instance holds, load state 0
// after every stop, exceptions kept inside the handler, the probe without an instance, and
// codes deferred to the base class.
#include "drvframe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>

#include "crsfixture.h"
#include "sup/handle.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

// Plays both sides of the driver frame: the tests act through the kernel's instance calls, and
// stub callbacks take their answers from one shared Behaviour and count their calls there. A
// command enters at a module's entry function, which passes it with its module to DrvIoCommand; a
// code that gets as far as Serve is answered, ends in an exception or is deferred to the base. The
// fixture points g_behaviour at its own Behaviour before it loads the modules, and clears it after
// they are unloaded.
constexpr uint32_t kGroup = 0x20;
// The upper half is kGroup (0x200001 >> 16 = 0x20), so the lookup depends on that group's catalog
// being loaded.
constexpr uint32_t kCatalogText = 0x200001;
constexpr uint32_t kOwnCode = 0x3000101;
constexpr uint32_t kBaseCode = 0x3000102;
constexpr uint32_t kOutOfMemoryCode = 0x3000103;
constexpr uint32_t kThrowingCode = 0x3000104;
// No other stub returns 77, so a caller that sees it has the base's own answer, passed on
// unchanged.
constexpr uint32_t kBaseAnswer = 77;
constexpr uint32_t kDriveFault = 4021;

// The statuses and the flag are set by a test before the call they shape; the counters keep adding
// up until a test resets them. Each test has a new fixture object and so starts from these
// defaults.
struct Behaviour {
  std::atomic<uint32_t> baseStart{SVC_OK};
  std::atomic<uint32_t> baseStop{SVC_OK};
  std::atomic<uint32_t> moduleStart{SVC_OK};
  std::atomic<bool> releaseThrows{false};
  std::atomic<uint32_t> baseStarts{0};
  std::atomic<uint32_t> baseStops{0};
  std::atomic<uint32_t> moduleStarts{0};
  std::atomic<uint32_t> releases{0};
  std::atomic<uint32_t> serves{0};
};

// The stubs use this pointer without a check, so it must be set before any command can reach them.
Behaviour* g_behaviour = nullptr;

uint32_t Base(_tagSYSINS*, uint32_t code, SVC_VARIANT*) {
  switch (code) {
    case IOCMD_START:
      ++g_behaviour->baseStarts;
      return g_behaviour->baseStart;
    case IOCMD_STOP:
      ++g_behaviour->baseStops;
      return g_behaviour->baseStop;
    case kBaseCode:
      return kBaseAnswer;
    default:
      return SVC_NOT_HANDLED;
  }
}

constexpr uint32_t kThrow = 0xFFFFFFFF;  // a module start that throws

// Counts before it throws or returns, so a failed start counts as an attempt too. kThrow is caught
// here and never returned as a status.
uint32_t ModuleStart(_tagSYSINS*) {
  ++g_behaviour->moduleStarts;
  if (g_behaviour->moduleStart == kThrow) throw std::runtime_error("start");
  return g_behaviour->moduleStart;
}

void Release(_tagSYSINS*) {
  ++g_behaviour->releases;
  if (g_behaviour->releaseThrows) throw std::runtime_error("release");
}

// Declared ahead because the module tables name Serve, and Serve needs the function that returns
// its table.
DRV_MODULE* WithBase();
DRV_MODULE* WithoutBase();

// The module function is a template argument, so each module gets a Serve of its own with the
// plain callback signature, and DrvDefer is given the right module.
template <DRV_MODULE* (*Module)()>
uint32_t Serve(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  ++g_behaviour->serves;
  switch (code) {
    case kOwnCode:
      return SVC_OK;
    case kOutOfMemoryCode:
      throw std::bad_alloc();
    case kThrowingCode:
      throw std::runtime_error("serve");
    default:
      return DrvDefer(Module(), instance, code, arguments);
  }
}

uint32_t EntryWithBase(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return DrvIoCommand(WithBase(), instance, code, arguments);
}

uint32_t EntryWithoutBase(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return DrvIoCommand(WithoutBase(), instance, code, arguments);
}

// The instance size counts 64 bytes besides the kernel's record and the frame's part, and the
// field after the descriptor repeats that 64, so the two change together; drvbare has none in
// either place.
DRV_MODULE g_withBase = {
    {0, 0x251, SVC_INSTANCE_RECORD_BYTES + 64 + DRV_FRAME_BYTES, "drvbased", MODULE_FLAG_REENTRANT,
     "Frame test driver", "", "", EntryWithBase, nullptr, nullptr, 0, nullptr, nullptr},
    64,
    kGroup,
    "xxxdcs",
    0,
    SVC_OK,
    Base,
    ModuleStart,
    Release,
    Serve<WithBase>,
};

// With no base, start or release callback, this module shows that the frame works when all three
// are null.
DRV_MODULE g_withoutBase = {
    {0, 0x504, SVC_INSTANCE_RECORD_BYTES + DRV_FRAME_BYTES, "drvbare", MODULE_FLAG_REENTRANT,
     "Frame test formatter", "", "", EntryWithoutBase, nullptr, nullptr, 0, nullptr, nullptr},
    0,
    kGroup,
    "xxxdcs",
    0,
    SVC_NOT_HANDLED,
    nullptr,
    nullptr,
    nullptr,
    Serve<WithoutBase>,
};

DRV_MODULE* WithBase() {
  return &g_withBase;
}

DRV_MODULE* WithoutBase() {
  return &g_withoutBase;
}

class DriverFrameTest : public crs_fixture::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // setup would go on with a half-made fixture.
    if (HasFatalFailure()) return;
    g_behaviour = &behaviour_;
    std::filesystem::copy_file(
        catalog_fixture::ProgramDirectory() / "krxxxdcs.msg",
        install_fixture::ProgramDirectory(tree_.path()) / "resource" / "krxxxdcs.msg");
    for (DRV_MODULE* module : {WithBase(), WithoutBase()}) {
      ASSERT_EQ(DrvLoadModule(module), SVC_OK);
      // DrvLoadModule answers 0 even when the registration fails; only a nonzero handle shows that
      // it worked.
      ASSERT_NE(module->descriptor.moduleHandle, 0u);
      ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, module->descriptor.moduleHandle), SVC_OK);
    }
  }

  void TearDown() override {
    // Instances go before their modules are unloaded, and g_behaviour is cleared last, so a stub
    // called on the way still finds its Behaviour.
    for (SVC_HANDLE instance : instances_) SUP_IGNORE_STATUS(SvcReleaseInstance(instance));
    for (DRV_MODULE* module : {WithBase(), WithoutBase()}) {
      EXPECT_EQ(DrvUnloadModule(module), SVC_OK);
      EXPECT_EQ(module->descriptor.moduleHandle, 0u);
    }
    g_behaviour = nullptr;
    KernelTest::TearDown();
  }

  SVC_HANDLE Allocate(const char* module, const char* name) {
    SVC_HANDLE instance = 0;
    EXPECT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, module, name, &instance), SVC_OK);
    if (instance != 0) instances_.push_back(instance);
    return instance;
  }

  // A failed lookup leaves 0xDEAD, which cannot be mistaken for the stopped state 0. The pointer
  // taken here is put back even when the facts cannot be read.
  static uint32_t LoadState(SVC_HANDLE instance) {
    uint32_t state = 0xDEAD;
    void* object = nullptr;
    if (SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, instance, &object) != SVC_OK) {
      return state;
    }
    SVC_INSTANCE_FACTS facts{};
    if (SvcGetInstanceFacts(static_cast<_tagSYSINS*>(object), &facts) == SVC_OK) {
      state = facts.state & INSTANCE_LOAD_STATE_MASK;
    }
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, instance, &object));
    return state;
  }

  static bool CatalogLoaded() {
    // Compared as a std::string, so by content and not by address.
    return std::string(SvcGetMessagePtr(kCatalogText)) != MSG_MARKER_BAD_GROUP;
  }

  Behaviour behaviour_;
  std::vector<SVC_HANDLE> instances_;
};

TEST_F(DriverFrameTest, AStartThatFailsAnywhereEndsStoppedWithTheCatalogGivenBack) {
  struct Case {
    const char* name;
    uint32_t baseStart;
    uint32_t moduleStart;
    uint32_t status;
    uint32_t moduleStarts;
    uint32_t state;
  };
  // When the base fails, the module's start is not run (0), yet its release is: a release must
  // cope with a start that never happened.
  const Case cases[] = {
      {"both start", SVC_OK, SVC_OK, SVC_OK, 1, INSTANCE_RUNNING},
      {"base fails", kDriveFault, SVC_OK, kDriveFault, 0, INSTANCE_STOPPED},
      {"module fails", SVC_OK, SVC_NO_MEMORY, SVC_NO_MEMORY, 1, INSTANCE_STOPPED},
      {"module throws", SVC_OK, kThrow, SVC_BAD_ARGUMENT, 1, INSTANCE_STOPPED},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    behaviour_.baseStart = c.baseStart;
    behaviour_.moduleStart = c.moduleStart;
    behaviour_.baseStops = 0;
    behaviour_.releases = 0;
    behaviour_.moduleStarts = 0;
    // Earlier instances stay allocated until TearDown, so each case takes a new name.
    const SVC_HANDLE instance = Allocate("drvbased", ("frame " + std::to_string(++n)).c_str());
    EXPECT_EQ(SvcStartInstance(instance, 0), c.status);
    EXPECT_EQ(LoadState(instance), c.state);
    EXPECT_EQ(behaviour_.moduleStarts.load(), c.moduleStarts);
    const bool failed = c.status != SVC_OK;
    // A failed start runs the whole stop sequence: base stop, the module's release, catalog.
    EXPECT_EQ(behaviour_.baseStops.load(), failed ? 1u : 0u);
    EXPECT_EQ(behaviour_.releases.load(), failed ? 1u : 0u);
    EXPECT_EQ(CatalogLoaded(), !failed);
    // Stopping again after a failed start answers 0 and changes nothing.
    EXPECT_EQ(SvcStopInstance(instance), SVC_OK);
    EXPECT_EQ(LoadState(instance), INSTANCE_STOPPED);
    EXPECT_FALSE(CatalogLoaded());
  }
}

TEST_F(DriverFrameTest, EachStartedInstanceHoldsTheCatalogUntilItsOwnStop) {
  const SVC_HANDLE first = Allocate("drvbased", "first");
  const SVC_HANDLE second = Allocate("drvbased", "second");
  ASSERT_EQ(SvcStartInstance(first, 0), SVC_OK);
  ASSERT_EQ(SvcStartInstance(second, 0), SVC_OK);
  EXPECT_EQ(SvcStopInstance(first), SVC_OK);
  // The first stop gives back only its own hold; the text still resolves through the second
  // instance.
  EXPECT_TRUE(CatalogLoaded());
  EXPECT_EQ(LoadState(second), INSTANCE_RUNNING);
  EXPECT_EQ(SvcStopInstance(second), SVC_OK);
  EXPECT_FALSE(CatalogLoaded());
}

TEST_F(DriverFrameTest, AStopReturnsTheBaseStatusAndEndsInState0EvenWhenItThrows) {
  struct Case {
    const char* name;
    uint32_t baseStop;
    bool releaseThrows;
    uint32_t status;
  };
  const Case cases[] = {
      {"base stop fails", kDriveFault, false, kDriveFault},
      {"release throws", SVC_OK, true, SVC_BAD_ARGUMENT},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SVC_HANDLE instance = Allocate("drvbased", ("stop " + std::to_string(++n)).c_str());
    // Clears what the previous case left, so the start succeeds and the faults set after it meet
    // only the stop.
    behaviour_.baseStop = SVC_OK;
    behaviour_.releaseThrows = false;
    ASSERT_EQ(SvcStartInstance(instance, 0), SVC_OK);
    behaviour_.baseStop = c.baseStop;
    behaviour_.releaseThrows = c.releaseThrows;
    EXPECT_EQ(SvcStopInstance(instance), c.status);
    EXPECT_EQ(LoadState(instance), INSTANCE_STOPPED);
    EXPECT_FALSE(CatalogLoaded());
  }
  behaviour_.releaseThrows = false;
  // Exactly one line: a base stop that returns 4021 is a plain status, and only the throwing
  // release is traced.
  EXPECT_EQ(TraceLinesHolding("Drv: drvbased: I/O command 01000003 ended by an exception"), 1u);
}

TEST_F(DriverFrameTest, ExceptionsStayInsideTheHandler) {
  const SVC_HANDLE instance = Allocate("drvbased", "throwing");
  ASSERT_EQ(SvcStartInstance(instance, 0), SVC_OK);
  EXPECT_EQ(SvcCallDriverByHandle(instance, kOutOfMemoryCode, nullptr), SVC_NO_MEMORY);
  // Running out of memory is answered without a trace line; this is checked before the next call,
  // which does write one.
  EXPECT_EQ(TraceLinesHolding("ended by an exception"), 0u);
  EXPECT_EQ(SvcCallDriverByHandle(instance, kThrowingCode, nullptr), SVC_BAD_ARGUMENT);
  const auto lines = trace_.Matching("Drv: drvbased: I/O command 03000104 ended by an exception");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].traceClass, uint32_t{TRACE_CRITICAL});
  EXPECT_EQ(LoadState(instance), INSTANCE_RUNNING);
}

TEST_F(DriverFrameTest, CodesTheModuleDoesNotServeGoToItsBaseOrAnswer3) {
  struct Case {
    const char* module;
    uint32_t code;
    uint32_t status;
  };
  // 0x3000199 is known to neither Serve nor Base, so it passes through both and comes back as 3.
  // kBaseCode gives 77 on drvbased but 3 on drvbare, which has no base to ask.
  const Case cases[] = {
      {"drvbased", kOwnCode, SVC_OK},           {"drvbased", kBaseCode, kBaseAnswer},
      {"drvbased", 0x3000199, SVC_NOT_HANDLED}, {"drvbare", kOwnCode, SVC_OK},
      {"drvbare", kBaseCode, SVC_NOT_HANDLED},
  };
  const SVC_HANDLE based = Allocate("drvbased", "based");
  const SVC_HANDLE bare = Allocate("drvbare", "bare");
  ASSERT_EQ(SvcStartInstance(based, 0), SVC_OK);
  ASSERT_EQ(SvcStartInstance(bare, 0), SVC_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.module << " " << std::hex << c.code);
    EXPECT_EQ(
        SvcCallDriverByHandle(std::string(c.module) == "drvbare" ? bare : based, c.code, nullptr),
        c.status);
  }
}

TEST_F(DriverFrameTest, TheProbeIsAnsweredWithoutAnInstance) {
  behaviour_.serves = 0;
  // The entry is called directly with a null instance. The answers equal the status each module
  // table holds just before its callbacks, and the serve count below stays 0.
  EXPECT_EQ(EntryWithBase(nullptr, IOCMD_AUTODETECT, nullptr), SVC_OK);
  EXPECT_EQ(EntryWithoutBase(nullptr, IOCMD_AUTODETECT, nullptr), SVC_NOT_HANDLED);
  // No other code reaches the module or its base without an instance.
  EXPECT_EQ(EntryWithBase(nullptr, kBaseCode, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(behaviour_.serves.load(), 0u);
  EXPECT_EQ(behaviour_.baseStarts.load(), 0u);
}

TEST_F(DriverFrameTest, LoadingAnswers0EvenWhenTheRegistrationFails) {
  // Registered already by the fixture: the kernel refuses a second registration.
  const SVC_HANDLE handle = WithBase()->descriptor.moduleHandle;
  EXPECT_NE(SvcRegisterModule(&WithBase()->descriptor), SVC_OK);
  EXPECT_EQ(DrvLoadModule(WithBase()), SVC_OK);
  // The failed second registration must leave the first handle in place, since TearDown still
  // unloads the module.
  EXPECT_EQ(WithBase()->descriptor.moduleHandle, handle);
}

}  // namespace
