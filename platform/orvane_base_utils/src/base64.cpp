/*
 * Converts bytes to padded base64 text and back, both directions sharing one alphabet. The decode
 * table is derived from that alphabet at compile time, so the two cannot drift apart. Decoding is
 * lenient: it reports no error and returns whatever bytes the readable characters yield.
 */
#include "orvane_base_utils/base64.hpp"

#include <array>
#include <cstdint>

namespace orvane_base_utils
{
namespace
{

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeDecodeTable()
{
  std::array<int8_t, 256> table{};
  for (auto & entry : table) {
    // Zero is the value of 'A', so characters outside the alphabet need a negative mark.
    entry = -1;
  }
  for (int i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}

constexpr std::array<int8_t, 256> kDecodeTable = makeDecodeTable();

}  // namespace

std::string encodeBase64(const unsigned char * data, std::size_t size)
{
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (6 / 3) * 4 = 8 characters.
  out.reserve(((size + 2) / 3) * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t triple = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlphabet[(triple >> 18) & 0x3F]);
    out.push_back(kAlphabet[(triple >> 12) & 0x3F]);
    out.push_back(kAlphabet[(triple >> 6) & 0x3F]);
    out.push_back(kAlphabet[triple & 0x3F]);
  }
  const std::size_t rest = size - i;
  if (rest > 0) {
    // One leftover byte fills two characters and two fill three; the missing low bits stay zero,
    // so a lone 'M' (0x4D) becomes "TQ==".
    uint32_t triple = uint32_t{data[i]} << 16;
    if (rest == 2) {
      triple |= uint32_t{data[i + 1]} << 8;
    }
    out.push_back(kAlphabet[(triple >> 18) & 0x3F]);
    out.push_back(kAlphabet[(triple >> 12) & 0x3F]);
    out.push_back(rest == 2 ? kAlphabet[(triple >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

std::string encodeBase64(const std::vector<unsigned char> & bytes)
{
  return encodeBase64(bytes.data(), bytes.size());
}

std::vector<unsigned char> decodeBase64(const std::string & text)
{
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  // Only the bits not yet emitted are kept, so the accumulator never exceeds 12 bits.
  uint32_t pending = 0;
  int pending_bits = 0;
  for (const char c : text) {
    if (c == '=') {
      break;
    }
    const int8_t value = kDecodeTable[static_cast<unsigned char>(c)];
    // Line breaks and other foreign characters are skipped without disturbing the bits already
    // gathered.
    if (value < 0) {
      continue;
    }
    pending = (pending << 6) | static_cast<uint32_t>(value);
    pending_bits += 6;
    if (pending_bits >= 8) {
      pending_bits -= 8;
      out.push_back(static_cast<unsigned char>((pending >> pending_bits) & 0xFF));
      pending &= (1u << pending_bits) - 1u;
    }
  }
  return out;
}

}  // namespace orvane_base_utils
