#include "internal/app/oracle.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/odbc_conn_string.h"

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

TEST(OracleURL, ReadsBackWhatWasWritten) {
    config::Oracle o{
        .Host = "10.0.0.7", .Port = 1522, .Username = "sc@tt", .Password = "p:w/;, ?%@}{", .Database = "REPORT/SVC"};
    auto t = ParseOracleURL(OracleURL(o));
    ASSERT_FALSE(t.err) << t.err.Text();
    EXPECT_EQ(t.value.user, o.Username);
    EXPECT_EQ(t.value.password, o.Password);
    EXPECT_EQ(t.value.host, "10.0.0.7");
    EXPECT_EQ(t.value.port, "1522");
    EXPECT_EQ(t.value.service, "REPORT/SVC");

    o.Database = "";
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

TEST(InitOracle, EmptyDatabaseIsRefusedBeforeAnyConnection) {
    config::Oracle o;
    o.Host = "127.0.0.1";
    o.Port = 1;
    std::string echoed;
    auto r = InitOracle(o, [&](std::string_view line) { echoed += line; });
    EXPECT_EQ(r.err.Text(), "dbname is empty");
    EXPECT_EQ(r.value, nullptr);
    EXPECT_FALSE(r.cleanup);
    EXPECT_EQ(echoed, "");  // no ping was tried
}

TEST(NumberPlaceholders, NumbersOnlyMarksOutsideQuotesAndComments) {
    struct Case {
        std::string in, out;
        int count;
    };
    for (const Case& c : std::vector<Case>{
             {"SELECT 1", "SELECT 1", 0},
             {"VALUES (?,?, ?)", "VALUES (:1,:2, :3)", 3},
             {"WHERE a = '?' AND b = ?", "WHERE a = '?' AND b = :1", 1},
             {"WHERE a = 'it''s ?' AND b = ?", "WHERE a = 'it''s ?' AND b = :1", 1},
             {"SELECT \"a?b\" FROM t WHERE c = ?", "SELECT \"a?b\" FROM t WHERE c = :1", 1},
             {"SELECT ? -- why?\nFROM t WHERE c = ?", "SELECT :1 -- why?\nFROM t WHERE c = :2", 2},
             {"SELECT ? /* ? */ , ?", "SELECT :1 /* ? */ , :2", 2},
             {"SELECT ? -- ?", "SELECT :1 -- ?", 1},
             {"SELECT 'open ?", "SELECT 'open ?", 0},
             {"SELECT ? /* open ?", "SELECT :1 /* open ?", 1},
             {"SELECT 4/2, ?-1", "SELECT 4/2, :1-1", 1},
             {R"(INTO "P"."Q" ("ID","RQ") VALUES (?,TO_DATE(?, 'YYYY-MM-DD')) SELECT 1 FROM DUAL)",
              R"(INTO "P"."Q" ("ID","RQ") VALUES (:1,TO_DATE(:2, 'YYYY-MM-DD')) SELECT 1 FROM DUAL)", 2},
         }) {
        int count = -1;
        EXPECT_EQ(NumberPlaceholders(c.in, &count), c.out) << c.in;
        EXPECT_EQ(count, c.count) << c.in;
    }
}

TEST(DecimalText, ShortestWithoutExponent) {
    struct Case {
        double in;
        std::string out;
    };
    for (const Case& c : std::vector<Case>{{0.5, "0.5"},
                                           {23.125, "23.125"},
                                           {14, "14"},
                                           {1.0 / 6, "0.16666666666666666"},
                                           {-2.25, "-2.25"},
                                           {1e21, "1000000000000000000000"},
                                           {1.2345678901234568e20, "123456789012345680000"},
                                           {1e-7, "0.0000001"},
                                           {0.1 + 0.2, "0.30000000000000004"}}) {
        EXPECT_EQ(DecimalText(c.in), c.out);
        EXPECT_EQ(std::stod(c.out), c.in) << c.out;
    }
}

}  // namespace
}  // namespace app
