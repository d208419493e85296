#pragma once

// The command line: `ombrel-cli KIND --server HOST[:PORT] [kind options]
// [--json]`, read into the page request the measurement gets.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/cli_kinds.h"

namespace ombrel::cli {

struct Invocation {
  const KindSpec* kind = nullptr;  // null with --help before a kind
  bool help = false;
  bool json = false;
  std::string server;
  // The page keys of the kind options given, in the order given ("k=v&k=v").
  std::string options;
};

struct ParseResult {
  std::optional<Invocation> invocation;
  std::string error;  // set when invocation is not
};

// Reads the arguments after the program's name. Every value is checked
// against its option's bounds and characters, so what reaches the page
// request is a key the page could have sent.
ParseResult ParseArguments(std::span<const std::string_view> args);

// The whole page request of an invocation, from its "testtype" on.
std::string PageQuery(const Invocation& invocation);

// The overview (kind null) or one kind's options with unit, default and
// bounds.
std::string HelpText(const KindSpec* kind);

}  // namespace ombrel::cli
