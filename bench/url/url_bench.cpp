// Parsing throughput of the URL parser over a list of URLs; bench/url/run compares it with Node.
// Usage: url_bench <list>... where a list is JSON lines of [input, base-or-null] (.jsonl) or
// plain lines of absolute URLs. Prints "<file> <ns per URL>" per list.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/url.h"

namespace {

struct Entry {
  std::string input;
  std::optional<std::string> base;
};

std::vector<Entry> load(const std::string& path) {
  std::vector<Entry> entries;
  std::ifstream file(path);
  const bool json_lines = path.ends_with(".jsonl");
  for (std::string line; std::getline(file, line);) {
    if (line.empty()) continue;
    if (!json_lines) {
      entries.push_back({line, std::nullopt});
      continue;
    }
    const auto j = nlohmann::json::parse(line);
    entries.push_back({j[0], j[1].is_null() ? std::nullopt : std::optional<std::string>(j[1])});
  }
  return entries;
}

// Like `new URL(input, base)`, the base text is parsed on every call.
size_t parse_all(const std::vector<Entry>& entries) {
  size_t sink = 0;
  for (const Entry& e : entries) {
    if (e.base) {
      const auto base = vorla::url::Url::parse(*e.base);
      const auto url = vorla::url::Url::parse(e.input, &*base);
      sink += url ? url->href().size() : 1;
    } else {
      const auto url = vorla::url::Url::parse(e.input);
      sink += url ? url->href().size() : 1;
    }
  }
  return sink;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const auto entries = load(argv[i]);
    size_t sink = 0;
    size_t rounds = 1;
    // Grow the round count until one measurement takes ~200 ms, then keep the best of 7.
    for (;;) {
      const auto start = std::chrono::steady_clock::now();
      for (size_t r = 0; r < rounds; ++r) sink += parse_all(entries);
      if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(200)) break;
      rounds *= 2;
    }
    double best = 1e300;
    for (int run = 0; run < 7; ++run) {
      const auto start = std::chrono::steady_clock::now();
      for (size_t r = 0; r < rounds; ++r) sink += parse_all(entries);
      const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
      best = std::min(best, took.count() / static_cast<double>(rounds * entries.size()));
    }
    std::cout << argv[i] << ' ' << best << (sink == 0 ? " " : "") << '\n';
  }
}
