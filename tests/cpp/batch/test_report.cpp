// The run's record and what the build report and the summary read from it: totals, statuses, the
// files in place for each status, natural order, the failed cells listed, and how the run ended.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "core/batch/report.hpp"
#include "test_support.hpp"

namespace {

using namespace photonyx::batch;
using Kind = CellResult::Kind;

// Only composes paths under `root` and leaves `refusal` alone; nothing is created on disk. A test
// that needs one of these files to exist has to write it itself.
CellFiles files_of(const std::string& root, const std::string& name) {
  CellFiles files;
  files.gds = root + "/gds/" + name + ".gds";
  files.ports = root + "/gds/ports/" + name + ".json";
  files.log = root + "/log/" + name + ".log";
  return files;
}

// The defaults describe a cell that kept no file and carries no error, so a call names only what
// its case is about. The strings are taken by value and moved into the result.
CellResult result_of(Kind kind, bool gds_kept = false, bool ports_kept = false, std::string type = {},
                     std::string message = {}) {
  CellResult r;
  r.kind = kind;
  r.gds_kept = gds_kept;
  r.ports_kept = ports_kept;
  r.error_type = std::move(type);
  r.error_message = std::move(message);
  return r;
}

// Seven cells are selected and six placed, so indexes 0 to 5 have a place and one cell stays not
// attempted. Cell 0 is skipped, 1 is built, 2 and 3 fail, 4 is interrupted and 5 never finishes.
// That gives 1 built + 2 failed + 1 skipped + 2 interrupted + 1 not attempted = 7, so each cell is
// counted once.
TEST(RunRecord, TotalsCountEveryStatusAndABuildingCellAsInterrupted) {
  RunRecord record;
  for (int i = 0; i < 7; ++i) record.select();
  for (int i = 0; i < 6; ++i) record.place();
  record.skip(0);
  for (const std::size_t i : {1u, 2u, 3u, 4u, 5u}) record.begin(i);
  EXPECT_EQ(record.finish(1, result_of(Kind::built)), CellStatus::built);
  EXPECT_EQ(record.finish(2, result_of(Kind::failed, false, false, "ValueError", "bad")), CellStatus::failed);
  EXPECT_EQ(record.finish(3, result_of(Kind::no_outcome)), CellStatus::failed);
  EXPECT_EQ(record.finish(4, result_of(Kind::interrupted)), CellStatus::interrupted);
  // Cell 5 is still building, cell 6 was never placed.
  const Totals t = record.totals();
  EXPECT_EQ((std::vector<std::size_t>{t.cells, t.built, t.failed, t.skipped, t.interrupted, t.not_attempted}),
            (std::vector<std::size_t>{7, 1, 2, 1, 2, 1}));
  // The result handed to `finish` had no message: the record supplies this text itself for
  // `no_outcome`, and counts the cell as failed.
  EXPECT_EQ(record[3].result.error_message, "the cell gave neither a component nor an error");
  EXPECT_STREQ(status_name(record[5].status), "interrupted");
  // A negative duration marks a cell that never began, as the skipped cell 0. Zero is a valid time
  // for a very quick cell, hence the check for at least 0.0 here.
  EXPECT_GE(record[1].seconds, 0.0);
  EXPECT_LT(record[0].seconds, 0.0);
}

// `select` adds an entry without placing it and `place` takes the entries in order. With two
// selected, the first two calls return 0 and 1 and the third has to add entry 2, so the size grows
// from 2 to 3 and equals the number placed.
TEST(RunRecord, PlacingPastTheSelectedCellsAddsEntries) {
  RunRecord record;
  record.select();
  record.select();
  EXPECT_EQ(record.place(), 0u);
  EXPECT_FALSE(record.is_placed(1));
  EXPECT_EQ(record.place(), 1u);
  EXPECT_EQ(record.place(), 2u);
  EXPECT_EQ(record.size(), 3u);
  EXPECT_EQ(record.placed(), 3u);
  EXPECT_TRUE(record.is_placed(2));
}

class ReportCells : public photonyx::testing::TempDir {};

TEST_F(ReportCells, EachStatusShowsTheFilesInPlaceInNaturalOrder) {
  const std::string root = dir_.string();
  std::filesystem::create_directories(dir_ / "gds" / "ports");
  std::filesystem::create_directories(dir_ / "log");
  const std::vector<std::string> names{"c10", "c2", "c1", "c3", "c4"};
  std::vector<CellFiles> files;
  RunRecord record;
  for (const std::string& name : names) {
    // Files and cells are added in step, so one index means the same cell in `names`, `files` and
    // `record`. The lookups by index further down depend on this.
    files.push_back(files_of(root, name));
    record.place();
  }
  // c10 built with both files; c2 failed after its GDSII file went into place; c1 skipped, with an
  // earlier build's ports file but no log; c3 interrupted; c4 not attempted.
  record.begin(0);
  record.finish(0, result_of(Kind::built, true, true));
  record.begin(1);
  // The two flags differ on purpose: the report must show the GDSII path and leave the ports path
  // unset. Neither file is written in this test, so for a finished cell the paths follow the
  // flags, not the disk.
  record.finish(1, result_of(Kind::failed, true, false, "OSError", "[Errno 28] No space left on device"));
  write("gds/ports/c1.json", "{}");
  record.skip(2);
  record.begin(3);
  // Cell 3 is the only one still building here, so it alone takes this ending and error. Cell 4
  // has not begun and stays not attempted.
  record.end_building(true, "KeyboardInterrupt", "");
  // What is on disk for the interrupted and the not attempted cell: the interrupted one's log, and
  // an earlier build's GDSII file of the one not attempted.
  write("log/c3.log", "INTERRUPTED");
  write("gds/c4.gds", "earlier");

  std::vector<ReportCell> cells;
  // `report_order` yields record indexes sorted by name, here 2, 1, 3, 4, 0. Each report cell
  // keeps its index, which is the way back to its name.
  for (const std::size_t i : record.report_order(names)) cells.push_back(record.report_cell(i, &files.at(i)));
  ASSERT_EQ(cells.size(), names.size());
  std::vector<std::string> order;
  for (const ReportCell& c : cells) order.push_back(names[c.index]);
  EXPECT_EQ(order, (std::vector<std::string>{"c1", "c2", "c3", "c4", "c10"}));

  // Looks a cell up by name through its index, so the checks below don't depend on the report's
  // order. A name that isn't found gives a default cell, whose fields then fail the checks.
  const auto at = [&](const std::string& name) {
    for (const ReportCell& c : cells) {
      if (names[c.index] == name) return c;
    }
    return ReportCell{};
  };
  const ReportCell c10 = at("c10");
  EXPECT_STREQ(c10.status, "built");
  EXPECT_EQ(c10.gds, root + "/gds/c10.gds");
  EXPECT_EQ(c10.ports, root + "/gds/ports/c10.json");
  EXPECT_EQ(c10.log, root + "/log/c10.log");
  EXPECT_TRUE(c10.seconds);
  EXPECT_FALSE(c10.error);

  const ReportCell c2 = at("c2");
  EXPECT_STREQ(c2.status, "failed");
  EXPECT_EQ(c2.gds, root + "/gds/c2.gds");
  EXPECT_FALSE(c2.ports);
  ASSERT_TRUE(c2.error);
  EXPECT_EQ(c2.error->type, "OSError");
  EXPECT_EQ(c2.error->message, "[Errno 28] No space left on device");

  const ReportCell c1 = at("c1");
  EXPECT_STREQ(c1.status, "skipped");
  EXPECT_EQ(c1.gds, root + "/gds/c1.gds");  // what made the run skip it
  EXPECT_EQ(c1.ports, root + "/gds/ports/c1.json");
  EXPECT_FALSE(c1.log);  // none on disk
  EXPECT_FALSE(c1.seconds);

  const ReportCell c3 = at("c3");
  EXPECT_STREQ(c3.status, "interrupted");
  EXPECT_FALSE(c3.gds);
  EXPECT_EQ(c3.log, root + "/log/c3.log");
  ASSERT_TRUE(c3.error);
  EXPECT_EQ(c3.error->type, "KeyboardInterrupt");
  // An empty message doesn't drop the error: the type alone is enough for it to be reported.
  EXPECT_EQ(c3.error->message, "");
  EXPECT_TRUE(c3.seconds);

  const ReportCell c4 = at("c4");
  EXPECT_STREQ(c4.status, "not_attempted");
  EXPECT_EQ(c4.gds, root + "/gds/c4.gds");
  EXPECT_FALSE(c4.ports || c4.log || c4.seconds || c4.error);

  // A selected cell that was never placed has no files to show, whatever its files would be.
  const ReportCell unplaced = record.report_cell(4, nullptr);
  // The null pointer is what leaves the paths out: index 4 is c4, whose GDSII file is still on
  // disk, and yet no path is shown.
  EXPECT_STREQ(unplaced.status, "not_attempted");
  EXPECT_FALSE(unplaced.gds || unplaced.ports || unplaced.log);
}

// A refused cell has empty GDSII and ports paths, which must come out as unset fields and not as
// empty strings; an empty error type is treated the same way. The slash of the name is written as
// %2F in the log's name, so '../x' gives the single file name '..%2Fx.log' inside the log folder.
TEST(RunRecord, ARefusedCellShowsOnlyItsLogAndAnErrorWithoutTypeHasNone) {
  RunRecord record;
  CellFiles refused;
  refused.refusal = "cell name '../x' would put files outside the build tree; not built";
  refused.log = "/p/log/..%2Fx.log";
  record.place();
  record.begin(0);
  record.finish(0, result_of(Kind::failed, false, false, "", "refused"));
  const ReportCell cell = record.report_cell(0, &refused);
  EXPECT_FALSE(cell.gds || cell.ports);
  EXPECT_EQ(cell.log, "/p/log/..%2Fx.log");
  ASSERT_TRUE(cell.error);
  EXPECT_FALSE(cell.error->type);
  EXPECT_EQ(cell.error->message, "refused");
}

// Cells 0 and 2 are still building when the run ends, cell 1 has already finished as interrupted,
// and cell 3 has not begun. The returned list holds the first three, but only 0 and 2 receive the
// new status and message. The flag decides whether those two become interrupted or failed.
TEST(RunRecord, AnEndingCatchesTheBuildingCellsAndThoseInterruptedElsewhere) {
  for (const bool interrupted : {true, false}) {
    RunRecord record;
    for (int i = 0; i < 4; ++i) record.place();
    for (const std::size_t i : {0u, 1u, 2u}) record.begin(i);
    record.finish(1, result_of(Kind::interrupted, false, false, "KeyboardInterrupt", "in a worker"));
    const std::vector<std::size_t> caught = record.end_building(interrupted, "KeyboardInterrupt", "stop");
    EXPECT_EQ(caught, (std::vector<std::size_t>{0, 1, 2})) << interrupted;
    const CellStatus ending = interrupted ? CellStatus::interrupted : CellStatus::failed;
    EXPECT_EQ(record[0].status, ending);
    EXPECT_EQ(record[2].status, ending);
    EXPECT_EQ(record[1].result.error_message, "in a worker");  // it had its own end
    EXPECT_EQ(record[2].result.error_message, "stop");
    EXPECT_EQ(record[3].status, CellStatus::not_attempted);
  }
}

// The names are placed from f25 down to f1, so record order is the reverse of the expected order
// and plain text order would put f10 right after f1. Of 25 failures 20 are listed, f1 to f20,
// which leaves 5 for the closing line.
TEST(RunSummary, TheHeadCountsAndTheFirstTwentyFailedAreListedInNaturalOrder) {
  RunRecord record;
  std::vector<std::string> names;
  for (int i = 25; i >= 1; --i) {
    names.push_back("f" + std::to_string(i));
    const std::size_t k = record.place();
    record.begin(k);
    record.finish(k, result_of(Kind::failed, false, false, "ValueError", "no"));
  }
  names.push_back("ok");
  record.begin(record.place());
  // The failed cells took indexes 0 to 24, so the cell just placed is number 25.
  record.finish(25, result_of(Kind::built));
  names.push_back("later");
  // Selected but never placed: this is the one cell counted as not attempted. Its name is added
  // all the same, so that `names` has one entry for each of the 27 cells.
  record.select();

  const Summary summary = record.summary(names, 20);
  EXPECT_EQ(summary.head, "27 cells: 1 built, 25 failed, 0 skipped, 1 not attempted.\n");
  ASSERT_EQ(summary.listed.size(), 20u);
  EXPECT_EQ(names[summary.listed.front()], "f1");
  EXPECT_EQ(names[summary.listed[1]], "f2");
  EXPECT_EQ(names[summary.listed.back()], "f20");
  EXPECT_EQ(summary.more, 5u);
  EXPECT_EQ(more_failures_line(summary.more), "  ... and 5 more: the build report lists them all\n");
}

// Zero counts of built and failed cells still appear in this form of the head; only the not
// attempted count is dropped at zero.
TEST(RunSummary, NothingNotAttemptedLeavesThatCountOut) {
  RunRecord record;
  record.place();
  record.skip(0);
  const Summary summary = record.summary({"a"}, 20);
  EXPECT_EQ(summary.head, "1 cells: 0 built, 0 failed, 1 skipped.\n");
  EXPECT_TRUE(summary.listed.empty());
  EXPECT_EQ(summary.more, 0u);
}

// `count_unchanged` switches the form of the head. With it, the built and unchanged counts appear
// even at zero, while failed and skipped counts of zero are left out. Without it, built, failed
// and skipped are all shown.
TEST(RunSummary, UnchangedCellsAreCountedAndZeroCountsLeftOut) {
  struct Case {
    std::vector<CellStatus> statuses;
    bool counted;  // the run keeps unchanged cells
    const char* head;
  };
  const Case cases[] = {
      {{CellStatus::built, CellStatus::unchanged, CellStatus::unchanged}, true, "3 cells: 1 built, 2 unchanged.\n"},
      {{CellStatus::built}, true, "1 cells: 1 built, 0 unchanged.\n"},
      {{CellStatus::failed, CellStatus::unchanged}, true, "2 cells: 0 built, 1 failed, 1 unchanged.\n"},
      {{CellStatus::built}, false, "1 cells: 1 built, 0 failed, 0 skipped.\n"},
  };
  for (const Case& c : cases) {
    RunRecord record;
    std::vector<std::string> names;
    if (c.counted) record.count_unchanged();
    for (const CellStatus status : c.statuses) {
      const std::size_t i = record.place();
      names.push_back("c" + std::to_string(i));
      if (status == CellStatus::unchanged) {
        // An unchanged cell goes straight from placed to its final status, with no `begin` or
        // `finish`, which is why it has no duration in the report.
        record.keep_unchanged(i);
        continue;
      }
      record.begin(i);
      record.finish(i, result_of(status == CellStatus::built ? Kind::built : Kind::failed));
    }
    EXPECT_EQ(record.summary(names, 20).head, c.head);
    EXPECT_EQ(record.totals().unchanged,
              static_cast<std::size_t>(std::count(c.statuses.begin(), c.statuses.end(), CellStatus::unchanged)));
  }
  RunRecord record;
  record.place();
  record.keep_unchanged(0);
  CellFiles files{"", "/b/a.gds", "/b/ports/a.json", "/b/a.log"};
  const ReportCell cell = record.report_cell(0, &files);
  EXPECT_STREQ(cell.status, "unchanged");
  EXPECT_EQ(cell.gds, "/b/a.gds");
  EXPECT_FALSE(cell.seconds);
}

// A stop comes first: with both flags set the outcome is "stopped" with status 1, not "no_outcome"
// with 2. In a completed run failed cells change the status only when `fail_on_error` is set,
// giving 1 instead of 0, whereas a stopped run gives 1 even without it.
TEST(RunEnding, OutcomeAndExitStatus) {
  Totals failed;
  failed.failed = 1;
  const Totals clean;
  struct Case {
    bool stopped, no_outcome, fail_on_error;
    Totals totals;
    std::string outcome;
    int status;
  };
  const std::vector<Case> cases{
      {false, false, false, clean, "completed", 0}, {false, false, false, failed, "completed", 0},
      {false, false, true, failed, "completed", 1}, {false, false, true, clean, "completed", 0},
      {true, false, false, failed, "stopped", 1},   {true, true, true, failed, "stopped", 1},
      {false, true, true, failed, "no_outcome", 2}};
  for (const Case& c : cases) {
    const Ending e = completed_ending(c.stopped, c.no_outcome, c.fail_on_error, c.totals);
    EXPECT_EQ(std::string(e.outcome), c.outcome) << c.stopped << c.no_outcome << c.fail_on_error;
    EXPECT_EQ(e.exit_status, c.status) << c.outcome;
  }
}

// Sets only the error's type and message, the parts these tests vary, and leaves the kind and the
// kept flags at their defaults.
CellResult failure(std::string type, std::string message) {
  CellResult result;
  result.error_type = std::move(type);
  result.error_message = std::move(message);
  return result;
}

// The width covers the whole line, with type and dots. "E: abcdefg" has exactly 10 characters and
// stays whole; one letter more and 7 characters are kept plus three dots. Width counts characters,
// not bytes: the accented case keeps 3 + 4 + 3 = 10 characters, which take 14 bytes. Runs of
// blanks and line breaks become one space, those at the ends vanish, and an empty message leaves
// no colon behind.
TEST(FailureReason, OneLineWithItsTypeCutAtACharacter) {
  struct Case {
    CellResult result;
    std::size_t width;
    std::string reason;
  };
  const std::vector<Case> cases{
      {failure("KeyError", "no cell 'tapr'"), 200, "KeyError: no cell 'tapr'"},
      {failure("ValueError", "  first\r\n\n\t second \n"), 200, "ValueError: first second"},
      {failure("RuntimeError", ""), 200, "RuntimeError"},
      {failure("", "killed by signal 9 (SIGKILL: Killed)"), 200, "killed by signal 9 (SIGKILL: Killed)"},
      {failure("E", "abcdefg"), 10, "E: abcdefg"},
      {failure("E", "abcdefgh"), 10, "E: abcd..."},
      // Two-byte characters: cut at one's start, never inside it.
      {failure("E", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"), 10, "E: \u00e9\u00e9\u00e9\u00e9..."},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_reason(c.result, c.width), c.reason) << c.result.error_message;
}

// The stop line keeps only the last part of a dotted type, so "yaml.scanner.ScannerError" reads
// "ScannerError". An empty type becomes "Error" here, whereas `failure_reason` then gives the bare
// message.
TEST(FailureReason, TheStopLineIsTheUsualErrorLine) {
  EXPECT_EQ(stop_line(failure("yaml.scanner.ScannerError", "bad\n  mark")), "error: ScannerError: bad mark\n");
  EXPECT_EQ(stop_line(failure("OSError", "")), "error: OSError\n");
  EXPECT_EQ(stop_line(failure("", "the worker died")), "error: Error: the worker died\n");
}

}  // namespace
