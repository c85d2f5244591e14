// The two decodings of a query answer, the whole one (Query) and the walk (QueryEach), over
// answers in the server's shape and in shapes no server writes: they must agree on every one.

#include <gtest/gtest.h>

#include "service/init/influxdb/client.h"
#include "testing/support/answer_transcript.h"

namespace service::influxdb {
namespace {

using testsupport::DecodeBoth;

// A member read twice in one object is refused, at every level, whatever the case of its letters
// and wherever the copies stand; so is a tag key given twice.
TEST(InfluxDecode, MembersGivenTwiceAreRefusedByBothDecodings) {
    struct Case {
        const char* answer;
        const char* error;
    };
    const Case cases[] = {
        {R"({"results":[{"series":[{"name":"m","columns":["v"],"values":[[1]],"values":[[2],[3]]}]}]})",
         R"(a series holds "values" twice)"},
        {R"({"results":[{"series":[{"values":[[1],[2]],"name":"m","Values":[[3]],"columns":["v"]}]}]})",
         R"(a series holds "values" twice)"},
        {R"({"results":[{"series":[{"columns":["v"],"values":[[1]],"columns":["w"]}]}]})",
         R"(a series holds "columns" twice)"},
        {R"({"results":[{"series":[{"tags":{"id":"a"},"columns":["v"],"TAGS":{"id":"b"},"values":[[1]]}]}]})",
         R"(a series holds "tags" twice)"},
        {R"({"results":[{"series":[{"name":"m","tags":null,"name":null}]}]})", R"(a series holds "name" twice)"},
        {R"({"results":[{"series":[{"partial":true,"values":[],"partial":false}]}]})",
         R"(a series holds "partial" twice)"},
        {R"({"results":[{"series":[{"tags":{"id":"a","record":"r","id":"b"}}]}]})",
         "a series' tags hold one key twice"},
        // The second series' tags go over the first one's in place in a walk.
        {R"({"results":[{"series":[{"tags":{"id":"a","record":"r"}},{"tags":{"i\u0064":"a","id":"b"}}]}]})",
         "a series' tags hold one key twice"},
        {R"({"results":[{"series":[{"values":[[1]]}],"series":[]}]})", R"(a result holds "series" twice)"},
        {R"({"results":[{"statement_id":0,"statement_id":1}]})", R"(a result holds "statement_id" twice)"},
        {R"({"results":[{"messages":[],"messages":null}]})", R"(a result holds "messages" twice)"},
        {R"({"results":[{"error":"a","error":"b"}]})", R"(a result holds "error" twice)"},
        {R"({"results":[{"messages":[{"level":"info","text":"x","Level":"warning"}]}]})",
         R"(a message holds "level" twice)"},
        {R"({"results":[{"series":[{"columns":["v"],"values":[[1]]}]}],"results":[]})",
         R"(the answer holds "results" twice)"},
        {R"({"error":"","results":[],"error":"boom"})", R"(the answer holds "error" twice)"},
    };
    for (const Case& c : cases) {
        auto [whole, walked] = DecodeBoth(c.answer);
        EXPECT_EQ(whole, std::string("error unable to decode json: ") + c.error) << c.answer;
        EXPECT_EQ(walked, whole) << c.answer;
    }
}

// The walk hands a series' head over before its first row, and the head must be the one the
// whole decoding gives, wherever the answer puts its members.
TEST(InfluxDecode, WalkAgreesWithTheWholeDecodingWhateverTheMemberOrder) {
    const char* answers[] = {
        // The server's order, with the partial flag after the rows.
        R"({"results":[{"statement_id":0,"series":[{"name":"m","tags":{"id":"w","record":"r"},"columns":["t","v"],)"
        R"("values":[["a",1.50],["b",null]],"partial":true}]}]})",
        // The name after the rows: the head goes over only once it is known.
        R"({"results":[{"series":[{"tags":{"id":"w"},"columns":["v"],"values":[[1],[2]],"name":"m"}]}]})",
        // No tags at all, then a series whose tags come after its rows.
        R"({"results":[{"series":[{"name":"m","columns":["v"],"values":[[1]]},)"
        R"({"name":"n","columns":["v"],"values":[[2]],"tags":{"id":"x"}}]}]})",
        // Members of other names, null members and a null series between series.
        R"({"results":[{"series":[{"name":"m","values":null,"x":[1],"columns":null},null,)"
        R"({"name":"m","tags":{"id":"y"},"columns":["v"],"values":[[true],[false]]}]}],"other":{}})",
    };
    for (const char* answer : answers) {
        auto [whole, walked] = DecodeBoth(answer);
        EXPECT_EQ(whole.rfind("error", 0), std::string::npos) << answer << "\n" << whole;
        EXPECT_EQ(walked, whole) << answer;
    }
}

}  // namespace
}  // namespace service::influxdb
