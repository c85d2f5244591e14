// Every harness sets the C libraries up as the service's own main does, once and before the
// first input: then nothing of theirs outlives a fuzzing run, however it ends.
#include "service/init/libraries.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static const service::Libraries libraries;
    return 0;
}
