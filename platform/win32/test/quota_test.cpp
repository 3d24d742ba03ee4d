// The stand-in's volume quota calls and encryption switch on a world of a quota volume (C:) and
// one without quotas (D:): entries against golden bytes in buffers of every size, the query's
// place kept per handle, sets checked whole before any entry changes, and files and
// directories marked encrypted and back.
#include "w32sim/quota.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "w32sim/backup.h"
#include "w32sim/file.h"
#include "world_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr char kQuotaGuid[] = "{00000000-0000-0000-0000-0000000000c1}";
constexpr char kPlainGuid[] = "{00000000-0000-0000-0000-0000000000d1}";

// An entry as the calls lay it out, its next offset given.
std::string EntryBytes(uint32_t next, const std::vector<uint32_t>& subs, int64_t change,
                       int64_t used, int64_t threshold, int64_t limit, uint8_t authority = 5) {
  std::string bytes;
  auto put = [&bytes](uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
  };
  put(next, 4);
  put(8 + 4 * subs.size(), 4);
  put(static_cast<uint64_t>(change), 8);
  put(static_cast<uint64_t>(used), 8);
  put(static_cast<uint64_t>(threshold), 8);
  put(static_cast<uint64_t>(limit), 8);
  bytes +=
      std::string{1, static_cast<char>(subs.size()), 0, 0, 0, 0, 0, static_cast<char>(authority)};
  for (uint32_t sub : subs) put(sub, 4);
  bytes.resize((bytes.size() + 7) & ~size_t{7}, '\0');
  return bytes;
}

class QuotaTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    fs::create_directories(fs::path(directory_) / "c");
    fs::create_directories(fs::path(directory_) / "d");
    Open({{"drives", "[drives]\nC=c\nD=d\n"},
          {"volumeset", std::string("[") + kQuotaGuid + "]\nletter=C\nquotas=yes\n[" + kPlainGuid +
                            "]\nletter=D\nflags=0x7\n"},
          {"quotas", std::string("[") + kQuotaGuid +
                         "]\nS-1-5-21-7-1001=4096,-1,1048576,131000000000000000\n"
                         "S-1-5-32-544=0,500,1000,131000000000000001\n"
                         "S-1-5-21-7-1002=12,-1,-1,131000000000000002\n"}});
  }

  static HANDLE Volume(const char16_t* name, DWORD access) {
    return CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_NO_BUFFERING | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }

  // Every entry of the volume, queried `room` bytes at a time from its start.
  static std::string QueryAll(HANDLE volume, ULONG room, std::vector<NTSTATUS>* statuses) {
    std::string all;
    std::vector<BYTE> buffer(room);
    BOOLEAN restart = 1;
    for (int call = 0; call < 20; ++call) {
      IO_STATUS_BLOCK io{};
      const NTSTATUS status = NtQueryQuotaInformationFile(volume, &io, buffer.data(), room, 0,
                                                          nullptr, 0, nullptr, restart);
      restart = 0;
      statuses->push_back(status);
      EXPECT_EQ(io.Status, status);
      EXPECT_LE(io.Information, room);
      all.append(reinterpret_cast<char*>(buffer.data()), io.Information);
      if (status != STATUS_SUCCESS) break;
    }
    return all;
  }

  static NTSTATUS Set(HANDLE volume, std::string bytes) {
    IO_STATUS_BLOCK io{};
    return NtSetQuotaInformationFile(volume, &io, bytes.data(), static_cast<ULONG>(bytes.size()));
  }
};

TEST_F(QuotaTest, EntriesComeInWholeAcrossBuffersOfEverySize) {
  const std::string first = EntryBytes(0, {21, 7, 1001}, 131000000000000000, 4096, -1, 1048576);
  const std::string second = EntryBytes(0, {32, 544}, 131000000000000001, 0, 500, 1000);
  const std::string third = EntryBytes(0, {21, 7, 1002}, 131000000000000002, 12, -1, -1);
  ASSERT_EQ(first.size(), 64u);
  ASSERT_EQ(second.size(), 56u);
  const HANDLE volume = Volume(u"\\\\.\\C:", GENERIC_READ);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  struct Case {
    ULONG room;
    std::vector<NTSTATUS> statuses;
    std::string chained;  // the bytes of all calls, each call's last entry ending its chain
  };
  const std::string linked12 = EntryBytes(64, {21, 7, 1001}, 131000000000000000, 4096, -1, 1048576);
  const std::string linked23 = EntryBytes(56, {32, 544}, 131000000000000001, 0, 500, 1000);
  const Case cases[] = {
      {40, {STATUS_BUFFER_TOO_SMALL}, ""},
      {64, {0, 0, 0, STATUS_NO_MORE_ENTRIES}, first + second + third},
      {119, {0, 0, 0, STATUS_NO_MORE_ENTRIES}, first + second + third},
      {120, {0, 0, STATUS_NO_MORE_ENTRIES}, linked12 + second + third},
      {4096, {0, STATUS_NO_MORE_ENTRIES}, linked12 + linked23 + third},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.room);
    std::vector<NTSTATUS> statuses;
    EXPECT_EQ(QueryAll(volume, one.room, &statuses), one.chained);
    EXPECT_EQ(statuses, one.statuses);
  }
  // One at a time, and the place kept by the handle until a restart.
  std::vector<BYTE> buffer(4096);
  IO_STATUS_BLOCK io{};
  EXPECT_EQ(
      NtQueryQuotaInformationFile(volume, &io, buffer.data(), 4096, 1, nullptr, 0, nullptr, 1),
      STATUS_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), io.Information), first);
  const HANDLE other = Volume(u"\\\\.\\C:", GENERIC_READ);
  EXPECT_EQ(NtQueryQuotaInformationFile(other, &io, buffer.data(), 4096, 1, nullptr, 0, nullptr, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), io.Information), first);
  EXPECT_EQ(
      NtQueryQuotaInformationFile(volume, &io, buffer.data(), 4096, 1, nullptr, 0, nullptr, 0),
      STATUS_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), io.Information), second);
  CloseHandle(other);
  CloseHandle(volume);
}

TEST_F(QuotaTest, VolumesTellWhetherTheyKeepQuotas) {
  DWORD flags = 0;
  ASSERT_TRUE(GetVolumeInformationW(u"C:\\", nullptr, 0, nullptr, nullptr, &flags, nullptr, 0));
  EXPECT_EQ(flags & FILE_VOLUME_QUOTAS, FILE_VOLUME_QUOTAS);
  ASSERT_TRUE(GetVolumeInformationW(u"D:\\", nullptr, 0, nullptr, nullptr, &flags, nullptr, 0));
  EXPECT_EQ(flags, 0x7u);
  const HANDLE plain = Volume(u"\\\\.\\D:", GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(plain, INVALID_HANDLE_VALUE);
  std::vector<BYTE> buffer(256);
  IO_STATUS_BLOCK io{};
  EXPECT_EQ(NtQueryQuotaInformationFile(plain, &io, buffer.data(), 256, 0, nullptr, 0, nullptr, 1),
            STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(Set(plain, EntryBytes(0, {1}, 0, 0, 1, 2)), STATUS_INVALID_DEVICE_REQUEST);
  CloseHandle(plain);
  // A handle of a file is no volume's.
  std::ofstream(fs::path(directory_) / "c" / "f") << "x";
  const HANDLE file = CreateFileW(u"C:\\f", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(NtQueryQuotaInformationFile(file, &io, buffer.data(), 256, 0, nullptr, 0, nullptr, 1),
            STATUS_INVALID_HANDLE);
  CloseHandle(file);
}

TEST_F(QuotaTest, SetsChangeLimitsAddAndRemoveEntriesAndSurviveAReopen) {
  const HANDLE reading = Volume(u"\\\\.\\C:", GENERIC_READ);
  EXPECT_EQ(Set(reading, EntryBytes(0, {1}, 0, 0, 1, 2)), STATUS_ACCESS_DENIED);
  CloseHandle(reading);
  const HANDLE volume = Volume(u"\\\\.\\C:", GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  // The administrators' limits change (what is used and the time given are not the caller's),
  // a new user comes in after the others, the second user's entry goes.
  const std::string chain = EntryBytes(56, {32, 544}, 7, 999, 600, 2000) +
                            EntryBytes(64, {21, 7, 1003}, 7, 999, 10, 20) +
                            EntryBytes(0, {21, 7, 1002}, 0, 0, 0, W32SIM_QUOTA_REMOVE);
  ASSERT_EQ(Set(volume, chain), STATUS_SUCCESS);
  CloseHandle(volume);
  W32SimCloseWorld();
  ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);
  const HANDLE again = Volume(u"\\\\.\\C:", GENERIC_READ);
  std::vector<NTSTATUS> statuses;
  const std::string all = QueryAll(again, 4096, &statuses);
  CloseHandle(again);
  ASSERT_EQ(all.size(), 64u + 56u + 64u);
  const size_t starts[] = {0, 64, 120};
  auto field = [&](size_t entry, size_t at) {
    int64_t value = 0;
    std::memcpy(&value, all.data() + starts[entry] + at, 8);
    return value;
  };
  // Users in order: 1001 as it was, 544 with its new limits, 1003 new with nothing used.
  EXPECT_EQ(all.substr(40, 20), EntryBytes(0, {21, 7, 1001}, 0, 0, 0, 0).substr(40, 20));
  EXPECT_EQ(all.substr(64 + 40, 16), EntryBytes(0, {32, 544}, 0, 0, 0, 0).substr(40, 16));
  EXPECT_EQ(all.substr(120 + 40, 20), EntryBytes(0, {21, 7, 1003}, 0, 0, 0, 0).substr(40, 20));
  EXPECT_EQ(field(0, 16), 4096);
  EXPECT_EQ(field(0, 32), 1048576);
  EXPECT_EQ(field(1, 16), 0);
  EXPECT_EQ(field(1, 24), 600);
  EXPECT_EQ(field(1, 32), 2000);
  EXPECT_GT(field(1, 8), 131000000000000001);
  EXPECT_EQ(field(2, 16), 0);
  EXPECT_EQ(field(2, 24), 10);
  EXPECT_EQ(field(2, 32), 20);
}

TEST_F(QuotaTest, ABadChainSetsNothing) {
  const HANDLE volume = Volume(u"\\\\.\\C:", GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  const std::string good = EntryBytes(0, {32, 544}, 0, 0, 1, 1);
  std::string longSid = good;
  longSid[4] = 12;  // not the length of its sub-authorities
  std::string revision = good;
  revision[40] = 2;
  std::string misaligned = EntryBytes(60, {32, 544}, 0, 0, 1, 1) + good + std::string(4, '\0');
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"shorter than an entry", good.substr(0, 39)},
      {"a SID past the bytes", good.substr(0, 47)},
      {"a SID length not its sub-authorities'", longSid},
      {"another SID revision", revision},
      {"a next offset inside the entry", EntryBytes(40, {32, 544}, 0, 0, 1, 1) + good},
      {"a next offset past the bytes", EntryBytes(56, {32, 544}, 0, 0, 1, 1) + good.substr(0, 20)},
      {"a next offset not 8-aligned", misaligned},
      {"a good entry before a bad one", EntryBytes(56, {32, 544}, 0, 0, 1, 1) + longSid},
  };
  const std::string before = Read("quotas");
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    EXPECT_EQ(Set(volume, one.bytes), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Read("quotas"), before);
  }
  CloseHandle(volume);
}

TEST_F(QuotaTest, FilesAndDirectoriesAreEncryptedAndDecrypted) {
  const fs::path c = fs::path(directory_) / "c";
  fs::create_directories(c / "dir");
  std::ofstream(c / "dir" / "f") << "bytes";
  std::ofstream(fs::path(directory_) / "d" / "g") << "g";
  ASSERT_TRUE(EncryptFileW(u"C:\\dir"));
  EXPECT_EQ(GetFileAttributesW(u"C:\\dir"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ENCRYPTED);
  EXPECT_EQ(GetFileAttributesW(u"C:\\dir\\f") & FILE_ATTRIBUTE_ENCRYPTED, 0u);
  ASSERT_TRUE(EncryptFileW(u"C:\\dir\\f"));
  EXPECT_EQ(GetFileAttributesW(u"C:\\dir\\f"), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_ENCRYPTED);
  // Its raw form is there now, and its bytes as they were.
  void* raw = nullptr;
  ASSERT_EQ(OpenEncryptedFileRawW(u"C:\\dir\\f", 0, &raw), ERROR_SUCCESS);
  CloseEncryptedFileRaw(raw);
  ASSERT_TRUE(DecryptFileW(u"C:\\dir\\f", 0));
  EXPECT_EQ(GetFileAttributesW(u"C:\\dir\\f"), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(OpenEncryptedFileRawW(u"C:\\dir\\f", 0, &raw), ERROR_FILE_NOT_ENCRYPTED);
  ASSERT_TRUE(DecryptFileW(u"C:\\dir", 0));
  EXPECT_EQ(GetFileAttributesW(u"C:\\dir"), FILE_ATTRIBUTE_DIRECTORY);

  ASSERT_TRUE(SetFileAttributesW(u"C:\\dir\\f", FILE_ATTRIBUTE_READONLY));
  struct Case {
    const char16_t* path;
    DWORD error;
  };
  const Case cases[] = {
      {u"C:\\missing", ERROR_FILE_NOT_FOUND},
      {u"C:\\dir\\f", ERROR_FILE_READ_ONLY},
      {u"C:\\", ERROR_ACCESS_DENIED},
      {u"D:\\g", ERROR_NOT_SUPPORTED},  // D:'s flags lack encryption
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(testing::Message() << one.error);
    SetLastError(0);
    EXPECT_FALSE(EncryptFileW(one.path));
    EXPECT_EQ(GetLastError(), one.error);
  }
  EXPECT_EQ(GetFileAttributesW(u"C:\\dir\\f"), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(std::ifstream(c / "dir" / "f").get(), 'b');
}

}  // namespace
