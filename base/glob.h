#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::glob {

// A glob compiled once: "*" stands for any run of characters (none and "/" included), everything
// else is literal and case-sensitive, and the whole text must match. Matching never allocates.
class Glob {
 public:
  explicit Glob(std::string_view pattern);

  // A pattern without a star, the common case of the access table, is compared in place.
  bool matches(std::string_view text) const {
    return pieces_.size() == 1 ? text == std::string_view(pattern_) : matches_with_stars(text);
  }

  const std::string& pattern() const { return pattern_; }
  bool is_match_all() const { return pieces_.size() == 2 && pieces_[0].length == 0 && pieces_[1].length == 0; }

 private:
  struct Piece {
    std::uint32_t offset;
    std::uint32_t length;
  };
  bool matches_with_stars(std::string_view text) const;
  // Pieces lie within the pattern by construction: no bounds check on the matching path.
  std::string_view piece(const Piece& p) const { return std::string_view(pattern_.data() + p.offset, p.length); }

  std::string pattern_;
  // Literal runs between stars; a pattern with n stars has n + 1 pieces (possibly empty).
  std::vector<Piece> pieces_;
};

}  // namespace vorla::glob
