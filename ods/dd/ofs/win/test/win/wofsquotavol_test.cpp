// Volume quotas of the Windows file-system agent over the stand-in world, whose C: keeps
// quotas: a volume root's stream 4 against its golden header and the world's entries, none for a
// volume without quotas, a plain backup or a job without them; a restore setting the entries
// whole wherever buffers cut the stream, and refusing, with a line in the trace, data that is no
// quota stream or a job that wants none, while the volume itself restores.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "sup/bytes.h"
#include "w32sim/quota.h"
#include "wofs_fixture.h"
#include "wofs_int.h"
#include "wofs_objects.h"
#include "wofsquota.h"

namespace {

using namespace wofs_fixture;

// What a user's entry holds that a restore brings back: the SID, the threshold and the limit.
using Row = std::tuple<std::string, int64_t, int64_t>;

class WofsQuotaVolumeTest : public WofsObjectTest {
 protected:
  void SetUp() override {
    WofsObjectTest::SetUp();
    if (HasFatalFailure()) return;
    StartJob();
    original_ = Rows();
    ASSERT_EQ(original_.size(), 3u);
  }
  void TearDown() override {
    SetRows(original_);
    WofsObjectTest::TearDown();
  }

  static HANDLE Volume(DWORD access) {
    return CreateFileW(u"\\\\.\\C:", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }

  // C:'s entries as the world's own query gives them in one call.
  static std::string QueryBytes() {
    const HANDLE volume = Volume(GENERIC_READ);
    EXPECT_NE(volume, INVALID_HANDLE_VALUE);
    std::string bytes(1 << 16, '\0');
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtQueryQuotaInformationFile(
        volume, &io, bytes.data(), static_cast<ULONG>(bytes.size()), 0, nullptr, 0, nullptr, 1);
    CloseHandle(volume);
    bytes.resize(status == STATUS_SUCCESS ? io.Information : 0);
    return bytes;
  }

  static std::vector<Row> Rows() {
    const std::string bytes = QueryBytes();
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    std::vector<Row> rows;
    for (size_t at = 0; at + wofs::kQuotaEntryBytes <= bytes.size();) {
      const uint32_t next = bytes::GetU32(data + at);
      const uint32_t sid = bytes::GetU32(data + at + 4);
      rows.emplace_back(bytes.substr(at + 40, sid),
                        static_cast<int64_t>(bytes::GetU64(data + at + 24)),
                        static_cast<int64_t>(bytes::GetU64(data + at + 32)));
      if (next == 0) break;
      at += next;
    }
    return rows;
  }

  // C:'s table made `rows`, in their order: every entry there removed in one call, then these
  // set in another (the world keeps an entry named in both calls' one chain in its old place).
  static void SetRows(const std::vector<Row>& rows) {
    std::vector<Row> removed;
    for (const Row& row : Rows()) removed.emplace_back(std::get<0>(row), 0, W32SIM_QUOTA_REMOVE);
    SetChain(removed);
    SetChain(rows);
  }

  // One call setting each row's entry, the chain's last entry ending it.
  static void SetChain(const std::vector<Row>& rows) {
    if (rows.empty()) return;
    std::string chain;
    size_t last = 0;
    for (const auto& [sid, threshold, limit] : rows) {
      std::string entry(wofs::kQuotaEntryBytes, '\0');
      bytes::PutU32(reinterpret_cast<uint8_t*>(entry.data()) + 4,
                    static_cast<uint32_t>(sid.size()));
      bytes::PutU64(reinterpret_cast<uint8_t*>(entry.data()) + 24,
                    static_cast<uint64_t>(threshold));
      bytes::PutU64(reinterpret_cast<uint8_t*>(entry.data()) + 32, static_cast<uint64_t>(limit));
      entry += sid;
      entry.resize((entry.size() + 7) & ~size_t{7}, '\0');
      bytes::PutU32(reinterpret_cast<uint8_t*>(entry.data()), static_cast<uint32_t>(entry.size()));
      last = chain.size();
      chain += entry;
    }
    bytes::PutU32(reinterpret_cast<uint8_t*>(chain.data()) + last, 0);
    const HANDLE volume = Volume(GENERIC_READ | GENERIC_WRITE);
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(
        NtSetQuotaInformationFile(volume, &io, chain.data(), static_cast<ULONG>(chain.size())),
        STATUS_SUCCESS);
    CloseHandle(volume);
  }

  static std::string StreamOf(const Backed& backed, uint32_t stream) {
    std::string bytes;
    for (const obj_fixture::Buffer& buffer : backed.buffers) {
      if (buffer.header.logStrId == stream) bytes += buffer.data;
    }
    return bytes;
  }

  // The backup's buffers with stream 4 in place of its own, cut into buffers of `cuts` (the
  // rest in one).
  static std::vector<obj_fixture::Buffer> WithQuota(const Backed& backed, const std::string& quota,
                                                    const std::vector<size_t>& cuts) {
    std::vector<obj_fixture::Buffer> buffers;
    for (const obj_fixture::Buffer& buffer : backed.buffers) {
      if (buffer.header.logStrId != 4) buffers.push_back(buffer);
    }
    size_t at = 0;
    for (size_t cut = 0; at < quota.size(); ++cut) {
      const size_t size = cut < cuts.size() ? cuts[cut] : quota.size() - at;
      const std::string piece = quota.substr(at, size);
      buffers.push_back({SVC_OK, Header(4, at, piece), piece});
      at += piece.size();
    }
    return buffers;
  }

  std::vector<Row> original_;
};

TEST_F(WofsQuotaVolumeTest, AQuotaVolumeGivesItsEntriesAsStream4AfterItsData) {
  const std::string entries = QueryBytes();
  ASSERT_EQ(entries.size(), 64u + 56u + 64u);
  const Backed backed = Backup(OnC({}));
  ASSERT_EQ(backed.open, SVC_OK);
  EXPECT_EQ(backed.end, uint32_t{ODS_STATUS_END_OF_OBJECT});
  EXPECT_EQ(backed.streams, (std::vector<uint32_t>{1, 4}));
  const std::string stream = StreamOf(backed, 4);
  const std::string golden("\x02\x02\x05\x05\x10\0\0\0\xC8\0\0\0\0\0\0\0", 16);
  EXPECT_EQ(stream.substr(0, 16), golden);
  EXPECT_TRUE(stream.substr(16) == entries);

  struct Case {
    const char* what;
    _tagDTBPATH path;
    uint32_t options;
    std::vector<uint32_t> streams;
    const char* line;  // a trace line that tells why, where one does
  };
  const std::vector<Case> cases = {
      {"a plain backup", OnC({}), wofs::kJobNoNativeData, {}, nullptr},
      {"a job without quotas", OnC({}), wofs::kJobNoVolRestricts, {1}, nullptr},
      {"a volume whose file system keeps none",
       PathOf({{wofs::kClassFileSystem, "File System"}, {wofs::kClassVolume, "N:"}}),
       0,
       {1},
       "Ofs: Skipping volume, no FS Quota support"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    const size_t lines = one.line != nullptr ? Lines(one.line).size() : 0;
    const Backed other = Backup(one.path, one.options);
    ASSERT_EQ(other.open, SVC_OK);
    EXPECT_EQ(other.end, uint32_t{ODS_STATUS_END_OF_OBJECT});
    EXPECT_EQ(other.close, SVC_OK);
    EXPECT_EQ(other.streams, one.streams);
    if (one.line != nullptr) {
      EXPECT_EQ(Lines(one.line).size(), lines + 1);
    }
  }
}

TEST_F(WofsQuotaVolumeTest, AVolumeWithoutEntriesGivesTheHeaderAlone) {
  const Backed full = Backup(OnC({}));
  SetRows({});
  ASSERT_TRUE(Rows().empty());
  const Backed empty = Backup(OnC({}));
  ASSERT_EQ(empty.open, SVC_OK);
  EXPECT_EQ(empty.streams, (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(StreamOf(empty, 4), std::string("\x02\x02\x05\x05\x10\0\0\0\x10\0\0\0\0\0\0\0", 16));
  // The full table's stream brings its entries back.
  ASSERT_EQ(Restore(OnC({}), full.buffers), SVC_OK);
  EXPECT_EQ(Rows(), original_);
}

TEST_F(WofsQuotaVolumeTest, TheRestoreSetsTheEntriesWholeWhereverBuffersCutThem) {
  const Backed backed = Backup(OnC({}));
  const std::string stream = StreamOf(backed, 4);
  ASSERT_EQ(stream.size(), 200u);
  struct Case {
    const char* what;
    std::vector<size_t> cuts;
  };
  const Case cases[] = {
      {"in one buffer", {}},
      {"a first buffer shorter than the header", {7}},
      {"the header whole, an entry split", {16, 30}},
      {"every entry split", {3, 13, 50, 40, 40}},
      {"a byte at a time", std::vector<size_t>(200, 1)},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    SetRows({});
    const uint64_t sets = W32SimCallCount("NtSetQuotaInformationFile");
    ASSERT_EQ(Restore(OnC({}), WithQuota(backed, stream, one.cuts)), SVC_OK);
    // One call sets them all.
    EXPECT_EQ(W32SimCallCount("NtSetQuotaInformationFile") - sets, 1u);
    EXPECT_EQ(Rows(), original_);
  }
}

TEST_F(WofsQuotaVolumeTest, DataThatIsNoQuotaStreamIsLoggedAndNothingIsSet) {
  const Backed backed = Backup(OnC({}));
  const std::string stream = StreamOf(backed, 4);
  auto with = [&stream](size_t at, uint32_t value) {
    std::string changed = stream;
    bytes::PutU32(reinterpret_cast<uint8_t*>(changed.data()) + at, value);
    return changed;
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"another magic", with(0, 0x12345678)},
      {"a header size below 16", with(4, 8)},
      {"a total below the header", with(8, 8)},
      {"a SID length past its entry", with(16 + 64 + 4, 60)},
      {"a next offset past the data", with(16, 1000)},
      {"a SID not whole", with(16 + 40, 0x0701)},
      {"bytes past the total", stream + std::string(8, '\0')},
      {"a stream ending before its total", stream.substr(0, 150)},
  };
  const std::vector<Row> one = {original_.front()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetRows(one);
    const size_t lines = Lines("Ofs: Write volume quota data failed to complete").size();
    const uint64_t sets = W32SimCallCount("NtSetQuotaInformationFile");
    // The volume itself restores.
    EXPECT_EQ(Restore(OnC({}), WithQuota(backed, c.bytes, {40})), SVC_OK);
    EXPECT_EQ(W32SimCallCount("NtSetQuotaInformationFile"), sets);
    EXPECT_EQ(Rows(), one);
    EXPECT_EQ(Lines("Ofs: Write volume quota data failed to complete").size(), lines + 1);
  }
}

TEST_F(WofsQuotaVolumeTest, ARestoreWithoutQuotasLogsItAndRestoresTheVolume) {
  const Backed backed = Backup(OnC({}));
  const std::vector<Row> one = {original_.back()};
  SetRows(one);
  restoreOptions_ = wofs::kJobNoVolRestricts;
  const size_t lines = Lines("Ofs: Write stream failed, stream:4 (3018)").size();
  EXPECT_EQ(Restore(OnC({}), backed.buffers), SVC_OK);
  EXPECT_EQ(Lines("Ofs: Write stream failed, stream:4 (3018)").size(), lines + 1);
  EXPECT_EQ(Rows(), one);
}

}  // namespace

namespace {

TEST_F(WofsQuotaVolumeTest, AQuotaVolumeWhoseTableCannotBeReadFailsItsBackup) {
  struct Case {
    const char* what;
    const char* call;
    bool opens;
    uint32_t status;
  };
  const Case cases[] = {
      // The volume's device refuses the open: the object's open fails with the mapped error.
      {"the device does not open", "volume.open", false, 3024},
      // The query fails: the read of stream 4 answers the mapped status, 3064 by default.
      {"the query fails", "NtQueryQuotaInformationFile", true, 3064},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    W32SimFailCalls(one.call, 1, ERROR_ACCESS_DENIED);
    const Backed backed = Backup(OnC({}));
    W32SimFailCalls(one.call, 0, ERROR_SUCCESS);
    if (!one.opens) {
      EXPECT_EQ(backed.open, one.status);
      continue;
    }
    ASSERT_EQ(backed.open, SVC_OK);
    EXPECT_EQ(backed.end, one.status);
  }
  // Nothing is held: the next backup reads the table whole.
  const Backed again = Backup(OnC({}));
  EXPECT_EQ(again.streams, (std::vector<uint32_t>{1, 4}));
}

// A table whose next entry never fits: the read buffer grows fourfold a round from 4 KiB and the
// header up to 64 MiB, is asked once at that size and the read ends with 3064, holding nothing.
TEST_F(WofsQuotaVolumeTest, ABufferThatNeverFitsGrowsTo64MiBAndTheReadEndsWith3064) {
  const uint64_t before = W32SimCallCount("NtQueryQuotaInformationFile");
  W32SimFailCalls("NtQueryQuotaInformationFile", 1000, static_cast<DWORD>(STATUS_BUFFER_TOO_SMALL));
  const Backed backed = Backup(OnC({}));
  const uint64_t asked = W32SimCallCount("NtQueryQuotaInformationFile") - before;
  W32SimFailCalls("NtQueryQuotaInformationFile", 0, ERROR_SUCCESS);
  ASSERT_EQ(backed.open, SVC_OK);
  EXPECT_EQ(backed.end, 3064u);
  // 4,112, 16,448, 65,792, 263,168, 1,052,672, 4,210,688, 16,842,752 bytes, then 64 MiB.
  EXPECT_EQ(asked, 8u);
  const Backed again = Backup(OnC({}));
  EXPECT_EQ(again.streams, (std::vector<uint32_t>{1, 4}));
}

}  // namespace
