// The SQL engine's backups and restores through the virtual device set and through pipes: the
// backup data's bytes, the chain of full, log and differential backups restored byte for byte,
// the statements the engine refuses, and the faults of either side.
#include "w32sim/sqlvdi.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "sql_client.h"
#include "w32sim/disk.h"
#include "w32sim/file.h"
#include "w32sim/sqlengine.h"
#include "world_fixture.h"

namespace {

using sqltest::Client;
using sqltest::N;
using sqltest::W;

// HostFile reads this same folder from the host side as volumes/c/SQL/Data under directory_, so
// the two paths have to change together.
constexpr char kFolder[] = "C:\\SQL\\Data";
// Milliseconds. A wait this long is only reached when the engine has stopped answering, so a hang
// shows up as a failed expectation rather than a stuck test.
constexpr DWORD kWait = 10000;

// A device set of the engine's class, as an agent creates one.
HRESULT NewSet(IClientVirtualDeviceSet** set) {
  return CoCreateInstance(CLSID_SqlVirtualDeviceSet, nullptr, CLSCTX_INPROC_SERVER,
                          IID_SqlVirtualDeviceSet, reinterpret_cast<void**>(set));
}

// What the client's side of one statement over a device set saw.
struct DeviceRun {
  // Starts as an error so that a run which returns early, because no device set could be made,
  // does not pass for a success.
  SQLRETURN result = SQL_ERROR;
  std::string diagnostic;  // the statement's first record, "STATE native"
  HRESULT configuration = S_OK;
  HRESULT end = S_OK;  // what ended the configuration's wait or the commands
  std::string written;
  std::vector<DWORD> writeSizes;
  std::vector<DWORD> codes;  // every command's, in order
};

// Runs `text` on its own thread while this thread serves the device set `name` as the agent
// does: each write command's bytes kept; each read filled from `feed`, the end of the data (38)
// once it is used up or `feedEnd` bytes went out; `failRead` completes that read with 1117;
// clear-error commands complete with `clearError`, other commands without data with 50.
DeviceRun OverDevice(Client& client, const char16_t* instance, const std::u16string& name,
                     const std::string& text, const std::string& feed = {},
                     size_t feedEnd = std::string::npos, int failRead = -1, DWORD clearError = 0) {
  // Two threads write to this object, but to different fields: the statement's thread sets result
  // and diagnostic, this thread sets the rest. The join further down is what makes the first two
  // readable when the run is returned.
  DeviceRun run;
  IClientVirtualDeviceSet* set = nullptr;
  EXPECT_EQ(NewSet(&set), S_OK);
  if (set == nullptr) return run;
  VDConfig configuration{};
  configuration.deviceCount = 1;
  // The set has to exist before the statement starts, because a statement that names a device no
  // client has made fails with 3201 instead of waiting for one.
  EXPECT_EQ(set->CreateEx(instance, name.c_str(), &configuration), S_OK);
  std::atomic<bool> ended{false};
  std::thread statement([&] {
    run.result = client.Run(text);
    run.diagnostic = client.StatementDiagnostic();
    // Set last, after the result and the diagnostic are stored, so that seeing it true means the
    // statement is completely over.
    ended = true;
  });
  HRESULT result = VD_E_TIMEOUT;
  // The wait is cut into 100 rounds of 100 ms, about ten seconds in all, instead of one long call.
  // A statement refused before it touches the device leaves the set waiting, and only the look at
  // the ended flag between rounds lets this thread stop early. The result then stays VD_E_TIMEOUT,
  // which the tests of refused backups check.
  for (int round = 0; round < 100 && result == VD_E_TIMEOUT; ++round) {
    result = set->GetConfiguration(100, &configuration);
    if (result == VD_E_TIMEOUT && ended) break;
  }
  run.configuration = result;
  // A statement that failed before the configuration came aborts the set there already.
  if (result != S_OK) run.end = result;
  IClientVirtualDevice* device = nullptr;
  if (result == S_OK) {
    // A statement that fails at its first step may abort the set before the device is open:
    // the open then answers what ended it.
    const HRESULT opened = set->OpenDevice(name.c_str(), &device);
    if (opened != S_OK) run.end = opened;
    size_t fed = 0;
    int reads = 0;
    while (device != nullptr) {
      VDC_Command* command = nullptr;
      run.end = device->GetCommand(kWait, &command);
      // The one way out of the loop: VD_E_CLOSE when the engine has finished with the device,
      // VD_E_ABORT when it gave up, or a timeout. Whatever it was stays in run.end for the test.
      if (run.end != S_OK) break;
      DWORD completion = 0;
      DWORD moved = 0;
      run.codes.push_back(command->commandCode);
      switch (command->commandCode) {
        case VDC_Write:
          run.written.append(reinterpret_cast<char*>(command->buffer), command->size);
          run.writeSizes.push_back(command->size);
          moved = command->size;
          break;
        case VDC_Read: {
          // The limit is the smaller of the data's size and feedEnd, so the default npos means all
          // of it. With feedEnd 40000 and a 65536-byte buffer the first read gets 40000 bytes, and
          // the next finds 40000 - 40000 = 0 left and reports the end of the data.
          const size_t limit = std::min(feed.size(), feedEnd);
          moved = static_cast<DWORD>(std::min<size_t>(command->size, limit - fed));
          std::memcpy(command->buffer, feed.data() + fed, moved);
          fed += moved;
          // The end is reported only by a read that moves nothing. A last, partly filled buffer
          // completes with 0 and its true length, and the engine has to ask again to learn that
          // there is no more.
          completion = moved == 0 ? ERROR_HANDLE_EOF : 0;
          // Reads are counted from 0, so failRead 1 fails the second one, and the default -1
          // matches none. The bytes are copied and counted even for the read that is failed.
          if (reads++ == failRead) completion = 1117;
          break;
        }
        case VDC_ClearError:
          completion = clearError;
          break;
        case VDC_Flush:
          break;
        default:
          // Reached by commands such as the 77 that one test has the engine send. The engine takes
          // this answer as harmless and carries on, unlike a clear-error command that fails.
          completion = ERROR_NOT_SUPPORTED;
          break;
      }
      EXPECT_EQ(device->CompleteCommand(command, completion, moved, 0), S_OK);
    }
  }
  // Joining before closing is right here because the loop above ends only once the device has
  // reported an end. Closing first would make the client the one to break off the statement, and
  // the result would no longer be the engine's own.
  statement.join();
  EXPECT_EQ(set->Close(), S_OK);
  // The device and the set are separate COM objects with a reference each. Both must go, or the
  // object count checked in TearDown is not zero.
  if (device != nullptr) device->Release();
  set->Release();
  return run;
}

uint32_t Le32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  // Goes from the highest byte down, so the bytes 75 00 01 00 give 0x00010075, or 65653. The cast
  // to uint8_t keeps a byte of 0x80 or more from being sign-extended and spoiling the bits above
  // it.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

class SqlVdiTest : public sqltest::SqlWorldFixture {
 protected:
  void SetUp() override {
    SqlWorldFixture::SetUp();
    // The instance has to be there before a database can be added to it and before the client
    // connects, hence the order of these steps. Each is an ASSERT because nothing later in a test
    // makes sense without it.
    ASSERT_EQ(W32SimSqlAddInstance("MSSQLSERVER", "Standard Edition", "8.00.194", kFolder, 0),
              ERROR_SUCCESS);
    // Eight pages, numbered 0 to 7. Many expected sizes in the tests rest on this number: a full
    // backup with an empty log is 61 + 8 * 8192 + 4 = 65601 bytes.
    ASSERT_EQ(W32SimSqlAddDatabase("MSSQLSERVER", "Sales", W32SIM_SQL_FULL, 8), ERROR_SUCCESS);
    client_ = std::make_unique<Client>();
    ASSERT_TRUE(SQL_SUCCEEDED(
        client_->Connect("DRIVER={SQL Server};Trusted_Connection=yes;SERVER=(local)")));
    // Several tests write the database's name in double quotes, which the server reads as an
    // identifier only with this setting on. With it off, "Sales" would be a string literal.
    ASSERT_EQ(client_->Run("SET QUOTED_IDENTIFIER ON"), SQL_SUCCESS);
  }
  void TearDown() override {
    // The client's connection goes first, while the world it talks to is still open.
    client_.reset();
    SqlWorldFixture::TearDown();
    // Holds each test to its references: a device or a set that a test forgets to release fails
    // here, after the test's own body has passed.
    EXPECT_EQ(W32SimComObjectCount(), 0u);
  }
  std::string HostFile(const std::string& name) const {
    // A file that does not exist reads as an empty string and raises no error, so comparing two
    // missing files would succeed. Binary mode keeps the bytes unchanged on a host that translates
    // line ends.
    std::ifstream in(directory_ + "/volumes/c/SQL/Data/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  std::string Files(const std::string& database) const {
    // Data file and log file in one string, so that a single comparison shows whether a restore
    // brought back both.
    return HostFile(database + ".mdf") + "|" + HostFile(database + "_log.ldf");
  }
  void Change(uint32_t page, const std::string& bytes) {
    // A change also appends a record to the database's log, 24 bytes plus the bytes given, so it
    // alters the length of the next full backup as well as the page. Changing the page just past
    // the end grows the database, as page 8 does in a database of 8 pages. The ASSERT leaves only
    // this helper, so a calling test runs on after a failure.
    ASSERT_EQ(W32SimSqlChangePage("MSSQLSERVER", "Sales", page, 100, bytes.data(),
                                  static_cast<uint32_t>(bytes.size())),
              ERROR_SUCCESS);
  }
  DeviceRun Backup(const std::string& text, const std::u16string& device = u"dev1") {
    // The device's name is given twice, inside the statement and as the argument, and the two must
    // agree. Otherwise the engine looks for a set that does not exist.
    return OverDevice(*client_, nullptr, device, text);
  }
  DeviceRun Restore(const std::string& text, const std::string& data,
                    const std::u16string& device = u"dev2") {
    // The data is served whole and without faults. Tests that cut the stream short or fail a read
    // call OverDevice themselves.
    return OverDevice(*client_, u"", device, text, data);
  }
  // A statement on its own thread over a new device set named `name`, once its device is open;
  // the statement's result goes to `*result`.
  struct Opened {
    IClientVirtualDeviceSet* set = nullptr;
    IClientVirtualDevice* device = nullptr;
    // Whoever holds this must join the thread before the struct goes out of scope, since
    // destroying a running std::thread ends the process. The two pointers above are likewise the
    // holder's to release.
    std::thread statement;
  };
  void OpenOver(const std::u16string& name, const std::string& text, SQLRETURN* result,
                Opened* out) {
    ASSERT_EQ(NewSet(&out->set), S_OK);
    VDConfig configuration{};
    configuration.deviceCount = 1;
    ASSERT_EQ(out->set->Create(name.c_str(), &configuration), S_OK);
    // From here until the join, client_ belongs to the statement's thread, and *result must
    // outlive it. Both are captured without a copy of what they point to.
    out->statement = std::thread([this, text, result] { *result = client_->Run(text); });
    // Succeeds only once the statement has reached the device, which is why the thread is started
    // first. OpenDevice before this point would answer VD_E_PROTOCOL.
    ASSERT_EQ(out->set->GetConfiguration(kWait, &configuration), S_OK);
    ASSERT_EQ(out->set->OpenDevice(name.c_str(), &out->device), S_OK);
  }
  W32SimSqlDatabaseFacts Facts(const char* database = "Sales") {
    W32SimSqlDatabaseFacts facts{};
    EXPECT_EQ(W32SimSqlDatabase("MSSQLSERVER", database, &facts), ERROR_SUCCESS);
    return facts;
  }
  std::unique_ptr<Client> client_;
};

TEST_F(SqlVdiTest, AFullBackupIsItsHeaderEveryPageTheLogAndItsChecksum) {
  Change(2, "abc");
  // A second log record beside the one the page change made, so the backup's LSN is 2 and its log
  // part holds two records of different length.
  ASSERT_EQ(W32SimSqlAppendLogRecord("MSSQLSERVER", "Sales", "x", 1), ERROR_SUCCESS);
  const DeviceRun run = Backup("BACKUP DATABASE \"Sales\" TO VIRTUAL_DEVICE = 'dev1'");
  ASSERT_EQ(run.result, SQL_SUCCESS_WITH_INFO) << run.diagnostic;
  EXPECT_EQ(run.end, VD_E_CLOSE);
  const std::string& data = run.written;
  // Built from pieces with explicit lengths because a plain literal would end at its first zero
  // byte. The last 16 bytes before the name are four numbers of 4 bytes: pages in the database (8)
  // at offset 40, pages carried (8) at 44, log records (2) at 48 and the name's length (5) at 52.
  // The name starts at 56, so the pages start at 61. Other tests patch or read these offsets.
  const std::string golden = std::string(
                                 "KRSQLBK1"
                                 "\x01\0\0\0"
                                 "\x01\0\0\0",
                                 16) +
                             std::string("\x00\x00\x01\0\0\0\0\0", 8) +  // total, checked below
                             std::string("\x02\0\0\0\0\0\0\0", 8) +      // base: its own LSN
                             std::string("\x02\0\0\0\0\0\0\0", 8) +      // LSN
                             std::string("\x08\0\0\0\x08\0\0\0\x02\0\0\0\x05\0\0\0", 16) + "Sales";
  // 61 of header and name, 65536 of pages, 27 and 25 for the log records with 3 and 1 bytes of
  // data, and 4 of checksum: 65653.
  const uint64_t total = 61 + 8 * 8192 + (24 + 3) + (24 + 1) + 4;
  ASSERT_EQ(data.size(), total);
  std::string expected = golden;
  // Puts the total in place low byte first: 65653 is 0x10075, so offset 16 onwards reads 75 00 01
  // 00 and four zeros.
  for (int i = 0; i < 8; ++i) expected[16 + i] = static_cast<char>(total >> (8 * i));
  EXPECT_EQ(data.substr(0, 61), expected);
  // The pages as the file holds them, then the log as its file holds it, then the CRC.
  const std::string files = Files("Sales");
  EXPECT_EQ(data.substr(61, 8 * 8192), HostFile("Sales.mdf"));
  // 52 is the two log records together, 27 + 25.
  EXPECT_EQ(data.substr(61 + 8 * 8192, 52), HostFile("Sales_log.ldf"));
  // The checksum covers everything before it, header included, but not its own last four bytes.
  const uint32_t crc =
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size() - 4));
  EXPECT_EQ(Le32(data, data.size() - 4), crc);
  // Written in pieces of the transfer size.
  ASSERT_GT(run.writeSizes.size(), 1u);
  // The stream's 65653 bytes fill one buffer of 65536 and leave 117 for a second write.
  EXPECT_EQ(run.writeSizes[0], 65536u);
  EXPECT_EQ(run.configuration, S_OK);
}

TEST_F(SqlVdiTest, CommandsWithoutDataComeBeforeTheDataAndAFlushAfterABackup) {
  // The same setting acts on backups and restores, and the two codes come in the order given,
  // ahead of the first write or read.
  ASSERT_EQ(W32SimSqlSetInstanceValue("MSSQLSERVER", "extraCommands", "3,77"), ERROR_SUCCESS);
  const DeviceRun backup = Backup("BACKUP DATABASE Sales TO VIRTUAL_DEVICE = 'dev1'");
  ASSERT_EQ(backup.result, SQL_SUCCESS_WITH_INFO) << backup.diagnostic;
  std::vector<DWORD> expected = {VDC_ClearError, 77};
  // One entry for each write that took place, so the check is about order and does not fix how
  // many writes there are. Here the 65601 bytes need two.
  expected.insert(expected.end(), backup.writeSizes.size(), VDC_Write);
  expected.push_back(VDC_Flush);
  EXPECT_EQ(backup.codes, expected);
  const DeviceRun restore =
      Restore("RESTORE DATABASE Sales FROM VIRTUAL_DEVICE = 'dev2'", backup.written);
  ASSERT_EQ(restore.result, SQL_SUCCESS_WITH_INFO) << restore.diagnostic;
  ASSERT_GE(restore.codes.size(), 3u);
  EXPECT_EQ(restore.codes[0], VDC_ClearError);
  EXPECT_EQ(restore.codes[1], 77u);
  EXPECT_EQ(restore.codes[2], VDC_Read);
  // A command the client fails ends the statement.
  const DeviceRun failed =
      OverDevice(*client_, nullptr, u"dev3", "BACKUP DATABASE Sales TO VIRTUAL_DEVICE = 'dev3'", {},
                 std::string::npos, -1, 1117);
  EXPECT_EQ(failed.result, SQL_ERROR);
  EXPECT_EQ(failed.diagnostic, "42000 3202");
  EXPECT_EQ(failed.codes, std::vector<DWORD>{VDC_ClearError});
}

TEST_F(SqlVdiTest, TheTransferSizeIsTheInstancesSetting) {
  ASSERT_EQ(W32SimSqlSetInstanceValue("MSSQLSERVER", "transferSize", "4096"), ERROR_SUCCESS);
  const DeviceRun run = Backup("BACKUP DATABASE Sales TO VIRTUAL_DEVICE = 'dev1'");
  ASSERT_EQ(run.result, SQL_SUCCESS_WITH_INFO) << run.diagnostic;
  // Adding 4095 before dividing rounds up: 65601 bytes take 16 full writes of 4096 and one of 65,
  // so 17. The loop below leaves out that last, shorter one.
  ASSERT_EQ(run.writeSizes.size(), (61 + 8 * 8192 + 4 + 4095) / 4096);
  for (size_t i = 0; i + 1 < run.writeSizes.size(); ++i) EXPECT_EQ(run.writeSizes[i], 4096u);
}

// The stream does not depend on where the device's buffers end: pages cut across buffers at
// odd offsets, a checksum cut in two and a checksum alone in the last buffer all carry the
// same bytes, which restore the database.
TEST_F(SqlVdiTest, EveryTransferSizeCarriesTheSameStream) {
  Change(2, "abc");
  ASSERT_EQ(W32SimSqlAppendLogRecord("MSSQLSERVER", "Sales", "record", 6), ERROR_SUCCESS);
  const DeviceRun whole = Backup("BACKUP DATABASE Sales TO VIRTUAL_DEVICE = 'dev1'");
  ASSERT_EQ(whole.result, SQL_SUCCESS_WITH_INFO) << whole.diagnostic;
  const std::string before = Files("Sales");
  // 61 + 65536 + 27 + 30 + 4 = 65658 here, the log holding records with 3 and 6 bytes of data. The
  // cases below are worked out from it, so they keep cutting at the checksum if the data changes.
  const size_t total = whole.written.size();
  const struct {
    size_t transfer;
    const char* why;
  } cases[] = {{4097, "pages cut at odd offsets"},
               {total - 2, "the checksum cut in two"},
               {total - 4, "the checksum alone in the last buffer"},
               {total, "one buffer"}};
  int device = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(W32SimSqlSetInstanceValue("MSSQLSERVER", "transferSize",
                                        std::to_string(c.transfer).c_str()),
              ERROR_SUCCESS);
    // Gives each pass a name of its own, a letter counted on from 'a' + 10: devk, devl, devm and
    // devn.
    const std::u16string name = u"dev" + std::u16string(1, static_cast<char16_t>(u'a' + device++));
    const std::string text =
        "BACKUP DATABASE Sales TO VIRTUAL_DEVICE = '" + std::string(name.begin(), name.end()) + "'";
    const DeviceRun run = Backup(text, name);
    ASSERT_EQ(run.result, SQL_SUCCESS_WITH_INFO) << run.diagnostic;
    // The length can only match if the previous pass's restore also took back the log record of
    // its "lost" change. Each pass thus depends on the one before having restored both files.
    ASSERT_EQ(run.written.size(), total);
    // Only the LSNs of the backup's own history differ from the first stream's header on.
    EXPECT_EQ(run.written.substr(61, total - 65), whole.written.substr(61, total - 65));
    const uint32_t crc =
        crc32(0, reinterpret_cast<const Bytef*>(run.written.data()), static_cast<uInt>(total - 4));
    EXPECT_EQ(Le32(run.written, total - 4), crc);
    // Rounded up again: 65658 bytes in pieces of 4097 make 16 full writes and one of 106. A size
    // of total - 2 makes two writes, the second of 2 bytes.
    ASSERT_EQ(run.writeSizes.size(), (total + c.transfer - 1) / c.transfer);
    for (size_t i = 0; i + 1 < run.writeSizes.size(); ++i) {
      EXPECT_EQ(run.writeSizes[i], c.transfer);
    }
    // Without this the files would already equal the expected ones, and a restore that did nothing
    // would pass.
    Change(4, "lost");
    const DeviceRun restore =
        Restore("RESTORE DATABASE Sales FROM VIRTUAL_DEVICE = 'dev2' WITH REPLACE", run.written);
    ASSERT_EQ(restore.result, SQL_SUCCESS_WITH_INFO) << restore.diagnostic;
    EXPECT_EQ(Files("Sales"), before);
  }
}

TEST_F(SqlVdiTest, FullLogAndDifferentialRestoreTheFilesByteForByte) {
  // Made before the full backup, so it belongs to the base and must not be counted among the
  // differential's pages.
  Change(1, "before");
  const DeviceRun full = Backup("BACKUP DATABASE \"Sales\" TO VIRTUAL_DEVICE = 'dev1'");
  ASSERT_EQ(full.result, SQL_SUCCESS_WITH_INFO) << full.diagnostic;
  Change(3, "one");
  Change(8, "grown");
  // Page 3 a second time: the log carries both changes and has to apply them in order, while the
  // differential carries the page once.
  Change(3, "again");
  const DeviceRun log = Backup("BACKUP LOG \"Sales\" TO VIRTUAL_DEVICE = 'dev3'", u"dev3");
  ASSERT_EQ(log.result, SQL_SUCCESS_WITH_INFO) << log.diagnostic;
  // A log backup empties the log, which is why the files to compare with are read after it and not
  // before.
  EXPECT_EQ(Facts().records, 0u);
  const std::string atLog = Files("Sales");
  Change(5, "later");
  ASSERT_EQ(W32SimSqlAppendLogRecord("MSSQLSERVER", "Sales", "mark", 4), ERROR_SUCCESS);
  const DeviceRun differential =
      Backup("BACKUP DATABASE \"Sales\" TO VIRTUAL_DEVICE = 'dev4' WITH DIFFERENTIAL", u"dev4");
  ASSERT_EQ(differential.result, SQL_SUCCESS_WITH_INFO) << differential.diagnostic;
  // Carried: the pages changed since the full (3, 5 and the grown 8).
  EXPECT_EQ(Le32(differential.written, 44), 3u);
  const std::string atDifferential = Files("Sales");
  // In neither the log backup nor the differential, so both restores below must make it disappear.
  Change(6, "lost");

  // The full, then the log: the files as they were at the log backup.
  DeviceRun run =
      Restore("RESTORE DATABASE \"Sales\" FROM VIRTUAL_DEVICE = 'dev2' WITH NORECOVERY, REPLACE",
              full.written);
  ASSERT_EQ(run.result, SQL_SUCCESS_WITH_INFO) << run.diagnostic;
  EXPECT_EQ(run.end, VD_E_CLOSE);
  // NORECOVERY holds the database open for further backups, and it is not online until a restore
  // without that option ends the chain.
  EXPECT_FALSE(Facts().online);
  run = Restore("RESTORE LOG \"Sales\" FROM VIRTUAL_DEVICE = 'dev2'", log.written);
  ASSERT_EQ(run.result, SQL_SUCCESS_WITH_INFO) << run.diagnostic;
  EXPECT_TRUE(Facts().online);
  EXPECT_EQ(Files("Sales"), atLog);

  // The full, then the differential: as they were at the differential.
  run = Restore("RESTORE DATABASE \"Sales\" FROM VIRTUAL_DEVICE = 'dev2' WITH NORECOVERY, REPLACE",
                full.written);
  ASSERT_EQ(run.result, SQL_SUCCESS_WITH_INFO) << run.diagnostic;
  run = Restore("RESTORE DATABASE \"Sales\" FROM VIRTUAL_DEVICE = 'dev2'", differential.written);
  ASSERT_EQ(run.result, SQL_SUCCESS_WITH_INFO) << run.diagnostic;
  EXPECT_EQ(Files("Sales"), atDifferential);
  EXPECT_TRUE(Facts().online);
  // The restored database goes on: it changes and backs up again.
  Change(2, "next");
  // Works only if the restores left the database with a usable chain, since a log backup without a
  // full one behind it is refused with 4214.
  EXPECT_EQ(Backup("BACKUP LOG Sales TO VIRTUAL_DEVICE = 'dev5'", u"dev5").result,
            SQL_SUCCESS_WITH_INFO);
}

TEST_F(SqlVdiTest, RestoresOutOfOrderAreRefused) {
  const DeviceRun full = Backup("BACKUP DATABASE Sales TO VIRTUAL_DEVICE = 'dev1'");
  ASSERT_EQ(full.result, SQL_SUCCESS_WITH_INFO) << full.diagnostic;
  Change(3, "one");
  const DeviceRun log = Backup("BACKUP LOG Sales TO VIRTUAL_DEVICE = 'dev3'", u"dev3");
  ASSERT_EQ(log.result, SQL_SUCCESS_WITH_INFO) << log.diagnostic;
  Change(3, "two");
  const DeviceRun second = Backup("BACKUP LOG Sales TO VIRTUAL_DEVICE = 'dev4'", u"dev4");
  ASSERT_EQ(second.result, SQL_SUCCESS_WITH_INFO) << second.diagnostic;
  const DeviceRun differential =
      Backup("BACKUP DATABASE Sales TO VIRTUAL_DEVICE = 'dev5' WITH DIFFERENTIAL", u"dev5");
  ASSERT_EQ(differential.result, SQL_SUCCESS_WITH_INFO);

  const struct {
    const char* text;
    const std::string* data;
    const char* diagnostic;
  } cases[] = {
      // Onto an online database.
      {"RESTORE LOG Sales FROM VIRTUAL_DEVICE = 'dev2'", &log.written, "42000 3117"},
      {"RESTORE DATABASE Sales FROM VIRTUAL_DEVICE = 'dev2'", &differential.written, "42000 3117"},
      {"RESTORE LOG Missing FROM VIRTUAL_DEVICE = 'dev2'", &log.written, "42000 3117"},
      // A log backup's data is no database backup's.
      {"RESTORE DATABASE Sales FROM VIRTUAL_DEVICE = 'dev2' WITH REPLACE", &log.written,
       "42000 3117"},
      // Another database's backup over an existing one without REPLACE.
      {"RESTORE DATABASE model FROM VIRTUAL_DEVICE = 'dev2'", &full.written, "42000 3154"},
  };
  for (const auto& row : cases) {
    // These refusals come before the database is touched, so the rows do not depend on each other,
    // and both databases are still online after the loop.
    const DeviceRun run = Restore(row.text, *row.data);
    EXPECT_EQ(run.result, SQL_ERROR) << row.text;
    EXPECT_EQ(run.diagnostic, row.diagnostic) << row.text;
  }
  EXPECT_TRUE(Facts().online);
  EXPECT_TRUE(Facts("model").online);

  // The second log before the first is too recent; the first after the second too early.
  ASSERT_EQ(Restore("RESTORE DATABASE Sales FROM VIRTUAL_DEVICE = 'dev2' WITH NORECOVERY, REPLACE",
                    full.written)
                .result,
            SQL_SUCCESS_WITH_INFO);
  // The database needs the first log next, so the second one leaves a gap. The refusal changes
  // nothing: the right log is accepted straight afterwards.
  DeviceRun run =
      Restore("RESTORE LOG Sales FROM VIRTUAL_DEVICE = 'dev2' WITH NORECOVERY", second.written);
  EXPECT_EQ(run.diagnostic, "42000 4305");
  run = Restore("RESTORE LOG Sales FROM VIRTUAL_DEVICE = 'dev2' WITH NORECOVERY", log.written);
  ASSERT_EQ(run.result, SQL_SUCCESS_WITH_INFO) << run.diagnostic;
  // The same log again covers a stretch already restored. It too is refused without harm, and the
  // second log still fits after it.
  run = Restore("RESTORE LOG Sales FROM VIRTUAL_DEVICE = 'dev2' WITH NORECOVERY", log.written);
  EXPECT_EQ(run.diagnostic, "42000 4326");
  run = Restore("RESTORE LOG Sales FROM VIRTUAL_DEVICE = 'dev2'", second.written);
  ASSERT_EQ(run.result, SQL_SUCCESS_WITH_INFO) << run.diagnostic;
  EXPECT_TRUE(Facts().online);
}

TEST_F(SqlVdiTest, ADatabaseRestoreCreatesAMissingDatabase) {
  Change(1, "payload");
  const DeviceRun full = Backup("BACKUP DATABASE Sales TO VIRTUAL_DEVICE = 'dev1'");
  ASSERT_EQ(full.result, SQL_SUCCESS_WITH_INFO);
  // REPLACE makes no difference to a database that does not exist. The backup's header says
  // "Sales", but the statement's name decides what is created and what its files are called.
  const DeviceRun run =
      Restore("RESTORE DATABASE \"Copy\" FROM VIRTUAL_DEVICE = 'dev2' WITH REPLACE", full.written);
  ASSERT_EQ(run.result, SQL_SUCCESS_WITH_INFO) << run.diagnostic;
  const W32SimSqlDatabaseFacts facts = Facts("Copy");
  EXPECT_TRUE(facts.online);
  EXPECT_EQ(facts.recovery, W32SIM_SQL_FULL);
  EXPECT_STREQ(facts.data, "C:\\SQL\\Data\\Copy.mdf");
  EXPECT_EQ(HostFile("Copy.mdf"), HostFile("Sales.mdf"));
  // Asked for in lower case and found as "Copy": names are compared without regard to case and
  // kept as they were written.
  ASSERT_EQ(client_->Run("SELECT name FROM sysdatabases WHERE name = 'copy'"), SQL_SUCCESS);
  EXPECT_EQ(client_->Rows(1), std::vector<std::vector<std::string>>{{"Copy"}});
}

// Restoring the server's own catalog takes the server in single-user mode: refused otherwise,
// with master left as it was, whatever the restore's options.
TEST_F(SqlVdiTest, MasterIsRestoredOnlyInSingleUserMode) {
  const DeviceRun full = Backup("BACKUP DATABASE master TO VIRTUAL_DEVICE = 'dev1'");
  ASSERT_EQ(full.result, SQL_SUCCESS_WITH_INFO) << full.diagnostic;
  const std::string before = HostFile("master.mdf");
  // Three ways round the check that must not work: asking to replace, writing the name quoted and
  // in capitals, and asking for a restore that would leave the catalog offline.
  for (const char* text :
       {"RESTORE DATABASE master FROM VIRTUAL_DEVICE = 'dev2' WITH REPLACE",
        "RESTORE DATABASE \"MASTER\" FROM VIRTUAL_DEVICE = 'dev2'",
        "RESTORE DATABASE master FROM VIRTUAL_DEVICE = 'dev2' WITH NORECOVERY"}) {
    const DeviceRun run = Restore(text, full.written);
    EXPECT_EQ(run.result, SQL_ERROR) << text;
    EXPECT_EQ(run.diagnostic, "42000 3108") << text;
  }
  EXPECT_TRUE(Facts("master").online);
  EXPECT_EQ(HostFile("master.mdf"), before);

  // The mode is switched on under a connection that is already open, and the restore then runs
  // over that same connection.
  ASSERT_EQ(W32SimSqlSetSingleUser("MSSQLSERVER", TRUE), ERROR_SUCCESS);
  const DeviceRun run =
      Restore("RESTORE DATABASE master FROM VIRTUAL_DEVICE = 'dev2' WITH REPLACE", full.written);
  ASSERT_EQ(run.result, SQL_SUCCESS_WITH_INFO) << run.diagnostic;
  EXPECT_TRUE(Facts("master").online);
  EXPECT_EQ(HostFile("master.mdf"), before);
}

TEST_F(SqlVdiTest, BackupsTheDatabaseRefusesNeverOpenTheDevice) {
  ASSERT_EQ(W32SimSqlAddDatabase("MSSQLSERVER", "Logs", W32SIM_SQL_SIMPLE, 2), ERROR_SUCCESS);
  // Gives Logs a full backup first, so the refusal of its log backup below can only come from its
  // simple recovery model (4208) and not from a missing full backup (4214).
  ASSERT_EQ(Backup("BACKUP DATABASE Logs TO VIRTUAL_DEVICE = 'dev1'").result,
            SQL_SUCCESS_WITH_INFO);
  const struct {
    const char* text;
    const char* diagnostic;
  } cases[] = {
      {"BACKUP LOG Logs TO VIRTUAL_DEVICE = 'dev1'", "42000 4208"},
      {"BACKUP LOG Sales TO VIRTUAL_DEVICE = 'dev1'", "42000 4214"},
      {"BACKUP DATABASE Sales TO VIRTUAL_DEVICE = 'dev1' WITH DIFFERENTIAL", "42000 3035"},
      {"BACKUP DATABASE master TO VIRTUAL_DEVICE = 'dev1' WITH DIFFERENTIAL", "42000 3024"},
      {"BACKUP DATABASE Missing TO VIRTUAL_DEVICE = 'dev1'", "42000 911"},
  };
  for (const auto& row : cases) {
    const DeviceRun run = Backup(row.text);
    EXPECT_EQ(run.result, SQL_ERROR) << row.text;
    // Sales has had no full backup in this test, which is what refuses both its log backup (4214)
    // and its differential (3035). The row for a differential of master has a code of its own.
    EXPECT_EQ(run.diagnostic, row.diagnostic) << row.text;
    // The statement ended before it opened the device: the client only ever waited.
    EXPECT_EQ(run.configuration, VD_E_TIMEOUT) << row.text;
  }
  // A device no client made.
  ASSERT_EQ(client_->Run("BACKUP DATABASE Sales TO VIRTUAL_DEVICE = 'nobody'"), SQL_ERROR);
  EXPECT_EQ(client_->StatementDiagnostic(), "42000 3201");
}

TEST_F(SqlVdiTest, TheEngineFailingMidBackupAbortsTheDeviceAndKeepsNoHistory) {
  // The number is how many steps of the backup succeed before the failure. With 0 the client gets
  // no data at all; with 1, further down, it gets one full buffer of 65536 bytes and then the
  // abort.
  W32SimFailCallAfter("sqlserver.backup", 0, ERROR_DISK_FULL);
  const DeviceRun run = Backup("BACKUP DATABASE Sales TO VIRTUAL_DEVICE = 'dev1'");
  EXPECT_EQ(run.result, SQL_ERROR);
  EXPECT_EQ(run.diagnostic, "42000 3202");
  EXPECT_EQ(run.end, VD_E_ABORT);
  EXPECT_TRUE(run.written.empty());
  W32SimFailCallAfter("sqlserver.backup", 1, ERROR_DISK_FULL);
  const DeviceRun second = Backup("BACKUP DATABASE Sales TO VIRTUAL_DEVICE = 'dev2'", u"dev2");
  EXPECT_EQ(second.diagnostic, "42000 3202");
  EXPECT_EQ(second.end, VD_E_ABORT);
  EXPECT_EQ(second.written.size(), 65536u);
  // No full backup was taken: a differential has no base.
  EXPECT_EQ(Backup("BACKUP DATABASE Sales TO VIRTUAL_DEVICE = 'dev3' WITH DIFFERENTIAL", u"dev3")
                .diagnostic,
            "42000 3035");
}

TEST_F(SqlVdiTest, ARestoreFailingMidStreamLeavesTheDatabaseRestoring) {
  const DeviceRun full = Backup("BACKUP DATABASE Sales TO VIRTUAL_DEVICE = 'dev1'");
  ASSERT_EQ(full.result, SQL_SUCCESS_WITH_INFO);
  std::string damaged = full.written;
  // Byte 30000 lies inside the fourth page, (30000 - 61) / 8192 being 3, so the header still reads
  // well. The fault appears only at the checksum, after the pages have been taken in, which is why
  // the database is left restoring.
  damaged[30000] ^= 1;
  const struct {
    const char* what;
    std::string data;
    size_t end;
    int failRead;
    const char* diagnostic;
  } cases[] = {
      {"cut short", full.written, 40000, -1, "42000 3013"},
      {"a read failed", full.written, std::string::npos, 1, "42000 3013"},
      {"a damaged byte", damaged, std::string::npos, -1, "42000 3189"},
  };
  for (const auto& row : cases) {
    // After the first row the database is already restoring, and the later rows show that a new
    // restore may begin from that state without REPLACE.
    const DeviceRun run = OverDevice(*client_, nullptr, u"dev2",
                                     "RESTORE DATABASE Sales FROM VIRTUAL_DEVICE = 'dev2'",
                                     row.data, row.end, row.failRead);
    EXPECT_EQ(run.result, SQL_ERROR) << row.what;
    EXPECT_EQ(run.diagnostic, row.diagnostic) << row.what;
    EXPECT_FALSE(Facts().online) << row.what;
  }
  // A whole restore brings it back.
  EXPECT_EQ(Restore("RESTORE DATABASE Sales FROM VIRTUAL_DEVICE = 'dev2'", full.written).result,
            SQL_SUCCESS_WITH_INFO);
  EXPECT_TRUE(Facts().online);
  // Bad backup data: not ours, or a header whose counts do not add up.
  std::string foreign = full.written;
  // The checksum is not renewed for any of these three, yet the answer is 3241 and not 3189. The
  // header is judged first, before the database is touched, so it remains online.
  foreign[0] = 'X';
  std::string counts = full.written;
  // Nine pages carried by a backup of a database of eight, which also no longer agrees with the
  // total in the header.
  counts[44] = 9;
  // More pages than any database holds (32 GiB), so that no backup makes a file that large.
  std::string huge = full.written;
  huge[40] = 1;
  // With the byte set above, offset 40 now reads 01 00 40 00, or 0x400001 pages. At 8192 bytes
  // each that is 32 GiB and one page more.
  huge[42] = 0x40;
  for (const std::string* data : {&foreign, &counts, &huge}) {
    const DeviceRun run =
        Restore("RESTORE DATABASE Sales FROM VIRTUAL_DEVICE = 'dev2' WITH REPLACE", *data);
    EXPECT_EQ(run.diagnostic, "42000 3241");
  }
  EXPECT_TRUE(Facts().online);
}

// A backup's pages go back to the places their own numbers give, in whatever order the stream
// holds them; a page numbered past the database's end fails the restore, the database left
// restoring.
TEST_F(SqlVdiTest, PagesGoBackWhereTheirNumbersSay) {
  // Gives each page different bytes, so that a page restored to the wrong place cannot go
  // unnoticed.
  for (uint32_t page = 0; page < 8; ++page) Change(page, "page " + std::to_string(page));
  const DeviceRun full = Backup("BACKUP DATABASE Sales TO VIRTUAL_DEVICE = 'dev1'");
  ASSERT_EQ(full.result, SQL_SUCCESS_WITH_INFO) << full.diagnostic;
  const std::string before = Files("Sales");
  constexpr size_t kPages = 61;  // the header and the name "Sales"
  constexpr size_t kPage = 8192;
  const auto page = [&](const std::string& data, size_t index) {
    return data.substr(kPages + index * kPage, kPage);
  };
  // Takes its argument by value and returns the changed copy with a fresh checksum. Without it the
  // altered streams would be refused for their checksum (3189) before the page numbers came into
  // question.
  const auto sealed = [](std::string data) {
    const uint32_t crc =
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size() - 4));
    for (int i = 0; i < 4; ++i) data[data.size() - 4 + i] = static_cast<char>(crc >> (8 * i));
    return data;
  };
  // The stream's pages in the order 0 1 5 3 4 2 6 7.
  std::string shuffled = full.written;
  // Both replacements read from the untouched backup, so the second does not pick up what the
  // first has just overwritten.
  shuffled.replace(kPages + 2 * kPage, kPage, page(full.written, 5));
  shuffled.replace(kPages + 5 * kPage, kPage, page(full.written, 2));
  Change(2, "lost");
  Change(5, "lost");
  DeviceRun run =
      Restore("RESTORE DATABASE Sales FROM VIRTUAL_DEVICE = 'dev2' WITH REPLACE", sealed(shuffled));
  ASSERT_EQ(run.result, SQL_SUCCESS_WITH_INFO) << run.diagnostic;
  EXPECT_EQ(Files("Sales"), before);
  // The sixth page claims number 8 of a database of 8 pages.
  std::string beyond = full.written;
  // A page begins with its own number, low byte first, so this turns 5 into 8. The last valid
  // number is 7.
  beyond[kPages + 5 * kPage] = 8;
  run = Restore("RESTORE DATABASE Sales FROM VIRTUAL_DEVICE = 'dev3' WITH REPLACE", sealed(beyond),
                u"dev3");
  EXPECT_EQ(run.result, SQL_ERROR);
  EXPECT_EQ(run.diagnostic, "42000 3183");
  EXPECT_FALSE(Facts().online);
}

TEST_F(SqlVdiTest, TheDeviceSetKeepsItsOrder) {
  IClientVirtualDeviceSet* set = nullptr;
  ASSERT_EQ(NewSet(&set), S_OK);
  VDConfig configuration{};
  // Before the set is created this call answers "not open". After creation the same call with no
  // statement running answers with a timeout, as checked further down.
  EXPECT_EQ(set->GetConfiguration(0, &configuration), VD_E_NOTOPEN);
  EXPECT_EQ(set->Create(u"dev", &configuration), VD_E_INVALID);  // no device count
  configuration.deviceCount = 1;
  // A failed creation leaves the set unused, so the Create after it succeeds. Only a second Create
  // after a successful one breaks the order.
  EXPECT_EQ(set->CreateEx(u"NOSUCH", u"dev", &configuration), VD_E_INSTANCE_NAME);
  ASSERT_EQ(set->Create(u"dev", &configuration), S_OK);
  EXPECT_EQ(set->Create(u"dev", &configuration), VD_E_PROTOCOL);
  // The name is taken while the set lives.
  IClientVirtualDeviceSet* other = nullptr;
  ASSERT_EQ(NewSet(&other), S_OK);
  // Both names differ in case from those in use, which shows that instance and device names are
  // matched without regard to it.
  EXPECT_EQ(other->CreateEx(u"mssqlserver", u"DEV", &configuration), VD_E_INVALID);
  other->Release();
  EXPECT_EQ(set->GetConfiguration(0, &configuration), VD_E_TIMEOUT);
  IClientVirtualDevice* device = nullptr;
  // Opening needs a configuration, and that comes only when a statement has reached the device.
  EXPECT_EQ(set->OpenDevice(u"dev", &device), VD_E_PROTOCOL);
  // A closed set is no device of any statement.
  EXPECT_EQ(set->Close(), S_OK);
  set->Release();
  ASSERT_EQ(client_->Run("BACKUP DATABASE Sales TO VIRTUAL_DEVICE = 'dev'"), SQL_ERROR);
  EXPECT_EQ(client_->StatementDiagnostic(), "42000 3201");
  // Without the engine in the world the class is not registered.
  W32SimCloseWorld();
  // The new world has the same volumes on disk but no instance added to it. It also gives TearDown
  // an open world to close.
  ASSERT_EQ(W32SimOpenWorld((directory_ + "/volumes").c_str()), ERROR_SUCCESS);
  EXPECT_EQ(NewSet(&set), REGDB_E_CLASSNOTREG);
}

TEST_F(SqlVdiTest, EachCallOfTheSetIsAFaultPoint) {
  constexpr HRESULT kArmed = static_cast<HRESULT>(0x80770005);
  const struct {
    const char* call;
    int step;  // the call of the run that fails: 0 create, 1 configuration, 2 command, 3 complete
  } cases[] = {{"IClientVirtualDeviceSet::CreateEx", 0},
               {"IClientVirtualDeviceSet::GetConfiguration", 1},
               {"IClientVirtualDevice::GetCommand", 2},
               {"IClientVirtualDevice::CompleteCommand", 3}};
  for (const auto& row : cases) {
    IClientVirtualDeviceSet* set = nullptr;
    ASSERT_EQ(NewSet(&set), S_OK);
    // One call fails with the given code and the next one works, which is why the code below
    // repeats a failed wait and expects S_OK from then on.
    W32SimFailCalls(row.call, 1, static_cast<DWORD>(kArmed));
    VDConfig configuration{};
    configuration.deviceCount = 1;
    const HRESULT created = set->CreateEx(nullptr, u"dev1", &configuration);
    EXPECT_EQ(created, row.step == 0 ? kArmed : S_OK) << row.call;
    // When the creation itself is the failing call there is no device for a statement to use, so
    // only the set is left to release.
    if (created == S_OK) {
      SQLRETURN result = SQL_SUCCESS;
      std::thread statement(
          [&] { result = client_->Run("BACKUP DATABASE Sales TO VIRTUAL_DEVICE = 'dev1'"); });
      HRESULT got = set->GetConfiguration(kWait, &configuration);
      EXPECT_EQ(got, row.step == 1 ? kArmed : S_OK) << row.call;
      if (got != S_OK) got = set->GetConfiguration(kWait, &configuration);
      IClientVirtualDevice* device = nullptr;
      ASSERT_EQ(set->OpenDevice(u"dev1", &device), S_OK);
      VDC_Command* command = nullptr;
      got = device->GetCommand(kWait, &command);
      EXPECT_EQ(got, row.step == 2 ? kArmed : S_OK) << row.call;
      if (got != S_OK) got = device->GetCommand(kWait, &command);
      ASSERT_EQ(got, S_OK);
      // One command is answered and no more. The backup needs two writes (65601 bytes in buffers
      // of 65536), so the statement cannot have finished and closing the set must end it in an
      // error.
      EXPECT_EQ(device->CompleteCommand(command, 0, command->size, 0),
                row.step == 3 ? kArmed : S_OK)
          << row.call;
      // The client gives up: the statement ends.
      EXPECT_EQ(set->Close(), S_OK);
      statement.join();
      EXPECT_EQ(result, SQL_ERROR) << row.call;
      device->Release();
    }
    set->Release();
  }
}

TEST_F(SqlVdiTest, AClientThatAbortsEndsTheStatement) {
  IClientVirtualDeviceSet* set = nullptr;
  ASSERT_EQ(NewSet(&set), S_OK);
  VDConfig configuration{};
  configuration.deviceCount = 1;
  ASSERT_EQ(set->Create(u"dev1", &configuration), S_OK);
  SQLRETURN result = SQL_SUCCESS;
  std::thread statement(
      [&] { result = client_->Run("BACKUP DATABASE Sales TO VIRTUAL_DEVICE = 'dev1'"); });
  ASSERT_EQ(set->GetConfiguration(kWait, &configuration), S_OK);
  // Filled in by GetConfiguration: the client asked only for a number of devices, and the engine
  // answers with the size of the buffers it will use.
  EXPECT_EQ(configuration.maxTransferSize, 65536u);
  IClientVirtualDevice* device = nullptr;
  ASSERT_EQ(set->OpenDevice(u"dev1", &device), S_OK);
  VDC_Command* command = nullptr;
  ASSERT_EQ(device->GetCommand(kWait, &command), S_OK);
  EXPECT_EQ(command->commandCode, VDC_Write);
  // Called while the client still holds a command. That command can no longer be completed, and
  // asking for another gives the same abort at once, even with a wait of 0.
  EXPECT_EQ(set->SignalAbort(), S_OK);
  EXPECT_EQ(device->CompleteCommand(command, 0, command->size, 0), VD_E_ABORT);
  EXPECT_EQ(device->GetCommand(0, &command), VD_E_ABORT);
  statement.join();
  EXPECT_EQ(result, SQL_ERROR);
  EXPECT_EQ(client_->StatementDiagnostic(), "42000 3202");
  device->Release();
  set->Release();
}

TEST_F(SqlVdiTest, AHeldEngineGivesNoCommandUntilReleasedOrAborted) {
  for (const bool abort : {false, true}) {
    // Set before the statement starts, as otherwise the engine could hand out its first command
    // before the hold took effect.
    W32SimSqlHoldCommands(TRUE);
    SQLRETURN result = SQL_SUCCESS;
    Opened opened;
    ASSERT_NO_FATAL_FAILURE(
        OpenOver(u"dev1", "BACKUP DATABASE Sales TO VIRTUAL_DEVICE = 'dev1'", &result, &opened));
    IClientVirtualDeviceSet* set = opened.set;
    IClientVirtualDevice* device = opened.device;
    // Confirms that the engine has reached the hold. Only then do the timeouts below show a
    // command being held back and not merely an engine that is slow to start.
    ASSERT_EQ(W32SimSqlWaitForHeld(1, kWait), ERROR_SUCCESS);
    VDC_Command* command = nullptr;
    EXPECT_EQ(device->GetCommand(0, &command), VD_E_TIMEOUT) << abort;
    EXPECT_EQ(device->GetCommand(20, &command), VD_E_TIMEOUT) << abort;
    size_t written = 0;
    if (abort) {
      EXPECT_EQ(set->SignalAbort(), S_OK);
      EXPECT_EQ(device->GetCommand(kWait, &command), VD_E_ABORT);
    } else {
      W32SimSqlHoldCommands(FALSE);
      HRESULT got = S_OK;
      while ((got = device->GetCommand(kWait, &command)) == S_OK) {
        written += command->size;
        ASSERT_EQ(device->CompleteCommand(command, 0, command->size, 0), S_OK);
      }
      EXPECT_EQ(got, VD_E_CLOSE);
    }
    opened.statement.join();
    // In the abort pass the hold is still on at this point and would stop the statements of
    // whatever runs next. In the other pass it is already off.
    W32SimSqlHoldCommands(FALSE);
    EXPECT_EQ(result, abort ? SQL_ERROR : SQL_SUCCESS_WITH_INFO) << client_->StatementDiagnostic();
    // The whole backup with an empty log, 61 + 65536 + 4 = 65601 bytes, or nothing at all when
    // aborted before the first command.
    EXPECT_EQ(written, abort ? 0u : 61u + 8 * 8192 + 4);
    device->Release();
    set->Release();
  }
  // Nothing is held any more, so neither the release nor the abort left a statement behind.
  EXPECT_EQ(W32SimSqlWaitForHeld(1, 0), ERROR_TIMEOUT);
}

TEST_F(SqlVdiTest, ARestoreHeldAtItsEndTakesEffectOnlyOnceReleasedAndAnAbortLeavesItRestoring) {
  const DeviceRun full = Backup("BACKUP DATABASE Sales TO VIRTUAL_DEVICE = 'dev1'");
  ASSERT_EQ(full.result, SQL_SUCCESS_WITH_INFO) << full.diagnostic;
  const std::string atBackup = Files("Sales");
  // The pass that aborts comes second because it leaves the database restoring, while the first
  // pass ends with it online and ready to be changed again.
  for (const bool abort : {false, true}) {
    Change(2, "after the backup");
    W32SimSqlHoldEnds(TRUE);
    SQLRETURN result = SQL_SUCCESS;
    Opened opened;
    ASSERT_NO_FATAL_FAILURE(
        OpenOver(u"dev2", "RESTORE DATABASE Sales FROM VIRTUAL_DEVICE = 'dev2'", &result, &opened));
    IClientVirtualDeviceSet* set = opened.set;
    IClientVirtualDevice* device = opened.device;
    // Every command is served while the end is held: the data goes in whole and the device
    // closes.
    size_t fed = 0;
    HRESULT got = S_OK;
    VDC_Command* command = nullptr;
    while ((got = device->GetCommand(kWait, &command)) == S_OK) {
      DWORD moved = 0;
      if (command->commandCode == VDC_Read) {
        moved = static_cast<DWORD>(std::min<size_t>(command->size, full.written.size() - fed));
        std::memcpy(command->buffer, full.written.data() + fed, moved);
        fed += moved;
      }
      ASSERT_EQ(device->CompleteCommand(
                    command, moved == 0 && command->commandCode == VDC_Read ? ERROR_HANDLE_EOF : 0,
                    moved, 0),
                S_OK);
    }
    // The device closes before the restore takes effect. A client that has seen VD_E_CLOSE
    // therefore knows that its data was taken, not that the statement succeeded; that has to come
    // from the statement's own result.
    EXPECT_EQ(got, VD_E_CLOSE) << abort;
    EXPECT_EQ(fed, full.written.size()) << abort;
    ASSERT_EQ(W32SimSqlWaitForHeld(1, kWait), ERROR_SUCCESS) << abort;
    EXPECT_FALSE(Facts().online) << abort << ": held before it takes effect";
    if (abort) {
      // Still counts after the device has closed: the statement ends in an error and the database
      // stays restoring although all its data arrived.
      EXPECT_EQ(set->SignalAbort(), S_OK);
    } else {
      W32SimSqlHoldEnds(FALSE);
    }
    opened.statement.join();
    W32SimSqlHoldEnds(FALSE);
    EXPECT_EQ(result, abort ? SQL_ERROR : SQL_SUCCESS_WITH_INFO) << client_->StatementDiagnostic();
    EXPECT_EQ(Facts().online, !abort);
    if (!abort) {
      EXPECT_EQ(Files("Sales"), atBackup);
    }
    EXPECT_EQ(set->Close(), S_OK);
    device->Release();
    set->Release();
  }
  EXPECT_EQ(W32SimSqlWaitForHeld(1, 0), ERROR_TIMEOUT);
}

TEST_F(SqlVdiTest, ALoadFromAPipeRestoresWhatItsClientWrites) {
  Change(4, "piped");
  const DeviceRun full = Backup("BACKUP DATABASE Sales TO VIRTUAL_DEVICE = 'dev1'");
  ASSERT_EQ(full.result, SQL_SUCCESS_WITH_INFO);
  const std::string before = Files("Sales");
  Change(4, "changed");
  // No pipe before its statement.
  HANDLE pipe = CreateFileW(u"\\\\.\\pipe\\0000ABCD", GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
  // OPEN_ALWAYS creates a missing file, but not a missing pipe: the pipe exists only once a LOAD
  // statement has made it.
  EXPECT_EQ(pipe, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The statement is done at once; the load waits for its client.
  ASSERT_EQ(client_->Run("LOAD DATABASE \"Sales\" FROM PIPE = '\\\\.\\pipe\\0000ABCD' WITH "
                         "REPLACE"),
            SQL_SUCCESS);
  // Opened in a different case from the statement's, so pipe names too are matched without regard
  // to it.
  pipe = CreateFileW(u"\\\\.\\PIPE\\0000abcd", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  HANDLE second =
      CreateFileW(u"\\\\.\\pipe\\0000ABCD", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  // The pipe takes one client at a time, so a second one is told it is busy and not that the pipe
  // is missing.
  EXPECT_EQ(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  // The load is still under way with its client connected but nothing written yet, so a wait of 0
  // runs out.
  EXPECT_EQ(W32SimSqlWaitForLoads(0), ERROR_TIMEOUT);
  for (size_t at = 0; at < full.written.size(); at += 100000) {
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(100000, full.written.size() - at));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(pipe, full.written.data() + at, piece, &written, nullptr));
    ASSERT_EQ(written, piece);
  }
  DWORD written = 0;
  // A write of no bytes neither fails nor ends the load as cut short. The restore checked below
  // still succeeds after it.
  ASSERT_TRUE(WriteFile(pipe, "", 0, &written, nullptr));
  ASSERT_TRUE(CloseHandle(pipe));
  // The load works in the background and goes on after the client has closed its end. The files
  // and the database's state mean something only after this wait.
  EXPECT_EQ(W32SimSqlWaitForLoads(kWait), ERROR_SUCCESS);
  EXPECT_EQ(Files("Sales"), before);
  EXPECT_TRUE(Facts().online);

  // A pipe cut short leaves the database restoring, and the wait tells why.
  ASSERT_EQ(client_->Run("LOAD DATABASE Sales FROM PIPE = '\\\\.\\pipe\\second' WITH "
                         "NORECOVERY, REPLACE"),
            SQL_SUCCESS);
  pipe = CreateFileW(u"\\\\.\\pipe\\second", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  // The first 1000 bytes hold the header and part of the first page, so the load starts on good
  // data and then runs out.
  ASSERT_TRUE(WriteFile(pipe, full.written.data(), 1000, &written, nullptr));
  ASSERT_TRUE(CloseHandle(pipe));
  // The statement itself has already reported success, so the error number comes from this wait
  // and not from the client's diagnostics.
  EXPECT_EQ(W32SimSqlWaitForLoads(kWait), 3013u);
  EXPECT_FALSE(Facts().online);
  // A name that is no pipe's.
  EXPECT_EQ(client_->Run("LOAD TRANSACTION Sales FROM PIPE = 'C:\\x'"), SQL_ERROR);
  EXPECT_EQ(client_->StatementDiagnostic(), "42000 3201");
}

}  // namespace
