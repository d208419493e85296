// Writes the generated tables into the page protocol document, or checks that
// the document's tables are those the code gives:
//
//   ombrel-docgen --check FILE   status 1 and the first difference when they differ
//   ombrel-docgen --write FILE   replaces the tables in FILE

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "docgen/page_protocol_tables.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "--check" && std::string(argv[1]) != "--write")) {
    std::fprintf(stderr, "usage: %s --check|--write FILE\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string document = buffer.str();
  std::string unknown;
  const std::string filled =
      ombrel::docgen::FillDocument(document, ombrel::docgen::PageProtocolTables(), &unknown);
  if (!unknown.empty()) {
    std::fprintf(stderr, "%s: no table is named \"%s\"\n", argv[2], unknown.c_str());
    return 1;
  }
  if (std::string(argv[1]) == "--write") {
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << filled;
    return out ? 0 : 1;
  }
  if (filled == document) return 0;
  size_t at = 0;
  while (at < filled.size() && at < document.size() && filled[at] == document[at]) ++at;
  size_t line = 1;
  for (size_t i = 0; i < at; ++i) line += document[i] == '\n';
  std::fprintf(stderr,
               "%s: its generated tables differ from the code from line %zu on; run "
               "ombrel-docgen --write %s\n",
               argv[2], line, argv[2]);
  return 1;
}
