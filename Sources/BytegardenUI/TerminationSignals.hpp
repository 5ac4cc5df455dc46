#pragma once
// SIGINT and SIGTERM. The first asks the application to quit through its event loop, like Quit:
// the running scan and move are told to stop, the windows go and the database closes. Every later
// one ends the process at once, as the signal does by default, so that a quit that is itself held
// up (a thread in a folder that stopped answering) never swallows it.
namespace bytegarden::TerminationSignals {

// Installs the handlers. Returns the descriptor that becomes readable at the first signal (read
// one byte from it, then quit), or -1 when none could be made (the signals then keep their default).
int install();

} // namespace bytegarden::TerminationSignals
