/*
 * Gives the fuzz targets one temporary directory per process, file writes into it, muted logging
 * and a fatal report. Harness failures and findings both end in abort, so neither can pass for a
 * handled input.
 */
#include "fuzz_support.hpp"

#include <rcutils/error_handling.h>
#include <rcutils/logging.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>

namespace tarvic_fuzz
{

namespace
{

void discardLog(const rcutils_log_location_t *, int, const char *, rcutils_time_point_value_t,
  const char * format, va_list * args)
{
  // Expanding the format keeps argument mistakes visible to the sanitizers.
  char line[256];
  va_list copy;
  // Formatting consumes a va_list, so it works on a copy and leaves the caller's list usable.
  va_copy(copy, *args);
  std::vsnprintf(line, sizeof(line), format, copy);
  va_end(copy);
}

std::filesystem::path makeScratchDir()
{
  std::string pattern = (std::filesystem::temp_directory_path() / "tarvic_fuzz_XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so `pattern` holds the real directory name
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}

}  // namespace

const std::filesystem::path & scratchDir()
{
  static const std::filesystem::path dir = [] {
      std::filesystem::path made = makeScratchDir();
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(scratchDir(), ec);
      });
      return made;
    }();
  return dir;
}

void writeFile(const std::filesystem::path & path, const std::string & text)
{
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes buffered bytes, so the check below also catches late write errors, besides a
  // failed open or missing parent directory.
  out.close();
  if (!out) {
    std::fprintf(stderr, "fuzz harness: cannot write %s\n", path.c_str());
    std::abort();
  }
}

void silenceLogs()
{
  // Initialisation installs the console handler, so it must come before ours is set.
  if (!g_rcutils_logging_initialized && rcutils_logging_initialize() != RCUTILS_RET_OK) {
    rcutils_reset_error();
  }
  rcutils_logging_set_output_handler(&discardLog);
}

rclcpp::Logger logger()
{
  return rclcpp::get_logger("tarvic_fuzz");
}

void finding(const std::string & what, const std::string & input)
{
  // Prints at most 400 bytes, stopping at the first NUL; the size is the full length.
  std::fprintf(stderr, "FUZZ FINDING: %s\n  input (%zu bytes): %.400s\n", what.c_str(), input.size(),
    input.c_str());
  std::abort();
}

}  // namespace tarvic_fuzz
