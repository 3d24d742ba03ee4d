// Tests of the ISO 9660 fields, the CD header tables and the checked image reader, with the
// header read back by xorriso where it is installed.
#include "sup/iso.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "iso_int.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSector = SVC_ISO_SECTOR_BYTES;
constexpr uint32_t kFileBytes = 11526656;

struct NumberCase {
  const char* name;
  std::function<uint32_t(uint8_t*, uint32_t)> set;
  uint32_t value;
  Bytes bytes;
};

TEST(IsoNumbers, SettersWriteTheirFormAndNothingBeyond) {
  const std::vector<NumberCase> cases = {
      {"721",
       [](uint8_t* f, uint32_t v) { return SvcSetISO721(f, uint16_t(v)); },
       2048,
       {0x00, 0x08}},
      {"722",
       [](uint8_t* f, uint32_t v) { return SvcSetISO722(f, uint16_t(v)); },
       2048,
       {0x08, 0x00}},
      {"723",
       [](uint8_t* f, uint32_t v) { return SvcSetISO723(f, uint16_t(v)); },
       2048,
       {0x00, 0x08, 0x08, 0x00}},
      {"723 odd",
       [](uint8_t* f, uint32_t v) { return SvcSetISO723(f, uint16_t(v)); },
       0x1234,
       {0x34, 0x12, 0x12, 0x34}},
      {"731",
       [](uint8_t* f, uint32_t v) { return SvcSetISO731(f, v); },
       0x01020304,
       {0x04, 0x03, 0x02, 0x01}},
      {"732",
       [](uint8_t* f, uint32_t v) { return SvcSetISO732(f, v); },
       0x01020304,
       {0x01, 0x02, 0x03, 0x04}},
      {"733",
       [](uint8_t* f, uint32_t v) { return SvcSetISO733(f, v); },
       21,
       {0x15, 0, 0, 0, 0, 0, 0, 0x15}},
      {"733 large",
       [](uint8_t* f, uint32_t v) { return SvcSetISO733(f, v); },
       0xFEDCBA98,
       {0x98, 0xBA, 0xDC, 0xFE, 0xFE, 0xDC, 0xBA, 0x98}},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes field(c.bytes.size() + 2, 0xEE);
    EXPECT_EQ(c.set(field.data(), c.value), SVC_OK);
    EXPECT_EQ(Bytes(field.begin(), field.begin() + c.bytes.size()), c.bytes);
    EXPECT_EQ(field[c.bytes.size()], 0xEE);
    EXPECT_EQ(field[c.bytes.size() + 1], 0xEE);
  }
}

TEST(IsoNumbers, GettersReadTheirForm) {
  const uint8_t le16[] = {0x00, 0x08};
  const uint8_t be32[] = {0x00, 0x00, 0x00, 0x15};
  const uint8_t mixed[] = {0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(SvcGetISO721(le16), 2048);
  EXPECT_EQ(SvcGetISO722(le16), 8);
  EXPECT_EQ(SvcGetISO732(be32), 21u);
  EXPECT_EQ(SvcGetISO731(be32), 0x15000000u);
  EXPECT_EQ(SvcGetISO731(mixed), 0x01020304u);
  EXPECT_EQ(SvcGetISO732(mixed), 0x04030201u);
}

TEST(IsoNumbers, BothOrderFormsReadBackThroughEitherHalf) {
  for (uint32_t value : {0u, 1u, 0x80u, 0xFFFFu, 0x10000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(value);
    uint8_t field[8];
    ASSERT_EQ(SvcSetISO733(field, value), SVC_OK);
    EXPECT_EQ(SvcGetISO731(field), value);
    EXPECT_EQ(SvcGetISO732(field + 4), value);
    ASSERT_EQ(SvcSetISO723(field, uint16_t(value)), SVC_OK);
    EXPECT_EQ(SvcGetISO721(field), uint16_t(value));
    EXPECT_EQ(SvcGetISO722(field + 2), uint16_t(value));
  }
}

TEST(IsoFill, CountIsEightBitsWide) {
  for (uint32_t count : {0u, 1u, 255u, 256u, 300u}) {
    SCOPED_TRACE(count);
    Bytes buffer(320, 0x11);
    ASSERT_EQ(SvcISOFill(buffer.data(), 0x20, static_cast<uint8_t>(count)), SVC_OK);
    uint32_t filled = count % 256;
    for (uint32_t i = 0; i < buffer.size(); ++i)
      ASSERT_EQ(buffer[i], i < filled ? 0x20 : 0x11) << i;
  }
}

struct StringCase {
  const char* name;
  uint32_t (*set)(uint8_t*, uint32_t, const char*);
  uint32_t length;
  const char* text;
  std::string field;
};

TEST(IsoStrings, CharacterSetsPaddingAndCuts) {
  const std::vector<StringCase> cases = {
      {"d hyphen", SvcSetISO_D_String, 8, "boot-cd", "BOOT_CD "},
      {"a keeps hyphen", SvcSetISO_A_String, 8, "boot-cd", "BOOT-CD "},
      {"d blank and dot", SvcSetISO_D_String, 6, "a b.c", "A_B_C "},
      {"a blank and dot", SvcSetISO_A_String, 6, "a b.c", "A B.C "},
      {"a outside after upper", SvcSetISO_A_String, 4, "x@{", "X__ "},
      {"d high bytes", SvcSetISO_D_String, 3, "\xC3\xA9", "__ "},
      {"e unchanged", SvcSetISO_E_String, 6, "a-b.c", "a-b.c "},
      {"e cut", SvcSetISO_E_String, 4, "longer text", "long"},
      {"empty", SvcSetISO_D_String, 3, "", "   "},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes field(c.length + 1, 0xEE);
    ASSERT_EQ(c.set(field.data(), c.length, c.text), SVC_OK);
    EXPECT_EQ(std::string(field.begin(), field.begin() + c.length), c.field);
    EXPECT_EQ(field[c.length], 0xEE) << "written past the field";
  }
}

TEST(IsoStrings, GetTrimsBothEndsAndTerminates) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DRBOOT" + std::string(26, ' '), "DRBOOT"},
      {" \tA B\t ", "A B"},
      {"FULLFIELD", "FULLFIELD"},
      {std::string(5, ' '), ""},
  };
  for (const auto& [field, expected] : cases) {
    SCOPED_TRACE(expected);
    std::vector<char> buffer(field.size() + 2, 'x');
    ASSERT_EQ(SvcGetISO_String(reinterpret_cast<const uint8_t*>(field.data()),
                               uint32_t(field.size()), buffer.data()),
              SVC_OK);
    EXPECT_EQ(std::string(buffer.data()), expected);
    EXPECT_EQ(buffer[field.size() + 1], 'x');
  }
}

Bytes Header(uint32_t base, bool bootable, const char* label, uint8_t clear = 0) {
  Bytes header(SVC_ISO_HEADER_BYTES, clear);
  uint32_t size = 0;
  EXPECT_EQ(SvcGetISOHeader(header.data(), base, bootable, label, &size), SVC_OK);
  EXPECT_EQ(size, SVC_ISO_HEADER_BYTES);
  return header;
}

const uint8_t* At(const Bytes& header, uint32_t sector, uint32_t offset) {
  return header.data() + sector * kSector + offset;
}

TEST(IsoHeader, BasePointsCatalogAndBootImage) {
  for (uint32_t base : {0u, 100u, 0x12345u}) {
    SCOPED_TRACE(base);
    Bytes header = Header(base, true, "LABEL");
    EXPECT_EQ(SvcGetISO731(At(header, 17, 71)), base + 15);
    EXPECT_EQ(SvcGetISO731(At(header, 15, 40)), base + 22);
  }
}

TEST(IsoHeader, FieldsOfBothVariants) {
  Bytes boot = Header(0, true, nullptr);
  Bytes plain = Header(0, false, "MY_DISK");
  iso::Volume volume;
  ASSERT_EQ(iso::ReadVolume(boot.data(), boot.size(), &volume), SVC_OK);
  EXPECT_STREQ(volume.label, "DRBOOT");
  EXPECT_EQ(volume.spaceSectors, 5651u);
  EXPECT_EQ(volume.rootExtent, 21u);
  EXPECT_EQ(volume.rootLength, 2048u);
  EXPECT_TRUE(volume.bootable);
  EXPECT_EQ(volume.catalogSector, 15u);
  EXPECT_EQ(volume.bootIndicator, 0x88);
  EXPECT_EQ(volume.bootMedia, 4);
  EXPECT_EQ(volume.loadSectors, 4);
  EXPECT_EQ(volume.loadSector, 22u);
  EXPECT_STREQ(volume.fileName, "IMAGE.DAT");
  EXPECT_EQ(volume.fileExtent, 22u);
  EXPECT_EQ(volume.fileLength, kFileBytes);

  ASSERT_EQ(iso::ReadVolume(plain.data(), plain.size(), &volume), SVC_OK);
  EXPECT_STREQ(volume.label, "MY_DISK");
  EXPECT_FALSE(volume.bootable);
  EXPECT_STREQ(volume.fileName, "IMAGE.DAT");
  EXPECT_EQ(volume.fileExtent, 0u);
  EXPECT_EQ(volume.fileLength, 0u);
  EXPECT_EQ(*At(plain, 17, 0), 255) << "terminator follows the primary descriptor";
}

TEST(IsoHeader, RecordBytes) {
  Bytes header = Header(0, true, "X");
  const Bytes recorded = {99, 8, 25, 15, 18, 48, 0};
  const uint8_t* root = At(header, 16, 156);
  const uint8_t* file = At(header, 21, 68);
  EXPECT_EQ(Bytes(root + 18, root + 25), recorded);
  EXPECT_EQ(Bytes(file + 18, file + 25), recorded);
  EXPECT_EQ(file[0], 42);
  EXPECT_EQ(file[25], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file + 33), 9), "IMAGE.DAT");
  EXPECT_EQ(*At(header, 21, 33), 0);
  EXPECT_EQ(*At(header, 21, 34 + 33), 1);
  const Bytes pathL = {1, 0, 21, 0, 0, 0, 1, 0, 0, 0};
  const Bytes pathM = {1, 0, 0, 0, 0, 21, 0, 1, 0, 0};
  EXPECT_EQ(Bytes(At(header, 19, 0), At(header, 19, 10)), pathL);
  EXPECT_EQ(Bytes(At(header, 20, 0), At(header, 20, 10)), pathM);
  EXPECT_EQ(*At(header, 16, 881), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(At(header, 16, 318)), 495),
            std::string(495, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(At(header, 16, 40)), 32),
            "X" + std::string(31, ' '));
  // The validation entry's 16-bit words sum to zero, as readers of the catalog require.
  uint32_t sum = 0;
  for (int i = 0; i < 32; i += 2) sum += SvcGetISO721(At(header, 15, i));
  EXPECT_EQ(sum & 0xFFFF, 0u);
  EXPECT_EQ(*At(header, 15, 30), 0x55);
  EXPECT_EQ(*At(header, 15, 31), 0xAA);
}

TEST(IsoHeader, UncoveredBytesAreNotTouched) {
  struct Case {
    bool bootable;
    std::vector<uint32_t> untouched;
  };
  for (const Case& c : {Case{true, {0, 7, 14}}, Case{false, {0, 14, 15, 18}}}) {
    SCOPED_TRACE(c.bootable);
    Bytes header = Header(0, c.bootable, "L", 0xEE);
    for (uint32_t sector : c.untouched) {
      EXPECT_EQ(Bytes(At(header, sector, 0), At(header, sector, kSector)), Bytes(kSector, 0xEE))
          << sector;
    }
  }
}

TEST(IsoHeader, TablesEndAndStayInsideTheHeader) {
  for (auto get : {SvcGetISOBootImage, SvcGetISONonBootImage}) {
    const SVC_ISO_FIELD* table = nullptr;
    ASSERT_EQ(get(&table), SVC_OK);
    ASSERT_NE(table, nullptr);
    uint32_t previous = 0;
    Bytes walked(SVC_ISO_HEADER_BYTES, 0);
    for (; SvcGetISO721(table->position) != 0; ++table) {
      uint32_t position = SvcGetISO721(table->position);
      ASSERT_GT(position, previous);
      ASSERT_LE(position + SVC_ISO_FIELD_DATA_BYTES, SVC_ISO_HEADER_BYTES);
      std::memcpy(walked.data() + position, table->data, SVC_ISO_FIELD_DATA_BYTES);
      previous = position;
    }
    // A caller walking the rows gets the same header as SvcGetISOHeader with base 0.
    bool bootable = get == SvcGetISOBootImage;
    Bytes built = Header(0, bootable, nullptr);
    EXPECT_EQ(walked, built);
  }
}

TEST(IsoReader, EveryTruncationIsRefused) {
  Bytes header = Header(0, true, "T");
  std::vector<size_t> sizes;
  for (size_t size = 0; size < header.size(); size += 509) sizes.push_back(size);
  for (uint32_t sector = 15; sector <= 22; ++sector) {
    sizes.push_back(sector * kSector - 1);
    sizes.push_back(sector * kSector + 1);
  }
  for (size_t size : sizes) {
    if (size >= header.size()) continue;
    SCOPED_TRACE(size);
    Bytes cut(header.begin(), header.begin() + size);
    iso::Volume volume;
    EXPECT_EQ(iso::ReadVolume(cut.data(), cut.size(), &volume), SVC_DAMAGED);
  }
}

TEST(IsoReader, DamageIsRefused) {
  struct Case {
    const char* name;
    uint32_t sector;
    uint32_t offset;
    uint8_t value;
  };
  const std::vector<Case> cases = {
      {"standard id", 16, 1, 'X'},
      {"descriptor version", 16, 6, 2},
      {"space size halves differ", 16, 87, 0x14},
      {"block size", 16, 129, 0x04},
      {"root record length", 16, 156, 33},
      {"root extent beyond image", 16, 2, 0x80},
      {"catalog checksum", 15, 28, 0x00},
      {"catalog key", 15, 31, 0xAB},
      {"boot indicator", 15, 32, 0x42},
      {"catalog beyond image", 17, 74, 0x01},
      {"no terminator", 18, 0, 2},
      {"record shorter than its fixed part", 21, 68, 20},
      {"identifier longer than record", 21, 68 + 32, 40},
      {"file length halves differ", 21, 68 + 17, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes header = Header(0, true, "T");
    header[c.sector * kSector + c.offset] = c.value;
    iso::Volume volume;
    EXPECT_EQ(iso::ReadVolume(header.data(), header.size(), &volume), SVC_DAMAGED);
  }
}

// A folder of the test's own under the system's temporary folder.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "kriso-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string RunTool(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[512];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
  pclose(pipe);
  return output;
}

TEST(IsoXorriso, ReadsVolumeBootEntryAndFile) {
  if (RunTool("command -v xorriso").empty()) GTEST_SKIP() << "xorriso not installed";
  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  Bytes image = Header(0, true, "KRTEST");
  Bytes data(kFileBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 11));
  image.insert(image.end(), data.begin(), data.end());
  ASSERT_EQ(image.size(), 5651u * kSector - 1536u) << "the file's last sector is partly used";
  image.resize(5651u * kSector, 0);
  const fs::path iso = folder.path() / "image.iso";
  const fs::path out = folder.path() / "out.dat";
  {
    std::ofstream file(iso, std::ios::binary);
    file.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    ASSERT_TRUE(file.good());
  }
  std::string report =
      RunTool("xorriso -indev '" + iso.string() +
              "' -report_el_torito plain -osirrox on -extract /IMAGE.DAT '" + out.string() + "'");
  EXPECT_NE(report.find("Volume id    : 'KRTEST'"), std::string::npos) << report;
  EXPECT_NE(report.find("5651 data blocks"), std::string::npos) << report;
  EXPECT_NE(report.find("El Torito catalog  : 15"), std::string::npos) << report;
  EXPECT_NE(
      report.find("El Torito boot img :   1  BIOS  y     hd  0x0000  0x00      4          22"),
      std::string::npos)
      << report;
  EXPECT_NE(report.find("El Torito img path :   1  /IMAGE.DAT"), std::string::npos) << report;
  std::ifstream extracted(out, std::ios::binary);
  Bytes back((std::istreambuf_iterator<char>(extracted)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(back == data) << "extracted " << back.size() << " bytes";
}

}  // namespace
