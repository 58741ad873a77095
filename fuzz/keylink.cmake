# fuzz_keylink_packets: the keypad receiver's packet assembly and protocol on
# scripted USB reads, linked with keylink's own objects (the transceiver is
# not exported). Built like the other targets of this folder.
if(NOT TARGET keylink_objects)
    return()
endif()

set(TABULO_FUZZ_SECONDS 5 CACHE STRING "Seconds each fuzz target runs inside ctest")
set(target fuzz_keylink_packets)
if(TABULO_BUILD_FUZZ)
    add_executable(${target} ${target}.cc)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
else()
    add_executable(${target} ${target}.cc driver.cc)
    add_test(NAME ${target}_brief
        COMMAND ${target} -max_total_time=${TABULO_FUZZ_SECONDS}
                ${CMAKE_CURRENT_SOURCE_DIR}/seeds/${target})
    set_tests_properties(${target}_brief PROPERTIES TIMEOUT 120 LABELS fuzz)
endif()
target_link_libraries(${target} PRIVATE keylink_objects)
set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
