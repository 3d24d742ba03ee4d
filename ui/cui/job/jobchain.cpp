// krlinjob's chains of catalog client calls: the wizards that make the jobs, the selection and
// redirection in a job's own view, the run watched by an object monitor until it ends, and the
// job log, media status and history pages rendered as text.
#include "jobchain.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>

#include "dtb/alert.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/clipboard.h"
#include "dtb/context.h"
#include "dtb/control.h"
#include "dtb/history.h"
#include "dtb/hive.h"
#include "dtb/host.h"
#include "dtb/joblog.h"
#include "dtb/object.h"
#include "dtb/path.h"
#include "dtb/render.h"
#include "dtb/status.h"
#include "dtb/util.h"
#include "dtb/walk.h"
#include "dtb/wizard.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/errtext.h"
#include "sup/event.h"
#include "sup/memory.h"
#include "sup/print.h"
#include "sup/status.h"
#include "sup/stream.h"
#include "sup/variant.h"

namespace krjob {

namespace {

constexpr uint32_t kJobsFolder = 6;  // fixed object: the user's own home container
constexpr uint32_t kSelectWhole = 0xFFFFFFFF;
constexpr uint32_t kStatusPage = 0x41010001;
// A backup, restore or verify job's options: the mode word first; its verify bits.
constexpr uint32_t kJobOptionsProperty = 0x10208;
constexpr uint32_t kJobOptionsBytes = 31;
constexpr uint32_t kVerifyModeMask = 0xC;
constexpr uint32_t kVerifyQuick = 0x8;
constexpr uint32_t kMonitorIntervalMs = 500;
// The name page is edited again only when its object could not be made; twice more is a loop.
constexpr uint32_t kNameEditsAllowed = 3;
constexpr auto kWaitSlice = std::chrono::seconds(1);
// After a stop was asked for, the run is given this long to end.
constexpr auto kStopGrace = std::chrono::seconds(60);
// A catalog out of reach this long ends the wait for a run: long enough for a node that
// restarts to be found again (the client connects and logs in again by itself).
constexpr auto kUnreachableBound = std::chrono::seconds(60);
constexpr uint32_t kTimeTextBytes = 64;

std::atomic<bool>* g_interrupted = nullptr;
std::function<void(const std::string&)> g_tellWaits;

bool Interrupted() {
  return g_interrupted != nullptr && g_interrupted->load();
}

// ---- Login ----

struct LoginWatch {
  const Arguments* arguments;
  Prompter* prompter;
  uint32_t intake = kPasswordOk;
  bool passwordSet = false;
  uint32_t warning = 0;  // a warning the login stands with
};

// A user without a password gets one before the login stands; an expired password stands
// while grace logins are left, and is told.
uint32_t OnLoginWarning(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT* user) {
  if (eventId != DTB_EVENT_LOGIN_WARNING || arguments == nullptr || user == nullptr) {
    return SVC_NOT_HANDLED;
  }
  auto* watch = static_cast<LoginWatch*>(user->value.pointer);
  const uint32_t warning = arguments[0].value.u32;
  // An expired password without a grace login left does not log in.
  if (warning == DTB_STATUS_NO_GRACE_LEFT) return warning;
  if (warning != DTB_STATUS_PASSWORD_REQUIRED) {
    watch->warning = warning;
    return SVC_OK;
  }
  PrvSecret fresh;
  watch->intake = NewPassword(*watch->arguments, watch->prompter, &fresh);
  if (watch->intake != kPasswordOk) return warning;
  const SVC_GUID userId = arguments[2].value.guid;
  const uint32_t status = EntChangePassword(arguments[1].value.handle, &userId, "", fresh.text());
  watch->passwordSet = status == SVC_OK;
  return status;
}

// ---- Jobs and wizards ----

struct WizardScript {
  std::string name;
  uint32_t nameEdits = 0;
};

// Fills the name page with the job's name and passes every other page on as it is; a job of
// the name is replaced.
uint32_t FillNamePage(_tagDTBWIZ* wizard, uint32_t step, void* value) {
  auto* script = static_cast<WizardScript*>(value);
  if (step == DTB_WIZARD_STEP_REPLACE) return SVC_OK;
  if (step != DTB_WIZARD_STEP_EDIT) return SVC_OK;
  wizard->navigation = DTB_WIZARD_GO_NEXT;
  if (wizard->pageIds[wizard->currentPage] != DTB_WIZARD_NAME_PAGE) return SVC_OK;
  if (++script->nameEdits > kNameEditsAllowed) {
    wizard->navigation = DTB_WIZARD_GO_BACK;
    return SVC_OK;
  }
  std::snprintf(wizard->objectName, sizeof wizard->objectName, "%s", script->name.c_str());
  return SVC_OK;
}

uint32_t MakeJob(SVC_HANDLE view, uint32_t wizard, const std::string& name, SVC_GUID* jobId) {
  WizardScript script{name};
  return EntWizard(view, wizard, 0, nullptr, FillNamePage, &script, jobId);
}

// Opens the job in a view of its own, edits it there and saves it; closed in every case.
uint32_t EditJob(SVC_HANDLE view, const SVC_GUID& jobId,
                 const std::function<uint32_t(SVC_HANDLE)>& edit) {
  SVC_HANDLE jobView = 0;
  uint32_t status = EntOpenObject(view, &jobId, &jobView);
  if (status != SVC_OK) return status;
  status = edit(jobView);
  if (status == SVC_OK) status = EntSaveObject(jobView);
  const uint32_t closed = EntCloseObject(view, jobView);
  return status != SVC_OK ? status : closed;
}

// The settings on the job's options, read and written back once; nothing without settings.
uint32_t ApplySettings(SVC_HANDLE jobView, const SVC_GUID& jobId,
                       const std::vector<JobSetting>& settings) {
  if (settings.empty()) return SVC_OK;
  uint8_t options[kJobOptionsBytes] = {};
  uint32_t status =
      EntGetProperty(jobView, &jobId, kJobOptionsProperty, sizeof options, 0, options);
  if (status != SVC_OK) return status;
  for (const JobSetting& setting : settings) {
    uint8_t* word = options + setting.offset;
    bytes::PutU32(word, (bytes::GetU32(word) & ~setting.mask) | (setting.bits & setting.mask));
  }
  return EntPutProperty(jobView, &jobId, kJobOptionsProperty, sizeof options, 0, options);
}

// Selects the objects with the value of their selection points: in a restore job the backup time
// of the instances to take, kSelectWhole for the newest.
uint32_t SelectAll(SVC_HANDLE jobView, const std::vector<SVC_GUID>& ids,
                   uint32_t value = kSelectWhole) {
  for (const SVC_GUID& id : ids) {
    const uint32_t status = EntSelectObject(jobView, &id, value);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

// The objects a backup job selects, read from its own view; nothing is saved.
uint32_t SelectedObjects(SVC_HANDLE view, const SVC_GUID& jobId, std::vector<SVC_GUID>* ids) {
  SVC_HANDLE jobView = 0;
  uint32_t status = EntOpenObject(view, &jobId, &jobView);
  if (status != SVC_OK) return status;
  _tagDTBSELPOINT* points = nullptr;
  status = EntGetSelectionPoints(jobView, &points);
  if (status == SVC_OK && points != nullptr) {
    uint32_t size = 0;
    status = SvcGetMemorySize(points, &size);
    const uint32_t count = size / sizeof(_tagDTBSELPOINT);
    for (uint32_t at = 0; status == SVC_OK && at < count; ++at) {
      if ((points[at].flags & DTB_SELECTION_SELECTED) != 0) ids->push_back(points[at].objectId);
    }
  }
  if (points != nullptr) SUP_IGNORE_STATUS(Rel_SvcReleaseMemory(points));
  const uint32_t closed = EntCloseObject(view, jobView);
  if (status == SVC_OK && ids->empty()) status = SVC_NOT_FOUND;
  return status != SVC_OK ? status : closed;
}

uint32_t FindBackup(SVC_HANDLE view, const std::string& name, SVC_GUID* jobId) {
  uint32_t status = FindJob(view, name, jobId);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT job{};
  status = EntGetObject(view, jobId, 0, &job);
  if (status != SVC_OK) return status;
  return job.classId == CNT_JOB_BACKUP ? SVC_OK : SVC_BAD_ARGUMENT;
}

// The backup time of what the backup job's last run saved: its instances carry the run's start.
// A job that has not run saved nothing.
uint32_t LastRunTime(SVC_HANDLE view, const std::string& name, const SVC_GUID& jobId,
                     uint32_t* backupTime, std::string* out) {
  _tagDTBOBJECT job{};
  const uint32_t status = EntGetObject(view, &jobId, 0, &job);
  if (status != SVC_OK) return status;
  *backupTime = job.otherInfo[DTB_JOB_START_WORD];
  if (job.otherInfo[DTB_JOB_STATE_WORD] != 0 && *backupTime != 0) return SVC_OK;
  *out += "The backup job " + name + " has not run: it saved nothing\n";
  return SVC_NOT_FOUND;
}

// ---- The run ----

constexpr uint32_t kDeviceBusyState = 35;  // the task waits for a device another task holds
// A stream of the task seeks a device that can take it: none can yet (another job uses it, or
// it is full or being released) and the stream asks again every second.
constexpr uint32_t kDeviceSoughtState = 30;
constexpr uint32_t kAlertDevice = 2;  // the alert's object ids: the device, the medium
constexpr uint32_t kAlertMedium = 3;

constexpr uint32_t kDescriptionBytes = 1024;

std::string StatusWords(uint32_t status) {
  const char* text = SvcGetErrorMessage(status);
  if (text == nullptr || text[0] == '\0' || text[0] == '*')
    return "status " + std::to_string(status);
  return text;
}

// The name of an object an alert names; empty for none or one that cannot be read.
std::string AlertObjectName(SVC_HANDLE view, const SVC_GUID& id) {
  if (EntCheckObjectId(&id) != SVC_OK) return {};
  _tagDTBOBJECT object{};
  if (EntGetObject(view, &id, 0, &object) != SVC_OK) return {};
  std::string name(object.name, strnlen(object.name, sizeof object.name));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

// The first open alert that waits for an operator to act on a device: the alerts that hold a
// run name the device. One that names none (the restart a catalog restore asks for) does not
// keep the run waiting.
uint32_t FirstOperatorAlert(SVC_HANDLE, const _tagDTBALERT_RQU* record, void* user) {
  if ((record->flags & DTB_ALERT_EXPECTS_REPLY) == 0 ||
      EntCheckObjectId(&record->objectIds[kAlertDevice]) != SVC_OK)
    return SVC_OK;
  *static_cast<std::optional<_tagDTBALERT_RQU>*>(user) = *record;
  return SVC_STOP_REQUESTED;
}

// What the monitor last saw of the job's task state.
struct Waiter {
  std::mutex mutex;
  std::condition_variable changed;
  uint32_t state = 0;
};

uint32_t OnJobChanged(uint32_t, const _tagDTBOBJECT*, const _tagDTBOBJECT* fresh, void* data) {
  Waiter* waiter = nullptr;
  std::memcpy(&waiter, data, sizeof waiter);
  if (fresh == nullptr) return SVC_OK;
  std::lock_guard<std::mutex> hold(waiter->mutex);
  waiter->state = fresh->otherInfo[DTB_JOB_STATE_WORD];
  waiter->changed.notify_all();
  return SVC_OK;
}

uint32_t ReadStatusHive(SVC_HANDLE view, const SVC_GUID& jobId, std::vector<uint8_t>* bytes);

// A job that never ran has no status hive yet.
bool NoHive(uint32_t status) {
  return status == SVC_OS_NO_ENTRY || status == SVC_NOT_FOUND;
}

// Where the status hive stands: the entry written last and the number of entries, both 0
// while the job has not run.
struct HiveMark {
  uint32_t last = 0;
  uint32_t count = 0;
  bool operator==(const HiveMark&) const = default;
};

uint32_t ReadMark(SVC_HANDLE view, const SVC_GUID& jobId, HiveMark* mark,
                  std::vector<uint8_t>* bytes) {
  *mark = HiveMark{};
  const uint32_t status = ReadStatusHive(view, jobId, bytes);
  if (NoHive(status)) return SVC_OK;
  if (status != SVC_OK) return status;
  if (bytes->size() >= DTB_HISTORY_HEADER_BYTES) {
    *mark = HiveMark{bytes::GetU32(bytes->data() + DTB_HISTORY_LAST),
                     bytes::GetU32(bytes->data() + DTB_HISTORY_COUNT)};
  }
  return SVC_OK;
}

// The catalog cannot be reached: its node has gone, or the connection to it broke.
bool Unreachable(uint32_t status) {
  switch (status) {
    case DTB_STATUS_CONNECTION_LOST:
    case DTB_STATUS_NOT_CONNECTED:
    case SVC_PEER_CLOSED:
    case SVC_CONNECT_FAILED:
    case SVC_CONNECTION_DEAD:
    case SVC_TIMEOUT:
    case SVC_NO_SERVICE:
    case SVC_NO_CATALOG_SERVER:
      return true;
    default:
      return false;
  }
}

// A run has ended when its task has and its entry is in the status hive: the entry tells the
// run apart from the one before, even within the same second. The monitor brings a change at
// once; a slice without news reads the job's record too, as the monitor drops failed reads
// and only these tell that the catalog has gone. The wait ends with the run (0), a failing
// read (its status; for a catalog out of reach once that has lasted kUnreachableBound, or at
// once after a stop was asked for), a stop asked for while there is no limit (66), or the
// limit (52).
uint32_t WaitForEnd(SVC_HANDLE view, const SVC_GUID& jobId, Waiter* waiter, const HiveMark& before,
                    std::optional<std::chrono::steady_clock::duration> limit, RunResult* result) {
  const auto start = std::chrono::steady_clock::now();
  // When the catalog was first found out of reach; the epoch while it is reachable.
  std::chrono::steady_clock::time_point unreachableSince{};
  const auto endsWait = [&unreachableSince](uint32_t status) {
    if (!Unreachable(status)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (unreachableSince == std::chrono::steady_clock::time_point{}) unreachableSince = now;
    return Interrupted() || now - unreachableSince >= kUnreachableBound;
  };
  bool checked = false;  // the hive was read at the state now known: wait for news first
  WaitTeller teller;
  for (;;) {
    bool ended = false;
    {
      std::unique_lock<std::mutex> hold(waiter->mutex);
      if (checked) {
        waiter->changed.wait_for(hold, kWaitSlice);
      } else {
        waiter->changed.wait_for(hold, kWaitSlice,
                                 [waiter] { return waiter->state == DTB_JOB_ENDED; });
      }
      ended = waiter->state == DTB_JOB_ENDED;
    }
    if (!ended) {
      _tagDTBOBJECT job{};
      const uint32_t probed = EntGetObject(view, &jobId, 0, &job);
      if (probed != SVC_OK && endsWait(probed)) return probed;
      if (probed == SVC_OK) {
        unreachableSince = {};
        ended = job.otherInfo[DTB_JOB_STATE_WORD] == DTB_JOB_ENDED;
      }
      if (probed == SVC_OK && !ended && g_tellWaits) {
        const std::string line = WaitingLine(view, jobId, job.otherInfo[DTB_JOB_STATE_WORD]);
        if (teller.Saw(line)) g_tellWaits(line);
      }
    }
    if (ended) {
      checked = true;
      HiveMark now;
      std::vector<uint8_t> bytes;
      const uint32_t status = ReadMark(view, jobId, &now, &bytes);
      if (status != SVC_OK && endsWait(status)) return status;
      HistoryEntry entry;
      const uint32_t decoded =
          status != SVC_OK || now == before
              ? SVC_NOT_FOUND
              : DecodeHistoryEntry(bytes.data(), static_cast<uint32_t>(bytes.size()), now.last,
                                   &entry);
      if (decoded == SVC_OK) {
        *result = RunResult{true,
                            entry.completion,
                            entry.selected,
                            entry.completed,
                            entry.failed,
                            entry.notAttempted,
                            {}};
        return SVC_OK;
      }
      if (decoded != SVC_NOT_FOUND) return decoded;
    }
    if (!limit && Interrupted()) return SVC_STOP_REQUESTED;
    if (limit && std::chrono::steady_clock::now() - start >= *limit) return SVC_TIMEOUT;
  }
}

// What a run leaves the user to do: the restarts a restore asks for, open alerts that name the
// node rather than the job (the job's own alerts end with its run). Each as its text and
// description.
constexpr uint32_t kRestartMachineAlert = 3254;
constexpr uint32_t kRestartNodeAlert = 3255;

uint32_t CollectRestart(SVC_HANDLE, const _tagDTBALERT_RQU* record, void* user) {
  if (record->code != kRestartMachineAlert && record->code != kRestartNodeAlert) return SVC_OK;
  std::string line = "Alert: " + StatusWords(record->code);
  char description[kDescriptionBytes] = {};
  SvcGetErrorDescription(record->code, sizeof description, description);
  if (description[0] != '\0' && description[0] != '*') line += ": " + std::string(description);
  static_cast<std::vector<std::string>*>(user)->push_back(std::move(line));
  return SVC_OK;
}

uint32_t NewestLog(SVC_HANDLE view, const SVC_GUID& jobId, uint32_t* logId);
uint32_t RenderPage(SVC_HANDLE view, const SVC_GUID& objectId, uint32_t pageId, std::string* out);

void ShowNewestLog(SVC_HANDLE view, const SVC_GUID& jobId, std::string* out) {
  uint32_t logId = 0;
  const uint32_t status = NewestLog(view, jobId, &logId);
  if (status == SVC_OK) {
    const uint32_t rendered = RenderPage(view, jobId, logId, out);
    if (rendered != SVC_OK)
      *out += "The job log cannot be shown (status " + std::to_string(rendered) + ")\n";
  } else {
    *out += "The job has no log\n";
  }
}

}  // namespace

uint32_t RunJob(SVC_HANDLE view, const SVC_GUID& jobId, RunResult* result, std::string* out) {
  // A stop asked for before the run starts starts none.
  if (Interrupted()) return SVC_STOP_REQUESTED;
  Waiter waiter;
  _tagDTBOBJECT job{};
  uint32_t status = EntGetObject(view, &jobId, 0, &job);
  HiveMark before;
  std::vector<uint8_t> bytes;
  if (status == SVC_OK) status = ReadMark(view, jobId, &before, &bytes);
  if (status != SVC_OK) return status;
  waiter.state = job.otherInfo[DTB_JOB_STATE_WORD];
  DTB_MONITOR_SETUP setup{};
  setup.callback = OnJobChanged;
  Waiter* self = &waiter;
  std::memcpy(setup.data, &self, sizeof self);
  SVC_HANDLE monitor = 0;
  status = EntAllocateMonitoredObject(view, &setup, 1, &jobId, kMonitorIntervalMs, 0, &monitor);
  if (status != SVC_OK) return status;
  status = EntRunObject(view, &jobId);
  if (status == SVC_OK) status = WaitForEnd(view, jobId, &waiter, before, std::nullopt, result);
  // Stopped as a user stops a job: the run ends and its log and counts are shown.
  if (status == SVC_STOP_REQUESTED) {
    *out += "Stopping the job\n";
    SUP_IGNORE_STATUS(EntStopObject(view, &jobId));
    status = WaitForEnd(view, jobId, &waiter, before, kStopGrace, result);
  }
  SUP_IGNORE_STATUS(EntReleaseMonitoredObject(&monitor));
  if (status != SVC_OK) return status;
  const size_t logStart = out->size();
  ShowNewestLog(view, jobId, out);
  result->errors = LogErrors(out->substr(logStart));
  *out += "Completion code " + std::to_string(result->completion) + ": " +
          std::to_string(result->selected) + " selected, " + std::to_string(result->completed) +
          " completed, " + std::to_string(result->failed) + " failed, " +
          std::to_string(result->notAttempted) + " not attempted\n";
  std::vector<std::string> restarts;
  SUP_IGNORE_STATUS(EntEnumAlerts(view, nullptr, CollectRestart, &restarts));
  for (const std::string& restart : restarts) *out += restart + "\n";
  return SVC_OK;
}

namespace {

// ---- Pages ----

uint32_t RenderPage(SVC_HANDLE view, const SVC_GUID& objectId, uint32_t pageId, std::string* out) {
  SVC_HANDLE stream = 0;
  uint32_t status = EntAllocateMemoryStream(view, STREAM_TYPE_TEXT, 0, &stream);
  if (status != SVC_OK) return status;
  status = EntRenderProperty(stream, &objectId, pageId, nullptr, 0, nullptr);
  const char* text = nullptr;
  if (status == SVC_OK) status = SvcGetStreamTextPointer(stream, &text);
  if (status == SVC_OK && text != nullptr) {
    *out += text;
    if (!out->empty() && out->back() != '\n') *out += '\n';
  }
  const uint32_t released = EntReleaseMemoryStream(stream);
  return status != SVC_OK ? status : released;
}

struct LogChoice {
  uint32_t created = 0;
  uint32_t logId = 0;
};

uint32_t ChooseLog(SVC_HANDLE, const SVC_GUID*, uint32_t value, uint32_t logId, void* user) {
  auto* choice = static_cast<LogChoice*>(user);
  if (choice->logId == 0 || value >= choice->created) *choice = LogChoice{value, logId};
  return SVC_OK;
}

// The log made last: the one with the latest creation time.
uint32_t NewestLog(SVC_HANDLE view, const SVC_GUID& jobId, uint32_t* logId) {
  LogChoice choice;
  const uint32_t status = EntEnumLogs(view, &jobId, ChooseLog, &choice);
  if (status != SVC_OK) return status;
  if (choice.logId == 0) return SVC_NOT_FOUND;
  *logId = choice.logId;
  return SVC_OK;
}

bool IsJob(uint32_t classId) {
  return classId == CNT_JOB_BACKUP || classId == CNT_JOB_RESTORE || classId == CNT_JOB_VERIFY;
}

// The children of the parent whose class the predicate takes, in catalog order.
uint32_t Children(SVC_HANDLE view, const SVC_GUID& parentId,
                  const std::function<bool(uint32_t)>& take, std::vector<_tagDTBOBJECT>* found) {
  _tagDTBOBJECT child{};
  uint32_t status = EntGetFirstChildObject(view, &parentId, 0, &child);
  while (status == SVC_OK) {
    if (take(child.classId)) found->push_back(child);
    status = EntGetNextChildObject(view, 0, &child);
  }
  return status == SVC_NOT_FOUND || status == SVC_NO_MORE ? SVC_OK : status;
}

uint32_t ReadStatusHive(SVC_HANDLE view, const SVC_GUID& jobId, std::vector<uint8_t>* bytes) {
  bytes->clear();
  uint64_t hive = 0;
  uint32_t status = EntOpenObjectHive(view, &jobId, DTB_HISTORY_HIVE, DTB_HISTORY_OPEN_READ, &hive);
  if (status != SVC_OK) return status;
  // One read to the hive's end, without asking its size first: a run recorded between the two
  // would leave a header that names an entry past the size read. The catalog writes an entry
  // before the header that names it, and the header is read first, so what the header names is
  // in the bytes.
  bytes->resize(DTB_HISTORY_HEADER_BYTES + DTB_HISTORY_ENTRIES * DTB_HISTORY_ENTRY_BYTES);
  uint32_t count = static_cast<uint32_t>(bytes->size());
  status = EntReadObjectHiveEx(view, &jobId, hive, 0, &count, bytes->data());
  bytes->resize(std::min<size_t>(count, bytes->size()));
  const uint32_t closed = EntCloseObjectHive(view, &jobId, hive);
  return status != SVC_OK ? status : closed;
}

uint32_t ReadHistory(SVC_HANDLE view, const SVC_GUID& jobId, std::vector<HistoryEntry>* entries) {
  std::vector<uint8_t> bytes;
  const uint32_t status = ReadStatusHive(view, jobId, &bytes);
  if (status != SVC_OK) return status;
  return DecodeHistory(bytes.data(), static_cast<uint32_t>(bytes.size()), entries);
}

std::string TimeText(uint32_t seconds) {
  if (seconds == 0) return "-";
  char text[kTimeTextBytes] = {};
  if (SvcGetDateTimeString(seconds, DATETIME_FIXED, sizeof text, text) != SVC_OK)
    return std::to_string(seconds);
  return text;
}

uint32_t ShowOne(SVC_HANDLE view, Show show, const _tagDTBOBJECT& job, std::string* out) {
  *out += std::string("== ") + job.name + "\n";
  switch (show) {
    case Show::kLog:
      ShowNewestLog(view, job.objectId, out);
      return SVC_OK;
    case Show::kMedia: {
      std::vector<_tagDTBOBJECT> media;
      const uint32_t status = Children(
          view, job.objectId, [](uint32_t c) { return c == OBJ_MEDIA; }, &media);
      if (status != SVC_OK) return status;
      if (media.empty()) *out += "No media\n";
      for (const _tagDTBOBJECT& medium : media) {
        const uint32_t rendered = RenderPage(view, medium.objectId, kStatusPage, out);
        if (rendered != SVC_OK) return rendered;
      }
      return SVC_OK;
    }
    case Show::kHistory: {
      uint32_t status = RenderPage(view, job.objectId, kStatusPage, out);
      if (status != SVC_OK) return status;
      std::vector<HistoryEntry> entries;
      status = ReadHistory(view, job.objectId, &entries);
      if (NoHive(status) || (status == SVC_OK && entries.empty())) {
        *out += "No runs yet\n";
        return SVC_OK;
      }
      if (status != SVC_OK) return status;
      for (const HistoryEntry& entry : entries) *out += HistoryLine(entry) + "\n";
      return SVC_OK;
    }
    case Show::kNone:
      break;
  }
  return SVC_BAD_ARGUMENT;
}

}  // namespace

void WatchInterrupt(std::atomic<bool>* flag) {
  g_interrupted = flag;
}

const char* UnreachableCatalog(uint32_t status, bool loggedIn, bool nodeAnswers) {
  if (status == DTB_STATUS_REPAIRING) {
    return "the node is repairing its catalog and serves it once the repair is done; try again "
           "later (the node's trace tells how far the repair has come)";
  }
  if (!Unreachable(status) || status == SVC_NO_CATALOG_SERVER) return nullptr;
  if (loggedIn) return "the connection to the node was lost";
  if (!nodeAnswers) return "the node is not running: nothing answers at its address";
  if (status == SVC_NO_SERVICE) {
    return "the node is starting and its catalog does not serve yet (it may be checking or "
           "repairing its catalog); try again in a few seconds";
  }
  return "the node does not answer";
}

bool WaitTeller::Saw(const std::string& line) {
  const bool tell = !line.empty() && line != last_;
  last_ = line;
  return tell;
}

void TellWaits(std::function<void(const std::string&)> tell) {
  g_tellWaits = std::move(tell);
}

std::string WaitingLine(SVC_HANDLE view, const SVC_GUID& jobId, uint32_t taskState) {
  std::optional<_tagDTBALERT_RQU> alert;
  SUP_IGNORE_STATUS(EntEnumAlerts(view, &jobId, FirstOperatorAlert, &alert));
  if (alert) {
    std::string line = "Waiting for an operator: " + StatusWords(alert->code);
    const std::string device = AlertObjectName(view, alert->objectIds[kAlertDevice]);
    const std::string medium = AlertObjectName(view, alert->objectIds[kAlertMedium]);
    if (!device.empty()) line += ", device " + device;
    if (!medium.empty()) line += ", medium " + medium;
    return line;
  }
  if (taskState == kDeviceBusyState) return "Waiting for a device that another job is using";
  if (taskState == kDeviceSoughtState) return "Waiting for a device that can take the data";
  return {};
}

uint32_t Login(SVC_HANDLE context, const Arguments& arguments, Prompter* prompter, uint32_t* intake,
               std::string* out) {
  char user[DTB_OBJECT_NAME_BYTES] = {};
  if (!arguments.user.empty()) {
    std::snprintf(user, sizeof user, "%s", arguments.user.c_str());
  } else {
    // The profile's password is never used: it would be a password kept in clear.
    const uint32_t status = EntGetDefaultLogin(0, nullptr, sizeof user, user, 0, nullptr);
    if (status != SVC_OK) return status;
  }
  PrvSecret password;
  *intake = LoginPassword(arguments, prompter, &password);
  if (*intake != kPasswordOk) return SVC_BAD_ARGUMENT;
  LoginWatch watch{&arguments, prompter};
  SVC_VARIANT value{};
  value.type = SVC_VT_POINTER;
  value.value.pointer = &watch;
  SVC_HANDLE handler = 0;
  uint32_t status =
      SvcAllocateEventHandler(OnLoginWarning, "Job: Login warnings", 0, &value, &handler);
  if (status != SVC_OK) return status;
  status = EntLoginEx(context, "", user, password.text(), 0, 0, nullptr);
  // A user who has no password yet refuses every other: the file's password then becomes the
  // first one. An empty password never logs in a user who has one.
  if (status == DTB_STATUS_WRONG_PASSWORD && !arguments.passwordFile.empty()) {
    const uint32_t first = EntLoginEx(context, "", user, "", 0, 0, nullptr);
    if (first == SVC_OK || watch.intake != kPasswordOk) status = first;
  }
  SUP_IGNORE_STATUS(SvcReleaseEventHandler(handler));
  if (watch.intake != kPasswordOk) *intake = watch.intake;
  if (status != SVC_OK) return status;
  *out += std::string("Logged in as ") + user + "\n";
  if (watch.passwordSet) *out += "Its new password is set\n";
  if (watch.warning != 0)
    *out += "The password has expired: change it (status " + std::to_string(watch.warning) + ")\n";
  return SVC_OK;
}

uint32_t FindJob(SVC_HANDLE view, const std::string& name, SVC_GUID* jobId) {
  const SVC_GUID folder = EntGetFixedObjectIdEx(kJobsFolder);
  return EntFindObject(view, &folder, name.c_str(), 0, jobId);
}

uint32_t FindPath(SVC_HANDLE view, const std::string& path, bool load, SVC_GUID* objectId,
                  std::set<std::string>* loaded) {
  std::vector<std::string> names;
  std::string name;
  for (char c : path + "/") {
    if (c != '/' && c != '\\') {
      name += c;
    } else if (!name.empty()) {
      names.push_back(name);
      name.clear();
    }
  }
  if (names.empty()) return SVC_BAD_ARGUMENT;
  std::string prefix = path[0] == '/' || path[0] == '\\' ? "/" : "";
  _tagDTBPATH record{};
  for (size_t at = 0; at < names.size(); ++at) {
    prefix += (at == 0 ? "" : "/") + names[at];
    const bool loadHere = load && (loaded == nullptr || loaded->insert(prefix).second);
    if (!loadHere && at + 1 < names.size()) continue;
    uint32_t status =
        EntGetPathFromDisplayPathEx(view, prefix.c_str(), sizeof record, 0, &record, objectId);
    if (status != SVC_OK) return status;
    // A container is filled from its host on demand: what lies below shows after its load.
    if (loadHere) status = EntLoadObject(view, objectId, 0);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t PrepareBackup(SVC_HANDLE view, const std::string& name,
                       const std::vector<std::string>& paths, SVC_GUID* jobId, std::string* out,
                       const std::vector<JobSetting>& settings) {
  std::vector<SVC_GUID> ids;
  std::set<std::string> loaded;
  for (const std::string& path : paths) {
    SVC_GUID id{};
    const uint32_t status = FindPath(view, path, true, &id, &loaded);
    if (status != SVC_OK) {
      *out += "No object at " + path + "\n";
      return status;
    }
    ids.push_back(id);
  }
  uint32_t status = MakeJob(view, kBackupWizard, name, jobId);
  if (status == SVC_OK) {
    status = EditJob(view, *jobId, [&](SVC_HANDLE jobView) {
      const uint32_t edited = SelectAll(jobView, ids);
      return edited != SVC_OK ? edited : ApplySettings(jobView, *jobId, settings);
    });
  }
  if (status != SVC_OK) return status;
  *out += "Backup job " + name + " selects " + std::to_string(ids.size()) + " objects\n";
  return SVC_OK;
}

uint32_t Backup(SVC_HANDLE view, const std::string& name, const std::vector<std::string>& paths,
                RunResult* result, std::string* out, const std::vector<JobSetting>& settings) {
  SVC_GUID jobId{};
  const uint32_t status = PrepareBackup(view, name, paths, &jobId, out, settings);
  return status != SVC_OK ? status : RunJob(view, jobId, result, out);
}

uint32_t PrepareRestore(SVC_HANDLE view, const std::string& name, const std::string& target,
                        SVC_GUID* jobId, std::string* out, const std::vector<JobSetting>& settings,
                        bool lastRun) {
  SVC_GUID backupId{};
  std::vector<SVC_GUID> ids;
  uint32_t status = FindBackup(view, name, &backupId);
  uint32_t backupTime = kSelectWhole;
  if (status == SVC_OK && lastRun) status = LastRunTime(view, name, backupId, &backupTime, out);
  if (status == SVC_OK) status = SelectedObjects(view, backupId, &ids);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT below{};
  if (!target.empty()) {
    SVC_GUID targetId{};
    status = FindPath(view, target, true, &targetId);
    if (status == SVC_OK) status = EntGetObject(view, &targetId, 0, &below);
    if (status != SVC_OK) {
      *out += "No object at " + target + "\n";
      return status;
    }
  }
  status = MakeJob(view, kRestoreWizard, name + kRestoreSuffix, jobId);
  if (status != SVC_OK) return status;
  // In the job's view a move is recorded in its redirection list, and the run replays it.
  return EditJob(view, *jobId, [&](SVC_HANDLE jobView) {
    uint32_t edited = SelectAll(jobView, ids, backupTime);
    if (edited == SVC_OK) edited = ApplySettings(jobView, *jobId, settings);
    if (edited != SVC_OK || target.empty()) return edited;
    for (const SVC_GUID& id : ids) {
      _tagDTBOBJECT object{};
      edited = EntGetObject(jobView, &id, 0, &object);
      if (edited != SVC_OK) return edited;
      if (EntCheckParentClass(below.classId, object.classId) != SVC_OK) {
        *out += std::string("Restored in place: ") + object.name + "\n";
        continue;
      }
      edited = EntMoveObject(jobView, &below.objectId, &id, 0);
      if (edited != SVC_OK) return edited;
      *out += std::string("Restored below ") + target + ": " + object.name + "\n";
    }
    return uint32_t{SVC_OK};
  });
}

uint32_t Restore(SVC_HANDLE view, const std::string& name, const std::string& target,
                 RunResult* result, std::string* out, const std::vector<JobSetting>& settings,
                 bool lastRun) {
  SVC_GUID jobId{};
  const uint32_t status = PrepareRestore(view, name, target, &jobId, out, settings, lastRun);
  return status != SVC_OK ? status : RunJob(view, jobId, result, out);
}

uint32_t PrepareVerify(SVC_HANDLE view, const std::string& name, bool quick, SVC_GUID* jobId,
                       std::string* out, const std::vector<JobSetting>& settings) {
  SVC_GUID backupId{};
  std::vector<SVC_GUID> ids;
  uint32_t status = FindBackup(view, name, &backupId);
  if (status == SVC_OK) status = SelectedObjects(view, backupId, &ids);
  if (status == SVC_OK) status = MakeJob(view, kVerifyWizard, name + kVerifySuffix, jobId);
  if (status != SVC_OK) return status;
  status = EditJob(view, *jobId, [&](SVC_HANDLE jobView) {
    const uint32_t edited = SelectAll(jobView, ids);
    if (edited != SVC_OK) return edited;
    std::vector<JobSetting> all;
    if (quick) all.push_back({0, kVerifyModeMask, kVerifyQuick});
    all.insert(all.end(), settings.begin(), settings.end());
    return ApplySettings(jobView, *jobId, all);
  });
  if (status != SVC_OK) return status;
  *out += std::string(quick ? "Quick" : "Full") + " verify of " + name + "\n";
  return SVC_OK;
}

uint32_t Verify(SVC_HANDLE view, const std::string& name, bool quick, RunResult* result,
                std::string* out, const std::vector<JobSetting>& settings) {
  SVC_GUID jobId{};
  const uint32_t status = PrepareVerify(view, name, quick, &jobId, out, settings);
  return status != SVC_OK ? status : RunJob(view, jobId, result, out);
}

uint32_t ShowJobs(SVC_HANDLE view, Show show, const std::string& name, std::string* out) {
  std::vector<_tagDTBOBJECT> jobs;
  uint32_t status = SVC_OK;
  if (!name.empty()) {
    SVC_GUID jobId{};
    _tagDTBOBJECT job{};
    status = FindJob(view, name, &jobId);
    if (status == SVC_OK) status = EntGetObject(view, &jobId, 0, &job);
    if (status != SVC_OK) return status;
    jobs.push_back(job);
  } else {
    const SVC_GUID folder = EntGetFixedObjectIdEx(kJobsFolder);
    status = Children(view, folder, IsJob, &jobs);
    if (status != SVC_OK) return status;
    if (jobs.empty()) *out += "No jobs\n";
  }
  for (const _tagDTBOBJECT& job : jobs) {
    status = ShowOne(view, show, job, out);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kReportsClass = 0x2A2;  // the catalog's reports container
constexpr uint32_t kReportRows = 60;
constexpr uint32_t kReportColumns = 80;
constexpr char kPagesName[] = "pages.txt";
constexpr uint32_t kDetailsType = 1;
enum : uint32_t {
  PROGRESS_START = 1,
  PROGRESS_END = 2,
  PROGRESS_TEXT = 3,
  PROGRESS_COUNT = 4,
};

uint32_t FindReport(SVC_HANDLE view, const std::string& name, SVC_GUID* reportId) {
  std::vector<_tagDTBOBJECT> containers;
  const SVC_GUID root = EntGetFixedObjectIdEx(0);
  uint32_t status = Children(
      view, root, [](uint32_t c) { return c == kReportsClass; }, &containers);
  if (status != SVC_OK) return status;
  for (const _tagDTBOBJECT& reports : containers) {
    status = EntFindObject(view, &reports.objectId, name.c_str(), 0, reportId);
    if (status != SVC_NOT_FOUND) return status;
  }
  return SVC_NOT_FOUND;
}

struct PrintProgress {
  const std::function<void(const std::string&)>* tell;
  std::string name;
  static uint32_t Call(uint32_t phase, const SVC_VARIANT* variant, void* user) {
    auto* self = static_cast<PrintProgress*>(user);
    std::string line;
    if (variant != nullptr && variant->type == SVC_VT_PUTF8 && variant->value.text != nullptr) {
      line = variant->value.text;
    } else if (variant != nullptr && phase == PROGRESS_COUNT) {
      line = std::to_string(variant->value.u32) + " done";
    } else if (phase == PROGRESS_END) {
      line = "End of the report " + self->name;
    }
    if (!line.empty() && *self->tell) (*self->tell)(line);
    return SVC_OK;
  }
};

// A folder of our own for the print file: the print command's words are split on blanks, so
// its path must hold none.
uint32_t PagesFolder(fs::path* folder) {
  std::error_code error;
  std::string pattern = (fs::temp_directory_path(error) / "krlinjob.XXXXXX").string();
  if (error || pattern.find_first_of(" \t") != std::string::npos) return SVC_BAD_ARGUMENT;
  if (mkdtemp(pattern.data()) == nullptr) return SVC_OS_ERROR;
  *folder = pattern;
  return SVC_OK;
}

uint32_t DeliverPages(const fs::path& pages, const std::string& target, std::string* out) {
  std::ifstream in(pages, std::ios::binary);
  if (!in) return SVC_NOT_FOUND;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (target.empty()) {
    *out += text;
    return SVC_OK;
  }
  std::ofstream file(target, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  return file ? SVC_OK : SVC_OS_ERROR;
}

}  // namespace

uint32_t PrintReport(SVC_HANDLE view, const std::string& name, bool details,
                     const std::string& target, const std::function<void(const std::string&)>& tell,
                     std::string* out) {
  SVC_GUID reportId{};
  uint32_t status = FindReport(view, name, &reportId);
  if (status != SVC_OK) {
    *out += "No report named " + name + "\n";
    return status;
  }
  uint8_t stored[DTB_PROPERTY_REPORT_BYTES] = {};
  _tagDTBRPTOPT options{};
  status = EntGetProperty(view, &reportId, DTB_PROPERTY_REPORT, sizeof stored, 0, stored);
  if (status == SVC_OK) status = DtbDecodeReportSettings(stored, sizeof stored, &options.report);
  if (status != SVC_OK) return status;
  if (details) options.report.reportType = kDetailsType;
  fs::path folder;
  status = PagesFolder(&folder);
  if (status != SVC_OK) return status;
  const fs::path pages = folder / kPagesName;
  SVC_PRINTER_SETUP printer{};
  printer.printer = 1;
  printer.rowsPerPage = kReportRows;
  printer.charsPerLine = kReportColumns;
  const std::string command = "/bin/cp %log " + pages.string();
  std::memcpy(printer.printing + PRINT_COMMAND_OFFSET, command.c_str(), command.size() + 1);
  PrintProgress progress{&tell, name};
  status = EntPrintReport(view, &reportId, &options, &printer, PrintProgress::Call, &progress);
  // A print the callback or the script stopped answers 0 and leaves no pages.
  if (status == SVC_OK && fs::exists(pages)) status = DeliverPages(pages, target, out);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}

namespace {

// The number of entries, checked against the bytes; 0 for an empty hive.
uint32_t EntryCount(const uint8_t* bytes, uint32_t size, uint32_t* count) {
  *count = 0;
  if (size == 0) return SVC_OK;
  if (size < DTB_HISTORY_HEADER_BYTES) return SVC_BAD_ARGUMENT;
  const uint32_t announced = bytes::GetU32(bytes + DTB_HISTORY_COUNT);
  if (announced > DTB_HISTORY_ENTRIES ||
      (size - DTB_HISTORY_HEADER_BYTES) / DTB_HISTORY_ENTRY_BYTES < announced) {
    return SVC_BAD_ARGUMENT;
  }
  *count = announced;
  return SVC_OK;
}

}  // namespace

uint32_t DecodeHistoryEntry(const uint8_t* bytes, uint32_t size, uint32_t index,
                            HistoryEntry* entry) {
  uint32_t count = 0;
  const uint32_t status = EntryCount(bytes, size, &count);
  if (status != SVC_OK) return status;
  if (index >= count) return SVC_BAD_ARGUMENT;
  const uint8_t* at = bytes + DTB_HISTORY_HEADER_BYTES + DTB_HISTORY_ENTRY_BYTES * index;
  entry->completion = bytes::GetU32(at + DTB_HISTORY_COMPLETION);
  entry->startTime = bytes::GetU32(at + DTB_HISTORY_START);
  entry->endTime = bytes::GetU32(at + DTB_HISTORY_END);
  entry->selected = bytes::GetU32(at + DTB_HISTORY_SELECTED);
  entry->selectedBytes = bytes::GetU64(at + DTB_HISTORY_SELECTED_BYTES);
  entry->completed = bytes::GetU32(at + DTB_HISTORY_COMPLETED);
  entry->completedBytes = bytes::GetU64(at + DTB_HISTORY_COMPLETED_BYTES);
  entry->failed = bytes::GetU32(at + DTB_HISTORY_FAILED);
  entry->notAttempted = bytes::GetU32(at + DTB_HISTORY_NOT_ATTEMPTED);
  return SVC_OK;
}

uint32_t DecodeHistory(const uint8_t* bytes, uint32_t size, std::vector<HistoryEntry>* entries) {
  entries->clear();
  uint32_t count = 0;
  uint32_t status = EntryCount(bytes, size, &count);
  for (uint32_t index = 0; status == SVC_OK && index < count; ++index) {
    HistoryEntry entry;
    status = DecodeHistoryEntry(bytes, size, index, &entry);
    if (status == SVC_OK) entries->push_back(entry);
  }
  if (status != SVC_OK) {
    entries->clear();
    return status;
  }
  // The hive is a ring: the oldest run is not always first.
  std::stable_sort(
      entries->begin(), entries->end(),
      [](const HistoryEntry& a, const HistoryEntry& b) { return a.startTime < b.startTime; });
  return SVC_OK;
}

std::vector<std::string> LogErrors(const std::string& log) {
  constexpr char kErrorsTitle[] = "Errors";
  std::vector<std::string> errors;
  size_t at = 0;
  bool inside = false;
  bool underlined = false;
  while (at < log.size()) {
    const size_t end = std::min(log.find('\n', at), log.size());
    std::string line = log.substr(at, end - at);
    at = end + 1;
    // The rendered pages end their lines with CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(' ');
    if (!inside) {
      inside = line == kErrorsTitle;
      continue;
    }
    // The title's rule comes first; the section ends at its first blank line.
    if (!underlined) {
      underlined = true;
      if (line.find_first_not_of('-') == std::string::npos) continue;
    }
    if (first == std::string::npos) break;
    errors.push_back(line.substr(first, line.find_last_not_of(' ') - first + 1));
  }
  return errors;
}

std::string HistoryLine(const HistoryEntry& entry) {
  return TimeText(entry.startTime) + " to " + TimeText(entry.endTime) + ": completion code " +
         std::to_string(entry.completion) + ", " + std::to_string(entry.selected) + " selected, " +
         std::to_string(entry.completed) + " completed (" + std::to_string(entry.completedBytes) +
         " bytes), " + std::to_string(entry.failed) + " failed, " +
         std::to_string(entry.notAttempted) + " not attempted";
}

}  // namespace krjob
