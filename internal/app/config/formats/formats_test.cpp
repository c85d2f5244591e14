#include "internal/app/config/formats/formats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app::config::formats {
namespace {

// The line formats walk their lines alike: CR LF line ends, comment and empty lines, a last
// line with or without its line end; a properties line may go on over the next lines. An
// error names the line it stands on (a continued line by its first line), comments counted.
TEST(LineFormats, LinesAndTheirNumbers) {
    struct Case {
        std::string format, text, want;  // want: the tree's JSON, or the error's text
    };
    const std::vector<Case> cases = {
        {"properties", "! c\r\n# c\r\n\r\nA = 1\r\nb:2", R"({"a":"1","b":"2"})"},
        {"properties", "a=1\\\n   2\\\\\nb=x\\", R"({"a":"12\\","b":"x"})"},
        {"properties", "# c\n\nok=1\nbad=\\u12zz\n", "line 4: invalid unicode escape"},
        {"properties", "a=\\\n\\u12zz\nb=1\n", "line 1: invalid unicode escape"},
        {"dotenv", "A=1\r\n\r\n# c\r\nexport B = 'x y' # c\r\n", R"({"a":"1","b":"x y"})"},
        {"dotenv", "# c\n\nA=1\nB\n", "line 4: expected NAME=value"},
        {"env", "A=\"x\" y\n", "line 1: unexpected text after the quoted value"},
        {"ini", "; c\r\n[s]\r\nk = v\r\n[DEFAULT]\r\nt=1", R"({"s":{"k":"v"},"t":"1"})"},
        {"ini", "[s]\n# c\n\nno delimiter\n", "line 4: key-value delimiter not found"},
        {"ini", "k=1\n[s\n", "line 2: unclosed section"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format + ": " + c.text);
        auto [tree, err] = ParseText(c.format, c.text);
        EXPECT_EQ(err ? err.Text() : tree.dump(), c.want);
    }
}

// A format's name is compared exactly.
TEST(Formats, UnknownNamesAreRefused) {
    for (const char* name : {"JSON", "Yaml", "", "txt"}) {
        EXPECT_EQ(ParseText(name, "{}").err.Text(), "Unsupported Config Type \"" + std::string(name) + "\"");
    }
}

}  // namespace
}  // namespace app::config::formats
