// How a batch-build command has its cells built, picked once from the command's options: in the
// command's own process, (--jobs N, N > 1) in N worker processes forked from it, or (--executor
// dask) on a Dask cluster, whose scheduler the options reached already.
//
//   const ExecutorOptions options = executor_options(arguments, "assemble_library");  // command_module.hpp
//   WorkBuilder builder(run, work);
//   const std::unique_ptr<photonyx::batch::Executor> executor = make_executor(options, builder);
//   run.execute(work, *executor, host);
//
// Another way of building cells is one new file with its executor (its class, and a maker declared
// here) plus its option: a field below and one branch of make_executor, and in command_module.{hpp,
// cpp} a field of CommandArguments, its parameter in add_executor_parameters, its reading in
// executor_options and its entry in report_arguments.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <memory>

#include "core/batch/executor.hpp"
#include "host/batch/run.hpp"

namespace photonyx::host::batch {

struct ExecutorOptions {
  std::size_t jobs = 1;  // worker processes; 1 builds in the command's process
  // --executor dask: the cluster (host/batch/dask_executor.hpp), reached when the options were
  // read; invalid for a local build. The command says what its workers activate.
  nanobind::object cluster;
  const char* module = "";  // the command module's import name
  nanobind::object pdk;     // the PDK its workers activate (None: the project's)
};

// The executor the options ask for, building through `builder` (which must outlive it): a
// WorkBuilder of a build run, or any other command's CellBuilder.
std::unique_ptr<photonyx::batch::Executor> make_executor(const ExecutorOptions& options,
                                                         photonyx::batch::CellBuilder& builder);

}  // namespace photonyx::host::batch
