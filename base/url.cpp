// The URL parser: the URL Standard's basic URL parser as a state machine that writes the
// serialization as it goes, so each parse makes one string and a few offsets.
#include "base/url.h"

#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/url_internal.h"

namespace vorla::url {

std::string_view message(ParseError e) {
  switch (e) {
    case ParseError::relative_url_without_base:
      return "relative URL without a base";
    case ParseError::empty_host:
      return "empty host";
    case ParseError::invalid_port:
      return "invalid port number";
    case ParseError::invalid_ipv4_address:
      return "invalid IPv4 address";
    case ParseError::invalid_ipv6_address:
      return "invalid IPv6 address";
    case ParseError::invalid_domain_character:
      return "invalid domain character";
    case ParseError::invalid_international_domain_name:
      return "invalid international domain name";
    case ParseError::too_long:
      return "URLs more than 4 GB are not supported";
    case ParseError::relative_url_with_opaque_base:
      return "relative URL with a cannot-be-a-base base";
  }
  return "invalid URL";
}

namespace {

constexpr size_t NPOS = std::string::npos;
constexpr size_t MAX_URL_LENGTH = UINT32_MAX;  // offsets are 32-bit

enum class SchemeType : uint8_t { not_special, http, https, ws, wss, ftp, file };

// Compares exact lower-case text, so callers must lower the scheme first, as scheme_state does.
// The switch on length leaves at most two comparisons.
SchemeType scheme_type(std::string_view s) {
  switch (s.size()) {
    case 2:
      if (s == "ws") return SchemeType::ws;
      break;
    case 3:
      if (s == "wss") return SchemeType::wss;
      if (s == "ftp") return SchemeType::ftp;
      break;
    case 4:
      if (s == "http") return SchemeType::http;
      if (s == "file") return SchemeType::file;
      break;
    case 5:
      if (s == "https") return SchemeType::https;
      break;
  }
  return SchemeType::not_special;
}

// -1 equals no parsed port, so port_state keeps whatever port is written for a scheme without a
// default.
int default_port(SchemeType t) {
  switch (t) {
    case SchemeType::http:
    case SchemeType::ws:
      return 80;
    case SchemeType::https:
    case SchemeType::wss:
      return 443;
    case SchemeType::ftp:
      return 21;
    default:
      return -1;
  }
}

// Setting bit 0x20 folds upper case onto lower case. It is also given the end marker -1 cast to
// char, which falls outside the range and so is no letter.
constexpr bool is_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What the authority and host scans look for, one table lookup per character.
constexpr uint8_t ENDS_AUTHORITY = 1;  // "/", "?", "#"
constexpr uint8_t BACKSLASH = 2;       // ends it too in a special URL
constexpr uint8_t AT_SIGN = 4;
constexpr uint8_t COLON = 8;
constexpr uint8_t BRACKET = 16;  // "[" or "]"
// Each class is its own bit, so one scan can test a character against several classes with a
// single mask.
constexpr auto AUTHORITY_CLASS = [] {
  std::array<uint8_t, 256> table{};
  table['/'] = table['?'] = table['#'] = ENDS_AUTHORITY;
  table['\\'] = BACKSLASH;
  table['@'] = AT_SIGN;
  table[':'] = COLON;
  table['['] = table[']'] = BRACKET;
  return table;
}();
constexpr uint8_t authority_end(bool special) { return special ? ENDS_AUTHORITY | BACKSLASH : ENDS_AUTHORITY; }

// Accepts "C|" as well as "C:". The normalized check below takes only the colon form, which is
// what path_state leaves in a finished file URL.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
// The letter must stand alone as a segment: "C:" and "C:/x" qualify, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot_segment(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}
// Each dot may be written "." or "%2e" in either case, so only lengths 2, 4 and 6 can match: "..",
// ".%2e", "%2e%2e". The final test on i refuses leftovers such as "..ab".
bool is_double_dot_segment(std::string_view s) {
  auto dot_at = [&](size_t& i) {
    if (i < s.size() && s[i] == '.') {
      i += 1;
      return true;
    }
    if (i + 2 < s.size() && s[i] == '%' && s[i + 1] == '2' && (s[i + 2] | 0x20) == 'e') {
      i += 3;
      return true;
    }
    return false;
  };
  if (s.size() != 2 && s.size() != 4 && s.size() != 6) return false;
  size_t i = 0;
  return dot_at(i) && dot_at(i) && i == s.size();
}

}  // namespace

// Holds the state of one parse. The state functions read in_ from p_, append to out_ and record
// offsets, which are positions in out_ and not in the input. run drives them and then moves out_
// into the Url, so a Parser serves one run. in_ may view cleaned_, so copying or moving a Parser
// would leave it pointing at the wrong string.
class Parser {
 public:
  Parser(std::string_view input, const Url* base) : base_(base) {
    size_t b = 0, e = input.size();
    while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
    // Spaces and control characters are trimmed from both ends only; those inside the text are
    // left to the encoding of each part.
    in_ = input.substr(b, e - b);
    // A plain loop: find_first_of would call memchr once per character.
    bool has_tab_or_newline = false;
    for (char ch : in_) has_tab_or_newline |= (ch == '\t') | (ch == '\n') | (ch == '\r');
    // The input is copied only when something must be dropped. After that in_ views cleaned_,
    // which must not change for the rest of the parse.
    if (has_tab_or_newline) {
      cleaned_.reserve(in_.size());
      for (char c : in_)
        if (c != '\t' && c != '\n' && c != '\r') cleaned_.push_back(c);
      in_ = cleaned_;
    }
  }

  std::expected<Url, ParseError> run(size_t max_length);

 private:
  enum class State : uint8_t {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
    done,
  };

  // The end of input is -1, distinct from a zero byte. The cast to unsigned char keeps bytes from
  // 0x80 up from turning negative and passing for the end.
  int c() const { return p_ < in_.size() ? static_cast<unsigned char>(in_[p_]) : -1; }
  int at(size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : -1; }
  // Depends on special_, so the scheme must be set before this is asked.
  bool is_slash(int ch) const { return ch == '/' || (special_ && ch == '\\'); }
  bool file() const { return type_ == SchemeType::file; }

  // type_ and special_ must change together: default ports and file rules follow the first,
  // backslashes and query encoding the second.
  void set_scheme(std::string_view lower_scheme) {
    type_ = scheme_type(lower_scheme);
    special_ = type_ != SchemeType::not_special;
  }
  void copy_base_scheme();
  void copy_base_authority();
  void copy_base_path();
  void copy_base_query();
  void start_host_section();
  void shorten_path();
  // The offset is that of the "?" itself, taken before it is written, so an empty query is still
  // recorded as present. start_fragment does the same for "#".
  void start_query() {
    query_start_ = out_.size();
    out_.push_back('?');
  }
  void start_fragment() {
    fragment_start_ = out_.size();
    out_.push_back('#');
  }
  std::expected<void, ParseError> write_host(std::string_view buffer);

  std::expected<State, ParseError> step(State state);
  // The states of https://url.spec.whatwg.org/#concept-basic-url-parser, each named after its
  // section; the simple states (scheme start, no scheme, the slash states, fragment) are inline in
  // step().
  State scheme_state();  // #scheme-state
  // Returns nothing when the input has a path of its own, which the caller must then merge with
  // the base's path.
  std::optional<State> after_base_path();
  State relative_state();                              // #relative-state
  std::expected<State, ParseError> authority_state();  // #authority-state
  std::expected<State, ParseError> host_state();       // #host-state
  std::expected<State, ParseError> port_state();       // #port-state
  State file_state();                                  // #file-state
  State file_slash_state();                            // #file-slash-state
  std::expected<State, ParseError> file_host_state();  // #file-host-state
  State path_start_state();                            // #path-start-state
  State path_state();                                  // #path-state
  State opaque_path_state();                           // #cannot-be-a-base-url-path-state
  State query_state();                                 // #query-state

  std::string_view in_;
  std::string cleaned_;
  size_t p_ = 0;
  // Not owned and may be null; it has to outlive the parse.
  const Url* base_;

  std::string out_;
  size_t scheme_end_ = 0, user_start_ = 0, user_end_ = 0, pass_end_ = 0, host_start_ = 0, host_end_ = 0;
  size_t path_start_ = 0, query_start_ = NPOS, fragment_start_ = NPOS;
  // -1 when no port is given or it is the scheme's default.
  int port_ = -1;
  SchemeType type_ = SchemeType::not_special;
  bool special_ = false;
  bool opaque_path_ = false;
  HostKind host_kind_ = HostKind::none;
  // Set when the file host state hands a drive letter to the path state as its first segment.
  bool segment_open_ = false;
};

// Takes the colon as well, so out_ is ready for "//" or a path.
void Parser::copy_base_scheme() {
  out_.assign(base_->href_, 0, base_->scheme_end_ + 1);
  scheme_end_ = base_->scheme_end_;
  set_scheme(base_->scheme());
}

// The base's scheme, credentials, host and port.
void Parser::copy_base_authority() {
  // assign replaces what out_ held, so a scheme copied earlier is not doubled. The base's offsets
  // stay valid because its text is copied from position 0.
  const Url& b = *base_;
  const size_t end = b.has_host() ? b.path_start_ : b.scheme_end_ + 1;  // leaves out a "/." prefix
  out_.assign(b.href_, 0, end);
  scheme_end_ = b.scheme_end_;
  set_scheme(b.scheme());
  user_start_ = b.user_start_;
  user_end_ = b.user_end_;
  pass_end_ = b.pass_end_;
  host_start_ = b.host_start_;
  host_end_ = b.host_end_;
  host_kind_ = b.host_kind_;
  port_ = b.has_port_ ? b.port_ : -1;
  path_start_ = out_.size();
}

// Starts at path_start_, so a "/." prefix in the base is left behind; run adds a new one if the
// result needs it.
void Parser::copy_base_path() { out_.append(base_->href_, base_->path_start_, base_->path_end() - base_->path_start_); }

// Copies the base's "?" along with its text but stops before its fragment, which a relative URL
// does not inherit.
void Parser::copy_base_query() {
  if (base_->query_start_ == Url::NONE) return;
  const size_t end = base_->fragment_start_ == Url::NONE ? base_->href_.size() : base_->fragment_start_;
  query_start_ = out_.size();
  out_.append(base_->href_, base_->query_start_, end - base_->query_start_);
}

// Writes "//" after the scheme; the host is empty until one is written.
void Parser::start_host_section() {
  // Cuts out_ back to the scheme and its colon first, so whatever was written after them is lost.
  out_.resize(scheme_end_ + 1);
  out_.append("//");
  user_start_ = user_end_ = pass_end_ = host_start_ = host_end_ = out_.size();
  host_kind_ = HostKind::empty;
}

// Removes the last segment together with its slash: "/a/b" becomes "/a", ready for path_state to
// write the next "/". In a file URL a path that is just "/C:" stays, so ".." cannot climb above
// the drive.
void Parser::shorten_path() {
  const std::string_view path(out_.data() + path_start_, out_.size() - path_start_);
  if (path.empty()) return;
  const size_t last = path.rfind('/');
  if (file() && last == 0 && is_normalized_windows_drive_letter(path.substr(1))) return;
  out_.resize(path_start_ + last);
}

std::expected<void, ParseError> Parser::write_host(std::string_view buffer) {
  // The host is written directly into out_ behind any credentials, so host_end_ can be read only
  // after parse_host has succeeded.
  out_.resize(host_start_);
  auto kind = detail::parse_host(buffer, special_, out_);
  if (!kind) return std::unexpected(kind.error());
  host_kind_ = *kind;
  host_end_ = out_.size();
  return {};
}

// Looks ahead for the colon before writing anything. Without one, as in "foo/bar", the text has no
// scheme and reading restarts at 0 with out_ still empty.
Parser::State Parser::scheme_state() {
  size_t q = p_;
  while (q < in_.size()) {
    const char ch = in_[q];
    if (!(is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.')) break;
    ++q;
  }
  if (at(q) != ':') {
    p_ = 0;
    return State::no_scheme;
  }
  out_.resize(q + 1);
  for (size_t i = 0; i < q; ++i) {
    const char ch = in_[i];
    out_[i] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch | 0x20) : ch;
  }
  out_[q] = ':';
  scheme_end_ = q;
  set_scheme(std::string_view(out_.data(), q));
  p_ = q + 1;
  // Must come before the special_ test, because file is special too but has its own states.
  if (file()) return State::file;
  if (special_) {
    // With a base of the same scheme, "http:x" is read as relative to it; with another scheme or
    // no base, x becomes the host.
    if (base_ && base_->scheme() == std::string_view(out_.data(), q)) return State::special_relative_or_authority;
    return State::special_authority_slashes;
  }
  if (c() == '/') {
    ++p_;
    return State::path_or_authority;
  }
  // An opaque path has no credentials or host, so those offsets all collapse onto the path's start
  // and their getters give empty text.
  user_start_ = user_end_ = pass_end_ = host_start_ = host_end_ = path_start_ = out_.size();
  return State::opaque_path;
}

// The relative and file states, once the base's authority and path are copied: a query, a
// fragment or the end of input keeps the base's path; anything else is a path relative to it.
std::optional<Parser::State> Parser::after_base_path() {
  switch (c()) {
    case '?':
      ++p_;
      start_query();
      return State::query;
    case '#':
      ++p_;
      copy_base_query();
      start_fragment();
      return State::fragment;
    case -1:
      copy_base_query();
      return State::done;
    default:
      return std::nullopt;
  }
}

Parser::State Parser::relative_state() {
  // Comes before the slash test, which needs special_ from the base's scheme.
  copy_base_scheme();
  if (is_slash(c())) {
    ++p_;
    return State::relative_slash;
  }
  copy_base_authority();
  copy_base_path();
  if (auto next = after_base_path()) return *next;
  shorten_path();
  return State::path;
}

std::expected<Parser::State, ParseError> Parser::authority_state() {
  start_host_section();
  size_t q = p_;
  size_t at_sign = NPOS;
  const uint8_t end = authority_end(special_);
  for (; q < in_.size(); ++q) {
    const uint8_t kind = AUTHORITY_CLASS[static_cast<unsigned char>(in_[q])];
    if (kind & end) break;
    if (kind & AT_SIGN) at_sign = q;
  }
  if (at_sign != NPOS) {
    if (at_sign + 1 == q) return std::unexpected(ParseError::empty_host);
    // Every "@" but the last belongs to the credentials; the userinfo set encodes them.
    const std::string_view credentials = in_.substr(p_, at_sign - p_);
    // Only the first colon separates the name from the password; later ones belong to the
    // password.
    const size_t colon = credentials.find(':');
    detail::append_percent_encoded(out_, credentials.substr(0, colon), detail::USERINFO);
    user_end_ = out_.size();
    // An empty password leaves no colon behind: "u:@h" is written "u@h", and pass_end_ equals
    // user_end_.
    if (colon != std::string_view::npos && colon + 1 < credentials.size()) {
      out_.push_back(':');
      detail::append_percent_encoded(out_, credentials.substr(colon + 1), detail::USERINFO);
    }
    pass_end_ = out_.size();
    if (pass_end_ > user_start_) out_.push_back('@');
    host_start_ = host_end_ = out_.size();
    p_ = at_sign + 1;
  }
  return State::host;
}

std::expected<Parser::State, ParseError> Parser::host_state() {
  size_t q = p_;
  bool inside_brackets = false;
  const uint8_t end = authority_end(special_);
  for (; q < in_.size(); ++q) {
    const uint8_t kind = AUTHORITY_CLASS[static_cast<unsigned char>(in_[q])];
    if (!(kind & (end | COLON | BRACKET))) continue;
    if (kind & end) break;
    if (kind & COLON) {
      // A colon inside brackets is part of an IPv6 address: "[::1]:80" ends its host at the colon
      // before 80.
      if (!inside_brackets) break;
    } else {
      inside_brackets = in_[q] == '[';
    }
  }
  const std::string_view buffer = in_.substr(p_, q - p_);
  const bool port_follows = at(q) == ':';
  if (buffer.empty() && (port_follows || special_)) return std::unexpected(ParseError::empty_host);
  if (auto r = write_host(buffer); !r) return std::unexpected(r.error());
  p_ = port_follows ? q + 1 : q;
  return port_follows ? State::port : State::path_start;
}

std::expected<Parser::State, ParseError> Parser::port_state() {
  size_t q = p_;
  uint32_t value = 0;
  for (; q < in_.size() && is_digit(in_[q]); ++q) {
    value = value * 10 + (in_[q] - '0');
    // Checking after each digit keeps value from overflowing: the most it can reach is 65535 * 10
    // + 9. Leading zeros do no harm, so "0080" is 80.
    if (value > 65535) return std::unexpected(ParseError::invalid_port);
  }
  const int ch = at(q);
  if (!(ch == -1 || ch == '/' || ch == '?' || ch == '#' || (special_ && ch == '\\')))
    return std::unexpected(ParseError::invalid_port);
  if (q > p_ && static_cast<int>(value) != default_port(type_)) {
    port_ = static_cast<int>(value);
    // Eight bytes hold the colon and at most five digits, so to_chars has room enough.
    char buf[8];
    buf[0] = ':';
    const auto r = std::to_chars(buf + 1, buf + sizeof buf, value);
    out_.append(buf, r.ptr - buf);
  }
  p_ = q;
  return State::path_start;
}

Parser::State Parser::file_state() {
  if (out_.empty()) {  // arrived without a scheme, against a file base
    out_ = "file:";
    scheme_end_ = 4;
    set_scheme("file");
  }
  start_host_section();
  // file is special, so a backslash counts as a slash here and in the next two states.
  if (c() == '/' || c() == '\\') {
    ++p_;
    return State::file_slash;
  }
  if (!base_ || base_->scheme() != "file") {
    path_start_ = out_.size();
    return State::path;
  }
  copy_base_authority();
  copy_base_path();
  if (auto next = after_base_path()) return *next;
  // A plain relative path replaces the base's last segment. One that begins with a drive letter,
  // such as "C:/x", is absolute, so the whole copied path is cleared in the branch below.
  if (!starts_with_windows_drive_letter(in_.substr(p_))) {
    shorten_path();
  } else {
    out_.resize(path_start_);
  }
  return State::path;
}

Parser::State Parser::file_slash_state() {
  if (c() == '/' || c() == '\\') {
    ++p_;
    return State::file_host;
  }
  if (!base_ || base_->scheme() != "file") {
    path_start_ = out_.size();
    return State::path;
  }
  copy_base_authority();
  const std::string_view base_path = base_->pathname();
  if (!base_path.empty() && !starts_with_windows_drive_letter(in_.substr(p_))) {
    // For "/C:/a" the next slash is at 3, so two characters are taken. With no further slash the
    // length is huge and substr clips it to the end.
    const std::string_view first = base_path.substr(1, base_path.find('/', 1) - 1);
    if (is_normalized_windows_drive_letter(first)) {
      out_.push_back('/');
      out_.append(first);
    }
  }
  return State::path;
}

std::expected<Parser::State, ParseError> Parser::file_host_state() {
  size_t q = p_;
  while (q < in_.size()) {
    const char ch = in_[q];
    if (ch == '/' || ch == '\\' || ch == '?' || ch == '#') break;
    ++q;
  }
  const std::string_view buffer = in_.substr(p_, q - p_);
  // Moved before the branches, so whichever state follows starts at the character that ended the
  // scan.
  p_ = q;
  if (is_windows_drive_letter(buffer)) {
    // Not a host: the drive letter is the path's first segment.
    path_start_ = out_.size();
    out_.push_back('/');
    out_.append(buffer);
    // The "/" and the letter are already in out_, so path_state must continue this segment instead
    // of starting another. It also turns "C|" into "C:".
    segment_open_ = true;
    return State::path;
  }
  if (!buffer.empty()) {
    if (auto r = write_host(buffer); !r) return std::unexpected(r.error());
    if (std::string_view(out_.data() + host_start_, host_end_ - host_start_) == "localhost") {
      out_.resize(host_start_);
      host_end_ = host_start_;
      host_kind_ = HostKind::empty;
    }
  }
  return State::path_start;
}

Parser::State Parser::path_start_state() {
  // Taken after the host and any port are written, so that Url::host can reach from host_start_ to
  // here.
  path_start_ = out_.size();
  const int ch = c();
  if (special_) {
    if (ch == '/' || ch == '\\') ++p_;
    return State::path;
  }
  switch (ch) {
    case '?':
      ++p_;
      start_query();
      return State::query;
    case '#':
      ++p_;
      start_fragment();
      return State::fragment;
    case -1:
      return State::done;
    default:
      // The slash is consumed here because path_state writes one of its own before each segment.
      if (ch == '/') ++p_;
      return State::path;
  }
}

// Each segment is written as "/" and its encoded text, then dropped again if it is a dot segment.
Parser::State Parser::path_state() {
  for (;;) {
    // Position of the segment's leading "/"; its text starts one past it.
    size_t segment = out_.size();
    if (segment_open_) {
      segment = path_start_;
      segment_open_ = false;
    } else {
      out_.push_back('/');
    }
    size_t q = p_;
    while (q < in_.size()) {
      const char ch = in_[q];
      if (ch == '/' || ch == '?' || ch == '#' || (special_ && ch == '\\')) break;
      ++q;
    }
    detail::append_percent_encoded(out_, in_.substr(p_, q - p_), detail::PATH);
    p_ = q;
    const int ch = c();
    const bool slash = is_slash(ch);
    // A view into out_, valid only until out_ is resized, so each test below reads it before its
    // branch changes the string.
    const std::string_view text(out_.data() + segment + 1, out_.size() - segment - 1);
    if (is_double_dot_segment(text)) {
      // Drops the dots and then the segment before them: in "/a/b/../c" the path goes back to "/a"
      // and "/c" follows.
      out_.resize(segment);
      shorten_path();
      // As the last segment, ".." leaves a directory: "/a/b/.." ends as "/a/". When a slash
      // follows, the next round writes that "/" itself.
      if (!slash) out_.push_back('/');
    } else if (is_single_dot_segment(text)) {
      out_.resize(segment);
      if (!slash) out_.push_back('/');
    } else if (file() && segment == path_start_ && is_windows_drive_letter(text)) {
      // Skips the "/" and the letter to reach the separator, so "/C|" becomes "/C:". Only the
      // first segment of a file path can be a drive.
      out_[segment + 2] = ':';
    }
    if (slash) {
      ++p_;
      // Another round runs even if the input ends after the slash, and writes an empty segment.
      // That is how "/a/" keeps its final "/".
      continue;
    }
    if (ch == '?') {
      ++p_;
      start_query();
      return State::query;
    }
    if (ch == '#') {
      ++p_;
      start_fragment();
      return State::fragment;
    }
    return State::done;
  }
}

Parser::State Parser::opaque_path_state() {
  // Tells run not to add the "/." prefix, and later parses that only a fragment can be resolved
  // against this URL. The text is not split into segments, so dots stay as written.
  opaque_path_ = true;
  size_t q = p_;
  while (q < in_.size() && in_[q] != '?' && in_[q] != '#') ++q;
  std::string_view text = in_.substr(p_, q - p_);
  // A space just before "?" or "#" is encoded so that removing the query or fragment later
  // cannot leave the path ending in a space.
  const bool encode_last_space = q < in_.size() && !text.empty() && text.back() == ' ';
  if (encode_last_space) text.remove_suffix(1);
  detail::append_percent_encoded(out_, text, detail::C0_CONTROL);
  if (encode_last_space) out_.append("%20");
  p_ = q;
  switch (c()) {
    case '?':
      ++p_;
      start_query();
      return State::query;
    case '#':
      ++p_;
      start_fragment();
      return State::fragment;
    default:
      return State::done;
  }
}

Parser::State Parser::query_state() {
  size_t q = in_.find('#', p_);
  if (q == std::string_view::npos) q = in_.size();
  // The "?" was already written by start_query. The scheme picks the encoding set, so set_query
  // must choose in the same way.
  detail::append_percent_encoded(out_, in_.substr(p_, q - p_), special_ ? detail::SPECIAL_QUERY : detail::QUERY);
  p_ = q;
  if (q == in_.size()) return State::done;
  ++p_;
  start_fragment();
  return State::fragment;
}

// One step of the machine: the current state reads what it needs and names the next state.
std::expected<Parser::State, ParseError> Parser::step(State state) {
  switch (state) {
    case State::scheme_start:
      // Empty input counts as having no scheme; against a base with a normal path it yields the
      // base without its fragment.
      return is_alpha(static_cast<char>(c())) ? State::scheme : State::no_scheme;
    case State::scheme:
      return scheme_state();
    case State::no_scheme:
      if (!base_) return std::unexpected(ParseError::relative_url_without_base);
      if (base_->has_opaque_path()) {
        // An opaque path has no segments to resolve against, so only a new fragment is accepted;
        // the base's text up to its own fragment is kept unchanged.
        if (c() != '#') return std::unexpected(ParseError::relative_url_with_opaque_base);
        const Url& b = *base_;
        out_.assign(b.href_, 0, b.fragment_start_ == Url::NONE ? b.href_.size() : b.fragment_start_);
        scheme_end_ = b.scheme_end_;
        set_scheme(b.scheme());
        // The base collapsed these offsets to one position when it was parsed, so one of them
        // stands for all.
        user_start_ = user_end_ = pass_end_ = host_start_ = host_end_ = b.host_start_;
        path_start_ = b.path_start_;
        query_start_ = b.query_start_ == Url::NONE ? NPOS : b.query_start_;
        opaque_path_ = true;
        ++p_;
        start_fragment();
        return State::fragment;
      }
      return base_->scheme() == "file" ? State::file : State::relative;
    case State::special_relative_or_authority:
      // Both slashes are needed to name a new host here. With an http base, "http:/x" stays
      // relative and keeps the base's host.
      if (c() == '/' && at(p_ + 1) == '/') {
        p_ += 2;
        return State::special_authority_ignore_slashes;
      }
      return State::relative;
    case State::path_or_authority:
      if (c() == '/') {
        ++p_;
        return State::authority;
      }
      // The slash already consumed belongs to the path, and path_state writes it again.
      path_start_ = out_.size();
      return State::path;
    case State::relative:
      return relative_state();
    case State::relative_slash:
      if (special_ && (c() == '/' || c() == '\\')) {
        ++p_;
        return State::special_authority_ignore_slashes;
      }
      if (c() == '/') {
        ++p_;
        return State::authority;
      }
      // A single slash keeps the base's authority and replaces its path entirely.
      copy_base_authority();
      return State::path;
    case State::special_authority_slashes:
      if (c() == '/' && at(p_ + 1) == '/') p_ += 2;
      return State::special_authority_ignore_slashes;
    case State::special_authority_ignore_slashes:
      while (c() == '/' || c() == '\\') ++p_;
      return State::authority;
    case State::authority:
      return authority_state();
    case State::host:
      return host_state();
    case State::port:
      return port_state();
    case State::file:
      return file_state();
    case State::file_slash:
      return file_slash_state();
    case State::file_host:
      return file_host_state();
    case State::path_start:
      return path_start_state();
    case State::path:
      return path_state();
    case State::opaque_path:
      return opaque_path_state();
    case State::query:
      return query_state();
    case State::fragment:
      // The fragment is the last part, so it takes the rest of the input, later "#" characters
      // included.
      detail::append_percent_encoded(out_, in_.substr(p_), detail::FRAGMENT);
      return State::done;
    case State::done:
      break;
  }
  return State::done;
}

std::expected<Url, ParseError> Parser::run(size_t max_length) {
  // Room for the input, the base and a few added characters saves most regrowth; encoding may
  // still make the text longer.
  out_.reserve(in_.size() + (base_ ? base_->href_.size() : 0) + 8);
  State state = State::scheme_start;
  while (state != State::done) {
    auto next = step(state);
    if (!next) return std::unexpected(next.error());
    state = *next;
  }

  // Without a host, a path starting with an empty segment would read back as a host: "/." keeps it a path.
  if (host_kind_ == HostKind::none && !opaque_path_ && out_.compare(path_start_, 2, "//") == 0) {
    out_.insert(path_start_, "/.");
    path_start_ += 2;
    if (query_start_ != NPOS) query_start_ += 2;
    if (fragment_start_ != NPOS) fragment_start_ += 2;
  }
  // Checked again on the result, because percent-encoding can make it longer than the input. It
  // also ensures that the 32-bit casts below lose nothing.
  if (out_.size() > max_length || out_.size() >= MAX_URL_LENGTH) return std::unexpected(ParseError::too_long);

  Url url;
  url.href_ = std::move(out_);
  url.scheme_end_ = static_cast<uint32_t>(scheme_end_);
  url.user_start_ = static_cast<uint32_t>(user_start_);
  url.user_end_ = static_cast<uint32_t>(user_end_);
  url.pass_end_ = static_cast<uint32_t>(pass_end_);
  url.host_start_ = static_cast<uint32_t>(host_start_);
  url.host_end_ = static_cast<uint32_t>(host_end_);
  url.path_start_ = static_cast<uint32_t>(path_start_);
  url.query_start_ = query_start_ == NPOS ? Url::NONE : static_cast<uint32_t>(query_start_);
  url.fragment_start_ = fragment_start_ == NPOS ? Url::NONE : static_cast<uint32_t>(fragment_start_);
  url.has_port_ = port_ >= 0;
  // has_port_ tells a missing port from a real port 0, since both are stored as 0.
  url.port_ = static_cast<uint16_t>(port_ >= 0 ? port_ : 0);
  url.special_ = special_;
  url.opaque_path_ = opaque_path_;
  url.host_kind_ = host_kind_;
  return url;
}

std::expected<Url, ParseError> detail::parse_with_limit(std::string_view input, const Url* base, size_t max_length) {
  // Refuses oversized input before the Parser scans or copies it.
  if (input.size() > max_length || input.size() >= MAX_URL_LENGTH) return std::unexpected(ParseError::too_long);
  return Parser(input, base).run(max_length);
}

std::expected<Url, ParseError> Url::parse(std::string_view input, const Url* base) {
  return detail::parse_with_limit(input, base, MAX_URL_LENGTH - 1);
}

// Getters.

uint32_t Url::path_end() const {
  // The query comes before the fragment in the text, so its start ends the path when both exist.
  if (query_start_ != NONE) return query_start_;
  if (fragment_start_ != NONE) return fragment_start_;
  return static_cast<uint32_t>(href_.size());
}

// This and the other getters that return a string_view point into href_, so their results end with
// the Url or with the next change to it.
std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end_); }
std::string_view Url::protocol() const { return std::string_view(href_).substr(0, scheme_end_ + 1); }
std::string_view Url::username() const { return std::string_view(href_).substr(user_start_, user_end_ - user_start_); }
std::string_view Url::password() const {
  // Without a password both offsets are equal. Otherwise the text starts one past user_end_, after
  // the colon.
  if (pass_end_ <= user_end_) return {};
  return std::string_view(href_).substr(user_end_ + 1, pass_end_ - user_end_ - 1);
}
std::string_view Url::host() const {
  if (!has_host()) return {};
  // Runs up to the path and so includes the port, which hostname leaves out.
  return std::string_view(href_).substr(host_start_, path_start_ - host_start_);
}
std::string_view Url::hostname() const { return std::string_view(href_).substr(host_start_, host_end_ - host_start_); }
std::optional<uint16_t> Url::port() const {
  if (!has_port_) return std::nullopt;
  return port_;
}
std::string_view Url::pathname() const { return std::string_view(href_).substr(path_start_, path_end() - path_start_); }
std::optional<std::string_view> Url::query() const {
  if (query_start_ == NONE) return std::nullopt;
  const uint32_t end = fragment_start_ == NONE ? static_cast<uint32_t>(href_.size()) : fragment_start_;
  return std::string_view(href_).substr(query_start_ + 1, end - query_start_ - 1);
}
std::optional<std::string_view> Url::fragment() const {
  if (fragment_start_ == NONE) return std::nullopt;
  return std::string_view(href_).substr(fragment_start_ + 1);
}
std::string_view Url::search() const {
  if (query_start_ == NONE) return {};
  const uint32_t end = fragment_start_ == NONE ? static_cast<uint32_t>(href_.size()) : fragment_start_;
  if (end - query_start_ == 1) return {};
  return std::string_view(href_).substr(query_start_, end - query_start_);
}
std::string_view Url::hash() const {
  if (fragment_start_ == NONE || fragment_start_ + 1 == href_.size()) return {};
  return std::string_view(href_).substr(fragment_start_);
}

Origin Url::origin() const {
  const std::string_view s = scheme();
  if (s == "blob") {
    // The origin of the URL inside, when that is a web URL.
    auto inner = Url::parse(pathname());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return Origin{};
  }
  const SchemeType t = scheme_type(s);
  if (t == SchemeType::not_special || t == SchemeType::file) return Origin{};
  return Origin{.opaque = false, .scheme = std::string(s), .host = std::string(hostname()), .port = port()};
}

std::string Origin::serialize() const {
  if (opaque) return "null";
  std::string out;
  // Nine is "://" plus a colon and five port digits.
  out.reserve(scheme.size() + host.size() + 9);
  out.append(scheme).append("://").append(host);
  if (port) out.append(":").append(std::to_string(*port));
  return out;
}

void Url::set_query(std::optional<std::string_view> already_encoded_query) {
  // Copied out first because the resize below cuts off everything after the path. The argument
  // must not be a view of this URL's own text, which is overwritten here.
  const std::string fragment = fragment_start_ == NONE ? std::string() : href_.substr(fragment_start_);
  // path_end reads query_start_, so this has to run before that offset is reset.
  href_.resize(path_end());
  query_start_ = NONE;
  // An empty value still writes a bare "?"; only nullopt removes the query altogether.
  if (already_encoded_query) {
    query_start_ = static_cast<uint32_t>(href_.size());
    href_.push_back('?');
    // Encoding is a no-op on encoded text, and keeps a stray "#" from ending the query.
    detail::append_percent_encoded(href_, *already_encoded_query, special_ ? detail::SPECIAL_QUERY : detail::QUERY);
  }
  if (fragment_start_ != NONE) {
    // The new query may differ in length, so the fragment's offset is taken again from the current
    // end.
    fragment_start_ = static_cast<uint32_t>(href_.size());
    href_.append(fragment);
  }
}

}  // namespace vorla::url
