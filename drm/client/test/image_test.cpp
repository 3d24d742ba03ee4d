// The recovery image client against the stand-in's recovery image service, with the catalog
// served in the test's process for the caller's view and its ticket: pieces of a read, the
// patched byte, short reads, malformed replies and what a failed open leaves.
#include "dtb/image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "broken_peer.h"
#include "catalog_service.h"
#include "drm/protocol.h"
#include "standin_client.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/status.h"
#include "wiped_secrets.h"

namespace {

using Bytes = std::vector<uint8_t>;
using standin_client::Logged;

constexpr uint32_t kControl = uint32_t{ZSD_CALL_IMAGE} + DRM_REQUEST_CONTROL;
constexpr uint32_t kRead = uint32_t{ZSD_CALL_IMAGE} + DRM_REQUEST_READ_IMAGE;
constexpr SVC_HANDLE kImage = 0x0E00010000000005ull;
constexpr SVC_HANDLE kUntouched = 0xA5A5A5A5A5A5A5A5ull;

// The stand-in's first block with its u32 at 12 set to `pointer`: a scripted first read.
Bytes FirstBlockReply(uint32_t pointer) {
  Bytes body(4 + DRM_IMAGE_FIRST_BLOCK_BYTES);
  bytes::PutU32(body.data(), DRM_IMAGE_FIRST_BLOCK_BYTES);
  for (uint32_t i = 0; i < DRM_IMAGE_FIRST_BLOCK_BYTES; ++i) body[4 + i] = ZsdImageByte(i);
  bytes::PutU32(body.data() + 4 + DRM_IMAGE_POINTER_OFFSET, pointer);
  return body;
}

class DrImageTest : public catalog_service::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(standIn_.Load(ProgramDirectory()));
    ASSERT_EQ(SvcAllocateAndStartInstance(0, 0, INSTANCE_ANY, "zsd", "drm", &images_), SVC_OK);
    ASSERT_EQ(SvcAllocateConnectionEx(nullptr, "Test: Images", SVC_CONNECT_LOCAL, &connection_),
              SVC_OK);
    view_ = View();
  }
  void TearDown() override {
    if (connection_ != 0) {
      EXPECT_EQ(SvcReleaseConnection(connection_), SVC_OK);
    }
    if (images_ != 0) {
      EXPECT_EQ(SvcStopAndReleaseInstance(images_), SVC_OK);
    }
    standIn_.Unload();
    ServiceTest::TearDown();
  }

  void Script(uint32_t call, uint32_t status, std::vector<uint64_t> words = {}, Bytes blob = {}) {
    standIn_.Script(call, {status, std::move(words), std::move(blob), 0, 0, 0});
  }

  // Opens an image of `size` bytes whose first block names `pointer`.
  SVC_HANDLE Open(uint32_t size, uint32_t pointer, uint32_t flags = 0x3C, uint32_t kind = 1) {
    Script(kControl, SVC_OK, {kImage, size});
    Script(kRead, SVC_OK, {}, FirstBlockReply(pointer));
    SVC_HANDLE image = 0;
    EXPECT_EQ(DrAllocateImage(connection_, view_, flags, kind, nullptr, &image), SVC_OK);
    return image;
  }

  std::vector<Logged> Reads() {
    std::vector<Logged> reads = standIn_.CallsOf(kRead);
    if (!reads.empty()) reads.erase(reads.begin());  // the open's first block
    return reads;
  }

  standin_client::StandIn standIn_;
  SVC_HANDLE images_ = 0;
  SVC_HANDLE connection_ = 0;
  SVC_HANDLE view_ = 0;
};

TEST_F(DrImageTest, OpeningSendsTheFlagsAndTheViewsTicketAndKeepsTheFirstBlock) {
  Script(kControl, SVC_OK, {kImage, 100000});
  Script(kRead, SVC_OK, {}, FirstBlockReply(0));
  uint8_t first[DRM_IMAGE_FIRST_BLOCK_BYTES];
  SVC_HANDLE image = 0;
  ASSERT_EQ(DrAllocateImage(connection_, view_, 0, DRM_IMAGE_KIND_OPTICAL, first, &image), SVC_OK);
  const std::vector<Logged> controls = standIn_.CallsOf(kControl);
  ASSERT_EQ(controls.size(), 1u);
  // Kind 2 with flags 0 sends flags 1.
  EXPECT_EQ(controls[0].words, (std::vector<uint64_t>{DRM_OPERATION_OPEN, 1, 0, 0}));
  ASSERT_EQ(controls[0].blob.size(), 4144u);
  _tagDTBTKT ticket{};
  ASSERT_EQ(EntGetViewTicket(view_, &ticket), SVC_OK);
  EXPECT_EQ(bytes::GetU64(controls[0].blob.data() + 4140 - 20), ticket.issuer);
  EXPECT_EQ(bytes::GetU32(controls[0].blob.data() + 4160 - 20), ticket.check2);
  const std::vector<Logged> reads = standIn_.CallsOf(kRead);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].words, (std::vector<uint64_t>{kImage, 2048, 0}));
  EXPECT_EQ(bytes::GetU32(first + 12), 0u);
  EXPECT_EQ(first[100], ZsdImageByte(100));

  uint32_t size = 0;
  EXPECT_EQ(DrGetImageSize(image, &size), SVC_OK);
  EXPECT_EQ(size, 100000u);
  EXPECT_EQ(DrReleaseImage(image), SVC_OK);
  EXPECT_EQ(standIn_.CallsOf(kControl).back().words[0], DRM_OPERATION_RELEASE);
  // The handle is gone with the release.
  EXPECT_NE(DrGetImageSize(image, &size), SVC_OK);
}

// With the kernel's default buffer of 16,404 bytes a piece is 16,380 bytes.
TEST_F(DrImageTest, FortyThousandBytesTakeThreePieces) {
  const SVC_HANDLE image = Open(100000, 0x10000);
  Bytes out(40000, 0);
  uint32_t count = 40000;
  ASSERT_EQ(DrReadImage(image, 1000, &count, out.data()), SVC_OK);
  EXPECT_EQ(count, 40000u);
  const std::vector<Logged> reads = Reads();
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].words, (std::vector<uint64_t>{kImage, 16380, 1000}));
  EXPECT_EQ(reads[1].words, (std::vector<uint64_t>{kImage, 16380, 17380}));
  EXPECT_EQ(reads[2].words, (std::vector<uint64_t>{kImage, 7240, 33760}));
  for (uint32_t i = 0; i < 40000; ++i) ASSERT_EQ(out[i], ZsdImageByte(1000 + i)) << i;
  EXPECT_EQ(DrReleaseImage(image), SVC_OK);
}

TEST_F(DrImageTest, TheByteAtThePointerIsTheFlagsLowByteOnlyWhereTheReadCoversIt) {
  constexpr uint32_t kSize = 200000;
  struct Case {
    const char* name;
    uint32_t pointer;
    uint32_t offset, count;
    int64_t patched;  // the image position that reads as the flags, -1 none
  };
  const Case cases[] = {
      {"pointer 0, first block", 0, 0, 2048, 440},
      {"ending just before P", 0, 0, 440, -1},
      {"starting at P", 0, 440, 10, 440},
      {"starting behind P", 0, 441, 10, -1},
      {"pointer far out", 0x10000, 0x10000, 1000, 0x10000 + 440},
      {"no pointer", 0xFFFFFFFF, 0, 2048, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SVC_HANDLE image = Open(kSize, c.pointer, 0x3C);
    Bytes out(c.count, 0);
    uint32_t count = c.count;
    ASSERT_EQ(DrReadImage(image, c.offset, &count, out.data()), SVC_OK);
    ASSERT_EQ(count, c.count);
    for (uint32_t i = 0; i < c.count; ++i) {
      const uint64_t at = uint64_t{c.offset} + i;
      const uint8_t expected =
          static_cast<int64_t>(at) == c.patched ? 0x3C : ZsdImageByteOf(kSize, at);
      ASSERT_EQ(out[i], expected) << at;
    }
    EXPECT_EQ(DrReleaseImage(image), SVC_OK);
  }
}

// A short piece ends the read; the count read comes back, and the patch stays inside it.
TEST_F(DrImageTest, AShortReadReturnsItsCount) {
  const SVC_HANDLE image = Open(1000, 0);
  Bytes out(2048, 0x55);
  uint32_t count = 2048;
  ASSERT_EQ(DrReadImage(image, 0, &count, out.data()), SVC_OK);
  EXPECT_EQ(count, 1000u);
  EXPECT_EQ(out[440], 0x3C);
  EXPECT_EQ(out[999], ZsdImageByte(999));
  EXPECT_EQ(out[1000], 0x55);
  // The patched byte lies past what was read: nothing beyond the count is written.
  Script(kRead, SVC_OK, {100});
  count = 2048;
  Bytes tail(2048, 0x55);
  ASSERT_EQ(DrReadImage(image, 400, &count, tail.data()), SVC_OK);
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(tail[40], 0x3C);  // position 440
  EXPECT_EQ(tail[100], 0x55);
  EXPECT_EQ(DrReleaseImage(image), SVC_OK);
}

TEST_F(DrImageTest, MalformedRepliesGiveThirtySixWithTheOutsUnchanged) {
  const SVC_HANDLE image = Open(100000, 0);
  struct Case {
    const char* name;
    uint32_t call;
    Bytes reply;
    std::function<uint32_t(SVC_HANDLE)> run;
  };
  Bytes more(4 + 20, 0);
  bytes::PutU32(more.data(), 21);  // more than arrived
  Bytes beyond(4 + 200, 0);
  bytes::PutU32(beyond.data(), 200);  // more than asked
  const Case cases[] = {
      {"a size reply of 39 bytes", kControl, Bytes(19, 0),
       [](SVC_HANDLE i) {
         uint32_t size = 77;
         const uint32_t status = DrGetImageSize(i, &size);
         EXPECT_EQ(size, 77u);
         return status;
       }},
      {"a read count beyond the bytes", kRead, more,
       [](SVC_HANDLE i) {
         uint32_t count = 100;
         Bytes out(100, 0x55);
         const uint32_t status = DrReadImage(i, 0, &count, out.data());
         EXPECT_EQ(count, 100u);
         return status;
       }},
      {"a read count beyond the ask", kRead, beyond,
       [](SVC_HANDLE i) {
         uint32_t count = 100;
         Bytes out(100, 0x55);
         const uint32_t status = DrReadImage(i, 0, &count, out.data());
         EXPECT_EQ(count, 100u);
         return status;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.call, SVC_OK, {}, c.reply);
    EXPECT_EQ(c.run(image), SVC_BAD_ARGUMENT);
  }
  EXPECT_EQ(DrReleaseImage(image), SVC_OK);
}

// A failed open leaves no image at the service and no handle; an open refused by the service
// sends nothing more.
TEST_F(DrImageTest, AFailedOpenLeavesNothingBehind) {
  uint32_t before = 0;
  ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_DRMIMAGE, &before), SVC_OK);
  struct Case {
    const char* name;
    std::function<void()> script;
    uint32_t status;
    std::vector<uint64_t> operations;
  };
  const Case cases[] = {
      {"the service refuses", [&] { Script(kControl, 1001); }, 1001, {DRM_OPERATION_OPEN}},
      {"a short open reply",
       [&] { Script(kControl, SVC_OK, {}, Bytes(10, 0)); },
       SVC_BAD_ARGUMENT,
       {DRM_OPERATION_OPEN}},
      {"the first block fails",
       [&] {
         Script(kControl, SVC_OK, {kImage, 5000});
         Script(kRead, 1002);
       },
       1002,
       {DRM_OPERATION_OPEN, DRM_OPERATION_RELEASE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(standin_client::Ask(SVC_SERVICE_DCS, ZSD_REQUEST_RESET, {}).status, SVC_OK);
    c.script();
    SVC_HANDLE image = kUntouched;
    uint8_t first[DRM_IMAGE_FIRST_BLOCK_BYTES] = {};
    EXPECT_EQ(DrAllocateImage(connection_, view_, 0, 1, first, &image), c.status);
    EXPECT_EQ(image, kUntouched);
    std::vector<uint64_t> operations;
    for (const Logged& call : standIn_.CallsOf(kControl)) operations.push_back(call.words[0]);
    EXPECT_EQ(operations, c.operations);
    uint32_t after = 0;
    ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_DRMIMAGE, &after), SVC_OK);
    EXPECT_EQ(after, before);
  }
}

// The view's ticket that an open carries is gone from the command buffer once the client
// gives it back, whether the open succeeded, was refused, answered short or lost with its
// connection.
TEST_F(DrImageTest, NoTicketStaysInTheCommandBufferAfterAnOpen) {
  _tagDTBTKT ticket{};
  ASSERT_EQ(EntGetViewTicket(view_, &ticket), SVC_OK);
  const std::string wire = wiped_secrets::TicketBytes(ticket);
  struct Case {
    const char* name;
    std::function<void()> script;
    uint32_t status;
  };
  const Case cases[] = {
      {"opened",
       [&] {
         Script(kControl, SVC_OK, {kImage, 5000});
         Script(kRead, SVC_OK, {}, FirstBlockReply(0));
       },
       SVC_OK},
      {"refused", [&] { Script(kControl, 1001); }, 1001},
      {"answered short", [&] { Script(kControl, SVC_OK, {}, Bytes(10, 0)); }, SVC_BAD_ARGUMENT},
      {"dropped", [&] { Script(kControl, ZSD_STATUS_DROP); }, SVC_PEER_CLOSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SVC_HANDLE connection = 0;
    ASSERT_EQ(SvcAllocateConnectionEx(nullptr, "Test: Ticket", SVC_CONNECT_LOCAL, &connection),
              SVC_OK);
    c.script();
    const size_t before = standIn_.CallsOf(kControl).size();
    SVC_HANDLE image = 0;
    EXPECT_EQ(DrAllocateImage(connection, view_, 0, 1, nullptr, &image), c.status);
    // The ticket went out whole, so its absence below means it was wiped.
    const std::vector<Logged> controls = standIn_.CallsOf(kControl);
    ASSERT_EQ(controls.size(), before + 1);
    const std::string sent(controls.back().blob.begin(), controls.back().blob.end());
    EXPECT_NE(sent.find(wire), std::string::npos) << "the ticket was not sent";
    uint32_t capacity = 0;
    uint8_t* packet = nullptr;
    ASSERT_EQ(SvcGetConnectionBuffer(connection, &capacity, &packet), SVC_OK);
    const std::string left(reinterpret_cast<const char*>(packet), capacity);
    EXPECT_FALSE(wiped_secrets::HoldsPartOf(left, wire)) << "the ticket stayed in the buffer";
    if (image != 0) {
      EXPECT_EQ(DrReleaseImage(image), SVC_OK);
    }
    EXPECT_EQ(SvcReleaseConnection(connection), SVC_OK);
  }
}

// A reply that grows the buffer and then breaks off moves the buffer away from the one the
// open was written in: the buffer the connection holds now is the one wiped, and the released
// one is not written.
TEST_F(DrImageTest, AnOpenBrokenOffAfterTheBufferGrewLeavesTheNewBufferWiped) {
  PrvSetNetworkSupport(1);
  broken_peer::BrokenPeer peer;
  SVC_HANDLE connection = 0;
  ASSERT_EQ(SvcAllocateConnectionEx(&peer.address(), "Test: Broken", 0, &connection), SVC_OK);
  SVC_HANDLE image = kUntouched;
  EXPECT_NE(DrAllocateImage(connection, view_, 0, 1, nullptr, &image), SVC_OK);
  EXPECT_EQ(image, kUntouched);
  EXPECT_EQ(peer.Finished(), SVC_OK);
  uint32_t capacity = 0;
  uint8_t* packet = nullptr;
  ASSERT_EQ(SvcGetConnectionBuffer(connection, &capacity, &packet), SVC_OK);
  EXPECT_TRUE(broken_peer::WipedOverRequest(packet, capacity, DRM_CONTROL_REQUEST_BYTES));
  EXPECT_EQ(SvcReleaseConnection(connection), SVC_OK);
}

TEST_F(DrImageTest, TheLocalFlavourOpensItsOwnConnectionAndClosesIt) {
  Script(kControl, SVC_OK, {kImage, 3000});
  Script(kRead, SVC_OK, {}, FirstBlockReply(0));
  SVC_HANDLE image = 0;
  ASSERT_EQ(DrAllocateLocalImage(view_, 0, 1, nullptr, &image), SVC_OK);
  uint32_t size = 0;
  EXPECT_EQ(DrGetImageSize(image, &size), SVC_OK);
  EXPECT_EQ(size, 3000u);
  // Extraction goes as operation 4 with its path; the stand-in answers it 0 for an open image,
  // and the service's refusal comes back as it is.
  EXPECT_EQ(DrExtractImage(image, 2, "/tmp/out.img"), SVC_OK);
  const Logged extract = standIn_.CallsOf(kControl).back();
  EXPECT_EQ(extract.words, (std::vector<uint64_t>{DRM_OPERATION_EXTRACT, 0, kImage, 2}));
  EXPECT_STREQ(reinterpret_cast<const char*>(extract.blob.data() + 44 - 20), "/tmp/out.img");
  Script(kControl, SVC_NOT_HANDLED);
  EXPECT_EQ(DrExtractImage(image, 0, "E:\\"), SVC_NOT_HANDLED);
  EXPECT_EQ(DrExtractImage(image, 2, std::string(4096, 'p').c_str()), SVC_BAD_ARGUMENT);
  EXPECT_EQ(DrReleaseLocalImage(image), SVC_OK);
  EXPECT_EQ(standIn_.CallsOf(kControl).back().words[0], DRM_OPERATION_RELEASE);
}

// A node without the recovery image service: the local open fails with the kernel's 59 and
// hands out no handle.
TEST_F(DrImageTest, TheLocalFlavourWithoutTheServiceFailsAndHandsOutNothing) {
  ASSERT_EQ(SvcStopAndReleaseInstance(images_), SVC_OK);
  images_ = 0;
  SVC_HANDLE image = kUntouched;
  EXPECT_EQ(DrAllocateLocalImage(view_, 0, 1, nullptr, &image), SVC_NO_SERVICE);
  EXPECT_EQ(image, kUntouched);
  EXPECT_TRUE(standIn_.CallsOf(kControl).empty());
}

}  // namespace
