# The libraries as the Windows cross build finds them. Debian's header-only libraries are
# shared with the Linux build through a folder of links (the rest of /usr/include is glibc's
# and must stay off the cross include path); the compiled ones are static builds under
# VORNA_WIN_DEPS (scripts/windows/deps.sh). The result imports only Windows system DLLs.
if(NOT VORNA_WIN_DEPS)
  message(FATAL_ERROR "Set VORNA_WIN_DEPS to the prefix printed by scripts/windows/deps.sh")
endif()

add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# System error texts as UTF-8, like every other text of ours, not in the ANSI code page.
add_compile_definitions(BOOST_SYSTEM_USE_UTF8)
# Asio and Beast templates make more sections than COFF's default limit in unoptimised objects.
add_compile_options(-Wa,-mbig-obj)
add_link_options(-static $<$<CONFIG:Release>:-s>)  # -s: the shipped .exe carries no symbols

set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(dir boost spdlog fmt CLI nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/windows/deps.sh")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${host_headers}/${dir} SYMBOLIC)
endforeach()

# Imported targets' include folders count as system headers: their warnings stay quiet.
foreach(name Boost::boost fmt::fmt spdlog::spdlog CLI11::CLI11 nlohmann_json::nlohmann_json)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_property(TARGET ${name} PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${host_headers})
endforeach()
set_property(TARGET Boost::boost PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
# Debian's spdlog is built for an external fmt; both are used header-only here.
set_property(TARGET fmt::fmt PROPERTY INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
set_property(TARGET spdlog::spdlog PROPERTY INTERFACE_LINK_LIBRARIES fmt::fmt)

set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${VORNA_WIN_DEPS})
find_package(OpenSSL 3 REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)

# FindProtobuf wants the full runtime unless told where the library is; only lite is built.
find_library(Protobuf_LIBRARY NAMES protobuf-lite REQUIRED)
find_library(Protobuf_LITE_LIBRARY NAMES protobuf-lite REQUIRED)
find_package(Protobuf 3.21 REQUIRED)

find_path(OPUS_INCLUDE_DIR opus/opus.h REQUIRED)
find_library(OPUS_LIBRARY opus REQUIRED)
add_library(Opus::opus INTERFACE IMPORTED GLOBAL)
set_target_properties(Opus::opus PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${OPUS_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES ${OPUS_LIBRARY})
