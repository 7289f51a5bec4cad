#include "plugin/resources.h"

#include "platform/ide_framework.h"
#include "platform/os.h"
#include "plugin/startup.h"

bool LookupResourceString(uint32_t id, std::string& out) {
  platform::LibraryHandle resource_module = startup::ResourceModule();
  if (void* owner = IfDynamicCmdModule(id)) {
    // A dynamically assigned command id belongs to one module only.
    if (owner != resource_module) {
      out.clear();
      return false;
    }
    id = IfDynamicCmd2ModuleLocal(id);
  }
  if (platform::LoadString(resource_module, id, out)) return true;
  if (IfFindResourceString(id, out)) return true;
  out.clear();
  return false;
}

namespace {
std::string Fallback(uint32_t id, const char* function) {
  // The fallback keeps the formatter's default error reporting: its two
  // arguments always match.
  return (boost::format("<%d (failed: %s)>") % id % function).str();
}
}  // namespace

std::string LoadStr(uint32_t id) {
  std::string text;
  if (LookupResourceString(id, text)) return text;
  return Fallback(id, "LoadStr");
}

std::wstring LoadStrW(uint32_t id) {
  std::string text;
  if (!LookupResourceString(id, text)) text = Fallback(id, "LoadStrW");
  return IfM2U(text.c_str());
}

namespace {
boost::wformat Quiet(const std::wstring& text) {
  boost::wformat f;
  f.exceptions(boost::io::no_error_bits);
  f.parse(text);
  return f;
}
}  // namespace

MessageFormat MessageFormat::FromResource(uint32_t id) { return MessageFormat(LoadStrW(id)); }
MessageFormat::MessageFormat(const char* text) : MessageFormat(IfM2U(text)) {}
MessageFormat::MessageFormat(const std::string& text) : MessageFormat(IfM2U(text.c_str())) {}
MessageFormat::MessageFormat(const std::wstring& text) : format_(Quiet(text)) {}

MessageFormat& MessageFormat::operator%(const char* text) {
  Feed(IfM2U(text));
  return *this;
}
MessageFormat& MessageFormat::operator%(const std::string& text) {
  Feed(IfM2U(text.c_str()));
  return *this;
}
MessageFormat& MessageFormat::operator%(const wchar_t* text) {
  Feed(std::wstring(text ? text : L""));
  return *this;
}
MessageFormat& MessageFormat::operator%(const std::wstring& text) {
  Feed(text);
  return *this;
}

void MessageFormat::Clear() { format_.clear(); }

std::wstring MessageFormat::WideStr() const { return format_.str(); }

std::string MessageFormat::Str() const { return IfU2M(format_.str().c_str()); }
