# Compiles go through ccache when it is installed (scripts/deps.sh installs it). Its cache lives
# in ccache's own folder (~/.cache/ccache unless CCACHE_DIR says otherwise) and outlives build
# folders and clones, so a fresh clone recompiles only what changed since the last build anywhere
# on the machine. For clones at different paths to share it, ccache turns the tree's paths into
# relative ones (CCACHE_BASEDIR), and the debug info names the tree as "." instead of where it
# lies. Depend mode: ccache takes the headers from the compiler's dependency file instead of
# running the preprocessor first, so a miss costs next to nothing over a plain compile. Without
# ccache, or with -DVORNA_CCACHE=OFF, the compiler runs directly. A launcher given on the
# command line (CMAKE_CXX_COMPILER_LAUNCHER) wins.
option(VORNA_CCACHE "Compile through ccache when it is installed" ON)
if(VORNA_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(VORNA_CCACHE_PROGRAM ccache)
  if(VORNA_CCACHE_PROGRAM)
    set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_DEPEND=1 ${VORNA_CCACHE_PROGRAM})
    add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)
  endif()
endif()
