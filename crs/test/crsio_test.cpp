// The encryption driver's commands as the encryption services client sends them: variant
// arguments in the client's order and types, wrong types refused, contexts handed out and back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crs_int.h"
#include "sup/instance.h"
#include "sup/status.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The "Tape-pass2" tried later differs from this only in its last character, so a check that
// compared just a prefix would be caught.
constexpr char kPassphrase[] = "Tape-pass1";
constexpr char kOtherDomain[] = "PONMLKJIHGFEDCBA";

// Stands in as the callback from which a command fetches the domain passphrase: it fills the
// caller's buffer, cut to `size` and terminated by snprintf, and reports the outcome as its
// status.
uint32_t DefaultDomain(uint32_t size, char* buffer) {
  std::snprintf(buffer, size, "%s", kCrsDefaultDomainPassphrase);
  return SVC_OK;
}
uint32_t OtherDomain(uint32_t size, char* buffer) {
  std::snprintf(buffer, size, "%s", kOtherDomain);
  return SVC_OK;
}
// Fails without touching the buffer. The value 32 is recognisable, so a test can tell that the
// callback's own status came back through the command.
uint32_t NoProfile(uint32_t, char*) {
  return 32;
}

SVC_VARIANT Number(uint32_t value) {
  SVC_VARIANT v{};
  v.type = SVC_VT_NUMBER;
  v.value.u32 = value;
  return v;
}
// The type tag is chosen apart from the pointer, so a test can pass a good address under a wrong
// tag. The const_cast is needed because the variant holds a plain void*.
SVC_VARIANT Pointer(uint32_t type, const void* pointer) {
  SVC_VARIANT v{};
  v.type = type;
  v.value.pointer = const_cast<void*>(pointer);
  return v;
}

// Builds a media record in its serialised form, which is what the commands take, not the DCSMED
// struct. The passphrase and GUID are the same for each call; only the three parameters vary.
Bytes Media(uint32_t kind, uint32_t algorithm, uint32_t keyBits) {
  DCSMED record{};
  record.encryptionMode = kind;
  record.encryptionAlgorithm = algorithm;
  record.keyBits = keyBits;
  std::snprintf(record.keyText, sizeof record.keyText, "%s", kPassphrase);
  record.mediaGuid = SVC_GUID{{7, 6, 5, 4}};
  Bytes bytes(DCS_MEDIA_RECORD_BYTES);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_EQ(DcsClsPut_DCSMED(&record, DCS_MEDIA_RECORD_BYTES, bytes.data()), SVC_OK);
  return bytes;
}

class CrsIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running with a null `imp_`.
    ASSERT_EQ(CrsCreateImplementation(kCrsTypeAes256, &imp_), SVC_OK);
    media_ = Media(CRS_MODE_SOFTWARE, CRS_ALGORITHM_AES256, 256);
  }
  void TearDown() override {
    // Contexts are released through `imp_`, so this must come before it is deleted. Tests that
    // made no context pass a handle of 0 here, which also has to succeed and stay 0.
    for (uint64_t* context : {&encode_, &decode_}) {
      SVC_VARIANT a[] = {Pointer(CRS_VT_CONTEXT, context)};
      EXPECT_EQ(CrsIoCommand(imp_, CRS_IOCMD_RELEASE_CONTEXT, a, DefaultDomain), SVC_OK);
      EXPECT_EQ(*context, 0u);
    }
    CrsDeleteImplementation(imp_);
  }
  // Arguments are the media record, the direction, and the address that receives the handle. That
  // address must carry the CRS_VT_CONTEXT tag.
  uint32_t Make(uint32_t direction, uint64_t* context) {
    SVC_VARIANT a[] = {Pointer(SVC_VT_POINTER, media_.data()), Number(direction),
                       Pointer(CRS_VT_CONTEXT, context)};
    return CrsIoCommand(imp_, CRS_IOCMD_MAKE_CONTEXT, a, DefaultDomain);
  }
  // Works in place, overwriting `data`. The handle itself travels in the pointer field here,
  // whereas make and release take the address of the handle.
  uint32_t Transform(uint32_t command, uint64_t context, uint32_t block, Bytes* data) {
    SVC_VARIANT a[] = {Pointer(SVC_VT_POINTER, reinterpret_cast<void*>(context)), Number(block),
                       Number(512), Number(static_cast<uint32_t>(data->size())),
                       Pointer(SVC_VT_PUINT8, data->data())};
    return CrsIoCommand(imp_, command, a, DefaultDomain);
  }
  uint32_t Validate(const Bytes& record, const char* passphrase, CRS_DOMAIN_SOURCE domain,
                    std::string* hint) {
    char buffer[64];
    // The filler makes an untouched buffer visible: if the driver wrote nothing, the hint would
    // come back as 64 '#' characters and not as an empty string. The strnlen below keeps the copy
    // within the buffer even without a terminator.
    std::memset(buffer, '#', sizeof buffer);
    SVC_VARIANT a[] = {Number(static_cast<uint32_t>(record.size())),
                       Pointer(SVC_VT_PUINT8, record.data()), Pointer(SVC_VT_PUTF8, passphrase),
                       Number(sizeof buffer), Pointer(SVC_VT_PUTF8, buffer)};
    const uint32_t status = CrsIoCommand(imp_, CRS_IOCMD_VALIDATE, a, domain);
    *hint = std::string(buffer, strnlen(buffer, sizeof buffer));
    return status;
  }
  CCrsImp* imp_ = nullptr;
  Bytes media_;
  // Zero means no context. A test that stores a handle here leaves its release to TearDown.
  uint64_t encode_ = 0;
  uint64_t decode_ = 0;
};

TEST_F(CrsIoTest, KeyImageAndPassphraseCheck) {
  Bytes record(CRS_CHECK_RECORD_BYTES);
  SVC_VARIANT create[] = {Pointer(SVC_VT_POINTER, media_.data()), Number(CRS_CHECK_RECORD_BYTES),
                          Pointer(SVC_VT_PUINT8, record.data())};
  // Fatal on failure, since the checks that follow all read the record produced here.
  ASSERT_EQ(CrsIoCommand(imp_, CRS_IOCMD_CREATE_IMAGE, create, DefaultDomain), SVC_OK);
  std::string hint;
  EXPECT_EQ(Validate(record, kPassphrase, DefaultDomain, &hint), SVC_OK);
  EXPECT_EQ(hint, "");
  EXPECT_EQ(Validate(record, "Tape-pass2", DefaultDomain, &hint), CRS_STATUS_WRONG_PASSPHRASE);
  // The domain passphrase is part of the record's digest.
  EXPECT_EQ(Validate(record, kPassphrase, OtherDomain, &hint), CRS_STATUS_WRONG_PASSPHRASE);
  // The callback's failure is passed on unchanged and is not turned into a wrong-passphrase
  // status.
  EXPECT_EQ(Validate(record, kPassphrase, NoProfile, &hint), 32u);

  // Mode, algorithm and key bits start at zero, so the values read back below can only have come
  // from decoding the record.
  Bytes media = Media(0, 0, 0);
  SVC_VARIANT decode[] = {Number(CRS_CHECK_RECORD_BYTES), Pointer(SVC_VT_PUINT8, record.data()),
                          Pointer(SVC_VT_POINTER, media.data())};
  ASSERT_EQ(CrsIoCommand(imp_, CRS_IOCMD_DECODE_IMAGE, decode, DefaultDomain), SVC_OK);
  DCSMED read{};
  ASSERT_EQ(DcsClsGet_DCSMED(media.data(), DCS_MEDIA_RECORD_BYTES, &read), SVC_OK);
  EXPECT_EQ(read.encryptionMode, uint32_t{CRS_MODE_SOFTWARE});
  EXPECT_EQ(read.encryptionAlgorithm, uint64_t{CRS_ALGORITHM_AES256});
  EXPECT_EQ(read.keyBits, 256u);
}

TEST_F(CrsIoTest, ContextsEncryptDecryptAndRelease) {
  ASSERT_EQ(Make(CRS_ENCODE, &encode_), SVC_OK);
  ASSERT_EQ(Make(CRS_DECODE, &decode_), SVC_OK);
  ASSERT_NE(encode_, 0u);
  Bytes data(4096);
  // The cast wraps at 256, so byte 256 is 0 again and the pattern repeats through the 4096 bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  // Transform overwrites its input, so the round trip needs a separate copy to compare with.
  const Bytes plain = data;
  // The same block number, 20, is given to both calls, so that the second can undo the first.
  ASSERT_EQ(Transform(CRS_IOCMD_ENCRYPT, encode_, 20, &data), SVC_OK);
  EXPECT_NE(data, plain);
  // Encode and decode are one operation: the context's direction decides.
  ASSERT_EQ(Transform(CRS_IOCMD_ENCRYPT, decode_, 20, &data), SVC_OK);
  EXPECT_EQ(data, plain);

  // Starts at 99 so that the 0 expected afterwards proves the driver cleared the handle on
  // refusal.
  uint64_t refused = 99;
  EXPECT_EQ(Make(5, &refused), CRS_STATUS_BAD_DIRECTION);
  EXPECT_EQ(refused, 0u);
  uint8_t key[32];
  SVC_VARIANT copy[] = {Pointer(SVC_VT_POINTER, reinterpret_cast<void*>(encode_)), Number(0),
                        Number(sizeof key), Pointer(SVC_VT_PUINT8, key)};
  // This implementation does not serve the key command even for a live context of its own; the
  // hardware implementation in the next test does.
  EXPECT_EQ(CrsIoCommand(imp_, CRS_IOCMD_NEXT_HARDWARE_KEY, copy, DefaultDomain), SVC_NOT_HANDLED);
}

TEST_F(CrsIoTest, ContextOfAnotherImplementationIsRefused) {
  // A second implementation, alive alongside `imp_`, gives a handle that is valid but belongs
  // elsewhere.
  CCrsImp* other = nullptr;
  ASSERT_EQ(CrsCreateImplementation(kCrsTypeHardware, &other), SVC_OK);
  const Bytes hardwareMedia = Media(CRS_MODE_HARDWARE, 0, 256);
  uint64_t foreign = 0;
  SVC_VARIANT make[] = {Pointer(SVC_VT_POINTER, hardwareMedia.data()), Number(CRS_ENCODE),
                        Pointer(CRS_VT_CONTEXT, &foreign)};
  ASSERT_EQ(CrsIoCommand(other, CRS_IOCMD_MAKE_CONTEXT, make, DefaultDomain), SVC_OK);
  Bytes data(512);
  // The handle is live, so the refusal can only rest on which implementation made it, not on a
  // null or released context.
  EXPECT_EQ(Transform(CRS_IOCMD_ENCRYPT, foreign, 0, &data), CRS_STATUS_BAD_ARGUMENT);
  SVC_VARIANT release[] = {Pointer(CRS_VT_CONTEXT, &foreign)};
  EXPECT_EQ(CrsIoCommand(imp_, CRS_IOCMD_RELEASE_CONTEXT, release, DefaultDomain),
            CRS_STATUS_BAD_ARGUMENT);
  // A refused release must leave the handle as it was; the key copy and the proper release below
  // still depend on it.
  EXPECT_NE(foreign, 0u);
  uint8_t key[32];
  SVC_VARIANT copy[] = {Pointer(SVC_VT_POINTER, reinterpret_cast<void*>(foreign)), Number(0),
                        Number(sizeof key), Pointer(SVC_VT_PUINT8, key)};
  EXPECT_EQ(CrsIoCommand(other, CRS_IOCMD_NEXT_HARDWARE_KEY, copy, DefaultDomain), SVC_OK);
  // The same argument array works again because it holds the address of `foreign`, not a copy of
  // its value. This has to happen before `other` is deleted.
  EXPECT_EQ(CrsIoCommand(other, CRS_IOCMD_RELEASE_CONTEXT, release, DefaultDomain), SVC_OK);
  EXPECT_EQ(foreign, 0u);
  CrsDeleteImplementation(other);
}

TEST_F(CrsIoTest, WrongArgumentTypesAndOtherCommands) {
  Bytes record(CRS_CHECK_RECORD_BYTES);
  uint64_t context = 0;
  Bytes page(CRS_INFO_RECORD_BYTES);
  const SVC_VARIANT text = Pointer(SVC_VT_PUTF8, kPassphrase);
  // Each row spoils one call: a right address under a wrong tag, a null where a context is needed,
  // a number in place of a pointer, or a page size one byte short. The last two rows use command
  // codes that are not handled at all. Bad configuration page arguments yield SVC_BAD_ARGUMENT,
  // the other served commands CRS_STATUS_BAD_ARGUMENT.
  struct Case {
    uint32_t command;
    std::vector<SVC_VARIANT> arguments;
    uint32_t status;
  } cases[] = {
      {CRS_IOCMD_CREATE_IMAGE,
       {Pointer(SVC_VT_PUINT8, media_.data()), Number(952), Pointer(SVC_VT_PUINT8, record.data())},
       CRS_STATUS_BAD_ARGUMENT},
      {CRS_IOCMD_CREATE_IMAGE,
       {Pointer(SVC_VT_POINTER, media_.data()), Number(952),
        Pointer(SVC_VT_POINTER, record.data())},
       CRS_STATUS_BAD_ARGUMENT},
      {CRS_IOCMD_VALIDATE,
       {Number(952), Pointer(SVC_VT_PUINT8, record.data()), Number(0), Number(0), text},
       CRS_STATUS_BAD_ARGUMENT},
      {CRS_IOCMD_DECODE_IMAGE,
       {Number(952), Pointer(SVC_VT_PUINT8, record.data()), Number(0)},
       CRS_STATUS_BAD_ARGUMENT},
      {CRS_IOCMD_MAKE_CONTEXT,
       {Pointer(SVC_VT_POINTER, media_.data()), Number(0), Pointer(SVC_VT_PUINT64, &context)},
       CRS_STATUS_BAD_ARGUMENT},
      {CRS_IOCMD_MAKE_CONTEXT,
       {Pointer(SVC_VT_POINTER, media_.data()), Number(0), Pointer(CRS_VT_CONTEXT, nullptr)},
       CRS_STATUS_BAD_ARGUMENT},
      {CRS_IOCMD_RELEASE_CONTEXT, {Pointer(SVC_VT_POINTER, &context)}, CRS_STATUS_BAD_ARGUMENT},
      {CRS_IOCMD_ENCRYPT,
       {Pointer(SVC_VT_POINTER, nullptr), Number(0), Number(512), Number(512),
        Pointer(SVC_VT_PUINT8, record.data())},
       CRS_STATUS_BAD_ARGUMENT},
      {CRS_IOCMD_DECRYPT,
       {Number(0), Number(0), Number(512), Number(512), Pointer(SVC_VT_PUINT8, record.data())},
       CRS_STATUS_BAD_ARGUMENT},
      {CRS_IOCMD_CONFIG_PAGE,
       {Number(CRS_CONFIG_GET), Number(1), Number(CRS_INFO_RECORD_BYTES),
        Pointer(SVC_VT_PUINT8, page.data())},
       SVC_BAD_ARGUMENT},
      {CRS_IOCMD_CONFIG_PAGE,
       {Number(CRS_CONFIG_GET), Number(1), Number(CRS_INFO_RECORD_BYTES - 1),
        Pointer(SVC_VT_POINTER, page.data())},
       SVC_BAD_ARGUMENT},
      {CRS_IOCMD_CONFIG_PAGE,
       {Number(CRS_CONFIG_GET), Number(1), Pointer(SVC_VT_POINTER, nullptr),
        Pointer(SVC_VT_POINTER, page.data())},
       SVC_BAD_ARGUMENT},
      {0xb000008, {Number(0)}, SVC_NOT_HANDLED},
      {0x1000005, {Number(0)}, SVC_NOT_HANDLED},
  };
  for (Case& c : cases) {
    // CrsIoCommand receives no argument count, so short lists are padded to five, the length of
    // the longest rows. The single argument of the release row, for example, is followed by four
    // zero numbers, and a handler that looks further still reads inside the vector.
    c.arguments.resize(5, Number(0));
    EXPECT_EQ(CrsIoCommand(imp_, c.command, c.arguments.data(), DefaultDomain), c.status)
        << std::hex << c.command;
  }
  // Refused commands must not write to their outputs: the handle is still 0 and the record still
  // all zeros.
  EXPECT_EQ(context, 0u);
  EXPECT_EQ(record, Bytes(CRS_CHECK_RECORD_BYTES));

  // Without arguments: a command the driver serves is refused, any other (the registrar's
  // pre-register call among them) is not handled, so the instance still registers.
  const struct {
    uint32_t command, status;
  } bare[] = {{CRS_IOCMD_CONFIG_PAGE, CRS_STATUS_BAD_ARGUMENT},
              {CRS_IOCMD_ENCRYPT, CRS_STATUS_BAD_ARGUMENT},
              {IOCMD_PRE_REGISTER, SVC_NOT_HANDLED},
              {0xb000008, SVC_NOT_HANDLED}};
  for (const auto& c : bare)
    EXPECT_EQ(CrsIoCommand(imp_, c.command, nullptr, DefaultDomain), c.status) << std::hex
                                                                                << c.command;

  // As the support service's configuration request passes them: [1] the record count.
  SVC_VARIANT get[] = {Number(CRS_CONFIG_GET), Number(1), Number(CRS_INFO_RECORD_BYTES),
                       Pointer(SVC_VT_POINTER, page.data())};
  // Differs from the refused rows above only in detail: the page pointer is tagged SVC_VT_POINTER,
  // not SVC_VT_PUINT8, and the size is the full CRS_INFO_RECORD_BYTES.
  ASSERT_EQ(CrsIoCommand(imp_, CRS_IOCMD_CONFIG_PAGE, get, DefaultDomain), SVC_OK);
  // The page began zero-filled and the refused calls came first, so the nonzero bytes checked here
  // were written by a driver call.
  EXPECT_EQ(page[12], 0x04);
  EXPECT_EQ(page[15], 0x80);
  // The name is read as a terminated string starting at offset 16 of the page.
  EXPECT_STREQ(reinterpret_cast<const char*>(page.data() + 16), "256-bit AES");
}

}  // namespace
