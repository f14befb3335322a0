#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "os/process.hpp"
#include "os/process_async.hpp"
#include "support/spawn_probe.hpp"
#include "support/temp_dir.hpp"

using agent::os::run_process;
namespace os = agent::os;

namespace {

using namespace std::chrono_literals;

// Far beyond what these programs take: only the tests of the limit come near theirs.
constexpr std::chrono::milliseconds LIMIT = 60s;

// The signal mask line of the child's own /proc status, e.g. "SigIgn:\t0000000000001000".
unsigned long long child_signal_set(const std::string& status_text, const std::string& field) {
  std::istringstream lines(status_text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << field << " not in " << status_text;
  return ~0ull;
}

constexpr unsigned long long bit_of(int signal) { return 1ull << (signal - 1); }

}  // namespace

TEST(Process, CapturesBothStreamsAndTheEnding) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    std::optional<int> exit_code, signal;
    std::string status_text;
  };
  const Case cases[] = {
      {{"-c", "printf out; printf err >&2; exit 3"}, "out", "err", 3, std::nullopt, "exit status: 3"},
      {{"-c", "printf 'a\\nb\\n'"}, "a\nb\n", "", 0, std::nullopt, "exit status: 0"},
      {{"-c", "printf x; kill -9 $$"}, "x", "", std::nullopt, SIGKILL, "signal: 9"},
      // Arguments reach the program as they are: no shell interprets them.
      {{"-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME", ";", "*"}, "a b|$HOME|;|*|", "", 0, std::nullopt,
       "exit status: 0"},
  };
  for (const Case& c : cases) {
    const auto result = os::run_process("sh", c.args, LIMIT);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->stdout_bytes, c.out) << c.args[1];
    EXPECT_EQ(result->stderr_bytes, c.err) << c.args[1];
    EXPECT_EQ(result->exit_code, c.exit_code) << c.args[1];
    EXPECT_EQ(result->signal, c.signal) << c.args[1];
    EXPECT_EQ(result->status_text(), c.status_text);
    EXPECT_EQ(result->success(), c.exit_code == 0);
  }
}

TEST(Process, AProgramThatCannotStartIsAFailureWithTheSystemText) {
  SKIP_UNLESS_SPAWN_REPORTS_MISSING_PROGRAMS();
  const auto missing = os::run_process("no-such-program-for-the-agent", {"-a"}, LIMIT);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  // A directory of this run's own: the flavours' test runs may meet in the temporary directory.
  const test_support::TempDir dir("agent-process");
  const std::string plain_file = (dir.path() / "not-a-program").string();
  ASSERT_TRUE(std::ofstream(plain_file) << "data");
  ::chmod(plain_file.c_str(), 0644);
  const auto not_executable = os::run_process(plain_file, {}, LIMIT);
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error().message, "Permission denied (os error 13)");
}

TEST(Process, FullPipesOnBothStreamsDoNotDeadlock) {
  // Standard error first: a reader that waited for the end of standard output would hang.
  const auto result =
      os::run_process("sh", {"-c", "head -c 1048576 /dev/zero >&2; head -c 2097152 /dev/zero; head -c 7 /dev/zero >&2"}, LIMIT);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->stdout_bytes.size(), 2097152u);
  EXPECT_EQ(result->stderr_bytes.size(), 1048583u);
}

TEST(Process, InputIsFedWhileOutputIsDrained) {
  std::string big(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  const auto echoed = os::run_process("cat", {}, LIMIT, big);
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(echoed->stdout_bytes, big);

  // Without input the program reads the end of /dev/null at once instead of our stdin.
  const auto no_input = os::run_process("cat", {}, LIMIT);
  ASSERT_TRUE(no_input) << no_input.error().message;
  EXPECT_EQ(no_input->stdout_bytes, "");
  EXPECT_TRUE(no_input->success());
}

TEST(Process, InputForAProgramThatNeverReadsItIsDroppedWithoutSigpipe) {
  // This process keeps SIGPIPE's default action here: a raised SIGPIPE would end the test run.
  struct sigaction previous {};
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &default_action, &previous);
  const auto result = os::run_process("true", {}, LIMIT, std::string(4 * 1024 * 1024, 'x'));
  sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->success());
}

TEST(Process, ChildGetsDefaultSigpipeNoBlockedSignalsAndNoStrayDescriptors) {
  // Like the agent: SIGPIPE ignored; and one thread with a blocked signal and a descriptor
  // that was opened without close-on-exec.
  struct sigaction previous {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  ASSERT_EQ(::dup2(stray, 100), 100);

  const auto status = os::run_process("cat", {"/proc/self/status"}, LIMIT);
  const auto descriptors = os::run_process("ls", {"/proc/self/fd"}, LIMIT);

  ::close(100);
  ::close(stray);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &previous, nullptr);

  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(child_signal_set(status->stdout_bytes, "SigIgn") & bit_of(SIGPIPE), 0u);
  EXPECT_EQ(child_signal_set(status->stdout_bytes, "SigBlk"), 0u);
  ASSERT_TRUE(descriptors) << descriptors.error().message;
  // 0, 1 and 2, and the directory that ls itself has open.
  EXPECT_EQ(descriptors->stdout_bytes, "0\n1\n2\n3\n");
}

TEST(Process, AProgramPastItsTimeLimitIsStoppedWithWhatItStarted) {
  const test_support::TempDir dir("agent-process");
  const std::string pid_file = (dir.path() / "pid").string();
  struct Case {
    const char* name;
    std::string script;
  };
  const Case cases[] = {
      {"runs on", "sleep 30"},
      // Ignored signals stay ignored across exec: only SIGKILL after the grace ends it.
      {"ignores SIGTERM", "trap '' TERM; sleep 30"},
      // What it started goes with it.
      {"starts a program and runs on", "sleep 30 & echo $! > " + pid_file + "; sleep 30"},
      {"closes its output and runs on", "exec > /dev/null 2>&1; sleep 30"},
  };
  for (const Case& c : cases) {
    std::remove(pid_file.c_str());
    const auto started = std::chrono::steady_clock::now();
    const auto result = os::run_process("sh", {"-c", c.script}, 300ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, "TimedOut") << c.name;
    EXPECT_EQ(result.error().message, "sh -c " + c.script + " did not finish within 300 ms and was stopped") << c.name;
    EXPECT_LT(took, 300ms + os::STOP_GRACE + 5s) << c.name;
    if (std::ifstream pid_text(pid_file); pid_text) {
      pid_t left_behind = 0;
      ASSERT_TRUE(pid_text >> left_behind) << c.name;
      // It has been sent SIGKILL, which takes a moment: wait until it is gone, or a zombie that
      // only its new parent has yet to reap.
      std::string state;
      for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        std::ifstream stat("/proc/" + std::to_string(left_behind) + "/stat");
        std::string pid, command;
        state.clear();
        if (!(stat >> pid >> command >> state) || state == "Z") break;
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(state.empty() || state == "Z") << c.name << ": " << state;
    }
  }
}

TEST(Process, AProgramThatEndsIsDoneThoughWhatItStartedHoldsItsOutput) {
  // Like a wg-quick whose PostUp starts a daemon: the pipes stay open as long as the daemon runs.
  const test_support::TempDir dir("agent-process");
  const std::string pid_file = (dir.path() / "pid").string();
  const auto started = std::chrono::steady_clock::now();
  const auto result = os::run_process(
      "sh", {"-c", "printf up; printf ' warned' >&2; sleep 30 & echo $! > " + pid_file + "; exit 3"}, LIMIT,
      std::string(1 << 20, 'x'));
  const auto took = std::chrono::steady_clock::now() - started;

  std::ifstream pid_text(pid_file);
  pid_t daemon = 0;
  ASSERT_TRUE(pid_text >> daemon);
  const bool daemon_alive = ::kill(daemon, 0) == 0;
  ::kill(daemon, SIGKILL);

  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->stdout_bytes, "up");
  EXPECT_EQ(result->stderr_bytes, " warned");
  EXPECT_GE(took, os::OUTPUT_GRACE);
  EXPECT_LT(took, os::OUTPUT_GRACE + 5s);
  EXPECT_TRUE(daemon_alive);
}

namespace {

struct AsyncRuns {
  std::string ran;
  std::string failed;
  bool resumed_on_caller = false;
};

boost::asio::awaitable<AsyncRuns> run_two(boost::asio::io_context& context) {
  AsyncRuns runs;
  std::vector<std::string> args{"-c", "read line; printf \"$line!\""};
  const auto ran = co_await agent::os::run_process_async("sh", std::move(args), LIMIT, std::string("hi\n"));
  runs.ran = ran ? ran->stdout_bytes : "failed: " + ran.error().message;
  const auto failed = co_await agent::os::run_process_async("no-such-program-for-the-agent", {}, LIMIT);
  runs.failed = failed ? std::string("started") : failed.error().message;
  runs.resumed_on_caller = context.get_executor().running_in_this_thread();
  co_return runs;
}

}  // namespace

TEST(ProcessAsync, ResumesOnTheCallersExecutorWithTheResult) {
  boost::asio::io_context context;
  auto future = boost::asio::co_spawn(context, run_two(context), boost::asio::use_future);
  // run() returns only when no work is left, so it must see the pending program as work.
  context.run();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const AsyncRuns runs = future.get();
  EXPECT_EQ(runs.ran, "hi!");
  EXPECT_TRUE(runs.resumed_on_caller);
  SKIP_UNLESS_SPAWN_REPORTS_MISSING_PROGRAMS();
  EXPECT_EQ(runs.failed, "No such file or directory (os error 2)");
}
