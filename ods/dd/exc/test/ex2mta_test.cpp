// The MTA object through the data stream: its open stops the MTA service and its close starts
// it again where it ran, a verify's open touches no service, the backup's records each travel
// in stream buffers of their own, a restore reads them back whatever the buffers' boundaries,
// and a failed backup or restore answers its status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ex2_world.h"
#include "excmta.h"
#include "excstream.h"
#include "ods/protocol.h"
#include "sup/status.h"
#include "w32sim/service.h"
#include "w32sim/world.h"

namespace {

using ex2_world::Ex2Test;
using ex2_world::ReadHost;
using ex2_world::WriteHost;
using obj_fixture::Buffer;
namespace fs = std::filesystem;

constexpr char kMtaName[] = "Queued Messages (MTA)";
constexpr char kParameters[] = "SYSTEM\\CurrentControlSet\\Services\\MSExchangeMTA\\Parameters";

class Ex2MtaTest : public Ex2Test {
 protected:
  void SetUp() override {
    Ex2Test::SetUp();
    if (HasFatalFailure()) return;
    SetString(kParameters, "MTA database path", "C:\\Exchsrvr\\mtadata");
    SetString(kParameters, "MTA Run Directory", "C:\\Exchsrvr\\mtarun");
    WriteHost(C("Exchsrvr/mtadata/queue/q1.dat"), obj_fixture::Random(900000, 7));
    WriteHost(C("Exchsrvr/mtadata/mta.cfg"), "config");
    WriteHost(C("Exchsrvr/mtarun/run.log"), "run");
  }

  // The object opened, `whileOpen` called, read to its end and closed: its buffers, the read's
  // end and the close's status.
  std::vector<Buffer> Backup(uint32_t* end, uint32_t* closed, uint32_t mode = ODS_OPEN_BACKUP,
                             const std::function<void()>& whileOpen = {}) {
    SVC_HANDLE object = 0;
    EXPECT_EQ(Allocate(connection_, &object), SVC_OK);
    const uint32_t opened = Open(connection_, object, mode, ObjectPath(ex2::kClassMta, kMtaName));
    std::vector<Buffer> buffers;
    *end = opened;
    *closed = opened;
    if (opened == SVC_OK) {
      if (whileOpen) whileOpen();
      if (mode == ODS_OPEN_BACKUP) buffers = ReadAll(connection_, object, end);
      *closed = Close(connection_, object);
    }
    EXPECT_EQ(Release(connection_, object), SVC_OK);
    return buffers;
  }

  // The stream's bytes written back as a restore in pieces of `piece` bytes, `whileOpen` called
  // after the last write, then closed complete: the first failure of a write or the close.
  uint32_t Restore(const std::vector<Buffer>& like, const std::string& stream, size_t piece,
                   const std::function<void()>& whileOpen = {}) {
    SVC_HANDLE object = 0;
    EXPECT_EQ(Allocate(connection_, &object), SVC_OK);
    uint32_t written =
        Open(connection_, object, ODS_OPEN_RESTORE, ObjectPath(ex2::kClassMta, kMtaName));
    for (const Buffer& buffer : like) {
      if (written != SVC_OK || buffer.header.logStrId == 1) continue;
      written = Write(connection_, object, buffer.header, buffer.data);
    }
    for (size_t at = 0; written == SVC_OK && at < stream.size(); at += piece) {
      const std::string data = stream.substr(at, piece);
      written = Write(connection_, object, Header(1, at, data), data);
    }
    // The agent's open comes with the first write; the close follows.
    if (written == SVC_OK && whileOpen) whileOpen();
    const uint32_t closed = Close(connection_, object, 0x400);
    EXPECT_EQ(Release(connection_, object), SVC_OK);
    return written != SVC_OK && written != ODS_STATUS_END_OF_OBJECT ? written : closed;
  }

  static std::string StreamOf(const std::vector<Buffer>& buffers) {
    std::string stream;
    for (const Buffer& buffer : buffers) {
      if (buffer.header.logStrId == 1) stream += buffer.data;
    }
    return stream;
  }
};

TEST_F(Ex2MtaTest, ABackupStopsTheServiceWhileOpenAndEachRecordTakesBuffersOfItsOwn) {
  uint32_t end = 0;
  uint32_t closed = 0;
  uint32_t stateWhileOpen = 0;
  const std::vector<Buffer> buffers = Backup(
      &end, &closed, ODS_OPEN_BACKUP, [&] { stateWhileOpen = ServiceState(u"MSExchangeMTA"); });
  EXPECT_EQ(end, uint32_t{ODS_STATUS_END_OF_OBJECT});
  EXPECT_EQ(closed, SVC_OK);
  EXPECT_EQ(stateWhileOpen, uint32_t{SERVICE_STOPPED});
  EXPECT_EQ(ServiceState(u"MSExchangeMTA"), uint32_t{SERVICE_RUNNING});

  std::vector<uint32_t> sizes;
  uint64_t offset = 0;
  for (const Buffer& buffer : buffers) {
    if (buffer.header.logStrId != 1) continue;
    EXPECT_EQ(buffer.header.offset, offset);
    offset += buffer.data.size();
    sizes.push_back(static_cast<uint32_t>(buffer.data.size()));
  }
  ASSERT_GE(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], 32u);
  // The MTA header may span buffers, but the first file header starts a buffer of its own.
  const std::string stream = StreamOf(buffers);
  EXC_MTA_HEADER header;
  ASSERT_EQ(ExcDecodeMtaHeader(reinterpret_cast<const uint8_t*>(stream.data()) + 32, 33856, false,
                               &header),
            0u);
  EXPECT_EQ(header.databasePath, u"C:\\Exchsrvr\\mtadata\\");
  uint64_t at = 0;
  bool headerStartsABuffer = false;
  for (const uint32_t size : sizes) {
    if (at == 32 + 33856) headerStartsABuffer = true;
    at += size;
  }
  EXPECT_TRUE(headerStartsABuffer);
  EXPECT_EQ(at, stream.size());
}

TEST_F(Ex2MtaTest, ARestoreReadsTheStreamWhateverItsBuffersAndStartsTheServiceAgain) {
  uint32_t end = 0;
  uint32_t closed = 0;
  const std::vector<Buffer> buffers = Backup(&end, &closed);
  ASSERT_EQ(end, uint32_t{ODS_STATUS_END_OF_OBJECT});
  const std::string stream = StreamOf(buffers);
  const std::string q1 = ReadHost(C("Exchsrvr/mtadata/queue/q1.dat"));
  for (const size_t piece : {size_t{1000}, size_t{65536}, size_t{7}}) {
    if (piece == 7) {
      // Pieces of 7 bytes over the headers alone: the small files' stream.
      WriteHost(C("Exchsrvr/mtadata/queue/q1.dat"), "small");
    }
    const std::vector<Buffer> those = piece == 7 ? Backup(&end, &closed) : buffers;
    const std::string bytes = piece == 7 ? StreamOf(those) : stream;
    const std::string expected = piece == 7 ? "small" : q1;
    WriteHost(C("Exchsrvr/mtadata/queue/q1.dat"), "changed");
    WriteHost(C("Exchsrvr/mtarun/run.log"), "changed");
    uint32_t stateWhileOpen = 0;
    EXPECT_EQ(
        Restore(those, bytes, piece, [&] { stateWhileOpen = ServiceState(u"MSExchangeMTA"); }),
        SVC_OK)
        << piece;
    EXPECT_EQ(stateWhileOpen, uint32_t{SERVICE_STOPPED}) << piece;
    EXPECT_EQ(ServiceState(u"MSExchangeMTA"), uint32_t{SERVICE_RUNNING}) << piece;
    EXPECT_EQ(ReadHost(C("Exchsrvr/mtadata/queue/q1.dat")), expected) << piece;
    EXPECT_EQ(ReadHost(C("Exchsrvr/mtarun/run.log")), "run") << piece;
    EXPECT_EQ(ReadHost(C("Exchsrvr/mtadata/mta.cfg")), "config") << piece;
  }
}

TEST_F(Ex2MtaTest, AVerifysOpenTouchesNoServiceAndAStoppedServiceStaysStopped) {
  const uint64_t stops = W32SimCallCount("ControlService");
  const uint64_t starts = W32SimCallCount("StartServiceW");
  uint32_t end = 0;
  uint32_t closed = 0;
  Backup(&end, &closed, ODS_OPEN_VERIFY);
  EXPECT_EQ(end, SVC_OK);
  EXPECT_EQ(W32SimCallCount("ControlService"), stops);
  EXPECT_EQ(W32SimCallCount("StartServiceW"), starts);
  EXPECT_EQ(ServiceState(u"MSExchangeMTA"), uint32_t{SERVICE_RUNNING});

  SetServiceRunning(u"MSExchangeMTA", false);
  const uint64_t startsBefore = W32SimCallCount("StartServiceW");
  Backup(&end, &closed);
  EXPECT_EQ(end, uint32_t{ODS_STATUS_END_OF_OBJECT});
  EXPECT_EQ(ServiceState(u"MSExchangeMTA"), uint32_t{SERVICE_STOPPED});
  EXPECT_EQ(W32SimCallCount("StartServiceW"), startsBefore);
}

// The close acts on the state the open kept: stopped or stop pending stays stopped, start
// pending and running to paused start the service again, and a state no service reports
// answers 3208 and starts nothing. The world reports only stopped, running and the pendings,
// so the kept state is set while the object is open.
TEST_F(Ex2MtaTest, TheCloseFollowsTheKeptStateAndAnUnknownOneAnswers3208) {
  struct Case {
    uint32_t kept;
    uint32_t mode;
    uint32_t closed;
    bool startsAgain;
  };
  const Case kCases[] = {
      {SERVICE_STOPPED, ODS_OPEN_BACKUP, SVC_OK, false},
      {SERVICE_STOP_PENDING, ODS_OPEN_BACKUP, SVC_OK, false},
      {SERVICE_START_PENDING, ODS_OPEN_BACKUP, SVC_OK, true},
      {SERVICE_RUNNING, ODS_OPEN_BACKUP, SVC_OK, true},
      {5, ODS_OPEN_BACKUP, SVC_OK, true},  // continue pending
      {6, ODS_OPEN_BACKUP, SVC_OK, true},  // pause pending
      {7, ODS_OPEN_BACKUP, SVC_OK, true},  // paused
      {0, ODS_OPEN_BACKUP, EXC_STATUS_SERVICE_STATUS, false},
      {8, ODS_OPEN_BACKUP, EXC_STATUS_SERVICE_STATUS, false},
      {0xFFFFFFFF, ODS_OPEN_BACKUP, EXC_STATUS_SERVICE_STATUS, false},
      // A verify touches no service, yet an unknown kept state is still refused.
      {0, ODS_OPEN_VERIFY, EXC_STATUS_SERVICE_STATUS, false},
  };
  for (const Case& row : kCases) {
    const std::string name =
        "kept " + std::to_string(row.kept) + " mode " + std::to_string(row.mode);
    if (ServiceState(u"MSExchangeMTA") != SERVICE_RUNNING)
      SetServiceRunning(u"MSExchangeMTA", true);
    uint32_t end = 0;
    uint32_t closed = 0;
    uint64_t starts = 0;
    Backup(&end, &closed, row.mode, [&] {
      ASSERT_NE(ex2::State(), nullptr);
      ex2::State()->mtaState.store(row.kept);
      starts = W32SimCallCount("StartServiceW");
    });
    EXPECT_EQ(closed, row.closed) << name;
    EXPECT_EQ(W32SimCallCount("StartServiceW") > starts, row.startsAgain) << name;
    const bool verify = row.mode == ODS_OPEN_VERIFY;
    EXPECT_EQ(ServiceState(u"MSExchangeMTA"),
              uint32_t{verify || row.startsAgain ? SERVICE_RUNNING : SERVICE_STOPPED})
        << name;
  }
}

TEST_F(Ex2MtaTest, AFailedBackupOrRestoreAnswersItsStatusNeverSuccess) {
  // A database folder that is not there: the backup fails with the search's error.
  SetString(kParameters, "MTA database path", "C:\\Exchsrvr\\missing");
  uint32_t end = 0;
  uint32_t closed = 0;
  Backup(&end, &closed);
  EXPECT_NE(end, uint32_t{ODS_STATUS_END_OF_OBJECT});
  EXPECT_NE(end, SVC_OK);
  EXPECT_EQ(ServiceState(u"MSExchangeMTA"), uint32_t{SERVICE_RUNNING});
  SetString(kParameters, "MTA database path", "C:\\Exchsrvr\\mtadata");

  // A stream of another machine's MTA folders: 3201 before anything is written.
  const std::vector<Buffer> buffers = Backup(&end, &closed);
  ASSERT_EQ(end, uint32_t{ODS_STATUS_END_OF_OBJECT});
  SetString(kParameters, "MTA database path", "C:\\Other\\mtadata");
  WriteHost(C("Exchsrvr/mtadata/mta.cfg"), "live");
  EXPECT_EQ(Restore(buffers, StreamOf(buffers), 65536), uint32_t{EXC_STATUS_BAD_STREAM});
  EXPECT_EQ(ReadHost(C("Exchsrvr/mtadata/mta.cfg")), "live");
  EXPECT_FALSE(fs::exists(C("Other")));
  EXPECT_EQ(ServiceState(u"MSExchangeMTA"), uint32_t{SERVICE_RUNNING});
}

}  // namespace
