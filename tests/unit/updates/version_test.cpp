// Linked with a settings object of release 9.8.7: the version the build generates is the one the
// host and the updater name.
#include <gtest/gtest.h>

#include "host/app.h"
#include "updates/client.h"

namespace vorla::updates {
namespace {

TEST(Version, TheHostAndTheUpdaterNameTheBuildsVersion) {
  EXPECT_EQ(host::HOST_VERSION, "9.8.7");
  EXPECT_EQ(UPDATER_USER_AGENT, "vorla-updater/9.8.7");
  EXPECT_EQ(request_headers({}, "application/json").back(), (platform::http::Header{"User-Agent", UPDATER_USER_AGENT}));
}

}  // namespace
}  // namespace vorla::updates
