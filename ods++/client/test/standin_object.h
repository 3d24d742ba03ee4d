// A data-stream object allocated on the stand-in module serving the data stream, with a catalog
// path to open it by; released (its close and release scripted) when the test ends.
#pragma once

#include <memory>

#include "dtb++/kentpath.h"
#include "ods/protocol.h"
#include "standin_kernel.h"
#include "sup++/kconnection.h"
#include "sup/status.h"

namespace standin_object {

constexpr uint32_t Stream(uint32_t request) {
  return uint32_t{ZSD_CALL_STREAM} + request;
}
constexpr SVC_HANDLE kTask = 0x7000400000000042ull;
constexpr SVC_HANDLE kObject = 0x7000200000000009ull;

template <typename Object>
class StandInObjectTest : public standin_kernel::StandInKernelTest {
 protected:
  // Called from SetUp once the stand-in runs.
  void Allocate(std::unique_ptr<Object> object, char const* path) {
    ASSERT_EQ(EntGetPathFromString(path, sizeof record_, &record_), SVC_OK);
    path_ = std::make_unique<DTB::KEntPath>(&record_, EntGetPathLength(&record_), "KEntPath");
    object_ = std::move(object);
    Script(Stream(ODS_REQUEST_OBJECT), SVC_OK, {kObject});
    object_->Allocate(KB::KConnection(connection_), DTB::KObjId(), kTask);
  }
  void TearDown() override {
    if (object_ != nullptr) {
      Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
      Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
      object_->Release();
      object_.reset();
    }
    path_.reset();
    StandInKernelTest::TearDown();
  }
  std::vector<uint64_t> LastObjectCall() {
    return CallsOf(Stream(ODS_REQUEST_OBJECT)).back().words;
  }

  _tagDTBPATH record_{};
  std::unique_ptr<DTB::KEntPath> path_;
  std::unique_ptr<Object> object_;
};

}  // namespace standin_object
