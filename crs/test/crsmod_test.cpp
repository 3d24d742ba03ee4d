// Tests of the encryption driver module in this process's kernel: its descriptor, the start by
// implementation type and what it publishes, the probe that makes the four instances, commands
// reaching the core through the instance, and every stop ending in load state 0.
#include "crsmod.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "crs_int.h"
#include "crsfixture.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/sysctl.h"

namespace {

constexpr char kProfileName[] = "crstest.ini";

// SetUp registers this process's driver module, Profile and Start make instances of it, and the
// static readers below look at what an instance publishes: its load state, its registration words
// and its configuration page. Handles gathered in instances_ and profile_ are given back by
// TearDown, so a test that ends early at a failed ASSERT still cleans up.
class CrsModuleTest : public crs_fixture::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so without this check
    // the copy and the registration would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    const auto resource = install_fixture::ProgramDirectory(tree_.path()) / "resource";
    // copy_file throws when the target exists, so the tree must not hold this catalog yet.
    // EachTypeStartsAndPublishesWhatItOffers reads a text of the driver's messages.
    std::filesystem::copy_file(catalog_fixture::ProgramDirectory() / "krxxxcrs.msg",
                               resource / "krxxxcrs.msg");
    _tagSYSMOD* descriptor = &PrvCrsModule()->descriptor;
    ASSERT_EQ(SvcRegisterModule(descriptor), SVC_OK);
    ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, descriptor->moduleHandle), SVC_OK);
  }

  void TearDown() override {
    // Instances go before the module they belong to, and the base fixture comes last. Statuses are
    // ignored so that one failing step does not keep the later ones from running.
    for (SVC_HANDLE instance : instances_) SUP_IGNORE_STATUS(SvcReleaseInstance(instance));
    if (profile_ != 0) SUP_IGNORE_STATUS(SvcCloseProfile(profile_));
    // A zero handle means there is no registration to undo, for example when SetUp ended before
    // registering.
    if (PrvCrsModule()->descriptor.moduleHandle != 0)
      SUP_IGNORE_STATUS(SvcDeregisterModule(&PrvCrsModule()->descriptor));
    KernelTest::TearDown();
  }

  // A profile of the test's own with the type, or none.
  SVC_HANDLE Profile(const std::string& type) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before SvcOpenProfile reads it. Each call replaces the earlier contents, and an empty type
    // leaves an empty file.
    std::ofstream(install_fixture::ConfigDirectory(tree_.path()) / kProfileName)
        << (type.empty() ? std::string()
                         : "[encryptionSettings]\nimplementationType=" + type + "\n");
    // The fixture keeps one profile open at a time: a handle returned by an earlier call is closed
    // here and must not be used afterwards.
    if (profile_ != 0) SUP_IGNORE_STATUS(SvcCloseProfile(profile_));
    profile_ = 0;
    EXPECT_EQ(SvcOpenProfile(PATH_MAP_CONFIG, kProfileName, nullptr, &profile_), SVC_OK);
    return profile_;
  }

  uint32_t Start(const std::string& type, const char* name, SVC_HANDLE* instance) {
    const uint32_t status =
        SvcAllocateAndStartInstance(Profile(type), 0, CRS_DRIVER_CLASS, "crs", name, instance);
    // The handle is kept whatever the status, because a failed start can still hand one back.
    // Callers set *instance to 0 first, otherwise a stale value would be queued for release.
    if (*instance != 0) instances_.push_back(*instance);
    return status;
  }

  static SVC_HANDLE Find(const char* name) {
    SVC_HANDLE found = 0;
    // The name is the only criterion. Any failure is reported as 0, so a result of 0 does not tell
    // a missing instance from a failed search.
    if (SvcFindInstanceEx(name, nullptr, nullptr, nullptr, nullptr, INSTANCE_ANY, INSTANCE_ANY,
                          INSTANCE_ANY, nullptr, 0, &found) != SVC_OK) {
      return 0;
    }
    return found;
  }

  static _tagSYSINS* RecordOf(SVC_HANDLE instance) {
    void* object = nullptr;
    EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, instance, &object), SVC_OK);
    // The pointer is saved before the put, which is given the address of `object`. The record is
    // used after its pin is gone, so the instance must stay unreleased while a caller reads it.
    auto* record = static_cast<_tagSYSINS*>(object);  // the test keeps the instance
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, instance, &object), SVC_OK);
    return record;
  }

  static uint32_t LoadState(SVC_HANDLE instance) {
    SVC_INSTANCE_FACTS facts{};
    EXPECT_EQ(SvcGetInstanceFacts(RecordOf(instance), &facts), SVC_OK);
    return facts.state & INSTANCE_LOAD_STATE_MASK;
  }

  static uint32_t Word(SVC_HANDLE instance, uint32_t index) {
    // The marker shows up if the call writes nothing. Zero would not do as a start value, since it
    // is the expected algorithm word of the "Hardware" type.
    uint32_t value = 0xDEAD;
    EXPECT_EQ(SvcGetRegistrationInfo(RecordOf(instance), index, &value), SVC_OK);
    return value;
  }

  // The seven variants the support service's configuration request builds: operation, record
  // count, record length, records, the catalog object's name, its value and the flags.
  static uint32_t Page(SVC_HANDLE instance, uint32_t length, std::vector<uint8_t>* page) {
    // Filling with 0xEE lets a test see whether a refused request wrote anything. The vector is
    // sized exactly to `length`, which is also the record length the driver is told.
    page->assign(length, 0xEE);
    static const char kName[] = "Encryption Driver";
    SVC_VARIANT arguments[SYS_CONFIG_VARIANTS]{};
    // Variants 5 and 6 get a type but keep the value 0: an empty value and no flags.
    for (uint32_t index : {0u, 1u, 2u, 5u, 6u}) arguments[index].type = SVC_VT_NUMBER;
    arguments[0].value.u32 = CRS_CONFIG_GET;
    arguments[1].value.u32 = 1;
    arguments[2].value.u32 = length;
    arguments[3].type = SVC_VT_POINTER;
    arguments[3].value.pointer = page->data();
    arguments[4].type = SVC_VT_PUTF8;
    arguments[4].value.text = kName;
    return SvcCallDriverByHandle(instance, IOCMD_CONFIGURATION, arguments);
  }

  SVC_HANDLE profile_ = 0;
  std::vector<SVC_HANDLE> instances_;
};

TEST_F(CrsModuleTest, TheDescriptorNamesAReentrantEncryptionDriver) {
  const DRV_MODULE* module = PrvCrsModule();
  EXPECT_STREQ(module->descriptor.shortName, "crs");
  EXPECT_EQ(module->descriptor.driverType, 0x506u);
  EXPECT_NE(module->descriptor.flags & MODULE_FLAG_REENTRANT, 0u);
  EXPECT_EQ(module->messageGroup, 110u);
  EXPECT_STREQ(module->catalog, "xxxcrs");
}

TEST_F(CrsModuleTest, EachTypeStartsAndPublishesWhatItOffers) {
  struct Case {
    const char* type;
    uint32_t kind, level, bits, algorithm;
  };
  // "56-bit DES" is listed with 64 bits because a DES key takes eight bytes, of which 56 bits are
  // effective. "Hardware" differs in kind and has zeros for level, bits and algorithm.
  const Case cases[] = {{"56-bit DES", 1, 1, 64, 0x80000002},
                        {"128-bit AES", 1, 2, 128, 0x80000003},
                        {"256-bit AES", 1, 3, 256, 0x80000004},
                        {"Hardware", 2, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    SVC_HANDLE instance = 0;
    // The type text doubles as the instance name, which gives each round a name of its own while
    // the earlier instances, stopped but not yet released, still exist.
    ASSERT_EQ(Start(c.type, c.type, &instance), SVC_OK);
    EXPECT_EQ(LoadState(instance), INSTANCE_RUNNING);
    std::vector<uint8_t> page;
    ASSERT_EQ(Page(instance, CRS_INFO_RECORD_BYTES, &page), SVC_OK);
    // The record starts with four 32-bit numbers at offsets 0, 4, 8 and 12, followed by the type's
    // text at 16.
    EXPECT_EQ(bytes::GetU32(page.data()), c.kind);
    EXPECT_EQ(bytes::GetU32(page.data() + 4), c.level);
    EXPECT_EQ(bytes::GetU32(page.data() + 8), c.bits);
    EXPECT_EQ(bytes::GetU32(page.data() + 12), c.algorithm);
    EXPECT_STREQ(reinterpret_cast<const char*>(page.data() + 16), c.type);
    // One byte less than a record must be refused as a whole: the page is filled afresh, and the
    // next line expects each byte to be 0xEE still, so no partial record was written.
    EXPECT_EQ(Page(instance, CRS_INFO_RECORD_BYTES - 1, &page), SVC_BAD_ARGUMENT);
    EXPECT_EQ(page, std::vector<uint8_t>(CRS_INFO_RECORD_BYTES - 1, 0xEE));
    EXPECT_EQ(Word(instance, CRS_REG_ALGORITHM), c.algorithm);
    EXPECT_EQ(Word(instance, CRS_REG_KIND), c.kind);
    EXPECT_EQ(Word(instance, CRS_REG_LEVEL), c.level);
    EXPECT_EQ(std::string(SvcGetMessagePtr(CRS_MSG_DIAG_SECTION)), "Encryption driver");
    EXPECT_EQ(SvcStopInstance(instance), SVC_OK);
    EXPECT_EQ(LoadState(instance), INSTANCE_STOPPED);
  }
}

TEST_F(CrsModuleTest, AnUnknownOrMissingTypeFailsTheStartAndLeavesStateZero) {
  for (const char* type : {"512-bit AES", ""}) {
    SCOPED_TRACE(type);
    SVC_HANDLE instance = 0;
    // The empty type needs a substitute name, since the type otherwise serves as the instance
    // name.
    EXPECT_EQ(Start(type, type[0] != '\0' ? type : "none", &instance), CRS_STATUS_BAD_ARGUMENT);
    // Either outcome is accepted, no instance or one that was made but is stopped; an instance
    // left in another load state fails the test.
    if (instance != 0) {
      EXPECT_EQ(LoadState(instance), INSTANCE_STOPPED);
    }
  }
  EXPECT_EQ(TraceLinesHolding("Crs: Invalid implementation type 512-bit AES"), 1u);
}

TEST_F(CrsModuleTest, TheProbeMakesTheFourInstancesAndAnswers36) {
  const SVC_HANDLE profile = Profile("");
  // This gives the profile a command line to compare after the probe, so a change that the probe
  // left behind would show.
  ASSERT_EQ(SvcPutCommandLineInProfile(profile, "-other.key=1"), SVC_OK);
  // SVC_BAD_ARGUMENT is the expected answer here, not a failure: the probe has made its instances
  // itself, and none carries the name passed in.
  EXPECT_EQ(SvcAutodetect(profile, 0, "crs", "crs probe"), SVC_BAD_ARGUMENT);
  EXPECT_EQ(Find("crs probe"), 0u) << "no instance for the probe itself";
  const char* names[] = {"Encryption Driver (56-bit DES)", "Encryption Driver (128-bit AES)",
                         "Encryption Driver (256-bit AES)", "Encryption Driver (Hardware)"};
  const uint32_t algorithms[] = {0x80000002, 0x80000003, 0x80000004, 0};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    const SVC_HANDLE instance = Find(names[i]);
    ASSERT_NE(instance, 0u);
    // These instances did not come from Start, so they are queued by hand for TearDown to release.
    instances_.push_back(instance);
    EXPECT_EQ(LoadState(instance), INSTANCE_RUNNING);
    EXPECT_EQ(Word(instance, CRS_REG_ALGORITHM), algorithms[i]);
  }
  char commandLine[64] = {};
  // This has to be read before the next Profile call, which closes the handle.
  ASSERT_EQ(SvcGetCommandLineFromProfile(profile, sizeof commandLine, commandLine), SVC_OK);
  EXPECT_STREQ(commandLine, "-other.key=1") << "the profile's own command line is back";

  // With a type configured the probe lets the kernel make the one instance.
  EXPECT_EQ(SvcAutodetect(Profile("128-bit AES"), 0, "crs", "configured"), SVC_OK);
  const SVC_HANDLE configured = Find("configured");
  ASSERT_NE(configured, 0u);
  instances_.push_back(configured);
  EXPECT_EQ(Word(configured, CRS_REG_ALGORITHM), 0x80000003u);
}

// A check record built and checked through the instance, with the system profile's domain
// passphrase: the driver and the core meet as the client calls them.
TEST_F(CrsModuleTest, CommandsReachTheCoreThroughTheInstance) {
  SVC_HANDLE instance = 0;
  ASSERT_EQ(Start("256-bit AES", "aes", &instance), SVC_OK);
  DCSMED media{};
  media.encryptionMode = CRS_MODE_SOFTWARE;
  media.encryptionAlgorithm = CRS_ALGORITHM_AES256;
  media.keyBits = 256;
  std::strcpy(media.keyText, "Tape-pass1");
  // The driver takes the media record in its wire form, so the structure is packed first and the
  // buffer passed on.
  std::vector<uint8_t> wire(DCS_MEDIA_RECORD_BYTES);
  ASSERT_EQ(DcsClsPut_DCSMED(&media, DCS_MEDIA_RECORD_BYTES, wire.data()), SVC_OK);
  std::vector<uint8_t> image(CRS_CHECK_RECORD_BYTES);
  // Creating the image takes three arguments: the packed media record, the size of the output and
  // the output buffer. The size must match the buffer behind it.
  SVC_VARIANT build[3]{};
  build[0].type = SVC_VT_POINTER;
  build[0].value.pointer = wire.data();
  build[1].type = SVC_VT_NUMBER;
  build[1].value.u32 = static_cast<uint32_t>(image.size());
  build[2].type = SVC_VT_PUINT8;
  build[2].value.pu8 = image.data();
  ASSERT_EQ(SvcCallDriverByHandle(instance, CRS_IOCMD_CREATE_IMAGE, build), SVC_OK);

  struct Case {
    const char* passphrase;
    uint32_t status;
  };
  // The first passphrase equals the media record's key text and is accepted. The second differs
  // only in its last character and must give 6026 from the same image.
  for (const Case& c : {Case{"Tape-pass1", SVC_OK}, Case{"Tape-pass2", 6026}}) {
    SCOPED_TRACE(c.passphrase);
    char hint[CRS_HINT_BYTES] = {};
    SVC_VARIANT check[5]{};
    check[0].type = SVC_VT_NUMBER;
    check[0].value.u32 = static_cast<uint32_t>(image.size());
    check[1].type = SVC_VT_PUINT8;
    check[1].value.pu8 = image.data();
    check[2].type = SVC_VT_PUTF8;
    check[2].value.text = c.passphrase;
    check[3].type = SVC_VT_NUMBER;
    check[3].value.u32 = sizeof hint;
    check[4].type = SVC_VT_PUTF8;
    check[4].value.text = hint;
    EXPECT_EQ(SvcCallDriverByHandle(instance, CRS_IOCMD_VALIDATE, check), c.status);
  }
  // A code the driver does not know must come back as not handled rather than as a success or an
  // argument error.
  SVC_VARIANT none[5]{};
  EXPECT_EQ(SvcCallDriverByHandle(instance, 0xb0000ff, none), SVC_NOT_HANDLED);
  // The searched text is the common start of both passphrases, so one search covers the accepted
  // and the refused one.
  EXPECT_EQ(TraceLinesHolding("Tape-pass"), 0u) << "no trace holds a passphrase";
}

// The library as the kernel loads it from the program directory: its own descriptor, whose
// probe makes the four instances.
TEST_F(CrsModuleTest, TheKernelLoadsTheLibraryAndItsProbeMakesTheInstances) {
  // The module registered by SetUp uses the same short name "crs", so it has to go before the
  // kernel is asked to load the library under that name.
  ASSERT_EQ(SvcDeregisterModule(&PrvCrsModule()->descriptor), SVC_OK);
  std::filesystem::copy_file(catalog_fixture::ProgramDirectory() / "libkrlincrs.so",
                             install_fixture::ProgramDirectory(tree_.path()) / "libkrlincrs.so");
  SVC_HANDLE module = 0;
  _tagSYSMOD* descriptor = nullptr;
  ASSERT_EQ(SvcAllocateModule("crs", &module, &descriptor), SVC_OK);
  ASSERT_NE(descriptor, nullptr);
  // Different addresses show that the library's copy is in use and not the one linked into this
  // test.
  EXPECT_NE(descriptor, &PrvCrsModule()->descriptor);  // the library's own
  EXPECT_EQ(descriptor->driverType, 0x506u);
  EXPECT_NE(descriptor->flags & MODULE_FLAG_REENTRANT, 0u);
  EXPECT_EQ(SvcAutodetect(Profile(""), 0, "crs", "crs probe"), SVC_BAD_ARGUMENT);
  const SVC_HANDLE aes = Find("Encryption Driver (256-bit AES)");
  ASSERT_NE(aes, 0u);
  std::vector<uint8_t> page;
  ASSERT_EQ(Page(aes, CRS_INFO_RECORD_BYTES, &page), SVC_OK);
  EXPECT_EQ(bytes::GetU32(page.data() + 12), 0x80000004u);
  for (const char* name : {"Encryption Driver (56-bit DES)", "Encryption Driver (128-bit AES)",
                           "Encryption Driver (256-bit AES)", "Encryption Driver (Hardware)"}) {
    const SVC_HANDLE instance = Find(name);
    ASSERT_NE(instance, 0u) << name;
    EXPECT_EQ(SvcStopInstance(instance), SVC_OK);
    EXPECT_EQ(LoadState(instance), INSTANCE_STOPPED) << name;
    // The instances are released here instead of being queued in instances_, because TearDown
    // would reach them only after the library's module has been released below.
    EXPECT_EQ(SvcReleaseInstance(instance), SVC_OK);
  }
  EXPECT_EQ(SvcReleaseModule(module, &descriptor), SVC_OK);
}

}  // namespace
