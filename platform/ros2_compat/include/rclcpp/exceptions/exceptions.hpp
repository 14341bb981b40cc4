// rclcpp's exception types for names, arguments and parameters.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace rclcpp
{
namespace exceptions
{

/// Thrown when a node, namespace, topic or service name is not valid.
class NameValidationError : public std::invalid_argument
{
public:
  // The base class is constructed before the members, so the text is formatted from the raw
  // pointers. None of them may be null; the members keep copies, so the pointers need not outlive
  // the constructor.
  NameValidationError(
    const char * name_type_, const char * name_, const char * error_msg_, size_t invalid_index_)
  : std::invalid_argument(format_error(name_type_, name_, error_msg_, invalid_index_)),
    name_type(name_type_), name(name_), error_msg(error_msg_), invalid_index(invalid_index_) {}

  // Builds three lines: the error, the quoted name, and a caret under the offending character.
  static std::string format_error(
    const char * name_type, const char * name, const char * error_msg, size_t invalid_index)
  {
    std::string msg;
    msg += std::string("Invalid ") + name_type + ": " + error_msg + ":\n";
    msg += std::string("  '") + name + "'\n";
    // Three spaces skip the indent and opening quote of the line above. For the name "ab c" and
    // index 2, five spaces put the caret right under the blank.
    msg += std::string("   ") + std::string(invalid_index, ' ') + "^\n";
    return msg;
  }

  // Const members allow the exception to be copied, as throwing may need, but not assigned.
  const std::string name_type;
  const std::string name;
  const std::string error_msg;
  const size_t invalid_index;
};

// The derived name errors add only a fixed label; a handler for NameValidationError catches them
// all.
class InvalidNodeNameError : public NameValidationError
{
public:
  InvalidNodeNameError(const char * node_name, const char * error_msg, size_t invalid_index)
  : NameValidationError("node name", node_name, error_msg, invalid_index) {}
};

class InvalidNamespaceError : public NameValidationError
{
public:
  InvalidNamespaceError(const char * namespace_, const char * error_msg, size_t invalid_index)
  : NameValidationError("namespace", namespace_, error_msg, invalid_index) {}
};

// The constructor's first argument is the offending topic name, whatever its parameter is called:
// it ends up in name and between the quotes of the message.
class InvalidTopicNameError : public NameValidationError
{
public:
  InvalidTopicNameError(const char * namespace_, const char * error_msg, size_t invalid_index)
  : NameValidationError("topic name", namespace_, error_msg, invalid_index) {}
};

// As with topics, the first argument is the service name itself.
class InvalidServiceNameError : public NameValidationError
{
public:
  InvalidServiceNameError(const char * namespace_, const char * error_msg, size_t invalid_index)
  : NameValidationError("service name", namespace_, error_msg, invalid_index) {}
};

/// Failure inside the client library itself (invalid context, bad arguments).
class RCLError : public std::runtime_error
{
public:
  explicit RCLError(const std::string & message) : std::runtime_error(message) {}
};

// Can be caught either as RCLError or as std::invalid_argument.
class RCLInvalidArgument : public RCLError, public std::invalid_argument
{
public:
  explicit RCLInvalidArgument(const std::string & message)
  : RCLError(message), std::invalid_argument(message) {}
  // Both bases bring a what(); this override settles which one is called. The two hold the same
  // text.
  const char * what() const noexcept override { return RCLError::what(); }
};

// A handler for RCLError catches this one too.
class RCLInvalidROSArgsError : public RCLError
{
public:
  explicit RCLInvalidROSArgsError(const std::string & message) : RCLError(message) {}
};

class UnknownROSArgsError : public std::runtime_error
{
public:
  // join() reads the vector while the base is being constructed, before the member initialiser
  // moves it away, so the message still sees every argument.
  explicit UnknownROSArgsError(std::vector<std::string> && unknown_ros_args_in)
  : std::runtime_error("found unknown ROS arguments: '" + join(unknown_ros_args_in) + "'"),
    unknown_ros_args(std::move(unknown_ros_args_in)) {}

  const std::vector<std::string> unknown_ros_args;

private:
  // Supplies only the separators between arguments; the outer quotes come from the constructor.
  // For --a and --b the message ends in '--a', '--b'.
  static std::string join(const std::vector<std::string> & args)
  {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
      out += (i ? "', '" : "") + args[i];
    }
    return out;
  }
};

// Like the other types here that merely inherit the runtime_error constructors, it carries
// whatever text the thrower passes; handlers tell them apart by type. They do not derive from
// RCLError, so a handler for that misses them.
class InvalidParametersException : public std::runtime_error
{
  using std::runtime_error::runtime_error;
};

class InvalidParameterValueException : public std::runtime_error
{
  using std::runtime_error::runtime_error;
};

class InvalidParameterTypeException : public std::runtime_error
{
public:
  // For the name "rate" and message "expected integer", what() reads: parameter 'rate' has invalid
  // type: expected integer.
  InvalidParameterTypeException(const std::string & name, const std::string message)
  : std::runtime_error("parameter '" + name + "' has invalid type: " + message) {}
};

class ParameterAlreadyDeclaredException : public std::runtime_error
{
  using std::runtime_error::runtime_error;
};

class ParameterNotDeclaredException : public std::runtime_error
{
  using std::runtime_error::runtime_error;
};

class ParameterImmutableException : public std::runtime_error
{
  using std::runtime_error::runtime_error;
};

class ParameterModifiedInCallbackException : public std::runtime_error
{
  using std::runtime_error::runtime_error;
};

class ParameterUninitializedException : public std::runtime_error
{
public:
  // Expects the bare parameter name, not a finished message; the sentence is built around it.
  explicit ParameterUninitializedException(const std::string & name)
  : std::runtime_error("parameter '" + name + "' is not initialized") {}
};

class UninitializedStaticallyTypedParameterException : public std::runtime_error
{
public:
  // Takes the bare parameter name as well.
  explicit UninitializedStaticallyTypedParameterException(const std::string & name)
  : std::runtime_error("Statically typed parameter '" + name + "' must be initialized.") {}
};

class NoParameterOverrideProvided : public std::runtime_error
{
public:
  // Also takes just the name and adds the wording itself.
  explicit NoParameterOverrideProvided(const std::string & name)
  : std::runtime_error("parameter '" + name + "' requires an user provided parameter override") {}
};

}  // namespace exceptions

/// Thrown by rclcpp::init when the default context is initialised already.
class ContextAlreadyInitialized : public std::runtime_error
{
public:
  ContextAlreadyInitialized() : std::runtime_error("context is already initialized") {}
};

}  // namespace rclcpp
