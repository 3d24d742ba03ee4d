// Tests of the driver classes in-process: the descriptor a driver fills, the dispatch of the
// module's I/O commands to the virtual operations, the boundary that turns whatever a driver
// throws into a status, the kernel's instance-data callbacks and the translation of errors that
// name a driver.
#include "sup++/kdriver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver_int.h"
#include "kbase_fixture.h"
#include "sup++/kconnection.h"
#include "sup++/kinstance.h"
#include "sup/status.h"

namespace {

using kbase_fixture::RaisedBy;

constexpr uint32_t kType = 0x7010;
constexpr unsigned int kRaisedCode = 41;

// What an overridden operation does.
enum class Fault { kNone, kKError, kExhaustion, kForeign, kNonStandard };

[[noreturn]] void Throw(Fault fault) {
  switch (fault) {
    case Fault::kKError:
      KB_RAISE(KB::TRACE_SUP_EXC, kRaisedCode, "Test");
    case Fault::kExhaustion:
      throw std::bad_alloc();
    case Fault::kForeign:
      throw std::runtime_error("foreign failure");
    case Fault::kNone:
    case Fault::kNonStandard:
      break;
  }
  throw 7;
}

class CountedInstance : public KB::KInstance {
 public:
  explicit CountedInstance(int* alive) : KB::KInstance("CountedInstance"), alive_(alive) {
    ++*alive_;
  }
  ~CountedInstance() override { --*alive_; }

 private:
  int* alive_;
};

// Records every operation the dispatch reaches; `fault` makes Start (and the allocation) fail.
class RecordingDriver : public KB::KDriver {
 public:
  RecordingDriver()
      : KB::KDriver(KB::TRACE_SOFTBUS, "zqd", 0, kType, "zqd", "Recording driver", "$copyright1$",
                    "$copyright2$", "RecordingDriver") {}

  void PreRegister(KB::KInstance*) const override { calls.push_back("PreRegister"); }
  void PostRegister(KB::KInstance*, unsigned int status,
                    KB::KConnection const& connection) const override {
    calls.push_back("PostRegister " + std::to_string(status) + " " +
                    std::to_string(static_cast<unsigned long long>(connection)));
  }
  void Start(KB::KInstance*) const override {
    calls.push_back("Start");
    if (fault != Fault::kNone) Throw(fault);
  }
  void Stop(KB::KInstance*) const override { calls.push_back("Stop"); }
  void Detect() const override {
    calls.push_back("Detect");
    if (fault != Fault::kNone) Throw(fault);
  }
  KB::KInstance* AllocateInstance() const override {
    if (fault != Fault::kNone) Throw(fault);
    return new CountedInstance(&alive);
  }
  void ReleaseInstance(KB::KInstance* instance) const override {
    calls.push_back("ReleaseInstance");
    KDriver::ReleaseInstance(instance);
  }

  mutable std::vector<std::string> calls;
  mutable int alive = 0;
  Fault fault = Fault::kNone;
};

// Translates its own code and reads the error back while doing so.
class TranslatingDriver : public KB::KDriver {
 public:
  TranslatingDriver()
      : KB::KDriver(KB::TRACE_SOFTBUS, "zqe", 0, kType, "zqe", "Translating driver", "", "",
                    "TranslatingDriver") {}

  void MapError(KB::KErrorBase* error) const override {
    seen = error->GetCcode();
    if (error->GetOriginalCcode() == kRaisedCode) {
      error->SetCcode(SVC_DISK_SPACE_LOW);
      error->SetDescription("translated");
    }
  }

  mutable unsigned int seen = 0;
};

class KDriverTest : public kbase_fixture::ClassLayerTest {
 protected:
  void SetUp() override {
    ClassLayerTest::SetUp();
    if (HasFatalFailure()) return;
    driver_.reset(new RecordingDriver());
    plain_.reset(new KB::KDriver(KB::TRACE_SOFTBUS, "zqp", 0, kType, "zqp", "Plain driver", "", "",
                                 "KDriver"));
    instance_.reset(new KB::KInstance("KInstance"));
  }

  void TearDown() override {
    instance_.reset();
    plain_.reset();
    driver_.reset();
    ClassLayerTest::TearDown();
  }

  unsigned int Call(KB::KDriverBase const* driver, unsigned int command,
                    _tagVariant* arguments = nullptr) {
    return KB::KDriverBase::CallIoEntry(driver, *instance_, command, arguments);
  }

  _tagSYSMOD* Descriptor(KB::KDriverBase* driver) {
    return const_cast<_tagSYSMOD*>(driver->GetModule());
  }

  std::unique_ptr<RecordingDriver> driver_;
  std::unique_ptr<KB::KDriver> plain_;
  std::unique_ptr<KB::KInstance> instance_;
};

TEST_F(KDriverTest, TheDescriptorCarriesTheDriversTextsTypeAndCallbacks) {
  KB::KString name("zqx");
  auto driver =
      std::make_unique<KB::KDriver>(KB::TRACE_SOFTBUS, name, 0, 0x501, name, "Described driver",
                                    "$copyright1$", "$copyright2$", "KDriver");
  name = "changed";
  _tagSYSMOD const* module = driver->GetModule();
  EXPECT_EQ(module->moduleHandle, 0u);
  EXPECT_EQ(module->driverType, 0x501u);
  EXPECT_EQ(module->instanceDataSize, 0u);
  EXPECT_STREQ(module->shortName, "zqx");
  EXPECT_EQ(module->flags, 0u);
  EXPECT_STREQ(module->description, "Described driver");
  EXPECT_STREQ(module->notice1, "$copyright1$");
  EXPECT_STREQ(module->notice2, "$copyright2$");
  EXPECT_EQ(module->ioEntry, nullptr);
  EXPECT_EQ(module->allocateInstance, &KB::KDriverBase::AllocateInstanceData_BootStrap);
  EXPECT_EQ(module->releaseInstance, &KB::KDriverBase::ReleaseInstanceData_BootStrap);
  EXPECT_EQ(module->reserved, 0u);
  EXPECT_EQ(module->driverObject, driver.get());

  SVC_IO_ENTRY entry = [](_tagSYSINS*, uint32_t, SVC_VARIANT*) -> uint32_t { return 0; };
  driver->SetIoHandler(entry);
  EXPECT_EQ(module->ioEntry, entry);
  driver->SetIoHandler(nullptr);
  EXPECT_EQ(module->ioEntry, nullptr);
}

TEST_F(KDriverTest, EachIoCommandReachesItsOperation) {
  _tagVariant postRegister[2]{};
  postRegister[0].type = SVC_VT_STATUS;
  postRegister[0].value.u32 = 38;
  postRegister[1].type = SVC_VT_HANDLE;
  postRegister[1].value.handle = 0x1234;
  const struct {
    unsigned int command;
    _tagVariant* arguments;
    unsigned int status;
    std::vector<std::string> calls;
  } cases[] = {
      {IOCMD_START, nullptr, SVC_OK, {"Start"}},
      {IOCMD_STOP, nullptr, SVC_OK, {"Stop"}},
      {IOCMD_PRE_REGISTER, nullptr, SVC_OK, {"PreRegister"}},
      {IOCMD_POST_REGISTER, postRegister, SVC_OK, {"PostRegister 38 4660"}},
      {IOCMD_POST_REGISTER, nullptr, SVC_BAD_ARGUMENT, {}},
      {IOCMD_AUTODETECT, nullptr, SVC_OK, {"Detect"}},
      {IOCMD_CONFIGURATION, nullptr, SVC_NOT_HANDLED, {}},
      {0x2000001, nullptr, SVC_NOT_HANDLED, {}},
      {0, nullptr, SVC_NOT_HANDLED, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    driver_->calls.clear();
    EXPECT_EQ(Call(driver_.get(), c.command, c.arguments), c.status);
    EXPECT_EQ(driver_->calls, c.calls);
  }
}

TEST_F(KDriverTest, TheDefaultOperationsMarkTheLoadStateAndRefuseRegistration) {
  _tagSYSINS* record = *instance_;
  record->stateWord.store(INSTANCE_FLAG_ENABLED | INSTANCE_STARTING);
  EXPECT_EQ(Call(plain_.get(), IOCMD_START), SVC_OK);
  EXPECT_EQ(instance_->GetState(), INSTANCE_RUNNING);
  _tagVariant postRegister[2]{};
  EXPECT_EQ(Call(plain_.get(), IOCMD_PRE_REGISTER), SVC_NOT_HANDLED);
  EXPECT_EQ(Call(plain_.get(), IOCMD_POST_REGISTER, postRegister), SVC_NOT_HANDLED);
  EXPECT_EQ(Call(plain_.get(), IOCMD_AUTODETECT), SVC_OK);
  EXPECT_EQ(Call(plain_.get(), IOCMD_STOP), SVC_OK);
  EXPECT_EQ(instance_->GetState(), INSTANCE_STOPPED);
  EXPECT_NE(record->stateWord.load() & INSTANCE_FLAG_UPDATE_PENDING, 0u);
}

TEST_F(KDriverTest, NothingADriverThrowsLeavesTheIoEntry) {
  const struct {
    Fault fault;
    unsigned int status;
    bool criticalLine;
  } cases[] = {
      {Fault::kKError, kRaisedCode, false},
      {Fault::kExhaustion, SVC_NO_MEMORY, false},
      {Fault::kForeign, SVC_BAD_ARGUMENT, true},
      {Fault::kNonStandard, SVC_BAD_ARGUMENT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    driver_->fault = c.fault;
    for (unsigned int command : {IOCMD_START, IOCMD_AUTODETECT}) {
      Mark();
      EXPECT_EQ(Call(driver_.get(), command), c.status);
      EXPECT_EQ(Lines("IoEntry ended by an unexpected exception").size(), c.criticalLine ? 1u : 0u);
    }
  }
  EXPECT_EQ(Call(nullptr, IOCMD_START), SVC_NOT_HANDLED);
}

TEST_F(KDriverTest, TheBootstrapCallbacksMakeAndReleaseTheDriversInstances) {
  _tagSYSINS* record = nullptr;
  ASSERT_EQ(KB::KDriverBase::AllocateInstanceData_BootStrap(Descriptor(driver_.get()), &record),
            SVC_OK);
  ASSERT_NE(record, nullptr);
  KB::KInstance* object = KB::KInstance::FromRecord(record);
  EXPECT_NE(dynamic_cast<CountedInstance*>(object), nullptr);
  EXPECT_EQ(driver_->alive, 1);

  record->descriptor = Descriptor(driver_.get());
  EXPECT_EQ(KB::KDriverBase::ReleaseInstanceData_BootStrap(record), SVC_OK);
  EXPECT_EQ(driver_->calls, std::vector<std::string>{"ReleaseInstance"});
  EXPECT_EQ(driver_->alive, 0);
}

TEST_F(KDriverTest, AnInstanceTheKernelNeverFilledIsStillDeleted) {
  _tagSYSINS* record = nullptr;
  ASSERT_EQ(KB::KDriverBase::AllocateInstanceData_BootStrap(Descriptor(driver_.get()), &record),
            SVC_OK);
  ASSERT_EQ(record->descriptor, nullptr);
  EXPECT_EQ(KB::KDriverBase::ReleaseInstanceData_BootStrap(record), SVC_OK);
  EXPECT_EQ(driver_->alive, 0);
}

TEST_F(KDriverTest, AFailedAllocationGivesItsStatusAndNoRecord) {
  const struct {
    Fault fault;
    unsigned int status;
  } cases[] = {{Fault::kKError, kRaisedCode},
               {Fault::kExhaustion, SVC_NO_MEMORY},
               {Fault::kForeign, SVC_BAD_ARGUMENT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    driver_->fault = c.fault;
    _tagSYSINS* record = nullptr;
    EXPECT_EQ(KB::KDriverBase::AllocateInstanceData_BootStrap(Descriptor(driver_.get()), &record),
              c.status);
    EXPECT_EQ(record, nullptr);
  }
  _tagSYSMOD foreign{};
  _tagSYSINS* record = nullptr;
  EXPECT_EQ(KB::KDriverBase::AllocateInstanceData_BootStrap(&foreign, &record), SVC_BAD_ARGUMENT);
  EXPECT_EQ(driver_->alive, 0);
}

TEST_F(KDriverTest, AnErrorNamingADriverWithoutATranslationMapsAsOneWithout) {
  for (unsigned int code : {0u, 3u, 14u, 36u, 127u, 0xFFFFu}) {
    SCOPED_TRACE(code);
    KB::KError named(KB::TRACE_SUP_EXC, code, KB::KErrorBase::KB_ERROR, 1, "f", "g", plain_.get());
    KB::KError bare(KB::TRACE_SUP_EXC, code, KB::KErrorBase::KB_ERROR, 1, "f", "g", nullptr);
    EXPECT_EQ(named.GetCcode(), bare.GetCcode());
    EXPECT_STREQ(named.GetDescription(), bare.GetDescription());
    EXPECT_STREQ(named.what(), bare.what());
  }
}

TEST_F(KDriverTest, ADriverTranslatesTheCodesOfErrorsThatNameIt) {
  TranslatingDriver translating;
  KB::KError own(KB::TRACE_SUP_EXC, kRaisedCode, KB::KErrorBase::KB_ERROR, 1, "f", "g",
                 &translating);
  EXPECT_EQ(own.GetCcode(), SVC_DISK_SPACE_LOW);
  EXPECT_EQ(own.GetOriginalCcode(), kRaisedCode);
  EXPECT_STREQ(own.GetDescription(), "translated");
  // Reading the code back inside the translation saw the error's own mapping.
  EXPECT_EQ(translating.seen, kRaisedCode);

  KB::KError other(KB::TRACE_SUP_EXC, SVC_BAD_ARGUMENT, KB::KErrorBase::KB_ERROR, 1, "f", "g",
                   &translating);
  EXPECT_EQ(other.GetCcode(), SVC_BAD_ARGUMENT);
}

}  // namespace
