# ov_deliverable: the one way a deliverable is added. It builds the library or program, gives it the
# VERSIONINFO resource made from cmake/VersionInfo.rc.in, strips it (its debug information goes to
# <file>.debug beside it, linked from the file), signs it, and records it in the build tree's
# deliverables list, which scripts/deploy-suite.sh reads.

set(OV_VERSION "2.1.0.0" CACHE STRING "File and product version of every deliverable")
set(OV_COMPANY "Orvane")
set(OV_PRODUCT "Orvane Platform")
# One line per deliverable: "<file name> <path relative to the build folder>".
set(OV_DELIVERABLES_LIST "${CMAKE_BINARY_DIR}/deliverables.txt")
file(WRITE "${OV_DELIVERABLES_LIST}" "")

# ov_deliverable(<target> KIND <LIBRARY|GUI|CONSOLE> NAME <file name without extension>
#                DESCRIPTION "<FileDescription>" SOURCES ... [DEF <file.def>] [MANIFEST <file.manifest>] [LIBS ...])
# LIBRARY is a DLL (exports from DEF), GUI a windowed program, CONSOLE a console program. A program's
# MANIFEST becomes its RT_MANIFEST resource 1 (the toolchain links no default manifest).
function(ov_deliverable target)
    cmake_parse_arguments(A "" "KIND;NAME;DESCRIPTION;DEF;MANIFEST" "SOURCES;LIBS" ${ARGN})
    foreach(required KIND NAME DESCRIPTION SOURCES)
        if(NOT A_${required})
            message(FATAL_ERROR "ov_deliverable(${target}): ${required} is required")
        endif()
    endforeach()
    if(A_KIND STREQUAL "LIBRARY")
        add_library(${target} SHARED ${A_SOURCES} ${A_DEF})
        set_target_properties(${target} PROPERTIES PREFIX "")
        set(OV_FILE_TYPE VFT_DLL)
        set(_suffix ".dll")
    elseif(A_KIND STREQUAL "GUI" OR A_KIND STREQUAL "CONSOLE")
        if(A_DEF)
            message(FATAL_ERROR "ov_deliverable(${target}): a program has no .def file")
        endif()
        if(A_MANIFEST)
            get_filename_component(_manifest "${A_MANIFEST}" ABSOLUTE)
            set(_manifest_rc "${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest.rc")
            file(WRITE "${_manifest_rc}" "1 24 \"${_manifest}\"\n")
            set_source_files_properties("${_manifest_rc}" PROPERTIES OBJECT_DEPENDS "${_manifest}")
            list(APPEND A_SOURCES "${_manifest_rc}")
        endif()
        if(A_KIND STREQUAL "GUI")
            add_executable(${target} WIN32 ${A_SOURCES})
        else()
            add_executable(${target} ${A_SOURCES})
        endif()
        set(OV_FILE_TYPE VFT_APP)
        set(_suffix ".exe")
    else()
        message(FATAL_ERROR "ov_deliverable(${target}): KIND must be LIBRARY, GUI or CONSOLE, not '${A_KIND}'")
    endif()
    set_target_properties(${target} PROPERTIES OUTPUT_NAME "${A_NAME}")

    set(OV_FILE_NAME "${A_NAME}${_suffix}")
    set(OV_INTERNAL_NAME "${A_NAME}")
    set(OV_DESCRIPTION "${A_DESCRIPTION}")
    string(REPLACE "." "," OV_VERSION_COMMAS "${OV_VERSION}")
    set(_rc "${CMAKE_CURRENT_BINARY_DIR}/${target}.version.rc")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/VersionInfo.rc.in" "${_rc}" @ONLY)
    target_sources(${target} PRIVATE "${_rc}")

    if(A_LIBS)
        target_link_libraries(${target} PRIVATE ${A_LIBS})
    endif()
    ov_split_debug(${target}) # before signing, which must cover the bytes that ship
    ov_sign(${target})

    file(RELATIVE_PATH _where "${CMAKE_BINARY_DIR}" "${CMAKE_CURRENT_BINARY_DIR}/${OV_FILE_NAME}")
    file(APPEND "${OV_DELIVERABLES_LIST}" "${OV_FILE_NAME} ${_where}\n")
endfunction()
