/*
 * Converts launch settings to and from a byte string of NUL-separated key=value records, and
 * builds a program's environment from them. ParseLaunchSettings starts from empty settings and
 * reads records in order, so arg and env records add up while a later argv0 or cwd replaces an
 * earlier one. FormatLaunchSettings writes the same keys back. Environment changes hold sets
 * ("NAME=VALUE") and unsets ("NAME") in one ordered list, which BuildEnvironment applies to a copy
 * of the base environment.
 */
#include "host/launch_settings.h"

namespace host {
namespace {

// A shown form of a record for error texts: bounded, NUL-free.
std::string Shown(const std::string& record) {
  // Records longer than 60 characters are cut to 60 plus "...".
  constexpr size_t kMax = 60;
  std::string text = record.size() > kMax ? record.substr(0, kMax) + "..." : record;
  return "\"" + text + "\"";
}

// Without '=' the whole text is the name, so an unset entry "PATH" and a set "PATH=/bin" both give
// "PATH".
std::string NameOf(const std::string& assignment) { return assignment.substr(0, assignment.find('=')); }

}  // namespace

bool ParseLaunchSettings(const std::string& data, LaunchSettings& settings, std::string& error) {
  settings = LaunchSettings();
  size_t start = 0;
  // The <= test also reads a final record without a trailing NUL; "arg=a\0arg=b" gives args "a"
  // and "b".
  while (start <= data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    const std::string record = data.substr(start, end - start);
    start = end + 1;
    // Empty records, from doubled or trailing NULs, are skipped.
    if (record.empty()) continue;
    // Split at the first '=', so values may themselves contain '='.
    const size_t equals = record.find('=');
    if (equals == std::string::npos) {
      error = "launch record " + Shown(record) + " has no '=' (expected key=value)";
      return false;
    }
    const std::string key = record.substr(0, equals);
    const std::string value = record.substr(equals + 1);
    if (key == "arg") {
      settings.args.push_back(value);
    } else if (key == "argv0") {
      settings.has_argv0 = true;
      settings.argv0 = value;
    } else if (key == "cwd") {
      settings.cwd = value;
    } else if (key == "clearenv") {
      // The value is ignored; "clearenv=" and "clearenv=x" act the same.
      settings.clear_environment = true;
    } else if (key == "env") {
      const size_t name_end = value.find('=');
      // The '=' check keeps sets and unsets apart in environment_changes; a leading '=' would give
      // an empty name.
      if (name_end == std::string::npos || name_end == 0) {
        error = "launch record " + Shown(record) + " must be env=NAME=VALUE";
        return false;
      }
      settings.environment_changes.push_back(value);
    } else if (key == "unsetenv") {
      if (value.empty() || value.find('=') != std::string::npos) {
        error = "launch record " + Shown(record) + " must be unsetenv=NAME";
        return false;
      }
      settings.environment_changes.push_back(value);
    } else {
      error = "unknown launch record " + Shown(record) +
              " (known: arg, argv0, cwd, clearenv, env, unsetenv)";
      return false;
    }
  }
  return true;
}

std::string FormatLaunchSettings(const LaunchSettings& settings) {
  std::string data;
  auto add = [&data](const std::string& key, const std::string& value) {
    data += key;
    data += '=';
    data += value;
    data += '\0';
  };
  if (settings.has_argv0) add("argv0", settings.argv0);
  for (const std::string& arg : settings.args) add("arg", arg);
  if (!settings.cwd.empty()) add("cwd", settings.cwd);
  if (settings.clear_environment) add("clearenv", "");
  for (const std::string& change : settings.environment_changes)
    add(change.find('=') == std::string::npos ? "unsetenv" : "env", change);
  return data;
}

std::vector<std::string> BuildEnvironment(const LaunchSettings& settings, const char* const* base) {
  std::vector<std::string> environment;
  // The base is copied only when the environment is not cleared and a base is given.
  if (!settings.clear_environment && base != nullptr) {
    for (const char* const* entry = base; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  }
  for (const std::string& change : settings.environment_changes) {
    const std::string name = NameOf(change);
    bool replaced = false;
    for (auto it = environment.begin(); it != environment.end();) {
      if (NameOf(*it) != name) {
        ++it;
        continue;
      }
      // The first entry with the name takes the new value and later ones with the same name are
      // dropped; base "A=1", "A=2" with change "A=3" gives just "A=3".
      if (change.size() > name.size() && !replaced) {
        *it = change;
        replaced = true;
        ++it;
      } else {
        it = environment.erase(it);  // unset, or a duplicate of the name
      }
    }
    // A set whose name was not present is appended at the end; an unset of an absent name changes
    // nothing.
    if (!replaced && change.size() > name.size()) environment.push_back(change);
  }
  return environment;
}

}  // namespace host
