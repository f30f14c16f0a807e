#pragma once
// A wait that a stop request ends at once.
#include <stop_token>

namespace mnemix::walkeeper {

// Waits `seconds` (negative or NaN: not at all); false when a stop was requested before or during the wait.
bool sleep_unless_stopped(std::stop_token stop, double seconds);

}  // namespace mnemix::walkeeper
