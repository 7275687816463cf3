// A PTX interpreter for the stand-in driver: exactly the instructions nvcc
// emits for the library's kernels, each with the PTX ISA's own semantics
// (rounding, saturation, shift widths). Any other instruction or directive
// refuses the whole module at load, by name, so the simulator never guesses.
//
// Threads run one after another: the kernels share nothing between threads
// (no shared memory, barriers or atomics, and those instructions are refused).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ksim::ptx {

struct Dim {
  unsigned x = 1, y = 1, z = 1;
};

// What a texture object reads, as the driver made it: unsigned 8-bit
// channels in pitched device memory, point sampled.
struct Texture {
  const unsigned char* data = nullptr;
  std::size_t width = 0;        // elements per row
  std::size_t height = 0;       // rows
  std::size_t pitch = 0;        // bytes between rows
  int channels = 1;             // bytes per element
  int addressMode[2] = {1, 1};  // 0 wrap, 1 clamp, 2 mirror, 3 border
  bool normalizedCoordinates = false;
  bool readAsInteger = true;  // false: channels read as floats in [0, 1]
  float borderColor[4] = {0, 0, 0, 0};
};

// The device around a launch: global memory checks and texture objects.
class Device {
 public:
  virtual ~Device() = default;
  // True when [address, address + bytes) is live device memory.
  virtual bool global(std::uint64_t address, std::size_t bytes) = 0;
  // The texture of a live object, or null.
  virtual const Texture* texture(std::uint64_t object) = 0;
};

enum class Fault { kNone, kIllegalAddress, kMisalignedAddress, kInvalidTexture };

struct Param {
  std::string name;
  std::size_t offset;
  std::size_t size;
};

struct Instruction;

struct Kernel {
  std::string name;
  std::vector<Param> params;
  std::size_t paramBytes = 0;
  std::size_t registers = 0;
  std::vector<Instruction> code;
  std::size_t instructions() const;
  std::map<std::string, std::size_t> opcodeCounts;  // by full name, as written
  Kernel();
  ~Kernel();
  Kernel(Kernel&&) noexcept;
  Kernel& operator=(Kernel&&) noexcept;
};

class Module {
 public:
  // Null with `error` set when the text holds anything the interpreter does
  // not implement.
  static std::unique_ptr<Module> parse(const std::string& text, std::string* error);

  const Kernel* kernel(const std::string& name) const;
  const std::vector<Kernel>& kernels() const { return kernels_; }

  // Constant memory: the module's .const variables, initialised as declared.
  bool constant(const std::string& name, std::size_t* offset, std::size_t* size) const;
  std::vector<unsigned char>& constants() { return constants_; }
  const std::string& target() const { return target_; }

  // Runs every thread of the grid. Stops at the first fault, as the device
  // would abandon the launch; `where` names the instruction.
  Fault run(const Kernel& kernel, Dim grid, Dim block, const unsigned char* params, Device& device,
            std::string* where) const;

 private:
  std::vector<Kernel> kernels_;
  std::map<std::string, std::pair<std::size_t, std::size_t>> symbols_;  // name -> offset, size
  std::vector<unsigned char> constants_;
  std::string target_;
};

}  // namespace ksim::ptx
