/*
 * Turns the updater configuration into an UpdateClient and asks the configured endpoints whether a
 * newer release exists. Data runs from read_settings through make_client to check_for_update;
 * from_configuration joins the first two and ties the client to the running app's shutdown.
 * Checking that endpoints use https is a separate step, validate_endpoints, which neither of them
 * runs. A check tries the endpoints in order under one shared deadline and stops at the first
 * usable manifest. What it returns carries copies of the client's settings and callbacks, so it
 * can be used apart from the client.
 */
#include "updates/client.h"

#include <algorithm>

#include "base/excerpt.h"
#include "base/json_bounded.h"
#include "base/json_mismatch.h"
#include "config/update_settings.h"
#include "host/app.h"
#include "platform/installer.h"

namespace vorla::updates {

namespace {

using Json = nlohmann::json;
namespace http = platform::http;

// All or nothing: the first item that is not a string fails the whole list. An empty array gives
// an empty list, and the key serves the error text alone.
Result<std::vector<std::string>> string_list(const Json& value, std::string_view key) {
  if (!value.is_array()) return fail(json::type_mismatch(value, "a sequence") + " for `" + std::string(key) + "`");
  std::vector<std::string> list;
  for (const auto& item : value) {
    if (!item.is_string()) return fail(json::type_mismatch(item, "a string") + " for `" + std::string(key) + "`");
    list.push_back(item.get<std::string>());
  }
  return list;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // expanded again. The pattern must not be empty, since an empty one is found at every position
  // and the loop would not end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

// VERSION_TEXT is constant-initialised (constinit), so it is ready before this is made.
const std::string UPDATER_USER_AGENT = "vorla-updater/" + std::string(config::VERSION_TEXT);

Result<UpdaterSettings> read_settings(const Json* settings) {
  UpdaterSettings read;
  // No settings at all is not an error and gives the defaults. Once an object is present, `pubkey`
  // becomes mandatory while `endpoints` and `windows` stay optional.
  if (!settings) return read;
  if (!settings->is_object()) return fail(json::type_mismatch(*settings, "struct Config") + " for `updater`");
  if (auto endpoints = settings->find("endpoints"); endpoints != settings->end()) {
    auto texts = string_list(*endpoints, "endpoints");
    if (!texts) return std::unexpected(texts.error());
    for (const auto& text : *texts) {
      auto url = url::Url::parse(text);
      if (!url) return fail("invalid endpoint URL `" + text + "`: " + std::string(url::message(url.error())));
      read.endpoints.push_back(std::move(*url));
    }
  }
  auto pubkey = settings->find("pubkey");
  if (pubkey == settings->end()) return fail("missing field `pubkey`");
  if (!pubkey->is_string()) return fail(json::type_mismatch(*pubkey, "a string") + " for `pubkey`");
  read.pubkey = pubkey->get<std::string>();
  // A null `windows` counts as absent. The other keys have no such exception: null for
  // `endpoints`, `installMode` or `installerArgs` is a type mismatch.
  if (auto windows = settings->find("windows"); windows != settings->end() && !windows->is_null()) {
    if (!windows->is_object()) return fail(json::type_mismatch(*windows, "struct WindowsConfig") + " for `windows`");
    if (auto mode = windows->find("installMode"); mode != windows->end()) {
      if (!mode->is_string()) return fail(json::type_mismatch(*mode, "a string") + " for `installMode`");
      // The names are compared with case, so "Quiet" ends in the unknown variant error.
      const auto& text = mode->get_ref<const std::string&>();
      if (text == "basicUi")
        read.install_mode = InstallMode::BasicUi;
      else if (text == "quiet")
        read.install_mode = InstallMode::Quiet;
      else if (text == "passive")
        read.install_mode = InstallMode::Passive;
      else
        return fail("unknown variant `" + text + "`, expected one of `basicUi`, `quiet`, `passive`");
    }
    if (auto args = windows->find("installerArgs"); args != windows->end()) {
      auto list = string_list(*args, "installerArgs");
      if (!list) return std::unexpected(list.error());
      read.installer_args = std::move(*list);
    }
  }
  return read;
}

// Fails on the first endpoint with another scheme. An empty list passes here and is turned down by
// make_client instead.
Result<> validate_endpoints(const UpdaterSettings& settings) {
  for (const auto& endpoint : settings.endpoints) {
    if (endpoint.scheme() != "https") return insecure_endpoint();
  }
  return {};
}

std::string_view current_target() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

std::string_view current_arch() { return "x86_64"; }

Result<UpdateClient> make_client(const UpdaterSettings& settings, const semver::Version& current,
                                 std::string_view product_name, const Result<std::filesystem::path>& executable,
                                 std::vector<std::string> launch_args) {
  // Missing endpoints are reported before a failed lookup of the program path, so that error wins
  // when both apply.
  if (settings.endpoints.empty()) return no_endpoints();
  if (!executable) return std::unexpected(executable.error());
  auto folder = executable->parent_path();
  // A bare file name such as `app.exe` has no parent path, which leaves no folder to work with.
  if (folder.empty()) return no_program_folder();
  UpdateClient client;
  client.endpoints = settings.endpoints;
  client.pubkey = settings.pubkey;
  client.install_mode = settings.install_mode;
  client.installer_args = settings.installer_args;
  client.current_version = current;
  client.product_name = std::string(product_name);
  client.target = std::string(current_target());
  client.arch = std::string(current_arch());
  client.bundle = bundle_kind();
  client.launch_args = std::move(launch_args);
  client.program_folder = std::move(folder);
  return client;
}

Result<UpdateClient> from_configuration(host::App& app) {
  const auto& config = app.config();
  auto settings = read_settings(config.plugin_settings("updater"));
  // The settings were read once at start-up already; this cannot fail after that.
  if (!settings) return std::unexpected(settings.error());
  auto client = make_client(*settings, config.version, config.product_name, platform::program_path(),
                            platform::launch_arguments());
  if (!client) return client;
  // This callback and the next hold the app by reference and are copied into each update found, so
  // the app must outlive the client and those updates.
  client->on_before_exit = [&app] { app.cleanup_before_exit(); };
  client->unless_ending = [&app](const std::function<void()>& work) { return app.run_unless_ending(work); };
  // Handed to each request of a check, so a stop requested through the app's tasks reaches the
  // transfer.
  client->stop = app.tasks().stop_token();
  return client;
}

// Escapes control characters, non-ASCII bytes and `+`, which many servers read as a space in a
// query. Version 1.2.0+7 becomes 1.2.0%2B7: `+` is 0x2B, so the high half picks 2 and the low half
// B.
std::string encode_version(std::string_view version) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned matters: as a signed char, a byte from 0x80 up would be negative and index outside
  // HEX.
  for (unsigned char c : version) {
    if (c < 0x20 || c == 0x7F || c == '+' || c >= 0x80) {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string substitute_placeholders(std::string text, std::string_view version, std::string_view target,
                                    std::string_view arch, std::string_view bundle_type) {
  // Both spellings are replaced because URL parsing can percent-encode braces in the path yet
  // leave them as they are in the query. The encoded form is matched in upper-case hex.
  replace_all(text, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(text, "%7B%7Btarget%7D%7D", target);
  replace_all(text, "%7B%7Barch%7D%7D", arch);
  replace_all(text, "%7B%7Bbundle_type%7D%7D", bundle_type);
  replace_all(text, "{{current_version}}", version);
  replace_all(text, "{{target}}", target);
  replace_all(text, "{{arch}}", arch);
  replace_all(text, "{{bundle_type}}", bundle_type);
  return text;
}

std::vector<http::Header> request_headers(const std::vector<http::Header>& extra, std::string_view accept) {
  auto headers = extra;
  // A caller's own Accept header is kept and the default is added if there is none. User-Agent is
  // the opposite: whatever the caller gave is removed, so exactly one remains.
  if (std::ranges::none_of(headers, [](const auto& h) { return http::same_header_name(h.first, "Accept"); }))
    headers.emplace_back("Accept", std::string(accept));
  std::erase_if(headers, [](const auto& h) { return http::same_header_name(h.first, "User-Agent"); });
  headers.emplace_back("User-Agent", UPDATER_USER_AGENT);
  return headers;
}

std::string UpdateClient::request_url(const url::Url& endpoint) const {
  return substitute_placeholders(endpoint.href(), encode_version(current_version.to_string()), target, arch,
                                 bundle_type_text(bundle));
}

// There are three outcomes: an update, an empty optional when there is nothing newer, or an error.
Result<std::optional<AvailableUpdate>> UpdateClient::check_for_update() const {
  const auto headers = request_headers(this->headers, "application/json");
  const auto deadline = std::chrono::steady_clock::now() + limits.check_timeout;
  // Holds the latest failure that still allowed another endpoint to be tried. It is returned if no
  // later endpoint settles the check.
  std::optional<Error> recorded;
  std::optional<ReleaseManifest> release;

  for (const auto& endpoint : endpoints) {
    auto url = url::Url::parse(request_url(endpoint));
    if (!url) return fail(std::string(url::message(url.error())));

    int status = 0;
    std::string body;
    http::Handlers handlers{
        .on_response =
            [&](const http::Response& response) {
              // Kept outside the handler because the checks after the request need it. The result
              // is true just for the statuses whose body is parsed below.
              status = response.status;
              return status >= 200 && status <= 299 && status != 204;
            },
        .on_body = [&](std::span<const uint8_t> piece) { body.append(piece.begin(), piece.end()); },
    };
    // Each endpoint gets what is left of the shared time. Rounding up turns 0.3 ms into 1 ms, and
    // the lower bound below turns a passed deadline, say -5 ms, into 1 ms, so the timeout is not
    // zero or negative.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    http::Request request{url->href(), headers, stop};
    request.timeout = std::max(left, std::chrono::milliseconds(1));
    request.max_body = limits.manifest_bytes;
    auto sent = http::get(request, handlers);
    if (!sent) {
      // A failure while sending moves on to the next endpoint; one at a later stage ends the whole
      // check.
      if (sent.error().stage == http::Stage::send) {
        recorded = sent.error().error;
        continue;
      }
      return std::unexpected(sent.error().error);
    }
    // Leaves an earlier error in place. If the first endpoint cannot be reached and the second
    // answers 404, the connection error is returned; if all answer 404, the result is
    // release_not_found.
    if (status < 200 || status > 299) continue;
    // This answer means no update, and it ends the check even if an earlier endpoint failed.
    if (status == 204) return std::optional<AvailableUpdate>{};

    auto json = json::parse_bounded(body);
    // A body that is not valid JSON ends the check, while valid JSON that is not a proper manifest
    // lets the next endpoint try.
    if (!json) return fail("error decoding response body: " + json.error().message);
    auto manifest = read_manifest(*json);
    if (!manifest) {
      recorded = manifest.error();
      continue;
    }
    // Without this, a failure from an earlier endpoint would be returned below in place of the
    // release just found.
    recorded.reset();
    release = std::move(*manifest);
    break;
  }
  if (recorded) return std::unexpected(std::move(*recorded));
  if (!release) return release_not_found();

  const bool newer = is_newer(release->version, current_version);
  // Looked up before the version result is used, so a release without a package for this platform
  // is an error even when it is not newer.
  auto entry = choose_platform(*release, platform_candidates(target, arch, bundle));
  if (!entry) return std::unexpected(entry.error());
  // The package of a release that is not newer is never fetched: nothing to check or report.
  if (!newer) return std::optional<AvailableUpdate>{};
  // The package must come over https; fetched in plain text it could be swapped by anyone on the
  // path for an older, validly signed one.
  if (!entry->url.starts_with("https:"))
    return fail("the package URL `" + excerpt(entry->url) + "` must use a secure protocol like `https`");

  AvailableUpdate update;
  update.version = release->version.to_string();
  update.current_version = current_version.to_string();
  update.notes = release->notes;
  update.pub_date = release->pub_date;
  update.download_url = entry->url;
  update.signature = entry->signature;
  // Can be moved because the release is local and not read again. The client's own fields are
  // copied, since this method is const and the client may check again.
  update.raw_json = std::move(release->raw);
  update.pubkey = pubkey;
  update.install_mode = install_mode;
  update.installer_args = installer_args;
  update.launch_args = launch_args;
  update.product_name = product_name;
  // Takes the client's list, not the local one of the same name, which already has the Accept
  // value meant for the manifest.
  update.headers = this->headers;
  update.on_before_exit = on_before_exit;
  update.stop = stop;
  update.unless_ending = unless_ending;
  update.limits = limits;
  return std::optional<AvailableUpdate>{std::move(update)};
}

}  // namespace vorla::updates
