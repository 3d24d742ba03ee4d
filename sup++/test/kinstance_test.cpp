// Tests of driver instance objects: the record they embed and the way back from it, the load
// state and flags read from the record's state word, the bounds of the other-info words and the
// object id that exists only once the instance is registered.
#include "sup++/kinstance.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "driver_int.h"
#include "kbase_fixture.h"
#include "sup/status.h"

namespace {

using kbase_fixture::Raised;
using kbase_fixture::RaisedBy;

// Each test gets a fresh instance and a plain pointer to the record inside it. The tests write
// fields or the state word in the record and read them back through the object, or go the other
// way. The pointer is valid only while the instance lives, and the instance is created after the
// base fixture is set up and destroyed before it is torn down.
class KInstanceTest : public kbase_fixture::ClassLayerTest {
 protected:
  void SetUp() override {
    ClassLayerTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be tested
    // here before an instance is built on top of it.
    if (HasFatalFailure()) return;
    instance_.reset(new KB::KInstance("KInstance"));
    record_ = *instance_;
  }

  void TearDown() override {
    instance_.reset();
    ClassLayerTest::TearDown();
  }

  std::unique_ptr<KB::KInstance> instance_;
  _tagSYSINS* record_ = nullptr;
};

TEST_F(KInstanceTest, TheRecordIsEmbeddedZeroFilledAndLeadsBackToTheObject) {
  auto const* bytes = reinterpret_cast<unsigned char const*>(record_);
  auto const* object = reinterpret_cast<unsigned char const*>(instance_.get());
  EXPECT_GE(bytes, object);
  // An address inside the object's own bytes proves that the record is a member and not a separate
  // allocation.
  EXPECT_LT(bytes, object + sizeof(KB::KInstance));
  EXPECT_EQ(KB::KInstance::FromRecord(record_), instance_.get());
  EXPECT_EQ(KB::KInstance::FromRecord(nullptr), nullptr);
  EXPECT_EQ(record_->handle, 0u);
  EXPECT_EQ(record_->stateWord.load(), 0u);
  EXPECT_EQ(record_->name[0], '\0');
  EXPECT_EQ(record_->ioEntry, nullptr);
  for (uint32_t word : record_->registration) EXPECT_EQ(word, 0u);
}

TEST_F(KInstanceTest, HandleAndNameComeFromTheRecord) {
  record_->handle = 0x10001000000002Aull;
  std::strcpy(record_->name, "tape drive 1");
  EXPECT_EQ(static_cast<unsigned long long>(*instance_), 0x10001000000002Aull);
  EXPECT_EQ(instance_->LogicalName(), "tape drive 1");
}

TEST_F(KInstanceTest, TheStateIsTheLowByteOfTheStateWord) {
  // Flags lie above the low byte, so setting one or two of them must not change the state that is
  // read.
  const struct {
    uint32_t word;
    unsigned int state;
  } cases[] = {
      {0, INSTANCE_STOPPED},
      {INSTANCE_FLAG_ENABLED | INSTANCE_RUNNING, INSTANCE_RUNNING},
      {INSTANCE_FLAG_UPDATE_PENDING | INSTANCE_FLAG_OBJECT_ID_VALID | INSTANCE_STOPPING,
       INSTANCE_STOPPING},
      {INSTANCE_FLAG_ENABLED | INSTANCE_STARTING, INSTANCE_STARTING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    record_->stateWord.store(c.word);
    EXPECT_EQ(instance_->GetState(), c.state);
  }
}

TEST_F(KInstanceTest, OtherInfoWordsAreBoundedAndDoNotMarkAnUpdate) {
  // Indexes 0 to 23 are valid; 24 is the first one refused.
  const struct {
    unsigned int index;
    unsigned int code;  // 0: the word is written and read back
  } cases[] = {{0, 0}, {5, 0}, {23, 0}, {24, SVC_BAD_ARGUMENT}, {0xFFFFFFFFu, SVC_BAD_ARGUMENT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    // The index is part of the value, 0xA5000005 for index 5, so a write to the wrong word shows.
    unsigned int value = 0xA5000000u | c.index;
    Raised set = RaisedBy([&] { instance_->SetOtherInfo(c.index, value); });
    Raised get = RaisedBy([&] { SUP_IGNORE_STATUS(instance_->GetOtherInfo(c.index)); });
    EXPECT_EQ(set.code, c.code);
    EXPECT_EQ(get.code, c.code);
    if (c.code != 0) {
      EXPECT_EQ(set.mask, KB::TRACE_CRITICAL);
      EXPECT_EQ(get.mask, KB::TRACE_CRITICAL);
      // A refused index must not reach the direct array access below.
      continue;
    }
    EXPECT_EQ(record_->registration[c.index], value);
    EXPECT_EQ(instance_->GetOtherInfo(c.index), value);
  }
  // Writing words leaves the pending flag clear; InstanceUpdated sets it in a separate call.
  EXPECT_EQ(record_->stateWord.load() & INSTANCE_FLAG_UPDATE_PENDING, 0u);
}

TEST_F(KInstanceTest, TheObjectIdExistsOnlyOnceTheInstanceIsRegistered) {
  // An id is already stored, yet reading it is refused: the flag in the state word decides, not
  // the content of the field.
  record_->objectId = SVC_GUID{{1, 2, 3, 4}};
  Raised raised = RaisedBy([&] { SUP_IGNORE_STATUS(instance_->GetObjectId()); });
  EXPECT_EQ(raised.code, SVC_NODE_UNKNOWN);
  EXPECT_EQ(raised.mask, KB::TRACE_SUP_EXC);

  record_->stateWord.store(INSTANCE_FLAG_OBJECT_ID_VALID | INSTANCE_RUNNING);
  _tagGuid id = instance_->GetObjectId();
  EXPECT_EQ(std::memcmp(&id, &record_->objectId, sizeof id), 0);
}

TEST_F(KInstanceTest, AnUpdateMarksTheRegistrationPendingAndKeepsTheState) {
  record_->stateWord.store(INSTANCE_FLAG_ENABLED | INSTANCE_RUNNING);
  // Only the pending flag is added; the enabled flag and the running state stay as they were.
  instance_->InstanceUpdated();
  EXPECT_EQ(record_->stateWord.load(),
            INSTANCE_FLAG_ENABLED | INSTANCE_FLAG_UPDATE_PENDING | INSTANCE_RUNNING);
}

}  // namespace
