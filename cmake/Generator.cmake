# m2_generate(<emitter> OUTPUTS <files relative to the output directory...>)
# Runs the package generator for one emitter at build time, into
# ${CMAKE_CURRENT_BINARY_DIR}/generated. Sets M2_GENERATED_DIR in the caller.
set(M2_PACKAGE_FILE ${PROJECT_SOURCE_DIR}/icd/m2Types.xml)
file(GLOB M2_GENERATOR_SOURCES CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/generator/*.py ${PROJECT_SOURCE_DIR}/generator/m2gen/*.py)

function(m2_generate emitter)
    cmake_parse_arguments(arg "" "" "OUTPUTS" ${ARGN})
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
    list(TRANSFORM arg_OUTPUTS PREPEND ${dir}/ OUTPUT_VARIABLE outputs)
    add_custom_command(
        OUTPUT ${outputs}
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/generator/generate.py
                --package ${M2_PACKAGE_FILE} --emit ${emitter} --out ${dir}
        # The generator leaves unchanged files alone; touch them so the rule
        # is satisfied and does not run again.
        COMMAND ${CMAKE_COMMAND} -E touch_nocreate ${outputs}
        DEPENDS ${M2_PACKAGE_FILE} ${M2_GENERATOR_SOURCES}
        COMMENT "Generating ${emitter} code from the package"
        VERBATIM)
    set(M2_GENERATED_DIR ${dir} PARENT_SCOPE)
endfunction()
