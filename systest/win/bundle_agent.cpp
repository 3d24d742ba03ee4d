// The bundle test agent of the Windows-build node (krwinzvb.dll, test only, never installed):
// under its machine the shadow-copy container "Bundle Test" holds the one object "Generated
// Files", whose backup writes the 2,000 files of bundle_files.h on three kernel threads through
// the bundle header manager into the object's data stream: attribute record, begin, each
// file's descriptor and data headers, end. Its restore reads the stream back header by header
// with the manager's reader and checks every header and byte against the files. Beside it the
// object "World Tree" (tree_object.h) is a system object of the shadow-copy manager over a
// folder of the world.
//
// For the test, both sides write one line per header ("TYPE STREAM SEQUENCE SIZE DIGEST", the
// digest over the whole record with its data) into the world's folder: "bundle-written.log"
// as the backup's I/O saw the bytes go out, "bundle-read.log" as the reader handed them back,
// and the restore's verdict into "bundle-check.txt".
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "bundle_files.h"
#include "frame.h"
#include "kheadermanager.h"
#include "kvamio.h"
#include "ods++/kvamheader.h"
#include "ods/classdrv.h"
#include "sup++/kerror.h"
#include "sup++/kthread.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "tree_object.h"

namespace {

namespace fs = std::filesystem;
using namespace bundle_files;
namespace Format = ODS::VamFormat;

// Serve splits the commands it gets: scan commands go to ScanStep, which lists the container and
// its two objects, and open, close, read and write go to ServeObject. A read of the generated
// object runs Backup, where three StreamWriter threads share one header manager and RecordingIo
// logs the bytes that manager puts out. A write runs Restore, which pulls records one by one and
// hands each to Check. Both directions compute the expected content from the file's index through
// the same functions, so they share no state but the object's stream. Begin must come before the
// writers start, and end after they have all stopped.
enum : uint32_t {
  CLASS_MACHINE = 0x403,
  CLASS_CONTAINER = 0x716,
  CLASS_OBJECT = 0x717,
  STATUS_BAD_CLASS = 64,
  STATUS_CORRUPT = 4055,
  CONTAINER_FLAGS = 32,
  NAME_SPACE = 5,
  LIST_ROOT = 1,
  LIST_CONTAINER = 2,
};

constexpr char kContainerName[] = "Bundle Test";
constexpr char kObjectName[] = "Generated Files";

// The position of a scan between two calls, kept in the scan head's scratch bytes. A list of 0
// means that there is nothing to list, and next counts the entries already given.
struct Scan {
  uint32_t list;
  uint32_t next;
};
// ScanStep copies the whole struct into the scratch area, so a larger Scan would write past it.
static_assert(sizeof(Scan) <= ODS_SCAN_SCRATCH_BYTES);

// Gives null for a missing or empty path and for a component that can't be had, so callers test
// for null before comparing. The name is not a copy and must not be used after the path is gone.
const char* LastName(const _tagDTBPATH* path) {
  const _tagDTBCOMP* last = nullptr;
  if (path == nullptr || path->count == 0 ||
      EntGetPathComponentPtr(path, path->count - 1, &last) != SVC_OK) {
    return nullptr;
  }
  return last->name;
}

// Clears the whole record first, so fields not set here are zero and nothing stays from the entry
// listed before. The size is split into halves: 0x100000005 becomes low 5 and high 1.
void Fill(DTBOBJECT* object, uint32_t classId, uint32_t flags, const char* name, uint64_t size) {
  std::memset(object, 0, sizeof *object);
  object->classId = classId;
  object->flags = flags;
  object->nameSpace = NAME_SPACE;
  std::snprintf(object->name, sizeof object->name, "%s", name);
  object->dataSizeLow = static_cast<uint32_t>(size);
  object->dataSizeHigh = static_cast<uint32_t>(size >> 32);
}

// Gives one entry per call in head->current, or SVC_NO_MORE. The container's class matters at the
// begin alone; later steps go by the saved Scan. Beneath "Bundle Test" the first call gives
// "Generated Files", the second the tree object and the third SVC_NO_MORE.
uint32_t ScanStep(bool begin, uint32_t container, ODS_SCAN_HEAD* head) {
  Scan scan{};
  if (!begin) {
    std::memcpy(&scan, head->scratch, sizeof scan);
  } else if (container == CLASS_MACHINE) {
    scan.list = LIST_ROOT;
  } else if (container == CLASS_CONTAINER) {
    const char* name = LastName(OdsClsGetScanPath(head));
    if (name != nullptr && std::strcmp(name, kContainerName) == 0) scan.list = LIST_CONTAINER;
  }
  uint32_t status = SVC_NO_MORE;
  // The count goes up just when the list is the root's. A second call finds next at 1, matches no
  // branch and ends the scan.
  if (scan.list == LIST_ROOT && scan.next++ == 0) {
    Fill(&head->current, CLASS_CONTAINER, CONTAINER_FLAGS, kContainerName, 0);
    status = SVC_OK;
  } else if (scan.list == LIST_CONTAINER && scan.next == 0) {
    Fill(&head->current, CLASS_OBJECT, 0, kObjectName, TotalBytes());
    ++scan.next;
    status = SVC_OK;
  } else if (scan.list == LIST_CONTAINER && scan.next == 1) {
    Fill(&head->current, CLASS_OBJECT, 0, tree_object::kName, 0);
    ++scan.next;
    status = SVC_OK;
  }
  // Saved on each path, also when nothing was found, so that a further step after the end or after
  // an unknown container again yields SVC_NO_MORE.
  std::memcpy(head->scratch, &scan, sizeof scan);
  return status;
}

// ---- The header lines ----

// The folder the test reads, the world's; none outside a test's world.
fs::path Folder() {
  const char* world = std::getenv("KR_W32SIM_WORLD");
  return world != nullptr ? fs::path(world) : fs::path();
}

// Replaces the file of an earlier run, so a log holds the lines of one run. With no world folder
// set it does nothing.
void Save(const char* name, const std::vector<std::string>& lines) {
  const fs::path folder = Folder();
  if (folder.empty()) return;
  std::ofstream out(folder / name, std::ios::trunc);
  for (const std::string& line : lines) out << line << '\n';
}

// The object's I/O that also cuts the bytes it puts into records, as a reader of the stream
// would, and keeps each record's line. The manager calls it under its lock, one writer at a time.
class RecordingIo : public vam::KVamIo {
 public:
  // The lines are borrowed: the caller's vector must outlive this object.
  explicit RecordingIo(std::vector<std::string>* lines) : KVamIo("KVamIo"), m_lines(lines) {}

 protected:
  void WriteObject(uint32_t size, void const* data) override {
    // The real write goes first, so bytes whose write throws are not logged as written.
    KVamIo::WriteObject(size, data);
    const auto* from = static_cast<const uint8_t*>(data);
    m_record.insert(m_record.end(), from, from + size);
    // Writes need not match records. If one call brings a record and a half, the loop logs one
    // line and the half stays in m_record until later calls complete it.
    while (m_record.size() >= Format::BUNDLE_HDR_SIZE) {
      const uint32_t length = ODS::VamRecord::GetBundleHeader(m_record).size;
      // A record can't be shorter than its own header. With a length of 0 the erase below would
      // remove nothing and the loop would not end, so the fault is logged and the bytes gathered
      // so far are dropped.
      if (length < Format::BUNDLE_HDR_SIZE) {
        m_lines->push_back("record of size " + std::to_string(length));
        m_record.clear();
        return;
      }
      if (m_record.size() < length) return;
      m_lines->push_back(Line(std::span<uint8_t const>(m_record.data(), length)));
      m_record.erase(m_record.begin(), m_record.begin() + length);
    }
  }

 private:
  std::vector<std::string>* m_lines;
  std::vector<uint8_t> m_record;
};

// ---- Backup ----

ODS::VamFileFields FieldsOf(uint32_t file) {
  // reparseType keeps its default, which Check compares too. The three times differ by one unit
  // each, so a mix-up among them fails that comparison.
  ODS::VamFileFields fields;
  fields.fileSize = SizeOf(file);
  fields.attributes = AttributesOf(file);
  fields.creationTime = CreationTimeOf(file);
  fields.lastAccessTime = CreationTimeOf(file) + 1;
  fields.lastWriteTime = CreationTimeOf(file) + 2;
  return fields;
}

std::vector<ODS::VamPathEntry> EntriesOf(uint32_t file) {
  // The file's own path must stay first, since Check finds the file by entry 0. File 5 has two
  // links and so three entries, with short names numbered 0, 1 and 2.
  std::vector<ODS::VamPathEntry> entries = {{LongPath(file), ShortPath(file, 0)}};
  for (uint32_t link = 0; link < LinksOf(file); ++link) {
    entries.push_back({LinkPath(file, link), ShortPath(file, link + 1)});
  }
  return entries;
}

// One backup stream: every third file, each its descriptor, its chunks and the empty data
// header that ends it.
class StreamWriter : public KB::KThread {
 public:
  StreamWriter(vam::KHeaderManager& manager, uint32_t stream)
      : KB::KThread("Bundle test stream"), m_manager(manager), m_stream(stream) {}
  // Stops the thread while this class's members still exist; the base destructor runs after they
  // are gone, and Run uses them.
  ~StreamWriter() override { Stop(true); }

  void Run() override {
    std::vector<uint8_t> chunk;
    // The stride shares the files out without overlap: stream 0 takes 0, 3, ... 1998, stream 1
    // takes 1, 4, ... 1999 and stream 2 takes 2, 5, ... 1997, which makes 667, 667 and 666 files.
    for (uint32_t file = m_stream; file < kFiles; file += kStreams) {
      m_manager.WriteFileHeader(m_stream, FieldsOf(file), EntriesOf(file));
      const uint64_t size = SizeOf(file);
      for (uint64_t at = 0; at < size; at += kChunk) {
        // The last chunk is cut to what is left. File 17 has 197,625 bytes: three chunks of 65,536
        // and one of 1,017.
        chunk.resize(static_cast<size_t>(std::min<uint64_t>(kChunk, size - at)));
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = ByteOf(file, at + i);
        m_manager.WriteFileData(m_stream, std::span<uint8_t const>(chunk));
      }
      // Needed for an empty file too: file 3 has size 0 and gets this header alone after its
      // descriptor. Without it Check would still hold the file open and fault the stream's next
      // descriptor.
      m_manager.WriteFileData(m_stream, std::span<uint8_t const>());
    }
  }

 private:
  vam::KHeaderManager& m_manager;
  uint32_t m_stream;
};

void Backup(_tagODSOBJECT* object) {
  // Declared before the manager, so that it is destroyed after it; RecordingIo keeps a pointer to
  // it.
  std::vector<std::string> lines;
  vam::KHeaderManager manager(new RecordingIo(&lines), "KHeaderManager");
  manager.Initialize(object, 0);
  manager.SignalBegin();
  {
    std::vector<std::unique_ptr<StreamWriter>> writers;
    for (uint32_t stream = 0; stream < kStreams; ++stream) {
      writers.push_back(std::make_unique<StreamWriter>(manager, stream));
      writers.back()->Start();
    }
    // The writers ignore the stop: each runs to its last file or its first error.
    for (auto& writer : writers) writer->Stop(true);
    // Errors are asked for once all writers have stopped. An exception from here skips both the
    // end record and the log, and Guarded turns it into a status.
    for (auto& writer : writers) writer->CheckRunError();
  }
  // The inner block has destroyed the writers by now, so no file record can follow the end.
  manager.SignalEnd();
  Save("bundle-written.log", lines);
}

// ---- Restore ----

// What the reader handed back, checked header by header; the first fault is kept.
class Check {
 public:
  // Files are looked up by path because the three streams interleave and their order in the object
  // varies from run to run. The long path contains the file's number and is therefore unique.
  Check() : m_seen(kFiles, false) {
    for (uint32_t file = 0; file < kFiles; ++file) m_byPath[LongPath(file)] = file;
  }

  // False once the end was read.
  bool Take(std::span<uint8_t const> record) {
    const ODS::VamBundleFields prefix = ODS::VamRecord::GetBundleHeader(record);
    // Counts each record taken, faulty or not. One numbering runs across all streams, so a
    // record's sequence must equal its position in the object.
    const uint32_t index = m_headers++;
    if (prefix.sequenceId != index) Fail("sequence " + std::to_string(prefix.sequenceId), index);
    if (prefix.marker != Format::BUNDLE_MARKER) Fail("marker", index);
    // Comparing the two conditions catches both faults: a first record that is not the begin, and
    // a begin at a later position.
    if ((index == 0) != (prefix.type == Format::BUNDLE_BEGIN)) Fail("begin", index);
    switch (prefix.type) {
      case Format::BUNDLE_BEGIN:
        return true;
      case Format::FILE_DESCRIPTOR:
        Descriptor(prefix.streamId, record, index);
        return true;
      case Format::FILE_DATA:
        Data(prefix.streamId, ODS::VamRecord::GetFileData(record), index);
        return true;
      case Format::BUNDLE_END:
        if (!m_open.empty()) Fail("a file still open at the end", index);
        if (m_files != kFiles) Fail(std::to_string(m_files) + " files at the end", index);
        return false;
      default:
        Fail("type " + std::to_string(prefix.type), index);
        return false;
    }
  }

  std::string Verdict() const {
    if (!m_fault.empty()) return "fault: " + m_fault;
    return "files " + std::to_string(m_files) + ", bytes " + std::to_string(m_bytes) +
           ", headers " + std::to_string(m_headers);
  }
  bool Failed() const { return !m_fault.empty(); }
  void Fail(const std::string& what, uint32_t index) {
    // Later faults are often consequences of the first. A descriptor with wrong fields, for
    // example, leaves its file unopened, and the data after it is then found outside a file.
    if (m_fault.empty()) m_fault = what + " at header " + std::to_string(index);
  }

 private:
  struct Open {
    // The file's index; the field below is the offset of the next byte expected, which is also the
    // number of bytes already checked.
    uint32_t file;
    uint64_t at;
  };

  // Opens the file on its stream only after every check has passed. A fault does not stop the
  // reading, so the log still covers the records that follow.
  void Descriptor(uint32_t stream, std::span<uint8_t const> record, uint32_t index) {
    const ODS::VamFileFields fields = ODS::VamRecord::GetFileFieldsV1(record);
    const std::vector<ODS::VamPathEntry> entries = ODS::VamRecord::GetFilePathsV1(record);
    const auto found = m_byPath.find(entries.at(0).longPath);
    if (found == m_byPath.end()) return Fail("an unknown path", index);
    const uint32_t file = found->second;
    if (m_seen[file]) return Fail("file " + std::to_string(file) + " twice", index);
    m_seen[file] = true;
    if (m_open.count(stream) != 0) return Fail("a descriptor inside a file", index);
    const ODS::VamFileFields expected = FieldsOf(file);
    if (fields.fileSize != expected.fileSize || fields.attributes != expected.attributes ||
        fields.creationTime != expected.creationTime ||
        fields.lastAccessTime != expected.lastAccessTime ||
        fields.lastWriteTime != expected.lastWriteTime ||
        fields.reparseType != expected.reparseType) {
      return Fail("the fields of file " + std::to_string(file), index);
    }
    const std::vector<ODS::VamPathEntry> names = EntriesOf(file);
    if (entries.size() != names.size()) return Fail("the path count", index);
    // Names are compared position by position, so the same names in another order are a fault.
    for (size_t i = 0; i < names.size(); ++i) {
      if (entries[i].longPath != names[i].longPath || entries[i].shortPath != names[i].shortPath)
        return Fail("path " + std::to_string(i) + " of file " + std::to_string(file), index);
    }
    m_open[stream] = Open{file, 0};
  }

  void Data(uint32_t stream, std::span<uint8_t const> data, uint32_t index) {
    const auto found = m_open.find(stream);
    if (found == m_open.end()) return Fail("data outside a file", index);
    Open& open = found->second;
    const uint64_t size = SizeOf(open.file);
    // The empty header closes the file and counts it, even if it was cut short. The entry is
    // erased last, because the reference to it ends there.
    if (data.empty()) {
      if (open.at != size) Fail("file " + std::to_string(open.file) + " cut short", index);
      ++m_files;
      m_open.erase(found);
      return;
    }
    // The subtraction can't wrap, since the offset moves only by data that fitted. In file 17 at
    // offset 196,608 there are 1,017 bytes left, and a piece of 1,018 is refused.
    if (data.size() > size - open.at)
      return Fail("file " + std::to_string(open.file) + " too long", index);
    for (size_t i = 0; i < data.size(); ++i) {
      if (data[i] != ByteOf(open.file, open.at + i))
        return Fail("byte " + std::to_string(open.at + i) + " of file " + std::to_string(open.file),
                    index);
    }
    open.at += data.size();
    m_bytes += data.size();
  }

  std::map<std::u16string, uint32_t> m_byPath;
  std::vector<bool> m_seen;
  // The file in progress on each stream, by stream id; a stream has at most one at a time.
  std::map<uint32_t, Open> m_open;
  uint32_t m_headers = 0;
  uint32_t m_files = 0;
  uint64_t m_bytes = 0;
  std::string m_fault;
};

// Whatever the object holds after its end is damage.
void ExpectEnd(_tagODSOBJECT* object, Check* check) {
  for (;;) {
    _tagSYSIO* buffer = nullptr;
    const uint32_t status = OdsClsWriteGetBuffer(object, &buffer);
    if (status != SVC_OK) return;
    // The size is read before the buffer goes back, and the buffer goes back whether or not it
    // held data. Empty buffers are passed over.
    const bool empty = PrvGetHeader(buffer).uncSize == 0;
    SUP_IGNORE_STATUS(OdsClsWritePutBuffer(object, buffer));
    if (!empty) return check->Fail("bytes after the end", TotalHeaders());
  }
}

uint32_t Restore(_tagODSOBJECT* object) {
  std::vector<std::string> lines;
  Check check;
  vam::KHeaderManager manager(nullptr, "KHeaderManager");
  manager.Initialize(object, 0);
  try {
    bool more = true;
    while (more) {
      manager.ReadHeader();
      // A view and not a copy, so the record is logged and checked before the next ReadHeader.
      std::span<uint8_t const> record = manager.GetHeader().Bytes();
      lines.push_back(Line(record));
      more = check.Take(record);
      // Bounds the loop if the end record never comes: reading stops one record past the expected
      // total.
      if (lines.size() > TotalHeaders()) {
        check.Fail("more headers than written", static_cast<uint32_t>(lines.size()));
        more = false;
      }
    }
  } catch (KB::KError const& error) {
    // A read error becomes a fault here instead of leaving the function, so that the log and
    // verdict below are still saved. The line count is the position of the record that could not
    // be read.
    check.Fail("status " + std::to_string(error.GetCcode()), static_cast<uint32_t>(lines.size()));
  }
  ExpectEnd(object, &check);
  Save("bundle-read.log", lines);
  Save("bundle-check.txt", {check.Verdict()});
  return check.Failed() ? uint32_t{STATUS_CORRUPT} : uint32_t{SVC_OK};
}

// ---- The module ----

_tagODSOBJECT* ObjectOf(SVC_VARIANT* arguments) {
  // The type tag is checked before the pointer is taken from the variant's value.
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return nullptr;
  return static_cast<_tagODSOBJECT*>(arguments[0].value.pointer);
}

// No exception leaves the agent: an error's status goes back, out of memory as 14.
template <typename Call>
uint32_t Guarded(Call&& call) {
  try {
    return call();
  } catch (KB::KError const& error) {
    // An error that carries code 0 goes back as SVC_BAD_ARGUMENT, so a caught KError never returns
    // 0.
    return error.GetCcode() != 0 ? error.GetCcode() : uint32_t{SVC_BAD_ARGUMENT};
  } catch (std::bad_alloc const&) {
    return SVC_NO_MEMORY;
  } catch (...) {
    Msg(TRACE_CRITICAL, "Bundle test agent: an unexpected exception");
    return SVC_BAD_ARGUMENT;
  }
}

uint32_t ServeObject(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  _tagODSOBJECT* object = ObjectOf(arguments);
  if (object == nullptr) return SVC_BAD_ARGUMENT;
  if (object->classId != CLASS_OBJECT && object->classId != CLASS_CONTAINER) {
    return STATUS_BAD_CLASS;
  }
  const char* name = LastName(&object->path);
  // The class is tested as well as the name, so a container with the tree object's name is not
  // taken for it.
  const bool tree = object->classId == CLASS_OBJECT && name != nullptr &&
                    std::strcmp(name, tree_object::kName) == 0;
  switch (command) {
    case IOCMD_ODS_OBJECT_OPEN:
    case IOCMD_ODS_OBJECT_CLOSE:
      return SVC_OK;
    case IOCMD_ODS_SERVICE_READ:
      // A container has no data stream here: its backup puts its attributes alone, and its restore
      // below has nothing to do.
      if (object->classId != CLASS_OBJECT) return OdsClsReadPutAttributes(object);
      if (tree) return Guarded([&] { return tree_object::Backup(object); });
      return Guarded([&] {
        Backup(object);
        return uint32_t{SVC_OK};
      });
    case IOCMD_ODS_SERVICE_WRITE:
      if (object->classId != CLASS_OBJECT) return SVC_OK;
      if (tree) return Guarded([&] { return tree_object::Restore(object); });
      return Guarded([&] { return Restore(object); });
    default:
      return AgtDefer(instance, command, arguments);
  }
}

uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_ODS_SCAN_BEGIN:
    case IOCMD_ODS_SCAN_NEXT:
      // The null test must come first. The number is the container's class, used at the begin, and
      // the pointer is the scan head.
      if (arguments == nullptr || arguments[0].type != SVC_VT_NUMBER ||
          arguments[1].type != SVC_VT_POINTER) {
        return SVC_BAD_ARGUMENT;
      }
      return ScanStep(command == IOCMD_ODS_SCAN_BEGIN, arguments[0].value.u32,
                      static_cast<ODS_SCAN_HEAD*>(arguments[1].value.pointer));
    // Nothing to release, as the scan's whole state lies in the head's scratch bytes.
    case IOCMD_ODS_SCAN_END:
      return SVC_OK;
    case IOCMD_ODS_OBJECT_OPEN:
    case IOCMD_ODS_OBJECT_CLOSE:
    case IOCMD_ODS_SERVICE_READ:
    case IOCMD_ODS_SERVICE_WRITE:
      return ServeObject(instance, command, arguments);
    default:
      return AgtDefer(instance, command, arguments);
  }
}

// A class added here also needs the count after kClasses in g_module raised, and ServeObject's
// class test widened.
constexpr uint32_t kClasses[] = {CLASS_CONTAINER, CLASS_OBJECT};

// Declared ahead because g_module's initialiser names Entry while Entry's body needs g_module.
uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments);

// Initialised by position, so the values must keep the order of AGENT_MODULE's fields.
AGENT_MODULE g_module = {
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "zvb", MODULE_FLAG_REENTRANT,
     "Bundle test agent", "", "", Entry, nullptr, nullptr, 0, nullptr, nullptr},
    kClasses,
    2,
    0,
    nullptr,
    false,
    nullptr,
    nullptr,
    nullptr,
    Serve,
    {},
    {0},
};

uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  return AgtIoCommand(&g_module, instance, command, arguments);
}

}  // namespace

// Load and unload must pass the same g_module that Entry uses, as it is the module's one shared
// record.
SUP_EXPORT uint32_t _ModuleLoad(void) {
  return AgtLoadModule(&g_module);
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return AgtUnloadModule(&g_module);
}
