// What a notification looks like to the system: the toast document, its sound and the
// application identity it is filed under. Pure functions, tested on every platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorla::integrations {

struct ToastSound {
  enum class Kind {
    system_default,  // no audio element: the system's default notification sound
    named,           // ms-winsoundevent:Notification.<name>
    looping,         // ms-winsoundevent:Notification.Looping.<name>, played once
    silent,
  };
  Kind kind = Kind::silent;
  std::string name;
};

// The sound for a notification's "sound" member; names are matched exactly, case included, and
// anything unlisted is silent.
ToastSound toast_sound(const std::optional<std::string>& sound);

// The toast document. `system_major` is the Windows major version: 7 and later get the generic
// template, older systems ToastText04.
std::string toast_document(std::string_view title, std::string_view body, const ToastSound& sound,
                           unsigned system_major);

// Name of the same kind of sound in the freedesktop sound theme; nothing for the default sound
// and for silence.
std::optional<std::string> freedesktop_sound_name(const ToastSound& sound);

// Application user model id of Windows PowerShell, which every system has registered.
inline constexpr std::string_view POWERSHELL_APP_ID =
    "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\WindowsPowerShell\\v1.0\\powershell.exe";

// True when the executable runs from a build tree's output folder rather than an installed copy,
// judged by the name of the folder that holds it, in any letter case: "debug" or "release" (the
// per-configuration output folders, e.g. build\src\Release). Any other name may be a folder a
// user installed into. Either path separator is accepted.
bool is_development_build(std::string_view executable_path);

// The identity toasts are shown under: the application identifier, or PowerShell's for a
// development build, whose identifier no installer has registered.
std::string toast_app_id(std::string_view executable_path, std::string_view identifier);

}  // namespace vorla::integrations
