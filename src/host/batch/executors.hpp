// How a batch-build command has its cells built, picked once from the command's options: in the
// command's own process, or (--jobs N, N > 1) in N worker processes forked from it.
//
//   const ExecutorOptions options = executor_options(arguments, "assemble_library");  // command_module.hpp
//   WorkBuilder builder(run, work);
//   const std::unique_ptr<photonyx::batch::Executor> executor = make_executor(options, builder);
//   run.execute(work, *executor, host);
//
// Another way of building cells is one file with its executor (the class and a maker function
// declared here), one field below for its option, and one branch of make_executor; the option
// itself is one entry of add_executor_parameters (command_module.cpp).
#pragma once

#include <cstddef>
#include <memory>

#include "core/batch/executor.hpp"
#include "host/batch/run.hpp"

namespace photonyx::host::batch {

struct ExecutorOptions {
  std::size_t jobs = 1;  // worker processes; 1 builds in the command's process
};

// The executor the options ask for, building through `builder` (which must outlive it).
std::unique_ptr<photonyx::batch::Executor> make_executor(const ExecutorOptions& options, WorkBuilder& builder);

}  // namespace photonyx::host::batch
