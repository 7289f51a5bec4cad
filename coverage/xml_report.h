// The coverage tree as one line of XML, the document the front end reads:
//
//   <?xml version = "1.0"?><cpMetaDataInfo><program>...</program>
//   <module>...<function>...<sourceLoc .../><step>...</step></function></module>
//   </cpMetaDataInfo>
//
// (without the line breaks). Names are written as element text with "&",
// "<" and ">" escaped; file names are written in single-quoted attributes
// with "&", "<" and "'" escaped. Everything else is written byte for byte.
#pragma once

#include <string>

#include "coverage/coverage_data.h"

std::string RenderCoverageXml(const CpProgram& program);

// Appends `text` to `out` with "&", "<" and ">" replaced by entities; text
// an earlier replacement inserted is not replaced again.
void AppendEscapedText(std::string& out, const std::string& text);
// Appends `text` for a single-quoted attribute: "&", "<" and "'" replaced.
void AppendEscapedAttribute(std::string& out, const std::string& text);
