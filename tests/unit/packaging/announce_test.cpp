// A copy that the package manager owns: each newer release is announced once, by its version,
// over as many cycles as find it; a notification that could not be shown is tried again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updates/task.h"

namespace vorla::updates {
namespace {

struct Announcements {
  std::vector<platform::DesktopNotification> shown;
  std::vector<std::string> lines;
  bool refuse = false;
  std::string offered = "0.2.0";

  CycleSteps steps() {
    CycleSteps steps{
        .build = [] { return UpdateClient{}; },
        .check = [this](const UpdateClient&) -> Result<std::optional<AvailableUpdate>> {
          AvailableUpdate update;
          update.version = offered;
          update.product_name = "Vorla";
          return update;
        },
        .apply = {},
        .write_line = [this](const std::string& line) { lines.push_back(line); },
    };
    announce_instead_of_installing(steps, "com.vorla.desktop",
                                   [this](const platform::DesktopNotification& n) -> Result<void> {
                                     if (refuse) return std::unexpected(Error("no notification service"));
                                     shown.push_back(n);
                                     return {};
                                   });
    return steps;
  }
};

TEST(AnnounceStep, EachReleaseOnceAndAFailedOneAgain) {
  Announcements a;
  const CycleSteps steps = a.steps();
  a.refuse = true;
  run_update_cycle(steps);
  // Says what failed: nothing was to be installed.
  ASSERT_EQ(a.lines, std::vector<std::string>{"failed to announce 0.2.0: cannot show the notification: "
                                              "no notification service"});
  a.refuse = false;
  run_update_cycle(steps);
  run_update_cycle(steps);
  ASSERT_EQ(a.shown.size(), 1u);
  EXPECT_EQ(a.shown[0].title, "Vorla 0.2.0 is available");
  EXPECT_EQ(a.shown[0].app_name, "Vorla");
  EXPECT_EQ(a.shown[0].app_id, "com.vorla.desktop");
  a.offered = "0.3.0";
  run_update_cycle(steps);
  run_update_cycle(steps);
  ASSERT_EQ(a.shown.size(), 2u);
  EXPECT_EQ(a.shown[1].title, "Vorla 0.3.0 is available");
  EXPECT_EQ(a.lines.size(), 1u);
}

}  // namespace
}  // namespace vorla::updates
