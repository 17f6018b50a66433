# The helper program's sources, relative to the source root: shared by the build for this machine
# (agent.cmake) and the cross build for aarch64 (CMakeLists.txt beside this file).
set(UVO_AGENT_SOURCE_FILES
    agent/main.cpp
    large/remote/codec.cpp
    large/remote/helper.cpp
    large/line_index.cpp
    large/rw_lock.cpp
    large/search.cpp
    large/search_job.cpp
    large/encodings.cpp
    large/large_errors.cpp
    large/fingerprint.cpp
    large/replace_template.cpp
    platform/io_error.cpp
    platform/system.cpp
    platform/utf8.cpp)
set(UVO_AGENT_DEFINITIONS FMT_HEADER_ONLY PCRE2_STATIC)
# Runs on any Linux server of its processor without shared libraries.
set(UVO_AGENT_STATIC_LINK -static-pie -s)

# uvo_agent_group(<out> <folder>): the sources above as one file in <folder> that includes each by its
# path from the source root (the same text in every clone, for the compiler cache): the standard and
# library headers are parsed once, not once per source, which nearly halves the program's compile.
function(uvo_agent_group out folder)
  set(text "")
  foreach(src ${UVO_AGENT_SOURCE_FILES})
    string(APPEND text "#include \"${src}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT ${folder}/uvo_agent_group.cpp CONTENT "${text}" @ONLY)
  set(${out} ${folder}/uvo_agent_group.cpp PARENT_SCOPE)
endfunction()
