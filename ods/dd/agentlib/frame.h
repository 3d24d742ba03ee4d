// The agent module frame: the one shape every agent module of the data stream has. A module
// keeps one AGENT_MODULE, static, in its library; its load entries register the descriptor, and
// its I/O handler hands every command to AgtIoCommand, which answers the probe, runs the start
// (message catalog, class ids, the agent's own setup, the class lock, loaded) and the stop (the
// same in reverse), serves the class lock's commands, passes the rest to the agent and lets no
// exception out. What the agent does not serve goes to the data stream's default class handler
// (AgtDefer).
#pragma once

#include <atomic>
#include <cstdint>

#include "clslock.h"
#include "sup/base.h"
#include "sup/instance.h"
#include "sup/module.h"
#include "sup/variant.h"

enum : uint32_t {
  AGENT_MODULE_KIND = 0x501,
  AGENT_STATUS_NOT_APPLICABLE = 59,
  // The instance data size of an agent's descriptor: the kernel's instance record and the
  // frame's word, which tells whether the instance's start went through.
  AGENT_INSTANCE_DATA_BYTES = SVC_INSTANCE_RECORD_BYTES + 8,
};

struct AGENT_MODULE {
  _tagSYSMOD descriptor;    // its instance data size AGENT_INSTANCE_DATA_BYTES at least
  const uint32_t* classes;  // the class ids the agent serves, registered at every start
  uint32_t classCount;
  uint32_t messageGroup;  // with `catalog`; no catalog: null
  const char* catalog;
  bool classLock;  // the module carries the class lock
  // The probe's answer (0: an instance may run here); null answers 0.
  uint32_t (*probe)();
  // The agent's own setup after the class ids, and its undoing at the stop; may be null.
  uint32_t (*start)(_tagSYSINS* instance);
  void (*stop)(_tagSYSINS* instance);
  // Every command but the probe, the start, the stop and the class lock's; the agent passes what
  // it does not serve to AgtDefer.
  SVC_IO_ENTRY serve;
  // The frame's own state: the module's class lock, made by the first running instance and freed
  // by the last one's stop.
  AGENT_CLASS_LOCK lock;
  std::atomic<uint32_t> running;
};

uint32_t AgtLoadModule(AGENT_MODULE* module);
uint32_t AgtUnloadModule(AGENT_MODULE* module);
// Out of memory gives 14, any other exception a CRITICAL line and 36.
uint32_t AgtIoCommand(AGENT_MODULE* module, _tagSYSINS* instance, uint32_t command,
                      SVC_VARIANT* arguments);
// The I/O entry of `Module`'s descriptor: every command to AgtIoCommand.
template <AGENT_MODULE* Module>
uint32_t AgtEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  return AgtIoCommand(Module, instance, command, arguments);
}
// The data stream's default class handler.
uint32_t AgtDefer(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments);
