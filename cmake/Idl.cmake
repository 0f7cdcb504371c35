# ov_idl(<idl> OUT_DIR <dir> HEADER_VAR <var> SOURCES_VAR <var> TLB_VAR <var>): runs widl over an IDL file
# into a header, the interface ids, -Oif proxies and stubs, and (for a file with a library block) a type
# library; TLB_VAR is empty without one.
find_program(OV_WIDL x86_64-w64-mingw32-widl REQUIRED)
set(OV_WIDL_IDL_DIR "/usr/include/wine/wine/windows" CACHE PATH "Platform IDL files for widl only")
set(OV_WIDL_TLB_DIR "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows" CACHE PATH "Where widl finds stdole2.tlb")

function(ov_idl idl)
    cmake_parse_arguments(A "" "OUT_DIR;HEADER_VAR;SOURCES_VAR;TLB_VAR" "" ${ARGN})
    get_filename_component(name "${idl}" NAME_WE)
    get_filename_component(idl "${idl}" ABSOLUTE)
    file(MAKE_DIRECTORY "${A_OUT_DIR}")
    set(widl "${OV_WIDL}" -m64 -I "${OV_WIDL_IDL_DIR}" -L "${OV_WIDL_TLB_DIR}")
    # widl writes a type library only for a file with a library block: an output that is never written
    # would leave the command out of date, and every build would run it and all that depends on it again.
    file(STRINGS "${idl}" library_lines REGEX "^[ \t]*library[ \t]")
    set(tlb_output "")
    set(tlb_command "")
    if(library_lines)
        set(tlb_output "${A_OUT_DIR}/${name}.tlb")
        set(tlb_command COMMAND ${widl} -t -o "${tlb_output}" "${idl}")
    endif()
    add_custom_command(
        OUTPUT "${A_OUT_DIR}/${name}.h" "${A_OUT_DIR}/${name}_i.c" "${A_OUT_DIR}/${name}_p.c" ${tlb_output}
        COMMAND ${widl} -h -o "${A_OUT_DIR}/${name}.h" "${idl}"
        COMMAND ${widl} -u -o "${A_OUT_DIR}/${name}_i.c" "${idl}"
        COMMAND ${widl} -Oif -p -o "${A_OUT_DIR}/${name}_p.c" "${idl}"
        ${tlb_command}
        DEPENDS "${idl}"
        COMMENT "widl ${name}.idl"
        VERBATIM)
    set(${A_HEADER_VAR} "${A_OUT_DIR}/${name}.h" PARENT_SCOPE)
    set(${A_SOURCES_VAR} "${A_OUT_DIR}/${name}_i.c" "${A_OUT_DIR}/${name}_p.c" PARENT_SCOPE)
    set(${A_TLB_VAR} "${tlb_output}" PARENT_SCOPE)
endfunction()
