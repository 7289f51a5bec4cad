// The coverage tree as one line of XML.
#include "coverage/coverage_service.h"
#include "coverage/xml_report.h"
#include "tests/coverage/coverage_fixture.h"

namespace {

CpStep Step(const std::string& name, uint32_t executed, const std::string& file, uint32_t line, uint32_t col) {
  CpStep s;
  s.kind = kCpStep;
  s.name = name;
  s.execCount = executed;
  s.totalCount = 1;
  s.range = DkSourceRange(DkSourcePosition(line, col, file), DkSourcePosition(line, col + 4, file));
  return s;
}

// The example tree: program demo, module main, function Sum<int> with two
// steps, the first executed.
CpProgram Example() {
  // The counts are set by hand, not summed from the steps. One of two steps executed gives 1 of 2
  // at the function, the module and the program alike.
  CpProgram p;
  p.name = "demo";
  p.execCount = 1;
  p.totalCount = 2;
  CpModule m;
  m.kind = kCpModule;
  m.name = "main";
  m.execCount = 1;
  m.totalCount = 2;
  CpFunction f;
  f.kind = kCpFunction;
  f.name = "Sum<int>";
  f.execCount = 1;
  f.totalCount = 2;
  f.position = DkSourcePosition(12, 1, "main.cpp");
  f.steps = {Step("Step 1", 1, "main.cpp", 13, 3), Step("Step 2", 0, "main.cpp", 14, 3)};
  m.functions.push_back(f);
  p.modules.push_back(m);
  return p;
}

// A freshly reset instance renders the default program, named Undefined, with zero counts and no
// modules. Reading the XML makes no kernel calls.
TEST_F(CoverageTest, FreshInstance) {
  DkCodeCoverageService service("svc");
  EXPECT_EQ(service.GetXMLData(),
            "<?xml version = \"1.0\"?><cpMetaDataInfo><program><name>Undefined</name><execCount>0</execCount>"
            "<totalCount>0</totalCount></program></cpMetaDataInfo>");
  EXPECT_TRUE(kernel_.Calls().empty());
}

TEST_F(CoverageTest, ExampleDocument) {
  // Replaces the process-wide tree directly. SetUp and TearDown reset it, so it cannot leak into
  // other cases.
  CoverageTestAccess::Program() = Example();
  DkCodeCoverageService service("svc");
  const std::string expected =
      "<?xml version = \"1.0\"?><cpMetaDataInfo><program><name>demo</name><execCount>1</execCount>"
      "<totalCount>2</totalCount></program><module><name>main</name><execCount>1</execCount><totalCount>2"
      "</totalCount><function><name>Sum&lt;int&gt;</name><execCount>1</execCount><totalCount>2</totalCount>"
      "<sourceLoc file='main.cpp' startLine='12' startCol='1'/><step><name>Step 1</name><execCount>1"
      "</execCount><totalCount>1</totalCount><sourceLoc file='main.cpp' startLine='13' startCol='3'/></step>"
      "<step><name>Step 2</name><execCount>0</execCount><totalCount>1</totalCount><sourceLoc file='main.cpp' "
      "startLine='14' startCol='3'/></step></function></module></cpMetaDataInfo>";
  EXPECT_EQ(service.GetXMLData(), expected);
  EXPECT_EQ(service.GetXMLData(), expected);  // reading changes nothing
  // The stored name stays unescaped, because escaping happens only on output.
  EXPECT_EQ(CoverageTestAccess::Program().modules[0].functions[0].name, "Sum<int>");
}

// In function names, &, < and > are all escaped. Quotes, apostrophes and non-ASCII text pass
// through. The prefix checks that the text is appended rather than overwritten.
TEST(XmlEscaping, FunctionNames) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a&b<c>", "a&amp;b&lt;c&gt;"}, {"x&amp;y", "x&amp;amp;y"}, {"plain", "plain"},
      {"", ""},                        {"\"quoted\" 'it'", "\"quoted\" 'it'"}, {"<<&&>>", "&lt;&lt;&amp;&amp;&gt;&gt;"},
      {"grüße<", "grüße&lt;"},         {"operator>", "operator&gt;"},
  };
  for (const Case& c : cases) {
    std::string out = "prefix:";
    AppendEscapedFunctionName(out, c.in);
    EXPECT_EQ(out, std::string("prefix:") + c.out) << c.in;
  }
}

TEST(XmlEscaping, OtherNames) {
  // Only what would be markup is escaped, but every "&" is: an entity
  // already in a name is escaped again, so the reader gets the stored name.
  struct Case {
    const char* in;
    const char* out;
  };
  // A lone '>' stays. The '>' is escaped only when it ends "]]>", a sequence XML forbids in text.
  // In "x]]>>" only the first '>' follows "]]", and "] ]>" is not that sequence.
  const Case cases[] = {
      {"a&b<c>", "a&amp;b&lt;c>"}, {"x&amp;y", "x&amp;amp;y"}, {"a>b", "a>b"},       {"]]>", "]]&gt;"},
      {"x]]>>", "x]]&gt;>"},       {"]>", "]>"},              {"] ]>", "] ]>"},      {"plain", "plain"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string out = "prefix:";
    AppendEscapedText(out, c.in);
    EXPECT_EQ(out, std::string("prefix:") + c.out) << c.in;
  }
}

// In attributes the apostrophe is escaped and the double quote kept, since sourceLoc quotes with
// apostrophes. & and < are escaped and > is kept. The output starts empty here, so there is no
// prefix.
TEST(XmlEscaping, AttributeText) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"it's.c", "it&apos;s.c"}, {"a&b.c", "a&amp;b.c"}, {"x<y>.c", "x&lt;y>.c"}, {"\"q\".c", "\"q\".c"}, {"", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendEscapedAttribute(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// Names that look like markup, even a closing tag inside a module name, stay text. A module with
// no functions renders only its name and counts. Unset counts are zero, but Step still gives each
// step totalCount 1.
TEST(XmlReport, HostileNamesStayText) {
  CpProgram p;
  p.name = "p<r>&";
  CpModule m;
  m.name = "</module><module>";
  CpFunction f;
  f.name = "f<T>";
  f.position = DkSourcePosition(1, 2, "it's.c");
  f.steps = {Step("s&<t>", 0, "o'neil&co<.c", 3, 4)};
  m.functions.push_back(f);
  p.modules.push_back(m);
  CpModule empty;
  empty.name = "empty";
  p.modules.push_back(empty);
  EXPECT_EQ(RenderCoverageXml(p),
            "<?xml version = \"1.0\"?><cpMetaDataInfo><program><name>p&lt;r>&amp;</name><execCount>0"
            "</execCount><totalCount>0</totalCount></program><module><name>&lt;/module>&lt;module></name>"
            "<execCount>0</execCount><totalCount>0</totalCount><function><name>f&lt;T&gt;</name><execCount>0</execCount>"
            "<totalCount>0</totalCount><sourceLoc file='it&apos;s.c' startLine='1' startCol='2'/><step><name>"
            "s&amp;&lt;t></name><execCount>0</execCount><totalCount>1</totalCount><sourceLoc "
            "file='o&apos;neil&amp;co&lt;.c' startLine='3' startCol='4'/></step></function></module><module>"
            "<name>empty</name><execCount>0</execCount><totalCount>0</totalCount></module></cpMetaDataInfo>");
}

// The largest 32-bit value, 4294967295, is printed in full, with no sign or wrap. An empty file
// name renders as file=''.
TEST(XmlReport, EmptyFileAndLargeNumbers) {
  CpProgram p;
  p.name = "n";
  p.execCount = 4294967295u;
  p.totalCount = 4294967295u;
  CpModule m;
  m.name = "m";
  CpFunction f;
  f.name = "f";
  f.position = DkSourcePosition(0, 4294967295u, "");
  m.functions.push_back(f);
  p.modules.push_back(m);
  std::string xml = RenderCoverageXml(p);
  EXPECT_NE(xml.find("<execCount>4294967295</execCount><totalCount>4294967295</totalCount>"), std::string::npos);
  EXPECT_NE(xml.find("<sourceLoc file='' startLine='0' startCol='4294967295'/>"), std::string::npos);
}

// The service type is fixed whatever the name is, and the name comes back unchanged. Both are read
// through the DkService base reference.
TEST_F(CoverageTest, ServiceIdentity) {
  DkCodeCoverageService service("com.kelp.provider.codeCoverage.0x1");
  DkService& as_service = service;
  EXPECT_STREQ(as_service.GetServiceType(), "com.kelp.tarn.services.codeCoverage");
  EXPECT_STREQ(as_service.GetServiceName(), "com.kelp.provider.codeCoverage.0x1");
}

}  // namespace
