# kestrix_cuda: the shared library over the CUDA runtime. Same objects and the
# same five exports as kestrix; its default device is the GPU when one is
# usable, else the CPU device. nvcc is driven directly so that a CMake that
# predates the installed CUDA still builds it.
option(KESTRIX_CUDA "Build kestrix_cuda, the library over the CUDA runtime (needs nvcc)" OFF)
set(KESTRIX_CUDA_ARCHS "" CACHE STRING
    "GPU architectures to carry machine code for (75;80;...); empty: every one the toolkit supports")

if(NOT KESTRIX_CUDA)
  return()
endif()
if(WIN32 OR NOT KESTRIX_NVCC)
  message(FATAL_ERROR "KESTRIX_CUDA=ON needs nvcc and a Linux build")
endif()

# Machine code for every architecture from the oldest the toolkit supports,
# so that no current GPU compiles kernels at the first frame, and PTX for the
# newest, which later GPUs compile. The oldest sets the device limits that
# every device of the library applies (kestrix/runtime/device_limits.h).
set(KESTRIX_CUDA_ARCH_LIST ${KESTRIX_CUDA_ARCHS})
if(NOT KESTRIX_CUDA_ARCH_LIST)
  execute_process(COMMAND ${KESTRIX_NVCC} --list-gpu-code OUTPUT_VARIABLE codes OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX MATCHALL "sm_[0-9]+" codes "${codes}")
  foreach(code ${codes})
    string(REPLACE "sm_" "" number ${code})
    list(APPEND KESTRIX_CUDA_ARCH_LIST ${number})
  endforeach()
endif()
list(REMOVE_DUPLICATES KESTRIX_CUDA_ARCH_LIST)
list(SORT KESTRIX_CUDA_ARCH_LIST COMPARE NATURAL)
list(GET KESTRIX_CUDA_ARCH_LIST 0 KESTRIX_CUDA_OLDEST)
list(GET KESTRIX_CUDA_ARCH_LIST -1 KESTRIX_CUDA_NEWEST)
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/kestrix/runtime/device_limits.h limits)
string(REGEX MATCH "kOldestMajor = ([0-9]+)" _ "${limits}")
set(major ${CMAKE_MATCH_1})
string(REGEX MATCH "kOldestMinor = ([0-9]+)" _ "${limits}")
if(NOT KESTRIX_CUDA_OLDEST STREQUAL "${major}${CMAKE_MATCH_1}")
  message(FATAL_ERROR "the oldest architecture built (sm_${KESTRIX_CUDA_OLDEST}) is not the one whose limits "
                      "kestrix/runtime/device_limits.h gives (sm_${major}${CMAKE_MATCH_1})")
endif()
set(KESTRIX_CUDA_BUILT "sm_${KESTRIX_CUDA_ARCH_LIST} and compute_${KESTRIX_CUDA_NEWEST}" CACHE INTERNAL "")
string(REPLACE ";" " sm_" KESTRIX_CUDA_BUILT "${KESTRIX_CUDA_BUILT}")
set(KESTRIX_CUDA_BUILT "${KESTRIX_CUDA_BUILT}" CACHE INTERNAL "what kestrix_cuda carries")
set(KESTRIX_CUDA_GENCODE "")
foreach(arch ${KESTRIX_CUDA_ARCH_LIST})
  list(APPEND KESTRIX_CUDA_GENCODE -gencode arch=compute_${arch},code=sm_${arch})
endforeach()
list(APPEND KESTRIX_CUDA_GENCODE -gencode arch=compute_${KESTRIX_CUDA_NEWEST},code=compute_${KESTRIX_CUDA_NEWEST})

get_filename_component(KESTRIX_CUDA_ROOT ${KESTRIX_NVCC} DIRECTORY)
get_filename_component(KESTRIX_CUDA_ROOT ${KESTRIX_CUDA_ROOT} DIRECTORY)
find_library(KESTRIX_CUDART_STATIC cudart_static HINTS ${KESTRIX_CUDA_ROOT}/lib64 ${KESTRIX_CUDA_ROOT}/lib
             ${KESTRIX_CUDA_ROOT}/targets/x86_64-linux/lib REQUIRED)

# Device arithmetic rounds as the kernel bodies say: no contraction into
# multiply-adds, IEEE division and square root, denormals kept.
set(KESTRIX_NVCC_FLAGS -std=c++20 -fmad=false -prec-div=true -prec-sqrt=true
    -ftz=false -O3 -Xcompiler=-fPIC,-fvisibility=hidden,-ffp-contract=off -Werror all-warnings
    -I${CMAKE_CURRENT_SOURCE_DIR})
file(GLOB KESTRIX_CUDA_HEADERS CONFIGURE_DEPENDS kestrix/kernels/*.h kestrix/module/*.h kestrix/runtime/*.h
     kestrix/runtime/cuda/*.h)

# nvcc keeps the PTX it made for each architecture: the static PTX check
# reads every one, and the simulated GPU runs the newest, the one the library
# carries as PTX.
set(KESTRIX_CUDA_KEEP ${CMAKE_CURRENT_BINARY_DIR}/cuda/keep)
set(KESTRIX_CUDA_PTX "")
foreach(arch ${KESTRIX_CUDA_ARCH_LIST})
  list(APPEND KESTRIX_CUDA_PTX ${KESTRIX_CUDA_KEEP}/device_kernels.compute_${arch}.ptx)
endforeach()
set(KESTRIX_CUDA_NEWEST_PTX ${KESTRIX_CUDA_KEEP}/device_kernels.compute_${KESTRIX_CUDA_NEWEST}.ptx)

set(KESTRIX_CUDA_OBJECTS "")
foreach(unit kestrix/module/device_kernels kestrix/runtime/cuda/cuda_device)
  get_filename_component(name ${unit} NAME)
  set(object ${CMAKE_CURRENT_BINARY_DIR}/cuda/${name}.o)
  # The host side has no device code: one architecture is enough for it.
  set(keep -arch=sm_${KESTRIX_CUDA_OLDEST})
  set(byproducts "")
  if(name STREQUAL "device_kernels")
    set(keep ${KESTRIX_CUDA_GENCODE} --keep --keep-dir ${KESTRIX_CUDA_KEEP})
    set(byproducts ${KESTRIX_CUDA_PTX})
  endif()
  add_custom_command(
    OUTPUT ${object}
    BYPRODUCTS ${byproducts}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/cuda ${KESTRIX_CUDA_KEEP}
    COMMAND ${KESTRIX_NVCC} ${KESTRIX_NVCC_FLAGS} ${keep} -c ${CMAKE_CURRENT_SOURCE_DIR}/${unit}.cu -o ${object}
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
message(STATUS "kestrix: building kestrix_cuda for sm_${KESTRIX_CUDA_ARCH_LIST} (PTX: compute_${KESTRIX_CUDA_NEWEST}) with ${KESTRIX_NVCC}")

# Without a usable GPU kestrix_cuda runs on the CPU device: this twin of the
# frame check shows that build gives the bytes libkestrix.so gives.
add_executable(kestrix_cuda_frame_check tests/frame_checks/frame_check.c)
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

# The simulated GPU (tests/cuda/sim): a stand-in for the CUDA runtime, and
# kestrix_cuda_sim, the same objects as kestrix_cuda linked against it in
# place of libcudart.
add_library(kestrix_cudart_sim SHARED tests/cuda/sim/cudart.cpp tests/cuda/sim/ptx.cpp)
target_include_directories(kestrix_cudart_sim PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(kestrix_cudart_sim PRIVATE KSIM_DEFAULT_PTX="${KESTRIX_CUDA_NEWEST_PTX}")
set_target_properties(kestrix_cudart_sim PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

add_library(kestrix_cuda_sim SHARED kestrix/runtime/cuda/default_runtime.cpp ${KESTRIX_CUDA_OBJECTS})
target_link_libraries(kestrix_cuda_sim PRIVATE kestrix_objects kestrix_cudart_sim Threads::Threads)
set_target_properties(kestrix_cuda_sim PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                      LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/kestrix/kestrix.map)
target_link_options(kestrix_cuda_sim PRIVATE "LINKER:--version-script=${CMAKE_CURRENT_SOURCE_DIR}/kestrix/kestrix.map"
                    "LINKER:--no-undefined")

# The simulator's own layouts against the toolkit's declarations.
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/cuda/abi_check.o
  COMMAND ${KESTRIX_NVCC} -std=c++20 -I${CMAKE_CURRENT_SOURCE_DIR} -c
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/cuda/sim/abi_check.cu -o ${CMAKE_CURRENT_BINARY_DIR}/cuda/abi_check.o
  DEPENDS tests/cuda/sim/abi_check.cu tests/cuda/sim/abi.h
  COMMENT "Checking the simulated runtime's layouts against cuda_runtime.h")
add_custom_target(kestrix_cudart_sim_abi ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/cuda/abi_check.o)
add_dependencies(kestrix_cudart_sim kestrix_cudart_sim_abi)

if(GTest_FOUND)
  file(GLOB KESTRIX_SIM_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/cuda/sim_*_test.cpp)
  # The interpreter once more, for its own tests: the stand-in exports only the runtime.
  add_executable(kestrix_cuda_sim_tests ${KESTRIX_SIM_TESTS} tests/cuda/sim/ptx.cpp ${KESTRIX_CUDA_OBJECTS})
  target_compile_definitions(kestrix_cuda_sim_tests PRIVATE
                             KSIM_LIBRARY="$<TARGET_FILE:kestrix_cuda_sim>" KSIM_CPU_LIBRARY="$<TARGET_FILE:kestrix>")
  target_link_libraries(kestrix_cuda_sim_tests PRIVATE kestrix_objects kestrix_cpu_runtime kestrix_cudart_sim
                        GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
  add_dependencies(kestrix_cuda_sim_tests kestrix_cuda_sim kestrix)
endif()

# CTest labels: "cuda_sim" runs here (the simulated GPU and the static check
# of the kernels' PTX for every architecture built); "gpu" needs a real GPU
# and reports itself skipped, with the reason, where there is none.
enable_testing()
find_package(Python3 COMPONENTS Interpreter QUIET)
if(Python3_Interpreter_FOUND)
  add_test(NAME cuda_ptx_check
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/cuda/check_ptx.py ${KESTRIX_CUDA_PTX})
  set_tests_properties(cuda_ptx_check PROPERTIES LABELS cuda_sim)
  # What the library itself carries: machine code for each architecture, PTX for the newest.
  string(REPLACE ";" "," archs "${KESTRIX_CUDA_ARCH_LIST}")
  add_test(NAME cuda_fatbin_check
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/cuda/check_fatbin.py
                   $<TARGET_FILE:kestrix_cuda> ${archs} ${KESTRIX_CUDA_NEWEST_PTX})
  set_tests_properties(cuda_fatbin_check PROPERTIES LABELS cuda_sim)
endif()
if(GTest_FOUND)
  add_test(NAME cuda_sim COMMAND kestrix_cuda_sim_tests)
  set_tests_properties(cuda_sim PROPERTIES LABELS cuda_sim)
  add_test(NAME cuda_device_host_side COMMAND kestrix_cuda_tests --gtest_filter=-CudaDeviceOnAGpu.*)
  set_tests_properties(cuda_device_host_side PROPERTIES LABELS cuda_sim)
  add_test(NAME cuda_gpu COMMAND kestrix_cuda_tests --gtest_filter=CudaDeviceOnAGpu.*)
  set_tests_properties(cuda_gpu PROPERTIES LABELS gpu SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endif()
