#pragma once
// Work no one waits for (the upkeep after a scan's commit, the watches of a folder just opened)
// runs on its thread below everything else, so that the window's answers to the user come first.

namespace bytegarden {

class ThreadPriority {
public:
    ThreadPriority() = delete;

    // While it lives, the calling thread runs only when no other thread wants the processor
    // (SCHED_IDLE); the ordinary policy comes back when it goes. Where the system refuses the
    // change, or would refuse the way back, the thread keeps its priority.
    class IdleWhile {
    public:
        IdleWhile() noexcept;
        ~IdleWhile();
        IdleWhile(const IdleWhile&) = delete;
        IdleWhile& operator=(const IdleWhile&) = delete;

    private:
        bool lowered_ = false;
    };

    // Whether the calling thread runs at idle priority now.
    static bool isIdle() noexcept;
};

} // namespace bytegarden
