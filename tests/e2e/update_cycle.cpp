// One update cycle of the real update service outside the window host, for the end-to-end test:
// the program's own path and launch arguments, the network, the verification key, the installer
// start and the process exit are all the real ones. The endpoint and key file come from
// VORLA_TEST_ENDPOINT and VORLA_TEST_PUBKEY_FILE. Exits 3 when the cycle comes back.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/base64.h"
#include "platform/installer.h"
#include "updates/install.h"
#include "updates/task.h"

int main() {
  using namespace vorla;
  const char* endpoint = std::getenv("VORLA_TEST_ENDPOINT");
  const char* key_file = std::getenv("VORLA_TEST_PUBKEY_FILE");
  if (!endpoint || !key_file) return 2;
  std::ifstream in(key_file, std::ios::binary);
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  updates::UpdaterSettings settings;
  auto url = url::Url::parse(endpoint);
  if (!url) return 2;
  settings.endpoints.push_back(*url);
  settings.pubkey = base64::encode(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  if (!updates::validate_endpoints(settings)) return 2;

  auto steps = updates::CycleSteps{
      .build =
          [&] {
            return updates::make_client(settings, semver::Version::parse("0.1.2").value(), "Vorla",
                                        platform::program_path(), platform::launch_arguments());
          },
      .check = [](const updates::UpdateClient& client) { return client.check_for_update(); },
      .apply =
          [](const updates::AvailableUpdate& update) {
            return updates::apply_update(
                update, [](std::size_t, std::optional<uint64_t>) {}, [] {});
          },
      .write_line = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); },
  };
  updates::run_update_cycle(steps);
  return 3;
}
