// A page of an object of the test's own, created through the page dispatcher, edited by a
// script and destroyed with save when the edit was accepted; the property records the test
// serves through the record stand-in are forgotten after each test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "record_standin.h"
#include "sup/bytes.h"
#include "sup/status.h"
#include "tree_fixture.h"

namespace page_fixture {

using Bytes = std::vector<uint8_t>;

// Letters without an end anywhere: every text of a record of them fills its field.
inline Bytes Patterned(size_t length) {
  Bytes bytes(length);
  for (size_t at = 0; at < length; ++at) bytes[at] = static_cast<uint8_t>('a' + (at * 7) % 26);
  return bytes;
}
inline uint32_t Word(const Bytes& bytes, uint32_t at) {
  return bytes::GetU32(bytes.data() + at);
}
inline void SetWord(Bytes* bytes, uint32_t at, uint32_t value) {
  bytes::PutU32(bytes->data() + at, value);
}

// A text field of `size` bytes at `at` whose first shown character was deleted: the text as
// shown (cut to size - 1) without its first byte, zeros after it.
inline void DeleteFirst(Bytes* bytes, uint32_t at, uint32_t size) {
  const Bytes was(bytes->begin() + at, bytes->begin() + at + size);
  std::fill(bytes->begin() + at, bytes->begin() + at + size, 0);
  std::copy(was.begin() + 1, was.begin() + size - 1, bytes->begin() + at);
}

// The writes of one served property, in order.
inline std::vector<Bytes> WritesOf(uint32_t propertyId) {
  std::vector<Bytes> found;
  for (const record_standin::Write& write : record_standin::Writes()) {
    if (write.propertyId == propertyId) found.push_back(write.bytes);
  }
  return found;
}

class PageTest : public tree_fixture::TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    if (HasFatalFailure()) return;
    object_ = Add(top_, "Thing");
  }
  void TearDown() override {
    record_standin::Reset();
    TreeTest::TearDown();
  }

  // The edit's status when it was not accepted, else that of the save.
  uint32_t EditPage(const SVC_GUID& object, uint32_t pageId, std::vector<cad_fixture::Step> steps) {
    void* page = nullptr;
    const uint32_t made = PrvCreatePage(view_, &object, pageId, nullptr, CAD_PAGE_SHEET, &page);
    EXPECT_EQ(made, SVC_OK) << std::hex << pageId;
    if (page == nullptr) return made != SVC_OK ? made : SVC_INVALID_HANDLE;
    Play(std::move(steps));
    const uint32_t edited = WinEditForm(static_cast<UsrForm*>(page)->form);
    ExpectPlayed();
    const uint32_t saved = PrvDestroyPage(view_, &object, pageId, edited == SVC_OK ? 1 : 0, page);
    return edited != SVC_OK ? edited : saved;
  }

  SVC_GUID object_{};
};

}  // namespace page_fixture
