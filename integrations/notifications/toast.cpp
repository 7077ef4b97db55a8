/*
 * Turns a notification's texts and sound choice into what the desktop services expect. toast_sound
 * first sorts the page's free-form sound name into a kind, and both toast_document and
 * freedesktop_sound_name work from that result, so neither has to deal with unrecognised names.
 * The identity is worked out separately, from the folder the executable lies in.
 */
#include "integrations/notifications/toast.h"

#include "base/markup.h"

#include <algorithm>
#include <cctype>

namespace vorla::integrations {
namespace {

// Accepts the base name alone or with 2 to 10 behind it: Alarm, Alarm2 and Call10 pass, Alarm1 and
// Alarm11 do not.
bool is_looping_name(std::string_view sound) {
  for (std::string_view base : {"Alarm", "Call"}) {
    if (!sound.starts_with(base)) continue;
    auto suffix = sound.substr(base.size());
    if (suffix.empty() || suffix == "10") return true;
    return suffix.size() == 1 && suffix[0] >= '2' && suffix[0] <= '9';
  }
  return false;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // tolower is undefined for negative char values, so the bytes are taken as unsigned.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

ToastSound toast_sound(const std::optional<std::string>& sound) {
  using Kind = ToastSound::Kind;
  // No sound member means silence; the system's own sound has to be asked for as Default.
  if (!sound) return {Kind::silent, {}};
  if (*sound == "Default") return {Kind::system_default, {}};
  for (std::string_view name : {"IM", "Mail", "Reminder", "SMS"}) {
    if (*sound == name) return {Kind::named, *sound};
  }
  if (is_looping_name(*sound)) return {Kind::looping, *sound};
  return {Kind::silent, {}};
}

std::string toast_document(std::string_view title, std::string_view body, const ToastSound& sound,
                           unsigned system_major) {
  std::string xml = "<toast duration=\"short\"><visual><binding template=\"";
  xml += system_major >= 7 ? "ToastGeneric" : "ToastText04";
  // Markup characters in title or body would break the document unless escaped. The second text
  // stays empty and the body goes in the third.
  xml += "\"><text id=\"1\">" + markup::escape(title) + "</text><text id=\"2\"></text><text id=\"3\">" +
         markup::escape(body) + "</text></binding></visual>";
  switch (sound.kind) {
    case ToastSound::Kind::system_default:
      break;
    case ToastSound::Kind::named:
      xml += "<audio src=\"ms-winsoundevent:Notification." + markup::escape(sound.name) + "\"/>";
      break;
    case ToastSound::Kind::looping:
      xml += "<audio src=\"ms-winsoundevent:Notification.Looping." + markup::escape(sound.name) + "\" loop=\"false\"/>";
      break;
    case ToastSound::Kind::silent:
      xml += "<audio silent=\"true\"/>";
      break;
  }
  xml += "</toast>";
  return xml;
}

std::optional<std::string> freedesktop_sound_name(const ToastSound& sound) {
  switch (sound.kind) {
    case ToastSound::Kind::system_default:
    case ToastSound::Kind::silent:
      return std::nullopt;
    case ToastSound::Kind::looping:
      // A looping name starts with either Alarm or Call, so one test decides.
      return sound.name.starts_with("Call") ? "phone-incoming-call" : "alarm-clock-elapsed";
    case ToastSound::Kind::named:
      if (sound.name == "Mail") return "message-new-email";
      if (sound.name == "Reminder") return "alarm-clock-elapsed";
      return "message-new-instant";  // IM, SMS
  }
  return std::nullopt;
}

bool is_development_build(std::string_view executable_path) {
  // For C:\x\build\Release\app.exe the folder is C:\x\build\Release and its name Release, which
  // matches; a bare app.exe has no folder and gives false.
  auto file_start = executable_path.find_last_of("/\\");
  if (file_start == std::string_view::npos) return false;
  auto folder = executable_path.substr(0, file_start);
  auto folder_start = folder.find_last_of("/\\");
  auto name = folder_start == std::string_view::npos ? folder : folder.substr(folder_start + 1);
  return equals_ignoring_case(name, "debug") || equals_ignoring_case(name, "release");
}

std::string toast_app_id(std::string_view executable_path, std::string_view identifier) {
  return std::string(is_development_build(executable_path) ? POWERSHELL_APP_ID : identifier);
}

}  // namespace vorla::integrations
