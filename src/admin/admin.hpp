// mirabend-admin: looking after a library (its mirabend.db and uploads/) from
// the command line, while the server runs or not. Every change is one short
// transaction of its own on a connection with the server's settings, so a
// server under load waits for it as for any writer, and is written to the
// process log (and to syslog on a machine run by systemd).
#pragma once

#include <span>
#include <string_view>

namespace admin {

inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;  // explained on standard error
inline constexpr int kUsage = 2;

// Runs one command line, `args` without the program's name; returns the exit
// status. Answers go to standard output, messages to standard error.
int Run(std::span<const std::string_view> args);

}  // namespace admin
