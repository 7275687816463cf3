// How kernel arguments travel from the launcher to a kernel body.
//
// The launcher hands every argument to the runtime at an offset in the launch's
// argument block: each argument starts at the next multiple of its own
// alignment, in declaration order, as the CUDA ABI lays out kernel
// parameters. The CPU device unpacks the block with the same rule
// (runtime/cpu/host_kernel.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <tuple>
#include <utility>

#include "kestrix/kernels/thread.h"
#include "kestrix/runtime/runtime.h"

namespace kestrix::runtime {

template <class... Args>
struct ArgumentLayout {
  static constexpr std::size_t count = sizeof...(Args);

  static constexpr std::array<std::size_t, sizeof...(Args) + 1> compute() {
    std::array<std::size_t, sizeof...(Args) + 1> offsets{};
    std::size_t at = 0;
    std::size_t i = 0;
    ((at = (at + alignof(Args) - 1) / alignof(Args) * alignof(Args), offsets[i++] = at, at += sizeof(Args)), ...);
    offsets[i] = at;  // total size
    return offsets;
  }
  static constexpr auto offsets = compute();
  static constexpr std::size_t bytes = offsets[sizeof...(Args)];
};

// Configures, hands over the arguments and launches. Returns false as soon as
// the runtime refuses the configuration or an argument (no launch is made),
// or when it refuses the launch itself.
template <class... Args>
bool launch(runtime::Runtime& rt, const runtime::KernelEntry* entry, runtime::Index3 grid, runtime::Index3 block,
            Args... args) {
  using Layout = ArgumentLayout<Args...>;
  static_assert(Layout::bytes <= runtime::kMaxArgumentBytes);
  if (!runtime::ok(rt.configureCall(grid, block, 0, nullptr))) return false;
  std::size_t i = 0;
  const bool accepted = (runtime::ok(rt.setupArgument(&args, sizeof(Args), Layout::offsets[i++])) && ...);
  if (!accepted) return false;
  return runtime::ok(rt.launch(entry));
}

// A kernel body's parameters after its thread context: the launch's
// arguments, their layout, and the argument block read and written with the
// body's own types. Launches, the CPU device, its fast paths and the tests
// all go through these, so none of them restates a kernel's argument list.
template <auto Body>
struct BodyArguments;

template <class... Args, void (*Body)(const kernels::HostThread&, Args...)>
struct BodyArguments<Body> {
  using Tuple = std::tuple<Args...>;
  using Layout = ArgumentLayout<Args...>;

  static Tuple unpack(const unsigned char* args) { return unpack(args, std::index_sequence_for<Args...>{}); }

  // An argument block of kMaxArgumentBytes, zero past the arguments.
  static std::array<unsigned char, kMaxArgumentBytes> pack(Args... values) {
    static_assert(Layout::bytes <= kMaxArgumentBytes);
    std::array<unsigned char, kMaxArgumentBytes> block{};
    std::size_t i = 0;
    ((std::memcpy(block.data() + Layout::offsets[i++], &values, sizeof(Args))), ...);
    return block;
  }

 private:
  template <std::size_t... I>
  static Tuple unpack(const unsigned char* args, std::index_sequence<I...>) {
    Tuple values;
    (std::memcpy(&std::get<I>(values), args + Layout::offsets[I], sizeof(Args)), ...);
    return values;
  }
};

}  // namespace kestrix::runtime
