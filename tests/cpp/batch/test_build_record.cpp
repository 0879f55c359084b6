// The decision of --skip-unchanged on real files: each reason in its order, content deciding over
// times, the record's key, and a FIFO where a module was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <functional>
#include <string>

#include "core/batch/build_record.hpp"
#include "core/batch/content_key.hpp"
#include "core/batch/status_line.hpp"
#include "test_support.hpp"

namespace {

using namespace photonyx::batch;

class BuildRecords : public photonyx::testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    source_ = write("mzi.py", "import helper\n");
    helper_ = write("helper.py", "W = 1\n");
    gds_ = write("mzi.gds", "layout");
    ports_ = write("mzi.json", "{}");
    now_.name = "mzi";
    now_.kind = "python";
    now_.source = source_;
    now_.versions = "photonyx 1";
    now_.pdk = "demo 0.1.0";
    now_.options = {{"--pdk", "demo"}};
    now_.gds = gds_;
    now_.ports = ports_;
    record_ = recorded();
  }

  CellRecordOnDisk recorded() {
    FileProbe probe;
    return make_record(now_, {*probe.facts(helper_), *probe.facts(source_)}, probe.facts(gds_), probe.facts(ports_),
                       0.5);
  }

  std::optional<std::string> why(CellFacts now) {
    FileProbe probe;
    bool refreshed = false;
    return why_build(
        &record_, now, probe, [&](const std::string& p) { return "<" + p.substr(dir_.string().size() + 1) + ">"; },
        refreshed);
  }

  // Sets the file's times `back` seconds before now without changing its bytes.
  static void age(const std::string& path, long back) {
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    const struct timeval times[2] = {{now.tv_sec - back, 0}, {now.tv_sec - back, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }

  std::string source_, helper_, gds_, ports_;
  CellFacts now_;
  CellRecordOnDisk record_;
};

TEST_F(BuildRecords, NothingChangedIsUnchangedAndTheRecordSortsItsInputs) {
  EXPECT_EQ(why(now_), std::nullopt);
  ASSERT_EQ(record_.inputs.size(), 2u);
  EXPECT_LT(record_.inputs[0].path, record_.inputs[1].path);
  EXPECT_EQ(record_.key, build_key(now_, record_.inputs));
}

TEST_F(BuildRecords, EachChangeGivesItsReason) {
  struct Case {
    const char* what;
    std::function<void(CellFacts&)> change;
    std::string reason;
  };
  const Case cases[] = {
      {"versions", [](CellFacts& c) { c.versions = "photonyx 2"; }, "photonyx changed"},
      {"options",
       [](CellFacts& c) {
         c.options = {{"--pdk", "other"}};
       },
       "options changed: --pdk"},
      {"an option more", [](CellFacts& c) { c.options.emplace_back("--x", "1"); }, "options changed: --x"},
      {"pdk", [](CellFacts& c) { c.pdk = "demo 0.2.0"; }, "PDK changed: demo 0.1.0 -> 0.2.0"},
      {"pdk name", [](CellFacts& c) { c.pdk = "other 0.1.0"; }, "PDK changed: demo 0.1.0 -> other 0.1.0"},
      {"kind", [](CellFacts& c) { c.kind = "picyml"; }, "source changed: <mzi.py>"},
      {"another gds path", [this](CellFacts& c) { c.gds = dir_.string() + "/x.gds"; }, "output missing: <x.gds>"},
  };
  for (const Case& c : cases) {
    CellFacts now = now_;
    c.change(now);
    EXPECT_EQ(why(now), c.reason) << c.what;
  }
  // Versions come before options, options before the PDK.
  CellFacts all = now_;
  all.versions = "photonyx 2";
  all.pdk = "demo 9";
  EXPECT_EQ(why(all), "photonyx changed");
}

TEST_F(BuildRecords, FilesDecideByContentNotByTime) {
  age(helper_, 10);
  age(source_, 10);
  age(gds_, 10);
  FileProbe probe;
  bool refreshed = false;
  const auto shown = [](const std::string& p) { return p; };
  EXPECT_EQ(why_build(&record_, now_, probe, shown, refreshed), std::nullopt);
  EXPECT_TRUE(refreshed);  // the new times are in the record: the next run takes the fast path
  for (const FileFacts& input : record_.inputs) EXPECT_EQ(probe.stat(input.path).mtime_ns, input.mtime_ns);

  write("helper.py", "W = 2\n");  // the same size
  EXPECT_EQ(why(now_), "imported module changed: <helper.py>");
  write("mzi.py", "import helper  \n");  // a changed source speaks before a changed module
  EXPECT_EQ(why(now_), "source changed: <mzi.py>");
}

TEST_F(BuildRecords, ATimeNotYetSettledIsNotRecorded) {
  // Written just now: a write later in the same tick could keep size and time, so the record holds
  // no time and the digest decides.
  FileProbe fresh;
  EXPECT_EQ(fresh.facts(helper_)->mtime_ns, -1);
  write("helper.py", "W = 2\n");  // the same size, maybe the same time
  EXPECT_EQ(why(now_), "imported module changed: <helper.py>");
  age(helper_, 10);
  FileProbe settled;
  EXPECT_EQ(settled.facts(helper_)->mtime_ns, settled.stat(helper_).mtime_ns);
}

TEST_F(BuildRecords, OutputsMissingOrRewritten) {
  write("mzi.gds", "layouT");
  EXPECT_EQ(why(now_), "output changed since it was written");
  std::filesystem::remove(gds_);
  EXPECT_EQ(why(now_), "output missing: <mzi.gds>");
  record_ = recorded();
  std::filesystem::remove(ports_);
  EXPECT_EQ(why(now_), "output missing: <mzi.json>");
}

TEST_F(BuildRecords, APortsFileTheBuildDidNotWriteIsNotItsOutput) {
  std::filesystem::remove(ports_);
  record_ = recorded();
  EXPECT_FALSE(record_.ports);
  EXPECT_EQ(why(now_), std::nullopt);
  write("mzi.json", "{}");
  EXPECT_EQ(why(now_), "output changed since it was written");
}

TEST_F(BuildRecords, NoRecordOrAForeignKeyIsNoEarlierBuild) {
  FileProbe probe;
  bool refreshed = false;
  const auto shown = [](const std::string& p) { return p; };
  EXPECT_EQ(why_build(nullptr, now_, probe, shown, refreshed), "no earlier build");
  record_.key = std::string(64, '0');
  EXPECT_EQ(why(now_), "no earlier build");
}

TEST_F(BuildRecords, AFifoWhereAModuleWasIsAChangeAndIsNeverOpened) {
  std::filesystem::remove(helper_);
  ASSERT_EQ(::mkfifo(helper_.c_str(), 0600), 0);
  EXPECT_EQ(why(now_), "imported module changed: <helper.py>");  // returns: the FIFO was not read
  FileProbe probe;
  EXPECT_FALSE(probe.facts(helper_));
}

TEST_F(BuildRecords, ADeletedModuleIsAChange) {
  std::filesystem::remove(helper_);
  EXPECT_EQ(why(now_), "imported module changed: <helper.py>");
}

}  // namespace

namespace {

using photonyx::batch::Durations;
using photonyx::batch::eta_seconds;
using photonyx::batch::status_text;
using photonyx::batch::StatusFacts;

TEST(StatusLine, TextShowsWhatIsKnown) {
  struct Case {
    StatusFacts facts;
    const char* text;
  };
  const Case cases[] = {
      {{0, 3, 0, {{"a", 0.0}}, std::nullopt}, "[0/3] a"},
      {{3, 40, 1, {{"mzi", 0.05}, {"ring", 2.14}}, 42.4}, "[3/40] mzi, ring 2.1s \u00b7 1 failed \u00b7 ETA 0:42"},
      {{9, 10, 0, {}, 3725.0}, "[9/10] \u00b7 ETA 1:02:05"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_text(c.facts), c.text);
}

TEST(StatusLine, EtaFromRecordedDurationsAndTheMeanOfTheKnown) {
  EXPECT_EQ(eta_seconds(Durations{}, {{std::nullopt, 1.0}}, 1), std::nullopt);  // nothing known yet
  // Two waiting cells known (3 s, 5 s), one running known at 6 s for 2 s so far, two unknown at the
  // mean of the known (14/3 s each): 3 + 5 + 2 * 14/3 + (6 - 2), over two at once.
  Durations d;
  d.waiting_known_sum = 8;
  d.waiting_known = 2;
  d.waiting_unknown = 2;
  EXPECT_DOUBLE_EQ(*eta_seconds(d, {{6.0, 2.0}}, 2), (3 + 5 + 2 * 14.0 / 3 + 4) / 2.0);
  // A cell running longer than it took last time counts nothing more.
  EXPECT_DOUBLE_EQ(*eta_seconds(Durations{}, {{1.0, 3.0}}, 1), 0.0);
  // This run's finished builds stand for unknown cells.
  Durations run;
  run.finished_sum = 2;
  run.finished = 2;
  run.waiting_unknown = 3;
  EXPECT_DOUBLE_EQ(*eta_seconds(run, {}, 1), 3.0);
}

}  // namespace
