#pragma once
// Runs a program directly (no shell), found on PATH like execvp, with its standard output and
// standard error captured whole, and waits for it to end, for at most a given time.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace agent::os {

struct ProcessOutput {
  // Exactly one of the two is set: the exit status of a program that ended by itself, or
  // the number of the signal that ended it.
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::string stdout_bytes;
  std::string stderr_bytes;

  bool success() const { return exit_code == 0; }
  // "exit status: 1" or "signal: 9".
  std::string status_text() const;
};

// Grace a program gets between SIGTERM and SIGKILL once its time is up; sudo passes SIGTERM on
// to the command it runs, which SIGKILL would leave running.
inline constexpr std::chrono::milliseconds STOP_GRACE{2000};
// How long the outputs are still read once the program itself has ended: what it started in the
// background (a daemon, say) may hold them open for as long as it runs.
inline constexpr std::chrono::milliseconds OUTPUT_GRACE{1000};

// `input`, when given, is written to the program's standard input, which is then closed;
// without it standard input is /dev/null. The result comes once the program has ended and its
// outputs have reached their end, or OUTPUT_GRACE after its end, whichever is first; whatever it
// started is left running (the outputs are closed on our side then, so a later write of theirs
// meets a closed pipe). Fails when the program can't be started (or the pipes can't be made),
// with the system's text, e.g. "No such file or directory (os error 2)", and when the program
// itself has not ended within `time_limit`: then its process group gets SIGTERM and, once the
// program has ended or STOP_GRACE has passed, SIGKILL for what is left of the group (the caller
// waits at most another STOP_GRACE for the program's end); the failure (kind "TimedOut") says
// "{program} {args} did not finish within {limit} and was stopped". The child runs in a process
// group of its own, with the default disposition of SIGPIPE, an empty signal mask and no
// descriptors of the agent besides its three standard streams.
Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds time_limit,
                                  const std::optional<std::string>& input = std::nullopt);

// "250 ms", "60 s": how a time limit reads in a message.
std::string describe_time_limit(std::chrono::milliseconds limit);

}  // namespace agent::os
