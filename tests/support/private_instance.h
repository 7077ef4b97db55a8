// A test that runs the assembled shell runs it as a first instance of its own: under an identifier
// (and, on Linux, a runtime folder) that no running copy of the program and no other test shares, so
// that its launch cannot be handed over to them. Should a launch still end the process from inside
// a test, as a handed-over launch does in the single-instance guard, the test fails instead of the
// process's status 0 passing it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "config/app_configuration.h"

namespace vorla::test_support {

inline void fail_if_ended_during_a_test() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!test) return;
  std::fprintf(stderr, "FAILED: the process ended during %s.%s (its launch handed over to another instance?)\n",
               test->test_suite_name(), test->name());
  std::fflush(stderr);
  _exit(1);
}

// `runtime_folder` is made as a private folder (Linux: the guard's lock and socket go there).
inline void run_as_private_instance(config::AppConfiguration& config,
                                    [[maybe_unused]] const std::filesystem::path& runtime_folder) {
  static const bool guarded = (std::atexit(fail_if_ended_during_a_test), true);
  (void)guarded;
  static const std::string identifier = "com.vorla.test." + std::to_string(getpid());
  config.identifier = identifier;
#ifndef _WIN32
  std::filesystem::create_directories(runtime_folder);
  std::filesystem::permissions(runtime_folder, std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", runtime_folder.c_str(), 1);
#endif
}

}  // namespace vorla::test_support
