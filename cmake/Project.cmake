# Shared compile settings and helpers for libraries, deliverables and tests.

# Every target: Unicode Win32, Windows 10 headers, warnings on, static runtime.
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00 WINVER=0x0A00
                        NTDDI_VERSION=0x0A000000 STRICT)
add_compile_options(
    "$<$<COMPILE_LANGUAGE:CXX>:-Wall;-Wextra;-Wno-unknown-pragmas;-Wno-cast-function-type;-Wno-missing-field-initializers>"
    "$<$<COMPILE_LANGUAGE:C>:-Wall;-Wextra>")
add_link_options(-static -static-libgcc -static-libstdc++ -Wl,--file-alignment=0x1000)

# RapidJSON comes from Debian's package; the MinGW include path must never see /usr/include itself.
set(OV_THIRD_PARTY_INCLUDE "${CMAKE_BINARY_DIR}/third_party/include")
file(MAKE_DIRECTORY "${OV_THIRD_PARTY_INCLUDE}")
if(EXISTS /usr/include/rapidjson AND NOT EXISTS "${OV_THIRD_PARTY_INCLUDE}/rapidjson")
    file(CREATE_LINK /usr/include/rapidjson "${OV_THIRD_PARTY_INCLUDE}/rapidjson" SYMBOLIC)
endif()

# Signing of every binary and the signer policy (ov_sign, ov_executable, ov_shared_library).
include("${CMAKE_CURRENT_LIST_DIR}/Signing.cmake")
# Type libraries, headers and proxies from IDL (ov_idl).
include("${CMAKE_CURRENT_LIST_DIR}/Idl.cmake")
# Deliverables: build, VERSIONINFO, signing and the deploy list (ov_deliverable).
include("${CMAKE_CURRENT_LIST_DIR}/Deliverable.cmake")

# ov_library(<target> [SOURCES ...] [LIBS ...]): a static library of one area under src/.
# Without SOURCES, every .cpp/.c beside the calling CMakeLists.txt (not below) is taken.
function(ov_library target)
    cmake_parse_arguments(A "" "" "SOURCES;LIBS;PUBLIC_INCLUDES" ${ARGN})
    if(NOT A_SOURCES)
        file(GLOB A_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
    endif()
    add_library(${target} STATIC ${A_SOURCES})
    if(NOT A_PUBLIC_INCLUDES)
        set(A_PUBLIC_INCLUDES "${CMAKE_CURRENT_SOURCE_DIR}/include")
    endif()
    target_include_directories(${target} PUBLIC ${A_PUBLIC_INCLUDES})
    target_include_directories(${target} SYSTEM PUBLIC "${OV_THIRD_PARTY_INCLUDE}")
    if(A_LIBS)
        target_link_libraries(${target} PUBLIC ${A_LIBS})
    endif()
endfunction()
