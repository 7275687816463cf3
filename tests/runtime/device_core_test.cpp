// The launch checks of the devices' bookkeeping core, on their own: the
// oldest GPU's limits (the CPU device applies them as a launch is configured,
// a GPU's driver at the launch) and the arguments against an entry's
// parameters (the CUDA device's, before the driver reads them).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "kestrix/runtime/device_limits.h"
#include "kestrix/runtime/device_records.h"

namespace {

using kestrix::runtime::check_launch_limits;
using kestrix::runtime::check_layout;
using kestrix::runtime::Index3;
using kestrix::runtime::LaunchSetup;
using kestrix::runtime::ParameterLayout;
using kestrix::runtime::Status;
namespace lim = kestrix::runtime::limits;

TEST(DeviceCore, LaunchLimitsAreTheOldestGpusAtEveryEdge) {
  const struct {
    Index3 grid, block;
    std::size_t shared;
    bool accepted;
  } table[] = {
      {{1, 1, 1}, {lim::kMaxBlockX, 1, 1}, 0, true},
      {{1, 1, 1}, {lim::kMaxBlockX + 1, 1, 1}, 0, false},
      {{1, 1, 1}, {1, lim::kMaxBlockY, 1}, 0, true},
      {{1, 1, 1}, {1, lim::kMaxBlockY + 1, 1}, 0, false},
      {{1, 1, 1}, {1, 1, lim::kMaxBlockZ}, 0, true},
      {{1, 1, 1}, {1, 1, lim::kMaxBlockZ + 1}, 0, false},
      {{1, 1, 1}, {32, 32, 1}, 0, true},  // 1024 threads
      {{1, 1, 1}, {32, 16, 2}, 0, true},
      {{1, 1, 1}, {32, 33, 1}, 0, false},  // 1056 threads, each side inside its own limit
      {{1, 1, 1}, {16, 16, 8}, 0, false},
      {{lim::kMaxGridX, lim::kMaxGridY, lim::kMaxGridZ}, {16, 16, 1}, 0, sizeof(std::size_t) >= 8},
      {{lim::kMaxGridX + 1u, 1, 1}, {1, 1, 1}, 0, false},
      {{1, lim::kMaxGridY + 1, 1}, {1, 1, 1}, 0, false},
      {{1, 1, lim::kMaxGridZ + 1}, {1, 1, 1}, 0, false},
      {{1, 1, 1}, {16, 16, 1}, lim::kMaxSharedMemoryPerBlock, true},
      {{1, 1, 1}, {16, 16, 1}, lim::kMaxSharedMemoryPerBlock + 1, false},
      // More blocks than a 32-bit host can number, fewer than a 64-bit one.
      {{131072, 32768, 1}, {1, 1, 1}, 0, sizeof(std::size_t) >= 8},
  };
  for (const auto& row : table) {
    SCOPED_TRACE("grid " + std::to_string(row.grid.x) + "x" + std::to_string(row.grid.y) + "x" +
                 std::to_string(row.grid.z) + ", block " + std::to_string(row.block.x) + "x" +
                 std::to_string(row.block.y) + "x" + std::to_string(row.block.z) + ", shared " +
                 std::to_string(row.shared));
    EXPECT_EQ(check_launch_limits(row.grid, row.block, row.shared),
              row.accepted ? Status::kSuccess : Status::kInvalidConfiguration);
  }
}

// Arguments as handed over: (offset, size) each.
LaunchSetup handed_over(std::initializer_list<std::pair<std::size_t, std::size_t>> arguments, bool overflowed = false) {
  LaunchSetup setup;
  for (const auto& [offset, size] : arguments) {
    setup.offsets[setup.count] = offset;
    setup.sizes[setup.count] = size;
    ++setup.count;
  }
  setup.overflowed = overflowed;
  return setup;
}

TEST(DeviceCore, ArgumentsMustBeTheEntrysParametersExactly) {
  // (char, double*, int): offsets 0, 8, 16, a 24-byte block with padding
  // after the char and after the int.
  const std::size_t offsets[] = {0, 8, 16, 24};
  const ParameterLayout layout{offsets, 3};
  const struct {
    const char* name;
    LaunchSetup setup;
    Status status;
  } table[] = {
      {"each at its offset and size", handed_over({{0, 1}, {8, 8}, {16, 4}}), Status::kSuccess},
      {"a parameter's padding is its own room", handed_over({{0, 8}, {8, 8}, {16, 8}}), Status::kSuccess},
      {"one too few", handed_over({{0, 1}, {8, 8}}), Status::kInvalidValue},
      {"one too many", handed_over({{0, 1}, {8, 8}, {16, 4}, {20, 4}}), Status::kInvalidValue},
      {"one at the wrong offset", handed_over({{0, 1}, {4, 8}, {16, 4}}), Status::kInvalidValue},
      {"one past its room", handed_over({{0, 1}, {8, 9}, {16, 4}}), Status::kInvalidValue},
      {"more than could be recorded", handed_over({{0, 1}, {8, 8}, {16, 4}}, true), Status::kInvalidValue},
      {"none", handed_over({}), Status::kInvalidValue},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(check_layout(row.setup, layout), row.status);
  }
  EXPECT_EQ(check_layout(handed_over({}), ParameterLayout{offsets, 0}), Status::kSuccess) << "no parameters";
}

}  // namespace
