// Tests of the class client's login contexts and views against the scripted catalog stand-in:
// logins by name, ticket and default, the ticket a view caches, which wrappers release their
// handles, the wildcard filters, and that no password or ticket reaches a trace line or an
// error text.
#include "dtb++/kentcontext.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "catalog_standin.h"
#include "dtb/query.h"
#include "dtb/status.h"
#include "sup++/kerror.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

struct Raised {
  unsigned int code = 0;
  std::string text;
};

template <typename F>
Raised RaisedBy(F&& call) {
  try {
    call();
  } catch (KB::KError const& error) {
    return {error.GetCcode(), std::string(static_cast<char const*>(error.GetSummary()))};
  }
  return {};
}

std::mutex captureLock;
std::vector<std::string>* captured = nullptr;

void Capture(uint32_t, char const* text, void*) {
  std::lock_guard<std::mutex> hold(captureLock);
  if (captured != nullptr) captured->push_back(text);
}

class KEntContextTest : public standin::CatalogTest {
 protected:
  uint32_t Tickets() { return Report(DTB_REQUEST_GET_TICKET).count; }
  static bool IsView(SVC_HANDLE view) {
    uint32_t type = 0;
    return EntGetViewType(view, &type) == SVC_OK;
  }
};

TEST_F(KEntContextTest, LogsInByNameAndPasswordAndByTicket) {
  DTB::KEntContext first(KB::KString(""), KB::KString("alice"), KB::KString("secret"), 0,
                         "KEntContext");
  EXPECT_NE(first.GetConnection(), 0u);
  const _tagDTBTKT ticket = first.GetTicket();
  DTB::KEntContext second(ticket, 0, "KEntContext");
  EXPECT_NE(second.GetConnection(), 0u);
  EXPECT_NE(second.GetConnection(), first.GetConnection());
  const uint32_t contexts = HandleCount(HANDLE_TYPE_ENTCTX);
  EXPECT_EQ(RaisedBy([] {
              DTB::KEntContext(KB::KString(""), KB::KString("alice"), KB::KString("wrong"), 0,
                               "KEntContext");
            }).code,
            uint32_t{DTB_STATUS_WRONG_PASSWORD});
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ENTCTX), contexts) << "a failed login releases its context";
  const _tagDTBTKT forged{0x5A51, 1, 2, 3};
  EXPECT_NE(RaisedBy([&] { DTB::KEntContext(forged, 0, "KEntContext"); }).code, 0u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ENTCTX), contexts);
}

TEST_F(KEntContextTest, DefaultLoginUsesTheProfilesLoginAndFailsWhenItIsNotSet) {
  DTB::KEntContext unset("KEntContext");
  EXPECT_EQ(RaisedBy([&] { unset.Login(0); }).code, uint32_t{DTB_STATUS_WRONG_PASSWORD})
      << "the shipped default user is not the stand-in's";
  SVC_HANDLE profile = 0;
  ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
  EXPECT_EQ(SvcPutProfileString(profile, "configuration", "lastUser", "alice"), SVC_OK);
  EXPECT_EQ(SvcPutProfileString(profile, "configuration", "defaultPassword", "secret"), SVC_OK);
  ASSERT_EQ(SvcCloseSystemProfile(profile), SVC_OK);
  DTB::KEntContext context("KEntContext");
  context.Login(0);
  EXPECT_NE(context.GetConnection(), 0u);
}

TEST_F(KEntContextTest, AViewAsksForItsTicketOncePerAllocation) {
  DTB::KEntContext context(KB::KString(""), KB::KString("alice"), KB::KString("secret"), 0,
                           "KEntContext");
  DTB::KEntView view(context, 7, "KEntView");
  const uint32_t before = Tickets();
  const _tagDTBTKT first = view.GetTicket();
  const _tagDTBTKT again = view.GetTicket();
  EXPECT_EQ(Tickets(), before + 1);
  EXPECT_EQ(first.check1, again.check1);
  DTB::KEntView copy(view);
  (void)copy.GetTicket();
  EXPECT_EQ(Tickets(), before + 1) << "a copy shares the cached ticket";
  view.Allocate(7);
  (void)view.GetTicket();
  EXPECT_EQ(Tickets(), before + 2);
}

TEST_F(KEntContextTest, OnlyAllocatingWrappersReleaseTheirHandles) {
  DTB::KEntContext context(KB::KString(""), KB::KString("alice"), KB::KString("secret"), 0,
                           "KEntContext");
  SVC_HANDLE raw = 0;
  ASSERT_EQ(EntAllocateView(context, nullptr, 7, &raw), SVC_OK);
  {
    DTB::KEntView wrapper(raw, "KEntView");
    EXPECT_EQ(wrapper.GetViewType(), 7u);
    EXPECT_EQ(wrapper.GetContext(), context.GetHandleValue());
    DTB::KEntContext contextWrapper(context.GetHandleValue(), "KEntContext");
  }
  EXPECT_TRUE(IsView(raw));
  EXPECT_NE(context.GetConnection(), 0u) << "the wrapped context is alive";
  SVC_HANDLE owned = 0;
  {
    DTB::KEntView view(context, 3, "KEntView");
    owned = view;
    EXPECT_TRUE(IsView(owned));
    DTB::KEntView copy(view);
    EXPECT_FALSE(copy.IsOwner());
  }
  EXPECT_FALSE(IsView(owned));
  EXPECT_EQ(EntReleaseView(raw), SVC_OK);
  EXPECT_EQ(RaisedBy([&] { DTB::KEntView(context.GetHandleValue(), "KEntView"); }).code,
            uint32_t{SVC_BAD_ARGUMENT})
      << "another handle type";
  DTB::KEntView other(context, "KEntView");
  EXPECT_EQ(RaisedBy([&] { other = context.GetHandleValue(); }).code, uint32_t{SVC_BAD_ARGUMENT});
}

TEST_F(KEntContextTest, AnUnallocatedViewHasNoContextToGive) {
  DTB::KEntContext context(KB::KString(""), KB::KString("alice"), KB::KString("secret"), 0,
                           "KEntContext");
  DTB::KEntView view(context, "KEntView");
  EXPECT_EQ(RaisedBy([&] { (void)view.GetContext(); }).code, uint32_t{SVC_NOT_READY});
  EXPECT_NE(RaisedBy([&] { (void)view.GetTicket(); }).code, 0u);
  DTB::KEntView none("KEntView");
  EXPECT_EQ(RaisedBy([&] { none.Allocate(7); }).code, uint32_t{SVC_BAD_ARGUMENT}) << "no context";
  view.Allocate(7);
  EXPECT_EQ(view.GetContext(), context.GetHandleValue());
  view.InitializeData(true);
  EXPECT_FALSE(view.IsReady());
  EXPECT_EQ(RaisedBy([&] { (void)view.GetContext(); }).code, uint32_t{SVC_NOT_READY});
}

TEST_F(KEntContextTest, WildcardFiltersKeepWholeCharactersThatFit) {
  DTB::KEntContext context(KB::KString(""), KB::KString("alice"), KB::KString("secret"), 0,
                           "KEntContext");
  DTB::KEntView view(context, 7, "KEntView");
  std::string threeByte;
  for (int i = 0; i < 100; ++i) threeByte += "\xE2\x82\xAC";
  struct Row {
    std::string text;
    size_t kept;
  } rows[] = {{std::string(300, 'a'), 254}, {threeByte, 252}, {"*.doc", 5}};
  for (Row const& row : rows) {
    view.SetIncludeWildcardFilter(KB::KString(row.text.c_str()));
    const std::string include(static_cast<char const*>(view.GetIncludeWildcardFilter()));
    EXPECT_EQ(include, row.text.substr(0, row.kept));
  }
  view.SetExcludeWildcardFilter(KB::KString("*.tmp"));
  EXPECT_EQ(std::string(static_cast<char const*>(view.GetExcludeWildcardFilter())), "*.tmp");
  EXPECT_EQ(std::string(static_cast<char const*>(view.GetIncludeWildcardFilter())), "*.doc")
      << "only the one field changes";
}

TEST_F(KEntContextTest, NoPasswordOrTicketReachesATraceLineOrAnErrorText) {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> hold(captureLock);
    captured = &lines;
  }
  PrvSetTraceSink(Capture, nullptr);
  for (uint32_t traceClass : {26u, 100u, 1952u}) SUP_IGNORE_STATUS(SvcEnableMessage(traceClass));
  const char password[] = "Pw-7f3a9c";
  std::vector<std::string> errors;
  errors.push_back(RaisedBy([&] {
                     DTB::KEntContext(KB::KString(""), KB::KString("alice"), KB::KString(password),
                                      0, "KEntContext");
                   }).text);
  DTB::KEntContext context(KB::KString(""), KB::KString("alice"), KB::KString("secret"), 0,
                           "KEntContext");
  DTB::KEntView view(context, 7, "KEntView");
  const _tagDTBTKT ticket = view.GetTicket();
  _tagDTBTKT stale = ticket;
  stale.check2 ^= 0x5A5A5A5A;
  errors.push_back(RaisedBy([&] { DTB::KEntContext(stale, 0, "KEntContext"); }).text);
  PrvSetTraceSink(nullptr, nullptr);
  {
    std::lock_guard<std::mutex> hold(captureLock);
    captured = nullptr;
  }
  std::vector<std::string> secrets = {password, "secret"};
  for (uint32_t word : {ticket.check1, ticket.check2, stale.check2}) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", word);
    secrets.push_back(text);
    std::snprintf(text, sizeof text, "%08x", word);
    secrets.push_back(text);
    std::snprintf(text, sizeof text, "%u", word);
    if (word >= 100000u) secrets.push_back(text);
  }
  EXPECT_FALSE(errors[0].empty());
  EXPECT_FALSE(lines.empty()) << "the failures are traced";
  lines.insert(lines.end(), errors.begin(), errors.end());
  for (std::string const& line : lines) {
    for (std::string const& secret : secrets) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
