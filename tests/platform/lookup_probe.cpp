// A library built twice, into two directories, so that a test can tell which
// copy a library lookup found.

extern "C" __attribute__((visibility("default"))) char const* lookupProbeCopy() {
    return LOOKUP_PROBE_COPY;
}
