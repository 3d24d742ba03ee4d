// Tests of the redirection list of a view in virtual-object mode (entries pushed by adds, moves and
// renames, popped, saved and replayed into another view with the same ids) and of a printer's
// settings for one operating-system class.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "dbsxmove_int.h"
#include "dbsxredir_int.h"
#include "dbsxsel_int.h"
#include "store_fixture.h"
#include "sup/pathmap.h"
#include "sup/record.h"
#include "sup/sysmgr.h"

namespace {

using namespace store_fixture;

// Flags for opening the redirection file, passed on unchanged to the record-file call.
constexpr uint32_t kCreate = 0x823;
constexpr uint32_t kContainer = 0x270;  // a class the catalog root may hold
constexpr uint32_t kFileSystem = 0x600;
constexpr uint32_t kDirectory = 0x602;

// Gives each test one client with full rights and one record file, which several views can share
// so that one view replays what another recorded. Requests made by View stay bound until the
// teardown.
class RedirectTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base setup only returns from that function, so it has to be asked for
    // here before a client is made on a store that did not start.
    if (HasFatalFailure()) return;
    client_ = Client(kFullRights);
    ASSERT_EQ(SvcOpenRecordFile(PATH_MAP_DATABASE, "redirect", "Redirections", kCreate, 0,
                                DTB_REDIRECT_RECORD_BYTES, &file_),
              SVC_OK);
  }
  void TearDown() override {
    // The order matters: the views let go of the file before it is closed, and the store goes last
    // because views and file still need it. A setup that stopped early leaves the handle at 0, and
    // then there is nothing to close.
    TearDownViews();
    if (file_ != 0) {
      EXPECT_EQ(SvcCloseRecordFile(file_), SVC_OK);
    }
    StoreTest::TearDown();
  }

  // A bound request of a new view of the client, in virtual-object mode when asked, with the
  // file attached when given.
  _tagDTBRQU View(bool virtualObjects, SVC_HANDLE file) {
    Reply reply = Request(client_, 2, ViewBody(0, 0, 1));
    EXPECT_EQ(reply.status, SVC_OK);
    _tagDTBRQU request{};
    EXPECT_EQ(DtbClsGetRequest(client_, Get64(reply.body.data()), &request), SVC_OK);
    if (virtualObjects) request.pointer->filter.filterFlags |= DTB_FILTER_VIRTUAL_OBJECTS;
    request.pointer->redirectionFile = file;
    bound_.push_back(request);
    return request;
  }
  void TearDownViews() {
    for (_tagDTBRQU& request : bound_) {
      // Detaches the file first, so that no view keeps a handle that the teardown is about to
      // close.
      request.pointer->redirectionFile = 0;
      EXPECT_EQ(DtbClsPutRequest(&request), SVC_OK);
    }
    bound_.clear();
  }
  // Adds a container below the catalog root and returns the status, so a test can expect a failure
  // too. It takes the database lock itself and is called with the lock free, as are the other
  // helpers that do so.
  uint32_t AddIn(const _tagDTBRQU& request, const char* name, SVC_GUID* id) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsAddSimpleObject(&request, &root_, 0, kContainer, 0, name, id);
    return status;
  }
  // Returns an empty name when the object cannot be read in this view. The tests use that as the
  // sign that the view does not have the object.
  std::string NameIn(const _tagDTBRQU& request, const SVC_GUID& id) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    DTBOBJ_PRI primary{};
    char name[DTB_MAX_NAME_BYTES + 1] = {};
    if (DtbClsReadPrimary(&request, &id, &primary) == SVC_OK) {
      EXPECT_EQ(PrvReadObjectName(&request, &id, primary, sizeof name, name), SVC_OK);
    }
    return name;
  }
  SVC_GUID ParentIn(const _tagDTBRQU& request, const SVC_GUID& id) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    DTBOBJ_PRI primary{};
    EXPECT_EQ(DtbClsReadPrimary(&request, &id, &primary), SVC_OK);
    return primary.parentObjectId;
  }
  uint32_t Load(const _tagDTBRQU& request) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsLoadRedirectionList(&request);
    return status;
  }
  // Record 0 is the header, and its first word is the number of entries that the last save
  // counted. The entries themselves begin at record 1.
  uint32_t Header() {
    uint8_t header[DTB_REDIRECT_RECORD_BYTES] = {};
    EXPECT_EQ(SvcReadRecord(file_, 0, header), SVC_OK);
    return Get32(header);
  }
  // Returns the first word of an entry, its operation, or 0 when the record cannot be read, as in
  // a file that has no entries yet.
  uint32_t Operation(uint32_t record) {
    uint8_t bytes[DTB_REDIRECT_RECORD_BYTES] = {};
    if (SvcReadRecord(file_, record, bytes) != SVC_OK) return 0;
    return Get32(bytes);
  }

  SVC_HANDLE client_ = 0;
  SVC_HANDLE file_ = 0;
  std::vector<_tagDTBRQU> bound_;
};

// Each of the two views lacks one of the conditions: the first has the file but not the mode, the
// second the mode but no file. The add works in both, but nothing is counted or written.
TEST_F(RedirectTest, OnlyAVirtualViewWithAFileRecords) {
  const _tagDTBRQU plain = View(false, file_);
  const _tagDTBRQU detached = View(true, 0);
  for (const _tagDTBRQU* request : {&plain, &detached}) {
    SVC_GUID id{};
    EXPECT_EQ(AddIn(*request, request == &plain ? "plain" : "detached", &id), SVC_OK);
    EXPECT_EQ(request->pointer->redirectionCount, 0u);
    EXPECT_EQ(Operation(1), 0u) << "nothing written";
  }
}

TEST_F(RedirectTest, APoppedEntryStaysInTheFileButIsNotCountedOrReplayed) {
  const _tagDTBRQU first = View(true, file_);
  SVC_GUID kept{};
  ASSERT_EQ(AddIn(first, "kept", &kept), SVC_OK);
  SVC_GUID dropped{};
  ASSERT_EQ(AddIn(first, "dropped", &dropped), SVC_OK);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // Popping lowers the view's count from 2 to 1 but does not touch record 2. The save then
    // writes the count 1 into the header, and that count decides how much a replay reads.
    EXPECT_EQ(DtbClsPopRedirectionEntry(&first), SVC_OK);
    EXPECT_EQ(DtbClsSaveRedirectionList(&first), SVC_OK);
  }
  EXPECT_EQ(Header(), 1u);
  EXPECT_EQ(Operation(2), uint32_t{DTB_REDIRECT_ADD});

  const _tagDTBRQU second = View(true, file_);
  EXPECT_EQ(Load(second), SVC_OK);
  EXPECT_EQ(NameIn(second, kept), "kept") << "the same id in the other view";
  EXPECT_EQ(NameIn(second, dropped), "");
  // With the count at 1 after the replay, the next entry of this view goes to record 2, over the
  // popped one.
  EXPECT_EQ(second.pointer->redirectionCount, 1u) << "new entries follow the saved one";
  // The replay must leave the file attached, or later changes in this view would go unrecorded.
  EXPECT_EQ(second.pointer->redirectionFile, file_);
}

TEST_F(RedirectTest, AReplayMakesAddsAndRenamesAgainUntilTheFirstFailure) {
  const _tagDTBRQU first = View(true, file_);
  SVC_GUID renamed{};
  ASSERT_EQ(AddIn(first, "draft", &renamed), SVC_OK);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsRenameObject(&first, &renamed, 0, 0, "final"), SVC_OK);
  }
  SVC_GUID later{};
  ASSERT_EQ(AddIn(first, "later", &later), SVC_OK);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsSaveRedirectionList(&first), SVC_OK);
  }
  // Three entries in the order of the calls: add, rename, add. The failure test below relies on
  // the rename being entry 2.
  EXPECT_EQ(Header(), 3u);
  EXPECT_EQ(Operation(2), uint32_t{DTB_REDIRECT_RENAME});

  const _tagDTBRQU whole = View(true, file_);
  EXPECT_EQ(Load(whole), SVC_OK);
  EXPECT_EQ(NameIn(whole, renamed), "final");
  EXPECT_EQ(NameIn(whole, later), "later");
  EXPECT_EQ(Header(), 3u) << "the replay recorded nothing again";

  // Entry 2 names an object the replaying view does not have: the replay stops there.
  uint8_t entry[DTB_REDIRECT_RECORD_BYTES] = {};
  ASSERT_EQ(SvcReadRecord(file_, 2, entry), SVC_OK);
  // The object id starts at byte 12 of the entry, and its fourth word, the record number, 12 bytes
  // further at 24. The first view made only two objects, so a number 0x100 above the start of the
  // virtual range names none that a replay has made.
  Put32(entry + 12 + 12, DTB_VIRTUAL_RECORD_FIRST + 0x100);
  ASSERT_EQ(SvcWriteRecord(file_, 2, entry), SVC_OK);
  const _tagDTBRQU cut = View(true, file_);
  EXPECT_EQ(Load(cut), uint32_t{DTB_STATUS_BAD_OBJECT});
  // A failed replay is not rolled back: entry 1 is applied, so the object exists under its first
  // name, while the rename failed and entry 3 was never reached.
  EXPECT_EQ(NameIn(cut, renamed), "draft") << "the entry before the failure stays applied";
  EXPECT_EQ(NameIn(cut, later), "") << "nothing after it";
}

TEST_F(RedirectTest, AReplayMovesAnObjectBelowTheParentTheFirstViewMovedItTo) {
  // The drive is real, made outside any recording view; the two directories and the move are
  // the first view's own.
  const _tagDTBRQU plain = View(false, 0);
  // Only this view has the file, so the drive added through the plain request does not appear
  // among the entries.
  const _tagDTBRQU first = View(true, file_);
  SVC_GUID target{};
  SVC_GUID drive{};
  SVC_GUID moved{};
  uint32_t saved{};
  uint32_t move{};
  uint32_t added{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    added =
        DtbClsAddSimpleObject(&plain, &root_, DTB_OPTION_UNCHECKED, kFileSystem, 0, "C", &drive);
    if (added == SVC_OK)
      added = DtbClsAddSimpleObject(&first, &drive, 0, kDirectory, 0, "target", &target);
    if (added == SVC_OK)
      added = DtbClsAddSimpleObject(&first, &drive, 0, kDirectory, 0, "moved", &moved);
    // The new parent comes before the moved object in this call. If an add failed, the move takes
    // over that status, so the asserts after the block report the first failure.
    move = added == SVC_OK ? DtbClsMoveObject(&first, &target, &moved, 0) : added;
    saved = DtbClsSaveRedirectionList(&first);
  }
  ASSERT_EQ(added, SVC_OK);
  ASSERT_EQ(move, SVC_OK);
  ASSERT_EQ(saved, SVC_OK);
  // Two adds and one move. The drive is not counted, which fits its being made outside the
  // recording view.
  EXPECT_EQ(Header(), 3u);
  EXPECT_EQ(Operation(3), uint32_t{DTB_REDIRECT_MOVE});

  const _tagDTBRQU second = View(true, file_);
  EXPECT_EQ(Load(second), SVC_OK);
  // The parent is compared by id, so this also needs the replay to give the two directories the
  // ids they had in the first view.
  EXPECT_TRUE(DtbSameObjectId(ParentIn(second, moved), target));
  EXPECT_TRUE(DtbSameObjectId(ParentIn(second, target), drive)) << "only the moved object moved";
  EXPECT_EQ(Header(), 3u) << "the replay recorded nothing again";
}

// The view's parent list: each ancestor of a point with the number of points below it. The
// entry begins with its tagged item and then its count.
using Key = std::array<uint32_t, 4>;

// An array compares word by word, which gives the map the ordering it needs for its keys.
Key KeyOf(const SVC_GUID& id) {
  return {id.data[0], id.data[1], id.data[2], id.data[3]};
}

// Walks the view's list and copies it into a map, so two states can be compared whatever order the
// entries have in the list. The copy also stays valid when the list is rebuilt.
std::map<Key, uint32_t> ParentCounts(const _tagDTBRQU& request) {
  std::map<Key, uint32_t> counts;
  for (SVC_LIST_ITEM* item = request.pointer->selectedParents.list.first; item != nullptr;
       item = item->next) {
    const auto* tagged = reinterpret_cast<const SVC_TAGGED_ITEM*>(item);
    uint32_t count = 0;
    // The count lies directly behind the tagged item. It is copied out bytewise, so the code needs
    // no type for the whole entry.
    std::memcpy(&count, reinterpret_cast<const uint8_t*>(item) + sizeof(SVC_TAGGED_ITEM),
                sizeof count);
    counts[KeyOf(tagged->tag)] = count;
  }
  return counts;
}

// A move in a virtual view keeps the parent list as a build from the points would make it: a
// moved point trades its old ancestors for its new ones, and a moved container of points
// brings its points' new ancestors along.
TEST_F(RedirectTest, AMoveInAVirtualViewKeepsTheParentListOfItsPoints) {
  const _tagDTBRQU plain = View(false, 0);
  const _tagDTBRQU view = View(true, 0);
  SVC_GUID drive{}, a{}, b{}, w{}, x{}, y{}, z{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsAddSimpleObject(&plain, &root_, DTB_OPTION_UNCHECKED, kFileSystem, 0, "C",
                                    &drive),
              SVC_OK);
    for (const auto& [parent, name, id] :
         {std::tuple{&drive, "a", &a}, std::tuple{&drive, "b", &b}, std::tuple{&drive, "w", &w},
          std::tuple{&a, "x", &x},
          std::tuple{&a, "y", &y}, std::tuple{&b, "z", &z}})
      ASSERT_EQ(DtbClsAddSimpleObject(&view, parent, 0, kDirectory, 0, name, id), SVC_OK) << name;
    // The points are x and y below a, and z below b. At the start a therefore counts two points, b
    // one and the drive three, while w has none and is not in the list.
    for (const SVC_GUID* point : {&x, &y, &z})
      ASSERT_EQ(DtbClsSelectObject(&view, point, 1), SVC_OK);
  }
  // The cases build on each other, so their order matters. After the first, a keeps only y and b
  // has x and z. The second empties a, which drops out, and b has three. The third puts b with its
  // points below a, which brings a back with three. The last moves an empty folder, which must
  // change nothing.
  const struct {
    const char* what;
    const SVC_GUID* moved;
    const SVC_GUID* to;
    std::vector<const SVC_GUID*> parents;  // those of the test's objects that hold points after
  } cases[] = {
      {"a point moves beside another", &x, &b, {&drive, &a, &b}},
      {"the last point of a folder leaves it", &y, &b, {&drive, &b}},
      {"a folder of points moves", &b, &a, {&drive, &a, &b}},
      {"an object that holds no point moves", &w, &b, {&drive, &a, &b}},
  };
  for (const auto& c : cases) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsMoveObject(&view, c.to, c.moved, 0), SVC_OK) << c.what;
    // Taken before the rebuild below, since this is the list as the move itself maintained it.
    const std::map<Key, uint32_t> kept = ParentCounts(view);
    for (const auto& [name, id] : {std::pair{"drive", &drive}, std::pair{"a", &a},
                                   std::pair{"b", &b}, std::pair{"w", &w}, std::pair{"x", &x},
                                   std::pair{"y", &y}, std::pair{"z", &z}}) {
      // Compares addresses, which works because the expected parents and this loop both point to
      // the same local ids.
      const bool holds = std::find(c.parents.begin(), c.parents.end(), id) != c.parents.end();
      EXPECT_EQ(kept.count(KeyOf(*id)) != 0, holds) << c.what << ": " << name;
    }
    ASSERT_EQ(PrvRebuildParentSelectList(&view), SVC_OK);
    // Compares the counts as well as the members, and includes ancestors that the table does not
    // name, such as those above the drive.
    EXPECT_EQ(kept, ParentCounts(view)) << c.what << ": as a build from the points";
  }
}

TEST_F(RedirectTest, ANameTheEntryCannotHoldIsRefusedNotCut) {
  const _tagDTBRQU request = View(true, file_);
  // 255 characters is the longest name an entry takes and 256 the first refused. A shortened name
  // would replay as a different object name, so the push has to fail.
  const std::string fits(255, 'f');
  const std::string tooLong(256, 'l');
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsPushRedirectionEntry(&request, DTB_REDIRECT_ADD, &root_, nullptr, kContainer,
                                         fits.c_str()),
              SVC_OK);
    EXPECT_EQ(DtbClsPushRedirectionEntry(&request, DTB_REDIRECT_ADD, &root_, nullptr, kContainer,
                                         tooLong.c_str()),
              SVC_BAD_ARGUMENT);
  }
  // Only the accepted push is counted, so the refused one leaves no gap in the numbering of the
  // entries.
  EXPECT_EQ(request.pointer->redirectionCount, 1u);
}

TEST_F(RedirectTest, APrinterAnswersForTheClassesItHasSettingsFor) {
  // These hold system types, not classes: each is the first type that maps to class 0 or to class
  // 1. The search starts at -1, so -2 can stand for not found.
  int32_t classZero = -2;
  int32_t classOne = -2;
  for (int32_t type = -1; type < 256; ++type) {
    if (classZero == -2 && SvcGetOSClassEx(type) == 0) classZero = type;
    if (classOne == -2 && SvcGetOSClassEx(type) == 1) classOne = type;
  }
  ASSERT_NE(classZero, -2);
  ASSERT_NE(classOne, -2);
  SVC_GUID printer{};
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &root_, DTB_OPTION_UNCHECKED, OBJ_PRINTER, 0, "Laser",
                                  &printer),
            SVC_OK);
  uint8_t record[DTB_PRINTER_RECORD_BYTES] = {};
  EXPECT_EQ(DtbClsGetPrinterInfo(&engine_, &printer, classZero, record), SVC_NO_PRINTER)
      << "no settings at all read as empty records";
  std::vector<uint8_t> settings(DTB_PRINTER_CLASSES * DTB_PRINTER_RECORD_BYTES);
  // Fills only the first record, the one of class 0. Setting the lowest bit keeps each byte from
  // being zero, so this record cannot pass for an empty one, while the record of class 1 stays all
  // zeros.
  for (uint32_t i = 0; i < DTB_PRINTER_RECORD_BYTES; ++i) settings[i] = static_cast<uint8_t>(i | 1);
  ASSERT_EQ(DtbClsPutProperty(&engine_, &printer, DTB_PROPERTY_LARGE,
                              static_cast<uint32_t>(settings.size()), 0, settings.data()),
            SVC_OK);
  const _tagDTBRQU client = ClientRequest(client_);
  EXPECT_EQ(DtbClsGetPrinterInfo(&client, &printer, classZero, record), SVC_OK);
  EXPECT_EQ(std::memcmp(record, settings.data(), sizeof record), 0);
  // The property exists now, but the record of class 1 is empty, and that gives the same answer as
  // having no settings at all.
  EXPECT_EQ(DtbClsGetPrinterInfo(&client, &printer, classOne, record), SVC_NO_PRINTER);
}

// The settings name the program the service runs to print: a client sets them only with the
// supervisor right on the printer, the whole property and each of its parts alike.
TEST_F(RedirectTest, OnlyASupervisorOfThePrinterSetsItsSettings) {
  SVC_GUID printer{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &root_, DTB_OPTION_UNCHECKED, OBJ_PRINTER, 0, "Laser",
                                    &printer),
              SVC_OK);
  }
  const std::vector<uint8_t> settings(DTB_PRINTER_CLASSES * DTB_PRINTER_RECORD_BYTES, 0x5A);
  const std::vector<uint8_t> part(64, 0x33);
  // Holds all of the full rights except the supervisor right, so the two refusals below can only
  // be due to that one.
  const _tagDTBRQU editor = ClientRequest(Client(kFullRights & ~uint32_t{DTB_RIGHT_SUPERVISOR}));
  EXPECT_EQ(Put(editor, printer, DTB_PROPERTY_LARGE, settings), 1001u);
  EXPECT_EQ(Put(editor, printer, DTB_PROPERTY_LARGE_PART + 1, part), 1001u);
  uint8_t record[DTB_PRINTER_RECORD_BYTES] = {};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The refused block was all 0x5A. Had it been stored, the record of each class would be
    // non-empty and this call would find settings.
    EXPECT_EQ(DtbClsGetPrinterInfo(&engine_, &printer, -1, record), SVC_NO_PRINTER)
        << "nothing was stored";
  }
  // The modify right still works on the same printer, so the refusal belongs to the settings
  // property and not to the object.
  EXPECT_EQ(Put(editor, printer, 0x20010B80, part), SVC_OK) << "other properties stay open";

  const _tagDTBRQU supervisor = ClientRequest(Client(kFullRights));
  EXPECT_EQ(Put(supervisor, printer, DTB_PROPERTY_LARGE, settings), SVC_OK);
  EXPECT_EQ(Put(engine_, printer, DTB_PROPERTY_LARGE, settings), SVC_OK);
}

}  // namespace
