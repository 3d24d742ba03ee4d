// Tests of the client's encryption texts and lists against the catalog service: the software
// algorithms one by one, an algorithm's record by its id, the data modes, and the names of data
// modes, levels and a medium's encryption settings.
#include "dtb/crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "catalog_service.h"
#include "dbsxoid_int.h"
#include "dtb/status.h"
#include "sup/errtext.h"
#include "sup/message.h"

namespace {

using catalog_service::ServiceTest;

constexpr uint32_t kControl = 0x230;

std::string Message(uint32_t number) {
  return SvcGetMessagePtr(SvcMessageId(MSG_GROUP_SUPPORT, number));
}

std::vector<uint8_t> Record(uint32_t kind, uint32_t level, uint32_t id, const char* name) {
  std::vector<uint8_t> record(DTB_CRS_INFO_BYTES, 0);
  bytes::PutU32(record.data(), kind);
  bytes::PutU32(record.data() + 4, level);
  bytes::PutU32(record.data() + 12, id);
  std::memcpy(record.data() + 16, name, std::min<size_t>(std::strlen(name), 64));
  return record;
}

class CryptoTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    DtbWellKnownIds().cryptoDrivers = Add(root_, kControl, "Crypto drivers");
    Driver("A", Record(DTB_CRS_KIND_SOFTWARE, 2, 21, "Twofold"));
    Driver("B", Record(2, 0, 22, "Drive"));
    Driver("C", Record(DTB_CRS_KIND_SOFTWARE, 3, 23, std::string(64, 'n').c_str()));
  }
  void TearDown() override {
    DtbWellKnownIds().cryptoDrivers = SVC_GUID{};
    ServiceTest::TearDown();
  }
  void Driver(const char* name, const std::vector<uint8_t>& record) {
    const SVC_GUID id = Add(DtbWellKnownIds().cryptoDrivers, OBJ_DRV_ENCRYPTION, name);
    ASSERT_EQ(Put(engine_, id, DTB_PROPERTY_CRS_INFO, record, 0x200), SVC_OK) << name;
  }
};

TEST_F(CryptoTest, TheSoftwareAlgorithmsComeOneByOneWithTheirDisplayNames) {
  const SVC_HANDLE view = View();
  char name[64] = {};
  uint32_t id = 0;
  ASSERT_EQ(EntCrsGetFirstSoftwareAlgorithm(view, 0, sizeof name, name, &id), SVC_OK);
  EXPECT_EQ(std::string(name), Message(0x02DD) + ": Twofold");
  EXPECT_EQ(id, 21u);
  ASSERT_EQ(EntCrsGetNextSoftwareAlgorithm(view, 0, 0, nullptr, &id), SVC_OK);
  EXPECT_EQ(id, 23u) << "the hardware driver is not listed";
  id = 5;
  EXPECT_EQ(EntCrsGetNextSoftwareAlgorithm(view, 0, sizeof name, name, &id), SVC_NOT_FOUND);
  EXPECT_EQ(id, 5u);
  // A small buffer takes the start of the name.
  char cut[6] = {};
  ASSERT_EQ(EntCrsGetFirstSoftwareAlgorithm(view, 0, sizeof cut, cut, nullptr), SVC_OK);
  EXPECT_EQ(std::string(cut), (Message(0x02DD) + ": Twofold").substr(0, 5));
}

TEST_F(CryptoTest, AnAlgorithmsRecordAndItsNamesComeFromTheCatalog) {
  const SVC_HANDLE view = View();
  DTB_CRS_INFO info{};
  ASSERT_EQ(EntCrsGetAlgorithmInfo(view, 23, &info), SVC_OK);
  EXPECT_EQ(info.kind, DTB_CRS_KIND_SOFTWARE);
  EXPECT_EQ(info.level, 3u);
  char text[256] = {};
  // A name that fills its field is still bounded by it.
  ASSERT_EQ(EntCrsGetDisplayName(&info, sizeof text, text), SVC_OK);
  EXPECT_EQ(std::string(text), Message(0x02DE) + ": " + std::string(64, 'n'));
  EXPECT_EQ(EntCrsGetAlgorithmInfo(view, 22, &info), SVC_NOT_FOUND);
  EXPECT_EQ(EntCrsGetAlgorithmInfo(view, 99, &info), SVC_NOT_FOUND);

  const struct {
    uint32_t mode;
    uint32_t id;
    uint32_t status;
    std::string text;
  } kCases[] = {
      {0, 0, SVC_OK, Message(0x02D7)},    {1, 21, SVC_OK, Message(0x02DD) + ": Twofold"},
      {1, 99, SVC_NOT_FOUND, "old"},      {2, 0, SVC_OK, Message(0x02D9)},
      {255, 21, SVC_OK, Message(0x02DB)}, {7, 0, SVC_OK, Message(0x02DB)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    std::strcpy(text, "old");
    EXPECT_EQ(EntCrsMapCrsDataModeSoftwareAlgIdToName(view, c.mode, c.id, sizeof text, text),
              c.status);
    EXPECT_EQ(std::string(text), c.text);
  }

  // A medium's settings: the data mode at 1196, the algorithm at 1192.
  std::vector<uint8_t> medium(DTB_MEDCTL_BYTES, 0);
  bytes::PutU32(medium.data() + DTB_MEDCTL_DATA_MODE, 1);
  bytes::PutU32(medium.data() + DTB_MEDCTL_ALGORITHM, 21);
  ASSERT_EQ(EntCrsGetDisplayNameFromMEDCTL(view, medium.data(), sizeof text, text), SVC_OK);
  EXPECT_EQ(std::string(text), Message(0x02DD) + ": Twofold");
  bytes::PutU32(medium.data() + DTB_MEDCTL_DATA_MODE, 255);
  ASSERT_EQ(EntCrsGetDisplayNameFromMEDCTL(view, medium.data(), sizeof text, text), SVC_OK);
  EXPECT_EQ(std::string(text), Message(0x02DA));
}

TEST_F(CryptoTest, TheDataModeChoiceHoldsTheFourModes) {
  DTB_CRS_MODE_CHOICE choice{};
  ASSERT_EQ(EntCrsGetDataModeComboBoxOptionInfo(View(), &choice), SVC_OK);
  const uint32_t kModes[] = {0, 1, 2, 255};
  for (uint32_t i = 0; i < DTB_CRS_MODES; ++i) {
    EXPECT_EQ(choice.entries[i].available, 1u) << i;
    EXPECT_EQ(choice.entries[i].dataMode, kModes[i]) << i;
    char name[256] = {};
    ASSERT_EQ(EntCrsMapCrsDataModeToName(kModes[i], sizeof name, name), SVC_OK);
    EXPECT_STREQ(choice.entries[i].name, name) << i;
  }
}

TEST(CryptoTexts, DataModesAndLevelsHaveTheirOwnTexts) {
  const struct {
    uint32_t mode;
    uint32_t message;
  } kModes[] = {{0, 0x02D7}, {1, 0x02D8}, {2, 0x02D9}, {255, 0x02DA}, {3, 0x02DB}, {254, 0x02DB}};
  for (const auto& c : kModes) {
    char text[128] = {};
    ASSERT_EQ(EntCrsMapCrsDataModeToName(c.mode, sizeof text, text), SVC_OK);
    EXPECT_EQ(std::string(text), Message(c.message)) << c.mode;
  }
  const uint32_t kLevels[] = {0x02DF, 0x02DC, 0x02DD, 0x02DE};
  for (uint32_t level = 0; level < 4; ++level) {
    char text[128] = {};
    ASSERT_EQ(EntCrsGetSoftwareLevelString(level, sizeof text, text), SVC_OK);
    EXPECT_EQ(std::string(text), Message(kLevels[level])) << level;
  }
  char text[16] = "untouched";
  EXPECT_EQ(EntCrsGetSoftwareLevelString(4, sizeof text, text), DTB_STATUS_CRS_LEVEL);
  EXPECT_STREQ(text, "untouched");

  // The display name is cut where the size ends, also inside the separator.
  DTB_CRS_INFO info{DTB_CRS_KIND_SOFTWARE, 2, 0, 5, {}};
  std::strcpy(info.name, "Name");
  const std::string whole = Message(0x02DD) + ": Name";
  for (uint32_t size : {1u, 3u, static_cast<uint32_t>(Message(0x02DD).size() + 2),
                        static_cast<uint32_t>(whole.size()), 200u}) {
    char shown[200] = "x";
    ASSERT_EQ(EntCrsGetDisplayName(&info, size, shown), SVC_OK);
    EXPECT_EQ(std::string(shown), whole.substr(0, size - 1)) << size;
  }
  info.level = 9;
  char shown[64] = "kept";
  EXPECT_EQ(EntCrsGetDisplayName(&info, sizeof shown, shown), DTB_STATUS_CRS_LEVEL);
  EXPECT_STREQ(shown, "kept");
}

TEST(CryptoRecords, TheChoiceRecordRefusesAnUnterminatedName) {
  DTB_CRS_MODE_CHOICE choice{};
  std::vector<uint8_t> bytes(DTB_CRS_MODE_CHOICE_BYTES, 0);
  ASSERT_EQ(DtbClsPut_DTBCRSMODES(&choice, static_cast<uint32_t>(bytes.size()), bytes.data()),
            SVC_OK);
  std::memset(bytes.data() + 520 * 2 + 8, 'a', 512);
  EXPECT_EQ(DtbClsGet_DTBCRSMODES(bytes.data(), static_cast<uint32_t>(bytes.size()), &choice),
            SVC_DAMAGED);
  EXPECT_EQ(DtbClsGet_DTBCRSMODES(bytes.data(), 2079, &choice), SVC_BAD_ARGUMENT);
  DTB_CRS_INFO info{};
  EXPECT_EQ(DtbClsGet_DTBCRSINFO(bytes.data(), 79, &info), SVC_BAD_ARGUMENT);
}

}  // namespace
