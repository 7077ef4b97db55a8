// A recording notification service for end-to-end tests: prints "listening", then one line per
// notification received ("summary<TAB>body"), until it is ended.
#include <cstdio>

#include "tests/support/recording_notification_service.h"

int main() {
  vorla::testing::RecordingNotificationService service;
  if (!service.failure().empty()) {
    std::fprintf(stderr, "%s\n", service.failure().c_str());
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (std::size_t count = 1;; ++count) {
    while (!service.wait_for(count, 3600)) {
    }
    const auto received = service.received();
    std::printf("%s\t%s\n", received[count - 1].summary.c_str(), received[count - 1].body.c_str());
    std::fflush(stdout);
  }
}
