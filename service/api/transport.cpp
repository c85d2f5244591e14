#include "service/api/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/core/demangle.hpp>
#include <cctype>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>

#include "service/util/curlx/curl.h"

namespace service::api {

namespace {

using curlx::CurlPtr;
using curlx::GlobalInit;
using curlx::SlistPtr;

std::string Lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return a.size() == b.size() && Lower(a) == Lower(b); }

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

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

size_t WriteHeader(char* data, size_t size, size_t n, void* user) {
    auto* resp = static_cast<Response*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        resp->Header.clear();  // a new answer after a redirect or an interim one
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        resp->Header.emplace_back(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
    }
    return size * n;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
    auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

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

Result<ResponsePtr> Perform(const Exchange& ex) {
    GlobalInit();
    static const Headers kNone;
    const Headers& headers = ex.headers ? *ex.headers : kNone;
    const std::string* ct_header = FindHeader(headers, "Content-Type");
    std::string content_type = ct_header ? *ct_header : std::string();

    Body none;
    const Body& body = ex.body ? *ex.body : none;
    auto payload = EncodeBody(body, content_type);
    if (payload.err) return {nullptr, payload.err};
    bool has_body = body.GetKind() != Body::Kind::None;

    CurlPtr curl(curl_easy_init());
    if (!curl) return {nullptr, errors::Plain("http client: cannot make a request handle")};
    CURL* h = curl.get();

    SlistPtr header_list;
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
        if (next != nullptr) {
            (void)header_list.release();
            header_list.reset(next);
        }
    };
    for (const auto& [k, v] : headers) {
        // "Name;" is how libcurl sends a header with an empty value.
        add_header(TrimSpace(v).empty() ? k + ";" : k + ": " + v);
    }
    if ((IsJSONType(content_type) || IsXMLType(content_type)) && FindHeader(headers, "Accept") == nullptr) {
        add_header("Accept: " + content_type);
    }
    if (ct_header == nullptr) add_header("Content-Type:");  // no type of libcurl's own
    add_header("Expect:");

    SlistPtr connect_to;
    for (const auto& entry : ex.connect_to) {
        curl_slist* next = curl_slist_append(connect_to.get(), entry.c_str());
        if (next != nullptr) {
            (void)connect_to.release();
            connect_to.reset(next);
        }
    }

    auto resp = std::make_shared<Response>();
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, ex.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp->body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, resp.get());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ex.timeout).count();
    if (ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));

    if (ex.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
    }
    if (has_body || ex.method == "POST" || ex.method == "PUT" || ex.method == "PATCH") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.value.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.value.size()));
    }

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        std::string why = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
        if (status <= 0) {
            resp->Header.clear();
            resp->body.clear();
        }
        resp->StatusCode = static_cast<int>(status);
        return {resp, errors::Plain(fmt::format("{} \"{}\": {}", MethodWord(ex.method), ex.url, why))};
    }
    resp->StatusCode = static_cast<int>(status);

    if (status < 200 || status > 299 || status == 204 || !ex.result || resp->body.empty()) return {resp, {}};
    std::string answer_type = resp->HeaderValue("Content-Type");
    if (IsJSONType(answer_type)) {
        json::Value tree;
        if (auto err = json::Parse(resp->body, tree)) return {resp, err};
        if (auto err = ex.result.Decode(tree)) return {resp, err};
    } else if (IsXMLType(answer_type)) {
        xml::Element root;
        if (auto err = xml::Parse(resp->body, root)) return {resp, err};
        if (auto err = ex.result.DecodeXML(root)) return {resp, err};
    }
    return {resp, {}};
}

}  // namespace service::api
