#pragma once
// Values handed to the REST client's operations: header maps, query objects, request
// bodies, targets of decoded answers, raw answers and the service token record.

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "service/api/xml.h"
#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace service::api {

// The caller's header map; operations write into it (project, default headers, Authorization).
using Headers = std::map<std::string, std::string>;

// A platform service token, stored as JSON in the Redis hash "authToken".
struct AuthToken {
    std::string TokenType;
    int64_t ExpiresAt = 0;  // Unix seconds
    std::string AccessToken;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("TokenType", s.TokenType, json::Tag{"tokenType"});
        v("ExpiresAt", s.ExpiresAt, json::Tag{"expiresAt"});
        v("AccessToken", s.AccessToken, json::Tag{"accessToken"});
    }
};

// Each alternative stands in parentheses: without them the formatter takes the "<" before a
// pointer type for a comparison and breaks the line there.
template <class T>
concept TextLike = (std::is_same_v<T, std::string>) || (std::is_same_v<T, std::string_view>) ||
                   (std::is_same_v<std::decay_t<T>, const char*>) || (std::is_same_v<std::decay_t<T>, char*>);

template <class T>
concept JsonEncodable = requires(const T& t, json::Value& out) {
    json::Encode(t, out);
};

template <class T>
concept JsonDecodable = requires(T& t, const json::Value& in) {
    json::Decode(in, t);
};

// A query object: any value that encodes as JSON, encoded when the query is made. Nothing
// (the default, or nullptr) is the JSON null.
class Query {
  public:
    Query() : json_{"null", {}} {}
    Query(std::nullptr_t) : Query() {}
    Query(const char* text) : json_(json::Marshal(std::string(text))) {}
    template <class T>
    requires JsonEncodable<T> Query(const T& v) : json_(json::Marshal(v)) {}

    // The JSON text, or the encoder's error.
    const Result<std::string>& JSON() const { return json_; }

  private:
    Result<std::string> json_;
};

// A request body. Texts and byte sequences are sent unchanged and a stream as it is read;
// a record, map or list is encoded as JSON when the request's Content-Type is a JSON type
// (a record as XML when it is an XML type). Other kinds cannot be sent.
class Body {
  public:
    enum class Kind { None, Raw, Stream, Structured, Unsupported };

    Body() = default;
    Body(std::nullptr_t) {}
    Body(std::string text) : kind_(Kind::Raw), raw_(std::move(text)) {}
    Body(std::string_view text) : Body(std::string(text)) {}
    Body(const char* text) : Body(std::string(text)) {}
    Body(const std::vector<uint8_t>& bytes) : kind_(Kind::Raw), raw_(bytes.begin(), bytes.end()) {}
    template <class T>
    requires(std::is_arithmetic_v<T>) Body(T) : kind_(Kind::Unsupported) {}
    template <class T>
    requires(JsonEncodable<T> && !std::is_arithmetic_v<T> && !TextLike<T>) Body(const T& v) : kind_(Kind::Structured) {
        err_ = json::Encode(v, tree_);
        if constexpr (json::Record<T>) xml_root_ = XmlName(typeid(T).name());
    }

    // A body read from a stream when the request is sent; the stream must outlive the call.
    static Body Stream(std::istream& in) {
        Body b;
        b.kind_ = Kind::Stream;
        b.stream_ = &in;
        return b;
    }

    Kind GetKind() const { return kind_; }
    const std::string& RawText() const { return raw_; }
    std::istream* GetStream() const { return stream_; }
    const json::Value& Tree() const { return tree_; }
    const Error& EncodeError() const { return err_; }
    // The XML element name of a record body; empty for maps and lists.
    const std::string& XmlRoot() const { return xml_root_; }

  private:
    static std::string XmlName(const char* mangled);

    Kind kind_ = Kind::None;
    std::string raw_;
    std::istream* stream_ = nullptr;
    json::Value tree_;
    Error err_;
    std::string xml_root_;
};

// Where the decoded answer goes: a pointer to a record, map, list or JSON value of the
// caller's, or nothing. JSON and XML answers are both decoded into it.
class Target {
  public:
    Target() = default;
    Target(std::nullptr_t) {}
    template <class T>
    requires JsonDecodable<T> Target(T* out) {
        if (out == nullptr) return;
        decode_ = [out](const json::Value& v) { return json::Decode(v, *out); };
        decode_xml_ = [out](const xml::Element& root) {
            json::Value tree;
            if (auto err = xml::Shape<T>(root, tree)) return err;
            return json::Decode(tree, *out);
        };
    }

    explicit operator bool() const { return static_cast<bool>(decode_); }
    Error Decode(const json::Value& v) const { return decode_(v); }
    // An XML answer's root element, shaped by the target's type (see xml.h).
    Error DecodeXML(const xml::Element& root) const { return decode_xml_(root); }

  private:
    std::function<Error(const json::Value&)> decode_;
    std::function<Error(const xml::Element&)> decode_xml_;
};

// A text written into a path with its plain text form (texts unchanged, errors as their text,
// numbers in decimal).
struct PathText {
    std::string text;
    PathText(std::string s) : text(std::move(s)) {}
    PathText(const char* s) : text(s) {}
    PathText(const Error& e) : text(e.Text()) {}
    template <class T>
    requires(fmt::is_formattable<T>::value && !TextLike<T>) PathText(const T& v) : text(fmt::format("{}", v)) {}
};

// A raw answer: status (0 when no answer arrived), headers as received, the body.
struct Response {
    int StatusCode = 0;
    std::vector<std::pair<std::string, std::string>> Header;
    std::string body;

    const std::string& Bytes() const { return body; }
    std::string String() const { return body; }
    // The first value of a header, names compared without regard to letter case; empty when absent.
    std::string HeaderValue(std::string_view name) const;
};

using ResponsePtr = std::shared_ptr<Response>;

}  // namespace service::api
