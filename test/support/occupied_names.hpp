// What a hostile neighbour leaves at the name of a file that is about to be written: a FIFO (whose
// writer would wait for a reader forever), a link to a victim file or a dangling link. The
// helpers place them and run the writing call so that a broken call fails its test, not the run.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvic_test
{

/// What is put at a name before the write. A write replaces the first three; a directory stays,
/// and the write fails.
enum class Occupant { kFifo, kLinkToVictim, kDanglingLink, kDirectory };

/// Every occupant a write replaces, for a test run once per occupant.
const std::vector<Occupant> & allOccupants();

/// "fifo", "link_to_victim", "dangling_link" or "directory": a test name, and the name of a file or
/// directory.
std::string occupantName(Occupant occupant);

/// Prints an occupant in a test's failure message.
void PrintTo(Occupant occupant, std::ostream * out);

/// Names the tests of INSTANTIATE_TEST_SUITE_P(..., ::testing::ValuesIn(allOccupants()), OccupantTestName()).
struct OccupantTestName
{
  std::string operator()(const ::testing::TestParamInfo<Occupant> & info) const { return occupantName(info.param); }
};

/// Writes the victim file (creating its directory) that occupy() links to.
void writeVictim(const std::filesystem::path & victim);

/// Puts `occupant` at `path` (its directory must exist): a FIFO, a symbolic link to `victim`, a
/// symbolic link to `victim`'s name with ".absent" appended, which does not exist, or a directory
/// holding one file.
void occupy(const std::filesystem::path & path, Occupant occupant, const std::filesystem::path & victim);

/// True when the victim still holds what writeVictim() wrote and nothing was created where the
/// dangling links point.
bool victimUntouched(const std::filesystem::path & victim);

/// True when the entry at `path` itself (not what a link there points to) is a regular file.
/// Check it before reading the file: reading a FIFO that nobody writes waits forever.
bool isPlainFile(const std::filesystem::path & path);

/// Runs `call` on a thread of its own and waits up to `bound` for it to return. A call still
/// running then is taken to be stuck opening a FIFO (a writer waits for a reader, a reader for a
/// writer): each FIFO below `dir` is opened for reading, then for writing, and closed again until
/// the call returns, so that it fails its test instead of hanging the run. True when `call` returned within `bound` by itself.
bool returnsByItself(const std::function<void()> & call, const std::filesystem::path & dir,
  std::chrono::seconds bound = std::chrono::seconds(120));

}  // namespace tarvic_test
