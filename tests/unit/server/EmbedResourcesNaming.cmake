# Checks the resource-name rule of cmake/QvtEmbedResources.cmake on the names
# that the served-file classes and the dispatcher look up, and that two files
# with one name, or a name that is no identifier, stop the build.
# The generated tables, with and without entries, must compile warning-free.
# Run: cmake -DQVT_SCRIPT=<QvtEmbedResources.cmake> -DQVT_WORK=<scratch dir>
#      -DQVT_CXX=<C++ compiler> -DQVT_INCLUDE=<Source dir> -P EmbedResourcesNaming.cmake
cmake_minimum_required(VERSION 3.25)

function(expect_embed dir expect_success)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DQVT_RESOURCE_DIR=${dir}" "-DQVT_RESOURCE_OUTPUT=${dir}.cpp"
            -P "${QVT_SCRIPT}"
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
  if(expect_success AND NOT result EQUAL 0)
    message(FATAL_ERROR "embedding ${dir} failed: ${errors}")
  elseif(expect_success)
    execute_process(
      COMMAND "${QVT_CXX}" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Wconversion
              -Wsign-conversion -Wshadow -Werror "-I${QVT_INCLUDE}" "${dir}.cpp"
      RESULT_VARIABLE result ERROR_VARIABLE errors)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "the table of ${dir} does not compile: ${errors}")
    endif()
  elseif(NOT expect_success AND result EQUAL 0)
    message(FATAL_ERROR "embedding ${dir} should have failed")
  endif()
endfunction()

file(REMOVE_RECURSE "${QVT_WORK}")

# file -> the name it must get
set(cases
  "Teslowen.js=QVT_JS_TESLOWEN"
  "TeslowenEventSource.js=QVT_JS_TESLOWENEVENTSOURCE"
  "Teslowen.html=QVT_HTML_TESLOWEN"
  "sub/qvt.files.js=QVT_JS_QVT_FILES"
  "qvt.apprtc.css=QVT_CSS_QVT_APPRTC"
  "OAuth2_Authorization.HTML=QVT_HTML_OAUTH2_AUTHORIZATION"
  "WebSocketMain.swf=QVT_WEBSOCKETMAIN_SWF"
  "LICENSE=QVT_LICENSE"
  "empty.txt=QVT_EMPTY_TXT")
foreach(case IN LISTS cases)
  string(REPLACE "=" ";" parts "${case}")
  list(GET parts 0 file)
  file(WRITE "${QVT_WORK}/good/${file}" "content of ${file}")
endforeach()
file(WRITE "${QVT_WORK}/good/empty.txt" "")
file(WRITE "${QVT_WORK}/good/.gitkeep" "")
expect_embed("${QVT_WORK}/good" TRUE)
file(READ "${QVT_WORK}/good.cpp" generated)
foreach(case IN LISTS cases)
  string(REPLACE "=" ";" parts "${case}")
  list(GET parts 1 name)
  string(FIND "${generated}" "{\"${name}\", " found)
  if(found EQUAL -1)
    message(FATAL_ERROR "no resource ${name} in the generated table")
  endif()
endforeach()
string(FIND "${generated}" "GITKEEP" found)
if(NOT found EQUAL -1)
  message(FATAL_ERROR "a hidden file was embedded")
endif()
if(NOT generated MATCHES "{\"QVT_EMPTY_TXT\", Resource[0-9]+, 0},")
  message(FATAL_ERROR "the empty file does not have size 0")
endif()

file(WRITE "${QVT_WORK}/clash/a.b.js" "1")
file(WRITE "${QVT_WORK}/clash/a_b.js" "2")
expect_embed("${QVT_WORK}/clash" FALSE)

file(WRITE "${QVT_WORK}/badname/two words.js" "1")
expect_embed("${QVT_WORK}/badname" FALSE)

file(MAKE_DIRECTORY "${QVT_WORK}/none")
expect_embed("${QVT_WORK}/none" TRUE)

file(REMOVE_RECURSE "${QVT_WORK}")
