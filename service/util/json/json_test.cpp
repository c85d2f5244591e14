#include "service/util/json/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <sstream>

namespace json = service::json;
using json::Value;

namespace {

struct Inner {
    std::string Name;
    int64_t Count = 0;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Name", s.Name);
        v("Count", s.Count, json::Tag{"count"});
    }
};

struct Outer {
    std::string Zeta;
    std::vector<Inner> Items;
    std::map<std::string, double> Scores;
    std::optional<std::vector<std::string>> Missing;
    std::string Hidden;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Zeta", s.Zeta);
        v("Items", s.Items);
        v("Scores", s.Scores);
        v("Missing", s.Missing);
        v("Hidden", s.Hidden, json::Tag{.skip = true});
    }
};

// A record with a generic value between two texts.
struct Holder {
    std::string Zeta;
    Value Any;
    std::string Alpha;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Zeta", s.Zeta);
        v("Any", s.Any);
        v("Alpha", s.Alpha);
    }
};

// A record with a pre-encoded fragment.
struct Doc {
    int64_t ID = 0;
    json::Raw Data;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("ID", s.ID, json::Tag{"id"});
        v("Data", s.Data, json::Tag{"data"});
    }
};

std::string WriteText(const Value& v) {
    auto res = json::Write(v);
    EXPECT_FALSE(res.err) << res.err.Text();
    return res.value;
}

}  // namespace

TEST(JSONWrite, StandardText) {
    struct Case {
        Value in;
        std::string want;
    };
    const Case cases[] = {
        {Value(nullptr), "null"},
        {Value(true), "true"},
        {Value(-42), "-42"},
        {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {Value(0.0), "0"},
        {Value(3.0), "3"},
        {Value(0.1), "0.1"},
        {Value(-2.5), "-2.5"},
        {Value(1e20), "100000000000000000000"},
        {Value(-0.0), "-0"},
        // Plain from 1e-6 up to below 1e21, else an exponent with its sign and no leading zero.
        {Value(0.000001), "0.000001"},
        {Value(9.999999999999999e20), "999999999999999900000"},  // the double below 1e21
        {Value(9.999999999999997e-7), "9.999999999999997e-7"},   // the double below 1e-6
        {Value(1e-7), "1e-7"},
        {Value(-1.5e-8), "-1.5e-8"},
        {Value(1e-10), "1e-10"},
        {Value(1e21), "1e+21"},
        {Value(1.5e22), "1.5e+22"},
        {Value(5e-324), "5e-324"},
        {Value(-1.5e300), "-1.5e+300"},
        {Value(123456789.125), "123456789.125"},
        // Above 2^53 the shortest digits are padded with zeros, not the double's exact value.
        {Value(1.2345678901234568e20), "123456789012345680000"},
        {Value(-9.223372036854776e18), "-9223372036854776000"},
        {Value(9007199254740993.0), "9007199254740992"},
        {Value("a<b>&c"), R"("a\u003cb\u003e\u0026c")"},
        {Value("q\"b\\s/"), R"("q\"b\\s/")"},
        {Value("\n\r\t\x01\x1f\x7f"), "\"\\n\\r\\t\\u0001\\u001f\x7f\""},
        {Value("中文 é"), "\"中文 é\""},
        {Value("a\xe2\x80\xa8"
               "b\xe2\x80\xa9"),
         R"("a\u2028b\u2029")"},
        {Value("x\xff"
               "y\xc3"),
         R"("x\ufffdy\ufffd")"},
        {Value("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
        {Value::array(), "[]"},
        {Value::object(), "{}"},
        {Value::object({{"k<", 1}}), R"({"k\u003c":1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(WriteText(c.in), c.want) << c.want;
}

TEST(JSONWrite, NonFiniteNumbersFail) {
    for (double d : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        auto res = json::Write(Value::array({1, d}));
        EXPECT_TRUE(res.err);
        EXPECT_TRUE(res.value.empty());
        EXPECT_TRUE(json::Marshal(std::vector<double>{d}).err);
    }
}

TEST(JSONMarshal, RecordsKeepFieldOrderAndMapsSortKeys) {
    Outer o{"z", {{"n", 2}}, {{"b", 1.5}, {"a", 2}}, std::nullopt, "secret"};
    auto res = json::Marshal(o);
    ASSERT_FALSE(res.err);
    EXPECT_EQ(res.value, R"({"Zeta":"z","Items":[{"Name":"n","count":2}],"Scores":{"a":2,"b":1.5},"Missing":null})");
}

TEST(JSONWrite, GenericObjectsSortKeysAtEveryLevel) {
    Value decoded;
    ASSERT_FALSE(json::Parse(R"({"z":{"y":1,"b":[{"q":1,"c":2}]},"ab":0,"a":"","_":1,"B":1,"é":1})", decoded));
    EXPECT_EQ(WriteText(decoded), R"({"B":1,"_":1,"a":"","ab":0,"z":{"b":[{"c":2,"q":1}],"y":1},"é":1})");
    auto indented = json::MarshalIndent(Value::object({{"b", 1}, {"a", Value::object({{"d", 1}, {"c", 2}})}}), "", " ");
    EXPECT_EQ(indented.value, "{\n \"a\": {\n  \"c\": 2,\n  \"d\": 1\n },\n \"b\": 1\n}");

    // A record keeps its field order wherever it sits, also inside a generic object and after
    // a copy; a generic value inside a record is sorted.
    Value tree = Value::object();
    ASSERT_FALSE(json::Encode(Holder{"z", decoded["z"], "a"}, tree["rec"]));
    tree["list"] = Value::array({tree["rec"]});
    EXPECT_EQ(WriteText(tree), R"({"list":[{"Zeta":"z","Any":{"b":[{"c":2,"q":1}],"y":1},"Alpha":"a"}],)"
                               R"("rec":{"Zeta":"z","Any":{"b":[{"c":2,"q":1}],"y":1},"Alpha":"a"}})");
}

TEST(JSONRaw, FragmentWrittenAsGiven) {
    struct Case {
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"12345678901234567890123", "12345678901234567890123"},
        {"1.0", "1.0"},
        {"-0.10e+02", "-0.10e+02"},
        {" {\n \"b\" : [ 1.50 , \"x  <y>\\\" ]\" ],\t\"a\":\"\\u00e9\" }\r\n",
         R"({"b":[1.50,"x  \u003cy\u003e\" ]"],"a":"\u00e9"})"},
        {"\"中文\"", "\"中文\""},
        // HTML characters and the two line separators are escaped as in any other string,
        // also right after an escaped backslash and in member names; escapes already in the
        // text stay as they are.
        {R"({"<&>":"\\<", "k":"\u003c\""})", R"({"\u003c\u0026\u003e":"\\\u003c","k":"\u003c\""})"},
        {"\"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xaa\"", "\"\\u2028|\\u2029|\xe2\x80\xaa\""},
        {"", "null"},
        {"{", "null"},
        {"1 2", "null"},
        {"[1,]", "null"},
        {"\"a\xff\"", "null"},
        {"\xef\xbb\xbf[1]", "null"},  // a byte order mark is no JSON token
        {std::string("82\0\"34\"", 7), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto res = json::Marshal(Doc{7, {c.text}});
        ASSERT_FALSE(res.err);
        EXPECT_EQ(res.value, R"({"id":7,"data":)" + c.want + "}");
    }

    // Read back from a tree, the fragment keeps its text and decodes like the text itself.
    Value tree;
    ASSERT_FALSE(json::Encode(json::Raw{"[1.0, 2.5e1]"}, tree));
    json::Raw again;
    ASSERT_FALSE(json::Decode(tree, again));
    EXPECT_EQ(again.text, "[1.0,2.5e1]");
    std::vector<double> numbers;
    ASSERT_FALSE(json::Decode(tree, numbers));
    EXPECT_EQ(numbers, (std::vector<double>{1, 25}));
    std::string text;
    EXPECT_TRUE(json::Decode(tree, text));  // an array does not fit a text
    ASSERT_FALSE(json::Encode(json::Raw{"\"a<b\""}, tree));
    ASSERT_FALSE(json::Decode(tree, text));
    EXPECT_EQ(text, "a<b");
}

TEST(JSONNumbers, PlainDecimalIsShortestAndReadsBack) {
    struct Case {
        double in;
        std::string want;
    };
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {14, "14"},
        {23.125, "23.125"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-7, "0.0000001"},
        {-1.5e-10, "-0.00000000015"},
        {1.2345678901234568e20, "123456789012345680000"},
        {9.223372036854776e18, "9223372036854776000"},
        {1e300, "1" + std::string(300, '0')},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
    };
    for (const auto& c : cases) {
        std::string got = json::PlainDecimal(c.in);
        EXPECT_EQ(got, c.want) << c.in;
        EXPECT_EQ(std::strtod(got.c_str(), nullptr), c.in) << got;
    }
}

TEST(JSONMarshal, IndentLayout) {
    auto tree = [](const auto& v) {
        Value t;
        EXPECT_FALSE(json::Encode(v, t));
        return t;
    };
    const Value flat = tree(Inner{"a", 1});
    const Value nested = tree(Outer{"z", {{"n", 2}}, {}, std::vector<std::string>{}, ""});
    struct Case {
        Value in;
        std::string prefix, indent, want;
    };
    const Case cases[] = {
        {flat, "", " ", "{\n \"Name\": \"a\",\n \"count\": 1\n}"},  // the configuration print
        {flat, "", "", "{\n\"Name\": \"a\",\n\"count\": 1\n}"},
        {nested, "", "\t",
         "{\n"
         "\t\"Zeta\": \"z\",\n"
         "\t\"Items\": [\n"
         "\t\t{\n"
         "\t\t\t\"Name\": \"n\",\n"
         "\t\t\t\"count\": 2\n"
         "\t\t}\n"
         "\t],\n"
         "\t\"Scores\": {},\n"
         "\t\"Missing\": []\n"
         "}"},
        // Every line but the first starts with the prefix, then one indent per level.
        {nested, "//", "->",
         "{\n"
         "//->\"Zeta\": \"z\",\n"
         "//->\"Items\": [\n"
         "//->->{\n"
         "//->->->\"Name\": \"n\",\n"
         "//->->->\"count\": 2\n"
         "//->->}\n"
         "//->],\n"
         "//->\"Scores\": {},\n"
         "//->\"Missing\": []\n"
         "//}"},
        {Value("x"), "//", "\t", "\"x\""},
        {Value::array(), "//", "\t", "[]"},
        // Punctuation inside strings is text, not layout; a generic object sorts its keys.
        {Value::object({{"b", "a,{[:\"]}"}, {"a", 1e-7}}), "", " ", "{\n \"a\": 1e-7,\n \"b\": \"a,{[:\\\"]}\"\n}"},
        // A pre-encoded fragment is laid out like any other value, its members in its own order.
        {tree(Doc{7, {R"( {"b" : [ 1.50 , {} , [ ] ], "a": "<,"} )"}}), "", " ",
         "{\n"
         " \"id\": 7,\n"
         " \"data\": {\n"
         "  \"b\": [\n"
         "   1.50,\n"
         "   {},\n"
         "   []\n"
         "  ],\n"
         "  \"a\": \"\\u003c,\"\n"
         " }\n"
         "}"},
    };
    for (const auto& c : cases) {
        auto res = json::MarshalIndent(c.in, c.prefix, c.indent);
        ASSERT_FALSE(res.err) << res.err.Text();
        EXPECT_EQ(res.value, c.want) << "prefix " << c.prefix << " indent " << c.indent;
    }
    EXPECT_TRUE(json::MarshalIndent(std::vector<double>{std::numeric_limits<double>::infinity()}, "", "\t").err);
}

TEST(JSONUnmarshal, MatchesFieldsWithoutCaseAndSkipsUnknownMembers) {
    Inner in;
    ASSERT_FALSE(json::Unmarshal(R"({"NAME":"x","COUNT":7,"other":[1,2]})", in));
    EXPECT_EQ(in.Name, "x");
    EXPECT_EQ(in.Count, 7);
}

// Two fields whose names differ only in case, and a record field.
struct Twins {
    std::string Low;
    std::string Up;
    Inner Sub;
    std::string Hidden;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Low", s.Low, json::Tag{"id"});
        v("Up", s.Up, json::Tag{"ID"});
        v("Sub", s.Sub, json::Tag{"sub"});
        v("Hidden", s.Hidden, json::Tag{.skip = true});
    }
};

// Members are read in the order of the text, each into the field named exactly so, else the
// first field whose name matches without regard to case: of two members for one field the
// later wins, whether or not the earlier matched exactly.
TEST(JSONUnmarshal, LaterMemberForAFieldWins) {
    struct Case {
        std::string text;
        std::string name;
        int64_t count;
    };
    const Case cases[] = {
        {R"({"name":"a","NAME":"b"})", "b", 0},
        {R"({"Name":"a","name":"b"})", "b", 0},
        {R"({"name":"b","Name":"a"})", "a", 0},
        {R"({"NAME":"x","Name":null})", "x", 0},  // null leaves the field as it was
        {R"({"count":1,"COUNT":2,"Count":3})", "", 3},
        {R"({"COUNT":1,"count":2,"name":"n"})", "n", 2},
    };
    for (const auto& c : cases) {
        Inner in;
        ASSERT_FALSE(json::Unmarshal(c.text, in)) << c.text;
        EXPECT_EQ(in.Name, c.name) << c.text;
        EXPECT_EQ(in.Count, c.count) << c.text;
    }

    // "Id" has no field of its own name and goes to the first that matches without case; "id"
    // and "ID" go to their own. A record read twice keeps what only the first member set; a
    // skipped field takes nothing.
    Twins t;
    ASSERT_FALSE(
        json::Unmarshal(R"({"ID":"2","id":"3","Id":"1","sub":{"Name":"n"},"SUB":{"count":4},"Hidden":"h"})", t));
    EXPECT_EQ(t.Low, "1");
    EXPECT_EQ(t.Up, "2");
    EXPECT_EQ(t.Sub.Name, "n");
    EXPECT_EQ(t.Sub.Count, 4);
    EXPECT_EQ(t.Hidden, "");
}

TEST(JSONUnmarshal, RejectsBadText) {
    struct Case {
        std::string text;
        bool trailing;
    };
    const Case cases[] = {
        {R"({"Name":"x"} {"Name":"y"})", true},
        {"[1] x", true},
        {"1 2", true},
        // A NUL byte is no JSON character, not even at the end.
        {std::string("{\"Name\":\"x\"}\0{\"Name\":\"y\"}", 26), true},
        {std::string("1\0", 2), true},
        {std::string("\0", 1), false},
        {std::string("[\0]", 3), false},
        {R"({"Name":)", false},
        {"", false},
        {"{'a':1}", false},
        {std::string(20000, '[') + std::string(20000, ']'), false},
    };
    for (const auto& c : cases) {
        Inner in;
        service::Error err = json::Unmarshal(c.text, in);
        ASSERT_TRUE(err) << c.text;
        EXPECT_EQ(err.Text().find("there are bytes left after unmarshal") != std::string::npos, c.trailing) << c.text;
    }
    Inner in;
    EXPECT_TRUE(json::Unmarshal(R"({"count":"7"})", in));  // a text does not fit an integer
    EXPECT_FALSE(json::Unmarshal(" {\"Name\":\"x\"} \n\t", in));
}

// Inside strings, member names too, what is not well-formed decodes as U+FFFD: each byte that
// does not start a valid UTF-8 sequence, and each surrogate escape that is not the high half
// of a pair followed by its low half. Anything else wrong still fails the text.
TEST(JSONUnmarshal, IllFormedTextInStringsBecomesReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"\"a\xff"
         "b\"",
         "a" + fffd + "b"},
        {"\"\xff\xfe\"", fffd + fffd},
        {"\"\xe2\x82x\"", fffd + fffd + "x"},                 // a sequence cut short: one for each byte
        {"\"\xed\xa0\x80\"", fffd + fffd + fffd},             // an encoded surrogate is not UTF-8
        {"\"\xc0\xaf\"", fffd + fffd},                        // an overlong form
        {"\"\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\"\xc3\xa9\xff\"", "\xc3\xa9" + fffd},              // valid characters stay
        {R"("\ud800")", fffd},
        {R"("\udc00")", fffd},
        {R"("\ud800x")", fffd + "x"},
        {R"("\ud800\u0041")", fffd + "A"},
        {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},  // the second high half pairs
        {R"("\udc00\ud800")", fffd + fffd},
        {R"("\uD83D\uDE00\uDBFF")", "\xF0\x9F\x98\x80" + fffd},
        {R"(["\\ud800", "\ud800"])", "\\ud800"},  // an escaped backslash starts no escape
        {"\"\\ud800\xff\"", fffd + fffd},
        {"{\"\\ud800\":\"\xff\"}", fffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Value v;
        ASSERT_FALSE(json::Parse(c.text, v));
        const Value& s = v.is_array() ? v[0] : v.is_object() ? v.begin().value() : v;
        EXPECT_EQ(s.get<std::string>(), c.want);
        if (v.is_object()) {
            EXPECT_EQ(v.begin().key(), fffd);
        }
    }
    Inner in;
    ASSERT_FALSE(json::Unmarshal("{\"N\xffme\":\"a\xff\",\"Name\":\"\\udfff\"}", in));
    EXPECT_EQ(in.Name, fffd);

    for (std::string text : {"{\"Name\":\"a\"}\xff", "\xff\"a\"", "\"\\ud800", "\"\\ud80\"", "\"\\ud800\\u12\"",
                             "\"\xff\x01\"", "\"\\x\xff\""}) {
        Value v;
        EXPECT_TRUE(json::Parse(text, v)) << text;
    }
}

TEST(JSONStreams, DecoderReadsConsecutiveValuesAndEncoderEndsEachWithALine) {
    std::istringstream in(R"( {"Name":"a","count":1}[1,"]}"] "s\"}" 12 true)");
    auto dec = json::NewDecoder(in);
    Inner first;
    ASSERT_FALSE(dec.Decode(first));
    EXPECT_EQ(first.Name, "a");
    std::vector<Value> rest;
    while (dec.More()) {
        Value v;
        ASSERT_FALSE(dec.Decode(v));
        rest.push_back(v);
    }
    ASSERT_EQ(rest.size(), 4u);
    EXPECT_EQ(rest[0], Value::parse(R"([1,"]}"])"));
    EXPECT_EQ(rest[1], "s\"}");
    EXPECT_EQ(rest[2], 12);
    Value none;
    EXPECT_EQ(dec.Decode(none).Text(), "EOF");

    std::ostringstream out;
    auto enc = json::NewEncoder(out);
    ASSERT_FALSE(enc.Encode(Inner{"<", 1}));
    ASSERT_FALSE(enc.Encode(std::map<std::string, int>{{"b", 1}, {"a", 2}}));
    EXPECT_EQ(out.str(), "{\"Name\":\"\\u003c\",\"count\":1}\n{\"a\":2,\"b\":1}\n");
}
