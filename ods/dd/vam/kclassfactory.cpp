// The manager's class factory (kclassfactory.h): the object tables in the order the tree shows
// them, the system profile's removals, and the choice of entry and class. The tables are one set
// of rows for every build: the build switch chooses the event logs' row, the system's version
// which containers are offered, the recovery environment the Exchange classes.
#include "kclassfactory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

#include "dtb/path.h"
#include "kacdlwcntimp.h"
#include "kacdlwobjimp.h"
#include "kacdobjimp.h"
#include "kasrobjimp.h"
#include "kcomobjimp.h"
#include "kcustomofsobjimp.h"
#include "kdfscntimp.h"
#include "kdfsobjimp.h"
#include "kevtlogobjimp.h"
#include "kexccntimp.h"
#include "kexcmbdbobjimp.h"
#include "kexcpubfolderdbobjimp.h"
#include "kfrscntimp.h"
#include "kfrsobjimp.h"
#include "khypervcntimp.h"
#include "khypervobjimp.h"
#include "kregistryobjimp.h"
#include "krootcntimp.h"
#include "ksqlcntimp.h"
#include "ksqlobjimp.h"
#include "ksysfileobjimp.h"
#include "ksysstatecntimp.h"
#include "kvsscntimp.h"
#include "kvssobjimp.h"
#include "kzelofsobjimp.h"
#include "sup++/kprofile.h"
#include "sup++/kutil.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

// Builds a tree of container and object entries from constant rows and turns those entries into
// implementation objects. InitializeTables has to run first: it fills m_root for the system's
// version and environment, then drops what the profile names. Containers are made through
// InstantiateSysCnt, starting at the root; a catalog path goes through FindContainerForPath and
// ChooseObject to a row, whose writer id then decides between InstantiateVssObj and
// InstantiateSysObj. These check the entry's class name against a fixed list before they call the
// creator the factory was given. Entries are handed out as pointers and references into m_root, so
// they hold until the tables are built again.
constexpr char kSource[] = "ods/dd/vam/kclassfactory";
constexpr char kProfileName[] = "$prefix$config.ini";
// The keys of this section are compared with the entries' names as the message texts give them,
// not with class names or writer ids.
constexpr char kRemovalSection[] = "disableVamObjects";
constexpr uint32_t kConfigurationDirectory = 6;
// Major version in the high byte, minor in the low one, so 0x502 is 5.2. It is the lowest version
// that gets the containers marked with it and also the highest that gets the smaller system files'
// estimate.
constexpr uint32_t kVersionServer2003 = 0x502;

// A new container class has to be named here and in kBuiltInContainers. Without this name
// InstantiateSysCnt raises before it calls a creator; without the other, BuiltInContainer raises.
constexpr std::string_view kContainerClasses[] = {
    "KVssCntImp", "KFrsCntImp", "KDfsCntImp",    "KHyperVCntImp",   "KAcdLwCntImp",
    "KExcCntImp", "KSqlCntImp", "KSqlInsCntImp", "KSysStateCntImp", "KRootCntImp",
};
// The classes InstantiateVssObj accepts. An entry of class KEvtLogObjImp is refused there although
// that class is built in, because the two lists keep entries with a writer apart from those
// without.
constexpr std::string_view kWriterClasses[] = {
    "KVssObjImp", "KAcdLwObjImp", "KHyperVObjImp",  "KExcMBDBObjImp", "KExcPubFolderDBObjImp",
    "KSqlObjImp", "KAcdObjImp",   "KFrsObjImp",     "KDfsObjImp",     "KRegistryObjImp",
    "KComObjImp", "KAsrObjImp",   "KSysFileObjImp",
};
// The classes InstantiateSysObj accepts, meant for entries with a null writer id.
constexpr std::string_view kLegacyClasses[] = {"KEvtLogObjImp", "KZelOfsObjImp",
                                               "KCustomOfsObjImp"};

// The array's length is deduced from the argument, so a list can grow without a count to maintain.
// Names are compared exactly, case included.
template <size_t N>
bool Known(std::string_view const (&names)[N], KB::KString const& name) {
  return std::find(std::begin(names), std::end(names), std::string_view(name)) != std::end(names);
}

// A message that cannot be found gives an empty name instead of a null pointer. ChooseObject then
// treats the row as one without a name of its own.
KB::KString Text(uint32_t id) {
  const char* text = SvcGetMessagePtr(id);
  return text != nullptr ? KB::KString(text) : KB::KString();
}

// Both ids are converted to plain GUIDs first and compared as 16 bytes; the structure has no
// padding that could differ between equal ids.
bool SameGuid(KB::KWinUtil::KWinGuid const& a, KB::KWinUtil::KWinGuid const& b) {
  const GUID left = a;
  const GUID right = b;
  return std::memcmp(&left, &right, sizeof left) == 0;
}

// Where a row of the tables goes.
enum class Place : uint8_t { Root, SystemState, Dfs, Frs, Directory, HyperV, Exchange };

// A container of the tables, offered from system version `from` on; `recoveryClass` serves it
// in the recovery environment (null: `className` there too).
struct ContainerRow {
  // The key that ties the tables together: object rows with the same place become this container's
  // objects, and container rows that name it as parent become its children.
  Place place;
  Place parent;
  uint32_t text;
  // Null leaves the entry's writer id at its default; the writer of a container is not looked at
  // by FindIn, which compares object rows.
  char const* writer;
  char const* className;
  char const* recoveryClass;
  // Copied to the entry's typeValue without being interpreted here.
  uint32_t extra;
  // Lowest version that gets the container, inclusive; 0 offers it on every version. A container
  // that is left out takes its objects and child containers with it.
  uint32_t from;
};

// An object row: text 0 for none, `recoveryClass` as for containers, `alias` a further name.
struct ObjectRow {
  Place place;
  char const* writer;
  uint32_t text;
  // Copied to the entry as it stands. Instantiate tests the kEntryDisabled bit and refuses an
  // entry that has it.
  uint32_t flags;
  // Becomes the bundle type by which ChooseObject matches a path's last component. A kind of 0
  // cannot be matched that way, so such a row is found by its names.
  uint32_t kind;
  char const* className;
  char const* recoveryClass;
  // Copied as the estimate, except for the value kSizeOfSystemFiles, which is a mark that MakeRow
  // replaces and not a size.
  uint64_t size;
  uint32_t extra;
  char const* alias;
};

// The system files' estimate grows with the systems after 5.2.
constexpr uint64_t kSizeOfSystemFiles = UINT64_MAX;
// 0x40000000 bytes are 1 GiB and 0x280000000 are 10 GiB. The larger value needs more than 32 bits,
// so the size fields have to stay 64 bits wide.
constexpr uint64_t kSystemFilesBefore53 = 0x40000000;
constexpr uint64_t kSystemFilesFrom53 = 0x280000000;

// Each of these writers stands in a container row and in at least one object row; sharing the
// constant keeps the two from drifting apart.
constexpr char kDfsWriter[] = "{2707761b-2324-473d-88eb-eb007a359533}";
constexpr char kFrsWriter[] = "{d76f5a28-3092-4589-ba48-2958fb88ce29}";
constexpr char kHyperVWriter[] = "{66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}";
constexpr char kExchangeWriter[] = "{76fe1ac4-15f7-4bcd-987e-8e1acb462fb7}";

// The event logs: the older system has no event-log channel interface, so its logs are those of
// their writer; the newer builds read the channels themselves.
// clang-format off
#if KR_VAM_VSS == 51
constexpr ObjectRow kEventLogRow{Place::SystemState, "{eee8c692-67ed-4250-8d86-390603070d00}", 0x39000F, 0, 9, "KVssObjImp", nullptr, 0x9600000, 0, nullptr};
#else
// With no writer, a path to the event logs is sent to InstantiateSysObj, whose list holds
// KEvtLogObjImp. The row of the other build has a writer and KVssObjImp, which sends it to
// InstantiateVssObj. Writer and class have to change together.
constexpr ObjectRow kEventLogRow{Place::SystemState, nullptr, 0x39000F, 16, 9, "KEvtLogObjImp", nullptr, 0x9600000, 0, nullptr};
#endif

// Children in the order the tree shows them.
constexpr ContainerRow kContainerRows[] = {
    {Place::SystemState, Place::Root, 0x39001D, nullptr, "KSysStateCntImp", nullptr, 0, kVersionServer2003},
    {Place::Dfs, Place::SystemState, 0x390013, kDfsWriter, "KDfsCntImp", nullptr, 0, kVersionServer2003},
    {Place::Frs, Place::SystemState, 0x390014, kFrsWriter, "KFrsCntImp", nullptr, 0, kVersionServer2003},
    {Place::Directory, Place::Root, 0x39001B, nullptr, "KAcdLwCntImp", nullptr, 0, kVersionServer2003},
    {Place::HyperV, Place::Root, 0x39001C, kHyperVWriter, "KHyperVCntImp", nullptr, 608, kVersionServer2003},
    {Place::Exchange, Place::Root, 0x390001, kExchangeWriter, "KExcCntImp", "KVssCntImp", 26390, 0},
};

// Each container's rows in the order the tree shows them.
constexpr ObjectRow kObjectRows[] = {
    {Place::SystemState, "{59b1f0cf-90ef-465f-9609-6ca8b2938366}", 0x390002, 0, 2, "KVssObjImp", nullptr, 0x100000, 0, nullptr},
    {Place::SystemState, "{2a40fd15-dfca-4aa8-a654-1f8c654603f6}", 0x390003, 0, 1, "KVssObjImp", nullptr, 0x100000, 0, nullptr},
    {Place::SystemState, "{afbab4a2-367d-4d15-a586-71dbb18f8485}", 0x390004, 0, 3, "KRegistryObjImp", nullptr, 0x19000000, 0, nullptr},
    {Place::SystemState, "{542da469-d3e1-473c-9f4f-7847f01fc64f}", 0x390005, 0, 4, "KComObjImp", nullptr, 0x300000, 0, nullptr},
    {Place::SystemState, "{cd3f2362-8bef-46c7-9181-d62844cdc062}", 0x390006, 10, 0, "KVssObjImp", nullptr, 0, 0, nullptr},
    {Place::SystemState, "{a6ad56c2-b509-4e6c-bb19-49d8f43532f0}", 0x390007, 0, 5, "KVssObjImp", nullptr, 0x6400000, 0, "Windows Management Insturmentation"},
    {Place::SystemState, "{4969d978-be47-48b0-b100-f328f07ac1e0}", 0x390008, 10, 0, "KVssObjImp", nullptr, 0, 0, nullptr},
    {Place::SystemState, "{be000cbe-11fe-4426-9c58-531aa6355fc4}", 0x390009, 0, 6, "KAsrObjImp", nullptr, 0x3200000, 0, nullptr},
    {Place::SystemState, "{4dc3bdd4-ab48-4d07-adb0-3bee2926fd7f}", 0x39000B, 10, 0, "KVssObjImp", nullptr, 0, 0, nullptr},
    kEventLogRow,
    {Place::SystemState, nullptr, 0x39000E, 18, 8, "KRsmObjImp", nullptr, 0, 0, nullptr},
    {Place::SystemState, "{57af97e4-4a76-4ace-a756-d11e8f0294c7}", 0x39001A, 0, 22, "KVssObjImp", nullptr, 0x200000, 0, nullptr},
    {Place::SystemState, "{f8544ac1-0611-4fa5-b04b-f7ee00b03277}", 0x39000C, 2, 0, "KVssObjImp", nullptr, 0, 0, nullptr},
    {Place::SystemState, "{f08c1483-8407-4a26-8c26-6c267a629741}", 0x390022, 0, 29, "KVssObjImp", nullptr, 0xA00000, 0, nullptr},
    {Place::SystemState, "{b2014c9e-8711-4c5c-a5a9-3cf384484757}", 0x390010, 0, 10, "KAcdObjImp", nullptr, 0x6400000, 0, nullptr},
    {Place::SystemState, "{5382579c-98df-47a7-ac6c-98a6d7106e09}", 0x390011, 0, 11, "KVssObjImp", nullptr, 0xF00000, 0, nullptr},
    {Place::SystemState, "{368753ec-572e-4fc7-b4b9-ccd9bdc624cb}", 0x390012, 0, 12, "KVssObjImp", nullptr, 0x100000, 0, nullptr},
    {Place::SystemState, "{6f5b15b5-da24-4d88-b737-63063e3a1f86}", 0x390015, 0, 15, "KVssObjImp", nullptr, 0x100000, 0, nullptr},
    {Place::SystemState, "{35e81631-13e1-48db-97fc-d5bc721bb18a}", 0x390016, 0, 16, "KVssObjImp", nullptr, 0x100000, 0, nullptr},
    {Place::SystemState, "{be9ac81e-3619-421f-920f-4c6fea9e93ad}", 0x390017, 0, 17, "KVssObjImp", nullptr, 0x300000, 0, nullptr},
    {Place::SystemState, "{12ce4370-5bb7-4c58-a76a-e5d5097e3674}", 0x390018, 0, 18, "KVssObjImp", nullptr, 0, 0, nullptr},
    {Place::SystemState, "{e8132975-6f93-4464-a53e-1050253ae220}", 0x39000A, 0, 7, "KSysFileObjImp", nullptr, kSizeOfSystemFiles, 0, nullptr},
    {Place::SystemState, "{75dfb225-e2e4-4d39-9ac9-ffaff65ddf06}", 0x390021, 0, 28, "KVssObjImp", nullptr, 0x100000, 0, nullptr},
    {Place::SystemState, "{0bada1de-01a9-4625-8278-69e735f39dd2}", 0x39001F, 0, 26, "KVssObjImp", nullptr, 0x100000, 0, nullptr},
    {Place::Dfs, kDfsWriter, 0, 0, 13, "KDfsObjImp", nullptr, 0x100000, 0, nullptr},
    {Place::Frs, kFrsWriter, 0, 0, 14, "KFrsObjImp", nullptr, 0x100000, 0, nullptr},
    {Place::Directory, "{dd846aaa-a1b6-42a8-aaf8-03dcb6114bfd}", 0, 0, 19, "KAcdLwObjImp", nullptr, 0, 0, nullptr},
    {Place::HyperV, kHyperVWriter, 0, 0, 20, "KHyperVObjImp", nullptr, 0, 608, nullptr},
    {Place::Root, nullptr, 0, 0, 25, "KCustomOfsObjImp", nullptr, 0, 0, nullptr},
    {Place::Exchange, kExchangeWriter, 0, 0, 30, "KExcMBDBObjImp", "KVssObjImp", 0x12D000, 0x1E717, nullptr},
    {Place::Exchange, kExchangeWriter, 0, 0, 31, "KExcPubFolderDBObjImp", "KVssObjImp", 0x12D000, 0x1F717, nullptr},
};
// clang-format on

char const* ClassOf(char const* className, char const* recoveryClass, bool recovery) {
  // Outside the recovery environment the second class is ignored. In it, a row without one keeps
  // its usual class, so KExcCntImp turns into KVssCntImp while KDfsCntImp stays.
  return recovery && recoveryClass != nullptr ? recoveryClass : className;
}

// Turns a constant row into an entry that owns its strings. The class is settled here once, so
// later steps look at className and need not ask for the environment again.
ObjectEntry MakeRow(ObjectRow const& row, uint32_t version, bool recovery) {
  ObjectEntry entry;
  // A row without a writer keeps the default id, and InstantiateObject uses IsNull on that id to
  // tell such rows from writer rows.
  if (row.writer != nullptr) entry.writerId = KB::KWinUtil::KWinGuid(KB::KString(row.writer));
  if (row.text != 0) entry.name = Text(row.text);
  // An alias lets a path that carries a different spelling of the name still find the row in
  // ChooseObject.
  if (row.alias != nullptr) entry.alternateNames.push_back(row.alias);
  entry.flags = row.flags;
  entry.bundleType = row.kind;
  entry.className = ClassOf(row.className, row.recoveryClass, recovery);
  entry.estimatedSize = row.size;
  if (row.size == kSizeOfSystemFiles) {
    // Version 0x502 gives 0x40000000, version 0x600 gives 0x280000000. Without this step the mark
    // UINT64_MAX would reach callers as the estimate.
    entry.estimatedSize = version <= kVersionServer2003 ? kSystemFilesBefore53 : kSystemFilesFrom53;
  }
  entry.typeValue = row.extra;
  return entry;
}

// The rows and child containers of the container at `place`, as this system is offered them.
void Fill(ContainerEntry* container, Place place, uint32_t version, bool recovery) {
  // The whole table is scanned for each container. Rows of one place need not be adjacent, but
  // their order is kept, and the first-match searches below depend on it.
  for (ObjectRow const& row : kObjectRows) {
    if (row.place == place) container->objects.push_back(MakeRow(row, version, recovery));
  }
  for (ContainerRow const& row : kContainerRows) {
    // On version 0x501, for example, the root gets just the Exchange container, whose `from` is 0;
    // the system state is skipped, and DFS and FRS with it, since they are reached through their
    // parent.
    if (row.parent != place || version < row.from) continue;
    ContainerEntry child;
    if (row.text != 0) child.name = Text(row.text);
    if (row.writer != nullptr) child.writerId = KB::KWinUtil::KWinGuid(KB::KString(row.writer));
    child.className = ClassOf(row.className, row.recoveryClass, recovery);
    child.typeValue = row.extra;
    // The recursion ends because no row is its own ancestor: the longest chain in the table goes
    // from Root over SystemState to Dfs or Frs. A row whose parent chain led back to itself would
    // recurse without end.
    Fill(&child, row.place, version, recovery);
    // The child is moved in after its own subtree is complete, so the subtree is not copied.
    container->children.push_back(std::move(child));
  }
}

void TraceObject(ObjectEntry const& entry) {
  Msg(kTraceCritical, "KClassFactory Object entry: %s", static_cast<char const*>(entry.name));
  Msg(kTraceCritical, "KClassFactory    Writer id: %s",
      static_cast<char const*>(entry.writerId.GetString()));
  Msg(kTraceCritical, "KClassFactory    Flags: %u", entry.flags);
  Msg(kTraceCritical, "KClassFactory    Bundle type: %u", entry.bundleType);
  Msg(kTraceCritical, "KClassFactory    Class name: %s", static_cast<char const*>(entry.className));
}

// Prints the container's objects and then the child containers with all that is below them, so a
// refused entry high in the tree produces a long trace.
void TraceContainer(ContainerEntry const& entry) {
  Msg(kTraceCritical, "KClassFactory Container entry: %s", static_cast<char const*>(entry.name));
  for (ObjectEntry const& object : entry.objects) TraceObject(object);
  for (ContainerEntry const& child : entry.children) TraceContainer(child);
}

// The first entry of that name below the container, rows before children, is erased.
bool RemoveFirst(ContainerEntry* container, KB::KString const& name) {
  // Objects directly in the container win over a child container of the same name, and over
  // anything deeper.
  auto& rows = container->objects;
  const auto row = std::find_if(rows.begin(), rows.end(),
                                [&](ObjectEntry const& entry) { return entry.name == name; });
  if (row != rows.end()) {
    // The search stops with the erase, which invalidates the iterator. A second entry of the same
    // name stays in the tree.
    rows.erase(row);
    return true;
  }
  for (auto child = container->children.begin(); child != container->children.end(); ++child) {
    // A child is tested by its own name before its content is searched. Erasing it removes its
    // objects and child containers too, so naming the system state also removes DFS and FRS.
    if (child->name == name) {
      container->children.erase(child);
      return true;
    }
    if (RemoveFirst(&*child, name)) return true;
  }
  return false;
}

// Depth first, a container's objects before its children, with the first match returned. Both
// Exchange rows have the same writer, so a search for it ends at the row of kind 30. Null means no
// object below the container has the id.
ObjectEntry const* FindIn(ContainerEntry const& container, KB::KWinUtil::KWinGuid const& id) {
  for (ObjectEntry const& entry : container.objects) {
    if (SameGuid(entry.writerId, id)) return &entry;
  }
  for (ContainerEntry const& child : container.children) {
    if (ObjectEntry const* found = FindIn(child, id)) return found;
  }
  return nullptr;
}

// Fetches one component of a path, turning a failed status into a raise so callers can use the
// pointer without a check. The raise names InstantiateObject whichever method asked.
const _tagDTBCOMP* Component(_tagDTBPATH const* path, uint32_t index) {
  const _tagDTBCOMP* component = nullptr;
  const uint32_t status = EntGetPathComponentPtr(path, index, &component);
  if (status != SVC_OK) {
    Raise(kTraceCritical, status, __LINE__, kSource, "KClassFactory::InstantiateObject");
  }
  return component;
}

// The component's name, which a damaged path may leave unterminated.
KB::KString NameOf(const _tagDTBCOMP* component) {
  // strnlen stops at the end of the field when no terminator is found. The std::string adds the
  // terminator that KString's constructor from a C string needs; it lives until the end of the
  // expression.
  return KB::KString(
      std::string(component->name, strnlen(component->name, sizeof component->name)).c_str());
}

// Of the whole row: its writer, bundle type, flags, size and options go with the object.
template <typename Object>
std::unique_ptr<KSysObjImp> MakeWriterObject(KManager* manager, KSysCntImp* owner,
                                             ObjectEntry const& entry, KB::KString const& name) {
  return std::make_unique<Object>(manager, owner, entry, name);
}

// Gives every container class a function of the one signature ContainerCreator, so that the table
// below can hold plain function pointers. The caller owns the result.
template <typename Container>
std::unique_ptr<KSysCntImp> MakeContainer(KManager* manager, KSysCntImp* owner,
                                          ContainerEntry const& entry) {
  return std::make_unique<Container>(manager, owner, entry);
}

struct BuiltInObjectClass {
  std::string_view name;
  // An instance of MakeWriterObject for the class. Because it is a plain pointer, the table is
  // constant data and needs no set-up at start.
  ObjectCreator make;
};
struct BuiltInContainerClass {
  std::string_view name;
  ContainerCreator make;
};

// One row per class built in.
constexpr BuiltInObjectClass kBuiltInObjects[] = {
    {"KVssObjImp", &MakeWriterObject<KVssObjImp>},
    {"KAcdObjImp", &MakeWriterObject<KAcdObjImp>},
    {"KAcdLwObjImp", &MakeWriterObject<KAcdLwObjImp>},
    {"KRegistryObjImp", &MakeWriterObject<KRegistryObjImp>},
    {"KDfsObjImp", &MakeWriterObject<KDfsObjImp>},
    {"KFrsObjImp", &MakeWriterObject<KFrsObjImp>},
    {"KComObjImp", &MakeWriterObject<KComObjImp>},
    {"KSqlObjImp", &MakeWriterObject<KSqlObjImp>},
    {"KCustomOfsObjImp", &MakeWriterObject<KCustomOfsObjImp>},
    {"KExcMBDBObjImp", &MakeWriterObject<KExcMBDBObjImp>},
    {"KExcPubFolderDBObjImp", &MakeWriterObject<KExcPubFolderDBObjImp>},
    {"KZelOfsObjImp", &MakeWriterObject<KZelOfsObjImp>},
    {"KAsrObjImp", &MakeWriterObject<KAsrObjImp>},
    {"KSysFileObjImp", &MakeWriterObject<KSysFileObjImp>},
    {"KHyperVObjImp", &MakeWriterObject<KHyperVObjImp>},
    {"KEvtLogObjImp", &MakeWriterObject<KEvtLogObjImp>},
};
constexpr BuiltInContainerClass kBuiltInContainers[] = {
    {"KRootCntImp", &MakeContainer<KRootCntImp>},
    {"KVssCntImp", &MakeContainer<KVssCntImp>},
    {"KFrsCntImp", &MakeContainer<KFrsCntImp>},
    {"KDfsCntImp", &MakeContainer<KDfsCntImp>},
    {"KHyperVCntImp", &MakeContainer<KHyperVCntImp>},
    {"KAcdLwCntImp", &MakeContainer<KAcdLwCntImp>},
    {"KSqlCntImp", &MakeContainer<KSqlCntImp>},
    {"KSqlInsCntImp", &MakeContainer<KSqlInsCntImp>},
    {"KSysStateCntImp", &MakeContainer<KSysStateCntImp>},
    {"KExcCntImp", &MakeContainer<KExcCntImp>},
};

// Serves both tables: it needs just a member `name` in the row type. The pointer returned refers
// to constant data and stays valid; null means the class has no row.
template <typename Row, size_t N>
Row const* BuiltIn(Row const (&rows)[N], KB::KString const& name) {
  const auto row = std::find_if(std::begin(rows), std::end(rows),
                                [&](Row const& r) { return r.name == std::string_view(name); });
  return row != std::end(rows) ? row : nullptr;
}

}  // namespace

// Can be given to the factory as its ObjectCreator. Instantiate has then checked the class against
// its own list, so the failure path is reached for a class that is listed as known but has no row
// in kBuiltInObjects, or by a direct call.
std::unique_ptr<KSysObjImp> BuiltInObject(KManager* manager, KSysCntImp* owner,
                                          ObjectEntry const& entry, KB::KString const& name) {
  if (BuiltInObjectClass const* row = BuiltIn(kBuiltInObjects, entry.className)) {
    return row->make(manager, owner, entry, name);
  }
  // The factory's two makers name the table the entry came from by whether it has a writer.
  Msg(kTraceCritical, "KClassFactory %s",
      entry.writerId.IsNull() ? "Unknown legacy table entry " : "Unknown writer table entry ");
  TraceObject(entry);
  Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, "KClassFactory::BuiltInObject");
}

// The container counterpart, usable as ContainerCreator. It makes the container without populating
// it; InstantiateSysCnt does that afterwards.
std::unique_ptr<KSysCntImp> BuiltInContainer(KManager* manager, KSysCntImp* owner,
                                             ContainerEntry const& entry) {
  if (BuiltInContainerClass const* row = BuiltIn(kBuiltInContainers, entry.className)) {
    return row->make(manager, owner, entry);
  }
  Msg(kTraceCritical, "KClassFactory Unknown container table entry ");
  TraceContainer(entry);
  Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, "KClassFactory::BuiltInContainer");
}

// The tables stay empty until InitializeTables. Before that the root has no class name, so
// InstantiateRootCnt raises the error for an unknown class. Either creator may be null, in which
// case making a known class raises SVC_NOT_FOUND.
KClassFactory::KClassFactory(KManager* manager, ObjectCreator objects, ContainerCreator containers)
    : KBase("KClassFactory", true),
      m_manager(manager),
      m_objects(objects),
      m_containers(containers) {}

KClassFactory::~KClassFactory() = default;

void KClassFactory::InitializeTables() {
  // Starts from an empty root, so a repeated call does not add the rows a second time. It ends the
  // life of every entry handed out before, including the pointer in an ObjectChoice.
  m_root = ContainerEntry{};
  m_root.className = "KRootCntImp";
  Fill(&m_root, Place::Root, SvcGetOSVersion(), IsWinpe());
  // Has to follow the fill: it removes by name from the finished tree, and on an empty one it
  // would find nothing.
  RemoveProfileEntries();
}

// Applies the profile to this machine's tree, which may lack containers for its version. A name
// that matches nothing is therefore no error.
void KClassFactory::RemoveProfileEntries() {
  KB::KProfile profile(KB::KUtil::GetPathName(kConfigurationDirectory, kProfileName));
  profile.BeginKeyEnum(kRemovalSection, nullptr);
  // The names are copied out before the tree is touched, since m_currentKey changes with every
  // step of the enumeration.
  std::vector<KB::KString> names;
  while (profile.EnumKey(nullptr, false)) names.push_back(profile.m_currentKey);
  // Each name removes at most one entry. The names are applied in the order they were read, so a
  // later one may find its entry already gone with its container.
  for (KB::KString const& name : names) SUP_IGNORE_STATUS(RemoveFirst(&m_root, name));
}

// Makes a container for an entry and fills it before handing it over; the caller owns it. A null
// owner is what InstantiateRootCnt passes for the top of the tree.
std::unique_ptr<KSysCntImp> KClassFactory::InstantiateSysCnt(KSysCntImp* owner,
                                                             ContainerEntry const& entry) {
  constexpr char kMethod[] = "KClassFactory::InstantiateSysCnt";
  // Checked before the creator runs, so an entry with a wrong class is reported with its trace
  // whichever creators the factory has.
  if (!Known(kContainerClasses, entry.className)) {
    Msg(kTraceCritical, "KClassFactory Unknown container table entry ");
    TraceContainer(entry);
    Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, kMethod);
  }
  std::unique_ptr<KSysCntImp> container =
      m_containers != nullptr ? m_containers(m_manager, owner, entry) : nullptr;
  // Reached when the factory has no container creator or when the creator answers null. It has to
  // come before PopulateContainer, which is called through the pointer.
  if (container == nullptr) Raise(kTraceVamExc, SVC_NOT_FOUND, __LINE__, kSource, kMethod);
  // The container's content is built at once; what fails to build stays out of it.
  container->PopulateContainer();
  return container;
}

std::unique_ptr<KSysCntImp> KClassFactory::InstantiateRootCnt() {
  return InstantiateSysCnt(nullptr, m_root);
}

namespace {

// The common part of the two object makers; they differ in the list behind `known` and in the
// texts for trace and error. A null `name` means the entry's own name is used.
std::unique_ptr<KSysObjImp> Instantiate(KManager* manager, ObjectCreator creator, KSysCntImp* owner,
                                        ObjectEntry const& entry, KB::KString const* name,
                                        bool known, char const* unknown, char const* method) {
  // Tested ahead of the class, so a disabled entry is refused without a trace even when its class
  // is unknown.
  if ((entry.flags & kEntryDisabled) != 0) {
    Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, method);
  }
  if (!known) {
    Msg(kTraceCritical, "KClassFactory %s", unknown);
    TraceObject(entry);
    Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, method);
  }
  std::unique_ptr<KSysObjImp> object =
      creator != nullptr ? creator(manager, owner, entry, name != nullptr ? *name : entry.name)
                         : nullptr;
  // A class that is known but not made gives SVC_NOT_FOUND, while a disabled or unknown entry
  // gives SVC_BAD_ARGUMENT; callers can tell the two cases apart by the code.
  if (object == nullptr) Raise(kTraceVamExc, SVC_NOT_FOUND, __LINE__, kSource, method);
  return object;
}

}  // namespace

// The caller picks this method for an entry with a writer. The writer id itself is not checked
// here; the class list is what refuses a wrong entry.
std::unique_ptr<KSysObjImp> KClassFactory::InstantiateVssObj(KSysCntImp* owner,
                                                             ObjectEntry const& entry,
                                                             KB::KString const* name) {
  return Instantiate(m_manager, m_objects, owner, entry, name,
                     Known(kWriterClasses, entry.className), "Unknown writer table entry ",
                     "KClassFactory::InstantiateVssObj");
}

std::unique_ptr<KSysObjImp> KClassFactory::InstantiateSysObj(KSysCntImp* owner,
                                                             ObjectEntry const& entry,
                                                             KB::KString const* name) {
  return Instantiate(m_manager, m_objects, owner, entry, name,
                     Known(kLegacyClasses, entry.className), "Unknown legacy table entry ",
                     "KClassFactory::InstantiateSysObj");
}

// Walks the path in two steps: it looks for the component of class kClassContainer, then follows
// the names after it down from the root. With four components and that class at index 1, index 2
// names a child container and index 3 is the object.
ContainerEntry const& KClassFactory::FindContainerForPath(_tagDTBPATH const* path) const {
  constexpr char kMethod[] = "KClassFactory::FindContainerForPath";
  // An empty path has to be refused here, because count - 1 would wrap around to a huge index.
  if (path == nullptr || path->count == 0) {
    Raise(kTraceVamExc, SVC_NOT_FOUND, __LINE__, kSource, kMethod);
  }
  const uint32_t last = path->count - 1;
  uint32_t index = 0;
  while (index < last && Component(path, index)->classId != kClassContainer) ++index;
  // The class was not found before the last component. A path that ends in the container component
  // also lands here, as it names no object.
  if (index == last) Raise(kTraceVamExc, SVC_NOT_FOUND, __LINE__, kSource, kMethod);
  ContainerEntry const* container = &m_root;
  // The loop starts one past the container component. If that is already the last index, nothing
  // is walked and the root itself is the result.
  for (++index; index < last; ++index) {
    const KB::KString name = NameOf(Component(path, index));
    const auto child =
        std::find_if(container->children.begin(), container->children.end(),
                     [&](ContainerEntry const& entry) { return entry.name == name; });
    // A name that is not in the tree is an error and not a reason to stop at the parent.
    // Containers removed by the profile or not offered on this version end here.
    if (child == container->children.end()) {
      Raise(kTraceVamExc, SVC_NOT_FOUND, __LINE__, kSource, kMethod);
    }
    container = &*child;
  }
  return *container;
}

// Picks the row in two passes, so that a row without a name, which fits anything, cannot hide a
// later row that matches exactly.
ObjectChoice KClassFactory::ChooseObject(_tagDTBPATH const* path) const {
  ContainerEntry const& container = FindContainerForPath(path);
  const _tagDTBCOMP* component = Component(path, path->count - 1);
  const KB::KString name = NameOf(component);
  for (ObjectEntry const& row : container.objects) {
    // Kind 0 in the path means no type is given; without this test it would match the first row
    // whose bundle type is 0.
    const bool byType = component->kind != 0 && component->kind == row.bundleType;
    // An empty row name is excluded so that an empty component name does not count as a match.
    const bool byName = !row.name.IsEmpty() && row.name == name;
    const bool byAlternate = std::find(row.alternateNames.begin(), row.alternateNames.end(),
                                       name) != row.alternateNames.end();
    // The first row that fits on any of the three grounds wins. In the system state a component of
    // kind 2 takes the row 0x390002, whatever name the path carries.
    if (byType || byName || byAlternate) return {&row, row.name};
  }
  // The first unnamed row takes the object under the name from the path. Directly below the root
  // that is the KCustomOfsObjImp row.
  for (ObjectEntry const& row : container.objects) {
    if (row.name.IsEmpty()) return {&row, name};
  }
  char display[DTB_PATH_BUFFER_BYTES] = {};
  // The display text is just for the trace. If the conversion fails its status is dropped, and the
  // raise below still reports the real error.
  SUP_IGNORE_STATUS(EntConvertToDisplayPath(path, 0, sizeof display, display));
  Msg(kTraceCritical, "KClassFactory Failed to instantiate object at path %s", display);
  Raise(kTraceCritical, SVC_NOT_FOUND, __LINE__, kSource, "KClassFactory::InstantiateObject");
}

std::unique_ptr<KSysObjImp> KClassFactory::InstantiateObject(_tagDTBPATH const* path) {
  // The choice is kept in a local because its name is passed on by address and has to outlive the
  // call that makes the object.
  const ObjectChoice choice = ChooseObject(path);
  if (choice.entry->writerId.IsNull())
    return InstantiateSysObj(nullptr, *choice.entry, &choice.name);
  // The owner is null on both branches: an object made from a path is not attached to a container,
  // and the caller owns it.
  return InstantiateVssObj(nullptr, *choice.entry, &choice.name);
}

// Looks at the container's own rows and not at its children. It compares the class settled by
// MakeRow: in the recovery environment the Exchange rows carry KVssObjImp, so asking for
// KExcMBDBObjImp raises there.
ObjectEntry const& FindObjectInfoByClassName(ContainerEntry const& entry,
                                             KB::KString const& className) {
  for (ObjectEntry const& row : entry.objects) {
    if (row.className == className) return row;
  }
  Raise(kTraceVamExc, SVC_NOT_FOUND, __LINE__, kSource,
        "KContainerInfo::FindObjectInfoByClassName");
}

// The raising form of FindIn, for callers that need a row. The reference points into the container
// passed in and is good as long as that is.
ObjectEntry const& KClassFactory::FindObject(ContainerEntry const& container,
                                             KB::KWinUtil::KWinGuid const& id) const {
  if (ObjectEntry const* found = FindIn(container, id)) return *found;
  Raise(kTraceVamExc, SVC_NOT_FOUND, __LINE__, kSource, "KClassFactory::FindObject");
}

// Searches the whole tree, less what the profile or the version left out, so a writer known to the
// tables can still raise SVC_NOT_FOUND.
ObjectEntry const& KClassFactory::FindWriterEntry(KB::KWinUtil::KWinGuid const& id) const {
  return FindObject(m_root, id);
}

}  // namespace vam
