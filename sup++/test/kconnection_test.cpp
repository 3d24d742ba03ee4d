// Tests of class-layer connections: which holders release their connection, the ways of
// opening one (in-process, by node text over loopback, beside an existing one), the request
// cycle with a command tied to a scope, and service drivers handed the connection a request
// came in on.
#include "sup++/kconnection.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "blocked_thread.h"
#include "conn_int.h"
#include "kconnection_fixture.h"
#include "sup/socket.h"

namespace {

using namespace kconnection_fixture;
using kbase_fixture::Raised;
using kbase_fixture::RaisedBy;

// One record exchange with the test service; the reply's value.
uint32_t Exchange(KB::KConnection const& connection, uint32_t value) {
  // The command holds the connection's request lock until this function returns. Being declared
  // first, it is destroyed last, after both buffers.
  KB::KScopeCommand command(connection, kTestService, kCommandRecord);
  KB::KCommandBuffer<RecordRequest> request(connection);
  request.Resize(sizeof(RecordRequest));
  bytes::PutU32(request->value, value);
  command.SubmitRequest();
  // Built after SubmitRequest: request and reply are views of the same connection, and only now
  // does it hold the reply.
  KB::KCommandBuffer<RecordReply> reply(connection);
  EXPECT_EQ(reply.Size(), sizeof(RecordReply));
  EXPECT_EQ(bytes::GetU32(reply->mark), kReplyMark);
  return bytes::GetU32(reply->value);
}

// Allocates a command on another thread: true when it got the connection's request lock
// within the bound (and gave it back).
bool CommandCanBeAllocated(SVC_HANDLE connection) {
  // std::launch::async forces a thread of its own. A deferred call would not start, and wait_for
  // would return at once without having tried anything.
  auto attempt = std::async(std::launch::async, [connection] {
    uint32_t status = SvcAllocateCommand(connection, kTestService, kCommandRecord, 0, nullptr);
    // Given back on the thread that took it, so a successful probe leaves the connection free.
    if (status == SVC_OK) SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
    return status;
  });
  if (attempt.wait_for(kWait) != std::future_status::ready) {
    // Let the waiting thread in, so that the test can end.
    SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
    // The destructor of a future from std::async waits for its thread, so returning without
    // unblocking that thread first would hang the test.
    attempt.wait();
    return false;
  }
  return attempt.get() == SVC_OK;
}

class KConnectionTest : public LocalNodeTest {};

// How the object under test comes to hold a connection, given an opener that owns one.
struct Holding {
  // Held by pointer so that the test decides when the object is destroyed.
  std::unique_ptr<KB::KConnection> probe;
  // A plain handle value, still usable for watching the connection after the probe is gone.
  SVC_HANDLE watched;
};

struct OwnershipCase {
  const char* name;
  // The cases below are lambdas without captures, which convert to this plain function pointer.
  Holding (*make)(KB::KConnection const& opener);
  bool destructionCloses;
};

const OwnershipCase kOwnershipCases[] = {
    {"opened by the object",
     [](KB::KConnection const&) {
       auto probe = std::make_unique<KB::KConnection>();
       probe->Allocate("probe", 0);
       // Read before the pointer is moved into the result, as `probe` is null afterwards.
       SVC_HANDLE watched = *probe;
       return Holding{std::move(probe), watched};
     },
     true},
    {"copied from the opener",
     [](KB::KConnection const& opener) {
       return Holding{std::make_unique<KB::KConnection>(opener), opener};
     },
     false},
    {"built from the handle",
     [](KB::KConnection const& opener) {
       // Converted to a plain handle first, so the constructor that takes a handle is used and not
       // the copy constructor.
       SVC_HANDLE handle = opener;
       return Holding{std::make_unique<KB::KConnection>(handle), handle};
     },
     false},
    {"assigned the opener",
     [](KB::KConnection const& opener) {
       auto probe = std::make_unique<KB::KConnection>();
       *probe = opener;
       return Holding{std::move(probe), opener};
     },
     false},
    {"opened, then assigned itself",
     [](KB::KConnection const&) {
       auto probe = std::make_unique<KB::KConnection>();
       probe->Allocate("probe", 0);
       // Source and target are the same object; letting go of the held connection first would
       // leave nothing to take over.
       KB::KConnection& self = *probe;
       *probe = self;
       // Read after the self-assignment: had the handle been lost, it would be 0 here and stop the
       // test at its first check.
       SVC_HANDLE watched = *probe;
       return Holding{std::move(probe), watched};
     },
     true},
};

TEST_F(KConnectionTest, OnlyTheObjectThatOpenedAConnectionClosesIt) {
  for (const OwnershipCase& c : kOwnershipCases) {
    SCOPED_TRACE(c.name);
    // Each case opens its own connection, so a wrong release in one case cannot disturb the next.
    KB::KConnection opener;
    opener.Allocate("opener", 0);
    Holding holding = c.make(opener);
    ASSERT_NE(holding.watched, 0u);
    // Set up while the connection is still open, since the release it waits for follows the
    // destruction below.
    ReleaseWatch watch(holding.watched);
    ASSERT_TRUE(Answers(holding.watched));
    holding.probe.reset();
    if (c.destructionCloses) {
      EXPECT_TRUE(watch.Released());
      continue;
    }
    // The release is asynchronous; a wrongful one would refuse these exchanges.
    EXPECT_TRUE(Answers(holding.watched));
    // The temporary built from the handle is destroyed at the end of this statement; being a
    // borrower, it must not close the connection either.
    EXPECT_EQ(Exchange(KB::KConnection(holding.watched), 5), 6u);
    EXPECT_TRUE(watch.StillOpen());
  }
}

TEST_F(KConnectionTest, AnOwnerAssignedAnotherReleasesItsOwnAndThenBorrows) {
  KB::KConnection opener;
  opener.Allocate("opener", 0);
  ReleaseWatch openerWatch(opener);
  {
    KB::KConnection owner;
    owner.Allocate("owner", 0);
    SVC_HANDLE own = owner;
    ReleaseWatch ownWatch(own);
    // The owner's own connection is let go and the opener's handle taken over without ownership.
    // When `owner` leaves its scope below, the opener's connection therefore has to stay open.
    owner = opener;
    EXPECT_TRUE(ownWatch.Released());
    EXPECT_EQ(static_cast<unsigned long long>(owner), static_cast<unsigned long long>(opener));
  }
  EXPECT_TRUE(Answers(opener));
  EXPECT_TRUE(openerWatch.StillOpen());
}

TEST_F(KConnectionTest, AllocateOnABorrowerOpensANewConnectionAndLeavesTheBorrowedOne) {
  KB::KConnection borrower(connection_);
  ReleaseWatch watch(connection_);
  borrower.Allocate("second", 0);
  SVC_HANDLE second = borrower;
  EXPECT_NE(second, connection_);
  EXPECT_TRUE(Answers(second));
  EXPECT_TRUE(Answers(connection_));
  EXPECT_TRUE(watch.StillOpen());
  // Now it owns the new one.
  ReleaseWatch secondWatch(second);
  // Allocate turned the borrower into an owner, so Release now closes the second connection and
  // sets the handle to 0.
  borrower.Release();
  EXPECT_EQ(static_cast<unsigned long long>(borrower), 0u);
  EXPECT_TRUE(secondWatch.Released());
}

TEST_F(KConnectionTest, AllocateBesideAnExistingConnectionReachesTheSamePeer) {
  KB::KConnection beside;
  beside.Allocate(connection_, "beside", 0);
  ASSERT_NE(static_cast<unsigned long long>(beside), 0u);
  EXPECT_NE(static_cast<unsigned long long>(beside), connection_);
  _tagSYSADR first{};
  _tagSYSADR second{};
  ASSERT_EQ(SvcGetConnectionAddress(connection_, &first), SVC_OK);
  ASSERT_EQ(SvcGetConnectionAddress(beside, &second), SVC_OK);
  // A result of 0 means equal: two different connections lead to one address.
  EXPECT_EQ(SvcCompareAddress(&first, &second, 1), 0);
  EXPECT_EQ(Exchange(beside, 1), 2u);

  // A handle that names no connection is the pin's failure; the object keeps what it held.
  SVC_HANDLE held = beside;
  Raised raised = RaisedBy([&] { beside.Allocate(connection_ + 0x100, "none", 0); });
  EXPECT_NE(raised.code, 0u);
  EXPECT_EQ(raised.mask, uint32_t{KB::TRACE_SUP_EXC});
  // The failed Allocate keeps the earlier handle, and the connection behind it still answers.
  EXPECT_EQ(static_cast<unsigned long long>(beside), held);
  EXPECT_TRUE(Answers(held));
}

struct CycleCase {
  const char* name;
  unsigned int command;
  unsigned int raised;  // 0: the reply's value is the request's plus one
};

TEST_F(KConnectionTest, TheRequestCycleRaisesTheRepliesStatusAndAlwaysGivesTheCommandBack) {
  const CycleCase cases[] = {
      {"served", kCommandRecord, 0},
      {"the handler raises", kCommandRaise, SVC_DISK_SPACE_LOW},
      {"no such command", 9, SVC_NOT_HANDLED},
  };
  KB::KConnection connection(connection_);
  for (const CycleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Raised raised = RaisedBy([&] {
      // Declared inside the lambda, so that a throw from SubmitRequest unwinds through its
      // destructor, which has to give the command back.
      KB::KScopeCommand command(connection, kTestService, c.command);
      KB::KCommandBuffer<RecordRequest> request(connection);
      request.Resize(sizeof(RecordRequest));
      bytes::PutU32(request->value, 70);
      command.SubmitRequest();
      EXPECT_EQ(bytes::GetU32(KB::KCommandBuffer<RecordReply>(connection)->value), 71u);
    });
    EXPECT_EQ(raised.code, c.raised);
    if (c.raised != 0) {
      EXPECT_EQ(raised.mask, uint32_t{KB::TRACE_SUP_EXC});
      // The error must come from submitting; the reply is not looked at after a failure.
      EXPECT_EQ(raised.function, "SubmitRequest");
    }
    // Tried from another thread, which would have to wait if the scope had kept the request lock.
    EXPECT_TRUE(CommandCanBeAllocated(connection_));
  }
  EXPECT_TRUE(Answers(connection_));
}

TEST_F(KConnectionTest, AScopeCommandHoldsTheConnectionUntilItIsReleased) {
  KB::KConnection connection(connection_);
  // Held by pointer so that Release and destruction are two separate steps.
  auto command = std::make_unique<KB::KScopeCommand>(connection, kTestService, kCommandRecord);
  // Another thread's command waits for this one.
  blocked_thread::Call waiting([this] {
    uint32_t status = SvcAllocateCommand(connection_, kTestService, kCommandRecord, 0, nullptr);
    if (status == SVC_OK) SUP_IGNORE_STATUS(SvcReleaseCommand(connection_));
    return status;
  });
  // Wait until the other thread is really blocked; otherwise the check that it has not ended could
  // pass before it has tried.
  EXPECT_TRUE(waiting.WaitUntilBlocked());
  EXPECT_FALSE(waiting.Ended()) << "the second command did not wait";
  command->Release();
  EXPECT_EQ(waiting.Result(), SVC_OK);
  // Released once: the destructor gives back nothing more.
  command.reset();
  // A further exchange shows that the lock is in order after both the release and the destruction.
  EXPECT_EQ(Exchange(connection, 10), 11u);
}

TEST_F(KConnectionTest, AScopeCommandThatCannotBeAllocatedGivesNothingBack) {
  KB::KConnection none;
  // The kernel is asked directly with handle 0, so the test compares against its answer and fixes
  // no code of its own.
  uint32_t expected = SvcAllocateCommand(0, kTestService, kCommandRecord, 0, nullptr);
  ASSERT_NE(expected, SVC_OK);
  Raised raised = RaisedBy([&] { KB::KScopeCommand command(none, kTestService, kCommandRecord); });
  EXPECT_EQ(raised.code, expected);
  EXPECT_EQ(raised.mask, uint32_t{KB::TRACE_SUP_EXC});
  // The constructor itself raises. The object is never complete, so its destructor does not run
  // and cannot release a command that was not obtained.
  EXPECT_EQ(raised.function, "AllocateCommand");
}

TEST_F(KConnectionTest, AServiceDriverIsHandedABorrowedConnection) {
  KB::KConnection connection(connection_);
  // 0xFFFFFFFE is the largest value whose successor still fits into 32 bits. The repeated
  // exchanges also show that an earlier request left the connection open.
  for (uint32_t value : {0u, 41u, 0xFFFFFFFEu}) EXPECT_EQ(Exchange(connection, value), value + 1);
  // The connection the dispatch was handed is still open.
  EXPECT_TRUE(Answers(connection_));
}

// ---- Over loopback, against a server thread of this process ----

class KConnectionLoopbackTest : public LocalNodeTest {
 protected:
  // Set in the constructor because GoogleTest calls SetUp only after it, and the base class's
  // SetUp runs first there.
  KConnectionLoopbackTest() { local_ = false; }

  void SetUp() override {
    LocalNodeTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(PrvInitConnections(), SVC_OK);
    // Set only after a successful start, so TearDown does not stop connections that were never
    // started. GoogleTest runs TearDown even when an assertion ended SetUp early.
    connectionsStarted_ = true;
    for (Listener& listener : listeners_) {
      ASSERT_EQ(SvcAllocateSocket(SYSSOCK_STREAM, SYSSOCK_PROTOCOL_TCP, &listener.socket), SVC_OK);
      // Port 0 lets the system choose a free port; the address read back below tells which one it
      // was.
      ASSERT_EQ(SvcBindSocket(&listener.socket, "127.0.0.1", 0), SVC_OK);
      ASSERT_EQ(SvcListen(&listener.socket, 4), SVC_OK);
      ASSERT_EQ(OsdGetLocalSocketAddress(&listener.socket, &listener.address), SVC_OK);
    }
    // The first listener stands at the node's port.
    PRV_SOCKET_SETTINGS settings{};
    // The present settings are read first, so that just the port and the connect timeout change.
    PrvGetSocketSettings(&settings);
    settings.port = listeners_[0].address.port;
    settings.timeoutConnect = 5000;
    PrvSetSocketSettings(&settings);
  }

  void TearDown() override {
    // The status is ignored because a socket may not have been allocated if SetUp stopped early.
    // The order here reverses the start: sockets, connections, then the base fixture.
    for (Listener& listener : listeners_) SUP_IGNORE_STATUS(SvcReleaseSocket(&listener.socket));
    if (connectionsStarted_) PrvDeinitConnections();
    LocalNodeTest::TearDown();
  }

  struct Listener {
    _tagSYSSOCK socket{};
    _tagSYSADR address{};
  };

  // Accepts one connection on the listener and hands it to a server thread.
  std::future<uint32_t> Serve(Listener& listener) {
    // SvcAccept waits for a peer, so it needs its own thread while the test opens the client side.
    // The listener is captured by reference; it is a fixture member and outlives the future held
    // by the test.
    return std::async(std::launch::async, [&listener] {
      _tagSYSSOCK accepted{};
      _tagSYSADR peer{};
      uint32_t status = SvcAccept(&listener.socket, &accepted, &peer);
      if (status != SVC_OK) return status;
      return PrvServeAcceptedConnection(&accepted, &peer, "Sup: Socket Listen", 65536);
    });
  }

  // A loopback port nothing listens on.
  uint32_t ClosedPort() {
    _tagSYSSOCK socket{};
    _tagSYSADR address{};
    EXPECT_EQ(SvcAllocateSocket(SYSSOCK_STREAM, SYSSOCK_PROTOCOL_TCP, &socket), SVC_OK);
    EXPECT_EQ(SvcBindSocket(&socket, "127.0.0.1", 0), SVC_OK);
    EXPECT_EQ(OsdGetLocalSocketAddress(&socket, &address), SVC_OK);
    // The system assigned the port at the bind. Releasing the socket leaves that number without a
    // listener, so connecting to it is refused.
    SUP_IGNORE_STATUS(SvcReleaseSocket(&socket));
    return address.port;
  }

  Listener listeners_[2];
  bool connectionsStarted_ = false;
};

TEST_F(KConnectionLoopbackTest, ANodeTextReachesItsPortOrTheNodesPort) {
  const struct {
    std::string node;
    size_t listener;
  } cases[] = {
      {"127.0.0.1", 0},
      {"127.0.0.1:" + std::to_string(listeners_[1].address.port), 1},
      {"localhost:" + std::to_string(listeners_[1].address.port), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    // The accept is started first, because the constructor on the next line occupies this thread
    // until the connection is open.
    std::future<uint32_t> served = Serve(listeners_[c.listener]);
    KB::KConnection connection(c.node.c_str(), "kconnection loopback", 0);
    // A bounded wait comes before get(), which would otherwise block without limit.
    ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
    ASSERT_EQ(served.get(), SVC_OK);
    _tagSYSADR peer{};
    ASSERT_EQ(SvcGetConnectionAddress(connection, &peer), SVC_OK);
    // The peer's port identifies the listener reached: text without a port has to lead to the port
    // from the settings, the first listener's.
    EXPECT_EQ(peer.port, listeners_[c.listener].address.port);
    uint32_t flags = 0;
    ASSERT_EQ(SvcGetConnectionFlags(connection, &flags), SVC_OK);
    EXPECT_EQ(flags & SVC_CONNECTION_LOCAL, 0u);
    EXPECT_EQ(Exchange(connection, 1000), 1001u);
    Raised raised = RaisedBy([&] {
      KB::KScopeCommand command(connection, kTestService, kCommandRaise);
      command.SubmitRequest();
    });
    EXPECT_EQ(raised.code, uint32_t{SVC_DISK_SPACE_LOW});
    // The error raised by the handler ended just that request; the connection carries another
    // exchange.
    EXPECT_EQ(Exchange(connection, 7), 8u);
  }
}

TEST_F(KConnectionLoopbackTest, AFailedOpenLeavesNoConnection) {
  std::future<uint32_t> served = Serve(listeners_[0]);
  KB::KConnection connection("127.0.0.1", "first", 0);
  ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(served.get(), SVC_OK);
  SVC_HANDLE first = connection;

  // A text that names no usable host fails before anything is let go.
  Raised unresolved = RaisedBy([&] { connection.Allocate("0.0.0.0", "none", 0); });
  EXPECT_EQ(unresolved.code, uint32_t{SVC_UNRESOLVED});
  EXPECT_EQ(unresolved.mask, uint32_t{KB::TRACE_SUP_EXC});
  // The handle is unchanged, so resolving the text comes before the release of the held
  // connection.
  EXPECT_EQ(static_cast<unsigned long long>(connection), first);

  // An open that fails has released the owned connection first.
  ReleaseWatch watch(first);
  std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  Raised refused = RaisedBy([&] { connection.Allocate(closed.c_str(), "refused", 0); });
  EXPECT_NE(refused.code, 0u);
  EXPECT_EQ(refused.mask, uint32_t{KB::TRACE_SUP_EXC});
  // The old connection is gone and no new one took its place, so the object holds 0 and not a
  // stale handle.
  EXPECT_EQ(static_cast<unsigned long long>(connection), 0u);
  EXPECT_TRUE(watch.Released());

  Raised constructed = RaisedBy([&] { KB::KConnection failed(closed.c_str(), "refused", 0); });
  // The opening constructor fails with the same code as Allocate for the same closed port.
  EXPECT_EQ(constructed.code, refused.code);
}

}  // namespace
