#include "frontend/report/cobertura_writer.h"

#include <charconv>
#include <ctime>
#include <filesystem>
#include <map>
#include <vector>

namespace fe {
namespace {

// Appends `text` escaped for XML text and double-quoted attributes. Bytes
// XML 1.0 cannot carry (control characters, broken UTF-8) become U+FFFD, so a
// strange name never makes the document unreadable; tab and line breaks are
// kept as character references, which attribute normalisation leaves alone.
void AppendEscaped(std::string& out, const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default:
          if (c < 0x20 || c == 0x7F) out += "\xEF\xBF\xBD";
          else out.push_back(static_cast<char>(c));
      }
      ++p;
      continue;
    }
    // A well-formed UTF-8 sequence (no overlong forms, surrogates or values
    // past U+10FFFF) is copied; anything else loses one byte to U+FFFD.
    size_t n = 0;
    uint32_t code = 0;
    if (c >= 0xC2 && c <= 0xDF) n = 2, code = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, code = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, code = c & 0x07;
    bool ok = n > 0 && static_cast<size_t>(end - p) >= n;
    for (size_t i = 1; ok && i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) ok = false;
      else code = (code << 6) | (p[i] & 0x3F);
    }
    if (ok && ((n == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF)) ||
               (n == 4 && (code < 0x10000 || code > 0x10FFFF)))) {
      ok = false;
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++p;
    }
  }
}

void AppendNumber(std::string& out, uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// covered / valid in the shortest form that reads back exactly; "0" when
// there is nothing to cover.
void AppendRate(std::string& out, uint64_t covered, uint64_t valid) {
  double rate = valid == 0 ? 0.0 : static_cast<double>(covered) / static_cast<double>(valid);
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rate);
  out.append(buf, end);
}

// `path` as written in the report: relative to `root` when it lies inside it,
// otherwise as it is. Relative report names are already relative to the root;
// a relative root is taken against the current folder.
std::string RelativeName(const std::string& path, const std::string& root) {
  namespace fs = std::filesystem;
  if (root.empty() || path.empty() || path[0] != '/') return path;
  std::error_code ec;
  const fs::path base = fs::absolute(root, ec);
  if (ec) return path;
  fs::path normal = fs::path(path).lexically_normal();
  fs::path relative = normal.lexically_relative(base.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return path;
  return relative.generic_string();
}

struct Method {
  const ReportFunction* function;
  std::map<uint32_t, bool> lines;  // line -> executed
};

struct ClassData {
  std::map<uint32_t, bool> lines;  // line -> executed
  std::vector<Method> methods;
};

uint64_t Covered(const std::map<uint32_t, bool>& lines) {
  uint64_t n = 0;
  for (const auto& [line, executed] : lines) n += executed ? 1 : 0;
  return n;
}

void AppendLines(std::string& out, const std::map<uint32_t, bool>& lines) {
  out += "<lines>";
  for (const auto& [line, executed] : lines) {
    out += "<line number=\"";
    AppendNumber(out, line);
    out += executed ? "\" hits=\"1\" branch=\"false\"/>" : "\" hits=\"0\" branch=\"false\"/>";
  }
  out += "</lines>";
}

}  // namespace

std::string WriteCobertura(const ReportModel& model, const CoberturaOptions& options) {
  // Written name -> class; two report spellings of one file share a class.
  std::map<std::string, ClassData> classes;
  std::map<std::string, std::string> written_name;  // report name -> written name
  for (const auto& [file, lines] : model.lines) {
    std::string name = RelativeName(file, options.source_root);
    written_name[file] = name;
    ClassData& data = classes[name];
    for (const auto& [line, counts] : lines) data.lines[line] = data.lines[line] || counts.executed();
  }
  // A method holds the lines of its function's steps in the function's own
  // file; their hits are the line's, so a method and its class agree.
  for (const ReportModule& m : model.modules) {
    for (const ReportFunction& f : m.functions) {
      auto name = written_name.find(f.file);
      if (name == written_name.end()) continue;
      ClassData& data = classes[name->second];
      Method method{&f, {}};
      for (const ReportStep& s : f.steps) {
        if (s.file == f.file) method.lines[s.line] = data.lines[s.line];
      }
      if (!method.lines.empty()) data.methods.push_back(std::move(method));
    }
  }

  // Packages are the files' directories ("." for the root itself).
  std::map<std::string, std::vector<const std::pair<const std::string, ClassData>*>> packages;
  uint64_t valid = 0, covered = 0;
  for (const auto& entry : classes) {
    size_t slash = entry.first.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : entry.first.substr(0, slash);
    packages[dir].push_back(&entry);
    valid += entry.second.lines.size();
    covered += Covered(entry.second.lines);
  }

  int64_t timestamp = options.timestamp != 0 ? options.timestamp : static_cast<int64_t>(std::time(nullptr));
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE coverage SYSTEM \"http://cobertura.sourceforge.net/xml/coverage-04.dtd\">\n";
  out += "<coverage line-rate=\"";
  AppendRate(out, covered, valid);
  out += "\" branch-rate=\"0\" lines-covered=\"";
  AppendNumber(out, covered);
  out += "\" lines-valid=\"";
  AppendNumber(out, valid);
  out += "\" branches-covered=\"0\" branches-valid=\"0\" complexity=\"0\" version=\"tarncov\" timestamp=\"";
  out += std::to_string(timestamp);
  out += "\">\n<sources><source>";
  AppendEscaped(out, options.source_root.empty() ? std::string(".") : options.source_root);
  out += "</source></sources>\n<packages>\n";
  for (const auto& [dir, members] : packages) {
    uint64_t package_valid = 0, package_covered = 0;
    for (const auto* entry : members) {
      package_valid += entry->second.lines.size();
      package_covered += Covered(entry->second.lines);
    }
    out += "<package name=\"";
    AppendEscaped(out, dir);
    out += "\" line-rate=\"";
    AppendRate(out, package_covered, package_valid);
    out += "\" branch-rate=\"0\" complexity=\"0\">\n<classes>\n";
    for (const auto* entry : members) {
      const ClassData& data = entry->second;
      // The class is named by its file's path, the one name that is unique.
      out += "<class name=\"";
      AppendEscaped(out, entry->first);
      out += "\" filename=\"";
      AppendEscaped(out, entry->first);
      out += "\" line-rate=\"";
      AppendRate(out, Covered(data.lines), data.lines.size());
      out += "\" branch-rate=\"0\" complexity=\"0\">\n<methods>\n";
      for (const Method& method : data.methods) {
        out += "<method name=\"";
        AppendEscaped(out, method.function->name);
        out += "\" signature=\"\" line-rate=\"";
        AppendRate(out, Covered(method.lines), method.lines.size());
        out += "\" branch-rate=\"0\" complexity=\"0\">";
        AppendLines(out, method.lines);
        out += "</method>\n";
      }
      out += "</methods>\n";
      AppendLines(out, data.lines);
      out += "\n</class>\n";
    }
    out += "</classes>\n</package>\n";
  }
  out += "</packages>\n</coverage>\n";
  return out;
}

}  // namespace fe
