#include "service/api/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/core/demangle.hpp>
#include <cctype>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

#include "service/util/curlx/curl.h"
#include "service/util/mask/mask.h"
#include "service/util/strings/strings.h"

namespace service::api {

namespace {

using curlx::Append;
using curlx::Hop;
using curlx::SlistPtr;

using strings::EqualFold;
using strings::Lower;

// The media type's subtype when its type is application or text and nothing but a
// parameter list follows the subtype; empty otherwise.
std::string TextualSubtype(std::string_view content_type) {
    std::string ct = Lower(content_type);
    std::string_view v(ct);
    std::string_view type;
    if (v.starts_with("application/")) {
        type = "application/";
    } else if (v.starts_with("text/")) {
        type = "text/";
    } else {
        return {};
    }
    v.remove_prefix(type.size());
    return std::string(v.substr(0, v.find(';')));
}

const std::string* FindHeader(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (EqualFold(k, name)) return &v;
    return nullptr;
}

// Go-style method word for error texts ("Get", "Post", ...).
std::string MethodWord(std::string_view method) {
    std::string w = Lower(method);
    if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    return w;
}

void XmlEscape(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
}

// A record as XML: one element per field, lists as repeated elements, null fields left out.
void XmlElement(std::string& out, const std::string& name, const json::Value& v) {
    if (v.is_null()) return;
    if (v.is_array()) {
        for (const auto& e : v) XmlElement(out, name, e);
        return;
    }
    out += "<" + name + ">";
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) XmlElement(out, it.key(), it.value());
    } else if (v.is_string()) {
        XmlEscape(out, v.get_ref<const std::string&>());
    } else {
        XmlEscape(out, v.dump());
    }
    out += "</" + name + ">";
}

// The bytes to send, or an error before anything is sent.
Result<std::string> EncodeBody(const Body& body, const std::string& content_type) {
    switch (body.GetKind()) {
        case Body::Kind::None:
            return {};
        case Body::Kind::Raw:
            return {body.RawText(), {}};
        case Body::Kind::Stream: {
            std::istream* in = body.GetStream();
            std::string data((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
            if (in->bad()) return {{}, errors::Plain("reading the request body failed")};
            return {std::move(data), {}};
        }
        case Body::Kind::Structured:
            if (IsJSONType(content_type)) {
                if (body.EncodeError()) return {{}, body.EncodeError()};
                return json::Write(body.Tree());
            }
            if (IsXMLType(content_type) && !body.XmlRoot().empty()) {
                if (body.EncodeError()) return {{}, body.EncodeError()};
                std::string out;
                XmlElement(out, body.XmlRoot(), body.Tree());
                return {std::move(out), {}};
            }
            break;
        case Body::Kind::Unsupported:
            break;
    }
    return {{}, errors::Plain("unsupported 'Body' type/value")};
}

}  // namespace

bool IsJSONType(std::string_view content_type) {
    std::string sub = TextualSubtype(content_type);
    return sub == "json" || (sub.size() > 5 && sub.ends_with("+json")) || sub.starts_with("json-");
}

bool IsXMLType(std::string_view content_type) {
    std::string sub = TextualSubtype(content_type);
    return sub == "xml" || (sub.size() > 4 && sub.ends_with("+xml"));
}

std::string Body::XmlName(const char* mangled) {
    std::string name = boost::core::demangle(mangled);
    if (auto lt = name.find('<'); lt != std::string::npos) name.resize(lt);
    if (auto sep = name.rfind("::"); sep != std::string::npos) name.erase(0, sep + 2);
    return name;
}

std::string Response::HeaderValue(std::string_view name) const {
    for (const auto& [k, v] : Header)
        if (EqualFold(k, name)) return v;
    return {};
}

namespace {

// An HTTP token character of a header name.
bool TokenChar(unsigned char c) {
    return std::isalnum(c) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The name in quotes, bytes outside printable ASCII as \xNN.
std::string Quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Refuses a header that would not go on the wire as the one line it is: a name that is not
// a token, a value holding CR, LF or NUL. The value itself is never shown: it may be a token.
Error CheckHeaders(const Headers& headers) {
    for (const auto& [k, v] : headers) {
        if (k.empty() || !std::all_of(k.begin(), k.end(), [](unsigned char c) { return TokenChar(c); })) {
            return errors::Plain("invalid header field name " + Quoted(k));
        }
        if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            return errors::Plain("invalid header field value for " + Quoted(k));
        }
    }
    return {};
}

// The header lines of one hop: the caller's (without "Authorization" where the hop must not
// carry it), an Accept of the payload's own type, and empty ones for headers libcurl would add.
SlistPtr HeaderLines(const Headers& headers, const Hop& hop, const std::string& content_type) {
    SlistPtr lines;
    for (const auto& [k, v] : headers) {
        if (!hop.authorization && EqualFold(k, "Authorization")) continue;
        // "Name;" is how libcurl sends a header with an empty value.
        Append(lines, strings::Trim(v).empty() ? k + ";" : k + ": " + v);
    }
    if ((IsJSONType(content_type) || IsXMLType(content_type)) && FindHeader(headers, "Accept") == nullptr) {
        Append(lines, "Accept: " + content_type);
    }
    if (FindHeader(headers, "Content-Type") == nullptr) Append(lines, "Content-Type:");  // no type of libcurl's own
    Append(lines, "Expect:");
    return lines;
}

// Decodes the JSON or XML body of a final 2xx answer into the exchange's result; any other
// answer is left to the caller.
Error DecodeAnswer(const Exchange& ex, long status, const Response& resp) {
    if (status < 200 || status > 299 || status == 204 || !ex.result || resp.body.empty()) return {};
    std::string answer_type = resp.HeaderValue("Content-Type");
    if (IsJSONType(answer_type)) {
        json::Value tree;
        if (auto err = json::Parse(resp.body, tree)) return err;
        return ex.result.Decode(tree);
    }
    if (IsXMLType(answer_type)) {
        xml::Element root;
        if (auto err = xml::Parse(resp.body, root)) return err;
        return ex.result.DecodeXML(root);
    }
    return {};
}

// The error of a request: "<method word> "<url>": <why>", a password in the URL masked, keeping
// the error that said why.
Error Failed(const std::string& method, const std::string& url, const std::string& why, Error cause = {}) {
    return errors::Wrap(mask::URLs(fmt::format("{} \"{}\": {}", MethodWord(method), url, why)), std::move(cause));
}

// What stays the same over the hops of one exchange: the handle (kept, so a redirect to the
// same server reuses its connection), the caller's headers and payload, and the deadline.
struct Transfer {
    CURL* h;
    const Headers& headers;
    const std::string& content_type;
    const std::string& payload;
    SlistPtr connect_to;
    curlx::Deadline deadline;
    size_t max_answer;

    // Sends one hop and reads its answer into resp, and where a redirect answer points into
    // location; fails with libcurl's reason, and then an answer that never came leaves resp
    // without headers and body.
    Error Run(const Hop& hop, Response& resp, std::optional<std::string>& location) {
        SlistPtr header_lines = HeaderLines(headers, hop, content_type);
        curlx::Request request;
        request.method = hop.method;
        request.url = hop.url;
        request.headers = header_lines.get();
        if (hop.body) request.body = &payload;
        // The path goes out as written: "../" and "./" in an id must not address another resource.
        request.path_as_is = true;
        request.connect_to = connect_to.get();
        request.max_body = max_answer;
        if (!deadline.Bound(request)) return Failed(hop.method, hop.url, std::string(curlx::kTimedOut));
        curlx::Answer answer = curlx::Perform(h, request);
        resp.StatusCode = static_cast<int>(answer.status);
        location = std::move(answer.redirect);
        if (!answer.Failed() || answer.status > 0) {
            resp.Header = std::move(answer.headers);
            resp.body = std::move(answer.body);
        }
        if (!answer.Failed()) return {};
        return Failed(hop.method, hop.url, answer.error);
    }
};

}  // namespace

Result<ResponsePtr> Perform(curlx::HandlePool& handles, const Exchange& ex) {
    static const Headers kNone;
    const Headers& headers = ex.headers ? *ex.headers : kNone;
    const std::string* ct_header = FindHeader(headers, "Content-Type");
    std::string content_type = ct_header ? *ct_header : std::string();

    Body none;
    const Body& body = ex.body ? *ex.body : none;
    auto payload = EncodeBody(body, content_type);
    if (payload.err) return {nullptr, payload.err};
    if (auto err = CheckHeaders(headers)) return {nullptr, Failed(ex.method, ex.url, err.Text(), err)};

    const std::string origin = curlx::Origin(ex.url);
    const bool method_has_body = ex.method == "POST" || ex.method == "PUT" || ex.method == "PATCH";
    Hop hop{ex.method, ex.url, body.GetKind() != Body::Kind::None || method_has_body, true};
    ResponsePtr resp;
    {
        // Back to the pool before the answer is decoded, or on any way out of the hops.
        curlx::HandlePool::Lease handle = handles.Take();
        if (!handle) return {nullptr, errors::Plain("http client: cannot make a request handle")};
        Transfer transfer{handle->curl.get(),          headers,      content_type, payload.value, {},
                          curlx::Deadline(ex.timeout), ex.max_answer};
        for (const auto& entry : ex.connect_to) Append(transfer.connect_to, entry);
        for (int redirects = 0;; ++redirects) {
            resp = std::make_shared<Response>();
            std::optional<std::string> location;
            if (Error err = transfer.Run(hop, *resp, location)) return {resp, err};
            auto [next, refused] = curlx::NextHop(hop, resp->StatusCode, location, origin, redirects);
            if (refused) return {resp, Failed(hop.method, hop.url, refused.Text(), refused)};
            if (!next) break;
            hop = std::move(*next);
        }
    }
    return {resp, DecodeAnswer(ex, resp->StatusCode, *resp)};
}

}  // namespace service::api
