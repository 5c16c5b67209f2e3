# What the package and the AppStream metainfo say about Nuvrel, made from two
# texts kept in the tree, so that they cannot drift apart:
#   resources/description.txt  the summary (first line), then the long
#                              description: paragraphs and "- " lists
#   CHANGELOG.md               one "## <version> (<YYYY-MM-DD>)" entry per
#                              release, newest first, in the same form
# (NUVREL_DESCRIPTION_FILE, NUVREL_CHANGELOG_FILE and NUVREL_DEBIAN_CHANGELOG
# name other files, for tests.)
# Sets, in the including scope:
#   NUVREL_SUMMARY               the one-line summary
#   NUVREL_SUMMARY_XML           the same, as XML text
#   NUVREL_DEBIAN_DESCRIPTION    the long description for CPack's DEB generator
#   NUVREL_DESCRIPTION_XML       the long description as AppStream markup
#   NUVREL_RELEASES_XML          the <release> elements, newest first
#   NUVREL_RELEASE_DATE          the newest release's date (YYYY-MM-DD)
#   NUVREL_RELEASE_EPOCH         the same date in seconds since 1970, UTC
# and writes ${CMAKE_BINARY_DIR}/changelog, the Debian changelog.
if(NOT NUVREL_DESCRIPTION_FILE)
  set(NUVREL_DESCRIPTION_FILE ${CMAKE_CURRENT_LIST_DIR}/description.txt)
endif()
if(NOT NUVREL_CHANGELOG_FILE)
  set(NUVREL_CHANGELOG_FILE ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
endif()
if(NOT NUVREL_DEBIAN_CHANGELOG)
  set(NUVREL_DEBIAN_CHANGELOG ${CMAKE_BINARY_DIR}/changelog)
endif()
# An edit of either text configures the build again.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${NUVREL_DESCRIPTION_FILE} ${NUVREL_CHANGELOG_FILE})
endif()

# CMake keeps text in lists split at ";" and leaves "[...]" unsplit, so
# these three characters travel as place holders while the text is cut into
# lines, and come back in each output.
string(MD5 _nuvrel_mark "nuvrel package texts")
set(_nuvrel_semicolon "_${_nuvrel_mark}s_")
set(_nuvrel_open "_${_nuvrel_mark}o_")
set(_nuvrel_close "_${_nuvrel_mark}c_")

function(_nuvrel_lines text out)
  string(REPLACE ";" "${_nuvrel_semicolon}" text "${text}")
  string(REPLACE "[" "${_nuvrel_open}" text "${text}")
  string(REPLACE "]" "${_nuvrel_close}" text "${text}")
  string(REPLACE "`" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(_nuvrel_escape text out)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(_nuvrel_restore text out)
  string(REPLACE "${_nuvrel_semicolon}" ";" text "${text}")
  string(REPLACE "${_nuvrel_open}" "[" text "${text}")
  string(REPLACE "${_nuvrel_close}" "]" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Paragraphs and "- " lists (an item goes on in lines indented by two
# blanks) to AppStream markup indented by `indent`, and to the lines of a
# Debian text: `para` before each paragraph line, `item` and `more` before
# an item's first and further lines, `gap` between blocks.
function(_nuvrel_blocks lines indent para item more gap out_xml out_debian)
  set(xml "")
  set(debian "")
  set(block "") # "", "p" or "ul"
  set(current "") # the paragraph or list item being gathered
  set(first TRUE)
  list(APPEND lines "") # a last blank line closes the last block
  foreach(line IN LISTS lines)
    string(STRIP "${line}" stripped)
    _nuvrel_escape("${line}" line_xml)
    if(stripped STREQUAL "")
      if(block STREQUAL "p")
        string(APPEND xml "${indent}<p>${current}</p>\n")
      elseif(block STREQUAL "ul")
        string(APPEND xml "${indent}  <li>${current}</li>\n${indent}</ul>\n")
      endif()
      set(block "")
      set(current "")
    elseif(line MATCHES "^- (.*)$")
      set(text "${CMAKE_MATCH_1}")
      string(SUBSTRING "${line_xml}" 2 -1 text_xml)
      if(block STREQUAL "ul")
        string(APPEND xml "${indent}  <li>${current}</li>\n")
      else()
        if(block STREQUAL "p")
          message(FATAL_ERROR "package texts: a list must follow a blank line: ${line}")
        endif()
        if(NOT first)
          string(APPEND debian "${gap}\n")
        endif()
        string(APPEND xml "${indent}<ul>\n")
        set(block "ul")
      endif()
      set(first FALSE)
      set(current "${text_xml}")
      string(APPEND debian "${item}${text}\n")
    elseif(block STREQUAL "ul" AND line MATCHES "^  ([^ ].*)$")
      string(STRIP "${line_xml}" more_xml)
      string(APPEND current " ${more_xml}")
      string(APPEND debian "${more}${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^[ \t]")
      message(FATAL_ERROR "package texts: an indented line outside a list: ${line}")
    else()
      if(block STREQUAL "p")
        string(APPEND current " ${line_xml}")
      else()
        if(block STREQUAL "ul")
          message(FATAL_ERROR "package texts: a paragraph must follow a blank line: ${line}")
        endif()
        if(NOT first)
          string(APPEND debian "${gap}\n")
        endif()
        set(block "p")
        set(current "${line_xml}")
      endif()
      set(first FALSE)
      string(APPEND debian "${para}${line}\n")
    endif()
  endforeach()
  _nuvrel_restore("${xml}" xml)
  _nuvrel_restore("${debian}" debian)
  set(${out_xml} "${xml}" PARENT_SCOPE)
  set(${out_debian} "${debian}" PARENT_SCOPE)
endfunction()

# The description: the summary, a blank line, the long description.
file(READ ${NUVREL_DESCRIPTION_FILE} _nuvrel_text)
_nuvrel_lines("${_nuvrel_text}" _nuvrel_lines)
list(POP_FRONT _nuvrel_lines _nuvrel_summary _nuvrel_blank)
if(_nuvrel_summary STREQUAL "" OR NOT _nuvrel_blank STREQUAL "")
  message(FATAL_ERROR "description.txt: the summary line, then a blank line")
endif()
_nuvrel_restore("${_nuvrel_summary}" NUVREL_SUMMARY)
_nuvrel_escape("${NUVREL_SUMMARY}" NUVREL_SUMMARY_XML)
# The form CPack's DEB generator takes: it puts one blank before each line
# and makes an empty one " .". A list item's lines get one blank more, so
# that they are shown as they stand.
_nuvrel_blocks("${_nuvrel_lines}" "    " "" " - " "   " "" NUVREL_DESCRIPTION_XML
  NUVREL_DEBIAN_DESCRIPTION)
string(REGEX REPLACE "\n$" "" NUVREL_DEBIAN_DESCRIPTION "${NUVREL_DEBIAN_DESCRIPTION}")
string(REGEX REPLACE "\n$" "" NUVREL_DESCRIPTION_XML "${NUVREL_DESCRIPTION_XML}")

# The releases, from CHANGELOG.md's entries.
file(READ ${NUVREL_CHANGELOG_FILE} _nuvrel_text)
_nuvrel_lines("${_nuvrel_text}" _nuvrel_lines)
set(_nuvrel_versions "")
set(_nuvrel_entry_lines "")
set(_nuvrel_entries 0)
# One more heading closes the last entry.
list(APPEND _nuvrel_lines "## end")
set(NUVREL_RELEASES_XML "")
set(_nuvrel_changelog "")
foreach(_nuvrel_line IN LISTS _nuvrel_lines)
  if(NOT _nuvrel_line MATCHES "^## ")
    if(_nuvrel_entries GREATER 0)
      list(APPEND _nuvrel_entry_lines "${_nuvrel_line}")
    endif()
    continue()
  endif()
  if(_nuvrel_entries GREATER 0)
    _nuvrel_blocks("${_nuvrel_entry_lines}" "        " "  " "  * " "    " "" _nuvrel_xml
      _nuvrel_debian)
    string(APPEND NUVREL_RELEASES_XML
      "    <release version=\"${_nuvrel_version}\" date=\"${_nuvrel_date}\">\n"
      "      <description>\n${_nuvrel_xml}      </description>\n    </release>\n")
    execute_process(COMMAND date -u -R -d ${_nuvrel_date}
      OUTPUT_VARIABLE _nuvrel_rfc_date OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(APPEND _nuvrel_changelog
      "nuvrel (${_nuvrel_version}) unstable; urgency=medium\n\n${_nuvrel_debian}\n"
      " -- ${NUVREL_MAINTAINER}  ${_nuvrel_rfc_date}\n\n")
  endif()
  if(_nuvrel_line STREQUAL "## end")
    break()
  endif()
  if(NOT _nuvrel_line MATCHES "^## ([0-9][0-9.]*) \\(([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])\\)$")
    message(FATAL_ERROR "CHANGELOG.md: an entry's heading is \"## <version> (<YYYY-MM-DD>)\", "
      "not \"${_nuvrel_line}\"")
  endif()
  set(_nuvrel_version "${CMAKE_MATCH_1}")
  set(_nuvrel_date "${CMAKE_MATCH_2}")
  if(_nuvrel_entries EQUAL 0)
    set(NUVREL_RELEASE_DATE "${_nuvrel_date}")
    set(_nuvrel_newest "${_nuvrel_version}")
  endif()
  math(EXPR _nuvrel_entries "${_nuvrel_entries} + 1")
  set(_nuvrel_entry_lines "")
endforeach()
if(NOT _nuvrel_newest STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "CHANGELOG.md: the newest entry is for ${_nuvrel_newest}, "
    "not for this version, ${PROJECT_VERSION}")
endif()
string(STRIP "${_nuvrel_changelog}" _nuvrel_changelog)
string(APPEND _nuvrel_changelog "\n")
# Written through a copy, so that an unchanged text keeps its time stamp.
file(WRITE ${NUVREL_DEBIAN_CHANGELOG}.new "${_nuvrel_changelog}")
configure_file(${NUVREL_DEBIAN_CHANGELOG}.new ${NUVREL_DEBIAN_CHANGELOG} COPYONLY)
string(REGEX REPLACE "\n$" "" NUVREL_RELEASES_XML "${NUVREL_RELEASES_XML}")
execute_process(COMMAND date -u -d ${NUVREL_RELEASE_DATE} +%s
  OUTPUT_VARIABLE NUVREL_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
