#pragma once
// Puts shell scripts under chosen program names first on PATH for one test, so that code
// which runs `uname` or `ip` meets a program whose behaviour the test decides.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace test_support {

class FakePrograms {
 public:
  FakePrograms() {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("fake-programs-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    // Only the fake programs are found: a program the test did not provide is missing.
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~FakePrograms() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // `body` is /bin/sh script text; the script sees its arguments as "$@".
  void add(const std::string& name, const std::string& body) {
    const auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }

 private:
  std::filesystem::path dir_;
  std::string saved_path_;
};

}  // namespace test_support
