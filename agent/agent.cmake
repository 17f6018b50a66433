# The helper program: a separate static executable from a handful of engine sources, free of the
# editor's other libraries (no Asio, libssh, GTK or ICU), built for this machine (x86_64) and with
# Debian's cross compiler for aarch64, and both builds embedded gzip-compressed in the editor
# (`uvo_agent_builds`).

include(${CMAKE_SOURCE_DIR}/agent/sources.cmake)
if(UVO_UNITY_BUILD)
  uvo_agent_group(UVO_AGENT_SOURCES ${CMAKE_BINARY_DIR}/groups)
else()
  set(UVO_AGENT_SOURCES ${UVO_AGENT_SOURCE_FILES})
  list(TRANSFORM UVO_AGENT_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
endif()

find_library(UVO_PCRE2_STATIC NAMES libpcre2-8.a REQUIRED)
find_library(UVO_ZLIB_STATIC NAMES libz.a REQUIRED)

add_executable(uvo-agent ${UVO_AGENT_SOURCES})
target_include_directories(uvo-agent PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(uvo-agent PRIVATE ${UVO_WARNINGS} -fPIE)
target_compile_definitions(uvo-agent PRIVATE ${UVO_AGENT_DEFINITIONS})
if(NOT UVO_SANITIZE)
  target_link_options(uvo-agent PRIVATE ${UVO_AGENT_STATIC_LINK})
else()
  # Under the sanitizers too the helper is optimised: the tests hand it files of gigabytes to
  # count and search, which unoptimised took most of its tests' processor time. The compile costs
  # about 20 s more, once per change to its sources (the compiler cache keeps the object).
  target_compile_options(uvo-agent PRIVATE -O2)
endif()
target_link_libraries(uvo-agent PRIVATE ${UVO_PCRE2_STATIC} ${UVO_ZLIB_STATIC} Threads::Threads)

# The aarch64 build: a project of its own under the cross toolchain, never sanitized (it runs on
# servers and under qemu-user in the tests). Its objects go through the same compiler cache, so
# the second tree and later clones only link it.
find_program(UVO_AARCH64_CXX aarch64-linux-gnu-g++ REQUIRED)
include(ExternalProject)
set(UVO_AGENT_AARCH64_DIR ${CMAKE_BINARY_DIR}/agent-aarch64)
set(UVO_AGENT_AARCH64 ${UVO_AGENT_AARCH64_DIR}/uvo-agent)
set(cross_launcher "")
if(CCACHE)
  set(cross_launcher "-DCMAKE_CXX_COMPILER_LAUNCHER:STRING=${UVO_CCACHE_LAUNCHER}")
endif()
ExternalProject_Add(uvo_agent_aarch64
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/agent
  BINARY_DIR ${UVO_AGENT_AARCH64_DIR}
  CMAKE_CACHE_ARGS
    -DCMAKE_TOOLCHAIN_FILE:FILEPATH=${CMAKE_SOURCE_DIR}/agent/aarch64.cmake
    -DCMAKE_BUILD_TYPE:STRING=Release
    "-DCMAKE_CXX_FLAGS_RELEASE:STRING=-O2 -DNDEBUG"
    "-DUVO_WARNINGS:STRING=${UVO_GCC_WARNINGS}"
    -DUVO_UNITY_BUILD:BOOL=${UVO_UNITY_BUILD}
    ${cross_launcher}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${UVO_AGENT_AARCH64}
  USES_TERMINAL_BUILD OFF)

# uvo_embed_agent(<processor> <program>): the gzip-compressed copy of one build as the C++ source
# of `agent_build_<processor>`.
function(uvo_embed_agent processor program)
  set(gz ${CMAKE_BINARY_DIR}/generated/agent-${processor}.gz)
  set(cpp ${CMAKE_BINARY_DIR}/generated/agent_${processor}.cpp)
  add_custom_command(
    OUTPUT ${gz}
    COMMAND sh -c "gzip -9 -n -c \"$0\" > \"$1\"" ${program} ${gz}
    DEPENDS ${program} ${ARGN}
    COMMENT "Compressing the ${processor} helper program"
    VERBATIM)
  add_custom_command(
    OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DIN=${gz} -DOUT=${cpp} -DNAME=agent_build_${processor}
            -P ${CMAKE_SOURCE_DIR}/agent/embed.cmake
    DEPENDS ${gz} ${CMAKE_SOURCE_DIR}/agent/embed.cmake
    COMMENT "Embedding the ${processor} helper program"
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY UVO_AGENT_EMBEDDED ${cpp})
endfunction()

uvo_embed_agent(x86_64 $<TARGET_FILE:uvo-agent> uvo-agent)
uvo_embed_agent(aarch64 ${UVO_AGENT_AARCH64} uvo_agent_aarch64)
get_property(embedded GLOBAL PROPERTY UVO_AGENT_EMBEDDED)
add_library(uvo_agent_builds STATIC ${embedded})
