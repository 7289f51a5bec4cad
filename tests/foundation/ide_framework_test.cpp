// The IDE framework library's text services and project variable.
#include <gtest/gtest.h>

#include <string>

#include "platform/ide_framework.h"

namespace {

TEST(IdeFramework, MbRFindTreatsMultiByteCharactersAsUnits) {
  struct Case {
    const char* text;
    char c;
    std::size_t position;
  };
  const Case cases[] = {
      {"a.b.c", '.', 3},
      {"nodot", '.', std::string::npos},
      {"", '.', std::string::npos},
      {"gr\xC3\xBC\xC3\x9F" "e.txt", '.', 7},  // two 2-byte characters before the dot
      {"\xE2\x82\xAC.", '.', 3},                // a 3-byte character
      {"x\xC3\xA9", '\xA9', std::string::npos}, // a byte inside a sequence never matches
      {"bad\xFF.", '.', 4},                     // an invalid byte counts as one unit
  };
  for (const Case& c : cases) EXPECT_EQ(IfMbRFind(c.text, c.c), c.position) << c.text;
}

TEST(IdeFramework, TextConversionRoundTrips) {
  const char* texts[] = {"plain", "Gr\xC3\xBC\xC3\x9F" "e", "\xE2\x82\xAC 5", "\xF0\x9F\x98\x80", ""};
  for (const char* t : texts) EXPECT_EQ(IfU2M(IfM2U(t).c_str()), t) << t;
  EXPECT_EQ(IfM2U("\xC3\xA4"), L"\u00e4");
  EXPECT_EQ(IfM2U("a\xFF" "b"), L"a\uFFFDb");  // an invalid byte becomes U+FFFD
  EXPECT_EQ(IfM2U(nullptr), L"");
  EXPECT_EQ(IfU2M(nullptr), "");
}

TEST(IdeFramework, ProjectVariable) {
  IfHostReset();
  std::string text = "$PROJ_FNAME$";
  std::string error;
  EXPECT_FALSE(IfExpandSingleArgVars(text, false, error));  // no project open
  EXPECT_FALSE(error.empty());
  IfHostSetProjectFileName("board.prj");
  text = "$PROJ_FNAME$";
  EXPECT_TRUE(IfExpandSingleArgVars(text, false, error));
  EXPECT_EQ(text, "board.prj");
  text = "$OTHER$";
  EXPECT_FALSE(IfExpandSingleArgVars(text, false, error));
}

TEST(IdeFramework, DefaultsAndModes) {
  IfHostReset();
  EXPECT_STREQ(IfGetCurrentLanguage(), "ENU");
  EXPECT_FALSE(IfUsingModeIsDesk());
  EXPECT_FALSE(IfUsingModeIsGUI());
  IfHostSetUsingModes(true, false);
  EXPECT_TRUE(IfUsingModeIsDesk());
  EXPECT_FALSE(IfUsingModeIsGUI());
  int module = 0;
  EXPECT_EQ(IfDynamicCmdModule(123), nullptr);
  EXPECT_EQ(IfDynamicCmd2ModuleLocal(123), 123u);
  IfHostAssignDynamicCmd(123, &module, 7);
  EXPECT_EQ(IfDynamicCmdModule(123), &module);
  EXPECT_EQ(IfDynamicCmd2ModuleLocal(123), 7u);
}

}  // namespace
