# Finds the llama.cpp build that scripts/install-llama.sh leaves in the
# per-machine cache and defines imported targets for it:
#   zirn::llama  libllama (llama.h), bringing zirn::ggml with it
#   zirn::ggml   libggml + libggml-base (ggml.h, gguf.h)
# ZIRN_LLAMA_FOUND is set when they exist. Programs linking them get the cache's
# lib folder in their RPATH, so they run from build/bin without LD_LIBRARY_PATH.
# ZIRN_LLAMA_VOCAB_DIR holds the vocabulary files the install script kept.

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
  set(ZIRN_LLAMA_VOCAB_DIR "${ZIRN_LLAMA_DIR}/share/zirn")
  get_filename_component(_zirn_llama_libdir "${ZIRN_LLAMA_LIBRARY}" DIRECTORY)

  if(NOT TARGET zirn::ggml)
    add_library(zirn::ggml_base SHARED IMPORTED)
    set_target_properties(zirn::ggml_base PROPERTIES
      IMPORTED_LOCATION "${ZIRN_GGML_BASE_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${ZIRN_LLAMA_INCLUDE_DIR}")
    add_library(zirn::ggml SHARED IMPORTED)
    set_target_properties(zirn::ggml PROPERTIES
      IMPORTED_LOCATION "${ZIRN_GGML_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${ZIRN_LLAMA_INCLUDE_DIR}"
      INTERFACE_LINK_LIBRARIES zirn::ggml_base
      # The cache is outside the system library path: record it in every
      # program that links these libraries.
      INTERFACE_LINK_OPTIONS "LINKER:-rpath,${_zirn_llama_libdir}")
    add_library(zirn::llama SHARED IMPORTED)
    set_target_properties(zirn::llama PROPERTIES
      IMPORTED_LOCATION "${ZIRN_LLAMA_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${ZIRN_LLAMA_INCLUDE_DIR}"
      INTERFACE_LINK_LIBRARIES zirn::ggml)
  endif()
else()
  message(WARNING "llama.cpp was not found in ${ZIRN_LLAMA_DIR}: the built-in model is left out "
                  "of this build. Run scripts/install-deps.sh (or scripts/install-llama.sh) and "
                  "configure again.")
endif()
