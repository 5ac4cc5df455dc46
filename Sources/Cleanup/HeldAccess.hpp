#pragma once
// A scope's access held for a while and released once, on every way out.
#include "Scan/ScopeResolver.hpp"

namespace bytegarden {

class HeldAccess {
public:
    explicit HeldAccess(ScopeAccess access) : access_(std::move(access)) {}
    HeldAccess(const HeldAccess&) = delete;
    HeldAccess& operator=(const HeldAccess&) = delete;
    ~HeldAccess() {
        try {
            access_.release();
        } catch (...) {
        }
    }
    const ScopeAccess& access() const noexcept { return access_; }

private:
    ScopeAccess access_;
};

} // namespace bytegarden
