// Whole-file writes, the run lock and the errors of failed system calls, on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/batch/cell_files.hpp"
#include "core/batch/files.hpp"
#include "core/common/errors.hpp"
#include "test_support.hpp"

namespace {

using namespace photonyx::batch;
using photonyx::testing::ThrowsWith;

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class BatchFiles : public photonyx::testing::TempDir {};

TEST_F(BatchFiles, AWholeFileReplacesTheOldOneAndLeavesNoPartialFile) {
  const std::string path = (dir_ / "build_report.json").string();
  write("build_report.json", "old");
  write_whole_file(path, std::string("new\0bytes\n", 10));
  EXPECT_EQ(contents(path), std::string("new\0bytes\n", 10));
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"build_report.json"}));
}

TEST_F(BatchFiles, AWriteThatCannotStartLeavesTheOldFileAndNamesThePartialOne) {
  // The partial sibling's name is taken by a folder: opening it fails as Python's open() would.
  write("r.json", "old");
  std::filesystem::create_directory(dir_ / ".r.part.json");
  try {
    write_whole_file((dir_ / "r.json").string(), "new");
    ADD_FAILURE() << "no error";
  } catch (const OsError& e) {
    // The partial file is always made afresh (O_EXCL): a name that is taken fails.
    EXPECT_EQ(e.error_number(), EEXIST);
    EXPECT_EQ(e.path(), (dir_ / ".r.part.json").string());
    EXPECT_EQ(e.second_path(), "");
    EXPECT_STREQ(e.what(), ("[Errno 17] File exists: '" + e.path() + "'").c_str());
  }
  EXPECT_EQ(contents(dir_ / "r.json"), "old");
}

// Links planted where the files go are never written through: the partial file's link is removed
// and a new file made, the final path's link replaced by the file itself.
TEST_F(BatchFiles, AWholeFileIsNeverWrittenThroughALink) {
  const std::string target = write("target", "precious");
  std::filesystem::create_symlink(target, dir_ / ".r.part.json");
  std::filesystem::create_symlink(target, dir_ / "r.json");
  write_whole_file((dir_ / "r.json").string(), "report");
  EXPECT_EQ(contents(target), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "r.json"));
  EXPECT_EQ(contents(dir_ / "r.json"), "report");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"r.json", "target"}));
}

TEST_F(BatchFiles, APartialFileLinkedToADeviceIsReplacedNotWrittenThrough) {
  // A plain open would write through the link into /dev/full and fail; the link goes instead and
  // the bytes land in a new file. (The full-disk tests mount a real tmpfs, in the Python suite.)
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::filesystem::create_symlink("/dev/full", dir_ / ".r.part.json");
  write_whole_file((dir_ / "r.json").string(), "x");
  EXPECT_EQ(contents(dir_ / "r.json"), "x");
}

TEST(Gdsii, TheEndOfLibraryRecordEndsAWholeStream) {
  const std::string endlib("\x00\x04\x04\x00", 4);
  struct Case {
    std::string bytes;
    bool whole;
  };
  const std::vector<Case> cases{
      {"", false},
      {endlib, true},
      {"\x00\x06\x00\x02\x02\x58" + endlib, true},
      {endlib + std::string(2044, '\0'), true},     // padded to a block
      {endlib.substr(0, 3), false},                 // cut short
      {"\x00\x06\x00\x02\x02\x58", false},          // a header and nothing after
      {std::string(16, '\0'), false},               // zeros only
      {std::string("\x00\x04\x04\x01", 4), false},  // another record type's data
  };
  for (const Case& c : cases) EXPECT_EQ(ends_with_end_of_library(c.bytes), c.whole) << c.bytes.size();
}

TEST_F(BatchFiles, AnEmptyOrCutGdsiiFileIsNotComplete) {
  const std::string empty = write("e.gds", "");
  EXPECT_TRUE(ThrowsWith<photonyx::RuntimeError>(
      [&] { check_complete_gdsii(empty); },
      {"the GDSII file " + empty + " is incomplete: the writer returned, but the file holds 0 bytes"}));
  const std::string cut = write("c.gds", std::string("\x00\x06\x00\x02\x02\x58\x00\x04", 8));
  EXPECT_TRUE(ThrowsWith<photonyx::RuntimeError>([&] { check_complete_gdsii(cut); }, {"holds 8 bytes"}));
  check_complete_gdsii(write("w.gds", std::string("\x00\x06\x00\x02\x02\x58\x00\x04\x04\x00", 10)));
  std::filesystem::create_symlink(dir_ / "w.gds", dir_ / "l.gds");
  EXPECT_TRUE(ThrowsWith<OsError>([&] { check_complete_gdsii((dir_ / "l.gds").string()); }, {"[Errno 40]"}));
}

TEST_F(BatchFiles, AFailedRenameNamesBothPathsAndLeavesNoPartialFile) {
  // The final path is a folder that is not empty: the rename fails after the partial file was written.
  std::filesystem::create_directories(dir_ / "r.json" / "inside");
  try {
    write_whole_file((dir_ / "r.json").string(), "new");
    ADD_FAILURE() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.path(), (dir_ / ".r.part.json").string());
    EXPECT_EQ(e.second_path(), (dir_ / "r.json").string());
    EXPECT_NE(std::string(e.what()).find("' -> '"), std::string::npos) << e.what();
  }
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"r.json"}));
}

TEST_F(BatchFiles, QuietRemovalAndExistenceTakeAnyPath) {
  const std::string path = write("x", "1");
  EXPECT_TRUE(exists_quietly(path));
  EXPECT_TRUE(remove_quietly(path));
  EXPECT_FALSE(remove_quietly(path));
  EXPECT_FALSE(exists_quietly(path));
  EXPECT_FALSE(exists_quietly(std::string("a\0b", 3)));
  EXPECT_FALSE(remove_quietly(""));
}

TEST_F(BatchFiles, LimitsComeFromTheNearestExistingFolder) {
  const FileLimits limits = file_limits((dir_ / "not" / "yet").string());
  EXPECT_EQ(limits.name_max, static_cast<std::size_t>(::pathconf(dir_.c_str(), _PC_NAME_MAX)));
  EXPECT_GT(limits.path_max, limits.name_max);
}

TEST_F(BatchFiles, ASecondLockOnATreeFailsAtOnceNamingTheHolder) {
  const std::string lock_file = (dir_ / ".assemble.lock").string();
  {
    const RunLock held(dir_.string());
    EXPECT_EQ(held.path(), lock_file);
    EXPECT_EQ(contents(lock_file), std::to_string(::getpid()) + "\n");
    // flock locks belong to the open file, so a second one fails in this process too.
    EXPECT_TRUE(ThrowsWith<photonyx::RuntimeError>(
        [&] { const RunLock second(dir_.string()); },
        {"build tree in use: another run (process " + std::to_string(::getpid()) + ") holds the lock " + lock_file,
         "one run per build tree at a time, so this run changed nothing"}));
    EXPECT_TRUE(exists_quietly(lock_file));
  }
  EXPECT_FALSE(exists_quietly(lock_file));  // removed as it was let go
  const RunLock again(dir_.string());
  EXPECT_TRUE(exists_quietly(lock_file));
}

TEST_F(BatchFiles, ALockInAFolderThatIsNotThereIsAnOsError) {
  try {
    const RunLock lock((dir_ / "missing").string());
    ADD_FAILURE() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(e.path(), (dir_ / "missing" / ".assemble.lock").string());
  }
}

// A failed build takes away what an earlier build left at the cell's final paths, and its log says
// which: one row per set of files present before.
TEST_F(BatchFiles, AFailedBuildRemovesTheEarlierFilesAndSaysWhich) {
  struct Row {
    bool gds, ports;
    const char* said;
  };
  const Row rows[] = {
      {true, true, "REMOVED the GDSII and ports files of an earlier build"},
      {true, false, "REMOVED the GDSII file of an earlier build"},
      {false, true, "REMOVED the ports file of an earlier build"},
      {false, false, ""},
  };
  for (const Row& row : rows) {
    std::filesystem::create_directories(dir_ / "ports");
    const CellFiles files{"", (dir_ / "c.gds").string(), (dir_ / "ports" / "c.json").string(),
                          (dir_ / "c.log").string()};
    if (row.gds) write("c.gds", "old");
    if (row.ports) write("ports/c.json", "[]");
    write("c.log", "kept");
    const RemovedOutputs removed = remove_outputs(files);
    EXPECT_EQ(removed.gds, row.gds);
    EXPECT_EQ(removed.ports, row.ports);
    const std::string record = removed_outputs_record(removed);
    EXPECT_EQ(record.substr(0, std::string(row.said).size()), row.said);
    if (removed.any()) {
      EXPECT_EQ(record.back(), '\n');
      EXPECT_EQ(record.find('\n'), record.size() - 1) << "one line";
    }
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"c.log", "ports"}));
    EXPECT_TRUE(names_in(dir_ / "ports").empty());
  }
  // A refused cell has no final paths: nothing is touched.
  write("c.gds", "someone else's");
  const CellFiles refused{"not built", "", "", (dir_ / "c.log").string()};
  EXPECT_FALSE(remove_outputs(refused).any());
  EXPECT_EQ(contents(dir_ / "c.gds"), "someone else's");
}

}  // namespace
