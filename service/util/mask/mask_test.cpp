#include "service/util/mask/mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace service::mask {
namespace {

TEST(Mask, URLsInAText) {
    struct Case {
        std::string in, want;
    };
    const std::vector<Case> cases = {
        {R"(GET "http://u:pw@h:8086/ping?wait_for_leader=10s": Couldn't connect to server)",
         R"(GET "http://u:******@h:8086/ping?wait_for_leader=10s": Couldn't connect to server)"},
        {"a http://u:p@x/y@h/ and b mongodb://v:q?#@h2/db\nnext x@y:z",
         "a http://u:******@h/ and b mongodb://v:******@h2/db\nnext x@y:z"},
        {"http://token@h/ and http://h:1/x?a=b:c and no address u:p@h",
         "http://token@h/ and http://h:1/x?a=b:c and no address u:p@h"},
        {"dial http://u:a://b@h failed", "dial http://u:******@h failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(URLs(c.in), c.want) << c.in;
}

// A URL in a text ends with its line: an "@" or a ":" on the next line never takes the line
// break, and what follows it, into the masked user information.
TEST(Mask, URLsEndWithTheirLine) {
    struct Case {
        std::string in, want;
    };
    const std::vector<Case> cases = {
        {"dial http://u:p@h/x\nretry@10:05 failed", "dial http://u:******@h/x\nretry@10:05 failed"},
        {"dial http://u:p@h/x\r\nretry@10:05 failed", "dial http://u:******@h/x\r\nretry@10:05 failed"},
        {"dial http://u:p@h/x\rretry@10:05 failed", "dial http://u:******@h/x\rretry@10:05 failed"},
        {"GET http://h/x\nu:v@w", "GET http://h/x\nu:v@w"},
        {"http://h/\nmongodb://a:b@c/d\nhttp://e:f@g", "http://h/\nmongodb://a:******@c/d\nhttp://e:******@g"},
    };
    for (const auto& c : cases) EXPECT_EQ(URLs(c.in), c.want) << c.in;
}

std::string Mongo(std::string_view a) { return URL(a, kMongoSchemes); }
std::string HTTP(std::string_view a) { return URL(a, kHTTPSchemes); }

// Each kind of address by its own rule, whatever the password holds: "//" at its start,
// "://", "@", "/", blanks; the user information of a data source text starts at its start,
// that of a URL after its own kind's scheme only.
TEST(Mask, AddressesByKind) {
    struct Case {
        std::string (*mask)(std::string_view);
        std::string in, want;
    };
    const std::vector<Case> cases = {
        {DataSource, "root://S3cretPw@http(127.0.0.1:6041)/demo", "root:******@http(127.0.0.1:6041)/demo"},
        {DataSource, "root:a://b@http(h:6041)/db", "root:******@http(h:6041)/db"},
        {DataSource, "root:p@w/x@tcp(h:6030)/db?tz=UTC", "root:******@tcp(h:6030)/db?tz=UTC"},
        {DataSource, "root@http(h:6041)/db", "root@http(h:6041)/db"},
        {DataSource, "a://b:pw@http(h)/db", "a:******@http(h)/db"},
        {Mongo, "mongodb://root://S3cretPw@h/db", "mongodb://root:******@h/db"},
        {Mongo, "MongoDB+SRV://u:a://b@c@h1,h2/db?w=1", "MongoDB+SRV://u:******@h1,h2/db?w=1"},
        {Mongo, "mongodb://u:p w\"x@h/db", "mongodb://u:******@h/db"},
        {Mongo, "mongodb://user@h1/db", "mongodb://user@h1/db"},
        {Mongo, "u:x://y@h:27017", "u:******@h:27017"},
        {Mongo, "root://S3cretPw@h:27017", "root:******@h:27017"},
        {HTTP, "http://u:i@x@h:8086", "http://u:******@h:8086"},
        {HTTP, "root://S3cretPw@h:8086", "root:******@h:8086"},
        {HTTP, "http://h:8086", "http://h:8086"},
        {HTTP, "h:6379", "h:6379"},
        {HTTP, "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.mask(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace service::mask

namespace service::mask {
namespace {

TEST(Mask, URLPassword) {
    EXPECT_EQ(URLPassword("mongodb://u:SECRET:MON@GO@h:1/", kMongoSchemes), "SECRET:MON@GO");
    EXPECT_EQ(URLPassword("mongodb://u@x:pw@h/db", kMongoSchemes), "pw");
    EXPECT_EQ(URLPassword("mongodb://u@h/db", kMongoSchemes), "");
    EXPECT_EQ(URLPassword("mongodb://h/db", kMongoSchemes), "");
}

// Any piece of a secret of kMinFragment bytes or more goes, wherever a driver cut it; a
// shorter secret goes only whole; URLs in the text are masked as well.
TEST(Mask, FragmentsOfSecrets) {
    struct Case {
        std::string text;
        std::vector<std::string> secrets;
        std::string want;
    };
    const std::vector<Case> cases = {
        {R"(Password "SECRET:MON" must not have unescaped chars)",
         {"SECRET:MON@GO"},
         R"(Password "******" must not have unescaped chars)"},
        {"Failed to resolve evil-part@127.0.0.1", {"pw1SECRET@evil-part"}, "Failed to resolve ******@127.0.0.1"},
        {"a MON b SE c", {"SECRET:MON@GO"}, "a ****** b SE c"},
        {"@GO and ab", {"SECRET:MON@GO", "ab"}, "****** and ******"},
        {"x mongodb://u:pw@h/ y", {}, "x mongodb://u:******@h/ y"},
        {"nothing here", {"", "zzz"}, "nothing here"},
    };
    for (const auto& c : cases) EXPECT_EQ(Fragments(c.text, c.secrets), c.want) << c.text;
}

}  // namespace
}  // namespace service::mask
