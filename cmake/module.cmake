# The conversion modules: the engine, the encodings, the dense wide-character
# code and the entry points, shared by every module, and each module's own
# binding unit, linked into FROM%TO.so.
#
# Module code keeps its assertions in every build type, throws nothing, has no
# C++ run-time dependencies and exports only what its version script lists.

set(ICV_MODULE_FLAGS
    -fvisibility=hidden -fvisibility-inlines-hidden
    -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -ffunction-sections -fdata-sections
    -UNDEBUG
    "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
# Functions and loops start a 64-byte line (loops where that takes at most 15
# bytes of padding): without, a change to one path moved another path's loop
# across a line and its speed by up to 13% on one processor.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND ICV_MODULE_FLAGS -falign-functions=64 -falign-loops=64:16)
endif()

function(icv_module_objects target)
  add_library(${target} OBJECT ${ARGN})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${ICV_MODULE_FLAGS})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

icv_module_objects(icv_encodings
  encodings/ucs_common.cpp
  encodings/UCS-2.cpp
  encodings/UTF-8.cpp
  encodings/UTF-16.cpp
  encodings/BIG5-HKSCS2008.cpp
  encodings/BIG5-HKSCS2008_tab.cpp
  encodings/BIG5-HKSCS2008_dec_tab.cpp
  encodings/BIG5-HKSCS2008_pua_tab.cpp
  encodings/BIG5-WHATWG.cpp
  encodings/BIG5-WHATWG_tab.cpp
  encodings/unicode_comp_hk.cpp
  encodings/lane_pack.cpp
  zh_HK.BIG5HK/zh_HK.BIG5HK.cpp
  encodings/run_pairs.cpp)
# The entry points, which every module has and the Python extension has not.
icv_module_objects(icv_entry_points generic_iconv/iconv_common_impl.cpp)

# The engine is built once per transliteration library path: the product's
# path, and the test paths that show each case of loading it.
function(icv_engine_objects target translit_path)
  icv_module_objects(${target} "${PROJECT_SOURCE_DIR}/generic_iconv/generic_iconv.cpp")
  target_compile_definitions(${target} PRIVATE "ICONV_TRANSLIT_PATH=\"${translit_path}\"")
endfunction()
icv_engine_objects(icv_engine "${ICONV_TRANSLIT_PATH}")

# Every module: its pair of encodings (the folder of its binding unit and its
# file name) and what it exports besides what every module exports: the
# descriptors it binds and the table that decodes its Big5-HKSCS (the
# placeholder for the modules into Big5-HKSCS, which never decode it).  Each
# gets an object library icv_binding_<id> and a module target
# icv_module_<id>, id being the pair with "%" and "-" made "_".
set(ICV_INTO_BIG5 "big5hk2008_desc,big5hk2008_unicode_tab")
# The modules from UTF-8 and UTF-16 bind the descriptor that also writes the
# placeholder characters, and export it beside the one they always exported.
set(ICV_INTO_BIG5_FROM_UNICODE "big5hk2008_desc,big5hk2008_unicode_forms_desc,big5hk2008_unicode_tab")
set(ICV_OUT_OF_BIG5 "big5hk2008_full_desc,big5hk2008_unicode_full_tab")
set(ICV_MODULES
  "UCS-2LE%BIG5-HKSCS2008=ucs2le_desc,${ICV_INTO_BIG5}"
  "UTF-8%BIG5-HKSCS2008=utf8_desc,${ICV_INTO_BIG5_FROM_UNICODE}"
  "UTF-16LE%BIG5-HKSCS2008=utf16le_desc,${ICV_INTO_BIG5_FROM_UNICODE}"
  "UTF-16BE%BIG5-HKSCS2008=utf16be_desc,${ICV_INTO_BIG5_FROM_UNICODE}"
  "UTF-16%BIG5-HKSCS2008=utf16_desc,${ICV_INTO_BIG5_FROM_UNICODE}"
  "BIG5-HKSCS2008%UTF-8=utf8_desc,${ICV_OUT_OF_BIG5}"
  "BIG5-HKSCS2008%UTF-16LE=utf16le_desc,${ICV_OUT_OF_BIG5}"
  "BIG5-HKSCS2008%UTF-16BE=utf16be_desc,${ICV_OUT_OF_BIG5}"
  "BIG5-HKSCS2008%UTF-16=utf16_desc,${ICV_OUT_OF_BIG5}"
  "BIG5-HKSCS2008%UCS-2LE=ucs2le_desc,${ICV_OUT_OF_BIG5}"
  # Big5 as the WHATWG Encoding Standard has it.
  "UTF-8%BIG5-WHATWG=utf8_desc,big5web_desc"
  "UTF-16LE%BIG5-WHATWG=utf16le_desc,big5web_desc"
  "UTF-16BE%BIG5-WHATWG=utf16be_desc,big5web_desc"
  "BIG5-WHATWG%UTF-8=utf8_fffd_desc,big5web_desc"
  "BIG5-WHATWG%UTF-16LE=utf16le_fffd_desc,big5web_desc"
  "BIG5-WHATWG%UTF-16BE=utf16be_fffd_desc,big5web_desc")

function(icv_module_id pair out)
  string(REGEX REPLACE "[%-]" "_" id "${pair}")
  set(${out} "${id}" PARENT_SCOPE)
endfunction()

# A loadable module <pair>.so from the shared objects, a build of the engine
# and the pair's binding.
function(icv_add_module target pair engine output_dir)
  icv_module_id("${pair}" id)
  add_library(${target} SHARED $<TARGET_OBJECTS:icv_encodings> $<TARGET_OBJECTS:icv_entry_points>
                               $<TARGET_OBJECTS:${engine}> $<TARGET_OBJECTS:icv_binding_${id}>)
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  set(map "${PROJECT_BINARY_DIR}/exports/${id}.map")
  # Sections that nothing exported reaches are dropped: a module into
  # Big5-HKSCS carries no decode table, and the other way round.
  target_link_options(${target} PRIVATE "-Wl,--version-script=${map}" -Wl,-z,defs -Wl,--as-needed
                      -Wl,--gc-sections)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${pair}" PREFIX "" SUFFIX ".so"
    LINKER_LANGUAGE C
    LINK_DEPENDS "${map}"
    LIBRARY_OUTPUT_DIRECTORY "${output_dir}")
endfunction()

set(ICV_MODULE_TARGETS "")
foreach(entry ${ICV_MODULES})
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} ICV_PAIR)
  math(EXPR eq "${eq} + 1")
  string(SUBSTRING "${entry}" ${eq} -1 names)
  icv_module_id("${ICV_PAIR}" id)
  string(REPLACE "," ";\n    " ICV_OWN_EXPORTS "${names};")
  configure_file(cmake/module_exports.map.in "${PROJECT_BINARY_DIR}/exports/${id}.map" @ONLY)
  icv_module_objects(icv_binding_${id} "${ICV_PAIR}/${ICV_PAIR}.cpp")
  icv_add_module(icv_module_${id} "${ICV_PAIR}" icv_engine "${PROJECT_BINARY_DIR}/modules")
  install(TARGETS icv_module_${id} LIBRARY DESTINATION "${ICV_MODULE_DIR}")
  list(APPEND ICV_MODULE_TARGETS icv_module_${id})
endforeach()
# Every module, for what needs all of them built.
add_custom_target(icv_modules DEPENDS ${ICV_MODULE_TARGETS})
set(ICV_MODULE_DIR_BUILD "${PROJECT_BINARY_DIR}/modules")

# The same code linked statically into tests and fuzzers, so that they reach
# its internal pieces as well as its exported ones; its _icv_open is that of
# UCS-2LE%BIG5-HKSCS2008.
add_library(icv_core STATIC $<TARGET_OBJECTS:icv_encodings> $<TARGET_OBJECTS:icv_entry_points>
                            $<TARGET_OBJECTS:icv_engine>
                            $<TARGET_OBJECTS:icv_binding_UCS_2LE_BIG5_HKSCS2008>)
target_include_directories(icv_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(icv_core PUBLIC ${CMAKE_DL_LIBS})
