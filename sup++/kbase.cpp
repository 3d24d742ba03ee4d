// Object base of the class layer.
#include "sup++/kbase.h"

#include <cstdlib>

#include "sup++/kerror.h"
#include "sup++/kmemorytracker.h"
#include "sup/status.h"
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

KBase::KBase(char const* name, bool track) : m_derivedName{}, m_tracked(track) {
  Construct(name);
}

KBase::KBase(KBase const& other) : m_derivedName{}, m_tracked(other.m_tracked) {
  Construct(other.GetDerivedName());
}

KBase::~KBase() {
  if (m_tracked && SupMemoryTracker != nullptr) SupMemoryTracker->RemoveMemoryTrack(this);
}

KBase& KBase::operator=(KBase const&) {
  return *this;
}

void KBase::Construct(char const* name) {
  if (SupMemoryTracker == nullptr) {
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
