// Decoding of a large query answer (many series of time and max_IA rows, like the
// production-time statement's) beside a bare parse of the same bytes. Prints throughput,
// peak resident memory and whether the targets hold: decoding at no less than a third
// of the bare parse's speed, peak memory no more than three times the answer's size.

#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "service/init/influxdb/client.h"
#include "testing/support/memory.h"

namespace {

using testsupport::CurrentRss;
using testsupport::PeakRss;
using testsupport::ResetPeak;

service::influxdb::Body MakeAnswer(size_t target) {
    service::influxdb::Body body;
    body.Reserve(target + (1 << 20));
    auto put = [&](const std::string& s) { body.Append(s.data(), s.size()); };
    put(R"({"results":[{"statement_id":0,"series":[)");
    size_t series = 0;
    char row[96];
    while (body.View().size() < target) {
        if (series) put(",");
        put(R"({"name":"default_well","tags":{"id":"node-)" + std::to_string(series) +
            R"(","record":"r1"},"columns":["time","max_IA"],"values":[)");
        for (int i = 0; i < 2000; ++i) {
            const int minute = i * 10;
            int n = std::snprintf(row, sizeof row, "%s[\"2024-03-%02dT%02d:%02d:00Z\",%d.%03d]", i ? "," : "",
                                  1 + minute / 1440, minute / 60 % 24, minute % 60, (i * 7) % 50, (i * 37) % 1000);
            body.Append(row, static_cast<size_t>(n));
        }
        put("]}");
        ++series;
    }
    put("]}]}");
    return body;
}

}  // namespace

int main() {
    const size_t target = 110u << 20;
    service::influxdb::Body answer = MakeAnswer(target);
    const size_t size = answer.View().size();
    const std::string original(answer.View());  // the source of fresh answers for later rounds
    constexpr int kRounds = 3;

    // Bare parse: a fresh parser each round, as every query has; the best round counts.
    const bool can_reset = ResetPeak();
    double bare_s = 1e9;
    size_t cells = 0, bare_peak = 0;
    {
        simdjson::padded_string padded(original);
        for (int round = 0; round < kRounds; ++round) {
            ResetPeak();
            const size_t before = CurrentRss();
            auto t0 = std::chrono::steady_clock::now();
            simdjson::dom::parser parser;
            simdjson::dom::element doc;
            if (parser.parse(padded).get(doc)) {
                std::puts("bare parse failed");
                return 1;
            }
            cells = 0;
            for (auto s : doc["results"].at(0)["series"].get_array()) cells += s["values"].get_array().size() * 2;
            bare_s = std::min(bare_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            bare_peak = std::max(bare_peak, PeakRss() - before + size);  // the answer counts as well
        }
    }

    // Decoding: each round takes over a fresh answer buffer.
    double decode_s = 1e9;
    size_t decode_peak = 0;
    service::influxdb::Response resp;
    for (int round = 0; round < kRounds; ++round) {
        resp = {};
        service::influxdb::Body fresh;
        if (round == 0)
            fresh = std::move(answer);
        else
            fresh.Append(original.data(), original.size());
        ResetPeak();
        const size_t before = CurrentRss() - size;  // the answer itself counts towards the decoder's peak
        auto t0 = std::chrono::steady_clock::now();
        auto [decoded_resp, err] = service::influxdb::DecodeResponse(std::move(fresh));
        decode_s = std::min(decode_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        decode_peak = std::max(decode_peak, PeakRss() - before);
        if (err) {
            std::printf("decode failed: %s\n", err.Text().c_str());
            return 1;
        }
        resp = std::move(decoded_resp);
    }
    size_t decoded = 0;
    for (const auto& s : resp.Results[0].Series) decoded += s.Values.size() * s.Values.Width();

    const double mb = static_cast<double>(size) / (1 << 20);
    std::printf("answer: %.1f MB, %zu series, %zu cells (bare count %zu)\n", mb, resp.Results[0].Series.size(), decoded,
                cells);
    std::printf("bare parse: %.3f s, %.0f MB/s, peak %.1f MB including the answer\n", bare_s, mb / bare_s,
                static_cast<double>(bare_peak) / (1 << 20));
    std::printf("decode:     %.3f s, %.0f MB/s, peak %.1f MB including the answer (%.2fx its size)%s\n", decode_s,
                mb / decode_s, static_cast<double>(decode_peak) / (1 << 20),
                static_cast<double>(decode_peak) / static_cast<double>(size),
                can_reset ? "" : " [peak not reset: figure covers the whole run]");
    const bool speed_ok = decode_s <= 3 * bare_s;
    const bool memory_ok = decode_peak <= 3 * size;
    std::printf("speed target (>= 1/3 of bare parse): %s (%.2f of bare)\n", speed_ok ? "met" : "NOT met",
                bare_s / decode_s);
    std::printf("memory target (<= 3x answer): %s\n", memory_ok ? "met" : "NOT met");
    return 0;
}
