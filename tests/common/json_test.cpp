/*
 * Checks the JSON helpers: parsing text and files with a nesting limit, writing files sorted and
 * indented, applying patches whole or not at all, erasing members by pointer, type checks over
 * lists of pointers, and getters that fall back to a default. Several tests run tables of rows in
 * a loop. Each row clears the captured log, calls once with the quiet flag false to check the
 * exact warning, then repeats with quiet true to show the same outcome without logging. Warnings
 * give a byte count and a position, never the text that was parsed.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ostrel/common/json.hpp"
#include "ostrel_test/log_capture.hpp"
#include "ostrel_test/temp_folder.hpp"

namespace js = ostrel::common::json;
using nlohmann::json;
using strings = std::vector<std::string>;

TEST(JsonParse, AcceptsOneValueOnly) {
    ostrel_test::log_capture logs;
    json out = {{"old", true}};
    // The rejects are empty text, two values, a comment and a trailing comma. Each gives one
    // warning with the input size and a line and column.
    for (const std::string bad : {"", "{} {}", "{\"a\":1 /* note */}", "[1,]"}) {
        logs.clear();
        EXPECT_FALSE(js::parse(bad, out, false)) << bad;
        EXPECT_EQ(logs.count("warning", "failed to parse json from str of " + std::to_string(bad.size()) +
                                            " bytes: syntax error at line 1, column "),
                  1u)
            << bad;
        // With the quiet flag set, the same text still fails.
        EXPECT_FALSE(js::parse(bad, out, true));
    }
    // After all the failures, out still holds its first value.
    EXPECT_EQ(out, json({{"old", true}}));

    logs.clear();
    // A leading byte-order mark and whitespace around the value are accepted.
    ASSERT_TRUE(js::parse("\xEF\xBB\xBF {\"b\": [1, 2.5, -3, \"t\"]} ", out, false));
    EXPECT_EQ(out, json::parse(R"({"b":[1,2.5,-3,"t"]})"));
    EXPECT_TRUE(logs.entries().empty());
}

TEST(JsonParse, RefusesDeepNestingAndNeverQuotesTheText) {
    ostrel_test::temp_folder dir;
    ostrel_test::log_capture logs;
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    json out;
    // Exactly max_depth levels parse. One more level is refused, with a warning naming the limit
    // of 128.
    EXPECT_TRUE(js::parse(nested(js::max_depth), out, false));
    EXPECT_FALSE(js::parse(nested(js::max_depth + 1), out, false));
    EXPECT_EQ(logs.count("warning", "nesting deeper than 128 levels"), 1u);

    // Deep enough to overflow a stack if it were taken whole.
    ostrel_test::write_bytes(dir / "deep.json", R"({"service":{"sim":{"devices":)" + nested(100000) + "}}}");
    // The file holds 100000 levels. The read fails with the same depth warning, and the file's
    // path appears in the message.
    EXPECT_FALSE(js::read_file(dir / "deep.json", out, 0));
    EXPECT_EQ(logs.count("warning", "failed to parse json from file(" + (dir / "deep.json").string() +
                                        "): nesting deeper than 128 levels"),
              1u);

    // A bad token holding a secret, a tab in it: the position is logged, the text never.
    logs.clear();
    ostrel_test::write_bytes(dir / "secret.json", "{\n  \"password\": \"hunter2\t\"\n}");
    EXPECT_FALSE(js::read_file(dir / "secret.json", out, 0));
    EXPECT_FALSE(js::parse("{\"password\": \"hunter2\t\"}", out, false));
    EXPECT_EQ(logs.count("warning", "): syntax error at line 2, column 23"), 1u);
    // In the one-line form, the text is 24 bytes long and the tab falls at column 22.
    EXPECT_EQ(logs.count("warning", "str of 24 bytes: syntax error at line 1, column 22"), 1u);
    for (const auto& entry : logs.entries()) {
        EXPECT_EQ(entry.find("hunter2"), std::string::npos) << entry;
    }

    // A number beyond double range: the library's reason, not the number.
    logs.clear();
    ostrel_test::write_bytes(dir / "huge.json", R"({"port": 1e400})");
    EXPECT_FALSE(js::read_file(dir / "huge.json", out, 0));
    EXPECT_FALSE(js::parse(R"({"port": 1e400})", out, false));
    // {"port": 1e400} is 15 bytes. The message carries the library's exception text, while the
    // number itself is checked to be absent.
    EXPECT_EQ(logs.count("warning", "): [json.exception.out_of_range.406] number overflow parsing"), 1u);
    EXPECT_EQ(logs.count("warning", "str of 15 bytes: [json.exception.out_of_range.406] number overflow parsing"), 1u);
    EXPECT_EQ(logs.count("warning", "1e400"), 0u);
}

TEST(JsonFile, WritesIndentedSortedWithoutFinalNewline) {
    ostrel_test::temp_folder dir;
    const auto file = dir / "doc.json";
    json doc;
    doc["b"] = 1;
    doc["a"] = json::array({true});
    doc["e"] = json::object();
    // The literal is split because a hex escape takes every following hex digit. "\xB0C" would
    // read as one escape, not the byte B0 followed by C.
    doc["u"] = "\xC2\xB0"
               "C";
    ASSERT_TRUE(js::write_file(file, doc, false));
    EXPECT_EQ(ostrel_test::read_bytes(file),
              "{\n    \"a\": [\n        true\n    ],\n    \"b\": 1,\n    \"e\": {},\n    \"u\": \"\xC2\xB0"
              "C\"\n}");

    json back;
    ASSERT_TRUE(js::read_file(file.string(), back, 0));
    // Reading the written file back gives a document equal to the original.
    EXPECT_EQ(back, doc);
}

TEST(JsonFile, InvalidUtf8IsRefusedBeforeTheFileIsTouched) {
    ostrel_test::temp_folder dir;
    ostrel_test::log_capture logs;
    const auto file = dir / "doc.json";
    ostrel_test::write_bytes(file, "{\"keep\": 1}");

    // "\xFF" is not valid UTF-8. The write fails with a warning, and the existing file keeps its
    // exact bytes.
    EXPECT_FALSE(js::write_file(file, json{{"bad", "\xFF"}}, false));
    EXPECT_EQ(ostrel_test::read_bytes(file), "{\"keep\": 1}");
    EXPECT_EQ(logs.count("warning", "failed to write json to file(" + file.string() + ") with error: ("), 1u);

    logs.clear();
    EXPECT_FALSE(js::write_file(dir / "missing" / "x.json", json::object(), false));
    EXPECT_GE(logs.count("warning"), 1u);
    logs.clear();
    // With quiet true, the missing-folder failure is silent.
    EXPECT_FALSE(js::write_file(dir / "missing" / "x.json", json::object(), true));
    EXPECT_TRUE(logs.entries().empty());
}

TEST(JsonFile, ReadFailuresFollowTheMode) {
    ostrel_test::temp_folder dir;
    ostrel_test::log_capture logs;
    const auto missing = dir / "missing.json";
    const auto broken = dir / "broken.json";
    ostrel_test::write_bytes(broken, "{\"a\":");
    json out = 7;

    // Mode 1 stays silent for a missing file.
    EXPECT_FALSE(js::read_file(missing, out, 1));
    EXPECT_TRUE(logs.entries().empty());

    EXPECT_FALSE(js::read_file(missing, out, 0));
    EXPECT_EQ(logs.count("warning", "unable to read json file"), 1u);

    logs.clear();
    EXPECT_FALSE(js::read_file(broken, out, 1));
    // The text {"a": ends after 5 bytes, so the parse error points at column 6. Mode 1 still
    // reports parse errors.
    EXPECT_EQ(logs.count("warning",
                         "failed to parse json from file(" + broken.string() + "): syntax error at line 1, column 6"),
              1u);

    logs.clear();
    // Mode 2 is silent for a parse error, a missing file and a folder alike.
    EXPECT_FALSE(js::read_file(broken, out, 2));
    EXPECT_FALSE(js::read_file(missing, out, 2));
    EXPECT_FALSE(js::read_file(dir.path(), out, 2));
    EXPECT_TRUE(logs.entries().empty());

    EXPECT_FALSE(js::read_file(dir.path(), out, 1)); // exists but cannot be read
    EXPECT_EQ(logs.count("warning", "unable to read json file"), 1u);
    // No failed read changed out from its starting value of 7.
    EXPECT_EQ(out, json(7));
}

TEST(JsonPatch, AppliedWholeOrNotAtAll) {
    ostrel_test::log_capture logs;
    const json target = json::parse(R"({"a": 1, "list": [1, 2]})");

    struct row {
        const char* patch;
        const char* expected; // nullptr: unchanged
        const char* warning;  // nullptr: none
    };
    // Rows: an empty patch changes nothing; two valid operations both apply; a non-array is
    // refused. Where one operation fails after an earlier one succeeded, the earlier change is not
    // kept either, so "a" stays 1.
    for (const auto& r : std::vector<row>{
             {R"([])", nullptr, nullptr},
             {R"([{"op":"replace","path":"/a","value":2},{"op":"add","path":"/list/-","value":3}])",
              R"({"a":2,"list":[1,2,3]})", nullptr},
             {R"({"op":"replace","path":"/a","value":2})", nullptr, "patch must be an array"},
             {R"([{"op":"replace","path":"/a","value":2},{"op":"replace","path":"/nope","value":0}])", nullptr,
              "failed to apply json patch with out of range error: ("},
             {R"([{"op":"frobnicate","path":"/a"}])", nullptr, "failed to apply json patch with parse error: ("},
             {R"([{"op":"replace","path":"/a","value":2},{"op":"test","path":"/a","value":1}])", nullptr,
              "an unexpected exception was thrown while applying json patch"},
         }) {
        logs.clear();
        // The patched document is returned. target is const and is checked at the end to be
        // unchanged.
        const json result = js::apply_patch(target, json::parse(r.patch), false);
        EXPECT_EQ(result, r.expected ? json::parse(r.expected) : target) << r.patch;
        EXPECT_EQ(logs.entries().size(), r.warning ? 1u : 0u) << r.patch;
        if (r.warning) {
            EXPECT_EQ(logs.count("warning", r.warning), 1u) << r.patch;
            logs.clear();
            // The failing patch again with quiet true must log nothing.
            js::apply_patch(target, json::parse(r.patch), true);
            EXPECT_TRUE(logs.entries().empty()) << r.patch;
        }
    }
    EXPECT_EQ(target, json::parse(R"({"a": 1, "list": [1, 2]})"));
}

TEST(JsonErase, RemovesMembersPathByPath) {
    ostrel_test::log_capture logs;
    struct row {
        const char* document;
        strings paths;
        const char* expected;
        std::string warning;
    };
    // Rows: the leading slash is optional, and doubled or trailing slashes are skipped. A missing
    // path is ignored while later paths still apply. "/a~1b" removes the key spelled a~1b, leaving
    // a/b.
    for (const auto& r : std::vector<row>{
             {R"({"a":{"b":1,"c":2}})", {"/a/b"}, R"({"a":{"c":2}})", ""},
             {R"({"a":{"b":{"c":1,"d":2}}})", {"a/b/c"}, R"({"a":{"b":{"d":2}}})", ""},
             {R"({"a":{"b":{"c":1,"d":2}}})", {"//a//b/c/"}, R"({"a":{"b":{"d":2}}})", ""},
             {R"({"a":1,"b":2})", {"/missing", "/a"}, R"({"b":2})", ""},
             {R"({"a~1b":1,"a/b":2})", {"/a~1b"}, R"({"a/b":2})", ""},
             // A missing parent is looked up, never created.
             {R"({})", {"/x/y"}, R"({})", ""},
             {R"({"a":1})", {"/b/c/d"}, R"({"a":1})", ""},
             {R"([])", {"/20000000/x"}, R"([])", ""},
             {R"({"a":1})", {"/"}, R"({"a":1})", "invalid json pointer for erase: (/)"},
             {R"({"a":1})", {""}, R"({"a":1})", "invalid json pointer for erase: ()"},
             {R"({"list":[1,2]})",
              {"/list/0"},
              R"({"list":[1,2]})",
              "target is not an object, cannot erase key: (/list/0)"},
             {R"({"a":1,"b":{"c":1}})",
              {"/a~x/c", "/b/c"},
              R"({"a":1,"b":{}})",
              "failed to parse json_pointer with error: ("},
         }) {
        json doc = json::parse(r.document);
        logs.clear();
        js::erase(doc, r.paths, false);
        EXPECT_EQ(doc, json::parse(r.expected)) << r.document;
        EXPECT_EQ(logs.entries().size(), r.warning.empty() ? 0u : 1u) << r.document;
        if (!r.warning.empty()) {
            EXPECT_EQ(logs.count("warning", r.warning), 1u) << r.document;
        }
        // A fresh copy erased with quiet true must end equal to the loud result and log nothing.
        json quiet = json::parse(r.document);
        logs.clear();
        js::erase(quiet, r.paths, true);
        EXPECT_EQ(quiet, doc);
        EXPECT_TRUE(logs.entries().empty());
    }
    // A primitive on the way is an error, never a crash.
    json doc = {{"a", 1}};
    // "a" is the number 1, so there is nothing to descend into: the document stays as it was.
    js::erase(doc, {"/a/b/c"}, true);
    EXPECT_EQ(doc, json({{"a", 1}}));
}

TEST(JsonPointerToken, Escapes) {
    // "~" becomes "~0" and "/" becomes "~1". For that reason "~1" comes out as "~01" and is not
    // mistaken for an escaped slash.
    EXPECT_EQ(js::escape_pointer_token("a/b~c"), "a~1b~0c");
    EXPECT_EQ(js::escape_pointer_token("~1"), "~01");
    const json doc = {{"temp/°C~x", 1}};
    // The escaped token makes a pointer that finds a key containing a slash, a tilde and a
    // non-ASCII sign.
    EXPECT_TRUE(js::contains(doc, {"/" + js::escape_pointer_token("temp/°C~x")}));
}

TEST(JsonChecks, TypeClassesAndOptional) {
    ostrel_test::log_capture logs;
    const json doc = json::parse(
        R"({"b":true,"i":-1,"u":1,"f":1.5,"s":"1","n":null,"o":{"x":[1]},"a":[],"sa":["x","y"],"mixed":["x",1]})");
    struct row {
        bool (*check)(const json&, const strings&, bool);
        strings pass, fail;
    };
    // Each check takes a list of pointers and passes only when all of them pass. An empty list
    // passes. A present value of the wrong type fails, whether the path is optional or not.
    for (const auto& r : std::vector<row>{
             {js::is_boolean, {"/b"}, {"/i", "/n", "/s"}},
             {js::is_number, {"/i", "/u", "/f", "/o/x/0"}, {"/s", "/b", "/n"}},
             {js::is_string, {"/s"}, {"/i", "/sa"}},
             {js::is_null, {"/n"}, {"/o", "/b"}},
             {js::is_object, {"", "/o"}, {"/a", "/n"}},
             {js::is_array, {"/a", "/o/x", "/sa"}, {"/o", "/s"}},
         }) {
        EXPECT_TRUE(r.check(doc, {}, false));
        EXPECT_TRUE(r.check(doc, r.pass, false));
        for (const auto& p : r.fail) {
            EXPECT_FALSE(r.check(doc, {p}, false)) << p;
            EXPECT_FALSE(r.check(doc, {p}, true)) << p; // present but mistyped fails even when optional
        }
        EXPECT_FALSE(r.check(doc, {"/missing"}, false));
        // With optional set, paths that resolve to nothing count as absent and pass. Examples are
        // an index into an empty array ("/a/0") and a child of a string ("/s/x").
        EXPECT_TRUE(r.check(doc, {"/missing", "/o/missing", "/a/0", "/s/x"}, true));
    }
    EXPECT_TRUE(logs.entries().empty());

    EXPECT_TRUE(js::contains(doc, {}));
    // "" points at the root, so it is always present.
    EXPECT_TRUE(js::contains(doc, {"/n", "/o/x/0", ""}));
    EXPECT_FALSE(js::contains(doc, {"/b", "/missing", "no-slash"})); // stops before the malformed third
    // "-" names the position past the last element, so it never resolves to a value.
    EXPECT_FALSE(js::contains(doc, {"/a/-"}));
    EXPECT_TRUE(logs.entries().empty());

    // An empty array counts as an array of strings, and so does an empty list of paths. A plain
    // string does not.
    EXPECT_TRUE(js::is_string_array(doc, {"/sa", "/a"}));
    EXPECT_FALSE(js::is_string_array(doc, {"/mixed"}));
    EXPECT_FALSE(js::is_string_array(doc, {"/s"}));
    EXPECT_TRUE(js::is_string_array(doc, {}));
}

TEST(JsonChecks, MalformedPathsAreReportedNeverThrown) {
    ostrel_test::log_capture logs;
    const json doc = json::parse(R"({"a":{"b":1},"list":[1]})");
    // Indexes that are not canonical simply do not resolve.
    EXPECT_FALSE(js::contains(doc, {"/list/01"}));
    // "/list/01" has a leading zero and "/list/-" names past the end. Both simply resolve to
    // nothing, so an optional check passes without a warning.
    EXPECT_TRUE(js::is_number(doc, {"/list/01", "/list/-"}, true));
    EXPECT_TRUE(logs.entries().empty());
    for (const std::string bad : {"no-slash", "/a~2", "/a/~"}) {
        logs.clear();
        EXPECT_FALSE(js::contains(doc, {bad})) << bad;
        EXPECT_FALSE(js::is_number(doc, {bad}, true)) << bad;
        EXPECT_EQ(js::get_number<int>(doc, bad, 5), 5) << bad;
        // A malformed pointer gives one warning from each of the three calls. The getter still
        // returns its default of 5.
        EXPECT_EQ(logs.count("warning", "failed to parse json_pointer with error: ("), 3u) << bad;
    }
    // An empty or oversized array index is refused by the library: a warning and false.
    for (const std::string bad : {"/list/", "/list/99999999999999999999999"}) {
        logs.clear();
        EXPECT_FALSE(js::is_number(doc, {bad}, true)) << bad;
        EXPECT_EQ(js::get_number<double>(doc, bad, 0.5), 0.5) << bad;
        // One warning per call, two in all. The getter returns its default of 0.5.
        EXPECT_EQ(logs.count("warning"), 2u) << bad;
    }
}

TEST(JsonChecks, IsMatchingReportsEveryFailure) {
    ostrel_test::log_capture logs;
    const json doc = json::parse(R"({"b":true,"s":"x","n":1,"o":{},"a":[],"z":null})");

    // The pointer lists are, in order, boolean, string, number, object, array and null, then the
    // optional flag and the quiet flag.
    EXPECT_TRUE(js::is_matching(doc, {"/b"}, {"/s"}, {"/n"}, {"/o"}, {"/a"}, {"/z"}, false, false));
    EXPECT_TRUE(logs.entries().empty());

    EXPECT_FALSE(js::is_matching(doc, {"/s"}, {}, {"/b"}, {}, {}, {}, false, false));
    // Checking continues after the first failure, so both failures are reported in order.
    EXPECT_EQ(logs.entries(), (strings{"warning|is_matching: path '/s' failed boolean check",
                                       "warning|is_matching: path '/b' failed number check"}));

    logs.clear();
    // With quiet set, failures return false without logging. With optional set, missing paths
    // pass.
    EXPECT_FALSE(js::is_matching(doc, {}, {}, {}, {"/missing"}, {"/missing"}, {"/missing"}, false, true));
    EXPECT_TRUE(logs.entries().empty());
    EXPECT_TRUE(js::is_matching(doc, {"/m1"}, {"/m2"}, {"/m3"}, {"/m4"}, {"/m5"}, {"/m6"}, true, false));
    EXPECT_TRUE(logs.entries().empty());

    // A malformed path: once from the check (always), once from is_matching (unless quiet).
    EXPECT_FALSE(js::is_matching(doc, {}, {"bad"}, {}, {}, {}, {}, false, false));
    EXPECT_EQ(logs.count("warning", "failed to parse json_pointer"), 1u);
    EXPECT_EQ(logs.count("warning", "is_matching: path 'bad' failed string check"), 1u);
}

TEST(JsonGetters, ValueOrDefault) {
    ostrel_test::log_capture logs;
    const json doc = json::parse(R"({"b":true,"zero":0,"s":"text","sa":["x","y"],"mixed":["x",1],
                                     "a":[1],"o":{"k":1},"n":null})");
    EXPECT_TRUE(js::get_bool(doc, "/b", false));
    EXPECT_FALSE(js::get_bool(doc, "/zero", false));
    EXPECT_TRUE(js::get_bool(doc, "/missing", true));
    EXPECT_EQ(js::get_string(doc, "/s", "d"), "text");
    // A value of the wrong type yields the default; here a boolean was asked for as a string.
    EXPECT_EQ(js::get_string(doc, "/b", "d"), "d");
    EXPECT_EQ(js::get_string_array(doc, "/sa", {"d"}), (strings{"x", "y"}));
    // An array with a non-string element yields the default, not a partial list.
    EXPECT_EQ(js::get_string_array(doc, "/mixed", {"d"}), (strings{"d"}));
    EXPECT_EQ(js::get_array(doc, "/a", json::array()), json::array({1}));
    EXPECT_EQ(js::get_array(doc, "/o", json::array()), json::array());
    EXPECT_EQ(js::get_object(doc, "/o", json::object()), json({{"k", 1}}));
    EXPECT_EQ(js::get_object(doc, "/n", json({{"d", 1}})), json({{"d", 1}}));
    EXPECT_TRUE(logs.entries().empty());

    // A pointer without a leading slash is malformed: the default is returned, with one warning.
    EXPECT_EQ(js::get_string(doc, "s", "d"), "d");
    EXPECT_EQ(logs.count("warning", "failed to parse json_pointer with error: ("), 1u);
}

TEST(JsonGetters, NumberConversions) {
    const json doc = json::parse(R"({"neg":-1,"big":4294967297,"umax":18446744073709551615,
                                     "f":2.9,"nf":-2.9,"huge":1e300,"nhuge":-1e300,"i":7,"s":"1"})");
    // -1 taken as uint32 gives 0xFFFFFFFF, and 4294967297 (2^32 + 1) taken as int32 gives 1.
    // Integers keep their low bits instead of being clamped.
    EXPECT_EQ(js::get_number<std::uint32_t>(doc, "/neg", 0), 0xFFFFFFFFu);
    EXPECT_EQ(js::get_number<std::int32_t>(doc, "/big", 0), 1);
    EXPECT_EQ(js::get_number<std::int64_t>(doc, "/umax", 0), -1);
    EXPECT_EQ(js::get_number<std::uint64_t>(doc, "/neg", 0), std::numeric_limits<std::uint64_t>::max());
    // Floats are truncated toward zero: 2.9 gives 2 and -2.9 gives -2.
    EXPECT_EQ(js::get_number<std::int32_t>(doc, "/f", 0), 2);
    EXPECT_EQ(js::get_number<std::int32_t>(doc, "/nf", 0), -2);
    EXPECT_EQ(js::get_number<std::int64_t>(doc, "/nf", 0), -2);
    EXPECT_EQ(js::get_number<double>(doc, "/i", 0.0), 7.0);
    EXPECT_EQ(js::get_number<double>(doc, "/f", 0.0), 2.9);
    // A string is not a number, so the default 0.5 is returned.
    EXPECT_EQ(js::get_number<double>(doc, "/s", 0.5), 0.5);
    EXPECT_EQ(js::get_number<std::int32_t>(doc, "/missing", 9), 9);
    // Out-of-range floats are clamped rather than left undefined.
    EXPECT_EQ(js::get_number<std::int32_t>(doc, "/huge", 0), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(js::get_number<std::int64_t>(doc, "/nhuge", 0), std::numeric_limits<std::int64_t>::min());
    // -2.9 taken as uint32 is clamped to 0 rather than falling back to the default 5.
    EXPECT_EQ(js::get_number<std::uint32_t>(doc, "/nf", 5), 0u);
    EXPECT_EQ(js::get_number<std::uint64_t>(doc, "/huge", 0), std::numeric_limits<std::uint64_t>::max());
}
