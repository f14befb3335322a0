#include "os/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "os/os_error.hpp"

extern char** environ;

namespace agent::os {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends close on exec, so no other child started meanwhile inherits them.
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error{os_error_text(errno)};
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// Child side: pipes (or /dev/null) on the standard streams, nothing else of ours open,
// SIGPIPE back to its default action (the agent ignores it), no blocked signals, and a process
// group of its own, so that a program whose time is up is stopped with what it started.
int prepare_child(SpawnSetup& setup, const Pipe* input, const Pipe& out, const Pipe& err) {
  int rc = input != nullptr ? ::posix_spawn_file_actions_adddup2(&setup.actions, input->read.get(), STDIN_FILENO)
                            : ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors that other code opened without close-on-exec must not leak either.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
#endif
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&setup.attributes, &empty);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&setup.attributes, 0);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(&setup.attributes,
                                    POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
  return rc;
}

// A write to a pipe whose reader is gone must fail with EPIPE, not raise SIGPIPE, even in a
// process that has not ignored SIGPIPE: the signal is blocked for the write and a SIGPIPE it
// raised is taken back.
ssize_t write_without_sigpipe(int fd, std::string_view data) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  const ssize_t n = ::write(fd, data.data(), data.size());
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec no_wait{};
    ::sigtimedwait(&pipe_only, nullptr, &no_wait);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
}

// Reads what is ready; closes the descriptor at the end of the stream or on an error.
void read_ready(Fd& fd, std::string& into) {
  char buffer[65536];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, std::size_t(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.reset();
  }
}

// Milliseconds left until `deadline` for poll(), rounded up, 0 once it has passed.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return int(std::clamp<decltype(left)>(left, 0, 24 * 3600 * 1000));
}

// Whether the child has ended. It is not reaped here: while it waits as a zombie, its process
// id, and so its group's id, can't be taken by another process.
bool has_ended(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno != EINTR) return true;  // reaped elsewhere (SIGCHLD ignored)
  }
}

// How long poll() may wait for the program's end: until `deadline` when its descriptor (where
// the kernel has one) wakes us, else in short steps.
int poll_wait(const Fd& process, Clock::time_point deadline) {
  const int left = milliseconds_until(deadline);
  return process.open() ? left : std::min(left, 10);
}

// Feeds the program's input and collects both outputs until both reach their end, or until
// OUTPUT_GRACE after the program itself has ended, whatever it started and left holding them:
// true, or false when `deadline` came first. Polling all three keeps a program that fills one
// pipe while we wait on another from blocking.
Result<bool> exchange(Fd& input, std::string_view pending_input, Fd& out, Fd& err, ProcessOutput& output,
                      pid_t pid, const Fd& process, Clock::time_point deadline) {
  if (input.open()) {
    if (pending_input.empty()) {
      input.reset();
    } else if (::fcntl(input.get(), F_SETFL, ::fcntl(input.get(), F_GETFL) | O_NONBLOCK) != 0) {
      return Error{os_error_text(errno)};
    }
  }
  std::optional<Clock::time_point> ended_at;
  while (out.open() || err.open() || input.open()) {
    if (!ended_at && has_ended(pid)) {
      ended_at = Clock::now();
      input.reset();  // what is left of the input is dropped
    }
    const Clock::time_point until = ended_at ? *ended_at + OUTPUT_GRACE : deadline;
    pollfd polled[4];
    nfds_t count = 0;
    Fd* owners[4];
    const auto watch = [&](Fd& fd, short events) {
      if (!fd.open()) return;
      polled[count] = pollfd{fd.get(), events, 0};
      owners[count++] = &fd;
    };
    watch(out, POLLIN);
    watch(err, POLLIN);
    watch(input, POLLOUT);
    if (!ended_at && process.open()) polled[count++] = pollfd{process.get(), POLLIN, 0};
    const int ready = ::poll(polled, count, ended_at ? milliseconds_until(until) : poll_wait(process, until));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error{os_error_text(errno)};
    }
    if (ready == 0 && Clock::now() >= until) {
      if (!ended_at) return false;
      // What it started keeps the pipes: they are theirs now.
      out.reset();
      err.reset();
      return true;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (polled[i].revents == 0 || polled[i].fd == process.get()) continue;
      Fd& fd = *owners[i];
      if (&fd == &out) {
        read_ready(out, output.stdout_bytes);
      } else if (&fd == &err) {
        read_ready(err, output.stderr_bytes);
      } else {
        const ssize_t n = write_without_sigpipe(input.get(), pending_input);
        if (n >= 0) {
          pending_input.remove_prefix(std::size_t(n));
          if (pending_input.empty()) input.reset();
        } else if (errno != EINTR && errno != EAGAIN) {
          // The program stopped reading (EPIPE) or the pipe broke: the rest is dropped.
          input.reset();
        }
      }
    }
  }
  return true;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Whether the child has ended by `deadline`, not reaping it.
bool ended_by(pid_t pid, const Fd& process, Clock::time_point deadline) {
  for (;;) {
    if (has_ended(pid)) return true;
    const int wait = poll_wait(process, deadline);
    if (wait == 0) return false;
    pollfd watched{process.get(), POLLIN, 0};
    ::poll(process.open() ? &watched : nullptr, process.open() ? 1 : 0, wait);
  }
}

// SIGTERM to the program's group; after the program's end or the grace, SIGKILL to whatever
// is left of the group (what it started and left behind included), and only then is it reaped.
// Should even that not end it within another grace (a program we may not signal), a thread of
// its own waits for it, so that it is reaped whenever it ends and the caller is not held.
void stop_process_group(pid_t pid, const Fd& process) {
  ::kill(-pid, SIGTERM);
  ended_by(pid, process, Clock::now() + STOP_GRACE);
  ::kill(-pid, SIGKILL);
  if (ended_by(pid, process, Clock::now() + STOP_GRACE)) {
    wait_for(pid);
  } else {
    std::thread([pid] { wait_for(pid); }).detach();
  }
}

Error timed_out(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::string command = program;
  for (const std::string& arg : args) command += " " + arg;
  return Error{fmt::format("{} did not finish within {} and was stopped", command, describe_time_limit(limit)), 0, {},
               "TimedOut"};
}

}  // namespace

std::string ProcessOutput::status_text() const {
  if (exit_code) return fmt::format("exit status: {}", *exit_code);
  if (signal) return fmt::format("signal: {}", *signal);
  return "unknown status";
}

std::string describe_time_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds time_limit, const std::optional<std::string>& input_text) {
  const Clock::time_point deadline = Clock::now() + time_limit;
  std::optional<Pipe> input;
  if (input_text) {
    auto made = make_pipe();
    if (!made) return Error{made.error()};
    input = std::move(*made);
  }
  auto made_out = make_pipe();
  if (!made_out) return Error{made_out.error()};
  auto made_err = make_pipe();
  if (!made_err) return Error{made_err.error()};
  Pipe& out = *made_out;
  Pipe& err = *made_err;

  SpawnSetup setup;
  if (const int rc = prepare_child(setup, input ? &*input : nullptr, out, err); rc != 0) {
    return Error{os_error_text(rc)};
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (const int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
      rc != 0) {
    return Error{os_error_text(rc)};
  }

  // Our copies of the child's ends must go, or the outputs would never reach their end.
  if (input) input->read.reset();
  out.write.reset();
  err.write.reset();

  // Wakes the waits at the program's end, where the kernel has process descriptors.
  const Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ProcessOutput output;
  Fd no_input;
  const Result<bool> exchanged =
      exchange(input ? input->write : no_input, input_text ? std::string_view(*input_text) : std::string_view(),
               out.read, err.read, output, pid, process, deadline);
  if (!exchanged) {
    ::kill(-pid, SIGKILL);
    wait_for(pid);
    return Error{exchanged.error()};
  }
  if (!*exchanged || !ended_by(pid, process, deadline)) {
    stop_process_group(pid, process);
    return timed_out(program, args, time_limit);
  }

  const int status = wait_for(pid);
  if (WIFEXITED(status)) {
    output.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    output.signal = WTERMSIG(status);
  }
  return output;
}

}  // namespace agent::os
