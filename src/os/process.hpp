#pragma once
// Runs a program directly (no shell), found on PATH like execvp, with its standard output and
// standard error captured whole, and waits for it to end.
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

// `input`, when given, is written to the program's standard input, which is then closed;
// without it standard input is /dev/null. Fails only when the program can't be started (or
// the pipes can't be made), with the system's text, e.g. "No such file or directory (os
// error 2)". The child gets the default disposition of SIGPIPE, an empty signal mask and no
// descriptors of the agent besides its three standard streams.
Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const std::optional<std::string>& input = std::nullopt);

}  // namespace agent::os
