// A client process of the media jobs' end-to-end test, started from an install tree of its own
// whose profile names the node as the catalog server: it runs the steps of its command line in
// order on one catalog context and writes one line per step. The jobs stand in the folder
// "Media jobs" below the home container, which the first job step adds.
//
// Steps (fields separated by ":"; ELEMENTS is a list of the library's element addresses joined
// by ",", a move's entries SOURCE>DESTINATION):
//   make:FOLDER:DRIVES:SLOTS:PORTS[:CAPACITY]
//                           the files of a new virtual library in FOLDER, made before the
//                           node starts so that its loader opens one of this geometry; with
//                           CAPACITY its cartridges hold that many MiB and no more
//   login:USER:PASSWORD     EntLoginEx
//   library:NAME[:DRIVES]   waits until the loader NAME and its first port are registered,
//                           and DRIVES virtual drives with them: "library STATUS DRIVES"
//   init                    asks for the loader's initialisation, as an operator's control does
//   user:NAME:PASSWORD      a user of the security container with that password: "user
//                           STATUS"
//   grant:USER:ELEMENTS     the rights assignment set of a user this run added: full rights on the
//   jobs' folder
//                           and on the loader's elements named, none on anything else
//   add:KIND:JOB:ELEMENTS   a job of the kind (format, identify, erase, move, insert, remove,
//                           import) in the jobs' folder with the elements selected (a move's
//                           sources selected and its table written; a format's media named "E2E" in
//                           the media folder, an import's media into that folder): "add
//                           STATUS"
//   run:JOB[:once]          runs the job and reads its object until its task has ended: "run
//                           STATUS SELECTED/COMPLETED/FAILED/RESULT"; while the loader is
//                           still being initialised (nothing selected) the run is made again,
//                           unless "once" is given
//   start:JOB:COUNT         runs the job and leaves it running once COUNT of its elements are
//                           complete: "start STATUS STATE/COMPLETED" of the job's object then
//   log:JOB                 the records of the job's last log: "log STATUS COUNT|VALUE:FIRST:
//                           SECOND|...", texts with blanks as "_" and ":" as ";"
//   media                   the media objects of the media folder: "media STATUS COUNT|NAME|..."
//   placed:PATHS            every instance of the objects at the paths (joined by ",", each
//                           below a machine of the network container, "/" between names),
//                           sorted: "placed STATUS COUNT|PATH=MEDIUM#SESSION|..." with the names
//                           of the instance's medium and session objects
//   drop:MEDIUM:PATHS       deletes the medium object of that name that an instance of the
//                           objects names, as an administrator's deletion does: "drop STATUS"
//   stream:PATH             the object at the path (below a machine, its containers loaded
//                           from the host on the way) becomes one of its host's stream objects,
//                           which a backup writes in a stream of its own: "stream STATUS"
//   backup:JOB:MEDIA:PATHS  a backup job in the jobs' folder that selects the objects at the
//                           paths whole (found as for "stream"), on the job's default devices,
//                           its media named MEDIA, blank media formatted, spanning media and
//                           without a verify: "backup STATUS"
//   answer:JOB:VALUE        until the job's task has ended, answers every open alert that
//                           names the job with the reply VALUE: "answer STATUS SELECTED/
//                           COMPLETED/FAILED/RESULT|CODE>DEVICE|..." with each alert's code and
//                           the name of the device it names, in the order they were answered
//   spanning:JOB            the spanning records of the media below the job (the media control
//                           record's next medium and the position the data goes on at there):
//                           "spanning STATUS COUNT|NAME>NEXT@POSITION|..." sorted, NEXT "-"
//                           when there is none
//   home:JOB                the job moves to the logged-in user's own home container, where
//                           krlinjob finds a job by its name: "home STATUS"
// Lines written: "<step> STATUS [value]"; "failed STATUS" when the kernel does not start.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dtb/alert.h"
#include "dtb/class.h"
#include "dtb/clipboard.h"
#include "dtb/context.h"
#include "dtb/control.h"
#include "dtb/hive.h"
#include "dtb/joblog.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/records.h"
#include "dtb/util.h"
#include "dtb/view.h"
#include "dtb/walk.h"
#include "peer_lines.h"
#include "sup/bytes.h"
#include "sup/kernel.h"
#include "sup/status.h"
#include "vldfiles.h"
#include "vldfmt.h"
#include "vldlib.h"

namespace {

using peer_lines::Say;
using peer_lines::Split;

namespace fs = std::filesystem;

enum : uint32_t {
  VIEW_TYPE = 7,  // the enterprise view
  HOME_FOLDER = 0xFFFF0001,
  SECURITY_FOLDER = 0xFFFF0003,
  MEDIA_FOLDER = 0xFFFF0006,
  OWN_HOME = 0xFFFF0006,  // the logged-in user's own home container
  USER_FOLDER = 0x301,    // jobs stand in a user's folder
  USER_CLASS = 0x271,
  VIRTUAL_TAPE = 0x261,
  MEDIUM_CLASS = 0x361,
  LOADER_INITIALIZE = 0x70002,  // control code of a loader
  CONTROL_VARIANTS = 20,
  FIRST_PORT = 1300,
  // The job classes.
  FORMAT_JOB = 0x350,
  ERASE_JOB = 0x352,
  MOVE_JOB = 0x355,
  INSERT_JOB = 0x356,
  REMOVE_JOB = 0x357,
  IDENTIFY_JOB = 0x359,
  IMPORT_JOB = 0x351,
  NETWORK_FOLDER = 0xFFFF0002,
  WALK_HIDDEN = 0x80,  // the walk lists hidden children as well
  WALK_CHILDREN = 1000,
  // The format settings and their fields: the default formats, the media folder, the name.
  FORMAT_OPTIONS = 0x10212,
  FORMAT_OPTIONS_BYTES = 416,
  OPTIONS_LOGICAL = 4,
  OPTIONS_PHYSICAL = 8,
  OPTIONS_FOLDER = 16,
  OPTIONS_NAME = 32,
  DEFAULT_FORMAT = 255,
  // The import settings: the media folder its media go to, then the password and passphrase
  // (none here).
  IMPORT_OPTIONS = 0x10214,
  IMPORT_OPTIONS_BYTES = 528,
  // The move table: sources from 0, their destinations from 2032, one id of 16 bytes each.
  MOVE_TABLE = 0x10210,
  MOVE_TABLE_BYTES = 4064,
  MOVE_DESTINATIONS = 2032,
  // A user's rights assignment set: the objects' ids from 0, their values (24 bytes each, the
  // mask at 8) from 1600.
  RIGHTS_SET = 0x22010107,
  RIGHTS_SET_BYTES = 4000,
  RIGHTS_VALUES = 1600,
  RIGHTS_ENTRIES = 100,
  RIGHTS_FULL = 0x7F,
  // The job object's task words.
  INFO_STATE = 0,
  INFO_SELECTED = 4,
  INFO_COMPLETED = 5,
  INFO_FAILED = 7,
  INFO_RESULT = 13,
  TASK_ENDED = 4,
  LOG_READ_MODE = 1,
  BACKUP_JOB = 0x340,
  // A backup job's options, the mode word first: spanning media, the verify bits.
  BACKUP_OPTIONS = 0x10208,
  BACKUP_OPTIONS_BYTES = 31,
  BACKUP_SPAN = 0x10000,
  BACKUP_VERIFY = 0xC,
  // A job's device options: the options word's formatting bits (2: blank media only), the
  // media name.
  DEVICE_OPTIONS = 0x1021D,
  DEVICE_OPTIONS_BYTES = 992,
  DEVICE_MEDIA_NAME = 20,
  DEVICE_MEDIA_NAME_BYTES = 256,
  DEVICE_FORMAT_MASK = 0x3,
  DEVICE_FORMAT_BLANK = 0x2,
  // A host object's storage options: the first word makes it one of the host's stream objects.
  STORAGE_OPTIONS = 0x4001010C,
  STORAGE_OPTIONS_BYTES = 8,
  // The alert's ids: the device it names.
  ALERT_DEVICE = 2,
  // A medium's spanning record in its media control record: the next medium and the position
  // the data goes on at there.
  SPANNING_NEXT = 1024,
  SPANNING_POSITION = 1040,
};

constexpr char kJobFolder[] = "Media jobs";
constexpr char kMediaName[] = "E2E";
constexpr auto kRegistrationBound = std::chrono::seconds(120);
constexpr auto kJobBound = std::chrono::seconds(120);
// A backup across media writes hundreds of MiB under the sanitisers.
constexpr auto kSpanBound = std::chrono::minutes(10);
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr auto kRetryStep = std::chrono::milliseconds(250);

struct State {
  SVC_HANDLE context = 0;
  SVC_HANDLE view = 0;
  SVC_GUID loader{};
  SVC_GUID folder{};
  bool haveFolder = false;
  std::vector<std::pair<std::string, SVC_GUID>> users;  // the users this run added
};

State g;

uint32_t Number(const std::string& text) {
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

uint32_t Make(const std::vector<std::string>& f) {
  if (f.size() < 5) return SVC_BAD_ARGUMENT;
  std::error_code failed;
  fs::create_directories(f[1], failed);
  if (failed) return SVC_NOT_FOUND;
  const std::string folder = fs::canonical(f[1]).string();
  VLD_CONFIG config{};
  config.drives = Number(f[2]);
  config.slots = Number(f[3]);
  config.ports = Number(f[4]);
  // The default configuration's reserve and policy words.
  config.archiveDelay = 15;
  config.flags = 32;
  config.libraryId = VldDefaultLibraryId();
  config.clusters[0] = 100;
  config.minimumFree[0] = 64;
  config.folders[0] = folder;
  config.defaultMinimumFree = 64;
  if (f.size() > 5) {
    config.capacity = Number(f[5]);
    config.flags |= VLD_FLAG_CAPACITY_LIMIT;
  }
  VLD_HOST host;
  host.nextInventoryId = [](uint32_t* id) {
    *id = 1;
    return uint32_t{SVC_OK};
  };
  VldLibrary library(VldNewSystemFiles(), host);
  const uint32_t status = library.Open(folder, config);
  library.Close();
  return status;
}

uint32_t Login(const std::vector<std::string>& f) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  uint32_t status = EntLoginEx(g.context, "", f[1].c_str(), f[2].c_str(), 0, 0, nullptr);
  if (status == SVC_OK) status = EntAllocateView(g.context, nullptr, VIEW_TYPE, &g.view);
  return status;
}

// The loader's object and the count of virtual drives once its first port is known to the
// catalog.
uint32_t FindLoader(const std::string& name, uint32_t* drives) {
  _tagDTBDEVICEANCESTRY state{};
  _tagDTBDEVICE device{};
  bool loader = false;
  *drives = 0;
  for (uint32_t status = EntGetFirstDtbDevice(g.view, &state, &device); status == SVC_OK;
       status = EntGetNextDtbDevice(g.view, &state, &device)) {
    if (device.classId == CNT_VIR_LOADER && name == device.name) {
      g.loader = device.objectId;
      loader = true;
    } else if (device.classId == VIRTUAL_TAPE) {
      ++*drives;
    }
  }
  if (!loader) return SVC_NOT_FOUND;
  SVC_GUID port{};
  return EntGetElementObjectId(g.view, &g.loader, FIRST_PORT, &port);
}

uint32_t Library(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  const auto deadline = std::chrono::steady_clock::now() + kRegistrationBound;
  const uint32_t wanted = f.size() > 2 ? Number(f[2]) : 0;
  uint32_t drives = 0;
  uint32_t status = FindLoader(f[1], &drives);
  while ((status != SVC_OK || drives < wanted) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kRetryStep);
    status = FindLoader(f[1], &drives);
  }
  if (status != SVC_OK) return status;
  *value = std::to_string(drives);
  return SVC_OK;
}

uint32_t Initialize() {
  SVC_VARIANT variants[CONTROL_VARIANTS] = {};
  return EntControlObject(g.view, &g.loader, LOADER_INITIALIZE, variants);
}

uint32_t AddUser(const std::vector<std::string>& f) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT record{};
  record.classId = USER_CLASS;
  std::snprintf(record.name, sizeof record.name, "%s", f[1].c_str());
  const SVC_GUID security{{0x1002, 0, 0, SECURITY_FOLDER}};
  SVC_GUID user{};
  const uint32_t status = EntAddObject(g.view, &security, 0, &record, &user);
  if (status != SVC_OK) return status;
  g.users.emplace_back(f[1], user);
  return EntChangePassword(g.view, &user, "", f[2].c_str());
}

uint32_t JobFolder() {
  if (g.haveFolder) return SVC_OK;
  const SVC_GUID home{{0x1002, 0, 0, HOME_FOLDER}};
  uint32_t status = EntFindObject(g.view, &home, kJobFolder, 0, &g.folder);
  if (status != SVC_OK) {
    _tagDTBOBJECT record{};
    record.classId = USER_FOLDER;
    std::snprintf(record.name, sizeof record.name, "%s", kJobFolder);
    status = EntAddObject(g.view, &home, 0, &record, &g.folder);
  }
  g.haveFolder = status == SVC_OK;
  return status;
}

uint32_t Element(uint32_t address, SVC_GUID* id) {
  return EntGetElementObjectId(g.view, &g.loader, address, id);
}

uint32_t Grant(const std::vector<std::string>& f) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  const auto user = std::find_if(g.users.begin(), g.users.end(),
                                 [&](const auto& made) { return made.first == f[1]; });
  if (user == g.users.end()) return SVC_NOT_FOUND;
  uint32_t status = JobFolder();
  if (status != SVC_OK) return status;
  std::vector<SVC_GUID> objects{g.folder};
  for (const std::string& element : Split(f[2], ',')) {
    if (element.empty()) continue;
    SVC_GUID id{};
    status = Element(Number(element), &id);
    if (status != SVC_OK) return status;
    objects.push_back(id);
  }
  std::vector<uint8_t> set(RIGHTS_SET_BYTES);
  for (uint32_t slot = 0; slot < RIGHTS_ENTRIES; ++slot)
    bytes::PutU32(set.data() + RIGHTS_VALUES + 24 * slot, 5);
  for (size_t i = 0; i < objects.size() && i < RIGHTS_ENTRIES; ++i) {
    DtbPutObjectId(set.data() + 16 * i, objects[i]);
    bytes::PutU32(set.data() + RIGHTS_VALUES + 24 * i + 8, RIGHTS_FULL);
  }
  return EntPutProperty(g.view, &user->second, RIGHTS_SET, RIGHTS_SET_BYTES, 0, set.data());
}

uint32_t JobClass(const std::string& kind) {
  static constexpr std::pair<const char*, uint32_t> kinds[] = {
      {"format", FORMAT_JOB}, {"identify", IDENTIFY_JOB}, {"erase", ERASE_JOB},  {"move", MOVE_JOB},
      {"insert", INSERT_JOB}, {"remove", REMOVE_JOB},     {"import", IMPORT_JOB}};
  for (const auto& [name, jobClass] : kinds) {
    if (kind == name) return jobClass;
  }
  return 0;
}

uint32_t PutFormatOptions(const SVC_GUID& job) {
  std::vector<uint8_t> options(FORMAT_OPTIONS_BYTES);
  bytes::PutU32(options.data() + OPTIONS_LOGICAL, DEFAULT_FORMAT);
  bytes::PutU32(options.data() + OPTIONS_PHYSICAL, DEFAULT_FORMAT);
  DtbPutObjectId(options.data() + OPTIONS_FOLDER, SVC_GUID{{0x1002, 0, 0, MEDIA_FOLDER}});
  std::memcpy(options.data() + OPTIONS_NAME, kMediaName, sizeof kMediaName);
  return EntPutProperty(g.view, &job, FORMAT_OPTIONS, FORMAT_OPTIONS_BYTES, 0, options.data());
}

uint32_t PutImportOptions(const SVC_GUID& job) {
  std::vector<uint8_t> options(IMPORT_OPTIONS_BYTES);
  DtbPutObjectId(options.data(), SVC_GUID{{0x1002, 0, 0, MEDIA_FOLDER}});
  return EntPutProperty(g.view, &job, IMPORT_OPTIONS, IMPORT_OPTIONS_BYTES, 0, options.data());
}

// The elements selected on the job; a move's destinations go into its table.
uint32_t Select(const SVC_GUID& job, const std::string& elements, bool move) {
  std::vector<uint8_t> table(MOVE_TABLE_BYTES);
  SVC_HANDLE selection = 0;
  uint32_t status = EntOpenObject(g.view, &job, &selection);
  if (status != SVC_OK) return status;
  uint32_t entry = 0;
  for (const std::string& item : Split(elements, ',')) {
    const std::vector<std::string> ends = Split(item, '>');
    SVC_GUID source{};
    status = Element(Number(ends[0]), &source);
    if (status == SVC_OK) status = EntSelectObject(selection, &source, 0);
    if (status == SVC_OK && move && ends.size() == 2) {
      SVC_GUID destination{};
      status = Element(Number(ends[1]), &destination);
      DtbPutObjectId(table.data() + 16 * entry, source);
      DtbPutObjectId(table.data() + MOVE_DESTINATIONS + 16 * entry, destination);
      ++entry;
    }
    if (status != SVC_OK) break;
  }
  if (status == SVC_OK) status = EntSaveObject(selection);
  const uint32_t closed = EntCloseObject(g.view, selection);
  if (status == SVC_OK && move)
    status = EntPutProperty(g.view, &job, MOVE_TABLE, MOVE_TABLE_BYTES, 0, table.data());
  return status != SVC_OK ? status : closed;
}

uint32_t AddJob(const std::vector<std::string>& f) {
  if (f.size() < 4) return SVC_BAD_ARGUMENT;
  const uint32_t jobClass = JobClass(f[1]);
  if (jobClass == 0) return SVC_BAD_ARGUMENT;
  uint32_t status = JobFolder();
  if (status != SVC_OK) return status;
  _tagDTBOBJECT record{};
  record.classId = jobClass;
  std::snprintf(record.name, sizeof record.name, "%s", f[2].c_str());
  SVC_GUID job{};
  status = EntAddObject(g.view, &g.folder, 0, &record, &job);
  if (status == SVC_OK && jobClass == FORMAT_JOB) status = PutFormatOptions(job);
  if (status == SVC_OK && jobClass == IMPORT_JOB) status = PutImportOptions(job);
  return status != SVC_OK ? status : Select(job, f[3], jobClass == MOVE_JOB);
}

uint32_t FindJob(const std::string& name, SVC_GUID* job) {
  const uint32_t status = JobFolder();
  return status != SVC_OK ? status : EntFindObject(g.view, &g.folder, name.c_str(), 0, job);
}

// One run until its task has ended or `completed` of its elements are complete: its object's
// words.
uint32_t RunUntil(const SVC_GUID& job, uint32_t completed, _tagDTBOBJECT* object) {
  uint32_t status = EntRunObject(g.view, &job);
  const auto deadline = std::chrono::steady_clock::now() + kJobBound;
  while (status == SVC_OK) {
    status = EntGetObject(g.view, &job, 0, object);
    if (status != SVC_OK || object->otherInfo[INFO_STATE] == TASK_ENDED ||
        object->otherInfo[INFO_COMPLETED] >= completed)
      break;
    if (std::chrono::steady_clock::now() > deadline) return SVC_TIMEOUT;
    std::this_thread::sleep_for(kPoll);
  }
  return status;
}

// The run's figures from the job's object: "SELECTED/COMPLETED/FAILED/RESULT".
std::string Figures(const _tagDTBOBJECT& object) {
  return std::to_string(object.otherInfo[INFO_SELECTED]) + "/" +
         std::to_string(object.otherInfo[INFO_COMPLETED]) + "/" +
         std::to_string(object.otherInfo[INFO_FAILED]) + "/" +
         std::to_string(object.otherInfo[INFO_RESULT]);
}

uint32_t Run(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  SVC_GUID job{};
  uint32_t status = FindJob(f[1], &job);
  if (status != SVC_OK) return status;
  // Until the loader's inventory is read its elements are left out of the job's list.
  const bool once = f.size() > 2 && f[2] == "once";
  const auto deadline = std::chrono::steady_clock::now() + kRegistrationBound;
  _tagDTBOBJECT object{};
  for (;;) {
    status = RunUntil(job, UINT32_MAX, &object);
    if (status != SVC_OK || once || object.otherInfo[INFO_SELECTED] != 0 ||
        std::chrono::steady_clock::now() > deadline)
      break;
    std::this_thread::sleep_for(kRetryStep);
  }
  if (status != SVC_OK) return status;
  *value = Figures(object);
  return SVC_OK;
}

uint32_t Start(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  SVC_GUID job{};
  uint32_t status = FindJob(f[1], &job);
  _tagDTBOBJECT object{};
  if (status == SVC_OK) status = RunUntil(job, Number(f[2]), &object);
  if (status != SVC_OK) return status;
  *value = std::to_string(object.otherInfo[INFO_STATE]) + "/" +
           std::to_string(object.otherInfo[INFO_COMPLETED]);
  return SVC_OK;
}

uint32_t ListedLog(SVC_HANDLE, const SVC_GUID*, uint32_t, uint32_t logId, void* user) {
  *static_cast<uint32_t*>(user) = logId;
  return SVC_OK;
}

std::string Plain(const char* text) {
  std::string out = text != nullptr ? text : "";
  for (char& c : out) {
    if (c == ' ') c = '_';
    if (c == ':' || c == '|') c = ';';
  }
  return out;
}

uint32_t DecodeLog(const std::vector<uint8_t>& data, std::string* value) {
  std::string records;
  uint32_t count = 0;
  for (size_t at = 0; at < data.size();) {
    DTBLOG record{};
    const uint32_t status =
        DtbClsGet_DTBLOG(data.data() + at, static_cast<uint32_t>(data.size() - at), &record);
    if (status != SVC_OK) return status;
    records +=
        "|" + std::to_string(record.value) + ":" + Plain(record.first) + ":" + Plain(record.second);
    ++count;
    at += record.length;
  }
  *value = std::to_string(count) + records;
  return SVC_OK;
}

uint32_t Log(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  SVC_GUID job{};
  uint32_t status = FindJob(f[1], &job);
  uint32_t logId = 0;
  if (status == SVC_OK) status = EntEnumLogs(g.view, &job, ListedLog, &logId);
  if (status != SVC_OK) return status;
  if (logId == 0) return SVC_NOT_FOUND;
  uint64_t hive = 0;
  status = EntOpenObjectHive(g.view, &job, logId & DTB_LOG_ID_HIVE_MASK, LOG_READ_MODE, &hive);
  if (status != SVC_OK) return status;
  uint32_t size = 0;
  status = EntGetObjectHiveSize(g.view, &job, hive, &size);
  std::vector<uint8_t> data(size);
  if (status == SVC_OK && size != 0)
    status = EntReadObjectHive(g.view, &job, hive, 0, size, data.data());
  const uint32_t closed = EntCloseObjectHive(g.view, &job, hive);
  if (status == SVC_OK) status = DecodeLog(data, value);
  return status != SVC_OK ? status : closed;
}

uint32_t Media(std::string* value) {
  const SVC_GUID folder{{0x1002, 0, 0, MEDIA_FOLDER}};
  std::string names;
  uint32_t count = 0;
  _tagDTBOBJECT child{};
  uint32_t status = EntGetFirstChildObject(g.view, &folder, 0, &child);
  for (uint32_t seen = 0; status == SVC_OK && seen < 1000; ++seen) {
    if (child.classId == MEDIUM_CLASS) {
      ++count;
      names += "|" + Plain(child.name);
    }
    status = EntGetNextChildObject(g.view, 0, &child);
  }
  if (status != SVC_OK && status != SVC_NOT_FOUND && status != SVC_NO_MORE) return status;
  *value = std::to_string(count) + names;
  return SVC_OK;
}

// The children of a parent, hidden ones too, read whole before any of them is walked, since a
// walk holds the view's one cursor.
uint32_t Children(const SVC_GUID& parent, std::vector<_tagDTBOBJECT>* children) {
  _tagDTBOBJECT child{};
  uint32_t status = EntGetFirstChildObject(g.view, &parent, WALK_HIDDEN, &child);
  while (status == SVC_OK && children->size() < WALK_CHILDREN) {
    children->push_back(child);
    status = EntGetNextChildObject(g.view, WALK_HIDDEN, &child);
  }
  return status == SVC_NO_MORE || status == SVC_NOT_FOUND ? uint32_t{SVC_OK} : status;
}

uint32_t ObjectName(const SVC_GUID& id, std::string* name) {
  _tagDTBOBJECT object{};
  const uint32_t status = EntGetObject(g.view, &id, 0, &object);
  if (status == SVC_OK) *name = Plain(object.name);
  return status;
}

struct Placement {
  std::string path;
  DTBINSTANCE instance;
};

// The object at the path ("/" between names) below a machine of the network container; with
// `load`, each container on the way is filled from its host first, so that objects the catalog
// has not seen yet are found.
uint32_t FindBelowMachine(const std::string& path, SVC_GUID* id, bool load = false) {
  std::vector<_tagDTBOBJECT> machines;
  uint32_t status = Children(SVC_GUID{{0x1002, 0, 0, NETWORK_FOLDER}}, &machines);
  if (status != SVC_OK) return status;
  status = SVC_NOT_FOUND;
  for (size_t at = 0; status != SVC_OK && at < machines.size(); ++at) {
    *id = machines[at].objectId;
    status = SVC_OK;
    for (const std::string& name : Split(path, '/')) {
      const SVC_GUID parent = *id;
      if (load) status = EntLoadObject(g.view, &parent, 0);
      if (status == SVC_OK) status = EntFindObject(g.view, &parent, name.c_str(), 0, id);
      if (status != SVC_OK) break;
    }
  }
  return status;
}

// Every instance of the objects at the paths, joined by ",".
uint32_t Placements(const std::string& paths, std::vector<Placement>* placements) {
  for (const std::string& path : Split(paths, ',')) {
    SVC_GUID object{};
    uint32_t status = FindBelowMachine(path, &object);
    if (status != SVC_OK) return status;
    uint32_t position = 0;
    DTBINSTANCE instance{};
    status = EntGetFirstInstance(g.view, &object, &position, &instance);
    while (status == SVC_OK) {
      placements->push_back({path, instance});
      status = EntGetNextInstance(g.view, &object, &position, &instance);
    }
    if (status != SVC_NOT_FOUND && status != SVC_NO_MORE) return status;
  }
  return SVC_OK;
}

uint32_t Placed(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  std::vector<Placement> placements;
  uint32_t status = Placements(f[1], &placements);
  std::vector<std::string> items;
  for (size_t at = 0; status == SVC_OK && at < placements.size(); ++at) {
    std::string medium;
    std::string session;
    status = ObjectName(placements[at].instance.mediumObjectId, &medium);
    if (status == SVC_OK) status = ObjectName(placements[at].instance.sessionObjectId, &session);
    items.push_back(Plain(placements[at].path.c_str()) + "=" + medium + "#" + session);
  }
  if (status != SVC_OK) return status;
  std::sort(items.begin(), items.end());
  *value = std::to_string(items.size());
  for (const std::string& item : items) *value += "|" + item;
  return SVC_OK;
}

uint32_t Drop(const std::vector<std::string>& f) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  std::vector<Placement> placements;
  uint32_t status = Placements(f[2], &placements);
  for (size_t at = 0; status == SVC_OK && at < placements.size(); ++at) {
    std::string medium;
    status = ObjectName(placements[at].instance.mediumObjectId, &medium);
    if (status == SVC_OK && medium == f[1])
      return EntDeleteObject(g.view, &placements[at].instance.mediumObjectId, 0);
  }
  return status != SVC_OK ? status : uint32_t{SVC_NOT_FOUND};
}

uint32_t Stream(const std::vector<std::string>& f) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  SVC_GUID object{};
  const uint32_t status = FindBelowMachine(f[1], &object, true);
  if (status != SVC_OK) return status;
  uint8_t options[STORAGE_OPTIONS_BYTES] = {};
  bytes::PutU32(options, 1);
  return EntPutProperty(g.view, &object, STORAGE_OPTIONS, sizeof options, 0, options);
}

// Reads the job's property, lets `change` edit its bytes and writes it back.
template <typename Change>
uint32_t EditProperty(const SVC_GUID& job, uint32_t property, uint32_t size, Change change) {
  std::vector<uint8_t> data(size);
  uint32_t status = EntGetProperty(g.view, &job, property, size, 0, data.data());
  if (status != SVC_OK) return status;
  change(data.data());
  return EntPutProperty(g.view, &job, property, size, 0, data.data());
}

uint32_t SelectWhole(const SVC_GUID& job, const std::vector<SVC_GUID>& objects) {
  SVC_HANDLE selection = 0;
  uint32_t status = EntOpenObject(g.view, &job, &selection);
  if (status != SVC_OK) return status;
  for (size_t at = 0; status == SVC_OK && at < objects.size(); ++at)
    status = EntSelectObject(selection, &objects[at], UINT32_MAX);
  if (status == SVC_OK) status = EntSaveObject(selection);
  const uint32_t closed = EntCloseObject(g.view, selection);
  return status != SVC_OK ? status : closed;
}

uint32_t AddBackup(const std::vector<std::string>& f) {
  if (f.size() < 4 || f[2].size() >= DEVICE_MEDIA_NAME_BYTES) return SVC_BAD_ARGUMENT;
  std::vector<SVC_GUID> objects;
  for (const std::string& path : Split(f[3], ',')) {
    objects.emplace_back();
    const uint32_t status = FindBelowMachine(path, &objects.back(), true);
    if (status != SVC_OK) return status;
  }
  uint32_t status = JobFolder();
  if (status != SVC_OK) return status;
  _tagDTBOBJECT record{};
  record.classId = BACKUP_JOB;
  std::snprintf(record.name, sizeof record.name, "%s", f[1].c_str());
  SVC_GUID job{};
  status = EntAddObject(g.view, &g.folder, 0, &record, &job);
  if (status == SVC_OK) {
    status = EditProperty(job, BACKUP_OPTIONS, BACKUP_OPTIONS_BYTES, [](uint8_t* options) {
      bytes::PutU32(options, (bytes::GetU32(options) | BACKUP_SPAN) & ~uint32_t{BACKUP_VERIFY});
    });
  }
  if (status == SVC_OK) {
    status = EditProperty(job, DEVICE_OPTIONS, DEVICE_OPTIONS_BYTES, [&](uint8_t* d) {
      bytes::PutU32(d, (bytes::GetU32(d) & ~uint32_t{DEVICE_FORMAT_MASK}) | DEVICE_FORMAT_BLANK);
      std::memset(d + DEVICE_MEDIA_NAME, 0, DEVICE_MEDIA_NAME_BYTES);
      std::memcpy(d + DEVICE_MEDIA_NAME, f[2].data(), f[2].size());
    });
  }
  return status != SVC_OK ? status : SelectWhole(job, objects);
}

struct Answering {
  uint32_t reply = 0;
  std::vector<std::string> answered;
  uint32_t failure = SVC_OK;
};

uint32_t AnswerAlert(SVC_HANDLE alert, const _tagDTBALERT_RQU* record, void* user) {
  auto* answering = static_cast<Answering*>(user);
  std::string device = "-";
  SUP_IGNORE_STATUS(ObjectName(record->objectIds[ALERT_DEVICE], &device));
  DTBALERT_RPL reply{};
  reply.value = answering->reply;
  answering->failure = EntReplyToAlert(g.view, alert, &reply);
  if (answering->failure != SVC_OK) return answering->failure;
  answering->answered.push_back(std::to_string(record->code) + ">" + device);
  return SVC_OK;
}

uint32_t Answer(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  SVC_GUID job{};
  uint32_t status = FindJob(f[1], &job);
  if (status != SVC_OK) return status;
  Answering answering;
  answering.reply = Number(f[2]);
  const auto deadline = std::chrono::steady_clock::now() + kSpanBound;
  _tagDTBOBJECT object{};
  for (;;) {
    status = EntGetObject(g.view, &job, 0, &object);
    if (status != SVC_OK || object.otherInfo[INFO_STATE] == TASK_ENDED) break;
    status = EntEnumAlerts(g.view, &job, AnswerAlert, &answering);
    if (answering.failure != SVC_OK) return answering.failure;
    if (status != SVC_OK && status != SVC_NOT_FOUND) return status;
    if (std::chrono::steady_clock::now() > deadline) return SVC_TIMEOUT;
    std::this_thread::sleep_for(kPoll);
  }
  if (status != SVC_OK) return status;
  *value = Figures(object);
  for (const std::string& item : answering.answered) *value += "|" + item;
  return SVC_OK;
}

uint32_t Spanning(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  SVC_GUID job{};
  uint32_t status = FindJob(f[1], &job);
  std::vector<_tagDTBOBJECT> children;
  if (status == SVC_OK) status = Children(job, &children);
  std::vector<std::string> items;
  for (size_t at = 0; status == SVC_OK && at < children.size(); ++at) {
    if (children[at].classId != MEDIUM_CLASS) continue;
    std::vector<uint8_t> control(DTB_MEDIA_CONTROL_BYTES);
    status = EntGetProperty(g.view, &children[at].objectId, DTB_MEDIA_CONTROL_PROPERTY,
                            DTB_MEDIA_CONTROL_BYTES, 0, control.data());
    if (status != SVC_OK) break;
    const SVC_GUID next = DtbGetObjectId(control.data() + SPANNING_NEXT);
    std::string nextName = "-";
    if (!DtbSameObjectId(next, SVC_GUID{})) status = ObjectName(next, &nextName);
    items.push_back(Plain(children[at].name) + ">" + nextName + "@" +
                    std::to_string(bytes::GetU64(control.data() + SPANNING_POSITION)));
  }
  if (status != SVC_OK) return status;
  std::sort(items.begin(), items.end());
  *value = std::to_string(items.size());
  for (const std::string& item : items) *value += "|" + item;
  return SVC_OK;
}

uint32_t Home(const std::vector<std::string>& f) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  SVC_GUID job{};
  const uint32_t status = FindJob(f[1], &job);
  const SVC_GUID home{{0x1002, 0, 0, OWN_HOME}};
  return status != SVC_OK ? status : EntMoveObject(g.view, &home, &job, 0);
}

void Step(const std::string& text) {
  const std::vector<std::string> f = Split(text, ':');
  const std::string& name = f[0];
  std::string value;
  uint32_t status = SVC_BAD_ARGUMENT;
  if (name == "make") {
    status = Make(f);
  } else if (name == "login") {
    status = Login(f);
  } else if (name == "library") {
    status = Library(f, &value);
  } else if (name == "init") {
    status = Initialize();
  } else if (name == "user") {
    status = AddUser(f);
  } else if (name == "grant") {
    status = Grant(f);
  } else if (name == "add") {
    status = AddJob(f);
  } else if (name == "run") {
    status = Run(f, &value);
  } else if (name == "start") {
    status = Start(f, &value);
  } else if (name == "log") {
    status = Log(f, &value);
  } else if (name == "media") {
    status = Media(&value);
  } else if (name == "placed") {
    status = Placed(f, &value);
  } else if (name == "drop") {
    status = Drop(f);
  } else if (name == "stream") {
    status = Stream(f);
  } else if (name == "backup") {
    status = AddBackup(f);
  } else if (name == "answer") {
    status = Answer(f, &value);
  } else if (name == "spanning") {
    status = Spanning(f, &value);
  } else if (name == "home") {
    status = Home(f);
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
