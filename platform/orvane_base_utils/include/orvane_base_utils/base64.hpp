// Standard Base64 (RFC 4648 alphabet, "=" padding), the one codec of the whole system.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace orvane_base_utils
{

/// Encodes bytes; the text is padded with "=" to a multiple of four characters.
std::string encodeBase64(const unsigned char * data, std::size_t size);
std::string encodeBase64(const std::vector<unsigned char> & bytes);

/// Decodes text: characters outside the alphabet are skipped, decoding stops at the first "=".
/// Trailing bits that do not complete a byte are dropped.
std::vector<unsigned char> decodeBase64(const std::string & text);

}  // namespace orvane_base_utils
