// Throughput of the standard JSON text writer and the parser on a document of many
// small records with texts, numbers and Chinese text.
#include <chrono>
#include <cstdio>

#include "service/util/json/json.h"

namespace json = service::json;

int main() {
    json::Value doc = json::Value::array();
    for (int i = 0; i < 200000; ++i) {
        doc.push_back(json::Value::object({{"id", "node-" + std::to_string(i)},
                                           {"name", "采油井 <" + std::to_string(i) + ">"},
                                           {"YY", 1.25 * i},
                                           {"count", i},
                                           {"ok", i % 2 == 0}}));
    }
    auto t0 = std::chrono::steady_clock::now();
    auto text = json::Write(doc);
    auto t1 = std::chrono::steady_clock::now();
    json::Value back;
    service::Error err = json::Parse(text.value, back);
    auto t2 = std::chrono::steady_clock::now();
    if (text.err || err || back.size() != doc.size()) {
        std::fprintf(stderr, "round trip failed\n");
        return 1;
    }
    double mb = static_cast<double>(text.value.size()) / 1e6;
    double w = std::chrono::duration<double>(t1 - t0).count();
    double p = std::chrono::duration<double>(t2 - t1).count();
    std::printf("document: %.1f MB\nwrite: %.3f s (%.0f MB/s)\nparse: %.3f s (%.0f MB/s)\n", mb, w, mb / w, p, mb / p);
    return 0;
}
