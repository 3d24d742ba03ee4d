// Tests of the host module and class registries: slots and their reuse, member tables and the
// owner names registration writes, the lookups by exact name, and the calls into handlers.
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <string>
#include <vector>

#include "scr/script.h"
#include "scr/status.h"
#include "scrregistry_int.h"
#include "sup/status.h"

namespace {

// A host module with a one-member table, as a host would write it, kept at a fixed address.
struct HostModule {
  // These strings own the text that the C-style records below point into. Moving or copying the
  // struct would leave those pointers aimed at the old object, which is why the fixture keeps its
  // hosts in deques.
  std::string name;
  std::string memberName;
  _tagSCR_MODULE module{};
  // Set fills the first entry; the second stays zeroed, and its missing name ends the table.
  std::array<_tagSCR_MEMBER, 2> members{};

  // The strings are assigned before their c_str() pointers are taken, because a later assignment
  // may move the text. For the same reason, calling this again on a registered host would change
  // names the registry is still using.
  void Set(const std::string& moduleName, const std::string& member) {
    name = moduleName;
    memberName = member;
    module.name = name.c_str();
    members[0].type = SCR_MEMBER_MODULE_NUMBER;
    members[0].flags = SCR_MEMBER_OF_MODULE;
    members[0].name = memberName.c_str();
  }
};

struct HostClass {
  _tagSCR_CLASS scriptClass{};
  // The tests name at most the first two entries, so a zeroed entry is left to end the table.
  std::array<_tagSCR_MEMBER, 4> members{};
};

// Everything a test registered is deregistered again: the registries are process-wide. The
// host records belong to the fixture, so they outlive the test body.
class RegistryTest : public testing::Test {
 protected:
  // Sizes the deque once per test, before anything in it is registered. Shrinking it later would
  // destroy records that the registry still links to.
  std::deque<HostModule>& ModuleHosts(size_t count) {
    moduleHosts_.resize(count);
    return moduleHosts_;
  }
  std::deque<HostClass>& ClassHosts(size_t count) {
    classHosts_.resize(count);
    return classHosts_;
  }
  // Growing a deque at its end keeps references to its elements valid, so a host returned earlier
  // can stay registered while further ones are added.
  HostModule& NewModule() { return singleModules_.emplace_back(); }
  HostClass& NewClass() { return singleClasses_.emplace_back(); }

  // Runs before the fixture's deques are destroyed, so the registries let go of the records while
  // they still exist. A test may already have deregistered a record that is still listed here; the
  // second call is expected to return SVC_OK as well.
  void TearDown() override {
    for (_tagSCR_MODULE* module : modules_) EXPECT_EQ(SeDeregisterModule(module), SVC_OK);
    for (_tagSCR_CLASS* scriptClass : classes_) {
      EXPECT_EQ(SeDeregisterClass(scriptClass), SVC_OK);
    }
    // An empty member list and a failed class lookup show that nothing leaks into the next test,
    // which counts on slots being handed out from 0.
    EXPECT_EQ(PrvGetModuleMemberList()->first, nullptr);
    _tagSCR_CLASS* none = nullptr;
    EXPECT_EQ(PrvFindClass("dtbConn", &none), SCR_NO_CLASS);
  }

  // Notes a record for TearDown after a successful registration, so a refused one is never
  // deregistered. Tests that expect a refusal for a record already listed call SeRegisterModule
  // directly.
  uint32_t Register(HostModule& host) {
    uint32_t status = SeRegisterModule(&host.module, host.members.data());
    if (status == SVC_OK) modules_.push_back(&host.module);
    return status;
  }

  uint32_t Register(HostClass& host) {
    uint32_t status = SeRegisterClass(&host.scriptClass, host.members.data());
    if (status == SVC_OK) classes_.push_back(&host.scriptClass);
    return status;
  }

  static std::vector<std::string> ModuleMemberNames() {
    std::vector<std::string> names;
    for (SVC_LIST_ITEM* item = PrvGetModuleMemberList()->first; item; item = item->next) {
      // The cast from link to member holds as long as the link is the first field of
      // _tagSCR_MEMBER.
      names.push_back(reinterpret_cast<_tagSCR_MEMBER*>(item)->name);
    }
    return names;
  }

  std::deque<HostModule> moduleHosts_;
  std::deque<HostClass> classHosts_;
  std::deque<HostModule> singleModules_;
  std::deque<HostClass> singleClasses_;
  std::vector<_tagSCR_MODULE*> modules_;
  std::vector<_tagSCR_CLASS*> classes_;
};

TEST_F(RegistryTest, ThirtyThirdModuleIsRefusedAndTheOthersStay) {
  std::deque<HostModule>& hosts = ModuleHosts(33);
  std::vector<std::string> expected;
  for (uint32_t i = 0; i < hosts.size(); ++i) {
    hosts[i].Set("mod" + std::to_string(i), "fn" + std::to_string(i));
  }
  for (uint32_t i = 0; i < 32; ++i) {
    ASSERT_EQ(Register(hosts[i]), SVC_OK) << i;
    expected.push_back(hosts[i].memberName);
  }
  HostModule& extra = hosts[32];
  // A marker value that no slot number can equal: if the refused registration wrote to the slot
  // field, the check after it would see the change.
  extra.module.slot = 0xAAAA;
  EXPECT_EQ(Register(extra), SCR_NO_MODULE_SLOT);
  EXPECT_EQ(extra.module.slot, 0xAAAAu);
  EXPECT_EQ(extra.module.members, nullptr);
  EXPECT_EQ(extra.members[0].moduleName, nullptr);
  _tagSCR_MODULE* found = nullptr;
  EXPECT_EQ(PrvFindModule("mod32", &found), SCR_NO_MODULE);

  // With an empty registry at the start, slots are given out in order, so module i sits in slot i,
  // from 0 to 31.
  for (uint32_t i = 0; i < 32; ++i) {
    ASSERT_EQ(PrvFindModule(hosts[i].name.c_str(), &found), SVC_OK) << i;
    EXPECT_EQ(found, &hosts[i].module);
    EXPECT_EQ(found->slot, i);
    EXPECT_EQ(found->members, hosts[i].members.data());
  }
  EXPECT_EQ(ModuleMemberNames(), expected);
}

TEST_F(RegistryTest, FreedSlotIsTakenFirst) {
  std::deque<HostModule>& hosts = ModuleHosts(6);
  for (uint32_t i = 0; i < hosts.size(); ++i) {
    hosts[i].Set("mod" + std::to_string(i), "fn" + std::to_string(i));
  }
  for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(Register(hosts[i]), SVC_OK);
  // Slots 0 to 4 are taken and 5 is still unused. Freeing 3 leaves a gap, and the next module must
  // land there instead of in slot 5.
  ASSERT_EQ(SeDeregisterModule(&hosts[3].module), SVC_OK);
  EXPECT_EQ(hosts[3].module.members, nullptr);
  EXPECT_EQ(hosts[3].members[0].moduleName, nullptr);
  _tagSCR_MODULE* found = nullptr;
  EXPECT_EQ(PrvFindModule("mod3", &found), SCR_NO_MODULE);

  ASSERT_EQ(Register(hosts[5]), SVC_OK);
  EXPECT_EQ(hosts[5].module.slot, 3u);
  // The member list keeps registration order, not slot order.
  EXPECT_EQ(ModuleMemberNames(), (std::vector<std::string>{"fn0", "fn1", "fn2", "fn4", "fn5"}));
}

// Registration sets both owner names on each member: the owning side gets the real name and the
// other an empty string. Deregistration puts className back to null, so null means unregistered
// and empty means owned by the other kind.
TEST_F(RegistryTest, RegistrationWritesTheOwnerNames) {
  HostModule& host = NewModule();
  host.Set("sys", "getVersion");
  ASSERT_EQ(Register(host), SVC_OK);
  EXPECT_STREQ(host.members[0].moduleName, "sys");
  EXPECT_STREQ(host.members[0].className, "");
  EXPECT_EQ(host.module.members, host.members.data());

  HostClass& cls = NewClass();
  cls.scriptClass.name = "dtbConn";
  cls.members[0].name = "connect";
  cls.members[1].name = "domain";
  ASSERT_EQ(Register(cls), SVC_OK);
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_STREQ(cls.members[i].className, "dtbConn");
    EXPECT_STREQ(cls.members[i].moduleName, "");
  }
  // The list runs through links embedded in the host's own table, so that table has to outlive the
  // registration.
  EXPECT_EQ(cls.scriptClass.memberList.first, &cls.members[0].link);
  EXPECT_EQ(cls.scriptClass.memberList.last, &cls.members[1].link);

  ASSERT_EQ(SeDeregisterClass(&cls.scriptClass), SVC_OK);
  // The class has just been deregistered in the test body, so TearDown has nothing left to do for
  // it.
  classes_.clear();
  EXPECT_EQ(cls.members[0].className, nullptr);
  EXPECT_EQ(cls.scriptClass.members, nullptr);
  EXPECT_EQ(cls.scriptClass.memberList.first, nullptr);
}

// The end of a table is either an empty name, as in the module half, or a null one, as in the
// class half. In both, the owner itself still registers and can be found by name.
TEST_F(RegistryTest, TableWithoutNamedFirstEntryRegistersNoMembers) {
  HostModule& host = NewModule();
  host.Set("empty", "");
  host.members[1].name = "hidden";  // past the end of the table
  ASSERT_EQ(Register(host), SVC_OK);
  EXPECT_EQ(PrvGetModuleMemberList()->first, nullptr);
  // The owner name is still null, so registration stopped at the first entry and never reached
  // this one.
  EXPECT_EQ(host.members[1].moduleName, nullptr);
  ASSERT_EQ(SeDeregisterModule(&host.module), SVC_OK);
  modules_.clear();
  _tagSCR_MODULE* found = nullptr;
  EXPECT_EQ(PrvFindModule("empty", &found), SCR_NO_MODULE);

  HostClass& cls = NewClass();
  cls.scriptClass.name = "dtbConn";
  cls.members[1].name = "hidden";
  ASSERT_EQ(Register(cls), SVC_OK);
  EXPECT_EQ(cls.scriptClass.memberList.first, nullptr);
  _tagSCR_CLASS* foundClass = nullptr;
  EXPECT_EQ(PrvFindClass("dtbConn", &foundClass), SVC_OK);
}

TEST_F(RegistryTest, DeregisteringWhatWasNeverRegisteredChangesNothing) {
  HostModule& kept = NewModule();
  kept.Set("kept", "fn");
  ASSERT_EQ(Register(kept), SVC_OK);
  HostClass& keptClass = NewClass();
  keptClass.scriptClass.name = "dtbConn";
  keptClass.members[0].name = "connect";
  ASSERT_EQ(Register(keptClass), SVC_OK);

  HostModule& stranger = NewModule();
  stranger.Set("kept", "fn");
  // The stranger copies both the name and the slot number of the registered module and differs by
  // address alone. Deregistration must therefore compare the record itself, or it would remove the
  // wrong module.
  stranger.module.slot = kept.module.slot;
  HostClass& strangerClass = NewClass();
  strangerClass.scriptClass.name = "dtbConn";
  EXPECT_EQ(SeDeregisterModule(&stranger.module), SVC_OK);
  EXPECT_EQ(SeDeregisterClass(&strangerClass.scriptClass), SVC_OK);

  _tagSCR_MODULE* found = nullptr;
  ASSERT_EQ(PrvFindModule("kept", &found), SVC_OK);
  EXPECT_EQ(found, &kept.module);
  _tagSCR_CLASS* foundClass = nullptr;
  ASSERT_EQ(PrvFindClass("dtbConn", &foundClass), SVC_OK);
  EXPECT_EQ(foundClass, &keptClass.scriptClass);
  EXPECT_EQ(ModuleMemberNames(), std::vector<std::string>{"fn"});
}

// Linking a registered record again, or one whose table could never be deregistered, would
// leave the lists corrupt.
TEST_F(RegistryTest, RefusesSecondRegistrationAndMissingTable) {
  HostModule& host = NewModule();
  host.Set("sys", "fn");
  ASSERT_EQ(Register(host), SVC_OK);
  // Called directly, since the record is already in the TearDown list from its first registration.
  EXPECT_EQ(SeRegisterModule(&host.module, host.members.data()), SVC_ALREADY_PRESENT);
  HostModule& bare = NewModule();
  bare.Set("bare", "fn");
  EXPECT_EQ(SeRegisterModule(&bare.module, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(ModuleMemberNames(), std::vector<std::string>{"fn"});

  HostClass& cls = NewClass();
  cls.scriptClass.name = "dtbConn";
  cls.members[0].name = "connect";
  ASSERT_EQ(Register(cls), SVC_OK);
  EXPECT_EQ(SeRegisterClass(&cls.scriptClass, cls.members.data()), SVC_ALREADY_PRESENT);
  HostClass& bareClass = NewClass();
  bareClass.scriptClass.name = "bare";
  EXPECT_EQ(SeRegisterClass(&bareClass.scriptClass, nullptr), SVC_BAD_ARGUMENT);
  _tagSCR_CLASS* found = nullptr;
  EXPECT_EQ(PrvFindClass("bare", &found), SCR_NO_CLASS);
}

TEST_F(RegistryTest, ModuleLookupIsExactAndTakesTheLowestSlot) {
  std::deque<HostModule>& hosts = ModuleHosts(3);
  hosts[0].Set("other", "a");
  hosts[1].Set("dup", "b");
  hosts[2].Set("dup", "c");
  for (HostModule& host : hosts) ASSERT_EQ(Register(host), SVC_OK);
  // Starts out non-null so that the loop can tell a lookup that clears its result on a miss from
  // one that leaves it untouched.
  _tagSCR_MODULE* found = &hosts[0].module;
  // Two differences in case, a prefix, a longer name and the empty name: none may match "dup".
  for (const char* name : {"DUP", "Dup", "du", "dupe", ""}) {
    EXPECT_EQ(PrvFindModule(name, &found), SCR_NO_MODULE) << name;
    EXPECT_EQ(found, nullptr);
  }
  ASSERT_EQ(PrvFindModule("dup", &found), SVC_OK);
  EXPECT_EQ(found, &hosts[1].module);
  // The two modules named "dup" hold slots 1 and 2. Once slot 1 is freed, the same lookup falls
  // through to slot 2.
  ASSERT_EQ(SeDeregisterModule(&hosts[1].module), SVC_OK);
  ASSERT_EQ(PrvFindModule("dup", &found), SVC_OK);
  EXPECT_EQ(found, &hosts[2].module);
}

// Two classes may share a name; the first registered hides the second until it is deregistered.
TEST_F(RegistryTest, ClassLookupIsExactAndTakesTheEarliest) {
  std::deque<HostClass>& hosts = ClassHosts(2);
  for (HostClass& host : hosts) {
    host.scriptClass.name = "dtbObj";
    host.members[0].name = "name";
  }
  for (HostClass& host : hosts) ASSERT_EQ(Register(host), SVC_OK);
  _tagSCR_CLASS* found = &hosts[1].scriptClass;
  EXPECT_EQ(PrvFindClass("DTBOBJ", &found), SCR_NO_CLASS);
  EXPECT_EQ(found, nullptr);
  ASSERT_EQ(PrvFindClass("dtbObj", &found), SVC_OK);
  EXPECT_EQ(found, &hosts[0].scriptClass);
  ASSERT_EQ(SeDeregisterClass(&hosts[0].scriptClass), SVC_OK);
  ASSERT_EQ(PrvFindClass("dtbObj", &found), SVC_OK);
  EXPECT_EQ(found, &hosts[1].scriptClass);
}

struct SessionCall {
  _tagSCR_CONTEXT* context;
  uint32_t command;
  void* data;
};
// The handler is a plain function pointer with no access to the fixture, so it leaves what it
// received in a global.
SessionCall g_session;

uint32_t RecordSession(_tagSCR_CONTEXT* context, uint32_t command, void* data) {
  g_session = {context, command, data};
  // The result depends on the command, so the 2502 expected below shows that the handler's own
  // return value comes back unchanged.
  return 2500 + command;
}

TEST_F(RegistryTest, ModuleCallGetsTheSlotsDataArea) {
  std::deque<HostModule>& hosts = ModuleHosts(3);
  for (uint32_t i = 0; i < hosts.size(); ++i) hosts[i].Set("mod" + std::to_string(i), "fn");
  hosts[2].module.sessionHandler = RecordSession;
  for (HostModule& host : hosts) ASSERT_EQ(Register(host), SVC_OK);
  _tagSCR_CONTEXT context{};
  // Clears what an earlier call may have left, so the checks cannot pass on old values.
  g_session = {};
  EXPECT_EQ(PrvCallModule(&context, 2, SCR_SESSION_END_OF_RUN), 2502u);
  EXPECT_EQ(g_session.context, &context);
  EXPECT_EQ(g_session.command, SCR_SESSION_END_OF_RUN);
  EXPECT_EQ(g_session.data, context.moduleData[2].bytes);
  // Three ways to reach no handler: slot 0 holds a module without one, slot 5 is in range but
  // empty, and 32 is one past the last slot.
  EXPECT_EQ(PrvCallModule(&context, 0, SCR_SESSION_FIRST_USE), SVC_NOT_HANDLED);
  EXPECT_EQ(PrvCallModule(&context, 5, SCR_SESSION_FIRST_USE), SCR_NO_MODULE);
  EXPECT_EQ(PrvCallModule(&context, 32, SCR_SESSION_FIRST_USE), SCR_NO_MODULE);
}

struct ClassCall {
  uint32_t command;
  _tagVariant first;
  _tagVariant second;
};
ClassCall g_class;

uint32_t RecordClass(_tagSCR_CONTEXT*, uint32_t command, _tagVariant* variants) {
  // Copies two variants, so the caller's array must hold at least that many.
  g_class = {command, variants[0], variants[1]};
  return 0;
}

TEST_F(RegistryTest, ClassCallPutsTheObjectFirst) {
  _tagSCR_CLASS cls{};
  // The class is never registered: the call finds its handler through the object's class pointer,
  // not by a lookup.
  cls.classHandler = RecordClass;
  _tagSCR_OBJECT object{1, 7, &cls};
  std::array<_tagVariant, 3> variants{};
  variants[0].type = SVC_VT_NUMBER;
  // The first variant is filled with junk to show that the call overwrites its type, reserved
  // field and value with the object pointer. Callers leave index 0 free and put their arguments
  // from index 1 on, where the 42 arrives unchanged.
  variants[0].reserved = 0xDEAD;
  variants[0].value.u64 = ~0ull;
  variants[1].type = SVC_VT_NUMBER;
  variants[1].value.u32 = 42;
  _tagSCR_CONTEXT context{};
  ASSERT_EQ(PrvCallClass(&context, &object, SCR_CLASS_GET_PROPERTY, variants.data()), SVC_OK);
  EXPECT_EQ(g_class.command, SCR_CLASS_GET_PROPERTY);
  EXPECT_EQ(g_class.first.type, SVC_VT_POINTER);
  EXPECT_EQ(g_class.first.reserved, 0u);
  EXPECT_EQ(g_class.first.value.pointer, &object);
  EXPECT_EQ(g_class.second.value.u32, 42u);
  EXPECT_EQ(PrvCallClass(&context, nullptr, SCR_CLASS_DESTRUCT, variants.data()), SCR_NO_OBJECT);
}

}  // namespace
