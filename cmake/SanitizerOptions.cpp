// Built into every program of a sanitizer build.
//
// GCC 12's runtime takes a thread's dynamic TLS block that starts 16 bytes into a page for one
// laid out by glibc before 2.25, and reads the two words before it as the block's place and size.
// Since then no such header exists: the words belong to the allocator, and the leak check at exit
// scans wherever they point and dies, now and then, after every test has passed. Left
// unintercepted, those blocks are not scanned; the leak check still covers the heap, the
// stacks and static TLS.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
    return "intercept_tls_get_addr=0";
}
