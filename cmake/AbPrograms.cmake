# Programs and test programs of the project.
#
#   ab_add_program(<name> SOURCES <src>... [GUI] [NO_STRING_TABLES] [ENGINE <library>]
#                  [RESOURCES <NAME> <file> ...])
#       An executable in <build>/bin linked with abengine (or the ENGINE given, such as
#       the launcher's abengine_small) that carries the two
#       message tables AB_STRINGS_ENGLISH and ABSRMGR_STRINGS (unless
#       NO_STRING_TABLES: for a program whose own .rc file holds them) and any
#       further RESOURCES. GUI makes a Windows GUI program (no console).
#
#   ab_add_test_program(<name> SOURCES <src>... [RESOURCES ...] [LABELS <label>...]
#                       [CPU_LEVELS | CPU_LEVELS_UNSANITIZED] [SCARCE])
#       The same, linked with GoogleTest (gtest_main and gmock), with the test
#       path definitions of tests/support/TestPaths.h, and every test case
#       registered with CTest, with the LABELS given. The cases need the
#       make_testdata fixture. Runs of the whole program under other conditions,
#       each one CTest test with a label of its own (not the LABELS):
#         CPU_LEVELS  <name>.cpu_level_0 and _1: capped at the portable code and at
#                     128-bit carry-less multiplication (AB_CPU_LEVEL), for the code
#                     that picks a version for the processor; label cpu-levels
#         CPU_LEVELS_UNSANITIZED  the same, but not in the sanitizer builds: for large
#                     programs whose cases reach the processor-picked code only through
#                     the engine, where a sanitized whole run at each level would cost
#                     minutes of the test command for code the unsanitized runs and the
#                     sanitized codec tests already cover
#         SCARCE      natively, without sanitizers: <name>.without_threads (no thread
#                     can be started: tests/support/NoThreads.c preloaded) and
#                     <name>.low_memory (an address space of 80 MB); label scarce
#       These runs share the program's scratch folders with its cases, so they run
#       alone (RUN_SERIAL).
#
# The string tables are built from resources/*.txt by resources/mkstrtable.py
# (target ab_string_tables); their paths are in AB_STRINGS_ENGLISH_BIN and
# ABSRMGR_STRINGS_BIN for programs that write their own resource script.

include(GoogleTest)

function(ab_add_program name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "GUI;NO_STRING_TABLES" "ENGINE" "SOURCES;RESOURCES")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "ab_add_program(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    add_executable(${name} ${arg_SOURCES})
    if(NOT arg_ENGINE)
        set(arg_ENGINE abengine)
    endif()
    target_link_libraries(${name} PRIVATE ${arg_ENGINE})
    target_compile_options(${name} PRIVATE ${AB_WARNINGS})
    if(arg_GUI AND WIN32)
        set_target_properties(${name} PROPERTIES WIN32_EXECUTABLE TRUE)
    endif()

    # Always generate the resource source, also with nothing in it: the POSIX
    # platform layer needs ab_embedded_resources() in every program.
    ab_embed_resources(${name})
    if(NOT arg_NO_STRING_TABLES)
        ab_embed_resources(${name}
            AB_STRINGS_ENGLISH "${AB_STRINGS_ENGLISH_BIN}"
            ABSRMGR_STRINGS "${ABSRMGR_STRINGS_BIN}")
    endif()
    if(arg_RESOURCES)
        ab_embed_resources(${name} ${arg_RESOURCES})
    endif()
    add_dependencies(${name} ab_string_tables)
endfunction()

function(ab_add_test_program name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "CPU_LEVELS;CPU_LEVELS_UNSANITIZED;SCARCE" "" "SOURCES;RESOURCES;LABELS")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "ab_add_test_program(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    ab_add_program(${name} SOURCES ${arg_SOURCES} RESOURCES ${arg_RESOURCES})
    target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name} PRIVATE
        AB_FIXTURES_DIR="${AB_FIXTURES_DIR}"
        AB_TESTDATA_DIR="${AB_TESTDATA_DIR}"
        AB_SCRATCH_ROOT="${AB_SCRATCH_ROOT}/${name}")

    # A fixture without a setup test is ignored by CTest, so this holds also
    # while tests/integration/make_testdata.sh does not exist.
    set(properties TIMEOUT 600 FIXTURES_REQUIRED ab_testdata)
    if(arg_LABELS)
        list(APPEND properties LABELS "${arg_LABELS}")
    endif()
    # One CTest test per test case, listed when CTest runs (PRE_TEST), so a
    # build never has to start the program, which on Windows means Wine.
    # Starting a Windows program under a running wineserver costs about 0.2 s,
    # so one process per case stays cheap and a crash takes down one case only.
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 120
        WORKING_DIRECTORY "${AB_SCRATCH_ROOT}"
        PROPERTIES ${properties})

    set(whole_runs)
    if(arg_CPU_LEVELS OR (arg_CPU_LEVELS_UNSANITIZED AND NOT AB_SANITIZE))
        foreach(level 0 1)
            add_test(NAME ${name}.cpu_level_${level} COMMAND ${name} WORKING_DIRECTORY "${AB_SCRATCH_ROOT}")
            set_tests_properties(${name}.cpu_level_${level} PROPERTIES
                ENVIRONMENT "AB_CPU_LEVEL=${level}" LABELS cpu-levels)
            list(APPEND whole_runs ${name}.cpu_level_${level})
        endforeach()
    endif()
    if(arg_SCARCE AND NOT WIN32 AND NOT AB_SANITIZE)
        if(NOT TARGET ab_no_threads)
            add_library(ab_no_threads SHARED "${CMAKE_SOURCE_DIR}/tests/support/NoThreads.c")
        endif()
        add_test(NAME ${name}.without_threads COMMAND ${name} WORKING_DIRECTORY "${AB_SCRATCH_ROOT}")
        set_tests_properties(${name}.without_threads PROPERTIES
            ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:ab_no_threads>" LABELS scarce)
        add_test(NAME ${name}.low_memory
            COMMAND sh -c "ulimit -v 80000 && exec \"$0\"" "$<TARGET_FILE:${name}>"
            WORKING_DIRECTORY "${AB_SCRATCH_ROOT}")
        set_tests_properties(${name}.low_memory PROPERTIES LABELS scarce)
        list(APPEND whole_runs ${name}.without_threads ${name}.low_memory)
    endif()
    if(whole_runs)
        set_tests_properties(${whole_runs} PROPERTIES TIMEOUT 900 FIXTURES_REQUIRED ab_testdata RUN_SERIAL TRUE)
    endif()
endfunction()
