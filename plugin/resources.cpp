/*
 * Turns resource ids into text and renders messages from it. LookupResourceString tries the
 * resource module from startup, then the framework's chain; LoadStr and LoadStrW add a fallback
 * text. MessageFormat wraps a wide boost format with error reporting off, converting 8-bit input
 * with IfM2U and output with IfU2M. CompiledFormat parses a format once into literal and argument
 * pieces and renders integer arguments itself, handing any format it cannot parse to
 * MessageFormat.
 */
#include "plugin/resources.h"

#include <charconv>

#include "platform/ide_framework.h"
#include "platform/os.h"
#include "plugin/startup.h"

bool LookupResourceString(uint32_t id, std::string& out) {
  platform::LibraryHandle resource_module = startup::ResourceModule();
  // A dynamic command id is checked for its owning module, then converted to the module-local id
  // before the lookup.
  if (void* owner = IfDynamicCmdModule(id)) {
    // A dynamically assigned command id belongs to one module only.
    if (owner != resource_module) {
      out.clear();
      return false;
    }
    id = IfDynamicCmd2ModuleLocal(id);
  }
  // The resource module is tried before the framework's chain, so the first one holding the id
  // supplies the text.
  if (platform::LoadString(resource_module, id, out)) return true;
  if (IfFindResourceString(id, out)) return true;
  out.clear();
  return false;
}

namespace {
// For id 7 from LoadStr this gives "<7 (failed: LoadStr)>".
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
  // The exception mask is set before parse because parse itself can throw on a malformed
  // directive.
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

namespace {

// The width counts the sign: digits "42", negative, width 5 give pad 2, so space fill yields "
// -42" and zero fill "-0042". A width of 0, or one not above the length, adds nothing.
void AppendPadded(std::string& out, const char* digits, size_t n, bool negative, int width, bool zero_fill) {
  size_t len = n + (negative ? 1 : 0);
  size_t pad = width > 0 && static_cast<size_t>(width) > len ? static_cast<size_t>(width) - len : 0;
  if (!zero_fill) out.append(pad, ' ');
  if (negative) out += '-';
  if (zero_fill) out.append(pad, '0');
  out.append(digits, n);
}

}  // namespace

// When Parse fails, pieces_ may hold a partial parse; Render ignores it because compiled_ is
// false.
CompiledFormat::CompiledFormat(const std::wstring& format) : format_(format) { compiled_ = Parse(format); }

CompiledFormat CompiledFormat::FromResource(uint32_t id) { return CompiledFormat(LoadStrW(id)); }

bool CompiledFormat::Parse(const std::wstring& f) {
  std::wstring literal;
  auto flush = [&] {
    if (literal.empty()) return;
    Piece p;
    p.literal = IfU2M(literal.c_str());
    pieces_.push_back(std::move(p));
    literal.clear();
  };
  for (size_t i = 0; i < f.size();) {
    if (f[i] != L'%') {
      literal += f[i++];
      continue;
    }
    // "%%" is an escaped percent and joins the pending literal.
    if (i + 1 < f.size() && f[i + 1] == L'%') {
      literal += L'%';
      i += 2;
      continue;
    }
    size_t j = i + 1;
    // A leading "0" is the general formatter's zero-fill flag of a
    // sequential directive ("%05%"), not part of an argument number.
    if (j < f.size() && f[j] == L'0') return false;
    int n = 0;
    while (j < f.size() && f[j] >= L'0' && f[j] <= L'9' && n < 1000) n = n * 10 + (f[j++] - L'0');
    // Rejects a '%' with no digits, argument 0, and a format ending inside the directive.
    if (j == i + 1 || n == 0 || j >= f.size()) return false;
    Piece p;
    p.arg = n;
    if (f[j] == L'%') {
      i = j + 1;
    } else if (f[j] == L'$') {
      // For "%2$08x" this yields argument 2, zero fill, width 8 and type 'x'.
      ++j;
      if (j < f.size() && f[j] == L'0') {
        p.zero_fill = true;
        ++j;
      }
      while (j < f.size() && f[j] >= L'0' && f[j] <= L'9' && p.width < 1000) p.width = p.width * 10 + (f[j++] - L'0');
      if (j >= f.size()) return false;
      switch (f[j]) {
        // d, i and u all render as decimal; whether a sign appears comes from the argument's kind,
        // not the letter.
        case L'd': case L'i': case L'u': p.type = 'd'; break;
        case L'x': p.type = 'x'; break;
        case L'X': p.type = 'X'; break;
        default: return false;
      }
      i = j + 1;
    } else {
      return false;
    }
    // The pending literal is flushed first so pieces stay in text order.
    flush();
    pieces_.push_back(std::move(p));
  }
  flush();
  return true;
}

void CompiledFormat::Render(std::initializer_list<Arg> args, std::string& out) const {
  out.clear();
  // An unparsed format goes through MessageFormat, each argument fed as int64_t or uint32_t by its
  // kind.
  if (!compiled_) {
    MessageFormat f(format_);
    for (const Arg& a : args) {
      if (a.is_signed64)
        f % static_cast<int64_t>(a.bits);
      else
        f % static_cast<uint32_t>(a.bits);
    }
    out = f.Str();
    return;
  }
  for (const Piece& p : pieces_) {
    if (p.arg == 0) {
      out += p.literal;
      continue;
    }
    if (static_cast<size_t>(p.arg) > args.size()) continue;  // no argument: nothing
    // Argument numbers are 1-based: %1% reads the first argument.
    const Arg& a = args.begin()[p.arg - 1];
    // 24 bytes hold the 20 decimal digits of any uint64_t and its 16 hex digits.
    char buf[24];
    if (p.type == 'x' || p.type == 'X') {
      // A 32-bit argument keeps only its 32 bits; a signed 64-bit one prints from its raw bits, so
      // -1 gives ffffffffffffffff.
      uint64_t v = a.is_signed64 ? a.bits : static_cast<uint32_t>(a.bits);
      auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
      if (p.type == 'X')
        for (char* c = buf; c != r.ptr; ++c)
          if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');
      AppendPadded(out, buf, static_cast<size_t>(r.ptr - buf), false, p.width, p.zero_fill);
    } else {
      bool negative = a.is_signed64 && static_cast<int64_t>(a.bits) < 0;
      // Unsigned 0 - bits yields the magnitude, which also works for INT64_MIN, whose magnitude
      // has no int64_t form.
      uint64_t magnitude = negative ? 0 - a.bits : a.bits;
      auto r = std::to_chars(buf, buf + sizeof buf, magnitude);
      AppendPadded(out, buf, static_cast<size_t>(r.ptr - buf), negative, p.width, p.zero_fill);
    }
  }
}
