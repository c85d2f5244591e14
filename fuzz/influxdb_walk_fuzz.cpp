// The two decodings of the time-series store's query answers, the whole one and the walk: on
// every input both fail with the same error, or both succeed with the same results, series,
// tags, columns, rows and cells in the same order. A disagreement aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "testing/support/answer_transcript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto [whole, walked] = testsupport::DecodeBoth(std::string_view(reinterpret_cast<const char*>(data), size));
    if (whole != walked) {
        std::fprintf(stderr, "the decodings disagree\nwhole:\n%s\nwalked:\n%s\n", whole.c_str(), walked.c_str());
        std::abort();
    }
    return 0;
}
