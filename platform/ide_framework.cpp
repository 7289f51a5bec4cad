/*
 * Keeps all framework state in one process-wide FrameworkState: the If... entries read it and the
 * IfHost... entries write it, so a host sets the language, modes, project and dynamic commands
 * before the module calls in. Resource registrations form an ordered chain of module and library
 * pairs. IfFindResourceString walks this chain from front to back through platform::LoadString.
 * Text conversion decodes UTF-8 one sequence at a time. A bad byte becomes U+FFFD, and decoding
 * moves on by one byte. Nothing is locked.
 */
#include "platform/ide_framework.h"

#include <map>
#include <utility>
#include <vector>

#include "platform/os.h"

namespace {

// The only generation IfCompareStubFrameworkGeneration accepts; any other value answers 1.
constexpr int kFrameworkGeneration = 7;

struct DynamicCmd {
  void* module;
  uint32_t local;
};

// These member defaults are the initial state, which IfHostReset restores by assigning a fresh
// instance.
struct FrameworkState {
  std::string language = "ENU";
  bool desk = false;
  bool gui = false;
  bool has_project = false;
  std::string project;
  std::map<uint32_t, DynamicCmd> dynamic_cmds;
  // Holds at most one pair per module, because registering a module again overwrites its entry in
  // place.
  std::vector<std::pair<void*, void*>> chain;  // module, resource library
  // Counted on every call, including re-registrations and unregistering a module that is not in
  // the chain.
  int register_count = 0;
  int unregister_count = 0;
  int last_generation = 0;
};

FrameworkState& State() {
  static FrameworkState* state = new FrameworkState();  // outlives every module
  return *state;
}

// Decodes one UTF-8 sequence at s[i]; returns its length (1 for an invalid
// byte) and stores the code point.
size_t DecodeUtf8(const unsigned char* s, size_t n, size_t i, char32_t& cp) {
  unsigned char c = s[i];
  // The lead byte's high bits pick the length: 0xC3 gives 2, 0xE2 gives 3 and 0xF0 gives 4. A
  // continuation byte (10xxxxxx) or 0xF8 and above gives 0, which counts as invalid.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // A sequence that would run past n is invalid as well; only one byte is consumed, so decoding
  // resumes at the next byte.
  if (len == 0 || i + len > n) {
    cp = 0xFFFD;
    return 1;
  }
  if (len == 1) {
    cp = c;
    return 1;
  }
  // Keeps the lead byte's payload bits; each continuation then adds six. For C3 A9 the mask is
  // 0x7F>>2 = 0x1F, giving 3, and (3<<6)|0x29 = 0xE9.
  char32_t v = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = s[i + k];
    // A non-continuation byte inside the sequence voids it, but only the lead byte is consumed, so
    // that byte is decoded afresh.
    if ((cc & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    v = (v << 6) | (cc & 0x3F);
  }
  cp = v;
  return len;
}

void EncodeUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

int IfCompareStubFrameworkGeneration(void* module, int generation) {
  State().last_generation = generation;
  // Records the generation before comparing, so IfHostLastGeneration also sees rejected values;
  // module is not used.
  return generation == kFrameworkGeneration ? 0 : 1;
}

const char* IfGetCurrentLanguage() { return State().language.c_str(); }

void IfRegisterResourceModuleHandle(void* module, void* resource) {
  FrameworkState& s = State();
  ++s.register_count;
  // Re-registering a known module replaces only its library and keeps its place in the search
  // order.
  for (auto& entry : s.chain) {
    if (entry.first == module) {
      entry.second = resource;
      return;
    }
  }
  s.chain.emplace_back(module, resource);
}

void IfUnregisterResourceModuleHandle(void* module) {
  FrameworkState& s = State();
  ++s.unregister_count;
  for (auto it = s.chain.begin(); it != s.chain.end(); ++it) {
    if (it->first == module) {
      s.chain.erase(it);
      return;
    }
  }
}

void* IfDynamicCmdModule(uint32_t id) {
  auto it = State().dynamic_cmds.find(id);
  return it == State().dynamic_cmds.end() ? nullptr : it->second.module;
}

uint32_t IfDynamicCmd2ModuleLocal(uint32_t id) {
  auto it = State().dynamic_cmds.find(id);
  // Unassigned ids pass through unchanged, so callers can translate any id without asking
  // IfDynamicCmdModule first.
  return it == State().dynamic_cmds.end() ? id : it->second.local;
}

bool IfFindResourceString(uint32_t id, std::string& out) {
  // The first library in registration order that has the id wins, so it shadows the same id in
  // later ones.
  for (const auto& entry : State().chain)
    if (platform::LoadString(entry.second, id, out)) return true;
  out.clear();
  return false;
}

std::wstring IfM2U(const char* text) {
  std::wstring out;
  if (!text) return out;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  size_t n = std::char_traits<char>::length(text);
  for (size_t i = 0; i < n;) {
    char32_t cp;
    i += DecodeUtf8(s, n, i, cp);
    // Each code point becomes one wchar_t; with Linux's 32-bit wchar_t, characters above U+FFFF
    // stay one unit.
    out += static_cast<wchar_t>(cp);
  }
  return out;
}

std::string IfU2M(const wchar_t* text) {
  std::string out;
  if (!text) return out;
  for (; *text; ++text) {
    char32_t cp = static_cast<char32_t>(*text);
    // Surrogate halves and values beyond U+10FFFF have no UTF-8 form and become U+FFFD.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    EncodeUtf8(cp, out);
  }
  return out;
}

bool IfUsingModeIsDesk() { return State().desk; }
bool IfUsingModeIsGUI() { return State().gui; }

bool IfExpandSingleArgVars(std::string& text, bool /*flag*/, std::string& error) {
  const FrameworkState& s = State();
  // Only this exact text is known; a longer string containing the variable is reported as unknown.
  if (text == "$PROJ_FNAME$") {
    if (!s.has_project) {
      error = "no project is open";
      return false;
    }
    text = s.project;
    return true;
  }
  error = "unknown variable " + text;
  return false;
}

std::size_t IfMbRFind(const std::string& text, char c) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t found = std::string::npos;
  for (size_t i = 0; i < n;) {
    char32_t cp;
    size_t len = DecodeUtf8(s, n, i, cp);
    // Only a single-byte unit can match. Scanning forward and keeping the latest match gives the
    // rightmost one: for "a/é/b" and '/', é fills bytes 2 and 3, so the result is 4.
    if (len == 1 && text[i] == c) found = i;
    i += len;
  }
  return found;
}

void IfHostReset() { State() = FrameworkState(); }
void IfHostSetCurrentLanguage(const char* code) { State().language = code ? code : ""; }
void IfHostSetUsingModes(bool desk, bool gui) {
  State().desk = desk;
  State().gui = gui;
}
void IfHostSetProjectFileName(const char* file_name) {
  // A null name makes $PROJ_FNAME$ expansion fail; an empty name still counts as an open project.
  State().has_project = file_name != nullptr;
  State().project = file_name ? file_name : "";
}
void IfHostAssignDynamicCmd(uint32_t id, void* module, uint32_t local) {
  // Assigning an id again overwrites its earlier module and local id.
  State().dynamic_cmds[id] = DynamicCmd{module, local};
}
void* IfHostRegisteredResource(void* module) {
  for (const auto& entry : State().chain)
    if (entry.first == module) return entry.second;
  return nullptr;
}
int IfHostRegisterCount() { return State().register_count; }
int IfHostUnregisterCount() { return State().unregister_count; }
int IfHostLastGeneration() { return State().last_generation; }
