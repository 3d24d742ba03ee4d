// Test drives of the device controller (see memdrive.h): they set their record up at the start
// and serve the device commands an allocation sends with a fault switch per command; the file
// drive keeps a medium in a file.
#include "memdrive.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "dcs/devclass.h"
#include "dcs/driver.h"
#include "dcs/iopb.h"
#include "dcs/stream.h"
#include "sup/file.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/module.h"
#include "sup/status.h"

namespace memdrive {
namespace {

constexpr uint32_t kCommands[] = {0x3000002,
                                  0x3000003,
                                  0x300000c,
                                  0x302000b,
                                  DCS_IOCMD_PHY_OPEN,
                                  DCS_IOCMD_PHY_CLOSE,
                                  DCS_IOCMD_PHY_READ,
                                  DCS_IOCMD_PHY_WRITE,
                                  DCS_IOCMD_GET_POSITION,
                                  DCS_IOCMD_SET_POSITION,
                                  DCS_IOCMD_WRITE_MARKS,
                                  DCS_IOCMD_SKIP_MARKS,
                                  DCS_IOCMD_GET_MEDIA_GUID,
                                  DCS_IOCMD_GET_MEDIA_SERIAL};

struct Switch {
  std::atomic<uint32_t> status;
  std::atomic<uint32_t> calls;
};

constexpr std::ptrdiff_t kAllocationCommands = 4;

Switch g_switches[std::size(kCommands)];

Switch* SwitchOf(uint32_t command) {
  for (uint32_t at = 0; at < std::size(kCommands); ++at) {
    if (kCommands[at] == command) return &g_switches[at];
  }
  return nullptr;
}

uint32_t Start(_tagSYSINS* instance, uint32_t (*init)(_tagSYSINS*)) {
  if (init != nullptr) {
    uint32_t status = init(instance);
    if (status != SVC_OK) return status;
  }
  return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
}

uint32_t Command(_tagSYSINS* instance, uint32_t command, uint32_t (*init)(_tagSYSINS*)) {
  switch (command) {
    case IOCMD_AUTODETECT:
    case IOCMD_PRE_REGISTER:
      return SVC_OK;
    case IOCMD_START:
      return Start(instance, init);
    case IOCMD_STOP:
      if (init != nullptr) SUP_IGNORE_STATUS(DcsClsDeinitRecord(instance));
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    default:
      break;
  }
  // The memory drives serve only what an allocation sends.
  Switch* found = SwitchOf(command);
  if (found == nullptr || found - g_switches >= kAllocationCommands) return SVC_NOT_HANDLED;
  found->calls.fetch_add(1);
  return found->status.load();
}

uint32_t DriveEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT*) {
  return Command(instance, command, DcsClsInitDeviceRecord);
}

uint32_t LoaderEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT*) {
  return Command(instance, command, DcsClsInitLoaderRecord);
}

uint32_t ShortEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT*) {
  return Command(instance, command, nullptr);
}

// ---- File drive ----

// A run of blocks of one size, or one mark (size 0), and where its bytes lie in the file.
struct Run {
  uint64_t start;
  uint64_t count;
  uint32_t size;  // 0: a mark
  uint32_t mark;  // DCS_MARK_FILEMARK or DCS_MARK_SETMARK
  uint64_t offset;
};

constexpr uint32_t kOpenModeMask = 0xFF;
constexpr uint32_t kOpenAppend = 2;
// A file takes a whole stream frame in one call.
constexpr uint32_t kFileTransferBytes = 0x100000;
// A frame is read from the file in pieces: each piece's copy goes on while the kernel's
// read-ahead fetches the next, where one read of the whole frame waits for all of it first.
constexpr uint32_t kFileReadPiece = 0x40000;

// `busy` while a command of the tape runs: its file I/O goes on with the state lock given up,
// so that a position asked meanwhile is answered at once (as of the last command done) and
// does not wait for the transfer; every other command of the tape waits for it.
// `runsChanged` while the run table differs from its file: a close rewrites the file only
// then, so that a read stream's close creates no file.
struct FileTape {
  std::string name;
  std::vector<Run> runs;
  bool runsChanged = false;
  uint64_t position = 0;
  SVC_HANDLE file = 0;
  bool busy = false;
};

struct FileState {
  std::mutex lock;               // the tapes and the switches; a tape's file I/O runs without it
  std::condition_variable idle;  // a tape's command ended
  std::string folder;
  std::vector<std::unique_ptr<FileTape>> tapes;
  uint32_t writeFault = 0;
  uint32_t writeFaultAfter = 0;
  ReadReply readReply = ReadReply::kNormal;
  bool guidOn = false;
  SVC_GUID guid{};
  bool serialOn = false;
  std::string serial;
};

// Lives as long as the test program, or until the file drive's module is unloaded.
FileState*& FilesPointer() {
  static FileState* state = new FileState;
  return state;
}

FileState& Files() {
  return *FilesPointer();
}

std::string DataPath(const FileState& files, const std::string& name) {
  return files.folder + "/" + name + ".tape";
}

uint64_t EndOf(const FileTape& tape) {
  return tape.runs.empty() ? 0 : tape.runs.back().start + tape.runs.back().count;
}

uint64_t FileEnd(const FileTape& tape) {
  for (auto run = tape.runs.rbegin(); run != tape.runs.rend(); ++run) {
    if (run->size != 0) return run->offset + run->count * run->size;
  }
  return 0;
}

// What lay beyond the block goes, as a write on tape erases it.
void TruncateAt(FileTape* tape, uint64_t block) {
  while (!tape->runs.empty() && tape->runs.back().start >= block) {
    tape->runs.pop_back();
    tape->runsChanged = true;
  }
  if (!tape->runs.empty()) {
    Run& last = tape->runs.back();
    if (last.start + last.count > block) {
      last.count = block - last.start;
      tape->runsChanged = true;
    }
  }
}

const Run* RunAt(const FileTape& tape, uint64_t block) {
  for (const Run& run : tape.runs) {
    if (block >= run.start && block < run.start + run.count) return &run;
  }
  return nullptr;
}

// A failed write or rename of the table is reported; the table stays to be saved again.
uint32_t SaveRuns(const FileState& files, FileTape* tape) {
  if (!tape->runsChanged) return SVC_OK;
  const std::string path = DataPath(files, tape->name) + ".runs";
  {
    std::ofstream out(path + ".new", std::ios::trunc);
    for (const Run& run : tape->runs) {
      out << run.start << ' ' << run.count << ' ' << run.size << ' ' << run.mark << ' '
          << run.offset << '\n';
    }
    out.close();
    if (!out) return SVC_SHORT_WRITE;
  }
  std::error_code failed;
  std::filesystem::rename(path + ".new", path, failed);
  if (failed) return SVC_SHORT_WRITE;
  tape->runsChanged = false;
  return SVC_OK;
}

void LoadRuns(const FileState& files, FileTape* tape) {
  tape->runs.clear();
  tape->runsChanged = false;
  std::ifstream in(DataPath(files, tape->name) + ".runs");
  Run run{};
  while (in >> run.start >> run.count >> run.size >> run.mark >> run.offset) {
    tape->runs.push_back(run);
  }
}

FileTape* TapeOf(FileState& files, _tagSYSINS* instance) {
  SVC_INSTANCE_FACTS facts{};
  if (SvcGetInstanceFacts(instance, &facts) != SVC_OK || facts.name == nullptr) return nullptr;
  for (auto& tape : files.tapes) {
    if (tape->name == facts.name) return tape.get();
  }
  files.tapes.push_back(std::make_unique<FileTape>());
  files.tapes.back()->name = facts.name;
  LoadRuns(files, files.tapes.back().get());
  return files.tapes.back().get();
}

DCS_IOPB* IopbOf(SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return nullptr;
  return static_cast<DCS_IOPB*>(arguments[0].value.pointer);
}

// The medium is at its first block after each open, as a rewinding tape device's is, but for
// an append (open mode 2), which starts at the end of the recorded data.
uint32_t FileOpen(FileState& files, FileTape* tape, uint32_t openMode) {
  if (tape->file != 0) return SVC_OK;
  tape->position = (openMode & kOpenModeMask) == kOpenAppend ? EndOf(*tape) : 0;
  const std::string path = DataPath(files, tape->name);
  return SvcOpenFile(PATH_MAP_NONE, path.c_str(), SVC_OPEN_READ | SVC_OPEN_WRITE | SVC_OPEN_CREATE,
                     &tape->file);
}

uint32_t FileClose(FileState& files, FileTape* tape) {
  if (tape->file == 0) return SVC_OK;
  const uint32_t saved = SaveRuns(files, tape);
  const uint32_t status = SvcCloseFile(tape->file);
  tape->file = 0;
  return status != SVC_OK ? status : saved;
}

// `hold` is the state lock, given up for the file I/O while the tape is busy.
uint32_t FileWrite(FileState& files, FileTape* tape, DCS_IOPB* iopb,
                   std::unique_lock<std::mutex>& hold) {
  DCS_IOPB_TRANSFER transfer{};
  if (DcsClsGetIopbTransfer(iopb, &transfer) != SVC_OK || tape->file == 0) return SVC_BAD_ARGUMENT;
  uint32_t status = SVC_OK;
  uint32_t blocks = transfer.blocks;
  if (files.writeFault != 0) {
    status = files.writeFault;
    blocks = std::min(blocks, files.writeFaultAfter);
    files.writeFault = 0;
  }
  TruncateAt(tape, tape->position);
  const uint64_t offset = FileEnd(*tape);
  const uint64_t bytes = uint64_t{blocks} * transfer.blockSize;
  if (bytes != 0) {
    SVC_QWORD at{static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32)};
    uint32_t count = static_cast<uint32_t>(bytes);
    hold.unlock();
    uint32_t wrote = SvcWriteFile64Ex(tape->file, &at, &count, transfer.data);
    hold.lock();
    if (wrote != SVC_OK || count != bytes) {
      transfer.blocks = 0;
      SUP_IGNORE_STATUS(DcsClsPutIopbTransfer(&transfer, iopb));
      return wrote != SVC_OK ? wrote : SVC_BAD_ARGUMENT;
    }
    Run* last = tape->runs.empty() ? nullptr : &tape->runs.back();
    if (last != nullptr && last->size == transfer.blockSize &&
        last->start + last->count == tape->position) {
      last->count += blocks;
    } else {
      tape->runs.push_back({tape->position, blocks, transfer.blockSize, 0, offset});
    }
    tape->runsChanged = true;
    tape->position += blocks;
  }
  transfer.blocks = blocks;
  SUP_IGNORE_STATUS(DcsClsPutIopbTransfer(&transfer, iopb));
  return status;
}

uint32_t FileRead(FileState& files, FileTape* tape, DCS_IOPB* iopb,
                  std::unique_lock<std::mutex>& hold) {
  DCS_IOPB_TRANSFER transfer{};
  if (DcsClsGetIopbTransfer(iopb, &transfer) != SVC_OK || tape->file == 0) return SVC_BAD_ARGUMENT;
  transfer.blocks = 0;
  const Run* run = RunAt(*tape, tape->position);
  uint32_t status = SVC_OK;
  if (run == nullptr) {
    status = DCS_STATUS_END_OF_DATA;
  } else if (run->size == 0) {
    ++tape->position;
    status = run->mark == DCS_MARK_SETMARK ? DCS_STATUS_SETMARK : DCS_STATUS_FILEMARK;
  } else {
    const uint64_t left = run->start + run->count - tape->position;
    const uint32_t fit = transfer.space / run->size;
    const auto blocks = static_cast<uint32_t>(std::min<uint64_t>(left, fit));
    if (blocks == 0) {
      status = SVC_BAD_ARGUMENT;
    } else {
      const uint64_t offset = run->offset + (tape->position - run->start) * run->size;
      const uint32_t bytes = blocks * run->size;
      uint8_t* into = transfer.data;
      hold.unlock();
      for (uint32_t done = 0; done < bytes && status == SVC_OK;) {
        const uint32_t piece = std::min(bytes - done, kFileReadPiece);
        const uint64_t from = offset + done;
        SVC_QWORD at{static_cast<uint32_t>(from), static_cast<uint32_t>(from >> 32)};
        status = SvcReadFile64(tape->file, &at, piece, into + done);
        done += piece;
      }
      hold.lock();
      if (status == SVC_OK) {
        tape->position += blocks;
        transfer.blocks = blocks;
        transfer.blockSize = run->size;
      }
    }
  }
  if (files.readReply == ReadReply::kSizeZero && transfer.blocks != 0) transfer.blockSize = 0;
  if (files.readReply == ReadReply::kTooMany && transfer.blocks != 0) {
    transfer.blocks = transfer.space / transfer.blockSize + 1;
  }
  SUP_IGNORE_STATUS(DcsClsPutIopbTransfer(&transfer, iopb));
  return status;
}

// Marks written together are one run: a count of up to 2^32 marks costs one entry.
uint32_t FileWriteMarks(FileTape* tape, DCS_IOPB* iopb) {
  const uint32_t type = DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT);
  const uint32_t count = DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT + 4);
  TruncateAt(tape, tape->position);
  if (count == 0) return SVC_OK;
  const uint32_t mark =
      type == DCS_MARK_SETMARK ? uint32_t{DCS_MARK_SETMARK} : uint32_t{DCS_MARK_FILEMARK};
  tape->runs.push_back({tape->position, count, 0, mark, FileEnd(*tape)});
  tape->runsChanged = true;
  tape->position += count;
  return SVC_OK;
}

bool MarkMatches(const Run& run, uint32_t type) {
  return run.size == 0 && (type == DCS_MARK_EITHER || run.mark == type);
}

// Forward: past the count-th mark; backward: onto the block before it. A run is passed whole
// where it can be, so that the time a skip takes does not grow with its count.
uint32_t FileSkipMarks(FileTape* tape, DCS_IOPB* iopb) {
  const auto count = static_cast<int32_t>(DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT));
  const uint32_t type = DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT + 4);
  int64_t passed = 0;
  uint32_t status = SVC_OK;
  if (count > 0) {
    while (passed < count) {
      const Run* run = RunAt(*tape, tape->position);
      if (run == nullptr) {
        status = DCS_STATUS_END_OF_DATA;
        break;
      }
      const uint64_t end = run->start + run->count;
      if (MarkMatches(*run, type)) {
        const uint64_t take = std::min<uint64_t>(end - tape->position, count - passed);
        passed += static_cast<int64_t>(take);
        tape->position += take;
      } else {
        tape->position = end;
      }
    }
  } else {
    while (passed > count && tape->position > 0) {
      const Run* run = RunAt(*tape, tape->position - 1);
      if (run == nullptr) {
        --tape->position;
      } else if (MarkMatches(*run, type)) {
        const uint64_t take =
            std::min<uint64_t>(tape->position - run->start, static_cast<uint64_t>(passed - count));
        passed -= static_cast<int64_t>(take);
        tape->position -= take;
      } else {
        tape->position = run->start;
      }
    }
  }
  DcsIopbPut32(iopb, DCS_IOPB_ARGUMENT, static_cast<uint32_t>(passed));
  return status;
}

uint32_t FileTapeCommand(FileState& files, FileTape* tape, uint32_t command, DCS_IOPB* iopb,
                         std::unique_lock<std::mutex>& hold) {
  switch (command) {
    case DCS_IOCMD_PHY_OPEN:
      return FileOpen(files, tape, iopb != nullptr ? DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT) : 0);
    case DCS_IOCMD_PHY_CLOSE:
      return FileClose(files, tape);
    case DCS_IOCMD_PHY_WRITE:
      return iopb != nullptr ? FileWrite(files, tape, iopb, hold) : SVC_BAD_ARGUMENT;
    case DCS_IOCMD_PHY_READ:
      return iopb != nullptr ? FileRead(files, tape, iopb, hold) : SVC_BAD_ARGUMENT;
    default:
      break;
  }
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  switch (command) {
    case DCS_IOCMD_SET_POSITION:
      tape->position = std::min<uint64_t>(DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT), EndOf(*tape));
      return SVC_OK;
    case DCS_IOCMD_WRITE_MARKS:
      return FileWriteMarks(tape, iopb);
    case DCS_IOCMD_SKIP_MARKS:
      return FileSkipMarks(tape, iopb);
    case DCS_IOCMD_GET_MEDIA_GUID:
      if (!files.guidOn) return SVC_NOT_HANDLED;
      std::memcpy(iopb->bytes + DCS_IOPB_RESULT_ID, &files.guid, sizeof files.guid);
      return SVC_OK;
    case DCS_IOCMD_GET_MEDIA_SERIAL:
      if (!files.serialOn) return SVC_NOT_HANDLED;
      std::memset(iopb->bytes + DCS_IOPB_RESULT_ID, 0, DCS_IOPB_BYTES - DCS_IOPB_RESULT_ID);
      std::memcpy(iopb->bytes + DCS_IOPB_RESULT_ID, files.serial.data(),
                  std::min<size_t>(files.serial.size(), DCS_IOPB_BYTES - DCS_IOPB_RESULT_ID - 1));
      return SVC_OK;
    default:
      return SVC_NOT_HANDLED;
  }
}

// The instance's tape once no command of it runs. It is looked up again at each wake: a
// ClearFiles meanwhile replaces the tapes.
FileTape* IdleTapeOf(FileState& files, _tagSYSINS* instance, std::unique_lock<std::mutex>& hold) {
  FileTape* tape = nullptr;
  files.idle.wait(hold, [&] {
    tape = TapeOf(files, instance);
    return tape == nullptr || !tape->busy;
  });
  return tape;
}

void NoBlocksMoved(DCS_IOPB* iopb) {
  DCS_IOPB_TRANSFER transfer{};
  if (iopb == nullptr || DcsClsGetIopbTransfer(iopb, &transfer) != SVC_OK) return;
  transfer.blocks = 0;
  SUP_IGNORE_STATUS(DcsClsPutIopbTransfer(&transfer, iopb));
}

uint32_t FileCommand(_tagSYSINS* instance, uint32_t command, DCS_IOPB* iopb) {
  FileState& files = Files();
  std::unique_lock<std::mutex> hold(files.lock);
  if (command == DCS_IOCMD_GET_POSITION) {
    const FileTape* tape = TapeOf(files, instance);
    if (tape == nullptr || iopb == nullptr) return SVC_BAD_ARGUMENT;
    DcsIopbPut32(iopb, DCS_IOPB_ARGUMENT, static_cast<uint32_t>(tape->position));
    return SVC_OK;
  }
  FileTape* tape = IdleTapeOf(files, instance, hold);
  if (tape == nullptr) return SVC_BAD_ARGUMENT;
  tape->busy = true;
  const uint32_t status = FileTapeCommand(files, tape, command, iopb, hold);
  tape->busy = false;
  files.idle.notify_all();
  return status;
}

// The drive's own transfer limit, before the settings (which may lower it) are read.
uint32_t LoadFileSettings(_tagSYSINS* instance, SVC_VARIANT* arguments) {
  DCS_IOPB iopb;
  uint32_t status = DcsClsSetupIopb(&iopb, DCS_IOCMD_MAXIMUM_TRANSFER);
  if (status != SVC_OK) return status;
  DcsIopbPut32(&iopb, DCS_IOPB_ARGUMENT, kFileTransferBytes);
  SVC_VARIANT limit[] = {{}};
  limit[0].type = SVC_VT_POINTER;
  limit[0].value.pointer = &iopb;
  status = DcsClsDeviceClassIoCommand(instance, DCS_IOCMD_MAXIMUM_TRANSFER, limit);
  if (status != SVC_OK) return status;
  return DcsClsDeviceClassIoCommand(instance, DCS_IOCMD_LOAD_SETTINGS, arguments);
}

uint32_t FileEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_AUTODETECT:
    case IOCMD_PRE_REGISTER:
      return SVC_OK;
    case IOCMD_START: {
      uint32_t status = DcsClsDeviceClassIoCommand(instance, command, arguments);
      if (status == SVC_OK) status = SvcUpdateLoadState(instance, INSTANCE_RUNNING);
      return status;
    }
    case IOCMD_STOP: {
      {
        FileState& files = Files();
        std::unique_lock<std::mutex> hold(files.lock);
        if (FileTape* tape = IdleTapeOf(files, instance, hold)) {
          SUP_IGNORE_STATUS(FileClose(files, tape));
        }
      }
      SUP_IGNORE_STATUS(DcsClsDeviceClassIoCommand(instance, command, arguments));
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    }
    case DCS_IOCMD_LOAD_SETTINGS:
      return LoadFileSettings(instance, arguments);
    default:
      break;
  }
  Switch* found = SwitchOf(command);
  if (found == nullptr) return DcsClsDeviceClassIoCommand(instance, command, arguments);
  found->calls.fetch_add(1);
  if (uint32_t status = found->status.load(); status != SVC_OK) {
    // A transfer that failed before the medium moved moved no block; the asked count stays in
    // the command block otherwise and would read as all of it done.
    if (command == DCS_IOCMD_PHY_READ || command == DCS_IOCMD_PHY_WRITE)
      NoBlocksMoved(IopbOf(arguments));
    return status;
  }
  if (found - g_switches < kAllocationCommands) return SVC_OK;
  return FileCommand(instance, command, IopbOf(arguments));
}

_tagSYSMOD g_modules[] = {
    {0, DCS_CLASS_PHY_TAPE, DCS_DEVICE_INSTANCE_BYTES, kDrive, MODULE_FLAG_REENTRANT,
     "Memory tape drive", "", "", DriveEntry, nullptr, nullptr, 0, nullptr, nullptr},
    {0, DCS_CLASS_VIR_LOADER, DCS_LOADER_INSTANCE_BYTES, kLoader, MODULE_FLAG_REENTRANT,
     "Memory loader", "", "", LoaderEntry, nullptr, nullptr, 0, nullptr, nullptr},
    {0, DCS_CLASS_PHY_TAPE, SVC_INSTANCE_RECORD_BYTES + 64, kShortDrive, MODULE_FLAG_REENTRANT,
     "Drive with a short record", "", "", ShortEntry, nullptr, nullptr, 0, nullptr, nullptr},
    {0, DCS_CLASS_PHY_TAPE, DCS_DEVICE_INSTANCE_BYTES, kFileDrive, MODULE_FLAG_REENTRANT,
     "File tape drive", "", "", FileEntry, nullptr, nullptr, 0, nullptr, nullptr},
};

}  // namespace

// As the loader would after the load entry: the descriptor becomes findable by its name.
uint32_t RegisterInProcess(_tagSYSMOD* module) {
  uint32_t status = SvcRegisterModule(module);
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle);
  return status;
}

uint32_t Register() {
  for (_tagSYSMOD& module : g_modules) {
    uint32_t status = RegisterInProcess(&module);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

_tagSYSMOD* FileDriveModule() {
  for (_tagSYSMOD& module : g_modules) {
    if (std::strcmp(module.shortName, kFileDrive) == 0) return &module;
  }
  return nullptr;
}

void Deregister() {
  for (_tagSYSMOD& module : g_modules) {
    if (module.moduleHandle != 0) SUP_IGNORE_STATUS(SvcDeregisterModule(&module));
  }
}

void SetFault(uint32_t command, uint32_t status) {
  if (Switch* found = SwitchOf(command)) found->status.store(status);
}

void ClearFaults() {
  for (Switch& one : g_switches) {
    one.status.store(SVC_OK);
    one.calls.store(0);
  }
}

uint32_t Calls(uint32_t command) {
  Switch* found = SwitchOf(command);
  return found != nullptr ? found->calls.load() : 0;
}

void SetFileFolder(const std::string& folder) {
  FileState& files = Files();
  std::lock_guard<std::mutex> hold(files.lock);
  files.folder = folder;
}

void ClearFiles() {
  FileState& files = Files();
  std::unique_lock<std::mutex> hold(files.lock);
  files.idle.wait(hold, [&files] {
    return std::none_of(files.tapes.begin(), files.tapes.end(),
                        [](const std::unique_ptr<FileTape>& tape) { return tape->busy; });
  });
  for (auto& tape : files.tapes) SUP_IGNORE_STATUS(FileClose(files, tape.get()));
  files.tapes.clear();
  files.writeFault = 0;
  files.writeFaultAfter = 0;
  files.readReply = ReadReply::kNormal;
  files.guidOn = false;
  files.serialOn = false;
}

void FreeFiles() {
  ClearFiles();
  delete FilesPointer();
  FilesPointer() = nullptr;
}

void SetWriteFault(uint32_t status, uint32_t afterBlocks) {
  FileState& files = Files();
  std::lock_guard<std::mutex> hold(files.lock);
  files.writeFault = status;
  files.writeFaultAfter = afterBlocks;
}

void SetReadReply(ReadReply reply) {
  FileState& files = Files();
  std::lock_guard<std::mutex> hold(files.lock);
  files.readReply = reply;
}

void SetMediumGuid(const SVC_GUID* guid) {
  FileState& files = Files();
  std::lock_guard<std::mutex> hold(files.lock);
  files.guidOn = guid != nullptr;
  if (guid != nullptr) files.guid = *guid;
}

void SetMediumSerial(const char* serial) {
  FileState& files = Files();
  std::lock_guard<std::mutex> hold(files.lock);
  files.serialOn = serial != nullptr;
  files.serial = serial != nullptr ? serial : "";
}

// Read from the files themselves, as a restart would find them.
bool ReadMedium(const char* instanceName, MediumContents* contents) {
  FileState& files = Files();
  std::lock_guard<std::mutex> hold(files.lock);
  FileTape tape;
  tape.name = instanceName;
  for (auto& open : files.tapes) {
    if (open->name == instanceName) tape.runs = open->runs;
  }
  if (tape.runs.empty()) LoadRuns(files, &tape);
  std::ifstream data(DataPath(files, tape.name), std::ios::binary);
  if (!data) return false;
  *contents = MediumContents{};
  for (const Run& run : tape.runs) {
    if (run.size == 0) {
      contents->layout.append(run.count, run.mark == DCS_MARK_SETMARK ? 'S' : 'F');
      continue;
    }
    contents->layout.append(run.count, 'D');
    std::string bytes(run.count * run.size, '\0');
    data.seekg(static_cast<std::streamoff>(run.offset));
    if (!data.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
    contents->bytes += bytes;
    contents->blockSize = run.size;
  }
  return true;
}

}  // namespace memdrive
