// The node's input boundary: every request text, every recorded file the node reads and every
// path taken from either passes through the readers and checks of src/input/ before anything is
// opened, decoded or stored. Their limits are named in input_limits.hpp and listed in the README.
// Internal to the library; not installed.
#pragma once

#include <stdexcept>
#include <string>

namespace tarvic_ns
{

/// Thrown by the input boundary when a text, file, path or image is refused. what() names the
/// field or the limit; each service handler answers it with its own parse error reply, and the
/// offline replay counts the file as failed.
class InputRejected : public std::invalid_argument
{
public:
  using std::invalid_argument::invalid_argument;
};

/// InputRejected for a depth frame that is an image of another kind than a 16-bit single-channel
/// PNG, judged from its header, or of another size than the camera model; what() starts with
/// "深度图类型错误". A service answers it with its code for a depth image of the wrong type, as when
/// such a frame is found after decoding: by this type, since the text quotes the caller's path.
class DepthImageTypeRejected : public InputRejected
{
public:
  using InputRejected::InputRejected;
};

/// A point-cloud file the mesh build cannot read: what() is "Failed to read PCD: <path>"; the
/// reason went to the log.
class PointCloudReadFailed : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

}  // namespace tarvic_ns
