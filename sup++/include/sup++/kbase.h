// Base of every class-layer object: a short trace name, registration with the memory tracker,
// zero-filled allocation from the process heap and an optional kernel event handler that
// forwards events to the virtual EventHandler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sup/base.h"
#include "sup/variant.h"

namespace KB {

class KB_EXPORT KBase {
 public:
  // Room of the trace name: 31 bytes of text and the terminator.
  static constexpr std::size_t NAME_SIZE = 32;

  // Throws KError CRITICAL/36 when the class layer has not been started (or is stopped).
  KBase(char const* name, bool track);
  // The copy gets no event handler, even when the other has one.
  KBase(KBase const& other);
  virtual ~KBase();
  // Name and tracking belong to the object and are not assigned; the target gets an event
  // handler for every group when the other has one and loses its own otherwise.
  KBase& operator=(KBase const& other);

  virtual char const* GetDerivedName() const;
  // True when the event was handled.
  virtual bool EventHandler(unsigned int event, _tagVariant const* args);

  // Offers the object the events whose group (upper 16 bits) shares a bit with the mask;
  // 0xFFFF0000 takes every group. Keeps an existing handler and its mask. Throws KError
  // CRITICAL/status when the kernel refuses the handler.
  void AllocateEventHandler(unsigned int mask);
  // Waits for calls of the handler still running, so EventHandler must never call it. A class
  // that handles events calls it first in its own destructor, before its members go.
  void ReleaseEventHandler();

  // Zero-filled blocks from the process heap; exhaustion throws KError CRITICAL/14 unlogged.
  static void* operator new(std::size_t size);
  static void* operator new[](std::size_t size);
  static void operator delete(void* block, std::size_t size) noexcept;
  static void operator delete[](void* block, std::size_t size) noexcept;

 private:
  // The kernel's routine: 0 when EventHandler claimed the event, 3 to offer it to the next
  // handler, or the code of a KError that EventHandler threw.
  static uint32_t EventHandlerCallback(uint32_t event, _tagVariant const* args,
                                       _tagVariant* context);
  void Construct(char const* name);

  SVC_HANDLE m_eventHandler;
  char m_derivedName[NAME_SIZE];
  bool m_tracked;
  // A handler registered while the kernel's event manager is not running takes the kernel's
  // built-in slot and comes back with handle 0, so the handle alone cannot tell.
  bool m_hasEventHandler;
};

}  // namespace KB
