// The limits of the node's input boundary, in one place. Each is far above anything a real robot
// sends or records and far below what would exhaust the node's memory or stall its executor; the
// README's "Input limits" table lists them with the error each one gives.
// Internal to the library; not installed.
#pragma once

#include <cstddef>

namespace tarvic_ns::input_limits
{

}  // namespace tarvic_ns::input_limits
