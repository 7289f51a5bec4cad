// The Cobertura report, read back with a real XML parser (python3's
// xml.etree, through cobertura_read.py, which also checks every rate and
// total against the lines it sums).
#include "frontend/report/cobertura_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Read {
  int status = -1;
  std::string output;
  nlohmann::json json;
};

// Writes `xml` to a temporary file and reads it with cobertura_read.py.
Read ReadBack(const std::string& xml) {
  Read result;
  std::string path = (fs::temp_directory_path() / "fe_cobertura_XXXXXX").string();
  const int fd = mkstemp(path.data());
  if (fd < 0) return result;
  ::close(fd);
  std::ofstream(path, std::ios::binary) << xml;
  const std::string command = std::string("python3 '") + COBERTURA_READ_PY + "' '" + path + "' 2>&1";
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.output.append(buf, n);
    result.status = pclose(p);
  }
  fs::remove(path);
  if (result.status == 0) result.json = nlohmann::json::parse(result.output, nullptr, false);
  return result;
}

fe::ReportStep Step(const std::string& file, uint32_t line, bool executed) {
  fe::ReportStep s;
  s.name = "step";
  s.file = file;
  s.line = line;
  s.column = 1;
  s.executed = executed;
  return s;
}

fe::ReportFunction Function(const std::string& name, const std::string& file, std::vector<fe::ReportStep> steps) {
  fe::ReportFunction f;
  f.name = name;
  f.file = file;
  f.line = steps.empty() ? 1 : steps[0].line;
  f.steps = std::move(steps);
  return f;
}

// The per-line table the way the reader builds it.
fe::ReportModel Model(std::vector<fe::ReportModule> modules) {
  fe::ReportModel model;
  model.program_name = "demo";
  model.modules = std::move(modules);
  for (const fe::ReportModule& m : model.modules)
    for (const fe::ReportFunction& f : m.functions)
      for (const fe::ReportStep& s : f.steps) {
        fe::LineCounts& c = model.lines[s.file][s.line];
        ++c.steps;
        c.executed_steps += s.executed;
      }
  return model;
}

// Files named relative to the root, absolute inside it (one the same file as
// a relative name, a line of it executed only under the absolute name), absolute outside it, and in the root itself; a line with
// a step that ran and one that did not; a function whose steps lie partly in
// another file; functions with markup in their names; a function without
// steps.
fe::ReportModel Example() {
  fe::ReportModule main;
  main.name = "main";
  main.functions = {
      Function("f<int, int>", "src/main.cpp",
               {Step("src/main.cpp", 4, true), Step("src/main.cpp", 4, false), Step("src/main.cpp", 9, false)}),
      Function("g&\"'>", "/root/dir/src/main.cpp",
               {Step("/root/dir/src/main.cpp", 9, true), Step("/root/dir/src/main.cpp", 10, false)}),
      Function("main", "top.c", {Step("top.c", 13, true), Step("src/inc/util.h", 2, true)}),
  };
  fe::ReportModule lib;
  lib.name = "lib";
  lib.functions = {
      Function("util", "src/inc/util.h", {Step("src/inc/util.h", 2, false), Step("src/inc/util.h", 3, false)}),
      Function("sys", "/usr/include/x.h", {Step("/usr/include/x.h", 7, true)}),
      Function("decl", "src/inc/decl.h", {}),
  };
  return Model({main, lib});
}

TEST(CoberturaWriter, ClassesPackagesAndLinesReadBack) {
  const Read got = ReadBack(fe::WriteCobertura(Example(), {"/root/dir/", 1700000000}));
  ASSERT_EQ(got.status, 0) << got.output;
  const nlohmann::json want = nlohmann::json::parse(R"({
    "source": ["/root/dir/"],
    "timestamp": 1700000000,
    "files": {
      "src/main.cpp": {"4": 1, "9": 1, "10": 0},
      "src/inc/util.h": {"2": 1, "3": 0},
      "top.c": {"13": 1},
      "/usr/include/x.h": {"7": 1}
    },
    "methods": {
      "src/main.cpp": ["f<int, int>", "g&\"'>"],
      "src/inc/util.h": ["util"],
      "top.c": ["main"],
      "/usr/include/x.h": ["sys"]
    },
    "packages": {
      ".": ["top.c"],
      "/usr/include": ["/usr/include/x.h"],
      "src": ["src/main.cpp"],
      "src/inc": ["src/inc/util.h"]
    }
  })");
  EXPECT_EQ(got.json, want) << got.json.dump(1);

  // A relative root is taken against the current folder.
  const std::string relative_root = fs::path("/root/dir").lexically_relative(fs::current_path()).string();
  const Read relative = ReadBack(fe::WriteCobertura(Example(), {relative_root, 1700000000}));
  ASSERT_EQ(relative.status, 0) << relative.output;
  EXPECT_EQ(relative.json["files"], want["files"]);

  // Without a root the names stay as the report has them.
  const Read plain = ReadBack(fe::WriteCobertura(Example(), {"", 1}));
  ASSERT_EQ(plain.status, 0) << plain.output;
  EXPECT_EQ(plain.json["source"], nlohmann::json::parse(R"(["."])"));
  std::set<std::string> files;
  for (const auto& [name, lines] : plain.json["files"].items()) files.insert(name);
  EXPECT_EQ(files, (std::set<std::string>{"src/main.cpp", "/root/dir/src/main.cpp", "top.c", "src/inc/util.h",
                                          "/usr/include/x.h"}));
}

TEST(CoberturaWriter, TimestampIsNowInSecondsByDefault) {
  const int64_t before = std::time(nullptr);
  const Read got = ReadBack(fe::WriteCobertura(Example()));
  const int64_t after = std::time(nullptr);
  ASSERT_EQ(got.status, 0) << got.output;
  EXPECT_GE(got.json["timestamp"].get<int64_t>(), before);
  EXPECT_LE(got.json["timestamp"].get<int64_t>(), after);
}

TEST(CoberturaWriter, AnyNameStaysReadable) {
  // Markup, quotes, entity look-alikes, control characters, broken and
  // overlong UTF-8 and a surrogate: each name reads back, bytes XML cannot
  // carry as U+FFFD.
  struct Case {
    std::string name, read;
  };
  const std::string bad = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"a&b<c>d'e\"f]]>g&amp;h &#65;", "a&b<c>d'e\"f]]>g&amp;h &#65;"},
      {"tab\tnl\ncr\r", "tab\tnl\ncr\r"},
      {std::string("nul\0x\x01\x1F\x7F", 8), "nul" + bad + "x" + bad + bad + bad},
      {"grüße €𝄞", "grüße €𝄞"},
      {"\xFF\xC3(\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80z\xE2\x82",
       bad + bad + "(" + bad + bad + bad + bad + bad + bad + bad + bad + bad + "z" + bad + bad},
  };
  for (const Case& c : cases) {
    fe::ReportModule m;
    m.functions = {Function(c.name, "dir " + c.name + "/f.c", {Step("dir " + c.name + "/f.c", 1, true)})};
    const Read got = ReadBack(fe::WriteCobertura(Model({m}), {"/r " + c.name, 1}));
    ASSERT_EQ(got.status, 0) << got.output;
    EXPECT_EQ(got.json["source"][0], "/r " + c.read);
    const std::string file = "dir " + c.read + "/f.c";
    ASSERT_TRUE(got.json["methods"].contains(file)) << got.json.dump();
    EXPECT_EQ(got.json["methods"][file][0], c.read);
    EXPECT_EQ(got.json["packages"].begin().key(), "dir " + c.read);
  }
}

TEST(CoberturaWriter, EmptyReport) {
  const Read got = ReadBack(fe::WriteCobertura(fe::ReportModel(), {"", 1}));
  ASSERT_EQ(got.status, 0) << got.output;
  EXPECT_TRUE(got.json["files"].empty());
}

}  // namespace
