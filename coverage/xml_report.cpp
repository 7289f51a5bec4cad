#include "coverage/xml_report.h"

#include <charconv>
#include <cstring>

namespace {

// True when `text` holds none of the characters of `candidates`: one
// vectorised memchr pass per candidate, far cheaper than a test per byte
// for the long file paths every step carries.
template <size_t N>
bool HasNone(const std::string& text, const char (&candidates)[N]) {
  for (size_t i = 0; i + 1 < N; ++i)
    if (std::memchr(text.data(), candidates[i], text.size()) != nullptr) return false;
  return true;
}

// Appends text with the characters that `special` flags replaced by
// entities. `special` sees the character and the text before it; it flags
// only characters of `candidates`, so a text without any is appended
// whole. Runs between special characters are appended in one piece.
template <size_t N, typename IsSpecial>
void AppendEscaped(std::string& out, const std::string& text, const char (&candidates)[N], IsSpecial special) {
  if (HasNone(text, candidates)) {
    out.append(text);
    return;
  }
  const char* begin = text.data();
  const char* p = begin;
  const char* end = p + text.size();
  const char* run = p;
  for (; p != end; ++p) {
    const char c = *p;
    if (!special(c, p, begin)) continue;
    out.append(run, p);
    switch (c) {
      case '&': out.append("&amp;", 5); break;
      case '<': out.append("&lt;", 4); break;
      case '>': out.append("&gt;", 4); break;
      case '\'': out.append("&apos;", 6); break;
    }
    run = p + 1;
  }
  out.append(run, end);
}

void AppendNumber(std::string& out, uint32_t value) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

template <size_t N>
void Literal(std::string& out, const char (&text)[N]) {
  out.append(text, N - 1);
}

// Names of functions and of the other nodes escape differently.
using NameWriter = void (*)(std::string& out, const std::string& text);

void AppendNameAndCounts(std::string& out, const CpNode& node, NameWriter write_name) {
  Literal(out, "<name>");
  write_name(out, node.name);
  Literal(out, "</name><execCount>");
  AppendNumber(out, node.execCount);
  Literal(out, "</execCount><totalCount>");
  AppendNumber(out, node.totalCount);
  Literal(out, "</totalCount>");
}

void AppendSourceLoc(std::string& out, const DkSourcePosition& position) {
  Literal(out, "<sourceLoc file='");
  AppendEscapedAttribute(out, position.FileRef());
  Literal(out, "' startLine='");
  AppendNumber(out, position.Line());
  Literal(out, "' startCol='");
  AppendNumber(out, position.Column());
  Literal(out, "'/>");
}

// A generous guess of the document's size, so it is built without
// reallocation in the common case.
size_t EstimateSize(const CpProgram& program) {
  size_t size = 256 + program.name.size();
  for (const CpModule& m : program.modules) {
    size += 96 + m.name.size();
    for (const CpFunction& f : m.functions) {
      size += 160 + f.name.size() + f.position.FileRef().size();
      for (const CpStep& s : f.steps) size += 150 + s.name.size() + s.range.StartRef().FileRef().size();
    }
  }
  return size;
}

}  // namespace

void AppendEscapedFunctionName(std::string& out, const std::string& text) {
  AppendEscaped(out, text, "&<>", [](char c, const char*, const char*) { return c == '&' || c == '<' || c == '>'; });
}

void AppendEscapedText(std::string& out, const std::string& text) {
  AppendEscaped(out, text, "&<>", [](char c, const char* p, const char* begin) {
    // ">" is text as it stands, except where it would close "]]>".
    return c == '&' || c == '<' || (c == '>' && p - begin >= 2 && p[-1] == ']' && p[-2] == ']');
  });
}

void AppendEscapedAttribute(std::string& out, const std::string& text) {
  AppendEscaped(out, text, "&<'", [](char c, const char*, const char*) { return c == '&' || c == '<' || c == '\''; });
}

std::string RenderCoverageXml(const CpProgram& program) {
  std::string out;
  out.reserve(EstimateSize(program));
  Literal(out, "<?xml version = \"1.0\"?><cpMetaDataInfo><program>");
  AppendNameAndCounts(out, program, &AppendEscapedText);
  Literal(out, "</program>");
  for (const CpModule& m : program.modules) {
    Literal(out, "<module>");
    AppendNameAndCounts(out, m, &AppendEscapedText);
    for (const CpFunction& f : m.functions) {
      Literal(out, "<function>");
      AppendNameAndCounts(out, f, &AppendEscapedFunctionName);
      AppendSourceLoc(out, f.position);
      for (const CpStep& s : f.steps) {
        Literal(out, "<step>");
        AppendNameAndCounts(out, s, &AppendEscapedText);
        AppendSourceLoc(out, s.range.StartRef());
        Literal(out, "</step>");
      }
      Literal(out, "</function>");
    }
    Literal(out, "</module>");
  }
  Literal(out, "</cpMetaDataInfo>");
  return out;
}
