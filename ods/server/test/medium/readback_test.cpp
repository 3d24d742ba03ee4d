// A backup's records on a real medium: the backup engine writes through the device
// controller's LTF_WRITE handler to the version 7 formatter on a file drive, all in this
// process, and every record is read back by LTF_READ at the position its write reply gave.
// The catalog is the tests' own; the objects are the test agent's files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backup_world.h"
#include "catalog_fixture.h"
#include "dcsxltf_int.h"
#include "dcsxstrm_int.h"
#include "drvframe.h"
#include "fault_points.h"
#include "lf7mod.h"
#include "ltfstream.h"
#include "odsxcls_int.h"
#include "stream_fixture.h"
#include "sup/bytes.h"
#include "sup/instance.h"
#include "sup/module.h"
#include "testagent.h"

namespace {

using namespace backup_world;  // NOLINT(google-build-using-namespace)
namespace fs = std::filesystem;

constexpr uint32_t kModeAt = 56;  // of an LTF_WRITE request
constexpr uint32_t kReplyFieldsAt = 28;

// What one LTF_WRITE carried and where its reply put it.
struct Written {
  SYSDATA header{};
  std::string data;
  uint64_t position = 0;
  SVC_GUID media{};
};

class MediumTest;
MediumTest* g_medium = nullptr;

class MediumTest : public stream_fixture::StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    if (HasFatalFailure()) return;
    std::error_code ignored;
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxx7xx.msg",
                  ProgramDirectory() / "resource" / "krxxx7xx.msg", ignored);
    ASSERT_EQ(DrvLoadModule(PrvLf7Module()), SVC_OK);
    lf7Loaded_ = true;
    ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, PrvLf7Module()->descriptor.moduleHandle),
              SVC_OK);
    ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "lf7", "lf7", &formatter_), SVC_OK);
    ASSERT_EQ(SvcStartInstance(formatter_, 0), SVC_OK);
    // The records come on a local connection that holds the drive, as a stream's do.
    client_ = Local();
    SetObjectId(drive_, Object("A"));
    ASSERT_EQ(Allocate(client_, DCS_ALLOCATE_DRIVE, Object("A"), _tagDTBTKT{}).status, SVC_OK);
    ASSERT_NO_FATAL_FAILURE(OpenTape(DCS_STREAM_WRITE));
    ASSERT_EQ(DcsClsLtfBeginSession(device_, kStartTime), SVC_OK);

    PrvResetClassRegistry();
    ASSERT_EQ(testagent::Start(&agent_), SVC_OK);

    g_medium = this;
    calls_ = kWorldCalls;
    calls_.connectDevice = Connect;
    calls_.disconnectDevice = Disconnect;
    calls_.writeHeader = WriteHeaderRecord;
    calls_.postBuffer = PostBufferRecord;
    calls_.postHeader = PostHeaderRecord;
    calls_.settleDevice = Settle;
    calls_.flushWrite = Flush;
    UseWorld(&world_, &calls_, &catalog_);
    {
      PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> support(SupportInstance());
      ASSERT_EQ(support.status(), SVC_OK);
      support->objectId = Id(0xD0);
    }
    task_catalog::g_compression = 0;
    root_ = world_.Add(Id(1), SVC_GUID{}, testagent::kDirectoryClass, "root", 0);
    _tagDTBTKT ticket{};
    ASSERT_EQ(PrvAllocateOdsTask(0, &job_, kCatalogTask, 0x99, 0, kStartTime, &ticket, &task_),
              SVC_OK);
  }

  void TearDown() override {
    if (task_ != 0) SUP_IGNORE_STATUS(PrvReleaseOdsTask(task_, 0));
    LeaveWorld();
    g_medium = nullptr;
    testagent::Stop(agent_);
    PrvResetClassRegistry();
    if (device_ != nullptr && device_->ltfLock != 0) SUP_IGNORE_STATUS(CloseTape());
    if (formatter_ != 0) {
      SUP_IGNORE_STATUS(SvcStopInstance(formatter_));
      SUP_IGNORE_STATUS(SvcReleaseInstance(formatter_));
    }
    if (lf7Loaded_) SUP_IGNORE_STATUS(DrvUnloadModule(PrvLf7Module()));
    StreamTest::TearDown();
  }

  // The stream with the formatter, as the device controller's open makes it.
  void OpenTape(uint32_t mode) {
    device_->formatter = formatter_;
    ASSERT_EQ(SvcAllocateResourceLock("Dcs: Ltf Lock", &device_->ltfLock), SVC_OK);
    ASSERT_EQ(Open(mode), SVC_OK);
    uint32_t result = 0;
    ASSERT_EQ(DcsClsLtfOpen(device_, OpenMode(mode), &result), SVC_OK);
    mode_ = mode;
  }

  uint32_t CloseTape() {
    const uint32_t closed = DcsClsLtfClose(device_, OpenMode(mode_));
    const uint32_t status = Close();
    SUP_IGNORE_STATUS(SvcReleaseResourceLock(device_->ltfLock));
    device_->ltfLock = 0;
    device_->formatter = 0;
    return closed != SVC_OK ? closed : status;
  }

  static uint32_t OpenMode(uint32_t mode) {
    return mode == DCS_STREAM_READ ? DCS_OPEN_READ : DCS_OPEN_OVERWRITE;
  }

  // Ends the session and turns the medium round for reading.
  void Rewind() {
    ASSERT_EQ(DcsClsLtfEndSession(device_), SVC_OK);
    ASSERT_EQ(DcsClsLtfFlush(device_), SVC_OK);
    ASSERT_EQ(CloseTape(), SVC_OK);
    ASSERT_NO_FATAL_FAILURE(OpenTape(DCS_STREAM_READ));
  }

  // ---- The device calls of the backup engine, sent as LTF_WRITE requests ----

  static uint32_t Connect(SVC_HANDLE view, const SVC_GUID* device, SVC_HANDLE* handle) {
    EXPECT_EQ(view, kTaskView);
    EXPECT_EQ(EntCheckObjectId(device), SVC_OK);
    *handle = g_medium->drive_;
    return SVC_OK;
  }
  static uint32_t Disconnect(SVC_HANDLE device) {
    EXPECT_EQ(device, g_medium->drive_);
    return SVC_OK;
  }
  // The pass's flush; the formatter and the stream are flushed when the test ends the session.
  static uint32_t Flush(SVC_HANDLE device) {
    EXPECT_EQ(device, g_medium->drive_);
    return SVC_OK;
  }

  static uint32_t WriteHeaderRecord(SVC_HANDLE device, uint32_t mode, uint32_t tag,
                                    uint32_t logStrId, uint32_t phyStrId, uint32_t compType,
                                    const uint64_t* offset, SVC_GUID* media, uint64_t* position) {
    DCS_DATA_HEADER header{};
    header.device = device;
    header.mode = mode;
    header.data = SYSDATA{tag, logStrId, phyStrId, compType, 0, 0, offset != nullptr ? *offset : 0};
    std::vector<uint8_t> packet(DCS_LTF_WRITE_REPLY_BYTES, 0);
    uint32_t length = 0;
    const uint32_t status = DcsPutRequest_LTF_WRITE(&header, static_cast<uint32_t>(packet.size()),
                                                    packet.data(), &length);
    if (status != SVC_OK) return status;
    Written written;
    written.header = header.data;
    return g_medium->Put(packet, written, media, position);
  }

  // The device controller of this process answers a record as it is sent.
  static uint32_t PostHeaderRecord(SVC_HANDLE device, uint32_t mode, uint32_t tag,
                                   uint32_t logStrId, uint32_t phyStrId, uint32_t compType,
                                   const uint64_t* offset, DCS_HEADER_ANSWER* answer) {
    SVC_GUID media{};
    uint64_t position = 0;
    const uint32_t status = WriteHeaderRecord(device, mode, tag, logStrId, phyStrId, compType,
                                              offset, &media, &position);
    answer->answered(answer, status, status == SVC_OK ? &media : nullptr,
                     status == SVC_OK ? position : 0);
    return SVC_OK;
  }

  static uint32_t PostBufferRecord(SVC_HANDLE device, _tagSYSIO** buffer,
                                   DCS_WRITE_ANSWER* answer) {
    const SYSDATA header = PrvGetHeader(*buffer);
    const uint8_t* from = PrvPacket(*buffer);
    std::vector<uint8_t> packet(from, from + DCS_DATA_HEADER_BYTES + header.cmpSize);
    bytes::PutU64(packet.data() + SVC_PACKET_HEADER_BYTES, device);
    std::memset(packet.data() + kReplyFieldsAt, 0, kModeAt - kReplyFieldsAt);
    Written written;
    written.header = header;
    written.data.assign(reinterpret_cast<const char*>(PrvBufferData(*buffer)), header.cmpSize);
    EXPECT_EQ(bytes::GetU32(packet.data() + kModeAt), 0u);
    answer->answered(answer, g_medium->Put(packet, written, nullptr, nullptr), 4000);
    return SVC_OK;
  }
  static uint32_t Settle(SVC_HANDLE) { return SVC_OK; }

  // One LTF_WRITE through the device controller's handler; the stream and queue threads take
  // turns on the one connection.
  uint32_t Put(const std::vector<uint8_t>& packet, Written written, SVC_GUID* media,
               uint64_t* position) {
    std::lock_guard<std::mutex> hold(sendLock_);
    const std::vector<uint8_t> body(packet.begin() + SVC_PACKET_HEADER_BYTES, packet.end());
    const dcs_fixture::DcsReply reply = Send(client_, DCS_REQUEST_LTF_WRITE, body);
    if (reply.status != SVC_OK) return reply.status;
    DCS_DATA_HEADER answer{};
    const uint32_t status = DcsGetReply_LTF_WRITE(
        reply.packet.data(), static_cast<uint32_t>(reply.packet.size()), &answer);
    if (status != SVC_OK) return status;
    written.position = answer.position;
    written.media = answer.media;
    if (media != nullptr) *media = answer.media;
    if (position != nullptr) *position = answer.position;
    written_.push_back(written);
    return SVC_OK;
  }

  SVC_GUID File(uint32_t n, const std::string& name, const std::string& content) {
    testagent::SetContent(name, content);
    return world_.Add(Id(n), root_, testagent::kFileClass, name.c_str(), ODS_SELECT_OBJECT);
  }

  bool BackupEnded() { return backup_world::BackupEnded(task_); }

  // A new pass: the world and the records forgotten, the task's compression set, the root's
  // children gone and one stream of the root.
  void NewPass(uint32_t compression) {
    world_.NewRun();
    {
      std::lock_guard<std::mutex> hold(sendLock_);
      written_.clear();
    }
    task_catalog::g_compression = compression;
    bytes::PutU32(TaskRecord(task_)->jobOptions + 16, compression);
    std::lock_guard<std::mutex> hold(world_.mutex);
    world_.objects[Key(root_)].flags = ODS_SELECT_CHILDREN | ODS_SELECT_CONTAINER;
    world_.children[Key(root_)].clear();
    world_.streams.push_back({Id(0x500), {root_}, 0, 0});
  }

  // Runs the backup in submission order, ends the session and turns the medium round.
  void Backup() {
    ASSERT_EQ(PrvTask_RunBackup(task_, 1), SVC_OK);
    ASSERT_TRUE(BackupEnded());
    ASSERT_NO_FATAL_FAILURE(Rewind());
  }

  // The next case writes a session of its own from the start of the medium.
  void Restart() {
    ASSERT_EQ(CloseTape(), SVC_OK);
    ASSERT_NO_FATAL_FAILURE(OpenTape(DCS_STREAM_WRITE));
    ASSERT_EQ(DcsClsLtfBeginSession(device_, kStartTime), SVC_OK);
  }

  // Reads `count` records one after the other from the position (bounded by the count).
  std::vector<SYSDATA> ReadOn(uint64_t position, size_t count, std::vector<std::string>* data) {
    std::vector<SYSDATA> headers;
    const DCS_POSITION at{static_cast<uint32_t>(position), static_cast<uint32_t>(position >> 32)};
    EXPECT_EQ(DcsClsSetPosition(device_, &at), SVC_OK);
    std::vector<uint8_t> body(uint32_t{DCS_READ_REQUEST_BYTES} - SVC_PACKET_HEADER_BYTES, 0);
    bytes::PutU64(body.data(), drive_);
    for (size_t index = 0; index < count; ++index) {
      const dcs_fixture::DcsReply reply = Send(client_, DCS_REQUEST_LTF_READ, body);
      DCS_DATA_HEADER answer{};
      if (reply.status != SVC_OK ||
          DcsGetReply_LTF_READ(reply.packet.data(), static_cast<uint32_t>(reply.packet.size()),
                               &answer) != SVC_OK ||
          reply.packet.size() < uint64_t{DCS_LTF_DATA_AT} + answer.data.cmpSize) {
        ADD_FAILURE() << "record " << index << " not read: " << reply.status;
        break;
      }
      headers.push_back(answer.data);
      data->emplace_back(reinterpret_cast<const char*>(reply.packet.data()) + DCS_LTF_DATA_AT,
                         answer.data.cmpSize);
    }
    return headers;
  }

  std::vector<Written> WrittenRecords() {
    std::lock_guard<std::mutex> hold(sendLock_);
    return written_;
  }

  SVC_HANDLE formatter_ = 0;
  SVC_HANDLE client_ = 0;
  SVC_HANDLE agent_ = 0;
  bool lf7Loaded_ = false;
  uint32_t mode_ = DCS_STREAM_NONE;
  ODS_BACKUP_CALLS calls_{};
  ODS_CATALOG_CALLS catalog_{};
  World world_;
  SVC_GUID job_ = Id(0xB0);
  SVC_GUID root_{};
  SVC_HANDLE task_ = 0;
  std::mutex sendLock_;
  std::vector<Written> written_;
};

std::string Big(size_t size, uint32_t seed) {
  std::string text(size, '\0');
  for (size_t at = 0; at < size; ++at) {
    text[at] = static_cast<char>((at * 131 + seed * 7 + (at >> 12)) & 0xFF);
  }
  return text;
}

// Random bytes do not compress.
std::string Noise(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// A tree of files of none, a few and more than a buffer's bytes and a directory with two more,
// compression off and on: every record
// the stream wrote reads back at its reply's position with its header and bytes; the records
// follow SBGN, per object OBGN, its data, OEND 0, and SEND; each completion names the positions
// of its object's first and last records and the medium.
TEST_F(MediumTest, EveryRecordReadsBackAtThePositionItsWriteGave) {
  struct Case {
    const char* name;
    uint32_t compression;
  };
  const Case cases[] = {{"plain", 0}, {"compressed", 1}};
  uint32_t n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewPass(c.compression);
    // A tree in walk order: three files, then a directory before its two files.
    struct Entry {
      std::string name;
      std::string content;
      bool directory;
      bool inDirectory;
    };
    const std::vector<Entry> files = {
        {"empty", "", false, false},
        {"small", "the bytes of a small file", false, false},
        {"large", Big(size_t{3} << 20, n), false, false},
        {"sub", "the directory's own bytes", true, false},
        {"inner", "a file in the directory", false, true},
        {"deeper", Big(size_t{1} << 20, n + 1), false, true},
    };
    SVC_GUID directory{};
    for (const Entry& entry : files) {
      const std::string name = entry.name + std::to_string(c.compression);
      testagent::SetContent(name, entry.content);
      const SVC_GUID parent = entry.inDirectory ? directory : root_;
      const SVC_GUID id = world_.Add(
          Id(n++), parent, entry.directory ? testagent::kDirectoryClass : testagent::kFileClass,
          name.c_str(),
          entry.directory ? ODS_SELECT_OBJECT | ODS_SELECT_CHILDREN | ODS_SELECT_CONTAINER
                          : ODS_SELECT_OBJECT);
      if (entry.directory) directory = id;
    }
    ASSERT_NO_FATAL_FAILURE(Backup());

    const std::vector<Written> written = WrittenRecords();
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(written.front().header.tag, ODS_RECORD_SBGN);
    EXPECT_EQ(written.back().header.tag, ODS_RECORD_SEND);
    size_t objects = 0;
    for (size_t at = 1; at + 1 < written.size(); ++at) {
      const uint32_t tag = written[at].header.tag;
      if (tag == ODS_RECORD_OBGN) ++objects;
      if (tag == ODS_RECORD_OEND) {
        EXPECT_EQ(written[at].header.logStrId, 0u) << at;
      }
    }
    EXPECT_EQ(objects, files.size());

    for (size_t at = 0; at < written.size(); ++at) {
      SCOPED_TRACE(at);
      std::vector<std::string> data;
      const std::vector<SYSDATA> read = ReadOn(written[at].position, 1, &data);
      ASSERT_EQ(read.size(), 1u);
      const SYSDATA& sent = written[at].header;
      EXPECT_EQ(read[0].tag, sent.tag);
      EXPECT_EQ(read[0].logStrId, sent.logStrId);
      EXPECT_EQ(read[0].phyStrId, sent.phyStrId);
      EXPECT_EQ(read[0].compType, sent.compType);
      EXPECT_EQ(read[0].cmpSize, sent.cmpSize);
      EXPECT_EQ(read[0].uncSize, sent.uncSize);
      EXPECT_EQ(read[0].offset, sent.offset);
      EXPECT_TRUE(data[0] == written[at].data);
      EXPECT_EQ(Key(written[at].media), Key(device_->media.mediaObjectId));
    }
    if (c.compression == 0) {
      // Raw records of stream 1 (stream 0 holds the attributes) hand the files' bytes back
      // whole, the piece that came with the end of each object included, in the order the
      // walk submitted them.
      std::string carried;
      for (const Written& record : written) {
        if (record.header.tag == SYSDATA_TAG_UNCOMPRESSED && record.header.logStrId == 1) {
          carried += record.data;
        }
      }
      std::string all;
      for (const Entry& entry : files) all += entry.content;
      EXPECT_EQ(carried.size(), all.size());
      EXPECT_TRUE(carried == all);
    } else {
      // The pattern compresses: the large file's data went out compressed.
      bool compressed = false;
      for (const Written& record : written) {
        compressed = compressed ||
                     (record.header.tag == SYSDATA_TAG_COMPRESSED && record.header.logStrId == 1);
      }
      EXPECT_TRUE(compressed);
    }

    const std::vector<Signal> done = world_.SignalsOf(ODS_SIG_OBJECT_COMPLETE);
    ASSERT_EQ(done.size(), files.size());
    for (const Signal& signal : done) {
      const uint8_t* bytes = signal.bytes.data();
      const uint64_t first = bytes::GetU64(bytes + 156);
      const uint64_t last = bytes::GetU64(bytes + 164);
      size_t begin = written.size();
      size_t end = written.size();
      for (size_t at = 0; at < written.size(); ++at) {
        if (written[at].position == first) begin = at;
        if (written[at].position == last) end = at;
      }
      ASSERT_LT(begin, written.size());
      ASSERT_LT(end, written.size());
      EXPECT_EQ(written[begin].header.tag, ODS_RECORD_OBGN);
      EXPECT_EQ(written[end].header.tag, ODS_RECORD_OEND);
      EXPECT_EQ(Key(DtbGetObjectId(bytes + 140)), Key(device_->media.mediaObjectId));
    }
    ASSERT_NO_FATAL_FAILURE(Restart());
  }
}

// One object per pass; the medium read on from the stream's first record holds the records the
// object's read gave, with the header fields each kind of record carries, and nothing else
// before "SEND".
TEST_F(MediumTest, TheMediumHoldsTheRecordsOfEachKindOfObject) {
  constexpr uint32_t S = ODS_RECORD_SBGN;
  constexpr uint32_t B = ODS_RECORD_OBGN;
  constexpr uint32_t E = ODS_RECORD_OEND;
  constexpr uint32_t X = ODS_RECORD_SEND;
  constexpr uint32_t U = SYSDATA_TAG_UNCOMPRESSED;
  constexpr uint32_t C = SYSDATA_TAG_COMPRESSED;
  constexpr uint32_t kNoFault = ~0u;
  struct Case {
    const char* name;
    bool selected;
    std::string content;
    uint32_t failAfter;  // buffers before the read fails
    uint32_t failOpen;
    uint32_t compression;
    std::vector<uint32_t> tags;
    uint32_t endStatus;  // OEND's logStrId
    uint32_t reported;   // signal 25 or 26
  };
  const Case cases[] = {
      {"nothing selected", false, "", kNoFault, 0, 0, {S, X}, 0, 0},
      {"empty", true, "", kNoFault, 0, 0, {S, B, U, E, X}, 0, ODS_SIG_OBJECT_COMPLETE},
      {"failed open", true, "x", kNoFault, 2222, 0, {S, X}, 0, ODS_SIG_OBJECT_FAIL},
      // The attribute block, then the two data buffers the read gave before it failed.
      {"failed after two",
       true,
       Big((size_t{3} << 20) + 17, 5),
       2,
       0,
       0,
       {S, B, U, U, U, E, X},
       4321,
       ODS_SIG_OBJECT_FAIL},
      // The attribute block compresses; the random data goes out raw, marked as tried.
      {"incompressible",
       true,
       Noise(4096, 3),
       kNoFault,
       0,
       1,
       {S, B, C, U, E, X},
       0,
       ODS_SIG_OBJECT_COMPLETE},
  };
  uint32_t n = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewPass(c.compression);
    const std::string name = "kind" + std::to_string(n);
    testagent::SetContent(name, c.content);
    world_.Add(Id(n++), root_, testagent::kFileClass, name.c_str(),
               c.selected ? uint32_t{ODS_SELECT_OBJECT} : 0u);
    if (c.failOpen != 0) testagent::FailOpen(name, c.failOpen);
    if (c.failAfter != kNoFault) testagent::FailData(name, c.failAfter, 4321);
    ASSERT_NO_FATAL_FAILURE(Backup());

    const std::vector<Written> written = WrittenRecords();
    ASSERT_FALSE(written.empty());
    std::vector<std::string> data;
    const std::vector<SYSDATA> read = ReadOn(written.front().position, c.tags.size(), &data);
    std::vector<uint32_t> tags;
    for (const SYSDATA& header : read) tags.push_back(header.tag);
    EXPECT_EQ(tags, c.tags);
    ASSERT_EQ(read.size(), written.size());
    for (size_t at = 0; at < read.size(); ++at) {
      SCOPED_TRACE(at);
      const SYSDATA& h = read[at];
      EXPECT_EQ(h.phyStrId, kSlot);
      EXPECT_TRUE(data[at] == written[at].data);
      switch (h.tag) {
        case S:
        case X:
          EXPECT_EQ(h.logStrId, kStartTime);
          EXPECT_EQ(h.compType, 0u);
          EXPECT_EQ(h.offset, 0u);
          EXPECT_EQ(h.cmpSize, 0u);
          break;
        case B:
          EXPECT_EQ(h.logStrId, 0u);
          EXPECT_EQ(h.compType, c.compression);
          EXPECT_EQ(h.offset, 0u);
          EXPECT_EQ(h.cmpSize, 0u);
          break;
        case E:
          EXPECT_EQ(h.logStrId, c.endStatus);
          EXPECT_EQ(h.compType, 0u);
          EXPECT_EQ(h.cmpSize, 0u);
          break;
        default:
          EXPECT_EQ(h.compType, c.compression);
          if (h.tag == U) {
            EXPECT_EQ(h.cmpSize, h.uncSize);
          }
          break;
      }
    }
    const uint32_t reported =
        static_cast<uint32_t>(world_.SignalsOf(ODS_SIG_OBJECT_FAIL).size() +
                              world_.SignalsOf(ODS_SIG_OBJECT_COMPLETE).size());
    EXPECT_EQ(reported, c.reported != 0 ? 1u : 0u);
    if (c.reported != 0) {
      EXPECT_EQ(world_.SignalsOf(c.reported).size(), 1u);
    }
    ASSERT_NO_FATAL_FAILURE(Restart());
  }
}

// The drive fails a write mid-object: the LTF_WRITE that meets the failure answers the device's
// status, the stream tells the catalog once (signal 27 with that status) and, told to stop,
// writes nothing more: no "SEND", the object reported failed once with the status.
TEST_F(MediumTest, ADriveFailureStopsTheStreamWithTheDevicesStatus) {
  NewPass(0);
  const std::string name = "failing";
  const SVC_GUID id = File(70, name, Big(size_t{12} << 20, 9));
  memdrive::SetWriteFault(DCS_STATUS_LOGICAL_END, 0);
  ASSERT_EQ(PrvTask_RunBackup(task_, 1), SVC_OK);
  ASSERT_TRUE(BackupEnded());

  const std::vector<Signal> stopped = world_.SignalsOf(ODS_SIG_STREAM_STOP);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(bytes::GetU32(stopped[0].bytes.data() + 212), uint32_t{DCS_STATUS_LOGICAL_END});
  const std::vector<Written> written = WrittenRecords();
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.front().header.tag, ODS_RECORD_SBGN);
  for (const Written& record : written) EXPECT_NE(record.header.tag, ODS_RECORD_SEND);
  const std::vector<Signal> failed = world_.SignalsOf(ODS_SIG_OBJECT_FAIL);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(Key(failed[0].record.currentObjectId), Key(id));
  EXPECT_EQ(bytes::GetU32(failed[0].bytes.data() + 212), uint32_t{DCS_STATUS_LOGICAL_END});
  EXPECT_TRUE(world_.SignalsOf(ODS_SIG_OBJECT_COMPLETE).empty());
  EXPECT_EQ(world_.SignalsOf(ODS_SIG_RELEASE_STREAM).size(), 1u);
}

// The device controller refuses one data record in the middle of an object: that object fails
// with the refusal's status and gets no "OEND", the object written before it stays complete,
// nothing is reported complete after it, and every record the medium took reads back in the
// order it was sent. A clean pass first counts the records the first object's data takes.
TEST_F(MediumTest, ARefusedDataRecordFailsItsObjectWithNothingOnTheMediumLostOrReordered) {
  constexpr uint32_t kRefused = 4443;
  NewPass(0);
  const SVC_GUID before = File(80, "before", "the bytes written whole before the refusal");
  const SVC_GUID refused = File(81, "refused", Big(size_t{4} << 20, 21));
  File(82, "after", "the bytes of the object behind it");
  ASSERT_NO_FATAL_FAILURE(Backup());
  std::vector<Written> clean = WrittenRecords();
  ASSERT_GE(clean.size(), 2u);
  // The first object's end, and the data records before it.
  size_t firstEnd = 0;
  uint64_t beforeData = 0;
  for (; firstEnd < clean.size() && clean[firstEnd].header.tag != ODS_RECORD_OEND; ++firstEnd) {
    if (clean[firstEnd].header.cmpSize != 0) ++beforeData;
  }
  ASSERT_LT(firstEnd + 4, clean.size());
  ASSERT_NO_FATAL_FAILURE(Restart());

  NewPass(0);
  File(80, "before", "the bytes written whole before the refusal");
  File(81, "refused", Big(size_t{4} << 20, 21));
  File(82, "after", "the bytes of the object behind it");
  fault_points::Guard faults;
  // The refused object's attribute block and first data record go through, its second refused.
  faults.FailNth(kDcsDataRecordFault, beforeData + 3, kRefused);
  ASSERT_NO_FATAL_FAILURE(Backup());

  const std::vector<Signal> stopped = world_.SignalsOf(ODS_SIG_STREAM_STOP);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(bytes::GetU32(stopped[0].bytes.data() + 212), kRefused);
  const std::vector<Signal> done = world_.SignalsOf(ODS_SIG_OBJECT_COMPLETE);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(Key(done[0].record.currentObjectId), Key(before));
  const std::vector<Signal> failed = world_.SignalsOf(ODS_SIG_OBJECT_FAIL);
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(Key(failed[0].record.currentObjectId), Key(refused));
  for (const Signal& signal : failed) EXPECT_EQ(bytes::GetU32(signal.bytes.data() + 212), kRefused);

  // What the medium took: the clean pass's records up to the refused one, in order, and nothing
  // after it: no end of the refused object, no "SEND".
  const std::vector<Written> written = WrittenRecords();
  const size_t kept = firstEnd + 1 + 1 + 2;  // ... OEND, the refused object's OBGN, two records
  ASSERT_EQ(written.size(), kept);
  for (size_t at = 0; at < kept; ++at) {
    SCOPED_TRACE(at);
    EXPECT_EQ(written[at].header.tag, clean[at].header.tag);
    EXPECT_EQ(written[at].header.logStrId, clean[at].header.logStrId);
    EXPECT_TRUE(written[at].data == clean[at].data);
  }
  std::vector<std::string> data;
  const std::vector<SYSDATA> read = ReadOn(written.front().position, kept, &data);
  ASSERT_EQ(read.size(), kept);
  for (size_t at = 0; at < kept; ++at) {
    SCOPED_TRACE(at);
    EXPECT_EQ(read[at].tag, written[at].header.tag);
    EXPECT_EQ(read[at].cmpSize, written[at].header.cmpSize);
    EXPECT_TRUE(data[at] == written[at].data);
  }
}

}  // namespace
