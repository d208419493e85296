#pragma once

// The tables of the page protocol document, drawn from the code that speaks
// the protocol, so the document cannot say what the agent does not do.

#include <string>
#include <string_view>
#include <vector>

namespace ombrel::docgen {

struct Table {
  std::string name;  // the marker in the document
  std::string text;  // Markdown, ending in a newline
};

std::vector<Table> PageProtocolTables();

// The document with every generated block replaced by the table of its
// name: between "<!-- generated:NAME -->" and "<!-- end generated -->".
// Sets `unknown` to a block name no table has.
std::string FillDocument(std::string_view document, const std::vector<Table>& tables,
                         std::string* unknown);

}  // namespace ombrel::docgen
