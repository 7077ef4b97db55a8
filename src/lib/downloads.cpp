#include "src/lib/downloads.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/url.h"
#include "integrations/notifications/notifications.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace vorla::shell {

namespace {

constexpr std::size_t MAX_NAME_BYTES = 200;
constexpr std::size_t MAX_KEPT_EXTENSION_BYTES = 20;

// Names that Windows keeps for devices, with or without an extension.
bool is_device_name(std::string_view name) {
  static constexpr std::array<std::string_view, 22> DEVICES = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::ranges::transform(stem, stem.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return std::ranges::find(DEVICES, stem) != DEVICES.end();
}

// Cuts `text` to at most `bytes` without splitting a UTF-8 sequence.
std::string_view cut(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

// Only the origin: a download's address may carry a token.
std::string origin_of(std::string_view address) {
  auto parsed = url::Url::parse(address);
  return parsed ? parsed->origin().serialize() : "null";
}

}  // namespace

std::string safe_download_name(std::string_view suggested) {
  // Only the last element: whatever came before it would choose the folder.
  if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string name;
  for (unsigned char c : suggested) {
    // Controls, and what Windows cannot hold in a name.
    const bool unsafe = c < 0x20 || c == 0x7F || std::string_view("<>:\"|?*").find(char(c)) != std::string_view::npos;
    name += unsafe ? '_' : char(c);
  }
  // A leading dot hides the file ("." and ".." name folders); Windows drops trailing dots and spaces.
  const auto first = name.find_first_not_of(". ");
  name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(". ") - first + 1);
  if (name.empty()) return "download";
  if (is_device_name(name)) name.insert(0, "_");
  if (name.size() > MAX_NAME_BYTES) {
    const auto dot = name.rfind('.');
    const std::string extension =
        dot != std::string::npos && name.size() - dot <= MAX_KEPT_EXTENSION_BYTES ? name.substr(dot) : std::string();
    name = std::string(cut(name, MAX_NAME_BYTES - extension.size())) + extension;
  }
  return name;
}

std::optional<host::DownloadTarget> admit_download(host::App& app, const host::DownloadRequest& request) {
  // Both the file and the page showing in the window must belong to the web application: a page
  // or frame of another origin never writes into the user's folders.
  if (!app.admits_page(request.window_label, request.url) ||
      !app.admits_page(request.window_label, request.document_url)) {
    log_line("", "download refused: " + origin_of(request.url));
    return std::nullopt;
  }
  auto folder = platform::downloads_folder();
  std::error_code error;
  if (folder) std::filesystem::create_directories(*folder, error);
  if (!folder || error) {
    log_line("", "download failed: " + (folder ? error.message() : folder.error().message));
    return std::nullopt;
  }
  const std::string name = safe_download_name(request.suggested_name);
  auto file = platform::create_unique_file(*folder, std::filesystem::path(std::u8string(name.begin(), name.end())));
  if (!file) {
    log_line("", "download failed: " + file.error().message);
    return std::nullopt;
  }
  return host::DownloadTarget{*file, [&app, saved = platform::path_utf8(file->filename())](const Result<>& outcome) {
                                integrations::NotificationOptions notice;
                                notice.title = outcome ? "Download complete" : "Download failed";
                                notice.body = saved;
                                if (!outcome) log_line("", "download failed: " + outcome.error().message);
                                (void)integrations::show_notification(app, notice);
                              }};
}

}  // namespace vorla::shell
