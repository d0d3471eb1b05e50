// The one set of handlers for the signals that end the process. Whatever
// the run has changed that must not outlive it (a named staged file, the
// terminal's mode) registers a cleanup here; a signal whose default action
// ends the process runs every cleanup, then ends the process by that same
// signal, so the parent still sees how it died.
//
// SIGKILL and SIGSTOP cannot be caught: what they leave must be harmless by
// itself.
#pragma once

#include <signal.h>

namespace flipenc::fatal_signals {

// The cleanups, run in this order by a fatal signal. Each must be
// async-signal-safe and runs at most once.
enum class Cleanup { StagedFile, Terminal, kCount };

// Sets or (with nullptr) clears one cleanup, and makes sure the handlers are
// installed. A signal that the process ignores keeps being ignored; one
// that another handler owns keeps that handler.
void setCleanup(Cleanup slot, void (*cleanup)());

// Installs the handlers without a cleanup, as setCleanup does: for a run
// that writes a file, so that a file-size signal can be told apart.
//
// SIGXFSZ that the kernel raises on a write past the file-size limit
// (ulimit -f) comes as sent by the process itself (SI_USER, its own pid):
// the handler lets it pass and the write fails with EFBIG. Sent by another
// process (its pid, or SI_QUEUE), it ends the process like any fatal signal.
void installHandlers();

// Gives the signal that info describes its default action and sends it
// again with that same info, so that a core file or a tracer sees where it
// came from (the fault's address, the sender), then lets it through.
// Returns only when that action does not end the process (a stop, once the
// process is continued).
void takeDefaultAction(const siginfo_t& info);

// Holds back every fatal signal, so that no second one can cut the cleanups
// short, runs the cleanups, then ends the process by the default action of
// the signal that info describes. For handlers of their own that decline a
// signal (the pause's control events).
[[noreturn]] void dieBy(const siginfo_t& info);

// Runs the cleanups, then ends the process with status, silently: for a
// failure past all recovery (the C++ runtime's terminate, when not even an
// exception can be thrown for want of memory), and for a hang-up that comes
// while the process is already on its way out with that status.
// Async-signal-safe.
[[noreturn]] void exitAfterCleanups(int status);

// Holds back a set of signals for its lifetime.
class SignalsHeld {
 public:
  explicit SignalsHeld(const sigset_t& set);
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// Holds back every fatal signal for its lifetime, so that the process cannot
// end between two steps that must happen together.
class Blocked : public SignalsHeld {
 public:
  Blocked();
};

}  // namespace flipenc::fatal_signals
