// Media, loader and task requests: the fields each call fills, the secrets it refuses to cut
// or hand out, and the replies it refuses to read.
#include <functional>
#include <string>

#include "dcs_standin.h"
#include "sup/scramble.h"

namespace {

using namespace dcs_standin;

constexpr SVC_HANDLE kDevice = 0xC1C1;
constexpr SVC_GUID kFolder{{0x1002, 0x5A53, 0x40, 0x41}};
constexpr SVC_GUID kJob{{0x1002, 0x5A53, 0x50, 0x51}};
constexpr SVC_GUID kMedia{{0x1002, 0x5A53, 0x60, 0x61}};
constexpr SVC_GUID kOther{{0x1002, 0x5A53, 0x70, 0x71}};

uint32_t U32(const Received& r, uint32_t offset) {
  return bytes::GetU32(r.packet.data() + offset);
}
uint64_t U64(const Received& r, uint32_t offset) {
  return bytes::GetU64(r.packet.data() + offset);
}
bool GuidAt(const Received& r, uint32_t offset, const SVC_GUID& id) {
  for (uint32_t i = 0; i < 4; ++i)
    if (U32(r, offset + 4 * i) != id.data[i]) return false;
  return true;
}
std::string TextAt(const Received& r, uint32_t offset, uint32_t width) {
  const char* at = reinterpret_cast<const char*>(r.packet.data() + offset);
  return std::string(at, strnlen(at, width));
}

class RequestTest : public DcsClientTest {
 protected:
  void SetUp() override {
    DcsClientTest::SetUp();
    if (HasFatalFailure()) return;
    device_ = Allocated(kDevice);
  }

  Received Only(uint32_t request) {
    const auto sent = LogOf(request);
    EXPECT_EQ(sent.size(), 1u);
    ClearLog();
    return sent.empty() ? Received{} : sent[0];
  }

  SVC_HANDLE device_ = 0;
};

TEST_F(RequestTest, FormatFillsTheWishedMediaRecord) {
  CanBody(DCS_REQUEST_FORMAT, Body(DCS_FORMAT_REPLY_BYTES).Guid(20, kMedia));
  const std::string longName(300, 'N');
  SVC_GUID media{};
  EXPECT_EQ(EntDcsFormatMedia(device_, 2, 4, 2, 255, 7, "key text", "secret", &kFolder,
                              longName.c_str(), "once", &kOther, &media),
            SVC_OK);
  EXPECT_EQ(media.data[2], kMedia.data[2]);
  const Received r = Only(DCS_REQUEST_FORMAT);
  ASSERT_EQ(r.length, DCS_FORMAT_REQUEST_BYTES);
  EXPECT_EQ(U64(r, 20), kDevice);
  EXPECT_EQ(U32(r, 28), 2u);
  EXPECT_TRUE(GuidAt(r, 32, kFolder));
  constexpr uint32_t kRecord = 48;
  EXPECT_EQ(U32(r, kRecord + 12), 4u);
  EXPECT_EQ(U32(r, kRecord + 48), 2u);
  EXPECT_EQ(U32(r, kRecord + 52), 255u);
  EXPECT_EQ(U32(r, kRecord + 56), 7u);
  EXPECT_EQ(TextAt(r, kRecord + 72, 384), "key text");
  char scrambled[32] = {};
  ASSERT_EQ(SvcEncrypt2(scrambled, "secret", sizeof scrambled), SVC_OK);
  EXPECT_EQ(TextAt(r, kRecord + 456, 512), scrambled);
  EXPECT_TRUE(GuidAt(r, kRecord + 2072, kOther));
  // The name is cut to its field: 255 bytes and the terminator.
  EXPECT_EQ(TextAt(r, kRecord + 4156, 256), std::string(255, 'N'));
  EXPECT_EQ(r.packet[kRecord + 4156 + 255], 0);
  EXPECT_EQ(TextAt(r, kRecord + 4412, 128), "once");
  // Nothing else of the record is set.
  for (uint32_t at : {kRecord + 0u, kRecord + 8u, kRecord + 2040u, kRecord + 2092u})
    EXPECT_EQ(U32(r, at), 0u) << at;
}

TEST_F(RequestTest, SecretsLongerThanTheirFieldsAreRefusedNotCut) {
  const std::string password64(64, 'p');
  const std::string password63(63, 'p');
  const std::string key384(384, 'k');
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
    uint32_t expected;
    uint32_t request;
  };
  const std::vector<Case> cases = {
      {"format password of 64",
       [&] {
         return EntDcsFormatMedia(device_, 0, 4, 2, 0, 0, nullptr, password64.c_str(), &kFolder,
                                  "Tape", nullptr, nullptr, nullptr);
       },
       SVC_BAD_ARGUMENT, DCS_REQUEST_FORMAT},
      {"format key of 384",
       [&] {
         return EntDcsFormatMedia(device_, 0, 4, 2, 2, 1, key384.c_str(), nullptr, &kFolder,
                                  "Tape", nullptr, nullptr, nullptr);
       },
       SVC_BAD_ARGUMENT, DCS_REQUEST_FORMAT},
      {"import password of 64",
       [&] {
         return EntDcsImportMedia(device_, 1, 2, &kJob, password64.c_str(), nullptr, &kFolder, 0,
                                  0, nullptr);
       },
       SVC_BAD_ARGUMENT, DCS_REQUEST_IMPORT},
      {"import passphrase of 384",
       [&] {
         return EntDcsImportMedia(device_, 1, 2, &kJob, nullptr, key384.c_str(), &kFolder, 0, 0,
                                  nullptr);
       },
       SVC_BAD_ARGUMENT, DCS_REQUEST_IMPORT},
      {"restore password of 128",
       [&] {
         const std::string password(128, 'p');
         return EntDcsRestoreDatabase(device_, 1, &kJob, 0, password.c_str(), nullptr, 0,
                                      nullptr);
       },
       SVC_BAD_ARGUMENT, DCS_REQUEST_RSTDTB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.expected) << c.name;
    EXPECT_TRUE(LogOf(c.request).empty()) << c.name;
  }
  // 63 bytes is the longest password that still fits scrambled.
  Can(DCS_REQUEST_FORMAT, Canned{4010, {}, 0, false});
  EXPECT_EQ(EntDcsFormatMedia(device_, 0, 4, 2, 0, 0, nullptr, password63.c_str(), &kFolder,
                              "Tape", nullptr, nullptr, nullptr),
            4010u);
  const Received r = Only(DCS_REQUEST_FORMAT);
  EXPECT_EQ(TextAt(r, 48 + 456, 512).size(), 126u);
}

TEST_F(RequestTest, TheCommandBufferHoldsNoSecretOnceGivenBack) {
  Can(DCS_REQUEST_IMPORT, Canned{SVC_OK, Body(DCS_TEXT_REPLY_BYTES).bytes(), 0, false});
  EXPECT_EQ(EntDcsImportMedia(device_, 1, 2, &kJob, "pw", "the passphrase", &kFolder, 3, 0,
                              nullptr),
            SVC_OK);
  const Received r = Only(DCS_REQUEST_IMPORT);
  EXPECT_EQ(TextAt(r, 208, 384), "the passphrase");
  uint32_t capacity = 0;
  uint8_t* packet = nullptr;
  ASSERT_EQ(SvcGetConnectionBuffer(ConnectionOf(device_), &capacity, &packet), SVC_OK);
  const std::string left(reinterpret_cast<const char*>(packet), DCS_IMPORT_REQUEST_BYTES);
  EXPECT_EQ(left.find("the passphrase"), std::string::npos);
}

TEST_F(RequestTest, ImportAndRestoreFillTheirFieldsAndHandOutNoPassword) {
  Body mismatch(DCS_TEXT_REPLY_BYTES);
  mismatch.Text(20, "IJKLMNOP");
  Can(DCS_REQUEST_IMPORT, Canned{DCS_STATUS_RETURNED_TEXT, mismatch.bytes(), 0, false});
  char returned[64] = "untouched";
  EXPECT_EQ(EntDcsImportMedia(device_, 0x11, 0x22, &kJob, "pw", "phrase", &kFolder, 5,
                              sizeof returned, returned),
            uint32_t{DCS_STATUS_RETURNED_TEXT});
  EXPECT_STREQ(returned, "");
  Received r = Only(DCS_REQUEST_IMPORT);
  ASSERT_EQ(r.length, DCS_IMPORT_REQUEST_BYTES);
  EXPECT_EQ(U64(r, 20), kDevice);
  EXPECT_EQ(U64(r, 28), 0x11u);
  EXPECT_EQ(U64(r, 36), 0x22u);
  EXPECT_TRUE(GuidAt(r, 44, kJob));
  EXPECT_EQ(U32(r, 60), 5u);
  EXPECT_TRUE(GuidAt(r, 64, kFolder));
  char scrambled[8] = {};
  ASSERT_EQ(SvcEncrypt2(scrambled, "pw", sizeof scrambled), SVC_OK);
  EXPECT_EQ(TextAt(r, 80, 128), scrambled);

  Body message(DCS_TEXT_REPLY_BYTES);
  message.Text(20, "Import queued");
  Can(DCS_REQUEST_RSTDTB, Canned{SVC_OK, message.bytes(), 0, false});
  EXPECT_EQ(EntDcsRestoreDatabase(device_, 0x33, &kJob, 9, "KEEPSCRAMBLED", "phrase",
                                  sizeof returned, returned),
            SVC_OK);
  EXPECT_STREQ(returned, "Import queued");
  r = Only(DCS_REQUEST_RSTDTB);
  ASSERT_EQ(r.length, DCS_RSTDTB_REQUEST_BYTES);
  EXPECT_EQ(U64(r, 28), 0x33u);
  EXPECT_TRUE(GuidAt(r, 36, kJob));
  EXPECT_EQ(U32(r, 52), 9u);
  EXPECT_EQ(TextAt(r, 56, 128), "KEEPSCRAMBLED");
  EXPECT_EQ(TextAt(r, 184, 384), "phrase");

  // A text reply cut short, or whose text does not end in its field, is refused.
  Body unterminated(DCS_TEXT_REPLY_BYTES);
  unterminated.Fill(20, DCS_REPLY_TEXT_BYTES, 'T');
  CanBody(DCS_REQUEST_RSTDTB, Body(DCS_TEXT_REPLY_BYTES).Text(20, "cut").Cut(531));
  CanBody(DCS_REQUEST_RSTDTB, unterminated);
  for (int i = 0; i < 2; ++i) {
    std::strcpy(returned, "old");
    EXPECT_EQ(EntDcsRestoreDatabase(device_, 0x33, &kJob, 9, nullptr, nullptr, sizeof returned,
                                    returned),
              SVC_BAD_ARGUMENT);
    EXPECT_STREQ(returned, "");
  }
}

TEST_F(RequestTest, AnUnreadableFolderStopsFormatAndImportBeforeSending) {
  g_readStatus = 1001;
  EXPECT_EQ(EntDcsFormatMedia(device_, 0, 4, 2, 0, 0, nullptr, nullptr, &kFolder, "Tape", nullptr,
                              nullptr, nullptr),
            1001u);
  EXPECT_EQ(EntDcsImportMedia(device_, 1, 2, &kJob, nullptr, nullptr, &kFolder, 0, 0, nullptr),
            1001u);
  EXPECT_TRUE(Log().empty());
}

TEST_F(RequestTest, IdentifyNamesTheMediaByItsCatalogObjectOrItsOwnName) {
  Body identified(DCS_IDENTIFY_REPLY_BYTES);
  identified.Guid(20, kMedia).Text(36, "Label on tape").Fill(292, 16, 'A');
  CanBody(DCS_REQUEST_IDENTIFY, identified);
  SVC_GUID media{};
  char name[8] = "";
  char password[32] = "untouched";
  EXPECT_EQ(EntDcsIdentifyMedia(device_, &media, sizeof name, name, sizeof password, password),
            SVC_OK);
  EXPECT_EQ(media.data[3], kMedia.data[3]);
  EXPECT_STREQ(name, "Catalog");  // the catalog object's name, cut to the size
  EXPECT_STREQ(password, "");

  CanBody(DCS_REQUEST_IDENTIFY, identified, DCS_STATUS_MEDIA_UNKNOWN);
  char longer[64] = "";
  EXPECT_EQ(EntDcsIdentifyMedia(device_, &media, sizeof longer, longer, sizeof password, password),
            uint32_t{DCS_STATUS_MEDIA_UNKNOWN});
  EXPECT_STREQ(longer, "Label on tape");
  EXPECT_EQ(media.data[0] | media.data[1] | media.data[2] | media.data[3], 0u);
  EXPECT_STREQ(password, "");

  // Blank media and a cut reply: the id stays invalid and the name empty.
  Can(DCS_REQUEST_IDENTIFY, Canned{4056, {}, 0, false});
  CanBody(DCS_REQUEST_IDENTIFY, Body(DCS_IDENTIFY_REPLY_BYTES).Guid(20, kMedia).Cut(803));
  for (uint32_t expected : {4056u, uint32_t{SVC_BAD_ARGUMENT}}) {
    std::strcpy(longer, "old");
    media = kOther;
    EXPECT_EQ(EntDcsIdentifyMedia(device_, &media, sizeof longer, longer, 0, nullptr), expected);
    EXPECT_EQ(media.data[0] | media.data[1] | media.data[2] | media.data[3], 0u);
    EXPECT_STREQ(longer, "");
  }
}

TEST_F(RequestTest, MediaParametersComeWholeOrNotAtAll) {
  Body record(DCS_GET_MEDIA_PARAM_REPLY_BYTES);
  record.U32(20 + 12, 4).Text(20 + 4156, "Monday");
  CanBody(DCS_REQUEST_GET_MEDIA_PARAM, record);
  DCSMED media{};
  EXPECT_EQ(EntDcsGetMediaParameters(device_, &media), SVC_OK);
  EXPECT_EQ(media.logicalFormat, 4u);
  EXPECT_STREQ(media.name, "Monday");
  EXPECT_EQ(Only(DCS_REQUEST_GET_MEDIA_PARAM).length, DCS_DEVICE_REQUEST_BYTES);

  CanBody(DCS_REQUEST_GET_MEDIA_PARAM, Body(DCS_GET_MEDIA_PARAM_REPLY_BYTES).Cut(4559));
  DCSMED untouched;
  std::memset(&untouched, 0x5A, sizeof untouched);
  DCSMED out = untouched;
  EXPECT_EQ(EntDcsGetMediaParameters(device_, &out), SVC_BAD_ARGUMENT);
  EXPECT_EQ(std::memcmp(&out, &untouched, sizeof out), 0);
}

TEST_F(RequestTest, CopyAndRestoreTasksFillTheirFields) {
  Can(DCS_REQUEST_COPY, Canned{SVC_OK, {}, 0, false});
  EXPECT_EQ(EntDcsCopyMedia(device_, 0x44, &kJob, 3, &kOther, 17), SVC_OK);
  Received r = Only(DCS_REQUEST_COPY);
  ASSERT_EQ(r.length, DCS_COPY_REQUEST_BYTES);
  EXPECT_EQ(U64(r, 28), 0x44u);
  EXPECT_TRUE(GuidAt(r, 36, kJob));
  EXPECT_EQ(U64(r, 52), 17u);
  EXPECT_TRUE(GuidAt(r, 60, kOther));
  EXPECT_EQ(U32(r, 76), 3u);

  Can(DCS_REQUEST_RSTVER, Canned{SVC_OK, {}, 0, false});
  EXPECT_EQ(EntDcsRunRstVerTask(device_, &kJob, 0x55, 0x66, 0x77, 0x12345678, &kTicket, 0x341,
                                &kOther, &kMedia),
            SVC_OK);
  r = Only(DCS_REQUEST_RSTVER);
  ASSERT_EQ(r.length, DCS_RSTVER_REQUEST_BYTES);
  EXPECT_EQ(U64(r, 20), kDevice);
  EXPECT_EQ(U64(r, 28), 0x55u);
  EXPECT_EQ(U64(r, 36), 0x66u);
  EXPECT_EQ(U64(r, 44), 0x77u);
  EXPECT_EQ(U32(r, 52), 0x12345678u);
  EXPECT_EQ(U64(r, 56), kTicket.issuer);
  EXPECT_EQ(U32(r, 76), kTicket.check2);
  EXPECT_EQ(U32(r, 80), 0x341u);
  EXPECT_TRUE(GuidAt(r, 84, kJob));
  EXPECT_TRUE(GuidAt(r, 100, kOther));
  EXPECT_TRUE(GuidAt(r, 116, kMedia));
}

TEST_F(RequestTest, ElementStatusReadsItsWholeReply) {
  Body answer(DCS_GET_ELEMENT_STATUS_REPLY_BYTES);
  answer.U32(20, 1).U32(24, 0x80).Fill(28, 63, 'E');
  CanBody(DCS_REQUEST_GET_ELEMENT_STATUS, answer);
  uint32_t first = 0;
  uint32_t second = 0;
  char text[16] = "untouched";
  EXPECT_EQ(EntDcsGetElementStatus(device_, 104, &first, &second, 0, text), SVC_OK);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 0x80u);
  EXPECT_STREQ(text, "untouched");
  const Received r = Only(DCS_REQUEST_GET_ELEMENT_STATUS);
  EXPECT_EQ(r.length, DCS_GET_ELEMENT_STATUS_REQUEST_BYTES);
  EXPECT_EQ(U32(r, 20), 104u);
  EXPECT_EQ(U64(r, 24), kDevice);

  // A text that fills its field is not terminated inside it: refused.
  answer.Fill(28, 64, 'E');
  CanBody(DCS_REQUEST_GET_ELEMENT_STATUS, answer);
  first = 7;
  EXPECT_EQ(EntDcsGetElementStatus(device_, 104, &first, &second, sizeof text, text),
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(first, 7u);
  answer.Fill(28, 64, 0).Text(28, "Full slot");
  CanBody(DCS_REQUEST_GET_ELEMENT_STATUS, answer);
  EXPECT_EQ(EntDcsGetElementStatus(device_, 104, &first, &second, 5, text), SVC_OK);
  EXPECT_STREQ(text, "Full");
  CanBody(DCS_REQUEST_GET_ELEMENT_STATUS, Body(DCS_GET_ELEMENT_STATUS_REPLY_BYTES).Cut(91));
  EXPECT_EQ(EntDcsGetElementStatus(device_, 104, &first, &second, 0, nullptr), SVC_BAD_ARGUMENT);
}

uint32_t CountAlerts(const DCS_TAPE_ALERT* alert, void* user) {
  auto* seen = static_cast<std::vector<uint32_t>*>(user);
  seen->push_back(alert->code);
  return seen->size() == 1 && alert->code == 55 ? 5 : 0;
}

TEST_F(RequestTest, TapeAlertsWalkTheDriveThenTheLoaderArea) {
  Body alerts(DCS_GET_TAPE_ALERTS_REPLY_BYTES);
  alerts.U32(20 + 12 * 3, 3).U32(20 + 12 * 3 + 4, 2).U32(788 + 12 * 63, 63);
  CanBody(DCS_REQUEST_GET_TAPE_ALERTS, alerts);
  std::vector<uint32_t> seen;
  EXPECT_EQ(EntDcsEnumTapeAlerts(device_, 6, CountAlerts, &seen), SVC_OK);
  EXPECT_EQ(seen, (std::vector<uint32_t>{3, 63}));
  const Received r = Only(DCS_REQUEST_GET_TAPE_ALERTS);
  EXPECT_EQ(r.length, DCS_GET_TAPE_ALERTS_REQUEST_BYTES);
  EXPECT_EQ(U32(r, 28), 6u);

  // A callback answering 5 at the first alert runs once.
  alerts.U32(20, 55);
  CanBody(DCS_REQUEST_GET_TAPE_ALERTS, alerts);
  seen.clear();
  EXPECT_EQ(EntDcsEnumTapeAlerts(device_, 1, CountAlerts, &seen), 5u);
  EXPECT_EQ(seen.size(), 1u);

  CanBody(DCS_REQUEST_GET_TAPE_ALERTS, Body(DCS_GET_TAPE_ALERTS_REPLY_BYTES).Cut(1555));
  seen.clear();
  EXPECT_EQ(EntDcsEnumTapeAlerts(device_, 1, CountAlerts, &seen), SVC_BAD_ARGUMENT);
  EXPECT_TRUE(seen.empty());
}

TEST_F(RequestTest, DeviceOnlyRequests) {
  Can(DCS_REQUEST_BIND_PHY_MEDIA_ID, Canned{4011, {}, 0, false});
  EXPECT_EQ(EntDcsBindPhyMediaId(device_), 4011u);
  Received r = Only(DCS_REQUEST_BIND_PHY_MEDIA_ID);
  EXPECT_EQ(r.length, DCS_DEVICE_REQUEST_BYTES);
  EXPECT_EQ(U64(r, 20), kDevice);
  Can(DCS_REQUEST_MAKE_MEDIA_BOOTABLE, Canned{SVC_OK, {}, 0, false});
  EXPECT_EQ(EntDcsMakeMediaBootable(device_, 1), SVC_OK);
  r = Only(DCS_REQUEST_MAKE_MEDIA_BOOTABLE);
  EXPECT_EQ(r.length, DCS_MAKE_MEDIA_BOOTABLE_REQUEST_BYTES);
  EXPECT_EQ(U32(r, 28), 1u);
}

}  // namespace
