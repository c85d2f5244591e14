#pragma once
// One HTTP exchange over a libcurl handle of the caller's pool: body encoding by Content-Type,
// the "Accept" rule, an overall time-out, redirects, and decoding of JSON and XML answers into
// the target.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "service/api/types.h"

namespace service::curlx {
class HandlePool;
}

namespace service::api {

// The most body bytes read of one platform answer: far above any real project or well list,
// and where an answer that never ends is cut off.
inline constexpr size_t kMaxAnswerBytes = size_t{256} << 20;

struct Exchange {
    std::string method;  // "GET", "POST", ...
    std::string url;
    const Headers* headers = nullptr;
    const Body* body = nullptr;  // nullptr or a Body of kind None: no body
    Target result;               // empty: the answer is never decoded
    // Overall time-out, redirects included; zero or less: none. A positive time-out below a
    // millisecond is one millisecond.
    std::chrono::nanoseconds timeout{0};
    // libcurl CURLOPT_CONNECT_TO entries ("host:port:connect-host:connect-port").
    std::vector<std::string> connect_to;
    // The most body bytes read of each answer; a longer one fails the exchange.
    size_t max_answer = kMaxAnswerBytes;
};

// Performs the exchange once, on one handle taken from `handles` for all its requests, so
// that a redirect to the same server reuses its connection (and a later exchange too, when
// the pool keeps idle handles). Headers whose
// name is not an HTTP token or whose value holds CR, LF or NUL refuse the exchange before
// anything is sent. The path is sent as written, dot segments included. Only http and https
// URLs are requested. Up to 10 redirects are followed: 303 with GET and no body, 301 and 302
// with GET and no body after a POST and unchanged after any other method, 307 and 308
// unchanged; "Authorization" goes only to the scheme, host and port of the first request. A
// redirect to a scheme other than http or https is refused: the exchange fails naming the
// status and that scheme. The response is nullptr when the request could not be built, has
// status 0 when no answer arrived, and is the answer otherwise (also beside an error from
// reading or decoding it).
Result<ResponsePtr> Perform(curlx::HandlePool& handles, const Exchange& ex);

bool IsJSONType(std::string_view content_type);
bool IsXMLType(std::string_view content_type);

}  // namespace service::api
