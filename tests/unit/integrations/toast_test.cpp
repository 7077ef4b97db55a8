/*
 * Pins the exact toast markup and the choices behind it: the audio element for a sound name, the
 * template for a system version, the escaping of text, the freedesktop name for a sound and the
 * app id for an executable's path. Each sound case runs through toast_sound and toast_document and
 * is compared with a whole document, so a markup change outside the audio element fails those
 * cases too. The tests share no changing state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "integrations/notifications/toast.h"

namespace vorla::integrations {
namespace {

// Title, body and version are fixed so that only the audio element varies. expected_document
// repeats the same "T", "B" and the template for version 10, so the two have to change together.
std::string document_with_audio(const std::optional<std::string>& sound) {
  return toast_document("T", "B", toast_sound(sound), 10);
}

std::string expected_document(const std::string& audio) {
  // The title is text 1 and the body is text 3; text 2 stays in place, empty.
  return "<toast duration=\"short\"><visual><binding template=\"ToastGeneric\">"
         "<text id=\"1\">T</text><text id=\"2\"></text><text id=\"3\">B</text></binding></visual>" +
         audio + "</toast>";
}

struct SoundCase {
  std::optional<std::string> sound;
  std::string audio;  // the audio element, empty when there is none
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SoundCase. A missing sound gets its own text to tell it from an empty name.
void PrintTo(const SoundCase& c, std::ostream* out) { *out << (c.sound ? *c.sound : "(missing)"); }

class ToastSoundTest : public testing::TestWithParam<SoundCase> {};

TEST_P(ToastSoundTest, AudioElementFollowsTheSoundTable) {
  EXPECT_EQ(document_with_audio(GetParam().sound), expected_document(GetParam().audio));
}

// Silence is an explicit element. "Default" is different: it expects no audio element at all. A
// missing or unknown name has to give this one.
const std::string SILENT = "<audio silent=\"true\"/>";
std::string named(const std::string& name) { return "<audio src=\"ms-winsoundevent:Notification." + name + "\"/>"; }
// These sounds carry "Looping." in their address, yet loop="false" is expected with them.
std::string looping(const std::string& name) {
  return "<audio src=\"ms-winsoundevent:Notification.Looping." + name + "\" loop=\"false\"/>";
}

INSTANTIATE_TEST_SUITE_P(
    Sounds, ToastSoundTest,
    testing::Values(SoundCase{std::nullopt, SILENT}, SoundCase{"Default", ""}, SoundCase{"IM", named("IM")},
                    SoundCase{"Mail", named("Mail")}, SoundCase{"Reminder", named("Reminder")},
                    SoundCase{"SMS", named("SMS")}, SoundCase{"Alarm", looping("Alarm")},
                    SoundCase{"Alarm2", looping("Alarm2")}, SoundCase{"Alarm9", looping("Alarm9")},
                    SoundCase{"Alarm10", looping("Alarm10")}, SoundCase{"Call", looping("Call")},
                    SoundCase{"Call2", looping("Call2")}, SoundCase{"Call10", looping("Call10")},
                    // Exact names only: letter case, near misses and numbers out of range are silent.
                    SoundCase{"mail", SILENT}, SoundCase{"default", SILENT}, SoundCase{"MAIL", SILENT},
                    SoundCase{"Alarm1", SILENT}, SoundCase{"Alarm11", SILENT}, SoundCase{"Alarm02", SILENT},
                    SoundCase{"Call0", SILENT}, SoundCase{"Call100", SILENT}, SoundCase{"Looping.Alarm", SILENT},
                    SoundCase{"", SILENT}, SoundCase{"Mail ", SILENT}),
    [](const testing::TestParamInfo<SoundCase>& info) {
      // GoogleTest wants names that are unique, not empty, and made of letters, digits and
      // underscores. The index keeps the empty sound valid, as "22_", and "Looping.Alarm" becomes
      // "21_Looping_Alarm".
      std::string name = std::to_string(info.index) + "_";
      // The cast is needed because isalnum is undefined for negative values, which a plain char
      // can hold.
      for (char c : info.param.sound.value_or("missing")) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(ToastDocumentTest, TemplateDependsOnTheSystemMajorVersion) {
  // The pairs sit on both sides of the limit: 6 still gets the older template and 7 the generic
  // one. Version 0 falls on the older side.
  for (auto [major, name] : {std::pair{0u, "ToastText04"}, std::pair{6u, "ToastText04"}, std::pair{7u, "ToastGeneric"},
                             std::pair{10u, "ToastGeneric"}}) {
    auto xml = toast_document("T", "B", toast_sound("Default"), major);
    EXPECT_NE(xml.find(std::string("<binding template=\"") + name + "\">"), std::string::npos) << major;
  }
}

TEST(ToastDocumentTest, TextIsEscapedSoTagsShowLiterally) {
  auto xml = toast_document("<b>Hi</b> & \"you\"", "it's <script>", toast_sound("Default"), 10);
  // The ampersand has to be escaped once only. Were it replaced after the angle brackets, "&lt;"
  // would turn into "&amp;lt;" and this would fail.
  EXPECT_NE(xml.find("<text id=\"1\">&lt;b&gt;Hi&lt;/b&gt; &amp; &quot;you&quot;</text>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<text id=\"3\">it&apos;s &lt;script&gt;</text>"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("<b>"), std::string::npos);
}

TEST(ToastDocumentTest, EmptyTextsStillGiveThreeLines) {
  EXPECT_EQ(toast_document("", "", toast_sound(std::nullopt), 10),
            "<toast duration=\"short\"><visual><binding template=\"ToastGeneric\">"
            "<text id=\"1\"></text><text id=\"2\"></text><text id=\"3\"></text></binding></visual>"
            "<audio silent=\"true\"/></toast>");
}

TEST(FreedesktopSoundTest, SameKindOfSoundOrSilence) {
  EXPECT_EQ(freedesktop_sound_name(toast_sound(std::nullopt)), std::nullopt);
  // "Default" gives no name here, just like silence, although the two differ in the toast
  // document.
  EXPECT_EQ(freedesktop_sound_name(toast_sound("Default")), std::nullopt);
  EXPECT_EQ(freedesktop_sound_name(toast_sound("Mail")), "message-new-email");
  EXPECT_EQ(freedesktop_sound_name(toast_sound("SMS")), "message-new-instant");
  // Numbered variants share the name of their kind, so Call7 gives the general call sound.
  EXPECT_EQ(freedesktop_sound_name(toast_sound("Call7")), "phone-incoming-call");
  EXPECT_EQ(freedesktop_sound_name(toast_sound("Alarm")), "alarm-clock-elapsed");
}

struct IdentityCase {
  std::string path;
  bool development;
};

TEST(ToastIdentityTest, DevelopmentBuildsUseThePowerShellIdentity) {
  const IdentityCase cases[] = {
      {R"(C:\src\vorla\build\src\Debug\vorla-desktop.exe)", true},
      {R"(C:\src\vorla\build\src\Release\vorla-desktop.exe)", true},
      {R"(C:\src\vorla\target\release\vorla-desktop.exe)", true},
      {"C:/mixed\\separators/RELEASE/vorla-desktop.exe", true},
      {R"(C:\Users\ana\AppData\Local\Programs\Vorla\vorla-desktop.exe)", false},
      {R"(C:\Program Files\Vorla\vorla-desktop.exe)", false},
      // Only the folder that holds the executable counts.
      {R"(C:\release\Vorla\vorla-desktop.exe)", false},
      {R"(C:\debug-tools\vorla-desktop.exe)", false},
      {R"(C:\builds\vorla-desktop.exe)", false},
      // A folder a user may install into, whatever it is called.
      {"/work/main/build/vorla-desktop", false},
      {R"(D:\build-tools\vorla-desktop.exe)", false},
      {R"(D:\BUILD\vorla-desktop.exe)", false},
      {"vorla-desktop.exe", false},
      {"release", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The folder directly above the executable decides, whatever its letter case and with either
    // slash: "RELEASE/vorla-desktop.exe" counts. A bare "release" is a file name without a folder,
    // so it does not.
    EXPECT_EQ(is_development_build(c.path), c.development) << c.path;
    // The same path goes through both functions, so the identity cannot drift from the build
    // check.
    EXPECT_EQ(toast_app_id(c.path, "com.vorla.desktop"),
              c.development ? "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\WindowsPowerShell\\v1.0\\powershell.exe"
                            : "com.vorla.desktop")
        << c.path;
  }
}

}  // namespace
}  // namespace vorla::integrations
