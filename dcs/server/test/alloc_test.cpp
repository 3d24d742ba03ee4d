// Tests of drive allocation over the request protocol against the catalog of this process:
// who may allocate, connect and ask, how references keep a drive allocated, and what a dead
// connection takes with it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "dcs/loader.h"
#include "dcs/status.h"
#include "dcs_fixture.h"
#include "dtb/status.h"

namespace {

using namespace dcs_fixture;

// What the tests assign to a login. The rights kept on a drive are compared with UserRights, the
// catalog's own result, and not with this constant.
constexpr uint32_t kRights = DTB_RIGHT_VISIBLE | DTB_RIGHT_MODIFY;
constexpr uint32_t kAnyRefusal = 0xFFFFFFFF;  // the catalog's own status for what it refuses

// user_ gets rights on the objects of drive1_ and drive2_, "A" and "D", while other_ gets none
// here. ada_ is therefore a ticket that may allocate, and bob_ one that the catalog accepts but
// that may not read the drive.
class AllocTest : public DcsTest {
 protected:
  void SetUp() override {
    DcsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartDcsWithDrives());
    Assign(user_, Object("A"), kRights);
    Assign(user_, Object("D"), kRights);
    ada_ = TicketOf(user_);
    bob_ = TicketOf(other_);
    // The drive's pin count at rest. Comparing with it later finds a pin that an allocation, a
    // refusal or a closed connection left behind.
    pins_ = PinCount(drive1_);
  }

  uint32_t pins_ = 0;

  _tagDTBTKT ada_{};
  _tagDTBTKT bob_{};
  const _tagDTBTKT none_{};
};

// Kind 1 allocates a drive, named by its catalog object. The second client carries the same valid
// ticket and is refused all the same, without a handle and without disturbing the owner.
TEST_F(AllocTest, ATicketWithRightsAllocatesAndASecondAllocationGets4000) {
  SVC_HANDLE b = Remote();
  const Allocation first = Allocate(b, 1, Object("A"), ada_);
  ASSERT_EQ(first.status, SVC_OK);
  EXPECT_EQ(first.length, 32u);
  EXPECT_EQ(first.handle, drive1_);
  EXPECT_EQ(Owner(drive1_), b);
  EXPECT_EQ(Rights(drive1_), UserRights(user_, Object("A")));

  SVC_HANDLE d = Remote();
  const Allocation second = Allocate(d, 1, Object("A"), ada_);
  EXPECT_EQ(second.status, DCS_STATUS_ALREADY_ALLOCATED);
  EXPECT_EQ(second.length, 32u);
  EXPECT_EQ(second.handle, 0u);
  EXPECT_EQ(Owner(drive1_), b);
}

// Kind 2 connects to a drive somebody has allocated already, and kind 3 asks whether it is
// allocated, with the answer in flag. Owner and connected client each hold a reference, and the
// drive stays allocated until both are gone.
TEST_F(AllocTest, AConnectionNeedsAnAllocatedDriveAndKeepsItAfterTheOwnerReleases) {
  SVC_HANDLE b = Remote();
  SVC_HANDLE d = Remote();
  EXPECT_EQ(Allocate(d, 2, Object("A"), ada_).status, SVC_NOT_HANDLED) << "nobody allocated it";
  ASSERT_EQ(Allocate(b, 1, Object("A"), ada_).status, SVC_OK);
  const Allocation connected = Allocate(d, 2, Object("A"), ada_);
  ASSERT_EQ(connected.status, SVC_OK);
  EXPECT_EQ(connected.handle, drive1_);
  const Allocation asked = Allocate(d, 3, Object("A"), ada_);
  EXPECT_EQ(asked.status, SVC_OK);
  EXPECT_EQ(asked.flag, 1u);
  {
    _tagDCSDEV* device = nullptr;
    ASSERT_EQ(Rel_DcsClsGetDEV(drive1_, &device), SVC_OK);
    uint32_t count = 0;
    EXPECT_EQ(DcsClsGetConnectedCount(device, b, &count), SVC_OK);
    EXPECT_EQ(count, 2u);
    count = 0;
    // The owner b may ask for the count, while d, which is only connected, gets SVC_BAD_ARGUMENT.
    // The count is written in both cases, which is why it is set back to 0 in between.
    EXPECT_EQ(DcsClsGetConnectedCount(device, d, &count), SVC_BAD_ARGUMENT) << "no kind-0 holder";
    EXPECT_EQ(count, 2u);
    // The pin taken for the count is given back before the releases below.
    SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&device));
  }

  // The release kind follows the way the reference was gained: 1 for the owner, 2 for a connected
  // client.
  const DcsReply released = ReleaseRequest(b, 1, drive1_);
  EXPECT_EQ(released.status, SVC_OK);
  EXPECT_EQ(released.length, 20u);
  EXPECT_EQ(IsAllocated(drive1_), 1u) << "kept for the connected client";
  EXPECT_EQ(ReleaseRequest(d, 2, drive1_).status, SVC_OK);
  EXPECT_EQ(IsAllocated(drive1_), 0u);
  EXPECT_EQ(Allocate(d, 3, Object("A"), ada_).flag, 0u);
  EXPECT_EQ(memdrive::Calls(DCS_CMD_RELEASE_UNIT), 1u) << "released once, with the last holder";
}

// Closing gives back all references of that connection, including those it gained by connecting to
// its own drive. In the last row the owner holds three, one from the allocation and two from
// connecting; all three go, and the other client's reference alone keeps the drive allocated.
TEST_F(AllocTest, AClosingConnectionTakesItsOwnReferencesAndNoOthers) {
  const struct {
    const char* what;
    bool otherConnected;  // a second client connects before the owner goes
    uint32_t allocatedAfter;
    int ownerConnects = 0;  // the owner also connects to its own drive, this often
  } cases[] = {{"alone", false, 0},
               {"with a connected client", true, 1},
               {"connected to itself", false, 0, 1},
               {"connected to itself twice, with a connected client", true, 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SVC_HANDLE owner = Remote();
    SVC_HANDLE other = Remote();
    ASSERT_EQ(Allocate(owner, 1, Object("A"), ada_).status, SVC_OK);
    if (c.otherConnected) {
      ASSERT_EQ(Allocate(other, 2, Object("A"), ada_).status, SVC_OK);
    }
    for (int again = 0; again < c.ownerConnects; ++again) {
      ASSERT_EQ(Allocate(owner, 2, Object("A"), ada_).status, SVC_OK);
    }
    Close(owner);
    EXPECT_EQ(IsAllocated(drive1_), c.allocatedAfter);
    // In the rows where this client did not connect, the drive is free before the close and must
    // still be free after it.
    Close(other);
    EXPECT_EQ(IsAllocated(drive1_), 0u) << "the last holder went";
    EXPECT_EQ(PinCount(drive1_), pins_);
  }
}

// A connection's references are kept apart by drive: the release names one handle and leaves the
// other drive allocated, and closing takes what is left.
TEST_F(AllocTest, AConnectionWithTwoDrivesReleasesOneAndClosingFreesTheOther) {
  SVC_HANDLE e = Remote();
  ASSERT_EQ(Allocate(e, 1, Object("A"), ada_).status, SVC_OK);
  ASSERT_EQ(Allocate(e, 1, Object("D"), ada_).status, SVC_OK);
  EXPECT_EQ(ReleaseRequest(e, 1, drive2_).status, SVC_OK);
  EXPECT_EQ(IsAllocated(drive2_), 0u);
  EXPECT_EQ(IsAllocated(drive1_), 1u);
  Close(e);
  EXPECT_EQ(IsAllocated(drive1_), 0u);
  EXPECT_EQ(IsAllocated(drive2_), 0u);
  EXPECT_EQ(PinCount(drive1_), pins_);
  EXPECT_EQ(PinCount(drive2_), pins_);
}

// A remote connection needs a ticket, while a local one without a ticket is let in with
// DCS_RIGHTS_WITHOUT_TICKET. A ticket that differs in a single bit is refused.
TEST_F(AllocTest, WhoMayAllocateAndWhatTheDriveKeeps) {
  _tagDTBTKT altered = ada_;
  altered.check2 ^= 1;
  const uint32_t adaRights = UserRights(user_, Object("A"));
  const struct {
    const char* what;
    bool local;
    const _tagDTBTKT& ticket;
    uint32_t status;
    uint32_t rights;  // kept on the drive when allocated
  } cases[] = {
      {"ticket with rights", false, ada_, SVC_OK, adaRights},
      {"no ticket, remote", false, none_, DTB_STATUS_NO_RIGHTS, 0},
      {"no ticket, local", true, none_, SVC_OK, DCS_RIGHTS_WITHOUT_TICKET},
      {"altered ticket", false, altered, DTB_STATUS_ACCOUNT_EXPIRED, 0},
      {"login that cannot read the drive", false, bob_, kAnyRefusal, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SVC_HANDLE client = c.local ? Local() : Remote();
    const Allocation made = Allocate(client, 1, Object("A"), c.ticket);
    // In the row marked kAnyRefusal the catalog chooses the status, so the test only demands that
    // it is not success.
    if (c.status == kAnyRefusal) {
      EXPECT_NE(made.status, SVC_OK);
    } else {
      EXPECT_EQ(made.status, c.status);
    }
    EXPECT_EQ(made.length, 32u);
    EXPECT_EQ(IsAllocated(drive1_), made.status == SVC_OK ? 1u : 0u);
    if (made.status == SVC_OK) {
      EXPECT_EQ(Rights(drive1_), c.rights);
      EXPECT_EQ(ReleaseRequest(client, 1, drive1_).status, SVC_OK);
    } else {
      EXPECT_EQ(made.handle, 0u);
      // The check of the ticket has to come before the drive is touched, so a refused client
      // causes no reservation.
      EXPECT_EQ(memdrive::Calls(DCS_CMD_RESERVE_UNIT), 0u) << "nothing reserved";
    }
    EXPECT_EQ(PinCount(drive1_), pins_);
    // The 0 expected from a refused row speaks of that row alone, so the drive's call counts must
    // not carry over from the row before.
    memdrive::ClearFaults();
  }
  // Checking a ticket opens a context at the catalog; it has to be closed again after refusals as
  // well as after successful allocations.
  EXPECT_EQ(TestCatalog::OpenContexts(), 0u);
}

// The connection's login is settled by the first ticket the catalog accepts, even if the request
// that carried it is then refused for lack of rights. Later tickets do not replace it.
TEST_F(AllocTest, TheConnectionKeepsTheLoginOfTheFirstAcceptedTicketOnly) {
  SVC_HANDLE client = Remote();
  _tagDTBTKT altered = ada_;
  altered.check1 ^= 1;
  _tagDTBTKT kept{};
  EXPECT_NE(Allocate(client, 1, Object("A"), altered).status, SVC_OK);
  EXPECT_EQ(SvcGetConnectionTicketLogin(client, &kept), SVC_NO_MORE) << "a refused ticket";
  // Accepted by the catalog, though the login may not read the drive.
  EXPECT_NE(Allocate(client, 3, Object("A"), bob_).status, SVC_OK);
  ASSERT_EQ(SvcGetConnectionTicketLogin(client, &kept), SVC_OK);
  EXPECT_EQ(kept.issuer, bob_.issuer);
  EXPECT_EQ(kept.connection, bob_.connection);
  // The request is judged by the ticket it carries: ada_ gets the drive although the connection
  // keeps the login of bob_.
  ASSERT_EQ(Allocate(client, 1, Object("A"), ada_).status, SVC_OK);
  ASSERT_EQ(SvcGetConnectionTicketLogin(client, &kept), SVC_OK);
  EXPECT_EQ(kept.connection, bob_.connection) << "the first stays";
}

TEST_F(AllocTest, AStoppingInstanceIsNotAllocated) {
  SVC_HANDLE client = Remote();
  {
    // The block ends this pin before the allocation, so the pin count compared with pins_ below
    // does not include the test's own.
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> record(drive1_);
    ASSERT_EQ(record.status(), SVC_OK);
    // Replaces the load state alone; the other bits of the state word stay as they were.
    record->stateWord.store((record->stateWord.load() & ~INSTANCE_LOAD_STATE_MASK) |
                            INSTANCE_STOPPING);
  }
  EXPECT_EQ(Allocate(client, 1, Object("A"), ada_).status, DCS_STATUS_ALREADY_ALLOCATED);
  EXPECT_EQ(IsAllocated(drive1_), 0u);
  EXPECT_EQ(PinCount(drive1_), pins_);
  // Puts the instance back to running, so that the fixture is torn down with the drive in the
  // state it was started in.
  PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> record(drive1_);
  ASSERT_EQ(record.status(), SVC_OK);
  record->stateWord.store((record->stateWord.load() & ~INSTANCE_LOAD_STATE_MASK) |
                          INSTANCE_RUNNING);
}

// A kind that is not known gives SVC_NOT_HANDLED, for an allocation as for a release. An object
// that no drive has gives SVC_NOT_FOUND.
TEST_F(AllocTest, KindsBeyondTheTablesAnswer3AndLengthsFollowTheFormat) {
  SVC_HANDLE client = Remote();
  const Allocation unknown = Allocate(client, 5, Object("A"), ada_);
  EXPECT_EQ(unknown.status, SVC_NOT_HANDLED);
  EXPECT_EQ(unknown.length, 32u);
  const Allocation missing = Allocate(client, 1, Object("C"), ada_);
  EXPECT_EQ(missing.status, SVC_NOT_FOUND) << "no drive has that object";
  EXPECT_EQ(missing.length, 32u);
  const Allocation zero = Allocate(client, 1, SVC_GUID{}, ada_);
  EXPECT_EQ(zero.status, SVC_NOT_FOUND);
  ASSERT_EQ(Allocate(client, 1, Object("A"), ada_).status, SVC_OK);
  const DcsReply kind4 = ReleaseRequest(client, 4, drive1_);
  EXPECT_EQ(kind4.status, SVC_NOT_HANDLED);
  EXPECT_EQ(kind4.length, 20u);
  // The client does hold this drive, but kind 3 releases loaders, so the request is refused and
  // the allocation stays.
  const DcsReply loaderKind = ReleaseRequest(client, 3, drive1_);
  EXPECT_EQ(loaderKind.status, SVC_BAD_ARGUMENT) << "a drive is no loader";
  EXPECT_EQ(IsAllocated(drive1_), 1u);
  const DcsReply dead = ReleaseRequest(client, 1, drive1_ + 1);
  EXPECT_NE(dead.status, SVC_OK);
  // The reply length depends on how a release fails: an unknown kind gets the short reply of 20
  // bytes, while a handle that cannot be found leaves the 76 bytes of the request.
  EXPECT_EQ(dead.length, 76u) << "a dead handle keeps the request's length";
}

// A release is checked against the references of the connection that sends it. The stranger has
// none, so it can neither end the owner's allocation with kind 1 nor give up a connection with
// kind 2.
TEST_F(AllocTest, AReleaseFromAConnectionWithoutAReferenceChangesNothing) {
  SVC_HANDLE owner = Remote();
  SVC_HANDLE stranger = Remote();
  ASSERT_EQ(Allocate(owner, 1, Object("A"), ada_).status, SVC_OK);
  for (uint32_t kind : {1u, 2u}) {
    SCOPED_TRACE(kind);
    const DcsReply refused = ReleaseRequest(stranger, kind, drive1_);
    EXPECT_EQ(refused.status, DTB_STATUS_NO_RIGHTS);
    EXPECT_EQ(refused.length, 76u);
    EXPECT_EQ(IsAllocated(drive1_), 1u);
    EXPECT_EQ(Owner(drive1_), owner);
  }
}

// Kind 4 allocates a loader and kind 3 releases it. The release kinds are not interchangeable:
// kind 1 on a loader is refused even for its holder.
TEST_F(AllocTest, ALoaderIsAllocatedOnceAndReleasedByItsHolderOrItsConnectionsEnd) {
  SVC_HANDLE loader = Instance("loader1");
  ASSERT_NE(loader, 0u);
  // The loader gets its catalog object here, the object by which the requests below name it.
  SetObjectId(loader, Object("B"));
  Assign(user_, Object("B"), kRights);
  const _tagDTBTKT ticket = TicketOf(user_);
  SVC_HANDLE first = Remote();
  SVC_HANDLE second = Remote();
  const Allocation made = Allocate(first, 4, Object("B"), ticket);
  ASSERT_EQ(made.status, SVC_OK);
  EXPECT_EQ(made.handle, loader);
  EXPECT_EQ(Allocate(second, 4, Object("B"), ticket).status, DCS_STATUS_ALREADY_ALLOCATED);
  EXPECT_EQ(ReleaseRequest(second, 3, loader).status, DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(ReleaseRequest(first, 1, loader).status, SVC_BAD_ARGUMENT) << "a loader is no drive";
  EXPECT_EQ(ReleaseRequest(first, 3, loader).status, SVC_OK);
  ASSERT_EQ(Allocate(second, 4, Object("B"), ticket).status, SVC_OK);
  Close(second);
  ASSERT_EQ(Allocate(first, 4, Object("B"), ticket).status, SVC_OK) << "free with its holder gone";
  // Kind 1 with a loader's object looks for a drive in that loader. This one has no drive
  // elements, hence SVC_NOT_FOUND; a loader that has elements but nothing bound answers
  // DCS_STATUS_NO_BOUND_DRIVE, as a later test shows.
  EXPECT_EQ(Allocate(first, 1, Object("B"), ticket).status, SVC_NOT_FOUND)
      << "a loader without drive elements";
}

// A virtual library makes its drives itself: a drive whose instance a loader of the controller
// made is allocated by its object like the controller's own, one of any other owner is not.
TEST_F(AllocTest, ADriveALoaderMadeIsAllocatedByItsObjectAndAnotherOwnersIsNot) {
  const SVC_HANDLE loader = Instance("loader1");
  ASSERT_NE(loader, 0u);
  SVC_HANDLE inLoader = 0;
  // The second argument names the owner of the new instance: the loader here, 0 for the stranger
  // below. Profile and class are the same for both.
  ASSERT_EQ(
      SvcAllocateAndStartInstance(profile_, loader, INSTANCE_ANY, "dcsmem", "drive3", &inLoader),
      SVC_OK);
  SVC_HANDLE stranger = 0;
  ASSERT_EQ(SvcAllocateAndStartInstance(profile_, 0, INSTANCE_ANY, "dcsmem", "drive4", &stranger),
            SVC_OK);
  SetObjectId(inLoader, Object("C"));
  SetObjectId(stranger, Object("A2"));
  Assign(user_, Object("C"), kRights);
  Assign(user_, Object("A2"), kRights);
  const _tagDTBTKT ticket = TicketOf(user_);
  const SVC_HANDLE b = Remote();
  const Allocation made = Allocate(b, 1, Object("C"), ticket);
  EXPECT_EQ(made.status, SVC_OK);
  EXPECT_EQ(made.handle, inLoader);
  // The stranger has its object and the login has its rights, so the owner of the instance is what
  // keeps it from being found.
  EXPECT_EQ(Allocate(b, 1, Object("A2"), ticket).status, SVC_NOT_FOUND);
  if (made.status == SVC_OK) {
    EXPECT_EQ(ReleaseRequest(b, 1, inLoader).status, SVC_OK);
  }
  EXPECT_EQ(SvcStopAndReleaseInstance(stranger), SVC_OK);
}

// The stop ends the allocation without a release request and while the owner's connection is still
// open: its handle is freed, and its pin and catalog context are given back.
TEST_F(AllocTest, StoppingAnAllocatedDriveEndsItsAllocation) {
  SVC_HANDLE owner = Remote();
  ASSERT_EQ(Allocate(owner, 1, Object("A"), ada_).status, SVC_OK);
  // Taken after the allocation and compared as a difference of one, so other allocation handles in
  // the process do not matter.
  const uint32_t allocationHandles = HandleCount(HANDLE_TYPE_DCS_ALLOC);
  ASSERT_EQ(SvcStopInstance(drive1_), SVC_OK);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_DCS_ALLOC), allocationHandles - 1);
  EXPECT_EQ(PinCount(drive1_), pins_);
  EXPECT_EQ(TestCatalog::OpenContexts(), 0u);
}

TEST_F(AllocTest, OfClientsAllocatingAtOnceExactlyOneHoldsTheDrive) {
  constexpr int kClients = 8;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<SVC_HANDLE> clients;
    // Local clients need no ticket, so the threads compete for the drive without a catalog login
    // among them.
    for (int i = 0; i < kClients; ++i) clients.push_back(Local());
    // The vector has its full size before the first thread starts and each thread writes its own
    // element, so no lock is needed. 0xDEAD is neither of the two statuses accepted below, so a
    // result that was not written shows up.
    std::vector<uint32_t> statuses(kClients, 0xDEAD);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back(
          [&, i] { statuses[i] = Allocate(clients[i], 1, Object("A"), none_).status; });
    }
    for (std::thread& thread : threads) thread.join();
    int winners = 0;
    for (int i = 0; i < kClients; ++i) {
      if (statuses[i] == SVC_OK) {
        ++winners;
        // A success must also be recorded on the drive. If two clients were told they had won, at
        // least one would fail this check.
        EXPECT_EQ(Owner(drive1_), clients[i]);
      } else {
        EXPECT_EQ(statuses[i], DCS_STATUS_ALREADY_ALLOCATED);
      }
    }
    EXPECT_EQ(winners, 1);
    // Closing the clients ends the winner's allocation too, so the next round starts with a free
    // drive.
    for (SVC_HANDLE client : clients) Close(client);
    EXPECT_EQ(IsAllocated(drive1_), 0u);
    EXPECT_EQ(PinCount(drive1_), pins_);
  }
}

// Publishing compares the format with the word already registered and marks the instance as
// updated only when they differ. From 0 to 2 marks it, 2 again does not, 3 does; the first step,
// 0, equals the starting value and is not marked either.
TEST_F(AllocTest, TheDrivesPhysicalFormatIsPublishedOnceForEachChange) {
  _tagDCSDEV* device = nullptr;
  ASSERT_EQ(Rel_DcsClsGetDEV(drive1_, &device), SVC_OK);
  // Reads the mark and takes it away, so each step sees what its own publishing did.
  const auto pending = [&] {
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> record(drive1_);
    const bool set = (record->stateWord.load() & INSTANCE_FLAG_UPDATE_PENDING) != 0;
    record->stateWord.fetch_and(~INSTANCE_FLAG_UPDATE_PENDING);
    return set;
  };
  // A mark left from before the first step is taken away here; otherwise step 0 would seem to have
  // published something.
  SUP_IGNORE_STATUS(pending());
  uint32_t word = 0xDEAD;
  const struct {
    uint32_t format;
    bool published;
  } steps[] = {{0, false}, {2, true}, {2, false}, {3, true}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.format);
    // The format is changed and published under the same device lock, so what is registered
    // belongs to that change.
    PrvDcsLockDevice(&device->common);
    device->media.physicalFormat = step.format;
    PrvDcsPublishPhysicalFormat(device);
    PrvDcsUnlockDevice(&device->common);
    EXPECT_EQ(pending(), step.published);
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> record(drive1_);
    // The registered word must equal the format in the unmarked steps as well.
    ASSERT_EQ(SvcGetRegistrationInfo(record.get(), DCS_REGISTRATION_PHYSICAL_FORMAT, &word),
              SVC_OK);
    EXPECT_EQ(word, step.format);
  }
  SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&device));
}

// The memory loader with both memory drives bound at its elements 0 and 1, its inventory done.
class LoaderAllocTest : public AllocTest {
 protected:
  void SetUp() override {
    AllocTest::SetUp();
    if (HasFatalFailure()) return;
    loader_ = Instance("loader1");
    ASSERT_NE(loader_, 0u);
    SetObjectId(loader_, Object("B"));
    Assign(user_, Object("B"), kRights);
    ticket_ = TicketOf(user_);
    // The loader's record is given two drive elements and a finished inventory before the drives
    // are bound to those elements.
    WithLoader([](_tagDCSLDR* loader) {
      loader->elementCounts[DCS_GEOMETRY_DRIVES] = 2;
      loader->initState = DCS_INIT_STATE_DONE;
    });
    Bind(drive1_, 0);
    Bind(drive2_, 1);
  }

  void TearDown() override {
    // If SetUp ended before the loader was found, no drive was bound and there is nothing to undo.
    if (loader_ != 0) {
      for (SVC_HANDLE drive : {drive1_, drive2_}) Unbind(drive);
    }
    AllocTest::TearDown();
  }

  // Pins and locks the loader's record around change. If the pin fails, change does not run, and a
  // caller such as LoaderAllocated returns its 0xDEAD, which no test expects.
  template <typename Change>
  void WithLoader(Change change) {
    _tagDCSLDR* loader = nullptr;
    ASSERT_EQ(Rel_DcsClsGetLDR(loader_, &loader), SVC_OK);
    PrvDcsLockDevice(&loader->common);
    change(loader);
    PrvDcsUnlockDevice(&loader->common);
    SUP_IGNORE_STATUS(Rel_DcsClsPutLDR(&loader));
  }

  // What the loader's binding does; the memory drives take no bind command of their own.
  void Bind(SVC_HANDLE drive, uint32_t element) {
    _tagDCSDEV* device = nullptr;
    ASSERT_EQ(Rel_DcsClsGetDEV(drive, &device), SVC_OK);
    // Loader and element are stored before the flag, so a reader that sees boundToLoader as 1
    // finds them in place. Unbind goes the other way round and takes the flag down first.
    std::atomic_ref<SVC_HANDLE>(device->loader).store(loader_);
    device->loaderElement = element;
    std::atomic_ref<uint32_t>(device->boundToLoader).store(1);
    SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&device));
    // The loader's side of the binding: the handle under its element number, and the count of
    // bound drives. The drive's pin has been given back by now.
    WithLoader([&](_tagDCSLDR* loader) {
      loader->driveHandles[element] = drive;
      ++loader->boundDrives;
    });
  }

  // Undoes the drive's side only; the loader keeps its handle and its count. A drive that cannot
  // be pinned is passed over without a failure, since TearDown also comes here after a test that
  // went wrong.
  void Unbind(SVC_HANDLE drive) {
    _tagDCSDEV* device = nullptr;
    if (Rel_DcsClsGetDEV(drive, &device) != SVC_OK) return;
    std::atomic_ref<uint32_t>(device->boundToLoader).store(0);
    std::atomic_ref<SVC_HANDLE>(device->loader).store(0);
    SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&device));
  }

  // The loader counts its allocated drives whether a client named the drive's own object or the
  // loader's.
  uint32_t DriveAllocations() {
    uint32_t count = 0xDEAD;
    EXPECT_EQ(DcsClsGetLoaderAllocCountByHandle(loader_, &count), SVC_OK);
    return count;
  }

  uint32_t LoaderAllocated() {
    uint32_t allocated = 0xDEAD;
    WithLoader([&](_tagDCSLDR* loader) { allocated = loader->allocated; });
    return allocated;
  }

  // Sends a kind 1 allocation that can carry a reservation key; with 0 it counts as having none.
  Allocation AllocateWithKey(SVC_HANDLE connection, const SVC_GUID& object, uint32_t key) {
    const DcsReply reply =
        Send(connection, DCS_REQUEST_ALLOCATE, AllocateBody(1, object, ticket_, 0, key));
    Allocation result{reply.status, reply.length, 0, 0};
    // The handle takes eight bytes from offset 20, so it is read only from a packet long enough to
    // hold it.
    if (reply.packet.size() >= 32) result.handle = bytes::GetU64(reply.packet.data() + 20);
    return result;
  }

  // A stopping loader instance, as the kernel marks it, or a running one again.
  void SetLoaderState(uint32_t state) {
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> record(loader_);
    ASSERT_EQ(record.status(), SVC_OK);
    record->stateWord.store((record->stateWord.load() & ~INSTANCE_LOAD_STATE_MASK) | state);
  }

  SVC_HANDLE loader_ = 0;
  _tagDTBTKT ticket_{};
};

// Kind 1 with the loader's object goes through the bound drives in the order of their elements and
// takes the first free one. With drive1_ at element 0 and drive2_ at element 1, the first two
// clients get them in that order and the third is refused.
TEST_F(LoaderAllocTest, KindOneOnALoaderTakesItsFirstFreeDrive) {
  SVC_HANDLE first = Remote();
  SVC_HANDLE second = Remote();
  SVC_HANDLE third = Remote();
  const Allocation one = Allocate(first, 1, Object("B"), ticket_);
  ASSERT_EQ(one.status, SVC_OK);
  EXPECT_EQ(one.handle, drive1_);
  EXPECT_EQ(Owner(drive1_), first);
  const Allocation two = Allocate(second, 1, Object("B"), ticket_);
  ASSERT_EQ(two.status, SVC_OK);
  EXPECT_EQ(two.handle, drive2_) << "the drive at element 0 is taken";
  EXPECT_EQ(DriveAllocations(), 2u);
  const Allocation none = Allocate(third, 1, Object("B"), ticket_);
  EXPECT_EQ(none.status, DCS_STATUS_ALREADY_ALLOCATED) << "the last drive's status";
  EXPECT_EQ(none.handle, 0u);
  EXPECT_EQ(DriveAllocations(), 2u);

  ASSERT_EQ(ReleaseRequest(first, 1, drive1_).status, SVC_OK);
  EXPECT_EQ(DriveAllocations(), 1u);
  const Allocation freed = Allocate(third, 1, Object("B"), ticket_);
  ASSERT_EQ(freed.status, SVC_OK);
  // The search starts at element 0 again, so the drive released by the first client is the one
  // handed out.
  EXPECT_EQ(freed.handle, drive1_);
  EXPECT_EQ(Owner(drive1_), third);
  EXPECT_EQ(LoaderAllocated(), 0u) << "a drive allocation does not hold the loader";
}

TEST_F(LoaderAllocTest, ALoaderWithoutBoundDrivesHasNoneToGive) {
  Unbind(drive1_);
  Unbind(drive2_);
  // Unbind leaves the loader's side alone, so its handles and its count are emptied here.
  WithLoader([](_tagDCSLDR* loader) {
    loader->driveHandles[0] = 0;
    loader->driveHandles[1] = 0;
    loader->boundDrives = 0;
  });
  // With no drive to try there is no drive's status to pass on, so the loader has an answer of its
  // own, distinct from DCS_STATUS_ALREADY_ALLOCATED.
  EXPECT_EQ(Allocate(Remote(), 1, Object("B"), ticket_).status, DCS_STATUS_NO_BOUND_DRIVE);
  EXPECT_EQ(IsAllocated(drive1_), 0u);
}

// The loader waits 15 s for its drives, however often its reference event wakes it: wakes
// posted beforehand do not shorten the wait. The clients are in-process and without a ticket,
// so the two threads share no catalog login.
TEST_F(LoaderAllocTest, AnAllocatedDriveKeepsItsLoaderFromBeingAllocated) {
  SVC_HANDLE user = Local();
  SVC_HANDLE changer = Local();
  ASSERT_EQ(Allocate(user, 1, Object("A"), none_).status, SVC_OK);
  SVC_HANDLE event = 0;
  WithLoader([&](_tagDCSLDR* loader) { event = loader->common.referenceEvent; });
  // Fifteen wakes would use up the wait at once if it were counted in rounds of one second instead
  // of being measured by the clock.
  for (int wake = 0; wake < 15; ++wake) ASSERT_EQ(SvcSignalEvent(event), SVC_OK);
  const uint32_t loaderPins = PinCount(loader_);
  const auto start = std::chrono::steady_clock::now();
  const Allocation refused = Allocate(changer, 4, Object("B"), none_);
  // 100 ms less than the full 15 s, which leaves room for a timer that ends slightly early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(14900));
  EXPECT_EQ(refused.status, DCS_STATUS_ALREADY_ALLOCATED);
  EXPECT_EQ(refused.handle, 0u);
  EXPECT_EQ(LoaderAllocated(), 0u);
  // The refused request must have left neither a pin on the loader nor, as the next check shows, a
  // reference for the client.
  EXPECT_EQ(PinCount(loader_), loaderPins);
  EXPECT_EQ(ReleaseRequest(changer, 3, loader_).status, DTB_STATUS_NO_RIGHTS) << "holds nothing";

  // A drive released while the loader allocation waits lets it through.
  Allocation waited{};
  // It is not settled whether the release comes before or during the wait. If it comes first, the
  // loader is free at once; if not, the release has to wake the waiter. Both end in SVC_OK, and
  // the result is read after the join.
  std::thread waiter([&] { waited = Allocate(changer, 4, Object("B"), none_); });
  const uint32_t released = ReleaseRequest(user, 1, drive1_).status;
  waiter.join();
  EXPECT_EQ(released, SVC_OK);
  ASSERT_EQ(waited.status, SVC_OK);
  EXPECT_EQ(waited.handle, loader_);
  EXPECT_EQ(LoaderAllocated(), 1u);
  EXPECT_EQ(DriveAllocations(), 0u);
}

// While the loader is held, a drive in it is refused to a client without a key, whether named by
// its own object or through the loader. The holder gets drive1_ with key 7, and the loader stays
// held.
TEST_F(LoaderAllocTest, ADriveOfAHeldLoaderNeedsAReservationKey) {
  SVC_HANDLE holder = Remote();
  SVC_HANDLE other = Remote();
  ASSERT_EQ(Allocate(holder, 4, Object("B"), ticket_).status, SVC_OK);
  const Allocation unkeyed = AllocateWithKey(other, Object("A"), 0);
  EXPECT_EQ(unkeyed.status, DCS_STATUS_ALREADY_ALLOCATED);
  EXPECT_EQ(unkeyed.handle, 0u);
  EXPECT_EQ(IsAllocated(drive1_), 0u);
  EXPECT_EQ(DriveAllocations(), 0u);
  EXPECT_EQ(PinCount(drive1_), pins_);
  // The drive is reserved before the loader turns the request down, so the reservation has to be
  // taken back. Equal counts show that, however often it was tried.
  EXPECT_EQ(memdrive::Calls(DCS_CMD_RESERVE_UNIT), memdrive::Calls(DCS_CMD_RELEASE_UNIT))
      << "the reservation is undone";
  EXPECT_EQ(AllocateWithKey(other, Object("B"), 0).status, DCS_STATUS_ALREADY_ALLOCATED)
      << "through the loader: the last drive's status";
  EXPECT_EQ(IsAllocated(drive2_), 0u);

  const Allocation keyed = AllocateWithKey(holder, Object("A"), 7);
  ASSERT_EQ(keyed.status, SVC_OK);
  EXPECT_EQ(keyed.handle, drive1_);
  EXPECT_EQ(DriveAllocations(), 1u);
  EXPECT_EQ(LoaderAllocated(), 1u);
}

// The loader's state decides for the drives bound to it, with SVC_NOT_HANDLED; a drive that is
// stopping itself gives DCS_STATUS_ALREADY_ALLOCATED instead.
TEST_F(LoaderAllocTest, ADriveOfAStoppingLoaderIsNotAllocated) {
  SVC_HANDLE client = Remote();
  ASSERT_NO_FATAL_FAILURE(SetLoaderState(INSTANCE_STOPPING));
  const Allocation refused = Allocate(client, 1, Object("A"), ticket_);
  // The loader is put back to running before the results are checked, so the pins and counts below
  // are read in the normal state.
  ASSERT_NO_FATAL_FAILURE(SetLoaderState(INSTANCE_RUNNING));
  EXPECT_EQ(refused.status, SVC_NOT_HANDLED);
  EXPECT_EQ(refused.handle, 0u);
  EXPECT_EQ(IsAllocated(drive1_), 0u);
  EXPECT_EQ(DriveAllocations(), 0u) << "nothing counted on the loader";
  EXPECT_EQ(PinCount(drive1_), pins_);
  // The same request succeeds now, so the refusal left nothing behind that would block the drive.
  EXPECT_EQ(Allocate(client, 1, Object("A"), ticket_).status, SVC_OK) << "running again";
  EXPECT_EQ(DriveAllocations(), 1u);
}

}  // namespace
