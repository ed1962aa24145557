// Gantry: the privileged update-cancel helper, a setuid-root resource of the agent's bundle. A
// process without privileges starts it on a socket pair and writes an authorization's external
// form, the helper's own path and a command; for 'C', an administrator's caller, Gantry asks the
// update daemon on its root-only socket to cancel the run and answers 'Y' or 'N'.
//
// A setuid program runs with its caller's environment, descriptors and umask: Gantry clears and
// closes them first, and takes its root prefix from where its executable lies (never from
// TAVREL_ROOT), accepting it only when no one but root can change the folders on the way there.
// It holds root only for the connect; the cancel goes out as the real user.
//
// Without its setuid bit it repairs itself: a copy started through pkexec, with the argument
// "-", checks that it is the same file as the one the unprivileged instance opened and restores
// root ownership and the setuid bit. The repair acts on the installed helper alone (the running
// executable at kGantryProgram under the prefix), never on a path a caller names.
//
// Threads: one.
#pragma once

namespace tavrel::gantry {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;

// The whole program; answers the exit status.
int gantryMain(int argc, char** argv);

} // namespace tavrel::gantry
