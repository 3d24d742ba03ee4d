// The test form of the managed-code driver: runners listed by their instance, running their
// commands in the world's Exchange shell.
#include "mgddriver.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "sup++/kerror.h"
#include "sup++/kvariant.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/module.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"
#include "w32sim/exchangeshell.h"
#include "w32sim/win32.h"

namespace mgd_test {

namespace {

// Stands in for the managed-code driver inside the test process. A command enters through the
// plain function IoEntry, which finds the driver in g_driver, and IoHandler answers it with a
// runner allocated by the instance the command came in on. The runner gathers commands and
// parameters, and Execute turns them into one pipeline for the simulated Exchange shell and keeps
// its results until the next run or its own end. The instance's list, guarded by its lock, ties
// the lifetimes together: a runner enters it when constructed and leaves it when destroyed.
// Register has to come before any command can arrive, and Unload takes the same settings back.
constexpr unsigned int kDriverType = 0x7019;

// The one driver the module entry reaches: in-process there is no library of its own.
std::atomic<KMgdDriver const*> g_driver{nullptr};

// The I/O handler is a plain function with no object bound to it, so it takes the driver from
// g_driver. That is why Register stores the pointer before it sets this handler, and why the
// handler is taken away before the pointer is cleared.
uint32_t IoEntry(_tagSYSINS* record, uint32_t command, SVC_VARIANT* arguments) {
  return KB::KDriverBase::CallIoEntry(g_driver.load(), record, command, arguments);
}

constexpr char kSource[] = "mgd/test/mgddriver";
// Room of a failure's text.
constexpr DWORD kErrorTextSize = 512;

// One command with its parameters in the order they were added. Each parameter is a name, the
// shell's kind for it and its text: an empty text gives ("-Status", (W32SIM_SHELL_SWITCH, "")), a
// true gives ("-AllowFileRestore", (W32SIM_SHELL_BOOLEAN, "True")).
struct Command {
  std::string name;
  std::vector<std::pair<std::string, std::pair<DWORD, std::string>>> parameters;
};

// A runner that its instance lists from its construction to its destruction, and whose runs
// go to the world's Exchange shell.
class ListedRunner : public KMgd::KPowerShell {
 public:
  explicit ListedRunner(KMgdInstance* instance) : KPowerShell(instance), m_owner(instance) {
    m_owner->StorePowerShell(this);
  }
  // Runs the same way whether the owner deletes the runner or the instance's destructor does. In
  // the second case the runner has already left the list and the removal finds nothing to erase.
  ~ListedRunner() override {
    W32SimShellFreeResults(m_results);
    m_owner->RemovePowerShell(this);
  }

  void SetRemoteInfo(KB::KString const& applicationPath, KB::KString const& configurationUri,
                     KB::KString const& user, PrvSecret const& password) override {
    // The password is copied before any other member changes, so running out of memory here leaves
    // the runner local, or with its former connection texts.
    if (m_password.CopyFrom(password) != SVC_OK) {
      Raise(SVC_NO_MEMORY, "KMgd::KPowerShell::SetRemoteInfo", "no memory for the credential");
    }
    m_remote = true;
    m_connectionUri = std::string("http://") + static_cast<char const*>(GetFQDN()) + "/" +
                      static_cast<char const*>(applicationPath);
    m_configurationUri = static_cast<char const*>(configurationUri);
    m_user = static_cast<char const*>(user);
  }
  void AddCommand(KB::KString const& name) override {
    m_commands.push_back({static_cast<char const*>(name), {}});
  }
  void AddParameter(KB::KString const& name, KB::KString const& text) override {
    // Last raises when no command has been added yet, so a parameter cannot be kept without its
    // command.
    Last("KMgd::KPowerShell::AddParameter")
        .parameters.push_back({static_cast<char const*>(name),
                               {text.IsEmpty() ? W32SIM_SHELL_SWITCH : W32SIM_SHELL_TEXT,
                                static_cast<char const*>(text)}});
  }
  void AddParameter(KB::KString const& name, bool value) override {
    Last("KMgd::KPowerShell::AddParameter")
        .parameters.push_back(
            {static_cast<char const*>(name), {W32SIM_SHELL_BOOLEAN, value ? "True" : "False"}});
  }
  void Execute() override {
    // The old results go before anything can fail, and the pointer is cleared with them: a failed
    // run then shows a count of 0, and the destructor does not free the same results again.
    W32SimShellFreeResults(m_results);
    m_results = nullptr;
    // The commands move into a local that lives until the shell returns, because the pipeline
    // built below holds bare pointers into their strings. It also means a run that fails has used
    // up its commands, and the next run starts empty.
    const std::vector<Command> commands = std::move(m_commands);
    m_commands.clear();
    Trace("Creating Runspace");
    const W32SIM_SHELL_RUNSPACE runspace{
        m_remote ? TRUE : FALSE, static_cast<char const*>(GetPsSnapIn()),
        m_connectionUri.c_str(), m_configurationUri.c_str(),
        m_user.c_str(),          m_password.text()};
    Trace("Creating Pipeline");
    // Sized once, up front, so the inner vectors stay where they are. Each inner vector is filled
    // completely before its data pointer goes into the pipeline, since a later push_back could
    // move its elements.
    std::vector<std::vector<W32SIM_SHELL_PARAMETER>> parameters(commands.size());
    std::vector<W32SIM_SHELL_COMMAND> pipeline;
    for (size_t i = 0; i < commands.size(); ++i) {
      for (auto const& [name, value] : commands[i].parameters) {
        // A switch reaches the shell with a null value instead of an empty text, which is what
        // tells "-Status" alone from a parameter whose value is empty.
        parameters[i].push_back(
            {name.c_str(), value.first,
             value.first == W32SIM_SHELL_SWITCH ? nullptr : value.second.c_str()});
      }
      Trace((std::string("Adding command to Pipeline: ") + commands[i].name).c_str());
      pipeline.push_back({commands[i].name.c_str(), parameters[i].data(),
                          static_cast<DWORD>(parameters[i].size())});
    }
    Trace("Invoking Pipeline");
    char text[kErrorTextSize] = {};
    const HRESULT result =
        W32SimShellRun(&runspace, pipeline.data(), static_cast<DWORD>(pipeline.size()), &m_results,
                       text, sizeof text);
    // The shell's code becomes the error's code unchanged, and the text it wrote into the buffer
    // becomes the attached information.
    if (result != 0) Raise(static_cast<unsigned int>(result), "KMgd::KPowerShell::Execute", text);
  }
  unsigned int GetResultsCount() const override { return W32SimShellResultCount(m_results); }
  KB::KString GetProperty(KB::KString const& name, unsigned int index) const override {
    if (index >= GetResultsCount()) {
      Raise(static_cast<unsigned int>(W32SIM_SHELL_E_PARAMETER), "KMgd::KPowerShell::GetProperty",
            "Index was outside the bounds of the results.");
    }
    // Asked twice: first with no buffer for the size, then with a buffer of that size. Building
    // the result from c_str() ends it at the first zero, so a terminator counted in the size does
    // not become part of the text.
    const DWORD needed = W32SimShellResultProperty(m_results, index, name, nullptr, 0);
    std::string value(needed, '\0');
    W32SimShellResultProperty(m_results, index, name, value.data(), needed);
    return KB::KString(value.c_str());
  }
  KB::KString GetHostName() const override { return ComputerName(ComputerNameDnsHostname); }
  KB::KString GetFQDN() const override { return ComputerName(ComputerNameDnsFullyQualified); }

 private:
  // A shell's failure, its text attached, traced under the runner's class.
  [[noreturn]] void Raise(unsigned int code, char const* function, char const* text) const {
    // The error carries the runner's message mask as its trace class, so SetMessageMask decides
    // where both the error and the trace line below are reported. The line is written before the
    // throw and therefore appears even if the caller swallows the error.
    KB::KError error(static_cast<KB::TRACE_MESSAGE>(GetMessageMask()), code,
                     KB::KErrorBase::COM_ERROR, __LINE__, kSource, function, nullptr);
    error.SetInfo(KB::KVariant(text));
    Msg(static_cast<TRACE_MESSAGE>(GetMessageMask()), "KPowerShell %s: %s",
        static_cast<char const*>(error.GetSummary()), text);
    throw error;
  }
  void Trace(char const* line) const {
    Msg(static_cast<TRACE_MESSAGE>(GetMessageMask()), "KPowerShell %s", line);
  }
  // The reference points into m_commands and is good until the next AddCommand, which may move the
  // elements; callers use it within the same statement.
  Command& Last(char const* function) {
    if (m_commands.empty()) {
      Raise(static_cast<unsigned int>(W32SIM_SHELL_E_PARAMETER), function,
            "A parameter needs a command to go to.");
    }
    return m_commands.back();
  }
  KB::KString ComputerName(COMPUTER_NAME_FORMAT format) const {
    WCHAR name[256] = {};
    // The size is counted in characters, not bytes: 256 for this buffer, terminator included.
    DWORD size = sizeof name / sizeof name[0];
    if (!GetComputerNameExW(format, name, &size)) {
      // Wraps the Win32 error as an HRESULT, the form every failure of a runner has:
      // ERROR_MORE_DATA, 234 or 0xEA, becomes 0x800700EA. GetLastError is read before any other
      // call can change it.
      Raise(0x80070000u | (GetLastError() & 0xFFFFu), "KMgd::KPowerShell::GetHostName",
            "The machine's name could not be read.");
    }
    return KB::KString(reinterpret_cast<unsigned short const*>(name));
  }

  // Not owned. The destructor calls through this pointer, so the instance must outlive its
  // runners, which its own destructor ensures by deleting those still listed.
  KMgdInstance* m_owner;
  std::vector<Command> m_commands;
  W32SimShellResults* m_results = nullptr;
  bool m_remote = false;
  std::string m_connectionUri;
  std::string m_configurationUri;
  std::string m_user;
  PrvSecret m_password;
};

}  // namespace

KMgdInstance::KMgdInstance() : KB::KInstance("KMgdInstance") {}

KMgdInstance::~KMgdInstance() {
  // Each pass takes one runner out under the lock and deletes it after the lock is released,
  // because the runner's destructor calls RemovePowerShell, which takes the lock itself. The list
  // is read afresh each time, so no iterator survives a change made meanwhile.
  for (;;) {
    KMgd::KPowerShell* runner = nullptr;
    {
      KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
      if (m_runners.empty()) return;
      runner = m_runners.front();
      m_runners.erase(m_runners.begin());
    }
    delete runner;
  }
}

// The constructor does the listing, so there is no separate call to StorePowerShell to forget.
KMgd::KPowerShell* KMgdInstance::AllocatePowerShell() {
  return new ListedRunner(this);
}

void KMgdInstance::StorePowerShell(KMgd::KPowerShell* runner) {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_runners.push_back(runner);
}

// A runner that is not listed is no error, which the instance's destructor relies on.
void KMgdInstance::RemovePowerShell(KMgd::KPowerShell* runner) {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_runners.erase(std::remove(m_runners.begin(), m_runners.end(), runner), m_runners.end());
}

std::size_t KMgdInstance::RunnerCount() const {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_runners.size();
}

KMgdDriver::KMgdDriver()
    : KB::KDriver(static_cast<KB::TRACE_MESSAGE>(19), "mgd", 0, kDriverType, "mgd",
                  "Managed Code Driver", "$copyright1$", "$copyright2$", "KMgdDriver") {}

KMgdDriver::~KMgdDriver() = default;

void KMgdDriver::Register() {
  // The pointer and the handler are in place before ModuleLoad, so a command that arrives as soon
  // as the kernel knows the module finds its driver. If the load fails both are undone in reverse
  // order, and the error carries ModuleLoad's status.
  g_driver.store(this);
  SetIoHandler(IoEntry);
  const unsigned int status = ModuleLoad();
  if (status != SVC_OK) {
    SetIoHandler(nullptr);
    g_driver.store(nullptr);
    KB_RAISE(KB::TRACE_CRITICAL, status, "KMgdDriver::Register");
  }
}

void KMgdDriver::Load() {
  Register();
  // As the loader does for a module without a library: findable by its name from now on, and
  // its handle cleared when the kernel lets it go.
  auto* module = const_cast<_tagSYSMOD*>(GetModule());
  const unsigned int status = SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle);
  if (status != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, status, "KMgdDriver::Load");
  module->flags |= MODULE_FLAG_BUILT_IN;
}

void KMgdDriver::Unload() {
  // The kernel lets go of the module first, while the handler still works; then the handler goes,
  // and last the pointer it reads. The status is dropped, so the last two steps happen whatever
  // the kernel answered.
  SUP_IGNORE_STATUS(ModuleUnload());
  SetIoHandler(nullptr);
  g_driver.store(nullptr);
}

// Returning normally is the answer that the driver is present; a refusal is the raised
// SVC_NOT_HANDLED.
void KMgdDriver::Detect() const {
  if (m_refuseDetection.load()) KB_RAISE(KB::TRACE_SUP_EXC, SVC_NOT_HANDLED, "Detect");
}

void KMgdDriver::IoHandler(KB::KInstance* instance, unsigned int command,
                           _tagVariant* arguments) const {
  if (command != KMgd::KPowerShell::IOCMD_ALLOCATE_POWERSHELL) {
    KDriver::IoHandler(instance, command, arguments);
    return;
  }
  if (arguments == nullptr) KB_RAISE(KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, "IoHandler");
  arguments[0].type = SVC_VT_POINTER;
  // This answer needs no instance of the driver's own type and allocates nothing. The pointer
  // leads to a member of the driver, so whoever receives it must not delete it.
  if (m_answer.load() == Answer::OTHER_OBJECT) {
    arguments[0].value.pointer = const_cast<KB::KBase*>(&m_other);
    return;
  }
  // A null instance or one of another class ends up null here and is refused before a runner is
  // created.
  auto* owner = dynamic_cast<KMgdInstance*>(instance);
  if (owner == nullptr) KB_RAISE(KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, "IoHandler");
  // Stored as the address of the KBase part, like the other answer, so a receiver can read either
  // pointer as a KBase and then test its class. The runner now belongs to the caller, though the
  // instance still lists it.
  arguments[0].value.pointer = static_cast<KB::KBase*>(owner->AllocatePowerShell());
}

// IoHandler's cast depends on this type: an instance of another class could not hand out runners.
KB::KInstance* KMgdDriver::AllocateInstance() const {
  return new KMgdInstance();
}

}  // namespace mgd_test
