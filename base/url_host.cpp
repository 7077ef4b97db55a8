// Host parsing and serializing: domains (through IDNA), IPv4, IPv6 and opaque hosts.
#include <array>
#include <charconv>
#include <optional>

#include "base/idna.h"
#include "base/url_internal.h"

namespace vorla::url::detail {
namespace {

// Used as is for opaque hosts and as the base of the stricter domain set below. "%" is missing
// here, so percent sequences in an opaque host pass the check.
constexpr bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Runs on the domain after decoding, so a "%" found here is one that decoding left behind, as in
// "a%zz", or one it produced from "%25".
constexpr bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Setting bit 0x20 folds "A".."F" onto "a".."f", so one range test covers both cases.
// hex_digit_value relies on its argument having passed this test.
constexpr bool is_hex_digit(char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
constexpr int hex_digit_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Domain to ASCII lowercases an ASCII domain and does nothing else to it, not even checking
// its "xn--" labels; only a domain with other characters goes through IDNA.
bool is_ascii(std::string_view d) {
  // The loop variable is unsigned because plain char may be signed, and then bytes from 0x80 up
  // would compare as negative.
  for (unsigned char c : d)
    if (c >= 0x80) return false;
  return true;
}

// The IPv4 number parser: nullopt on failure; values beyond 32 bits saturate.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part fails, which rejects "1..2".
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] | 0x20) == 'x') {
    radix = 16;
    // Nothing has to follow the prefix: a bare "0x" leaves an empty string, skips the loop and
    // yields 0.
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    // The size test keeps a lone "0" decimal. "010" gives 8, and "08" fails because 8 is not below
    // the radix.
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (radix == 16 && is_hex_digit(c)) {
      digit = hex_digit_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // Clamping after each digit keeps the next multiplication far from 64-bit overflow, while 2^33
    // still exceeds the largest limit parse_ipv4 applies, 2^32.
    if (value > (uint64_t{1} << 33)) value = uint64_t{1} << 33;
  }
  return value;
}

// Decides from the last label alone whether parse_host must treat the domain as IPv4. "1.2.3.foo"
// stays a domain, whereas "foo.1" is committed to IPv4 and then fails there.
bool ends_in_a_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  const size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_digit(c);
  // Digits that are invalid as octal still count, so "a.09" becomes an IPv4 error and not a
  // domain.
  if (all_digits) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] | 0x20) == 'x') {
    for (char c : last.substr(2))
      if (!is_hex_digit(c)) return false;
    return true;
  }
  return false;
}

// Accepts one to four parts, each in its own radix; the last part fills all the bytes the earlier
// ones leave. "1.256" is 1 << 24 plus 256, that is 1.0.1.0.
std::optional<uint32_t> parse_ipv4(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::array<uint64_t, 4> numbers{};
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    // Tested before storing, so a fifth part fails instead of writing past the array.
    if (count == 4) return std::nullopt;
    const auto n = parse_ipv4_number(s.substr(start, dot - start));
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part has 5 - count bytes available: below 2^32 when alone, below 256 when it is the
  // fourth.
  if (numbers[count - 1] >= (uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  uint64_t ipv4 = numbers[count - 1];
  for (size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(ipv4);
}

void serialize_ipv4(uint32_t address, std::string& out) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned octet = (address >> shift) & 0xFF;
    if (octet >= 100) out.push_back(static_cast<char>('0' + octet / 100));
    if (octet >= 10) out.push_back(static_cast<char>('0' + octet / 10 % 10));
    out.push_back(static_cast<char>('0' + octet % 10));
    if (shift) out.push_back('.');
  }
}

using Ipv6 = std::array<uint16_t, 8>;

// Fills pieces from the left and records in compress the index just after the "::", then shifts
// the later pieces to the end. Takes the text without brackets.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  int piece_index = 0;
  int compress = -1;
  size_t p = 0;
  const size_t n = in.size();
  // Reading past the end gives -1, which no byte can equal because bytes are widened as unsigned.
  // That permits lookahead without separate bounds checks.
  auto c = [&](size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" uses up one piece index itself, so it stands for at least one zero piece.
    compress = ++piece_index;
  }
  while (c(p) != -1) {
    if (piece_index == 8) return std::nullopt;
    // The colon after a piece is consumed further down, so a colon seen here is the second of a
    // "::". Only one is allowed.
    if (c(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < n && is_hex_digit(in[p])) {
      value = value * 16 + hex_digit_value(in[p]);
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex are the first decimal octet, so step back and read them again.
      p -= length;
      // The dotted form fills two pieces, so it must start at index 6 or lower.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (p >= n || !is_digit(in[p])) return std::nullopt;
        while (p < n && is_digit(in[p])) {
          const int number = in[p] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A leading zero is refused: "0" is a valid octet, "01" is not.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two octets share a piece: 192 then 168 gives 0xC0 * 0x100 + 0xA8 = 0xC0A8.
        address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (c(p) == ':') {
      ++p;
      // A single trailing colon, as in "1:", fails; in "1::" the next character is the second
      // colon.
      if (c(p) == -1) return std::nullopt;
    } else if (c(p) != -1) {
      return std::nullopt;
    }
    address[piece_index++] = static_cast<uint16_t>(value);
  }
  if (compress != -1) {
    // Counts the pieces after the "::". For "1::2", compress is 2 and piece_index 3, so one swap
    // moves the 2 from index 2 to index 7 and leaves zeros between.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

void serialize_ipv6(const Ipv6& address, std::string& out) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // best starts at 1 and the comparison is strict, so a lone zero is not compressed and the
    // earlier of two equal runs wins.
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  out.push_back('[');
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // Past index 0 the previous piece has already written its own colon, so one more completes
      // the "::".
      out.append(i == 0 ? "::" : ":");
      ignore0 = true;
      continue;
    }
    // A 16-bit value needs at most four hex digits, and to_chars writes no terminator.
    char buf[4];
    auto r = std::to_chars(buf, buf + 4, address[i], 16);
    out.append(buf, r.ptr - buf);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

std::expected<HostKind, ParseError> parse_opaque_host(std::string_view input, std::string& out) {
  for (unsigned char c : input)
    if (is_forbidden_host_code_point(c)) return std::unexpected(ParseError::invalid_domain_character);
  append_percent_encoded(out, input, C0_CONTROL);
  return input.empty() ? HostKind::empty : HostKind::opaque;
}

}  // namespace

// Appends the serialized host to out and returns its kind; on every error out keeps its earlier
// contents. An empty input gives empty when not special, but domain with nothing appended when
// special.
std::expected<HostKind, ParseError> parse_host(std::string_view input, bool is_special, std::string& out) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected(ParseError::invalid_ipv6_address);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(ParseError::invalid_ipv6_address);
    serialize_ipv6(*address, out);
    return HostKind::ipv6;
  }
  if (!is_special) return parse_opaque_host(input, out);

  // Declared outside the branch because domain may be a view into it.
  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    append_percent_decoded(decoded, input);
    domain = decoded;
  }
  const size_t start = out.size();
  if (is_ascii(domain)) {
    // Grown once and written in place: a push per character costs a capacity check each.
    out.resize(start + domain.size());
    char* to = out.data() + start;
    for (char c : domain) *to++ = c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
  } else {
    auto ascii = idna::domain_to_ascii(domain);
    if (!ascii || ascii->empty()) return std::unexpected(ParseError::invalid_international_domain_name);
    out.append(*ascii);
  }
  // Taken only after the appends, since growing out can move its buffer.
  const std::string_view ascii_domain(out.data() + start, out.size() - start);
  for (unsigned char c : ascii_domain) {
    if (is_forbidden_domain_code_point(c)) {
      out.resize(start);
      return std::unexpected(ParseError::invalid_domain_character);
    }
  }
  // Works on the decoded, lowercased text, so "0X7F.1" and "%31" are both recognised as numbers;
  // the first becomes 127.0.0.1.
  if (ends_in_a_number(ascii_domain)) {
    const auto address = parse_ipv4(ascii_domain);
    // The address is already parsed, so the domain text can be dropped to make room for the dotted
    // form.
    out.resize(start);
    if (!address) return std::unexpected(ParseError::invalid_ipv4_address);
    serialize_ipv4(*address, out);
    return HostKind::ipv4;
  }
  return HostKind::domain;
}

}  // namespace vorla::url::detail
