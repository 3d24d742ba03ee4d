// The world's Exchange 2010 management shell: the server, its databases and their properties,
// and the cmdlets the backup agent runs against them. The test form of the managed-code driver
// (mgd/test/mgddriver.h) hands out PowerShell runners that run their pipelines here.
//
// World file "exchangeshell":
//   [server]    the local Exchange server; every key is a property of Get-ExchangeServer's
//               result ("Name", "Fqdn", "DataPath", ...) except "account" (per account a
//               remote runspace may connect with, "<user>\t<password>")
//   [database]  one per database: "kind" ("mailbox" or "publicfolder"); every other key is a
//               property of the Get-/New-...Database result ("Name", "Identity", "Guid",
//               "ServerName", "EdbFilePath", "LogFolderPath", "LogFilePrefix", "Mounted",
//               "AllowFileRestore", "CircularLoggingEnabled", "LastFullBackup", ...); a
//               property the section lacks is null, read as an empty text
//   [log]       "command" per command run, in order (below)
//
// A test fills the table with W32SimExchangeSetServer, W32SimExchangeAddDatabase and
// W32SimExchangeSetDatabaseProperty (or lays the file out itself), runs the code under test,
// then reads W32SimExchangeCommandLog and W32SimExchangeDatabaseProperty. Each logged line is
// the command's name and, per parameter in the order given, a tab and the name; a text
// parameter adds "=" and its value, a boolean "=True" or "=False", a switch nothing. A tab,
// line feed or backslash in a value is written "\t", "\n", "\\". No password is logged.
//
// The cmdlets (anything else is not recognised):
//   Get-MailboxDatabase, Get-PublicFolderDatabase [-Identity x] [-Status]: the databases of
//     that kind whose "Identity", "Name" or "Guid" is x (letter case folded), all without
//     -Identity; none is an empty result, not a failure. The status properties ("Mounted",
//     "BackupInProgress" and the four "Last...Backup" times) are null without -Status.
//   Get-ExchangeServer [-Identity x]: the server when x is its "Name" or "Fqdn".
//   New-MailboxDatabase, New-PublicFolderDatabase -Name n [-Recovery (mailbox only)]
//     -Server s [-EdbFilePath p] [-LogFolderPath l]: a new dismounted database on the server
//     named s, its file "<DataPath>\<n>\<n>.edb" and logs in "<DataPath>\<n>" unless given,
//     a new "Guid", "LogFilePrefix" "E00", "AllowFileRestore" "False"; one result.
//   Set-MailboxDatabase, Set-PublicFolderDatabase -Identity x -AllowFileRestore b.
//   Dismount-Database -Identity x -Confirm False: "Mounted" becomes "False".
// An unknown parameter, a missing one, a second database of a name, a Set- or Dismount- of
// no single database, or a server that is not the world's fails the run.
//
// A local runspace must load the snap-in "Microsoft.Exchange.Management.PowerShell.E2010"; a
// remote one must connect to "http://<fqdn>/PowerShell/" of the world's machine, and with a
// user name, an "account" of that user and password. A world without a [server] has no
// Exchange: every run fails. W32SimFailCalls with a cmdlet's name fails its next runs with that
// code. Every run saves the file, its log with it, where the world has a directory.
#pragma once

#include <cstdint>

#include "w32sim/win32.h"

// The failures of a run, as the shell's exceptions carry them; none of the Win32 facility, so
// an error of the class layer keeps the code as it came.
constexpr HRESULT W32SIM_SHELL_E_NOT_RECOGNIZED = static_cast<HRESULT>(0x80131501);
constexpr HRESULT W32SIM_SHELL_E_PARAMETER = static_cast<HRESULT>(0x80131502);
constexpr HRESULT W32SIM_SHELL_E_OPERATION = static_cast<HRESULT>(0x80131500);
constexpr HRESULT W32SIM_SHELL_E_ACCESS_DENIED = static_cast<HRESULT>(0x80338005);
constexpr HRESULT W32SIM_SHELL_E_CONNECT = static_cast<HRESULT>(0x80338012);
constexpr HRESULT W32SIM_SHELL_E_PIPELINE = static_cast<HRESULT>(0x80004001);

constexpr DWORD W32SIM_EXCHANGE_MAILBOX = 1;
constexpr DWORD W32SIM_EXCHANGE_PUBLIC_FOLDER = 2;

// A parameter's kinds: a text, a switch (the name alone), a boolean ("True" or "False").
constexpr DWORD W32SIM_SHELL_TEXT = 0;
constexpr DWORD W32SIM_SHELL_SWITCH = 1;
constexpr DWORD W32SIM_SHELL_BOOLEAN = 2;

struct W32SIM_SHELL_PARAMETER {
  const char* name;  // with its leading '-'
  DWORD kind;
  const char* value;  // the text, or "True"/"False"; null for a switch
};
struct W32SIM_SHELL_COMMAND {
  const char* name;
  const W32SIM_SHELL_PARAMETER* parameters;
  DWORD count;
};
// Where a pipeline runs: local with its snap-in (remote false), or remote to the connection
// URI with an optional credential (user null or empty: none).
struct W32SIM_SHELL_RUNSPACE {
  BOOL remote;
  const char* snapIn;
  const char* connectionUri;
  const char* configurationUri;
  const char* user;
  const char* password;
};

// The results of a run: a copy of each result's properties as they were when it ran.
struct W32SimShellResults;

// Runs a pipeline of one command; the command is logged before it runs, whatever its end. 0
// and the results (freed by the caller), or the failure with its text (UTF-8, cut to `size`
// bytes with its terminator) and no results.
W32SIM_API HRESULT W32SimShellRun(const W32SIM_SHELL_RUNSPACE* runspace,
                                  const W32SIM_SHELL_COMMAND* commands, DWORD count,
                                  W32SimShellResults** results, char* errorText, DWORD size);
W32SIM_API DWORD W32SimShellResultCount(const W32SimShellResults* results);
// The text of a result's property ("" for null): the bytes it needs with its terminator,
// written only where they fit; 0 for an index past the results.
W32SIM_API DWORD W32SimShellResultProperty(const W32SimShellResults* results, DWORD index,
                                           const char* name, char* buffer, DWORD size);
W32SIM_API void W32SimShellFreeResults(W32SimShellResults* results);

// The server, replacing any: "Name" (null: the world's machine name), "Fqdn" (null: the name
// and the world's DNS domain), "DataPath"; its accounts kept. 0 or a Win32 error.
W32SIM_API DWORD W32SimExchangeSetServer(const char* name, const char* fqdn, const char* dataPath);
// An account remote runspaces may connect with.
W32SIM_API DWORD W32SimExchangeAddAccount(const char* user, const char* password);
// A mounted database of that kind on the server: "Name" and "Identity" `name`, "Guid" `guid`,
// "ServerName" the server's, "EdbFilePath" "<DataPath>\<name>\<name>.edb", "LogFolderPath"
// "<DataPath>\<name>", "LogFilePrefix" "E00", "AllowFileRestore", "CircularLoggingEnabled"
// and "Recovery" "False", the four backup times null. ERROR_ALREADY_EXISTS for a name or GUID
// the table has (letter case folded), ERROR_NOT_READY without a server.
W32SIM_API DWORD W32SimExchangeAddDatabase(DWORD kind, const char* name, const char* guid);
// A property of the one database whose name is `name`, set (value null: made null);
// ERROR_FILE_NOT_FOUND for no such database.
W32SIM_API DWORD W32SimExchangeSetDatabaseProperty(const char* name, const char* property,
                                                   const char* value);
// A property of the database named `name`, as W32SimShellResultProperty gives it; 0 for no
// such database.
W32SIM_API DWORD W32SimExchangeDatabaseProperty(const char* name, const char* property,
                                                char* buffer, DWORD size);
// The commands run since the log was cleared, a line each (as CopyLines gives them).
W32SIM_API DWORD W32SimExchangeCommandLog(char* buffer, DWORD size);
W32SIM_API DWORD W32SimExchangeClearCommandLog(void);
// How the last run connected: "local <snap-in>", "remote <connection URI> <configuration
// URI>" and " <user>" where one was given; "" before any run.
W32SIM_API DWORD W32SimExchangeLastRunspace(char* buffer, DWORD size);
