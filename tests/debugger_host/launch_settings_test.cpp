// The launch records of LOAD_MODULE's data field: what is accepted, what is
// refused, and the environment a program gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/launch_settings.h"

namespace {

using host::LaunchSettings;

// Each record gets a NUL after it, the last one included, so {"a", "b"} gives "a\0b\0". A test
// that needs data without a final NUL appends one more record after the call.
std::string Records(std::initializer_list<std::string> records) {
  std::string data;
  for (const std::string& r : records) data += r + std::string(1, '\0');
  return data;
}

TEST(LaunchSettingsTest, ReadsEveryKeyInOrder) {
  LaunchSettings s;
  std::string error;
  // Values keep '=', spaces and line ends; an empty arg is an argument; a
  // missing trailing NUL and an empty record are fine.
  const std::string data = Records({"arg=a=b c", "arg=", "", "argv0=name", "cwd=/tmp", "env=X=1=2",
                                    "unsetenv=HOME", "clearenv="}) +
                           "arg=line\nend";
  // Here the "" record leaves two NULs in a row, which the parser must skip. The final
  // "arg=line\nend" has no NUL after it.
  ASSERT_TRUE(host::ParseLaunchSettings(data, s, error)) << error;
  // "arg=" adds an empty argument, but the empty record adds nothing. So exactly three arguments
  // come back, in the order they were written.
  EXPECT_EQ(s.args, (std::vector<std::string>{"a=b c", "", "line\nend"}));
  EXPECT_TRUE(s.has_argv0);
  EXPECT_EQ(s.argv0, "name");
  EXPECT_EQ(s.cwd, "/tmp");
  EXPECT_TRUE(s.clear_environment);
  // env and unsetenv entries share one list in record order. An unset is kept as the bare NAME,
  // with no '='. clearenv only sets the flag and adds nothing to this list.
  EXPECT_EQ(s.environment_changes, (std::vector<std::string>{"X=1=2", "HOME"}));

  // s still holds the first parse here. Empty data leaving the args empty and both flags false
  // shows that parsing resets s rather than adding to it.
  ASSERT_TRUE(host::ParseLaunchSettings("", s, error));
  EXPECT_TRUE(s.args.empty());
  EXPECT_FALSE(s.has_argv0);
  EXPECT_FALSE(s.clear_environment);
}

TEST(LaunchSettingsTest, RefusesWhatItDoesNotKnow) {
  struct Case {
    std::string data;
    std::string reason_part;
  };
  // reason_part only has to appear somewhere inside the error text, not match all of it.
  const Case cases[] = {
      {Records({"args=x"}), "unknown launch record \"args=x\""},
      {Records({"arg=ok", "cwd"}), "no '='"},
      {Records({"env=NOVALUE"}), "env=NAME=VALUE"},
      {Records({"env==value"}), "env=NAME=VALUE"},
      {Records({"unsetenv="}), "unsetenv=NAME"},
      {Records({"unsetenv=A=B"}), "unsetenv=NAME"},
  };
  for (const Case& c : cases) {
    LaunchSettings s;
    std::string error;
    EXPECT_FALSE(host::ParseLaunchSettings(c.data, s, error)) << c.data;
    EXPECT_NE(error.find(c.reason_part), std::string::npos) << error;
  }
}

TEST(LaunchSettingsTest, FormatReadsBackTheSame) {
  LaunchSettings in;
  in.args = {"one", "", "t=w o"};
  in.has_argv0 = true;
  in.argv0 = "prog";
  in.cwd = "/work";
  in.clear_environment = true;
  // "B" (an unset) and "C=" (set to an empty value) must come back as different entries after
  // formatting.
  in.environment_changes = {"A=1", "B", "C="};
  LaunchSettings out;
  std::string error;
  ASSERT_TRUE(host::ParseLaunchSettings(host::FormatLaunchSettings(in), out, error)) << error;
  EXPECT_EQ(out.args, in.args);
  EXPECT_EQ(out.argv0, in.argv0);
  EXPECT_EQ(out.cwd, in.cwd);
  EXPECT_TRUE(out.clear_environment);
  EXPECT_EQ(out.environment_changes, in.environment_changes);
}

TEST(LaunchSettingsTest, EnvironmentChangesApplyInOrder) {
  // base is shaped like environ, ending in nullptr, and holds A twice.
  const char* base[] = {"PATH=/bin", "HOME=/root", "A=old", "A=duplicate", nullptr};
  LaunchSettings s;
  s.environment_changes = {"A=new", "HOME", "EMPTY=", "NEW=1", "NEW=2"};
  // Traced: A=new replaces both A entries with a single one, HOME is dropped, EMPTY= is kept with
  // an empty value, and the later NEW=2 overrides NEW=1. PATH, untouched, stays first.
  EXPECT_EQ(host::BuildEnvironment(s, base),
            (std::vector<std::string>{"PATH=/bin", "A=new", "EMPTY=", "NEW=2"}));
  // With clear_environment set, nothing of base survives; only the changes build the result.
  s.clear_environment = true;
  s.environment_changes = {"ONLY=1"};
  EXPECT_EQ(host::BuildEnvironment(s, base), (std::vector<std::string>{"ONLY=1"}));
}

}  // namespace
