# Authenticode signing of every binary the build makes, and the signer policy the code checks.
# A test build (OV_TEST_SIGNING, the default) makes its own PKI under <build>/pki and takes its policy
# from it; a release build is given the maker's certificates and policy as cache settings.

option(OV_TEST_SIGNING "Sign with a test PKI made by the build and check against it" ON)
set(OV_SIGN_CERTS "" CACHE FILEPATH "Release: PEM chain of the code-signing certificate")
set(OV_SIGN_KEY "" CACHE FILEPATH "Release: key of the code-signing certificate")
set(OV_TSA_CERTS "" CACHE FILEPATH "Release: PEM chain of the time-stamping certificate")
set(OV_TSA_KEY "" CACHE FILEPATH "Release: key of the time-stamping certificate")
set(OV_SIGNER_NAMES "" CACHE STRING "Release: accepted signer display names (list)")
set(OV_ROOT_THUMBPRINTS "" CACHE STRING "Release: SHA-1 thumbprints (hex) of accepted roots (list)")
set(OV_BLOCKED_SERIALS "" CACHE STRING "Release: refused certificate serials (hex, most significant first; list)")
set(OV_TRUST_LIST_SIGNER_SHA1 "" CACHE STRING "Release: SHA-1 thumbprint (hex) of the trust-list signer")

find_program(OV_OSSLSIGNCODE osslsigncode REQUIRED)
find_program(OV_OPENSSL openssl REQUIRED)

set(OV_PKI_DIR "${CMAKE_BINARY_DIR}/pki")
if(OV_TEST_SIGNING)
    execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/make-test-pki.sh" "${OV_PKI_DIR}"
                    RESULT_VARIABLE _pki_result)
    if(NOT _pki_result EQUAL 0)
        message(FATAL_ERROR "making the test PKI failed")
    endif()
    file(STRINGS "${OV_PKI_DIR}/root.sha1" _root_sha1)
    file(STRINGS "${OV_PKI_DIR}/listsigner.sha1" _list_sha1)
    set(_sign_certs "${OV_PKI_DIR}/signer-chain.pem")
    set(_sign_key "${OV_PKI_DIR}/signer.key")
    set(_tsa_certs "${OV_PKI_DIR}/tsa-chain.pem")
    set(_tsa_key "${OV_PKI_DIR}/tsa.key")
    # The test policy: the test root, the test signer's name, the serial of the certificate made to be blocked.
    set(OV_POLICY_SIGNER_NAMES "Orvane Test Signer")
    set(OV_POLICY_ROOT_THUMBPRINTS "${_root_sha1}")
    set(OV_POLICY_BLOCKED_SERIALS "0badc0de0bad")
    set(OV_POLICY_TRUST_LIST_SIGNER "${_list_sha1}")
else()
    foreach(v OV_SIGN_CERTS OV_SIGN_KEY OV_TSA_CERTS OV_TSA_KEY OV_SIGNER_NAMES OV_ROOT_THUMBPRINTS
              OV_TRUST_LIST_SIGNER_SHA1)
        if(NOT ${v})
            message(FATAL_ERROR "${v} must be set for a build without test signing")
        endif()
    endforeach()
    set(_sign_certs "${OV_SIGN_CERTS}")
    set(_sign_key "${OV_SIGN_KEY}")
    set(_tsa_certs "${OV_TSA_CERTS}")
    set(_tsa_key "${OV_TSA_KEY}")
    set(OV_POLICY_SIGNER_NAMES "${OV_SIGNER_NAMES}")
    set(OV_POLICY_ROOT_THUMBPRINTS "${OV_ROOT_THUMBPRINTS}")
    set(OV_POLICY_BLOCKED_SERIALS "${OV_BLOCKED_SERIALS}")
    set(OV_POLICY_TRUST_LIST_SIGNER "${OV_TRUST_LIST_SIGNER_SHA1}")
endif()

# The signer policy as C++ initialisers, for the core library (TrustPolicyConfig.h).
function(_ov_hex_bytes hex out)
    string(STRIP "${hex}" hex)
    string(LENGTH "${hex}" len)
    math(EXPR rem "${len} % 2")
    if(NOT rem EQUAL 0 OR NOT hex MATCHES "^[0-9A-Fa-f]+$")
        message(FATAL_ERROR "not a hexadecimal thumbprint: ${hex}")
    endif()
    string(REGEX REPLACE "([0-9A-Fa-f][0-9A-Fa-f])" "0x\\1," bytes "${hex}")
    set(${out} "{${bytes}}" PARENT_SCOPE)
endfunction()
set(OV_CFG_SIGNER_NAMES "")
foreach(n ${OV_POLICY_SIGNER_NAMES})
    string(APPEND OV_CFG_SIGNER_NAMES "L\"${n}\", ")
endforeach()
set(OV_CFG_ROOT_THUMBPRINTS "")
foreach(t ${OV_POLICY_ROOT_THUMBPRINTS})
    _ov_hex_bytes("${t}" b)
    string(APPEND OV_CFG_ROOT_THUMBPRINTS "${b}, ")
endforeach()
set(OV_CFG_BLOCKED_SERIALS "")
foreach(s ${OV_POLICY_BLOCKED_SERIALS})
    string(APPEND OV_CFG_BLOCKED_SERIALS "L\"${s}\", ")
endforeach()
_ov_hex_bytes("${OV_POLICY_TRUST_LIST_SIGNER}" OV_CFG_TRUST_LIST_SIGNER)
set(OV_GENERATED_INCLUDE "${CMAKE_BINARY_DIR}/generated/include")
configure_file("${PROJECT_SOURCE_DIR}/cmake/TrustPolicyConfig.h.in" "${OV_GENERATED_INCLUDE}/core/TrustPolicyConfig.h" @ONLY)

# The signing command: ov-sign.sh FILE [SIGNER] signs in place with a time-stamp of the signing moment.
# SIGNER (test builds only) picks another certificate of the test PKI by name (other, blocked, wrongname, listsigner).
configure_file("${PROJECT_SOURCE_DIR}/cmake/ov-sign.sh.in" "${CMAKE_BINARY_DIR}/ov-sign.sh" @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(OV_SIGN_COMMAND "${CMAKE_BINARY_DIR}/ov-sign.sh")

# ov_sign(<target>): signs the target's file after every link.
function(ov_sign target)
    add_custom_command(TARGET ${target} POST_BUILD COMMAND "${OV_SIGN_COMMAND}" "$<TARGET_FILE:${target}>"
                       VERBATIM)
endfunction()

# ov_split_debug(<target>): after each link, the target's debug information and symbols move to <file>.debug
# beside it and the file keeps a link to it (.gnu_debuglink: its name and checksum), so the loader maps no
# debug sections and no symbol table rides along, while a debugger still finds both. Call it before ov_sign:
# the signature covers the stripped file.
function(ov_split_debug target)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "$<TARGET_FILE:${target}>" "$<TARGET_FILE:${target}>.debug"
        COMMAND "${CMAKE_OBJCOPY}" --strip-all "--add-gnu-debuglink=$<TARGET_FILE:${target}>.debug"
                "$<TARGET_FILE:${target}>"
        VERBATIM)
endfunction()

# ov_executable(<target> [WIN32] SOURCES ... [LIBS ...]) and ov_shared_library(<target> SOURCES ... [LIBS ...]
# [DEF file]): a signed Windows program or DLL (deliverables and stand-ins).
function(ov_executable target)
    cmake_parse_arguments(A "WIN32" "" "SOURCES;LIBS" ${ARGN})
    if(A_WIN32)
        add_executable(${target} WIN32 ${A_SOURCES})
    else()
        add_executable(${target} ${A_SOURCES})
    endif()
    if(A_LIBS)
        target_link_libraries(${target} PRIVATE ${A_LIBS})
    endif()
    ov_sign(${target})
endfunction()

function(ov_shared_library target)
    cmake_parse_arguments(A "" "DEF;OUTPUT_NAME" "SOURCES;LIBS" ${ARGN})
    add_library(${target} SHARED ${A_SOURCES} ${A_DEF})
    set_target_properties(${target} PROPERTIES PREFIX "")
    if(A_OUTPUT_NAME)
        set_target_properties(${target} PROPERTIES OUTPUT_NAME "${A_OUTPUT_NAME}")
    endif()
    if(A_LIBS)
        target_link_libraries(${target} PRIVATE ${A_LIBS})
    endif()
    ov_sign(${target})
endfunction()

# ov_unsigned_copy(<target>): after each link, a copy of the target's file without its signature in unsigned/
# of the calling folder's build folder, for the tests that see an untrusted copy refused.
function(ov_unsigned_copy target)
    set(dir "${CMAKE_CURRENT_BINARY_DIR}/unsigned")
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${dir}"
        COMMAND "${CMAKE_COMMAND}" -E rm -f "${dir}/$<TARGET_FILE_NAME:${target}>"
        COMMAND "${OV_OSSLSIGNCODE}" remove-signature -in "$<TARGET_FILE:${target}>"
                -out "${dir}/$<TARGET_FILE_NAME:${target}>"
        VERBATIM)
endfunction()
