# Resources compiled into the project's executables.
#
#   ab_embed_resources(<target> <NAME> <file> [<NAME> <file> ...])
#
# Windows: the files become RCDATA resources of the executable, found with
# FindResourceA(NULL, "<NAME>", RT_RCDATA).
# POSIX: the files' bytes are compiled into the executable and listed by
# ab_embedded_resources() (platform/posix/EmbeddedResources.h), which the
# platform layer searches by the same names.
#
# A target may call this more than once; all calls end in one generated source
# per target. The source is generated at build time and depends on the files,
# so a changed file is embedded again by the next build. Relative file names
# are taken from the current source directory.

get_filename_component(AB_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(AB_EMBED_SCRIPT "${AB_ROOT}/cmake/embed_resources.py")

function(ab_embed_resources target)
    list(LENGTH ARGN n)
    math(EXPR odd "${n} % 2")
    if(odd)
        message(FATAL_ERROR "ab_embed_resources(${target} ...): expects NAME FILE pairs")
    endif()

    set(pairs "")
    set(files "")
    while(ARGN)
        list(POP_FRONT ARGN name file)
        cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
        list(APPEND pairs "${name}" "${file}")
        list(APPEND files "${file}")
    endwhile()
    set_property(TARGET ${target} APPEND PROPERTY AB_RESOURCE_PAIRS ${pairs})
    set_property(TARGET ${target} APPEND PROPERTY AB_RESOURCE_FILES ${files})

    get_property(generated TARGET ${target} PROPERTY AB_RESOURCE_SOURCE)
    if(generated)
        return()
    endif()

    if(WIN32)
        set(mode --rc)
        set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.rc")
    else()
        set(mode --cpp)
        set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp")
    endif()
    add_custom_command(
        OUTPUT "${out}"
        COMMAND Python3::Interpreter "${AB_EMBED_SCRIPT}" ${mode} "${out}"
                "$<TARGET_PROPERTY:${target},AB_RESOURCE_PAIRS>"
        DEPENDS "${AB_EMBED_SCRIPT}" "$<TARGET_PROPERTY:${target},AB_RESOURCE_FILES>"
        COMMENT "Embedding resources of ${target}"
        COMMAND_EXPAND_LISTS
        VERBATIM)
    target_sources(${target} PRIVATE "${out}")
    if(NOT WIN32)
        target_include_directories(${target} PRIVATE "${AB_ROOT}")
    endif()
    set_property(TARGET ${target} PROPERTY AB_RESOURCE_SOURCE "${out}")
endfunction()
