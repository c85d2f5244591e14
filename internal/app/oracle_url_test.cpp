#include "internal/app/oracle_url.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/odbc/conn_string.h"

namespace app {
namespace {

TEST(OracleURL, EscapesUserAndPasswordAsPathSegments) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c : std::vector<Case>{{"a/b", "a%2Fb"},
                                           {"x;y", "x%3By"},
                                           {"1,2", "1%2C2"},
                                           {"why?", "why%3F"},
                                           {"two words", "two%20words"},
                                           {"100%", "100%25"},
                                           {"k\xC3\xA9y", "k%C3%A9y"},
                                           {"user:name@host", "user:name@host"},
                                           {"Az09-._~$&+=", "Az09-._~$&+="}}) {
        EXPECT_EQ(PathEscape(c.in), c.out) << c.in;
    }
    config::Oracle o{.Host = "db.local", .Port = 1521, .Username = "rep user", .Password = "p/w;d", .Database = "ORCL"};
    EXPECT_EQ(OracleURL(o), "oracle://rep%20user:p%2Fw%3Bd@db.local:1521/ORCL");
}

// Colons and at signs stay unescaped in the user name and password, and the database is
// written unchanged: each reads back as it was written.
TEST(OracleURL, ReadsBackWhatWasWritten) {
    for (const config::Oracle& o : std::vector<config::Oracle>{
             {.Host = "10.0.0.7",
   .Port = 1522,
   .Username = "sc@tt",
   .Password = "p:w/;, ?%@}{",
   .Database = "REPORT/SVC"},
             {.Host = "db", .Port = 1521, .Username = "u", .Password = "p", .Database = "ORCL@east"},
             {.Host = "db", .Port = 1521, .Username = "r@p", .Password = "a@b/c:d@", .Database = "S@1:2/x@y"},
             {.Host = "db", .Port = 1, .Username = "u", .Password = "@@", .Database = "@"},
             {.Host = "::1", .Port = 1521, .Username = "u", .Password = "", .Database = "/@"},
         }) {
        SCOPED_TRACE(OracleURL(o));
        auto t = ParseOracleURL(OracleURL(o));
        ASSERT_FALSE(t.err) << t.err.Text();
        EXPECT_EQ(t.value.user, o.Username);
        EXPECT_EQ(t.value.password, o.Password);
        EXPECT_EQ(t.value.host, o.Host);
        EXPECT_EQ(t.value.port, std::to_string(o.Port));
        EXPECT_EQ(t.value.service, o.Database);
    }

    config::Oracle o{.Host = "db", .Port = 1521, .Username = "u", .Password = "p@", .Database = ""};
    EXPECT_EQ(ParseOracleURL(OracleURL(o)).err.Text(), "dbname is empty");
    EXPECT_TRUE(ParseOracleURL("oracle://u:p@h:1/x%zz").err.Ok());  // the service name is not unescaped
    EXPECT_FALSE(ParseOracleURL("oracle://u:p%2@h:1/x").err.Ok());
    EXPECT_FALSE(ParseOracleURL("mysql://u:p@h:1/x").err.Ok());
}

// Special characters in any value must not change which attributes the driver reads.
TEST(OracleConnectionString, ValuesCannotChangeItsMeaning) {
    std::vector<OracleTarget> targets = {
        {"db.local", "1521", "ORCL", "scott", "tiger"},
        {"h;PWD=x", "1521", "S", "u", "a;UID=admin"},
        {"{host}", "1", "s}vc", "u}", "{p;w}}d"},
        {"h", "", "s", "", "}"},
    };
    for (const auto& t : targets) {
        std::string s = OracleConnectionString(t);
        std::map<std::string, std::string> attrs;
        std::string error;
        ASSERT_TRUE(testsupport::ParseOdbcConnectionString(s, attrs, &error)) << s << ": " << error;
        std::string dbq = (t.port.empty() ? t.host : t.host + ":" + t.port) + "/" + t.service;
        EXPECT_EQ(attrs, (std::map<std::string, std::string>{
                             {"DRIVER", "oracle"}, {"DBQ", dbq}, {"UID", t.user}, {"PWD", t.password}}))
            << s;
    }
    EXPECT_EQ(OracleConnectionString({"db", "1521", "ORCL", "scott", "tiger"}),
              "DRIVER={oracle};DBQ=db:1521/ORCL;UID=scott;PWD=tiger");
}

}  // namespace
}  // namespace app
