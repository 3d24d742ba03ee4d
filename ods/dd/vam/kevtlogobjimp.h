// The event-log object: no writer, the log file of every classic event log backed up as a
// file of its own. The logs are the subkeys of the event-log service's key; each one's file is
// the log-file path of the channel of that name. A channel that cannot be opened or read, or
// whose answer is out of bounds, adds nothing and the backup goes on.
#pragma once

#include <cstdint>

#include "ksysobjimp.h"
#include "kvambuild.h"
#include "w32sim/winevt.h"

namespace vam {

// The build for the older interface has no channels: no table row names the class there, its
// begin is the system object's and its channel question is refused with 105.
class KEvtLogObjImp : public KSysObjImp {
 public:
  KEvtLogObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                KB::KString const& name);
  ~KEvtLogObjImp() override;

#if KR_VAM_VSS == 51
  // Always throws 105.
  virtual void GetEventHivePath(KB::KString const& channel, KB::KString& path);
#else
  // The largest log-file path property read; a larger size is refused, never cut.
  static constexpr uint32_t kMaxPropertyBytes = 64 * 1024;

  // Every log's non-empty file, in the key's order, then the system object's begin.
  void BackupBegin(KSysObjCtx* context) override;
  // The channel's log-file path, its variables expanded; empty for a channel without one and
  // for one that fails (traced). Never throws.
  virtual void GetEventHivePath(KB::KString const& channel, KB::KString& path);

  // The text of a log-file path property read into `buffer` of `size` bytes: a null value is
  // empty; a string is taken only when it starts inside the buffer and its terminator lies
  // within it. False for anything else.
  static bool PropertyText(EVT_VARIANT const* buffer, uint32_t size, KB::KString& text);

 private:
  // The size query and the read through `property`, and the expansion; a failure is thrown.
  void ReadLogFilePath(EVT_HANDLE config, decltype(&EvtGetChannelConfigProperty) property,
                       KB::KString& path) const;
#endif
};

}  // namespace vam
