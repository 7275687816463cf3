# kestrix_cuda: the shared library over the CUDA runtime. Same objects and the
# same five exports as kestrix; its default device is the GPU when one is
# usable, else the CPU device. nvcc is driven directly so that a CMake that
# predates the installed CUDA still builds it.
option(KESTRIX_CUDA "Build kestrix_cuda, the library over the CUDA runtime (needs nvcc)" OFF)
set(KESTRIX_CUDA_ARCH sm_75 CACHE STRING "nvcc -arch: machine code for it plus its PTX for later GPUs")

if(NOT KESTRIX_CUDA)
  return()
endif()
if(WIN32 OR NOT KESTRIX_NVCC)
  message(FATAL_ERROR "KESTRIX_CUDA=ON needs nvcc and a Linux build")
endif()

get_filename_component(KESTRIX_CUDA_ROOT ${KESTRIX_NVCC} DIRECTORY)
get_filename_component(KESTRIX_CUDA_ROOT ${KESTRIX_CUDA_ROOT} DIRECTORY)
find_library(KESTRIX_CUDART_STATIC cudart_static HINTS ${KESTRIX_CUDA_ROOT}/lib64 ${KESTRIX_CUDA_ROOT}/lib
             ${KESTRIX_CUDA_ROOT}/targets/x86_64-linux/lib REQUIRED)

# Device arithmetic rounds as the kernel bodies say: no contraction into
# multiply-adds, IEEE division and square root, denormals kept.
set(KESTRIX_NVCC_FLAGS -std=c++20 -arch=${KESTRIX_CUDA_ARCH} -fmad=false -prec-div=true -prec-sqrt=true
    -ftz=false -O3 -Xcompiler=-fPIC,-fvisibility=hidden,-ffp-contract=off -Werror all-warnings
    -I${CMAKE_CURRENT_SOURCE_DIR})
file(GLOB KESTRIX_CUDA_HEADERS CONFIGURE_DEPENDS kestrix/kernels/*.h kestrix/module/*.h kestrix/runtime/*.h
     kestrix/runtime/cuda/*.h)

set(KESTRIX_CUDA_OBJECTS "")
foreach(unit kestrix/module/device_kernels kestrix/runtime/cuda/cuda_device)
  get_filename_component(name ${unit} NAME)
  set(object ${CMAKE_CURRENT_BINARY_DIR}/cuda/${name}.o)
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/cuda
    COMMAND ${KESTRIX_NVCC} ${KESTRIX_NVCC_FLAGS} -c ${CMAKE_CURRENT_SOURCE_DIR}/${unit}.cu -o ${object}
    DEPENDS ${unit}.cu ${KESTRIX_CUDA_HEADERS}
    COMMENT "nvcc ${unit}.cu")
  list(APPEND KESTRIX_CUDA_OBJECTS ${object})
endforeach()
set_source_files_properties(${KESTRIX_CUDA_OBJECTS} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)

add_library(kestrix_cuda SHARED kestrix/runtime/cuda/default_runtime.cpp
            ${KESTRIX_CUDA_OBJECTS})
# Linked directly, the object library brings its objects and its usage requirements.
target_link_libraries(kestrix_cuda PRIVATE kestrix_objects)
set_target_properties(kestrix_cuda PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                      LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/kestrix/kestrix.map)
# The static CUDA runtime keeps the library free of a libcudart.so version;
# only the driver (libcuda.so) is loaded, at run time.
target_link_libraries(kestrix_cuda PRIVATE
                      ${KESTRIX_CUDART_STATIC} Threads::Threads ${CMAKE_DL_LIBS} rt)
target_link_options(kestrix_cuda PRIVATE "LINKER:--version-script=${CMAKE_CURRENT_SOURCE_DIR}/kestrix/kestrix.map"
                    "LINKER:--no-undefined")
message(STATUS "kestrix: building kestrix_cuda for ${KESTRIX_CUDA_ARCH} with ${KESTRIX_NVCC}")

# Without a usable GPU kestrix_cuda runs on the CPU device: this twin of the
# frame check shows that build gives the bytes libkestrix.so gives.
add_executable(kestrix_cuda_frame_check tests/win32/frame_check.c)
target_include_directories(kestrix_cuda_frame_check PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
set_target_properties(kestrix_cuda_frame_check PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
target_link_libraries(kestrix_cuda_frame_check PRIVATE kestrix_cuda Threads::Threads)

# The CUDA device's host side, tested on any machine (tests/cuda).
find_package(GTest QUIET)
if(GTest_FOUND)
  add_executable(kestrix_cuda_tests tests/cuda/cuda_device_test.cpp ${KESTRIX_CUDA_OBJECTS})
  target_include_directories(kestrix_cuda_tests PRIVATE ${KESTRIX_CUDA_ROOT}/include)
  target_link_libraries(kestrix_cuda_tests PRIVATE kestrix_objects kestrix_cpu_runtime ${KESTRIX_CUDART_STATIC}
                        GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS} rt)
endif()
