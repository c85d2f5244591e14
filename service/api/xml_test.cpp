/*
 * Drives Parse over malformed and well-formed documents and Shape over targets that are not
 * records, checking exact error texts and shaped JSON trees.
 */
#include "service/api/xml.h"

#include <gtest/gtest.h>

#include <map>

namespace service::api::xml {
namespace {

// Bad documents are refused with a syntax error, never read halfway.
TEST(XmlReader, RefusesMalformedDocuments) {
    // 100000 nested <a> tags pass the depth cap of 512 long before the input ends.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "no root element"},
        {" \n<!-- only a comment -->", "no root element"},
        {"text", "text outside the root element"},
        {"<a>", "unexpected end of input inside <a>"},
        {"<a></b>", "element <a> closed by </b>"},
        {"<a><b></a></b>", "element <b> closed by </a>"},
        {"<a/><b/>", "content after the root element"},
        {"<a>x & y</a>", "invalid character entity (no semicolon)"},
        {"<a>&nbsp;</a>", "invalid character entity &nbsp;"},
        {"<a>&#0;</a>", "invalid character entity &#0;"},
        {"<a>&#xD800;</a>", "invalid character entity &#xD800;"},
        {"<a>&#x110000;</a>", "invalid character entity &#x110000;"},
        {"<a>&#xZ;</a>", "invalid character entity &#xZ;"},
        {"<a b=c/>", "unquoted attribute value"},
        {"<a b='<'/>", "'<' in an attribute value"},
        {"<a b='1'c='2'/>", "expected white space before an attribute"},
        {"<a b/>", "attribute b without a value"},
        {"<1a/>", "invalid name"},
        {"<a><!-- open</a>", "unterminated comment"},
        {"<a><![CDATA[x</a>", "unterminated CDATA section"},
        {"<a><!ELEMENT x></a>", "unexpected <! inside an element"},
        {"<a>\xff</a>", "invalid UTF-8"},
        {"<a>\x01</a>", "illegal character code U+0001"},
        {deep, "elements nested too deeply"},
    };
    for (const auto& [text, why] : cases) {
        // Only the first 40 characters go into the trace, which keeps the deep case readable.
        SCOPED_TRACE(text.substr(0, 40));
        Element root;
        Error err = Parse(text, root);
        ASSERT_TRUE(err);
        EXPECT_TRUE(err.Text().starts_with("XML syntax error on line ")) << err.Text();
        // Each error must carry the line prefix and end with exactly the listed reason.
        EXPECT_TRUE(err.Text().ends_with(": " + why)) << err.Text();
    }

    Element root;
    EXPECT_EQ(Parse("<a>\n\n<b>\n</c></a>", root).Text(), "XML syntax error on line 4: element <b> closed by </c>");
}

TEST(XmlReader, SkipsPrologAndNormalisesLineEnds) {
    Element root;
    // The quoted "]>" in the entity declaration must not end the document type declaration. The
    // processing instruction inside r is skipped.
    ASSERT_FALSE(
        Parse("\xEF\xBB\xBF<?xml version='1.0'?>\n<!DOCTYPE r [<!ENTITY e \"]>\">]>\n"
              "<r>a\r\nb\rc<?pi x?><![CDATA[d\r\ne]]></r>\n<!-- end -->\n",
              root));
    EXPECT_EQ(root.name, "r");
    // "a\r\nb\rc" and the CDATA "d\r\ne" both normalise to "\n" and join into a single text.
    EXPECT_EQ(root.text, "a\nb\ncd\ne");
}

// Targets other than records: a list takes every child, a map one entry per name, and a
// plain JSON value keeps the tree's shape with texts as strings.
TEST(XmlShape, ListMapAndPlainValueTargets) {
    Element root;
    ASSERT_FALSE(Parse("<r><v>1</v><w>2</w><v>3</v></r>", root));

    using Lists = std::map<std::string, std::vector<int>>;
    using Ints = std::map<std::string, int>;
    using Flags = std::map<std::string, bool>;
    json::Value tree;
    // A vector takes every child, whatever its name, in document order.
    ASSERT_FALSE(Shape<std::vector<int>>(root, tree));
    EXPECT_EQ(tree, json::Value::parse("[1,2,3]"));
    ASSERT_FALSE(Shape<Lists>(root, tree));
    EXPECT_EQ(tree, json::Value::parse(R"({"v":[1,3],"w":[2]})"));
    ASSERT_FALSE(Shape<Ints>(root, tree));
    // A map value that is not a list takes the last namesake, so v is 3, not 1.
    EXPECT_EQ(tree, json::Value::parse(R"({"v":3,"w":2})"));
    ASSERT_FALSE(Shape<json::Value>(root, tree));
    // Plain JSON keeps the texts as strings and gathers the repeated v into an array.
    EXPECT_EQ(tree, json::Value::parse(R"({"v":["1","3"],"w":"2"})"));

    ASSERT_FALSE(Parse("<r><b>yes</b></r>", root));
    // Only 1, 0, true and false (in any case) are accepted as booleans.
    EXPECT_EQ(Shape<Flags>(root, tree).Text(), R"(xml: cannot read "yes" as bool)");
}

}  // namespace
}  // namespace service::api::xml
