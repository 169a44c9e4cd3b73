// Telling systemd how the server is (a Type=notify unit): ready once it
// listens, stopping when it begins to stop, and alive at half the watchdog's
// interval while /healthz-style checks pass. Without libsystemd at build
// time, or outside systemd, every call does nothing.
#ifndef LORVAN_SERVE_NOTIFY_H
#define LORVAN_SERVE_NOTIFY_H

#include <functional>
#include <string>

void notify_ready(const std::string &status);
void notify_stopping();

// Starts pinging the watchdog when the unit has one; `alive` is asked
// before each ping, so a server that cannot answer stops pinging and is
// restarted. Ends with notify_stopping().
void notify_watchdog_start(std::function<bool()> alive);

#endif
