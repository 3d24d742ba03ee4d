// Tests of the version 6 formatter module: its commands over a byte store as the device
// controller sends them (variants in, results out), the media header into the media record,
// the password check, and the module in this process's kernel: descriptor, start and stop, and
// the table of reading controls of open devices.
#include "lf6mod.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "byte_store.h"
#include "catalog_fixture.h"
#include "crsfixture.h"
#include "kernel_services.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/scramble.h"
#include "sup/status.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds one record: a 32-byte header, the body behind it, then zeros up to the next multiple of
// 32. The header's size word at 8 counts the body alone, without header or padding. The reference
// to an array of five characters makes the compiler accept just four-letter tags with their
// closing zero.
Bytes Record(uint32_t stream, const char (&tag)[5], uint32_t value, uint64_t value64,
             const Bytes& body) {
  Bytes bytes(32, 0);
  PutChars(bytes, 0, "F600");
  PutWord(bytes, 4, stream);
  PutWord(bytes, 8, static_cast<uint32_t>(body.size()));
  PutWord(bytes, 12, LtfTag(tag));
  PutWord(bytes, 16, value);
  PutWords(bytes, 20, value64);
  bytes.insert(bytes.end(), body.begin(), body.end());
  // Rounds up to whole 32-byte units: a 40-byte body gives 72 bytes, (72 + 31) / 32 = 3, so 96. An
  // empty body stays at 32. A record appended behind this one therefore starts on a 32-byte
  // boundary.
  bytes.resize((bytes.size() + 31) / 32 * 32, 0);
  return bytes;
}

// The block starts as zeros, so whatever is not set here reads as zero or as an empty text. The
// password goes in exactly as given, without `Lf6ScramblePassword`, because the decode test looks
// for the same bytes in the media record.
Bytes MediaHeader(const char* magic, const char* trailer, const char* password) {
  Bytes bytes(450, 0);
  PutChars(bytes, 32, magic);
  PutChars(bytes, 36, "OLD TAPE");
  PutChars(bytes, 292, password);
  PutWord(bytes, 340, 0x30000000);
  PutChars(bytes, 356, trailer);
  return bytes;
}

// A null pointer still gives a variant of pointer type. `Number(0)` differs from
// `Pointer(nullptr)` by its type, which the decode test uses to send a wrong argument.
SVC_VARIANT Pointer(void* pointer) {
  SVC_VARIANT v{};
  v.type = SVC_VT_POINTER;
  v.value.pointer = pointer;
  return v;
}

SVC_VARIANT Number(uint32_t value) {
  SVC_VARIANT v{};
  v.type = SVC_VT_NUMBER;
  v.value.u32 = value;
  return v;
}

// Borrows the text and copies nothing, so the string has to outlive the command. Callers keep the
// result of `Letters` in a named variable for this reason.
SVC_VARIANT Text(const char* text) {
  SVC_VARIANT v{};
  v.type = SVC_VT_PUTF8;
  v.value.text = text;
  return v;
}

// The stored form of a password and the letters a client sends for a candidate.
std::string Stored(const char* password) {
  char out[LTF6_PASSWORD_BYTES];
  Lf6ScramblePassword(password, out);
  // The length is bounded by the buffer, so the read stays inside `out` even if no zero byte were
  // found there.
  return std::string(out, strnlen(out, sizeof out));
}

// The buffer has room for two letters per candidate byte and a closing zero. The check is an
// EXPECT because an ASSERT can't be used in a function that returns a value; after a failure the
// caller goes on with whatever `out` holds.
std::string Letters(const char* password) {
  char out[2 * LF6_CANDIDATE_BYTES + 1] = {};
  EXPECT_EQ(SvcEncrypt2(out, password, sizeof out), SVC_OK);
  return out;
}

// Runs `Lf6Command` directly, without a module or an instance. `reader_` is the slot for the
// reading control: an open fills it, a close empties it, and the tests look at it to see which
// happened.
class Lf6Commands : public ::testing::Test {
 protected:
  void SetUp() override { KernelServices::Start(); }
  // A test that an ASSERT ends before its close leaves a control in `reader_`. It is released here
  // while the kernel services are still running, so this order must stay.
  void TearDown() override {
    Lf6Reader::Release(reader_);
    KernelServices::Stop();
  }

  uint32_t Send(uint32_t code, std::vector<SVC_VARIANT>& arguments, ByteStore* store) {
    // Commands write results into variants behind those a caller fills in, such as variant 2 for
    // an open and 3 for a data read. Growing the vector to five zeroed variants gives them room,
    // and the caller reads the results from the same vector afterwards.
    arguments.resize(5);
    // The command gets the address of `reader_`, not its value, so that a control opened in one
    // call is found by the next. The record itself lasts for this call only.
    const LF6_DEVICE device = {&reader_, store, &media_};
    return Lf6Command(code, arguments.data(), device);
  }

  Lf6Reader* reader_ = nullptr;
  DCSMED media_{};
  Bytes data_ = Bytes(4096, 0);
};

// The medium is 128 bytes: the first record has no body and takes 32, the second takes 32 + 40
// rounded up to 96. The second header therefore lies at byte 32.
TEST_F(Lf6Commands, AReadingOpenReadsTranslatedRecordsUntilTheClose) {
  Bytes medium = Record(4, "OBGN", 0, 0x1234, {});
  Bytes payload(40, 0x61);
  Bytes more = Record(4, "DATA", 1, 0, payload);
  medium.insert(medium.end(), more.begin(), more.end());
  ByteStore store(medium, 32);

  std::vector<SVC_VARIANT> open = {Pointer(nullptr), Number(1)};
  ASSERT_EQ(Send(LF6_IOCMD_OPEN, open, &store), SVC_OK);
  EXPECT_EQ(open[2].type, SVC_VT_STATUS);
  EXPECT_EQ(open[2].value.u32, 2u);
  ASSERT_NE(reader_, nullptr);

  // The buffer's data pointer leads into `data_`, so the bytes of a later data read are found
  // there. The capacity has to match that vector's size.
  LTF_BUFFER buffer{};
  buffer.dataCapacity = static_cast<uint32_t>(data_.size());
  buffer.data = data_.data();
  std::vector<SVC_VARIANT> header = {Pointer(nullptr), Pointer(&buffer)};
  ASSERT_EQ(Send(LF6_IOCMD_READ_HEADER, header, &store), SVC_OK);
  EXPECT_EQ(buffer.tag, LtfTag("OBGN"));
  EXPECT_EQ(buffer.phyStrId, 4u);
  EXPECT_EQ(buffer.offset, 0x1234u);
  // Sends the same vector again, so the buffer pointer in variant 1 has to come through the first
  // read unchanged.
  ASSERT_EQ(Send(LF6_IOCMD_READ_HEADER, header, &store), SVC_OK);
  // The record was laid down as DATA and comes back as DATU, which shows the translation at work;
  // OBGN above kept its tag.
  EXPECT_EQ(buffer.tag, LtfTag("DATU"));
  // Variant 2 asks for 40 bytes, the whole body without its padding. Variant 3 receives the number
  // delivered.
  std::vector<SVC_VARIANT> data = {Pointer(nullptr), Pointer(&buffer), Number(40)};
  ASSERT_EQ(Send(LF6_IOCMD_READ_DATA, data, &store), SVC_OK);
  EXPECT_EQ(data[3].type, SVC_VT_NUMBER);
  EXPECT_EQ(data[3].value.u32, 40u);
  EXPECT_EQ(Bytes(data_.begin(), data_.begin() + 40), payload);

  std::vector<SVC_VARIANT> close = {Pointer(nullptr), Number(1)};
  ASSERT_EQ(Send(LF6_IOCMD_CLOSE, close, &store), SVC_OK);
  EXPECT_EQ(reader_, nullptr);
  // The arguments are those that succeeded before the close, so the missing control is the sole
  // reason for the refusal.
  EXPECT_EQ(Send(LF6_IOCMD_READ_HEADER, header, &store), LF6_STATUS_NOT_OPEN);
  EXPECT_EQ(Send(LF6_IOCMD_READ_DATA, data, &store), LF6_STATUS_NOT_OPEN);
}

TEST_F(Lf6Commands, OpensByModeAndWritingIsNotServed) {
  ByteStore store({}, 32);
  struct Case {
    uint32_t mode;
    uint32_t status;
    bool control;
  };
  // Mode 1 gives a control. Modes 2 and 3 are refused, and 0x100002 is refused like 2, so the high
  // bit makes no difference. Mode 0 succeeds but leaves no control behind.
  const Case cases[] = {{1, SVC_OK, true},
                        {2, SVC_NOT_HANDLED, false},
                        {3, SVC_NOT_HANDLED, false},
                        {0x100002, SVC_NOT_HANDLED, false},
                        {0, SVC_OK, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::vector<SVC_VARIANT> open = {Pointer(nullptr), Number(c.mode)};
    EXPECT_EQ(Send(LF6_IOCMD_OPEN, open, &store), c.status);
    EXPECT_EQ(open[2].value.u32, 2u) << "the result code is given in every case";
    EXPECT_EQ(reader_ != nullptr, c.control);
    // The close succeeds even where the open gave no control. It also empties `reader_`: without
    // it the control from mode 1 would still be there when mode 2 expects none.
    std::vector<SVC_VARIANT> close = {Pointer(nullptr), Number(c.mode)};
    EXPECT_EQ(Send(LF6_IOCMD_CLOSE, close, &store), SVC_OK);
  }
  // The last code is the value that the version 7 formatter uses for its passphrase check.
  const uint32_t writing[] = {LF6_IOCMD_WRITE_MEDIA_HEADER, LF6_IOCMD_FLUSH,
                              LF6_IOCMD_WRITE_HEADER,       LF6_IOCMD_WRITE_DATA,
                              LF6_IOCMD_WRITE_CONTINUATION, 0x500000e};
  for (uint32_t code : writing) {
    // The variants are all empty, yet the answer is `SVC_NOT_HANDLED` and not `SVC_BAD_ARGUMENT`:
    // these codes are refused whatever their arguments.
    std::vector<SVC_VARIANT> none = {Pointer(nullptr)};
    EXPECT_EQ(Send(code, none, &store), SVC_NOT_HANDLED) << std::hex << code;
  }
  // The result replaces variant 0, where the drive pointer was, so a caller has to set that
  // variant again before another command.
  std::vector<SVC_VARIANT> id = {Pointer(&store)};
  ASSERT_EQ(Send(LF6_IOCMD_GET_FORMAT_ID, id, &store), SVC_OK);
  EXPECT_EQ(id[0].type, SVC_VT_NUMBER);
  EXPECT_EQ(id[0].value.u32, 1u);
}

TEST_F(Lf6Commands, AVersion6HeaderFillsTheMediaRecord) {
  Bytes header = MediaHeader("D620", "026D", "KNOPF");
  DCSMED media{};
  // The record starts with values that differ from the expected ones. A field the decode failed to
  // write would keep its 9, 1 or 'x' and be noticed.
  media.headerRevision = 9;
  media.encryptionMode = 1;
  std::memset(media.password, 'x', sizeof media.password);
  // The header goes in variant 2 and the record to fill in variant 4. The decode needs no medium,
  // so the store is null.
  std::vector<SVC_VARIANT> decode = {Pointer(nullptr), Pointer(nullptr), Pointer(header.data()),
                                     Pointer(nullptr), Pointer(&media)};
  ASSERT_EQ(Send(LF6_IOCMD_DECODE_MEDIA_HEADER, decode, nullptr), SVC_OK);
  EXPECT_EQ(media.logicalFormat, 1u);
  EXPECT_EQ(media.headerRevision, 0u);
  EXPECT_EQ(media.segmentSize, 32u);
  EXPECT_EQ(media.encryptionMode, 0u);
  EXPECT_EQ(media.formatWord1, 1u);
  EXPECT_EQ(media.formatWord2, 32u);
  EXPECT_EQ(media.formatTime, 0x30000000u);
  // The last word of the identifier is the time word that `MediaHeader` put at offset 340, the
  // same value as `formatTime`.
  const SVC_GUID guid = {{4101, 0, 0, 0x30000000}};
  EXPECT_EQ(std::memcmp(&media.mediaGuid, &guid, sizeof guid), 0);
  EXPECT_STREQ(media.name, "OLD TAPE");
  EXPECT_STREQ(reinterpret_cast<const char*>(media.password), "KNOPF");
  EXPECT_EQ(media.password[100], 0) << "the rest of the field is cleared";

  // A header with other marks is refused with 4014 before the record is changed: `logicalFormat`
  // keeps the 4 set here.
  Bytes v7 = MediaHeader("M700", "007M", "");
  DCSMED untouched{};
  untouched.logicalFormat = 4;
  decode[2] = Pointer(v7.data());
  decode[4] = Pointer(&untouched);
  EXPECT_EQ(Send(LF6_IOCMD_DECODE_MEDIA_HEADER, decode, nullptr), 4014u);
  EXPECT_EQ(untouched.logicalFormat, 4u);
  // Variant 4 still points to a good record, so the wrong type in variant 2 alone causes the
  // refusal.
  decode[2] = Number(0);
  EXPECT_EQ(Send(LF6_IOCMD_DECODE_MEDIA_HEADER, decode, nullptr), SVC_BAD_ARGUMENT);
}

TEST_F(Lf6Commands, ThePasswordCheckComparesStoredForms) {
  ByteStore store({}, 32);
  const std::string stored = Stored("Secret");
  ASSERT_FALSE(stored.empty());
  EXPECT_NE(stored, "SECRET") << "the stored form is not the text";
  EXPECT_EQ(Stored("  secret "), stored) << "trimmed and upper-cased first";
  // Copies the stored form without a closing zero; `media_` starts zeroed, so the rest of the
  // field is zero already.
  std::memcpy(media_.password, stored.data(), stored.size());
  struct Case {
    const char* candidate;
    uint32_t status;
  };
  // "Secreta" has the right beginning and one letter more, "Secres" the right length and a wrong
  // last letter. A comparison that stopped early on either side would let one of them or the empty
  // candidate through.
  const Case cases[] = {
      {"Secret", SVC_OK}, {" SECRET", SVC_OK}, {"Secreta", 4412}, {"Secres", 4412}, {"", 4412}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate);
    const std::string letters = Letters(c.candidate);
    std::vector<SVC_VARIANT> check = {Pointer(nullptr), Text(letters.c_str())};
    EXPECT_EQ(Send(LF6_IOCMD_CHECK_PASSWORD, check, &store), c.status);
  }
  std::memset(media_.password, 0, sizeof media_.password);
  const std::string any = Letters("anything");
  std::vector<SVC_VARIANT> check = {Pointer(nullptr), Text(any.c_str())};
  EXPECT_EQ(Send(LF6_IOCMD_CHECK_PASSWORD, check, &store), SVC_OK) << "no password on the medium";
}

TEST(Lf6Password, EveryStoredByteIsNonZeroAndPositionsMatter) {
  for (const char* text :
       {"A", "AB", "BA", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ"}) {
    SCOPED_TRACE(text);
    char out[LTF6_PASSWORD_BYTES];
    Lf6ScramblePassword(text, out);
    // `strnlen` stops at the first zero byte, so the lengths agree only if no byte of the stored
    // form is zero. A text longer than the field is cut to one byte less than its size, which
    // leaves room for the closing zero.
    const size_t expected = std::min<size_t>(std::strlen(text), LTF6_PASSWORD_BYTES - 1);
    EXPECT_EQ(strnlen(out, sizeof out), expected);
  }
  EXPECT_NE(Stored("AB"), Stored("BA"));
}

// Registers the module linked into this process with a running kernel and starts one instance, so
// the tests reach the formatter through the kernel's driver calls.
class Lf6Module : public crs_fixture::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // An ASSERT that fails in the base class returns from that function only. Without this check
    // the setup would go on without a working kernel.
    if (HasFatalFailure()) return;
    const auto resource = install_fixture::ProgramDirectory(tree_.path()) / "resource";
    std::filesystem::copy_file(catalog_fixture::ProgramDirectory() / "krxxx6xx.msg",
                               resource / "krxxx6xx.msg");
    _tagSYSMOD* descriptor = &PrvLf6Module()->descriptor;
    ASSERT_EQ(SvcRegisterModule(descriptor), SVC_OK);
    // The handle is read from the descriptor after registration, so the registration has to come
    // first.
    ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, descriptor->moduleHandle), SVC_OK);
    ASSERT_EQ(SvcAllocateAndStartInstance(0, 0, INSTANCE_ANY, "lf6", "Lf6", &instance_), SVC_OK);
  }

  // Also runs when the setup failed halfway, hence the tests for zero. The instance goes before
  // its module, and the kernel goes last because both releases need it.
  void TearDown() override {
    if (instance_ != 0) SUP_IGNORE_STATUS(SvcReleaseInstance(instance_));
    if (PrvLf6Module()->descriptor.moduleHandle != 0)
      SUP_IGNORE_STATUS(SvcDeregisterModule(&PrvLf6Module()->descriptor));
    KernelTest::TearDown();
  }

  // The variants are local, so a test that needs a command's results has to make the call itself.
  // Those not given are zeroed.
  uint32_t Call(uint32_t code, void* device, uint32_t mode) {
    SVC_VARIANT arguments[5] = {Pointer(device), Number(mode)};
    return SvcCallDriverByHandle(instance_, code, arguments);
  }

  SVC_HANDLE instance_ = 0;
};

TEST_F(Lf6Module, TheDescriptorNamesASingleFormatter) {
  const DRV_MODULE* module = PrvLf6Module();
  EXPECT_STREQ(module->descriptor.shortName, "lf6");
  EXPECT_EQ(module->descriptor.driverType, 0x504u);
  EXPECT_EQ(module->descriptor.flags & MODULE_FLAG_REENTRANT, 0u);
  EXPECT_EQ(module->messageGroup, 91u);
  EXPECT_EQ(module->traceClass, 338u);
  EXPECT_STREQ(module->catalog, "xxx6xx");
  SVC_VARIANT id[1] = {Pointer(nullptr)};
  ASSERT_EQ(SvcCallDriverByHandle(instance_, LF6_IOCMD_GET_FORMAT_ID, id), SVC_OK);
  EXPECT_EQ(id[0].value.u32, 1u);
  EXPECT_EQ(Call(LF6_IOCMD_WRITE_HEADER, this, 0), SVC_NOT_HANDLED);
  EXPECT_EQ(Call(LF6_IOCMD_OPEN, nullptr, 1), SVC_BAD_ARGUMENT) << "no device record";

  // The setup already holds an instance, so this start has to fail. Should it succeed, the extra
  // instance is released so that it does not stand in the way of the teardown.
  SVC_HANDLE second = 0;
  EXPECT_NE(SvcAllocateAndStartInstance(0, 0, INSTANCE_ANY, "lf6", "Lf6 again", &second), SVC_OK);
  if (second != 0) SUP_IGNORE_STATUS(SvcReleaseInstance(second));
}

// Open devices each keep a reading control until their close; a full table refuses the next
// open and a close makes room again. The devices are never touched by an open or a close.
TEST_F(Lf6Module, EachOpenDeviceHoldsOneControlUntilItsClose) {
  // Each byte's address serves as one device pointer, which gives one device more than the table
  // has room for.
  std::vector<uint8_t> devices(LF6_DEVICES + 1);
  for (uint32_t i = 0; i < LF6_DEVICES; ++i) {
    ASSERT_EQ(Call(LF6_IOCMD_OPEN, &devices[i], 1), SVC_OK) << i;
  }
  EXPECT_EQ(Call(LF6_IOCMD_OPEN, &devices[0], 1), SVC_OK) << "an open again replaces its own";
  EXPECT_EQ(Call(LF6_IOCMD_OPEN, &devices[LF6_DEVICES], 1), SVC_NO_MEMORY);
  EXPECT_EQ(Call(LF6_IOCMD_OPEN, &devices[LF6_DEVICES], 2), SVC_NOT_HANDLED)
      << "an append is refused as such, also with the table full";
  ASSERT_EQ(Call(LF6_IOCMD_CLOSE, &devices[5], 1), SVC_OK);
  // Closing device 5 left a single free slot. This refused append comes before the reading open to
  // show that it does not use that slot up.
  EXPECT_EQ(Call(LF6_IOCMD_OPEN, &devices[LF6_DEVICES], 3), SVC_NOT_HANDLED);
  EXPECT_EQ(Call(LF6_IOCMD_OPEN, &devices[LF6_DEVICES], 1), SVC_OK)
      << "a refused append leaves the slot free";
  // The table is full again at this point. Closing the last device and device 6 leaves LF6_DEVICES
  // - 2 controls for the stop to give back.
  EXPECT_EQ(Call(LF6_IOCMD_CLOSE, &devices[LF6_DEVICES + 0], 1), SVC_OK);
  EXPECT_EQ(Call(LF6_IOCMD_CLOSE, &devices[6], 1), SVC_OK);
  EXPECT_EQ(Call(LF6_IOCMD_CLOSE, &devices[6], 1), SVC_OK) << "a second close finds nothing";
  // The stop gives back every control still held; the sanitizer sees none leak.
  EXPECT_EQ(SvcStopInstance(instance_), SVC_OK);
  SVC_INSTANCE_FACTS facts{};
  void* object = nullptr;
  // The object is used in the next step, so a failure has to end the test here. The pointer taken
  // is put back below, before the teardown releases the instance.
  ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, instance_, &object), SVC_OK);
  EXPECT_EQ(SvcGetInstanceFacts(static_cast<_tagSYSINS*>(object), &facts), SVC_OK);
  SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, instance_, &object));
  EXPECT_EQ(facts.state & INSTANCE_LOAD_STATE_MASK, INSTANCE_STOPPED);
}

TEST_F(Lf6Module, TheKernelLoadsTheLibraryAndRunsItsInstance) {
  // The module of this process has to leave the kernel first, so that the name "lf6" leads to the
  // library copied below.
  ASSERT_EQ(SvcReleaseInstance(instance_), SVC_OK);
  // Keeps the teardown from releasing the same instance a second time.
  instance_ = 0;
  ASSERT_EQ(SvcDeregisterModule(&PrvLf6Module()->descriptor), SVC_OK);
  std::filesystem::copy_file(catalog_fixture::ProgramDirectory() / "libkrlinlf6.so",
                             install_fixture::ProgramDirectory(tree_.path()) / "libkrlinlf6.so");
  SVC_HANDLE module = 0;
  _tagSYSMOD* descriptor = nullptr;
  ASSERT_EQ(SvcAllocateModule("lf6", &module, &descriptor), SVC_OK);
  ASSERT_NE(descriptor, nullptr);
  EXPECT_NE(descriptor, &PrvLf6Module()->descriptor);  // the library's own
  EXPECT_EQ(descriptor->driverType, 0x504u);
  SVC_HANDLE instance = 0;
  ASSERT_EQ(SvcAllocateAndStartInstance(0, 0, INSTANCE_ANY, "lf6", "Loaded", &instance), SVC_OK);
  SVC_VARIANT id[1] = {Pointer(nullptr)};
  EXPECT_EQ(SvcCallDriverByHandle(instance, LF6_IOCMD_GET_FORMAT_ID, id), SVC_OK);
  EXPECT_EQ(id[0].value.u32, 1u);
  uint8_t device = 0;
  // Five variants, although two are given: the open writes its result code into variant 2.
  SVC_VARIANT open[5] = {Pointer(&device), Number(1)};
  EXPECT_EQ(SvcCallDriverByHandle(instance, LF6_IOCMD_OPEN, open), SVC_OK);
  // The instance is released with no stop or close before it, and ahead of the module whose code
  // it runs.
  EXPECT_EQ(SvcReleaseInstance(instance), SVC_OK) << "the stop gives back the open control";
  EXPECT_EQ(SvcReleaseModule(module, &descriptor), SVC_OK);
}

}  // namespace
