// agent_probe OPERATION ARGS...: runs one operation of the agent with config/default.yml of the
// working directory and prints {"ok":true,"value":...} or {"ok":false,"error":"..."} on one
// line of standard output; the operation's log lines go to standard error as the agent's do.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "probe_operations.hpp"
#include "core/logger.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  agent::log::init_from_env();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fprintf(stderr, "usage: agent_probe OPERATION ARGS...\n");
    return 2;
  }
  const auto& operations = probe::operations();
  const auto operation = operations.find(args.front());
  if (operation == operations.end()) {
    std::fprintf(stderr, "unknown operation %s\n", args.front().c_str());
    return 2;
  }
  args.erase(args.begin());

  boost::asio::io_context io;
  auto outcome = boost::asio::co_spawn(io, operation->second(std::move(args)), boost::asio::use_future);
  io.run();
  const probe::Outcome result = outcome.get();
  boost::json::object line;
  line["ok"] = result.ok;
  if (result.ok) line["value"] = result.value;
  else line["error"] = result.error;
  std::printf("%s\n", boost::json::serialize(line).c_str());
  return 0;
}
