// Localized texts by resource id, and messages built from them.
//
// Texts are looked up in the resource module (the attached language library,
// or the module itself when none is attached), then through the framework's
// chain of resource libraries. A missing text never fails: LoadStr and
// LoadStrW return the fallback "<id (failed: LoadStr)>" instead.
#pragma once

#include <boost/format.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

// Looks `id` up. False and an empty text when no resource module holds it.
bool LookupResourceString(uint32_t id, std::string& out);

// The text with `id`, or the fallback text.
std::string LoadStr(uint32_t id);
// The same as wide text; the fallback names "LoadStrW".
std::wstring LoadStrW(uint32_t id);

// A positional message format (%1%, %2%, ... and printf-like directives) in
// wide characters. Arguments are fed in order with operator%. Its error
// reporting is switched off: a malformed directive raises nothing, a
// directive without an argument renders as nothing and a surplus argument is
// ignored.
class MessageFormat {
 public:
  // The format text with resource `id` (through LoadStrW).
  static MessageFormat FromResource(uint32_t id);
  explicit MessageFormat(const char* text);
  explicit MessageFormat(const std::string& text);
  explicit MessageFormat(const std::wstring& text);

  // Integers are fed as numbers, 8-bit texts converted to wide, wide texts
  // as they are.
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
  MessageFormat& operator%(T value) {
    Feed(value);
    return *this;
  }
  MessageFormat& operator%(const char* text);
  MessageFormat& operator%(const std::string& text);
  MessageFormat& operator%(const wchar_t* text);
  MessageFormat& operator%(const std::wstring& text);

  // Clears the fed arguments so the same parsed format can be used again.
  void Clear();

  std::wstring WideStr() const;
  // The rendered message as 8-bit text.
  std::string Str() const;

 private:
  template <typename T>
  void Feed(const T& value) {
    format_ % value;
  }

  boost::wformat format_;
};

// A message format parsed once, for rendering many messages from the same
// text with integer arguments (the step names of a coverage build). The
// result is the same text MessageFormat renders for the same format and
// arguments. Directives understood here: "%N%", "%%" and "%N$" (N without
// a leading zero) followed by an optional "0" flag, a width and one of d, i,
// u, x, X; for any other directive the format is handed to MessageFormat
// instead.
class CompiledFormat {
 public:
  // One argument: a 32-bit unsigned or a 64-bit signed integer.
  struct Arg {
    Arg(uint32_t v) : bits(v), is_signed64(false) {}
    Arg(int64_t v) : bits(static_cast<uint64_t>(v)), is_signed64(true) {}
    uint64_t bits;
    bool is_signed64;
  };

  explicit CompiledFormat(const std::wstring& format);
  static CompiledFormat FromResource(uint32_t id);

  // Renders the message as 8-bit text into `out` (replacing its content).
  void Render(std::initializer_list<Arg> args, std::string& out) const;

  // True when the format is rendered here, false when MessageFormat does it.
  bool Compiled() const { return compiled_; }

 private:
  struct Piece {
    std::string literal;  // UTF-8 text, when arg == 0
    int arg = 0;          // 1-based argument number
    char type = 0;        // 0 plain, 'd', 'x' or 'X'
    bool zero_fill = false;
    int width = 0;
  };
  bool Parse(const std::wstring& format);

  std::wstring format_;
  std::vector<Piece> pieces_;
  bool compiled_ = false;
};
