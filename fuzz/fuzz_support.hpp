// Shared pieces of the fuzz harnesses: a scratch directory for the life of the process, files
// written from the fuzzer's bytes, quiet logging, and the finding report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <rclcpp/rclcpp.hpp>

namespace tarvic_fuzz
{

/// A fresh directory under the temporary directory, created on first use and removed at exit.
const std::filesystem::path & scratchDir();

/// Writes `text` to `path` (replacing it), creating the parent directories; aborts on failure.
void writeFile(const std::filesystem::path & path, const std::string & text);

/// Routes every log line to nothing (the format is still expanded), so a run is not I/O bound.
void silenceLogs();

/// The logger the readers are handed.
rclcpp::Logger logger();

/// Prints a finding about `input` with `what` and aborts, so libFuzzer keeps the input.
[[noreturn]] void finding(const std::string & what, const std::string & input);

}  // namespace tarvic_fuzz
