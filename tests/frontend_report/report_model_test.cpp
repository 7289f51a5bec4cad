// Reading the coverage module's XML report into the front end's model.
#include "frontend/report/report_model.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The shape the module writes: program, then modules with functions and
// their steps.
const char kExample[] =
    "<?xml version = \"1.0\"?><cpMetaDataInfo><program><name>demo</name><execCount>1</execCount>"
    "<totalCount>3</totalCount></program><module><name>main</name><execCount>1</execCount><totalCount>3"
    "</totalCount><function><name>Sum&lt;int&gt;</name><execCount>1</execCount><totalCount>3</totalCount>"
    "<sourceLoc file='main.cpp' startLine='12' startCol='1'/><step><name>Step 1</name><execCount>0"
    "</execCount><totalCount>1</totalCount><sourceLoc file='main.cpp' startLine='13' startCol='3'/></step>"
    "<step><name>Step 2</name><execCount>1</execCount><totalCount>1</totalCount><sourceLoc file='main.cpp' "
    "startLine='13' startCol='9'/></step>"
    "<step><name>Step 3</name><execCount>0</execCount><totalCount>1</totalCount><sourceLoc file='inc/a.h' "
    "startLine='4' startCol='2'/></step></function></module>"
    "<module><name>empty</name><execCount>0</execCount><totalCount>0</totalCount></module></cpMetaDataInfo>";

TEST(ReportModel, ExampleDocument) {
  fe::ReportModel model;
  std::string error;
  // The checks below index into the model, so a failed parse has to stop the test here rather than
  // run into an out-of-range access.
  ASSERT_TRUE(fe::ParseReport(kExample, model, error)) << error;
  EXPECT_EQ(model.program_name, "demo");
  // Modules come back in document order, and one with no function elements (here "empty") still
  // gets its place, with an empty list.
  ASSERT_EQ(model.modules.size(), 2u);
  EXPECT_EQ(model.modules[0].name, "main");
  EXPECT_EQ(model.modules[1].name, "empty");
  EXPECT_TRUE(model.modules[1].functions.empty());
  ASSERT_EQ(model.modules[0].functions.size(), 1u);
  const fe::ReportFunction& f = model.modules[0].functions[0];
  // The name is written as "Sum&lt;int&gt;" in the document, so the model holds entity-decoded
  // text.
  EXPECT_EQ(f.name, "Sum<int>");
  EXPECT_EQ(f.file, "main.cpp");
  EXPECT_EQ(f.line, 12u);
  EXPECT_EQ(f.executed_steps, 1u);
  EXPECT_EQ(f.total_steps, 3u);
  // One of the three steps has execCount 1, which is enough for AnyStepRan.
  EXPECT_TRUE(f.AnyStepRan());
  ASSERT_EQ(f.steps.size(), 3u);
  EXPECT_EQ(f.steps[1].name, "Step 2");
  EXPECT_EQ(f.steps[1].file, "main.cpp");
  EXPECT_EQ(f.steps[1].line, 13u);
  EXPECT_EQ(f.steps[1].column, 9u);
  EXPECT_TRUE(f.steps[1].executed);
  EXPECT_FALSE(f.steps[0].executed);

  // Line 13 has two steps, the second of which ran: the line counts as executed.
  ASSERT_EQ(model.lines.size(), 2u);
  const fe::LineCounts& l13 = model.lines.at("main.cpp").at(13);
  EXPECT_EQ(l13.steps, 2u);
  EXPECT_EQ(l13.executed_steps, 1u);
  EXPECT_TRUE(l13.executed());
  // Step 3 lies in inc/a.h, a different file from its function's main.cpp, so it is counted under
  // its own file. With no executed step, executed() is false.
  const fe::LineCounts& l4 = model.lines.at("inc/a.h").at(4);
  EXPECT_EQ(l4.steps, 1u);
  EXPECT_FALSE(l4.executed());
}

// The module's empty report, and one laid out over several lines.
TEST(ReportModel, EmptyAndSpacedDocuments) {
  // A document holding only the program element, which the module writes before any tree exists,
  // parses to a model with no modules and no lines.
  fe::ReportModel model;
  std::string error;
  ASSERT_TRUE(fe::ParseReport("<?xml version = \"1.0\"?><cpMetaDataInfo><program><name>Undefined</name>"
                              "<execCount>0</execCount><totalCount>0</totalCount></program></cpMetaDataInfo>",
                              model, error))
      << error;
  EXPECT_EQ(model.program_name, "Undefined");
  EXPECT_TRUE(model.modules.empty());
  EXPECT_TRUE(model.lines.empty());

  // Newlines and spaces between elements, double-quoted attributes, spaces around '=' and before
  // '/>' are all accepted. The declaration here has no spaces around its '='.
  ASSERT_TRUE(fe::ParseReport("<?xml version=\"1.0\"?>\n<cpMetaDataInfo>\n <program><name>p</name>"
                              "<execCount>0</execCount> <totalCount>0</totalCount></program>\n <module>"
                              "<name>m</name><execCount>0</execCount><totalCount>1</totalCount>\n  <function>"
                              "<name>f</name><execCount>0</execCount><totalCount>1</totalCount>"
                              "<sourceLoc file=\"x.c\"  startLine = '3' startCol='1' /></function>\n </module>\n"
                              "</cpMetaDataInfo>\n",
                              model, error))
      << error;
  ASSERT_EQ(model.modules.size(), 1u);
  // File and line come from the double-quoted and spaced attributes of the function's sourceLoc.
  EXPECT_EQ(model.modules[0].functions[0].file, "x.c");
  EXPECT_EQ(model.modules[0].functions[0].line, 3u);
}

// Names and paths come back as written before escaping.
TEST(ReportModel, EntitiesAreDecoded) {
  struct Case {
    const char* escaped;
    const char* decoded;
  };
  // "x&amp;amp;y" must decode only once, to "x&amp;y". Decimal and hex character references,
  // including one above U+FFFF, come out as the UTF-8 bytes listed. A bare '>' and "]]&gt;" in
  // text are accepted, and an empty name decodes to empty.
  const Case cases[] = {
      {"a&amp;b", "a&b"},
      {"operator&lt;&lt;", "operator<<"},
      {"f&lt;int, int&gt;", "f<int, int>"},
      {"it&apos;s &quot;q&quot;", "it's \"q\""},
      {"x&amp;amp;y", "x&amp;y"},
      {"&#65;&#x42;&#x263A;", "AB\xE2\x98\xBA"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"a > b ]]&gt;", "a > b ]]>"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The same escaped text goes into element content (both names) and into a single-quoted
    // attribute (file), so both paths must decode it alike.
    const std::string xml =
        std::string("<?xml version = \"1.0\"?><cpMetaDataInfo><program><name>") + c.escaped +
        "</name><execCount>0</execCount><totalCount>0</totalCount></program><module><name>m</name><execCount>"
        "0</execCount><totalCount>1</totalCount><function><name>" + c.escaped +
        "</name><execCount>0</execCount><totalCount>1</totalCount><sourceLoc file='" + c.escaped +
        "' startLine='1' startCol='1'/></function></module></cpMetaDataInfo>";
    fe::ReportModel model;
    std::string error;
    ASSERT_TRUE(fe::ParseReport(xml, model, error)) << c.escaped << ": " << error;
    EXPECT_EQ(model.program_name, c.decoded) << c.escaped;
    EXPECT_EQ(model.modules[0].functions[0].name, c.decoded) << c.escaped;
    EXPECT_EQ(model.modules[0].functions[0].file, c.decoded) << c.escaped;
  }
}

// Each damaged document fails with the offset where it goes wrong, and
// leaves no partial model behind.
TEST(ReportModel, MalformedDocumentsFailCleanly) {
  // The document is built from fragments so that each expected offset can be worked out from their
  // sizes.
  const std::string head = "<?xml version = \"1.0\"?><cpMetaDataInfo><program><name>p</name><execCount>0"
                           "</execCount><totalCount>0</totalCount></program>";
  const std::string module_open = "<module><name>m</name><execCount>0</execCount><totalCount>1</totalCount>";
  const std::string fn_open = "<function><name>f</name><execCount>0</execCount><totalCount>1</totalCount>"
                              "<sourceLoc file='a.c' startLine='1' startCol='1'/>";
  const std::string tail = "</function></module></cpMetaDataInfo>";
  auto step = [](const std::string& exec, const std::string& loc) {
    return "<step><name>s</name><execCount>" + exec + "</execCount><totalCount>1</totalCount>" + loc + "</step>";
  };
  const std::string good_loc = "<sourceLoc file='a.c' startLine='2' startCol='1'/>";
  struct Case {
    const char* what;
    std::string xml;
    size_t offset;  // where the error is reported
  };
  // step_at is the byte where the first step element begins. In step(),
  // "<step><name>s</name><execCount>" is 31 bytes, so step_at + 31 is the first byte of the count.
  // With count "2", "</execCount><totalCount>1</totalCount>" brings the total to 70, which is
  // where sourceLoc starts. That is the offset at which an execCount above totalCount is reported.
  const size_t step_at = head.size() + module_open.size() + fn_open.size();
  // Worked offsets: in "<?xml?><cpMetaDataInfo><program><name>", the text starts at byte 38, so "a
  // & b" puts its '&' at 40. Within sourceLoc, "<sourceLoc file='a.c' startLine='" is 33 bytes, so
  // a bad line is blamed at its first character.
  const Case cases[] = {
      {"empty", "", 0},
      {"no declaration", "<cpMetaDataInfo></cpMetaDataInfo>", 0},
      {"unterminated declaration", "<?xml version = \"1.0\"", 5},
      {"wrong root", "<?xml version = \"1.0\"?><report></report>", 24},
      {"unknown entity", head + module_open + "<function><name>a&nbsp;b</name>", head.size() + module_open.size() + 17},
      {"bare ampersand", "<?xml?><cpMetaDataInfo><program><name>a & b</name>", 40},
      {"bad character reference", "<?xml?><cpMetaDataInfo><program><name>&#xZZ;</name>", 38},
      {"NUL character reference", "<?xml?><cpMetaDataInfo><program><name>&#0;</name>", 38},
      {"surrogate character reference", "<?xml?><cpMetaDataInfo><program><name>&#xD800;</name>", 38},
      {"'<' in text", "<?xml?><cpMetaDataInfo><program><name>a<b</name>", 39},
      {"negative count", head + module_open + fn_open + step("-1", good_loc) + tail, step_at + 31},
      {"count too big", head + module_open + fn_open + step("4294967296", good_loc) + tail, step_at + 31},
      {"empty count", head + module_open + fn_open + step("", good_loc) + tail, step_at + 31},
      {"executed above total", head + module_open + fn_open + step("2", good_loc) + tail, step_at + 70},
      {"line not a number",
       head + module_open + fn_open + step("1", "<sourceLoc file='a.c' startLine='x' startCol='1'/>") + tail,
       step_at + 70 + 33},
      {"missing column",
       head + module_open + fn_open + step("1", "<sourceLoc file='a.c' startLine='2'/>") + tail, step_at + 70 + 35},
      {"unquoted attribute",
       head + module_open + fn_open + step("1", "<sourceLoc file=a.c startLine='2' startCol='1'/>") + tail,
       step_at + 70 + 16},
      {"step outside a function", head + module_open + step("1", good_loc) + "</module></cpMetaDataInfo>",
       head.size() + module_open.size()},
      {"unclosed function", head + module_open + fn_open + "</module></cpMetaDataInfo>", step_at + 2},
      {"content after the root", head + "</cpMetaDataInfo><x/>", head.size() + 17},
      {"second root", head + "</cpMetaDataInfo>" + head, head.size() + 17},
  };
  // The model starts filled with "stale", so the last check shows that a failed parse empties it
  // rather than merely leaving it alone.
  for (const Case& c : cases) {
    fe::ReportModel model;
    model.program_name = "stale";
    std::string error;
    EXPECT_FALSE(fe::ParseReport(c.xml, model, error)) << c.what;
    // The message must carry the offset in the form "at byte N:".
    EXPECT_NE(error.find("at byte " + std::to_string(c.offset) + ":"), std::string::npos)
        << c.what << ": " << error;
    EXPECT_TRUE(model.program_name.empty() && model.modules.empty() && model.lines.empty()) << c.what;
  }
}

// Every cut of a good document fails, at or before the cut.
TEST(ReportModel, EveryTruncationFails) {
  const std::string xml = kExample;
  // Every proper prefix is tried, from the empty string up to one byte short of the whole
  // document.
  for (size_t len = 0; len < xml.size(); ++len) {
    fe::ReportModel model;
    std::string error;
    ASSERT_FALSE(fe::ParseReport(std::string_view(xml).substr(0, len), model, error)) << len;
    ASSERT_TRUE(model.modules.empty() && model.lines.empty()) << len;
    const size_t at = error.find("at byte ");
    ASSERT_NE(at, std::string::npos) << error;
    // The number after "at byte " (8 characters) is read by stoul, which stops at the ':'. It may
    // not exceed len, since the parser cannot blame a byte it never got; len itself stands for the
    // end of input.
    EXPECT_LE(std::stoul(error.substr(at + 8)), len) << error;
  }
}

}  // namespace
