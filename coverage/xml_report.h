// The coverage tree as one line of XML, the document the front end reads:
//
//   <?xml version = "1.0"?><cpMetaDataInfo><program>...</program>
//   <module>...<function>...<sourceLoc .../><step>...</step></function></module>
//   </cpMetaDataInfo>
//
// (without the line breaks). Function names are written with "&", "<" and
// ">" escaped; program, module and step names with "&" and "<" escaped (and
// the ">" of a "]]>"); file names in single-quoted attributes with "&", "<"
// and "'" escaped. Everything else is written byte for byte, so no name or
// file name can turn into markup. Every "&" is escaped, also one that
// already starts an entity: a name holding "&amp;" comes out as "&amp;amp;",
// which a reader decodes back to the stored name.
#pragma once

#include <string>

#include "coverage/coverage_data.h"

std::string RenderCoverageXml(const CpProgram& program);

// Appends a function name to `out` with "&", "<" and ">" replaced by
// entities; text an earlier replacement inserted is not replaced again.
void AppendEscapedFunctionName(std::string& out, const std::string& text);
// Appends element text with "&" and "<" replaced, and ">" only where it
// closes "]]>".
void AppendEscapedText(std::string& out, const std::string& text);
// Appends `text` for a single-quoted attribute: "&", "<" and "'" replaced.
void AppendEscapedAttribute(std::string& out, const std::string& text);
