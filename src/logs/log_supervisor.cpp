/*
 * Keeps at most one log run alive, on one strand, from the connection mode and the refresh flag. A
 * run is a Run record shared by the supervisor, log_run and one follower per program, and each
 * holder is counted by a Receiver. Stopping sets the run's shutdown Signal, which ends every
 * follower and then log_run, whose completion handler records any failure and sets ended.
 */
#include "logs/log_supervisor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <set>

#include "cloud/agent_api.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "engine/docker_manager.hpp"
#include "sync/timers.hpp"

namespace agent::logs {
namespace asio = boost::asio;
namespace {

// Yields the error code in a tuple instead of throwing, so a timer wait ended by cancel() returns
// normally.
constexpr auto awaitable_tuple = asio::as_tuple(asio::use_awaitable);

// A flag that goes from false to true once, with wake-ups for those who wait for it. The
// supervisor, its runs and their followers all run on the supervisor's strand.
class Signal {
 public:
  // The timer expires at the largest time point, so its waits finish only through cancellation.
  explicit Signal(const asio::any_io_executor& executor) : wake_(executor, asio::steady_timer::time_point::max()) {}

  bool is_set() const { return set_; }
  // set_ is written first so that every waiter the cancel wakes sees it on its recheck.
  void set() {
    set_ = true;
    wake_.cancel();
  }
  asio::awaitable<void> wait() {
    while (!set_) co_await wake_.async_wait(awaitable_tuple);
  }

 private:
  bool set_ = false;
  asio::steady_timer wake_;
};

// One log run as the supervisor sees it.
struct Run {
  explicit Run(const asio::any_io_executor& executor) : shutdown(executor), ended(executor) {}
  Signal shutdown;
  Signal ended;
  // The run and its followers that still watch `shutdown`.
  int receivers = 0;
  // Written by the completion handler just before ended is set, so it is read only after
  // ended.wait().
  std::exception_ptr failure;
};

// Counts its holder among the run's receivers.
class Receiver {
 public:
  // receivers equals the number of live Receivers; the shared_ptr keeps the Run alive after the
  // supervisor drops it.
  explicit Receiver(std::shared_ptr<Run> run) : run_(std::move(run)) { ++run_->receivers; }
  Receiver(const Receiver& other) : Receiver(other.run_) {}
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { --run_->receivers; }
  Signal& shutdown() const { return run_->shutdown; }

 private:
  std::shared_ptr<Run> run_;
};

// The || operator cancels the losing branch; index 1 means shutdown came before follow returned.
asio::awaitable<void> follower(std::string program_id, FollowProgram follow, Receiver receiver) {
  using namespace asio::experimental::awaitable_operators;
  const auto ended = co_await (follow(std::move(program_id)) || receiver.shutdown().wait());
  if (ended.index() == 1) log::debug("Cancellation signal received for program logs.");
}

asio::awaitable<void> log_run(ProgramsToFollow programs_to_follow, FollowProgram follow, Receiver receiver,
                              SupervisorOptions options) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  log::info("Starting fetching and sending program logs for any active program channels.");
  for (;;) {
    // Raced against shutdown so that a stop during a slow listing is not held up.
    auto listed = co_await (programs_to_follow() || receiver.shutdown().wait());
    if (listed.index() == 1) break;
    auto& programs = std::get<0>(listed);
    // Listing succeeded: one detached follower per id, each with its own Receiver copy; an empty
    // list spawns none and still leaves the loop.
    if (programs) {
      for (std::string& program_id : *programs) {
        spawn_detached(executor, follower(std::move(program_id), follow, receiver), "program logs follower");
      }
      break;
    }
    // Retried while the run is current, so that one failed listing does not end shipping.
    const auto waited = co_await (sync::sleep_for(options.retry_after) || receiver.shutdown().wait());
    if (waited.index() == 1) break;
  }
  // log_run returns only after shutdown, even when every follower has already ended.
  co_await receiver.shutdown().wait();
  log::debug("Shutdown signal received for program logs, exiting.");
  log::info("Stopped fetching and sending program logs.");
}

// Sets the refresh flag to true before spawning, so the supervisor's next pass waits on the
// current run and a later clearing of the flag asks for a replacement. The handler's copy of run
// keeps the Run alive until ended is set.
asio::awaitable<std::shared_ptr<Run>> start_run(const SharedRefreshProgramLogs& refresh_program_logs,
                                                const ProgramsToFollow& programs_to_follow,
                                                const FollowProgram& follow, const SupervisorOptions& options) {
  const auto executor = co_await asio::this_coro::executor;
  auto run = std::make_shared<Run>(executor);
  co_await refresh_program_logs->store(true);
  asio::co_spawn(executor, log_run(programs_to_follow, follow, Receiver(run), options),
                 [run](std::exception_ptr failure) {
                   run->failure = failure;
                   run->ended.set();
                 });
  co_return run;
}

struct StopLines {
  const char* sent;
  const char* stopped;
};
constexpr StopLines GOING_AUTONOMOUS{"Sent shutdown signal to program logs task.", "Program logs task stopped gracefully."};
constexpr StopLines REFRESHING{
    "Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping or starting of programs",
    "Program logs task stopped gracefully and will be restarted."};

// The supervisor awaits this before any new start_run, so two log_runs never overlap; a failure is
// rethrown only to log its message.
asio::awaitable<void> stop_run(std::shared_ptr<Run> run, StopLines lines) {
  // Announced only when someone still watches it: a run whose followers have all ended has
  // nobody to tell.
  if (run->receivers > 0) log::debug("{}", lines.sent);
  run->shutdown.set();
  co_await run->ended.wait();
  if (!run->failure) {
    log::debug("{}", lines.stopped);
    co_return;
  }
  try {
    std::rethrow_exception(run->failure);
  } catch (const std::exception& e) {
    log::error("Program logs task failed to finish gracefully: {}", e.what());
  } catch (...) {
    log::error("Program logs task failed to finish gracefully: unknown failure");
  }
}

// Engine first, then containers, then the cloud's device programs; the first failure is logged and
// returned, and log_run retries after retry_after.
asio::awaitable<Result<std::vector<std::string>>> list_followed_programs() {
  auto docker = engine::DockerManager::connect_local();
  if (!docker) {
    log::error("Could not list the containers, so didn't start program logging: {}", docker.error());
    co_return docker.error();
  }
  const auto containers = co_await docker->list_containers();
  if (!containers) {
    log::error("Could not list the containers, so didn't start program logging: {}", containers.error());
    co_return containers.error();
  }
  const cloud::AgentApi agent_api(config::AgentConfig::load());
  const auto programs = co_await agent_api.get_device_programs();
  if (!programs) {
    log::error("Could not get remote state, so didn't start program logging.");
    co_return programs.error();
  }
  std::vector<std::string> ids, names;
  for (const auto& program : *programs) ids.push_back(program.id);
  // The status is ignored, so containers in any state count.
  for (const auto& [name, status] : *containers) names.push_back(name);
  co_return followed_programs(ids, names);
}

}  // namespace

// Example: ids {a, b, c} with containers {c, a} gives {a, c}; a duplicate id stays duplicated.
std::vector<std::string> followed_programs(const std::vector<std::string>& program_ids,
                                           const std::vector<std::string>& container_names) {
  const std::set<std::string> containers(container_names.begin(), container_names.end());
  std::vector<std::string> out;
  for (const auto& id : program_ids) {
    if (containers.contains(id)) out.push_back(id);
  }
  return out;
}

asio::awaitable<void> supervise_log_runs(SharedConnectionMode connection_mode,
                                         SharedRefreshProgramLogs refresh_program_logs,
                                         ProgramsToFollow programs_to_follow, FollowProgram follow,
                                         SupervisorOptions options) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<Run> current;
  for (;;) {
    // Taken before the flags are read, so that a change after a read ends the wait below at once.
    const auto mode_seen = connection_mode->version();
    const auto refresh_seen = refresh_program_logs->version();
    // While autonomous with no run, only a mode change wakes the loop, so refresh requests wait
    // until online.
    if (co_await connection_mode->is_autonomous()) {
      if (current) {
        co_await stop_run(std::exchange(current, nullptr), GOING_AUTONOMOUS);
      } else {
        co_await connection_mode->changed_since(mode_seen);
      }
      continue;
    }
    // True means the current run answers the last refresh; with no run, as after returning online,
    // one is started.
    if (co_await refresh_program_logs->load()) {
      if (current) {
        co_await (connection_mode->changed_since(mode_seen) || refresh_program_logs->changed_since(refresh_seen));
      } else {
        current = co_await start_run(refresh_program_logs, programs_to_follow, follow, options);
      }
      continue;
    }
    // False asks for a refresh: the old run ends fully before start_run sets the flag to true
    // again.
    if (current) co_await stop_run(std::exchange(current, nullptr), REFRESHING);
    current = co_await start_run(refresh_program_logs, programs_to_follow, follow, options);
  }
}

asio::awaitable<void> send_program_logs(SharedConnectionMode connection_mode, channels::SharedChannelManager manager,
                                        SharedRefreshProgramLogs refresh_program_logs) {
  auto follow = [manager](std::string program_id) { return tail_logs(std::move(program_id), manager); };
  // Everything spawned below inherits this strand, which Signal, Run and the receiver counts
  // depend on since they take no locks.
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand,
                          supervise_log_runs(std::move(connection_mode), std::move(refresh_program_logs),
                                             list_followed_programs, follow),
                          asio::use_awaitable);
}

}  // namespace agent::logs
