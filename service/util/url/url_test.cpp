#include "service/util/url/url.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "service/util/curlx/curl.h"

namespace service::url {
namespace {

// The InfluxDB client's query and write parameters were once escaped by libcurl; every byte
// must still come out as it did, and the path and form rules differ from it only where they say.
TEST(Escape, EveryByteAsLibcurlEscapesIt) {
    curlx::CurlPtr h(curl_easy_init());
    ASSERT_TRUE(h);
    for (int b = 0; b < 256; ++b) {
        const std::string one(1, static_cast<char>(b));
        curlx::CurlText want(curl_easy_escape(h.get(), one.data(), 1));
        ASSERT_TRUE(want);
        EXPECT_EQ(Escape(one), want.get()) << "byte " << b;
    }
    EXPECT_EQ(Escape("a b/c", "/"), "a%20b/c");
    EXPECT_EQ(Escape("a b/c", {}, true), "a+b%2Fc");
    EXPECT_EQ(PathEscape("/x y/$&+,:;=@?#"), "/x%20y/$&+,:;=@%3F%23");
    EXPECT_EQ(FormEscape(R"({"a":1} ~)"), "%7B%22a%22%3A1%7D+~");
}

}  // namespace
}  // namespace service::url
