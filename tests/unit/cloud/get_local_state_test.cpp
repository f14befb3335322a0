/*
 * Checks how the JSON route list printed by `ip --json route list` becomes a local route table,
 * and how each failure is reported. local_state_from_ip_run takes the outcome of one run, either a
 * spawn error or the process output, and yields a state or an error message. encode_local_state
 * turns a state into compact JSON, so the expectations are plain strings. get_local_state runs ip
 * itself as a coroutine; here run_coroutine drives it against a scripted ip that FakePrograms
 * installs.
 */
#include <gtest/gtest.h>

#include "cloud/get_local_state.hpp"
#include "support/fake_programs.hpp"
#include "support/run_coroutine.hpp"
#include "support/spawn_probe.hpp"

using namespace agent::cloud;
using agent::os::ProcessOutput;
namespace os = agent::os;

namespace {

// Two routes as ip prints them: a default route through a gateway and a link route without one.
// Keys such as protocol, prefsrc, metric and flags do not reach the table.
const char* const IP_ROUTES =
    R"([{"dst":"default","gateway":"192.168.1.1","dev":"eth0","protocol":"dhcp","prefsrc":"192.168.1.20","metric":100,"flags":[]},)"
    R"({"dst":"192.168.1.0/24","dev":"eth0","protocol":"kernel","scope":"link","prefsrc":"192.168.1.20","flags":[]}])";

// The encoding expected for IP_ROUTES. dst, gateway and dev become destination, gateway and
// device, in the same order, and the link route gets an explicit null gateway.
const char* const LOCAL_STATE =
    R"({"localRouteTable":[{"destination":"default","gateway":"192.168.1.1","device":"eth0"},)"
    R"({"destination":"192.168.1.0/24","gateway":null,"device":"eth0"}]})";

// Builds the output of a normal exit with the given status and stdout; signal and stderr keep
// their defaults.
ProcessOutput exited(int code, std::string out) {
  os::ProcessOutput output;
  output.exit_code = code;
  output.stdout_bytes = std::move(out);
  return output;
}

}  // namespace

TEST(LocalState, RoutesBecomeEntriesInOrderWithNullGateways) {
  // An empty list gives an empty table. Key order and an explicit null gateway change nothing, and
  // an escaped quote in a device name is escaped again on output.
  const std::pair<std::string, std::string> cases[] = {
      {IP_ROUTES, LOCAL_STATE},
      {"[]\n", R"({"localRouteTable":[]})"},
      {R"([{"dev":"wg0","dst":"10.8.0.0/24","gateway":null},{"dst":"10.9.0.0/16","dev":"wg\"1"}])",
       R"({"localRouteTable":[{"destination":"10.8.0.0/24","gateway":null,"device":"wg0"},)"
       R"({"destination":"10.9.0.0/16","gateway":null,"device":"wg\"1"}]})"},
      // Two uplinks: once per next hop. Routes through no device: left out, the order kept.
      {R"([{"dst":"default","flags":[],"nexthops":[{"gateway":"10.1.0.1","dev":"wan0","weight":1,"flags":[]},)"
       R"({"gateway":"10.2.0.1","dev":"wan1","weight":2,"flags":[]}]},)"
       R"({"type":"blackhole","dst":"192.0.2.0/24","flags":[]},{"type":"unreachable","dst":"198.51.100.0/24"},)"
       R"({"type":"prohibit","dst":"203.0.113.0/24","flags":[]},{"dst":"10.1.0.0/24","dev":"wan0","scope":"link"},)"
       R"({"dst":"198.18.0.0/24","nexthops":[{"dev":"wan1","weight":1},{"weight":1}]},{"dst":"198.19.0.0/24","nexthops":[]}])",
       R"({"localRouteTable":[{"destination":"default","gateway":"10.1.0.1","device":"wan0"},)"
       R"({"destination":"default","gateway":"10.2.0.1","device":"wan1"},)"
       R"({"destination":"10.1.0.0/24","gateway":null,"device":"wan0"},)"
       R"({"destination":"198.18.0.0/24","gateway":null,"device":"wan1"}]})"},
  };
  // Each output is fed as a run that exited with 0, so only the parsing is under test.
  for (const auto& [ip_output, json] : cases) {
    const auto state = local_state_from_ip_run(exited(0, ip_output));
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ(encode_local_state(*state), json);
  }
}

// Each failure is matched by the start of its message, so text after the reason may vary. The
// empty output, for example, fixes only the prefix that comes before the parser's own words.
TEST(LocalState, EveryFailureOfTheToolOrItsOutputHasAReason) {
  // A run ended by signal 9 carries no exit code.
  os::ProcessOutput killed;
  killed.signal = 9;
  struct Case {
    agent::Result<os::ProcessOutput> run;
    std::string reason;
  };
  // The invalid byte sits at index 28, right after `eth`, which is where the UTF-8 check must
  // report it. The decoding cases require nexthops to be an array, dev to be a string and dst to
  // be present; no key may repeat, and the top level must be an array.
  const Case cases[] = {
      {agent::Error{"No such file or directory (os error 2)"},
       "Could not run ip: No such file or directory (os error 2)"},
      {exited(1, IP_ROUTES), "ip --json route list failed with exit status: 1"},
      {killed, "ip --json route list failed with signal: 9"},
      {exited(0, "[{\"dst\":\"default\",\"dev\":\"eth\xff\"}]"),
       "The route list of ip is not UTF-8: invalid utf-8 sequence of 1 bytes from index 28"},
      {exited(0, R"([{"dst":"default","nexthops":{"dev":"eth0"}}])"),
       "Could not decode the route list of ip: invalid type for `nexthops`"},
      {exited(0, R"([{"dst":"default","nexthops":[{"dev":["eth0"]}]}])"),
       "Could not decode the route list of ip: invalid type for `dev`"},
      {exited(0, R"([{"dev":"eth0"}])"), "Could not decode the route list of ip: missing field `dst`"},
      {exited(0, R"([{"dst":"default","dev":7}])"), "Could not decode the route list of ip: invalid type for `dev`"},
      {exited(0, R"([{"dst":"a","dev":"b","dev":"c"}])"), "Could not decode the route list of ip: duplicate field `dev`"},
      {exited(0, R"({"dst":"default","dev":"eth0"})"), "Could not decode the route list of ip: invalid type: an object"},
      {exited(0, ""), "Could not decode the route list of ip: "},
  };
  for (const Case& c : cases) {
    const auto state = local_state_from_ip_run(c.run);
    ASSERT_FALSE(state) << c.reason;
    EXPECT_EQ(state.error().message.substr(0, c.reason.size()), c.reason);
  }
}

// The script answers only when its arguments are exactly `--json route list`; any other order
// makes it exit 1, and the state then fails. printf adds a newline after the JSON, which parsing
// must accept. IP_ROUTES holds no single quote, so it fits inside the quoted shell string.
TEST(GetLocalState, RunsIpWithItsArgumentsInOrder) {
  test_support::FakePrograms programs;
  programs.add("ip", std::string(R"(if [ "$*" = "--json route list" ]; then printf '%s\n' ')") + IP_ROUTES +
                         R"('; else echo "unexpected: $*" >&2; exit 1; fi)");
  const auto state = test_support::run_coroutine(get_local_state());
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(encode_local_state(*state), LOCAL_STATE);
}

// A nonzero exit is reported by its status alone: the message is compared whole, so the tool's
// stderr is not part of it.
TEST(GetLocalState, AMissingOrFailingToolIsAFailureForTheCaller) {
  {
    test_support::FakePrograms programs;
    programs.add("ip", "echo 'Error: no route' >&2; exit 1");
    const auto state = test_support::run_coroutine(get_local_state());
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message, "ip --json route list failed with exit status: 1");
  }
  SKIP_UNLESS_SPAWN_REPORTS_MISSING_PROGRAMS();
  {
    // No ip is added here, and the expected message is the spawn error passed through after `Could
    // not run ip: `.
    test_support::FakePrograms programs;
    const auto state = test_support::run_coroutine(get_local_state());
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message, "Could not run ip: No such file or directory (os error 2)");
  }
}
