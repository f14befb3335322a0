#pragma once
// Whether this machine reports a program that cannot start as a failure of posix_spawn. A
// user-mode emulator (qemu, for the arm64 build's tests) starts every child as a success and
// the child only exits 127, so the tests of that failure text skip their check there.
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace test_support {

inline bool spawn_reports_missing_programs() {
  static const bool reported = [] {
    char name[] = "no-such-program-for-the-probe";
    char* argv[] = {name, nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/no-such-directory/no-such-program-for-the-probe", nullptr, nullptr, argv, environ) != 0) {
      return true;
    }
    ::waitpid(pid, nullptr, 0);
    return false;
  }();
  return reported;
}

}  // namespace test_support

// Ends the test as skipped where a program that cannot start is not reported as such.
#define SKIP_UNLESS_SPAWN_REPORTS_MISSING_PROGRAMS()                                        \
  if (!test_support::spawn_reports_missing_programs())                                      \
  GTEST_SKIP() << "posix_spawn here starts a missing program as a child that exits 127"
