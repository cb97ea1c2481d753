# Included by bindings/python/CMakeLists.txt in a cross build for Windows
# with QUILLMERE_WINDOWS_PYTHON: the package's Windows wheel and the checks
# of the module and the wheel. No Windows interpreter runs here, so the
# module is loaded beside a stub python3.dll.
set(windows_python_dir ${QUILLMERE_WINDOWS_PYTHON})
find_program(QUILLMERE_HOST_PYTHON NAMES python3 REQUIRED)

# The wheel (in dist/ of the build tree) holds what a pip install on Windows
# would: the module, its stub from the build host's generator, py.typed and
# the native programs in the folder native_target() names.
file(STRINGS ${PROJECT_SOURCE_DIR}/pyproject.toml version_line REGEX "^version = ")
string(REGEX REPLACE "^version = \"([^\"]+)\".*" "\\1" package_version "${version_line}")
set(windows_wheel ${PROJECT_BINARY_DIR}/dist/quillmere-${package_version}-cp311-abi3-win_amd64.whl)
set(wheel_files
    quillmere/__init__.py=${CMAKE_CURRENT_SOURCE_DIR}/quillmere/__init__.py
    quillmere/py.typed=${CMAKE_CURRENT_SOURCE_DIR}/quillmere/py.typed
    quillmere/_quillmere.pyi=${host_stub}
    quillmere/_quillmere.pyd=$<TARGET_FILE:quillmere_python>)
get_property(programs GLOBAL PROPERTY QUILLMERE_PROGRAMS)
foreach(program IN LISTS programs)
  list(APPEND wheel_files
       quillmere/native/windows-x86_64/$<TARGET_FILE_NAME:${program}>=$<TARGET_FILE:${program}>)
endforeach()
add_custom_command(
  OUTPUT ${windows_wheel}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/dist
  COMMAND ${QUILLMERE_HOST_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/windows/make_wheel.py
          ${PROJECT_SOURCE_DIR}/pyproject.toml ${windows_wheel} ${wheel_files}
  DEPENDS windows/make_wheel.py ${PROJECT_SOURCE_DIR}/pyproject.toml quillmere/__init__.py
          quillmere/py.typed ${host_stub} quillmere_python ${programs}
  COMMENT "Writing the Windows wheel"
  VERBATIM)
add_custom_target(quillmere_windows_wheel ALL DEPENDS ${windows_wheel})
# Checked for test seams with the programs (quillmere_check_no_seams).
set_property(GLOBAL PROPERTY QUILLMERE_WINDOWS_WHEEL ${windows_wheel})

if(QUILLMERE_BUILD_TESTS)
  # The stub python3.dll: every export of the import library's own list,
  # each function doing nothing but PyModuleDef_Init, which hands its
  # definition back as the interpreter's does before it makes the module.
  file(STRINGS ${windows_python_dir}/python3.def exports REGEX "^    ")
  set(stub_source "// Made from python3.def by bindings/python/windows/module.cmake.\n")
  foreach(export IN LISTS exports)
    string(STRIP "${export}" export)
    if(export MATCHES "^([A-Za-z0-9_]+) DATA$")
      string(APPEND stub_source "char ${CMAKE_MATCH_1}[64];\n")
    elseif(export STREQUAL "PyModuleDef_Init")
      string(APPEND stub_source "void* PyModuleDef_Init(void* definition) { return definition; }\n")
    else()
      string(APPEND stub_source "void ${export}(void) {}\n")
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/python3_stub.c CONTENT "${stub_source}")
  add_library(quillmere_python3_stub SHARED ${CMAKE_CURRENT_BINARY_DIR}/python3_stub.c
              ${windows_python_dir}/python3.def)
  set_target_properties(quillmere_python3_stub PROPERTIES PREFIX "" OUTPUT_NAME python3)
  # GCC's built-in declarations of a few of these names differ.
  target_compile_options(quillmere_python3_stub PRIVATE -fno-builtin -w)

  # Linked to the module itself, so that the loader maps it and its import
  # of python3.dll (the stub, beside it) when the program starts.
  quillmere_cc_test(NAME python_windows_module_test SRCS windows/load_test.cpp
                    DEPS $<TARGET_FILE:quillmere_python>)
  add_dependencies(quillmere_python_windows_module_test quillmere_python quillmere_python3_stub)
  target_include_directories(quillmere_python_windows_module_test SYSTEM PRIVATE
                             ${windows_python_dir}/include)
  target_compile_definitions(quillmere_python_windows_module_test PRIVATE
                             Py_LIMITED_API=0x030B0000)

  # The image's tables, read by the build host's objdump.
  add_test(NAME quillmere_python_windows_module_image
           COMMAND ${QUILLMERE_HOST_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_module.py
                   ${CMAKE_OBJDUMP} ${windows_python_dir}/stable_abi.toml
                   $<TARGET_FILE:quillmere_python>)
  add_test(NAME quillmere_python_windows_wheel
           COMMAND ${QUILLMERE_HOST_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_wheel.py
                   ${windows_wheel} ${wheel_files})
endif()
