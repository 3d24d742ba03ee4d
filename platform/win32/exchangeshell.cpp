// The world's Exchange 2010 management shell over the "exchangeshell" file: the cmdlets the
// backup agent runs, answered from and applied to the server's and databases' sections.
#include "w32sim/exchangeshell.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "com_int.h"
#include "w32sim/com.h"
#include "w32sim/file.h"
#include "w32sim/wmi.h"
#include "w32sim_int.h"

// The rows of one run, each a map from property name to text. W32SimShellRun hands the object to
// the caller, who gives it back through W32SimShellFreeResults.
struct W32SimShellResults {
  std::vector<std::map<std::string, std::string>> rows;
};

namespace {

using namespace w32sim;

// The file's name, then its section names and entry keys. "kind" and "account" entries are the
// table's own bookkeeping and are kept out of result rows.
constexpr char kFile[] = "exchangeshell";
constexpr char kServer[] = "server";
constexpr char kDatabase[] = "database";
constexpr char kLog[] = "log";
constexpr char kKind[] = "kind";
constexpr char kAccount[] = "account";
constexpr char kCommand[] = "command";
constexpr char kRunspace[] = "runspace";
constexpr char kMailbox[] = "mailbox";
constexpr char kPublicFolder[] = "publicfolder";
// The snap-in a local runspace has to name before Connect lets its commands run.
constexpr char kSnapIn[] = "Microsoft.Exchange.Management.PowerShell.E2010";
constexpr char kTrue[] = "True";
constexpr char kFalse[] = "False";
// What only -Status fills in.
constexpr std::string_view kStatusProperties[] = {
    "Mounted",        "BackupInProgress",      "LastFullBackup",
    "LastCopyBackup", "LastIncrementalBackup", "LastDifferentialBackup",
};

// A default-made Failure carries S_OK and so stands for success; this is why the handlers end in
// an empty return value.
struct Failure {
  HRESULT code = S_OK;
  std::string text;
};

Failure Fail(HRESULT code, std::string text) {
  return {code, std::move(text)};
}

// Matches the exact name and returns the first hit. The pointer leads into the file's vector of
// sections, so adding a section can invalidate it.
Section* FindSection(TextFile& file, std::string_view name) {
  for (Section& section : file.sections) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

// May append a section and so move the others; call it before taking pointers to other sections of
// the file.
Section& SectionOf(TextFile& file, std::string_view name) {
  if (Section* found = FindSection(file, name)) return *found;
  file.sections.push_back({std::string(name), {}});
  return file.sections.back();
}

const Entry* FindEntry(const Section& section, std::string_view key) {
  for (const Entry& entry : section.entries) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

// A missing entry and an empty one both read as empty text; use FindEntry where the difference
// matters.
std::string ValueOf(const Section& section, std::string_view key) {
  const Entry* entry = FindEntry(section, key);
  return entry == nullptr ? std::string() : entry->value;
}

// Changes the first entry with the key or appends one, so a key set only through here stays
// single.
void SetEntry(Section& section, std::string_view key, std::string_view value) {
  for (Entry& entry : section.entries) {
    if (entry.key == key) {
      entry.value = std::string(value);
      return;
    }
  }
  section.entries.push_back({std::string(key), std::string(value)});
}

void RemoveEntry(Section& section, std::string_view key) {
  std::erase_if(section.entries, [key](const Entry& entry) { return entry.key == key; });
}

bool SameFolded(std::string_view a, std::string_view b) {
  return FoldBytes(a) == FoldBytes(b);
}

// Null for an unknown kind, which W32SimExchangeAddDatabase reports as an invalid parameter.
const char* KindName(DWORD kind) {
  if (kind == W32SIM_EXCHANGE_MAILBOX) return kMailbox;
  if (kind == W32SIM_EXCHANGE_PUBLIC_FOLDER) return kPublicFolder;
  return nullptr;
}

// An identity may be the database's Identity, Name or Guid, compared without regard to case.
bool Names(const Section& database, std::string_view identity) {
  for (std::string_view key : {"Identity", "Name", "Guid"}) {
    const Entry* entry = FindEntry(database, key);
    if (entry != nullptr && SameFolded(entry->value, identity)) return true;
  }
  return false;
}

// A null `kind` takes databases of both kinds, and `all` makes the identity irrelevant. The
// pointers returned hold only until a section is added to the file.
std::vector<Section*> Databases(TextFile& file, const char* kind, std::string_view identity,
                                bool all) {
  std::vector<Section*> found;
  for (Section& section : file.sections) {
    if (section.name != kDatabase) continue;
    if (kind != nullptr && ValueOf(section, kKind) != kind) continue;
    if (all || Names(section, identity)) found.push_back(&section);
  }
  return found;
}

// Tabs separate the parameters of a log line, so a tab inside a value has to be written as two
// characters. Backslashes are doubled to keep the two apart: a tab becomes \t, while a backslash
// followed by a t becomes \\t.
std::string Escaped(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Get-MailboxDatabase with -Identity DB1 and the switch -Status gives three tab-separated fields:
// the name, "-Identity=DB1" and "-Status". Null names and values are logged as empty text.
std::string LogLine(const W32SIM_SHELL_COMMAND& command) {
  std::string line = command.name != nullptr ? command.name : "";
  for (DWORD i = 0; i < command.count; ++i) {
    const W32SIM_SHELL_PARAMETER& parameter = command.parameters[i];
    line += '\t';
    line += parameter.name != nullptr ? parameter.name : "";
    // A switch ends without "=", which tells it from a parameter passed with an empty value.
    if (parameter.kind == W32SIM_SHELL_SWITCH) continue;
    line += '=';
    line += Escaped(parameter.value != nullptr ? parameter.value : "");
  }
  return line;
}

// A command's parameters by folded name, checked against those the cmdlet takes.
class Parameters {
 public:
  // Has to run before the lookups below, which see only what it stored. It stops at the first
  // parameter that is unknown or repeated; names are folded, so "-identity" after "-Identity"
  // counts as a repeat.
  Failure Take(const W32SIM_SHELL_COMMAND& command, std::initializer_list<std::string_view> known) {
    for (DWORD i = 0; i < command.count; ++i) {
      const W32SIM_SHELL_PARAMETER& parameter = command.parameters[i];
      const std::string name = FoldBytes(parameter.name != nullptr ? parameter.name : "");
      const bool isKnown = std::any_of(
          known.begin(), known.end(), [&name](std::string_view k) { return FoldBytes(k) == name; });
      if (!isKnown) {
        return Fail(W32SIM_SHELL_E_PARAMETER,
                    "A parameter cannot be found that matches parameter name '" +
                        std::string(parameter.name != nullptr ? parameter.name : "") + "'.");
      }
      if (values_.count(name) != 0) {
        return Fail(W32SIM_SHELL_E_PARAMETER,
                    "Cannot bind parameter '" + name + "' because it is specified more than once.");
      }
      // The kind is stored beside the value, so the typed lookups can refuse a parameter passed in
      // the wrong form. A null value becomes empty text.
      values_[name] = {parameter.kind,
                       parameter.value != nullptr ? std::string(parameter.value) : ""};
    }
    return {};
  }
  // True whatever the parameter's kind. Callers pair it with a typed lookup to tell an optional
  // parameter left out from one of the wrong kind.
  bool Has(std::string_view name) const { return values_.count(FoldBytes(name)) != 0; }
  // A text parameter's value; false when it is missing or not a text.
  bool Text(std::string_view name, std::string* value) const {
    const auto found = values_.find(FoldBytes(name));
    if (found == values_.end() || found->second.first != W32SIM_SHELL_TEXT) return false;
    *value = found->second.second;
    return true;
  }
  // Only the exact text "True" counts as true; the output is left untouched when the parameter is
  // missing or no boolean.
  bool Boolean(std::string_view name, bool* value) const {
    const auto found = values_.find(FoldBytes(name));
    if (found == values_.end() || found->second.first != W32SIM_SHELL_BOOLEAN) return false;
    *value = found->second.second == kTrue;
    return true;
  }
  bool IsSwitch(std::string_view name) const {
    const auto found = values_.find(FoldBytes(name));
    return found != values_.end() && found->second.first == W32SIM_SHELL_SWITCH;
  }

 private:
  std::map<std::string, std::pair<DWORD, std::string>> values_;
};

Failure Missing(std::string_view command, std::string_view parameter) {
  return Fail(W32SIM_SHELL_E_PARAMETER, std::string(command) + ": the parameter '" +
                                            std::string(parameter) +
                                            "' is missing or of the wrong kind.");
}

// Turns a section into a result row. Without `status`, the properties in kStatusProperties are
// left out, as a query without -Status does not fill them.
std::map<std::string, std::string> RowOf(const Section& section, bool status) {
  std::map<std::string, std::string> row;
  for (const Entry& entry : section.entries) {
    // Account entries hold a user and password, so they must not reach a row a caller can read.
    if (entry.key == kKind || entry.key == kAccount) continue;
    const bool statusOnly = std::find(std::begin(kStatusProperties), std::end(kStatusProperties),
                                      entry.key) != std::end(kStatusProperties);
    if (statusOnly && !status) continue;
    row[entry.key] = entry.value;
  }
  return row;
}

// "D:\Data" and "DB1" give "D:\Data\DB1", and a trailing backslash is not doubled. An empty folder
// gives the bare name, with no leading backslash.
std::string JoinPath(std::string folder, std::string_view name) {
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  return folder + std::string(name);
}

// The cmdlet's kind of database from its noun, or null for a noun of no database.
const char* KindOfNoun(std::string_view noun) {
  if (SameFolded(noun, "MailboxDatabase")) return kMailbox;
  if (SameFolded(noun, "PublicFolderDatabase")) return kPublicFolder;
  return nullptr;
}

// Returns the folded GUID without its first and last character, the braces. Empty text means no
// GUID could be made, which NewDatabase reports only if it comes to need one.
std::string NewGuidText() {
  GUID guid{};
  if (CoCreateGuid(&guid) != S_OK) return {};
  const std::string braced = GuidText(guid);
  return FoldBytes(std::string_view(braced).substr(1, braced.size() - 2));
}

// What a command handler works on, all borrowed from W32SimShellRun while it holds the world lock.
// `server` refers into the sections of `file`, so it must not be used after a section has been
// appended.
struct Run {
  TextFile& file;
  Section& server;
  W32SimShellResults& results;
  bool changed = false;
};

// Without -Identity every database of the kind is listed. An identity that matches nothing gives
// no rows and still succeeds, unlike Set- and Dismount-, which need exactly one match.
Failure GetDatabase(Run& run, const W32SIM_SHELL_COMMAND& command, const char* kind) {
  Parameters parameters;
  if (Failure failure = parameters.Take(command, {"-Identity", "-Status"}); failure.code != S_OK) {
    return failure;
  }
  std::string identity;
  const bool all = !parameters.Has("-Identity");
  if (!all && !parameters.Text("-Identity", &identity)) return Missing(command.name, "-Identity");
  if (parameters.Has("-Status") && !parameters.IsSwitch("-Status")) {
    return Missing(command.name, "-Status");
  }
  for (const Section* database : Databases(run.file, kind, identity, all)) {
    run.results.rows.push_back(RowOf(*database, parameters.Has("-Status")));
  }
  return {};
}

Failure GetServer(Run& run, const W32SIM_SHELL_COMMAND& command) {
  Parameters parameters;
  if (Failure failure = parameters.Take(command, {"-Identity"}); failure.code != S_OK) {
    return failure;
  }
  std::string identity;
  const bool all = !parameters.Has("-Identity");
  if (!all && !parameters.Text("-Identity", &identity)) return Missing(command.name, "-Identity");
  // The server answers to its short or full name; any other identity gives success with no row.
  // The row is taken with status on, so no property is filtered out.
  if (all || SameFolded(identity, ValueOf(run.server, "Name")) ||
      SameFolded(identity, ValueOf(run.server, "Fqdn"))) {
    run.results.rows.push_back(RowOf(run.server, true));
  }
  return {};
}

// Checks all parameters before touching the table, so a refused command adds no database.
Failure NewDatabase(Run& run, const W32SIM_SHELL_COMMAND& command, const char* kind,
                    const std::string& guid) {
  Parameters parameters;
  // Only the mailbox cmdlet takes -Recovery; for a public folder database it is refused as an
  // unknown parameter. The string_view makes this a comparison of text, not of pointers.
  const Failure taken =
      kind == std::string_view(kMailbox)
          ? parameters.Take(command,
                            {"-Name", "-Recovery", "-Server", "-EdbFilePath", "-LogFolderPath"})
          : parameters.Take(command, {"-Name", "-Server", "-EdbFilePath", "-LogFolderPath"});
  if (taken.code != S_OK) return taken;
  std::string name;
  std::string server;
  if (!parameters.Text("-Name", &name) || name.empty()) return Missing(command.name, "-Name");
  if (!parameters.Text("-Server", &server)) return Missing(command.name, "-Server");
  if (parameters.Has("-Recovery") && !parameters.IsSwitch("-Recovery")) {
    return Missing(command.name, "-Recovery");
  }
  if (!SameFolded(server, ValueOf(run.server, "Name")) &&
      !SameFolded(server, ValueOf(run.server, "Fqdn"))) {
    return Fail(W32SIM_SHELL_E_OPERATION, "The Exchange server '" + server + "' was not found.");
  }
  // Looks through both kinds, and also at Identity and Guid, so a mailbox database cannot take the
  // name of a public folder database.
  if (!Databases(run.file, nullptr, name, false).empty()) {
    return Fail(W32SIM_SHELL_E_OPERATION, "A database named '" + name + "' already exists.");
  }
  if (guid.empty()) return Fail(W32SIM_SHELL_E_OPERATION, "No GUID could be made.");
  // The default layout: with a DataPath of "D:\Data" and the name DB1, the logs go to
  // "D:\Data\DB1" and the database file is "D:\Data\DB1\DB1.edb".
  const std::string folder = JoinPath(ValueOf(run.server, "DataPath"), name);
  std::string edb = JoinPath(folder, name + ".edb");
  std::string logs = folder;
  // Text writes its output only on success, so the default path stands when the parameter is
  // absent; present but of the wrong kind, it is an error.
  if (parameters.Has("-EdbFilePath") && !parameters.Text("-EdbFilePath", &edb)) {
    return Missing(command.name, "-EdbFilePath");
  }
  if (parameters.Has("-LogFolderPath") && !parameters.Text("-LogFolderPath", &logs)) {
    return Missing(command.name, "-LogFolderPath");
  }
  Section database{kDatabase,
                   {{kKind, kind},
                    {"Name", name},
                    {"Identity", name},
                    {"Guid", guid},
                    {"ServerName", ValueOf(run.server, "Name")},
                    {"EdbFilePath", edb},
                    {"LogFolderPath", logs},
                    {"LogFilePrefix", "E00"},
                    {"Mounted", kFalse},
                    {"AllowFileRestore", kFalse},
                    {"CircularLoggingEnabled", kFalse},
                    {"Recovery", parameters.Has("-Recovery") ? kTrue : kFalse}}};
  // The row has to be taken before the section is moved from. The append comes after the last use
  // of `run.server`, since it may move every section.
  run.results.rows.push_back(RowOf(database, true));
  run.file.sections.push_back(std::move(database));
  run.changed = true;
  return {};
}

// The one database a Set- or Dismount- acts on.
Failure OneDatabase(Run& run, const W32SIM_SHELL_COMMAND& command, const char* kind,
                    const Parameters& parameters, Section** database) {
  std::string identity;
  if (!parameters.Text("-Identity", &identity)) return Missing(command.name, "-Identity");
  const std::vector<Section*> found = Databases(run.file, kind, identity, false);
  // Zero matches and several are both refused, with different texts, so a change never lands on a
  // database picked by chance. The caller's pointer is set only on success.
  if (found.size() != 1) {
    return Fail(W32SIM_SHELL_E_OPERATION,
                found.empty() ? "The database '" + identity + "' was not found."
                              : "The identity '" + identity + "' names more than one database.");
  }
  *database = found.front();
  return {};
}

Failure SetDatabase(Run& run, const W32SIM_SHELL_COMMAND& command, const char* kind) {
  Parameters parameters;
  if (Failure failure = parameters.Take(command, {"-Identity", "-AllowFileRestore"});
      failure.code != S_OK) {
    return failure;
  }
  Section* database = nullptr;
  if (Failure failure = OneDatabase(run, command, kind, parameters, &database);
      failure.code != S_OK) {
    return failure;
  }
  bool allow = false;
  // Without -AllowFileRestore the command succeeds once the database is found, and changes
  // nothing.
  if (parameters.Has("-AllowFileRestore")) {
    if (!parameters.Boolean("-AllowFileRestore", &allow)) {
      return Missing(command.name, "-AllowFileRestore");
    }
    SetEntry(*database, "AllowFileRestore", allow ? kTrue : kFalse);
    run.changed = true;
  }
  return {};
}

Failure DismountDatabase(Run& run, const W32SIM_SHELL_COMMAND& command) {
  Parameters parameters;
  if (Failure failure = parameters.Take(command, {"-Identity", "-Confirm"}); failure.code != S_OK) {
    return failure;
  }
  // Starts as true, so a missing -Confirm, one passed as a switch and one set to True all end in
  // the same refusal.
  bool confirm = true;
  if (!parameters.Boolean("-Confirm", &confirm) || confirm) {
    // A non-interactive host cannot answer the confirmation prompt.
    return Fail(W32SIM_SHELL_E_OPERATION,
                "Dismount-Database needs a confirmation the host cannot "
                "give: pass -Confirm False.");
  }
  Section* database = nullptr;
  // Dismount-Database names no kind in its noun, so the null kind lets the identity match a
  // database of either kind.
  if (Failure failure = OneDatabase(run, command, nullptr, parameters, &database);
      failure.code != S_OK) {
    return failure;
  }
  SetEntry(*database, "Mounted", kFalse);
  run.changed = true;
  return {};
}

// Splits the name at its first dash: "Get-MailboxDatabase" gives the verb "Get" and the noun
// "MailboxDatabase". A name without a dash leaves both empty, matches nothing and ends as not
// recognized.
Failure RunCommand(Run& run, const W32SIM_SHELL_COMMAND& command, const std::string& guid) {
  const std::string_view name = command.name != nullptr ? command.name : "";
  const size_t dash = name.find('-');
  const std::string_view verb = name.substr(0, dash == std::string_view::npos ? 0 : dash);
  const std::string_view noun = dash == std::string_view::npos ? "" : name.substr(dash + 1);
  const char* kind = KindOfNoun(noun);
  if (kind != nullptr && SameFolded(verb, "Get")) return GetDatabase(run, command, kind);
  if (kind != nullptr && SameFolded(verb, "New")) return NewDatabase(run, command, kind, guid);
  if (kind != nullptr && SameFolded(verb, "Set")) return SetDatabase(run, command, kind);
  // These two nouns stand for no database kind, so the whole name is compared instead, again
  // without regard to case.
  if (SameFolded(name, "Get-ExchangeServer")) return GetServer(run, command);
  if (SameFolded(name, "Dismount-Database")) return DismountDatabase(run, command);
  return Fail(W32SIM_SHELL_E_NOT_RECOGNIZED,
              "The term '" + std::string(name) +
                  "' is not recognized as the name of a cmdlet, function, script file, or "
                  "operable program.");
}

// Describes the runspace for the log section. The user is named when there is one, but the
// password is left out, since this text is saved and can be read back.
std::string RunspaceText(const W32SIM_SHELL_RUNSPACE& runspace) {
  auto text = [](const char* value) { return std::string(value != nullptr ? value : ""); };
  if (!runspace.remote) return "local " + text(runspace.snapIn);
  std::string line =
      "remote " + text(runspace.connectionUri) + " " + text(runspace.configurationUri);
  if (runspace.user != nullptr && *runspace.user != '\0') line += " " + text(runspace.user);
  return line;
}

// Machine EX1 in the domain corp.test gives "EX1.corp.test"; without a domain the bare machine
// name is returned.
std::string MachineFqdn(World& world) {
  const TextFile& identity = world.files["identity"];
  const std::string name = identity.Value("machine", "name", "W32SIM");
  const std::string domain = identity.Value("machine", "dnsDomain");
  return domain.empty() ? name : name + "." + domain;
}

// Whether the runspace reaches the world's Exchange, as its kind demands.
Failure Connect(World& world, const Section& server, const W32SIM_SHELL_RUNSPACE& runspace) {
  // A local runspace is judged by its snap-in alone; no account is checked.
  if (!runspace.remote) {
    if (runspace.snapIn == nullptr || !SameFolded(runspace.snapIn, kSnapIn)) {
      return Fail(W32SIM_SHELL_E_NOT_RECOGNIZED,
                  "The Exchange cmdlets are not loaded: no Exchange snap-in in this runspace.");
    }
    return {};
  }
  // The whole address has to match the one built from this machine's full name, trailing slash
  // included; only case is ignored.
  const std::string expected = "http://" + MachineFqdn(world) + "/PowerShell/";
  if (runspace.connectionUri == nullptr || !SameFolded(runspace.connectionUri, expected)) {
    return Fail(W32SIM_SHELL_E_CONNECT,
                "Connecting to the remote server failed: it is not this machine's Exchange.");
  }
  // A remote runspace that names no user is let in without a look at the accounts.
  if (runspace.user == nullptr || *runspace.user == '\0') return {};
  // Built just as W32SimExchangeAddAccount stores an account, user and password with a tab
  // between; change both together. The comparison is exact, case included.
  const std::string wanted =
      std::string(runspace.user) + "\t" + (runspace.password != nullptr ? runspace.password : "");
  for (const Entry& entry : server.entries) {
    if (entry.key == kAccount && entry.value == wanted) return {};
  }
  return Fail(W32SIM_SHELL_E_ACCESS_DENIED,
              "Connecting to the remote server failed: Access is denied.");
}

DWORD Save(World& world) {
  return SaveWorldFile(world, kFile);
}

// For error texts: cuts the text to fit and always terminates it, so a buffer of 8 gets at most 7
// characters. CopyOut, by contrast, copies all or nothing.
void CopyText(const std::string& text, char* buffer, DWORD size) {
  if (buffer == nullptr || size == 0) return;
  const size_t length = std::min<size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

// Returns the size needed, null included, whether or not it copied. "E00" needs 4: with a buffer
// of 3 the result is still 4 and the buffer is untouched, so callers compare the result with their
// size.
DWORD CopyOut(const std::string& text, char* buffer, DWORD size) {
  const auto needed = static_cast<DWORD>(text.size() + 1);
  if (buffer != nullptr && size >= needed) std::memcpy(buffer, text.c_str(), needed);
  return needed;
}

}  // namespace

// Logs the commands, checks the server and the runspace, runs the one command and saves the table.
// The caller gets results only if every step succeeds; otherwise it gets the failure's code and
// text.
HRESULT W32SimShellRun(const W32SIM_SHELL_RUNSPACE* runspace, const W32SIM_SHELL_COMMAND* commands,
                       DWORD count, W32SimShellResults** results, char* errorText, DWORD size) {
  // Cleared before any check, so the caller never sees a stale pointer after a failure.
  if (results != nullptr) *results = nullptr;
  if (runspace == nullptr || commands == nullptr || results == nullptr || count == 0) {
    CopyText("A run needs a runspace, a command and a place for its results.", errorText, size);
    return E_INVALIDARG;
  }
  // Made before the world is held: the GUID's source takes the world lock itself.
  const std::string guid = NewGuidText();
  auto made = std::make_unique<W32SimShellResults>();
  Failure failure;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    TextFile& file = world.files[kFile];
    // The log section is made before the server is looked up, because appending it could move the
    // server's section and leave that pointer dangling.
    Section& log = SectionOf(file, kLog);
    SetEntry(log, kRunspace, RunspaceText(*runspace));
    // Logged before any check on the run, so a refused command shows in the log too; a run of two
    // commands leaves two lines and then fails.
    for (DWORD i = 0; i < count; ++i) log.entries.push_back({kCommand, LogLine(commands[i])});
    Section* server = FindSection(file, kServer);
    if (count != 1) {
      failure = Fail(W32SIM_SHELL_E_PIPELINE, "The test shell runs one command per pipeline.");
    } else if (server == nullptr) {
      // With no server in the table, a remote runspace fails to connect, while a local one reports
      // the cmdlet as not recognized.
      failure = Fail(runspace->remote ? W32SIM_SHELL_E_CONNECT : W32SIM_SHELL_E_NOT_RECOGNIZED,
                     "This machine runs no Exchange server.");
    } else {
      failure = Connect(world, *server, *runspace);
    }
    if (failure.code == S_OK) {
      const std::string name = commands[0].name != nullptr ? commands[0].name : "";
      // Reached only once the runspace is accepted. An error from here becomes the result code as
      // it is, and the command does not run.
      if (const DWORD error = EnterCall(name)) {
        failure = Fail(static_cast<HRESULT>(error), "The command '" + name + "' failed.");
      }
    }
    if (failure.code == S_OK) {
      Run run{file, *server, *made};
      failure = RunCommand(run, commands[0], guid);
    }
    // Saved after a failure too, so that the log and runspace entries are kept. A save error is
    // reported only when the run itself went well, so it does not hide the command's own failure.
    const DWORD saved = Save(world);
    if (failure.code == S_OK && saved != ERROR_SUCCESS) {
      // Wraps a Win32 error as an HRESULT: error 5 becomes 0x80070005. Only the low 16 bits are
      // kept.
      failure = Fail(static_cast<HRESULT>(0x80070000u | (saved & 0xFFFFu)),
                     "The Exchange table could not be saved.");
    }
  }
  if (failure.code != S_OK) {
    CopyText(failure.text, errorText, size);
    return failure.code;
  }
  // Success leaves an empty error text. Ownership of the results passes to the caller only here;
  // on the failure paths `made` frees them.
  CopyText("", errorText, size);
  *results = made.release();
  return S_OK;
}

DWORD W32SimShellResultCount(const W32SimShellResults* results) {
  return results == nullptr ? 0 : static_cast<DWORD>(results->rows.size());
}

// Returns 0 only for a null argument or an index past the last row. A property the row lacks gives
// 1, the size of an empty text, just as an empty value does.
DWORD W32SimShellResultProperty(const W32SimShellResults* results, DWORD index, const char* name,
                                char* buffer, DWORD size) {
  if (results == nullptr || name == nullptr || index >= results->rows.size()) return 0;
  const auto& row = results->rows[index];
  const auto found = row.find(name);
  return CopyOut(found == row.end() ? std::string() : found->second, buffer, size);
}

void W32SimShellFreeResults(W32SimShellResults* results) {
  delete results;
}

// Creates the server section or rewrites it: name, full name and data path are set anew, with null
// names taken from the machine's identity, and any other entry is dropped except the accounts.
DWORD W32SimExchangeSetServer(const char* name, const char* fqdn, const char* dataPath) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  TextFile& file = world.files[kFile];
  Section& server = SectionOf(file, kServer);
  std::vector<Entry> accounts;
  // Copied out first, because the assignment below replaces the whole entry list.
  for (const Entry& entry : server.entries) {
    if (entry.key == kAccount) accounts.push_back(entry);
  }
  const TextFile& identity = world.files["identity"];
  const std::string machine = identity.Value("machine", "name", "W32SIM");
  server.entries = {{"Name", name != nullptr ? name : machine},
                    {"Fqdn", fqdn != nullptr ? fqdn : MachineFqdn(world)},
                    {"DataPath", dataPath != nullptr ? dataPath : ""}};
  server.entries.insert(server.entries.end(), accounts.begin(), accounts.end());
  return Save(world);
}

// Needs W32SimExchangeSetServer to have run, or it returns ERROR_NOT_READY. Adding a user again
// with another password keeps both, and Connect accepts either.
DWORD W32SimExchangeAddAccount(const char* user, const char* password) {
  if (user == nullptr || *user == '\0' || password == nullptr) return ERROR_INVALID_PARAMETER;
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  Section* server = FindSection(world.files[kFile], kServer);
  if (server == nullptr) return ERROR_NOT_READY;
  server->entries.push_back({kAccount, std::string(user) + "\t" + password});
  return Save(world);
}

// Puts a database straight into the table with no command logged. Unlike one made by NewDatabase,
// it starts out mounted and its GUID is the caller's.
DWORD W32SimExchangeAddDatabase(DWORD kind, const char* name, const char* guid) {
  const char* kindName = KindName(kind);
  if (kindName == nullptr || name == nullptr || *name == '\0' || guid == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  TextFile& file = world.files[kFile];
  const Section* server = FindSection(file, kServer);
  if (server == nullptr) return ERROR_NOT_READY;
  // Both the name and the GUID must be new among databases of either kind, since an identity may
  // be given as one or the other.
  if (!Databases(file, nullptr, name, false).empty() ||
      !Databases(file, nullptr, guid, false).empty()) {
    return ERROR_ALREADY_EXISTS;
  }
  const std::string folder = JoinPath(ValueOf(*server, "DataPath"), name);
  file.sections.push_back({kDatabase,
                           {{kKind, kindName},
                            {"Name", name},
                            {"Identity", name},
                            {"Guid", guid},
                            {"ServerName", ValueOf(*server, "Name")},
                            {"EdbFilePath", JoinPath(folder, std::string(name) + ".edb")},
                            {"LogFolderPath", folder},
                            {"LogFilePrefix", "E00"},
                            {"Mounted", kTrue},
                            {"AllowFileRestore", kFalse},
                            {"CircularLoggingEnabled", kFalse},
                            {"Recovery", kFalse}}});
  return Save(world);
}

// Sets a property of the first database with that Name; its GUID is not accepted here. A null
// value removes the property, while an empty one keeps it with empty text.
DWORD W32SimExchangeSetDatabaseProperty(const char* name, const char* property, const char* value) {
  if (name == nullptr || property == nullptr || *property == '\0' ||
      property == std::string_view(kKind)) {
    return ERROR_INVALID_PARAMETER;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  for (Section& section : world.files[kFile].sections) {
    if (section.name != kDatabase || !SameFolded(ValueOf(section, "Name"), name)) continue;
    if (value == nullptr) {
      RemoveEntry(section, property);
    } else {
      SetEntry(section, property, value);
    }
    return Save(world);
  }
  return ERROR_FILE_NOT_FOUND;
}

// 0 means no such database, while 1 means the property is missing or empty, so a caller can tell
// the two apart.
DWORD W32SimExchangeDatabaseProperty(const char* name, const char* property, char* buffer,
                                     DWORD size) {
  if (name == nullptr || property == nullptr) return 0;
  const std::lock_guard<std::mutex> lock(WorldLock());
  for (const Section& section : CurrentWorld().files[kFile].sections) {
    if (section.name != kDatabase || !SameFolded(ValueOf(section, "Name"), name)) continue;
    return CopyOut(ValueOf(section, property), buffer, size);
  }
  return 0;
}

// Gives the logged commands in the order they were run; the runspace entry of the same section is
// passed over.
DWORD W32SimExchangeCommandLog(char* buffer, DWORD size) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  std::vector<std::string> lines;
  if (const Section* log = FindSection(CurrentWorld().files[kFile], kLog)) {
    for (const Entry& entry : log->entries) {
      if (entry.key == kCommand) lines.push_back(entry.value);
    }
  }
  return CopyLines(lines, buffer, size);
}

// Removes only the command lines, so W32SimExchangeLastRunspace still answers afterwards.
DWORD W32SimExchangeClearCommandLog(void) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (Section* log = FindSection(world.files[kFile], kLog)) {
    std::erase_if(log->entries, [](const Entry& entry) { return entry.key == kCommand; });
  }
  return Save(world);
}

// Each run overwrites this entry, even one that is refused later, so it describes the latest run
// that reached the log. Before any such run the text is empty and the result is 1.
DWORD W32SimExchangeLastRunspace(char* buffer, DWORD size) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  const Section* log = FindSection(CurrentWorld().files[kFile], kLog);
  return CopyOut(log == nullptr ? std::string() : ValueOf(*log, kRunspace), buffer, size);
}
