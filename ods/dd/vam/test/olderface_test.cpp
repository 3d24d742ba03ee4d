// The build for the older shadow-copy interface over the stand-in's writers: what its writer,
// component and file records keep and print, its writer status check, and the new restore
// target it cannot send.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kclientctx.h"
#include "kcomponent.h"
#include "kfiledescriptor.h"
#include "kvsstext.h"
#include "kwriter.h"
#include "osux_fixture.h"
#include "sup++/klog.h"
#include "sup/trace.h"
#include "vam_fixture.h"
#include "vam_writers.h"
#include "w32sim/vss.h"
#include "w32sim/world.h"

namespace {

using vam_test::HasLine;
using vam_test::WriterSection;

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

constexpr char kAlphaId[] = "{AAAAAAAA-0000-0000-0000-000000000001}";
constexpr char kAlphaInstance[] = "{11111111-0000-0000-0000-000000000001}";
constexpr char kGammaId[] = "{AAAAAAAA-0000-0000-0000-000000000003}";
constexpr char kGammaInstance[] = "{11111111-0000-0000-0000-000000000003}";
constexpr uint32_t kStatusWriterFailed = 5139;
constexpr uint32_t kIdentifyMask = 0x40;

// Everything the newer interface would report: an instance name, schema bits, restore method 6,
// and a component with restore metadata, flags, restore selectability and a file with a mask.
const char kAlphaDeclares[] = "instanceName=First\nschema=0x300\nrestoreMethod=6\n";
const char kAlphaComponents[] =
    "[component]\ntype=1\nname=Db\ncaption=Database\nflags=4\nrestoreMetadata=yes\n"
    "selectableForRestore=yes\nfile=C:\\\\\\t*.db\\tno\\t0xF0F\n"
    "dependency={AAAAAAAA-0000-0000-0000-000000000003}\\t\\tOther\n";

template <typename Body>
uint32_t StatusOf(Body&& body, KB::KError* raised = nullptr) {
  try {
    body();
    return SVC_OK;
  } catch (KB::KError const& error) {
    if (raised != nullptr) *raised = error;
    return error.GetCcode();
  }
}

class OlderFaceTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"modules", VolumeModules()},
            {"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
            {"vss", WriterSection(kAlphaInstance, kAlphaId, "Alpha Writer",
                                  std::string(kAlphaDeclares) + alphaExtra_) +
                        kAlphaComponents +
                        WriterSection(kGammaInstance, kGammaId, "Gamma Writer", gammaExtra_)}};
  }
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam));
    StartManager();
  }
  void TearDown() override {
    context_.reset();
    SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam)));
    VamTest::TearDown();
  }
  vam::KClientCtx& Context() {
    context_ = std::make_unique<vam::KClientCtx>(Manager(), 0);
    return *context_;
  }
  template <typename Record>
  static std::string Printed(Record const& record) {
    KB::KLog log(KB::TRACE_SOFTBUS, "Vam", "KLog");
    log << record;
    std::string text(reinterpret_cast<char const*>(log.GetBuffer()));
    log.ClearBuffer();
    return text;
  }

  std::string alphaExtra_;
  std::string gammaExtra_;
  std::unique_ptr<vam::KClientCtx> context_;
};

// ---- Records ----

TEST_F(OlderFaceTest, AWritersRecordHasNoInstanceNameSchemaOrComponentExtras) {
  vam_test::WriterObject alpha(kAlphaId);
  vam::KClientCtx& context = Context();
  context.InitializeForBackup({&alpha});
  vam::KWriter const* writer =
      context.FindWriterById(KB::KWinUtil::KWinGuid(KB::KString(kAlphaId)));
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->GetBackupSchema(), 0u);
  EXPECT_TRUE(writer->GetInstanceName().IsEmpty());
  const std::string printed = Printed(*writer);
  for (char const* line : {"\n    Instance name: \n", "\n    Restore method: Custom\n",
                           "\n    Backup schema mask: \n"}) {
    EXPECT_NE(printed.find(line), std::string::npos) << line << " in\n" << printed;
  }
  ASSERT_EQ(writer->GetComponents().size(), 1u);
  vam::KComponent const& component = *writer->GetComponents()[0];
  EXPECT_FALSE(component.HasRestoreMetadata());
  EXPECT_FALSE(component.IsSelectableForRestore());
  EXPECT_EQ(component.GetComponentFlags(), 0u);
  ASSERT_EQ(component.GetFiles().size(), 1u);
  EXPECT_EQ(component.GetFiles()[0]->GetBackupTypeMask(), 0u);
  EXPECT_NE(Printed(*component.GetFiles()[0]).find("    Backup Type Mask: \n"), std::string::npos);
}

// ---- Writer status ----

struct StatusRow {
  char const* name;
  char const* alphaFail;
  char const* gammaFail;
  uint32_t original;  // the error as raised
};

class OlderStatusTest : public OlderFaceTest, public ::testing::WithParamInterface<StatusRow> {
 protected:
  void SetUp() override {
    alphaExtra_ = GetParam().alphaFail;
    gammaExtra_ = GetParam().gammaFail;
    OlderFaceTest::SetUp();
  }
};

TEST_P(OlderStatusTest, TheFirstNonZeroResultWinsOverTheWritersInOrder) {
  osux_fixture::TraceCapture trace;
  vam::KClientCtx& context = Context();
  ASSERT_NO_THROW(context.InitializeForListing());
  KB::KError raised;
  EXPECT_NE(StatusOf([&] { context.CheckWriterStatus("TheStep", kIdentifyMask); }, &raised),
            SVC_OK);
  EXPECT_EQ(raised.GetOriginalCcode(), GetParam().original);
  const std::vector<std::string> critical = trace.Texts(vam::kTraceCritical);
  EXPECT_TRUE(HasLine(critical,
                      "KClientCtx Bad writer status [Alpha Writer]: "
                      "VSS_WS_FAILED_AT_IDENTIFY"));
  EXPECT_TRUE(HasLine(critical,
                      "KClientCtx Bad writer status [Gamma Writer]: "
                      "VSS_WS_FAILED_AT_IDENTIFY"));
}

INSTANTIATE_TEST_SUITE_P(Results, OlderStatusTest,
                         ::testing::Values(StatusRow{"ZeroThenAResult", "fail=identify\n",
                                                     "fail=identify\nfailure=0x800423F3\n",
                                                     0x800423F3},
                                           StatusRow{"AllZero", "fail=identify\n",
                                                     "fail=identify\n", kStatusWriterFailed}),
                         [](auto const& info) { return std::string(info.param.name); });

// ---- Restore ----

TEST_F(OlderFaceTest, ANewRestoreTargetIsRefusedAndNothingIsSent) {
  vam::KClientCtx& context = Context();
  KB::KError raised;
  EXPECT_EQ(StatusOf(
                [&] {
                  context.AddNewTarget(vam::KComponentRef(new vam::KComponent()), "C:\\Data",
                                       "*.edb", false, "D:\\Other");
                },
                &raised),
            SVC_NOT_SUPPORTED);
  EXPECT_EQ(raised.GetLine(), 2456u);
  EXPECT_NE(std::strstr(raised.GetFile(), "kclientctx"), nullptr) << raised.GetFile();
  EXPECT_STREQ(raised.GetFunction(), "KClientCtx::AddNewTarget");
  char record[512] = {};
  ASSERT_LE(W32SimVssRestoreRecord(record, sizeof record), sizeof record);
  EXPECT_EQ(std::string(record).find("target"), std::string::npos) << record;
}

}  // namespace
