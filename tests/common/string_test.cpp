/*
 * Table-driven checks of the byte-oriented string helpers: matching, case mapping that leaves
 * non-ASCII bytes alone, replacement and trimming, path stems, splitting and joining, UTF-16LE
 * decoding with its logged failures, and strict number parsing. Each failure case pins down what
 * the helper returns and, where it logs, the exact message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ostrel/common/string.hpp"
#include "ostrel_test/log_capture.hpp"

namespace str = ostrel::common::string;
using strings = std::vector<std::string>;

TEST(String, PrefixSuffixAndCase) {
    EXPECT_TRUE(str::starts_with("abc", ""));
    EXPECT_TRUE(str::starts_with("abc", "ab"));
    EXPECT_FALSE(str::starts_with("ab", "abc"));
    EXPECT_FALSE(str::starts_with("abc", "AB"));
    EXPECT_TRUE(str::ends_with("", ""));
    EXPECT_TRUE(str::ends_with("abc", "bc"));
    EXPECT_FALSE(str::ends_with("bc", "abc"));

    // Bytes of 0x80 and above (UTF-8 sequences) are never touched.
    EXPECT_EQ(str::to_lower("\xC3\x84"
                            "B-Z"),
              "\xC3\x84"
              "b-z");
    EXPECT_EQ(str::to_upper("\xC3\xA4"
                            "b-z"),
              "\xC3\xA4"
              "B-Z");

    // The second argument is a byte index; index 2 is past the end of "a1" and gives false instead
    // of failing.
    EXPECT_TRUE(str::is_alpha("a1", 0));
    EXPECT_FALSE(str::is_alpha("a1", 1));
    EXPECT_FALSE(str::is_alpha("a1", 2));
    EXPECT_FALSE(str::is_alpha("\xC3\x84", 0));

    EXPECT_FALSE(str::is_digits(""));
    EXPECT_TRUE(str::is_digits("007"));
    EXPECT_FALSE(str::is_digits("1.5"));

    EXPECT_TRUE(str::contains("abc", ""));
    EXPECT_TRUE(str::contains("abc", "bc"));
    EXPECT_FALSE(str::contains("abc", "cb"));
    // An empty list of needles counts as found, just as an empty needle does in contains.
    EXPECT_TRUE(str::contains_any("abc", {}));
    EXPECT_TRUE(str::contains_any("abc", {"x", "c"}));
    EXPECT_FALSE(str::contains_any("abc", {"x", "y"}));
}

TEST(String, ReplaceAndRemove) {
    struct row {
        std::string text, from, to, expected;
    };
    // Matches are taken left to right without overlap, and inserted text is not searched again. So
    // "aaa" with "aa" becomes "ba", and "a" to "aa" stops after one step. An empty pattern changes
    // nothing. The last two rows show that escaping "~" before "/" keeps the two escapes apart.
    for (const auto& r : std::vector<row>{{"aaa", "aa", "b", "ba"},
                                          {"a", "a", "aa", "aa"},
                                          {"abc", "", "x", "abc"},
                                          {"a~/b", "~", "~0", "a~0/b"},
                                          {"a~0/b", "/", "~1", "a~0~1b"}}) {
        EXPECT_EQ(str::replace_all(r.text, r.from, r.to), r.expected) << r.text;
    }

    // This overload returns a new string; the calls below on a named string edit it in place.
    EXPECT_EQ(str::remove_suffix(std::string("file.tar.gz"), std::string(".gz")), "file.tar");
    EXPECT_EQ(str::remove_suffix(std::string("abc"), std::string("abc")), "");
    EXPECT_EQ(str::remove_suffix(std::string("abc"), std::string("x")), "abc");

    std::string text = "COM3 (USB)";
    str::remove_prefix(text, "COM");
    EXPECT_EQ(text, "3 (USB)");
    str::remove_suffix(text, ")");
    EXPECT_EQ(text, "3 (USB");
    // Drops everything before the first "("; a marker that is missing leaves the text as it was.
    str::erase_before(text, "(");
    EXPECT_EQ(text, "(USB");
    str::erase_before(text, "missing");
    EXPECT_EQ(text, "(USB");

    // The length argument is needed, because the literal alone would stop at the first NUL.
    const std::string with_nul("a\0b\0\0c", 6);
    EXPECT_EQ(str::remove_nul(with_nul), "abc");
    std::string in_place = with_nul;
    str::remove_nul_in_place(in_place);
    EXPECT_EQ(in_place, "abc");
}

TEST(String, StemAndExtension) {
    struct row {
        const char* path;
        std::string stem;
    };
    // The stem is the last component after either kind of slash, minus its last extension. A
    // leading dot alone is not an extension, so ".profile" stays whole. A trailing dot is dropped,
    // ".." is kept, and a path ending in a separator has an empty stem.
    for (const auto& r : std::vector<row>{{"C:\\dir\\tool.exe", "tool"},
                                          {"/usr/bin/sondehost", "sondehost"},
                                          {"tool", "tool"},
                                          {"a.b.exe", "a.b"},
                                          {".profile", ".profile"},
                                          {"name.", "name"},
                                          {"..", ".."},
                                          {"dir.d/", ""},
                                          {"dir.d/file", "file"}}) {
        EXPECT_EQ(str::stem(r.path), r.stem) << r.path;
    }
    // With true the directories stay and only the file's extension goes; the dot inside "a.b" is
    // not taken for one. With false only the stem is returned.
    EXPECT_EQ(str::remove_extension("dir/a.b/c", true), "dir/a.b/c");
    EXPECT_EQ(str::remove_extension("dir/a.b/c.txt", true), "dir/a.b/c");
    EXPECT_EQ(str::remove_extension("dir/a.b/c.txt", false), "c");
}

TEST(String, SplitAndJoin) {
    struct row {
        std::string text, delimiter;
        bool keep_empty;
        strings expected;
    };
    // Without keep_empty, leading, doubled and trailing delimiters produce nothing. Empty text
    // gives no pieces even with keep_empty, and an empty or longer delimiter returns the text
    // whole. "a:::b" split by "::" matches from the left, which leaves ":b".
    for (const auto& r : std::vector<row>{{"a,b,,c", ",", false, {"a", "b", "c"}},
                                          {"a,b,,c", ",", true, {"a", "b", "", "c"}},
                                          {",a,", ",", true, {"", "a", ""}},
                                          {",", ",", true, {"", ""}},
                                          {",", ",", false, {}},
                                          {"", ",", true, {}},
                                          {"abc", "", false, {"abc"}},
                                          {"a", "abc", false, {"a"}},
                                          {"a:::b", "::", false, {"a", ":b"}},
                                          {"//a//b/c/", "/", false, {"a", "b", "c"}}}) {
        EXPECT_EQ(str::split(r.text, r.delimiter, r.keep_empty), r.expected)
            << "'" << r.text << "' by '" << r.delimiter << "' keep " << r.keep_empty;
    }

    // The last bool appends a trailing delimiter, except for an empty list. In the later calls the
    // number is the first index joined: 1 skips "a", and 2 on a two-item list gives "" with no
    // trailing delimiter.
    EXPECT_EQ(str::join({"a", "b"}, "/", false), "a/b");
    EXPECT_EQ(str::join({"a", "b"}, "/", true), "a/b/");
    EXPECT_EQ(str::join({}, "/", true), "");
    EXPECT_EQ(str::join({"a", "b", "c"}, " ", 1, false), "b c");
    EXPECT_EQ(str::join({"a", "b"}, "/", 2, true), "");
}

TEST(String, Utf16leToUtf8) {
    ostrel_test::log_capture logs;
    using bytes = std::vector<std::uint8_t>;
    struct row {
        bytes in;
        std::string out;
    };
    // A NUL code unit survives into the output, so that expectation is built with an explicit
    // length.
    for (const auto& r : std::vector<row>{
             {{0x41, 0x00, 0xE9, 0x00}, "A\xC3\xA9"},
             {{0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},
             {{0x00, 0x00, 0xFF, 0xFE}, std::string("\0\xEF\xBB\xBF", 4)},
             {{0x41, 0x00, 0x00, 0xDC, 0x42, 0x00},
              "A\xEF\xBF\xBD"
              "B"}, // lone low surrogate -> U+FFFD
         }) {
        EXPECT_EQ(str::utf16le_to_utf8(r.in), r.out);
    }
    EXPECT_TRUE(logs.entries().empty());

    EXPECT_EQ(str::utf16le_to_utf8(bytes{}), "");
    EXPECT_TRUE(logs.entries().empty());

    // An odd byte count returns "" and logs an error that gives the size.
    EXPECT_EQ(str::utf16le_to_utf8(bytes{0x41, 0x00, 0x42}), "");
    EXPECT_EQ(logs.count("error", "Invalid utf16le data. The size(3) must be even."), 1u);

    // A high surrogate that is not followed by a low one cannot be converted.
    EXPECT_EQ(str::utf16le_to_utf8(bytes{0x3D, 0xD8, 0x41, 0x00}), "");
    EXPECT_EQ(str::utf16le_to_utf8(bytes{0x41, 0x00, 0x3D, 0xD8}), "");
    EXPECT_EQ(logs.count("warning", "Failed to convert UTF-16LE to UTF-8: bad conversion"), 2u);
}

TEST(String, ToDouble) {
    struct row {
        std::string text;
        bool ok;
        double value;
    };
    // Leading space is accepted but trailing space is not, so the whole text must be consumed. A
    // comma is not a decimal point, an out-of-range exponent fails, and hexadecimal forms with a
    // binary exponent are read.
    for (const auto& r : std::vector<row>{{" 1.5", true, 1.5},
                                          {"-2e3", true, -2000.0},
                                          {"+.5", true, 0.5},
                                          {"0x1p3", true, 8.0},
                                          {"-0X10", true, -16.0},
                                          {"1.5 ", false, 0},
                                          {"1,5", false, 0},
                                          {"", false, 0},
                                          {"   ", false, 0},
                                          {"1e999", false, 0},
                                          {"+-1", false, 0},
                                          {"0x", false, 0},
                                          {"abc", false, 0}}) {
        // Preset to 42 to show that a failed parse leaves the output untouched.
        double out = 42.0;
        EXPECT_EQ(str::to_double(r.text, out), r.ok) << "'" << r.text << "'";
        EXPECT_EQ(out, r.ok ? r.value : 42.0) << "'" << r.text << "'";
    }
    double out = 0;
    EXPECT_TRUE(str::to_double("-inf", out));
    EXPECT_TRUE(std::isinf(out) && out < 0);
    EXPECT_TRUE(str::to_double("nan", out));
    EXPECT_TRUE(std::isnan(out));
}
