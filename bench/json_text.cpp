// Throughput of the standard JSON text writer and the parser on a document of many
// small objects with texts, numbers and Chinese text: as generic objects whose keys the
// writer sorts, as generic objects already in key order, and as records in field order.
// Then the float writer alone, on arrays of numbers written plainly and in exponent form.
#include <chrono>
#include <cstdio>

#include "service/util/json/json.h"

namespace json = service::json;

namespace {

struct Node {
    std::string id;
    std::string name;
    double YY = 0;
    int64_t count = 0;
    bool ok = false;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("id", s.id);
        v("name", s.name);
        v("YY", s.YY);
        v("count", s.count);
        v("ok", s.ok);
    }
};

constexpr int kNodes = 200000;
constexpr int kFloats = 1000;
constexpr int kFloatWrites = 2000;

Node MakeNode(int i) {
    return {"node-" + std::to_string(i), "采油井 <" + std::to_string(i) + ">", 1.25 * i, i, i % 2 == 0};
}

double WriteSeconds(const json::Value& doc, std::string& text) {
    auto t0 = std::chrono::steady_clock::now();
    auto res = json::Write(doc);
    auto t1 = std::chrono::steady_clock::now();
    if (res.err) {
        std::fprintf(stderr, "write failed\n");
        std::exit(1);
    }
    text = std::move(res.value);
    return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main() {
    json::Value unsorted = json::Value::array();
    json::Value sorted = json::Value::array();
    json::Value records = json::Value::array();
    for (int i = 0; i < kNodes; ++i) {
        Node n = MakeNode(i);
        unsorted.push_back(
            json::Value::object({{"id", n.id}, {"name", n.name}, {"YY", n.YY}, {"count", n.count}, {"ok", n.ok}}));
        sorted.push_back(
            json::Value::object({{"YY", n.YY}, {"count", n.count}, {"id", n.id}, {"name", n.name}, {"ok", n.ok}}));
        json::Value r;
        if (json::Encode(n, r)) return 1;
        records.push_back(std::move(r));
    }
    std::string text;
    const double w_unsorted = WriteSeconds(unsorted, text);
    const double w_sorted = WriteSeconds(sorted, text);
    const double w_records = WriteSeconds(records, text);

    auto t0 = std::chrono::steady_clock::now();
    json::Value back;
    service::Error err = json::Parse(text, back);
    auto t1 = std::chrono::steady_clock::now();
    if (err || back.size() != records.size()) {
        std::fprintf(stderr, "round trip failed\n");
        return 1;
    }
    double mb = static_cast<double>(text.size()) / 1e6;
    double p = std::chrono::duration<double>(t1 - t0).count();
    std::printf("document: %.1f MB, %d objects of 5 members\n", mb, kNodes);
    std::printf("write, generic objects sorted by the writer: %.3f s (%.0f MB/s)\n", w_unsorted, mb / w_unsorted);
    std::printf("write, generic objects already in key order: %.3f s (%.0f MB/s)\n", w_sorted, mb / w_sorted);
    std::printf("write, records in field order:               %.3f s (%.0f MB/s)\n", w_records, mb / w_records);
    std::printf("parse: %.3f s (%.0f MB/s)\n", p, mb / p);

    // The float writer alone: arrays of a thousand numbers written over and over, so that the
    // text stays in the cache and the figure is the writer's own, best of five rounds. Means of
    // the report's order of magnitude go out plainly; tiny and huge values in exponent form, a
    // third of them with a one-digit negative exponent.
    json::Value plain = json::Value::array();
    json::Value exponent = json::Value::array();
    for (int i = 0; i < kFloats; ++i) {
        plain.push_back(0.37 * i + 1.0 / 3);
        double tiny = (i % 3 == 0 ? 1e-7 : i % 3 == 1 ? 1e-12 : 1e-300) * (1 + i / 7.0);
        exponent.push_back(i % 2 == 0 ? tiny : 1e21 * (1 + i / 7.0));
    }
    for (const auto* floats : {&plain, &exponent}) {
        double best = 0;
        for (int round = 0; round < 5; ++round) {
            double w = 0;
            for (int k = 0; k < kFloatWrites; ++k) w += WriteSeconds(*floats, text);
            if (round == 0 || w < best) best = w;
        }
        std::printf("write, floats %-18s %.1f ns a number (%zu bytes for %d)\n",
                    floats == &plain ? "written plainly:" : "in exponent form:", best * 1e9 / kFloats / kFloatWrites,
                    text.size(), kFloats);
    }
    return 0;
}
