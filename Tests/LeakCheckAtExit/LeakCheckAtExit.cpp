// Ends with a thread still running whose dynamic TLS block starts 16 bytes into a page, so the
// leak check at exit meets it. The check must finish: exit status 0, and no leak, since every
// allocation stays reachable.
#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <semaphore>
#include <thread>

namespace {

using UseThreadBlock = char* (*)();

constexpr std::size_t kPage = 4096;
// glibc asks malloc for the 32-byte block; the sanitizer's allocator puts it in 48-byte chunks,
// laid out back to back from the start of a page, 16 bytes of header before each.
constexpr std::size_t kChunk = 48;
constexpr std::size_t kHeader = 16;

std::array<void*, 1024> taken{};
std::binary_semaphore placed{0};
char* blockSeen = nullptr;

void holdBlock(UseThreadBlock useThreadBlock) {
    // Take chunks of the block's size until the next one begins a page.
    for (auto& chunk : taken) {
        chunk = std::malloc(32);
        if (reinterpret_cast<std::uintptr_t>(chunk) % kPage == kPage - kChunk + kHeader) {
            break;
        }
    }
    blockSeen = useThreadBlock();
    placed.release();
    for (;;) {
        pause();
    }
}

}  // namespace

int main() {
    void* library = dlopen(BG_THREAD_BLOCK, RTLD_NOW);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto useThreadBlock = reinterpret_cast<UseThreadBlock>(dlsym(library, "useThreadBlock"));
    std::thread(holdBlock, useThreadBlock).detach();
    placed.acquire();
    if (reinterpret_cast<std::uintptr_t>(blockSeen) % kPage != kHeader) {
        std::fprintf(stderr, "The block landed at %p, not 16 bytes into a page: the fixture no longer shows the case.\n",
                     static_cast<void*>(blockSeen));
        return 3;
    }
    std::exit(0);
}
