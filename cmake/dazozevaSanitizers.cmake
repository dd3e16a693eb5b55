# Sanitizer flags from DAZOZEVA_SANITIZE ("address;undefined" or "thread"). Reports abort the
# process (no recovery), so any finding fails the test that ran into it.
function(dazozeva_set_sanitizers target)
  if(NOT DAZOZEVA_SANITIZE)
    return()
  endif()
  if("thread" IN_LIST DAZOZEVA_SANITIZE AND "address" IN_LIST DAZOZEVA_SANITIZE)
    message(FATAL_ERROR "DAZOZEVA_SANITIZE: thread cannot be combined with address")
  endif()
  string(REPLACE ";" "," _list "${DAZOZEVA_SANITIZE}")
  target_compile_options(${target} PUBLIC -fsanitize=${_list} -fno-omit-frame-pointer
    -fno-sanitize-recover=all)
  target_link_options(${target} PUBLIC -fsanitize=${_list})
endfunction()
