// The writers' container in a task, over the stand-in's writers, a byte stream in memory and
// catalog and stream calls that the test answers: the components document as the container's
// record (golden bytes) and every record a restore refuses before it touches a context; the
// restore's start over the selected objects; the walk of the container's selected objects and
// its wait on the kernel's held clock; and the restore selection at one backup time.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fault_points.h"
#include "kclientctx.h"
#include "ksysobjctx.h"
#include "kvsscntimp.h"
#include "ods++/kvamheader.h"
#include "sup/bytes.h"
#include "sup/semaphore.h"
#include "thread_int.h"
#include "vam_catalog.h"
#include "vam_caught_pieces.h"
#include "vam_fixture.h"
#include "vam_memory_io.h"
#include "vam_objects.h"
#include "vam_writers.h"

namespace {

using vam_memory_io::MemoryIo;
using vam_test::StatusOf;
using vam_test::WriterSection;

// Registered during static initialization, before main runs the tests. The framework owns the
// environment and deletes it, so the pointer is kept only to give the call a place to run.
[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

// The same id goes into the world's writer section, each DataObject and the fixture's
// WriterObject, so the three must change together.
constexpr char kAlphaId[] = "{AAAAAAAA-0000-0000-0000-000000000001}";
constexpr char kAlphaInstance[] = "{11111111-0000-0000-0000-000000000001}";
constexpr uint32_t kStatusCorrupt = 4055;
constexpr uint32_t kStatusUnknownBackupType = 5128;
// Start of the held clock in milliseconds. Walk tests measure from here, so a walk that waited for
// nothing leaves the clock exactly at 7,000,000.
constexpr uint64_t kStart = 7000 * 1000;

// Builds an eight-byte header, magic then count, followed by the bytes. The count is taken as
// given and not checked against the bytes, which lets a test claim 5000 bytes over a shorter text
// or leave the closing zero outside the count.
std::vector<uint8_t> Record(uint32_t magic, uint32_t count, std::string const& bytes) {
  std::vector<uint8_t> record(8);
  bytes::PutU32(record.data(), magic);
  bytes::PutU32(record.data() + 4, count);
  record.insert(record.end(), bytes.begin(), bytes.end());
  return record;
}

// An object of the container whose restore begin is counted and may fail, and whose context
// may fail to be made.
class DataObject : public vam_test::QuietObject<vam::KVssObjImp> {
 public:
  DataObject(vam::KManager* manager, vam::KSysCntImp* parent, char const* name,
             std::vector<std::string>* begun)
      : QuietObject(manager, parent, KB::KString(name),
                    KB::KWinUtil::KWinGuid(KB::KString(kAlphaId)), "TestObject"),
        m_begun(begun) {}
  // The name is noted before the failure is raised, so a begin that fails still shows in the list.
  // A null context adds a suffix to the name, which makes a plain comparison of names fail as
  // well.
  void RestoreBegin(vam::KSysObjCtx* context) override {
    m_begun->push_back(std::string(GetName()) + (context != nullptr ? "" : " without context"));
    if (failBegin != SVC_OK) vam::Raise(vam::kTraceVamExc, failBegin, __LINE__, "test", "Begin");
  }
  // Raises before the base class makes the context, so a failing object ends up with none while
  // the objects handled before it keep theirs.
  std::unique_ptr<vam::KSysObjCtx> CreateObjectCtx(vam::KClientCtx* client,
                                                   _tagODSTSK* task) override {
    if (failContext != SVC_OK) vam::Raise(vam::kTraceVamExc, failContext, __LINE__, "test", "Ctx");
    return KVssObjImp::CreateObjectCtx(client, task);
  }

  uint32_t failBegin = SVC_OK;
  uint32_t failContext = SVC_OK;

 private:
  // Not owned. The list has to be alive whenever RestoreBegin runs.
  std::vector<std::string>* m_begun;
};

// The container whose data goes through a stream in memory that the test fills and reads.
class DataContainer : public vam::KVssCntImp {
 public:
  DataContainer(vam::KManager* manager, vam::KSysCntImp* parent, char const* name)
      : KVssCntImp(manager, parent, Entry(name)) {}
  // Each call gives a new I/O object, but all of them forward to the one stream, so a test can
  // inspect or preload the data without holding the I/O itself.
  std::unique_ptr<vam::KVamIo> MakeDataIo(_tagODSOBJECT* object) override {
    auto io = std::make_unique<Io>(this);
    io->Init(object, 0);
    return io;
  }
  // The manager shares the caught pieces with the container, so they can still be read once the
  // manager is gone. The refusal is handed over here, which means a test has to set it before it
  // calls the container.
  std::unique_ptr<vam::KPiecesHeaderManager> MakePiecesHeaderManager() override {
    auto made = std::make_unique<vam_caught_pieces::CaughtManager>(pieces);
    made->refuse = refusePieces;
    ++piecesManagers;
    return made;
  }
  // The reference is taken before the pointer is moved. Moving hands over ownership without moving
  // the object, so the reference stays valid for as long as the container keeps the object.
  DataObject& Add(char const* name, std::vector<std::string>* begun) {
    auto object = std::make_unique<DataObject>(GetManager(), this, name, begun);
    DataObject& kept = *object;
    AddSysObject(std::move(object));
    return kept;
  }

  // Holds the bytes of both directions: a backup test compares them afterwards, a restore test
  // fills them before ObjectPutData. Its failure settings work the same way and are set before the
  // call.
  MemoryIo stream;
  std::shared_ptr<vam_caught_pieces::Caught> pieces = std::make_shared<vam_caught_pieces::Caught>();
  // Empty unless a test sets it; raising from it makes the handover of that piece fail.
  std::function<void(vam_caught_pieces::Piece const&)> refusePieces;
  int piecesManagers = 0;

 private:
  // Reads and writes go to the container's one stream, which outlives each I/O.
  class Io : public vam::KVamIo {
   public:
    explicit Io(DataContainer* owner) : m_owner(owner) {}
    // Forwarded to the shared stream so that its record of where the attributes went, and its
    // status for a failing attribute write, cover this I/O too.
    uint32_t PutAttributes() override {
      return static_cast<vam::KVamIo&>(m_owner->stream).PutAttributes();
    }

   protected:
    void WriteObject(uint32_t size, void const* data) override {
      m_owner->stream.Write(size, data);
    }
    void ReadObject(uint32_t size, void* buffer) override { m_owner->stream.Read(size, buffer); }

   private:
    // Not owned; the container has to outlive the I/O objects it makes.
    DataContainer* m_owner;
  };

  // The name given here is what the node later answers from GetName, and ReadRecord looks the
  // catalog record up by it. A container that a walk test uses must therefore be called "Writers".
  static vam::ContainerEntry Entry(char const* name) {
    vam::ContainerEntry entry;
    entry.name = name;
    entry.className = "KVssCntImp";
    return entry;
  }
};

class VssCntTest : public VamTest {
 protected:
  // One volume and one writer with a single component. That component is what Backup adds to the
  // document, so changing it changes the document in the tests that do not override this.
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
            {"vss", WriterSection(kAlphaInstance, kAlphaId, "Alpha Writer") +
                        "[component]\ntype=1\nname=Db\ncaption=Database\n"}};
  }
  // A fatal assertion in the base SetUp only returns from that function, so the check is needed to
  // stop here as well. The manager comes first because initializing it produces the root, and the
  // container is built from both.
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    manager_->Initialize();
    ASSERT_NE(vam_test::MadeRoot(), nullptr);
    container_ = std::make_unique<DataContainer>(manager_.get(), vam_test::MadeRoot(), "Writers");
    writer_ = std::make_unique<vam_test::WriterObject>(kAlphaId);
  }
  // The client contexts go first because their object contexts refer to the container's objects,
  // and the container goes before the manager it points to. Clearing the root keeps the next
  // SetUp's null check from passing on a root that no longer exists.
  void TearDown() override {
    clients_.clear();
    writer_.reset();
    container_.reset();
    manager_.reset();
    vam_test::MadeRoot() = nullptr;
    VamTest::TearDown();
  }

  // The contexts live in the fixture until TearDown or an explicit clear. They are held by
  // pointer, so references returned earlier stay valid when the vector grows; after a clear they
  // are all dangling.
  vam::KClientCtx& Client() {
    clients_.push_back(std::make_unique<vam::KClientCtx>(manager_.get(), 0));
    return *clients_.back();
  }

  // A backup of the writer's object, its component added and succeeded.
  vam::KClientCtx& Backup() {
    // Marking each component as succeeded follows adding it, and both steps go through the same
    // client context, which then holds the state that the saved document is made from.
    vam::KClientCtx& backup = Client();
    backup.InitializeForBackup({writer_.get()});
    for (auto const& each : backup.GetWriters()) {
      for (vam::KComponentRef const& component : each->GetComponents()) {
        backup.AddComponent(each.get(), component);
        backup.SetBackupSucceededOrFailed(each.get(), component, true);
      }
    }
    return backup;
  }
  // The document that backup saves.
  KB::KString Document() { return Backup().SaveBackupComponentsDocument(); }

  std::unique_ptr<vam::KManager> manager_;
  std::unique_ptr<DataContainer> container_;
  std::unique_ptr<vam_test::WriterObject> writer_;
  std::vector<std::unique_ptr<vam::KClientCtx>> clients_;
};

// ---- The document record ----

TEST_F(VssCntTest, TheBackupWritesTheAttributesThenTheDocumentRecord) {
  // Uses its own client instead of Backup, so no component is added: the record's form does not
  // depend on what the document contains.
  vam::KClientCtx& backup = Client();
  vam_test::WriterObject writer(kAlphaId);
  backup.InitializeForBackup({&writer});
  _tagODSOBJECT record{};
  container_->ObjectGetData(&record, &backup);
  const std::string document = static_cast<char const*>(backup.GetBackupComponentsDocument());
  ASSERT_FALSE(document.empty());
  // The magic is spelled out byte by byte, low byte first, instead of using the container's
  // constant. A change of that constant would otherwise pass unseen although it makes stored
  // backups unreadable.
  std::vector<uint8_t> expected = {0xCE, 0xAF, 0x0F, 0x00, 0, 0, 0, 0};
  // The count covers the text and its closing zero, hence one more than the string's length. It
  // does not cover the eight header bytes.
  bytes::PutU32(expected.data() + 4, static_cast<uint32_t>(document.size() + 1));
  expected.insert(expected.end(), document.begin(), document.end());
  expected.push_back(0);
  EXPECT_EQ(container_->stream.stream, expected);
  EXPECT_EQ(container_->stream.attributesAt, 0) << "the attributes go first";
}

// The world's component is named so that a backup of it saves a document of 1,000 bytes.
class ThousandByteDocumentTest : public VssCntTest {
 protected:
  // Tuned together with the ids, the writer's name and the document's own markup. A change to one
  // of these moves the total away from 1,000, and the length assertion in the test then stops it
  // before the byte checks; this number has to be adjusted.
  static constexpr size_t kNameBytes = 620;
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
            {"vss", WriterSection(kAlphaInstance, kAlphaId, "Alpha Writer") +
                        "[component]\ntype=1\nname=" + std::string(kNameBytes, 'n') + "\n"}};
  }
};

TEST_F(ThousandByteDocumentTest, AThousandByteDocumentIsARecordOfOneThousandAndNineBytes) {
  vam::KClientCtx& backup = Backup();
  _tagODSOBJECT record{};
  container_->ObjectGetData(&record, &backup);
  const std::string document = static_cast<char const*>(backup.GetBackupComponentsDocument());
  ASSERT_EQ(document.size(), 1000u) << "the world's document changed its length";
  std::vector<uint8_t> const& written = container_->stream.stream;
  // 8 bytes of header, 1,000 of text and 1 closing zero make 1,009.
  ASSERT_EQ(written.size(), 1009u);
  // The count is 1,001, which is 0x3E9 and is stored low byte first as E9 03 00 00.
  EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + 8),
            (std::vector<uint8_t>{0xCE, 0xAF, 0x0F, 0x00, 0xE9, 0x03, 0x00, 0x00}));
  EXPECT_EQ(std::string(written.begin() + 8, written.end() - 1), document);
  EXPECT_EQ(written.back(), 0);
  // The same record read back by a restore gives the restore that document.
  std::vector<std::string> begun;
  // A second container, so the restore starts from an empty stream and its read position begins at
  // zero instead of continuing from the backup's writes.
  DataContainer restored(manager_.get(), vam_test::MadeRoot(), "Writers");
  DataObject& object = restored.Add("Alpha", &begun);
  vam::KClientCtx& restore = Client();
  restore.InitializeForRestore_Stage1({&object});
  restored.stream.stream = written;
  _tagODSOBJECT read{};
  EXPECT_EQ(StatusOf([&] { restored.ObjectPutData(&read, &restore); }), uint32_t{SVC_OK});
  EXPECT_EQ(std::string(static_cast<char const*>(restore.GetBackupComponentsDocument())), document);
  // The read position ends at the record's last byte, so the closing zero was consumed too and
  // nothing is left over for a later read.
  EXPECT_EQ(restored.stream.readAt, written.size());
  EXPECT_EQ(begun, std::vector<std::string>{"Alpha"});
  restore.PostRestore();
  // The client contexts go before the restored container: their contexts hold its objects.
  clients_.clear();
}

// A context given neither initialization serves as the listing. The two kinds that are not backups
// must leave the record exactly as it was.
TEST_F(VssCntTest, TheBackupOpenWritesTheOpenWordsOnlyForABackup) {
  struct Row {
    char const* kind;
    bool written;
  } const rows[] = {{"backup", true}, {"restore", false}, {"listing", false}};
  for (Row const& row : rows) {
    SCOPED_TRACE(row.kind);
    vam::KClientCtx& client = Client();
    vam_test::WriterObject writer(kAlphaId);
    if (std::string(row.kind) == "backup") client.InitializeForBackup({&writer});
    if (std::string(row.kind) == "restore") client.InitializeForRestore_Stage1({&writer});
    _tagODSOBJECT record{};
    // A filler that differs from the three values a backup writes: 0, 16 and 1. Without it,
    // value20 set to 0 could not be told from a field that was never written.
    record.value20 = record.value45 = record.value44 = 0xEE;
    container_->ObjectOpen(&record, &client);
    container_->ObjectClose(&record, &client);
    if (row.written) {
      EXPECT_EQ(record.value20, 0u);
      EXPECT_EQ(record.value45, 16u);
      EXPECT_EQ(record.value44, 1u);
    } else {
      EXPECT_EQ(record.value20, 0xEEu);
      EXPECT_EQ(record.value45, 0xEEu);
      EXPECT_EQ(record.value44, 0xEEu);
    }
  }
}

TEST_F(VssCntTest, APiecesBackupSendsTheDocumentAloneAsPieces) {
  vam::KClientCtx& backup = Client();
  vam_test::WriterObject writer(kAlphaId);
  backup.InitializeForBackup({&writer});
  _tagODSOBJECT record{};
  // This flag alone turns ObjectGetData from the byte stream to the pieces; the rest of the set-up
  // matches the stream test.
  record.objectFlags = vam::kOpenInPieces;
  container_->ObjectGetData(&record, &backup);
  // Nothing goes to the stream: no attribute buffer, no document record.
  EXPECT_EQ(container_->stream.attributesAt, -1);
  EXPECT_TRUE(container_->stream.stream.empty());
  // One manager carries both groups, the attributes and the document.
  EXPECT_EQ(container_->piecesManagers, 1);
  namespace Pieces = ODS::VamPieces;
  const std::vector<vam_caught_pieces::Piece> pieces = container_->pieces->Taken();
  // The attribute group (empty: the record has no buffer), then the document's.
  std::vector<uint32_t> types;
  for (auto const& piece : pieces) types.push_back(piece.header.type);
  // The first three pieces are the attribute group, with no data piece because there is nothing to
  // send. The document's group starts at index 3 with its own begin, and its bytes are at index 5;
  // the checks below rely on these positions.
  ASSERT_EQ(types,
            (std::vector<uint32_t>{Pieces::DATA_BEGIN, Pieces::DATA_END, Pieces::INFO_GROUP_END,
                                   Pieces::DATA_BEGIN, Pieces::DATA_HASH, Pieces::DATA_DATA,
                                   Pieces::DATA_END, Pieces::INFO_GROUP_END}));
  EXPECT_EQ(pieces[3].header.streamType, 1u);
  const KB::KString document = backup.SaveBackupComponentsDocument();
  const vam_caught_pieces::Bytes data = pieces[5].Data();
  // The piece is as long as the string's byte size, and its last byte is the closing zero, so the
  // receiver gets the same zero-terminated text that a stream record carries after its header.
  ASSERT_EQ(data.size(), document.GetByteSize());
  EXPECT_EQ(std::string(reinterpret_cast<char const*>(data.data())),
            static_cast<char const*>(document));
  EXPECT_EQ(data.back(), 0);
}

// The run ended while the document was handed over.
constexpr uint32_t kRunEnded = 66;

TEST_F(VssCntTest, APiecesBackupThatTheClientEndsPassesTheStatusOn) {
  vam::KClientCtx& backup = Client();
  vam_test::WriterObject writer(kAlphaId);
  backup.InitializeForBackup({&writer});
  // Refuses only the data piece. The attribute group and the document's begin and hash pieces pass
  // first, so the failure comes in the middle of a group.
  container_->refusePieces = [](vam_caught_pieces::Piece const& piece) {
    if (piece.header.type == ODS::VamPieces::DATA_DATA) {
      vam::Raise(vam::kTraceVamExc, kRunEnded, __LINE__, "test", "KPiecesManager::AddHeader");
    }
  };
  _tagODSOBJECT record{};
  record.objectFlags = vam::kOpenInPieces;
  EXPECT_EQ(StatusOf([&] { container_->ObjectGetData(&record, &backup); }), kRunEnded);
  // A failed handover must not fall back to writing the document to the stream.
  EXPECT_TRUE(container_->stream.stream.empty());
}

// The first pass fails the attributes, the second the first write after them. Both must come out
// as a critical error with the status unchanged.
TEST_F(VssCntTest, AFailedAttributeOrDataWriteIsItsStatus) {
  for (bool attributes : {true, false}) {
    SCOPED_TRACE(attributes);
    vam::KClientCtx& backup = Client();
    vam_test::WriterObject writer(kAlphaId);
    backup.InitializeForBackup({&writer});
    // A new container for each pass, so the failure set for one pass cannot act in the next.
    DataContainer container(manager_.get(), vam_test::MadeRoot(), "Writers");
    if (attributes) {
      container.stream.attributeStatus = 0x70099;
    } else {
      container.stream.failNext = 0x70099;
    }
    _tagODSOBJECT record{};
    try {
      container.ObjectGetData(&record, &backup);
      ADD_FAILURE() << "no failure";
    } catch (KB::KError const& error) {
      EXPECT_EQ(error.GetCcode(), 0x70099u);
      EXPECT_EQ(static_cast<uint32_t>(error.GetMessageMask()), vam::kTraceCritical);
    }
    // Nothing may follow the failed step: a failed attribute write keeps the document from being
    // written, and a failed document write leaves no partial header behind.
    EXPECT_TRUE(container.stream.stream.empty());
  }
}

// Every record the restore refuses, refused before the restore, an object context or a restore
// begin sees it.
TEST_F(VssCntTest, ARefusedRecordTouchesNoContext) {
  // One valid document serves all the rows; each row spoils a single thing about its record or its
  // read.
  const std::string document = static_cast<char const*>(Document());
  struct Row {
    char const* name;
    // The count above 64 MiB comes with a short text, yet the result is corrupt and not the end of
    // the object, so the limit is checked before the text is read. With the count equal to the
    // text's length, the closing zero falls just outside it and the record is refused although the
    // byte is there.
    std::vector<uint8_t> bytes;
    // The status that the stream's next read fails with, or 0 to let it read what is there. It
    // hits the header, the first thing read, so the bytes of that row do not matter.
    uint32_t failNext;
    // An end of object at the very start becomes the "no data" status, while a header or text cut
    // short keeps the stream's own end status. Other read failures pass through unchanged.
    uint32_t status;
  } const rows[] = {
      {"wrong magic", Record(0x000FAFCF, uint32_t(document.size() + 1), document + '\0'), 0,
       kStatusCorrupt},
      {"count 0", Record(vam::KVssCntImp::kDocumentMagic, 0, ""), 0, kStatusCorrupt},
      {"over 64 MiB", Record(vam::KVssCntImp::kDocumentMagic, (64u << 20) + 1, document + '\0'), 0,
       kStatusCorrupt},
      {"no zero inside the count",
       Record(vam::KVssCntImp::kDocumentMagic, uint32_t(document.size()), document + '\0'), 0,
       kStatusCorrupt},
      {"the end before the header",
       {},
       vam::KVssCntImp::kStatusEndOfObject,
       vam::KVssCntImp::kStatusNoData},
      {"header cut", {0xCE, 0xFA, 0x0F}, 0, vam_memory_io::kEndOfObject},
      {"text cut", Record(vam::KVssCntImp::kDocumentMagic, 5000, document + '\0'), 0,
       vam_memory_io::kEndOfObject},
      {"header read failing", Record(vam::KVssCntImp::kDocumentMagic, 1, std::string(1, '\0')),
       0x70077, 0x70077},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> begun;
    // Container, object and client are new for each row, so a context left behind by one row
    // cannot hide or cause a failure in the next.
    DataContainer container(manager_.get(), vam_test::MadeRoot(), "Writers");
    DataObject& object = container.Add("Alpha", &begun);
    vam::KClientCtx& restore = Client();
    restore.InitializeForRestore_Stage1({&object});
    container.stream.stream = row.bytes;
    container.stream.failNext = row.failNext;
    _tagODSOBJECT record{};
    // The lock is made for each row and released at its end. It has to exist before the record
    // reaches the container, since one row has its status word changed.
    ASSERT_EQ(SvcAllocateResourceLockEx("vsscntdata test", &record.lockHandle, &record.lock),
              SVC_OK);
    // A value that the container does not write, so an untouched status word can be told from one
    // that was set.
    record.completion = 0xAB;
    try {
      container.ObjectPutData(&record, &restore);
      ADD_FAILURE() << "accepted";
    } catch (KB::KError const& error) {
      EXPECT_EQ(error.GetCcode(), row.status);
      EXPECT_EQ(static_cast<uint32_t>(error.GetMessageMask()), vam::kTraceCritical);
    }
    // Only the end before the header says so in the object's status word.
    EXPECT_EQ(record.completion, row.status == vam::KVssCntImp::kStatusNoData
                                     ? vam::KVssCntImp::kStatusNoData
                                     : 0xABu);
    EXPECT_TRUE(begun.empty());
    // Asking for the context is itself the check: it raises "not found" when none was made for the
    // object.
    EXPECT_EQ(StatusOf([&] { restore.GetSysObjectCtx(&object); }), uint32_t{SVC_NOT_FOUND});
    EXPECT_TRUE(restore.GetBackupComponentsDocument().IsEmpty());
    // Together with the empty document, this shows that the refusal came before the client context
    // changed state.
    EXPECT_FALSE(restore.IsPreRestoreDone());
    EXPECT_EQ(SvcReleaseResourceLockEx(record.lockHandle, &record.lock), SVC_OK);
  }
}

TEST_F(VssCntTest, TheRecordStartsTheRestoreOfEverySelectedObject) {
  const KB::KString document = Document();
  const std::string text = static_cast<char const*>(document);
  // The text may end before the count does: what follows its zero byte is not read as text.
  struct Row {
    // The second row counts the text plus four zeros. The text ends at the first zero, so the
    // document compared below is the same as in the exact row.
    char const* name;
    std::vector<uint8_t> bytes;
  } const rows[] = {
      {"exact", Record(vam::KVssCntImp::kDocumentMagic, uint32_t(text.size() + 1), text + '\0')},
      {"zeros after the text", Record(vam::KVssCntImp::kDocumentMagic, uint32_t(text.size() + 4),
                                      text + std::string(4, '\0'))},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> begun;
    DataContainer container(manager_.get(), vam_test::MadeRoot(), "Writers");
    DataObject& first = container.Add("First", &begun);
    DataObject& second = container.Add("Second", &begun);
    // The object that comes first is the failing one, so the second object's begin proves that the
    // loop goes on after a failure.
    first.failBegin = 0x70055;
    vam::KClientCtx& restore = Client();
    restore.InitializeForRestore_Stage1({&first, &second});
    container.stream.stream = row.bytes;
    _tagODSOBJECT record{};
    // A begin that fails does not fail the call: the error is kept for that object and the
    // container's own restore still succeeds.
    EXPECT_EQ(StatusOf([&] { container.ObjectPutData(&record, &restore); }), uint32_t{SVC_OK});
    EXPECT_EQ(restore.GetBackupComponentsDocument(), document);
    // The first one's failure stays in its context; the second begins all the same.
    EXPECT_EQ(begun, (std::vector<std::string>{"First", "Second"}));
    EXPECT_EQ(restore.GetSysObjectCtx(&first)->GetPendingError().GetCcode(), 0x70055u);
    EXPECT_FALSE(restore.GetSysObjectCtx(&second)->IsErrorSet());
    EXPECT_TRUE(restore.IsPreRestoreDone());
    restore.PostRestore();
    // The row's client context goes before its container: its contexts hold the objects.
    clients_.clear();
  }
}

TEST_F(VssCntTest, AFailureAfterTheContextsAreMadeIsGivenToEachThatHoldsNone) {
  const std::string text = static_cast<char const*>(Document());
  std::vector<std::string> begun;
  DataObject& first = container_->Add("First", &begun);
  DataObject& second = container_->Add("Second", &begun);
  DataObject& third = container_->Add("Third", &begun);
  // The failing object comes last, so two contexts already exist when the third cannot be made.
  third.failContext = 0x70066;
  vam::KClientCtx& restore = Client();
  restore.InitializeForRestore_Stage1({&first, &second, &third});
  container_->stream.stream =
      Record(vam::KVssCntImp::kDocumentMagic, uint32_t(text.size() + 1), text + '\0');
  _tagODSOBJECT record{};
  EXPECT_EQ(StatusOf([&] { container_->ObjectPutData(&record, &restore); }), 0x70066u);
  // Contexts are made for all the selected objects before the first begin. If making and beginning
  // alternated, "First" would be in this list.
  EXPECT_TRUE(begun.empty());
  for (DataObject* object : {&first, &second}) {
    // The same status is raised to the caller and left pending in both contexts, so the objects'
    // own restores can learn why they never began.
    EXPECT_EQ(restore.GetSysObjectCtx(object)->GetPendingError().GetCcode(), 0x70066u);
  }
  EXPECT_FALSE(restore.IsPreRestoreDone());
}

TEST_F(VssCntTest, ALargestRecordOfSixtyFourMebibytesIsRead) {
  const std::string text = static_cast<char const*>(Document());
  std::vector<std::string> begun;
  DataObject& object = container_->Add("Alpha", &begun);
  vam::KClientCtx& restore = Client();
  restore.InitializeForRestore_Stage1({&object});
  std::string body = text;
  // Fills the text up with zeros to exactly the limit. The limit itself is accepted; one byte more
  // is refused, as the row "over 64 MiB" of the refused records shows.
  body.resize(vam::KVssCntImp::kLargestDocument, '\0');
  container_->stream.stream =
      Record(vam::KVssCntImp::kDocumentMagic, vam::KVssCntImp::kLargestDocument, body);
  _tagODSOBJECT record{};
  EXPECT_EQ(StatusOf([&] { container_->ObjectPutData(&record, &restore); }), uint32_t{SVC_OK});
  EXPECT_EQ(std::string(static_cast<char const*>(restore.GetBackupComponentsDocument())), text);
  EXPECT_EQ(begun, std::vector<std::string>{"Alpha"});
  restore.PostRestore();
}

// ---- The walk and the restore selection, over the test's catalog and stream ----

// The catalog's records by node name, what the walk submitted, its order and pending signals,
// and what the restore selection selected and deselected.
struct Catalog {
  std::map<std::string, _tagDTBOBJECT> records;
  // Given back whole by ListChildren, whatever the parent; only the restore selection tests fill
  // it.
  std::vector<_tagDTBOBJECT> children;
  _tagODSTSK* task = nullptr;
  // The object the walk names next, by the name in its record and its path's first word.
  std::string current;
  uint32_t pathMark = 0;
  // Names in the order of submission. A submission that fails is not added.
  std::vector<std::string> submitted;
  // Each switch of order enforcement as passed: 1 turns it on, 0 off. An empty list means that the
  // walk ended before it got that far.
  std::vector<uint32_t> order;
  uint32_t pending = 0;
  // These statuses are what the test's calls answer with. SVC_OK lets a call do its work; another
  // value makes that one step fail.
  uint32_t submitStatus = SVC_OK;
  uint32_t pathStatus = SVC_OK;
  uint32_t listStatus = SVC_OK;
  uint32_t selectStatus = SVC_OK;
  uint32_t deselectStatus = SVC_OK;
  std::vector<std::pair<uint32_t, uint32_t>> selected;  // object id word, time
  std::vector<std::string> deselected;
  // The clock and the walk's waits; in the wait given the test acts instead of the clock.
  std::atomic<uint64_t> now{kStart};
  uint32_t waits = 0;
  // Counted from 1, because the wait counter is raised before it is compared. The default 0
  // therefore never matches and the clock moves in each wait.
  uint32_t actAtWait = 0;
  std::function<void()> act;
  // What the stream's pending signal does, after counting.
  std::function<void()> onPending;
};

// The container calls have no context argument, so they reach the test's state through this
// pointer. It is set before the calls are installed and cleared after they are taken out.
Catalog* gCatalog = nullptr;

// Looks the name up without creating an entry, so a record that a test erased is reported as not
// found.
uint32_t ReadRecord(_tagODSTSK*, vam::KSysImpBase const& node, _tagDTBOBJECT* record) {
  const auto found = gCatalog->records.find(static_cast<char const*>(node.GetName()));
  if (found == gCatalog->records.end()) return SVC_NOT_FOUND;
  *record = found->second;
  return SVC_OK;
}
// Puts the record's id into the path's count as a mark. Object "A" with id 11 gets a path with
// count 11, and Submit compares that with the record of the object named last.
uint32_t GetPath(_tagODSTSK*, _tagDTBOBJECT const& record, uint32_t stopClass, uint32_t size,
                 _tagDTBPATH* path) {
  EXPECT_EQ(stopClass, 0x180u);
  EXPECT_EQ(size, sizeof(_tagDTBPATH));
  if (gCatalog->pathStatus != SVC_OK) return gCatalog->pathStatus;
  path->count = record.objectId.data[0];
  return SVC_OK;
}
// Checks that the parent is the container's own record before it answers, so a listing of the
// wrong node fails the test.
uint32_t ListChildren(_tagODSTSK*, _tagDTBOBJECT const& parent, uint32_t flags,
                      std::vector<_tagDTBOBJECT>* children) {
  EXPECT_EQ(flags, 0x2000u);
  EXPECT_EQ(parent.objectId.data[0], gCatalog->records["Writers"].objectId.data[0]);
  if (gCatalog->listStatus != SVC_OK) return gCatalog->listStatus;
  *children = gCatalog->children;
  return SVC_OK;
}
// Notes the id and time before returning the status, so an attempt that fails is noted too.
uint32_t Select(_tagODSTSK*, SVC_GUID const& id, uint32_t time) {
  gCatalog->selected.emplace_back(id.data[0], time);
  return gCatalog->selectStatus;
}
// Notes the name even when it then fails. The count in the failure test is therefore the number of
// attempts, not of successes.
uint32_t Deselect(_tagODSTSK*, _tagDTBOBJECT const& record) {
  gCatalog->deselected.emplace_back(record.name);
  return gCatalog->deselectStatus;
}
// The walk tests pass a null stream, so the task comes from the catalog, not from the argument.
uint32_t WalkTask(ODS_BACKUP_STREAM*, _tagODSTSK** task) {
  *task = gCatalog->task;
  return SVC_OK;
}
// Keeps the name and path mark for Submit, which gets no object of its own and has to rely on this
// call coming first.
void SetWalkObject(ODS_BACKUP_STREAM*, _tagDTBOBJECT const& record, _tagDTBPATH const& path) {
  gCatalog->current = record.name;
  gCatalog->pathMark = path.count;
}
uint32_t SetOrder(ODS_BACKUP_STREAM*, uint32_t on) {
  gCatalog->order.push_back(on);
  return SVC_OK;
}
uint32_t Submit(ODS_BACKUP_STREAM*) {
  if (gCatalog->submitStatus != SVC_OK) return gCatalog->submitStatus;
  // The path the walk resolved is the record's own.
  EXPECT_EQ(gCatalog->pathMark, gCatalog->records[gCatalog->current].objectId.data[0]);
  gCatalog->submitted.push_back(gCatalog->current);
  return SVC_OK;
}
// Counts first, so the callback sees the number of the signal it is in and can act on the third
// one, for example.
uint32_t Pending(ODS_BACKUP_STREAM*) {
  ++gCatalog->pending;
  if (gCatalog->onPending) gCatalog->onPending();
  return SVC_OK;
}

// Filled by position, so this order must match the order of the fields in VssContainerCalls.
constexpr vam::VssContainerCalls kCalls = {ReadRecord, GetPath,  ListChildren,  Select,
                                           Deselect,   WalkTask, SetWalkObject, SetOrder,
                                           Submit,     Pending};

uint64_t ReadClock(void* context) {
  return static_cast<Catalog*>(context)->now.load();
}

// A wait of the walk: the clock moves on by what is left of it, except in the wait where the
// test acts and leaves the wait to the event it signals.
uint64_t WaitStep(void* context, uint64_t left, uint64_t, uint64_t) {
  // With 5,000 left, an ordinary wait moves the clock from 7,000,000 to 7,005,000 and so runs out
  // at once in real time. In the acting wait the clock stands still, so an end of that wait can
  // only come from what the test did.
  auto* catalog = static_cast<Catalog*>(context);
  if (++catalog->waits == catalog->actAtWait) {
    catalog->act();
    return 0;
  }
  catalog->now.fetch_add(left);
  return 1;
}

class WalkTest : public VssCntTest {
 protected:
  // The catalog pointer is set before the calls, clock and probe that use it. The client context
  // is stored under the task's handle, which is how the container finds it from the task.
  void SetUp() override {
    VssCntTest::SetUp();
    if (HasFatalFailure()) return;
    gCatalog = &catalog_;
    vam::SetVssContainerCalls(&kCalls);
    PrvSetKernelClock(ReadClock, &catalog_);
    points_.Probe(vam::kContainerWalkWaitPoint, WaitStep, &catalog_);
    task_ = NewTask();
    ASSERT_NE(task_, nullptr);
    catalog_.task = task_;
    auto client = std::make_unique<vam::KClientCtx>(manager_.get(), 0);
    // The raw pointer is taken before ownership goes to the manager. It is valid until TearDown
    // deletes the context.
    client_ = client.get();
    manager_->StoreClientCtx(task_->handle, std::move(client), nullptr);
    Catalogued("Writers", 1);
  }
  // The client context goes first, while the objects its contexts refer to still exist in the
  // container, which the base TearDown destroys. The null checks cover a SetUp that stopped early.
  // The clock and the calls are put back so that later tests do not reach this catalog.
  void TearDown() override {
    if (manager_ != nullptr && task_ != nullptr) manager_->DeleteClientCtx(task_->handle, nullptr);
    points_.Clear(vam::kContainerWalkWaitPoint);
    PrvSetKernelClock(nullptr, nullptr);
    vam::SetVssContainerCalls(nullptr);
    gCatalog = nullptr;
    VssCntTest::TearDown();
  }

  // A catalog record of that name with its flag words.
  _tagDTBOBJECT& Catalogued(char const* name, uint32_t id, uint32_t second = 0) {
    _tagDTBOBJECT& record = catalog_.records[name];
    record = {};
    record.objectId.data[0] = id;
    record.imageFlags = second;
    std::strcpy(record.name, name);
    return record;
  }
  // Objects of the container, selected in the client context in that order, each with a
  // context that has not reported.
  std::vector<DataObject*> Selected(std::vector<char const*> const& names) {
    std::vector<vam::KSysObjImp*> selected;
    std::vector<DataObject*> made;
    for (char const* name : names) {
      made.push_back(&container_->Add(name, &begun_));
      selected.push_back(made.back());
    }
    client_->InitializeForRestore_Stage1(selected);
    for (DataObject* object : made) {
      client_->StoreObjectCtx(object->CreateObjectCtx(client_, task_));
    }
    return made;
  }
  // Needs the context that Selected stored; an object without one raises "not found" here.
  void Report(DataObject* object) { client_->GetSysObjectCtx(object)->ReportComplete(); }
  // The stream is null because the test's calls do not use it.
  uint32_t Walk() {
    return StatusOf([&] { container_->ObjectWalker(nullptr); });
  }

  Catalog catalog_;
  fault_points::Guard points_;
  _tagODSTSK* task_ = nullptr;
  vam::KClientCtx* client_ = nullptr;
  std::vector<std::string> begun_;
};

TEST_F(WalkTest, TheContainerFollowsItsObjectsUnderOrderEnforcement) {
  std::vector<DataObject*> objects = Selected({"A", "B"});
  Catalogued("A", 11);
  Catalogued("B", 12);
  // Both objects report before the walk starts, so it finds nothing pending and has no reason to
  // wait.
  for (DataObject* object : objects) Report(object);
  EXPECT_EQ(Walk(), uint32_t{SVC_OK});
  EXPECT_EQ(catalog_.submitted, (std::vector<std::string>{"A", "B", "Writers"}));
  // Enforcement goes on once and off once for the whole walk, not for each object.
  EXPECT_EQ(catalog_.order, (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(catalog_.pending, 0u);
  EXPECT_EQ(catalog_.now.load(), kStart) << "nothing was waited for";
}

TEST_F(WalkTest, AnObjectMarkedInItsRecordIsCountedButNotSubmitted) {
  std::vector<DataObject*> objects = Selected({"A", "B"});
  Catalogued("A", 11, vam::KVssCntImp::kRecordNotSubmitted);
  Catalogued("B", 12);
  // Only "B" has reported when the walk starts, so the marked object "A" alone keeps it waiting.
  Report(objects[1]);
  // The walk waits for the marked object too: the stream's pending signal lets it report.
  catalog_.onPending = [&] { Report(objects[0]); };
  EXPECT_EQ(Walk(), uint32_t{SVC_OK});
  EXPECT_EQ(catalog_.submitted, (std::vector<std::string>{"B", "Writers"}));
  // One signal means that exactly one full wait ran out before "A" reported. Without a wait for
  // marked objects this would be 0.
  EXPECT_EQ(catalog_.pending, 1u);
}

TEST_F(WalkTest, AWalkedContainerSubmitsNothing) {
  // The object never reports, so this walk ends only because the container's mark is seen before
  // the waiting.
  Selected({"A"});
  Catalogued("A", 11);
  Catalogued("Writers", 1, vam::KVssCntImp::kRecordWalked);
  EXPECT_EQ(Walk(), uint32_t{SVC_OK});
  EXPECT_TRUE(catalog_.submitted.empty());
  EXPECT_TRUE(catalog_.order.empty());
}

TEST_F(WalkTest, WithoutSelectedObjectsOfItsOwnNotEvenTheContainerIsSubmitted) {
  // The selected object belongs to another container.
  DataContainer other(manager_.get(), vam_test::MadeRoot(), "Other");
  DataObject& elsewhere = other.Add("Elsewhere", &begun_);
  // An object of the right container that is not selected must not count either; it has no catalog
  // record.
  container_->Add("Unselected", &begun_);
  Catalogued("Elsewhere", 21);
  client_->InitializeForRestore_Stage1({&elsewhere});
  EXPECT_EQ(Walk(), uint32_t{SVC_OK});
  EXPECT_TRUE(catalog_.submitted.empty());
  // Enforcement is still switched on and off, so unlike a walked container this walk runs through
  // to its end with nothing to submit.
  EXPECT_EQ(catalog_.order, (std::vector<uint32_t>{1, 0}));
}

TEST_F(WalkTest, AContainerWithoutACatalogRecordEndsItsWalkSilently) {
  Selected({"A"});
  Catalogued("A", 11);
  // Takes back the record that SetUp entered, so the very first lookup fails. Enforcement is never
  // switched on, and the missing record is not an error.
  catalog_.records.erase("Writers");
  EXPECT_EQ(Walk(), uint32_t{SVC_OK});
  EXPECT_TRUE(catalog_.submitted.empty());
  EXPECT_TRUE(catalog_.order.empty());
}

TEST_F(WalkTest, EachWaitOfFiveSecondsTellsTheStreamObjectsArePending) {
  std::vector<DataObject*> objects = Selected({"A"});
  Catalogued("A", 11);
  // The object reports from inside the third signal. Three waits of 5,000 ms have run out by then,
  // so the clock ends at 7,015,000.
  uint32_t pendingAtReport = 3;
  catalog_.onPending = [&] {
    if (catalog_.pending == pendingAtReport) Report(objects[0]);
  };
  EXPECT_EQ(Walk(), uint32_t{SVC_OK});
  EXPECT_EQ(catalog_.pending, 3u);
  EXPECT_EQ(catalog_.now.load(), kStart + 3 * 5000);
  // Three rounds of waiting do not submit the object again.
  EXPECT_EQ(catalog_.submitted, (std::vector<std::string>{"A", "Writers"}));
}

TEST_F(WalkTest, AnObjectReportingWakesTheWaitAtOnce) {
  std::vector<DataObject*> objects = Selected({"A"});
  Catalogued("A", 11);
  catalog_.actAtWait = 1;
  // Reports while the walk is inside its first wait. The event has to end that wait, since the
  // clock does not move in it; no signal is sent and no time passes.
  catalog_.act = [&] { Report(objects[0]); };
  EXPECT_EQ(Walk(), uint32_t{SVC_OK});
  EXPECT_EQ(catalog_.pending, 0u);
  EXPECT_EQ(catalog_.now.load(), kStart);
  EXPECT_EQ(catalog_.submitted, (std::vector<std::string>{"A", "Writers"}));
}

TEST_F(WalkTest, ACancelInTheWaitEndsTheWalkSilentlyAtOnce) {
  Selected({"A"});
  Catalogued("A", 11);
  // The first wait runs out normally, which gives one signal and 5,000 ms; the cancel comes during
  // the second.
  catalog_.actAtWait = 2;
  catalog_.act = [&] { client_->SetCancelled(); };
  EXPECT_EQ(Walk(), uint32_t{SVC_OK});
  EXPECT_TRUE(client_->IsCancelled());
  EXPECT_EQ(catalog_.pending, 1u) << "one wait ran out before the cancel";
  EXPECT_EQ(catalog_.now.load(), kStart + 5000);
  EXPECT_EQ(catalog_.submitted, std::vector<std::string>{"A"});
  // A cancelled walk leaves at once: it neither submits the container nor switches enforcement off
  // again.
  EXPECT_EQ(catalog_.order, std::vector<uint32_t>{1});
}

TEST_F(WalkTest, AFailedPathOrSubmissionIsCritical) {
  struct Row {
    char const* name;
    // A pointer to a member lets each row choose which one of the catalog's calls fails.
    uint32_t Catalog::*status;
  } const rows[] = {{"path", &Catalog::pathStatus}, {"submission", &Catalog::submitStatus}};
  Selected({"A"});
  Catalogued("A", 11);
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    // Both are reset first, so the failure of the row before does not carry over and hide which
    // step failed.
    catalog_.pathStatus = catalog_.submitStatus = SVC_OK;
    catalog_.*row.status = 0x70044;
    try {
      container_->ObjectWalker(nullptr);
      ADD_FAILURE() << "no failure";
    } catch (KB::KError const& error) {
      EXPECT_EQ(error.GetCcode(), 0x70044u);
      EXPECT_EQ(static_cast<uint32_t>(error.GetMessageMask()), vam::kTraceCritical);
    }
  }
  EXPECT_TRUE(catalog_.submitted.empty());
}

// ---- Restore selection ----

_tagDTBOBJECT Child(char const* name, uint32_t id, uint32_t flags, uint32_t time) {
  _tagDTBOBJECT record{};
  record.objectId.data[0] = id;
  record.flags = flags;
  record.selectedInsTime = time;
  std::strcpy(record.name, name);
  return record;
}

// The bit in a record's flags that marks it as selected.
constexpr uint32_t kSelected = 0x4000000;
// Marks a child that is itself a container. Such a child is passed over even when it is selected.
constexpr uint32_t kContainer = 0x20;

class SelectionTest : public WalkTest {
 protected:
  void SetUp() override {
    WalkTest::SetUp();
    if (HasFatalFailure()) return;
    // The container has an object, so it is listed.
    container_->Add("A", &begun_);
  }
  uint32_t Select() {
    return StatusOf([&] { container_->RestoreSelection(task_); });
  }
};

TEST_F(SelectionTest, TheContainerIsSelectedAtItsChildrensTimeAndTheOthersDeselected) {
  struct Row {
    char const* name;
    // The times meet in listing order. A time of 0 seen first gives way to 777, but 0 after 777 is
    // a conflict, just as 778 after 777 is.
    uint32_t firstTime, secondTime;
    uint32_t status;
    uint32_t time;
  } const rows[] = {
      {"0 then T", 0, 777, SVC_OK, 777},
      {"T then T", 777, 777, SVC_OK, 777},
      {"T then 0", 777, 0, vam::KVssCntImp::kStatusSelectionTimes, 0},
      {"T then U", 777, 778, vam::KVssCntImp::kStatusSelectionTimes, 0},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    catalog_.selected.clear();
    catalog_.deselected.clear();
    // The inner container is selected with time 999, which would clash with 777 if it were
    // counted. "Off" is the only plain object that is not selected, so it alone is deselected.
    catalog_.children = {Child("One", 31, kSelected, row.firstTime), Child("Off", 32, 0, 0),
                         Child("Two", 33, kSelected, row.secondTime),
                         Child("Inner", 34, kSelected | kContainer, 999)};
    EXPECT_EQ(Select(), row.status);
    if (row.status == SVC_OK) {
      EXPECT_EQ(catalog_.selected, (std::vector<std::pair<uint32_t, uint32_t>>{{1, row.time}}));
      EXPECT_EQ(catalog_.deselected, std::vector<std::string>{"Off"});
    } else {
      // A conflict is found before the catalog is changed, so a refused selection leaves neither a
      // selected container nor deselected objects.
      EXPECT_TRUE(catalog_.selected.empty());
      EXPECT_TRUE(catalog_.deselected.empty());
    }
  }
}

TEST_F(SelectionTest, WithoutASelectedObjectNothingIsSelectedOrDeselected) {
  // The only selected child is a container, which does not count, so the container is not
  // selected. "Off" is then left alone too: deselecting happens only along with a selection.
  catalog_.children = {Child("Off", 32, 0, 0), Child("Inner", 34, kSelected | kContainer, 999)};
  EXPECT_EQ(Select(), uint32_t{SVC_OK});
  EXPECT_TRUE(catalog_.selected.empty());
  EXPECT_TRUE(catalog_.deselected.empty());
}

TEST_F(SelectionTest, FailuresOfTheSelectionSteps) {
  struct Row {
    char const* name;
    uint32_t Catalog::*status;
    // A failed select is replaced by the container's own status, while failures of the listing and
    // of a deselect keep theirs.
    uint32_t expected;
    // A failed select gives 0, so selecting comes before deselecting. A failed deselect gives 1:
    // "Off" was tried and "Off2" was not reached.
    size_t deselected;
  } const rows[] = {
      {"select", &Catalog::selectStatus, vam::KVssCntImp::kStatusSelectFailed, 0},
      {"deselect", &Catalog::deselectStatus, 0x70033, 1},
      {"children", &Catalog::listStatus, 0x70033, 0},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    catalog_.selectStatus = catalog_.deselectStatus = catalog_.listStatus = SVC_OK;
    catalog_.*row.status = 0x70033;
    catalog_.deselected.clear();
    catalog_.children = {Child("One", 31, kSelected, 5), Child("Off", 32, 0, 0),
                         Child("Off2", 35, 0, 0)};
    try {
      container_->RestoreSelection(task_);
      ADD_FAILURE() << "no failure";
    } catch (KB::KError const& error) {
      EXPECT_EQ(error.GetCcode(), row.expected);
      EXPECT_EQ(static_cast<uint32_t>(error.GetMessageMask()), vam::kTraceCritical);
    }
    EXPECT_EQ(catalog_.deselected.size(), row.deselected);
  }
}

TEST_F(SelectionTest, AContainerWithoutItsRecordSelectsNothing) {
  catalog_.children = {Child("One", 31, kSelected, 5)};
  // A child is selected, but without a record of its own the container has nothing to select and
  // ends without an error.
  catalog_.records.erase("Writers");
  EXPECT_EQ(Select(), uint32_t{SVC_OK});
  EXPECT_TRUE(catalog_.selected.empty());
}

// A writer's container that holds no object yet (its writer's objects come from the components
// document, as after a restart) still selects its catalog record for its selected objects, so
// its document is restored ahead of them and makes their contexts.
TEST_F(WalkTest, AContainerWithoutObjectsYetSelectsItsRecordForItsSelectedChildren) {
  // Guards the premise. This test is built on WalkTest because SelectionTest would add an object
  // to the container.
  ASSERT_FALSE(container_->IsRecordAvailable());
  catalog_.children = {Child("Share", 31, kSelected, 5), Child("Off", 32, 0, 0)};
  EXPECT_EQ(StatusOf([&] { container_->RestoreSelection(task_); }), uint32_t{SVC_OK});
  EXPECT_EQ(catalog_.selected, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 5}}));
  EXPECT_EQ(catalog_.deselected, std::vector<std::string>{"Off"});
}

}  // namespace

namespace {

// The restore selection through the catalog's own calls: the catalog holds Host / Writers with
// two objects, and the task's view is the test's.
class CatalogSelectionTest : public CatalogVamTest {
 protected:
  // The catalog entries are made before the connection, and the manager and container after it.
  // The container's name and its object's name match the catalog entries "Writers" and "One".
  void SetUp() override {
    CatalogVamTest::SetUp();
    if (HasFatalFailure()) return;
    host_ = Add(root_, CNT_DRV_MACHINE, "Host");
    writers_ = Add(host_, vam::kClassContainer, "Writers");
    one_ = Add(writers_, vam::kClassObject, "One");
    off_ = Add(writers_, vam::kClassObject, "Off");
    ASSERT_NO_FATAL_FAILURE(Connect());
    {
      // The block ends the pin on the support instance before the manager is made. Its object
      // becomes "Host", the node above "Writers" in the catalog.
      PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> support(SupportInstance());
      ASSERT_EQ(support.status(), SVC_OK);
      support->objectId = host_;
    }
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    manager_->Initialize();
    container_ = std::make_unique<DataContainer>(manager_.get(), vam_test::MadeRoot(), "Writers");
    container_->Add("One", &begun_);
    task_.taskView = view_;
  }
  // The same order as in the other fixture: the container before its manager, then the root
  // cleared, and the catalog last.
  void TearDown() override {
    container_.reset();
    manager_.reset();
    vam_test::MadeRoot() = nullptr;
    CatalogVamTest::TearDown();
  }
  // Reads the record from the catalog anew on each call, so a test sees what a selection changed.
  // A failed read is reported but does not stop the test.
  _tagDTBOBJECT Read(SVC_GUID const& id) {
    _tagDTBOBJECT record{};
    EXPECT_EQ(EntGetObject(view_, &id, 0, &record), SVC_OK);
    return record;
  }

  SVC_GUID host_{}, writers_{}, one_{}, off_{};
  std::unique_ptr<vam::KManager> manager_;
  std::unique_ptr<DataContainer> container_;
  std::vector<std::string> begun_;
  _tagODSTSK task_{};
};

TEST_F(CatalogSelectionTest, TheContainerIsSelectedInTheCatalogWhenItsObjectIs) {
  // First run with nothing selected: the container's record must stay unselected, so the bit seen
  // after the second run comes from the selection of "One".
  container_->RestoreSelection(&task_);
  EXPECT_EQ(Read(writers_).flags & 0x4000000, 0u) << "nothing selected, nothing to select";
  ASSERT_EQ(EntSelectObject(view_, &one_, 1234), SVC_OK);
  ASSERT_NE(Read(one_).flags & 0x4000000, 0u);
  container_->RestoreSelection(&task_);
  // Without backup instances in this view the object's time is 0, and so is the container's.
  const _tagDTBOBJECT writers = Read(writers_);
  EXPECT_NE(writers.flags & 0x4000000, 0u);
  // Compared with the time in the object's record, not with the 1234 passed above, because the
  // catalog decides which time it stores.
  EXPECT_EQ(writers.selectedInsTime, Read(one_).selectedInsTime);
  EXPECT_EQ(Read(off_).flags & 0x4000000, 0u);
}

}  // namespace
