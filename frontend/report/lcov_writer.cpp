#include "frontend/report/lcov_writer.h"

#include <map>

namespace fe {

std::string LcovFunctionName(const std::string& name) {
  if (name.empty()) return "(unnamed)";
  std::string out = name;
  for (char& c : out) {
    if (c == ',') c = ';';
    else if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

namespace {

struct FileRecord {
  // lcov name -> first line and whether any same-named function ran.
  struct Fn {
    uint32_t line = 0;
    bool hit = false;
  };
  std::map<std::string, Fn> functions;
  std::map<uint32_t, bool> lines;  // line -> executed
};

std::string Resolve(const std::string& path, const LcovOptions& options) {
  if (options.source_root.empty() || (!path.empty() && path[0] == '/')) return path;
  std::string root = options.source_root;
  if (root.back() != '/') root.push_back('/');
  return root + path;
}

}  // namespace

std::string WriteLcov(const ReportModel& model, const LcovOptions& options) {
  // Keyed by the path written out, so two report spellings that resolve to
  // the same file share one record.
  std::map<std::string, FileRecord> files;
  for (const auto& [file, lines] : model.lines) {
    FileRecord& record = files[Resolve(file, options)];
    for (const auto& [line, counts] : lines) record.lines[line] |= counts.executed();
  }
  for (const ReportModule& m : model.modules) {
    for (const ReportFunction& f : m.functions) {
      // A file without steps has no line data, and lcov drops such a record
      // whole; its functions are left out here too.
      auto file = files.find(Resolve(f.file, options));
      if (file == files.end()) continue;
      FileRecord& record = file->second;
      auto [it, inserted] = record.functions.try_emplace(LcovFunctionName(f.name));
      if (inserted) it->second.line = f.line;
      it->second.hit |= f.AnyStepRan();
    }
  }

  std::string out;
  for (const auto& [path, record] : files) {
    out += "TN:\nSF:" + path + "\n";
    size_t hit_functions = 0;
    for (const auto& [name, fn] : record.functions) out += "FN:" + std::to_string(fn.line) + "," + name + "\n";
    for (const auto& [name, fn] : record.functions) {
      out += "FNDA:" + std::string(fn.hit ? "1" : "0") + "," + name + "\n";
      if (fn.hit) ++hit_functions;
    }
    out += "FNF:" + std::to_string(record.functions.size()) + "\nFNH:" + std::to_string(hit_functions) + "\n";
    size_t hit_lines = 0;
    for (const auto& [line, executed] : record.lines) {
      out += "DA:" + std::to_string(line) + "," + (executed ? "1" : "0") + "\n";
      if (executed) ++hit_lines;
    }
    out += "LF:" + std::to_string(record.lines.size()) + "\nLH:" + std::to_string(hit_lines) +
           "\nend_of_record\n";
  }
  return out;
}

}  // namespace fe
