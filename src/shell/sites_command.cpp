#include "shell/sites_command.h"

#include "base/text_case.h"

namespace ombrel::shell {
namespace {

using session::SiteDecision;

std::string Describe(const SiteDecision& decision) {
  if (decision.kind == SiteDecision::Kind::kDenied) return "denied";
  return decision.local_network ? "allowed, also devices on the local network" : "allowed";
}

CommandOutcome Usage() {
  return {2, kSitesUsage};
}

CommandOutcome List(const session::SiteDecisionFile& file) {
  const session::SiteDecisions all = file.Load();
  if (all.empty()) return {0, "No web site has been allowed or denied on this computer.\n"};
  std::string text;
  for (const auto& [origin, decision] : all) text += origin + "  " + Describe(decision) + "\n";
  return {0, text};
}

}  // namespace

CommandOutcome RunSitesCommand(const std::vector<std::string>& args,
                               const session::SiteDecisionFile& file) {
  if (args.empty()) return List(file);
  const std::string& verb = args[0];
  const bool allow = base::EqualsNoCase(verb, "allow");
  const bool deny = base::EqualsNoCase(verb, "deny");
  const bool forget = base::EqualsNoCase(verb, "forget");
  if (!allow && !deny && !forget) return Usage();
  const bool local_network =
      allow && args.size() == 3 && base::EqualsNoCase(args[2], "local-network");
  if (args.size() != (local_network ? 3u : 2u)) return Usage();

  const std::optional<std::string> origin = session::NormaliseOriginText(args[1]);
  if (!origin) {
    return {2, "ombrel sites: \"" + session::LogSafe(args[1]) +
                   "\" is no web origin; write it as https://host or http://host:port\n"};
  }
  if (session::IsLoopbackOrigin(*session::ParseOrigin(*origin))) {
    // Pages served from this machine are the user's own: nothing to decide.
    if (deny) return {2, "ombrel sites: " + *origin + " is served from this computer and cannot be denied\n"};
    return {0, *origin + " is served from this computer and needs no consent.\n"};
  }

  SiteDecision decision;
  if (allow) decision = {SiteDecision::Kind::kAllowed, local_network};
  if (deny) decision = {SiteDecision::Kind::kDenied};
  if (forget && file.Find(*origin).kind == SiteDecision::Kind::kUndecided) {
    return {0, "No decision about " + *origin + " to forget.\n"};
  }
  std::string error;
  if (!file.Store(*origin, decision, &error)) return {1, "ombrel sites: " + error + "\n"};
  if (forget) return {0, "Forgot " + *origin + ": its pages will be asked about again.\n"};
  if (deny) return {0, "Denied " + *origin + ".\n"};
  return {0, "Allowed " + *origin + (local_network ? ", also devices on the local network" : "") +
                 ".\n"};
}

}  // namespace ombrel::shell
