// Fontconfig keeps its caches until the process ends; Qt never asks it to free them. GLib's
// per-thread slice memory, taken when Qt makes a thread's event dispatcher, is now and then left
// behind when the thread ends: seen only over repeated runs of the whole suite, 2 KB a thread,
// allocated and owned by GLib alone. Anything of our own that keeps a thread or its objects is
// still reported from our frames.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:QEventDispatcherGlibPrivate::QEventDispatcherGlibPrivate\n";
}
