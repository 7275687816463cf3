// Prints the layouts, values and entry-point shapes of the CUDA driver
// interface as one side declares it: built once against the library's own
// declarations and, where a CUDA toolkit is installed, once against its
// cuda.h; the test compares the two listings line by line.
#include <cstddef>
#include <cstdio>

#if defined(KX_ABI_FROM_CUDA_H)
#include <cuda.h>

#include "kestrix/runtime/cuda/driver_entries.h"
// Gives the pointer type of the function that cuda.h declares. cuda.h maps some plain names to
// versioned ones by macro, and such a name is expanded here, so the type is that of the function
// really linked.
#define KX_ENTRY_TYPE(symbol, member) decltype(&::symbol)
#else
#include "kestrix/runtime/cuda/driver_api.h"
using namespace kestrix::cuda;
// Takes the library's own pointer type for the same entry. Both variants must yield a pointer to
// function, as that is the one form Shape accepts.
#define KX_ENTRY_TYPE(symbol, member) fn::member
#endif

namespace {

// Declared without a body on purpose of the specialization below: an entry whose type is not a
// plain function pointer stops the build instead of printing something meaningless.
template <class F>
struct Shape;
// Splits a function pointer type into its result R and parameters A, so no signature has to be
// written out here.
template <class R, class... A>
struct Shape<R (*)(A...)> {
  // Prints sizes, not type names, because the two sides may name their types differently and still
  // agree in binary form. On a 64-bit system a function returning CUresult and taking a pointer
  // and a size_t gives "returns 4 takes 8 8". Two swapped parameters of equal size look the same
  // in this listing.
  static void print(const char* name) {
    // sizeof(R) needs a complete type, so an entry returning void would not compile.
    std::printf("%s returns %zu takes", name, sizeof(R));
    ((std::printf(" %zu", sizeof(A))), ...);
    std::printf("\n");
  }
};

}  // namespace

// Both builds run the same statements in the same order, which is what lets the listings be
// compared line by line. A name that either side lacks is a build error, so a new line here needs
// the declaration on both sides first.
int main() {
  // These pass through calls by value, so their size decides how arguments are laid out.
  // CUdeviceptr is an integer as wide as a pointer, 8 bytes on a 64-bit system, while CUdevice is
  // a plain int of 4.
  std::printf("CUdeviceptr %zu CUtexObject %zu CUdevice %zu CUresult %zu\n", sizeof(CUdeviceptr), sizeof(CUtexObject),
              sizeof(CUdevice), sizeof(CUresult));
  // The sizes and alignments of the structures come first. A missing field at the end leaves the
  // other offsets untouched and shows up in the size alone.
  std::printf("CUDA_ARRAY_DESCRIPTOR size %zu align %zu\n", sizeof(CUDA_ARRAY_DESCRIPTOR),
              alignof(CUDA_ARRAY_DESCRIPTOR));
  // The driver reads the whole structure through a pointer, so one declared too short would have
  // it read past the end.
  std::printf("CUDA_MEMCPY2D size %zu align %zu\n", sizeof(CUDA_MEMCPY2D), alignof(CUDA_MEMCPY2D));
  std::printf("CUDA_RESOURCE_DESC size %zu align %zu\n", sizeof(CUDA_RESOURCE_DESC), alignof(CUDA_RESOURCE_DESC));
  std::printf("CUDA_TEXTURE_DESC size %zu align %zu\n", sizeof(CUDA_TEXTURE_DESC), alignof(CUDA_TEXTURE_DESC));
  // The width and height stand before this field and are not listed themselves; an offset of 16 on
  // a 64-bit system shows that the two take 8 bytes each.
  std::printf("CUDA_ARRAY_DESCRIPTOR.Format at %zu\n", offsetof(CUDA_ARRAY_DESCRIPTOR, Format));
  std::printf("CUDA_ARRAY_DESCRIPTOR.NumChannels at %zu\n", offsetof(CUDA_ARRAY_DESCRIPTOR, NumChannels));
  // The source half is followed by the destination half with the same fields in the same order, so
  // the distance between a src field and its dst twin is constant: 56 bytes on a 64-bit system.
  std::printf("CUDA_MEMCPY2D.srcXInBytes at %zu\n", offsetof(CUDA_MEMCPY2D, srcXInBytes));
  std::printf("CUDA_MEMCPY2D.srcY at %zu\n", offsetof(CUDA_MEMCPY2D, srcY));
  // A 4-byte enum followed by a pointer: 4 bytes of padding come after it, putting srcHost at 24
  // when this is at 16. Declaring the enum with a wider type would hide in that padding.
  std::printf("CUDA_MEMCPY2D.srcMemoryType at %zu\n", offsetof(CUDA_MEMCPY2D, srcMemoryType));
  std::printf("CUDA_MEMCPY2D.srcHost at %zu\n", offsetof(CUDA_MEMCPY2D, srcHost));
  std::printf("CUDA_MEMCPY2D.srcDevice at %zu\n", offsetof(CUDA_MEMCPY2D, srcDevice));
  std::printf("CUDA_MEMCPY2D.srcArray at %zu\n", offsetof(CUDA_MEMCPY2D, srcArray));
  std::printf("CUDA_MEMCPY2D.srcPitch at %zu\n", offsetof(CUDA_MEMCPY2D, srcPitch));
  std::printf("CUDA_MEMCPY2D.dstXInBytes at %zu\n", offsetof(CUDA_MEMCPY2D, dstXInBytes));
  std::printf("CUDA_MEMCPY2D.dstY at %zu\n", offsetof(CUDA_MEMCPY2D, dstY));
  std::printf("CUDA_MEMCPY2D.dstMemoryType at %zu\n", offsetof(CUDA_MEMCPY2D, dstMemoryType));
  std::printf("CUDA_MEMCPY2D.dstHost at %zu\n", offsetof(CUDA_MEMCPY2D, dstHost));
  std::printf("CUDA_MEMCPY2D.dstDevice at %zu\n", offsetof(CUDA_MEMCPY2D, dstDevice));
  std::printf("CUDA_MEMCPY2D.dstArray at %zu\n", offsetof(CUDA_MEMCPY2D, dstArray));
  std::printf("CUDA_MEMCPY2D.dstPitch at %zu\n", offsetof(CUDA_MEMCPY2D, dstPitch));
  std::printf("CUDA_MEMCPY2D.WidthInBytes at %zu\n", offsetof(CUDA_MEMCPY2D, WidthInBytes));
  std::printf("CUDA_MEMCPY2D.Height at %zu\n", offsetof(CUDA_MEMCPY2D, Height));
  // Tells the driver which member of the `res` union to read, so it must lie outside the union,
  // ahead of it.
  std::printf("CUDA_RESOURCE_DESC.resType at %zu\n", offsetof(CUDA_RESOURCE_DESC, resType));
  // The members of `res` overlap, so the first field of each variant is expected at the same
  // offset: hArray and both devPtr fields all at 8 on a 64-bit system.
  std::printf("CUDA_RESOURCE_DESC.res.array.hArray at %zu\n", offsetof(CUDA_RESOURCE_DESC, res.array.hArray));
  std::printf("CUDA_RESOURCE_DESC.res.linear.devPtr at %zu\n", offsetof(CUDA_RESOURCE_DESC, res.linear.devPtr));
  std::printf("CUDA_RESOURCE_DESC.res.linear.format at %zu\n", offsetof(CUDA_RESOURCE_DESC, res.linear.format));
  std::printf("CUDA_RESOURCE_DESC.res.linear.numChannels at %zu\n",
              offsetof(CUDA_RESOURCE_DESC, res.linear.numChannels));
  std::printf("CUDA_RESOURCE_DESC.res.linear.sizeInBytes at %zu\n",
              offsetof(CUDA_RESOURCE_DESC, res.linear.sizeInBytes));
  // Up to numChannels this variant matches the linear one; then width, height and pitch follow
  // where the linear one has its byte count.
  std::printf("CUDA_RESOURCE_DESC.res.pitch2D.devPtr at %zu\n", offsetof(CUDA_RESOURCE_DESC, res.pitch2D.devPtr));
  std::printf("CUDA_RESOURCE_DESC.res.pitch2D.format at %zu\n", offsetof(CUDA_RESOURCE_DESC, res.pitch2D.format));
  std::printf("CUDA_RESOURCE_DESC.res.pitch2D.numChannels at %zu\n",
              offsetof(CUDA_RESOURCE_DESC, res.pitch2D.numChannels));
  std::printf("CUDA_RESOURCE_DESC.res.pitch2D.width at %zu\n", offsetof(CUDA_RESOURCE_DESC, res.pitch2D.width));
  std::printf("CUDA_RESOURCE_DESC.res.pitch2D.height at %zu\n", offsetof(CUDA_RESOURCE_DESC, res.pitch2D.height));
  std::printf("CUDA_RESOURCE_DESC.res.pitch2D.pitchInBytes at %zu\n",
              offsetof(CUDA_RESOURCE_DESC, res.pitch2D.pitchInBytes));
  // Comes after the union, so its offset also checks the union's full size, including reserve
  // space that no named field reaches.
  std::printf("CUDA_RESOURCE_DESC.flags at %zu\n", offsetof(CUDA_RESOURCE_DESC, flags));
  // An array with one mode per dimension; filterMode directly behind it shows whether both sides
  // have the same number of elements.
  std::printf("CUDA_TEXTURE_DESC.addressMode at %zu\n", offsetof(CUDA_TEXTURE_DESC, addressMode));
  std::printf("CUDA_TEXTURE_DESC.filterMode at %zu\n", offsetof(CUDA_TEXTURE_DESC, filterMode));
  std::printf("CUDA_TEXTURE_DESC.flags at %zu\n", offsetof(CUDA_TEXTURE_DESC, flags));
  std::printf("CUDA_TEXTURE_DESC.maxAnisotropy at %zu\n", offsetof(CUDA_TEXTURE_DESC, maxAnisotropy));
  std::printf("CUDA_TEXTURE_DESC.mipmapFilterMode at %zu\n", offsetof(CUDA_TEXTURE_DESC, mipmapFilterMode));
  std::printf("CUDA_TEXTURE_DESC.mipmapLevelBias at %zu\n", offsetof(CUDA_TEXTURE_DESC, mipmapLevelBias));
  std::printf("CUDA_TEXTURE_DESC.minMipmapLevelClamp at %zu\n", offsetof(CUDA_TEXTURE_DESC, minMipmapLevelClamp));
  std::printf("CUDA_TEXTURE_DESC.maxMipmapLevelClamp at %zu\n", offsetof(CUDA_TEXTURE_DESC, maxMipmapLevelClamp));
  // The last field listed. What follows it in the structure is covered by the CUDA_TEXTURE_DESC
  // size printed above.
  std::printf("CUDA_TEXTURE_DESC.borderColor at %zu\n", offsetof(CUDA_TEXTURE_DESC, borderColor));
  // The casts let one format serve constants of any integer or enum type: %lld needs exactly a
  // long long, and the two sides need not declare the constants the same way.
  std::printf("CUDA_SUCCESS = %lld\n", static_cast<long long>(CUDA_SUCCESS));
  // Result codes come back from the driver as bare numbers, so a wrong value here would not fail a
  // build; it would make one error pass for another.
  std::printf("CUDA_ERROR_INVALID_VALUE = %lld\n", static_cast<long long>(CUDA_ERROR_INVALID_VALUE));
  std::printf("CUDA_ERROR_OUT_OF_MEMORY = %lld\n", static_cast<long long>(CUDA_ERROR_OUT_OF_MEMORY));
  std::printf("CUDA_ERROR_NOT_INITIALIZED = %lld\n", static_cast<long long>(CUDA_ERROR_NOT_INITIALIZED));
  std::printf("CUDA_ERROR_DEINITIALIZED = %lld\n", static_cast<long long>(CUDA_ERROR_DEINITIALIZED));
  std::printf("CUDA_ERROR_STUB_LIBRARY = %lld\n", static_cast<long long>(CUDA_ERROR_STUB_LIBRARY));
  std::printf("CUDA_ERROR_DEVICE_UNAVAILABLE = %lld\n", static_cast<long long>(CUDA_ERROR_DEVICE_UNAVAILABLE));
  std::printf("CUDA_ERROR_NO_DEVICE = %lld\n", static_cast<long long>(CUDA_ERROR_NO_DEVICE));
  std::printf("CUDA_ERROR_INVALID_DEVICE = %lld\n", static_cast<long long>(CUDA_ERROR_INVALID_DEVICE));
  std::printf("CUDA_ERROR_INVALID_IMAGE = %lld\n", static_cast<long long>(CUDA_ERROR_INVALID_IMAGE));
  std::printf("CUDA_ERROR_INVALID_CONTEXT = %lld\n", static_cast<long long>(CUDA_ERROR_INVALID_CONTEXT));
  std::printf("CUDA_ERROR_NO_BINARY_FOR_GPU = %lld\n", static_cast<long long>(CUDA_ERROR_NO_BINARY_FOR_GPU));
  std::printf("CUDA_ERROR_INVALID_PTX = %lld\n", static_cast<long long>(CUDA_ERROR_INVALID_PTX));
  std::printf("CUDA_ERROR_UNSUPPORTED_PTX_VERSION = %lld\n",
              static_cast<long long>(CUDA_ERROR_UNSUPPORTED_PTX_VERSION));
  std::printf("CUDA_ERROR_INVALID_HANDLE = %lld\n", static_cast<long long>(CUDA_ERROR_INVALID_HANDLE));
  std::printf("CUDA_ERROR_NOT_FOUND = %lld\n", static_cast<long long>(CUDA_ERROR_NOT_FOUND));
  // The query calls for streams and events return this for work still running, so it is a state
  // rather than a failure, and a wrong value would turn polling into an error.
  std::printf("CUDA_ERROR_NOT_READY = %lld\n", static_cast<long long>(CUDA_ERROR_NOT_READY));
  std::printf("CUDA_ERROR_ILLEGAL_ADDRESS = %lld\n", static_cast<long long>(CUDA_ERROR_ILLEGAL_ADDRESS));
  std::printf("CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES = %lld\n",
              static_cast<long long>(CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES));
  std::printf("CUDA_ERROR_LAUNCH_TIMEOUT = %lld\n", static_cast<long long>(CUDA_ERROR_LAUNCH_TIMEOUT));
  std::printf("CUDA_ERROR_MISALIGNED_ADDRESS = %lld\n", static_cast<long long>(CUDA_ERROR_MISALIGNED_ADDRESS));
  std::printf("CUDA_ERROR_LAUNCH_FAILED = %lld\n", static_cast<long long>(CUDA_ERROR_LAUNCH_FAILED));
  std::printf("CUDA_ERROR_NOT_PERMITTED = %lld\n", static_cast<long long>(CUDA_ERROR_NOT_PERMITTED));
  std::printf("CUDA_ERROR_NOT_SUPPORTED = %lld\n", static_cast<long long>(CUDA_ERROR_NOT_SUPPORTED));
  std::printf("CUDA_ERROR_SYSTEM_DRIVER_MISMATCH = %lld\n", static_cast<long long>(CUDA_ERROR_SYSTEM_DRIVER_MISMATCH));
  std::printf("CUDA_ERROR_UNKNOWN = %lld\n", static_cast<long long>(CUDA_ERROR_UNKNOWN));
  // An attribute is chosen by its number alone. With a wrong one cuDeviceGetAttribute still
  // succeeds and answers a different question, which no error check would notice.
  std::printf("CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK = %lld\n",
              static_cast<long long>(CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK));
  std::printf("CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X = %lld\n",
              static_cast<long long>(CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X));
  std::printf("CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y = %lld\n",
              static_cast<long long>(CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y));
  std::printf("CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z = %lld\n",
              static_cast<long long>(CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z));
  std::printf("CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X = %lld\n",
              static_cast<long long>(CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X));
  std::printf("CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y = %lld\n",
              static_cast<long long>(CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y));
  std::printf("CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z = %lld\n",
              static_cast<long long>(CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z));
  std::printf("CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK = %lld\n",
              static_cast<long long>(CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK));
  // Concerns the start address of a texture in linear memory; the pitch alignment further down
  // concerns the distance between its rows.
  std::printf("CU_DEVICE_ATTRIBUTE_TEXTURE_ALIGNMENT = %lld\n",
              static_cast<long long>(CU_DEVICE_ATTRIBUTE_TEXTURE_ALIGNMENT));
  std::printf("CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT = %lld\n",
              static_cast<long long>(CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT));
  std::printf("CU_DEVICE_ATTRIBUTE_COMPUTE_MODE = %lld\n", static_cast<long long>(CU_DEVICE_ATTRIBUTE_COMPUTE_MODE));
  // The three limits apply to textures laid over pitched linear memory, the pitch2D variant of the
  // resource descriptor above.
  std::printf("CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_WIDTH = %lld\n",
              static_cast<long long>(CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_WIDTH));
  std::printf("CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_HEIGHT = %lld\n",
              static_cast<long long>(CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_HEIGHT));
  std::printf("CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_PITCH = %lld\n",
              static_cast<long long>(CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_PITCH));
  std::printf("CU_DEVICE_ATTRIBUTE_TEXTURE_PITCH_ALIGNMENT = %lld\n",
              static_cast<long long>(CU_DEVICE_ATTRIBUTE_TEXTURE_PITCH_ALIGNMENT));
  // Major and minor are two separate attributes: compute capability 8.6 is read as 8 and 6.
  std::printf("CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR = %lld\n",
              static_cast<long long>(CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR));
  std::printf("CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR = %lld\n",
              static_cast<long long>(CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR));
  // Values the driver hands back for the compute mode attribute, compared rather than passed in.
  std::printf("CU_COMPUTEMODE_DEFAULT = %lld\n", static_cast<long long>(CU_COMPUTEMODE_DEFAULT));
  std::printf("CU_COMPUTEMODE_PROHIBITED = %lld\n", static_cast<long long>(CU_COMPUTEMODE_PROHIBITED));
  std::printf("CU_COMPUTEMODE_EXCLUSIVE_PROCESS = %lld\n", static_cast<long long>(CU_COMPUTEMODE_EXCLUSIVE_PROCESS));
  // These choose how a CPU thread waits for the GPU and are passed as flag bits when a context is
  // set up.
  std::printf("CU_CTX_SCHED_AUTO = %lld\n", static_cast<long long>(CU_CTX_SCHED_AUTO));
  std::printf("CU_CTX_SCHED_SPIN = %lld\n", static_cast<long long>(CU_CTX_SCHED_SPIN));
  std::printf("CU_CTX_SCHED_YIELD = %lld\n", static_cast<long long>(CU_CTX_SCHED_YIELD));
  std::printf("CU_CTX_SCHED_BLOCKING_SYNC = %lld\n", static_cast<long long>(CU_CTX_SCHED_BLOCKING_SYNC));
  // Stream, event and host allocation flags are each passed as an unsigned int, so the compiler
  // would not object to a flag from the wrong group or with the wrong value.
  std::printf("CU_STREAM_DEFAULT = %lld\n", static_cast<long long>(CU_STREAM_DEFAULT));
  std::printf("CU_STREAM_NON_BLOCKING = %lld\n", static_cast<long long>(CU_STREAM_NON_BLOCKING));
  std::printf("CU_EVENT_DEFAULT = %lld\n", static_cast<long long>(CU_EVENT_DEFAULT));
  std::printf("CU_EVENT_BLOCKING_SYNC = %lld\n", static_cast<long long>(CU_EVENT_BLOCKING_SYNC));
  std::printf("CU_EVENT_DISABLE_TIMING = %lld\n", static_cast<long long>(CU_EVENT_DISABLE_TIMING));
  // Separate bits that may be combined, so each has to be right by itself: portable 1 with
  // write-combined 4 is passed as 5.
  std::printf("CU_MEMHOSTALLOC_PORTABLE = %lld\n", static_cast<long long>(CU_MEMHOSTALLOC_PORTABLE));
  std::printf("CU_MEMHOSTALLOC_DEVICEMAP = %lld\n", static_cast<long long>(CU_MEMHOSTALLOC_DEVICEMAP));
  std::printf("CU_MEMHOSTALLOC_WRITECOMBINED = %lld\n", static_cast<long long>(CU_MEMHOSTALLOC_WRITECOMBINED));
  // Stored in the Format field of an array descriptor and in the format fields of a resource. The
  // numbers are not consecutive, so an enum that left them to be counted up would go wrong.
  std::printf("CU_AD_FORMAT_UNSIGNED_INT8 = %lld\n", static_cast<long long>(CU_AD_FORMAT_UNSIGNED_INT8));
  std::printf("CU_AD_FORMAT_UNSIGNED_INT16 = %lld\n", static_cast<long long>(CU_AD_FORMAT_UNSIGNED_INT16));
  std::printf("CU_AD_FORMAT_UNSIGNED_INT32 = %lld\n", static_cast<long long>(CU_AD_FORMAT_UNSIGNED_INT32));
  std::printf("CU_AD_FORMAT_SIGNED_INT8 = %lld\n", static_cast<long long>(CU_AD_FORMAT_SIGNED_INT8));
  std::printf("CU_AD_FORMAT_SIGNED_INT16 = %lld\n", static_cast<long long>(CU_AD_FORMAT_SIGNED_INT16));
  std::printf("CU_AD_FORMAT_SIGNED_INT32 = %lld\n", static_cast<long long>(CU_AD_FORMAT_SIGNED_INT32));
  std::printf("CU_AD_FORMAT_HALF = %lld\n", static_cast<long long>(CU_AD_FORMAT_HALF));
  std::printf("CU_AD_FORMAT_FLOAT = %lld\n", static_cast<long long>(CU_AD_FORMAT_FLOAT));
  // Decides which of the host, device and array fields of a CUDA_MEMCPY2D the driver uses; the
  // others are ignored, so a wrong value makes it read an unset field.
  std::printf("CU_MEMORYTYPE_HOST = %lld\n", static_cast<long long>(CU_MEMORYTYPE_HOST));
  std::printf("CU_MEMORYTYPE_DEVICE = %lld\n", static_cast<long long>(CU_MEMORYTYPE_DEVICE));
  std::printf("CU_MEMORYTYPE_ARRAY = %lld\n", static_cast<long long>(CU_MEMORYTYPE_ARRAY));
  std::printf("CU_MEMORYTYPE_UNIFIED = %lld\n", static_cast<long long>(CU_MEMORYTYPE_UNIFIED));
  // The value for resType, and so the choice of union member.
  std::printf("CU_RESOURCE_TYPE_ARRAY = %lld\n", static_cast<long long>(CU_RESOURCE_TYPE_ARRAY));
  std::printf("CU_RESOURCE_TYPE_MIPMAPPED_ARRAY = %lld\n", static_cast<long long>(CU_RESOURCE_TYPE_MIPMAPPED_ARRAY));
  std::printf("CU_RESOURCE_TYPE_LINEAR = %lld\n", static_cast<long long>(CU_RESOURCE_TYPE_LINEAR));
  std::printf("CU_RESOURCE_TYPE_PITCH2D = %lld\n", static_cast<long long>(CU_RESOURCE_TYPE_PITCH2D));
  // Values for the elements of addressMode, followed by those for filterMode.
  std::printf("CU_TR_ADDRESS_MODE_WRAP = %lld\n", static_cast<long long>(CU_TR_ADDRESS_MODE_WRAP));
  std::printf("CU_TR_ADDRESS_MODE_CLAMP = %lld\n", static_cast<long long>(CU_TR_ADDRESS_MODE_CLAMP));
  std::printf("CU_TR_ADDRESS_MODE_MIRROR = %lld\n", static_cast<long long>(CU_TR_ADDRESS_MODE_MIRROR));
  std::printf("CU_TR_ADDRESS_MODE_BORDER = %lld\n", static_cast<long long>(CU_TR_ADDRESS_MODE_BORDER));
  std::printf("CU_TR_FILTER_MODE_POINT = %lld\n", static_cast<long long>(CU_TR_FILTER_MODE_POINT));
  std::printf("CU_TR_FILTER_MODE_LINEAR = %lld\n", static_cast<long long>(CU_TR_FILTER_MODE_LINEAR));
  // Bits for the flags field of CUDA_TEXTURE_DESC, combined with OR.
  std::printf("CU_TRSF_READ_AS_INTEGER = %lld\n", static_cast<long long>(CU_TRSF_READ_AS_INTEGER));
  std::printf("CU_TRSF_NORMALIZED_COORDINATES = %lld\n", static_cast<long long>(CU_TRSF_NORMALIZED_COORDINATES));
  std::printf("CU_TRSF_SRGB = %lld\n", static_cast<long long>(CU_TRSF_SRGB));
  std::printf("CU_TRSF_DISABLE_TRILINEAR_OPTIMIZATION = %lld\n",
              static_cast<long long>(CU_TRSF_DISABLE_TRILINEAR_OPTIMIZATION));
  std::printf("CU_TRSF_SEAMLESS_CUBEMAP = %lld\n", static_cast<long long>(CU_TRSF_SEAMLESS_CUBEMAP));
  // JIT options travel as an array of option numbers beside an array of void* values. The buffer's
  // size is itself cast to void*, so a wrong number would have the driver take a size for an
  // address or the reverse.
  std::printf("CU_JIT_ERROR_LOG_BUFFER = %lld\n", static_cast<long long>(CU_JIT_ERROR_LOG_BUFFER));
  std::printf("CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES = %lld\n",
              static_cast<long long>(CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES));
// #symbol prints the name as the list spells it, before any macro expansion, so both listings
// carry the same name even where cuda.h redirects it to a versioned function. `params` goes unused
// because Shape gets the parameters from the type.
#define KX_PRINT_ENTRY(symbol, member, params) Shape<KX_ENTRY_TYPE(symbol, member)>::print(#symbol);
  // Expands to one print statement per entry in the shared list, so an entry added there is
  // compared without a change here.
  KX_CUDA_DRIVER_ENTRIES(KX_PRINT_ENTRY)
  return 0;
}
