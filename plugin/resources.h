// Localized texts by resource id, and messages built from them.
//
// Texts are looked up in the resource module (the attached language library,
// or the module itself when none is attached), then through the framework's
// chain of resource libraries. A missing text never fails: LoadStr and
// LoadStrW return the fallback "<id (failed: LoadStr)>" instead.
#pragma once

#include <boost/format.hpp>

#include <cstdint>
#include <string>
#include <type_traits>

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
