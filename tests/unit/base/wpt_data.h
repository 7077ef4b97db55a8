// Loads the web-platform-tests JSON files that live beside the repository.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace vorla::url::testing {

// The files are written for JavaScript strings, where a lone surrogate is allowed; the URL API
// turns it into U+FFFD before parsing, so the same happens here before the JSON parser sees it.
inline std::string replace_lone_surrogate_escapes(const std::string& text) {
  auto surrogate_at = [&](size_t i, char lo, char hi) {
    if (i + 6 > text.size() || text[i] != '\\' || (text[i + 1] != 'u')) return false;
    const char a = static_cast<char>(text[i + 2] | 0x20), b = static_cast<char>(text[i + 3] | 0x20);
    return a == 'd' && b >= lo && b <= hi;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != 'u') {  // any other escape
      out.append(text, i, 2);
      i += 2;
    } else if (surrogate_at(i, '8', 'b') && surrogate_at(i + 6, 'c', 'f')) {
      out.append(text, i, 12);
      i += 12;
    } else if (surrogate_at(i, '8', 'f')) {
      out.append("\\uFFFD");
      i += 6;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

inline nlohmann::json load_wpt(const std::string& name) {
  std::ifstream file(std::string(VORLA_TESTDATA_DIR) + "/wpt/" + name, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogate_escapes(text.str()));
}

}  // namespace vorla::url::testing
