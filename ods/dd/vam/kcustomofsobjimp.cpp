// The custom connector (kcustomofsobjimp.h): its profile section, its command runs and its
// selection lists.
#include "kcustomofsobjimp.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dtb/records.h"
#include "kclientctx.h"
#include "kcustomofsobjctx.h"
#include "kvamline.h"
#include "kvsstext.h"
#include "ods/classdrv.h"
#include "sup++/kerror.h"
#include "sup++/kfileutil.h"
#include "sup++/kmacromanager.h"
#include "sup++/kprofile.h"
#include "sup++/kthread.h"
#include "sup++/kutil.h"
#include "sup++/win/kwinutil.h"
#include "sup/identity.h"
#include "sup/status.h"
#include "vam_int.h"
#include "winapi.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kcustomofsobjimp";
constexpr uint32_t kConfigurationDirectory = 6;
constexpr unsigned long kDirectoryAttribute = 0x10;

constexpr char kPreBackupCommand[] = "preBackupCommand";
constexpr char kPostBackupCommand[] = "postBackupCommand";
constexpr char kPreRestoreCommand[] = "preRestoreCommand";
constexpr char kPostRestoreCommand[] = "postRestoreCommand";
constexpr char kSelectionPoints[] = "selectionPoints";
constexpr char kDeselectionPoints[] = "deselectionPoints";

constexpr char kTaskNameMacro[] = "taskName";
constexpr char kTaskClassMacro[] = "taskClassId";
constexpr char kCompletionMacro[] = "completionCode";

template <typename... Parts>
void Trace(uint32_t traceClass, KCustomOfsObjImp const& object, Parts const&... parts) {
  TraceLine(traceClass, object.GetDerivedName(), " ", parts...);
}

KB::KProfile ConnectorProfile() {
  return KB::KProfile(KB::KUtil::GetPathName(kConfigurationDirectory, SvcGetOEMDataEx()->inifile));
}

// One argument as the command-line split reads it back: quoted, a quote escaped, and the
// backslashes before a quote (the closing one too) doubled.
std::string QuoteArgument(std::string const& text) {
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (const char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    quoted += c;
    backslashes = 0;
  }
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

// The task's own values of the macros, as the task record holds them.
struct TaskMacros {
  bool known = false;
  std::string name;
  uint32_t taskClass = 0;
};

TaskMacros ReadTaskMacros(KSysObjCtx const& context) {
  TaskMacros macros;
  const KOfsTaskRecord task(context);
  if (task.Get() == nullptr) return macros;
  char name[DTB_OBJECT_NAME_BYTES + 1] = {};
  uint32_t status = OdsClsGetTaskName(task.Get(), sizeof name, name);
  SVC_HANDLE view = 0;
  if (status == SVC_OK) status = OdsClsGetTaskJob(task.Get(), &macros.taskClass, &view);
  if (status != SVC_OK) {
    Raise(kTraceCritical, status, __LINE__, kSource, "KCustomOfsObjImp::RunConnectorCommand");
  }
  macros.known = true;
  macros.name = name;
  return macros;
}

// The job's name in the context's macros while a line is expanded: a marker, which the name
// replaces after the expansion, quoted. Expanded within the line the name could split into
// several arguments or draw on the environment.
class MaskedTaskName {
 public:
  // A text no line holds: no macro can reach it and the expansion leaves it as it is.
  static std::string Marker() {
    std::string marker(1, '\x01');
    marker += static_cast<char const*>(KB::KWinUtil::GetGuidString());
    marker += '\x01';
    return marker;
  }

  MaskedTaskName(KB::KMacroManager& macros, std::string const& name)
      : m_macros(macros), m_name(name), m_marker(Marker()) {
    m_macros.DefineMacro(KB::KString(kTaskNameMacro), KB::KString(m_marker.c_str()));
  }
  ~MaskedTaskName() {
    m_macros.DefineMacro(KB::KString(kTaskNameMacro), KB::KString(m_name.c_str()));
  }
  MaskedTaskName(MaskedTaskName const&) = delete;
  MaskedTaskName& operator=(MaskedTaskName const&) = delete;

  std::string Unmask(std::string expanded) const {
    const std::string quoted = QuoteArgument(m_name);
    for (size_t at = expanded.find(m_marker); at != std::string::npos;
         at = expanded.find(m_marker, at + quoted.size())) {
      expanded.replace(at, m_marker.size(), quoted);
    }
    return expanded;
  }

 private:
  KB::KMacroManager& m_macros;
  const std::string m_name;
  const std::string m_marker;
};

KB::KString ExpandCommand(KCustomOfsObjCtx& context, KB::KString const& line,
                          TaskMacros const& macros) {
  KB::KMacroManager& manager = context.GetMacroManager();
  if (!macros.known) return manager.ExpandString(line);
  const MaskedTaskName masked(manager, macros.name);
  return KB::KString(masked.Unmask(static_cast<char const*>(manager.ExpandString(line))).c_str());
}

// A connector's operations work only on a connector's context.
KCustomOfsObjCtx& ConnectorContext(KSysObjCtx* context, char const* method) {
  auto* connector = dynamic_cast<KCustomOfsObjCtx*>(context);
  if (connector == nullptr) Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, method);
  return *connector;
}

bool SameName(std::u16string_view entry, std::u16string_view name) {
  if (entry.size() <= name.size() || entry[name.size()] != u'=') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t a = entry[i];
    char16_t b = name[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
    if (a != b) return false;
  }
  return true;
}

// This process's environment with the macros' values in place of any variables of their names,
// as one block.
std::u16string CommandEnvironment(
    std::vector<std::pair<std::u16string, std::u16string>> const& set) {
  std::u16string block;
  if (LPWSTR strings = GetEnvironmentStringsW()) {
    for (auto const* entry = reinterpret_cast<char16_t const*>(strings); *entry != 0;) {
      const std::u16string_view text(entry);
      bool replaced = false;
      for (auto const& [name, value] : set) replaced = replaced || SameName(text, name);
      if (!replaced) {
        block += text;
        block += u'\0';
      }
      entry += text.size() + 1;
    }
    FreeEnvironmentStringsW(strings);
  }
  for (auto const& [name, value] : set) {
    block += name + u"=" + value;
    block += u'\0';
  }
  block += u'\0';
  return block;
}

// The connector command's own thread: it starts the program and waits for its end. The task's
// thread waits for that end or for the client context's cancel, told through the waiter.
class KConnectorCommand final : public KB::KThread, public KCancelWaiter {
 public:
  KConnectorCommand(KClientCtx* client, std::u16string line, std::u16string environment)
      : KThread("KShellCommand"),
        m_client(client),
        m_line(std::move(line)),
        m_environment(std::move(environment)) {
    m_client->AddCancelWaiter(this);
  }
  ~KConnectorCommand() override {
    EndProgram();
    m_client->RemoveCancelWaiter(this);
    if (m_process != nullptr) CloseHandle(m_process);
  }
  KConnectorCommand(KConnectorCommand const&) = delete;
  KConnectorCommand& operator=(KConnectorCommand const&) = delete;

  void OnCancel() override {
    {
      const std::lock_guard<std::mutex> hold(m_lock);
      m_cancelled = true;
    }
    m_changed.notify_all();
  }

  // False when the task was cancelled first: the program is then ended and reaped.
  bool WaitForEnd() {
    Start();
    {
      std::unique_lock<std::mutex> hold(m_lock);
      m_changed.wait(hold, [this] { return m_ended || m_cancelled; });
      if (m_ended) return true;
    }
    EndProgram();
    return false;
  }

  // The error of a program that did not start, else 0.
  DWORD StartError() const {
    const std::lock_guard<std::mutex> hold(m_lock);
    return m_startError;
  }
  DWORD ExitCode() const {
    const std::lock_guard<std::mutex> hold(m_lock);
    return m_exitCode;
  }

 protected:
  void Run() override {
    HANDLE process = nullptr;
    {
      // Under the lock, so that an end asked for before the start stops the start.
      const std::lock_guard<std::mutex> hold(m_lock);
      if (!m_abandoned) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        if (CreateProcessW(nullptr, reinterpret_cast<LPWSTR>(m_line.data()), nullptr, nullptr,
                           FALSE, CREATE_UNICODE_ENVIRONMENT, m_environment.data(), nullptr,
                           &startup, &started)) {
          CloseHandle(started.hThread);
          m_process = process = started.hProcess;
        } else {
          m_startError = GetLastError();
        }
      }
    }
    DWORD code = STILL_ACTIVE;
    if (process != nullptr) {
      // The wait ends once the program is reaped, whether it ended or was ended.
      WaitForSingleObject(process, INFINITE);
      if (!GetExitCodeProcess(process, &code)) code = STILL_ACTIVE;
    }
    {
      const std::lock_guard<std::mutex> hold(m_lock);
      m_exitCode = code;
      m_ended = true;
    }
    m_changed.notify_all();
  }

 private:
  // Ends a running program and waits for the thread, which returns once it is reaped.
  void EndProgram() {
    {
      const std::lock_guard<std::mutex> hold(m_lock);
      m_abandoned = true;
      if (m_process != nullptr && !m_ended) TerminateProcess(m_process, kStatusCancelled);
    }
    try {
      KThread::Stop(true);
    } catch (KB::KError const&) {
      // Traced where raised; the thread has ended all the same.
    }
  }

  KClientCtx* const m_client;
  std::u16string m_line;
  std::u16string m_environment;
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  // Guarded by m_lock.
  HANDLE m_process = nullptr;
  bool m_ended = false;
  bool m_cancelled = false;
  bool m_abandoned = false;
  DWORD m_startError = 0;
  DWORD m_exitCode = STILL_ACTIVE;
};

}  // namespace

KCustomOfsObjImp::KCustomOfsObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                                   KB::KString const& name)
    : KOfsObjImp(manager, parent, entry, name, "KCustomOfsObjImp") {}

KCustomOfsObjImp::~KCustomOfsObjImp() = default;

std::unique_ptr<KSysObjCtx> KCustomOfsObjImp::CreateObjectCtx(KClientCtx* client,
                                                              _tagODSTSK* task) {
  return std::make_unique<KCustomOfsObjCtx>(client, this, task, "KCustomOfsObjCtx");
}

void KCustomOfsObjImp::RunConnectorCommand(KSysObjCtx* context, char const* key) {
  RunCommand(context, key, nullptr);
}

void KCustomOfsObjImp::RunCommand(KSysObjCtx* context, char const* key,
                                  std::string const* completionCode) {
  KCustomOfsObjCtx& connector = ConnectorContext(context, "KCustomOfsObjImp::RunConnectorCommand");
  const KB::KString line = ConnectorProfile().GetString(GetProfileSection(), key, "");
  if (line.IsEmpty()) return;
  KClientCtx* client = context->GetClientCtx();
  client->CheckCancel();

  const TaskMacros macros = ReadTaskMacros(*context);
  std::vector<std::pair<std::u16string, std::u16string>> environment;
  if (macros.known) {
    environment.emplace_back(WideOf(KB::KString(kTaskNameMacro)),
                             WideOf(KB::KString(macros.name.c_str())));
    environment.emplace_back(WideOf(KB::KString(kTaskClassMacro)),
                             WideOf(KB::KString(std::to_string(macros.taskClass).c_str())));
  }
  if (completionCode != nullptr) {
    environment.emplace_back(WideOf(KB::KString(kCompletionMacro)),
                             WideOf(KB::KString(completionCode->c_str())));
  }
  const KB::KString expanded = ExpandCommand(connector, line, macros);
  Trace(kTraceVamOfs, *this, "Running connector command ", key, " ", expanded);
  KConnectorCommand command(client, WideOf(expanded), CommandEnvironment(environment));
  if (!command.WaitForEnd()) {
    Trace(kTraceVamExc, *this, "Connector command cancelled ", key);
    client->CheckCancel();
  }
  if (command.StartError() != 0) {
    Trace(kTraceVamOfs, *this, "Failed to start connector command ", key, " ",
          static_cast<unsigned int>(command.StartError()));
    return;
  }
  Trace(kTraceVamOfs, *this, "Connector command ", key, " ended with ",
        static_cast<unsigned int>(command.ExitCode()));
}

std::string KCustomOfsObjImp::DefineCompletionCode(KCustomOfsObjCtx& context) {
  const uint32_t code = context.IsErrorSet() ? context.GetPendingError().GetCcode() : 0;
  const std::string text = std::to_string(code);
  context.GetMacroManager().DefineMacro(KB::KString(kCompletionMacro), KB::KString(text.c_str()));
  return text;
}

void KCustomOfsObjImp::BackupEnd(KSysObjCtx* context) {
  const std::string code =
      DefineCompletionCode(ConnectorContext(context, "KCustomOfsObjImp::BackupEnd"));
  RunCommand(context, kPostBackupCommand, &code);
  KOfsObjImp::BackupEnd(context);
}

void KCustomOfsObjImp::RestoreEnd(KSysObjCtx* context) {
  const std::string code =
      DefineCompletionCode(ConnectorContext(context, "KCustomOfsObjImp::RestoreEnd"));
  RunCommand(context, kPostRestoreCommand, &code);
  KOfsObjImp::RestoreEnd(context);
}

void KCustomOfsObjImp::BackupBegin(KSysObjCtx* context) {
  RunConnectorCommand(context, kPreBackupCommand);
  // Read only now: the command before may have rewritten them.
  const KB::KProfile profile = ConnectorProfile();
  const KB::KString section = GetProfileSection();
  AddPoints(context, profile.GetString(section, kSelectionPoints, ""), true);
  AddPoints(context, profile.GetString(section, kDeselectionPoints, ""), false);
  KOfsObjImp::BackupBegin(context);
}

void KCustomOfsObjImp::RestoreBegin(KSysObjCtx* context) {
  RunConnectorCommand(context, kPreRestoreCommand);
  KOfsObjImp::RestoreBegin(context);
}

void KCustomOfsObjImp::AddPoints(KSysObjCtx* context, KB::KString const& list, bool backup) {
  if (list.IsEmpty()) return;
  for (KB::KString const& item : list.SectionVector(',')) {
    if (item.IsEmpty()) break;
    if (!KB::KFileUtil::DoesFileExist(item, INVALID_HANDLE_VALUE)) continue;
    const bool folder =
        (KB::KFileUtil::GetFileAttributesW(item, INVALID_HANDLE_VALUE) & kDirectoryAttribute) != 0;
    if (backup && folder) {
      AddFileToBackup(context, item, KB::KString("*"), true);
    } else if (backup) {
      AddFileToBackup(context, item);
    } else if (folder) {
      AddFileToExclude(context, item, KB::KString("*"), true);
    } else {
      AddFileToExclude(context, item);
    }
  }
}

}  // namespace vam
