// A library loaded at run time whose thread-local storage glibc allocates per thread, with malloc,
// on a thread's first use.
namespace {
thread_local char block[32];
}

extern "C" char* useThreadBlock() {
    block[0] = 1;
    return block;
}
