/*
 * Percent-encodes and percent-decodes strings, and replaces ill-formed UTF-8. A table built at
 * compile time holds, for each byte, the bits of the encode sets it belongs to, so one encoder
 * serves them all by testing a mask. Both coders append to the caller's string and copy untouched
 * runs whole.
 */
#include <algorithm>
#include <array>

#include "base/url_internal.h"
#include "base/utf8.h"

namespace vorla::url::detail {
namespace {

constexpr bool in(char c, std::string_view chars) { return chars.find(c) != std::string_view::npos; }

constexpr std::array<uint8_t, 256> make_encode_table() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    uint8_t bits = 0;
    // Bytes from 0x80 up get this bit and, through the chain below, the bits of all the other
    // sets. The encoder therefore stops at them whichever set it is given.
    if (i < 0x20 || i > 0x7E) bits |= C0_CONTROL;
    if ((bits & C0_CONTROL) || in(c, " \"<>`")) bits |= FRAGMENT;
    if ((bits & C0_CONTROL) || in(c, " \"#<>")) bits |= QUERY;
    if ((bits & QUERY) || c == '\'') bits |= SPECIAL_QUERY;
    // Each set from here on includes the one before, so the order of these lines matters. PATH
    // builds on QUERY, not on FRAGMENT, and so names "`" again.
    if ((bits & QUERY) || in(c, "?^`{}")) bits |= PATH;
    if ((bits & PATH) || in(c, "/:;=@[\\]|")) bits |= USERINFO;
    if ((bits & USERINFO) || in(c, "$%&+,")) bits |= COMPONENT;
    if ((bits & COMPONENT) || in(c, "!'()~")) bits |= FORM_URLENCODED;
    t[i] = bits;
  }
  return t;
}

constexpr std::array<uint8_t, 256> ENCODE = make_encode_table();
constexpr char HEX[] = "0123456789ABCDEF";

void append_byte(std::string& out, uint8_t b) {
  const char e[3] = {'%', HEX[b >> 4], HEX[b & 15]};
  out.append(e, 3);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void append_percent_encoded(std::string& out, std::string_view s, uint8_t set) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* const e = p + s.size();
  while (p < e) {
    auto* run = p;
    while (p < e && !(ENCODE[*p] & set)) ++p;
    out.append(reinterpret_cast<const char*>(run), p - run);
    if (p == e) break;
    if (*p < 0x80) {
      append_byte(out, *p++);
      continue;
    }
    const int n = utf8_sequence_length(s, p - reinterpret_cast<const unsigned char*>(s.data()));
    // A negative n gives the number of ill-formed bytes: E2 82 followed by "a" yields -2 and one
    // replacement, and "a" is then read as normal text.
    if (n < 0) {
      out.append("%EF%BF%BD");
      p += -n;
    } else {
      for (int i = 0; i < n; ++i) append_byte(out, p[i]);
      p += n;
    }
  }
}

void append_percent_decoded(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t pct = s.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(s.substr(i));
      return;
    }
    out.append(s.substr(i, pct - i));
    int hi, lo;
    // The length test comes first, so a "%" near the end, as in "%4", is kept and nothing is read
    // past s.
    if (pct + 2 < s.size() && (hi = hex_value(s[pct + 1])) >= 0 && (lo = hex_value(s[pct + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i = pct + 3;
    } else {
      out.push_back('%');
      // Only the "%" is passed over, so "%%41" decodes to "%A".
      i = pct + 1;
    }
  }
}

std::string utf8_with_replacement(std::string&& s) {
  if (std::ranges::all_of(s, [](unsigned char c) { return c < 0x80; })) return std::move(s);
  return to_valid_utf8(s);
}

}  // namespace vorla::url::detail

namespace vorla::url {

std::string percent_decode(std::string_view text) {
  std::string out;
  detail::append_percent_decoded(out, text);
  return out;
}

}  // namespace vorla::url
