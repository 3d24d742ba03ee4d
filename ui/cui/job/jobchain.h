// What each krlinjob subcommand asks of the catalog: the login, and the chains of client calls
// that back up, restore, verify and show a job. Every chain writes what the user sees into
// `out` and returns the first failing status; a run that ended reports its completion code
// apart, so that a job that ran but did not complete is told from one that could not start.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "jobargs.h"
#include "sup/base.h"

namespace krjob {

// Wizard commands: the backup of selected objects, the restore and the verify of a backup.
constexpr uint32_t kBackupWizard = 0xFF8004;
constexpr uint32_t kRestoreWizard = 0xFF8201;
constexpr uint32_t kVerifyWizard = 0xFF8101;
// The restore and verify jobs of a backup are named after it.
constexpr char kRestoreSuffix[] = " restore";
constexpr char kVerifySuffix[] = " verify";

// How a run ended: the job's completion code and its counts from its object record.
struct RunResult {
  bool ended = false;
  uint32_t completion = 0;
  uint32_t selected = 0;
  uint32_t completed = 0;
  uint32_t failed = 0;
  uint32_t notAttempted = 0;
  // The lines of the run's job log that say what went wrong (its "Errors" section), trimmed.
  std::vector<std::string> errors;
};

// One entry of a job's run history, as the catalog keeps it in the job's status hive.
struct HistoryEntry {
  uint32_t completion = 0;
  uint32_t startTime = 0;
  uint32_t endTime = 0;
  uint32_t selected = 0;
  uint64_t selectedBytes = 0;
  uint32_t completed = 0;
  uint64_t completedBytes = 0;
  uint32_t failed = 0;
  uint32_t notAttempted = 0;
};

// A flag the waits for a run's end watch: once set, the run is stopped and the wait ends.
void WatchInterrupt(std::atomic<bool>* flag);

// Where a run tells what it waits for while it waits, as it happens: the program writes the
// line at once, since a run's other output comes only at its end. None: nothing is told.
void TellWaits(std::function<void(const std::string&)> tell);
// Which of the waiting lines a run sees, one per look, are told: a wait once, and again once it
// changes or comes back after the run waited for nothing.
class WaitTeller {
 public:
  // True when the line is to be told now; an empty line (no wait) is never told.
  bool Saw(const std::string& line);

 private:
  std::string last_;
};

// What the job's run waits for now, as one line for the user: an alert that names the job and
// a device and waits for an operator ("Waiting for an operator: " and the alert's text, the
// device and the medium it names), a device another task holds (task state 35), or a device
// free to take one of its streams (task state 30). Empty while it waits for nothing.
std::string WaitingLine(SVC_HANDLE view, const SVC_GUID& jobId, uint32_t taskState);

// Logs the context in with the user of the arguments (the profile's default login without
// one). A user who has no password yet (a fresh catalog's default user) gets the new one of
// the intake. `intake` is the password intake's refusal when it failed, else 0.
uint32_t Login(SVC_HANDLE context, const Arguments& arguments, Prompter* prompter, uint32_t* intake,
               std::string* out);

// The object at a display path; with `load`, every container on the way is loaded from its
// host first, so that objects the catalog has not seen yet are found. Display paths in
// `loaded` are not loaded again and those loaded here join it: a backup of n paths of one
// folder loads that folder once, not once for each path.
uint32_t FindPath(SVC_HANDLE view, const std::string& path, bool load, SVC_GUID* objectId,
                  std::set<std::string>* loaded = nullptr);
// The job of the name in the user's jobs folder.
uint32_t FindJob(SVC_HANDLE view, const std::string& name, SVC_GUID* jobId);

// What a status that tells the catalog out of reach means where it was met, in words; null for
// any other status. Before a login stands: the node is not running (this program's kernel found
// no node on the port and serves it itself, so `nodeAnswers` is false), or it runs and its
// catalog does not serve yet (it is starting, and may be checking or repairing its catalog
// after a stop it did not make itself), or it does not answer. After it: the connection was
// lost. A catalog that answers that it is being repaired is told so wherever it was met.
const char* UnreachableCatalog(uint32_t status, bool loggedIn, bool nodeAnswers);

// Runs the job, waits until its record shows the run ended and shows the run's job log and
// counts, then each open restart a restore asks for ("Alert: " and its text and description).
uint32_t RunJob(SVC_HANDLE view, const SVC_GUID& jobId, RunResult* result, std::string* out);

// The jobs the subcommands run, made (or replaced) by their wizards and edited in their own
// views: the backup of the paths, the restore and the verify of what a backup job selects.
// Each job gets the settings of its options, in their order, after what the subcommand sets.
uint32_t PrepareBackup(SVC_HANDLE view, const std::string& name,
                       const std::vector<std::string>& paths, SVC_GUID* jobId, std::string* out,
                       const std::vector<JobSetting>& settings = {});
uint32_t PrepareRestore(SVC_HANDLE view, const std::string& name, const std::string& target,
                        SVC_GUID* jobId, std::string* out,
                        const std::vector<JobSetting>& settings = {}, bool lastRun = false);
uint32_t PrepareVerify(SVC_HANDLE view, const std::string& name, bool quick, SVC_GUID* jobId,
                       std::string* out, const std::vector<JobSetting>& settings = {});

// Creates (or replaces) the backup job of the name selecting the paths, runs it and shows
// its log.
uint32_t Backup(SVC_HANDLE view, const std::string& name, const std::vector<std::string>& paths,
                RunResult* result, std::string* out, const std::vector<JobSetting>& settings = {});
// Restores what the backup job of the name selected: below the target when one is given
// (objects whose class may stand there), in place otherwise; each object's newest backup, or
// with `lastRun` the backup the job's last run made of it.
uint32_t Restore(SVC_HANDLE view, const std::string& name, const std::string& target,
                 RunResult* result, std::string* out, const std::vector<JobSetting>& settings = {},
                 bool lastRun = false);
// Verifies what the backup job of the name selected; quick reads the media only.
uint32_t Verify(SVC_HANDLE view, const std::string& name, bool quick, RunResult* result,
                std::string* out, const std::vector<JobSetting>& settings = {});
// The job log, the media or the run history of the job of the name, or of every job.
uint32_t ShowJobs(SVC_HANDLE view, Show show, const std::string& name, std::string* out);

// Prints the report of the name (a report object of the catalog's reports container) with its
// stored settings, in detail when asked: its pages go to the file `target`, or into `out`
// when no target is given. Each progress line of the print is told as it comes.
uint32_t PrintReport(SVC_HANDLE view, const std::string& name, bool details,
                     const std::string& target, const std::function<void(const std::string&)>& tell,
                     std::string* out);

// The history entries of a status hive's bytes, oldest first; 36 for bytes that do not hold
// the count they announce.
uint32_t DecodeHistory(const uint8_t* bytes, uint32_t size, std::vector<HistoryEntry>* entries);
// The entry of the index (the header's first word names the one written last); 36 past the
// count or the bytes.
uint32_t DecodeHistoryEntry(const uint8_t* bytes, uint32_t size, uint32_t index,
                            HistoryEntry* entry);
// The lines of a rendered job log's "Errors" section, trimmed, in their order.
std::vector<std::string> LogErrors(const std::string& log);
// One line of a history entry.
std::string HistoryLine(const HistoryEntry& entry);

}  // namespace krjob
