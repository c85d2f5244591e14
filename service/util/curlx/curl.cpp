#include "service/util/curlx/curl.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdlib>

#include "service/util/strings/strings.h"

namespace service::curlx {

namespace {

// The only schemes a request goes to or a redirect may lead to. Anything else libcurl knows
// (file, gopher, dict, smtp, ...) would read local files or send chosen bytes to any port.
constexpr const char* kProtocols = "http,https";

// Hosts no request reaches through a proxy: every name and address of the loopback interface.
constexpr std::string_view kLoopback = "localhost,127.0.0.0/8,::1";

// The hosts reached without a proxy: those of the user's no_proxy (read first, as libcurl
// does) or NO_PROXY, and the loopback hosts. A list that is only "*" already means every host.
std::string NoProxy() {
    const char* user = std::getenv("no_proxy");
    if (user == nullptr) user = std::getenv("NO_PROXY");
    std::string list(user != nullptr ? strings::Trim(user) : std::string_view());
    if (list == "*") return list;
    if (!list.empty() && list.back() != ',') list += ',';
    return list.append(kLoopback);
}

struct Transfer {
    const Request& request;
    Answer& answer;
    size_t received = 0;  // body bytes taken so far
    bool over_bound = false;
};

// Makes room for `need` bytes in all. Capacities go in powers of two, up to the bound: at the
// last move the old block and its copy hold at most half the bound each, so a body that reaches
// the bound costs about the bound in resident memory, not nearly twice it.
void Grow(std::string& body, size_t need, size_t bound) {
    if (need <= body.capacity()) return;
    size_t cap = need > (std::numeric_limits<size_t>::max() >> 1) ? need : std::bit_ceil(need);
    body.reserve(std::max(need, std::min(cap, bound)));
}

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t bytes = size * n;
    if (bytes > t->request.max_body - t->received) {
        t->over_bound = true;
        return 0;  // ends the transfer
    }
    t->received += bytes;
    if (t->request.sink) return t->request.sink(data, bytes) ? bytes : 0;
    Grow(t->answer.body, t->answer.body.size() + bytes, t->request.max_body);
    t->answer.body.append(data, bytes);
    return bytes;
}

// "268435456 bytes (256 MiB)"; the MiB only for a whole number of them.
std::string Bytes(size_t n) {
    constexpr size_t kMiB = size_t{1} << 20;
    if (n >= kMiB && n % kMiB == 0) return fmt::format("{} bytes ({} MiB)", n, n / kMiB);
    return fmt::format("{} bytes", n);
}

size_t WriteHeader(char* data, size_t size, size_t n, void* user) {
    auto& headers = static_cast<Answer*>(user)->headers;
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        headers.clear();  // a new answer after a redirect or an interim one
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        headers.emplace_back(strings::Trim(line.substr(0, colon)), strings::Trim(line.substr(colon + 1)));
    }
    return size * n;
}

void SetMethod(CURL* h, const Request& r) {
    static const std::string kEmpty;
    const std::string* body = r.body;
    if (r.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        if (body == nullptr) body = &kEmpty;  // never the default of reading standard input
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (body != nullptr) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
}

}  // namespace

void Append(SlistPtr& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
        (void)list.release();
        list.reset(next);
    }
}

std::string Answer::Reason() const { return code == CURLE_FILESIZE_EXCEEDED ? error : curl_easy_strerror(code); }

Deadline::Deadline(std::chrono::nanoseconds timeout) {
    if (timeout <= std::chrono::nanoseconds::zero()) return;
    const Clock::time_point now = Clock::now();
    if (timeout < Clock::time_point::max() - now) at_ = now + timeout;
}

bool Deadline::Bound(Request& request) const {
    if (!at_) return true;
    const Clock::duration left = *at_ - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    request.timeout = std::chrono::ceil<std::chrono::milliseconds>(left);
    return true;
}

std::string SchemeOf(std::string_view url) {
    // RFC 3986: a letter, then letters, digits, "+", "-" and ".", then ":".
    auto letter = [](unsigned char c) { return std::isalpha(c) != 0; };
    auto other = [](unsigned char c) { return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.'; };
    if (url.empty() || !letter(static_cast<unsigned char>(url[0]))) return {};
    size_t end = 1;
    while (end < url.size() && other(static_cast<unsigned char>(url[end]))) ++end;
    if (end == url.size() || url[end] != ':') return {};
    std::string scheme(url.substr(0, end));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

bool WebScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::string Origin(const std::string& url) {
    UrlPtr u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    std::string out;
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* text = nullptr;
        if (curl_url_get(u.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return {};
        CurlText owned(text);
        out += strings::Lower(text) + "|";
    }
    return out;
}

Result<std::optional<Hop>> NextHop(const Hop& hop, long status, const std::optional<std::string>& location,
                                   const std::string& origin, int redirects) {
    if (!location) return {};
    Hop next = hop;
    next.url = *location;
    switch (status) {
        case 303:
            next.method = "GET";
            next.body = false;
            break;
        case 301:
        case 302:
            if (hop.method == "POST") {
                next.method = "GET";
                next.body = false;
            }
            break;
        case 307:
        case 308:
            break;
        default:
            return {};
    }
    const std::string scheme = SchemeOf(next.url);
    if (!WebScheme(scheme)) {
        const std::string to = scheme.empty() ? "a URL without a scheme" : "scheme " + scheme;
        return {{}, errors::Errorf("refused redirect: {} to {} (only http and https are followed)", status, to)};
    }
    if (redirects == kMaxRedirects) return {{}, errors::Errorf("stopped after {} redirects", kMaxRedirects)};
    // Credentials stay with the host they were meant for.
    next.authorization = !origin.empty() && Origin(next.url) == origin;
    return {std::move(next), {}};
}

HandlePool::HandlePool(size_t max_idle)
    : max_idle_(max_idle),
      handles_(errors::Plain("the handle pool is closed"), [](const Context&) -> Result<std::unique_ptr<Handle>> {
          CurlPtr curl(curl_easy_init());
          if (!curl) return {nullptr, errors::Plain("libcurl cannot make a handle")};
          return {std::make_unique<Handle>(Handle{std::move(curl)}), {}};
      }) {
    handles_.SetMaxIdle(max_idle_);
}

HandlePool::Lease HandlePool::Take() {
    // The pool has no limits: a take never waits, and fails only when no handle can be made.
    return handles_.Take(Context::Background()).value;
}

void HandlePool::DropIdle() {
    handles_.SetMaxIdle(0);
    handles_.SetMaxIdle(max_idle_);
}

Answer Perform(CURL* h, const Request& r) {
    Answer answer;
    Transfer transfer{r, answer};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_reset(h);
    if (curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols) != CURLE_OK) {
        // Never a request to a scheme this libcurl could not be kept from.
        answer.code = CURLE_UNSUPPORTED_PROTOCOL;
        answer.error = "this libcurl cannot be limited to http and https";
        return answer;
    }
    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A handle keeps one connection for its next request: the one a server closed while idle
    // is closed here too once a new one is made, not kept beside it.
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    if (r.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // The proxy is libcurl's reading of the environment (http_proxy, HTTPS_PROXY, ALL_PROXY);
    // the list of hosts reached without one replaces libcurl's reading of NO_PROXY.
    const std::string no_proxy = NoProxy();
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
    if (!r.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, r.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, r.headers);
    if (r.connect_to != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, r.connect_to);
    if (r.basic) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(h, CURLOPT_USERNAME, r.basic->first.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, r.basic->second.c_str());
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer);
    SetMethod(h, r);
    if (r.timeout > std::chrono::milliseconds::zero()) {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
    }
    if (r.max_body < static_cast<size_t>(std::numeric_limits<curl_off_t>::max())) {
        // An answer that announces a longer body is refused before its body is read.
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_body));
    }

    answer.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    char* location = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
        answer.redirect = location;
    }
    if (transfer.over_bound || answer.code == CURLE_FILESIZE_EXCEEDED) {
        answer.code = CURLE_FILESIZE_EXCEEDED;
        answer.error = "the answer's body is larger than " + Bytes(r.max_body) + ", the most that is read";
        std::string().swap(answer.body);  // a body cut at the bound is no answer
    } else if (answer.Failed()) {
        answer.error = errbuf[0] != 0 ? errbuf : curl_easy_strerror(answer.code);
    }
    // The handle outlives this call: it keeps no pointer into it.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    return answer;
}

}  // namespace service::curlx
