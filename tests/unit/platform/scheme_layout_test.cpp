// What scheme registration writes: the registry layout, canonical paths without the "\\?\" prefix,
// the desktop entry's Exec line and the edits to mimeapps.list.
#include <gtest/gtest.h>

#include "platform/scheme_layout.h"

namespace vorla::platform::scheme {
namespace {

TEST(RegistryLayout, ValuesInWritingOrder) {
  // The checks go by position, so the order is part of the contract: the scheme key's own two
  // values, then the icon, then the command.
  auto values = registry_layout("vorla", "com.vorla.desktop", R"(C:\Program Files\Vorla\vorla.exe)");
  ASSERT_EQ(values.size(), 4u);
  const std::string key = R"(Software\Classes\vorla)";
  EXPECT_EQ(values[0].key, key);
  // An empty name stands for the key's default value.
  EXPECT_EQ(values[0].name, "");
  EXPECT_EQ(values[0].data, "URL:com.vorla.desktop protocol");
  EXPECT_EQ(values[1].key, key);
  // Windows recognises a URL scheme by the presence of this value, so it has to be written
  // although its data is empty.
  EXPECT_EQ(values[1].name, "URL Protocol");
  EXPECT_EQ(values[1].data, "");
  EXPECT_EQ(values[2].key, key + R"(\DefaultIcon)");
  // The suffix ",0" selects the first icon in the executable; the path takes no quotes here.
  EXPECT_EQ(values[2].data, R"(C:\Program Files\Vorla\vorla.exe,0)");
  EXPECT_EQ(values[3].key, key + R"(\shell\open\command)");
  EXPECT_EQ(values[3].name, "");
  // Without quotes the command would be split at the blank in "Program Files". The shell puts the
  // URL in place of %1, quoted so that it stays one argument.
  EXPECT_EQ(values[3].data, R"("C:\Program Files\Vorla\vorla.exe" "%1")");
}

// The prefix switches off Windows' path normalisation. It may go only if normalising would leave
// the rest as it is; otherwise the input comes back untouched, prefix included.
TEST(ExtendedPrefix, DroppedOnlyWhereThePlainPathMeansTheSame) {
  struct Case {
    std::string in, out;
  };
  // With "C:\" in front this makes 303 units, well over the limit.
  const std::string long_name(300, 'a');
  // A device name counts in a folder's place and with an extension, as in nul.txt, but CONSOLE and
  // commander merely begin like one and are ordinary names. Dot segments, doubled separators and
  // forward slashes stay prefixed because normalisation would rewrite them.
  const Case cases[] = {
      {R"(\\?\C:\Program Files\Vorla\vorla.exe)", R"(C:\Program Files\Vorla\vorla.exe)"},
      {R"(\\?\d:\x.exe)", R"(d:\x.exe)"},
      {R"(C:\already\plain.exe)", R"(C:\already\plain.exe)"},
      {R"(\\?\UNC\server\share\vorla.exe)", R"(\\?\UNC\server\share\vorla.exe)"},  // not a drive path
      {R"(\\?\C:\dir\CON\vorla.exe)", R"(\\?\C:\dir\CON\vorla.exe)"},              // device name
      {R"(\\?\C:\dir\nul.txt\vorla.exe)", R"(\\?\C:\dir\nul.txt\vorla.exe)"},
      {R"(\\?\C:\dir\COM1\vorla.exe)", R"(\\?\C:\dir\COM1\vorla.exe)"},
      {R"(\\?\C:\dir.\vorla.exe)", R"(\\?\C:\dir.\vorla.exe)"},  // trailing dot would be stripped
      {R"(\\?\C:\dir \vorla.exe)", R"(\\?\C:\dir \vorla.exe)"},  // trailing blank likewise
      {R"(\\?\C:\a\..\vorla.exe)", R"(\\?\C:\a\..\vorla.exe)"},
      {R"(\\?\C:\a\\vorla.exe)", R"(\\?\C:\a\\vorla.exe)"},
      {R"(\\?\C:\a/b\vorla.exe)", R"(\\?\C:\a/b\vorla.exe)"},
      {R"(\\?\C:\a?b\vorla.exe)", R"(\\?\C:\a?b\vorla.exe)"},
      {"\\\\?\\C:\\" + long_name, "\\\\?\\C:\\" + long_name},  // longer than MAX_PATH
      {R"(\\?\C:\CONSOLE\commander\vorla.exe)", R"(C:\CONSOLE\commander\vorla.exe)"},
      {"\\\\?\\C:\\Bj\xC3\xB6rk\\vorla.exe", "C:\\Bj\xC3\xB6rk\\vorla.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_extended_prefix(c.in), c.out) << c.in;
  // 259 UTF-16 units is the longest plain path; a character outside the BMP counts twice.
  std::string at_limit = "\\\\?\\C:\\" + std::string(256, 'b');
  // "C:\" and 256 letters make exactly 259 units; substr(4) cuts off just the four characters of
  // the prefix.
  EXPECT_EQ(without_extended_prefix(at_limit), at_limit.substr(4));
  // 3 + 255 + 2 = 260 units, one too many. Counting characters would give 259 and let the path
  // through.
  std::string over_by_surrogates = "\\\\?\\C:\\" + std::string(255, 'b') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(without_extended_prefix(over_by_surrogates), over_by_surrogates);
}

TEST(DesktopEntry, ExecQuotesAndEscapesThePath) {
  // The path is quoted even when nothing in it needs it, while %u stays outside the quotes, where
  // field codes are expanded.
  EXPECT_EQ(exec_line("/opt/vorla/vorla-desktop"), R"("/opt/vorla/vorla-desktop" %u)");
  // Inside quotes: \ " ` $ take a backslash, % doubles; then the value escape doubles each \.
  EXPECT_EQ(exec_line(R"(/home/a b/$x`y"z\w%v)"), R"(env "/home/a b/\\$x\\`y\\"z\\\\w%%v" %u)");
  // GIO looks for the program before it undoes "%%": such a path is started through env.
  EXPECT_EQ(exec_line("/opt/100%/vorla"), R"(env "/opt/100%%/vorla" %u)");
  auto entry = desktop_entry("Vorla", "com.vorla.desktop", "vorla", "/opt/vorla/vorla-desktop");
  EXPECT_EQ(entry_value(entry, "Desktop Entry", "Exec"), R"("/opt/vorla/vorla-desktop" %u)");
  // The value is a list, so even a single type ends with a semicolon.
  EXPECT_EQ(entry_value(entry, "Desktop Entry", "MimeType"), "x-scheme-handler/vorla;");
  EXPECT_EQ(entry_value(entry, "Desktop Entry", "Type"), "Application");
  // The scheme is part of the file name, so two schemes of one application get separate entries.
  EXPECT_EQ(desktop_id("com.vorla.desktop", "vorla"), "com.vorla.desktop-vorla.desktop");
}

TEST(DesktopEntry, OnlyAUtf8PathCanBeNamed) {
  struct Case {
    std::string path;
    std::optional<std::string> problem;
  };
  const std::string prefix = "the program's path is not valid UTF-8, which desktop entries require: ";
  // A backslash in the path is itself written as \x5C. Otherwise the folder "\xFF\x", one bad byte
  // and then a real backslash and x, could be mistaken for two escaped bytes.
  const Case cases[] = {
      {"/opt/vorla/vorla-desktop", std::nullopt},
      {"/home/bj\xC3\xB6rk/vorla-desktop", std::nullopt},
      {"/tmp/\xFF\\x/vorla-desktop", prefix + "/tmp/\\xFF\\x5Cx/vorla-desktop"},
      {"/tmp/cut\xC3", prefix + "/tmp/cut\\xC3"},
      {"/tmp/\xED\xA0\x80", prefix + "/tmp/\\xED\\xA0\\x80"},  // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(unusable_in_desktop_entry(c.path), c.problem) << c.path;
}

TEST(MimeApps, SettingTheDefaultKeepsEveryOtherLine) {
  const std::string mime = "x-scheme-handler/vorla", id = "com.vorla.desktop-vorla.desktop";
  struct Case {
    const char* name;
    std::string in, out;
  };
  // A missing line goes after the last entry of its group and before the blank line that separates
  // the next one. A missing group is appended after a blank line, except in an empty file. Of
  // repeated lines the first is replaced and the others go. Added lines take over the file's own
  // line ending.
  const Case cases[] = {
      {"empty file", "", "[Default Applications]\nx-scheme-handler/vorla=com.vorla.desktop-vorla.desktop;\n"},
      {"other groups only", "# mine\n[Added Associations]\ntext/plain=gedit.desktop;\n",
       "# mine\n[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/vorla=com.vorla.desktop-vorla.desktop;\n"},
      {"group without our line, then another group",
       "[Default Applications]\ntext/html=firefox.desktop;\n\n[Added Associations]\nx=y;\n",
       "[Default Applications]\ntext/html=firefox.desktop;\nx-scheme-handler/vorla=com.vorla.desktop-vorla.desktop;\n"
       "\n[Added Associations]\nx=y;\n"},
      {"another handler is replaced in place",
       "[Default Applications]\nx-scheme-handler/vorla=other.desktop;\ntext/html=firefox.desktop;\n",
       "[Default Applications]\nx-scheme-handler/vorla=com.vorla.desktop-vorla.desktop;\ntext/html=firefox.desktop;\n"},
      {"spaces around = and a repeated line",
       "[Default Applications]\nx-scheme-handler/vorla = other.desktop;\nx-scheme-handler/vorla=old.desktop\n",
       "[Default Applications]\nx-scheme-handler/vorla=com.vorla.desktop-vorla.desktop;\n"},
      {"the same line in another group is not ours", "[Added Associations]\nx-scheme-handler/vorla=other.desktop;\n",
       "[Added Associations]\nx-scheme-handler/vorla=other.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/vorla=com.vorla.desktop-vorla.desktop;\n"},
      {"CRLF file", "[Default Applications]\r\ntext/html=f.desktop;\r\n",
       "[Default Applications]\r\ntext/html=f.desktop;\r\nx-scheme-handler/vorla=com.vorla.desktop-vorla.desktop;\r\n"},
      {"a last line cut after its carriage return", "[Default Applications]\r\ntext/html=f.desktop;\r",
       "[Default Applications]\r\ntext/html=f.desktop;\r\nx-scheme-handler/vorla=com.vorla.desktop-vorla.desktop;\r\n"},
      {"a header with stray carriage returns at the very end",
       "[Default Applications]\ntext/html=f.desktop;\n[Added Associations]\r\r",
       "[Default Applications]\ntext/html=f.desktop;\nx-scheme-handler/vorla=com.vorla.desktop-vorla.desktop;\n"
       "[Added Associations]\r\n"},
      {"already so: unchanged, even without a final newline",
       "[Default Applications]\nx-scheme-handler/vorla=com.vorla.desktop-vorla.desktop;",
       "[Default Applications]\nx-scheme-handler/vorla=com.vorla.desktop-vorla.desktop;"},
  };
  for (const auto& c : cases) {
    auto out = with_default_handler(c.in, mime, id);
    EXPECT_EQ(out, c.out) << c.name;
    // Reading the result back ties the writer to the reader: our id has to be the sole handler,
    // whatever was listed before.
    EXPECT_EQ(default_handlers(out, mime), std::vector<std::string>{id}) << c.name;
    EXPECT_EQ(with_default_handler(out, mime, id), out) << c.name << ": a second pass changes nothing";
  }
}

TEST(MimeApps, RemovingTakesOutOnlyOurId) {
  const std::string mime = "x-scheme-handler/vorla", id = "ours.desktop";
  // Ours was the only id, so the whole line goes, while the group's header stays.
  EXPECT_EQ(
      without_default_handler("[Default Applications]\nx-scheme-handler/vorla=ours.desktop;\ntext/html=f;\n", mime, id),
      "[Default Applications]\ntext/html=f;\n");
  // With another id beside ours the line stays and keeps the other.
  EXPECT_EQ(
      without_default_handler("[Default Applications]\nx-scheme-handler/vorla=ours.desktop;other.desktop;\n", mime, id),
      "[Default Applications]\nx-scheme-handler/vorla=other.desktop;\n");
  const std::string theirs = "[Default Applications]\nx-scheme-handler/vorla=other.desktop;\n";
  EXPECT_EQ(without_default_handler(theirs, mime, id), theirs);
  // The reader trims blanks around each id and skips the empty items that doubled or final
  // semicolons leave.
  EXPECT_EQ(default_handlers("[Default Applications]\nx-scheme-handler/vorla= a.desktop ;b.desktop;;\n", mime),
            (std::vector<std::string>{"a.desktop", "b.desktop"}));
}

}  // namespace
}  // namespace vorla::platform::scheme
