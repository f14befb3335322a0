#pragma once
// run_process for coroutines: the blocking run happens on the blocking pool (sync/blocking.hpp),
// so the runtime's thread goes on serving other tasks meanwhile.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "os/process.hpp"

namespace agent::os {

// Resumes the caller on its own executor once the program has ended or its time is up
// (at most `time_limit` and twice the stop grace of run_process).
boost::asio::awaitable<Result<ProcessOutput>> run_process_async(std::string program, std::vector<std::string> args,
                                                                std::chrono::milliseconds time_limit,
                                                                std::optional<std::string> input = std::nullopt);

}  // namespace agent::os
