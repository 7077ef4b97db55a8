// Inputs of IdnaTestV2.json and toascii.json whose expected result follows a newer UTS #46
// table than the ICU that runs. ICU 72 (Debian 12) implements UTS #46 for Unicode 15.0; the data
// follows Unicode 16, whose table maps Georgian capitals (U+10A0..U+10C5) instead of disallowing
// them, maps U+1E9E to U+00DF instead of "ss", ignores more default-ignorable code points (U+180E,
// U+206B, U+17B4, U+1D175, ...) and accepts characters that the earlier table excluded by following
// IDNA2008 (U+3EFC, U+04C0, U+2183, CJK Extension H, ...). These are skipped with such an ICU;
// every other case is checked.
#pragma once

#include <string_view>

#include "base/idna.h"

namespace vorla::url::testing {

inline bool has_older_uts46_table() { return idna::implementation().unicode_major < 16; }

inline constexpr std::string_view IDNA_VERSION_DIFFERENCES[] = {
    "look\u180Eout.net",
    "look\u206Bout.net",
    "\u04C0.com",
    "\U0002F868.com",
    "\u2183.com",
    "\u1E9E.com",
    "\u1E9E.foo.com",
    "FA\u1E9E.de",
    "FA\u1E9E.DE",
    "\uF951\U0002F868\U0002F874\U0002F91F\U0002F95F\U0002F9BF",
    "=\u0338\u1899>\u0338.\u1109\u1169\u11BE-\u1874\u10A0",
    "\u2260\u1899\u226F.\uC1A3-\u1874\u10A0",
    "\U0001E925\U000E016E\uFF0E\u1844\u10AE",
    "\U0001E925\U000E016E.\u1844\u10AE",
    "\U0001E903\U000E016E.\u1844\u10AE",
    "\U0001E903.\u1844\u10AE",
    "\U0001E903\U000E016E\uFF0E\u1844\u10AE",
    "\U0001E925.\u1844\u10AE",
    "\u00DF\uFF61\U000102F3\u10AC\u0FB8",
    "\u00DF\u3002\U000102F3\u10AC\u0FB8",
    "SS\u3002\U000102F3\u10AC\u0FB8",
    "Ss\u3002\U000102F3\u10AC\u0FB8",
    "SS.\U000102F3\u10AC\u0FB8",
    "Ss.\U000102F3\u10AC\u0FB8",
    "SS\uFF61\U000102F3\u10AC\u0FB8",
    "Ss\uFF61\U000102F3\u10AC\u0FB8",
    "\u10BA\U000102F8\U000E0104\u3002\U0001D7DD\uD7F6\u103A",
    "\u10BA\U000102F8\U000E0104\u30025\uD7F6\u103A",
    "\u10BA\U000102F8.5\uD7F6\u103A",
    "\uA846\u3002\u2183\u0FB5\uB1AE-",
    "\uA846\u3002\u2183\u0FB5\u1102\u116A\u11C1-",
    "\u2132\u17D2.=\u0338",
    "\u2132\u17D2.\u2260",
    "\uA9D0\u04C0\u1BAA\u08F6\uFF0E\uB235",
    "\uA9D0\u04C0\u1BAA\u08F6\uFF0E\u1102\u116F\u11BC",
    "\uA9D0\u04C0\u1BAA\u08F6.\uB235",
    "\uA9D0\u04C0\u1BAA\u08F6.\u1102\u116F\u11BC",
    "\u3002\u3002\u10A3\u226F",
    "\u3002\u3002\u10A3>\u0338",
    "\u06B9\uFF0E\u1873\u115F",
    "\u06B9.\u1873\u115F",
    "SS\uAAF6\u18A5.\u22B6\u10C1\u10B6",
    "Ss\uAAF6\u18A5.\u22B6\u10C1\u2D16",
    "\u10BA.\u03A3",
    "\u10BA.\u03C2",
    "\u10BA.\u03C3",
    "\u10A1\u755D.<\u0338",
    "\u10A1\u755D.\u226E",
    "\U0001F57C\uFF0E\uFFA0",
    "\U0001F57C.\u1160",
    "\u03C2\u10C5\u3002\u075A",
    "\u03A3\u10C5\u3002\u075A",
    "\u03A3\u10C5.\u075A",
    "\U00010A57.\u10A9\u10B5",
    "\U00010A57.\u10A9\u2D15",
    "\U0003293120.\u97F3.\uA8661.",
    "\u10B5\u3002\u06F0\u226E\u00DF\u0745",
    "\u10B5\u3002\u06F0<\u0338\u00DF\u0745",
    "\u10B5\u3002\u06F0\u226ESS\u0745",
    "\u10B5\u3002\u06F0<\u0338SS\u0745",
    "\u10B5\u3002\u06F0\u226ESs\u0745",
    "\u10B5\u3002\u06F0<\u0338Ss\u0745",
    "\u10B5.\u06F0<\u0338SS\u0745",
    "\u10B5.\u06F0\u226ESS\u0745",
    "\u10B5.\u06F0\u226ESs\u0745",
    "\u10B5.\u06F0<\u0338Ss\u0745",
    "\U00032B9A9\uA369\u17D3.ss",
    "\U00032B9A9\uA369\u17D3.SS",
    "\u10B6\u0366.",
    "\u08BB.\u10A3\U0001E012",
    "\u650C\uABED.\u1896-\u10B8",
    "\U0001F0B4\u10AB.\u226E",
    "\U0001F0B4\u10AB.<\u0338",
    "\U0001D175\u30029\U0001E008\u4B3A1.",
    "\u17B4.\uCB87-",
    "\u17B4.\u110D\u1170\u11AE-",
    "\u10C1\u10B16\u0318\u3002\u00DF\u1B03",
    "\u10C1\u10B16\u0318\u3002SS\u1B03",
    "\u10C1\u2D116\u0318\u3002Ss\u1B03",
    "\u10C1\u10B16\u0318.SS\u1B03",
    "\u10C1\u2D116\u0318.Ss\u1B03",
};

}  // namespace vorla::url::testing
