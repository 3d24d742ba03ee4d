// Object base of the class layer.
#include "sup++/kbase.h"

#include <cstdlib>

#include "sup++/kerror.h"
#include "sup++/kmemorytracker.h"
#include "sup/event.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/utf8.h"

namespace KB {

namespace {

void* AllocateZeroed(std::size_t size) {
  void* block = std::calloc(1, size);
  if (block == nullptr) {
    throw KError(TRACE_CRITICAL, SVC_NO_MEMORY, KErrorBase::KB_ERROR, 0, nullptr, nullptr, nullptr);
  }
  return block;
}

}  // namespace

KBase::KBase(char const* name, bool track)
    : m_eventHandler(0), m_derivedName{}, m_tracked(track), m_hasEventHandler(false) {
  Construct(name);
}

KBase::KBase(KBase const& other)
    : m_eventHandler(0), m_derivedName{}, m_tracked(other.m_tracked), m_hasEventHandler(false) {
  Construct(other.GetDerivedName());
}

KBase::~KBase() {
  ReleaseEventHandler();
  if (m_tracked && SupMemoryTracker != nullptr) SupMemoryTracker->RemoveMemoryTrack(this);
}

KBase& KBase::operator=(KBase const& other) {
  if (&other == this) return *this;
  if (other.m_hasEventHandler) {
    AllocateEventHandler(SVC_EVENT_MASK_ALL);
  } else {
    ReleaseEventHandler();
  }
  return *this;
}

void KBase::Construct(char const* name) {
  if (SupMemoryTracker == nullptr) {
    SUP_IGNORE_STATUS(SvcEnterDebugger());
    Msg(TRACE_CRITICAL, "Sup++: Incorrect init order detected");
    KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "Construct");
  }
  Utf8ncpy(m_derivedName, name == nullptr ? "" : name, NAME_SIZE);
  if (m_tracked) SupMemoryTracker->AddMemoryTrack(this);
}

char const* KBase::GetDerivedName() const {
  return m_derivedName;
}

bool KBase::EventHandler(unsigned int, _tagVariant const*) {
  return false;
}

void KBase::AllocateEventHandler(unsigned int mask) {
  if (m_hasEventHandler) return;
  _tagVariant self{};
  self.type = SVC_VT_POINTER;
  self.value.pointer = this;
  uint32_t status = SvcAllocateEventHandlerEx(EventHandlerCallback, GetDerivedName(), mask, 0, 0,
                                              &self, &m_eventHandler);
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, "AllocateEventHandler");
  m_hasEventHandler = true;
}

// Handle 0 empties the built-in slot.
void KBase::ReleaseEventHandler() {
  if (!m_hasEventHandler) return;
  SUP_IGNORE_STATUS(SvcReleaseEventHandler(m_eventHandler));
  m_eventHandler = 0;
  m_hasEventHandler = false;
}

uint32_t KBase::EventHandlerCallback(uint32_t event, _tagVariant const* args,
                                     _tagVariant* context) {
  auto* self = static_cast<KBase*>(context->value.pointer);
  try {
    return self->EventHandler(event, args) ? SVC_OK : SVC_NOT_HANDLED;
  } catch (KError const& error) {
    return error.GetCcode();
  }
}

void* KBase::operator new(std::size_t size) {
  return AllocateZeroed(size);
}

void* KBase::operator new[](std::size_t size) {
  return AllocateZeroed(size);
}

void KBase::operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}

void KBase::operator delete[](void* block, std::size_t) noexcept {
  std::free(block);
}

}  // namespace KB
