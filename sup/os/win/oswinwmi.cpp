// Windows layer: the machine report and the computer's manufacturer and model, asked of
// Windows Management Instrumentation; the installed products come from the Uninstall keys of
// the registry, which lists them without the side effects of asking WMI for its products.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "oswin_int.h"
#include "sup/machinfo.h"
#include "sup/status.h"

namespace {

using oswin::ComPtr;

constexpr char16_t kNamespace[] = u"ROOT\\CIMV2";
constexpr char16_t kLanguage[] = u"WQL";
constexpr LONG kQueryFlags = WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY;
// The longest wait for one result of a query: a service that hangs ends the report's section.
constexpr LONG kResultWaitMs = 30000;
constexpr size_t kTextCut = 128;
constexpr size_t kShortCut = 20;
constexpr char kBanner[] = "------------Computer configuration------------";
constexpr char kUninstallKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr uint32_t kNameBytes = 256;

// Written by the environment's start-up, read afterwards.
char gManufacturer[MACHINE_TEXT_BYTES];
char gModel[MACHINE_TEXT_BYTES];

// A text of COM, freed when it goes.
class Text {
 public:
  explicit Text(const char16_t* text) : text_(SysAllocString(text)) {}
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  ~Text() { SysFreeString(text_); }
  BSTR get() const { return text_; }

 private:
  BSTR text_;
};

// The connection to WMI's CIMV2 namespace, with its failures traced on INIT.
bool Connect(ComPtr<IWbemServices>* services) {
  ComPtr<IWbemLocator> locator;
  HRESULT result = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IWbemLocator, reinterpret_cast<void**>(locator.Out()));
  if (result != S_OK) {
    Msg(TRACE_INIT, "Sup: Could not create IWbem locator (%ld)",
        static_cast<long>(static_cast<uint32_t>(result)));
    return false;
  }
  const Text nameSpace(kNamespace);
  result = locator->ConnectServer(nameSpace.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                  services->Out());
  if (result != S_OK) {
    Msg(TRACE_INIT, "Sup: Could not connect to IWbem server (%ld)",
        static_cast<long>(static_cast<uint32_t>(result)));
    return false;
  }
  result =
      CoSetProxyBlanket(services->get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                        RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (result != S_OK) {
    Msg(TRACE_INIT, "Sup: Could not set security blanket (%ld)",
        static_cast<long>(static_cast<uint32_t>(result)));
    return false;
  }
  return true;
}

// A text property of a result, or nothing where WMI does not give it as text.
bool TextProperty(IWbemClassObject* object, const char16_t* name, std::u16string* text) {
  VARIANT value;
  VariantInit(&value);
  const bool found = object->Get(name, 0, &value, nullptr, nullptr) == S_OK &&
                     value.vt == VT_BSTR && value.bstrVal != nullptr;
  if (found) *text = value.bstrVal;
  VariantClear(&value);
  return found;
}

// Runs the query and hands each result to `visit`; false where the query failed.
template <typename Visit>
bool Query(IWbemServices* services, const char16_t* query, Visit visit) {
  const Text language(kLanguage);
  const Text text(query);
  ComPtr<IEnumWbemClassObject> results;
  const HRESULT result =
      services->ExecQuery(language.get(), text.get(), kQueryFlags, nullptr, results.Out());
  if (result != S_OK) {
    Msg(TRACE_INIT, "Sup: IWbem query failed (%ld)",
        static_cast<long>(static_cast<uint32_t>(result)));
    return false;
  }
  while (true) {
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    results->Next(kResultWaitMs, 1, &object, &returned);
    if (returned == 0) return true;
    visit(object);
    object->Release();
  }
}

// A property as the report prints it: UTF-8 cut on a character boundary below `cut` bytes.
std::string Printed(IWbemClassObject* object, const char16_t* name, size_t cut) {
  std::u16string text;
  if (!TextProperty(object, name, &text)) return {};
  std::vector<char> buffer(cut + 1);
  oswin::Utf8FromWide(text.c_str(), buffer.data(), static_cast<uint32_t>(buffer.size()));
  return buffer.data();
}

std::string Format(const char* format, const std::string& a, const std::string& b = {},
                   const std::string& c = {}, const std::string& d = {},
                   const std::string& e = {}) {
  const int length =
      std::snprintf(nullptr, 0, format, a.c_str(), b.c_str(), c.c_str(), d.c_str(), e.c_str());
  std::string line(static_cast<size_t>(length > 0 ? length : 0) + 1, '\0');
  std::snprintf(line.data(), line.size(), format, a.c_str(), b.c_str(), c.c_str(), d.c_str(),
                e.c_str());
  line.pop_back();
  return line;
}

void Hardware(IWbemServices* services, std::vector<std::string>* lines) {
  std::vector<std::string> section = {"HARDWARE INFORMATION", ""};
  if (!Query(services, u"SELECT * FROM Win32_ComputerSystem", [&](IWbemClassObject* object) {
        section.push_back(Format("Manufacturer : %s", Printed(object, u"Manufacturer", kTextCut)));
        section.push_back(Format("Model        : %s", Printed(object, u"Model", kTextCut)));
        section.push_back(
            Format("RAM          : %s", Printed(object, u"TotalPhysicalMemory", kTextCut)));
      })) {
    return;
  }
  lines->insert(lines->end(), section.begin(), section.end());
  lines->insert(lines->end(), {"", ""});
}

void Processors(IWbemServices* services, std::vector<std::string>* lines) {
  std::vector<std::string> section = {"PROCESSOR INFORMATION", ""};
  if (!Query(services, u"SELECT * FROM Win32_Processor", [&](IWbemClassObject* object) {
        section.push_back(Format("%-60s", Printed(object, u"Name", kTextCut)));
      })) {
    return;
  }
  lines->insert(lines->end(), section.begin(), section.end());
  lines->insert(lines->end(), {"", ""});
}

void Services(IWbemServices* services, std::vector<std::string>* lines) {
  constexpr char kColumns[] = "%-60s %-20s %-20s %-20s %s";
  std::vector<std::string> section = {
      "SERVICE INFORMATION", "",
      Format(kColumns, "Name", "State", "Start Mode", "Service Type", "Caption"), ""};
  if (!Query(services, u"SELECT * FROM Win32_Service", [&](IWbemClassObject* object) {
        section.push_back(Format(
            kColumns, Printed(object, u"DisplayName", kTextCut),
            Printed(object, u"State", kShortCut), Printed(object, u"StartMode", kShortCut),
            Printed(object, u"ServiceType", kShortCut), Printed(object, u"Caption", kTextCut)));
      })) {
    lines->push_back("Failed to query service list");
    return;
  }
  lines->insert(lines->end(), section.begin(), section.end());
  lines->insert(lines->end(), {"", ""});
}

// A string value of an Uninstall key, cut as the report prints it.
std::string ProductValue(SVC_HKEY key, const char* name, size_t cut) {
  char value[4096];
  if (SvcExtRegGetValueString(0, key, name, sizeof value, value) != SVC_OK) return {};
  std::u16string wide;
  if (oswin::WideFromUtf8(value, &wide) != SVC_OK) return {};
  std::vector<char> buffer(cut + 1);
  oswin::Utf8FromWide(wide.c_str(), buffer.data(), static_cast<uint32_t>(buffer.size()));
  return buffer.data();
}

void Products(std::vector<std::string>* lines) {
  constexpr char kColumns[] = "%-100s %-20s %s";
  SVC_HKEY uninstall = nullptr;
  if (SvcExtRegOpenKey(TRACE_INIT, HKEY_LOCAL_MACHINE, kUninstallKey, KEY_READ, &uninstall) !=
      SVC_OK) {
    lines->push_back("Failed to query product list");
    return;
  }
  std::vector<std::string> section = {"INSTALLED PRODUCTS", "",
                                      Format(kColumns, "Name", "Version", "Description"), ""};
  char name[kNameBytes];
  for (uint32_t index = 0;
       SvcExtRegEnumKey(TRACE_INIT, uninstall, index, sizeof name, name) == SVC_OK; ++index) {
    SVC_HKEY product = nullptr;
    if (SvcExtRegOpenKey(TRACE_INIT, uninstall, name, KEY_READ, &product) != SVC_OK) continue;
    const std::string display = ProductValue(product, "DisplayName", kTextCut);
    // A key without a name to show is an update or a part of another product.
    if (!display.empty()) {
      section.push_back(Format(kColumns, display,
                               ProductValue(product, "DisplayVersion", kShortCut),
                               ProductValue(product, "Comments", kTextCut)));
    }
    SUP_IGNORE_STATUS(SvcExtRegCloseKey(TRACE_INIT, product));
  }
  SUP_IGNORE_STATUS(SvcExtRegCloseKey(TRACE_INIT, uninstall));
  lines->insert(lines->end(), section.begin(), section.end());
  lines->insert(lines->end(), {"", ""});
}

// A WMI text through the ANSI code page into UTF-8, as the global data block holds it: what
// the code page cannot hold is lost there, and the text is cut on a character boundary.
void StoreAnsi(const std::u16string& text, char* buffer) {
  buffer[0] = '\0';
  const int bytes = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return;
  std::string ansi(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, ansi.data(), bytes, nullptr, nullptr);
  std::u16string back(static_cast<size_t>(bytes), u'\0');
  if (MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, back.data(), bytes) <= 0) return;
  oswin::Utf8FromWide(back.c_str(), buffer, MACHINE_TEXT_BYTES);
}

}  // namespace

uint32_t PrvGetComputerModel(void) {
  gManufacturer[0] = '\0';
  gModel[0] = '\0';
  const HRESULT initialised = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ComPtr<IWbemServices> services;
  bool both = false;
  std::u16string manufacturer;
  std::u16string model;
  if (Connect(&services)) {
    Query(services.get(), u"SELECT * FROM Win32_ComputerSystem", [&](IWbemClassObject* object) {
      std::u16string maker;
      std::u16string name;
      // The model counts only beside a manufacturer; later objects win.
      if (TextProperty(object, u"Manufacturer", &maker) && TextProperty(object, u"Model", &name)) {
        manufacturer = maker;
        model = name;
        both = true;
      }
    });
  }
  if (both) {
    StoreAnsi(manufacturer, gManufacturer);
    StoreAnsi(model, gModel);
  }
  if (initialised == S_OK || initialised == S_FALSE) CoUninitialize();
  return SVC_OK;
}

const char* PrvGetComputerManufacturer(void) {
  return gManufacturer;
}

const char* PrvGetComputerModelName(void) {
  return gModel;
}

uint32_t PrvDumpMachineInfo(void) {
  const HRESULT initialised = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::vector<std::string> lines;
  {
    ComPtr<IWbemServices> services;
    if (!Connect(&services)) {
      if (initialised == S_OK || initialised == S_FALSE) CoUninitialize();
      return SVC_OK;
    }
    lines.emplace_back();
    Hardware(services.get(), &lines);
    Processors(services.get(), &lines);
    Services(services.get(), &lines);
    Products(&lines);
  }
  if (initialised == S_OK || initialised == S_FALSE) CoUninitialize();
  // One block in the log: no other line comes between the report's.
  SUP_IGNORE_STATUS(MsgLock(TRACE_CRITICAL));
  SUP_IGNORE_STATUS(MsgLocked(TRACE_CRITICAL, "%s", kBanner));
  for (const std::string& line : lines) {
    SUP_IGNORE_STATUS(MsgLocked(TRACE_CRITICAL | TRACE_CONTINUATION, "%s", line.c_str()));
  }
  SUP_IGNORE_STATUS(MsgUnlock(TRACE_CRITICAL));
  return SVC_OK;
}
