// bench_vampeer: the client of vampieces_bench. It logs in to the catalog its profile names,
// makes a backup job selecting one shadow-copy object of a node, starts the job's host tasks
// (the node takes its snapshot then) and says "started"; once its input ends it reads the
// object whole and closes it, timed from the open to the close, and ends the tasks.
//   bench_vampeer RESULT USER PASSWORD_FILE NODE OBJECT JOB pieces|bundle
// pieces: the object opened as pieces with kBatches batches prefetched, read piece by piece to
//         its end, every hash asked for (nothing declined);
// bundle: the same object opened for reading with kBatches buffers, read buffer by buffer until
//         the end of the object (3085).
// RESULT gets one line: "STATUS SECONDS DATA_BYTES RECORDS FILES", STATUS 0 when the read ran
// to the object's end and the close went through, else the code that stopped it; DATA_BYTES
// counts the data-data pieces' bytes or the buffers' stored bytes, RECORDS the pieces or
// buffers, FILES the files' metadata streams (pieces only).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "dtb++/kentcontext.h"
#include "dtb++/kentpath.h"
#include "dtb/object.h"
#include "dtb/records.h"
#include "dtb/util.h"
#include "ods++/kentjob.h"
#include "ods++/kentodsobject.h"
#include "ods++/kentodsvambackupobject.h"
#include "ods++/kentodsvamobject.h"
#include "ods++/kvampieces.h"
#include "ods/protocol.h"
#include "sup++/kerror.h"
#include "sup++/khandle.h"
#include "sup++/kiobuffer.h"
#include "sup/handle.h"
#include "sup/kernel.h"
#include "sup/status.h"

namespace {

enum : uint32_t {
  kHomeFolder = 6,  // fixed object: the user's own home container
  kEveryVersion = 0xFFFFFFFF,
  kEndOfObject = 3085,
  // What either read keeps in flight: batches of pieces, or 1 MiB buffers.
  kBatches = 4,
};

struct Result {
  uint32_t status = SVC_OK;
  double seconds = 0;
  uint64_t bytes = 0;
  uint64_t records = 0;
  uint64_t files = 0;
};

void Require(bool ok, char const* what) {
  if (!ok) KB_RAISE(KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, what);
}

std::unique_ptr<DTB::KEntBackupJob> MakeJob(DTB::KEntContext& context, const std::string& name) {
  auto job = std::make_unique<DTB::KEntBackupJob>(context, "KEntBackupJob");
  const SVC_GUID home = EntGetFixedObjectIdEx(kHomeFolder);
  _tagDTBOBJECT record{};
  record.classId = DTB::KEntJob::CLASS_BACKUP_JOB;
  std::snprintf(record.name, sizeof record.name, "%s", name.c_str());
  SVC_GUID id{};
  const uint32_t status = EntAddObject(job->GetDtbView(), &home, 0, &record, &id);
  if (status != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, status, "job");
  job->SetJobObjectId(DTB::KObjId(id));
  job->Open();
  return job;
}

// The shadow-copy object `name` right below the node's display path, selected.
DTB::KEntPath SelectObject(DTB::KEntJob& job, const std::string& node, const std::string& name) {
  DTB::KEntPath path(job.GetDtbView(), KB::KString(node.c_str()), false, "KEntPath");
  _tagDTBCOMP component{};
  component.classId = ODS::KEntOdsVamObject::OBJ_VAM;
  std::snprintf(component.name, sizeof component.name, "%s", name.c_str());
  path.AddComponent(component);
  (void)path.AddPath(job.GetDtbView());
  job.SelectObject(KB::KString(path), kEveryVersion);
  return path;
}

void ReadPieces(DTB::KEntJob& job, const DTB::KEntPath& path, Result* result) {
  const unsigned long long handle =
      job.OpenOdsVamObject(0, path.GetHostObjectId(job.GetDtbView()), path, kBatches);
  try {
    KB::KHandlePtr<ODS::KEntOdsObject> pinned(HANDLE_TYPE_K_ENTODSOBJECT, handle, "KHandlePtr");
    auto* object = dynamic_cast<ODS::KEntOdsVamBackupObject*>(pinned.operator->());
    Require(object != nullptr, "pieces");
    while (object->GetNextPiece()) {
      ++result->records;
      const uint32_t type = object->GetPieceType();
      if (type == ODS::VamPieces::DATA_DATA) result->bytes += object->GetDataData_Size();
      result->files += type == ODS::VamPieces::DATA_BEGIN &&
                       object->GetPieceDataType() == ODS::VamPieces::DATA_FILE;
    }
  } catch (KB::KError const&) {
    try {
      job.CloseOdsObject(handle, 0);
    } catch (KB::KError const&) {
    }
    throw;
  }
  job.CloseOdsObject(handle, 0);
}

void ReadBundle(DTB::KEntJob& job, const DTB::KEntPath& path, Result* result) {
  const unsigned long long handle = job.OpenOdsObject(
      ODS::ODS_MODE_READ, 0, path.GetHostObjectId(job.GetDtbView()), path, kBatches);
  uint32_t end = SVC_OK;
  try {
    KB::KHandlePtr<ODS::KEntOdsObject> object(HANDLE_TYPE_K_ENTODSOBJECT, handle, "KHandlePtr");
    KB::KIoBuffer buffer("KIoBuffer");
    for (;;) {
      object->Read(buffer);
      ++result->records;
      result->bytes += buffer.GetCmpSize();
    }
  } catch (KB::KError const& error) {
    end = error.GetCcode();
  }
  job.CloseOdsObject(handle, 0);
  if (end != kEndOfObject) KB_RAISE(KB::TRACE_CRITICAL, end, "bundle");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

Result Run(char** argv) {
  Result result;
  const std::string kind = argv[7];
  Require(kind == "pieces" || kind == "bundle", "kind");
  DTB::KEntContext context("KEntContext");
  context.Login(KB::KString(""), KB::KString(argv[2]), KB::KString(ReadFile(argv[3]).c_str()), 0);
  std::unique_ptr<DTB::KEntBackupJob> job = MakeJob(context, argv[6]);
  const DTB::KEntPath path = SelectObject(*job, argv[4], argv[5]);
  job->StartHostTasks();
  std::printf("started\n");
  std::fflush(stdout);
  // The caller readies the machine (the snapshot's pages dropped) and then ends the input.
  for (std::string line; std::getline(std::cin, line);) {
  }
  const auto start = std::chrono::steady_clock::now();
  if (kind == "pieces") {
    ReadPieces(*job, path, &result);
  } else {
    ReadBundle(*job, path, &result);
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  job->StopHostTasks();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s RESULT USER PASSWORD_FILE NODE OBJECT JOB pieces|bundle\n",
                 argv[0]);
    return 2;
  }
  const uint32_t status = SvcInitialize(SVC_START_CONSOLE_PROGRAM, 1, argv);
  if (status != SVC_OK) {
    std::fprintf(stderr, "the kernel did not start: %u\n", status);
    return 1;
  }
  Result result;
  try {
    result = Run(argv);
  } catch (KB::KError const& error) {
    result.status = error.GetCcode();
    std::fprintf(stderr, "failed: %s\n", error.what());
  }
  SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONSOLE_PROGRAM));
  std::ofstream(argv[1]) << result.status << " " << result.seconds << " " << result.bytes << " "
                         << result.records << " " << result.files << "\n";
  return result.status == SVC_OK ? 0 : 1;
}
