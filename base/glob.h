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

  bool matches(std::string_view text) const;

  const std::string& pattern() const { return pattern_; }
  bool is_match_all() const { return pieces_.size() == 2 && pieces_[0].length == 0 && pieces_[1].length == 0; }

 private:
  struct Piece {
    std::uint32_t offset;
    std::uint32_t length;
  };
  std::string_view piece(const Piece& p) const { return std::string_view(pattern_).substr(p.offset, p.length); }

  std::string pattern_;
  // Literal runs between stars; a pattern with n stars has n + 1 pieces (possibly empty).
  std::vector<Piece> pieces_;
};

}  // namespace vorla::glob
