/*
 * Checks FillDocument on short documents against two one-line tables, covering the generated text
 * and the reported unknown name. Also checks that every table PageProtocolTables gives has the
 * shape of a Markdown table.
 */
#include "docgen/page_protocol_tables.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ombrel::docgen {
namespace {

TEST(PageProtocolTablesTest, FillsNamedBlocksAndKeepsTheProseAroundThem) {
  const std::vector<Table> tables = {{"a", "| A |\n"}, {"b", "| B |\n"}};
  struct Case {
    const char* name;
    const char* document;
    const char* filled;
    const char* unknown;
  };
  // "two blocks" shows that prose following a closing marker on the same line survives. "unknown
  // name" shows the old rows being dropped.
  const Case cases[] = {
      {"stale table replaced", "x\n<!-- generated:a -->\n| old |\n<!-- end generated -->\ny\n",
       "x\n<!-- generated:a -->\n| A |\n<!-- end generated -->\ny\n", ""},
      {"two blocks",
       "<!-- generated:b -->\n<!-- end generated --> and <!-- generated:a -->\n<!-- end generated "
       "-->",
       "<!-- generated:b -->\n| B |\n<!-- end generated --> and <!-- generated:a -->\n| A |\n<!-- "
       "end generated -->",
       ""},
      {"no blocks", "just prose\n", "just prose\n", ""},
      {"unknown name", "<!-- generated:c -->\n| C |\n<!-- end generated -->\n",
       "<!-- generated:c -->\n<!-- end generated -->\n", "c"},
  };
  for (const Case& c : cases) {
    // The string is fresh for each case, so an empty expectation means FillDocument never wrote to
    // it.
    std::string unknown;
    EXPECT_EQ(FillDocument(c.document, tables, &unknown), c.filled) << c.name;
    EXPECT_EQ(unknown, c.unknown) << c.name;
  }
}

TEST(PageProtocolTablesTest, EveryTableHasAHeaderAndRows) {
  for (const Table& t : PageProtocolTables()) {
    EXPECT_TRUE(t.text.starts_with("| ")) << t.name;
    EXPECT_NE(t.text.find("|---|"), std::string::npos) << t.name;
    // Three newlines at least: the header, the separator and one row.
    EXPECT_GE(std::count(t.text.begin(), t.text.end(), '\n'), 3) << t.name;
  }
}

}  // namespace
}  // namespace ombrel::docgen
