// A class-layer catalog client for the end-to-end tests, started from an install tree of its
// own whose profile names the catalog server: it runs the steps of its command line in order
// on one login context and one view of it, and writes one line per step, "STEP STATUS VALUE".
// A step that throws writes the error's code as its status.
//
// Steps (fields separated by ":"; an id is four hex words joined by "-"; "@N" in place of an id
// or a name is what the N-th step of this run wrote, counting from 1; a ticket is four hex
// numbers joined by "."):
//   login:USER:PASSWORD      KEntContext by name and password
//   ticketlogin:TICKET       KEntContext by ticket
//   ticket                   the context's ticket: "ticket STATUS TICKET"
//   hosts                    KEntHostEnum: "hosts STATUS NAME/NAME..."
//   findhost:NAME            KEntUtil::FindHostObjectId (a host list's first name for @N):
//   "findhost STATUS ID" display:ID               the id's display path, resolved again to an id
//   and that id's
//                            display path: "display STATUS TEXT|ID|TEXT"
//   addpath:ID:CLASS:NAME[:CLASS:NAME...]
//                            the id's path and the components (hex classes), KEntPath::AddPath:
//                            "addpath STATUS ID"
//   open:ID[:WILDCARD]       KEntOpenObject opens the object and, with WILDCARD, sets the
//                            include filter of its view; the object stays open
//   filter                   the open object's include filter: "filter STATUS TEXT"
//   save                     closes the open object, saving it
//   discard                  closes the open object unsaved
//   lockof:ID                EntGetObjectLock: "lockof STATUS LOCKED"
//   loadpath:PATH            resolves the display path a component at a time, loading each
//                            container above its last from its host as a job's selection
//                            does: "loadpath STATUS ID"
//   sqllogin:ID:USER:PASSWORD
//                            KEntUtil::SetSqlLogin on a SQL Server instance object
//   sqluser:ID               KEntUtil::GetSqlUser: "sqluser STATUS USER"
//   hold                     waits until standard input ends: "hold 0"
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dtb++/kentcontext.h"
#include "dtb++/kentenum.h"
#include "dtb++/kentopen.h"
#include "dtb++/kentpath.h"
#include "dtb++/kentutil.h"
#include "dtb++/kobjid.h"
#include "dtb/control.h"
#include "dtb/object.h"
#include "dtb/path.h"
#include "peer_lines.h"
#include "sup++/kerror.h"
#include "sup/kernel.h"
#include "sup/status.h"

namespace {

using peer_lines::Say;
using peer_lines::Split;

constexpr unsigned int kViewType = 7;

std::string IdText(const _tagGuid& id) {
  char text[64];
  std::snprintf(text, sizeof text, "%x-%x-%x-%x", id.data[0], id.data[1], id.data[2], id.data[3]);
  return text;
}

struct Run {
  std::unique_ptr<DTB::KEntContext> context;
  std::unique_ptr<DTB::KEntView> view;
  std::unique_ptr<DTB::KEntOpenObject> open;
  std::vector<std::string> values;  // what each step wrote, for "@N"
};

// The field, or for "@N" what the N-th step wrote.
std::string Value(const Run& run, const std::string& text) {
  if (text.empty() || text[0] != '@') return text;
  const size_t step = std::strtoul(text.c_str() + 1, nullptr, 10);
  return step >= 1 && step <= run.values.size() ? run.values[step - 1] : "";
}

_tagGuid ParseId(const Run& run, const std::string& text) {
  _tagGuid id{};
  const std::vector<std::string> parts = Split(Value(run, text), '-');
  for (size_t i = 0; i < 4 && i < parts.size(); ++i)
    id.data[i] = static_cast<uint32_t>(std::strtoul(parts[i].c_str(), nullptr, 16));
  return id;
}

std::string TicketText(const _tagDTBTKT& ticket) {
  char text[80];
  std::snprintf(text, sizeof text, "%" PRIx64 ".%" PRIx64 ".%x.%x", ticket.issuer,
                ticket.connection, ticket.check1, ticket.check2);
  return text;
}

_tagDTBTKT ParseTicket(const std::string& text) {
  const std::vector<std::string> parts = Split(text, '.');
  _tagDTBTKT ticket{};
  if (parts.size() != 4) return ticket;
  ticket.issuer = std::strtoull(parts[0].c_str(), nullptr, 16);
  ticket.connection = std::strtoull(parts[1].c_str(), nullptr, 16);
  ticket.check1 = static_cast<uint32_t>(std::strtoul(parts[2].c_str(), nullptr, 16));
  ticket.check2 = static_cast<uint32_t>(std::strtoul(parts[3].c_str(), nullptr, 16));
  return ticket;
}

std::string Text(KB::KString const& text) {
  return static_cast<char const*>(text);
}

// The display path below the catalog's root, as the service names it.
std::string Display(DTB::KEntView const& view, const _tagGuid& id) {
  const DTB::KEntPath path(view, id, 0, "KEntPath");
  return Text(path.ConvertToDisplayPath(0, false));
}

// The object at the display path, each container above it loaded from its host first, since
// what lies below a container shows only after its load.
_tagGuid LoadPath(DTB::KEntView const& view, const std::string& path) {
  std::vector<std::string> names;
  for (const std::string& name : Split(path, '/'))
    if (!name.empty()) names.push_back(name);
  std::string prefix;
  _tagGuid id{};
  for (size_t at = 0; at < names.size(); ++at) {
    prefix += (at == 0 ? "" : "/") + names[at];
    _tagDTBPATH record{};
    uint32_t status =
        EntGetPathFromDisplayPathEx(view, prefix.c_str(), sizeof record, 0, &record, &id);
    if (status == SVC_OK && at + 1 < names.size()) status = EntLoadObject(view, &id, 0);
    if (status != SVC_OK) KB_RAISE(KB::TRACE_SUP_EXC, status, "loadpath");
  }
  return id;
}

void StartView(Run& run) {
  run.view = std::make_unique<DTB::KEntView>(*run.context, kViewType, "KEntView");
}

DTB::KEntView const& View(const Run& run) {
  if (!run.view) KB_RAISE(KB::TRACE_SUP_EXC, SVC_BAD_ARGUMENT, "no login");
  return *run.view;
}

// One step; its value, or a throw.
std::string Step(Run& run, const std::vector<std::string>& f) {
  const std::string& name = f[0];
  auto field = [&](size_t i) -> const std::string& {
    if (i >= f.size()) KB_RAISE(KB::TRACE_SUP_EXC, SVC_BAD_ARGUMENT, "missing field");
    return f[i];
  };
  if (name == "login") {
    run.context =
        std::make_unique<DTB::KEntContext>(KB::KString(""), KB::KString(field(1).c_str()),
                                           KB::KString(field(2).c_str()), 0, "KEntContext");
    StartView(run);
    return "";
  }
  if (name == "ticketlogin") {
    run.context = std::make_unique<DTB::KEntContext>(ParseTicket(field(1)), 0, "KEntContext");
    StartView(run);
    return "";
  }
  if (name == "ticket") {
    if (!run.context) KB_RAISE(KB::TRACE_SUP_EXC, SVC_BAD_ARGUMENT, "no login");
    return TicketText(run.context->GetTicket());
  }
  if (name == "hosts") {
    DTB::KEntHostEnum hosts(View(run), "KEntHostEnum");
    std::string names;
    while (hosts.Enum())
      names += (names.empty() ? "" : "/") + std::string(hosts.GetCurrentObject().name);
    return names;
  }
  if (name == "findhost") {
    const std::string names = Value(run, field(1));
    const std::string host = names.substr(0, names.find('/'));
    return IdText(DTB::KEntUtil::FindHostObjectId(View(run), KB::KString(host.c_str())));
  }
  if (name == "display") {
    const std::string text = Display(View(run), ParseId(run, field(1)));
    const DTB::KEntPath resolved(View(run), KB::KString(text.c_str()), true, "KEntPath");
    const _tagGuid id = resolved.GetObjectId();
    return text + "|" + IdText(id) + "|" + Display(View(run), id);
  }
  if (name == "addpath") {
    DTB::KEntPath path(View(run), ParseId(run, field(1)), 0, "KEntPath");
    for (size_t i = 2; i + 1 < f.size(); i += 2) {
      _tagDTBCOMP component{};
      component.classId = static_cast<uint32_t>(std::strtoul(f[i].c_str(), nullptr, 16));
      std::strncpy(component.name, f[i + 1].c_str(), sizeof component.name - 1);
      path += component;
    }
    return IdText(path.AddPath(View(run)));
  }
  if (name == "loadpath") return IdText(LoadPath(View(run), field(1)));
  if (name == "sqllogin") {
    DTB::KEntUtil::SetSqlLogin(View(run), DTB::KObjId(ParseId(run, field(1))),
                               KB::KString(field(2).c_str()), KB::KString(field(3).c_str()));
    return "";
  }
  if (name == "sqluser")
    return Text(DTB::KEntUtil::GetSqlUser(View(run), DTB::KObjId(ParseId(run, field(1)))));
  if (name == "open") {
    run.open = std::make_unique<DTB::KEntOpenObject>("KEntOpenObject");
    run.open->Open(View(run), DTB::KObjId(ParseId(run, field(1))));
    if (f.size() > 2)
      run.open->GetObjectView().SetIncludeWildcardFilter(KB::KString(field(2).c_str()));
    return "";
  }
  if (name == "filter") {
    if (!run.open) KB_RAISE(KB::TRACE_SUP_EXC, SVC_BAD_ARGUMENT, "nothing open");
    return Text(run.open->GetObjectView().GetIncludeWildcardFilter());
  }
  if (name == "save" || name == "discard") {
    if (!run.open) KB_RAISE(KB::TRACE_SUP_EXC, SVC_BAD_ARGUMENT, "nothing open");
    run.open->Close(name == "save");
    return "";
  }
  if (name == "lockof") {
    const _tagGuid id = ParseId(run, field(1));
    uint32_t locked = 0;
    const uint32_t status = EntGetObjectLock(View(run), &id, &locked, 0, nullptr, 0, nullptr);
    if (status != SVC_OK) KB_RAISE(KB::TRACE_SUP_EXC, status, "lockof");
    return std::to_string(locked);
  }
  if (name == "hold") {
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    }
    return "";
  }
  KB_RAISE(KB::TRACE_SUP_EXC, SVC_BAD_ARGUMENT, "unknown step");
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t status = SvcInitialize(SVC_START_CONSOLE_PROGRAM, 1, argv);
  if (status != SVC_OK) {
    Say("failed", status, "");
    return 1;
  }
  {
    Run run;
    for (int i = 1; i < argc; ++i) {
      const std::vector<std::string> fields = Split(argv[i], ':');
      std::string value;
      uint32_t result = SVC_OK;
      try {
        value = Step(run, fields);
      } catch (KB::KError const& error) {
        result = error.GetCcode();
      }
      run.values.push_back(value);
      Say(fields[0], result, value);
    }
  }
  SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONSOLE_PROGRAM));
  return 0;
}
