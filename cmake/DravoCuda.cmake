# CUDA: on when nvcc is found. The GPU module is then also compiled by nvcc for
# compute capability 8.6 and its fat binary is embedded in dravo_server. Tests
# never need a GPU: they run the module on the emulated GPU.
find_program(DRAVO_NVCC nvcc HINTS /usr/local/cuda/bin ENV CUDA_PATH PATH_SUFFIXES bin)
if(DRAVO_NVCC)
  set(_cuda_default ON)
else()
  set(_cuda_default OFF)
endif()
option(DRAVO_CUDA "compile the GPU module with nvcc and embed its fat binary" ${_cuda_default})
if(DRAVO_CUDA AND NOT DRAVO_NVCC)
  message(FATAL_ERROR "DRAVO_CUDA is on but nvcc was not found")
endif()

# dravo_embed_fatbin(<target> <symbol> SOURCES <.cu files...> INCLUDES <dirs...>)
# Compiles each source to relocatable sm_86 device code, links them into one fat
# binary and links that into <target> as the byte array <symbol> with <symbol>_size.
function(dravo_embed_fatbin target symbol)
  cmake_parse_arguments(F "" "" "SOURCES;INCLUDES" ${ARGN})
  set(fatbin ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.fatbin)
  set(include_flags)
  foreach(dir ${F_INCLUDES})
    list(APPEND include_flags -I${dir})
  endforeach()
  set(objects)
  foreach(source ${F_SOURCES})
    get_filename_component(name ${source} NAME_WE)
    set(object ${CMAKE_CURRENT_BINARY_DIR}/${symbol}_${name}.o)
    add_custom_command(OUTPUT ${object}
      COMMAND ${DRAVO_NVCC} -std=c++20 --expt-relaxed-constexpr -dc
              -gencode arch=compute_86,code=sm_86 ${include_flags}
              -MD -MF ${object}.d -o ${object} ${source}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "nvcc: ${name} (sm_86)"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  add_custom_command(OUTPUT ${fatbin}
    COMMAND ${DRAVO_NVCC} -dlink -fatbin -gencode arch=compute_86,code=sm_86
            -o ${fatbin} ${objects}
    DEPENDS ${objects}
    COMMENT "nvcc: GPU module fat binary (sm_86)"
    VERBATIM)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.S)
  file(WRITE ${asm}
    "    .section .rodata\n"
    "    .balign 16\n"
    "    .globl ${symbol}\n"
    "${symbol}:\n"
    "    .incbin \"${fatbin}\"\n"
    "${symbol}_end:\n"
    "    .balign 8\n"
    "    .globl ${symbol}_size\n"
    "${symbol}_size:\n"
    "    .quad ${symbol}_end - ${symbol}\n"
    "    .section .note.GNU-stack,\"\",@progbits\n")
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${fatbin})
  target_sources(${target} PRIVATE ${asm})
endfunction()
