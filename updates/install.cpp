#include "updates/install.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/base64.h"
#include "base/excerpt.h"
#include "base/minisign.h"
#include "base/zip.h"
#include "platform/environment.h"
#include "platform/random.h"
#include "platform/utf8.h"

namespace vorla::updates {

namespace {

namespace http = platform::http;

// UTF-8 text of a path on every platform.
std::string path_text(const std::filesystem::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::unexpected<UpdateError> signature_error(Error error) {
  return update_error_of(UpdateErrorKind::Signature, std::move(error));
}

// Base64 of a minisign file, decoded to its text.
UpdateResult<std::string> decode_minisign_file(std::string_view base64_text) {
  auto bytes = base64::decode(base64_text);
  if (!bytes) return update_error_of(UpdateErrorKind::Base64, bytes.error());
  std::string text(bytes->begin(), bytes->end());
  if (!platform::is_valid_utf8(text)) return signature_not_text(base64_text);
  return text;
}

// "C:\..." or "\\server\...", on every platform (std::filesystem knows only the host's form).
bool is_absolute_windows_path(std::string_view path) {
  const bool drive = path.size() >= 3 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':' &&
                     (path[2] == '\\' || path[2] == '/');
  return drive || path.starts_with("\\\\");
}

std::vector<std::string> nsis_flags(InstallMode mode) {
  switch (mode) {
    case InstallMode::BasicUi:
      return {};
    case InstallMode::Quiet:
      return {"/S", "/R"};
    case InstallMode::Passive:
      return {"/P", "/R"};
  }
  return {};
}

std::string_view msi_flag(InstallMode mode) {
  switch (mode) {
    case InstallMode::BasicUi:
      return "/qb+";
    case InstallMode::Quiet:
      return "/quiet";
    case InstallMode::Passive:
      return "/passive";
  }
  return "/passive";
}

}  // namespace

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

std::optional<uint64_t> content_length(std::string_view value) {
  for (char c : value) {
    if (c < 0x21 || c > 0x7E) return std::nullopt;
  }
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t total = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (total > (UINT64_MAX - digit) / 10) return std::nullopt;
    total = total * 10 + digit;
  }
  return total;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

std::string escape_command_line_argument(std::string_view argument) {
  const bool quote = argument.empty() || argument.find_first_of(" \t/") != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else {
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out += c;
  }
  if (quote) {
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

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
                                           const std::function<void(const std::string& line)>& write_line) {
  std::vector<std::string> kept;
  for (std::size_t i = 1; i < launch_args.size(); ++i) {
    if (launch_args[i].find('"') == std::string::npos) {
      kept.push_back(launch_args[i]);
    } else {
      write_line("updater: launch argument " + std::to_string(i) +
                 " holds a double quote, which the installer's command line cannot carry; it is left out of the "
                 "restart");
    }
  }
  return kept;
}

std::vector<std::string> nsis_arguments(InstallMode mode, std::span<const std::string> launch_args,
                                        std::span<const std::string> installer_args) {
  auto arguments = nsis_flags(mode);
  arguments.emplace_back("/UPDATE");
  arguments.emplace_back("/ARGS");
  for (const auto& argument : launch_args) arguments.push_back(escape_command_line_argument(argument));
  arguments.insert(arguments.end(), installer_args.begin(), installer_args.end());
  return arguments;
}

std::vector<std::string> msi_arguments(InstallMode mode, const std::string& installer_path,
                                       std::span<const std::string> launch_args,
                                       std::span<const std::string> installer_args) {
  std::vector<std::string> arguments{"/i", '"' + installer_path + '"', std::string(msi_flag(mode)), "/promptrestart"};
  arguments.insert(arguments.end(), installer_args.begin(), installer_args.end());
  arguments.emplace_back("AUTOLAUNCHAPP=True");
  std::string property = "LAUNCHAPPARGS=\"";
  for (std::size_t i = 0; i < launch_args.size(); ++i) {
    if (i) property += ' ';
    property += escape_msi_property_argument(launch_args[i]);
  }
  property += '"';
  arguments.push_back(std::move(property));
  return arguments;
}

std::string join_arguments(std::span<const std::string> arguments) {
  std::string text;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i) text += ' ';
    text += arguments[i];
  }
  return text;
}

UpdateResult<std::string> temporary_folder_name(std::string_view product, std::string_view version) {
  static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = std::string(product) + "-" + std::string(version) + "-updater-";
  std::size_t added = 0;
  while (added < 6) {
    std::byte bytes[16];
    if (auto filled = platform::fill_random(bytes); !filled)
      return update_error_of(UpdateErrorKind::Io, filled.error());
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
  for (std::filesystem::directory_iterator entries(*temporary, error), end; !error && entries != end;
       entries.increment(error)) {
    if (is_temporary_folder_name(path_text(entries->path().filename()), product))
      platform::remove_installer_folder(entries->path());
  }
}

// How a trusted comment names the release it was signed for: a field "version:" followed by the
// version, written as in a manifest (leading "v"s allowed), for example
//   timestamp:1765000000<TAB>file:Vorla-0.2.0-setup.exe<TAB>version:0.2.0
// Fields are separated by tabs or spaces, and "version:" must begin a field. A comment without such
// a field (minisign's default "timestamp:... file:...") names no version. Every such field must
// name the offered version exactly (build metadata included); one that is no version names another.
UpdateResult<> check_signed_version(std::string_view trusted_comment, std::string_view offered_version) {
  constexpr std::string_view FIELD = "version:";
  const auto offered = semver::Version::parse(offered_version);
  std::size_t at = 0;
  while (at < trusted_comment.size()) {
    auto end = trusted_comment.find_first_of("\t ", at);
    if (end == std::string_view::npos) end = trusted_comment.size();
    auto field = trusted_comment.substr(at, end - at);
    at = end + 1;
    if (!field.starts_with(FIELD)) continue;
    auto named = field.substr(FIELD.size());
    auto bare = named;
    while (bare.starts_with('v')) bare.remove_prefix(1);
    const auto version = semver::Version::parse(bare);
    if (!version || !offered || *version != *offered)
      return update_error(UpdateErrorKind::Signature, "the signed package is for version " + excerpt(named) + ", not " +
                                                          std::string(offered_version));
  }
  return {};
}

UpdateResult<> verify_package(std::span<const uint8_t> package, std::string_view signature, std::string_view pubkey,
                              std::optional<std::string_view> offered_version) {
  auto key_text = decode_minisign_file(pubkey);
  if (!key_text) return std::unexpected(key_text.error());
  auto key = minisign::read_public_key(*key_text);
  if (!key) return signature_error(key.error());
  auto signature_text = decode_minisign_file(signature);
  if (!signature_text) return std::unexpected(signature_text.error());
  auto read = minisign::read_signature(*signature_text);
  if (!read) return signature_error(read.error());
  if (auto verified = minisign::verify(*key, *read, package); !verified) return signature_error(verified.error());
  // Only a verified comment counts: it is signed along with the package.
  if (offered_version) return check_signed_version(read->trusted_comment, *offered_version);
  return {};
}

void PackageBuffer::Free::operator()(uint8_t* bytes) const { std::free(bytes); }

bool PackageBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  auto* grown = static_cast<uint8_t*>(std::realloc(data_.get(), capacity));
  if (!grown) return false;
  (void)data_.release();
  data_.reset(grown);
  capacity_ = capacity;
  return true;
}

bool PackageBuffer::append(std::span<const uint8_t> piece) {
  if (piece.size() > SIZE_MAX - size_) return false;
  if (size_ + piece.size() > capacity_) {
    const std::size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : 2 * capacity_;
    if (!reserve(std::max({size_ + piece.size(), doubled, std::size_t{64 * 1024}}))) return false;
  }
  if (!piece.empty()) std::memcpy(data_.get() + size_, piece.data(), piece.size());
  size_ += piece.size();
  return true;
}

UpdateResult<PackageBuffer> download_package(const AvailableUpdate& update, const OnChunk& on_chunk,
                                             const OnFinished& on_finished) {
  int status = 0;
  std::optional<uint64_t> total;
  PackageBuffer buffer;
  bool out_of_memory = false;
  http::Handlers handlers{
      .on_response =
          [&](const http::Response& response) {
            status = response.status;
            if (status < 200 || status > 299) return false;
            if (auto length = response.header("Content-Length")) total = content_length(*length);
            // One allocation of the announced size; a size past the bound fails in the client.
            if (total && *total <= update.limits.package_bytes) (void)buffer.reserve(static_cast<std::size_t>(*total));
            return true;
          },
      .on_body =
          [&](std::span<const uint8_t> piece) {
            if (out_of_memory) return;
            if (on_chunk) on_chunk(piece.size(), total);
            if (!buffer.append(piece)) {
              out_of_memory = true;
              buffer = {};
            }
          },
  };
  http::Request request{update.download_url, request_headers(update.headers, "application/octet-stream"), update.stop};
  request.stall_timeout = update.limits.stall_timeout;
  request.timeout = update.limits.package_timeout();
  request.max_body = update.limits.package_bytes;
  auto sent = http::get(request, handlers);
  if (!sent) {
    if (sent.error().too_large)
      return update_error(UpdateErrorKind::Transport,
                          "the package is larger than " + std::to_string(update.limits.package_bytes) + " bytes");
    return update_error_of(UpdateErrorKind::Transport, sent.error().error);
  }
  if (status < 200 || status > 299) return download_status(status, reason_phrase(status));
  if (out_of_memory) return update_error(UpdateErrorKind::Transport, "the package does not fit in memory");
  if (on_finished) on_finished();
  if (auto verified = verify_package(buffer, update.signature, update.pubkey, update.version); !verified)
    return std::unexpected(verified.error());
  return buffer;
}

UpdateResult<> install_package(std::span<const uint8_t> package, const AvailableUpdate& update,
                               const InstallSystem& system) {
  auto kind = package_kind(package);
  if (!kind) return invalid_package();

  auto temporary = system.temporary_folder();
  if (!temporary) return update_error_of(UpdateErrorKind::Io, temporary.error());
  auto name = temporary_folder_name(update.product_name, update.version);
  if (!name) return std::unexpected(name.error());
  auto folder = platform::InstallerFolder::create(*temporary / std::filesystem::u8path(*name));
  if (!folder) return update_error_of(UpdateErrorKind::Io, folder.error());

  std::string installer_name;
  bool msi = *kind == PackageKind::Msi;
  if (*kind == PackageKind::Zip) {
    if (auto extracted = zip::extract(package, **folder); !extracted)
      return update_error_of(UpdateErrorKind::Archive, extracted.error());
    auto names = (*folder)->names();
    if (!names) return update_error_of(UpdateErrorKind::Io, names.error());
    // Which of several the file system lists first is chance: the release decides, by holding one.
    for (const auto& entry : *names) {
      const auto extension = std::filesystem::u8path(entry).extension();
      if (extension != ".exe" && extension != ".msi") continue;
      if (!installer_name.empty())
        return update_error(UpdateErrorKind::Archive, "the archive holds more than one installer: \"" +
                                                          excerpt(installer_name) + "\" and \"" + excerpt(entry) +
                                                          "\"");
      installer_name = entry;
      msi = extension == ".msi";
    }
    if (installer_name.empty()) return no_installer_in_archive();
  } else {
    installer_name = update.product_name + "-" + update.version + "-installer" + (msi ? ".msi" : ".exe");
    auto written = (*folder)->write_file(installer_name, [&](const zip::Target::Write& write) -> Result<> {
      write(package);
      return {};
    });
    if (!written) return update_error_of(UpdateErrorKind::Io, written.error());
  }
  const auto installer = (*folder)->path() / std::filesystem::u8path(installer_name);

  const auto write_line = [&system](const std::string& line) {
    if (system.write_line) {
      system.write_line(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    }
  };
  const auto launch_args = restart_arguments(update.launch_args, write_line);

  platform::InstallerLaunch launch;
  launch.folder = folder->get();
  std::vector<std::string> arguments;
  if (msi) {
    arguments = msi_arguments(update.install_mode, path_text(installer), launch_args, update.installer_args);
    auto root = system.environment ? system.environment("SYSTEMROOT") : platform::environment_variable("SYSTEMROOT");
    // Never a bare or relative "msiexec.exe": the shell would look it up from the current folder
    // first. Without an absolute SYSTEMROOT, the system folder itself.
    if (root && is_absolute_windows_path(*root)) {
      launch.file = std::filesystem::u8path(*root + "\\System32\\msiexec.exe");
    } else {
      auto system_folder = system.system_folder();
      if (!system_folder) return update_error_of(UpdateErrorKind::Io, system_folder.error());
      launch.file = *system_folder / "msiexec.exe";
    }
    launch.arguments = arguments;
  } else {
    arguments = nsis_arguments(update.install_mode, launch_args, update.installer_args);
    launch.file = installer;
    // Started directly, the arguments need no command-line quoting.
    launch.arguments = nsis_arguments(update.install_mode, {}, {});
    launch.arguments.insert(launch.arguments.end(), launch_args.begin(), launch_args.end());
    launch.arguments.insert(launch.arguments.end(), update.installer_args.begin(), update.installer_args.end());
  }
  launch.parameters = join_arguments(arguments);

  if (update.on_before_exit) update.on_before_exit();
  auto start_and_exit = [&] {
    if (auto started = system.start(launch); !started)
      write_line("updater: failed to install " + update.version + ": " + started.error().message);
    system.exit(0);
  };
  // Checked right before the start and under the application's own lock: once its last window has
  // closed, nothing is started.
  if (update.unless_ending && !update.unless_ending(start_and_exit))
    return update_error(UpdateErrorKind::Io, "the program is ending; the installer was not started");
  if (!update.unless_ending) start_and_exit();
  return {};
}

UpdateResult<> apply_update(const AvailableUpdate& update, const OnChunk& on_chunk, const OnFinished& on_finished) {
  auto package = download_package(update, on_chunk, on_finished);
  if (!package) return std::unexpected(package.error());
  return install_package(*package, update);
}

}  // namespace vorla::updates
