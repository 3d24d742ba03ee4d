// A shell command started on another node through its support service, asked whether it has
// completed, killed, detached, asked for its return code and released. The remote node checks
// the ticket's rights; the command handle lives on the remote node and belongs to the
// connection it was started over, which this object borrows.
#pragma once

#include "sup++/kbase.h"
#include "sup++/kstring.h"
#include "sup/base.h"

struct _tagDTBTKT;

namespace KB {

class KB_EXPORT KRemoteShellCommand : public KBase {
 public:
  explicit KRemoteShellCommand(char const* name = "KRemoteShellCommand");
  // A failed start leaves the constructor.
  KRemoteShellCommand(unsigned long long connection, _tagDTBTKT const& ticket, unsigned int pathMap,
                      KString const& command, unsigned int waitTime, unsigned int showMode,
                      bool detach, char const* name = "KRemoteShellCommand");
  // Releases the command; a failure is dropped.
  ~KRemoteShellCommand() override;
  KRemoteShellCommand(KRemoteShellCommand const&) = delete;
  KRemoteShellCommand& operator=(KRemoteShellCommand const&) = delete;

  // Releases a command held before (dropping a failure of that), then starts this one:
  // `pathMap` not 0 puts that map's directory before the program name, `waitTime` is in ms,
  // `showMode` means nothing on Linux. A detached command runs on alone and leaves no handle.
  void StartShellCommand(unsigned long long connection, _tagDTBTKT const& ticket,
                         unsigned int pathMap, KString const& command, unsigned int waitTime,
                         unsigned int showMode, bool detach);
  bool HasCompleted() const;
  void Kill();
  void Detach();
  unsigned int GetReturnCode() const;
  // Without a command nothing is sent. A failed release keeps both handles.
  void Release();

 private:
  unsigned long long m_command;
  unsigned long long m_connection;
};

}  // namespace KB
