#include "cli/cli_args.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "base/decimal.h"
#include "base/host_text.h"

namespace ombrel::cli {
namespace {

using Type = OptionSpec::Type;

const OptionSpec* FindOption(const KindSpec& kind, std::string_view name) {
  for (const OptionSpec& o : kind.options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

std::string Quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// The page keys for one option's value, or an error text.
bool OptionQuery(const OptionSpec& o, std::string_view value, std::string* out,
                 std::string* error) {
  std::string v;
  switch (o.type) {
    case Type::kNumber: {
      // Read wide and compared, so a value out of range is refused rather
      // than pulled to the nearest bound.
      const auto n = base::ExactDecimal(value, INT64_MIN, INT64_MAX);
      if (!n || *n < o.min || *n > o.max) {
        *error = "--" + std::string(o.name) + " takes a whole number from " +
                 std::to_string(o.min) + " to " + std::to_string(o.max) +
                 (o.unit.empty() ? "" : " " + std::string(o.unit)) + ", not " + Quoted(value);
        return false;
      }
      v = std::to_string(*n);
      break;
    }
    case Type::kChoice:
      for (const Choice& c : o.choices) {
        if (c.word == value) {
          *out = std::string(c.query);
          return true;
        }
      }
      *error = "--" + std::string(o.name) + " takes one of";
      for (const Choice& c : o.choices) *error += " " + std::string(c.word);
      *error += ", not " + Quoted(value);
      return false;
    case Type::kText:
      if (value.empty() || static_cast<int64_t>(value.size()) > o.max ||
          value.find_first_not_of(o.charset) != std::string_view::npos ||
          (o.host_name && !base::IsHostName(value))) {
        *error = "--" + std::string(o.name) + " takes 1 to " + std::to_string(o.max) +
                 " characters of " + Quoted(o.charset);
        return false;
      }
      v = std::string(value);
      break;
  }
  std::string keys(o.page_key);
  size_t start = 0;
  while (start <= keys.size()) {
    const size_t comma = std::min(keys.find(',', start), keys.size());
    if (!out->empty()) *out += "&";
    *out += keys.substr(start, comma - start) + "=" + v;
    start = comma + 1;
  }
  if (!o.extra.empty()) *out += "&" + std::string(o.extra);
  return true;
}

std::string Padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace

ParseResult ParseArguments(std::span<const std::string_view> args) {
  ParseResult r;
  Invocation inv;
  size_t i = 0;
  if (args.empty()) {
    r.error = "no kind of test given";
    return r;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    inv.help = true;
    if (args.size() > 1) inv.kind = FindKind(args[1]);
    r.invocation = inv;
    return r;
  }
  inv.kind = FindKind(args[0]);
  if (inv.kind == nullptr) {
    r.error = "unknown kind of test " + Quoted(args[0]);
    return r;
  }
  std::string seen;  // "|name|" of each option given, so none is given twice
  for (i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      inv.help = true;
      r.invocation = inv;
      return r;
    }
    if (arg == "--json") {
      inv.json = true;
      continue;
    }
    if (!arg.starts_with("--")) {
      r.error = "unexpected argument " + Quoted(arg);
      return r;
    }
    std::string_view name = arg.substr(2);
    std::optional<std::string_view> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionSpec* o = name == "server" ? nullptr : FindOption(*inv.kind, name);
    if (name != "server" && o == nullptr) {
      r.error = "unknown option --" + std::string(name) + " for " + std::string(inv.kind->name);
      return r;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        r.error = "--" + std::string(name) + " needs a value";
        return r;
      }
      value = args[++i];
    }
    const std::string mark = "|" + std::string(name) + "|";
    if (seen.find(mark) != std::string::npos) {
      r.error = "--" + std::string(name) + " given twice";
      return r;
    }
    seen += mark;
    if (o == nullptr) {
      if (!base::IsHostAndPort(*value)) {
        r.error = "--server takes HOST or HOST:PORT, not " + Quoted(*value);
        return r;
      }
      inv.server = std::string(*value);
      continue;
    }
    std::string keys;
    if (!OptionQuery(*o, *value, &keys, &r.error)) return r;
    if (!keys.empty()) inv.options += (inv.options.empty() ? "" : "&") + keys;
  }
  if (inv.server.empty() && inv.kind->server_required) {
    r.error = std::string(inv.kind->name) + " needs --server HOST[:PORT]";
    return r;
  }
  r.invocation = inv;
  return r;
}

std::string PageQuery(const Invocation& inv) {
  std::string q = "testtype=" + std::string(inv.kind->test_type) + "&sid=ombrel-cli";
  if (!inv.server.empty()) q += "&testto=" + inv.server;
  if (!inv.options.empty()) q += "&" + inv.options;
  return q;
}

std::string HelpText(const KindSpec* kind) {
  std::string t;
  if (kind == nullptr) {
    t += "usage: ombrel-cli KIND --server HOST[:PORT] [kind options] [--json]\n"
         "       ombrel-cli KIND --help\n\nKinds:\n";
    for (const KindSpec& k : Kinds()) {
      t += "  " + Padded(std::string(k.name), 12) + std::string(k.summary) + "\n";
    }
    t += "\nExit status: 0 the test completed, 1 it failed, 2 bad usage or the server\n"
         "cannot be reached.\n";
    return t;
  }
  t += "usage: ombrel-cli " + std::string(kind->name) +
       (kind->server_required ? " --server HOST[:PORT]" : " [--server HOST[:PORT]]") +
       " [options] [--json]\n\n" + std::string(kind->summary) + "\n\nOptions:\n";
  t += "  " + Padded("--server HOST[:PORT]", 28) + "the test server" +
       (kind->server_required ? "" : " that stores the report") + "\n";
  for (const OptionSpec& o : kind->options) {
    std::string head = "--" + std::string(o.name);
    std::string bounds;
    switch (o.type) {
      case Type::kNumber:
        head += " N";
        bounds = std::to_string(o.min) + ".." + std::to_string(o.max);
        if (!o.unit.empty()) bounds += " " + std::string(o.unit);
        break;
      case Type::kChoice:
        head += " WORD";
        for (const Choice& c : o.choices) {
          bounds += (bounds.empty() ? "" : "|") + std::string(c.word);
        }
        break;
      case Type::kText:
        head += " TEXT";
        bounds = "at most " + std::to_string(o.max) + " characters";
        break;
    }
    t += "  " + Padded(head, 28) + std::string(o.help) + "\n" + std::string(30, ' ') + bounds +
         ", default " + std::string(o.default_text) + "\n";
  }
  t += "  " + Padded("--json", 28) + "one JSON document on standard output\n";
  return t;
}

}  // namespace ombrel::cli
