// The media key index: lookups by unique id, barcode and serial number answer as the walk
// below home does, through adds, key rewrites, moves, renames, deletes, links and a rebuild,
// and find nothing the caller may not see.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dbsxdel_int.h"
#include "dbsxlink_int.h"
#include "dbsxmedidx_int.h"
#include "dbsxmedmap_int.h"
#include "dbsxmove_int.h"
#include "dbsxsess_int.h"
#include "rights_fixture.h"

namespace {

using namespace rights_fixture;

// The tests change a small tree of media and then put the same query to the index and to the walk
// under one database guard, requiring the same status and, on success, the same id. Expected ids
// written beside the queries pin the shared answer, so the two cannot agree on a wrong one
// unnoticed. The index is built before a test adds its media, which means its entries have to come
// from the changes themselves; the restart test drops it and has the catalog's start fill it
// again.
constexpr uint32_t kMediaContainer = 0x360;
constexpr uint32_t kScripts = 0x2A0;  // a container that holds no media

// Medium copies both strings with strcpy, so neither may be null and each must fit its field in
// the property.
struct Keys {
  SVC_GUID unique;
  const char* barcode;
  const char* serial;
};

// One lookup: by barcode, else by serial number, else by unique id.
struct Query {
  // A barcode wins over the other two fields, and a serial number over the unique id, so a query
  // by unique id must leave both pointers null.
  const char* barcode;
  const char* serial;
  SVC_GUID unique;
};

// The id counts only when the status is SVC_OK; Compare leaves it out of the comparison otherwise.
struct Answer {
  uint32_t status;
  SVC_GUID id;
};

// The table is asked again after every step, so it also holds keys that nothing carries at that
// moment: BC9 before the rewrite, BC2 after it. Both ways must then agree on not finding them.
const Query kQueries[] = {
    {"BC1", nullptr, {}},
    {"BC2", nullptr, {}},
    {"BC9", nullptr, {}},
    {nullptr, "S1", {}},
    {nullptr, "S2", {}},
    {nullptr, "S3", {}},
    {nullptr, nullptr, {{1, 1, 1, 1}}},
    {nullptr, nullptr, {{2, 2, 2, 2}}},
    {nullptr, nullptr, {{3, 3, 3, 3}}},
    {nullptr, nullptr, {{7, 7, 7, 7}}},
};

// The first word is enough to tell the unique ids apart, since the queries here repeat one number
// in all four words.
std::string Describe(const Query& q) {
  if (q.barcode != nullptr) return std::string("barcode ") + q.barcode;
  if (q.serial != nullptr) return std::string("serial ") + q.serial;
  return "unique id " + std::to_string(q.unique.data[0]);
}

class MediaIndexTest : public RightsFixture {
 protected:
  void SetUp() override {
    RightsFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // before going on.
    if (HasFatalFailure()) return;
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      // Building comes before this fixture's containers and media, so later entries test the
      // upkeep of the index and not its first build.
      ASSERT_EQ(PrvBuildMediaIndex(), SVC_OK);
    }
    media_ = Add(home_, kMediaContainer, "Media");
    shelf_ = Add(home_, kMediaContainer, "Shelf");
    scripts_ = Add(home_, kScripts, "Scripts");
  }
  void TearDown() override {
    // The guard lives until the end of the if statement, so it is given up before the base tears
    // the store down. The index may already be released here, as it is after the last step of the
    // first test.
    if (const PrvDatabaseGuard lock; lock.held()) PrvReleaseMediaIndex();
    RightsFixture::TearDown();
  }

  // Adds the object first and then stores its keys as a property. Failures are reported without
  // stopping, so the caller may get a zero id back.
  SVC_GUID Medium(const SVC_GUID& parent, const char* name, const Keys& keys,
                  uint32_t options = DTB_OPTION_UNCHECKED) {
    SVC_GUID id{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &parent, options, OBJ_MEDIA, 0, name, &id), SVC_OK);
    }
    // The vector starts zeroed, so whatever the keys do not cover stays zero.
    std::vector<uint8_t> property(DTB_MEDIA_PROPERTY_BYTES);
    PutId(property, DTB_MEDIA_UNIQUE_ID_AT, keys.unique);
    std::strcpy(reinterpret_cast<char*>(&property[DTB_MEDIA_BARCODE_AT]), keys.barcode);
    std::strcpy(reinterpret_cast<char*>(&property[DTB_MEDIA_SERIAL_AT]), keys.serial);
    // No call here tells the index about the new medium; it has to pick up the keys from this
    // write.
    EXPECT_EQ(Put(engine_, id, DTB_MEDIA_PROPERTY, property), SVC_OK);
    return id;
  }

  // The caller must hold the database guard, as Compare does; the same goes for ByWalk.
  static Answer ByIndex(const _tagDTBRQU& request, const Query& q) {
    Answer a{0, {}};
    a.status = q.barcode != nullptr  ? DtbClsMapMediaBarCode(&request, q.barcode, &a.id)
               : q.serial != nullptr ? DtbClsMapMediaSerialNumber(&request, q.serial, &a.id)
                                     : DtbClsMapMediaUniqueId(&request, &q.unique, &a.id);
    return a;
  }
  // The unique id is passed only when both strings are null, so the walk gets exactly one key to
  // look for, chosen as ByIndex chooses it.
  static Answer ByWalk(const _tagDTBRQU& request, const Query& q) {
    Answer a{0, {}};
    a.status =
        PrvWalkForMedia(&request, q.barcode, q.serial,
                        q.barcode == nullptr && q.serial == nullptr ? &q.unique : nullptr, &a.id);
    return a;
  }

  // Every query answers the same through the index as through the walk; the answer to `q`.
  Answer Compare(const _tagDTBRQU& request, const Query& q) {
    Answer walked{};
    Answer indexed{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      // Both lookups run under the one guard, so no change can slip between them and make them
      // differ.
      indexed = ByIndex(request, q);
      walked = ByWalk(request, q);
    }
    EXPECT_EQ(indexed.status, walked.status) << Describe(q);
    if (walked.status == SVC_OK) {
      EXPECT_TRUE(Same(indexed.id, walked.id)) << Describe(q);
    }
    // The walk's answer is the one returned: a test's expected value checks the walk, and the
    // equality above carries it over to the index.
    return walked;
  }

  // Whether the index holds the object under the barcode.
  bool Indexed(const char* barcode, const SVC_GUID& id) {
    std::vector<SVC_GUID> ids;
    bool known{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      known = PrvMediaIndexCandidates(DtbMediaKey::BARCODE, barcode, &ids);
    }
    // Several media may share a barcode, so the id is searched among all candidates. The result is
    // false too when the index reports that it cannot answer, as it does once released.
    return known && std::any_of(ids.begin(), ids.end(),
                                [&](const SVC_GUID& held) { return Same(held, id); });
  }

  // Without the guard the change is not run at all; the failure is then seen by the HasFailure
  // check in the step loop.
  void Engine(const std::function<uint32_t()>& change) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(change(), SVC_OK);
  }

  SVC_GUID media_{};
  SVC_GUID shelf_{};
  // A medium moved in here keeps its keys but must no longer be found.
  SVC_GUID scripts_{};
};

// The steps build on each other's tree, so their order matters: the expected answer of one depends
// on the changes made by those before it.
TEST_F(MediaIndexTest, AnswersAsTheWalkAcrossChangesAndARebuild) {
  // The changes fill these ids through reference captures, while the table holds their addresses.
  // That is why `found` can be set up before the objects exist and is read only after the change
  // has run.
  SVC_GUID a{};
  SVC_GUID b{};
  SVC_GUID c{};
  SVC_GUID hidden{};
  SVC_GUID link{};
  // Becomes A's unique id late in the test. BC1 then finds nothing: C, the other medium with that
  // barcode, is deleted by that time, and A is no longer answered.
  const SVC_GUID zero{};
  const struct {
    const char* name;
    std::function<void()> change;
    Query query;            // asked after the change, besides every query of the table
    const SVC_GUID* found;  // null: not found
    // False means that the check is left out, not that the entry must be absent. Steps that ask by
    // serial number or unique id need false, as they have no barcode to pass to Indexed.
    bool indexed;           // the index holds the found medium under the query's barcode
  } steps[] = {
      {"media added",
       [&] {
         a = Medium(media_, "A", {{{1, 1, 1, 1}}, "BC1", "S1"});
         b = Medium(shelf_, "B", {{{2, 2, 2, 2}}, "BC2", "S2"});
       },
       {"BC1", nullptr, {}},
       &a,
       true},
      {"a second medium with the barcode",
       [&] {
         // C shares BC1 with A but lies in Shelf. The answer must stay A, so the index has to
         // choose among its candidates as the walk does.
         c = Medium(shelf_, "C", {{{3, 3, 3, 3}}, "BC1", "S3"});
       },
       {"BC1", nullptr, {}},
       &a,
       true},
      {"a barcode rewritten",
       [&] { Engine([&] { return DtbClsAssociateMediaBarCode(&engine_, &b, "BC9"); }); },
       {"BC9", nullptr, {}},
       &b,
       true},
      {"the old barcode is gone", [] {}, {"BC2", nullptr, {}}, nullptr, false},
      {"a unique id rewritten",
       [&] {
         const SVC_GUID seven{{7, 7, 7, 7}};
         // The table asks for both 1,1,1,1 and 7,7,7,7 afterwards, so the old id must be gone as
         // well as the new one found.
         Engine([&] { return DtbClsAssociateMediaUniqueId(&engine_, &a, &seven); });
       },
       {nullptr, nullptr, {{7, 7, 7, 7}}},
       &a,
       false},
      {"moved where no media are looked for",
       [&] {
         // A still carries BC1, but below Scripts it does not count, so the answer passes to C.
         Engine([&] { return DtbClsMoveObject(&engine_, &scripts_, &a, DTB_OPTION_UNCHECKED); });
       },
       {"BC1", nullptr, {}},
       &c,
       true},
      {"moved back",
       [&] { Engine([&] { return DtbClsMoveObject(&engine_, &media_, &a, 0); }); },
       {nullptr, nullptr, {{7, 7, 7, 7}}},
       &a,
       false},
      {"its container renamed",
       [&] { Engine([&] { return DtbClsRenameObject(&engine_, &media_, 0, 0, "Vault"); }); },
       {nullptr, "S1", {}},
       &a,
       false},
      {"a link to a medium",
       [&] {
         // The link lies in Media while B lies in Shelf; the answer must be B's own id and not
         // that of the link.
         Engine([&] {
           return DtbClsAddLink(&engine_, &b, &media_, 0, "Link", DTB_OPTION_UNCHECKED, &link);
         });
       },
       {"BC9", nullptr, {}},
       &b,
       true},
      {"a medium whose property was taken, before the others",
       [&] {
         // A media object without the property has no keys to compare, and a lookup must pass over
         // it and still reach A.
         const SVC_GUID blank = Add(media_, OBJ_MEDIA, "0 Blank");
         Engine([&] {
           return DtbClsDeleteProperty(&engine_, &blank, DTB_OPTION_UNCHECKED, DTB_MEDIA_PROPERTY);
         });
       },
       {nullptr, "S1", {}},
       &a,
       false},
      {"a hidden medium",
       [&] {
         // No result is fixed for this medium; the loop asks for BCH both ways and requires only
         // that they agree.
         hidden = Medium(media_, "H", {{{4, 4, 4, 4}}, "BCH", "SH"},
                         DTB_OPTION_UNCHECKED | DTB_ADD_HIDDEN);
       },
       {nullptr, nullptr, {{2, 2, 2, 2}}},
       &b,
       false},
      {"a medium deleted",
       [&] {
         Engine([&] { return DtbClsDeleteObject(&engine_, &c, 0); });
         // The query below could not show a stale entry, since A was already preferred over C for
         // BC1, so the index is asked directly.
         EXPECT_FALSE(Indexed("BC1", c)) << "its keys went with its property";
       },
       {"BC1", nullptr, {}},
       &a,
       true},
      {"an identity cleared",
       [&] { Engine([&] { return DtbClsAssociateMediaUniqueId(&engine_, &a, &zero); }); },
       {"BC1", nullptr, {}},
       nullptr,
       false},
      {"the catalog restarted",
       [&] {
         // Release and build share one guard, so no lookup falls between them. BC9 can come back
         // only from what the earlier rewrite stored.
         Engine([] {
           PrvReleaseMediaIndex();
           return PrvBuildMediaIndex();
         });
       },
       {"BC9", nullptr, {}},
       &b,
       true},
      {"no index: the walk answers",
       [&] {
         Engine([] {
           // This has to be the last step, because nothing afterwards builds the index again.
           PrvReleaseMediaIndex();
           return uint32_t{SVC_OK};
         });
       },
       {"BC9", nullptr, {}},
       &b,
       false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // Non-fatal failures count too: a failed comparison ends the test at the next step, after that
    // step's change, since later expectations would rest on a doubtful tree.
    if (HasFailure()) return;
    for (const Query& q : kQueries) Compare(engine_, q);
    const Query hiddenQuery{"BCH", nullptr, {}};
    Compare(engine_, hiddenQuery);
    const Answer answer = Compare(engine_, step.query);
    if (step.found == nullptr) {
      EXPECT_EQ(answer.status, SVC_NOT_FOUND);
    } else {
      EXPECT_EQ(answer.status, SVC_OK);
      EXPECT_TRUE(Same(answer.id, *step.found));
    }
    if (step.indexed) {
      EXPECT_TRUE(Indexed(step.query.barcode, *step.found));
    }
  }
  EXPECT_FALSE(Indexed("BC9", b)) << "a released index holds nothing";
}

TEST_F(MediaIndexTest, AMediumTheCallerCannotSeeIsNotFound) {
  const SVC_GUID open = Medium(media_, "Open", {{{1, 1, 1, 1}}, "OPEN", "S1"});
  const SVC_GUID secret = Medium(media_, "Secret", {{{2, 2, 2, 2}}, "SECRET", "S2"});
  const SVC_GUID walled = Medium(shelf_, "Walled", {{{3, 3, 3, 3}}, "WALLED", "S3"});
  // Shares its barcode with Open but lies in Shelf, so the caller's lookup must settle on Open
  // although the index holds both.
  const SVC_GUID twin = Medium(shelf_, "Twin", {{{5, 5, 5, 5}}, "OPEN", "S5"});
  Assign(user_, home_, DTB_RIGHT_VISIBLE);
  // Zero takes away for this one medium what the assignment on home gives.
  Assign(user_, secret, 0);
  Assign(user_, shelf_, 0);
  Assign(user_, walled, DTB_RIGHT_VISIBLE);  // seen itself, but not the container it lies in
  const _tagDTBRQU ada = ClientRequest(LoggedIn(user_));
  const struct {
    const char* name;
    Query query;
    const SVC_GUID* found;
    bool indexed;
  } cases[] = {
      {"a medium the caller sees", {"OPEN", nullptr, {}}, &open, true},
      {"one the caller may not see", {"SECRET", nullptr, {}}, nullptr, false},
      {"one below a container the caller may not see", {"WALLED", nullptr, {}}, nullptr, false},
      {"its unique id neither", {nullptr, nullptr, {{3, 3, 3, 3}}}, nullptr, false},
      {"a twin the caller may not see", {nullptr, "S5", {}}, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Compare(ada, c.query);
    if (c.found == nullptr) {
      EXPECT_EQ(answer.status, SVC_NOT_FOUND);
    } else {
      EXPECT_EQ(answer.status, SVC_OK);
      EXPECT_TRUE(Same(answer.id, *c.found));
    }
  }
  // Shows that the not-found answer above comes from the caller's rights and not from a missing
  // entry.
  EXPECT_TRUE(Indexed("SECRET", secret)) << "the index holds it; the lookup does not answer it";
  EXPECT_TRUE(Indexed("OPEN", twin));
  // The engine sees all of them.
  EXPECT_EQ(Compare(engine_, {"WALLED", nullptr, {}}).status, SVC_OK);
}

TEST_F(MediaIndexTest, TheCatalogsStartBuildsItFromTheStoredProperties) {
  const SVC_GUID a = Medium(media_, "A", {{{1, 1, 1, 1}}, "BC1", "S1"});
  const SVC_GUID b = Medium(shelf_, "B", {{{2, 2, 2, 2}}, "BC2", "S2"});
  ASSERT_EQ(StopCatalog(), SVC_OK);
  std::vector<SVC_GUID> held;
  // Stopped, the catalog has no lock to take and nothing else runs.
  EXPECT_FALSE(PrvMediaIndexCandidates(DtbMediaKey::BARCODE, "BC1", &held))
      << "the stop releases it";
  ASSERT_EQ(StartCatalog(), SVC_OK);
  // The start finds its own fixed containers; this test's tree stands in for them again.
  engine_ = DtbGlobals().globalRequest;
  DtbWellKnownIds().root = root_;
  DtbWellKnownIds().home = home_;
  // No medium changes and no build is called after the start, so these entries can only stem from
  // the start itself.
  EXPECT_TRUE(Indexed("BC1", a));
  EXPECT_TRUE(Indexed("BC2", b));
  for (const Query& q : kQueries) Compare(engine_, q);
  // Asks by serial number, so that the rebuilt index is not judged by barcodes alone.
  const Answer answer = Compare(engine_, {nullptr, "S2", {}});
  EXPECT_EQ(answer.status, SVC_OK);
  EXPECT_TRUE(Same(answer.id, b));
}

}  // namespace
