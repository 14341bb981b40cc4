// Service type whose request and response each carry one JSON text.
#pragma once

#include <memory>
#include <string>

namespace orvane_protocol
{
namespace srv
{

struct StringJson_Request
{
  using SharedPtr = std::shared_ptr<StringJson_Request>;
  using ConstSharedPtr = std::shared_ptr<const StringJson_Request>;
  std::string data;
};

struct StringJson_Response
{
  using SharedPtr = std::shared_ptr<StringJson_Response>;
  using ConstSharedPtr = std::shared_ptr<const StringJson_Response>;
  std::string data;
};

struct StringJson
{
  using Request = StringJson_Request;
  using Response = StringJson_Response;
};

}  // namespace srv
}  // namespace orvane_protocol
