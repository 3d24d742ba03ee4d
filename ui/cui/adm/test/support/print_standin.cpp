// The print stand-in: the wrapped report print, class query and printer functions answer from
// the test's settings.
#include "print_standin.h"

#include <cstring>

#include "sup/print.h"
#include "sup/sysmgr.h"

namespace print_standin {
namespace {

struct State {
  std::function<uint32_t(DTB_PRINT_CALLBACK, void*)> run;
  std::vector<Print> prints;
  int32_t osClass = -1;
  std::string printer;
  std::string font;
};

State& Current() {
  static State state;
  return state;
}

void PutName(SVC_PRINTER_SETUP* setup, uint32_t at, const std::string& name) {
  std::memset(setup->printing + at, 0, 256);
  std::memcpy(setup->printing + at, name.data(), name.size() < 255 ? name.size() : 255);
}

uint32_t GetName(const SVC_PRINTER_SETUP* setup, uint32_t at, uint32_t size, char* name) {
  if (size == 0) return 0;
  name[0] = '\0';
  if (setup->printer != 1) return 117;
  const auto* stored = reinterpret_cast<const char*>(setup->printing + at);
  const size_t length = strnlen(stored, 255);
  if (length >= size) return 111;
  std::memcpy(name, stored, length);
  name[length] = '\0';
  return 0;
}

}  // namespace

void Run(std::function<uint32_t(DTB_PRINT_CALLBACK, void*)> run) {
  Current().run = std::move(run);
}
const std::vector<Print>& Prints() {
  return Current().prints;
}
void SetClass(int32_t osClass) {
  Current().osClass = osClass;
}
void Choose(std::string printer, std::string font) {
  Current().printer = std::move(printer);
  Current().font = std::move(font);
}
void Reset() {
  Current() = State{};
}

}  // namespace print_standin

extern "C" {
uint32_t __real_SvcGetOSClassEx(int32_t osType);

uint32_t __wrap_SvcGetOSClassEx(int32_t osType) {
  const int32_t set = print_standin::Current().osClass;
  if (osType == -1 && set >= 0) return static_cast<uint32_t>(set);
  return __real_SvcGetOSClassEx(osType);
}

SUP_STATUS __wrap_EntPrintReport(SVC_HANDLE, const SVC_GUID*, _tagDTBRPTOPT* options,
                                 const SVC_PRINTER_SETUP* printer, DTB_PRINT_CALLBACK callback,
                                 void* user) {
  print_standin::State& state = print_standin::Current();
  state.prints.push_back({options->report, *printer});
  return state.run ? state.run(callback, user) : 0;
}

uint32_t __wrap_SvcGetPrinterInfo(SVC_PRINTER_SETUP* setup) {
  const std::string& name = print_standin::Current().printer;
  if (name.empty()) return 0;
  setup->printer = 1;
  print_standin::PutName(setup, print_standin::kPrinterNameAt, name);
  return 0;
}
uint32_t __wrap_SvcGetPrinterFontInfo(SVC_PRINTER_SETUP* setup) {
  const std::string& name = print_standin::Current().font;
  if (!name.empty()) print_standin::PutName(setup, print_standin::kFontNameAt, name);
  return 0;
}
uint32_t __wrap_SvcGetPrinterName(SVC_PRINTER_SETUP* setup, uint32_t size, char* name) {
  return print_standin::GetName(setup, print_standin::kPrinterNameAt, size, name);
}
uint32_t __wrap_SvcGetPrinterFontName(SVC_PRINTER_SETUP* setup, uint32_t size, char* face,
                                      uint32_t* style) {
  *style = 0;
  return print_standin::GetName(setup, print_standin::kFontNameAt, size, face);
}
}
