// krsysjobs: a class-layer client of backup and restore jobs for the end-to-end tests. It logs
// in to the catalog its profile names and runs the steps of its command line in order on one
// job at a time, writing one line per step: "STEP STATUS [VALUE]" (STATUS is the code a step
// raised, 0 when none).
//   login:USER:PASSWORD   a context logged in to the catalog
//   backup:NAME           a backup job object in the user's home container, opened as the
//                         current job through KEntBackupJob
//   restore:NAME          the same for a restore job through KEntRestoreJob
//   select:BASE:NAME      the file NAME in the directory "root" below the catalog object of
//                         the display path BASE: a backup adds the path to the catalog and
//                         selects its display path, a restore selects the path itself;
//                         "select STATUS DISPLAYPATH"
//   selectvam:BASE:NAME   the same for the shadow-copy manager object NAME right below BASE
//   start                 the job's host tasks
//   points                the open job's selection points: "points STATUS P1#S1,P2#S2" with
//                         each display path and whether it is selected (1 or 0)
//   read:NAME:FOLDER      the selected file opened for reading with 4 buffers and read until a
//                         read raises; the data of stream 1 goes to FOLDER/NAME and every
//                         buffer is kept for a later write: "read STATUS BUFFERS:BYTES" with
//                         STATUS the code that ended the reads
//   write:NAME            the selected file opened for writing with 4 buffers, given the
//                         buffers its read kept, closed to be kept: "write STATUS BUFFERS"
//   pieces:NAME:FOLDER:SKIP
//                         the selected shadow-copy object opened through the backup job with
//                         4 batches prefetched and read piece by piece to its end, the SKIP-th
//                         file (from 1) skipped at the end of its metadata, or with SKIP
//                         "size=N" each file whose metadata gives that size; one line a piece
//                         goes to FOLDER/NAME.pieces and the streams are kept for a later
//                         bundle: "pieces STATUS PIECES"
//   bundle:NAME           the selected shadow-copy object opened through the restore job with
//                         4 buffers, given the object's attributes and every file its pieces
//                         read that was not skipped, closed to be kept: "bundle STATUS FILES"
//   stop                  the job's host tasks ended and released
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dtb++/kentcontext.h"
#include "dtb++/kentenum.h"
#include "dtb++/kentpath.h"
#include "dtb/object.h"
#include "dtb/records.h"
#include "dtb/util.h"
#include "ods++/kentjob.h"
#include "ods++/kentodsobject.h"
#include "ods++/kentodsvambackupobject.h"
#include "ods++/kentodsvamobject.h"
#include "ods/protocol.h"
#include "peer_lines.h"
#include "sup++/kerror.h"
#include "sup++/khandle.h"
#include "sup++/kiobuffer.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/kernel.h"
#include "sup/status.h"

namespace {

using peer_lines::Say;
using peer_lines::Split;

enum : uint32_t {
  kHomeFolder = 6,  // fixed object: the user's own home container
  kFileSystemClass = 0x600,
  kDirectoryClass = 0x602,
  kFileClass = 0x603,
  kVamClass = ODS::KEntOdsVamObject::OBJ_VAM,
  kEveryVersion = 0xFFFFFFFF,
  kBuffers = 4,
};

// The SYSDATA header in front of a buffer's data: tag, stream, compression, sizes and offset.
constexpr uint32_t kSysdata = ODS::OdsBuffer::OFF_DATA - ODS::OdsBuffer::OFF_TAG;

// One buffer as it was read, from its SYSDATA on.
using Captured = std::vector<uint8_t>;

// One stream of a shadow-copy object as its pieces gave it.
struct VamStream {
  uint32_t dataType = 0;
  uint32_t streamType = 0;
  std::string name;
  std::vector<uint8_t> data;
  uint64_t size = 0;
};
struct VamFile {
  std::vector<VamStream> streams;
  bool skipped = false;
};
struct VamObject {
  VamStream attributes;
  std::vector<VamFile> files;
};

struct Run {
  std::unique_ptr<DTB::KEntContext> context;
  std::unique_ptr<DTB::KEntJob> job;
  std::map<std::string, std::unique_ptr<DTB::KEntPath>> paths;
  std::map<std::string, std::vector<Captured>> buffers;
  std::map<std::string, VamObject> vam;
};

void Require(bool ok) {
  if (!ok) KB_RAISE(KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, "krsysjobs");
}

DTB::KEntJob& Job(Run& run) {
  Require(run.job != nullptr);
  return *run.job;
}

void MakeJob(Run& run, const std::string& name, bool backup) {
  Require(run.context != nullptr);
  run.job.reset();
  if (backup) {
    run.job = std::make_unique<DTB::KEntBackupJob>(*run.context, "KEntBackupJob");
  } else {
    run.job = std::make_unique<DTB::KEntRestoreJob>(*run.context, "KEntRestoreJob");
  }
  const SVC_GUID home = EntGetFixedObjectIdEx(kHomeFolder);
  _tagDTBOBJECT record{};
  record.classId = backup ? DTB::KEntJob::CLASS_BACKUP_JOB : DTB::KEntJob::CLASS_RESTORE_JOB;
  std::snprintf(record.name, sizeof record.name, "%s", name.c_str());
  SVC_GUID id{};
  const uint32_t status = EntAddObject(run.job->GetDtbView(), &home, 0, &record, &id);
  if (status != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, status, "job");
  run.job->SetJobObjectId(DTB::KObjId(id));
  run.job->Open();
}

// The path of the display path BASE and the components (class, name) below it.
DTB::KEntPath PathBelow(Run& run, const std::string& base,
                        const std::vector<std::pair<uint32_t, std::string>>& below) {
  DTB::KEntPath path(Job(run).GetDtbView(), KB::KString(base.c_str()), false, "KEntPath");
  for (const auto& [classId, name] : below) {
    _tagDTBCOMP component{};
    component.classId = classId;
    std::snprintf(component.name, sizeof component.name, "%s", name.c_str());
    path.AddComponent(component);
  }
  return path;
}

std::string Select(Run& run, const std::vector<std::string>& f, bool vam) {
  Require(f.size() == 3);
  auto path = std::make_unique<DTB::KEntPath>(
      vam ? PathBelow(run, f[1], {{kVamClass, f[2]}})
          : PathBelow(
                run, f[1],
                {{kFileSystemClass, "files"}, {kDirectoryClass, "root"}, {kFileClass, f[2]}}));
  const std::string display = static_cast<char const*>(KB::KString(*path));
  if (auto* restore = dynamic_cast<DTB::KEntRestoreJob*>(&Job(run)); restore != nullptr) {
    restore->SelectObject(*path);
  } else {
    (void)path->AddPath(Job(run).GetDtbView());
    Job(run).SelectObject(KB::KString(display.c_str()), kEveryVersion);
  }
  run.paths[f[2]] = std::move(path);
  return display;
}

std::string Points(Run& run) {
  DTB::KEntSelectionPointEnum points(Job(run).GetOpenJobView(), "KEntSelectionPointEnum");
  std::string value;
  while (points.Enum()) {
    if (!value.empty()) value += ",";
    value += static_cast<char const*>(KB::KString(points.GetPath()));
    value += points.IsSelected() ? "#1" : "#0";
  }
  return value;
}

const DTB::KEntPath& PathOf(Run& run, const std::string& name) {
  auto found = run.paths.find(name);
  Require(found != run.paths.end());
  return *found->second;
}

// Runs the reads of the open object until one raises, closes it and the file the reads wrote;
// the status that ended the reads.
template <typename Reads>
uint32_t ReadToEnd(DTB::KEntJob& job, unsigned long long handle, std::ofstream& out,
                   Reads&& reads) {
  uint32_t end = SVC_OK;
  try {
    reads();
  } catch (KB::KError const& error) {
    end = error.GetCcode();
  }
  job.CloseOdsObject(handle, 0);
  out.close();
  Require(static_cast<bool>(out));
  return end;
}

// Runs the writes of the open object, then closes it to be kept; a failed write abandons it.
template <typename Writes>
void WriteAndKeep(DTB::KEntJob& job, unsigned long long handle, Writes&& writes) {
  try {
    writes();
  } catch (KB::KError const&) {
    try {
      job.CloseOdsObject(handle, 0);
    } catch (KB::KError const&) {
    }
    throw;
  }
  job.CloseOdsObject(handle, ODS_CLOSE_KEEP);
}

uint32_t Read(Run& run, const std::vector<std::string>& f, std::string* value) {
  Require(f.size() == 3);
  const DTB::KEntPath& path = PathOf(run, f[1]);
  DTB::KEntJob& job = Job(run);
  const unsigned long long handle = job.OpenOdsObject(
      ODS::ODS_MODE_READ, 0, path.GetHostObjectId(job.GetDtbView()), path, kBuffers);
  std::vector<Captured>& kept = run.buffers[f[1]];
  kept.clear();
  std::ofstream out(f[2] + "/" + f[1], std::ios::binary | std::ios::trunc);
  uint64_t bytes = 0;
  KB::KIoBuffer buffer("KIoBuffer");
  const uint32_t end = ReadToEnd(job, handle, out, [&] {
    KB::KHandlePtr<ODS::KEntOdsObject> object(HANDLE_TYPE_K_ENTODSOBJECT, handle, "KHandlePtr");
    for (;;) {
      object->Read(buffer);
      const uint32_t stored = buffer.GetCmpSize();
      const unsigned char* data = buffer.GetDataPtr();
      kept.emplace_back(data - kSysdata, data + stored);
      if (buffer.GetLogicalStreamId() != 1) continue;
      out.write(reinterpret_cast<char const*>(data), stored);
      bytes += stored;
    }
  });
  *value = std::to_string(kept.size()) + ":" + std::to_string(bytes);
  return end;
}

std::string Write(Run& run, const std::vector<std::string>& f) {
  Require(f.size() == 2);
  const DTB::KEntPath& path = PathOf(run, f[1]);
  auto found = run.buffers.find(f[1]);
  Require(found != run.buffers.end());
  DTB::KEntJob& job = Job(run);
  const unsigned long long handle = job.OpenOdsObject(
      ODS::ODS_MODE_WRITE, 0, path.GetHostObjectId(job.GetDtbView()), path, kBuffers);
  WriteAndKeep(job, handle, [&] {
    KB::KHandlePtr<ODS::KEntOdsObject> object(HANDLE_TYPE_K_ENTODSOBJECT, handle, "KHandlePtr");
    KB::KIoBuffer buffer("KIoBuffer");
    for (const Captured& captured : found->second) {
      Require(captured.size() >= kSysdata);
      const uint32_t stored = static_cast<uint32_t>(captured.size() - kSysdata);
      buffer.SetSize(stored, stored);
      // The buffer's SYSDATA and data as they were read: tag, stream, sizes and offset.
      std::memcpy(buffer.GetDataPtr() - kSysdata, captured.data(), captured.size());
      object->Write(buffer);
    }
  });
  return std::to_string(found->second.size());
}

// The piece's line, from its accessors: "TYPE/DATATYPE/STREAMTYPE/GROUP/SUBGROUP/SEQUENCE/
// OFFSET", then a begin's stream name, an end's hash, or a hash's or data's size and hash.
std::string PieceLine(const ODS::KEntOdsVamBackupObject& object) {
  const uint32_t type = object.GetPieceType();
  std::string line = std::to_string(type) + "/" + std::to_string(object.GetPieceDataType()) + "/" +
                     std::to_string(object.GetPieceStreamType()) + "/" +
                     std::to_string(object.GetPieceGroupId()) + "/" +
                     std::to_string(object.GetPieceSubGroupId()) + "/" +
                     std::to_string(object.GetPieceSequenceId()) + "/" +
                     std::to_string(object.GetPieceOffset().GetDword64());
  const auto text = [](const KB::KString& value) {
    return std::string(static_cast<char const*>(value));
  };
  switch (type) {
    case ODS::VamPieces::DATA_BEGIN:
      return line + "/" + text(object.GetDataBegin_StreamName());
    case ODS::VamPieces::DATA_END:
      return line + "/" + text(object.GetDataEnd_Hash());
    case ODS::VamPieces::DATA_HASH:
      return line + "/" + std::to_string(object.GetDataHash_Size()) + "/" +
             text(object.GetDataHash_Hash());
    case ODS::VamPieces::DATA_DATA:
      return line + "/" + std::to_string(object.GetDataData_Size()) + "/" +
             text(object.GetDataData_Hash());
    default:
      return line;
  }
}

// Which files a pieces step declines: the index-th (from 1), or with `bySize` those of that
// size, for an object whose streams interleave their files in no fixed order.
struct Decline {
  uint32_t index = 0;
  bool bySize = false;
  uint64_t size = 0;
};

Decline ParseDecline(const std::string& field) {
  constexpr char kSize[] = "size=";
  Decline decline;
  if (field.starts_with(kSize)) {
    decline.bySize = true;
    decline.size = std::stoull(field.substr(std::strlen(kSize)));
  } else {
    decline.index = static_cast<uint32_t>(std::stoul(field));
  }
  return decline;
}

// A file's metadata is a version-2 file header: its size at 20.
bool Declines(const Decline& decline, size_t file, const std::vector<uint8_t>& metadata) {
  constexpr size_t kFileSizeAt = 20;
  if (!decline.bySize) return file == decline.index;
  return metadata.size() >= kFileSizeAt + 8 &&
         bytes::GetU64(metadata.data() + kFileSizeAt) == decline.size;
}

// The streams a pieces step has begun and not yet ended, by group and subgroup: the service
// interleaves the files of its streams, and a file's stream begins before its data comes; and
// each file's place in the object by its group.
struct Open {
  std::map<std::pair<uint32_t, uint32_t>, VamStream> streams;
  std::map<uint32_t, size_t> files;
};

// Keeps what the piece adds to the object's streams; at the end of a declined file's metadata
// the file is skipped with the header its data gave.
void KeepPiece(ODS::KEntOdsVamBackupObject& object, const Decline& skip, VamObject* kept,
               Open* open) {
  const uint32_t group = object.GetPieceGroupId();
  const std::pair<uint32_t, uint32_t> key{group, object.GetPieceSubGroupId()};
  switch (object.GetPieceType()) {
    case ODS::VamPieces::DATA_BEGIN: {
      VamStream& current = open->streams[key];
      current = VamStream{object.GetPieceDataType(),
                          object.GetPieceStreamType(),
                          static_cast<char const*>(object.GetDataBegin_StreamName()),
                          {},
                          0};
      if (current.dataType == ODS::VamPieces::DATA_FILE && current.streamType == 0) {
        open->files[group] = kept->files.size();
        kept->files.emplace_back();
      }
      return;
    }
    case ODS::VamPieces::DATA_DATA: {
      auto found = open->streams.find(key);
      Require(found != open->streams.end());
      found->second.data.insert(found->second.data.end(), object.GetDataData_Data(),
                                object.GetDataData_Data() + object.GetDataData_Size());
      return;
    }
    case ODS::VamPieces::DATA_END: {
      auto found = open->streams.find(key);
      Require(found != open->streams.end());
      VamStream current = std::move(found->second);
      open->streams.erase(found);
      current.size = object.GetDataEnd_Size().GetDword64();
      if (current.dataType == ODS::VamPieces::DATA_OBJECT) {
        kept->attributes = std::move(current);
        return;
      }
      auto file = open->files.find(group);
      Require(file != open->files.end());
      VamFile& into = kept->files[file->second];
      const bool metadata =
          current.dataType == ODS::VamPieces::DATA_FILE && current.streamType == 0;
      if (metadata && Declines(skip, file->second + 1, current.data)) {
        object.SkipFile(KB::KHeapPtr<unsigned char>(
            current.data.data(), static_cast<uint32_t>(current.data.size()), "KHeapPtr"));
        into.skipped = true;
      }
      // The metadata leads the file's streams, whenever the others ended.
      into.streams.insert(metadata ? into.streams.begin() : into.streams.end(), std::move(current));
      return;
    }
    default:
      return;
  }
}

uint32_t Pieces(Run& run, const std::vector<std::string>& f, std::string* value) {
  Require(f.size() == 4);
  const DTB::KEntPath& path = PathOf(run, f[1]);
  const Decline skip = ParseDecline(f[3]);
  DTB::KEntJob& job = Job(run);
  // The object adds the pieces flag to the open: no flags of the caller's own.
  const unsigned long long handle =
      job.OpenOdsVamObject(0, path.GetHostObjectId(job.GetDtbView()), path, kBuffers);
  VamObject& kept = run.vam[f[1]];
  kept = VamObject{};
  std::ofstream out(f[2] + "/" + f[1] + ".pieces", std::ios::trunc);
  uint32_t count = 0;
  const uint32_t end = ReadToEnd(job, handle, out, [&] {
    KB::KHandlePtr<ODS::KEntOdsObject> pinned(HANDLE_TYPE_K_ENTODSOBJECT, handle, "KHandlePtr");
    auto* object = dynamic_cast<ODS::KEntOdsVamBackupObject*>(pinned.operator->());
    Require(object != nullptr);
    Open open;
    while (object->GetNextPiece()) {
      out << PieceLine(*object) << "\n";
      ++count;
      KeepPiece(*object, skip, &kept, &open);
    }
  });
  *value = std::to_string(count);
  return end;
}

void SendStream(ODS::KEntOdsVamRestoreObject& object, const VamStream& stream) {
  object.SignalDataBegin(
      stream.dataType, KB::KQword(stream.size), stream.streamType,
      stream.name.empty() ? nullptr : reinterpret_cast<unsigned char const*>(stream.name.c_str()));
  object.WriteData(KB::KHeapPtr<unsigned char>(
      stream.data.data(), static_cast<uint32_t>(stream.data.size()), "KHeapPtr"));
  object.SignalDataEnd();
}

std::string Bundle(Run& run, const std::vector<std::string>& f) {
  Require(f.size() == 2);
  const DTB::KEntPath& path = PathOf(run, f[1]);
  auto found = run.vam.find(f[1]);
  Require(found != run.vam.end());
  DTB::KEntJob& job = Job(run);
  // The object opens in restore mode itself: no flags of the caller's own.
  const unsigned long long handle =
      job.OpenOdsVamObject(0, path.GetHostObjectId(job.GetDtbView()), path, kBuffers);
  uint32_t files = 0;
  WriteAndKeep(job, handle, [&] {
    KB::KHandlePtr<ODS::KEntOdsObject> pinned(HANDLE_TYPE_K_ENTODSOBJECT, handle, "KHandlePtr");
    auto* object = dynamic_cast<ODS::KEntOdsVamRestoreObject*>(pinned.operator->());
    Require(object != nullptr);
    SendStream(*object, found->second.attributes);
    for (const VamFile& file : found->second.files) {
      if (file.skipped) continue;
      object->SignalFileBegin();
      for (const VamStream& stream : file.streams) SendStream(*object, stream);
      object->SignalFileEnd();
      ++files;
    }
  });
  return std::to_string(files);
}

uint32_t Step(Run& run, const std::vector<std::string>& f, std::string* value) {
  const std::string& name = f[0];
  if (name == "login") {
    Require(f.size() == 3);
    run.context = std::make_unique<DTB::KEntContext>("KEntContext");
    run.context->Login(KB::KString(""), KB::KString(f[1].c_str()), KB::KString(f[2].c_str()), 0);
  } else if (name == "backup" || name == "restore") {
    Require(f.size() == 2);
    MakeJob(run, f[1], name == "backup");
  } else if (name == "select" || name == "selectvam") {
    *value = Select(run, f, name == "selectvam");
  } else if (name == "start") {
    Job(run).StartHostTasks();
  } else if (name == "points") {
    *value = Points(run);
  } else if (name == "read") {
    return Read(run, f, value);
  } else if (name == "write") {
    *value = Write(run, f);
  } else if (name == "pieces") {
    return Pieces(run, f, value);
  } else if (name == "bundle") {
    *value = Bundle(run, f);
  } else if (name == "stop") {
    Job(run).StopHostTasks();
  } else {
    return SVC_BAD_ARGUMENT;
  }
  return SVC_OK;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t status = SvcInitialize(SVC_START_CONSOLE_PROGRAM, 1, argv);
  if (status != SVC_OK) {
    Say("failed", status, "");
    return 1;
  }
  {
    Run run;
    for (int i = 1; i < argc; ++i) {
      const std::vector<std::string> fields = Split(argv[i], ':');
      std::string value;
      uint32_t result = SVC_OK;
      try {
        result = Step(run, fields, &value);
      } catch (KB::KError const& error) {
        result = error.GetCcode();
      }
      Say(fields[0], result, value);
    }
  }
  SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONSOLE_PROGRAM));
  return 0;
}
