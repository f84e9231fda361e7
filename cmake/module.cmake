# The conversion module: the engine, the encodings, the dense wide-character
# code and the module's own binding, linked into UCS-2LE%BIG5-HKSCS2008.so.
#
# Module code keeps its assertions in every build type, throws nothing, has no
# C++ run-time dependencies and exports only what the version script lists.

set(ICV_MODULE_FLAGS
    -fvisibility=hidden -fvisibility-inlines-hidden
    -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -UNDEBUG
    "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")

function(icv_module_objects target)
  add_library(${target} OBJECT ${ARGN})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${ICV_MODULE_FLAGS})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

icv_module_objects(icv_encodings
  encodings/UCS-2.cpp
  encodings/BIG5-HKSCS2008.cpp
  encodings/BIG5-HKSCS2008_tab.cpp
  zh_HK.BIG5HK/zh_HK.BIG5HK.cpp
  generic_iconv/iconv_common_impl.cpp
  "UCS-2LE%BIG5-HKSCS2008/UCS-2LE%BIG5-HKSCS2008.cpp"
  "UCS-2LE%BIG5-HKSCS2008/fast_run.cpp")

# The engine is built once per transliteration library path: the product's
# path, and the test paths that show each case of loading it.
function(icv_engine_objects target translit_path)
  icv_module_objects(${target} "${PROJECT_SOURCE_DIR}/generic_iconv/generic_iconv.cpp")
  target_compile_definitions(${target} PRIVATE "ICONV_TRANSLIT_PATH=\"${translit_path}\"")
endfunction()
icv_engine_objects(icv_engine "${ICONV_TRANSLIT_PATH}")

# A loadable module from the encodings and one build of the engine.
function(icv_add_module target engine output_dir)
  add_library(${target} SHARED $<TARGET_OBJECTS:icv_encodings> $<TARGET_OBJECTS:${engine}>)
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  target_link_options(${target} PRIVATE
    "-Wl,--version-script=${PROJECT_SOURCE_DIR}/UCS-2LE%BIG5-HKSCS2008/exports.map"
    -Wl,-z,defs -Wl,--as-needed)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "UCS-2LE%BIG5-HKSCS2008" PREFIX "" SUFFIX ".so"
    LINKER_LANGUAGE C
    LINK_DEPENDS "${PROJECT_SOURCE_DIR}/UCS-2LE%BIG5-HKSCS2008/exports.map"
    LIBRARY_OUTPUT_DIRECTORY "${output_dir}")
endfunction()

icv_add_module(icv_module icv_engine "${PROJECT_BINARY_DIR}/modules")

# The same code linked statically into tests and fuzzers, so that they reach
# its internal pieces as well as its exported ones.
add_library(icv_core STATIC $<TARGET_OBJECTS:icv_encodings> $<TARGET_OBJECTS:icv_engine>)
target_include_directories(icv_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(icv_core PUBLIC ${CMAKE_DL_LIBS})
install(TARGETS icv_module LIBRARY DESTINATION "${ICV_MODULE_DIR}")
