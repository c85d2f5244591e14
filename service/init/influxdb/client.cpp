#include "service/init/influxdb/client.h"

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "service/logger/logger.h"
#include "service/util/curlx/curl.h"
#include "service/util/mask/mask.h"
#include "service/util/strings/strings.h"
#include "service/util/timex/seconds.h"
#include "service/util/url/url.h"

namespace service::influxdb {

namespace {

using strings::Upper;

struct HttpAnswer {
    long status = 0;
    Body body;
};

// The HTTP client: idle handles are kept for reuse (they keep their connections).
class HttpClient final : public Client {
  public:
    HttpClient(std::string base, const config::Influx& cfg)
        : base_(std::move(base)),
          username_(cfg.Username),
          password_(cfg.Password),
          timeout_(cfg.Timeout && *cfg.Timeout > 0 ? timex::Seconds(*cfg.Timeout) : std::chrono::nanoseconds::zero()) {}

    Error Ping(std::chrono::seconds wait) override {
        auto [ans, err] = Do("GET", fmt::format("/ping?wait_for_leader={}s", wait.count()), "", "");
        if (err) return err;
        if (ans.status != 204) return StatusError(ans);
        return {};
    }

    Result<Response> Query(const std::string& command, const std::string& database) override {
        return Ask(command, database, nullptr);
    }

    Result<Response> QueryEach(const std::string& command, const std::string& database,
                               tsdb::SeriesVisitor& visit) override {
        return Ask(command, database, &visit);
    }

    Error Write(const BatchPoints& bp) override {
        std::string body;
        for (const Point& p : bp.Points) {
            body += p.Line(bp.Precision);
            body += '\n';
        }
        const std::string path =
            fmt::format("/write?consistency={}&db={}&precision={}&rp={}", url::Escape(bp.WriteConsistency),
                        url::Escape(bp.Database), url::Escape(bp.Precision), url::Escape(bp.RetentionPolicy));
        auto [ans, err] = Do("POST", path, body, "");
        if (err) return err;
        if (ans.status != 204 && ans.status != 200) return StatusError(ans);
        return {};
    }

    Error Close() override {
        handles_.DropIdle();
        return {};
    }

  private:
    // The query's answer, decoded whole or, when `visit` is given and the server answered 200,
    // handed to `visit` while it is read.
    Result<Response> Ask(const std::string& command, const std::string& database, tsdb::SeriesVisitor* visit) {
        std::string form = "q=" + url::Escape(command);
        if (!database.empty()) form += "&db=" + url::Escape(database);
        auto [ans, err] = Do("POST", "/query", form, "application/x-www-form-urlencoded");
        if (err) return {{}, err};
        const long status = ans.status;
        if (visit != nullptr && status == 200) return DecodeResponse(std::move(ans.body), *visit);
        Error failed = status != 200 ? StatusError(ans) : Error();
        auto decoded = DecodeResponse(std::move(ans.body));
        // A failing status stands for itself unless the answer says what failed.
        if (failed && (decoded.err || decoded.value.Err.empty())) return {{}, failed};
        return decoded;
    }

    // An answer of a status that is not success: the status and the start of the body.
    static Error StatusError(const HttpAnswer& ans) {
        const std::string_view body = strings::Trim(ans.body.View().substr(0, kErrorBodyBytes));
        if (body.empty()) return errors::Errorf("received status code {} from server", ans.status);
        return errors::Errorf("received status code {} from server: {}", ans.status, body);
    }

    // One exchange, redirects followed; the time-out bounds all of it.
    Result<HttpAnswer> Do(const char* method, const std::string& path, const std::string& body,
                          const std::string& content_type) {
        curlx::HandlePool::Lease h = handles_.Take();
        if (!h) return {{}, errors::Plain("influxdb: cannot make an HTTP handle")};
        curlx::SlistPtr headers;
        if (!content_type.empty()) curlx::Append(headers, "Content-Type: " + content_type);
        curlx::Hop hop{method, base_ + path, std::string_view(method) == "POST", true};
        const std::string origin = curlx::Origin(hop.url);
        const curlx::Deadline deadline(timeout_);
        for (int redirects = 0;; ++redirects) {
            HttpAnswer ans;
            curlx::Request request;
            request.method = hop.method;
            request.url = hop.url;
            if (hop.body) {
                request.headers = headers.get();
                request.body = &body;
            }
            if (!deadline.Bound(request)) return {{}, Failed(hop, std::string(curlx::kTimedOut))};
            if (hop.authorization && !username_.empty()) request.basic.emplace(username_, password_);
            request.user_agent = "InfluxDBClient";
            // Straight into the one buffer the decoder reads, and no more than it can take.
            request.sink = [&ans](const char* p, size_t n) { return ans.body.Append(p, n); };
            request.max_body = kMaxAnswerBytes;
            const curlx::Answer answer = curlx::Perform(h->curl.get(), request);
            if (answer.Failed()) return {{}, Failed(hop, answer.Reason())};
            auto [next, refused] = curlx::NextHop(hop, answer.status, answer.redirect, origin, redirects);
            if (refused) return {{}, Failed(hop, refused.Text())};
            if (!next) {
                ans.status = answer.status;
                return {std::move(ans), {}};
            }
            hop = std::move(*next);
        }
    }

    static Error Failed(const curlx::Hop& hop, const std::string& why) {
        return errors::Errorf("{} \"{}\": {}", hop.method, mask::URL(hop.url, mask::kHTTPSchemes), why);
    }

    // The most of an error answer's body that its error shows.
    static constexpr size_t kErrorBodyBytes = 512;

    const std::string base_;
    const std::string username_;
    const std::string password_;
    const std::chrono::nanoseconds timeout_;  // for a whole exchange; zero: none
    curlx::HandlePool handles_;
};

// The datagram client: lines go out in datagrams of at most `payload_` bytes.
class UdpClient final : public Client {
  public:
    UdpClient(int fd, size_t payload) : fd_(fd), payload_(payload) {}
    // A store closes its client through the clean-up function, which reports; here the socket is
    // only let go.
    ~UdpClient() override { (void)Close(); }

    Error Ping(std::chrono::seconds) override { return {}; }

    Result<Response> Query(const std::string&, const std::string&) override {
        return {{}, errors::Plain("Querying via UDP is not supported")};
    }

    // A datagram that cannot go (a line longer than any datagram, a port that refused the one
    // before) is reported, and the datagrams after it are still sent.
    Error Write(const BatchPoints& bp) override {
        Unsent unsent{bp.Points.size(), {}};
        std::string buf;
        size_t first = 0;  // the index of the first line in buf
        for (size_t i = 0; i < bp.Points.size(); ++i) {
            std::string line = bp.Points[i].LineRoundedToMilli() + "\n";
            if (!buf.empty() && buf.size() + line.size() > payload_) {
                if (Error err = Send(buf, first, i, unsent)) return err;
                buf.clear();
                first = i;
            }
            buf += line;
        }
        if (!buf.empty()) {
            if (Error err = Send(buf, first, bp.Points.size(), unsent)) return err;
        }
        return unsent.Report();
    }

    Error Close() override {
        std::lock_guard lock(mu_);
        if (fd_ < 0) return {};
        int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0) return errors::Errorf("close: {}", std::strerror(errno));
        return {};
    }

  private:
    // The datagrams of a batch that could not be sent: the first one's lines and cause, and the
    // number of lines left out in all.
    struct Unsent {
        size_t lines;       // in the batch
        std::string first;  // which lines the first datagram that failed held, and why it failed
        size_t first_lines = 0;
        size_t left_out = 0;

        void Add(size_t from, size_t to, size_t bytes, int code) {
            if (left_out == 0) {
                const std::string which =
                    to - from == 1 ? fmt::format("line {}", from + 1) : fmt::format("lines {}-{}", from + 1, to);
                first = fmt::format("{} of {} ({} bytes): {}", which, lines, bytes, std::strerror(code));
                first_lines = to - from;
            }
            left_out += to - from;
        }
        Error Report() const {
            if (left_out == 0) return {};
            if (left_out == first_lines) return errors::Errorf("write udp: {}", first);
            return errors::Errorf("write udp: {}; {} of {} lines not sent", first, left_out, lines);
        }
    };

    // Sends the datagram of lines [from, to); a failure is noted in `unsent`. Fails only once
    // the client is closed.
    Error Send(const std::string& data, size_t from, size_t to, Unsent& unsent) {
        std::lock_guard lock(mu_);
        if (fd_ < 0) return errors::Plain("influxdb: UDP client is closed");
        if (::send(fd_, data.data(), data.size(), 0) < 0) unsent.Add(from, to, data.size(), errno);
        return {};
    }

    std::mutex mu_;
    int fd_;  // guarded by mu_
    const size_t payload_;
};

Result<std::shared_ptr<Client>> MakeUdp(const std::string& addr) {
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos) return {{}, errors::Errorf("address {}: missing port in address", addr)};
    std::string host = addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port = addr.substr(colon + 1);
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return {{}, errors::Errorf("lookup {}: {}", addr, gai_strerror(rc))};
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
    int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {{}, errors::Errorf("socket: {}", std::strerror(errno))};
    if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        Error err = errors::Errorf("dial udp {}: {}", addr, std::strerror(errno));
        ::close(fd);
        return {{}, err};
    }
    return {std::make_shared<UdpClient>(fd, 512), {}};
}

Result<std::shared_ptr<Client>> MakeHttp(const config::Influx& cfg) {
    curlx::UrlPtr u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, cfg.Addr.c_str(), 0) != CURLUE_OK) {
        return {{}, errors::Errorf("parse \"{}\": invalid URL", cfg.Addr)};
    }
    char* scheme_raw = nullptr;
    curl_url_get(u.get(), CURLUPART_SCHEME, &scheme_raw, 0);
    curlx::CurlText scheme(scheme_raw);
    const std::string s = scheme ? scheme.get() : "";
    if (s != "http" && s != "https") {
        return {{},
                errors::Errorf("Unsupported protocol scheme: {}, your address must start with http:// or https://", s)};
    }
    std::string base = cfg.Addr;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return {std::make_shared<HttpClient>(std::move(base), cfg), {}};
}

}  // namespace

Result<Response> Client::QueryEach(const std::string& command, const std::string& database,
                                   tsdb::SeriesVisitor& visit) {
    auto answer = Query(command, database);
    if (answer.err) return answer;
    tsdb::Walk(answer.value.Results, visit);
    for (auto& r : answer.value.Results) r.Series.clear();
    return answer;
}

Opened<Client> NewInfluxDB(config::Influx cfg) {
    auto [cli, err] = Upper(cfg.Protocol) == "UDP" ? MakeUdp(cfg.Addr) : MakeHttp(cfg);
    if (err)
        return {nullptr, nullptr, errors::Wrapf(err, "创建Influx客户端错误: {}", mask::URLs(fmt::format("{:+}", err)))};
    Cleanup cleanup = [cli = cli]() noexcept {
        try {
            if (Error e = cli->Close()) logger::Errorf("influxdb close error: {}", e.Text());
        } catch (...) {
        }
    };
    if (Error e = cli->Ping(std::chrono::seconds(10))) {
        return {nullptr, std::move(cleanup),
                errors::Wrapf(e, "Influx客户端Ping错误: {}", mask::URLs(fmt::format("{:+}", e)))};
    }
    return {std::move(cli), std::move(cleanup), {}};
}

}  // namespace service::influxdb
