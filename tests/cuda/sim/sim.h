// The simulated GPU: a stand-in for the CUDA runtime, linked in place of
// libcudart. Device memory, arrays and texture objects live in host memory
// and are checked as the runtime checks them; a launch runs the kernel's PTX
// (ptx.h), as nvcc produced it for this build, on the interpreter. Errors
// behave as on a GPU: a refused call returns its error and leaves it as the
// last error; a kernel fault is reported by the next call and stays, sticky,
// until cudaDeviceReset.
//
// This header is the tests' control panel: which devices there are, and
// faults to inject at the runtime boundary.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#define KSIM_API __attribute__((visibility("default")))

namespace ksim {

struct DeviceSpec {
  int major = 7;
  int minor = 5;
  int computeMode = 0;     // 2: prohibited
  bool runsModule = true;  // false: no kernel image the device can run
  int multiProcessors = 40;
  std::size_t memory = std::size_t{1} << 30;
};

// A new machine: these devices, a working driver, no context, no calls made.
// Registered modules stay, as they belong to the loaded library.
KSIM_API void reset(const std::vector<DeviceSpec>& devices = {DeviceSpec{}});

// Every runtime call from now on returns `error` (35: no driver or one too
// old for the runtime, 100: no device); 0 restores the driver.
KSIM_API void set_driver_error(int error);

// The nth call from now (1 = the next) of `function` returns `error` and does
// nothing else.
KSIM_API void fail_call(const std::string& function, int nth, int error);

// The nth launch from now of `kernel` faults with an illegal address: the
// launch itself is accepted, the error shows at the next call and stays.
KSIM_API void fault_kernel(const std::string& kernel, int nth);

// Names of the runtime functions called since the last reset or clear, in
// order, registration included.
KSIM_API std::vector<std::string> calls();
KSIM_API void clear_calls();

// Whether any call other than module registration reached the driver.
KSIM_API bool driver_initialised();

// Live device allocations, arrays and texture objects of all devices.
KSIM_API std::size_t live_objects();

// The last loud refusal: a PTX instruction the interpreter does not run, or
// a kernel fault and where it happened.
KSIM_API std::string last_refusal();

// The device the last accepted launch ran on, or -1.
KSIM_API int last_launch_device();

// Kernel threads interpreted so far.
KSIM_API unsigned long long threads_run();

// The PTX the simulator runs (the newest architecture's, which the library
// carries as PTX).
KSIM_API std::string ptx_path();

}  // namespace ksim
