/*
 * Runs a table of pattern and text pairs through Glob::matches and compares each result with the
 * expected flag. The rows fix that matching is case-sensitive, covers the whole text, and lets a
 * star stand for nothing or for characters such as "/". A second test checks that a Glob can be
 * copied and then used on its own.
 */
#include "base/glob.h"

#include <gtest/gtest.h>

namespace {

using vorla::glob::Glob;

struct GlobCase {
  const char* pattern;
  const char* text;
  bool match;
};

TEST(Glob, MatchesWholeTextWithStarsSpanningAnything) {
  const GlobCase cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", "Main", false},
      {"main", "", false},
      {"child-*", "child-", true},
      {"child-*", "child-3f2a", true},
      {"child-*", "Child-1", false},
      {"child-*", "child", false},
      {"child-*", "xchild-1", false},
      {"*", "", true},
      {"*", "any/thing", true},
      {"", "", true},
      {"", "a", false},
      {"https://*", "https://a.example/b/c?d#e", true},
      {"https://*", "HTTPS://a", false},
      {"http://localhost:3000/*", "http://localhost:3000/", true},
      {"http://localhost:3000/*", "http://localhost:3000", false},
      {"mailto:*", "mailto:", true},
      // Several stars: middle pieces are found left to right, ends are anchored.
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "acb", false},
      {"a*b*c", "abcbc", true},
      {"a*b*c", "abcb", false},
      {"*ab*ab*", "abab", true},
      {"*ab*ab*", "aba", false},
      {"a*a", "a", false},  // the two ends may not overlap
      {"a*a", "aa", true},
      {"**", "x", true},
      {"*.*", "a.b.c", true},
      {"*.*", "abc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Glob(c.pattern).matches(c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

TEST(Glob, CopiedGlobKeepsWorking) {
  Glob original("x-*-y");
  const Glob copy = original;
  // Overwriting the source is the point of the test: a copy that still referred to text or pieces
  // held by original would now match against "other" or read released memory.
  original = Glob("other");
  EXPECT_TRUE(copy.matches("x-1-y"));
  EXPECT_EQ(copy.pattern(), "x-*-y");
}

}  // namespace
