#include "support/occupied_names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <stdexcept>
#include <system_error>

#include "support/temp_dir.hpp"

namespace tarvic_test
{

namespace fs = std::filesystem;

const std::vector<Occupant> & allOccupants()
{
  static const std::vector<Occupant> all = {Occupant::kFifo, Occupant::kLinkToVictim, Occupant::kDanglingLink};
  return all;
}

std::string occupantName(Occupant occupant)
{
  switch (occupant) {
    case Occupant::kFifo:
      return "fifo";
    case Occupant::kLinkToVictim:
      return "link_to_victim";
    case Occupant::kDanglingLink:
      return "dangling_link";
    case Occupant::kDirectory:
      return "directory";
  }
  return "unknown";
}

void PrintTo(Occupant occupant, std::ostream * out)
{
  *out << occupantName(occupant);
}

namespace
{

constexpr const char * kVictimContent = "keep me\n";

fs::path danglingTarget(const fs::path & victim)
{
  return victim.string() + ".absent";
}

}  // namespace

void writeVictim(const fs::path & victim)
{
  writeTextFile(victim.string(), kVictimContent);
}

bool victimUntouched(const fs::path & victim)
{
  return isPlainFile(victim) && readTextFile(victim.string()) == kVictimContent && !fs::exists(danglingTarget(victim));
}

void occupy(const fs::path & path, Occupant occupant, const fs::path & victim)
{
  switch (occupant) {
    case Occupant::kFifo:
      if (::mkfifo(path.c_str(), 0666) != 0) {
        throw std::system_error(errno, std::generic_category(), "mkfifo " + path.string());
      }
      return;
    case Occupant::kLinkToVictim:
      fs::create_symlink(victim, path);
      return;
    case Occupant::kDanglingLink:
      fs::create_symlink(danglingTarget(victim), path);
      return;
    case Occupant::kDirectory:
      // Not empty, so that only a recursive removal could clear the name.
      fs::create_directory(path);
      writeTextFile((path / "kept.txt").string(), kVictimContent);
      return;
  }
}

bool isPlainFile(const fs::path & path)
{
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

namespace
{

/// Opens every FIFO below `dir` for reading and closes it again: a writer waiting in open() for a
/// reader goes on, and its writes fail (EPIPE; SIGPIPE is ignored) once the reader is gone. Then
/// for writing: a reader waiting in open() for a writer goes on and reads the end of the file.
void releaseFifoWaiters(const fs::path & dir)
{
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (fs::is_fifo(it->symlink_status(type_ec))) {
      const int fd = ::open(it->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        char buffer[4096];
        while (::read(fd, buffer, sizeof(buffer)) > 0) {
        }
        ::close(fd);
      }
      const int write_fd = ::open(it->path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (write_fd >= 0) {
        ::close(write_fd);
      }
    }
  }
}

}  // namespace

bool returnsByItself(const std::function<void()> & call, const fs::path & dir, std::chrono::seconds bound)
{
  std::signal(SIGPIPE, SIG_IGN);
  std::future<void> done = std::async(std::launch::async, call);
  if (done.wait_for(bound) == std::future_status::ready) {
    done.get();
    return true;
  }
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    releaseFifoWaiters(dir);
  }
  done.get();
  return false;
}

}  // namespace tarvic_test
