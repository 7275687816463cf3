// The device module: the listed kernels, the source texture and three constants.
#pragma once

#include <tuple>
#include <type_traits>

#include "kestrix/module/kernel_list.h"
#include "kestrix/runtime/kernel_abi.h"
#include "kestrix/runtime/runtime.h"

namespace kestrix::module {

// Kernels in the order of the module's kernel table (kernel_list.h).
enum class Kernel : int {
#define KX_ENUM(Enum, name, fast) Enum,
  KESTRIX_KERNELS(KX_ENUM)
#undef KX_ENUM
      kCount
};

const runtime::KernelEntry& entry(Kernel k);
const runtime::ModuleImage& image();

// A kernel's body as the CPU device runs it.
template <Kernel K>
struct Body;
#define KX_BODY(Enum, name, fast)                                         \
  template <>                                                             \
  struct Body<Kernel::Enum> {                                             \
    static constexpr auto function = &kernels::name<kernels::HostThread>; \
  };
KESTRIX_KERNELS(KX_BODY)
#undef KX_BODY

// A kernel's launch arguments: its body's parameters after the thread context.
template <Kernel K>
using Arguments = runtime::BodyArguments<Body<K>::function>;

// Launches kernel K on `rt` with exactly its body's parameter types (a
// wrong or converted argument does not compile). False when the runtime
// refuses the configuration, an argument or the launch.
template <Kernel K, class... Given>
requires std::is_same_v < std::tuple<Given...>,
typename Arguments<K>::Tuple >
    bool launch(runtime::Runtime& rt, runtime::Index3 grid, runtime::Index3 block, Given... args) {
  return runtime::launch(rt, &entry(K), grid, block, args...);
}

// The texture all scalers read the source frame through.
extern runtime::TextureReference textSrc;

// Registers the module with a runtime for as long as it lives.
class Registration {
 public:
  Registration();  // with the current runtime
  explicit Registration(runtime::Runtime& rt);
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  runtime::Runtime* runtime_;
  runtime::ModuleHandle handle_;
};

}  // namespace kestrix::module
