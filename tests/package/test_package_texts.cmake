# What resources/package_texts.cmake makes of a description and a changelog:
# the package's description, the metainfo's markup, the releases and the
# Debian changelog, byte for byte, and the mistakes it refuses.
#   cmake -DCASE=<case> -DSOURCE_DIR=<tree> -DWORK_DIR=<folder> -P test_package_texts.cmake
cmake_policy(VERSION 3.25)

set(case_dir ${WORK_DIR}/${CASE})
file(REMOVE_RECURSE ${case_dir})
file(MAKE_DIRECTORY ${case_dir})

# Runs package_texts.cmake on the two texts in a CMake of its own, so that a
# refusal is seen as its exit status and message; leaves the variables it
# set in ${case_dir}/out.cmake.
function(make_texts description changelog version result_var error_var)
  file(WRITE ${case_dir}/description.txt "${description}")
  file(WRITE ${case_dir}/CHANGELOG.md "${changelog}")
  file(WRITE ${case_dir}/run.cmake "cmake_policy(VERSION 3.25)
set(PROJECT_VERSION ${version})
set(NUVREL_MAINTAINER \"A Maintainer <a@example.org>\")
set(NUVREL_DESCRIPTION_FILE ${case_dir}/description.txt)
set(NUVREL_CHANGELOG_FILE ${case_dir}/CHANGELOG.md)
set(NUVREL_DEBIAN_CHANGELOG ${case_dir}/changelog)
include(${SOURCE_DIR}/resources/package_texts.cmake)
foreach(name SUMMARY SUMMARY_XML DEBIAN_DESCRIPTION DESCRIPTION_XML RELEASES_XML
    RELEASE_DATE RELEASE_EPOCH)
  file(WRITE ${case_dir}/\${name} \"\${NUVREL_\${name}}\")
endforeach()
")
  execute_process(COMMAND ${CMAKE_COMMAND} -P ${case_dir}/run.cmake
    RESULT_VARIABLE result ERROR_VARIABLE error OUTPUT_QUIET)
  set(${result_var} "${result}" PARENT_SCOPE)
  set(${error_var} "${error}" PARENT_SCOPE)
endfunction()

function(expect_file name expected)
  file(READ ${case_dir}/${name} actual)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${name} is\n[${actual}]\nnot\n[${expected}]")
  endif()
endfunction()

set(one_release "# Changelog\n\nIntroduction.\n\n## 2.0 (2026-12-17)\n\nFirst.\n")

if(CASE STREQUAL "description")
  # Characters CMake's lists and XML treat specially reach both outputs as
  # written; a list item goes on in its indented lines.
  make_texts("Rewrite text; [fast] & <safe>\n\nFirst paragraph; it has [brackets]\nand a second line.\n\n- An item & more,\n  going on\n- `code` item\n\nLast <b>.\n"
    "${one_release}" 2.0 result error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "refused: ${error}")
  endif()
  expect_file(SUMMARY "Rewrite text; [fast] & <safe>")
  expect_file(SUMMARY_XML "Rewrite text; [fast] &amp; &lt;safe&gt;")
  expect_file(DEBIAN_DESCRIPTION "First paragraph; it has [brackets]
and a second line.

 - An item & more,
   going on
 - code item

Last <b>.")
  expect_file(DESCRIPTION_XML "    <p>First paragraph; it has [brackets] and a second line.</p>
    <ul>
      <li>An item &amp; more, going on</li>
      <li>code item</li>
    </ul>
    <p>Last &lt;b&gt;.</p>")
elseif(CASE STREQUAL "releases")
  make_texts("Summary\n\nText.\n"
    "# Changelog\n\nIntroduction.\n\n## 1.1 (2026-12-18)\n\nSecond; better.\n\n- Fixed a [bug]\n  in two lines\n\n## 1.0 (2026-01-02)\n\n- First\n"
    1.1 result error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "refused: ${error}")
  endif()
  expect_file(RELEASE_DATE "2026-12-18")
  expect_file(RELEASE_EPOCH "1797552000")
  expect_file(RELEASES_XML "    <release version=\"1.1\" date=\"2026-12-18\">
      <description>
        <p>Second; better.</p>
        <ul>
          <li>Fixed a [bug] in two lines</li>
        </ul>
      </description>
    </release>
    <release version=\"1.0\" date=\"2026-01-02\">
      <description>
        <ul>
          <li>First</li>
        </ul>
      </description>
    </release>")
  expect_file(changelog "nuvrel (1.1) unstable; urgency=medium

  Second; better.

  * Fixed a [bug]
    in two lines

 -- A Maintainer <a@example.org>  Fri, 18 Dec 2026 00:00:00 +0000

nuvrel (1.0) unstable; urgency=medium

  * First

 -- A Maintainer <a@example.org>  Fri, 02 Jan 2026 00:00:00 +0000
")
elseif(CASE STREQUAL "refusals")
  # Each mistake stops the build with a message that names it.
  set(cases
    "Summary\n\nText.\n|${one_release}|2.1|the newest entry is for 2.0, not for this version, 2.1"
    "Summary\n\nText.\n|## 2.0 (17 December 2026)\n|2.0|not \"## 2.0 (17 December 2026)\""
    "Summary\nText.\n|${one_release}|2.0|the summary line, then a blank line"
    "Summary\n\nText.\n- item\n|${one_release}|2.0|a list must follow a blank line"
    "Summary\n\n  indented\n|${one_release}|2.0|an indented line outside a list")
  foreach(row IN LISTS cases)
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 description)
    list(GET row 1 changelog)
    list(GET row 2 version)
    list(GET row 3 expected)
    make_texts("${description}" "${changelog}" ${version} result error)
    string(REGEX REPLACE "[ \n]+" " " error "${error}")
    if(result EQUAL 0)
      message(FATAL_ERROR "accepted, though it should refuse: ${expected}")
    endif()
    string(FIND "${error}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the refusal does not say \"${expected}\":\n${error}")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "no case ${CASE}")
endif()
