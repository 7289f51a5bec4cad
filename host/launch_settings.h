// How a program is started: arguments, working directory and environment,
// as they travel in the `data` field of a LOAD_MODULE request.
//
// `data` is a list of records separated by NUL bytes ('\0'); each record is
// `key=value` (the value runs to the next NUL, so it may hold '=', spaces and
// line ends). Empty records (a trailing NUL, two NULs in a row) are skipped.
// Keys:
//   arg=TEXT        one program argument (argv[1], argv[2], ... in order;
//                   "arg=" is an empty argument)
//   argv0=TEXT      what the program sees as its name (default: the path as
//                   the front end gave it in `filename`)
//   cwd=PATH        working directory of the program (default: the host's);
//                   a relative `filename` is taken relative to it
//   clearenv=       start from an empty environment instead of the host's
//   env=NAME=VALUE  set a variable (replaces one of the same name)
//   unsetenv=NAME   remove a variable
// Environment records apply in order, after clearenv wherever it stands.
// An unknown key, a record without '=', or an env value without a name is
// refused, so a mistyped record never goes unnoticed. Empty `data`: no
// arguments, the host's directory and environment.
#pragma once

#include <string>
#include <vector>

namespace host {

struct LaunchSettings {
  std::vector<std::string> args;  // argv[1...]
  bool has_argv0 = false;
  std::string argv0;
  std::string cwd;  // empty: the host's
  bool clear_environment = false;
  // Environment changes in order: "NAME=VALUE" sets, "NAME" (no '=') unsets.
  std::vector<std::string> environment_changes;
};

// Reads `data`. False, with the reason in `error`, for a record it refuses.
bool ParseLaunchSettings(const std::string& data, LaunchSettings& settings, std::string& error);

// The `data` text for `settings` (what a front end sends).
std::string FormatLaunchSettings(const LaunchSettings& settings);

// The program's environment: `base` (null-terminated, e.g. environ; ignored
// with clear_environment) with the changes applied, in the order of `base`
// followed by new names.
std::vector<std::string> BuildEnvironment(const LaunchSettings& settings, const char* const* base);

}  // namespace host
