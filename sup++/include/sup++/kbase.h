// Base of every class-layer object: a short trace name, registration with the memory tracker
// and zero-filled allocation from the process heap.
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
  KBase(KBase const& other);
  virtual ~KBase();
  // Name and tracking belong to the object and are not assigned.
  KBase& operator=(KBase const& other);

  virtual char const* GetDerivedName() const;
  // True when the event was handled.
  virtual bool EventHandler(unsigned int event, _tagVariant const* args);

  // Zero-filled blocks from the process heap; exhaustion throws KError CRITICAL/14 unlogged.
  static void* operator new(std::size_t size);
  static void* operator new[](std::size_t size);
  static void operator delete(void* block, std::size_t size) noexcept;
  static void operator delete[](void* block, std::size_t size) noexcept;

 private:
  void Construct(char const* name);

  char m_derivedName[NAME_SIZE];
  bool m_tracked;
};

}  // namespace KB
