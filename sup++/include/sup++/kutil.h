// Static helpers of the class layer over the procedural kernel: path texts and the numbered
// path map, macro expansion, shell commands, and a few texts and conversions. They keep no
// state; a failing kernel call is raised as a KError.
#pragma once

#include <vector>

#include "sup++/kguid.h"
#include "sup++/kqword.h"
#include "sup++/kstring.h"
#include "sup/netaddr.h"

namespace KB {

// A namespace rather than a class of static members: the number/text templates of kstring.h
// already live under this name.
namespace KUtil {

// The directory of a path-map number as the kernel reports it; 0 gives the empty text. Throws
// SUP_EXC/36 above 63 and for a number never set.
KB_EXPORT KString GetPathMap(unsigned int index);
// Throws SUP_EXC with the kernel's status (36 for 0, 2, 3 and above 63).
KB_EXPORT void SetPathMap(unsigned int index, KString const& directory);
// The macro-expanded name, under the directory of the number (with one separator between)
// unless the number is 0.
KB_EXPORT KString GetPathName(unsigned int index, KString const& name);
KB_EXPORT KString AppendPathSep(KString const& path);
KB_EXPORT KString RemovePathSep(KString const& path);
KB_EXPORT KString RemoveLeadingPathSep(KString const& path);
// The text after the last "/", empty when the path ends with one.
KB_EXPORT KString GetFileFromPath(KString const& path);
// The directory part ending with "/"; a trailing "." entry goes together with its directory.
KB_EXPORT KString RemoveFileFromPath(KString const& path);
// True when the entries of `other` occur, as whole entries and in order, inside `path`,
// regardless of letter case and of repeated or trailing separators.
KB_EXPORT bool IsPathWithinPath(KString const& path, KString const& other);
// Shortened to at most `width` display columns, with "..." for what was cut.
KB_EXPORT KString DotDotDot(unsigned int width, KString const& text);

// Full expansion: for the product's own texts only, never for text from outside.
KB_EXPORT KString ExpandMacros(KString const& text);
KB_EXPORT KString Lowerify(KString const& text);
// Double quotes put at either end that lacks one.
KB_EXPORT KString Quotify(KString const& text);
// 100-nanosecond ticks since 1601 to seconds since 1970; a time before 1970 gives 0 (no time).
KB_EXPORT KQword ConvertWindowsFileTimeToUnixTime(KQword const& fileTime);
// The kernel's short size text ("10 KiB"); never throws on a kernel status.
KB_EXPORT KString ConvertToDisplaySize(KQword const& bytes);
// Bytes of a block of the kernel's memory; 0 for null or for a block the kernel does not know.
KB_EXPORT unsigned int GetMemorySize(void* block);

// True when the program's command line, as the kernel keeps it, holds the text anywhere,
// regardless of letter case.
KB_EXPORT bool GlobalCheckCommandlineOption(KString const& option);

// Lets another thread end the commands that ExecuteShellCommand waits for with it: once it is
// signalled, a waiting command's process group gets SIGTERM, and SIGKILL 10 s later if it has
// not ended by then; the call then raises SVC_COMMAND_KILLED. It stays signalled, so a command
// started afterwards is ended at once, until Reset.
class KB_EXPORT KCommandStop {
 public:
  KCommandStop();
  ~KCommandStop();
  KCommandStop(KCommandStop const&) = delete;
  KCommandStop& operator=(KCommandStop const&) = delete;

  void Signal();
  void Reset();
  // A descriptor that polls readable while the stop is signalled.
  int Handle() const { return m_handle; }

 private:
  int m_handle;
};

// Runs the macro-expanded command with "/bin/sh -c", standard streams on "/dev/null". The
// arguments are handed to the shell as its positional parameters "$1", "$2" ... and are never
// expanded or spliced into the command text: values from outside go there. `wait` 0 starts
// the command and returns; otherwise it is the most milliseconds to wait, after which the
// command's process group is killed and SVC_COMMAND_KILLED is raised. `flags` is not used
// on Linux. With `exitCode` the exit code is stored there (0 without waiting); without it a
// non-zero exit code is raised as an error of that code. The trace line of class SOFTBUS
// shows the command before expansion and without its arguments, so values put in by macros
// or arguments (passwords among them) stay out of the log. A command waited for longer than
// 180 s is reported by a line every 180 s while it runs; with `stop` it can be ended early
// (KCommandStop).
KB_EXPORT void ExecuteShellCommand(KString const& command, unsigned int wait, unsigned int flags,
                                   unsigned int* exitCode,
                                   std::vector<KString> const& arguments = {});
KB_EXPORT void ExecuteShellCommand(KString const& command, unsigned int wait, unsigned int flags,
                                   unsigned int* exitCode, std::vector<KString> const& arguments,
                                   KCommandStop const& stop);

// The kernel's text scrambler: two capital letters per byte, so at most 63 bytes of the text
// are taken; Decrypt2 undoes it. Neither throws on a kernel status. Scrambling, not secrecy.
KB_EXPORT KString Encrypt2(KString const& text);
KB_EXPORT KString Decrypt2(KString const& text);

// The first driver instance, in handle order, whose catalog object id is `id`; SUP_EXC/64 when
// there is none.
KB_EXPORT unsigned long long FindInstance(_tagGuid const& id);
// The first driver instance of the driver of that name, regardless of case; SUP_EXC with the
// kernel's status (64 for none).
KB_EXPORT unsigned long long FindInstanceByDriver(KString const& driver);
// This node's catalog object id; with `wait` the kernel waits while the node's registration
// is under way. CRITICAL with the kernel's status (104 while it is not known).
KB_EXPORT KGuid GetCurrentHostObjectId(bool wait);

// The trace-message mask text of the node behind the connection, and setting it; SUP_EXC with
// the kernel's status.
KB_EXPORT KString GetMessageMaskEx(unsigned long long connection);
KB_EXPORT void SetMessageMaskEx(unsigned long long connection, KString const& mask);
// Asks the node behind the connection to export its system logs, and to release the export;
// CRITICAL with the kernel's status.
KB_EXPORT void ExportSystemLogs(unsigned long long connection);
KB_EXPORT void ReleaseSystemLogs(unsigned long long connection);

// "dos", "win", "net", "lin" or "unx" for the class of an OS type; 0xFFFFFFFF is this
// machine's type. Throws SUP_EXC/168 for a class without a prefix.
KB_EXPORT KString GetOSClassPrefix(unsigned int osType);

// Throws SUP_EXC with the kernel's status.
KB_EXPORT KString GetStringFromAddress(_tagSYSADR const* address);

}  // namespace KUtil

}  // namespace KB
