/*
 * Turns a package's bytes into a running installer and ends the process. The leading bytes decide
 * whether the package is unpacked or written out as it is, and the installer's type then decides
 * between the NSIS and the MSI command line. Folder, installer file and arguments are all prepared
 * before the pre-exit clean-up, so that a failure there leaves the program running untouched. The
 * folder name's format is shared by the code that makes it and the code that later finds leftover
 * folders, so the two must change together.
 */
#include "updates/install.h"

#include <algorithm>
#include <cstdint>

#include "base/excerpt.h"
#include "base/log.h"
#include "base/zip.h"
#include "platform/environment.h"
#include "platform/random.h"
#include "platform/utf8.h"
#include "platform/windows_command_line.h"

namespace vorla::updates {

namespace {

// "C:\..." or "\\server\...", on every platform (std::filesystem knows only the host's form).
bool is_absolute_windows_path(std::string_view path) {
  // OR with 0x20 folds an ASCII capital to its small letter ('C', 0x43, becomes 'c', 0x63). The
  // separator after the colon is required because "C:dir" is relative to that drive's current
  // folder.
  const bool drive = path.size() >= 3 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':' &&
                     (path[2] == '\\' || path[2] == '/');
  return drive || path.starts_with("\\\\");
}

// The installers' own switches for each mode.
struct ModeSwitches {
  std::vector<std::string_view> nsis;
  std::string_view msi;
};

// Passive shares the final return with any value outside the enumeration. BasicUi gives NSIS no
// switch at all, while MSI gets exactly one in each mode, which msi_arguments relies on when it
// adds it without a check.
ModeSwitches mode_switches(InstallMode mode) {
  switch (mode) {
    case InstallMode::BasicUi:
      return {{}, "/qb+"};
    case InstallMode::Quiet:
      return {{"/S", "/R"}, "/quiet"};
    case InstallMode::Passive:
      break;
  }
  return {{"/P", "/R"}, "/passive"};
}

// Adds one argument: as it is to the direct start's, as `written` to the command line.
void add(InstallerArguments& to, std::string_view argument, std::string_view written) {
  // The separator depends on whether an argument came before, so this test must precede the
  // emplace_back below.
  if (!to.arguments.empty()) to.parameters += ' ';
  to.parameters += written;
  to.arguments.emplace_back(argument);
}

// For text that reads the same in both forms: nothing is quoted here, so a caller whose argument
// needs quoting uses the overload above.
void add(InstallerArguments& to, std::string_view argument) { add(to, argument, argument); }

}  // namespace

// Each test checks the length before it indexes, so an empty or truncated package yields nothing
// instead of reading past the end. "MZ" opens every Windows executable, so Nsis here means "an
// .exe to be started directly"; the compound-file signature is the container format that MSI
// databases use.
std::optional<PackageKind> package_kind(std::span<const uint8_t> p) {
  if (p.size() >= 4 && p[0] == 'P' && p[1] == 'K' &&
      ((p[2] == 3 && p[3] == 4) || (p[2] == 5 && p[3] == 6) || (p[2] == 7 && p[3] == 8)))
    return PackageKind::Zip;
  if (p.size() >= 8 && p[0] == 'P' && p[1] == 'K' && p[2] == '0' && p[3] == '0' && p[4] == 'P' && p[5] == 'K' &&
      p[6] == 3 && p[7] == 4)
    return PackageKind::Zip;
  if (p.size() >= 2 && p[0] == 'M' && p[1] == 'Z') return PackageKind::Nsis;
  static constexpr uint8_t COMPOUND_FILE[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (p.size() >= 8 && std::equal(std::begin(COMPOUND_FILE), std::end(COMPOUND_FILE), p.begin()))
    return PackageKind::Msi;
  return std::nullopt;
}

// The result is placed inside LAUNCHAPPARGS="...", where a doubled quote stands for one literal
// quote. So `a b` becomes `""a b""`, and an empty argument becomes four quotes, which keeps its
// place in the list. For an option with a value only the value is quoted: `-url=a b` becomes
// `-url=""a b""`. Text without spaces or quotes passes unchanged.
std::string escape_msi_property_argument(std::string_view argument) {
  if (argument.empty()) return R"("""")";
  if (argument.find_first_of(" \"") == std::string_view::npos) return std::string(argument);
  std::string escaped;
  for (char c : argument) {
    if (c == '"')
      escaped += R"("""")";
    else
      escaped += c;
  }
  if (escaped.starts_with('-')) {
    if (auto equals = escaped.find('='); equals != std::string::npos)
      return escaped.substr(0, equals) + R"(="")" + escaped.substr(equals + 1) + R"("")";
  }
  return R"("")" + escaped + R"("")";
}

std::vector<std::string> restart_arguments(std::span<const std::string> launch_args,
                                           const std::function<void(const std::string& text)>& write_line) {
  std::vector<std::string> kept;
  // Starts at 1 to skip the program path; an empty list gives an empty result. The line written
  // names the argument by its position and not its text: for {app, --open, a"b} it reports
  // argument 2 and keeps only --open.
  for (std::size_t i = 1; i < launch_args.size(); ++i) {
    if (launch_args[i].find('"') == std::string::npos) {
      kept.push_back(launch_args[i]);
    } else {
      write_line("launch argument " + std::to_string(i) +
                 " holds a double quote, which the installer's command line cannot carry; it is left out of the "
                 "restart");
    }
  }
  return kept;
}

InstallerArguments nsis_arguments(InstallMode mode, std::span<const std::string> launch_args,
                                  std::span<const std::string> installer_args) {
  InstallerArguments arguments;
  for (auto flag : mode_switches(mode).nsis) add(arguments, flag);
  add(arguments, "/UPDATE");
  add(arguments, "/ARGS");
  // The two forms differ here: the direct start takes the bare argument, while the command line
  // needs it quoted for the installer's own parser, or one with a space would arrive as two.
  for (const auto& argument : launch_args)
    add(arguments, argument, platform::quote_windows_argument(argument, platform::ArgumentReader::installer));
  for (const auto& argument : installer_args) add(arguments, argument);
  return arguments;
}

InstallerArguments msi_arguments(InstallMode mode, const std::string& installer_path,
                                 std::span<const std::string> launch_args,
                                 std::span<const std::string> installer_args) {
  InstallerArguments arguments;
  add(arguments, "/i");
  add(arguments, '"' + installer_path + '"');
  add(arguments, mode_switches(mode).msi);
  add(arguments, "/promptrestart");
  for (const auto& argument : installer_args) add(arguments, argument);
  add(arguments, "AUTOLAUNCHAPP=True");
  // For the launch arguments `--open` and `a b` the property reads `LAUNCHAPPARGS="--open ""a
  // b"""`: the last three quotes are the escaped one that ends `a b` and the one that closes the
  // property. Without launch arguments the value is empty.
  std::string property = "LAUNCHAPPARGS=\"";
  for (std::size_t i = 0; i < launch_args.size(); ++i) {
    if (i) property += ' ';
    property += escape_msi_property_argument(launch_args[i]);
  }
  property += '"';
  add(arguments, property);
  return arguments;
}

Result<std::string> temporary_folder_name(std::string_view product, std::string_view version) {
  static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = std::string(product) + "-" + std::string(version) + "-updater-";
  std::size_t added = 0;
  // One round of 16 bytes is nearly always enough, since more than ten would have to be rejected
  // before a second is drawn. Accepted bytes 0 to 247 cover the alphabet exactly four times: 61
  // gives '9', 62 wraps to 'A', 247 gives '9' again.
  while (added < 6) {
    std::byte bytes[16];
    if (auto filled = platform::fill_random(bytes); !filled) return std::unexpected(filled.error());
    for (std::byte b : bytes) {
      // 248 = 4 * 62: larger bytes would favour the first letters.
      if (added == 6 || static_cast<unsigned>(b) >= 248) continue;
      name += ALPHABET[static_cast<unsigned>(b) % ALPHABET.size()];
      ++added;
    }
  }
  return name;
}

bool is_temporary_folder_name(std::string_view name, std::string_view product) {
  constexpr std::string_view MIDDLE = "-updater-";
  constexpr std::size_t RANDOM = 6;
  // The minimum length keeps the hyphen after the product apart from the one that opens
  // "-updater-". For the product "app", "app-updater-Ab12Cd" has 18 characters where 19 are
  // needed, so it is refused. The same check keeps the index and the substr calls below in range.
  if (!name.starts_with(product) || name.size() < product.size() + 1 + MIDDLE.size() + RANDOM) return false;
  if (name[product.size()] != '-') return false;
  const auto random = name.substr(name.size() - RANDOM);
  const auto alphanumeric = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  return name.substr(0, name.size() - RANDOM).ends_with(MIDDLE) && std::ranges::all_of(random, alphanumeric);
}

void remove_leftover_folders(std::string_view product, const InstallSystem& system) {
  auto temporary = system.temporary_folder();
  if (!temporary) return;
  std::error_code error;
  // Best effort: the error_code overloads keep a folder that can't be read from throwing, and the
  // first error ends the scan silently.
  for (std::filesystem::directory_iterator entries(*temporary, error), end; !error && entries != end;
       entries.increment(error)) {
    if (is_temporary_folder_name(platform::path_utf8(entries->path().filename()), product))
      platform::remove_installer_folder(entries->path());
  }
}

Result<> install_package(std::span<const uint8_t> package, const AvailableUpdate& update, const InstallSystem& system) {
  // Decided before anything touches the disk, so an unknown package leaves no folder behind.
  auto kind = package_kind(package);
  if (!kind) return invalid_package();

  auto temporary = system.temporary_folder();
  if (!temporary) return std::unexpected(temporary.error());
  auto name = temporary_folder_name(update.product_name, update.version);
  if (!name) return std::unexpected(name.error());
  auto folder = platform::InstallerFolder::create(*temporary / std::filesystem::u8path(*name));
  if (!folder) return std::unexpected(folder.error());

  std::string installer_name;
  bool msi = *kind == PackageKind::Msi;
  if (*kind == PackageKind::Zip) {
    if (auto extracted = zip::extract(package, **folder); !extracted) return std::unexpected(extracted.error());
    auto names = (*folder)->names();
    if (!names) return std::unexpected(names.error());
    // Which of several the file system lists first is chance: the release decides, by holding one.
    for (const auto& entry : *names) {
      const auto extension = std::filesystem::u8path(entry).extension();
      if (extension != ".exe" && extension != ".msi") continue;
      if (!installer_name.empty())
        return fail("the archive holds more than one installer: \"" + excerpt(installer_name) + "\" and \"" +
                    excerpt(entry) + "\"");
      installer_name = entry;
      // The package kind says nothing about what the archive holds, so the extension of the
      // installer found inside chooses the command line.
      msi = extension == ".msi";
    }
    if (installer_name.empty()) return no_installer_in_archive();
  } else {
    installer_name = update.product_name + "-" + update.version + "-installer" + (msi ? ".msi" : ".exe");
    auto written = (*folder)->write_file(installer_name, [&](const zip::Target::Write& write) -> Result<> {
      write(package);
      return {};
    });
    if (!written) return std::unexpected(written.error());
  }
  const auto installer = (*folder)->path() / std::filesystem::u8path(installer_name);

  const auto write_line = [&system](const std::string& text) {
    if (system.write_line)
      system.write_line(text);
    else
      log_line("updater", text);
  };
  const auto launch_args = restart_arguments(update.launch_args, write_line);

  platform::InstallerLaunch launch;
  // A borrowed pointer: `folder` keeps ownership and has to stay alive until the start below has
  // run.
  launch.folder = folder->get();
  InstallerArguments arguments;
  if (msi) {
    arguments = msi_arguments(update.install_mode, platform::path_utf8(installer), launch_args, update.installer_args);
    auto root = system.environment ? system.environment("SYSTEMROOT") : platform::environment_variable("SYSTEMROOT");
    // Never a bare or relative "msiexec.exe": the shell would look it up from the current folder
    // first. Without an absolute SYSTEMROOT, the system folder itself.
    if (root && is_absolute_windows_path(*root)) {
      launch.file = std::filesystem::u8path(*root + "\\System32\\msiexec.exe");
    } else {
      auto system_folder = system.system_folder();
      if (!system_folder) return std::unexpected(system_folder.error());
      launch.file = *system_folder / "msiexec.exe";
    }
  } else {
    arguments = nsis_arguments(update.install_mode, launch_args, update.installer_args);
    launch.file = installer;
  }
  launch.arguments = std::move(arguments.arguments);
  launch.parameters = std::move(arguments.parameters);

  // Preparation that can fail belongs above this line, because the clean-up can't be undone. After
  // it, only the check for an ending application still returns an error.
  if (update.on_before_exit) update.on_before_exit();
  // Captures this function's locals by reference, so it must have run before the function returns;
  // `unless_ending` may not keep it for later.
  auto start_and_exit = [&] {
    if (auto started = system.start(launch); !started)
      write_line("failed to install " + update.version + ": " + started.error().message);
    system.exit(0);
  };
  // Checked right before the start and under the application's own lock: once its last window has
  // closed, nothing is started.
  if (update.unless_ending && !update.unless_ending(start_and_exit))
    return fail("the program is ending; the installer was not started");
  if (!update.unless_ending) start_and_exit();
  return {};
}

Result<> apply_update(const AvailableUpdate& update, const OnChunk& on_chunk, const OnFinished& on_finished) {
  auto package = download_package(update, on_chunk, on_finished);
  if (!package) return std::unexpected(package.error());
  // The installation only views the bytes, so `package` has to outlive this call.
  return install_package(*package, update);
}

}  // namespace vorla::updates
