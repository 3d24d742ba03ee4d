// Tests of the product identity record: its values before any start-up, a single fill seen
// complete by every thread, and the update-pack verification key with its setting.
#include "sup/identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "global_int.h"
#include "sup/status.h"

namespace {

struct TextField {
  const char* name;
  const char* (*read)(const _tagOEMDATA&);
  const char* expected;
};

const TextField kTextFields[] = {
    {"prefix", [](const _tagOEMDATA& d) -> const char* { return d.prefix; }, "kr"},
    {"oldprefix", [](const _tagOEMDATA& d) -> const char* { return d.oldprefix; }, "rk"},
    {"inifile", [](const _tagOEMDATA& d) -> const char* { return d.inifile; }, "krconfig.ini"},
    {"tracefile", [](const _tagOEMDATA& d) -> const char* { return d.tracefile; }, "krtrace"},
    {"product", [](const _tagOEMDATA& d) -> const char* { return d.product; },
     "Korrin Server Backup"},
    {"mfg", [](const _tagOEMDATA& d) -> const char* { return d.mfg; }, "Marlov Networks, Inc."},
    {"mfgRegistry", [](const _tagOEMDATA& d) -> const char* { return d.mfgRegistry; },
     "Korrin Labs, Inc."},
    {"mfgDirName", [](const _tagOEMDATA& d) -> const char* { return d.mfgDirName; }, "marlov"},
    {"productDirName", [](const _tagOEMDATA& d) -> const char* { return d.productDirName; },
     "korrinserverbackup"},
    {"serviceName", [](const _tagOEMDATA& d) -> const char* { return d.serviceName; }, "KRBackup"},
    {"buildDate", [](const _tagOEMDATA& d) -> const char* { return d.buildDate; }, "01-Sep-2010"},
    {"defaultLngId", [](const _tagOEMDATA& d) -> const char* { return d.defaultLngId; }, "eng"},
    {"languageName", [](const _tagOEMDATA& d) -> const char* { return d.languageName; }, "English"},
    {"servicepack", [](const _tagOEMDATA& d) -> const char* { return d.servicepack; }, ""},
    {"verdate", [](const _tagOEMDATA& d) -> const char* { return d.verdate; }, ""},
    {"websupport", [](const _tagOEMDATA& d) -> const char* { return d.websupport; },
     "$website$/support"},
    {"webupdate", [](const _tagOEMDATA& d) -> const char* { return d.webupdate; },
     "$website$/downloads/update/server-backup"},
    {"userguide", [](const _tagOEMDATA& d) -> const char* { return d.userguide; },
     "$prefix$usr$lngid$.pdf"},
    {"producttv", [](const _tagOEMDATA& d) -> const char* { return d.producttv; }, "Korrin Trovel"},
    {"prefixtv", [](const _tagOEMDATA& d) -> const char* { return d.prefixtv; }, "tv"},
    {"defaultBindTo", [](const _tagOEMDATA& d) -> const char* { return d.defaultBindTo; }, ""},
};

// Nothing has started the kernel in this test: the record fills itself on first use.
TEST(IdentityRecord, IsFilledBeforeStartUp) {
  const _tagOEMDATA* data = SvcGetOEMDataEx();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->buildnumber, 59646u);
  EXPECT_EQ(data->defaultPort, 3817u);
  EXPECT_EQ(data->vermajor, 8u);
  EXPECT_EQ(data->verminor, 900u);
  EXPECT_EQ(data->editionCode, uint32_t{SVC_EDITION_PRODUCT});
  for (const TextField& field : kTextFields) {
    EXPECT_STREQ(field.read(*data), field.expected) << field.name;
  }
}

TEST(IdentityRecord, EveryFormHandsOutTheSameRecord) {
  _tagOEMDATA* stored = nullptr;
  ASSERT_EQ(SvcGetOEMData(&stored), SVC_OK);
  EXPECT_EQ(stored, SvcGetOEMDataEx());
  EXPECT_EQ(stored, PrvGetOEMData());
  EXPECT_EQ(PrvInitOEMInfo(), SVC_OK);
  EXPECT_EQ(stored->buildnumber, 59646u);
  EXPECT_EQ(SvcGetOEMData(nullptr), SVC_BAD_ARGUMENT);
}

// Threads that race for the first use all see a complete record, never one half filled.
TEST(IdentityRecord, RacingFirstUsesSeeACompleteRecord) {
  constexpr int kThreads = 8;
  std::atomic<int> waiting{kThreads};
  std::atomic<int> complete{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      const _tagOEMDATA* d = SvcGetOEMDataEx();
      bool whole = d->buildnumber == 59646 && d->defaultPort == 3817 &&
                   std::strcmp(d->releaseNotesServer, "http://releasenotes.marlov.example") == 0 &&
                   std::strcmp(d->prefix, "kr") == 0;
      if (whole) complete.fetch_add(1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(complete.load(), kThreads);
}

// Restores the built-in key after each test.
class PublicKeyTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(PrvSetPublicKey(nullptr, 0), SVC_OK); }
};

// A DER length at `offset`: short form, or long form with one or two length bytes.
size_t DerLength(const uint8_t* der, size_t offset, size_t* headerBytes) {
  uint8_t first = der[offset];
  if (first < 0x80) {
    *headerBytes = 1;
    return first;
  }
  size_t count = first & 0x7F;
  size_t length = 0;
  for (size_t i = 1; i <= count; ++i) length = length << 8 | der[offset + i];
  *headerBytes = 1 + count;
  return length;
}

TEST_F(PublicKeyTest, BuiltInKeyIsOneDerSequenceOf445Bytes) {
  ASSERT_EQ(SvcGetPublicKeySize(), 445u);
  const uint8_t* key = SvcGetPublicKey();
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(key[0], 0x30) << "a SEQUENCE";
  size_t header = 0;
  size_t length = DerLength(key, 1, &header);
  EXPECT_EQ(1 + header + length, 445u) << "the sequence spans the whole block";
  // The algorithm identifier names RSA (1.2.840.113549.1.1.1).
  const uint8_t kRsaOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  EXPECT_EQ(std::memcmp(key + 1 + header + 2, kRsaOid, sizeof kRsaOid), 0);
}

TEST_F(PublicKeyTest, SettingReplacesTheKeyAndNullRestoresIt) {
  const std::vector<uint8_t> builtIn(SvcGetPublicKey(), SvcGetPublicKey() + SvcGetPublicKeySize());
  const uint8_t replacement[] = {0x30, 0x03, 0x02, 0x01, 0x05};
  ASSERT_EQ(PrvSetPublicKey(replacement, sizeof replacement), SVC_OK);
  ASSERT_EQ(SvcGetPublicKeySize(), sizeof replacement);
  EXPECT_EQ(std::memcmp(SvcGetPublicKey(), replacement, sizeof replacement), 0);

  ASSERT_EQ(PrvSetPublicKey(nullptr, 0), SVC_OK);
  ASSERT_EQ(SvcGetPublicKeySize(), 445u);
  EXPECT_EQ(std::vector<uint8_t>(SvcGetPublicKey(), SvcGetPublicKey() + 445), builtIn);
}

TEST_F(PublicKeyTest, RefusesAnEmptyOrOversizedKeyAndKeepsTheCurrentOne) {
  const uint8_t replacement[] = {0x30, 0x00};
  ASSERT_EQ(PrvSetPublicKey(replacement, sizeof replacement), SVC_OK);
  std::vector<uint8_t> large(PUBLIC_KEY_MAX_BYTES + 1, 0x30);
  const struct {
    const uint8_t* key;
    uint32_t size;
  } kRefused[] = {{replacement, 0}, {large.data(), PUBLIC_KEY_MAX_BYTES + 1}};
  for (const auto& refused : kRefused) {
    EXPECT_EQ(PrvSetPublicKey(refused.key, refused.size), SVC_BAD_ARGUMENT) << refused.size;
    EXPECT_EQ(SvcGetPublicKeySize(), sizeof replacement);
    EXPECT_EQ(SvcGetPublicKey()[1], 0x00);
  }
  std::vector<uint8_t> largest(PUBLIC_KEY_MAX_BYTES, 0x31);
  ASSERT_EQ(PrvSetPublicKey(largest.data(), PUBLIC_KEY_MAX_BYTES), SVC_OK);
  EXPECT_EQ(SvcGetPublicKeySize(), uint32_t{PUBLIC_KEY_MAX_BYTES});
  EXPECT_EQ(SvcGetPublicKey()[PUBLIC_KEY_MAX_BYTES - 1], 0x31);
}

}  // namespace
