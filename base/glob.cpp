#include "base/glob.h"

namespace vorla::glob {

Glob::Glob(std::string_view pattern) : pattern_(pattern) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t star = pattern_.find('*', start);
    const std::size_t end = star == std::string::npos ? pattern_.size() : star;
    pieces_.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - start)});
    if (star == std::string::npos) break;
    start = star + 1;
  }
}

bool Glob::matches_with_stars(std::string_view text) const {
  const std::string_view head = piece(pieces_.front());
  const std::string_view tail = piece(pieces_.back());
  if (text.size() < head.size() + tail.size()) return false;
  if (!text.starts_with(head) || !text.ends_with(tail)) return false;

  // Between the fixed ends, taking each middle piece at its leftmost occurrence leaves the most
  // room for the rest, so a greedy scan decides the match without backtracking.
  std::string_view rest = text.substr(head.size(), text.size() - head.size() - tail.size());
  for (std::size_t i = 1; i + 1 < pieces_.size(); ++i) {
    const std::string_view mid = piece(pieces_[i]);
    if (mid.empty()) continue;
    const std::size_t at = rest.find(mid);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + mid.size());
  }
  return true;
}

}  // namespace vorla::glob
