// The bookkeeping every device keeps the same way: its records of memory,
// arrays and registered module entries (DeviceCore), and the checks a request
// passes before any device work. Each device keeps only its own work
// (allocating, copying, launching) and calls these under the core's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "kestrix/runtime/device_checks.h"
#include "kestrix/runtime/device_limits.h"
#include "kestrix/runtime/runtime.h"

namespace kestrix::runtime {

// The modules registered with a device and their kernels, textures and
// variables, by name. Registration runs from load-time initialisers, where an
// exception would end the process: a registration that cannot be recorded is
// dropped, and a kernel that was not registered is refused at launch.
class ModuleRecords {
 public:
  ModuleHandle addModule(const ModuleImage* image) {
    if (image == nullptr) return nullptr;
    try {
      modules_.insert(image);
    } catch (...) {
      return nullptr;
    }
    return const_cast<ModuleImage*>(image);
  }

  // `runnable`: the device has code for the entry.
  void addFunction(ModuleHandle module, const KernelEntry* entry, bool runnable) {
    if (modules_.count(module) == 0 || entry == nullptr || entry->name == nullptr || !runnable) return;
    try {
      entries_.insert(entry);
      functions_[entry->name] = entry;
    } catch (...) {
      entries_.erase(entry);
    }
  }

  void addTexture(ModuleHandle module, const TextureReference* tex, const char* name) {
    if (modules_.count(module) == 0 || tex == nullptr || name == nullptr) return;
    try {
      textures_[name] = tex;
    } catch (...) {
    }
  }

  void addVariable(ModuleHandle module, const VariableEntry* var) {
    if (modules_.count(module) == 0 || var == nullptr || var->name == nullptr) return;
    try {
      variables_[var->name] = var;
    } catch (...) {
    }
  }

  void removeModule(ModuleHandle module) {
    if (modules_.erase(module) == 0) return;
    const auto* image = static_cast<const ModuleImage*>(module);
    for (std::size_t i = 0; i < image->kernelCount; ++i) {
      functions_.erase(image->kernels[i].name);
      entries_.erase(&image->kernels[i]);
    }
    // Textures and variables are not listed per module; with the last module
    // gone none of them is in use, and a library unloaded and loaded again
    // registers them afresh.
    if (modules_.empty()) {
      textures_.clear();
      variables_.clear();
    }
  }

  bool registered(const KernelEntry* entry) const { return entry != nullptr && entries_.count(entry) != 0; }

  const KernelEntry* find(const char* name) const {
    if (name == nullptr) return nullptr;
    const auto it = functions_.find(name);
    return it == functions_.end() ? nullptr : it->second;
  }

 private:
  std::set<const void*> modules_;
  std::map<std::string_view, const KernelEntry*> functions_;
  std::set<const KernelEntry*> entries_;
  std::map<std::string_view, const TextureReference*> textures_;
  std::map<std::string_view, const VariableEntry*> variables_;
};

// A compiled entry's parameters: where each one starts in the argument
// block, then the block's size (count + 1 offsets).
struct ParameterLayout {
  const std::size_t* offsets;
  std::size_t count;
};

// The checks of a launch that a device makes itself, beyond those every
// device makes, and when.
struct LaunchChecks {
  // The oldest GPU's grid, block and shared-memory limits, as the launch is
  // configured. A GPU's driver applies its own at the launch instead, with
  // the same status.
  bool limitsAtConfiguration = false;
  // The arguments handed over must be the entry's parameters exactly, each
  // at its offset: a GPU's driver reads one pointer per parameter, for that
  // parameter's size, and would read past a shorter block.
  bool argumentsAgainstLayout = false;
};

// The launch being configured and the arguments handed over for it.
struct LaunchSetup {
  static constexpr std::size_t kMaxArguments = 32;

  bool configured = false;
  Index3 grid{};
  Index3 block{};
  std::size_t sharedBytes = 0;
  alignas(16) unsigned char arguments[kMaxArgumentBytes] = {};
  // Each argument's place as handed over, in order, for the layout check.
  std::size_t offsets[kMaxArguments] = {};
  std::size_t sizes[kMaxArguments] = {};
  std::size_t count = 0;
  bool overflowed = false;  // more arguments than kMaxArguments
};

// The records and the registration every device shares, and the set-up of a
// launch. Registration is the core's own; the device says which entries it
// can run and which launch checks it makes (`checks`).
class DeviceCore : public Runtime {
 public:
  explicit DeviceCore(LaunchChecks checks) : checks_(checks) {}

  ModuleHandle registerFatBinary(const ModuleImage* image) final;
  void registerFunction(ModuleHandle module, const KernelEntry* entry) final;
  void registerTexture(ModuleHandle module, const TextureReference* tex, const char* name, int dim, bool normalized,
                       bool external) final;
  void registerVar(ModuleHandle module, const VariableEntry* var) final;
  void unregisterFatBinary(ModuleHandle module) final;
  const KernelEntry* findFunction(const char* name) final;

  ChannelDesc createChannelDesc(int x, int y, int z, int w, ChannelFormatKind f) final {
    return ChannelDesc{x, y, z, w, f};
  }

  Status configureCall(Index3 gridDim, Index3 blockDim, std::size_t sharedMem, void* stream) final;
  Status setupArgument(const void* arg, std::size_t size, std::size_t offset) final;

 protected:
  // A launch takes the configuration, refused or not; then the entry must be
  // registered and, with the layout check, the arguments must be `layout`'s
  // (null: the device has no entry for it). On success setup_ holds the
  // launch until the next configureCall. mutex_ held.
  Status take_launch(const KernelEntry* entry, const ParameterLayout* layout);

  // Whether the device has code for `entry` (named, not null). mutex_ held.
  virtual bool runnable(const KernelEntry& entry) const = 0;

  // Record a new allocation or array; false, recording nothing, when there
  // is no memory for the record. mutex_ held.
  bool track_allocation(const void* p, std::size_t size);
  bool track_array(const Array* array);
  // `array` when it is one of this device's, else null. mutex_ held.
  const Array* known_array(const Array* array) const {
    return array != nullptr && arrays_.count(array) != 0 ? array : nullptr;
  }

  const LaunchChecks checks_;
  mutable std::mutex mutex_;
  LaunchSetup setup_;              // guarded by mutex_
  AllocationMap allocations_;      // live linear buffers
  std::set<const Array*> arrays_;  // live arrays
  ModuleRecords modules_;
};

// An array request: somewhere to put the handle (cleared first) and a
// description some device accepts; its bytes per element in `element`.
inline Status check_array_request(Array** array, const ChannelDesc* desc, std::size_t* element) {
  if (array == nullptr) return Status::kInvalidValue;
  *array = nullptr;
  if (desc == nullptr) return Status::kInvalidChannelDescriptor;
  *element = channel_element_bytes(*desc);
  return *element == 0 ? Status::kInvalidChannelDescriptor : Status::kSuccess;
}

// A linear copy's direction and its device side inside one live allocation.
inline Status check_copy(const AllocationMap& allocations, const void* dst, const void* src, std::size_t count,
                         MemcpyKind kind) {
  switch (kind) {
    case MemcpyKind::kHostToDevice:
      return inside_allocation(allocations, dst, count) ? Status::kSuccess : Status::kInvalidValue;
    case MemcpyKind::kDeviceToHost:
      return inside_allocation(allocations, src, count) ? Status::kSuccess : Status::kInvalidValue;
  }
  return Status::kInvalidMemcpyDirection;
}

// A texture binding: the kernels read one unsigned byte per element of an
// array the device made (`array`, null when it is none of the device's),
// described as it was made.
template <class ArrayRecord>
Status check_texture_binding(const TextureReference* tex, const ChannelDesc* desc, const ArrayRecord* array) {
  if (tex == nullptr) return Status::kInvalidTexture;
  if (desc == nullptr) return Status::kInvalidChannelDescriptor;
  if (array == nullptr) return Status::kInvalidValue;
  if (!(*desc == array->desc) || array->elementBytes != 1 || desc->f != ChannelFormatKind::kUnsigned) {
    return Status::kInvalidChannelDescriptor;
  }
  return Status::kSuccess;
}

// What every device refuses in a launch's configuration: a stream (the
// library uses the default one only) and an empty grid or block.
inline Status check_configuration(Index3 grid, Index3 block, const void* stream) {
  if (stream != nullptr) return Status::kInvalidValue;
  if (grid.x == 0 || grid.y == 0 || grid.z == 0) return Status::kInvalidConfiguration;
  if (block.x == 0 || block.y == 0 || block.z == 0) return Status::kInvalidConfiguration;
  return Status::kSuccess;
}

// The grid and block sizes, in threads and shared memory, of the oldest GPU
// the build carries code for; the host numbers a grid's blocks in size_t,
// which is 32 bits wide on a 32-bit host.
inline Status check_launch_limits(Index3 grid, Index3 block, std::size_t sharedMem) {
  if (block.x > limits::kMaxBlockX || block.y > limits::kMaxBlockY || block.z > limits::kMaxBlockZ) {
    return Status::kInvalidConfiguration;
  }
  if (static_cast<std::uint64_t>(block.x) * block.y * block.z > limits::kMaxThreadsPerBlock) {
    return Status::kInvalidConfiguration;
  }
  if (grid.x > limits::kMaxGridX || grid.y > limits::kMaxGridY || grid.z > limits::kMaxGridZ) {
    return Status::kInvalidConfiguration;
  }
  if (sharedMem > limits::kMaxSharedMemoryPerBlock) return Status::kInvalidConfiguration;
  if (static_cast<std::uint64_t>(grid.x) * grid.y * grid.z > SIZE_MAX) return Status::kInvalidConfiguration;
  return Status::kSuccess;
}

// An argument handed over must lie inside the argument block.
inline Status check_argument(const void* arg, std::size_t size, std::size_t offset) {
  if (arg == nullptr || size == 0 || offset > kMaxArgumentBytes || size > kMaxArgumentBytes - offset) {
    return Status::kInvalidValue;
  }
  return Status::kSuccess;
}

// The arguments of a launch against an entry's parameters: one argument per
// parameter, each at the parameter's offset and no larger than the room up
// to the next one (alignment padding aside).
inline Status check_layout(const LaunchSetup& setup, const ParameterLayout& layout) {
  if (setup.overflowed || setup.count != layout.count) return Status::kInvalidValue;
  for (std::size_t i = 0; i < setup.count; ++i) {
    const std::size_t room = layout.offsets[i + 1] - layout.offsets[i];
    if (setup.offsets[i] != layout.offsets[i] || setup.sizes[i] > room) return Status::kInvalidValue;
  }
  return Status::kSuccess;
}

}  // namespace kestrix::runtime
