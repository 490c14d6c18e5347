# Writes the three shell completion scripts of the built executable into DIR:
#   cmake -DCORVANE=path/to/corvane -DDIR=out -P completions.cmake
file(MAKE_DIRECTORY ${DIR})
foreach(pair "bash;corvane" "zsh;_corvane" "fish;corvane.fish")
  list(GET pair 0 shell)
  list(GET pair 1 name)
  execute_process(COMMAND ${CORVANE} completion ${shell} OUTPUT_FILE ${DIR}/${name}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "corvane completion ${shell} failed: ${status}")
  endif()
endforeach()
