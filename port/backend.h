// What the backends behind port/port.h share: the serial ports of this
// machine (serial/) and ports served over the network (network/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "port/port.h"

// Records why a call failed, for the caller to tell. Returns false.
bool fail(PortConnection& port, PortProblem problem, std::string detail);
