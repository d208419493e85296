/*
 * Table-driven gtest cases for the firewall wire functions: each table pairs an input with the
 * parse or refusal it must give, and a loop checks every row so that a failure names its input.
 * Parsed group texts are flattened by Describe into one string, so a whole parse is compared in a
 * single equality. The open-port tests pass what the agent formats through what the server parses.
 * They also check that the single-port parser refuses the several-port form with "port", the
 * refusal on which the client's fallback to port-by-port requests depends.
 */
#include "protocol/firewall_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::protocol::firewall {
namespace {

using Call = PortGroupSpec::Call;

// A null groups string marks a text that must be refused with a message.
struct GroupCase {
  const char* text;
  // "first-last:T|U:probes:timeout:check:call" per group, joined by " ".
  const char* groups;
};

// Only the fields that decide the group call are flattened. For example, a TCP group of ports 80
// and 81 with two probes, no timeout and no check becomes "80-81:T:2:0:n:plain". Groups are joined
// by single spaces. Target, payload and reply are left out here and are checked on their own in
// BoundsGroupsAndFieldLengths.
std::string Describe(const std::vector<PortGroupSpec>& groups) {
  std::string out;
  for (const PortGroupSpec& g : groups) {
    if (!out.empty()) out += ' ';
    out += std::to_string(g.first_port) + '-' + std::to_string(g.last_port) + ':' +
           (g.tcp ? 'T' : 'U') + ':' + std::to_string(g.probes) + ':' +
           std::to_string(g.timeout_ms) + ':' + (g.timeout_check ? 'y' : 'n') + ':' +
           (g.call == Call::kPlain     ? "plain"
            : g.call == Call::kTimeout ? "timeout"
                                       : "full");
  }
  return out;
}

// The rows show how the call is chosen: a target or a timeout alone gives kTimeout, and a target
// with a payload and a reply gives kFull. The written timeout is kept even in a plain group, and 0
// means the engine's default.
TEST(PortGroupText, CutsGroupsAndChoosesTheGroupCall) {
  const GroupCase cases[] = {
      {"80/81/tcp/2", "80-81:T:2:0:n:plain"},
      // One "+" at each end is dropped.
      {"+80/0/TCP/1+", "80-80:T:1:0:n:plain"},
      {"80/81/TCP/1+443/0/TCP/3", "80-81:T:1:0:n:plain 443-443:T:3:0:n:plain"},
      // Reversed ranges are put in order; an empty last port is the first.
      {"90/80/tcp/1", "80-90:T:1:0:n:plain"},
      {"53//udp/1", "53-53:U:1:0:n:plain"},
      // Anything but TCP in any case is UDP.
      {"53/53/xyz/1", "53-53:U:1:0:n:plain"},
      // The call is the one that carries the target and the timeout, the
      // protocol written in any case: none is dropped on the way.
      {"80/0/tcp/1//5000//host", "80-80:T:1:5000:n:timeout"},
      {"80/0/TCP/1//5000//host", "80-80:T:1:5000:n:timeout"},
      {"80/0/Tcp/1////host", "80-80:T:1:0:n:timeout"},
      {"80/0/tcp/1//500", "80-80:T:1:500:n:timeout"},
      {"53/0/UDP/1//700", "53-53:U:1:700:n:timeout"},
      {"500/0/udp/2//3000/yes", "500-500:U:2:3000:y:timeout"},
      {"500/0/UDP/2//3000/yes", "500-500:U:2:3000:y:timeout"},
      {"500/0/udp/2//3000/no/host/ping/pong", "500-500:U:2:3000:n:full"},
      {"500/0/UDP/2//3000/yes/host/ping/pong", "500-500:U:2:3000:y:full"},
      // Trailing white space after the last "+" is not a group.
      {"80/0/tcp/1+ ", "80-80:T:1:0:n:plain"},
      {"1/65535/tcp/1", nullptr},  // too many ports
      {"65535/0/tcp/1", "65535-65535:T:1:0:n:plain"},
  };
  for (const GroupCase& c : cases) {
    std::string error;
    const auto groups = ParsePortGroupText(c.text, PortGroupLimits{}, &error);
    // "1/65535/tcp/1" is refused because 65535 ports exceed the default max_ports of 1024.
    if (c.groups == nullptr) {
      EXPECT_FALSE(groups) << c.text;
      EXPECT_FALSE(error.empty()) << c.text;
      continue;
    }
    // ASSERT rather than EXPECT, so that Describe never reads an empty optional; the parser's
    // error is printed with the text.
    ASSERT_TRUE(groups) << c.text << ": " << error;
    EXPECT_EQ(Describe(*groups), c.groups) << c.text;
  }
}

// Each row names only a part that the message must contain. This checks that the message points at
// the group or field and quotes the bad value. Control bytes of a target are shown as '?'. When
// both the port and the probe limits are exceeded, the message names the ports: 1024 ports × 20
// probes plus one more port exceeds both.
TEST(PortGroupText, RefusesMalformedTextWithAMessage) {
  const struct {
    const char* text;
    const char* message_part;
  } cases[] = {
      {"", "no port groups"},
      {"+", "no port groups"},
      {"80/0/tcp/1++443/0/tcp/1", "port group 2: empty"},
      // A group after "+ " would otherwise be dropped without a word.
      {"80/0/tcp/1+ 443/0/tcp/1", "port group 2: white space"},
      {"0/0/tcp/1", "first port '0'"},
      {"x/0/tcp/1", "first port 'x'"},
      {"65536/0/tcp/1", "first port"},
      {"80/70000/tcp/1", "last port '70000'"},
      {"80/8x/tcp/1", "last port"},
      {"80/0/tcp/0", "probes per port '0'"},
      {"80/0/tcp/", "probes per port ''"},
      {"80/0/tcp/21", "probes per port '21'"},
      {"80/0/tcp/1//-5", "timeout '-5'"},
      {"80/0/tcp/1//60001", "timeout '60001'"},
      {"1/1024/tcp/1+2000/0/tcp/1", "more than 1024 ports"},
      {"1/1024/tcp/20+2000/0/tcp/1", "more than 1024 ports"},
      // A target reaches log lines, the report and the page's status text.
      {"80/0/tcp/1////h\r\nx", "target 'h??x' is not a host name"},
      {"80/0/udp/1////a=b/ping/po", "target 'a=b' is not a host name"},
      // Probing the test server in its place would show a result for a host
      // that was never asked.
      {"53/0/udp/1////host", "target 'host' of a UDP group needs a payload and an expected reply"},
      {"500/0/UDP/2//3000/yes/host/ping", "target 'host' of a UDP group needs a payload"},
      {"500/0/udp/2//3000/no/host//pong", "target 'host' of a UDP group needs a payload"},
  };
  for (const auto& c : cases) {
    std::string error;
    // The message is searched with find, so any wording around the expected part passes.
    EXPECT_FALSE(ParsePortGroupText(c.text, PortGroupLimits{}, &error)) << c.text;
    EXPECT_NE(error.find(c.message_part), std::string::npos) << c.text << " -> " << error;
  }
}

// The limits are lowered so that short texts can reach them. With max_groups 2, three groups are
// refused. With max_field 4, the five-byte "12345" is one byte too long, and the message must
// contain "field 8".
TEST(PortGroupText, BoundsGroupsAndFieldLengths) {
  PortGroupLimits limits;
  limits.max_groups = 2;
  limits.max_field = 4;
  std::string error;
  EXPECT_TRUE(ParsePortGroupText("1/0/tcp/1+2/0/tcp/1", limits, &error));
  EXPECT_FALSE(ParsePortGroupText("1/0/tcp/1+2/0/tcp/1+3/0/tcp/1", limits, &error));
  EXPECT_NE(error.find("more than 2 port groups"), std::string::npos);
  EXPECT_FALSE(ParsePortGroupText("1/0/udp/1//0/no/h/12345/x", limits, &error));
  EXPECT_NE(error.find("field 8"), std::string::npos);

  // The probe total is ports × probes. One port with 5 probes is 5 and equals the limit, so it
  // passes. Two single-port groups of 3 probes are 6, so they are refused.
  limits.max_probe_total = 5;
  EXPECT_TRUE(ParsePortGroupText("1/0/tcp/5", limits, &error));
  EXPECT_FALSE(ParsePortGroupText("1/0/tcp/3+2/0/tcp/3", limits, &error));
  EXPECT_NE(error.find("more than 5 probes"), std::string::npos);

  // max_field is still 4, so "ping" sits exactly at the limit and is accepted. The three text
  // fields come back as written.
  const auto full = ParsePortGroupText("7/0/udp/1//0/no/h/ping/po", limits, &error);
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)[0].target, "h");
  EXPECT_EQ((*full)[0].payload, "ping");
  EXPECT_EQ((*full)[0].expected_reply, "po");
}

TEST(OpenPortQuery, ReadsTheAgentsRequestAndNamesTheBadField) {
  std::string reason;
  const std::string path = FormatOpenPortPath(8443, 12000, true, "10.0.0.1", 4321);
  // rfind at position 0 checks that the path begins with kOpenPortPath followed by '?'.
  ASSERT_EQ(path.rfind(std::string(kOpenPortPath) + "?", 0), 0u);
  const auto r = ParseOpenPortQuery(path.substr(path.find('?') + 1), &reason);
  ASSERT_TRUE(r) << reason;
  EXPECT_EQ(r->port, 8443);
  EXPECT_EQ(r->thread_timeout_ms, 12000);
  EXPECT_TRUE(r->udp);
  EXPECT_EQ(r->token, 4321u);

  // The reason names the first missing or bad parameter. tok is optional, but when given it must
  // fit 32 bits: 4294967295 is accepted and one more is refused. A sign such as "+80" is refused,
  // and the protocol matches in any case.
  const struct {
    const char* query;
    const char* reason;  // null: accepted
  } cases[] = {
      {"port=1&threadtimeout=0&prot=TCP", nullptr},
      {"port=65535&threadtimeout=5&prot=udp&tok=4294967295", nullptr},
      {"port=0&threadtimeout=5&prot=tcp", "port"},
      {"port=65536&threadtimeout=5&prot=tcp", "port"},
      {"port=+80&threadtimeout=5&prot=tcp", "port"},
      {"threadtimeout=5&prot=tcp", "port"},
      {"port=80&prot=tcp", "threadtimeout"},
      {"port=80&threadtimeout=-1&prot=tcp", "threadtimeout"},
      {"port=80&threadtimeout=5&prot=sctp", "prot"},
      {"port=80&threadtimeout=5", "prot"},
      {"port=80&threadtimeout=5&prot=tcp&tok=4294967296", "tok"},
      {"port=80&threadtimeout=5&prot=tcp&tok=x", "tok"},
  };
  for (const auto& c : cases) {
    // Cleared so that a failing row prints its own reason, not one left over from an earlier row.
    reason.clear();
    const auto parsed = ParseOpenPortQuery(c.query, &reason);
    if (c.reason == nullptr) {
      EXPECT_TRUE(parsed) << c.query << ": " << reason;
    } else {
      EXPECT_FALSE(parsed) << c.query;
      EXPECT_EQ(reason, c.reason) << c.query;
    }
  }
}

// The marker is matched as a prefix in any letter case, so trailing bytes such as "\r\n" are
// ignored. A leading blank or a shortened marker refuses the port.
TEST(OpenPortAnswer, AcceptsOnlyTheOkStatus) {
  EXPECT_TRUE(OpenPortAccepted("status=ok"));
  EXPECT_TRUE(OpenPortAccepted("STATUS=OK\r\n"));
  EXPECT_FALSE(OpenPortAccepted("error=port"));
  EXPECT_FALSE(OpenPortAccepted(" status=ok"));
  EXPECT_FALSE(OpenPortAccepted("status=o"));
  EXPECT_FALSE(OpenPortAccepted(""));
}

// Whatever answered the open-port request may be some other service: of its
// answer only the outcome is kept, never its bytes.
TEST(OpenPortAnswer, OutcomeKeepsNothingButTheOutcome) {
  // A reason is kept only when it is one word of at most kMaxRefusalReason (32) characters.
  // "in_use-2" shows that underscores and hyphens belong to the word and that a line end ends it.
  // An accepted body is shown in the lower-case kAccepted form.
  const struct {
    const char* body;
    const char* text;
  } cases[] = {
      {"status=ok", "status=ok"},
      {"STATUS=OK and more", "status=ok"},
      {"error=busy", "error=busy"},
      {"error=in_use-2\r\nroot:x:0:0", "error=in_use-2"},
      {"error=<b>secret</b>", "refused"},
      {"error=two words", "refused"},
      {"error=", "refused"},
      {"error=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "refused"},  // 33 letters
      {"SSH-2.0-OpenSSH_9.2p1", "refused"},
      {"", "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(OpenPortOutcomeText(c.body), c.text);
  }
}

// The tag is read from the end of the datagram, so commas inside the payload never shift the
// index, token or timeout.
TEST(CheckDatagram, ReadsTheLastThreeFieldsWhateverThePayloadHolds) {
  const auto tag = ParseCheckDatagram(FormatCheckDatagram("a,b,c", 3, 99999, 2000));
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->index, 3);
  EXPECT_EQ(tag->token, 99999u);
  EXPECT_EQ(tag->timeout_ms, 2000);
  EXPECT_EQ(FormatCheckDatagram("test", 0, 5, 100), "test,0,5,100");
  // These are refused: too few fields, an empty last field, a negative number, a timeout beyond
  // the int range, and fields that are all empty.
  for (const char* bad : {"test", "1,2", "x,1,2,", "x,1,-2,3", "x,1,2,99999999999", ",,,"}) {
    EXPECT_FALSE(ParseCheckDatagram(bad)) << bad;
  }
  // Only the last three fields are parsed, so an empty payload still gives a tag.
  EXPECT_TRUE(ParseCheckDatagram(",0,1,2")) << "an empty payload";
  // A page's payload holding separators and line ends never moves the tag.
  const auto forged = ParseCheckDatagram(FormatCheckDatagram("x,1,2,3\r\n9,9,9", 4, 77, 500));
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->index, 4);
  EXPECT_EQ(forged->token, 77u);
  EXPECT_EQ(forged->timeout_ms, 500);
}

// Only whole names match: a prefix does not. An empty host matches nothing, not even the empty
// item after a trailing comma, and an empty list names no host.
TEST(TargetList, MatchesWholeNamesInAnyCase) {
  EXPECT_TRUE(TargetListNames("a.example, B.example", "b.EXAMPLE"));
  EXPECT_TRUE(TargetListNames("127.0.0.2", "127.0.0.2"));
  EXPECT_FALSE(TargetListNames("a.example", "a.exampl"));
  EXPECT_FALSE(TargetListNames("a.example,", ""));
  EXPECT_FALSE(TargetListNames("", "a"));
}

TEST(OpenPortsForm, PortListsRoundTripInRunsAndRefuseWhatIsNotAList) {
  // Order is kept, and only ascending neighbours are merged: 7,8,9 becomes "7-9", 20,21 becomes
  // "20-21", and 5 after 21 stands alone.
  EXPECT_EQ(FormatPortList({7, 8, 9, 11, 20, 21, 5}), "7-9,11,20-21,5");
  EXPECT_EQ(FormatPortList({}), "");
  const std::vector<int> ports = {1, 2, 3, 65535, 40, 42, 43};
  // The round trip covers an unsorted list and the top port 65535.
  EXPECT_EQ(ParsePortList(FormatPortList(ports), 16), ports);
  // max counts ports after runs are expanded, so "80-82" is three ports and is refused when max is
  // 2. An empty list is accepted as no ports.
  const struct {
    const char* list;
    size_t max;
    std::vector<int> ports;  // empty with ok = false: refused
    bool ok;
  } cases[] = {
      {"", 4, {}, true},
      {"80", 1, {80}, true},
      {"80-82", 3, {80, 81, 82}, true},
      {"80-82", 2, {}, false},  // longer than allowed
      {"1-65535", 1024, {}, false},
      {"82-80", 9, {}, false},
      {"0", 9, {}, false},
      {"65536", 9, {}, false},
      {"80,", 9, {}, false},
      {"80-", 9, {}, false},
      {"-80", 9, {}, false},
      {"+80", 9, {}, false},
      {"8 0", 9, {}, false},
  };
  for (const auto& c : cases) {
    const auto got = ParsePortList(c.list, c.max);
    EXPECT_EQ(got.has_value(), c.ok) << c.list;
    if (got) {
      EXPECT_EQ(*got, c.ports) << c.list;
    }
  }
}

// The query is read back with max_ports 16. It is then read with max_ports 2, where its three
// ports are too many and the reason is "ports".
TEST(OpenPortsForm, TheRequestReadsBackAndTheOldFormIsTellable) {
  const std::string path =
      FormatOpenPortsPath({20001, 20002, 20004}, 700, true, "10.0.0.1", 4242, {19999, 20000});
  const std::string query = path.substr(path.find('?') + 1);
  EXPECT_EQ(path.substr(0, path.find('?')), kOpenPortPath);
  EXPECT_TRUE(IsOpenPortsQuery(query));
  EXPECT_FALSE(IsOpenPortsQuery("port=80&threadtimeout=1&prot=tcp"));
  std::string reason;
  const auto r = ParseOpenPortsQuery(query, 16, &reason);
  ASSERT_TRUE(r) << reason;
  EXPECT_EQ(r->ports, (std::vector<int>{20001, 20002, 20004}));
  EXPECT_EQ(r->done, (std::vector<int>{19999, 20000}));
  EXPECT_EQ(r->thread_timeout_ms, 700);
  EXPECT_TRUE(r->udp);
  EXPECT_EQ(r->token, 4242u);
  EXPECT_FALSE(ParseOpenPortsQuery(query, 2, &reason));
  EXPECT_EQ(reason, "ports");
  // An older server reads the form as a request without a port.
  EXPECT_FALSE(ParseOpenPortQuery(query, &reason));
  EXPECT_EQ(reason, "port");
}

// Outcomes keep their letter case ("STATUS=OK" stays as sent). Control bytes become '?', and blank
// lines and "\r" are skipped. Any line for an unasked port, or one without a port, makes the whole
// body not an answer.
TEST(OpenPortsForm, AnswersAreReadPortByPortAndAnythingElseIsNotOne) {
  const std::vector<int> asked = {80, 81, 82};
  const struct {
    const char* body;
    const char* outcomes;  // "port=outcome;" each, nullptr: not an answer of this form
  } cases[] = {
      {"80:status=ok\n81:error=inuse\n82:STATUS=OK\n", "80=status=ok;81=error=inuse;82=STATUS=OK;"},
      {"81:status=ok\r\n\r\n", "81=status=ok;"},
      // The first line for a port counts.
      {"80:status=ok\n80:error=busy\n", "80=status=ok;"},
      {"80:st\x01tus\n", "80=st?tus;"},
      // What an older server answers, and what nobody asked for.
      {"error=port\n", nullptr},
      {"status=ok\n", nullptr},
      {"", nullptr},
      {"83:status=ok\n", nullptr},
      {"80:status=ok\nx:status=ok\n", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = ParseOpenPortsAnswer(c.body, asked);
    if (c.outcomes == nullptr) {
      EXPECT_FALSE(got) << c.body;
      continue;
    }
    ASSERT_TRUE(got) << c.body;
    std::string text;
    // Outcomes are joined as "port=outcome;" so that order and content are compared in one
    // equality.
    for (const PortOutcome& o : *got) text += std::to_string(o.port) + "=" + o.outcome + ";";
    EXPECT_EQ(text, c.outcomes);
  }
}

// Blanks around the number are trimmed, zero, negative and non-numeric values give 0, and a huge
// value is cut to kMaxPortsPerRequest.
TEST(OpenPortsForm, TheAnnouncedShareIsBounded) {
  const std::string values[] = {"64", " 8 ", "0", "-3", "x", "999999999"};
  const size_t shares[] = {64, 8, 0, 0, 0, kMaxPortsPerRequest};
  for (size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(BatchShare(&values[i]), shares[i]) << values[i];
  }
  EXPECT_EQ(BatchShare(nullptr), 0u);
}

}  // namespace
}  // namespace ombrel::protocol::firewall
