#pragma once
// Stopping long transfers between chunks. The program embedding the library
// installs one check (the Python module: a pending Ctrl-C); the copy, stream
// and digest loops ask it between chunks, and a network exchange asks it
// while it waits for bytes (at least once a second, whether or not bytes
// arrive), and stop with the interrupted error, leaving what a failure
// leaves (a staged or transfer file removed, nothing half-published).
#include "kestrum/error/error.h"

namespace kestrum::iobase {

// Answers true when the running transfer should stop. Called from any
// thread, often: it must be cheap when nothing is pending.
using InterruptCheck = bool (*)() noexcept;

// Installs the check (null: none); process-wide.
void set_interrupt_check(InterruptCheck check) noexcept;
// The interrupted error ("the transfer was interrupted") when the installed
// check asks to stop; ok otherwise.
Status check_interrupt();
// The error check_interrupt answers, for a wait that noticed the request to
// stop on its own (a network exchange stopped by its progress callback).
Error interrupted_error();
// Whether an error is the one check_interrupt answers.
bool is_interrupt_error(const Error& error) noexcept;

}  // namespace kestrum::iobase
