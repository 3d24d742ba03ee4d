// The PowerShell runner the managed-code driver hands out (I/O command 0xC000000), built for
// one of the driver's instances, which lists its runners while they live. Its owner deletes
// it through the virtual destructor. The class and its interface are defined wholly here, so
// the support library can check a driver's answer against the class without linking the
// driver; each driver supplies the runs. Every failure of a run is a KB::KError of error type
// COM_ERROR whose code is the failure's HRESULT, its text attached.
#pragma once

#include <cstdint>

#include "sup++/kbase.h"
#include "sup++/kstring.h"
#include "sup/secret.h"

namespace KB {
class KInstance;
}

namespace KMgd {

class KPowerShell : public KB::KBase {
 public:
  // The I/O command whose answer (a data pointer, variant type 107) is a new runner.
  static constexpr unsigned int IOCMD_ALLOCATE_POWERSHELL = 0xC000000;

  explicit KPowerShell(KB::KInstance* instance)
      : KB::KBase("KMgd::KPowerShell", true), m_instance(instance) {}
  KPowerShell(KPowerShell const&) = delete;
  KPowerShell& operator=(KPowerShell const&) = delete;
  ~KPowerShell() override = default;

  KB::KInstance* GetInstance() const { return m_instance; }
  // The trace class of the runner's own lines.
  void SetMessageMask(uint32_t mask) { m_messageMask = mask; }
  uint32_t GetMessageMask() const { return m_messageMask; }
  // The snap-in that each local runspace loads.
  void SetPsSnapIn(KB::KString const& name) { m_snapIn = name; }
  KB::KString const& GetPsSnapIn() const { return m_snapIn; }

  // Makes every later run remote: to "http://" + GetFQDN() + "/" + the application path, with
  // that configuration, as the user (none when the name is empty) with the password.
  virtual void SetRemoteInfo(KB::KString const& applicationPath,
                             KB::KString const& configurationUri, KB::KString const& user,
                             PrvSecret const& password) = 0;
  // Appends a command to the next run; parameters go to the last command added. An empty text
  // adds a switch (the name alone).
  virtual void AddCommand(KB::KString const& name) = 0;
  virtual void AddParameter(KB::KString const& name, KB::KString const& text) = 0;
  virtual void AddParameter(KB::KString const& name, bool value) = 0;
  // Drops the previous results, runs the commands added and clears them, keeps the results.
  virtual void Execute() = 0;
  virtual unsigned int GetResultsCount() const = 0;
  // A property of a result as text: empty for null, a time as its decimal count of 100 ns
  // ticks.
  virtual KB::KString GetProperty(KB::KString const& name, unsigned int index) const = 0;
  virtual KB::KString GetHostName() const = 0;
  virtual KB::KString GetFQDN() const = 0;

 private:
  KB::KInstance* m_instance;
  uint32_t m_messageMask = 0;
  KB::KString m_snapIn;
};

}  // namespace KMgd
