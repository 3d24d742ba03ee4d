// The unit tests' stream fixture as a benchmark's rig: the device controller's file drive and
// the version 7 formatter, loaded and started in this process; a rig adds its own devices.
#pragma once

#include <filesystem>
#include <initializer_list>

#include "catalog_fixture.h"
#include "lf7mod.h"
#include "stream_fixture.h"
#include "sup/status.h"

namespace formatter_rig {

class FormatterRig : public stream_fixture::StreamTest {
 public:
  void TestBody() override {}

 protected:
  // The fixture set up, the messages of the rig's modules copied into its resources, the
  // formatter loaded and started; false when any of it failed.
  bool FormatterUp(std::initializer_list<const char*> messages) {
    namespace fs = std::filesystem;
    SetUp();
    if (HasFailure() || device_ == nullptr) return false;
    file_ = device_;
    const fs::path resource = ProgramDirectory() / "resource";
    std::error_code ignored;
    for (const char* file : messages) {
      fs::copy_file(catalog_fixture::ProgramDirectory() / file, resource / file, ignored);
    }
    if (DrvLoadModule(PrvLf7Module()) != SVC_OK) return false;
    lf7Loaded_ = true;
    return SvcSetHandleReady(HANDLE_TYPE_MODULE, PrvLf7Module()->descriptor.moduleHandle) ==
               SVC_OK &&
           SvcAllocateInstance(0, INSTANCE_ANY, "lf7", "lf7", &formatter_) == SVC_OK &&
           SvcStartInstance(formatter_, 0) == SVC_OK;
  }

  // The formatter stopped and its module unloaded.
  void FormatterDown() {
    if (formatter_ != 0) {
      SUP_IGNORE_STATUS(SvcStopInstance(formatter_));
      SUP_IGNORE_STATUS(SvcReleaseInstance(formatter_));
    }
    if (lf7Loaded_) SUP_IGNORE_STATUS(DrvUnloadModule(PrvLf7Module()));
  }

  _tagDCSDEV* file_ = nullptr;
  SVC_HANDLE formatter_ = 0;
  bool lf7Loaded_ = false;
};

}  // namespace formatter_rig
