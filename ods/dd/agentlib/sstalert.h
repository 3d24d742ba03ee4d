// What the system-state agents of a domain controller share: whether its directory runs, and the
// start of a restore task that must ask the operator before it goes on. Where the task selects
// the agent's object below the node's system-state container, an alert (status 3128, flags
// 0x1040005, the task's catalog id and the node's object id) is raised on the task's catalog
// view and its reply asked for every second on the kernel's clock, at most 1,800 times; a
// cancellation, the task's or the operator's, or no reply withdraws it and stops the task.
#pragma once

#include <cstdint>

#include "dtb/alert.h"
#include "dtb/records.h"
#include "sup/base.h"

struct _tagODSTSK;

enum : uint32_t {
  SST_ALERT_STATUS = 3128,
  SST_ALERT_FLAGS = 0x1040005,
  SST_ALERT_ROUND_MS = 1000,
  SST_ALERT_ROUNDS = 1800,
  SST_SELECTED = 0x4000000,  // the object's catalog record: selected for the task
};

// The catalog and task calls an alert makes, which tests can replace: the task's view and
// catalog id, the node's object id, a child of a class, and the alert's raise, reply (1039
// while unanswered) and withdrawal, and the task's cancellation.
struct SST_ALERT_CALLS {
  uint32_t (*taskJob)(_tagODSTSK* task, SVC_HANDLE* view, SVC_GUID* jobId);
  uint32_t (*nodeId)(SVC_GUID* node);
  uint32_t (*findChild)(_tagODSTSK* task, const SVC_GUID* parent, uint32_t classId,
                        DTBOBJECT* record);
  uint32_t (*raise)(SVC_HANDLE view, const _tagDTBALERT_RQU* record, SVC_HANDLE* alert);
  uint32_t (*reply)(SVC_HANDLE view, SVC_HANDLE alert, DTBALERT_RPL* reply);
  uint32_t (*cancel)(SVC_HANDLE view, SVC_HANDLE alert);
  uint32_t (*cancelled)(_tagODSTSK* task);
};
// The calls in use for the module's alerts; null puts the catalog's back.
void SstSetAlertCalls(const SST_ALERT_CALLS* calls);

// The alert of one agent: its object's class, its trace class and prefix ("Acd"), what it
// restores ("Active Directory") and why it asks ("Not in Directory Services Restore Mode").
struct SST_ALERT {
  uint32_t classId;
  uint32_t traceClass;
  const char* prefix;
  const char* subject;
  const char* reason;
};
// 0 when the task does not select the object or the operator answered to go on, else 3128.
[[nodiscard]] uint32_t SstAskToRestore(_tagODSTSK* task, const SST_ALERT& alert);

// Whether the directory service runs on this machine: Windows 5.0 or later, a domain
// controller, and the directory's backup client reporting it online.
bool SstDirectoryOnline();
