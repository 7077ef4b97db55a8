// WHATWG URL parsing and serialization.
//
// A Url keeps its serialization (href) in one string plus offsets of each component, so the
// getters are views into it and parsing allocates little.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorla::url {

// Why parsing failed; message() gives the user-visible text. relative_url_with_opaque_base is a
// relative reference other than a lone fragment against a base whose path is opaque, like
// "mailto:x" (its text uses the URL Standard's older name for such a base, "cannot-be-a-base").
// Invalid percent sequences and the other non-fatal validation errors are not failures.
enum class ParseError : uint8_t {
  relative_url_without_base,
  empty_host,
  invalid_port,
  invalid_ipv4_address,
  invalid_ipv6_address,
  invalid_domain_character,
  invalid_international_domain_name,
  too_long,
  relative_url_with_opaque_base,
};

std::string_view message(ParseError e);

// Percent-decodes bytes the URL Standard's way: "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

enum class HostKind : uint8_t { none, domain, ipv4, ipv6, opaque, empty };

struct Origin {  // tuple origin, or opaque
  bool opaque = true;
  std::string scheme, host;       // host serialized (IPv6 in brackets), lower-case
  std::optional<uint16_t> port;   // null when default/absent
  std::string serialize() const;  // "null" when opaque, else scheme://host[:port]
  bool operator==(const Origin&) const = default;
};

class Url {
 public:
  static std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

  const std::string& href() const { return href_; }
  std::string_view scheme() const;
  std::string_view protocol() const;  // scheme followed by ":"
  std::string_view username() const;
  std::string_view password() const;
  std::string_view host() const;      // hostname[:port]
  std::string_view hostname() const;  // serialized host ("[::1]" for IPv6), "" when none
  HostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != HostKind::none; }
  std::optional<uint16_t> port() const;  // null when absent or default
  std::string_view pathname() const;
  bool has_opaque_path() const { return opaque_path_; }
  std::optional<std::string_view> query() const;     // without "?", nullopt when null
  std::optional<std::string_view> fragment() const;  // without "#", nullopt when null
  std::string_view search() const;                   // "" or "?..." (an empty query gives "")
  std::string_view hash() const;                     // "" or "#..." (an empty fragment gives "")
  bool is_special() const { return special_; }
  Origin origin() const;

  // Replaces the query with text that is already percent-encoded; nullopt removes it.
  void set_query(std::optional<std::string_view> already_encoded_query);

  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  friend class Parser;
  static constexpr uint32_t NONE = UINT32_MAX;

  uint32_t path_end() const;

  std::string href_;
  // Offsets into href_. Username is [user_start_, user_end_), password is (user_end_, pass_end_)
  // when pass_end_ > user_end_, hostname is [host_start_, host_end_), the port text follows
  // up to path_start_. query_start_ and fragment_start_ point at "?" and "#" or are NONE.
  uint32_t scheme_end_ = 0;
  uint32_t user_start_ = 0;
  uint32_t user_end_ = 0;
  uint32_t pass_end_ = 0;
  uint32_t host_start_ = 0;
  uint32_t host_end_ = 0;
  uint32_t path_start_ = 0;
  uint32_t query_start_ = NONE;
  uint32_t fragment_start_ = NONE;
  uint16_t port_ = 0;
  bool has_port_ = false;
  bool special_ = false;
  bool opaque_path_ = false;
  HostKind host_kind_ = HostKind::none;
};

}  // namespace vorla::url
