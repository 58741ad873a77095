# Runs a program of the shared option table to print its manual page and its
# bash completion into files (a build step of tabulo_add_program):
#   cmake -DPROGRAM=<exe> -DMAN=<page> -DCOMPLETION=<script> -P ProgramDocs.cmake
foreach(kind IN ITEMS man-page bash-completion)
    if(kind STREQUAL "man-page")
        set(out ${MAN})
    else()
        set(out ${COMPLETION})
    endif()
    get_filename_component(dir ${out} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    execute_process(COMMAND ${PROGRAM} --generate-${kind}
        OUTPUT_FILE ${out}.new ERROR_VARIABLE err RESULT_VARIABLE rc)
    file(SIZE ${out}.new size)
    if(NOT rc EQUAL 0 OR size EQUAL 0)
        file(REMOVE ${out}.new)
        message(FATAL_ERROR "${PROGRAM} --generate-${kind} failed (${rc}): ${err}")
    endif()
    file(RENAME ${out}.new ${out})
endforeach()
