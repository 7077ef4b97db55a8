// A small program with the real window placement integration and the real GTK backend, whose one
// page (on the local origin, which is granted the placement commands) saves the placements in an
// endless loop: the end-to-end test kills it during those saves.
//   vorla-placement-saver            runs; prints "saved N" every 5 saves the page has made
//   vorla-placement-saver --check F  exit status 0 when F is a readable placement file with "main"
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "config/app_configuration.h"
#include "host/app.h"
#include "host/gtk/load_backend.h"
#include "integrations/placement/placement.h"
#include "integrations/placement/window_state.h"

namespace {

constexpr std::string_view PAGE = R"(<!doctype html>
<meta charset="utf-8">
<title>saver</title>
<script>
  (async () => {
    for (let n = 1; ; ++n) {
      await window.__SHELL__.windowState.saveWindowState({ flags: 63 });
      if (n % 5 === 0) await window.__SHELL__.event.emit('saver://progress', n);
    }
  })();
</script>
)";

int check(const char* file) {
  std::ifstream in(file, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto placements = vorla::integrations::placement::parse_placements(text);
  if (!placements || !placements->contains("main")) {
    std::fprintf(stderr, "unreadable placement file (%zu bytes)\n", text.size());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorla;
  if (argc == 3 && std::strcmp(argv[1], "--check") == 0) return check(argv[2]);
  auto config = config::build_configuration();
  if (!config) return 2;
  auto backend = host::load_backend_module(VORLA_HOST_MODULE_PATH);
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().message.c_str());
    return 2;
  }
  host::Builder builder;
  builder.backend(std::move(*backend));
  builder.integration(std::make_unique<integrations::placement::WindowState>());
  builder.assets({{"/index.html", PAGE}});
  builder.setup([](host::App& app) -> vorla::Result<> {
    app.listen("saver://progress", [](const host::Json& count) {
      std::printf("saved %s\n", count.dump().c_str());
      std::fflush(stdout);
    });
    host::WindowSpec spec;
    spec.label = "main";
    spec.url = "vorla-app://localhost/index.html";
    spec.title = "saver";
    spec.inner_size = {800, 600};
    auto created = app.create_window(spec);
    if (!created) return std::unexpected(created.error());
    return {};
  });
  auto status = builder.run(*config);
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().message.c_str());
    return 1;
  }
  return *status;
}
