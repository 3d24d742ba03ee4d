// Test fixture for report streams: the memory and handle managers, a folder of the test's own
// as the temporary directory, and the check that no stream or memory was left behind.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "file_fixture.h"
#include "memory_int.h"
#include "stream_int.h"
#include "sup/file.h"
#include "sup/handle.h"
#include "sup/pathmap.h"

namespace stream_fixture {

class StreamTest : public handle_fixture::HandleManagerTest {
 protected:
  void SetUp() override {
    HandleManagerTest::SetUp();
    ASSERT_TRUE(folder_.made());
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_TEMP, folder_.path().c_str()), SVC_OK);
  }

  void TearDown() override {
    for (SVC_HANDLE stream : open_) SUP_IGNORE_STATUS(SvcReleaseMemoryStream(stream));
    uint32_t streams = 0;
    EXPECT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_STREAM, &streams), SVC_OK);
    EXPECT_EQ(streams, 0u);
    EXPECT_EQ(SvcSetPathMap(PATH_MAP_TEMP, nullptr), SVC_OK);
    PrvDeinitFileManager();
    StopHandleManager();
    PRV_MEMORY_STATISTICS statistics{};
    PrvGetMemoryStatistics(&statistics);
    EXPECT_EQ(statistics.blocksInUse, 0u) << "memory left allocated";
    HandleManagerTest::TearDown();
  }

  // A memory stream released at the end of the test.
  SVC_HANDLE Memory(uint32_t type) {
    SVC_HANDLE stream = 0;
    EXPECT_EQ(SvcAllocateMemoryStream(type, 0, &stream), SVC_OK);
    open_.push_back(stream);
    return stream;
  }

  // The stream's text so far (the page is ended).
  static std::string Text(SVC_HANDLE stream) {
    const char* text = nullptr;
    EXPECT_EQ(SvcGetStreamTextPointer(stream, &text), SVC_OK);
    return text != nullptr ? text : "";
  }

  // Released by the test itself: forget it here.
  void Forget(SVC_HANDLE stream) { std::erase(open_, stream); }

  file_fixture::TempFolder folder_;
  std::vector<SVC_HANDLE> open_;
};

}  // namespace stream_fixture
