#pragma once
// One HTTP exchange over a fresh libcurl handle: body encoding by Content-Type, the
// "Accept" rule, an overall time-out, and decoding of JSON answers into the target.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "service/api/types.h"

namespace service::api {

struct Exchange {
    std::string method;  // "GET", "POST", ...
    std::string url;
    const Headers* headers = nullptr;
    const Body* body = nullptr;  // nullptr or a Body of kind None: no body
    Target result;               // empty: the answer is never decoded
    // Overall time-out; zero or less: none.
    std::chrono::nanoseconds timeout{0};
    // libcurl CURLOPT_CONNECT_TO entries ("host:port:connect-host:connect-port").
    std::vector<std::string> connect_to;
};

// Performs the exchange once. The response is nullptr when the request could not be built,
// has status 0 when no answer arrived, and is the answer otherwise (also beside an error
// from reading or decoding it).
Result<ResponsePtr> Perform(const Exchange& ex);

bool IsJSONType(std::string_view content_type);
bool IsXMLType(std::string_view content_type);

// The text without leading and trailing white space.
std::string TrimSpace(std::string_view s);

}  // namespace service::api
