// The coverage module's XML report ("GetXMLData") as a model: program,
// modules, functions and steps, and per source file and line how many steps
// there are and how many of them ran.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fe {

struct ReportStep {
  std::string name;
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;
  bool executed = false;
};

struct ReportFunction {
  std::string name;
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;
  uint32_t executed_steps = 0;  // the function's execCount
  uint32_t total_steps = 0;     // the function's totalCount
  std::vector<ReportStep> steps;

  // True when any of the function's steps ran.
  bool AnyStepRan() const;
};

struct ReportModule {
  std::string name;
  std::vector<ReportFunction> functions;
};

struct LineCounts {
  uint32_t steps = 0;
  uint32_t executed_steps = 0;
  // A line is executed when any step on it ran.
  bool executed() const { return executed_steps > 0; }
};

struct ReportModel {
  std::string program_name;
  std::vector<ReportModule> modules;
  // Source file -> line -> step counts, for every line that has steps.
  std::map<std::string, std::map<uint32_t, LineCounts>> lines;
};

// Parses one report. On failure returns false, leaves `model` empty and sets
// `error` to a message naming the byte offset where the document went wrong.
bool ParseReport(std::string_view xml, ReportModel& model, std::string& error);

}  // namespace fe
