// A volume plex: size and stripe size from a record, extents in the order added.
#include "sup++/win/kvolumeplex.h"

#include "kwin_int.h"
#include "sup/status.h"

namespace KB {

namespace {

// Holds a plex's size, stripe size and extents, with one flag for the two sizes and another for
// the extents. The record constructor sets the first flag and AddExtent the second. Getters refuse
// with SVC_BAD_ARGUMENT while their flag is unset, so a value that was not given cannot pass for a
// zero.
constexpr char kSourceFile[] = "sup++/win/kvolumeplex";

[[noreturn]] void Refuse(char const* function) {
  RaiseWin(TRACE_CRITICAL, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, kSourceFile, function, __LINE__);
}

}  // namespace

KVolumePlex::KVolumePlex(char const* name) : KBase(name, true) {
  Clear();
}

// A plex built from a record knows its sizes but has no extents yet: GetExtentCount raises until
// AddExtent has run.
KVolumePlex::KVolumePlex(_tagPLEX_INFO const& info, char const* name) : KBase(name, true) {
  Clear();
  m_size = info.size;
  m_stripeSize = info.stripeSize;
  m_infoValid = true;
}

KVolumePlex::KVolumePlex(KVolumePlex const& other, char const* name) : KBase(name, true) {
  CopyFrom(other);
}

KVolumePlex& KVolumePlex::operator=(KVolumePlex const& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

KVolumePlex::~KVolumePlex() = default;

void KVolumePlex::Clear() {
  m_size = 0;
  m_stripeSize = 0;
  m_infoValid = false;
  m_extents.clear();
  m_extentsValid = false;
}

// The flags are copied as well, so the copy refuses the same questions as its source.
void KVolumePlex::CopyFrom(KVolumePlex const& other) {
  m_size = other.m_size;
  m_stripeSize = other.m_stripeSize;
  m_infoValid = other.m_infoValid;
  m_extents = other.m_extents;
  m_extentsValid = other.m_extentsValid;
}

void KVolumePlex::AddExtent(_tagEXTENT_INFO const& extent) {
  m_extents.push_back(extent);
  m_extentsValid = true;
}

unsigned long KVolumePlex::GetExtentCount() const {
  if (!m_extentsValid) Refuse("KB::KVolumePlex::GetExtentCount");
  return static_cast<unsigned long>(m_extents.size());
}

KVolumePlex::_tagEXTENT_INFO KVolumePlex::GetExtent(unsigned long number) const {
  // Numbers start at 0: with two extents, 0 and 1 are accepted and 2 is refused.
  if (!m_extentsValid || number >= m_extents.size()) Refuse("KB::KVolumePlex::GetExtent");
  return m_extents[number];
}

uint64_t KVolumePlex::GetSize() const {
  if (!m_infoValid) Refuse("KB::KVolumePlex::GetSize");
  return m_size;
}

unsigned long KVolumePlex::GetStripeSize() const {
  if (!m_infoValid) Refuse("KB::KVolumePlex::GetStripeSize");
  return m_stripeSize;
}

}  // namespace KB
