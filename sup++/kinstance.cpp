// Driver instances of class-based modules and the record each one embeds.
#include "sup++/kinstance.h"

#include <new>
#include <type_traits>

#include "driver_int.h"
#include "sup++/kerror.h"
#include "sup/status.h"

namespace KB {

namespace {

// The record first, so that a pointer to the record is one to this pair.
struct EmbeddedRecord {
  _tagSYSINS record;
  KInstance* object;  // the class-object word
};

static_assert(std::is_standard_layout_v<EmbeddedRecord>);
static_assert(sizeof(EmbeddedRecord) <= KInstance::RECORD_ROOM);
static_assert(alignof(EmbeddedRecord) <= alignof(std::max_align_t));
static_assert(KInstance::OTHER_INFO_WORDS == INSTANCE_REGISTRATION_WORDS);

EmbeddedRecord* Embedded(_tagSYSINS* record) {
  return reinterpret_cast<EmbeddedRecord*>(record);
}

void CheckIndex(unsigned int index, char const* function) {
  if (index >= KInstance::OTHER_INFO_WORDS) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, function);
}

}  // namespace

KInstance::KInstance(char const* traceName) : KBase(traceName, true) {
  auto* embedded = new (m_record) EmbeddedRecord{};
  embedded->object = this;
}

KInstance::~KInstance() {
  Embedded(Record())->~EmbeddedRecord();
}

_tagSYSINS* KInstance::Record() {
  return &std::launder(reinterpret_cast<EmbeddedRecord*>(m_record))->record;
}

_tagSYSINS const* KInstance::Record() const {
  return &std::launder(reinterpret_cast<EmbeddedRecord const*>(m_record))->record;
}

KInstance::operator _tagSYSINS const*() const {
  return Record();
}

KInstance::operator _tagSYSINS*() {
  return Record();
}

KInstance::operator unsigned long long() const {
  return Record()->handle;
}

unsigned int KInstance::GetState() const {
  return Record()->stateWord.load() & INSTANCE_LOAD_STATE_MASK;
}

KString KInstance::LogicalName() const {
  return KString(Record()->name);
}

// The registration manager that sends the instance again is not part of the library yet; the
// pending flag is what it looks for.
void KInstance::InstanceUpdated() {
  Record()->stateWord.fetch_or(INSTANCE_FLAG_UPDATE_PENDING);
}

_tagGuid KInstance::GetObjectId() const {
  if ((Record()->stateWord.load() & INSTANCE_FLAG_OBJECT_ID_VALID) == 0) {
    KB_RAISE(TRACE_SUP_EXC, SVC_NODE_UNKNOWN, "GetObjectId");
  }
  return Record()->objectId;
}

unsigned int KInstance::GetOtherInfo(unsigned int index) const {
  CheckIndex(index, "GetOtherInfo");
  return Record()->registration[index];
}

void KInstance::SetOtherInfo(unsigned int index, unsigned int value) {
  CheckIndex(index, "SetOtherInfo");
  Record()->registration[index] = value;
}

KInstance* KInstance::FromRecord(_tagSYSINS* record) {
  return record == nullptr ? nullptr : Embedded(record)->object;
}

}  // namespace KB
