// A client process of the whole-node tests, started from an install tree of its own whose
// profile names the node as the catalog server: it runs the steps of its command line in order
// on one catalog context, through the procedural client only, and writes one line per step.
//
// Steps (fields separated by ":"):
//   login:USER:PASSWORD      EntLoginEx
//   devices                  the device ancestry: "devices STATUS NAME<PARENT,..." with the
//                            name of the device each one names as its parent ("-" for none)
//   library:NAME             the configuration of the virtual library NAME (a device of the
//                            ancestry): "library STATUS DRIVES/SLOTS" as the catalog holds it
//   media:JOB                the media the job NAME of the user's home container wrote:
//                            "media STATUS COUNT"
//   run:JOB                  starts the job NAME of the user's home container again, as a
//                            run by hand does, and leaves it running: "run STATUS"
//   schedule:JOB:TYPE        gives the job NAME of the user's home container the schedule
//                            type TYPE (1 "now": the queue starts it at its next scan), as an
//                            administrator's schedule page does: "schedule STATUS"
//   state:JOB                the task state word of the job NAME of the user's home container
//                            (2 running, 3 stopped, 4 ended): "state STATUS STATE"
//   instances:PATH           the versions the catalog holds of the object at the display path
//                            PATH: "instances STATUS COUNT"
//   record:PATH              the record of the catalog's object file that holds the object at
//                            the display path PATH: "record STATUS NUMBER"
//   wait                     writes "wait 0", then reads standard input to its end before the
//                            next step, so that a test acts between steps
//   alerts                   the codes of the node's open alerts, in the catalog's order:
//                            "alerts STATUS CODE,..."
//   ask:CODE:FLAGS           raises an alert of the code with the response flags, naming the
//                            user's home container, and waits for its answer:
//                            "ask STATUS RESPONSE"
// Lines written: "<step> STATUS [value]"; "failed STATUS" when the kernel does not start.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dtb/alert.h"
#include "dtb/context.h"
#include "dtb/control.h"
#include "dtb/history.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/path.h"
#include "dtb/records.h"
#include "dtb/schedule.h"
#include "dtb/util.h"
#include "dtb/view.h"
#include "dtb/walk.h"
#include "sup/bytes.h"
#include "sup/kernel.h"
#include "sup/status.h"

namespace {

enum : uint32_t {
  VIEW_TYPE = 7,
  HOME_FOLDER = 6,  // the fixed object of the user's own jobs
  CLASS_MEDIUM = 0x361,
  // The virtual library's configuration as its first administrator page shows it.
  LIBRARY_VIEW = 0x40010003,
  LIBRARY_VIEW_BYTES = 2108,
  LIBRARY_VIEW_DRIVES = 2096,
  LIBRARY_VIEW_SLOTS = 2100,
};

struct State {
  SVC_HANDLE context = 0;
  SVC_HANDLE view = 0;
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

uint32_t Login(const std::vector<std::string>& f) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  uint32_t status = EntLoginEx(g.context, "", f[1].c_str(), f[2].c_str(), 0, 0, nullptr);
  if (status == SVC_OK) status = EntAllocateView(g.context, nullptr, VIEW_TYPE, &g.view);
  return status;
}

uint32_t ReadDevices(std::vector<_tagDTBDEVICE>* seen) {
  _tagDTBDEVICEANCESTRY state{};
  _tagDTBDEVICE device{};
  uint32_t status = EntGetFirstDtbDevice(g.view, &state, &device);
  while (status == SVC_OK && seen->size() < 1000) {
    seen->push_back(device);
    status = EntGetNextDtbDevice(g.view, &state, &device);
  }
  return status == SVC_NOT_FOUND ? uint32_t{SVC_OK} : status;
}

uint32_t Devices(std::string* value) {
  std::vector<_tagDTBDEVICE> seen;
  const uint32_t status = ReadDevices(&seen);
  if (status != SVC_OK) return status;
  for (const _tagDTBDEVICE& one : seen) {
    std::string parent = "-";
    for (const _tagDTBDEVICE& other : seen) {
      if (DtbSameObjectId(other.objectId, one.parentObjectId)) parent = other.name;
    }
    if (!value->empty()) *value += ",";
    *value += std::string(one.name) + "<" + parent;
  }
  return SVC_OK;
}

uint32_t FindDevice(const std::string& name, SVC_GUID* id) {
  std::vector<_tagDTBDEVICE> seen;
  const uint32_t status = ReadDevices(&seen);
  if (status != SVC_OK) return status;
  for (const _tagDTBDEVICE& device : seen) {
    if (name == device.name) {
      *id = device.objectId;
      return SVC_OK;
    }
  }
  return SVC_NOT_FOUND;
}

uint32_t Library(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  SVC_GUID library{};
  uint32_t status = FindDevice(f[1], &library);
  std::vector<uint8_t> page(LIBRARY_VIEW_BYTES);
  if (status == SVC_OK)
    status = EntGetProperty(g.view, &library, LIBRARY_VIEW, LIBRARY_VIEW_BYTES, 0, page.data());
  if (status != SVC_OK) return status;
  *value = std::to_string(bytes::GetU32(page.data() + LIBRARY_VIEW_DRIVES)) + "/" +
           std::to_string(bytes::GetU32(page.data() + LIBRARY_VIEW_SLOTS));
  return SVC_OK;
}

uint32_t Media(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  const SVC_GUID home = EntGetFixedObjectIdEx(HOME_FOLDER);
  SVC_GUID job{};
  uint32_t status = EntFindObject(g.view, &home, f[1].c_str(), 0, &job);
  if (status != SVC_OK) return status;
  uint32_t count = 0;
  _tagDTBOBJECT child{};
  status = EntGetFirstChildObject(g.view, &job, 0, &child);
  for (uint32_t seen = 0; status == SVC_OK && seen < 1000; ++seen) {
    if (child.classId == CLASS_MEDIUM) ++count;
    status = EntGetNextChildObject(g.view, 0, &child);
  }
  if (status != SVC_OK && status != SVC_NOT_FOUND && status != SVC_NO_MORE) return status;
  *value = std::to_string(count);
  return SVC_OK;
}

uint32_t RunAgain(const std::vector<std::string>& f) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  const SVC_GUID home = EntGetFixedObjectIdEx(HOME_FOLDER);
  SVC_GUID job{};
  const uint32_t status = EntFindObject(g.view, &home, f[1].c_str(), 0, &job);
  return status != SVC_OK ? status : EntRunObject(g.view, &job);
}

uint32_t State(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  const SVC_GUID home = EntGetFixedObjectIdEx(HOME_FOLDER);
  SVC_GUID job{};
  uint32_t status = EntFindObject(g.view, &home, f[1].c_str(), 0, &job);
  _tagDTBOBJECT object{};
  if (status == SVC_OK) status = EntGetObject(g.view, &job, 0, &object);
  if (status != SVC_OK) return status;
  *value = std::to_string(object.otherInfo[DTB_JOB_STATE_WORD]);
  return SVC_OK;
}

// The schedule is read, changed through the schedule calls and written back whole, as the
// calling order of the schedule record asks.
uint32_t Schedule(const std::vector<std::string>& f) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  const SVC_GUID home = EntGetFixedObjectIdEx(HOME_FOLDER);
  SVC_GUID job{};
  uint32_t status = EntFindObject(g.view, &home, f[1].c_str(), 0, &job);
  if (status != SVC_OK) return status;
  auto record = std::make_unique<_tagDTBPRP_QUEUE>();
  status = EntGetProperty(g.view, &job, DTB_PRP_QUEUE, DTB_QUEUE_BYTES, 0, record.get());
  if (status == SVC_OK)
    status = EntQueueSetQueueType(record.get(),
                                  static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 10)));
  if (status != SVC_OK) return status;
  return EntPutProperty(g.view, &job, DTB_PRP_QUEUE, DTB_QUEUE_BYTES, 0, record.get());
}

uint32_t ObjectAt(const std::vector<std::string>& f, SVC_GUID* object) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  _tagDTBPATH path{};
  return EntGetPathFromDisplayPathEx(g.view, f[1].c_str(), sizeof path, 0, &path, object);
}

// An ordinary object's id ends with its record number.
uint32_t Record(const std::vector<std::string>& f, std::string* value) {
  SVC_GUID object{};
  const uint32_t status = ObjectAt(f, &object);
  if (status == SVC_OK) *value = std::to_string(object.data[3]);
  return status;
}

uint32_t Instances(const std::vector<std::string>& f, std::string* value) {
  SVC_GUID object{};
  uint32_t status = ObjectAt(f, &object);
  if (status != SVC_OK) return status;
  uint32_t position = 0;
  _tagDTBINSTANCE instance{};
  uint32_t count = 0;
  status = EntGetFirstInstance(g.view, &object, &position, &instance);
  for (; status == SVC_OK && count < 1000; ++count)
    status = EntGetNextInstance(g.view, &object, &position, &instance);
  if (status != SVC_OK && status != SVC_NOT_FOUND) return status;
  *value = std::to_string(count);
  return SVC_OK;
}

uint32_t CollectAlert(SVC_HANDLE, const _tagDTBALERT_RQU* record, void* user) {
  auto* codes = static_cast<std::string*>(user);
  if (!codes->empty()) *codes += ",";
  *codes += std::to_string(record->code);
  return SVC_OK;
}

uint32_t Alerts(std::string* value) {
  const uint32_t status = EntEnumAlerts(g.view, nullptr, CollectAlert, value);
  return status == SVC_NOT_FOUND ? SVC_OK : status;
}

uint32_t Ask(const std::vector<std::string>& f, std::string* value) {
  if (f.size() != 3) return SVC_BAD_ARGUMENT;
  _tagDTBALERT_RQU record{};
  record.code = static_cast<uint32_t>(std::strtoul(f[1].c_str(), nullptr, 0));
  record.flags = static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 0));
  // A client's alert names an object its login may see: the user's home container.
  const SVC_GUID home = EntGetFixedObjectIdEx(HOME_FOLDER);
  _tagDTBOBJECT object{};
  uint32_t status = EntGetObject(g.view, &home, 0, &object);
  if (status != SVC_OK) return status;
  record.objectIds[0] = object.objectId;
  DTBALERT_RPL reply{};
  status = EntRaiseAlertAndWaitForReply(g.view, &record, &reply);
  if (status == SVC_OK) *value = std::to_string(reply.value);
  return status;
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
  } else if (name == "devices") {
    status = Devices(&value);
  } else if (name == "library") {
    status = Library(f, &value);
  } else if (name == "media") {
    status = Media(f, &value);
  } else if (name == "run") {
    status = RunAgain(f);
  } else if (name == "schedule") {
    status = Schedule(f);
  } else if (name == "state") {
    status = State(f, &value);
  } else if (name == "instances") {
    status = Instances(f, &value);
  } else if (name == "record") {
    status = Record(f, &value);
  } else if (name == "wait") {
    Say(name, SVC_OK);
    while (std::getchar() != EOF) {
    }
    return;
  } else if (name == "alerts") {
    status = Alerts(&value);
  } else if (name == "ask") {
    status = Ask(f, &value);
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
  if (g.view != 0) SUP_IGNORE_STATUS(EntReleaseView(g.view));
  SUP_IGNORE_STATUS(EntReleaseContext(g.context));
  SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONSOLE_PROGRAM));
  return 0;
}
