// The shadow-copy service's older face: a backup and a restore over the same writers and
// snapshots as the newer face, records without what the older interface lacks, waits without a
// time-out, and the snapshot-property release found by its ordinal only.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "w32sim/vss.h"
#include "world_fixture.h"

namespace {

// The world's volumeset gives letter C the same GUID, so this name and drive C: lead to one
// volume. The closing backslash belongs to a volume name of this form.
const std::u16string kCName = u"\\\\?\\Volume{c0000000-0000-0000-0000-000000000001}\\";
// The binary form of the Data Writer's id in kWriters: AAAAAAAA fills the first field and the
// final 01 of the text is the last of the eight trailing bytes. Change both together.
constexpr GUID kDataWriter = {0xAAAAAAAA, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
// HRESULT is signed, so the value with its top bit set needs the cast. It equals the failure the
// second writer declares below, and the two must stay equal for the status test.
constexpr HRESULT kWriterTimedOut = static_cast<HRESULT>(0x800423F2);
constexpr DWORD kProcNotFound = 127;

// A writer that declares everything the newer face reports, and one that fails its freeze.
const char kWriters[] =
    "[writer]\ninstance={11111111-0000-0000-0000-000000000001}\n"
    "id={AAAAAAAA-0000-0000-0000-000000000001}\nname=Data Writer\ninstanceName=First\n"
    "restoreMethod=6\nrestoreCondition=2\nservice=DataSvc\nschema=0x300\n"
    "[component]\ntype=1\nname=Db\ncaption=Data\nflags=4\nrestoreMetadata=yes\nnotify=yes\n"
    "selectableForRestore=yes\nbackupMetadata=kept\n"
    "file=C:\\\\Data\\t*.txt\\tyes\\t0x1\ndatabase=C:\\\\Data\\ta.txt\\tno\\t0\n"
    "dependency={BBBBBBBB-0000-0000-0000-000000000002}\\tOther\\tPart\n"
    "[writer]\ninstance={22222222-0000-0000-0000-000000000002}\n"
    "id={BBBBBBBB-0000-0000-0000-000000000002}\nname=Other Writer\n"
    "fail=freeze\nfailure=0x800423F2\n";

// Takes over the string: the text is copied first, then the BSTR is freed, so the caller's pointer
// must not be used again. Null and empty both come back as an empty string, so a test that must
// tell them apart has to look at the pointer itself.
std::u16string Take(BSTR text) {
  std::u16string out = text == nullptr ? u"" : reinterpret_cast<const char16_t*>(text);
  SysFreeString(text);
  return out;
}

class Vss51Test : public WorldFixture {
 protected:
  // The folder and the file are on disk before the world is opened over them, and the components
  // object comes last because it is made within the open world.
  void SetUp() override {
    WorldFixture::SetUp();
    std::filesystem::create_directories(directory_ + "/volumes/c/Data");
    Write("volumes/c/Data/a.txt", "data");
    Open({{"drives", "[drives]\nC=volumes/c\n"},
          {"volumeset", "[{c0000000-0000-0000-0000-000000000001}]\nletter=C\n"},
          {"vss", kWriters}});
    ASSERT_EQ(CreateVssBackupComponents(&components_), S_OK);
  }
  // TearDown runs even when SetUp stopped at a fatal failure, so the pointer may still be null
  // here. The object is released while its world is still open.
  void TearDown() override {
    if (components_ != nullptr) components_->Release();
    WorldFixture::TearDown();
  }
  // Consumes the caller's reference. A null operation answers E_POINTER, so a comparison fails
  // instead of the process crashing. The status starts as S_OK, which is not VSS_S_ASYNC_FINISHED,
  // so a query that left it alone would show.
  static HRESULT Finish(vss51::IVssAsync* async) {
    if (async == nullptr) return E_POINTER;
    EXPECT_EQ(async->Wait(), S_OK);
    HRESULT status = S_OK;
    EXPECT_EQ(async->QueryStatus(&status, nullptr), S_OK);
    async->Release();
    return status;
  }
  void Backup() {
    ASSERT_EQ(components_->InitializeForBackup(nullptr), S_OK);
    ASSERT_EQ(components_->SetBackupState(true, true, VSS_BT_FULL, false), S_OK);
    vss51::IVssAsync* async = nullptr;
    ASSERT_EQ(components_->GatherWriterMetadata(&async), S_OK);
    ASSERT_EQ(Finish(async), VSS_S_ASYNC_FINISHED);
  }
  // The release the older library exports by ordinal 6, bound as a caller binds it.
  static vss51::FreeSnapshotProperties Release() {
    HMODULE library = LoadLibraryW(vss51::kVssApi);
    // The library is not freed again, because the function pointer handed out is valid only while
    // the module stays loaded.
    if (library == nullptr) return nullptr;
    // GetProcAddress reads a pointer value that fits in the low 16 bits as an ordinal, not as the
    // address of a name, hence the integer cast to LPCSTR.
    const FARPROC found = GetProcAddress(library, reinterpret_cast<LPCSTR>(vss51::kVssApiRelease));
    // The step through void (*)() is the usual way to change a function pointer's type without a
    // compiler warning about mismatched signatures.
    return reinterpret_cast<vss51::FreeSnapshotProperties>(reinterpret_cast<void (*)()>(found));
  }

  vss51::IVssBackupComponents* components_ = nullptr;
};

TEST_F(Vss51Test, AWritersMetadataLacksWhatTheOlderInterfaceHasNot) {
  Backup();
  UINT count = 0;
  ASSERT_EQ(components_->GetWriterMetadataCount(&count), S_OK);
  ASSERT_EQ(count, 2u);
  GUID instance{}, writer{};
  vss51::IVssExamineWriterMetadata* metadata = nullptr;
  ASSERT_EQ(components_->GetWriterMetadata(0, &instance, &metadata), S_OK);
  // Points at something real beforehand, so the null check after the refused query proves that the
  // call cleared it.
  void* extended = &count;
  EXPECT_EQ(metadata->QueryInterface(IID_IVssExamineWriterMetadataEx, &extended), E_NOINTERFACE);
  EXPECT_EQ(extended, nullptr);
  BSTR name = nullptr;
  int32_t usage = 0, source = 0;
  ASSERT_EQ(metadata->GetIdentity(&instance, &writer, &name, &usage, &source), S_OK);
  EXPECT_EQ(Take(name), u"Data Writer");
  EXPECT_TRUE(std::memcmp(&writer, &kDataWriter, sizeof writer) == 0);
  int32_t method = 0, condition = 0;
  bool reboot = true;
  UINT mappings = 9;
  BSTR service = nullptr, procedure = nullptr;
  ASSERT_EQ(
      metadata->GetRestoreMethod(&method, &service, &procedure, &condition, &reboot, &mappings),
      S_OK);
  EXPECT_EQ(method, 6);
  EXPECT_EQ(condition, 2);
  EXPECT_EQ(Take(service), u"DataSvc");
  EXPECT_EQ(Take(procedure), u"");

  vss51::IVssWMComponent* component = nullptr;
  ASSERT_EQ(metadata->GetComponent(0, &component), S_OK);
  vss51::PVSSCOMPONENTINFO info = nullptr;
  ASSERT_EQ(component->GetComponentInfo(&info), S_OK);
  EXPECT_EQ(info->type, VSS_CT_DATABASE);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info->bstrComponentName)), u"Db");
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info->bstrCaption)), u"Data");
  // The component declares no logical path, and that arrives as a null pointer, not as an empty
  // string. Take would hide the difference, so the pointer is compared directly.
  EXPECT_EQ(info->bstrLogicalPath, nullptr);
  EXPECT_TRUE(info->bNotifyOnBackupComplete);
  // The writer's text sets selectableForRestore but has no line for this flag, so true is what a
  // component gets by default.
  EXPECT_TRUE(info->bSelectable);
  EXPECT_EQ(info->cFileCount, 1u);
  EXPECT_EQ(info->cDatabases, 1u);
  EXPECT_EQ(info->cLogFiles, 0u);
  // The structure owns its strings, so they are compared above, before it is handed back to the
  // component that made it.
  EXPECT_EQ(component->FreeComponentInfo(info), S_OK);
  vss51::IVssWMFiledesc* file = nullptr;
  ASSERT_EQ(component->GetFile(0, &file), S_OK);
  BSTR path = nullptr, spec = nullptr;
  bool recursive = false;
  EXPECT_EQ(file->GetPath(&path), S_OK);
  EXPECT_EQ(file->GetFilespec(&spec), S_OK);
  EXPECT_EQ(file->GetRecursive(&recursive), S_OK);
  // Two layers of escaping end here: the C++ literal C:\\\\Data puts C:\\Data into the world's
  // text, and reading that text gives C:\Data. The \\t in the literal is the world's field
  // separator.
  EXPECT_EQ(Take(path), u"C:\\Data");
  EXPECT_EQ(Take(spec), u"*.txt");
  EXPECT_TRUE(recursive);
  file->Release();
  // Index 1 is one past the only file. The variable still holds the released description, so the
  // null check below shows that a refused call overwrites it.
  EXPECT_EQ(component->GetFile(1, &file), E_INVALIDARG);
  EXPECT_EQ(file, nullptr);
  component->Release();
  metadata->Release();
}

TEST_F(Vss51Test, ASnapshotSetIsTheServicesOwnAndItsCallsAreLoggedAsTheNewerFacesAre) {
  Backup();
  VSS_ID set{}, snapshot{};
  ASSERT_EQ(components_->StartSnapshotSet(&set), S_OK);
  ASSERT_EQ(components_->AddToSnapshotSet(const_cast<WCHAR*>(kCName.c_str()), GUID{}, &snapshot),
            S_OK);
  vss51::IVssAsync* async = nullptr;
  ASSERT_EQ(components_->DoSnapshotSet(&async), S_OK);
  // The second writer fails at its freeze, yet the set itself finishes. That failure is seen only
  // through the writer status gathered next.
  EXPECT_EQ(Finish(async), VSS_S_ASYNC_FINISHED);

  // The status reports the writer that failed at the freeze with its failure.
  ASSERT_EQ(components_->GatherWriterStatus(&async), S_OK);
  EXPECT_EQ(Finish(async), VSS_S_ASYNC_FINISHED);
  UINT count = 0;
  ASSERT_EQ(components_->GetWriterStatusCount(&count), S_OK);
  ASSERT_EQ(count, 2u);
  GUID instance{}, writer{};
  BSTR name = nullptr;
  VSS_WRITER_STATE state = VSS_WS_UNKNOWN;
  HRESULT failure = S_OK;
  ASSERT_EQ(components_->GetWriterStatus(1, &instance, &writer, &name, &state, &failure), S_OK);
  EXPECT_EQ(Take(name), u"Other Writer");
  EXPECT_EQ(state, VSS_WS_FAILED_AT_FREEZE);
  EXPECT_EQ(failure, kWriterTimedOut);

  // The newer face sees the same snapshot, and the older release frees what a query gives.
  IVssBackupComponents* newer = nullptr;
  // A second components object, which is queried without being initialised for a backup. It also
  // accounts for one of the two creations counted at the end.
  ASSERT_EQ(CreateVssBackupComponents(&newer), S_OK);
  IVssEnumObject* found = nullptr;
  ASSERT_EQ(newer->Query(GUID{}, VSS_OBJECT_NONE, VSS_OBJECT_SNAPSHOT, &found), S_OK);
  VSS_OBJECT_PROP object{};
  ULONG fetched = 0;
  ASSERT_EQ(found->Next(1, &object, &fetched), S_OK);
  EXPECT_TRUE(std::memcmp(&object.Obj.Snap.m_SnapshotSetId, &set, sizeof set) == 0);
  const vss51::FreeSnapshotProperties release = Release();
  ASSERT_NE(release, nullptr);
  // The query gave the test ownership of the strings in the property. The release frees them and
  // clears the pointers, which the next check reads from the same structure.
  release(&object.Obj.Snap);
  EXPECT_EQ(object.Obj.Snap.m_pwszSnapshotDeviceObject, nullptr);
  found->Release();
  newer->Release();

  // The counts cover the whole test. The three waits are the metadata gathering in Backup, the
  // snapshot set and the writer status; the release bound by ordinal is logged under its name. An
  // added call in the body changes the numbers.
  for (const auto& [call, times] : std::initializer_list<std::pair<const char*, uint64_t>>{
           {"CreateVssBackupComponents", 2},
           {"IVssBackupComponents::GatherWriterMetadata", 1},
           {"IVssBackupComponents::StartSnapshotSet", 1},
           {"IVssBackupComponents::AddToSnapshotSet", 1},
           {"IVssBackupComponents::DoSnapshotSet", 1},
           {"IVssBackupComponents::GatherWriterStatus", 1},
           {"IVssBackupComponents::GetWriterStatus", 1},
           {"IVssBackupComponents::Query", 1},
           {"VssFreeSnapshotProperties", 1},
           {"IVssAsync::Wait", 3}}) {
    EXPECT_EQ(W32SimCallCount(call), times) << call;
  }
}

TEST_F(Vss51Test, AFailedOperationEndsItsWaitWithItsError) {
  ASSERT_EQ(components_->InitializeForBackup(nullptr), S_OK);
  // One failure is scripted for the operation behind the call, not for the call:
  // GatherWriterMetadata still answers S_OK, the wait ends normally, and the error arrives as the
  // queried status.
  W32SimFailCalls("IVssAsync.operation", 1, static_cast<DWORD>(kWriterTimedOut));
  vss51::IVssAsync* async = nullptr;
  ASSERT_EQ(components_->GatherWriterMetadata(&async), S_OK);
  EXPECT_EQ(Finish(async), kWriterTimedOut);
  // A call the face refuses hands out nothing.
  W32SimFailCalls("IVssBackupComponents::PrepareForBackup", 1, 5);
  // Finish has already released this object. It serves only as a non-null value that the refused
  // call has to replace with null, and it is never dereferenced.
  vss51::IVssAsync* refused = async;
  EXPECT_EQ(components_->PrepareForBackup(&refused), 5);
  EXPECT_EQ(refused, nullptr);
}

TEST_F(Vss51Test, ARestoreSelectsByWriterAloneAndItsComponentsHaveNoFailureDetails) {
  Backup();
  ASSERT_EQ(components_->AddComponent(GUID{0x11111111, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}}, kDataWriter,
                                      VSS_CT_DATABASE, nullptr, u"Db"),
            S_OK);
  BSTR document = nullptr;
  ASSERT_EQ(components_->SaveAsXML(&document), S_OK);
  vss51::IVssBackupComponents* restore = nullptr;
  ASSERT_EQ(CreateVssBackupComponents(&restore), S_OK);
  void* extended = &document;
  EXPECT_EQ(restore->QueryInterface(IID_IVssBackupComponentsEx, &extended), E_NOINTERFACE);
  ASSERT_EQ(restore->InitializeForRestore(document), S_OK);
  // The text is freed before anything is read from the restore object, so the object has to keep
  // what it needs from the document by itself.
  SysFreeString(document);
  UINT writers = 0;
  ASSERT_EQ(restore->GetWriterComponentsCount(&writers), S_OK);
  // Two writers are declared, but only the one whose component was added to the backup is in the
  // document.
  ASSERT_EQ(writers, 1u);
  vss51::IVssWriterComponentsExt* components = nullptr;
  ASSERT_EQ(restore->GetWriterComponents(0, &components), S_OK);
  vss51::IVssComponent* component = nullptr;
  ASSERT_EQ(components->GetComponent(0, &component), S_OK);
  extended = &writers;
  EXPECT_EQ(component->QueryInterface(IID_IVssComponentEx, &extended), E_NOINTERFACE);
  BSTR text = nullptr;
  ASSERT_EQ(component->GetComponentName(&text), S_OK);
  EXPECT_EQ(Take(text), u"Db");
  ASSERT_EQ(component->GetBackupMetadata(&text), S_OK);
  EXPECT_EQ(Take(text), u"kept");
  component->Release();
  components->Release();

  ASSERT_EQ(restore->SetSelectedForRestore(kDataWriter, VSS_CT_DATABASE, nullptr, u"Db", true),
            S_OK);
  char record[512] = {};
  ASSERT_GT(W32SimVssRestoreRecord(record, sizeof record), 0u);
  // The fields are the call, the writer, the instance, the logical path, the component and the
  // choice. This call names neither instance nor path, so three tabs stand between the writer and
  // Db.
  EXPECT_EQ(std::string(record), "select\t{AAAAAAAA-0000-0000-0000-000000000001}\t\t\tDb\tyes\n");
  restore->Release();
}

struct ExportCase {
  const char* name;
  const char16_t* library;
  uintptr_t ordinal;   // 0: by `byName`
  const char* byName;  // the name asked for where no ordinal is
  bool found;
};

class Vss51ExportTest : public WorldFixture, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(Vss51ExportTest, OnlyTheOlderLibrarysOrdinalSixIsFound) {
  const ExportCase& row = GetParam();
  Open({{"modules", "[C:\\Windows\\System32\\described.dll]\nexport=GetVersionExW\n"}});
  HMODULE library = LoadLibraryW(row.library);
  ASSERT_NE(library, nullptr);
  // Clears the thread's last error, so a value found after a failed lookup was set by that lookup.
  SetLastError(0);
  const FARPROC found = GetProcAddress(
      library, row.ordinal != 0 ? reinterpret_cast<LPCSTR>(row.ordinal) : row.byName);
  EXPECT_EQ(found != nullptr, row.found);
  if (!row.found) {
    EXPECT_EQ(GetLastError(), kProcNotFound);
  }
  EXPECT_TRUE(FreeLibrary(library));
}

INSTANTIATE_TEST_SUITE_P(
    Exports, Vss51ExportTest,
    ::testing::Values(
        ExportCase{"ReleaseByOrdinal", u"vssapi.dll", 6, nullptr, true},
        ExportCase{"AnotherOrdinal", u"VSSAPI.DLL", 5, nullptr, false},
        ExportCase{"ReleaseByName", u"vssapi.dll", 0, "VssFreeSnapshotProperties", false},
        ExportCase{"TheBaseKernelsOrdinal", u"kernel32.dll", 6, nullptr, false},
        ExportCase{"ADescribedModulesOrdinal", u"described.dll", 6, nullptr, false},
        ExportCase{"ADescribedModulesName", u"described.dll", 0, "GetVersionExW", true}),
    [](const ::testing::TestParamInfo<ExportCase>& info) { return info.param.name; });

class Vss51LibraryTest : public WorldFixture {};

TEST_F(Vss51LibraryTest, AWorldThatDescribesTheOlderLibraryExportsNoOrdinal) {
  // The world's own description of vssapi.dll takes the place of the built-in one, so ordinal 6,
  // which the table above finds without such a description, is gone here.
  Open({{"modules", "[C:\\Windows\\System32\\vssapi.dll]\nexport=Other\n"}});
  HMODULE library = LoadLibraryW(vss51::kVssApi);
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(GetProcAddress(library, reinterpret_cast<LPCSTR>(vss51::kVssApiRelease)), nullptr);
  EXPECT_EQ(GetLastError(), kProcNotFound);
  EXPECT_TRUE(FreeLibrary(library));
}

}  // namespace
