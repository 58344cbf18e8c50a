# Finds the llama.cpp build that scripts/install-llama.sh leaves in the
# per-machine cache and defines imported targets for it:
#   zirn::llama  libllama (llama.h), bringing zirn::ggml with it
#   zirn::ggml   libggml + libggml-base (ggml.h, gguf.h)
# ZIRN_LLAMA_FOUND is set when they exist. The cache only speeds up builds:
# its libraries are copied into <build>/lib (and its vocabulary files into
# <build>/share/zirn, ZIRN_LLAMA_VOCAB_DIR) and the programs link and load
# those copies: CMake records <build>/lib in the RPATH of whatever links
# them, and the programs (cmake/zirn.cmake) also look in "$ORIGIN/../lib".
# So a build runs for any user who can read it, also once the cache is gone.

set(ZIRN_LLAMA_VERSION "3.21.1")
if(DEFINED ENV{ZIRN_CACHE_DIR} AND NOT "$ENV{ZIRN_CACHE_DIR}" STREQUAL "")
  set(_zirn_cache_root "$ENV{ZIRN_CACHE_DIR}")
else()
  set(_zirn_cache_root "$ENV{HOME}/.cache/zirn")
endif()
set(ZIRN_LLAMA_DIR "${_zirn_cache_root}/llama.cpp-${ZIRN_LLAMA_VERSION}"
    CACHE PATH "Install prefix of the cached llama.cpp build")

set(ZIRN_LLAMA_FOUND FALSE)
find_path(ZIRN_LLAMA_INCLUDE_DIR llama.h PATHS "${ZIRN_LLAMA_DIR}/include" NO_DEFAULT_PATH)
find_library(ZIRN_LLAMA_LIBRARY llama PATHS "${ZIRN_LLAMA_DIR}/lib" NO_DEFAULT_PATH)
find_library(ZIRN_GGML_LIBRARY ggml PATHS "${ZIRN_LLAMA_DIR}/lib" NO_DEFAULT_PATH)
find_library(ZIRN_GGML_BASE_LIBRARY ggml-base PATHS "${ZIRN_LLAMA_DIR}/lib" NO_DEFAULT_PATH)

if(ZIRN_LLAMA_INCLUDE_DIR AND ZIRN_LLAMA_LIBRARY AND ZIRN_GGML_LIBRARY AND ZIRN_GGML_BASE_LIBRARY)
  set(ZIRN_LLAMA_FOUND TRUE)
  get_filename_component(_zirn_llama_cache_libdir "${ZIRN_LLAMA_LIBRARY}" DIRECTORY)

  # Every shared library of the cache (the files and their soname links),
  # copied again whenever the cache's change; a changed cache reconfigures.
  set(_zirn_llama_libdir "${PROJECT_BINARY_DIR}/lib")
  file(GLOB _zirn_llama_libs LIST_DIRECTORIES false "${_zirn_llama_cache_libdir}/lib*.so*")
  file(MAKE_DIRECTORY "${_zirn_llama_libdir}")
  file(COPY ${_zirn_llama_libs} DESTINATION "${_zirn_llama_libdir}")
  set(ZIRN_LLAMA_VOCAB_DIR "${PROJECT_BINARY_DIR}/share/zirn")
  file(GLOB _zirn_llama_vocab LIST_DIRECTORIES false "${ZIRN_LLAMA_DIR}/share/zirn/*")
  file(COPY ${_zirn_llama_vocab} DESTINATION "${ZIRN_LLAMA_VOCAB_DIR}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_zirn_llama_libs} ${_zirn_llama_vocab})

  if(NOT TARGET zirn::ggml)
    add_library(zirn::ggml_base SHARED IMPORTED)
    set_target_properties(zirn::ggml_base PROPERTIES
      IMPORTED_LOCATION "${_zirn_llama_libdir}/libggml-base.so"
      INTERFACE_INCLUDE_DIRECTORIES "${ZIRN_LLAMA_INCLUDE_DIR}")
    add_library(zirn::ggml SHARED IMPORTED)
    set_target_properties(zirn::ggml PROPERTIES
      IMPORTED_LOCATION "${_zirn_llama_libdir}/libggml.so"
      INTERFACE_INCLUDE_DIRECTORIES "${ZIRN_LLAMA_INCLUDE_DIR}"
      INTERFACE_LINK_LIBRARIES zirn::ggml_base)
    add_library(zirn::llama SHARED IMPORTED)
    set_target_properties(zirn::llama PROPERTIES
      IMPORTED_LOCATION "${_zirn_llama_libdir}/libllama.so"
      INTERFACE_INCLUDE_DIRECTORIES "${ZIRN_LLAMA_INCLUDE_DIR}"
      INTERFACE_LINK_LIBRARIES zirn::ggml)
  endif()
else()
  message(WARNING "llama.cpp was not found in ${ZIRN_LLAMA_DIR}: the built-in model is left out "
                  "of this build. Run scripts/install-deps.sh (or scripts/install-llama.sh) and "
                  "configure again.")
endif()
