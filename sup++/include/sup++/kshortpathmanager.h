// The short (8.3) names restored files are to carry, gathered per restore task while the task
// runs and set when the data stream reports its end (the Windows build alone). Every list
// listens to the system's events: event 0x70001 with the class command 0x6000010 (end of a
// restore task) sets the names recorded under that task's handle, event 0x70002 (the task's
// release) forgets them; each commits or discards only the key the event names.
//
// Lock order: two lists, as operator+= takes them, in the order of their addresses.
#pragma once

#include <list>
#include <map>

#include "sup++/kbase.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kstring.h"

namespace KB {

class KB_EXPORT KShortPathManager : public KBase {
 public:
  explicit KShortPathManager(char const* name = "KShortPathManager");
  ~KShortPathManager() override;
  KShortPathManager(KShortPathManager const&) = delete;
  KShortPathManager& operator=(KShortPathManager const&) = delete;

  // Records the short name the file is to get under the task's key, where it differs from the
  // name the file has now; an empty name, and any name before Windows XP, is never recorded.
  // A file that cannot be found throws.
  void AddShortPath(KString const& longPath, KString const& shortName, unsigned long long key,
                    void* const transaction);
  // Sets the names of the key, in the order recorded (in their transactions with
  // `useTransaction`), and forgets them; a name that cannot be set is skipped.
  void Commit(unsigned long long key, bool useTransaction);
  // Copies in the other list's keys this list lacks; a key both hold keeps this list's records.
  KShortPathManager& operator+=(KShortPathManager const& other);

 protected:
  bool EventHandler(unsigned int event, _tagVariant const* args) override;

 private:
  struct Record {
    KString longPath;
    KString shortName;
    void* transaction;
  };
  bool CheckIfWeNeedToAdd(KString const& longPath, KString const& shortName,
                          void* const transaction) const;

  KCriticalSection m_lock;
  std::map<unsigned long long, std::list<Record>> m_records;  // guarded by m_lock
};

}  // namespace KB
