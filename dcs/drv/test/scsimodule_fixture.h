// The fixture of the SCSI driver modules' tests: the module in this process over the device
// controller's classes, its instance bound through a stand-in controller port ("Port <n>")
// to a simulated SCSI target, and the device commands as the device controller sends them.
// A test may put more targets behind more ports (for a changer's drives) before the start.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crsfixture.h"
#include "dcs/devclass.h"
#include "dcs/record.h"
#include "dcs/scsi.h"
#include "dcsx_int.h"
#include "dcsxalloc_int.h"
#include "drvframe.h"
#include "memdrive.h"
#include "refusing_catalog.h"
#include "scsisim.h"
#include "simport.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "thread_int.h"

namespace scsi_module {

using simport::g_port;
using simport::g_targets;

// What the fixture starts: the module, its catalog file, and the instance under test with
// the profile it starts with.
struct Module {
  DRV_MODULE* module;
  const char* catalog;  // "krxxx<name>.msg"
  const char* profile;  // the instance's profile file in the config folder
  const char* instance;
  // The instances belong to a running device controller instance (with a catalog that refuses
  // every call), as a loader and the drives it binds must.
  bool underController = false;
};

class ModuleTest : public crs_fixture::KernelTest {
 protected:
  explicit ModuleTest(Module module) : module_(module) {}

  // The target behind "Port 0".
  virtual scsisim::Target& Device() = 0;
  // Before the instance starts: media in, more ports, more profile lines.
  virtual void Prepare() {}
  // The instance profile's lines below its bind settings.
  virtual std::string ProfileLines() { return ""; }

  void SetUp() override {
    KernelTest::SetUp();
    if (HasFatalFailure()) return;
    g_targets = {&Device()};
    PrvSetKernelSleep(NoDelay, nullptr);
    const auto resource = install_fixture::ProgramDirectory(tree_.path()) / "resource";
    for (const char* catalog : {"krxxxdcs.msg", module_.catalog}) {
      std::filesystem::copy_file(catalog_fixture::ProgramDirectory() / catalog, resource / catalog);
    }
    config_ = install_fixture::ConfigDirectory(tree_.path());
    std::ofstream(config_ / "krdevices.ini") << "";
    ASSERT_EQ(memdrive::RegisterInProcess(&g_port), SVC_OK);
    ASSERT_EQ(memdrive::RegisterInProcess(&module_.module->descriptor), SVC_OK);
    if (module_.underController) {
      ASSERT_NO_FATAL_FAILURE(StartController());
    }
    ASSERT_NO_FATAL_FAILURE(StartPort());
    ASSERT_NO_FATAL_FAILURE(Prepare());
    std::ofstream(config_ / module_.profile) << "[]\nbind=Port 0\nadapter=1\n" << ProfileLines();
    ASSERT_EQ(SvcCreateProfile(PATH_MAP_CONFIG, module_.profile, nullptr, &profile_), SVC_OK);
    ASSERT_EQ(SvcAllocateInstance(controller_, INSTANCE_ANY, module_.module->descriptor.shortName,
                                  module_.instance, &instance_),
              SVC_OK);
    ASSERT_EQ(SvcStartInstance(instance_, profile_), SVC_OK);
    void* object = nullptr;
    ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, instance_, &object), SVC_OK);
    record_ = static_cast<_tagSYSINS*>(object);
    SVC_INSTANCE_FACTS facts{};
    ASSERT_EQ(SvcGetInstanceFacts(record_, &facts), SVC_OK);
    data_ = facts.data;
    device_ = static_cast<_tagDCSDEV*>(facts.data);
  }

  void TearDown() override {
    if (record_ != nullptr) {
      void* object = record_;
      SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, instance_, &object));
    }
    if (instance_ != 0) SUP_IGNORE_STATUS(SvcReleaseInstance(instance_));
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
      SUP_IGNORE_STATUS(SvcReleaseInstance(*it));
    }
    if (profile_ != 0) SUP_IGNORE_STATUS(SvcCloseProfile(profile_));
    if (controller_ != 0) {
      SUP_IGNORE_STATUS(SvcStopInstance(controller_));
      SUP_IGNORE_STATUS(SvcReleaseInstance(controller_));
      PrvDcsSetCatalogCalls(nullptr);
    }
    if (PrvDcsModuleInfo()->moduleHandle != 0) {
      SUP_IGNORE_STATUS(SvcDeregisterModule(PrvDcsModuleInfo()));
    }
    for (_tagSYSMOD* module : registered_) {
      if (module->moduleHandle != 0) SUP_IGNORE_STATUS(SvcDeregisterModule(module));
    }
    for (_tagSYSMOD* module : {&module_.module->descriptor, &g_port}) {
      if (module->moduleHandle != 0) SUP_IGNORE_STATUS(SvcDeregisterModule(module));
    }
    PrvSetKernelSleep(nullptr, nullptr);
    g_targets.clear();
    KernelTest::TearDown();
  }

  // Another target behind the next port; its number.
  uint32_t AddPort(scsisim::Target& target) {
    g_targets.push_back(&target);
    const uint32_t port = static_cast<uint32_t>(g_targets.size() - 1);
    StartPort();
    return port;
  }

  // Another module's instance (the module registered and its catalog in place on first use),
  // started with a profile that binds it to the port (and holds `lines` besides); released at
  // the end of the test, after the instance under test.
  SVC_HANDLE StartOther(DRV_MODULE* module, const char* name, uint32_t port,
                        const std::string& lines = "") {
    if (module->descriptor.moduleHandle == 0) {
      const std::string catalog = std::string("kr") + module->catalog + ".msg";
      std::filesystem::copy_file(
          catalog_fixture::ProgramDirectory() / catalog,
          install_fixture::ProgramDirectory(tree_.path()) / "resource" / catalog,
          std::filesystem::copy_options::skip_existing);
      EXPECT_EQ(memdrive::RegisterInProcess(&module->descriptor), SVC_OK);
      registered_.push_back(&module->descriptor);
    }
    const std::string file = "other" + std::to_string(started_.size()) + ".ini";
    std::ofstream(config_ / file) << "[]\nbind=Port " << port << "\nadapter=1\n" << lines;
    SVC_HANDLE profile = 0;
    EXPECT_EQ(SvcCreateProfile(PATH_MAP_CONFIG, file.c_str(), nullptr, &profile), SVC_OK);
    SVC_HANDLE instance = 0;
    EXPECT_EQ(SvcAllocateInstance(controller_, INSTANCE_ANY, module->descriptor.shortName, name,
                                  &instance),
              SVC_OK);
    EXPECT_EQ(SvcStartInstance(instance, profile), SVC_OK);
    SUP_IGNORE_STATUS(SvcCloseProfile(profile));
    if (instance != 0) started_.push_back(instance);
    return instance;
  }

  static void NoDelay(uint32_t, void*) {}

  // A command through the instance's driver with an IOPB set up for it.
  uint32_t Call(uint32_t code, DCS_IOPB* iopb) {
    SVC_VARIANT argument{};
    argument.type = SVC_VT_POINTER;
    argument.value.pointer = iopb;
    return SvcCallDriver(record_, code, &argument);
  }
  uint32_t Simple(uint32_t code, uint32_t argument, DCS_IOPB* iopb) {
    EXPECT_EQ(DcsClsSetupIopb(iopb, code), SVC_OK);
    DcsIopbPut32(iopb, DCS_IOPB_ARGUMENT, argument);
    return DcsClsExecute(device_, iopb);
  }
  uint32_t Simple(uint32_t code, uint32_t argument = 0) {
    DCS_IOPB iopb;
    return Simple(code, argument, &iopb);
  }
  uint32_t Transfer(uint32_t code, uint32_t blockSize, uint32_t blocks, uint8_t* data,
                    uint32_t space, DCS_IOPB_TRANSFER* result) {
    DCS_IOPB iopb;
    EXPECT_EQ(DcsClsSetupIopb(&iopb, code), SVC_OK);
    const DCS_IOPB_TRANSFER t{0, 0, blockSize, blocks, space, data};
    EXPECT_EQ(DcsClsPutIopbTransfer(&t, &iopb), SVC_OK);
    const uint32_t status = DcsClsExecute(device_, &iopb);
    EXPECT_EQ(DcsClsGetIopbTransfer(&iopb, result), SVC_OK);
    return status;
  }
  // The configuration record through 0x1000004: operation (1 get, 2 set) on `bytes`.
  uint32_t Configuration(uint32_t operation, uint8_t* bytes, uint32_t length) {
    SVC_VARIANT v[4] = {};
    v[0].type = SVC_VT_NUMBER;
    v[0].value.u32 = operation;
    v[1].type = SVC_VT_NUMBER;
    v[1].value.u32 = 1;
    v[2].type = SVC_VT_NUMBER;
    v[2].value.u32 = length;
    v[3].type = SVC_VT_POINTER;
    v[3].value.pointer = bytes;
    return SvcCallDriver(record_, IOCMD_CONFIGURATION, v);
  }

  // One use of the configuration record after another: the operation, the buffer size given,
  // and what must come of it.
  struct ConfigurationCase {
    uint32_t operation;
    uint32_t bytes;
    uint32_t status;
    uint32_t answered;  // the buffer size the record gives back
    uint32_t frames;    // the device record's frame count after it
  };
  void ExpectConfiguration(const std::vector<ConfigurationCase>& cases, uint32_t bootMode,
                           const char* vendor, const char* product) {
    for (const ConfigurationCase& c : cases) {
      SCOPED_TRACE(c.bytes);
      uint8_t bytes[38] = {};
      bytes::PutU32(bytes + 4, c.bytes);
      bytes::PutU32(bytes + 8, 0xFFFFFFFF);
      ASSERT_EQ(Configuration(c.operation, bytes, sizeof bytes), c.status);
      EXPECT_EQ(device_->frameCount, c.frames);
      if (c.status != SVC_OK) continue;
      EXPECT_EQ(bytes::GetU32(bytes + 4), c.answered);
      EXPECT_EQ(bytes::GetU32(bytes + 8), bootMode);
      EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 12), vendor);
      EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 21), product);
    }
    uint8_t shortRecord[37] = {};
    EXPECT_EQ(Configuration(1, shortRecord, sizeof shortRecord), SVC_BAD_ARGUMENT);
  }

  Module module_;
  std::filesystem::path config_;
  SVC_HANDLE instance_ = 0;
  SVC_HANDLE profile_ = 0;
  _tagSYSINS* record_ = nullptr;
  void* data_ = nullptr;
  _tagDCSDEV* device_ = nullptr;  // for drives: their device record

 private:
  void StartController() {
    ASSERT_EQ(memdrive::RegisterInProcess(PrvDcsModuleInfo()), SVC_OK);
    PrvDcsSetCatalogCalls(&refusing_catalog::kCalls);
    SVC_HANDLE profile = 0;
    ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
    const uint32_t started =
        SvcAllocateAndStartInstance(profile, 0, INSTANCE_ANY, "dcs", "dcs", &controller_);
    SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
    ASSERT_EQ(started, SVC_OK);
  }

  void StartPort() {
    const std::string name = "Port " + std::to_string(g_targets.size() - 1);
    SVC_HANDLE port = 0;
    ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "simport", name.c_str(), &port), SVC_OK);
    started_.push_back(port);
    ASSERT_EQ(SvcStartInstance(port, 0), SVC_OK);
  }

  SVC_HANDLE controller_ = 0;
  std::vector<SVC_HANDLE> started_;  // ports and other instances, in start order
  std::vector<_tagSYSMOD*> registered_;
};

}  // namespace scsi_module
