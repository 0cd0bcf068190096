# Fails unless the Windows program PROGRAM imports only DLLs that come with
# Windows itself. Run with: cmake -DOBJDUMP=<mingw objdump> -DPROGRAM=<exe> -P
# A statically linked program imports no runtime DLL of the toolchain
# (libstdc++-6, libgcc_s_seh-1, libwinpthread-1) and no OpenSSL DLL.
foreach(var OBJDUMP PROGRAM)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM}
                OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed: ${status}")
endif()

string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
if(NOT lines)
  message(FATAL_ERROR "${PROGRAM}: no imported DLL found; not a Windows program?")
endif()

set(system_dlls advapi32 bcrypt crypt32 gdi32 kernel32 msvcrt ntdll ole32 shell32 user32 ws2_32)
set(imports "")
set(foreign "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^DLL Name: *" "" dll "${line}")
  string(STRIP "${dll}" dll)
  list(APPEND imports ${dll})
  string(TOLOWER "${dll}" name)
  string(REGEX REPLACE "\\.dll$" "" name "${name}")
  list(FIND system_dlls ${name} found)
  if(found EQUAL -1 AND NOT name MATCHES "^api-ms-win-")
    list(APPEND foreign ${dll})
  endif()
endforeach()

list(JOIN imports ", " imports_text)
message(STATUS "${PROGRAM} imports ${imports_text}")
if(foreign)
  list(JOIN foreign ", " foreign_text)
  message(FATAL_ERROR "${PROGRAM} imports DLLs that are not part of Windows: ${foreign_text}")
endif()
