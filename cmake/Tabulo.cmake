# Helpers that give every library of the project the same shape:
#   tabulo_add_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
#   tabulo_add_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
#   tabulo_add_program(<name> SOURCES ... [DEPS ...])
include(GenerateExportHeader)
include(CMakePackageConfigHelpers)
find_package(PkgConfig REQUIRED)

function(tabulo_apply_warnings_and_sanitizers)
    add_compile_options(-Wall -Wextra)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        # GCC 12 warns falsely on "literal" + std::string at -O2 (GCC bug 105651).
        add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
    endif()
    if(TABULO_SANITIZE)
        list(JOIN TABULO_SANITIZE "," san)
        add_compile_options(-fsanitize=${san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
        add_link_options(-fsanitize=${san})
    endif()
endfunction()

# A shared library tabulo::<name>: public headers in <name>/include/<name>/,
# an export macro <NAME>_EXPORT in <<name>/<name>_export.h>, install rules and a
# pkg-config file tabulo-<name>.pc. INSTALL_HEADERS, when given, names the
# headers (relative to include/<name>/) that a host gets; the others stay
# private to the tree. STATIC makes a private helper that is never installed.
function(tabulo_add_library name)
    cmake_parse_arguments(ARG "STATIC" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS;PKG_REQUIRES;INSTALL_HEADERS" ${ARGN})
    if(ARG_STATIC)
        add_library(${name} STATIC ${ARG_SOURCES})
    else()
        add_library(${name} SHARED ${ARG_SOURCES})
        # Installed, a library finds its sibling libraries in its own folder
        # (a run path is not inherited by a host's indirect dependencies).
        set_target_properties(${name} PROPERTIES
            VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
            OUTPUT_NAME tabulo-${name}
            INSTALL_RPATH "$ORIGIN")
    endif()
    add_library(tabulo::${name} ALIAS ${name})
    string(TOUPPER ${name} upper)
    generate_export_header(${name}
        BASE_NAME ${upper}
        EXPORT_FILE_NAME ${CMAKE_BINARY_DIR}/include/${name}/${name}_export.h)
    target_include_directories(${name}
        PUBLIC
            $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
            $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/include>
            $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS})
    foreach(dep IN LISTS ARG_PRIVATE_DEPS)
        set(dep_type "")
        if(TARGET ${dep})
            get_target_property(dep_type ${dep} TYPE)
        endif()
        if(dep MATCHES "^tabulo::" OR dep_type STREQUAL "SHARED_LIBRARY")
            # Another shared library of ours: the installed package records it.
            target_link_libraries(${name} PRIVATE ${dep})
        else()
            # Static helpers (the media home) are linked in and never needed by a host.
            target_link_libraries(${name} PRIVATE $<BUILD_INTERFACE:${dep}>)
        endif()
    endforeach()
    if(ARG_STATIC)
        return()
    endif()
    set_property(GLOBAL PROPERTY TABULO_HAS_EXPORTS TRUE)
    install(TARGETS ${name} EXPORT tabulo-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    if(ARG_INSTALL_HEADERS)
        list(TRANSFORM ARG_INSTALL_HEADERS PREPEND include/${name}/)
        install(FILES ${ARG_INSTALL_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${name})
    else()
        install(DIRECTORY include/${name} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    endif()
    install(FILES ${CMAKE_BINARY_DIR}/include/${name}/${name}_export.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${name})
    set(PC_NAME ${name})
    # The .pc file finds its prefix relative to itself, so an installed tree can be moved.
    file(RELATIVE_PATH PC_PREFIX_REL "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
    set(PC_REQUIRES "")
    foreach(dep IN LISTS ARG_PUBLIC_DEPS)
        if(dep MATCHES "^tabulo::(.*)$")
            string(APPEND PC_REQUIRES " tabulo-${CMAKE_MATCH_1}")
        endif()
    endforeach()
    set(PC_REQUIRES "${PC_REQUIRES} ${ARG_PKG_REQUIRES}")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/tabulo-lib.pc.in
        ${CMAKE_BINARY_DIR}/pkgconfig/tabulo-${name}.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/tabulo-${name}.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# A GoogleTest program registered with ctest, one ctest entry per test case.
function(tabulo_add_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
    if(NOT BUILD_TESTING)
        return()
    endif()
    find_package(GTest REQUIRED)
    include(GoogleTest)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    set(props TIMEOUT ${ARG_TIMEOUT})
    if(ARG_LABELS)
        list(APPEND props LABELS "${ARG_LABELS}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
    if(ARG_ENVIRONMENT)
        # gtest_discover_tests passes its properties through several rounds of
        # list splitting, which keep only the first entry of a list such as
        # ENVIRONMENT. The environment is set by a file of our own instead,
        # read by ctest after the discovered tests (which it names in
        # <name>_TESTS).
        set(env_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
        file(GENERATE OUTPUT ${env_file} CONTENT
            "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${ARG_ENVIRONMENT}]==])\nendif()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_file})
    endif()
endfunction()

# A program of apps/ or a library's helper program, installed to bin/.
# OUTPUT_NAME: the program's name when it differs from the target's (a
# program named like a library).
function(tabulo_add_program name)
    cmake_parse_arguments(ARG "NO_INSTALL" "OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    if(ARG_OUTPUT_NAME)
        set_target_properties(${name} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
    endif()
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    # Installed, a program finds the libraries in ../lib relative to itself,
    # so the whole prefix can move.
    file(RELATIVE_PATH lib_from_bin "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
    set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN/${lib_from_bin}")
    if(NOT ARG_NO_INSTALL)
        install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
        if(app_options IN_LIST ARG_DEPS)
            tabulo_program_docs(${name})
        endif()
    endif()
endfunction()

# The manual page and the bash completion of a program of the shared option
# table, printed by the built program itself from its table and installed
# under share/man/man1 and share/bash-completion/completions. The build tree
# holds them under share/ as well; the tests in tests/programs check every
# program listed in the global property TABULO_PROGRAMS. NO_INSTALL: made in
# the build tree only, and not listed.
function(tabulo_program_docs name)
    cmake_parse_arguments(ARG "NO_INSTALL" "" "" ${ARGN})
    get_target_property(program ${name} OUTPUT_NAME)
    if(NOT program)
        set(program ${name})
    endif()
    set(man ${CMAKE_BINARY_DIR}/share/man/man1/${program}.1)
    set(completion ${CMAKE_BINARY_DIR}/share/bash-completion/completions/${program})
    set(script ${PROJECT_SOURCE_DIR}/cmake/ProgramDocs.cmake)
    add_custom_command(OUTPUT ${man} ${completion}
        COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${name}> -DMAN=${man}
                -DCOMPLETION=${completion} -P ${script}
        DEPENDS ${name} ${script}
        COMMENT "Manual page and bash completion of ${name}"
        VERBATIM)
    add_custom_target(${name}-docs ALL DEPENDS ${man} ${completion})
    if(ARG_NO_INSTALL)
        return()
    endif()
    install(FILES ${man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${completion} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
    set_property(GLOBAL APPEND PROPERTY TABULO_PROGRAMS ${name})
    set_property(GLOBAL APPEND PROPERTY TABULO_PROGRAM_NAMES ${program})
endfunction()

function(tabulo_install_package)
    get_property(has_exports GLOBAL PROPERTY TABULO_HAS_EXPORTS)
    if(NOT has_exports)
        return()
    endif()
    set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tabulo)
    install(EXPORT tabulo-targets NAMESPACE tabulo:: DESTINATION ${cmake_dir})
    configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tabuloConfig.cmake.in
        ${CMAKE_BINARY_DIR}/tabuloConfig.cmake INSTALL_DESTINATION ${cmake_dir})
    write_basic_package_version_file(${CMAKE_BINARY_DIR}/tabuloConfigVersion.cmake
        COMPATIBILITY SameMajorVersion)
    install(FILES ${CMAKE_BINARY_DIR}/tabuloConfig.cmake ${CMAKE_BINARY_DIR}/tabuloConfigVersion.cmake
        DESTINATION ${cmake_dir})
endfunction()
