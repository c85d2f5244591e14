#pragma once
// Owners of libcurl handles, a pool of idle handles for reuse, and the one request path every
// HTTP client of the service takes: it sends what the caller built and hands back what came,
// leaving the protocol's rules (status codes, media types, redirects, error texts) to the
// caller. Every request it makes speaks http or https only, and reads at most the body bound
// the caller sets.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/util/pool/pool.h"

namespace service::curlx {

struct CurlDeleter {
    void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct CurlFree {
    void operator()(char* p) const noexcept { curl_free(p); }
};

using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using CurlText = std::unique_ptr<char, CurlFree>;

// Appends a line to a libcurl list; a line libcurl cannot take is left out.
void Append(SlistPtr& list, const std::string& line);

// Takes each chunk of the answer body as it arrives; false stops the transfer.
using Sink = std::function<bool(const char* data, size_t size)>;

struct Request {
    std::string method = "GET";  // "GET", "POST" or any other, sent as written
    std::string url;
    const curl_slist* headers = nullptr;   // header lines as libcurl takes them
    const std::string* body = nullptr;     // sent when set (a POST always sends one, empty if unset)
    std::chrono::milliseconds timeout{0};  // for the whole transfer; zero: none
    std::optional<std::pair<std::string, std::string>> basic;  // user and password
    std::string user_agent;                                    // empty: no User-Agent line
    bool path_as_is = false;                                   // "../" and "./" in the path go out as written
    const curl_slist* connect_to = nullptr;                    // CURLOPT_CONNECT_TO entries
    Sink sink;                                                 // unset: the body is kept in the answer
    // The most body bytes the answer may bring, kept or handed to the sink; a longer answer
    // (by its Content-Length or as it arrives) fails with CURLE_FILESIZE_EXCEEDED and leaves
    // no body in the answer. The default sets no bound of its own.
    size_t max_body = std::numeric_limits<size_t>::max();
};

struct Answer {
    long status = 0;  // 0 when no answer came
    // The header lines of the last answer read (an interim or redirect answer's are dropped).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                     // when the request has no sink
    std::optional<std::string> redirect;  // where a redirect answer points, resolved
    CURLcode code = CURLE_OK;
    std::string error;  // libcurl's own account of a failure, or the code's text

    bool Failed() const { return code != CURLE_OK; }
    // Why it failed in libcurl's short words for the code; for a body over the bound, the bound.
    std::string Reason() const;
};

// Sends one request on `handle` (reset first: one handle can serve request after request and
// keep its connection) and reads the answer. Follows no redirect. A URL whose scheme is not
// http or https fails with CURLE_UNSUPPORTED_PROTOCOL before anything is sent. The request
// goes through the proxy that the standard environment variables name (http_proxy,
// HTTPS_PROXY, ALL_PROXY, as libcurl reads them) unless its host is in NO_PROXY (or no_proxy)
// or is a loopback host (localhost, 127.0.0.0/8, ::1), which is always reached directly.
Answer Perform(CURL* handle, const Request& request);

// The end of an exchange of requests that one time-out bounds as a whole.
class Deadline {
  public:
    using Clock = std::chrono::steady_clock;

    // `timeout` from now; none when it is zero or less, or longer than the clock can count to.
    explicit Deadline(std::chrono::nanoseconds timeout);
    // Sets the request's time-out to the time left, rounded up: a positive time left below a
    // millisecond is one millisecond, never the zero that would mean none. False when the
    // deadline has passed (the request is then not to be sent).
    bool Bound(Request& request) const;

  private:
    std::optional<Clock::time_point> at_;
};

// The error text of a request not sent because its exchange's deadline passed.
inline constexpr std::string_view kTimedOut = "Operation timed out";

// The scheme of an absolute URL in lower case; empty when the text does not begin with one.
std::string SchemeOf(std::string_view url);
// Whether a request or a redirect may go to the URL: http and https only.
bool WebScheme(std::string_view scheme);

// Scheme, host and port of a URL, lower-cased; empty when it does not parse.
std::string Origin(const std::string& url);

// The most redirects a client follows in one exchange.
inline constexpr int kMaxRedirects = 10;

// One request of an exchange that follows redirects: the first one, or one that follows a
// redirect answer.
struct Hop {
    std::string method;
    std::string url;
    bool body = false;          // the payload goes with it (possibly empty)
    bool authorization = true;  // the caller's credentials go with it
};

// The request that follows an answer with `status`, by the rules every client that follows
// redirects keeps: 303 is fetched with GET; 301 and 302 turn a POST into a GET, as HTTP clients
// do, and keep any other method with its body; 307 and 308 keep method and body; credentials
// go only to `origin`, that of the first request. None when the answer is not a redirect to
// follow. An error ends the exchange after `redirects` redirects followed: a redirect to any
// scheme but http and https (it names the status and the scheme only, never the target, which
// may be a file path or bytes meant for another port), or one more than kMaxRedirects.
Result<std::optional<Hop>> NextHop(const Hop& hop, long status, const std::optional<std::string>& location,
                                   const std::string& origin, int redirects);

// An easy handle as the handle pool holds it.
struct Handle {
    CurlPtr curl;
};

// Easy handles, kept for reuse up to an idle limit. A handle keeps the connections of its
// requests open (libcurl closes one that failed or that the answer asked to close), so the next
// request that takes it reaches the same server over an open connection. A request on a taken
// handle goes through Perform like any other, which resets the handle first: nothing of the
// request before comes with it but the open connection. There are as many handles as requests
// at once; of those that come back, at most `max_idle` are kept and the others closed with
// their connections (with 0, every take makes a new handle). Safe for concurrent use.
class HandlePool {
  public:
    using Lease = pool::Lease<Handle>;

    explicit HandlePool(size_t max_idle = pool::kNoLimit);
    HandlePool(const HandlePool&) = delete;
    HandlePool& operator=(const HandlePool&) = delete;

    // An idle handle, else a new one; empty when libcurl cannot make one. It goes back to the
    // pool when the lease ends, on every path.
    Lease Take();
    // Closes the idle handles and their connections. The handles in use are left to their
    // holders; Take makes a new handle when none is idle.
    void DropIdle();
    pool::Stats GetStats() const { return handles_.GetStats(); }

  private:
    const size_t max_idle_;
    pool::Pool<Handle> handles_;
};

}  // namespace service::curlx
