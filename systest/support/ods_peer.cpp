// krsysods: a client of a node's data stream for the end-to-end tests. It logs in to the
// catalog its profile names and runs the steps of its command line in order, through the
// library's EntOds* calls on one connection to the node, writing one line per step:
// "STEP STATUS [VALUE]".
//   login:USER:PASSWORD   EntLoginEx and a view of the context
//   job:NAME:FOLDER       a backup job in the user's home container whose post and fail
//                         commands append "$jobccode$;" to FOLDER/post and FOLDER/fail:
//                         "job STATUS"
//   connect:PORT          a connection to the node's data stream at 127.0.0.1:PORT
//   task                  EntOdsAllocateTask for the job with the context's ticket and the
//                         server side of its view: "task STATUS HANDLE" (hex)
//   copy:FROM:TO:COMP     reads the test agent's file FROM (OBJECT open mode 1, compression
//                         COMP 0 or 1, READ_OBJECT until 3085) and writes its buffers as they
//                         came into a second object TO opened in mode 3: "copy STATUS
//                         BUFFERS:COMPRESSED" with the number of data buffers and how many of
//                         them travelled compressed ("DATC")
//   open:NAME             an object of the task opened for backup on NAME, one buffer read,
//                         left open: "open STATUS"
//   probe:TASK            with TASK in hex: OBJECT allocate on task 0 and on TASK, TASK's
//                         begin-backup message, a scan on task 0, TASK's backup run and its
//                         release: "probe STATUS S0:S1:S2:S3:S4:S5" with each request's status
//                         (STATUS is 0)
//   dummy                 EntOdsAllocateDummyTask with the context's ticket on the view as it
//                         stands (after login, not yet used by any request) and
//                         EntOdsReleaseDummyTask: "dummy STATUS RELEASED"
//   hold                  waits until its input ends (the test kills it or closes the input)
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbcxctx_int.h"
#include "dtb/context.h"
#include "dtb/object.h"
#include "dtb/records.h"
#include "dtb/util.h"
#include "dtb/view.h"
#include "ods/protocol.h"
#include "ods/stream.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/kernel.h"
#include "sup/secret.h"
#include "sup/socket.h"
#include "sup/status.h"
#include "sup/sysdata.h"

namespace {

enum : uint32_t {
  kViewType = 7,
  kHomeFolder = 6,  // fixed object: the user's own home container
  kBackupJobClass = 0x340,
  // The job's command property: three lines of 255 bytes (pre, post, fail), their time-outs
  // at 765 and their "on all hosts" flags at 777.
  kCommandProperty = 0x20010400,
  kCommandPropertyBytes = 809,
  kCommandLineBytes = 255,
  kCommandAllHostsAt = 777,
  kDirectoryClass = 0x602,
  kFileClass = 0x603,
  kObjectBuffer = 0x100074,  // the size of the data stream's pooled buffers
  kSysdataAt = uint32_t{ODS_DATA_HEADER_BYTES} - SYSDATA_BYTES,
};

struct State {
  SVC_HANDLE context = 0;
  SVC_HANDLE view = 0;
  SVC_HANDLE stream = 0;
  SVC_HANDLE task = 0;
  SVC_HANDLE held = 0;
  SVC_GUID job{};
  _tagSYSIO* buffer = nullptr;
};

State g;

std::vector<std::string> Fields(const std::string& step) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t at = step.find(':'); at != std::string::npos; at = step.find(':', start)) {
    fields.push_back(step.substr(start, at - start));
    start = at + 1;
  }
  fields.push_back(step.substr(start));
  return fields;
}

uint8_t* PacketOf(_tagSYSIO* buffer) {
  return reinterpret_cast<uint8_t*>(buffer + 1);
}

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIx64, value);
  return text;
}

uint32_t Login(const std::vector<std::string>& f) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  uint32_t status = EntLoginEx(g.context, "", f[1].c_str(), f[2].c_str(), 0, 0, nullptr);
  if (status == SVC_OK) status = EntAllocateView(g.context, nullptr, kViewType, &g.view);
  return status;
}

uint32_t Job(const std::vector<std::string>& f) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  const SVC_GUID home = EntGetFixedObjectIdEx(kHomeFolder);
  _tagDTBOBJECT record{};
  record.classId = kBackupJobClass;
  std::snprintf(record.name, sizeof record.name, "%s", f[1].c_str());
  uint32_t status = EntAddObject(g.view, &home, 0, &record, &g.job);
  if (status != SVC_OK) return status;
  std::vector<uint8_t> commands(kCommandPropertyBytes, 0);
  const std::string lines[] = {"", "printf '%s;' $jobccode$ >> " + f[2] + "/post",
                               "printf '%s;' $jobccode$ >> " + f[2] + "/fail"};
  for (uint32_t type = 0; type < 3; ++type) {
    if (lines[type].size() >= kCommandLineBytes) return SVC_BAD_ARGUMENT;
    std::memcpy(commands.data() + kCommandLineBytes * type, lines[type].data(), lines[type].size());
    bytes::PutU32(commands.data() + kCommandAllHostsAt + 4 * type, 1);
  }
  return EntPutProperty(g.view, &g.job, kCommandProperty, kCommandPropertyBytes, 0,
                        commands.data());
}

uint32_t Connect(const std::vector<std::string>& f) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  const std::string where = "127.0.0.1:" + f[1];
  _tagSYSADR node{};
  uint32_t status = SvcGetAddressFromString(where.c_str(), &node);
  if (status == SVC_OK) status = SvcAllocateConnection(&node, "Test: Data stream", &g.stream);
  if (status == SVC_OK) status = SvcAllocateIOBuffer(kObjectBuffer, &g.buffer);
  return status;
}

// The handle the catalog knows the view by travels in the request: the task's own login
// uses it as the ticket's delegate.
uint32_t ServerViewOf(SVC_HANDLE view, uint64_t* serverView) {
  void* object = nullptr;
  uint32_t status = SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_ENTVIEW, view, &object);
  if (status != SVC_OK) return status;
  *serverView = static_cast<const DTB_VIEW*>(object)->serverView;
  SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_ENTVIEW, view, &object));
  return SVC_OK;
}

uint32_t Task(std::string* value) {
  _tagDTBTKT ticket{};
  uint64_t serverView = 0;
  uint32_t status = EntGetContextTicket(g.context, &ticket);
  if (status == SVC_OK) status = ServerViewOf(g.view, &serverView);
  if (status == SVC_OK) {
    status = EntOdsAllocateTask(g.stream, &g.job, 0, serverView, 0, 0, &ticket, &g.task);
  }
  PrvWipeSecret(&ticket, sizeof ticket);
  if (status == SVC_OK) *value = Hex(g.task);
  return status;
}

_tagDTBPATH FilePath(const std::string& name) {
  _tagDTBPATH path{};
  _tagDTBCOMP parent{};
  parent.classId = kDirectoryClass;
  std::snprintf(parent.name, sizeof parent.name, "root");
  SUP_IGNORE_STATUS(EntAppendPathComponent(&path, &parent, sizeof path));
  _tagDTBCOMP leaf{};
  leaf.classId = kFileClass;
  std::snprintf(leaf.name, sizeof leaf.name, "%s", name.c_str());
  SUP_IGNORE_STATUS(EntAppendPathComponent(&path, &leaf, sizeof path));
  return path;
}

// One buffer of a read from its SYSDATA on: what the restore sends back.
using Captured = std::vector<uint8_t>;

uint32_t ReadAll(SVC_HANDLE object, std::vector<Captured>* buffers) {
  for (;;) {
    uint32_t status = EntOdsReadBuffer(g.stream, object, &g.buffer);
    if (status != SVC_OK) return status;
    const uint8_t* packet = PacketOf(g.buffer);
    uint32_t length = 0;
    ODS_DATA_HEADER reply{};
    status = SvcGetCommandLength(packet, &length);
    if (status == SVC_OK) status = OdsGetReply_READ_OBJECT(packet, length, &reply);
    if (status != SVC_OK) return status;
    buffers->emplace_back(packet + kSysdataAt, packet + ODS_DATA_HEADER_BYTES + reply.data.cmpSize);
  }
}

uint32_t WriteAll(SVC_HANDLE object, const std::vector<Captured>& buffers) {
  for (const Captured& buffer : buffers) {
    if (kSysdataAt + buffer.size() > g.buffer->capacity) return SVC_BAD_ARGUMENT;
    std::memcpy(PacketOf(g.buffer) + kSysdataAt, buffer.data(), buffer.size());
    const uint32_t status = EntOdsWriteBuffer(g.stream, object, &g.buffer);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t Copy(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 4) return SVC_BAD_ARGUMENT;
  const uint32_t compType = static_cast<uint32_t>(std::strtoul(f[3].c_str(), nullptr, 10));
  SVC_HANDLE source = 0;
  uint32_t status = EntOdsAllocateObject(g.stream, g.task, &source);
  if (status != SVC_OK) return status;
  const _tagDTBPATH from = FilePath(f[1]);
  std::vector<Captured> buffers;
  status = EntOdsOpenObject(g.stream, source, ODS_OPEN_BACKUP, 0, compType, 0, &from);
  if (status == SVC_OK) status = ReadAll(source, &buffers);
  if (status == ODS_STATUS_END_OF_OBJECT) status = EntOdsCloseObject(g.stream, source, 0);
  const uint32_t released = EntOdsReleaseObject(g.stream, source);
  if (status == SVC_OK) status = released;
  if (status != SVC_OK) return status;

  SVC_HANDLE target = 0;
  status = EntOdsAllocateObject(g.stream, g.task, &target);
  if (status != SVC_OK) return status;
  const _tagDTBPATH to = FilePath(f[2]);
  status = EntOdsOpenObject(g.stream, target, ODS_OPEN_RESTORE, 0, compType, 0, &to);
  if (status == SVC_OK) status = WriteAll(target, buffers);
  const uint32_t closed = EntOdsCloseObject(g.stream, target, 0);
  if (status == SVC_OK) status = closed;
  const uint32_t gone = EntOdsReleaseObject(g.stream, target);
  if (status == SVC_OK) status = gone;

  uint32_t data = 0;
  uint32_t compressed = 0;
  for (const Captured& buffer : buffers) {
    if (bytes::GetU32(buffer.data() + 4) == 0) continue;  // logStrId 0: the attribute block
    ++data;
    if (bytes::GetU32(buffer.data()) == SYSDATA_TAG_COMPRESSED) ++compressed;
  }
  *value = std::to_string(data) + ":" + std::to_string(compressed);
  return status;
}

uint32_t Open(const std::vector<std::string>& f) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  uint32_t status = EntOdsAllocateObject(g.stream, g.task, &g.held);
  const _tagDTBPATH path = FilePath(f[1]);
  if (status == SVC_OK)
    status = EntOdsOpenObject(g.stream, g.held, ODS_OPEN_BACKUP, 0, 0, 0, &path);
  if (status == SVC_OK) status = EntOdsReadBuffer(g.stream, g.held, &g.buffer);
  return status;
}

uint32_t Probe(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE task = std::strtoull(f[1].c_str(), nullptr, 16);
  SVC_HANDLE object = 0;
  SVC_HANDLE scan = 0;
  const uint32_t statuses[] = {
      EntOdsAllocateObject(g.stream, 0, &object), EntOdsAllocateObject(g.stream, task, &object),
      EntOdsBackupBegin(g.stream, task),          EntOdsAllocateScan(g.stream, 0, &scan),
      EntOdsRunBackupTask(g.stream, task, 0),     EntOdsReleaseTask(g.stream, task, 0),
  };
  for (uint32_t status : statuses) {
    if (!value->empty()) *value += ":";
    *value += std::to_string(status);
  }
  return SVC_OK;
}

uint32_t Dummy(std::string* value) {
  _tagDTBTKT ticket{};
  SVC_HANDLE task = 0;
  uint32_t status = EntGetContextTicket(g.context, &ticket);
  if (status == SVC_OK) status = EntOdsAllocateDummyTask(g.stream, g.view, &ticket, &task);
  PrvWipeSecret(&ticket, sizeof ticket);
  if (status == SVC_OK) *value = std::to_string(EntOdsReleaseDummyTask(g.stream, task));
  return status;
}

void Hold() {
  char ignored[256];
  while (read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
  }
}

void Say(const std::string& step, uint32_t status, const std::string& value = "") {
  std::printf("%s %u%s%s\n", step.c_str(), status, value.empty() ? "" : " ", value.c_str());
  std::fflush(stdout);
}

void Step(const std::string& text) {
  const std::vector<std::string> f = Fields(text);
  const std::string& name = f[0];
  std::string value;
  uint32_t status = SVC_BAD_ARGUMENT;
  if (name == "login") {
    status = Login(f);
  } else if (name == "job") {
    status = Job(f);
  } else if (name == "connect") {
    status = Connect(f);
  } else if (name == "task") {
    status = Task(&value);
  } else if (name == "copy") {
    status = Copy(f, &value);
  } else if (name == "open") {
    status = Open(f);
  } else if (name == "probe") {
    status = Probe(f, &value);
  } else if (name == "dummy") {
    status = Dummy(&value);
  } else if (name == "hold") {
    Hold();
    status = SVC_OK;
  }
  Say(name, status, value);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t status = SvcInitialize(SVC_START_CONSOLE_PROGRAM, 1, argv);
  if (status == SVC_OK) status = EntAllocateContext(&g.context);
  if (status != SVC_OK) {
    Say("failed", status);
    return 1;
  }
  for (int i = 1; i < argc; ++i) Step(argv[i]);
  if (g.buffer != nullptr) SUP_IGNORE_STATUS(SvcReleaseIOBuffer(g.buffer));
  if (g.stream != 0) SUP_IGNORE_STATUS(SvcReleaseConnection(g.stream));
  if (g.view != 0) SUP_IGNORE_STATUS(EntReleaseView(g.view));
  SUP_IGNORE_STATUS(EntReleaseContext(g.context));
  SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONSOLE_PROGRAM));
  return 0;
}
