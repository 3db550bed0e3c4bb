// The process-wide settings, filled once from the environment.
#pragma once

#include "config/models.hpp"

namespace fleetsim::config {

// Written once by Load before any other thread exists, only read afterwards.
extern Config AppConfig;

// Fills AppConfig from the environment. A bad value ends the process with
// exit status 1 and a log line naming the variable.
void Load();

// Raises the soft open-file limit to the hard one: each display holds a socket.
void raiseOpenFileLimit();

}  // namespace fleetsim::config
