#pragma once
// A text of a decoded query answer that tells any two different answers apart: every series
// head (name, tags, columns) and row (each cell's kind and text) in the order a walk hands them
// over, then each result's statement id, messages and error text. Texts are written with their
// length in front, so no text can pass for structure. A walk and a whole decoding of one answer
// give the same transcript exactly when they agree. Header only: the fuzz harnesses use it too.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/init/influxdb/client.h"
#include "service/tsdb/records.h"

namespace testsupport {

class Transcript : public service::tsdb::SeriesVisitor {
  public:
    std::string text;

    void OnSeries(const service::tsdb::Series& head) override {
        text += "series ";
        Put(head.Name);
        text += " tags";
        for (const auto& [k, v] : head.Tags) {
            Put(k);
            Put(v);
        }
        text += " columns";
        for (const auto& c : head.Columns) Put(c);
        text += '\n';
    }

    void OnRow(std::span<const service::tsdb::Cell> row) override {
        text += "row";
        for (const auto& c : row) {
            text += ' ';
            text += std::to_string(static_cast<int>(c.GetKind()));
            if (c.GetKind() == service::tsdb::Cell::Kind::kBool) text += c.GetBool() ? "true" : "false";
            Put(c.View());
        }
        text += '\n';
    }

    // The results' own fields, after what was visited (a walk gives its results without series).
    void Results(const std::vector<service::tsdb::QueryResult>& results) {
        for (const auto& r : results) {
            text += "result " + std::to_string(r.StatementId) + " messages";
            for (const auto& m : r.Messages) {
                Put(m.Level);
                Put(m.Text);
            }
            text += " error";
            Put(r.Err);
            text += '\n';
        }
    }

  private:
    void Put(std::string_view s) {
        text += ' ';
        text += std::to_string(s.size());
        text += ':';
        text += s;
    }
};

// The outcome of a decoding: its error text, or the transcript of the answer and its own error.
inline std::string Outcome(const service::Result<service::influxdb::Response>& decoded, Transcript walked = {}) {
    if (decoded.err) return "error " + decoded.err.Text();
    Walk(decoded.value.Results, walked);
    walked.Results(decoded.value.Results);
    return walked.text + "answer error " + decoded.value.Err;
}

// The outcomes of the whole decoding and of the walk of the same bytes.
struct Decodings {
    std::string whole, walked;
};
inline Decodings DecodeBoth(std::string_view answer) {
    auto body = [&] {
        service::influxdb::Body b;
        b.Append(answer.data(), answer.size());
        return b;
    };
    Decodings out;
    out.whole = Outcome(service::influxdb::DecodeResponse(body()));
    Transcript walk;
    auto walked = service::influxdb::DecodeResponse(body(), walk);
    // A walk hands its series to the visitor; its results come back without them.
    out.walked = Outcome(walked, std::move(walk));
    return out;
}

}  // namespace testsupport
