// Start-up with the real language libraries: which library is attached, how
// texts are found, the fallback texts, unloading, and message formats.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ide_framework.h"
#include "platform/os.h"
#include "plugin/resource_ids.h"
#include "plugin/resources.h"
#include "plugin/startup.h"

namespace fs = std::filesystem;

namespace {

// The module handle: the test program itself, which holds no texts.
void* const kModule = platform::LoadLibrary(nullptr);

// A directory that holds the (pretend) module file and a chosen set of
// language libraries, as an installation would.
class InstallDir {
 public:
  explicit InstallDir(const std::vector<std::string>& languages) {
    char templ[] = "/tmp/sccp-res-XXXXXX";
    // mkdtemp replaces the XXXXXX in templ in place and creates the folder. The module file itself
    // is never created: ModulePath only names where it would lie, next to the linked language
    // libraries.
    dir_ = mkdtemp(templ);
    for (const std::string& lang : languages) {
      std::string name = "ServiceCodeCoveragePlugin." + lang + ".so";
      // Each language library is a symlink to the built one in SCCP_BIN_DIR, so every case shares
      // one copy of the real texts.
      fs::create_symlink(fs::path(SCCP_BIN_DIR) / name, fs::path(dir_) / name);
    }
  }
  // remove_all removes the symlinks and leaves their targets alone, so the built libraries stay in
  // place.
  ~InstallDir() { fs::remove_all(dir_); }
  std::string ModulePath() const { return dir_ + "/ServiceCodeCoveragePlugin.so"; }
  std::string LibraryPath(const std::string& lang) const {
    return dir_ + "/ServiceCodeCoveragePlugin." + lang + ".so";
  }

 private:
  std::string dir_;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { IfHostReset(); }
  // A detach in TearDown leaves nothing attached for the next test, even when an ASSERT ends the
  // test early.
  void TearDown() override { startup::LibraryMainDetach(); }
};

TEST_F(StartupTest, LanguageLibraryChoice) {
  struct Case {
    const char* language;
    std::vector<std::string> installed;
    const char* attached;  // null: none
    const char* caption;   // LoadStr(21610)
  };
  // The wanted language is used when it is installed, ENU is the fallback, and otherwise nothing
  // is attached. With nothing attached, every text comes out as the failure text "<id (failed:
  // LoadStr)>".
  const Case cases[] = {
      {"ENU", {"ENU", "DEU"}, "ENU", "Version mismatch"},
      {"DEU", {"ENU", "DEU"}, "DEU", "Versionskonflikt"},
      {"DEU", {"ENU"}, "ENU", "Version mismatch"},
      {"ENU", {"DEU"}, nullptr, "<21610 (failed: LoadStr)>"},
      {"FRA", {}, nullptr, "<21610 (failed: LoadStr)>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " attached " + (c.attached ? c.attached : "none"));
    // The host counters add up across attaches, so each case resets them before its own register
    // count is checked.
    IfHostReset();
    IfHostSetCurrentLanguage(c.language);
    InstallDir dir(c.installed);
    // Attach succeeds even when no language library is found; only the registration and
    // ResourceModule show the difference.
    ASSERT_TRUE(startup::LibraryMainAttach(kModule, dir.ModulePath()));
    EXPECT_EQ(IfHostLastGeneration(), 7);
    EXPECT_EQ(startup::ActiveRecord(), &startup::ModuleRecord());
    if (c.attached) {
      EXPECT_EQ(IfHostRegisterCount(), 1);
      EXPECT_NE(IfHostRegisteredResource(kModule), nullptr);
      // When a library is attached, ResourceModule is the handle registered with the host;
      // otherwise it is the module itself, as the else branch checks.
      EXPECT_EQ(startup::ResourceModule(), IfHostRegisteredResource(kModule));
      EXPECT_NE(platform::LoadedLibraryHandle(dir.LibraryPath(c.attached)), nullptr);
    } else {
      EXPECT_EQ(IfHostRegisterCount(), 0);
      EXPECT_EQ(startup::ResourceModule(), kModule);
    }
    EXPECT_EQ(LoadStr(res::kVersionMismatchCaption), c.caption);
    // The detach comes before dir goes out of scope, so the library is unloaded and unregistered
    // before its symlink is removed.
    startup::LibraryMainDetach();
  }
}

TEST_F(StartupTest, EnuMissingFallsBackToFailureText) {
  InstallDir dir({});
  ASSERT_TRUE(startup::LibraryMainAttach(kModule, dir.ModulePath()));
  EXPECT_EQ(LoadStr(21611), "<21611 (failed: LoadStr)>");
  // The wide loader names itself in its fallback text, so the two fallbacks differ only in LoadStr
  // and LoadStrW.
  EXPECT_EQ(LoadStrW(21611), L"<21611 (failed: LoadStrW)>");
}

TEST_F(StartupTest, UnloadFreesAndUnregistersTheLanguageLibraryOnce) {
  InstallDir dir({"ENU"});
  ASSERT_TRUE(startup::LibraryMainAttach(kModule, dir.ModulePath()));
  ASSERT_NE(platform::LoadedLibraryHandle(dir.LibraryPath("ENU")), nullptr);

  startup::LibraryMainDetach();
  // The detach unregisters the resource once and frees the library, so LoadedLibraryHandle no
  // longer finds it.
  EXPECT_EQ(IfHostUnregisterCount(), 1);
  EXPECT_EQ(IfHostRegisteredResource(kModule), nullptr);
  EXPECT_EQ(startup::ActiveRecord(), nullptr);
  EXPECT_EQ(platform::LoadedLibraryHandle(dir.LibraryPath("ENU")), nullptr);

  // A second detach finds nothing attached and does nothing.
  startup::LibraryMainDetach();
  // The count stays at 1: with no active record, the second detach neither unregisters nor unloads
  // anything again.
  EXPECT_EQ(IfHostUnregisterCount(), 1);
}

TEST_F(StartupTest, PathThatFillsThePathBufferAttachesNothing) {
  // With PATH_MAX characters in one folder name, the language library's path cannot fit the path
  // buffer. Attach still succeeds, but it uses the module's own texts.
  std::string long_path = "/" + std::string(PATH_MAX, 'x') + "/ServiceCodeCoveragePlugin.so";
  ASSERT_TRUE(startup::LibraryMainAttach(kModule, long_path));
  EXPECT_EQ(IfHostRegisterCount(), 0);
  EXPECT_EQ(startup::ResourceModule(), kModule);
}

TEST(LanguageLibraryPath, InsertsTheCodeBeforeTheExtension) {
  EXPECT_EQ(startup::LanguageLibraryPath("/opt/d/ServiceCodeCoveragePlugin.so", "ENU"),
            "/opt/d/ServiceCodeCoveragePlugin.ENU.so");
  // Without an extension in the file name, ".DEU.so" is appended. The dot in the folder name "d.x"
  // is not taken for an extension.
  EXPECT_EQ(startup::LanguageLibraryPath("/opt/d.x/Plugin", "DEU"), "/opt/d.x/Plugin.DEU.so");
}

class ResourceLookupTest : public StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    // dir_ is built when the fixture is constructed, before SetUp runs, so the ENU library is
    // already linked when attach looks for it.
    ASSERT_TRUE(startup::LibraryMainAttach(kModule, dir_.ModulePath()));
  }
  InstallDir dir_{{"ENU"}};
};

TEST_F(ResourceLookupTest, EveryTextIdIsPresent) {
  const uint32_t ids[] = {21573, 21574, 21575, 21610, 21611, 21658, 21659,
                          23558, 23559, 23560, 23561, 23562};
  for (uint32_t id : ids) {
    std::string text;
    EXPECT_TRUE(LookupResourceString(id, text)) << id;
    EXPECT_FALSE(text.empty()) << id;
  }
}

TEST_F(ResourceLookupTest, MissingIdGivesFallbackWithoutFailing) {
  std::string text = "stale";
  // A failed lookup returns false and empties text ("stale" becomes ""), so a caller never keeps a
  // text from an earlier lookup.
  EXPECT_FALSE(LookupResourceString(4711, text));
  EXPECT_EQ(text, "");
  EXPECT_EQ(LoadStr(4711), "<4711 (failed: LoadStr)>");
  EXPECT_EQ(LoadStrW(4711), L"<4711 (failed: LoadStrW)>");
}

TEST_F(ResourceLookupTest, DynamicCommandIdOfAnotherModuleYieldsFallback) {
  int other_module = 0;
  // The same id, once given to another module as a dynamic command, no longer resolves locally,
  // although this module holds a text with that id.
  IfHostAssignDynamicCmd(res::kVersionMismatchCaption, &other_module, res::kVersionMismatchCaption);
  EXPECT_EQ(LoadStr(res::kVersionMismatchCaption), "<21610 (failed: LoadStr)>");
}

TEST_F(ResourceLookupTest, DynamicCommandIdOfThisModuleIsMappedToItsLocalId) {
  // 50000 belongs to this module and maps to local id 21610, so the lookup finds the caption text.
  IfHostAssignDynamicCmd(50000, startup::ResourceModule(), res::kVersionMismatchCaption);
  EXPECT_EQ(LoadStr(50000), "Version mismatch");
}

TEST_F(ResourceLookupTest, FormatTakesTheArgumentCountsTheCallersFeed) {
  // Each format text takes exactly its arguments: feeding them fills every
  // directive, so no placeholder survives.
  struct Case {
    uint32_t id;
    int args;
  };
  for (Case c : {Case{21573, 6}, Case{21659, 2}, Case{23561, 4}, Case{23562, 5}}) {
    MessageFormat f = MessageFormat::FromResource(c.id);
    // Each call to % binds the next argument: ARG1 to %1%, ARG2 to %2%, and so on up to the count
    // the callers pass.
    for (int i = 1; i <= c.args; ++i) f % ("ARG" + std::to_string(i));
    std::string s = f.Str();
    for (int i = 1; i <= c.args; ++i)
      EXPECT_NE(s.find("ARG" + std::to_string(i)), std::string::npos) << c.id << ": " << s;
    // A '%' left in the output would mean a directive that was not filled or not parsed.
    EXPECT_EQ(s.find('%'), std::string::npos) << c.id << ": " << s;
  }
}

TEST(MessageFormat, ErrorReportingIsOff) {
  struct Case {
    const char* format;
    std::vector<int> args;
    const char* expected;
  };
  const Case cases[] = {
      {"%1%-%2%", {7, 8}, "7-8"},
      {"%2% before %1%", {1, 2}, "2 before 1"},
      {"[%1%][%2%]", {5}, "[5][]"},          // a directive without argument renders as nothing
      {"only %1%", {1, 2, 3}, "only 1"},     // surplus arguments are ignored
      {"%1$X", {255}, "FF"},
      {"no directives", {4}, "no directives"},
  };
  for (const Case& c : cases) {
    MessageFormat f(c.format);
    for (int a : c.args) f % a;
    EXPECT_EQ(f.Str(), c.expected) << c.format;
  }
  // A malformed directive raises nothing.
  MessageFormat bad("broken %");
  bad % 1;
  // Str on a broken format returns some text without throwing; its content is not fixed here.
  EXPECT_NO_THROW((void)bad.Str());
  MessageFormat bad2("%|");
  EXPECT_NO_THROW((void)bad2.Str());
}

TEST(MessageFormat, TextArgumentsKeepTheirCharacters) {
  MessageFormat f(std::string("%1% / %2% / %3%"));
  f % "Grüße" % std::string("naïve") % std::wstring(L"\u00e4\u20ac");
  // Narrow strings are kept byte for byte as UTF-8, and the wide string is converted to UTF-8.
  EXPECT_EQ(f.Str(), "Grüße / naïve / ä€");

  MessageFormat again(std::string("%1%"));
  again % 1;
  // Clear drops the bound arguments and keeps the format, so the next % fills %1% again.
  again.Clear();
  again % 2;
  EXPECT_EQ(again.Str(), "2");
}

}  // namespace

namespace {

// The once-parsed format renders exactly what the general formatter renders,
// whether it handles the format itself or hands it over.
TEST(CompiledFormat, RendersLikeMessageFormat) {
  // Some formats are parsed once by CompiledFormat; those marked "not compiled" are handed to the
  // general formatter. Either way the output must match MessageFormat.
  const wchar_t* formats[] = {
      L"Line %3%, columns %1%-%2% (0x%4$X)",
      L"%2%:%1% to %4%:%3% @%5$x",
      L"%5$08X|%1$5d|%2$05u|%3$d|%4$i",
      L"100%% of %1%",
      L"%1%%2%%3%%4%%5%%6%",  // a directive without argument renders nothing
      L"no directives",
      L"",
      L"Zeile %3%, Spalten %1%\u2013%2% \u00e4",
      L"%1$-8d|",                 // not compiled: left alignment
      L"%s and %d",               // not compiled: sequential directives
      L"%|10t|%1%",               // not compiled: tabulation
      L"broken %",
      L"%0%",
  };
  // Each list is checked against every format: 4 and 5 arguments fill some directives and leave
  // others empty; INT64_MIN and 4294967295 test the widest values.
  const std::vector<std::vector<CompiledFormat::Arg>> arg_lists = {
      {uint32_t(3), uint32_t(9), uint32_t(12), int64_t(0x1F00)},
      {uint32_t(0), uint32_t(4294967295u), uint32_t(1), uint32_t(2), int64_t(-1)},
      {uint32_t(7), uint32_t(8), uint32_t(9), uint32_t(10), int64_t(INT64_MIN)},
      {},
  };
  for (const wchar_t* text : formats) {
    CompiledFormat compiled{std::wstring(text)};
    for (const auto& args : arg_lists) {
      MessageFormat general{std::wstring(text)};
      for (const CompiledFormat::Arg& a : args) {
        // An Arg holds either a uint32_t or an int64_t in bits, and is_signed64 tells which. The
        // general formatter gets the same type, so hex and decimal output can match.
        if (a.is_signed64)
          general % static_cast<int64_t>(a.bits);
        else
          general % static_cast<uint32_t>(a.bits);
      }
      // Starting from "stale" shows that Render replaces the output instead of appending to it.
      std::string rendered = "stale";
      // Render takes a brace list of fixed length, so each list size used in arg_lists has its own
      // call.
      switch (args.size()) {
        case 0: compiled.Render({}, rendered); break;
        case 4: compiled.Render({args[0], args[1], args[2], args[3]}, rendered); break;
        case 5: compiled.Render({args[0], args[1], args[2], args[3], args[4]}, rendered); break;
      }
      EXPECT_EQ(rendered, general.Str()) << IfU2M(text) << " with " << args.size() << " arguments";
    }
  }
  EXPECT_TRUE(CompiledFormat(L"Line %3%, columns %1%-%2% (0x%4$X)").Compiled());
  // Left alignment is one of the cases the compiler hands over, so Compiled reports false.
  EXPECT_FALSE(CompiledFormat(L"%1$-8d|").Compiled());
}

}  // namespace
