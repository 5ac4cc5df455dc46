// Fontconfig keeps its caches until the process ends; Qt never asks it to free them.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
