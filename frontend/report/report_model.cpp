/*
 * Reads the coverage module's XML report into a ReportModel with a hand-written reader that only
 * moves forward. ParseReport drives ParseDocument. ParseDocument walks the fixed nesting of
 * program, module, function and step through ParseModule, ParseFunction and ParseStep, which all
 * share one Reader. The first failure any of them hits becomes the error message. The model keeps
 * names, source positions, each step's ran-or-not flag and the functions' own counts; program and
 * module counts are read and dropped. Once the whole document is read, ParseReport derives the
 * per-file, per-line step counts from the steps.
 */
#include "frontend/report/report_model.h"

#include <algorithm>
#include <charconv>

namespace fe {

// False for a function with no steps.
bool ReportFunction::AnyStepRan() const {
  return std::any_of(steps.begin(), steps.end(), [](const ReportStep& s) { return s.executed; });
}

namespace {

// A strict reader of exactly the report's shape: fixed element order, no
// comments, no CDATA. Every read checks the remaining length first, so a
// truncated document fails at its end.
class Reader {
 public:
  explicit Reader(std::string_view xml) : xml_(xml) {}

  const std::string& error() const { return error_; }
  size_t pos() const { return pos_; }
  bool AtEnd() const { return pos_ == xml_.size(); }

  // Only the first failure is recorded, so the offset names where parsing first went wrong even
  // though every enclosing parser also returns false.
  bool Fail(const std::string& what) {
    if (error_.empty()) {
      error_ = "malformed report at byte " + std::to_string(pos_) + ": " + what;
    }
    return false;
  }

  void SkipSpace() {
    while (pos_ < xml_.size() && (xml_[pos_] == ' ' || xml_[pos_] == '\t' || xml_[pos_] == '\n' || xml_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // substr clamps at the document's end, so near the end a shorter piece is compared and the match
  // fails instead of reading past the buffer.
  bool Peek(std::string_view text) const { return xml_.substr(pos_, text.size()) == text; }

  bool Expect(std::string_view text) {
    if (!Peek(text)) {
      return Fail(AtEnd() ? "document ends where '" + std::string(text) + "' was expected"
                          : "expected '" + std::string(text) + "'");
    }
    pos_ += text.size();
    return true;
  }

  // The XML declaration: "<?xml" up to "?>".
  bool Declaration() {
    if (!Expect("<?xml")) return false;
    // The declaration's contents are skipped unchecked; only its terminator is looked for.
    size_t close = xml_.find("?>", pos_);
    if (close == std::string_view::npos) return Fail("unterminated XML declaration");
    pos_ = close + 2;
    return true;
  }

  // Character data up to `stop` (exclusive), entities decoded. '<' inside
  // the data is an error.
  bool Text(char stop, std::string& out) {
    // The stop character is left unconsumed, so the caller's Close or the attribute reader sees it
    // next; whitespace is kept, so "<name> a </name>" yields " a ".
    out.clear();
    while (true) {
      if (AtEnd()) return Fail("document ends inside text");
      char c = xml_[pos_];
      if (c == stop) return true;
      if (c == '<') return Fail("'<' inside text");
      if (c == '&') {
        if (!Entity(out)) return false;
        continue;
      }
      out.push_back(c);
      ++pos_;
    }
  }

  // <tag>text</tag>
  bool TextElement(std::string_view tag, std::string& out) {
    // Close's SkipSpace has nothing to skip here, since Text has kept every character up to the
    // '<'.
    return Open(tag) && Text('<', out) && Close(tag);
  }

  // <tag>number</tag>
  bool NumberElement(std::string_view tag, uint32_t& out) {
    if (!Open(tag)) return false;
    // The number runs from the opening tag straight to the next '<', so surrounding spaces or an
    // entity inside it make it fail.
    if (!Number('<', out)) return false;
    return Close(tag);
  }

  bool Open(std::string_view tag) {
    SkipSpace();
    return Expect("<") && Expect(tag) && Expect(">");
  }
  bool Close(std::string_view tag) {
    SkipSpace();
    return Expect("</") && Expect(tag) && Expect(">");
  }

  // <sourceLoc file='..' startLine='..' startCol='..'/>
  bool SourceLoc(std::string& file, uint32_t& line, uint32_t& column) {
    SkipSpace();
    if (!Expect("<sourceLoc")) return false;
    std::string value;
    if (!Attribute("file", value)) return false;
    file = value;
    // Attributes must come in this fixed order; any other order or an extra attribute fails at
    // Expect.
    if (!Attribute("startLine", value) || !ParseNumber(value, line, "startLine")) return false;
    if (!Attribute("startCol", value) || !ParseNumber(value, column, "startCol")) return false;
    SkipSpace();
    return Expect("/>");
  }

 private:
  bool Attribute(std::string_view name, std::string& value) {
    // At least one whitespace character must separate an attribute from what precedes it.
    if (AtEnd() || (xml_[pos_] != ' ' && xml_[pos_] != '\t' && xml_[pos_] != '\n' && xml_[pos_] != '\r')) {
      return Fail(AtEnd() ? "document ends inside an element" : "expected a space before an attribute");
    }
    SkipSpace();
    if (!Expect(name)) return false;
    SkipSpace();
    if (!Expect("=")) return false;
    SkipSpace();
    if (AtEnd()) return Fail("document ends inside an element");
    char quote = xml_[pos_];
    if (quote != '\'' && quote != '"') return Fail("expected a quoted attribute value");
    ++pos_;
    // Remembered so ParseNumber can report the offset of the bad value rather than the position
    // after its closing quote.
    attr_start_ = pos_;
    if (!Text(quote, value)) return false;
    // Text stopped at the matching quote; this consumes it.
    ++pos_;
    return true;
  }

  bool ParseNumber(const std::string& text, uint32_t& out, const char* what) {
    const char* b = text.data();
    const char* e = b + text.size();
    // from_chars rejects a sign and anything above 4294967295 (result_out_of_range), so only plain
    // decimal digits that fit 32 bits pass.
    auto [p, ec] = std::from_chars(b, e, out);
    if (text.empty() || ec != std::errc() || p != e) {
      pos_ = attr_start_;
      return Fail(std::string("attribute ") + what + " is not a number");
    }
    return true;
  }

  bool Number(char stop, uint32_t& out) {
    size_t start = pos_;
    size_t end = xml_.find(stop, pos_);
    if (end == std::string_view::npos) {
      // Moving to the end makes the message's offset the document's length.
      pos_ = xml_.size();
      return Fail("document ends inside a number");
    }
    const char* b = xml_.data() + start;
    const char* e = xml_.data() + end;
    auto [p, ec] = std::from_chars(b, e, out);
    if (start == end || ec != std::errc() || p != e) return Fail("expected an unsigned number");
    pos_ = end;
    return true;
  }

  // One entity at pos_: the five predefined ones and &#N; / &#xN;.
  bool Entity(std::string& out) {
    size_t semi = xml_.find(';', pos_);
    // The name between '&' and ';' may be at most 11 bytes; a longer one, even a valid reference
    // padded with leading zeros, is refused as unterminated.
    if (semi == std::string_view::npos || semi - pos_ > 12) return Fail("unterminated entity");
    std::string_view name = xml_.substr(pos_ + 1, semi - pos_ - 1);
    if (name == "amp") out.push_back('&');
    else if (name == "lt") out.push_back('<');
    else if (name == "gt") out.push_back('>');
    else if (name == "apos") out.push_back('\'');
    else if (name == "quot") out.push_back('"');
    else if (name.size() >= 2 && name[0] == '#') {
      // Only a lowercase 'x' selects hexadecimal; "&#X41;" is read as decimal and fails on the
      // 'X'.
      int base = 10;
      std::string_view digits = name.substr(1);
      if (digits[0] == 'x') {
        base = 16;
        digits = digits.substr(1);
      }
      uint32_t code = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, base);
      // Zero, surrogates and values above U+10FFFF are refused before encoding.
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || code == 0 ||
          code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return Fail("bad character reference");
      }
      AppendUtf8(out, code);
    } else {
      return Fail("unknown entity '&" + std::string(name) + ";'");
    }
    pos_ = semi + 1;
    return true;
  }

  // Encodes a code point in 1 to 4 bytes by its range. Example U+00E9 (233): 0xC0|(233>>6)=0xC3,
  // then 0x80|(233&0x3F)=0xA9.
  static void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  std::string_view xml_;
  size_t pos_ = 0;
  size_t attr_start_ = 0;
  std::string error_;
};

bool ParseStep(Reader& r, ReportStep& step) {
  uint32_t exec = 0, total = 0;
  if (!r.TextElement("name", step.name) || !r.NumberElement("execCount", exec) ||
      !r.NumberElement("totalCount", total)) {
    return false;
  }
  // The counts themselves are not stored; a step only keeps whether it ran.
  if (exec > total) return r.Fail("step execCount exceeds totalCount");
  step.executed = exec > 0;
  return r.SourceLoc(step.file, step.line, step.column) && r.Close("step");
}

bool ParseFunction(Reader& r, ReportFunction& f) {
  // The function's counts are stored as written, not checked against its steps.
  if (!r.TextElement("name", f.name) || !r.NumberElement("execCount", f.executed_steps) ||
      !r.NumberElement("totalCount", f.total_steps) || !r.SourceLoc(f.file, f.line, f.column)) {
    return false;
  }
  while (true) {
    r.SkipSpace();
    // Any element other than <step> ends the list; Close then demands "</function>", so an
    // unexpected element fails there.
    if (!r.Peek("<step>")) break;
    // Cannot fail once Peek matched, so its result is ignored.
    r.Expect("<step>");
    ReportStep step;
    if (!ParseStep(r, step)) return false;
    f.steps.push_back(std::move(step));
  }
  return r.Close("function");
}

bool ParseModule(Reader& r, ReportModule& m) {
  uint32_t exec = 0, total = 0;
  // Module counts are only checked to be numbers, then dropped.
  if (!r.TextElement("name", m.name) || !r.NumberElement("execCount", exec) ||
      !r.NumberElement("totalCount", total)) {
    return false;
  }
  while (true) {
    r.SkipSpace();
    if (!r.Peek("<function>")) break;
    r.Expect("<function>");
    ReportFunction f;
    if (!ParseFunction(r, f)) return false;
    m.functions.push_back(std::move(f));
  }
  return r.Close("module");
}

bool ParseDocument(Reader& r, ReportModel& model) {
  uint32_t exec = 0, total = 0;
  r.SkipSpace();
  if (!r.Declaration() || !r.Open("cpMetaDataInfo") || !r.Open("program") ||
      !r.TextElement("name", model.program_name) || !r.NumberElement("execCount", exec) ||
      !r.NumberElement("totalCount", total) || !r.Close("program")) {
    return false;
  }
  while (true) {
    r.SkipSpace();
    if (!r.Peek("<module>")) break;
    r.Expect("<module>");
    ReportModule m;
    if (!ParseModule(r, m)) return false;
    model.modules.push_back(std::move(m));
  }
  // After the root element only whitespace may follow.
  if (!r.Close("cpMetaDataInfo")) return false;
  r.SkipSpace();
  if (!r.AtEnd()) return r.Fail("content after the document's end");
  return true;
}

}  // namespace

bool ParseReport(std::string_view xml, ReportModel& model, std::string& error) {
  // Cleared first and filled only by the final move, so a failed parse leaves model empty rather
  // than half-filled.
  model = ReportModel();
  error.clear();
  Reader reader(xml);
  ReportModel parsed;
  if (!ParseDocument(reader, parsed)) {
    error = reader.error();
    return false;
  }
  for (const ReportModule& m : parsed.modules) {
    for (const ReportFunction& f : m.functions) {
      for (const ReportStep& s : f.steps) {
        LineCounts& counts = parsed.lines[s.file][s.line];
        ++counts.steps;
        if (s.executed) ++counts.executed_steps;
      }
    }
  }
  model = std::move(parsed);
  return true;
}

}  // namespace fe
