// Build tool: writes the files a package installs beside the program, from the program's own
// configuration and code, so that they cannot drift from what the program does at run time.
//
//   vorla-package-files scheme-entry <installed program>   the scheme handler's desktop entry
//   vorla-package-files scheme-entry-name                   its file name
//   vorla-package-files icon-rgba <file>                    the window icon, raw 32x32 RGBA
#include <cstdio>
#include <string>
#include <string_view>

#include "base/log.h"
#include "config/app_configuration.h"
#include "platform/scheme_layout.h"

namespace {

int usage() {
  vorla::log_line("", "usage: vorla-package-files scheme-entry <program> | scheme-entry-name | icon-rgba <file>");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  auto config = vorla::config::build_configuration();
  if (!config) {
    vorla::log_line("vorla-package-files", config.error().message);
    return 1;
  }
  // The one scheme the deep-link integration registers.
  const auto* deep_link = config->plugin_settings("deep-link");
  const std::string scheme = deep_link ? deep_link->at("desktop").at("schemes").at(0).get<std::string>() : "";

  if (command == "scheme-entry" && argc == 3) {
    std::fputs(vorla::platform::scheme::desktop_entry(config->product_name, config->identifier, scheme, argv[2]).c_str(),
               stdout);
    return 0;
  }
  if (command == "scheme-entry-name" && argc == 2) {
    std::puts(vorla::platform::scheme::desktop_id(config->identifier, scheme).c_str());
    return 0;
  }
  if (command == "icon-rgba" && argc == 3) {
    const auto icon = vorla::config::window_icon();
    std::FILE* file = std::fopen(argv[2], "wb");
    if (!file) return 1;
    const bool written = std::fwrite(icon.rgba.data(), 1, icon.rgba.size(), file) == icon.rgba.size();
    return std::fclose(file) == 0 && written ? 0 : 1;
  }
  return usage();
}
