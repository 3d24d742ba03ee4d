// Tests of the encryption services client against stand-in encryption drivers: the choice of
// a driver by algorithm or mode, directions, contexts that leave nothing behind when they
// fail, transforms in place, a release that waits for a transfer, key images and passphrase
// checks, and the domain passphrase setting that never reaches a trace.
#include "crsclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <vector>

#include "crsfixture.h"
#include "crsstandin.h"
#include "sup/handle.h"
#include "sup/status.h"

namespace {

using crs_standin::Settings;

constexpr uint32_t kAes128 = 0x80000003;
constexpr uint32_t kAes256 = 0x80000004;
constexpr uint32_t kDes = 0x80000002;
constexpr char kPassphrase[] = "Medium-Passphrase-7731";
// Open modes as PrvCrsAllocateContext takes them. The tests below expect 0 and 4 to be refused,
// and only the low byte to count.
constexpr uint32_t kRead = 1;
constexpr uint32_t kAppend = 2;
constexpr uint32_t kOverwrite = 3;

// The structure is zeroed first and the copy stops one byte short of keyText, so the text stays
// terminated even when a long passphrase is cut. Fields not set here, such as keyBits, are zero
// until a test fills them.
DCSMED Medium(uint32_t mode, uint32_t algorithm, const char* passphrase = kPassphrase) {
  DCSMED media{};
  media.encryptionMode = mode;
  media.encryptionAlgorithm = algorithm;
  std::strncpy(media.keyText, passphrase, sizeof media.keyText - 1);
  media.mediaGuid = SVC_GUID{{0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00}};
  return media;
}

// Bytes follow i * 7 + 3 modulo 256: 3, 10, 17 and so on, with 255 at index 36 and 6 at index 37.
// The sequence repeats after 256 bytes, so 512-byte blocks all hold the same plain text, and a
// difference between transformed blocks comes from their position.
std::vector<uint8_t> Pattern(size_t length) {
  std::vector<uint8_t> data(length);
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  return data;
}

class CrsClientTest : public crs_fixture::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so the failure has to be asked
    // for here before drivers are created on a kernel that did not start.
    if (HasFatalFailure()) return;
    aes128_.algorithm = kAes128;
    aes256_.algorithm = kAes256;
    hardware_.kind = CRS_MODE_HARDWARE;
    ASSERT_EQ(crs_standin::Create("Encryption Driver (128-bit AES)", &aes128_, &aes128Handle_),
              SVC_OK);
    ASSERT_EQ(crs_standin::Create("Encryption Driver (256-bit AES)", &aes256_, &aes256Handle_),
              SVC_OK);
    ASSERT_EQ(crs_standin::Create("Encryption Driver (Hardware)", &hardware_, &hardwareHandle_),
              SVC_OK);
  }
  void TearDown() override {
    for (SVC_HANDLE handle : {aes128Handle_, aes256Handle_, hardwareHandle_}) {
      // A handle is zero when SetUp stopped early or when a test released the driver itself and
      // cleared the member. The remaining drivers go before the base fixture is torn down.
      if (handle != 0) crs_standin::Release(handle);
    }
    KernelTest::TearDown();
  }

  // Pins held on the three drivers together, and contexts held, as a failure must leave them.
  struct Counts {
    uint32_t pins;
    uint32_t contexts;
    // Compares both counts, so one EXPECT_EQ on the whole value notices a leaked pin as well as a
    // leaked context handle.
    bool operator==(const Counts&) const = default;
  };
  Counts Now() {
    uint32_t pins = 0;
    for (SVC_HANDLE handle : {aes128Handle_, aes256Handle_, hardwareHandle_}) {
      pins += PinsOf(HANDLE_TYPE_INSTANCE, handle);
    }
    return {pins, HandlesOf(HANDLE_TYPE_CRS)};
  }

  // Create gets the addresses of these, and tests change them and read their counters while the
  // drivers exist. As members they outlive the release of the drivers in TearDown.
  Settings aes128_;
  Settings aes256_;
  Settings hardware_;
  SVC_HANDLE aes128Handle_ = 0;
  SVC_HANDLE aes256Handle_ = 0;
  SVC_HANDLE hardwareHandle_ = 0;
};

TEST_F(CrsClientTest, AContextTakesTheDriverThatOffersTheMediumsAlgorithmOrMode) {
  struct Case {
    const char* name;
    uint32_t mode;
    uint32_t algorithm;
    Settings* chosen;
  };
  const Case cases[] = {
      {"software AES-256", CRS_MODE_SOFTWARE, kAes256, &aes256_},
      {"software AES-128", CRS_MODE_SOFTWARE, kAes128, &aes128_},
      {"hardware by kind", CRS_MODE_HARDWARE, 0, &hardware_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so that a leak is reported under the name of the case that caused
    // it.
    const Counts before = Now();
    const DCSMED media = Medium(c.mode, c.algorithm);
    SVC_HANDLE context = 0;
    ASSERT_EQ(PrvCrsAllocateContext(&media, kOverwrite, &context), SVC_OK);
    EXPECT_NE(context, 0u);
    EXPECT_EQ(c.chosen->contexts.load(), 1u);
    // The chosen driver has one context and the sum is one, so the other two drivers have none.
    EXPECT_EQ(aes128_.contexts + aes256_.contexts + hardware_.contexts, 1u);
    EXPECT_EQ(Now().pins, before.pins + 1);  // the chosen driver stays pinned
    ASSERT_EQ(PrvCrsReleaseContext(&context), SVC_OK);
    EXPECT_EQ(context, 0u);
    EXPECT_EQ(c.chosen->contexts.load(), 0u);
    // Handle and driver pin must both be gone; the next case starts from the same counts.
    EXPECT_EQ(Now(), before);
  }
}

TEST_F(CrsClientTest, AFailedContextLeavesHandleAndPinCountsAsTheyWere) {
  // Holds for the whole test but matters only to the last case, the only one that asks for the
  // hardware mode. That case fails after a driver has been chosen, so it also covers giving back
  // the driver's pin.
  hardware_.failMakeContext = CRS_STATUS_TOOLKIT;
  struct Case {
    const char* name;
    DCSMED media;
    uint32_t openMode;
    uint32_t status;
  };
  const Case cases[] = {
      {"algorithm no driver offers", Medium(CRS_MODE_SOFTWARE, kDes), kOverwrite,
       CRS_STATUS_NO_ALGORITHM},
      {"mode no driver offers", Medium(7, 0), kRead, CRS_STATUS_NO_ALGORITHM},
      // The hardware instance's algorithm word is 0 as well: it does not answer for software.
      {"software without algorithm", Medium(CRS_MODE_SOFTWARE, 0), kAppend,
       CRS_STATUS_NO_ALGORITHM},
      {"open mode 4", Medium(CRS_MODE_SOFTWARE, kAes256), 4, CRS_STATUS_BAD_ARGUMENT},
      {"open mode 0", Medium(CRS_MODE_SOFTWARE, kAes256), 0, CRS_STATUS_BAD_ARGUMENT},
      {"driver refuses the context", Medium(CRS_MODE_HARDWARE, 0), kAppend, CRS_STATUS_TOOLKIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Counts before = Now();
    // Starts as a value that is not zero, so the check for zero below proves that the failing call
    // cleared it.
    SVC_HANDLE context = 0x1234;
    EXPECT_EQ(PrvCrsAllocateContext(&c.media, c.openMode, &context), c.status);
    EXPECT_EQ(context, 0u);
    EXPECT_EQ(Now(), before);
    EXPECT_EQ(aes128_.contexts + aes256_.contexts + hardware_.contexts, 0u);
  }
}

TEST_F(CrsClientTest, TheOpenModesLowByteChoosesTheDirection) {
  const DCSMED media = Medium(CRS_MODE_SOFTWARE, kAes128);
  const std::vector<uint8_t> plain = Pattern(4096);
  std::vector<uint8_t> data = plain;
  SVC_HANDLE writer = 0;
  SVC_HANDLE reader = 0;
  // 0x100 | 2 is 0x102 and 0x200 | 1 is 0x201. Taken whole, both would lie outside 1 to 3; their
  // low bytes, 2 and 1, select writing and reading.
  ASSERT_EQ(PrvCrsAllocateContext(&media, 0x100 | kAppend, &writer), SVC_OK);
  ASSERT_EQ(PrvCrsAllocateContext(&media, 0x200 | kRead, &reader), SVC_OK);
  ASSERT_EQ(PrvCrsEncodeBufferByHandle(writer, 10, 512, 4096, data.data()), SVC_OK);
  // Every single byte has to differ from the plain text, so a transform that covers only part of
  // the buffer fails here, with the index of the first untouched byte.
  for (size_t i = 0; i < data.size(); ++i) ASSERT_NE(data[i], plain[i]) << i;
  // The position and block size must be those of the encoding, because the units are numbered from
  // them: 4096 bytes at block 10 are units 10 to 17.
  ASSERT_EQ(PrvCrsDecodeBufferByHandle(reader, 10, 512, 4096, data.data()), SVC_OK);
  EXPECT_EQ(data, plain);
  EXPECT_EQ(PrvCrsReleaseContext(&writer), SVC_OK);
  EXPECT_EQ(PrvCrsReleaseContext(&reader), SVC_OK);
}

TEST_F(CrsClientTest, UnitsAreNumberedFromTheBlockPositionSoASplitCallMatchesOneWhole) {
  const DCSMED media = Medium(CRS_MODE_SOFTWARE, kAes256);
  SVC_HANDLE context = 0;
  ASSERT_EQ(PrvCrsAllocateContext(&media, kOverwrite, &context), SVC_OK);
  std::vector<uint8_t> whole = Pattern(16 * 512);
  // Copied before the first transform, since encoding works in place and would otherwise leave no
  // plain text to split.
  std::vector<uint8_t> split = whole;
  ASSERT_EQ(PrvCrsEncodeBufferByHandle(context, 10, 512, 16 * 512, whole.data()), SVC_OK);
  ASSERT_EQ(PrvCrsEncodeBufferByHandle(context, 10, 512, 8 * 512, split.data()), SVC_OK);
  // The first half covers eight blocks, 10 to 17, so the second half has to start at 10 + 8 = 18
  // to continue the numbering of the whole call.
  ASSERT_EQ(PrvCrsEncodeBufferByHandle(context, 18, 512, 8 * 512, split.data() + 8 * 512), SVC_OK);
  EXPECT_EQ(whole, split);
  // Another position gives another stream.
  std::vector<uint8_t> moved = Pattern(512);
  // These 512 bytes equal the first plain block of the whole buffer, and the context is the same.
  // Only the position differs, 11 instead of 10.
  ASSERT_EQ(PrvCrsEncodeBufferByHandle(context, 11, 512, 512, moved.data()), SVC_OK);
  EXPECT_NE(std::vector<uint8_t>(whole.begin(), whole.begin() + 512), moved);
  EXPECT_EQ(PrvCrsReleaseContext(&context), SVC_OK);
}

TEST_F(CrsClientTest, BufferOperationsWithoutAUsableContextAnswer6009) {
  uint8_t data[16] = {};
  const CRS_CONTEXT_RECORD empty{};
  EXPECT_EQ(PrvCrsEncodeBuffer(nullptr, 0, 512, 16, data), CRS_STATUS_NO_CONTEXT);
  EXPECT_EQ(PrvCrsDecodeBuffer(&empty, 0, 512, 16, data), CRS_STATUS_NO_CONTEXT);
  EXPECT_EQ(PrvCrsGetNextHardwareKey(&empty, 0, 16, data), CRS_STATUS_NO_CONTEXT);
  EXPECT_EQ(PrvCrsEncodeBufferByHandle(0, 0, 512, 16, data), CRS_STATUS_NO_CONTEXT);
  const DCSMED media = Medium(CRS_MODE_SOFTWARE, kAes128);
  SVC_HANDLE context = 0;
  ASSERT_EQ(PrvCrsAllocateContext(&media, kRead, &context), SVC_OK);
  // The release sets the variable to zero, so the old value is kept to show that a stale handle is
  // refused, and not merely a zero one.
  const SVC_HANDLE released = context;
  ASSERT_EQ(PrvCrsReleaseContext(&context), SVC_OK);
  EXPECT_EQ(PrvCrsDecodeBufferByHandle(released, 0, 512, 16, data), CRS_STATUS_NO_CONTEXT);
  // The refused calls never reached the driver; a count above zero would mean that a buffer had
  // been transformed.
  EXPECT_EQ(aes128_.transforms.load(), 0u);
  EXPECT_EQ(PrvCrsReleaseContext(&context), SVC_OK);  // a cleared handle is nothing to do
}

TEST_F(CrsClientTest, AReleaseWaitsForTheTransferThatPinsTheContext) {
  const DCSMED media = Medium(CRS_MODE_SOFTWARE, kAes256);
  SVC_HANDLE context = 0;
  ASSERT_EQ(PrvCrsAllocateContext(&media, kOverwrite, &context), SVC_OK);
  std::vector<uint8_t> data = Pattern(1024);
  // Armed before the transfer starts, so that the transfer is stopped within the driver while it
  // holds its pin on the context.
  aes256_.gate.Arm();
  auto transfer = std::async(std::launch::async, [&] {
    return PrvCrsEncodeBufferByHandle(context, 0, 512, 1024, data.data());
  });
  // Without this wait the release could run before the transfer had pinned the context, and there
  // would be nothing for it to wait for.
  ASSERT_TRUE(aes256_.gate.WaitHeld(handle_fixture::kTestWait));
  // The release clears the variable it is given. The transfer's lambda and the polling below go on
  // reading the original, so it gets a copy of its own.
  SVC_HANDLE releasing = context;
  auto release = std::async(std::launch::async, [&] { return PrvCrsReleaseContext(&releasing); });
  // The release withdraws the handle at once and then waits for the transfer's pin.
  ASSERT_TRUE(handle_fixture::WaitUntil([&] {
    void* object = nullptr;
    if (SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_CRS, context, &object) != SVC_OK) return true;
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_CRS, context, &object), SVC_OK);
    return false;
  }));
  uint8_t probe[1] = {};
  // A newcomer is refused although the earlier transfer is still running on the same context.
  EXPECT_EQ(PrvCrsEncodeBufferByHandle(context, 0, 512, 1, probe), CRS_STATUS_NO_CONTEXT);
  EXPECT_EQ(aes256_.contexts.load(), 1u);
  // A wait of zero only asks for the state: timeout means the release has not returned. The
  // driver's context still existing, checked above, shows the same from the driver's side.
  EXPECT_EQ(release.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Only now can the transfer finish and drop its pin, which in turn lets the release complete.
  // Both results are collected before the final counts are read.
  aes256_.gate.Open();
  EXPECT_EQ(transfer.get(), SVC_OK);
  EXPECT_EQ(release.get(), SVC_OK);
  EXPECT_EQ(releasing, 0u);
  EXPECT_EQ(aes256_.contexts.load(), 0u);
  EXPECT_EQ(PinsOf(HANDLE_TYPE_INSTANCE, aes256Handle_), 0u);
}

TEST_F(CrsClientTest, KeyImagesAndPassphraseChecksGoToTheFirstDriver) {
  DCSMED media = Medium(CRS_MODE_SOFTWARE, kAes256);
  media.keyBits = 256;
  // Filled with 0xEE so that the 1 expected in the first byte can only have been written by the
  // call.
  std::vector<uint8_t> image(1024, 0xEE);
  ASSERT_EQ(PrvCrsCreateCRSIMG(&media, 1024, image.data()), SVC_OK);
  EXPECT_EQ(image[0], 1u);  // the driver wrote its record
  EXPECT_EQ(PrvCrsValidatePassphrase(1024, image.data(), kPassphrase, 0, nullptr), SVC_OK);
  EXPECT_EQ(PrvCrsValidatePassphrase(1024, image.data(), "another", 0, nullptr),
            CRS_STATUS_WRONG_PASSPHRASE);
  // Mode, algorithm and key bits start at zero, so the values checked below must come from the
  // image, while the text "kept" shows what decoding leaves alone.
  DCSMED decoded = Medium(0, 0, "kept");
  ASSERT_EQ(PrvCrsDecodeCRSIMG(1024, image.data(), &decoded), SVC_OK);
  EXPECT_EQ(decoded.encryptionMode, CRS_MODE_SOFTWARE);
  EXPECT_EQ(decoded.encryptionAlgorithm, kAes256);
  EXPECT_EQ(decoded.keyBits, media.keyBits);
  EXPECT_STREQ(decoded.keyText, "kept");  // fields the driver does not fill stay
  EXPECT_EQ(PrvCrsIsCrsAvailable(), 1u);
}

TEST_F(CrsClientTest, KeyImagesWithoutAnyDriverAnswer6003) {
  // Goes through pointers so that the members themselves become zero; TearDown then skips them
  // instead of releasing the drivers twice.
  for (SVC_HANDLE* handle : {&aes128Handle_, &aes256Handle_, &hardwareHandle_}) {
    crs_standin::Release(*handle);
    *handle = 0;
  }
  DCSMED media = Medium(CRS_MODE_SOFTWARE, kAes256);
  std::vector<uint8_t> image(1024);
  EXPECT_EQ(PrvCrsCreateCRSIMG(&media, 1024, image.data()), CRS_STATUS_NO_DRIVER);
  EXPECT_EQ(PrvCrsDecodeCRSIMG(1024, image.data(), &media), CRS_STATUS_NO_DRIVER);
  EXPECT_EQ(PrvCrsValidatePassphrase(1024, image.data(), kPassphrase, 0, nullptr),
            CRS_STATUS_NO_DRIVER);
  SVC_HANDLE context = 0;
  // A context is looked for by algorithm or mode, so having no driver at all gives the same answer
  // as having none that fits, unlike the key image calls above.
  EXPECT_EQ(PrvCrsAllocateContext(&media, kRead, &context), CRS_STATUS_NO_ALGORITHM);
  EXPECT_EQ(HandlesOf(HANDLE_TYPE_CRS), 0u);
}

TEST_F(CrsClientTest, TheDomainPassphraseDefaultsToTheInstallationsValue) {
  char buffer[CRS_DOMAIN_PASSPHRASE_BYTES];
  ASSERT_EQ(PrvCrsGetDomainPassphrase(sizeof buffer, buffer), SVC_OK);
  EXPECT_STREQ(buffer, kCrsDefaultDomainPassphrase);
  EXPECT_EQ(std::strlen(buffer), CRS_DOMAIN_PASSPHRASE_LENGTH);
  for (const char* c = buffer; *c != 0; ++c) EXPECT_TRUE(*c >= 'A' && *c <= 'P') << *c;
  // A buffer one byte short is refused with an error instead of receiving a shortened passphrase.
  EXPECT_EQ(PrvCrsGetDomainPassphrase(CRS_DOMAIN_PASSPHRASE_BYTES - 1, buffer), SVC_BAD_ARGUMENT);
  EXPECT_EQ(PrvCrsGetDomainPassphrase(sizeof buffer, nullptr), SVC_BAD_ARGUMENT);
}

class CrsClientConfiguredTest : public CrsClientTest {
 protected:
  // Sixteen letters from P down to A, which keeps to the A to P range that the default value is
  // checked against above.
  std::string ProfileSections() const override {
    return "[encryptionSettings]\ndomainPassphrase=PONMLKJIHGFEDCBA\n";
  }
};

TEST_F(CrsClientConfiguredTest, AConfiguredDomainPassphraseIsHandedOutAndNeverTraced) {
  char buffer[CRS_DOMAIN_PASSPHRASE_BYTES];
  ASSERT_EQ(PrvCrsGetDomainPassphrase(sizeof buffer, buffer), SVC_OK);
  EXPECT_STREQ(buffer, "PONMLKJIHGFEDCBA");
  // A whole client round: context, transforms, image, check, release.
  DCSMED media = Medium(CRS_MODE_SOFTWARE, kAes128);
  SVC_HANDLE context = 0;
  ASSERT_EQ(PrvCrsAllocateContext(&media, kOverwrite, &context), SVC_OK);
  std::vector<uint8_t> data = Pattern(2048);
  ASSERT_EQ(PrvCrsEncodeBufferByHandle(context, 3, 512, 2048, data.data()), SVC_OK);
  ASSERT_EQ(PrvCrsReleaseContext(&context), SVC_OK);
  std::vector<uint8_t> image(952);
  ASSERT_EQ(PrvCrsCreateCRSIMG(&media, 952, image.data()), SVC_OK);
  // A failing check is part of the round on purpose: the trace search below then covers an error
  // path as well as the successful calls.
  EXPECT_EQ(PrvCrsValidatePassphrase(952, image.data(), "wrong", 0, nullptr),
            CRS_STATUS_WRONG_PASSPHRASE);
  // Searched last, after all the calls that handle either secret. The medium's own passphrase is
  // held to the same rule as the domain passphrase.
  EXPECT_EQ(TraceLinesHolding("PONMLKJIHGFEDCBA"), 0u);
  EXPECT_EQ(TraceLinesHolding(kPassphrase), 0u);
}

}  // namespace
